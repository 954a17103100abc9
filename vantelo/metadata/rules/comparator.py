"""Comparison rules: equality, order, range and membership of columns and constants.

Every rule prints itself as a pandas expression and as SQL, and yields augmentation callables
that write a value into a column so that the rule holds (or, inverted, fails). Draws come from
numpy's global generator (:func:`add_random`, :func:`random_between`, the membership draw), so
seeding it makes augmentation repeatable.

Where a value must differ from a threshold (a strict order made to hold, an inclusive one made
to fail, a range edge that is left out), it is moved away from the threshold by
``add_random(c) + 1`` for a whole threshold and by a positive amount otherwise. An ordering
rule drawn for a column whose row value is an integer rounds the drawn value away from the
threshold to an integer; one over an operation on a single column (``Sum``, ``Sub``, ``Mul``,
...) solves it for a drawn target and keeps the value once ``filter`` agrees. The violation
marker written by :class:`Equals` and :class:`IsIn` is the string "NA", extended with
underscores while it equals one of the rule's constants.
"""

import math
import operator
from typing import Any, Callable, Dict, List, Optional, cast

import numpy as np
import pandas as pd

from vantelo.metadata.rules.base import GenericRule
from vantelo.metadata.rules.function import Function, Operation
from vantelo.metadata.rules.logic import And
from vantelo.metadata.rules.node import Column, Value
from vantelo.util.typecheck import check_arg, check_result, result_type_error

__all__ = [
    "Comparator",
    "ComparatorOneToOne",
    "ComparatorOneToMany",
    "Equals",
    "GreaterThan",
    "LowerThan",
    "ValueRange",
    "IsIn",
    "add_random",
    "random_between",
]


def _is_numeric(value: Any) -> bool:
    # Python numbers (a bool counts as an integer); of numpy's scalars only float64, which
    # derives from float, passes.
    return isinstance(value, (int, float))


def _is_nan(value: Any) -> bool:
    return value != value


def _is_float_nan(value: Any) -> bool:
    """Whether ``value`` is a floating-point not-a-number (not None, ``pd.NA`` or text)."""
    return isinstance(value, (float, np.floating)) and math.isnan(value)


def _is_inf(value: Any) -> bool:
    return value == math.inf or value == -math.inf


def _differs(marker: str, value: Any) -> bool:
    try:
        return not bool(marker == value)
    except (TypeError, ValueError):
        return True


def _marker(constants: List[Any]) -> str:
    """The violation marker "NA", extended with underscores until it differs from every constant."""
    marker = "NA"
    while not all(_differs(marker, constant) for constant in constants):
        marker += "_"
    return marker


def _integral(x: Any) -> Any:
    """Whether ``x`` is whole (``x % 1 == 0``); text is refused as having no remainder.

    ``"a" % 1`` would be string formatting, failing with another error or none at all.

    Raises:
        TypeError: ``x`` is text, or has no remainder by 1 (None, a date).
    """
    if isinstance(x, (str, bytes, bytearray)):
        raise TypeError(f"unsupported operand type(s) for %: '{type(x).__name__}' and 'int'")
    return x % 1 == 0


def _holds_integer(row: Any, key: str) -> bool:
    """Whether ``row`` holds an integer (not a bool) in column ``key``.

    A drawn value for that column is then an integer too. A row without the column, or holding
    a float there (pandas turns the integers of a mixed row into floats), gets any number.
    """
    try:
        current = row[key]
    except (KeyError, IndexError, TypeError):
        return False
    return isinstance(current, (int, np.integer)) and not isinstance(current, (bool, np.bool_))


def _whole(value: Any, up: bool) -> Any:
    """``value`` rounded up (or down) to an integer; a missing or infinite value is kept."""
    if not isinstance(value, (int, float, np.number)) or not math.isfinite(value):
        return value
    return int(math.ceil(value) if up else math.floor(value))


def _for_column(row: Any, key: str, value: Any, up: bool) -> Any:
    """``value`` as the column ``key`` of ``row`` takes it: rounded away from the threshold."""
    return _whole(value, up) if _holds_integer(row, key) else value


