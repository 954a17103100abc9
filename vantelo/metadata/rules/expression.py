"""Column writes driven by rule trees: set a column to the value of a rule node, row by row."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from vantelo.metadata.rules.base import GenericRule
from vantelo.util.typecheck import check_arg

__all__ = ["Expression"]


class Expression:
    """Writes the value of a rule node into a column.

    The node is evaluated over the whole frame by the same vectorised evaluator that rule
    filters use: a column leaf gives the column, a function node its arithmetic, a comparison
    its truth values, a constant leaf the constant for every row. No text is evaluated.

    Args:
        column: the column to write, exactly a string; a new column is added at the end.
        value: the rule node whose value the column takes.

    Raises:
        TypeError: ``column`` is not exactly a string, or ``value`` is no rule node.
    """

    def __init__(self, column: str, value: GenericRule) -> None:
        check_arg("column", column, str)
        if not isinstance(value, GenericRule):
            raise TypeError(
                f"The value of an Expression must be a rule node, given {type(value).__name__}"
            )
        self.column = column
        self.value = value

    def __repr__(self) -> str:
        return f"Expression(column={self.column!r}, value={self.value!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Expression):
            return NotImplemented
        return self.column == other.column and self.value == other.value

    def __hash__(self) -> int:
        return hash((self.column, self.value))

    def apply(self, df: pd.DataFrame) -> pd.DataFrame:
        """A new frame: ``df`` with ``column`` holding the node's value for each row.

        ``df`` itself is not changed.

        Raises:
            TypeError: ``df`` is not a data frame, or the node can't be evaluated over it.
            ValueError: the node names a column that ``df`` does not have.
        """
        check_arg("df", df, pd.DataFrame)
        result = self.value._evaluate(df)
        out = df.copy()
        out[self.column] = _as_column(result, df)
        return out


def _as_column(result: Any, df: pd.DataFrame) -> Any:
    if isinstance(result, pd.Series):
        return result.to_numpy() if not result.index.equals(df.index) else result
    if isinstance(result, np.ndarray):
        return result
    # A constant: every row takes it, in the dtype pandas gives the constant.
    return pd.Series([result] * len(df), index=df.index)
