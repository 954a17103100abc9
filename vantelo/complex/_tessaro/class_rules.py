"""Rules by which a condition on one column sets a class of another column's cells.

Shared by the kinds of such rule (:mod:`~vantelo.complex._tessaro.missing_together`: the cell
is missing; :mod:`~vantelo.complex._tessaro.pinned_numbers`: the number is one value or lies in
a range). A rule names its ``column`` (the follower, whose cell is in the class or not) and the
column ``given`` whose cell is the condition. The condition reads the given column either as
its categories, missing counted as a category of its own (``None`` in the lists), or, with
``given_missing``, only as whether its cell is missing (``True``/``False`` in the lists). The
rule's ``inside`` lists the given values under which the follower's cell is in the class, its
``outside`` those under which it is not; the cell is free under any other value. A rule with
both lists covering the given column's values holds "exactly when", one with a single list
"whenever".

:func:`decide` finds, from the rows of each given value in and out of the class (one native
count per pair of columns), the values of each list: a value belongs to a list when the table
breaks it in at most 0.5% of the rows expected to break it were the columns unrelated (so a
stray row of a large table does not undo a rule, but a small table allows none); a list holds
when unrelated columns would keep it so well with a chance of e^-20 at most, counted for every
way of choosing the values of a list (so a column of many rare values gives no rule by chance)
and, where some values are in neither list, against the rows outside the other list (once
missing takes most rows of the class, values holding none of the rest are no surprise).
The rules of a table form no cycle (:func:`acyclic`), and are kept in the order in which a
follower comes after every column its conditions read.
"""

from __future__ import annotations

import math
from typing import Any, Dict, Hashable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from scipy.stats import hypergeom

from vantelo._native.stats import category_pair_counts
from vantelo.complex._tessaro.category_pairs import Coded, plain_category
from vantelo.complex._tessaro.link_counts import MISSING, category_codes
from vantelo.complex._tessaro.unseen_pairs import MAX_SEEN_SHARE

# A list of a rule holds when unrelated columns would keep it with a chance of at most this
# (natural logarithm), every way of choosing the list's values counted.
MAX_LOG_CHANCE = -20.0
# The keys that every rule of these kinds stores.
CONDITION_KEYS = ("column", "given", "given_missing", "inside", "outside")
# The sides of a row under a rule: its given value is in neither list, in ``inside``, in
# ``outside``.
FREE, IN, OUT = 0, 1, 2
# The most values of a given column that a stored rule lists.
_MAX_LISTED = 1_001


class Condition:
    """A column of the training frame as a condition: per row, the position of its value among
    ``values`` (-1 for a value that is none of them)."""

    def __init__(self, name: Hashable, missing_only: bool, codes: np.ndarray, values: List[Any]):
        self.name = name
        self.missing_only = missing_only
        self.codes = codes
        self.values = values
        self.size = len(values)


def category_condition(coded: Coded) -> Condition:
    """A coded categorical column read as its categories, missing the last (``None``)."""
    codes = coded.codes.copy()
    codes[codes == MISSING] = coded.size
    codes[codes < 0] = -1
    return Condition(coded.name, False, codes, list(coded.categories) + [None])


def missing_condition(name: Hashable, missing: np.ndarray) -> Condition:
    """A column read only as whether its cell is missing (``False``, ``True``)."""
    return Condition(name, True, missing.astype(np.int64), [False, True])


def counts_in_class(condition: Condition, in_class: np.ndarray, known: np.ndarray) -> np.ndarray:
    """Per value of ``condition``, its rows in the class and out of it (a matrix of values by
    [in, out]), rows where the class is not ``known`` left out (one native pass)."""
    codes = np.where(known, np.where(in_class, 0, 1), -1).astype(np.int64)
    counts = category_pair_counts(condition.codes, codes, condition.size, 2)
    return counts


def _log_chance(breaks: float, rows: float, other: float, total: float) -> float:
    """The log chance that ``rows`` rows drawn from ``total``, of which ``other`` are of the
    class the rule forbids, hold at most ``breaks`` of them."""
    value = float(hypergeom.logcdf(breaks, total, other, rows))
    return value if not math.isnan(value) else 0.0