def _candidates(x: Any, integer: bool) -> List[Any]:
    """Column values to try for a solution ``x``: its integer neighbours, or it and a few floats
    a unit of the last place or so away (float arithmetic may leave ``x`` just short)."""
    if not isinstance(x, (int, float, np.number)) or not math.isfinite(x):
        return []
    if integer:
        neighbours = {int(math.floor(x)), int(math.ceil(x))}
        return sorted(neighbours, key=lambda n: abs(n - x))
    candidates = [x]
    if isinstance(x, float):
        up = down = x
        for _ in range(4):
            up, down = float(np.nextafter(up, math.inf)), float(np.nextafter(down, -math.inf))
            candidates.extend([up, down])
    return candidates


# Targets drawn by an ordering rule over a function before it falls back on the nearest one.
_FUNCTION_DRAWS = 8


def _step(x: Any) -> Any:
    """A positive distance from ``x``: ``add_random(x) + 1`` for a whole ``x``, else in (0, |x|)."""
    if _integral(x):
        return add_random(x) + 1
    distance = add_random(x)
    return distance if distance > 0 else abs(x) / 2


def _above(threshold: Any, strict: bool) -> Any:
    """A random value above ``threshold`` (or equal to it when not ``strict``)."""
    if _is_nan(threshold) or threshold == math.inf:
        return threshold
    if threshold == -math.inf:
        return 0.0
    if not strict:
        return threshold + add_random(threshold)
    value = threshold + _step(threshold)
    if not value > threshold:  # lost to float rounding
        value = float(np.nextafter(threshold, math.inf))
    return value


def _below(threshold: Any, strict: bool) -> Any:
    """A random value below ``threshold`` (or equal to it when not ``strict``)."""
    if _is_nan(threshold) or threshold == -math.inf:
        return threshold
    if threshold == math.inf:
        return 0.0
    if not strict:
        return threshold - add_random(threshold)
    value = threshold - _step(threshold)
    if not value < threshold:
        value = float(np.nextafter(threshold, -math.inf))
    return value


def _nearest(threshold: Any, above: bool, strict: bool) -> Any:
    """The admissible value closest to ``threshold`` on one side of it."""
    if not strict:
        return threshold
    if _integral(threshold):
        return threshold + 1 if above else threshold - 1
    return float(np.nextafter(threshold, math.inf if above else -math.inf))


def _as_mask(result: Any, n_rows: int) -> np.ndarray:
    if isinstance(result, pd.Series):
        if isinstance(result.dtype, pd.BooleanDtype):
            return result.fillna(False).to_numpy(dtype=bool)
        return result.to_numpy(dtype=bool)
    return np.full(n_rows, bool(result))


class Comparator(GenericRule):
    pass


class ComparatorOneToOne(Comparator):
    def __init__(self, v1: GenericRule, v2: GenericRule) -> None:
        if not isinstance(v1, GenericRule):
            raise ValueError(
                f"Given values must be GenericRules, given v1={v1} has type {type(v1).__name__}."
            )
        if not isinstance(v2, GenericRule):
            raise ValueError(
                f"Given values must be GenericRules, given v2={v2} has type {type(v2).__name__}."
            )
        self.v1 = v1
        self.v2 = v2
        super().__init__()

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.v1}, {self.v2})"

    def get_children(self) -> List[GenericRule]:
        children = self.v1.get_children()
        children.extend(self.v2.get_children())
        return check_result(children, list)

    def _compare(self, df: pd.DataFrame, compare: Callable[[Any, Any], Any]) -> Any:
        left = self.v1._evaluate(df)
        right = self.v2._evaluate(df)
        try:
            return compare(left, right)
        except TypeError as exc:
            raise TypeError(f"Can't evaluate {self!r}: {exc}") from exc


class ComparatorOneToMany(Comparator):
    def __init__(self, v1: GenericRule, v2: List[GenericRule]) -> None:
        check_arg("v2", v2, list)
        if not isinstance(v1, GenericRule):
            raise ValueError(
                f"Given values must be GenericRules, given v1={v1} has type {type(v1).__name__}."
            )
        if not all([isinstance(element, GenericRule) for element in v2]):
            raise ValueError(f"Given values of v2 must be List[GenericRule], given v2={v2}")
        self.v1 = v1
        self.v2 = v2
        super().__init__()

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.v1}, {self.v2})"

    def get_children(self) -> List[GenericRule]:
        children = self.v1.get_children()
        rest: List[GenericRule] = []
        for element in self.v2:
            rest.extend(element.get_children())
        children.extend(rest)
        return check_result(children, list)


