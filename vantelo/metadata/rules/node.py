"""The leaves of the rule trees: a column, a constant, and the marker of a dropped rule."""

from __future__ import annotations

import math
from typing import Any, List, Union

import numpy as np
import pandas as pd

from vantelo.metadata.rules.base import GenericRule
from vantelo.util.typecheck import check_arg

__all__ = ["GenericRule", "Column", "Value", "UnhappyFlowNode", "ValueType"]

ValueType = Union[int, float, bool, str, pd.Timestamp, np.number, np.bool_, None]


class Column(GenericRule):
    """A leaf naming one column of the table.

    Prints as ``df['name']`` in pandas (the ``repr`` of the name, so any name prints valid
    Python) and as a double-quoted identifier in SQL (double quotes in the name doubled).

    Args:
        column_name: The name of the column, exactly a string.
    """

    def __init__(self, column_name: str) -> None:
        check_arg("column_name", column_name, str)
        self.column_name = column_name
        super().__init__()

    def __repr__(self) -> str:
        return f"Column({self.column_name!r})"

    def to_pd_str(self, df_name: str) -> str:
        check_arg("df_name", df_name, str)
        return f"{df_name}[{self.column_name!r}]"

    def to_sql_str(self) -> str:
        return '"' + self.column_name.replace('"', '""') + '"'

    def get_children(self) -> List[GenericRule]:
        return [self]

    def _evaluate(self, df: pd.DataFrame) -> pd.Series:
        if self.column_name not in df.columns:
            raise ValueError(f"{self!r} is not a column of the given frame")
        values = df[self.column_name]
        if isinstance(values, pd.DataFrame):
            raise ValueError(f"{self!r} names {values.shape[1]} columns of the given frame")
        return values


def _is_value_type(value: Any) -> bool:
    return value is None or isinstance(
        value, (bool, int, float, str, pd.Timestamp, np.number, np.bool_)
    )


def _float_text(value: float, nan: str, inf: str) -> str:
    if math.isnan(value):
        return nan
    if math.isinf(value):
        return ("-" if value < 0 else "") + inf
    return repr(value)


def _timestamp_text(value: pd.Timestamp) -> str:
    if value.tz is None:
        return f"pd.Timestamp({value.isoformat()!r})"
    return f"pd.Timestamp({value.isoformat()!r}, tz={str(value.tz)!r})"


class Value(GenericRule):
    """A leaf holding one constant: a number, a string, a ``pd.Timestamp`` or None.

    The pandas text is a Python literal of the constant (``float('nan')``, ``float('inf')`` for
    the special floats, ``pd.Timestamp('...')`` for a date-time, so the text evaluates with
    ``pd`` in scope); the SQL text is a SQL literal: NULL, TRUE/FALSE, numbers, quoted text with
    single quotes doubled and backslashes kept as they are (standard SQL), quoted ISO
    date-times.

    Args:
        value: The constant, kept unchanged in ``value``.

    Raises:
        TypeError: ``value`` is of another type.
    """

    def __init__(self, value: ValueType) -> None:
        if not _is_value_type(value):
            raise TypeError(
                "A rule Value holds a number, a string, a pd.Timestamp or None, given "
                f"{type(value).__name__}"
            )
        self.value = value
        super().__init__()

    def __repr__(self) -> str:
        return f"Value({self.value!r})"

    def to_pd_str(self, df_name: str) -> str:
        check_arg("df_name", df_name, str)
        value = self.value
        if value is None:
            return "None"
        if isinstance(value, (bool, np.bool_)):
            return repr(bool(value))
        if isinstance(value, (int, np.integer)):
            return repr(int(value))
        if isinstance(value, (float, np.floating)):
            return _float_text(float(value), "float('nan')", "float('inf')")
        if isinstance(value, str):
            return repr(str(value))
        if isinstance(value, pd.Timestamp):
            return _timestamp_text(value)
        return repr(value)

    def to_sql_str(self) -> str:
        value = self.value
        if value is None:
            return "NULL"
        if isinstance(value, (bool, np.bool_)):
            return "TRUE" if value else "FALSE"
        if isinstance(value, (int, np.integer)):
            return repr(int(value))
        if isinstance(value, (float, np.floating)):
            return _float_text(
                float(value),
                "CAST('NaN' AS DOUBLE PRECISION)",
                "CAST('Infinity' AS DOUBLE PRECISION)",
            ).replace("-CAST('Infinity'", "CAST('-Infinity'")
        if isinstance(value, str):
            # A standard SQL literal: quotes doubled, backslashes as they are (servers that
            # read backslashes as escapes must be run in their standard mode).
            return "'" + str(value).replace("'", "''") + "'"
        if isinstance(value, pd.Timestamp):
            return "'" + value.isoformat(sep=" ") + "'"
        return repr(value)

    def get_children(self) -> List[GenericRule]:
        return [self]

    def _evaluate(self, df: pd.DataFrame) -> Any:
        return self.value


class UnhappyFlowNode(GenericRule):
    """Marks a rule that could not be built; conjunctions and disjunctions drop it."""
