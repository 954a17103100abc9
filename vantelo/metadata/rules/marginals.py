"""Target marginals of a table as joint rules with shares.

A target maps a column to a list of (key, probability) pairs. A key is a category of the
column (``Equals(Column, Value)``) or, for a numeric or date column (numbers written as text
among them), a bin written as interval text ("[0.0, 50.0)", or dates in the column's date
format or as plain "%Y-%m-%d" dates) or as a ``pd.Interval`` (of numbers, or of dates; the bins
``pd.cut`` gives). :meth:`Marginals.get_joined_probs`
crosses the targets of all columns: one rule per combination of one key per column (the ``And``
of their rules) with the product of their probabilities.
"""

from __future__ import annotations

import math
import warnings
from itertools import product
from typing import Any, Dict, Iterator, List, Optional, Tuple, Union

import numpy as np
import pandas as pd

from vantelo.metadata.rules.base import GenericRule
from vantelo.metadata.rules.comparator import Equals, ValueRange
from vantelo.metadata.rules.logic import And
from vantelo.metadata.rules.node import Column, Value
from vantelo.metadata.rules.parse import (
    date_interval_range,
    float_interval_range,
    parse_date_interval,
    parse_float_interval,
)
from vantelo.util.typecheck import check_arg

__all__ = ["RuleInputType", "Marginals", "DateColumn", "NumberTextColumn"]

RuleInputType = Union[str, int, float, pd.Interval]

# Date edges that every date column admits besides its own format.
_ISO_DATE = "%Y-%m-%d"

# How far the probabilities of one column may sum away from 1.
_SUM_TOLERANCE = 1e-6


class DateColumn(Column):
    """A column leaf read as date-times: text dates are parsed with ``date_format``.

    Values that are no date of the format become missing, so no range holds for them. Dates
    with a time zone or a UTC offset are read on their own clock (their wall time), as the
    bins' edges are: "[2021-02-01, 2021-03-01)" of a column of Paris dates holds February in
    Paris.
    """

    def __init__(self, column_name: str, date_format: Optional[str] = None) -> None:
        check_arg("date_format", date_format, str, optional=True)
        self.date_format = date_format
        super().__init__(column_name)

    def __repr__(self) -> str:
        return f"DateColumn({self.column_name!r}, {self.date_format!r})"

    def _evaluate(self, df: pd.DataFrame) -> pd.Series:
        from vantelo.metadata.value.horlan import _naive_datetimes

        values = super()._evaluate(df)
        if not pd.api.types.is_datetime64_any_dtype(values.dtype):
            with warnings.catch_warnings():
                # Texts with different UTC offsets stay objects; their wall times are taken.
                warnings.filterwarnings(
                    "ignore", message=".*mixed time zones.*", category=FutureWarning
                )
                values = pd.to_datetime(values, format=self.date_format, errors="coerce")
        return _naive_datetimes(values)


class NumberTextColumn(Column):
    """A column leaf of numbers written as text, read as the numbers they write ("1,234.5" is
    1234.5, in the form the column's texts share); texts that are no numbers become missing, so
    no range holds for them."""

    def __repr__(self) -> str:
        return f"NumberTextColumn({self.column_name!r})"

    def _evaluate(self, df: pd.DataFrame) -> pd.Series:
        from vantelo.util.number_texts import numbers_of_texts

        values = super()._evaluate(df)
        if pd.api.types.is_numeric_dtype(values.dtype):
            return values
        numbers = numbers_of_texts(values.astype(object))
        return pd.Series(numbers, index=values.index, name=values.name)


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(
        value, (bool, np.bool_)
    )


def _is_bool(value: Any) -> bool:
    return isinstance(value, (bool, np.bool_))


def _find_category(key: Any, categories: Any) -> Tuple[bool, Any]:
    """(found, category) for ``key`` among ``categories``; a bool matches only a bool."""
    for category in categories:
        if _is_bool(category) != _is_bool(key):
            continue
        if isinstance(category, str) != isinstance(key, str):
            continue
        try:
            if bool(category == key):
                return True, category
        except (TypeError, ValueError):
            continue
    return False, None


