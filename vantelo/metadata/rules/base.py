"""The base of the rule nodes: expression trees over the columns of a table.

A rule node prints itself as a pandas expression (:meth:`GenericRule.to_pd_str`) and as a SQL
fragment (:meth:`GenericRule.to_sql_str`), lists the leaves below it
(:meth:`GenericRule.get_children`), yields augmentation dictionaries
(:meth:`GenericRule.get_augment_func`: column name -> callable of one row returning a value that
makes the rule hold, or fail when inverted) and selects the rows of a frame for which it holds
(:meth:`GenericRule.filter`).

``filter`` never evaluates printed text: every node class evaluates itself over the frame with
vectorised pandas/numpy operations in ``_evaluate``, giving the same rows as the printed pandas
expression, missing values included.
"""

from __future__ import annotations

import math
from abc import ABCMeta
from typing import Any, Callable, Dict, List, Optional

import numpy as np
import pandas as pd

from vantelo.util.typecheck import check_arg

__all__ = ["GenericRule", "boolean_operand", "boolean_mask"]


def _same(a: Any, b: Any) -> bool:
    """Structural equality of two field values: same type and same content (1, 1.0, True differ)."""
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, GenericRule):
        return bool(a == b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b, strict=True))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, pd.Timestamp):
        return bool(a == b) and str(a.tz) == str(b.tz)
    if isinstance(a, (float, np.floating)) and math.isnan(a) and math.isnan(b):
        return True
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


def _freeze(value: Any) -> Any:
    """A hashable stand-in for a field value, consistent with :func:`_same`."""
    if isinstance(value, (list, tuple)):
        return tuple(_freeze(v) for v in value)
    if isinstance(value, dict):
        return tuple(sorted((k, _freeze(v)) for k, v in value.items()))
    if isinstance(value, (float, np.floating)) and math.isnan(value):
        return "<nan>"
    try:
        return hash(value)
    except TypeError:
        return repr(value)


class GenericRule(metaclass=ABCMeta):  # noqa: B024 (subclasses declare abstract methods)
    """A node of a rule tree.

    Nodes compare structurally: two nodes are equal when they are of the same class and their
    fields are equal value by value with the same types (``Value(1)``, ``Value(1.0)`` and
    ``Value(True)`` all differ). The hash follows the same fields, so a node whose fields are
    changed after it was put in a set or a dictionary is not found there again.
    """

    def __init__(self) -> None:  # noqa: B027
        # Subclasses set their own fields first and call this last; it sets nothing.
        pass

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"

    def __eq__(self, other: object) -> bool:
        if self is other:
            return True
        if not isinstance(other, GenericRule):
            return NotImplemented
        if type(self) is not type(other):
            return False
        return _same(vars(self), vars(other))

    def __hash__(self) -> int:
        return hash((type(self).__qualname__, _freeze(vars(self))))

    def to_pd_str(self, df_name: str) -> str:
        """The pandas expression of the node over the frame variable ``df_name``."""
        check_arg("df_name", df_name, str)
        raise NotImplementedError(f"{self!r} has no pandas expression")

    def to_sql_str(self) -> str:
        """The SQL fragment of the node."""
        raise NotImplementedError(f"{self!r} has no SQL text")

    def get_children(self) -> List[GenericRule]:
        """The leaves below the node, as a new list at each call."""
        return []

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Optional[Dict[str, Callable]]:
        """Column name -> callable of one row making the rule hold (fail when ``inverse``).

        A node that constrains no column in a way it can enforce returns an empty dictionary.
        """
        return {}

    def filter(self, df: pd.DataFrame) -> pd.DataFrame:
        """The rows of ``df`` for which the rule holds, same columns, in their order.

        Missing values count as in the printed pandas expression: a comparison with a missing
        value is false, and a missing truth value (nullable booleans) drops the row.

        Raises:
            TypeError: ``df`` is not a data frame, or a node of the rule does not give truth
                values where they are needed (the message names the node).
            ValueError: the rule names a column that ``df`` does not have.
        """
        check_arg("df", df, pd.DataFrame)
        mask = boolean_mask(self, self._evaluate(df), len(df))
        return df[mask]

    def _evaluate(self, df: pd.DataFrame) -> Any:
        """The node's value over ``df``: a Series aligned with ``df`` or a scalar."""
        raise TypeError(f"{self!r} can't be evaluated over a data frame")


def _object_as_boolean(values: pd.Series) -> Optional[pd.Series]:
    """An object Series of truth values (missing ones allowed) as a nullable boolean Series."""
    if not len(values):
        return values.astype("boolean")
    if pd.api.types.infer_dtype(values, skipna=True) != "boolean":
        return None
    return values.astype("boolean")


def boolean_operand(value: Any, node: GenericRule, parent: Optional[GenericRule] = None) -> Any:
    """``value`` (the evaluation of ``node``) as truth values, or a TypeError naming ``node``.

    Bool and nullable boolean Series pass unchanged (so ``~`` and ``&`` keep pandas' handling of
    missing truth values); an object Series of bools becomes a nullable boolean Series; a bool
    scalar passes unchanged.
    """
    if isinstance(value, (bool, np.bool_)):
        return value
    if isinstance(value, pd.Series):
        if value.dtype == bool or isinstance(value.dtype, pd.BooleanDtype):
            return value
        if value.dtype == object:
            converted = _object_as_boolean(value)
            if converted is not None:
                return converted
        given = f"values of dtype {value.dtype}"
    elif isinstance(value, np.ndarray) and value.dtype == bool:
        return value
    else:
        given = type(value).__name__
    where = f" in {parent!r}" if parent is not None else ""
    raise TypeError(f"{node!r} gives {given}, not truth values{where}")


def boolean_mask(node: GenericRule, value: Any, n_rows: int) -> np.ndarray:
    """The row mask of ``n_rows`` rows for the evaluation ``value`` of ``node``."""
    value = boolean_operand(value, node)
    if isinstance(value, (bool, np.bool_)):
        return np.full(n_rows, bool(value))
    if isinstance(value, pd.Series):
        if isinstance(value.dtype, pd.BooleanDtype):
            return value.fillna(False).to_numpy(dtype=bool)
        return value.to_numpy(dtype=bool)
    return np.asarray(value, dtype=bool)
