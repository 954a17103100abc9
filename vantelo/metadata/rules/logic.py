"""Logic nodes of the rule trees.

Unary nodes on :class:`LogicOperator`: :class:`Not` (logical negation), :class:`IsNull` (the
missing-value test) and :class:`Negate` (arithmetic minus). N-ary nodes on
:class:`LogicComparator`: :class:`And` and :class:`Or`, which clean their argument list once
(None and :class:`~vantelo.metadata.rules.node.UnhappyFlowNode` entries dropped, nested nodes of
their own kind spliced in, repeats dropped) and merge their arguments' augmentation dictionaries
with a fixed precedence: a plain rule wins over a negation, which wins over a not-null test.
"""

import logging
from abc import abstractmethod
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional

import numpy as np
import pandas as pd

from vantelo.metadata.rules.base import boolean_operand
from vantelo.metadata.rules.node import Column, GenericRule, UnhappyFlowNode, Value
from vantelo.util.typecheck import check_arg, check_result

logger = logging.getLogger("vantelo.metadata.rules")

__all__ = ["LogicOperator", "Not", "IsNull", "Negate", "LogicComparator", "And", "Or"]


def _is_constant(node: GenericRule) -> bool:
    """Whether ``node`` is built from constants alone, so it evaluates to one Python value.

    Its pandas text then needs Python's scalar forms: ``~True`` is -2, not False.
    """
    if not isinstance(node, GenericRule):
        return False
    children = node.get_children()
    return bool(children) and all(isinstance(child, Value) for child in children)


class LogicOperator(GenericRule):
    """A node over exactly one child rule node, its ``argument``."""

    def __init__(self, argument: GenericRule) -> None:
        self.argument = argument
        super().__init__()

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.argument})"

    def get_children(self) -> List[GenericRule]:
        return check_result(self.argument.get_children(), list, optional=True)


class Not(LogicOperator):
    """The logical negation of a predicate."""

    def __init__(self, argument: GenericRule) -> None:
        super().__init__(argument)

    @staticmethod
    def init_check_double_neg(argument: GenericRule) -> GenericRule:
        """The negation of ``argument``, removing one level of negation instead of adding one."""
        if isinstance(argument, Not):
            return argument.argument
        return Not(argument)

    def to_pd_str(self, df_name: str) -> str:
        check_arg("df_name", df_name, str)
        text = str(self.argument.to_pd_str(df_name=df_name))
        if _is_constant(self.argument):
            # A truth value, not a column of them: "~" would give -2 or -1.
            return "((" + text + ") == False)"
        return "(~" + text + ")"

    def to_sql_str(self) -> str:
        return "NOT " + str(self.argument.to_sql_str())

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Optional[Dict[str, Callable]]:
        """The child's augmentation with ``inverse`` flipped."""
        result = self.argument.get_augment_func(inverse=not inverse, **kwargs)
        return check_result(result, dict, optional=True)

    def _evaluate(self, df: pd.DataFrame) -> Any:
        value = self.argument._evaluate(df)
        value = boolean_operand(value, self.argument, self)
        if isinstance(value, (bool, np.bool_)):
            return not value
        return ~value


class IsNull(LogicOperator):
    """The test that a value expression is missing."""

    def __init__(self, argument: GenericRule) -> None:
        super().__init__(argument)

    def to_pd_str(self, df_name: str) -> str:
        check_arg("df_name", df_name, str)
        text = str(self.argument.to_pd_str(df_name=df_name))
        if _is_constant(self.argument):
            return "pd.isna(" + text + ")"  # a constant has no .isna()
        return "(" + text + ".isna())"

    def to_sql_str(self) -> str:
        return str(self.argument.to_sql_str()) + " IS NULL"

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Dict[str, Callable]:
        """The first column leaf nulled, or (inverted) given a random integer from 0 to 99."""
        for child in self.argument.get_children():
            if not isinstance(child, Column):
                logger.warning("Unable to generate null for " + str(child))
                continue
            if not inverse:
                return {child.column_name: lambda row: np.nan}
            return {child.column_name: lambda row: np.random.randint(100)}
        return {}

    def _evaluate(self, df: pd.DataFrame) -> Any:
        value = self.argument._evaluate(df)
        if isinstance(value, (pd.Series, pd.Index)):
            return value.isna()
        return bool(pd.isna(value))


class Negate(LogicOperator):
    """The arithmetic negation (unary minus) of a value expression."""

    def __init__(self, argument: GenericRule) -> None:
        super().__init__(argument)

    def to_pd_str(self, df_name: str) -> str:
        check_arg("df_name", df_name, str)
        return "(-" + str(self.argument.to_pd_str(df_name=df_name)) + ")"

    def to_sql_str(self) -> str:
        text = str(self.argument.to_sql_str())
        if text.startswith("-"):
            return "-(" + text + ")"  # "--" would start a SQL comment
        return "-" + text

    def _evaluate(self, df: pd.DataFrame) -> Any:
        value = self.argument._evaluate(df)
        try:
            return -value
        except TypeError as exc:
            raise TypeError(f"Can't evaluate {self!r}: {exc}") from exc


