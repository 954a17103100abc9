"""Input checks shared by the metrics: kinds of columns and count vectors.

A metric is handed an :class:`SDKCheck` and asks it what kind of column it was given
(numeric, categorical or date-time) and whether a vector of counts is fit to be compared.
A failed check raises ``ValueError`` saying what is wrong.
"""

from __future__ import annotations

import datetime
from typing import Any

import numpy as np
import pandas as pd

__all__ = ["SDKCheck"]

_DATE_TIME_TYPES = (datetime.date, datetime.datetime, pd.Timestamp, np.datetime64)


class SDKCheck:
    """Tells numeric, categorical and date-time series apart and validates count vectors."""

    def is_datetime(self, sr: pd.Series) -> bool:
        """Whether ``sr`` holds date-time values: a date-time dtype, or objects that are all
        dates or timestamps (missing entries ignored, at least one value)."""
        if pd.api.types.is_datetime64_any_dtype(sr.dtype):
            return True
        if sr.dtype != object:
            return False
        values = sr.dropna()
        return len(values) > 0 and all(isinstance(v, _DATE_TIME_TYPES) for v in values)

    def is_numeric(self, sr: pd.Series) -> bool:
        """Whether ``sr`` holds numbers: an integer or floating-point dtype, nullable ones
        included. Booleans are not numbers here."""
        if pd.api.types.is_bool_dtype(sr.dtype):
            return False
        return pd.api.types.is_numeric_dtype(sr.dtype) and not isinstance(
            sr.dtype, pd.CategoricalDtype
        )

    def is_categorical(self, sr: pd.Series) -> bool:
        """Whether ``sr`` holds categories: a categorical or boolean dtype, or text and other
        objects that are not date-time values."""
        if isinstance(sr.dtype, pd.CategoricalDtype) or pd.api.types.is_bool_dtype(sr.dtype):
            return True
        return not self.is_numeric(sr) and not self.is_datetime(sr)

    def column_kind(self, sr: pd.Series) -> str:
        """ "datetime", "numeric" or "categorical" for the series ``sr``."""
        if self.is_datetime(sr):
            return "datetime"
        if self.is_numeric(sr):
            return "numeric"
        return "categorical"

    def check_counts(self, counts: Any, name: str = "counts") -> np.ndarray:
        """``counts`` as a one-dimensional float array, after checking that it is a vector of
        finite, non-negative numbers.

        Raises:
            ValueError: the vector is not one-dimensional, holds values that are not numbers
                (booleans and texts included), missing or infinite values, or negative counts.
        """
        if isinstance(counts, pd.DataFrame):
            raise ValueError(f"{name} must be one-dimensional, got a data frame")
        if isinstance(counts, (pd.Series, pd.Index)):
            counts = counts.to_numpy()
        array = np.asarray(counts)
        if array.ndim != 1:
            raise ValueError(f"{name} must be one-dimensional, got {array.ndim} dimensions")
        if array.dtype.kind == "O":
            if any(isinstance(v, (bool, np.bool_, str, bytes)) for v in array):
                raise ValueError(f"{name} must hold numbers")
            try:
                array = array.astype(float)
            except (TypeError, ValueError):
                raise ValueError(f"{name} must hold numbers") from None
        elif array.dtype.kind not in "iuf":
            raise ValueError(f"{name} must hold numbers, got dtype {array.dtype}")
        array = array.astype(float, copy=False)
        if not np.isfinite(array).all():
            raise ValueError(f"{name} must be finite: it holds missing or infinite values")
        if (array < 0).any():
            raise ValueError(f"{name} must not be negative")
        return array
