"""Metas of numeric columns that hold fractional values."""

from typing import Optional, Sequence

import numpy as np

from vantelo.metadata.base import Scale, ValueMeta

__all__ = ["Float"]


class Float(Scale[np.float64]):
    """The meta of a column of real numbers (measurements, ratios, amounts).

    The column may be of any numeric dtype or hold numbers as objects; its non-missing values
    are read as 64-bit floats. The categories are the distinct values, ascending; the unit meta
    is a ``Float`` of the gaps between them, so its ``precision`` is the column's resolution
    (the smallest positive gap). Without categories there is no default precision.

    Args:
        name: the column's name.
        children: child metas.
        categories: the categories (64-bit floats), stored as given; None until extracted.
        nan_freq: the share of missing cells; None until extracted.
        num_rows: the number of rows seen; None until extracted.
        unit_meta: the meta of the gaps (another ``Float``); None until extracted.

    Raises:
        TypeError: for a wrongly typed ``name``, ``nan_freq`` or ``num_rows``.
    """

    dtype: str = "float64"
    pd_dtype: str = "float64"
    _precision: Optional[np.float64] = None

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[np.float64]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        unit_meta: Optional["Float"] = None,
    ) -> None:
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            unit_meta=unit_meta,
        )