class Equals(ComparatorOneToOne):
    """Asserts that two columns or values must be equal in generation.

    Args:
        v1: A generic rule that may represent a value or column.
        v2: A second generic rule that may represent a value or column.
    """

    def __init__(self, v1: GenericRule, v2: GenericRule) -> None:
        super().__init__(v1, v2)

    def to_pd_str(self, df_name: str) -> str:
        check_arg("df_name", df_name, str)
        left = f"{self.v1.to_pd_str(df_name=df_name)}"
        right = f"{self.v2.to_pd_str(df_name=df_name)}"
        return "(" + left + " == " + right + ")"

    def to_sql_str(self) -> str:
        return "(" + f"{self.v1.to_sql_str()}" + " = " + f"{self.v2.to_sql_str()}" + ")"

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Optional[Dict[str, Callable]]:
        """The constant (or the other column's value) for the column; see the module."""
        if isinstance(self.v1, Column) and isinstance(self.v2, Value):

            def constant_left(row: Any) -> Any:
                value = cast(Value, self.v2).value
                return _marker([value]) if inverse else value

            return {self.v1.column_name: constant_left}
        if isinstance(self.v1, Value) and isinstance(self.v2, Column):

            def constant_right(row: Any) -> Any:
                value = cast(Value, self.v1).value
                return _marker([value]) if inverse else value

            return {self.v2.column_name: constant_right}
        if isinstance(self.v1, Column) and isinstance(self.v2, Column):

            def other_column(row: Any) -> Any:
                other = row[cast(Column, self.v2).column_name]
                if not inverse:
                    return other
                value = add_random(other)
                # add_random(0) is 0 itself, which would keep the columns equal.
                return 1 if value == other else value

            return {self.v1.column_name: other_column}
        if isinstance(self.v1, Function) and isinstance(self.v2, Value):
            result = self.v1.get_augment_func(inverse=inverse, value=self.v2.value)
            return check_result(result, dict, optional=True)
        return {}

    def _evaluate(self, df: pd.DataFrame) -> Any:
        return self._compare(df, operator.eq)


class _Ordering(ComparatorOneToOne):
    """The shared texts of the two ordering rules."""

    strict_symbol = ""
    inclusive_symbol = ""

    def __init__(self, v1: GenericRule, v2: GenericRule, inclusive: bool = False) -> None:
        super().__init__(v1, v2)
        self.inclusive = inclusive

    def _symbol(self) -> str:
        return self.inclusive_symbol if self.inclusive else self.strict_symbol

    def to_pd_str(self, df_name: str) -> str:
        check_arg("df_name", df_name, str)
        symbol = self._symbol()
        left = f"{self.v1.to_pd_str(df_name=df_name)}"
        right = f"{self.v2.to_pd_str(df_name=df_name)}"
        return "(" + left + symbol + right + ")"

    def to_sql_str(self) -> str:
        symbol = self._symbol()
        return f"{self.v1.to_sql_str()}" + symbol + f"{self.v2.to_sql_str()}"


