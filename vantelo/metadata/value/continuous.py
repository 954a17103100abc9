"""Metas of numeric columns."""

from typing import Any, Dict, Optional, Sequence, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo.metadata.base import Scale, ValueMeta
from vantelo.util.typecheck import check_arg

__all__ = ["Integer"]

IntegerType = TypeVar("IntegerType", bound="Integer")

_INT64 = np.iinfo(np.int64)
_INT64_BOUND = 2.0**63


class Integer(Scale[np.int64]):
    """The meta of a column of whole numbers.

    The column may be of an integer dtype, or of a float dtype whose non-missing values are all
    whole numbers (an integer column with missing values, as pandas holds it). The categories
    are the distinct values as ``np.int64``, ascending; the unit meta is an ``Integer`` of the
    gaps between them. ``pd_dtype`` is pandas' nullable "Int64", which holds whole numbers and
    missing values alike. Before any categories are known the precision is 1.

    ``entity_counter`` is None, or the name of the table's column with which this column's
    values tell every row apart as the ids of entities do (a firm code with the year, one row
    per firm and year; see :mod:`vantelo.metadata.entity_columns`). The table's extractor sets
    it; it is stored in the dictionary form only when set.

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
        self.entity_counter: Optional[str] = None

    def to_dict(self) -> Dict[str, Any]:
        """The dictionary of the scale meta, with "entity_counter" when it is set."""
        d = super().to_dict()
        if self.entity_counter is not None:
            d["entity_counter"] = self.entity_counter
        return d

    @classmethod
    def from_dict(cls: Type[IntegerType], d: Dict[str, Any]) -> IntegerType:
        """A new meta from a dictionary written by :meth:`to_dict`.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or a stored value has the wrong type
                ("entity_counter" none or a str).
            KeyError: when ``d`` has no "name".
        """
        meta = super().from_dict(d)
        meta.entity_counter = check_arg("entity_counter", d.get("entity_counter"), str, True)
        return meta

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
        """Refuse a column whose values would be truncated or wrapped by the conversion to
        int64: values that are not whole numbers, and whole numbers outside the int64 range
        (unsigned 64-bit values above its maximum, say), which would come back as others."""
        values = df[self.name].dropna()
        if len(values) == 0:
            return
        kind = values.dtype.kind
        if kind in "ib":
            return
        if kind == "u":
            self._check_int64_range(values.max(), values.min())
            return
        if kind == "O" and all(
            isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_)) for v in values
        ):
            numbers = [int(v) for v in values]
            self._check_int64_range(max(numbers), min(numbers))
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
        # 2**63 is exactly a float: whole floats at or beyond it do not fit an int64.
        if (np.abs(as_float) >= _INT64_BOUND).any():
            self._check_int64_range(as_float.max(), as_float.min())

    def _check_int64_range(self, largest: Any, smallest: Any) -> None:
        if int(largest) <= _INT64.max and int(smallest) >= _INT64.min:
            return
        raise ValueError(
            "Column '%s' holds whole numbers from %d to %d, outside the range of 64-bit integers "
            "(%d to %d) in which whole numbers are learned; give them as texts or as floats."
            % (self.name, int(smallest), int(largest), _INT64.min, _INT64.max)
        )
