"""Numbers pinned by a condition: one value, or a range, under a category.

A terminal time is 0 exactly for the travel mode that has no terminal; hours worked are 0
exactly when the person is not in the labour force; a 0/1 flag ``top10`` is 1 exactly when a
``rank`` is at most 10. Such a rule (see :mod:`~vantelo.complex._tessaro.class_rules` for its
form) has a class of a numeric column that is not coded as categories (a column the engine
learns as a number): its ``value`` (one that holds at least 20 rows and 1% of the column: a
spike such as 0 or a cap), or its range between ``low`` and ``high`` (open where None), under
a condition on a categorical column (categories held as whole numbers too) or on whether a
column is missing. Rows where the number is missing are left to the rules of missing values.

:func:`find` counts, natively, each such column's class against each condition: for each of
its (at most three) commonest values, and for each value of a condition of few values, the
range of the number that best tells that value's rows from the others (one pass over the
number's distinct values, counted per value of the condition). A range ends half way between
two neighbouring values of the table, so no stored bound is a value of the table.
"""

from __future__ import annotations

import math
from typing import Any, Dict, Hashable, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo._native.stats import category_pair_counts
from vantelo.complex._tessaro import class_rules
from vantelo.complex._tessaro.category_pairs import MIN_EXPECTED_ROWS, Coded

# The keys of a stored rule.
KEYS = class_rules.CONDITION_KEYS + ("value", "low", "high")
# The commonest values of a number tried as pinned, and the share of its rows each holds.
_MOST_VALUES = 3
_MIN_VALUE_SHARE = 0.01
# Ranges are looked for under conditions of at most this many values.
_MOST_RANGE_VALUES = 16
# At most a rule per pinned value and per value of the condition, for a pair of columns.
MOST_PER_PAIR = _MOST_VALUES + _MOST_RANGE_VALUES


def _numbers(df_train: pd.DataFrame, coded: Dict[Hashable, Coded]) -> Dict[Hashable, np.ndarray]:
    """The numeric columns that are not coded as categories, as floats (NaN missing)."""
    result = {}
    for name in df_train.columns:
        if name in coded:
            continue
        series = df_train[name]
        dtype = series.dtype
        if pd.api.types.is_bool_dtype(dtype) or not pd.api.types.is_numeric_dtype(dtype):
            continue
        try:
            values = series.to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError):
            continue
        values = np.where(np.isfinite(values), values, np.nan)
        if int(np.isfinite(values).sum()) >= MIN_EXPECTED_ROWS:
            result[name] = values
    return result


def _plain_number(value: float, integral: bool) -> Any:
    return int(value) if integral and float(value).is_integer() else float(value)


def _common_values(values: np.ndarray, integral: bool) -> List[Any]:
    known = values[np.isfinite(values)]
    distinct, counts = np.unique(known, return_counts=True)
    if len(distinct) < 2:
        return []
    order = np.argsort(-counts, kind="stable")[:_MOST_VALUES]
    least = max(MIN_EXPECTED_ROWS, _MIN_VALUE_SHARE * len(known))
    return [_plain_number(distinct[i], integral) for i in order if counts[i] >= least]


def _cut(low: float, high: float) -> float:
    """A bound half way between two neighbouring values (the lower one where no number lies
    strictly between them)."""
    middle = low + (high - low) / 2.0
    return float(middle) if low < middle < high else float(low)


def _best_ranges(weights: np.ndarray) -> List[Tuple[int, int]]:
    """Per row of ``weights``, the positions (first, last) of its run of the largest sum."""
    prefix = np.zeros((weights.shape[0], weights.shape[1] + 1))
    np.cumsum(weights, axis=1, out=prefix[:, 1:])
    gain = prefix[:, 1:] - np.minimum.accumulate(prefix[:, :-1], axis=1)
    last = np.argmax(gain, axis=1)
    return [(int(np.argmin(prefix[i, : j + 1])), int(j)) for i, j in enumerate(last)]


def _ranges(
    name: Hashable, condition: class_rules.Condition, distinct: np.ndarray, ranks: np.ndarray
) -> List[Tuple[Any, Dict[str, Any]]]:
    """The range rules of the number ``name`` (its ``distinct`` values, each row's position
    among them, -1 missing) under ``condition``."""
    size = len(distinct)
    counts = category_pair_counts(condition.codes, ranks, condition.size, size)
    totals = counts.sum(axis=0)
    rows = counts.sum(axis=1)
    found, partitions = [], set()
    runs = _best_ranges(2.0 * counts - totals[None, :])
    # The rarer values first: a flag's range is told by its rows of 1.
    for value in np.argsort(rows, kind="stable"):
        if rows[value] == 0:
            continue
        first, last = runs[value]
        # One value, or all but one at an end: a pinned value's rule, if any.
        if last - first + 1 in (1, size - 1, size):
            continue
        inside = counts[:, first : last + 1].sum(axis=1)
        decided = class_rules.decide(
            np.stack([inside, rows - inside], axis=1), more_choices=size * (size + 1) / 2.0
        )
        if decided is None or int(value) not in decided[0]:
            continue
        partition = (frozenset(decided[0]), frozenset(decided[1]))
        if partition in partitions or partition[::-1] in partitions:
            continue
        partitions.add(partition)
        rule = class_rules.rule_of(name, condition, decided)
        rule.update(
            value=None,
            low=None if first == 0 else _cut(distinct[first - 1], distinct[first]),
            high=None if last == size - 1 else _cut(distinct[last], distinct[last + 1]),
        )
        found.append((decided[2], rule))
    return found