def decide(
    counts: np.ndarray, more_choices: float = 1.0
) -> Optional[Tuple[List[int], List[int], int]]:
    """The positions of the given values in ``inside`` and in ``outside`` and the rows that
    break them, from ``counts`` (per value, rows in and out of the class; see the module), or
    None when neither list holds. ``more_choices``: how many classes were tried for the pair
    (a range among many), counted as ways of choosing."""
    in_rows = counts[:, 0].astype(np.float64)
    out_rows = counts[:, 1].astype(np.float64)
    rows = in_rows + out_rows
    total = float(rows.sum())
    in_class = float(in_rows.sum())
    if total <= 0 or in_class <= 0 or in_class >= total:
        return None
    seen = rows > 0
    is_in = seen & (out_rows <= MAX_SEEN_SHARE * rows * (total - in_class) / total)
    is_out = seen & ~is_in & (in_rows <= MAX_SEEN_SHARE * rows * in_class / total)
    choices = int(seen.sum()) * math.log(2.0) + math.log(max(more_choices, 1.0))
    # Where some values are in neither list, each list is weighed against the rows of the
    # other values but those of the other list: once one list holds most rows of the class,
    # the rest of the table holds few, and a list of values without any is no surprise.
    exact = not (seen & ~is_in & ~is_out).any()
    lists: List[List[int]] = [[], []]
    breaks = 0
    for side, (chosen, other, against) in enumerate(
        ((is_in, is_out, out_rows), (is_out, is_in, in_rows))
    ):
        held = float(rows[chosen].sum())
        broken = float(against[chosen].sum())
        against_total = float(against.sum())
        if held <= 0 or held >= total:
            continue
        if broken > MAX_SEEN_SHARE * held * against_total / total:
            continue
        base, base_against = total, against_total
        if not exact:
            base -= float(rows[other].sum())
            base_against -= float(against[other].sum())
        # The chance of no breaking row at all is a floor of the chance: most pairs of
        # unrelated columns stop here, without the tail of the distribution.
        share = base_against / max(base - held + 1.0, 1.0)
        if share < 1.0 and held * math.log1p(-share) + choices > MAX_LOG_CHANCE:
            continue
        if _log_chance(broken, held, base_against, base) + choices > MAX_LOG_CHANCE:
            continue
        lists[side] = [int(i) for i in np.flatnonzero(chosen)]
        breaks += int(broken)
    if not lists[0] and not lists[1]:
        return None
    return lists[0], lists[1], breaks


def rule_of(
    follower: Hashable, condition: Condition, found: Tuple[List[int], List[int], int]
) -> Dict[str, Any]:
    """The stored fields of a rule on ``follower`` under ``condition`` (see :func:`decide`)."""
    inside, outside, _ = found
    return {
        "column": follower,
        "given": condition.name,
        "given_missing": condition.missing_only,
        "inside": [condition.values[i] for i in inside],
        "outside": [condition.values[i] for i in outside],
    }


def is_tie(rule: Dict[str, Any]) -> bool:
    """Whether the rule says its column is missing exactly when the given column is."""
    return rule["given_missing"] and rule["inside"] == [True] and rule["outside"] == [False]


# -- the condition in a frame ------------------------------------------------------------------


def sides(rule: Dict[str, Any], values: pd.Series) -> np.ndarray:
    """Per cell of the given column ``values``, its side under ``rule``: ``FREE``, ``IN`` or
    ``OUT`` (int8)."""
    result = np.zeros(len(values), dtype=np.int8)
    if rule["given_missing"]:
        missing = values.isna().to_numpy()
        for side, listed in ((IN, rule["inside"]), (OUT, rule["outside"])):
            for value in listed:
                result[missing == value] = side
        return result
    categories = [v for v in rule["inside"] + rule["outside"] if v is not None]
    codes = category_codes(values, categories) if categories else np.full(len(values), MISSING)
    side_of = np.zeros(len(categories) + 1, dtype=np.int8)  # the last: missing
    position = 0
    for side, listed in ((IN, rule["inside"]), (OUT, rule["outside"])):
        for value in listed:
            if value is None:
                side_of[-1] = side
            else:
                side_of[position] = side
                position += 1
    result[codes >= 0] = side_of[codes[codes >= 0]]
    result[codes == MISSING] = side_of[-1]
    return result


def values_of_side(rule: Dict[str, Any], side: int) -> List[Any]:
    """The given values of ``rule`` on ``side`` (``IN`` or ``OUT``)."""
    return list(rule["inside"] if side == IN else rule["outside"])


# -- order and cycles --------------------------------------------------------------------------


def acyclic(candidates: Sequence[Tuple[Any, Dict[str, Any]]]) -> List[Dict[str, Any]]:
    """The candidate rules (each with a rank, smallest first) taken as long as no rule's column
    comes to depend on itself through the conditions, then ordered (see :func:`ordered`)."""
    taken: List[Dict[str, Any]] = []
    after: Dict[Hashable, set] = {}
    for _, rule in sorted(candidates, key=lambda candidate: candidate[0]):
        given, column = rule["given"], rule["column"]
        if _reaches(after, column, given):
            continue
        after.setdefault(given, set()).add(column)
        taken.append(rule)
    return ordered(taken)


def _reaches(after: Dict[Hashable, set], start: Hashable, goal: Hashable) -> bool:
    if start == goal:
        return True
    seen, stack = {start}, [start]
    while stack:
        for name in after.get(stack.pop(), ()):
            if name == goal:
                return True
            if name not in seen:
                seen.add(name)
                stack.append(name)
    return False