def _column_kind(model: Any) -> str:
    """'date', 'numeric' or 'other': which interval texts the column's bins may use."""
    from vantelo.metadata.value.continuous import Integer
    from vantelo.metadata.value.horlan import Horlan
    from vantelo.metadata.value.numeric import Float
    from vantelo.model.models.number_text import NumberTextModel

    meta = getattr(model, "meta", None)
    if isinstance(meta, Horlan):
        return "date"
    if isinstance(meta, (Float, Integer)):
        return "numeric"
    if isinstance(model, NumberTextModel):
        return "number text"
    return "other"


def _range_bounds(rule: ValueRange) -> Tuple[Any, Any, bool, bool]:
    return rule.v2[0].value, rule.v2[1].value, rule.low_inclusive, rule.high_inclusive


def _ranges_overlap(a: ValueRange, b: ValueRange) -> bool:
    low_a, high_a, low_in_a, high_in_a = _range_bounds(a)
    low_b, high_b, low_in_b, high_in_b = _range_bounds(b)
    # a lies wholly below b, or wholly above it.
    if high_a < low_b or (high_a == low_b and not (high_in_a and low_in_b)):
        return False
    if high_b < low_a or (high_b == low_a and not (high_in_b and low_in_a)):
        return False
    return True


def _in_range(value: Any, rule: ValueRange) -> bool:
    low, high, low_in, high_in = _range_bounds(rule)
    try:
        above = value > low or (low_in and value == low)
        below = value < high or (high_in and value == high)
    except TypeError:
        return False
    return bool(above and below)


