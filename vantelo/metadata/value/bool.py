"""Value metas of yes/no columns: true booleans and integer-coded 0/1 columns.

``Bool`` describes a column of booleans as an ordinal meta (False before True). ``IntegerBool``
describes a column of 0/1 codes as a ring meta; it reads the column as numbers first, so every
entry that is not a number (a text such as "n/a") counts as missing, in ``extract`` and in
``update_meta`` alike.
"""

from __future__ import annotations

from typing import Optional, Sequence, TypeVar

import numpy as np
import pandas as pd

from vantelo.metadata.base.pellicor import Ordinal, Ring, ValueMeta
from vantelo.util.typecheck import check_arg

__all__ = ["Bool", "IntegerBool"]

IntegerBoolType = TypeVar("IntegerBoolType", bound="IntegerBool")


class Bool(Ordinal[np.bool_]):
    """Meta of a column of booleans; its categories are the booleans present, False first.

    Args:
        name: the column's name.
        children: child metas, usually None.
        categories: the categories (booleans), None until extracted.
        nan_freq: the share of missing values, None until extracted.
        num_rows: the number of rows seen, None until extracted.

    Raises:
        TypeError: ``name`` is not exactly a str, ``nan_freq`` not None or exactly a float,
            ``num_rows`` not None or exactly an int.
    """

    dtype: str = "bool"

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[np.bool_]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
    ) -> None:
        check_arg("name", name, str)
        check_arg("nan_freq", nan_freq, float, optional=True)
        check_arg("num_rows", num_rows, int, optional=True)
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
        )


class IntegerBool(Ring[np.int64]):
    """Meta of a column of integer-coded booleans (0 and 1).

    Entries that cannot be read as numbers count as missing: the texts "1", "0", "x", "1" give
    the categories [0, 1] and a missing-value share of 0.25.

    Args:
        name: the column's name.
        children: child metas, usually None.
        categories: the categories (64-bit integers), None until extracted.
        nan_freq: the share of missing values, None until extracted.
        num_rows: the number of rows seen, None until extracted.
        unit_meta: the meta of the gaps between values, an ``IntegerBool``; None until
            extracted.

    Raises:
        TypeError: ``name`` is not exactly a str, ``nan_freq`` not None or exactly a float,
            ``num_rows`` not None or exactly an int.
    """

    dtype: str = "int64"
    _precision = np.int64(1)

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[np.int64]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        unit_meta: Optional[IntegerBool] = None,
    ) -> None:
        check_arg("name", name, str)
        check_arg("nan_freq", nan_freq, float, optional=True)
        check_arg("num_rows", num_rows, int, optional=True)
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            unit_meta=unit_meta,
        )

    def _as_numbers(self, df: pd.DataFrame) -> pd.DataFrame:
        """A new one-column frame: the column read as numbers, anything else missing."""
        return pd.to_numeric(df[self.name], errors="coerce").to_frame()

    def extract(self: IntegerBoolType, df: pd.DataFrame) -> IntegerBoolType:
        """Extract from the column read as numbers; the caller's frame is not changed.

        Raises:
            KeyError: the frame has no column ``name``.
        """
        super().extract(self._as_numbers(df))
        return self

    def update_meta(self: IntegerBoolType, df: pd.DataFrame) -> IntegerBoolType:
        """Fold in a further batch, read as numbers exactly as :meth:`extract` reads it.

        Raises:
            KeyError: the batch has no column ``name``.
        """
        super().update_meta(self._as_numbers(df))
        return self
