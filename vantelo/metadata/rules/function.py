"""Function nodes of the rule trees: arithmetic over columns and constants.

:class:`Operation` is the base of the named operations; :meth:`Operation.from_func_name` builds
one by name ("SUM", "SUB", "MUL", "DIV", "MIN", "MAX"), looked up among the live subclasses.

An operation over exactly one :class:`~vantelo.metadata.rules.node.Column` whose other operands
are finite numeric constants can be solved for that column: ``get_augment_func(inverse=False,
value=v)`` gives the column the value that makes the operation equal ``v``, and
``inverse=True`` a value that makes it differ from ``v``. Any other shape, or an equation
without a solution, gives an empty dictionary.
"""

from __future__ import annotations

import functools
import math
import operator
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vantelo.metadata.rules.base import GenericRule
from vantelo.metadata.rules.node import Column, Value
from vantelo.util.subclasses import get_all_subclasses
from vantelo.util.typecheck import check_arg

__all__ = ["Function", "Operation", "Sum", "Sub", "Mul", "Div", "Min", "Max"]

# How far (in units of the last place) a solution of a float equation is nudged to make the
# operation give the target exactly.
_MAX_NUDGES = 8


def _is_finite_number(value: Any) -> bool:
    return isinstance(value, (int, float, np.integer, np.floating)) and math.isfinite(value)


def _is_whole(value: Any) -> bool:
    return isinstance(value, (int, np.integer))


class Function(GenericRule):
    """The rule node of a function applied to argument nodes, in order.

    Args:
        arguments: The argument nodes, exactly a non-empty list of rule nodes (copied).

    Raises:
        TypeError: ``arguments`` is not exactly a list.
        ValueError: it is empty or holds something that is not a rule node.
    """

    def __init__(self, arguments: List[GenericRule]) -> None:
        check_arg("arguments", arguments, list)
        if not arguments:
            raise ValueError(f"{type(self).__name__} needs at least one argument")
        if not all(isinstance(argument, GenericRule) for argument in arguments):
            raise ValueError(
                f"Arguments of {type(self).__name__} must be GenericRules, given {arguments!r}"
            )
        self.arguments = list(arguments)
        super().__init__()

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.arguments!r})"

    def get_children(self) -> List[GenericRule]:
        children: List[GenericRule] = []
        for argument in self.arguments:
            children.extend(argument.get_children())
        return children

    def get_augment_func(
        self, inverse: bool, value: Any = None, **kwargs: Any
    ) -> Optional[Dict[str, Callable]]:
        """Column -> callable making the function equal ``value`` (differ when ``inverse``)."""
        return {}