class Marginals:
    """Per-column targets of a table, crossed into joint rules.

    Args:
        marginals: column name -> list of (key, probability) pairs; an empty list sets no target
            for the column.
        df_model: the table model (``DataFrameModel``) of the synthesizer: its column models give
            the categories and the kind (numeric, date) of each column.

    Raises:
        TypeError: ``marginals`` is not exactly a dict, a column's targets are not a list, or a
            key is not a str, int, float, bool or ``pd.Interval``.
        ValueError: naming the column: it is not a column of the model; an item is not a
            (key, probability) pair; a key is no category of the column and no interval (text
            or ``pd.Interval``) that the column admits; two keys or bins overlap; a probability is negative or not
            finite; the probabilities do not sum to 1.
    """

    def __init__(self, marginals: Dict[str, List[Tuple[RuleInputType, float]]], df_model: Any):
        check_arg("marginals", marginals, dict)
        self.marginals = marginals
        self.df_model = df_model
        self._targets: List[List[Tuple[GenericRule, float]]] = []
        for column, targets in marginals.items():
            rules = self._column_targets(column, targets)
            if rules:
                self._targets.append(rules)

    def __repr__(self) -> str:
        return f"Marginals(marginals={self.marginals!r})"

    def _column_targets(self, column: Any, targets: Any) -> List[Tuple[GenericRule, float]]:
        if type(column) is not str:
            raise TypeError(
                f"Column names of the marginals must be str, given {type(column).__name__}"
            )
        if column not in self.df_model:
            raise ValueError(f"Column '{column}' of the marginals is not a column of the table")
        if type(targets) is not list:
            raise TypeError(
                f"Marginals of column '{column}' must be a list of (key, probability) pairs, "
                f"given {type(targets).__name__}"
            )
        model = self.df_model[column]
        rules: List[Tuple[GenericRule, float]] = []
        categories: List[Any] = []
        ranges: List[ValueRange] = []
        total = 0.0
        for item in targets:
            if not isinstance(item, (tuple, list)) or len(item) != 2:
                raise ValueError(
                    f"Marginals of column '{column}' must be (key, probability) pairs, "
                    f"given {item!r}"
                )
            key, probability = item
            if isinstance(key, (np.str_, np.integer, np.floating, np.bool_)):
                key = key.item()  # a value read from the frame itself (``df[c].unique()``)
            if type(key) not in (str, int, float, bool, pd.Interval):
                raise TypeError(
                    f"Key of column '{column}' must be a str, int, float, bool or pd.Interval, "
                    f"given {type(key).__name__}"
                )
            if not _is_number(probability) or not math.isfinite(probability) or probability < 0:
                raise ValueError(
                    f"Probability of '{key}' in column '{column}' must be a finite number of "
                    f"at least 0, given {probability!r}"
                )
            rule = self._key_rule(column, model, key)
            if isinstance(rule, ValueRange):
                for other in ranges:
                    if _ranges_overlap(rule, other):
                        raise ValueError(f"Bins of column '{column}' overlap: '{key}'")
                for category in categories:
                    if _in_range(category, rule):
                        raise ValueError(
                            f"Bin '{key}' of column '{column}' holds the category {category!r}"
                        )
                ranges.append(rule)
            else:
                category = rule.v2.value  # type: ignore[attr-defined]
                if _find_category(category, categories)[0]:
                    raise ValueError(f"Key {key!r} of column '{column}' is given twice")
                for other in ranges:
                    if _in_range(category, other):
                        raise ValueError(
                            f"Category {key!r} of column '{column}' lies in another bin"
                        )
                categories.append(category)
            total += float(probability)
            rules.append((rule, float(probability)))
        if rules and abs(total - 1.0) > _SUM_TOLERANCE:
            raise ValueError(
                f"Probabilities of column '{column}' must sum to 1, they sum to {total!r}"
            )
        return rules

    @staticmethod
    def _key_rule(column: str, model: Any, key: Any) -> GenericRule:
        categories = getattr(model, "categories", None) if _has_categories(model) else None
        if categories is not None:
            found, category = _find_category(key, categories)
            if found:
                return Equals(Column(column), Value(_plain(category)))
        if isinstance(key, (str, pd.Interval)):
            kind = _column_kind(model)
            interval = isinstance(key, pd.Interval)
            try:
                if kind == "numeric":
                    if interval:
                        return float_interval_range(column, key)
                    return parse_float_interval(column, key)
                if kind == "number text":
                    parsed = parse_float_interval(column, key)
                    return ValueRange(
                        NumberTextColumn(column),
                        list(parsed.v2),
                        low_inclusive=parsed.low_inclusive,
                        high_inclusive=parsed.high_inclusive,
                    )
                if kind == "date":
                    date_format = getattr(model.meta, "date_format", None) or _ISO_DATE
                    if interval:
                        parsed = date_interval_range(column, key)
                    else:
                        parsed = _parse_dates(column, key, date_format)
                    return ValueRange(
                        DateColumn(column, date_format),
                        [Value(_wall_time(edge.value)) for edge in parsed.v2],
                        low_inclusive=parsed.low_inclusive,
                        high_inclusive=parsed.high_inclusive,
                    )
            except ValueError as exc:
                raise ValueError(f"Key '{key}' of column '{column}': {exc}") from exc
        raise ValueError(f"Key {key!r} is no category of column '{column}'")

    def get_joined_probs(self) -> Iterator[Tuple[GenericRule, float]]:
        """Yield (rule, probability) for each combination of one key per column.

        Columns in dict order, keys in list order (the last column varies fastest). Without
        targets, one pair: a rule that holds for every row, with probability 1.
        """
        if not self._targets:
            yield Value(True), 1.0
            return
        for combination in product(*self._targets):
            rules = [rule for rule, _ in combination]
            probability = 1.0
            for _, p in combination:
                probability *= p
            yield And(rules), probability


def _parse_dates(column: str, key: str, date_format: str) -> ValueRange:
    """The date bin ``key`` in the column's format, else with plain ISO dates as edges."""
    try:
        return parse_date_interval(column, key, date_format)
    except ValueError:
        if date_format == _ISO_DATE:
            raise
        try:
            return parse_date_interval(column, key, _ISO_DATE)
        except ValueError:
            pass
        raise


def _wall_time(value: pd.Timestamp) -> pd.Timestamp:
    """A date edge on its own clock: a zoned one as its wall time."""
    return value.tz_localize(None) if value.tzinfo is not None else value


def _has_categories(model: Any) -> bool:
    from vantelo.model.base import DiscreteModel

    return isinstance(model, DiscreteModel)


def _plain(value: Any) -> Any:
    """A numpy scalar as the Python scalar of the same kind (rules print and compare it so)."""
    if isinstance(value, np.generic):
        return value.item()
    return value