def ordered(rules: Sequence[Dict[str, Any]]) -> List[Dict[str, Any]]:
    """``rules`` with ties first, then each after the rules on its given column (stable).

    Raises:
        ValueError: the rules form a cycle.
    """
    after: Dict[Hashable, List[Hashable]] = {}
    waiting: Dict[Hashable, int] = {}
    for rule in rules:
        given, column = rule["given"], rule["column"]
        waiting.setdefault(given, 0)
        waiting[column] = waiting.get(column, 0) + 1
        after.setdefault(given, []).append(column)
    depth = dict.fromkeys(waiting, 0)
    ready = [name for name, count in waiting.items() if count == 0]
    done = 0
    while ready:
        name = ready.pop()
        done += 1
        for column in after.get(name, ()):
            depth[column] = max(depth[column], depth[name] + 1)
            waiting[column] -= 1
            if waiting[column] == 0:
                ready.append(column)
    if done < len(waiting):
        raise ValueError("The stored rules on missing values and numbers form a cycle")
    return sorted(rules, key=lambda rule: (not is_tie(rule), depth[rule["column"]]))


# -- reading -------------------------------------------------------------------------------------


def checked_condition(entry: Any, keys: Tuple[str, ...], what: str, where: str) -> Dict[str, Any]:
    """A stored rule (``what`` it is, ``where`` in the file) that is a dictionary of exactly
    ``keys``, with a valid condition: two lists of distinct given values, disjoint, not both
    empty; booleans when ``given_missing``, plain categories or None otherwise.

    Raises:
        ValueError: it is not.
    """
    if type(entry) is not dict or set(entry) != set(keys):
        raise ValueError("The stored %s %s are no dictionary of a rule" % (what, where))
    if type(entry["given_missing"]) is not bool:
        raise ValueError("The stored %s %s read their given column in no known way" % (what, where))
    listed = []
    for key in ("inside", "outside"):
        values = entry[key]
        if type(values) is not list or len(values) > _MAX_LISTED:
            raise ValueError("The stored %s %s have no list of given values" % (what, where))
        for value in values:
            if entry["given_missing"]:
                ok = type(value) is bool
            else:
                ok = value is None or (
                    plain_category(value) is not None and type(value) is type(plain_category(value))
                )
            if not ok:
                raise ValueError(
                    "The stored %s %s hold a given value of no plain kind" % (what, where)
                )
        listed.extend(values)
    if not listed or not pd.Index(listed, dtype=object).is_unique:
        raise ValueError("The stored %s %s list given values twice or none" % (what, where))
    return dict(entry)


def describe_condition(rule: Dict[str, Any], inside: str, outside: str) -> str:
    """The rule for a log line: its column ``inside`` (the class) under the inside values and
    ``outside`` under the outside values of its given column."""
    parts = []
    for words, listed in ((inside, rule["inside"]), (outside, rule["outside"])):
        if not listed:
            continue
        if rule["given_missing"]:
            shown = "missing" if listed == [True] else "present"
        else:
            values = ", ".join("missing" if v is None else repr(v) for v in listed[:10])
            shown = "in [%s%s]" % (values, ", ..." if len(listed) > 10 else "")
        subject = "%r is" % rule["given"] if not parts else "it is"
        parts.append("%s where %s %s" % (words, subject, shown))
    return "%r %s" % (rule["column"], ", ".join(parts))


def is_exact(rule: Dict[str, Any]) -> bool:
    """Whether the rule sets its column's class under every value of the given column seen
    with it (both lists)."""
    return bool(rule["inside"]) and bool(rule["outside"])


def read_rules(
    entries: Any, key: str, module: Any, columns: List[Hashable]
) -> List[Dict[str, Any]]:
    """The stored rules of one kind (``module``) under ``key``, checked: each names two
    distinct columns of the table, no class of a column under one given column twice, no more
    rules than the pairs of columns allow (see :func:`ordered` for cycles).

    Raises:
        TypeError, ValueError: a stored rule that is malformed or repeated.
    """
    if entries is None:
        return []
    if type(entries) is not list:
        raise TypeError("The stored %s are no list: %.100s" % (key, type(entries).__name__))
    most = len(columns) * (len(columns) - 1) * module.MOST_PER_PAIR
    if len(entries) > most:
        raise ValueError(
            "The model file stores %d %s, more than pairs of columns allow" % (len(entries), key)
        )
    known, seen, rules = set(columns), set(), []
    for position, entry in enumerate(entries):
        where = "#%d" % position
        rule = module.read_rule(entry, where)
        given, column = rule["given"], rule["column"]
        if type(given) not in (str, int) or type(column) not in (str, int) or given == column:
            raise ValueError("The stored %s %s have invalid column names" % (key, where))
        if given not in known or column not in known:
            raise ValueError("The stored %s %s name a column the table lacks" % (key, where))
        found = (given, column, module.class_key(rule))
        if found in seen:
            raise ValueError("The stored %s %s repeat a rule" % (key, where))
        seen.add(found)
        rules.append(rule)
    return rules