class Operation(Function):
    """A named operation over its arguments; subclasses set ``func_name`` and the arithmetic."""

    func_name: str = ""

    @classmethod
    def from_func_name(cls, func_name: str, arguments: List[GenericRule]) -> Operation:
        """A new operation node ``func_name`` ("SUM", "MIN", ...) over ``arguments`` in order.

        Raises:
            TypeError: ``func_name`` is not exactly a string or ``arguments`` not exactly a list.
            ValueError: no operation has that name.
        """
        check_arg("func_name", func_name, str)
        check_arg("arguments", arguments, list)
        registry = {sub.func_name: sub for sub in get_all_subclasses(Operation) if sub.func_name}
        if func_name not in registry:
            raise ValueError(
                f"Unknown operation {func_name!r}, known are {', '.join(sorted(registry))}"
            )
        return registry[func_name](arguments)

    # Texts and arithmetic, overridden by the infix and the min/max operations.
    def _join_pd(self, texts: List[str]) -> str:
        raise NotImplementedError

    def _join_sql(self, texts: List[str]) -> str:
        raise NotImplementedError

    def _apply(self, values: Sequence[Any]) -> Any:
        raise NotImplementedError

    def _solve(self, values: List[Any], position: int, target: Any) -> Any:
        """The value at ``position`` making the operation equal ``target``, or None."""
        raise NotImplementedError

    def to_pd_str(self, df_name: str) -> str:
        check_arg("df_name", df_name, str)
        return self._join_pd([str(a.to_pd_str(df_name=df_name)) for a in self.arguments])

    def to_sql_str(self) -> str:
        return self._join_sql([str(a.to_sql_str()) for a in self.arguments])

    def _evaluate(self, df: pd.DataFrame) -> Any:
        values = [argument._evaluate(df) for argument in self.arguments]
        try:
            return self._apply(values)
        except TypeError as exc:
            raise TypeError(f"Can't evaluate {self!r}: {exc}") from exc

    def _gives(self, values: List[Any], position: int, x: Any, target: Any) -> bool:
        trial = list(values)
        trial[position] = x
        try:
            result = self._apply(trial)
        except (ArithmeticError, ValueError):
            return False
        return bool(result == target)

    def _operands(self, target: Any) -> Optional[Tuple[int, List[Any]]]:
        """(position of the one column, the constants with None there), or None."""
        positions = [i for i, a in enumerate(self.arguments) if isinstance(a, Column)]
        if len(positions) != 1 or not _is_finite_number(target):
            return None
        (position,) = positions
        values: List[Any] = []
        for i, argument in enumerate(self.arguments):
            if i == position:
                values.append(None)
            elif isinstance(argument, Value) and _is_finite_number(argument.value):
                values.append(argument.value)
            else:
                return None
        return position, values

    def _raw_solution(self, values: List[Any], position: int, target: Any) -> Any:
        try:
            return self._solve(values, position, target)
        except (ArithmeticError, ValueError):
            return None

    def solve_for_column(self, target: Any) -> Optional[Tuple[str, Any]]:
        """(column name, value) putting the operation at ``target`` or as near as floats allow.

        Unlike the equality augmentation the value need not give ``target`` exactly (a sum of
        floats often can't); ordering rules use it to land a drawn target on the right side of
        a threshold and check the result themselves. None for any other shape than one column
        with finite numeric constants, or when the equation has no solution.
        """
        operands = self._operands(target)
        if operands is None:
            return None
        position, values = operands
        solved = self._raw_solution(values, position, target)
        if solved is None:
            return None
        if not self._gives(values, position, solved, target):
            nudged = self._nudged(values, position, solved, target)
            solved = solved if nudged is None else nudged
        return self.arguments[position].column_name, solved

    def _solution(self, inverse: bool, target: Any) -> Optional[tuple]:
        """(column name, value) enforcing (or, inverted, breaking) ``self == target``, or None."""
        operands = self._operands(target)
        if operands is None:
            return None
        position, values = operands
        solved = self._raw_solution(values, position, target)
        if solved is not None and not self._gives(values, position, solved, target):
            solved = self._nudged(values, position, solved, target)
        if not inverse:
            return None if solved is None else (self.arguments[position].column_name, solved)
        candidates = [solved + 1, solved - 1] if solved is not None else [0, 1, target + 1]
        for candidate in candidates:
            trial = list(values)
            trial[position] = candidate
            try:
                result = self._apply(trial)
            except (ArithmeticError, ValueError):
                continue
            if math.isfinite(result) and result != target:
                return self.arguments[position].column_name, candidate
        return None

    def _nudged(self, values: List[Any], position: int, x: Any, target: Any) -> Any:
        """``x`` moved by a few units of the last place until the operation gives ``target``."""
        if not isinstance(x, (float, np.floating)):
            return None
        for direction in (math.inf, -math.inf):
            trial = float(x)
            for _ in range(_MAX_NUDGES):
                trial = float(np.nextafter(trial, direction))
                if self._gives(values, position, trial, target):
                    return trial
        return None

    def get_augment_func(
        self, inverse: bool, value: Any = None, **kwargs: Any
    ) -> Optional[Dict[str, Callable]]:
        """Solve the operation for its one column, see the module description."""
        solution = self._solution(bool(inverse), value)
        if solution is None:
            return {}
        column_name, _ = solution

        def augment(row: Any) -> Any:
            # The operands are read again at each call.
            current = self._solution(bool(inverse), value)
            if current is None:
                raise ValueError(f"{self!r} can no longer be solved for {value!r}")
            return current[1]

        return {column_name: augment}