class LogicComparator(GenericRule):
    """A node over a non-empty list of rule nodes, its ``arguments``, without repeats."""

    def __init__(self, arguments: List[GenericRule]) -> None:
        check_arg("arguments", arguments, list)
        if not arguments:
            raise ValueError("Given empty list of arguments")
        self.arguments = arguments
        self._clean_args()
        super().__init__()

    def __iter__(self) -> Iterator[GenericRule]:
        return iter(self.arguments)

    def _clean_args(self) -> None:
        unique: List[GenericRule] = []
        for argument in self.arguments:
            if argument not in unique:
                unique.append(argument)
        self.arguments = unique

    @staticmethod
    def clean_args(arguments: Iterable[Optional[GenericRule]]) -> List[GenericRule]:
        """The entries that are neither None nor an ``UnhappyFlowNode``, in order."""
        return [a for a in arguments if a is not None and not isinstance(a, UnhappyFlowNode)]

    def __repr__(self) -> str:
        return f"{type(self).__name__}([" + ", ".join(repr(a) for a in self.arguments) + "])"

    @abstractmethod
    def to_pd_str(self, df_name: str) -> str:
        check_arg("df_name", df_name, str)
        raise NotImplementedError

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Dict[str, Callable]:
        """The arguments' dictionaries merged; for a column constrained twice, see the module."""
        results = [_as_dict(a.get_augment_func(inverse=inverse)) for a in self.arguments]
        keys = [key for result in results for key in result]
        merged: Dict[str, Callable] = {}
        for result in results:
            merged.update(result)
        if len(keys) == len(set(keys)):
            return merged

        def negated_null(a: GenericRule) -> bool:
            return isinstance(a, Not) and isinstance(a.argument, IsNull)

        passes = (
            negated_null,
            lambda a: isinstance(a, Not) and not isinstance(a.argument, IsNull),
            lambda a: not isinstance(a, Not),
        )
        for selected in passes:
            for argument in self.arguments:
                if selected(argument):
                    merged.update(_as_dict(argument.get_augment_func(inverse=inverse)))
        return merged

    def get_children(self) -> List[GenericRule]:
        children: List[GenericRule] = []
        for argument in self.arguments:
            children.extend(argument.get_children())
        return children

    def _joined_sql(self, separator: str) -> str:
        return "(" + separator.join(a.to_sql_str() for a in self.arguments if a) + ")"

    def _joined_pd(self, df_name: str, separator: str) -> str:
        check_arg("df_name", df_name, str)
        texts = [a.to_pd_str(df_name=df_name) for a in self.arguments if a]
        return "(" + separator.join(texts) + ")"

    def _combine(self, df: pd.DataFrame, conjunction: bool) -> Any:
        # Arguments that are false as nodes are left out, as in the printed texts.
        result: Any = conjunction
        for argument in self.arguments:
            if not argument:
                continue
            value = boolean_operand(argument._evaluate(df), argument, self)
            if isinstance(result, (bool, np.bool_)) and isinstance(value, (bool, np.bool_)):
                result = (result and value) if conjunction else (result or value)
            else:
                result = (result & value) if conjunction else (result | value)
        return result


def _as_dict(result: Optional[Dict[str, Callable]]) -> Dict[str, Callable]:
    """An argument's augmentation dictionary; None (allowed by the protocol) counts as empty."""
    return {} if result is None else result


def _splice(arguments: List[GenericRule], kind: type) -> List[GenericRule]:
    if not any(isinstance(a, kind) for a in arguments):
        return arguments
    spliced: List[GenericRule] = []
    for argument in arguments:
        if isinstance(argument, kind):
            spliced.extend(argument.arguments)
        else:
            spliced.append(argument)
    return spliced


class And(LogicComparator):
    """The conjunction of its arguments."""

    def __init__(self, arguments: Iterable[GenericRule]) -> None:
        super().__init__(arguments=self.clean_and_args(self.clean_args(arguments)))

    def clean_and_args(self, arguments: List[GenericRule]) -> List[GenericRule]:
        """``arguments`` with the arguments of nested conjunctions spliced in (one level)."""
        return _splice(arguments, And)

    def to_pd_str(self, df_name: str) -> str:
        return self._joined_pd(df_name, " & ")

    def to_sql_str(self) -> str:
        return self._joined_sql(" AND ")

    def _evaluate(self, df: pd.DataFrame) -> Any:
        return self._combine(df, conjunction=True)


class Or(LogicComparator):
    """The disjunction of its arguments."""

    def __init__(self, arguments: Iterable[GenericRule]) -> None:
        super().__init__(arguments=self.clean_and_args(self.clean_args(arguments)))

    def clean_and_args(self, arguments: List[GenericRule]) -> List[GenericRule]:
        """``arguments`` with the arguments of nested disjunctions spliced in (one level)."""
        return _splice(arguments, Or)

    def to_pd_str(self, df_name: str) -> str:
        return self._joined_pd(df_name, " | ")

    def to_sql_str(self) -> str:
        return self._joined_sql(" OR ")

    def _evaluate(self, df: pd.DataFrame) -> Any:
        return self._combine(df, conjunction=False)