class GreaterThan(_Ordering):
    """Asserts that one column or value is greater than another

    Args:
        v1: A generic rule that may represent a value or column.
        v2: A second generic rule that may represent a value or column.
        inclusive: Whether equality is allowed (greater or equal).
    """

    strict_symbol = " > "
    inclusive_symbol = " >= "

    def __init__(self, v1: GenericRule, v2: GenericRule, inclusive: bool = False) -> None:
        super().__init__(v1, v2, inclusive=inclusive)

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Optional[Dict[str, Callable]]:
        """A value on the right side of the other operand for the column; see the module.

        Held, ``v1 > v2`` needs a value strictly above (``>=``: at or above); inverted, at or
        below (``>=``: strictly below). A column whose row value is an integer gets an integer.
        """
        v1, v2 = self.v1, self.v2
        if isinstance(v1, Column) and isinstance(v2, Value) and _is_numeric(v2.value):
            key = v1.column_name

            def column_over_constant(row: Any) -> Any:
                c = cast(Value, self.v2).value
                value = _for_column(row, key, self._left_value(c, inverse), up=not inverse)
                return self._checked(value, c, inverse)

            return {key: column_over_constant}
        if isinstance(v1, Value) and _is_numeric(v1.value) and isinstance(v2, Column):
            key = v2.column_name

            def constant_over_column(row: Any) -> Any:
                c = cast(Value, self.v1).value
                value = _for_column(row, key, self._right_value(c, inverse), up=bool(inverse))
                return self._checked(c, value, inverse, value_left=False)

            return {key: constant_over_column}
        if isinstance(v1, Column) and isinstance(v2, Column):
            key = v1.column_name

            def column_over_column(row: Any) -> Any:
                r = row[cast(Column, self.v2).column_name]
                value = _for_column(row, key, self._left_value(r, inverse), up=not inverse)
                return self._checked(value, r, inverse)

            return {key: column_over_column}
        if isinstance(v1, Function) and isinstance(v2, Value):
            if isinstance(v1, Operation) and _is_numeric(v2.value):
                return self._operation_augment(inverse, operation_left=True)
            return self._function_augment(inverse)
        if isinstance(v1, Value) and _is_numeric(v1.value) and isinstance(v2, Operation):
            return self._operation_augment(inverse, operation_left=False)
        return {}

    def _checked(self, left: Any, right: Any, inverse: Any, value_left: bool = True) -> Any:
        """The drawn operand (``left``, or ``right`` when not ``value_left``) once the rule over
        the two is seen to hold (to fail when ``inverse``).

        A not-a-number threshold (the constant, or the other column's value in the row) gives
        not-a-number back, held or inverted: a missing value compares with nothing, and
        ``filter`` drops the row. No value lies above an infinite threshold: the drawn one is
        then refused instead of handed out as if the rule held.

        Raises:
            ValueError: the rule can't be made to hold (or to fail).
        """
        drawn, threshold = (left, right) if value_left else (right, left)
        if _is_float_nan(threshold):
            return drawn
        try:
            holds = bool(left >= right) if self.inclusive else bool(left > right)
        except (TypeError, ValueError):
            holds = not inverse  # not numbers the check can compare: left to ``filter``
        if holds == bool(inverse):
            rule = getattr(self, "_shown", self)
            if inverse:
                raise ValueError(f"{rule!r} holds for every value, so it can't be made to fail")
            raise ValueError(f"{rule!r} admits no value, so it can't be made to hold")
        return left if value_left else right

    def _left_value(self, c: Any, inverse: Any) -> Any:
        """A value for the left operand against ``c`` on the right."""
        if inverse:
            return _below(c, strict=bool(self.inclusive))
        return _above(c, strict=not self.inclusive)

    def _right_value(self, c: Any, inverse: Any) -> Any:
        """A value for the right operand against ``c`` on the left."""
        if inverse:
            return _above(c, strict=bool(self.inclusive))
        return _below(c, strict=not self.inclusive)

    def _operation_augment(self, inverse: bool, operation_left: bool) -> Dict[str, Callable]:
        """The column value that puts an operation over one column on the right side.

        At each call a target is drawn on the right side of the threshold, as for a column,
        and the operation is solved for it. Float arithmetic rarely gives the target exactly,
        and need not: the value (rounded to an integer for an integer column) is kept when the
        rule then holds (or fails) under ``filter``; otherwise another target is drawn, and at
        last the admissible one nearest the threshold is tried.
        """
        operation = cast(Operation, self.v1 if operation_left else self.v2)
        constant = cast(Value, self.v2 if operation_left else self.v1)
        solved = operation.solve_for_column(constant.value)
        if solved is None:
            return {}
        key = solved[0]
        above = not inverse if operation_left else bool(inverse)
        draw = self._left_value if operation_left else self._right_value

        def augment(row: Any) -> Any:
            threshold = cast(Value, self.v2 if operation_left else self.v1).value
            strict = bool(self.inclusive) if inverse else not self.inclusive
            integer = _holds_integer(row, key)
            for attempt in range(_FUNCTION_DRAWS + 1):
                if attempt < _FUNCTION_DRAWS:
                    target = draw(threshold, inverse)
                else:
                    target = _nearest(threshold, above=above, strict=strict)
                current = cast(Operation, self.v1 if operation_left else self.v2)
                solution = current.solve_for_column(target)
                if solution is None:
                    continue
                for candidate in _candidates(solution[1], integer):
                    if self._decided(key, candidate, inverse):
                        return candidate
            goal = "fail" if inverse else "hold"
            raise ValueError(f"{self!r} can't be made to {goal} through {operation!r}")

        return {key: augment}

    def _decided(self, key: str, value: Any, inverse: Any) -> bool:
        """Whether column ``key`` at ``value`` makes the rule hold (fail when ``inverse``)."""
        kept = len(self.filter(pd.DataFrame({key: [value]})))
        return kept == (0 if inverse else 1)

    def _function_augment(self, inverse: bool) -> Optional[Dict[str, Callable]]:
        """Ask the function for the column value that gives a target on the right side.

        The function node solves ``function == value``; a strict order needs a target away from
        the threshold, so a target is drawn at each call as for a column and the function is
        asked for it (and, failing that, for the admissible target nearest the threshold).
        """
        function = cast(Function, self.v1)
        c = cast(Value, self.v2).value
        if not _is_numeric(c):
            result = function.get_augment_func(inverse=inverse, value=c)
            return check_result(result, dict, optional=True)
        probe = check_result(function.get_augment_func(inverse=False, value=c), dict, optional=True)
        if not probe:
            return probe

        def solved_for(key: str) -> Callable:
            def augment(row: Any) -> Any:
                threshold = cast(Value, self.v2).value
                above = not inverse
                strict = bool(self.inclusive) if inverse else not self.inclusive
                targets = (
                    self._left_value(threshold, inverse),
                    _nearest(threshold, above=above, strict=strict),
                )
                for target in targets:
                    result = check_result(
                        cast(Function, self.v1).get_augment_func(inverse=False, value=target),
                        dict,
                        optional=True,
                    )
                    if result and key in result:
                        return result[key](row)
                goal = "fail" if inverse else "hold"
                raise ValueError(f"{self!r} can't be made to {goal} through {self.v1!r}")

            return augment

        return {key: solved_for(key) for key in probe}

    def _evaluate(self, df: pd.DataFrame) -> Any:
        return self._compare(df, operator.ge if self.inclusive else operator.gt)