class _InfixOperation(Operation):
    symbol: str = ""
    reducer: Callable[[Any, Any], Any] = operator.add

    def _join_pd(self, texts: List[str]) -> str:
        return "(" + f" {self.symbol} ".join(texts) + ")"

    def _join_sql(self, texts: List[str]) -> str:
        if self.symbol == "-":
            # "a - -2" would start a SQL comment at "--": a negative operand gets parentheses.
            texts = [texts[0], *("(" + t + ")" if t.startswith("-") else t for t in texts[1:])]
        return "(" + f" {self.symbol} ".join(texts) + ")"

    def _apply(self, values: Sequence[Any]) -> Any:
        return functools.reduce(type(self).reducer, values)


def _product(values: Sequence[Any]) -> Any:
    return functools.reduce(operator.mul, values, 1)


def _divide(numerator: Any, denominator: Any) -> Any:
    """Exact integer quotient when it exists, else true division."""
    if _is_whole(numerator) and _is_whole(denominator) and numerator % denominator == 0:
        return numerator // denominator
    return numerator / denominator


class Sum(_InfixOperation):
    """The sum of the arguments."""

    func_name = "SUM"
    symbol = "+"
    reducer = operator.add

    def _solve(self, values: List[Any], position: int, target: Any) -> Any:
        return target - sum(v for i, v in enumerate(values) if i != position)


class Sub(_InfixOperation):
    """The first argument minus the others."""

    func_name = "SUB"
    symbol = "-"
    reducer = operator.sub

    def _solve(self, values: List[Any], position: int, target: Any) -> Any:
        rest = sum(v for i, v in enumerate(values) if i not in (0, position))
        if position == 0:
            return target + rest
        return values[0] - rest - target


class Mul(_InfixOperation):
    """The product of the arguments."""

    func_name = "MUL"
    symbol = "*"
    reducer = operator.mul

    def _solve(self, values: List[Any], position: int, target: Any) -> Any:
        others = _product([v for i, v in enumerate(values) if i != position])
        if others == 0:
            return 0 if target == 0 else None
        return _divide(target, others)


class Div(_InfixOperation):
    """The first argument divided by the others, in order."""

    func_name = "DIV"
    symbol = "/"
    reducer = operator.truediv

    def _solve(self, values: List[Any], position: int, target: Any) -> Any:
        rest = _product([v for i, v in enumerate(values) if i not in (0, position)])
        if rest == 0:
            return None
        if position == 0:
            return target * rest
        if values[0] == 0:
            return 1 if target == 0 else None
        if target == 0:
            return None
        return _divide(values[0], target * rest)


class _ExtremumOperation(Operation):
    ufunc: Callable[[Any, Any], Any] = np.minimum
    pd_name: str = ""
    sql_name: str = ""

    def _join_pd(self, texts: List[str]) -> str:
        if len(texts) == 1:
            return "(" + texts[0] + ")"
        return functools.reduce(lambda a, b: f"{self.pd_name}({a}, {b})", texts)

    def _join_sql(self, texts: List[str]) -> str:
        if len(texts) == 1:
            return "(" + texts[0] + ")"
        return f"{self.sql_name}(" + ", ".join(texts) + ")"

    def _apply(self, values: Sequence[Any]) -> Any:
        return functools.reduce(type(self).ufunc, values)


class Min(_ExtremumOperation):
    """The element-wise smallest argument (a missing value propagates)."""

    func_name = "MIN"
    ufunc = np.minimum
    pd_name = "np.minimum"
    sql_name = "LEAST"

    def _solve(self, values: List[Any], position: int, target: Any) -> Any:
        others = [v for i, v in enumerate(values) if i != position]
        return target if not others or target <= min(others) else None


class Max(_ExtremumOperation):
    """The element-wise largest argument (a missing value propagates)."""

    func_name = "MAX"
    ufunc = np.maximum
    pd_name = "np.maximum"
    sql_name = "GREATEST"

    def _solve(self, values: List[Any], position: int, target: Any) -> Any:
        others = [v for i, v in enumerate(values) if i != position]
        return target if not others or target >= max(others) else None
