"""The case-when rule: WHEN predicates with THEN values and an optional ELSE value.

Construction normalises the branches: a ``CaseWhen`` given as a THEN or ELSE value is merged
into the outer node, branches whose WHEN can never hold (``is_consistent_rule``) are dropped,
and the ELSE predicate (the conjunction of the negated WHENs) is formed at construction or on
first use. The rule prints as SQL only.
"""

import itertools
from typing import Any, Iterator, List, Optional, Sequence, Tuple, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo.metadata.rules.base import GenericRule, boolean_mask
from vantelo.metadata.rules.function import Operation
from vantelo.metadata.rules.helpers import is_consistent_rule
from vantelo.metadata.rules.logic import And, Not
from vantelo.util.typecheck import check_arg

__all__ = ["CaseWhen"]

CaseWhenType = TypeVar("CaseWhenType", bound="CaseWhen")


def _same_nodes(a: Sequence[Any], b: Sequence[Any]) -> bool:
    if len(a) != len(b):
        return False
    return all(x is y or x == y for x, y in zip(a, b, strict=True))


class CaseWhen(GenericRule):
    """A CASE expression over rule nodes.

    Args:
        when: The WHEN predicates, exactly a list of rule nodes.
        then: The THEN values, exactly a list of rule nodes paired with ``when`` by position.
        else_value: The ELSE value, a rule node or None.

    Raises:
        TypeError: ``when`` or ``then`` is not exactly a list.
        ValueError: an element is not a rule node, the lengths differ, both are empty, or a
            nested ELSE predicate has no consistent WHEN.
    """

    def __init__(
        self,
        when: List[GenericRule],
        then: List[GenericRule],
        else_value: Optional[GenericRule] = None,
    ) -> None:
        check_arg("when", when, list)
        check_arg("then", then, list)
        if not all([isinstance(w, GenericRule) for w in when]):
            raise ValueError("Argument when must be a list of GenericRules")
        if not all([isinstance(t, GenericRule) for t in then]):
            raise ValueError("Argument then must be a list of GenericRules")
        if else_value is not None and not isinstance(else_value, GenericRule):
            raise ValueError(
                "Argument else_value must be None or GenericRules, given " + str(type(else_value))
            )
        if len(when) != len(then):
            raise ValueError("Lengths of when and then must be equal")
        if not when:
            raise ValueError("Can't create an empty CASE statement")
        self._format_case_item_list(when, then, else_value)
        super().__init__()

    @classmethod
    def from_tuple(
        cls: Type[CaseWhenType],
        case_item_list: List[Tuple[GenericRule, GenericRule]],
        else_value: Optional[GenericRule] = None,
    ) -> CaseWhenType:
        """A rule of this class from (WHEN, THEN) pairs."""
        check_arg("case_item_list", case_item_list, list)
        when = [w for w, _ in case_item_list]
        then = [t for _, t in case_item_list]
        return cls(when, then, else_value)

    def __repr__(self) -> str:
        return (
            "CaseWhen(when=["
            + ", ".join(repr(w) for w in self.when)
            + "], then=["
            + ", ".join(repr(t) for t in self.then)
            + "], else_value="
            + (str(self.else_value) if self.else_value is not None else "None")
            + ")"
        )

    def _has_else(self) -> bool:
        return self.else_value is not None and bool(self.else_value)

    def _extended(self) -> Tuple[List[GenericRule], List[GenericRule]]:
        predicates = list(self.when)
        values = list(self.then)
        if self._has_else():
            predicates.append(self.else_pred)
            values.append(self.else_value)
        return predicates, values

    def operation_case_when(self, other: "CaseWhen", operator: str) -> "CaseWhen":
        """The branch-by-branch combination of this rule and ``other`` under ``operator``."""
        check_arg("operator", operator, str)
        own_predicates, own_values = self._extended()
        other_predicates, other_values = other._extended()
        when: List[GenericRule] = []
        then: List[GenericRule] = []
        # This rule's branches outside, the other's inside.
        for i, j in itertools.product(range(len(self)), range(len(other))):
            when.append(And([own_predicates[i], other_predicates[j]]))
            then.append(Operation.from_func_name(operator, [own_values[i], other_values[j]]))
        return CaseWhen(when=when, then=then)

    def _check_no_case(self, others: List[GenericRule]) -> None:
        if any(isinstance(other, CaseWhen) for other in others):
            raise AssertionError()

    def operation_other_rule(self, others: List[GenericRule], operation_name: str) -> "CaseWhen":
        """Every value of this rule, followed by ``others``, under ``operation_name``."""
        check_arg("others", others, list)
        check_arg("operation_name", operation_name, str)
        self._check_no_case(others)
        then = [Operation.from_func_name(operation_name, [t, *others]) for t in self.then]
        else_value = None
        if self._has_else():
            else_value = Operation.from_func_name(operation_name, [self.else_value, *others])
        return CaseWhen(when=self.when, then=then, else_value=else_value)

    def operation_other_rule_transposed(
        self, others: List[GenericRule], operation_name: str
    ) -> "CaseWhen":
        """``others``, followed by every value of this rule, under ``operation_name``."""
        check_arg("others", others, list)
        check_arg("operation_name", operation_name, str)
        self._check_no_case(others)
        then = [Operation.from_func_name(operation_name, [*others, t]) for t in self.then]
        else_value = None
        if self._has_else():
            else_value = Operation.from_func_name(operation_name, [*others, self.else_value])
        return CaseWhen(when=self.when, then=then, else_value=else_value)

    def __add__(self, other: "CaseWhen") -> "CaseWhen":
        return self.operation_case_when(other, operator="SUM")

    def __len__(self) -> int:
        return len(self.when) + (1 if self._has_else() else 0)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, CaseWhen):
            return False
        if not _same_nodes(self.when, other.when):
            return False
        if not _same_nodes(self.then, other.then):
            return False
        if self.else_value is None or other.else_value is None:
            return self.else_value is None and other.else_value is None
        return self.else_value is other.else_value or bool(self.else_value == other.else_value)

    __hash__ = None  # type: ignore[assignment]

    def to_pd_str(self, df_name: str) -> str:
        check_arg("df_name", df_name, str)
        raise NotImplementedError

    def to_sql_str(self) -> str:
        text = "CASE\n"
        for w, t in zip(self.when, self.then, strict=False):
            text += "\tWHEN " + str(w.to_sql_str()) + " THEN " + str(t.to_sql_str()) + "\n"
        if self._has_else():
            text += "\tELSE " + str(self.else_value.to_sql_str()) + "\n"
        return text + "END"

    def get_children(self) -> List[GenericRule]:
        children: List[GenericRule] = []
        for w in self.when:
            children.extend(w.get_children())
        for t in self.then:
            children.extend(t.get_children())
        if self._has_else():
            children.append(self.else_value)
        return children

    def to_list(self, include_else: bool = False) -> Iterator[Tuple[GenericRule, GenericRule]]:
        """The (WHEN, THEN) pairs, then (``else_pred``, ``else_value``) when asked and set."""
        yield from zip(self.when, self.then, strict=False)
        if include_else and self.else_value is not None:
            yield self.else_pred, self.else_value

    def __iter__(self) -> Iterator[Tuple[GenericRule, GenericRule]]:
        return self.to_list(include_else=True)

    def _evaluate(self, df: pd.DataFrame) -> Any:
        n_rows = len(df)
        conditions = [boolean_mask(w, w._evaluate(df), n_rows) for w in self.when]
        choices = [_column_values(t._evaluate(df), n_rows) for t in self.then]
        if self._has_else():
            default = _column_values(self.else_value._evaluate(df), n_rows)
        else:
            default = np.full(n_rows, np.nan)
        arrays = [*choices, default]
        if not all(a.dtype.kind in "biuf" for a in arrays):
            choices = [a.astype(object) for a in choices]
            default = default.astype(object)
        result = np.select(conditions, choices, default=default) if conditions else default
        return pd.Series(result, index=df.index).infer_objects()

    def _format_case_item_list(
        self,
        when: List[GenericRule],
        then: List[GenericRule],
        else_value: Optional[GenericRule],
    ) -> None:
        check_arg("when", when, list)
        check_arg("then", then, list)
        when, then, else_pred = self._expand_case_item_list(when, then)
        when, then = self._filter_non_consitent(when, then)
        if isinstance(else_value, CaseWhen):
            when = [*when, *else_value.when]
            then = [*then, *else_value.then]
            else_pred = CaseWhen._compute_else_from_when(when)
            else_value = else_value.else_value
        self.else_value = else_value
        self.when = when
        self.then = then
        self._else_pred = else_pred

    @staticmethod
    def _expand_case_item_list(
        when: List[GenericRule], then: List[GenericRule]
    ) -> Tuple[List[GenericRule], List[GenericRule], Optional[GenericRule]]:
        check_arg("when", when, list)
        check_arg("then", then, list)
        if not any(isinstance(t, CaseWhen) for t in then):
            return when, then, None
        else_pred = CaseWhen._compute_else_from_when(when)
        new_when: List[GenericRule] = []
        new_then: List[GenericRule] = []
        for outer_when, outer_then in zip(when, then, strict=False):
            if not isinstance(outer_then, CaseWhen):
                new_when.append(outer_when)
                new_then.append(outer_then)
                continue
            for inner_when, inner_then in outer_then:
                if not isinstance(outer_when, GenericRule):
                    raise AssertionError(f"type(when_i) = {type(outer_when)}")
                if inner_when is None:
                    raise AssertionError()
                new_when.append(And([outer_when, inner_when]))
                new_then.append(inner_then)
        return new_when, new_then, else_pred

    @staticmethod
    def _filter_non_consitent(
        when: List[GenericRule], then: List[GenericRule]
    ) -> Tuple[List[GenericRule], List[GenericRule]]:
        check_arg("when", when, list)
        check_arg("then", then, list)
        kept_when: List[GenericRule] = []
        kept_then: List[GenericRule] = []
        for w, t in zip(when, then, strict=False):
            if is_consistent_rule(w):
                kept_when.append(w)
                kept_then.append(t)
        return kept_when, kept_then

    @staticmethod
    def _compute_else_from_when(when: Sequence[GenericRule]) -> GenericRule:
        kept = [w for w in when if is_consistent_rule(w)]
        if not kept:
            raise ValueError("Given when predicate only contains non-consistent rules.")
        if len(kept) == 1:
            return Not.init_check_double_neg(kept[0])
        return And([Not.init_check_double_neg(w) for w in kept])

    @property
    def else_pred(self) -> GenericRule:
        """The predicate under which the ELSE value applies (computed once, then kept)."""
        if self._else_pred is None:
            self._else_pred = self._compute_else_from_when(self.when)
        return self._else_pred


def _column_values(value: Any, n_rows: int) -> np.ndarray:
    """A node's evaluation as one array of ``n_rows`` values."""
    if isinstance(value, pd.Series):
        return value.to_numpy()
    array = np.empty(n_rows, dtype=object) if isinstance(value, str) or value is None else None
    if array is not None:
        array[:] = [value] * n_rows
        return array
    return np.full(n_rows, value)
