"""Decisions about whole rules: whether a predicate can hold at all."""

from typing import Any, Dict, List, Optional, Tuple

from vantelo.metadata.rules.base import GenericRule
from vantelo.metadata.rules.comparator import Equals, GreaterThan, IsIn, LowerThan, ValueRange
from vantelo.metadata.rules.logic import And, IsNull, Not, Or
from vantelo.metadata.rules.node import Column, Value

__all__ = ["is_consistent_rule"]

# A bound on a column: (constant, strict).
_Bound = Tuple[Any, bool]


class _ColumnConstraints:
    """What the conjuncts of a predicate ask of one column."""

    def __init__(self) -> None:
        self.lower: List[_Bound] = []
        self.upper: List[_Bound] = []
        self.equal: List[Any] = []
        self.allowed: List[List[Any]] = []  # one list of admitted constants per IsIn
        self.null = False
        self.needs_value = False  # some conjunct fails on a missing value

    def admits_a_value(self) -> bool:
        if self.null and self.needs_value:
            return False
        try:
            return self._bounds_and_sets_admit()
        except (TypeError, ValueError):
            return True  # constants that don't compare: undecided

    def _bounds_and_sets_admit(self) -> bool:
        low = _tightest(self.lower, keep_larger=True)
        high = _tightest(self.upper, keep_larger=False)
        if low is not None and high is not None:
            (lo, lo_strict), (hi, hi_strict) = low, high
            if lo > hi or (lo == hi and (lo_strict or hi_strict)):
                return False
        candidates: Optional[List[Any]] = None
        if self.equal:
            candidates = [self.equal[0]]
            if any(not bool(value == self.equal[0]) for value in self.equal[1:]):
                return False
        for allowed in self.allowed:
            if candidates is None:
                candidates = list(allowed)
            else:
                candidates = [c for c in candidates if any(bool(c == a) for a in allowed)]
        if candidates is None:
            return True
        return any(_within(c, low, high) for c in candidates)


def _tightest(bounds: List[_Bound], keep_larger: bool) -> Optional[_Bound]:
    best: Optional[_Bound] = None
    for value, strict in bounds:
        if best is None:
            best = (value, strict)
        elif (value > best[0]) if keep_larger else (value < best[0]):
            best = (value, strict)
        elif value == best[0]:
            best = (value, strict or best[1])
    return best


def _within(value: Any, low: Optional[_Bound], high: Optional[_Bound]) -> bool:
    if low is not None and not (value > low[0] if low[1] else value >= low[0]):
        return False
    if high is not None and not (value < high[0] if high[1] else value <= high[0]):
        return False
    return True


def _constant(node: GenericRule) -> Tuple[bool, Any]:
    """(True, constant) for a rule Value with a usable constant (not None, not NaN)."""
    if isinstance(node, Value) and node.value is not None and node.value == node.value:
        return True, node.value
    return False, None


def _collect(rule: GenericRule, columns: Dict[str, _ColumnConstraints]) -> bool:
    """Record what ``rule`` asks of single columns; False when it can never hold by itself."""

    def of(column: Column) -> _ColumnConstraints:
        return columns.setdefault(column.column_name, _ColumnConstraints())

    if isinstance(rule, (GreaterThan, LowerThan)):
        left, right = rule.v1, rule.v2
        if isinstance(rule, LowerThan):
            left, right = right, left  # now: left > right
        strict = not rule.inclusive
        if isinstance(left, Column) and isinstance(right, Column):
            if left.column_name == right.column_name and strict:
                return False
            of(left).needs_value = of(right).needs_value = True
            return True
        is_constant, value = _constant(right)
        if isinstance(left, Column) and is_constant:
            of(left).lower.append((value, strict))
            of(left).needs_value = True
        is_constant, value = _constant(left)
        if isinstance(right, Column) and is_constant:
            of(right).upper.append((value, strict))
            of(right).needs_value = True
    elif isinstance(rule, ValueRange) and isinstance(rule.v1, Column):
        constraints = of(rule.v1)
        constraints.needs_value = True
        low_known, low = _constant(rule.v2[0])
        high_known, high = _constant(rule.v2[1])
        if low_known:
            constraints.lower.append((low, not rule.low_inclusive))
        if high_known:
            constraints.upper.append((high, not rule.high_inclusive))
    elif isinstance(rule, Equals):
        for column, other in ((rule.v1, rule.v2), (rule.v2, rule.v1)):
            is_constant, value = _constant(other)
            if isinstance(column, Column) and is_constant:
                of(column).equal.append(value)
                of(column).needs_value = True
    elif isinstance(rule, IsIn) and isinstance(rule.v1, Column):
        if all(isinstance(element, Value) for element in rule.v2):
            values = [element.value for element in rule.v2]
            if not any(value is None for value in values):
                of(rule.v1).allowed.append([v for v in values if v == v])
                of(rule.v1).needs_value = True
    elif isinstance(rule, IsNull) and isinstance(rule.argument, Column):
        of(rule.argument).null = True
    return True


def is_consistent_rule(rule: GenericRule) -> bool:
    """Whether the predicate ``rule`` can hold for some row; True when undecided.

    False for a conjunction that holds a node and its negation, whose comparisons with constants
    on one column admit no value (``a > 5`` with ``a < 3``, ``a == 1`` with ``a`` in [2, 3], a
    null test with a comparison), or with an argument that can never hold; for a disjunction
    whose arguments can never hold; and for such a single comparison (an empty range, an empty
    membership list).
    """
    if isinstance(rule, Or):
        return any(is_consistent_rule(argument) for argument in rule.arguments)
    arguments = list(rule.arguments) if isinstance(rule, And) else [rule]
    for argument in arguments:
        if isinstance(argument, Not) and any(
            other is not argument and other == argument.argument for other in arguments
        ):
            return False
    columns: Dict[str, _ColumnConstraints] = {}
    for argument in arguments:
        if isinstance(argument, (And, Or)) and not is_consistent_rule(argument):
            return False
        if not _collect(argument, columns):
            return False
    return all(constraints.admits_a_value() for constraints in columns.values())