class LowerThan(_Ordering):
    """Asserts that one column or value is less than another

    Args:
        v1: A generic rule that may represent a value or column.
        v2: A second generic rule that may represent a value or column.
        inclusive: Whether equality is allowed (lower or equal).
    """

    strict_symbol = " < "
    inclusive_symbol = " <= "

    def __init__(self, v1: GenericRule, v2: GenericRule, inclusive: bool = False) -> None:
        super().__init__(v1, v2, inclusive=inclusive)

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Optional[Dict[str, Callable]]:
        """The augmentation of the ``GreaterThan`` over the swapped operands."""
        swapped = GreaterThan(self.v2, self.v1, inclusive=self.inclusive)
        swapped._shown = self  # errors name the rule as the caller wrote it
        return swapped.get_augment_func(inverse=inverse, **kwargs)

    def _evaluate(self, df: pd.DataFrame) -> Any:
        return self._compare(df, operator.le if self.inclusive else operator.lt)


class ValueRange(ComparatorOneToMany):
    """Asserts that one column lies within some range of values

    Args:
        v1: A generic rule that may represent a column.
        v2: A list of two generic rules that represent the edges of the range.
        low_inclusive: Whether the low edge belongs to the range.
        high_inclusive: Whether the high edge belongs to the range.
    """

    def __init__(
        self,
        v1: GenericRule,
        v2: List[GenericRule],
        low_inclusive: bool = True,
        high_inclusive: bool = True,
    ) -> None:
        check_arg("v2", v2, list)
        super().__init__(v1, v2)
        if len(v2) != 2:
            raise ValueError(
                f"ValueRange must be initialized with two values for v2, given {len(v2)}"
            )
        self.low_inclusive = low_inclusive
        self.high_inclusive = high_inclusive
        lower = LowerThan(v2[0], v1, inclusive=low_inclusive)
        upper = LowerThan(v1, v2[1], inclusive=high_inclusive)
        self._rule = And([lower, upper])

    def to_pd_str(self, df_name: str) -> str:
        check_arg("df_name", df_name, str)
        return self._checked_text(self._rule.to_pd_str(df_name=df_name))

    def to_sql_str(self) -> str:
        if self.low_inclusive and self.high_inclusive:
            column = f"{self.v1.to_sql_str()}"
            low = f"{self.v2[0].to_sql_str()}"
            high = f"{self.v2[1].to_sql_str()}"
            return column + " BETWEEN " + low + " AND " + high
        return self._checked_text(self._rule.to_sql_str())

    @staticmethod
    def _checked_text(text: Any) -> Any:
        if text is not None and type(text) is not str:
            raise result_type_error("unicode", text)
        return text

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Dict[str, Callable]:
        """A value inside the range for the column (outside it when ``inverse``).

        Raises:
            ValueError: the range admits no value and is to be made to hold.
        """
        if not isinstance(self.v1, Column):
            return {}
        low, high = self.v2[0], self.v2[1]
        if not (isinstance(low, Value) and _is_numeric(low.value)):
            return {}
        if not (isinstance(high, Value) and _is_numeric(high.value)):
            return {}
        if not inverse:
            self._check_admits(low.value, high.value)

        def augment(_: Any) -> Any:
            lo = cast(Value, self.v2[0]).value
            hi = cast(Value, self.v2[1]).value
            return self._outside(lo, hi) if inverse else self._inside(lo, hi)

        return {self.v1.column_name: augment}

    def _admits(self, lo: Any, hi: Any) -> bool:
        if _is_nan(lo) or _is_nan(hi):
            return False
        return lo < hi or (lo == hi and bool(self.low_inclusive) and bool(self.high_inclusive))

    def _check_admits(self, lo: Any, hi: Any) -> None:
        if not self._admits(lo, hi):
            raise ValueError(f"{self!r} admits no value, so it can't be made to hold")

    def _inside(self, lo: Any, hi: Any) -> Any:
        self._check_admits(lo, hi)
        low_in, high_in = bool(self.low_inclusive), bool(self.high_inclusive)
        if lo == hi:
            return lo
        if _is_inf(lo) or _is_inf(hi):
            if lo == -math.inf and hi == math.inf:
                return 0.0
            if lo == -math.inf:
                return _below(hi, strict=not high_in)
            return _above(lo, strict=not low_in)
        if lo % 1 == 0 and hi % 1 == 0:
            start = lo if low_in else lo + 1
            end = hi if hi > start else (hi + 1 if high_in else hi)
            if end > start:
                return random_between(start, end)
            value = float(np.random.uniform(lo, hi))  # no whole number inside (lo, hi)
        else:
            value = random_between(lo, hi)
        if value < lo or (value == lo and not low_in):
            value = float(np.nextafter(lo, hi))
        if value > hi or (value == hi and not high_in):
            value = float(np.nextafter(hi, lo))
        return value

    def _outside(self, lo: Any, hi: Any) -> Any:
        if _is_nan(lo) or _is_nan(hi):
            return np.nan
        if not self._admits(lo, hi):
            return lo - add_random(lo)  # nothing lies inside, any value fails
        if lo == -math.inf:
            if hi == math.inf:
                return np.nan  # only a missing value lies outside
            return _above(hi, strict=bool(self.high_inclusive))
        return _below(lo, strict=bool(self.low_inclusive))

    def _evaluate(self, df: pd.DataFrame) -> Any:
        return self._rule._evaluate(df)


