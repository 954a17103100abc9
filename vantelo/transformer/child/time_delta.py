"""The column transformer of time spans: a span as a number of a unit and back."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from vantelo.metadata.base import Affine
from vantelo.transformer.base import Transformer
from vantelo.util.typecheck import check_arg

__all__ = ["TimeDeltaTransformer"]


class TimeDeltaTransformer(Transformer):
    """Turns a column of time spans into a number of ``unit`` and back.

    ``transform`` replaces the column in place by 64-bit floats (NaN for a missing or unreadable
    span); ``inverse_transform`` reads the numbers as counts of ``unit`` (missing for NaN).

    Args:
        name: the column.
        unit: the unit counted, as pandas names time-delta units ("days", "hours", "s", ...).

    Raises:
        TypeError: when ``name`` or ``unit`` is not exactly a str.
        ValueError: when pandas knows no such unit.
    """

    def __init__(self, name: str, unit: str = "days") -> None:
        check_arg("name", name, str)
        check_arg("unit", unit, str)
        self._step = pd.Timedelta(1, unit=unit)
        super().__init__(name=name)
        self.unit = unit

    def __repr__(self) -> str:
        return '%s(name="%s", unit="%s")' % (type(self).__name__, self.name, self.unit)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the spans of the column of ``df`` by numbers of ``unit``, in place.

        Raises:
            KeyError: when the column is missing (the frame is then unchanged).
        """
        column = df[self.name]
        if column.dtype.kind != "m":
            column = pd.to_timedelta(column, errors="coerce")
        df[self.name] = (column / self._step).astype(np.float64)
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the numbers of the column of ``df`` by spans of that many ``unit``, in place.

        Raises:
            KeyError: when the column is missing (the frame is then unchanged).
            TypeError, ValueError: when the column does not hold numbers.
        """
        numbers = pd.to_numeric(df[self.name]).to_numpy(dtype=np.float64, na_value=np.nan)
        nanoseconds = np.round(numbers * self._step.value)
        spans = pd.to_timedelta(nanoseconds, unit="ns")
        df[self.name] = pd.Series(spans, index=df.index)
        return df

    @classmethod
    def from_meta(cls, meta: Affine) -> TimeDeltaTransformer:  # type: ignore[override]
        """The transformer of the column ``meta`` describes, counting days."""
        return cls(meta.name)