def find(
    df_train: pd.DataFrame,
    coded: Dict[Hashable, Coded],
    heads: Dict[Hashable, Hashable],
) -> List[Tuple[Any, Dict[str, Any]]]:
    """The rules of pinned numbers of the training frame (see the module), each with a rank
    (fewest breaking rows first). ``heads``: per column read only as missing, the first
    column of its tie (only those are conditions)."""
    order = {name: i for i, name in enumerate(df_train.columns)}
    numbers = _numbers(df_train, coded)
    conditions = [class_rules.category_condition(c) for c in coded.values()]
    for name, head in heads.items():
        if head == name:
            conditions.append(class_rules.missing_condition(name, df_train[name].isna().to_numpy()))
    rules: List[Tuple[Any, Dict[str, Any]]] = []
    for name, values in numbers.items():
        known = np.isfinite(values)
        integral = pd.api.types.is_integer_dtype(df_train[name].dtype)
        common = _common_values(values, integral)
        distinct, ranks = np.unique(np.where(known, values, np.inf), return_inverse=True)
        distinct = distinct[np.isfinite(distinct)]
        ranks = np.where(known, ranks, -1).astype(np.int64)
        for condition in conditions:
            if condition.name == name or heads.get(condition.name) == heads.get(name, name):
                continue
            for value in common:
                counts = class_rules.counts_in_class(condition, values == value, known)
                decided = class_rules.decide(counts, more_choices=len(common))
                # A value pinned under some given values (a value merely absent under some
                # is no rule of this kind).
                if decided is not None and decided[0]:
                    rule = class_rules.rule_of(name, condition, decided)
                    rule.update(value=value, low=None, high=None)
                    rules.append(((decided[2], order[condition.name], order[name]), rule))
            if condition.size <= _MOST_RANGE_VALUES and len(distinct) > 2:
                for breaks, rule in _ranges(name, condition, distinct, ranks):
                    rules.append(((breaks, order[condition.name], order[name]), rule))
    return rules


# -- in a frame ----------------------------------------------------------------------------------


def _as_numbers(values: pd.Series) -> np.ndarray:
    try:
        return values.to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError):
        return pd.to_numeric(values, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)


def classify(rule: Dict[str, Any], values: pd.Series) -> Tuple[np.ndarray, np.ndarray]:
    """Per cell of the rule's column ``values``: whether its class is known (the number is
    present) and whether it is in the class (the value, or within the range)."""
    numbers = _as_numbers(values)
    known = ~np.isnan(numbers)
    if rule["value"] is not None:
        return known, known & (numbers == rule["value"])
    inside = known.copy()
    if rule["low"] is not None:
        inside &= numbers > rule["low"]
    if rule["high"] is not None:
        inside &= numbers < rule["high"]
    return known, inside


def class_key(rule: Dict[str, Any]) -> Any:
    """What tells the rule's class from another class of its column."""
    if rule["value"] is not None:
        return ("value", rule["value"])
    return ("range", rule["low"], rule["high"])


def direct_value(rule: Dict[str, Any]) -> Optional[Tuple[str, Any]]:
    """How a cell is put in the class without a donor row: given the pinned value (none for
    a range)."""
    return ("value", rule["value"]) if rule["value"] is not None else None


def describe(rule: Dict[str, Any]) -> str:
    """The rule for a log line."""
    if rule["value"] is not None:
        inside, outside = "== %r" % rule["value"], "!= %r" % rule["value"]
    else:
        low = "-inf" if rule["low"] is None else "%g" % rule["low"]
        high = "inf" if rule["high"] is None else "%g" % rule["high"]
        inside, outside = "in (%s, %s)" % (low, high), "outside it"
    return class_rules.describe_condition(rule, inside, outside)


def _number_or_none(value: Any) -> bool:
    if value is None:
        return True
    return type(value) in (int, float) and math.isfinite(value)


def read_rule(entry: Any, where: str) -> Dict[str, Any]:
    """One stored rule, checked (see :mod:`.class_rules` for its form and the module for the
    class).

    Raises:
        ValueError: ``entry`` is not such a rule.
    """
    rule = class_rules.checked_condition(entry, KEYS, "pinned numbers", where)
    value, low, high = rule["value"], rule["low"], rule["high"]
    if not all(_number_or_none(v) for v in (value, low, high)):
        raise ValueError("The stored pinned numbers %s hold a bound of no number" % where)
    if value is not None:
        if low is not None or high is not None:
            raise ValueError("The stored pinned numbers %s pin a value and a range" % where)
    elif low is None and high is None:
        raise ValueError("The stored pinned numbers %s pin nothing" % where)
    elif low is not None and high is not None and not low < high:
        raise ValueError("The stored pinned numbers %s hold an empty range" % where)
    return rule


def names_of(rule: Dict[str, Any]) -> Tuple[Hashable, Hashable]:
    """The rule's given column and its column."""
    return rule["given"], rule["column"]