def _isin_exact(values: pd.Series, constants: List[Any]) -> bool:
    """Whether ``Series.isin`` gives exactly the matches of Python's ``in`` here."""
    kind = values.dtype.kind if isinstance(values.dtype, np.dtype) else ""
    if kind and kind in "biuf":
        return all(
            isinstance(c, (bool, int, float, np.number, np.bool_)) and not _is_nan(c)
            for c in constants
        )
    if values.dtype == object or isinstance(values.dtype, pd.StringDtype):
        return all(isinstance(c, str) for c in constants)
    return False


def _equal_mask(values: pd.Series, other: Any) -> np.ndarray:
    """Element-wise ``values == other`` as a mask; a comparison pandas refuses matches nothing."""
    if isinstance(other, str) and isinstance(values.dtype, np.dtype) and values.dtype.kind in "mM":
        return np.zeros(len(values), dtype=bool)  # pandas would parse the text as a date
    try:
        return _as_mask(values == other, len(values))
    except (TypeError, ValueError):
        return np.zeros(len(values), dtype=bool)


class IsIn(ComparatorOneToMany):
    """Asserts that one column must be equal to some selection of values

    Args:
        v1: A generic rule that may represent a column.
        v2: A list of generic rules whose values are the only ones the column may contain.
    """

    def __init__(self, v1: GenericRule, v2: List[GenericRule]) -> None:
        check_arg("v2", v2, list)
        super().__init__(v1, v2)

    def to_pd_str(self, df_name: str) -> str:
        check_arg("df_name", df_name, str)
        joined = ", ".join([element.to_pd_str(df_name=df_name) for element in self.v2])
        column = f"{self.v1.to_pd_str(df_name=df_name)}"
        if all(isinstance(leaf, Value) for leaf in self.get_children()):
            # Constants only: one membership test (a constant has no .apply).
            return "(" + column + " in [" + joined + "])"
        return "(" + column + ".apply(lambda x: x in [" + joined + "]))"

    def to_sql_str(self) -> str:
        joined = ", ".join([element.to_sql_str() for element in self.v2])
        column = f"{self.v1.to_sql_str()}"
        return "(" + column + " IN (" + joined + "))"

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Dict[str, Callable]:
        """One of the constants for the column, drawn uniformly (the marker when ``inverse``)."""
        if not isinstance(self.v1, Column):
            return {}
        are_values = [isinstance(element, Value) for element in self.v2]
        if not any(are_values):
            return {}
        values = [
            cast(Value, e).value
            for e, is_value in zip(self.v2, are_values, strict=True)
            if is_value
        ]
        if inverse:
            marker = _marker(values)
            return {self.v1.column_name: lambda row: marker}

        def draw(row: Any) -> Any:
            # An index, not np.random.choice(values): choice converts the constants to one
            # type (1 and "a" would both come back as strings).
            return values[np.random.randint(len(values))]

        return {self.v1.column_name: draw}

    def _evaluate(self, df: pd.DataFrame) -> Any:
        left = self.v1._evaluate(df)
        if not isinstance(left, pd.Series):
            left = pd.Series([left] * len(df), index=df.index, dtype=object)
        items = [element._evaluate(df) for element in self.v2]
        mask = np.zeros(len(df), dtype=bool)
        # Python's `in` tests identity, then equality: None matches only None, and a NaN
        # constant (printed as a new float) matches nothing.
        constants = [item for item in items if not isinstance(item, pd.Series)]
        if any(item is None for item in constants) and left.dtype == object:
            mask |= np.fromiter((x is None for x in left.to_numpy()), dtype=bool, count=len(left))
        plain = [c for c in constants if c is not None and not _is_nan(c)]
        if plain and _isin_exact(left, plain):
            mask |= left.isin(plain).to_numpy(dtype=bool)
        else:
            for constant in plain:
                mask |= _equal_mask(left, constant)
        for item in items:
            if isinstance(item, pd.Series):
                mask |= _equal_mask(left, item)
        return pd.Series(mask, index=df.index)


def add_random(x):
    """A random amount in [0, |x|): a whole number when ``x`` is integral (0 for ``x`` 0).

    Raises:
        TypeError: ``x`` is not a number (text, None, a date).
    """
    integral = _integral(x)
    magnitude = abs(x)
    u = np.random.rand()
    if integral:
        return int(magnitude * u)
    return magnitude * u


def random_between(start, end):
    """A random value from ``start`` (included) to ``end`` (excluded).

    A whole number when both bounds are integral, else a float (the bounds in either order).

    Raises:
        TypeError: a bound is not a number (text, None, a date).
        ValueError: both bounds are integral and ``end`` is not above ``start``.
    """
    if _integral(start) and _integral(end):
        return np.random.randint(int(start), int(end))
    return np.random.uniform(start, end)
