"""Metas of numeric columns."""

from typing import Any, Optional, Sequence, TypeVar

import numpy as np
import pandas as pd

from vantelo.metadata.base import Scale, ValueMeta

__all__ = ["Integer"]

IntegerType = TypeVar("IntegerType", bound="Integer")


class Integer(Scale[np.int64]):
    """The meta of a column of whole numbers.

    The column may be of an integer dtype, or of a float dtype whose non-missing values are all
    whole numbers (an integer column with missing values, as pandas holds it). The categories
    are the distinct values as ``np.int64``, ascending; the unit meta is an ``Integer`` of the
    gaps between them. ``pd_dtype`` is pandas' nullable "Int64", which holds whole numbers and
    missing values alike. Before any categories are known the precision is 1.

    Args:
        name: the column's name.
        children: child metas.
        categories: the categories (64-bit integers), stored as given; None until extracted.
        nan_freq: the share of missing cells; None until extracted.
        num_rows: the number of rows seen; None until extracted.
        unit_meta: the meta of the gaps (another ``Integer``); None until extracted.

    Raises:
        TypeError: for a wrongly typed ``name``, ``nan_freq`` or ``num_rows``.
    """

    dtype: str = "int64"
    pd_dtype: str = "Int64"
    _precision = np.int64(1)

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[np.int64]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        unit_meta: Optional["Integer"] = None,
    ) -> None:
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            unit_meta=unit_meta,
        )

    def extract(self: IntegerType, df: pd.DataFrame) -> IntegerType:
        """Extract the column; see the class description.

        Returns:
            The meta itself.

        Raises:
            ValueError: when a non-missing value is not a whole number; nothing is changed.
        """
        self._check_whole_numbers(df)
        super().extract(df)
        return self

    def update_meta(self: IntegerType, df: pd.DataFrame) -> IntegerType:
        """Update with a further batch of the column.

        Returns:
            The meta itself.

        Raises:
            ValueError: when a non-missing value is not a whole number; nothing is changed.
        """
        self._check_whole_numbers(df)
        super().update_meta(df)
        return self

    def _check_whole_numbers(self, df: pd.DataFrame) -> None:
        """Refuse a column whose values would be truncated by the conversion to int64."""
        values = df[self.name].dropna()
        if values.dtype.kind in "iub" or len(values) == 0:
            return
        as_float: Any = np.asarray(values, dtype=np.float64)
        finite = np.isfinite(as_float)
        bad = ~finite
        bad[finite] = np.mod(as_float[finite], 1) != 0
        if bad.any():
            examples = ", ".join(str(v) for v in values[bad][:3])
            raise ValueError(
                "Column '%s' holds values that are not whole numbers (%s)." % (self.name, examples)
            )
