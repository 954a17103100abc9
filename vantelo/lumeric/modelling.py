"""Turn a table into the numeric features and the target a scikit-learn classifier takes."""

from __future__ import annotations

from typing import Any, Dict, Hashable, List, Optional

import numpy as np
import pandas as pd

from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["ModellingPreprocessor"]

_NUMERIC, _DATE, _SPAN, _CATEGORY = "numeric", "date", "span", "category"
_NS_PER_DAY = 86_400 * 10**9


def _kind(sr: pd.Series) -> str:
    dtype = sr.dtype
    if pd.api.types.is_bool_dtype(dtype) or isinstance(dtype, pd.CategoricalDtype):
        return _CATEGORY
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return _DATE
    if pd.api.types.is_timedelta64_dtype(dtype):
        return _SPAN
    if pd.api.types.is_numeric_dtype(dtype):
        return _NUMERIC
    return _CATEGORY


def _as_days(sr: pd.Series, kind: str) -> pd.Series:
    """Dates as days since the epoch, spans as days, numbers as floats (missing stay NaN)."""
    if kind == _DATE:
        values = pd.to_datetime(sr, errors="coerce")
        if getattr(values.dt, "tz", None) is not None:
            values = values.dt.tz_convert("UTC").dt.tz_localize(None)
        ns = values.astype("datetime64[ns]").to_numpy().view("int64").astype(float)
        ns[values.isna().to_numpy()] = np.nan
        return pd.Series(ns / _NS_PER_DAY, index=sr.index)
    if kind == _SPAN:
        values = pd.to_timedelta(sr, errors="coerce")
        ns = values.astype("timedelta64[ns]").to_numpy().view("int64").astype(float)
        ns[values.isna().to_numpy()] = np.nan
        return pd.Series(ns / _NS_PER_DAY, index=sr.index)
    return pd.to_numeric(sr, errors="coerce").astype(float)


def _sorted_distinct(values: pd.Series) -> List[Any]:
    distinct = list(pd.unique(values.dropna()))
    try:
        return sorted(distinct)
    except TypeError:
        return sorted(distinct, key=lambda v: (type(v).__name__, str(v)))


class ModellingPreprocessor:
    """Encode the columns of a table as numeric features and keep its target column.

    Numbers get their missing values filled with the median seen at fit and are standardised
    (mean 0, deviation 1); dates and time spans are counted in days, then treated as numbers.
    Categories, texts and booleans are one-hot encoded, one column per category seen at fit
    ("<column>_<category>"), plus a column "<column>_nan" marking missing values when the fit
    saw any; a category unknown at fit sets none of the column's indicators. The target column
    is kept under its name: numbers and booleans as they are, other labels coded as 0, 1, ...
    in the sorted order of the labels seen at fit.

    The feature labels are fixed by ``fit``: every transformed frame has the same columns, the
    features first in the fitted frame's column order, then the target.

    Args:
        target: the name of the target column.

    Raises:
        TypeError: ``target`` is not exactly a str.
    """

    def __init__(self, target: str) -> None:
        check_arg("target", target, str)
        self.target = target
        self._columns: Optional[List[Hashable]] = None
        self._kinds: Dict[Hashable, str] = {}
        self._stats: Dict[Hashable, tuple] = {}
        self._categories: Dict[Hashable, List[Any]] = {}
        self._with_nan: Dict[Hashable, bool] = {}
        self._labels: Dict[Hashable, List[Hashable]] = {}
        self._target_codes: Optional[Dict[Any, int]] = None

    @property
    def feature_labels(self) -> List[Hashable]:
        """The feature column labels of every transformed frame, in order.

        Raises:
            ValueError: the preprocessor is not fitted.
        """
        self._check_fitted()
        return [label for column in self._columns for label in self._labels[column]]

    def fit(self, df: pd.DataFrame) -> ModellingPreprocessor:
        """Learn the encodings of every column of ``df`` (which is not changed).

        Raises:
            TypeError: ``df`` is not a data frame.
            ValueError: ``df`` has no rows, lacks the target column or holds repeated labels.
        """
        if not isinstance(df, pd.DataFrame):
            raise arg_type_error("df", pd.DataFrame, df)
        if self.target not in df.columns:
            raise ValueError(f"Target column '{self.target}' is not in the frame")
        if not df.columns.is_unique:
            raise ValueError("The frame holds repeated column labels")
        if len(df) == 0:
            raise ValueError("Cannot fit the preprocessor on a frame without rows")

        columns = [c for c in df.columns if c != self.target]
        kinds: Dict[Hashable, str] = {}
        stats: Dict[Hashable, tuple] = {}
        categories: Dict[Hashable, List[Any]] = {}
        with_nan: Dict[Hashable, bool] = {}
        labels: Dict[Hashable, List[Hashable]] = {}
        taken = {self.target}
        for column in columns:
            sr = df[column]
            kind = _kind(sr)
            kinds[column] = kind
            if kind == _CATEGORY:
                categories[column] = _sorted_distinct(sr)
                with_nan[column] = bool(sr.isna().any())
                names = [f"{column}_{value}" for value in categories[column]]
                if with_nan[column]:
                    names.append(f"{column}_nan")
                labels[column] = [self._unique_label(name, taken) for name in names]
            else:
                values = _as_days(sr, kind)
                median = values.median()
                median = 0.0 if pd.isna(median) else float(median)
                filled = values.fillna(median)
                std = float(filled.std(ddof=0))
                stats[column] = (median, float(filled.mean()), std if std > 0 else 1.0)
                labels[column] = [self._unique_label(column, taken)]

        target = df[self.target]
        target_codes = None
        if _kind(target) == _CATEGORY and not pd.api.types.is_bool_dtype(target.dtype):
            target_codes = {value: i for i, value in enumerate(_sorted_distinct(target))}

        self._columns = columns
        self._kinds, self._stats, self._categories = kinds, stats, categories
        self._with_nan, self._labels, self._target_codes = with_nan, labels, target_codes
        return self

    def transform(self, df: pd.DataFrame) -> pd.DataFrame:
        """A new frame of the encoded features of ``df`` and its target (when ``df`` has a
        target column), on the index of ``df``; ``df`` is not changed.

        Raises:
            TypeError: ``df`` is not a data frame.
            ValueError: the preprocessor is not fitted, a fitted column is missing from ``df``,
                or the target holds a label that the fit did not see.
        """
        if not isinstance(df, pd.DataFrame):
            raise arg_type_error("df", pd.DataFrame, df)
        self._check_fitted()
        missing = [c for c in self._columns if c not in df.columns]
        if missing:
            raise ValueError(
                "Columns missing from the frame: %s" % ", ".join(repr(c) for c in missing)
            )
        parts: Dict[Hashable, np.ndarray] = {}
        for column in self._columns:
            sr = df[column]
            kind = self._kinds[column]
            names = self._labels[column]
            if kind == _CATEGORY:
                values = sr.to_numpy(dtype=object)
                present = ~pd.isna(sr).to_numpy()
                for name, category in zip(names, self._categories[column], strict=False):
                    parts[name] = (present & (values == category)).astype(float)
                if self._with_nan[column]:
                    parts[names[-1]] = (~present).astype(float)
            else:
                median, mean, std = self._stats[column]
                days = _as_days(sr, kind).fillna(median).to_numpy(dtype=float)
                parts[names[0]] = (days - mean) / std
        out = pd.DataFrame(parts, index=df.index, columns=self.feature_labels)
        if self.target in df.columns:
            out[self.target] = self._encode_target(df[self.target])
        return out

    def fit_transform(self, df: pd.DataFrame) -> pd.DataFrame:
        """``fit`` on ``df``, then ``transform`` it."""
        return self.fit(df).transform(df)

    def _encode_target(self, target: pd.Series) -> pd.Series:
        if self._target_codes is None:
            return target.copy()
        present = target.dropna()
        unknown = [v for v in pd.unique(present) if v not in self._target_codes]
        if unknown:
            raise ValueError(
                "Target column '%s' holds labels not seen at fit: %s"
                % (self.target, ", ".join(repr(v) for v in unknown[:10]))
            )
        return target.map(self._target_codes).astype("float64" if target.hasnans else "int64")

    def _check_fitted(self) -> None:
        if self._columns is None:
            raise ValueError("The preprocessor is not fitted: call fit first")

    @staticmethod
    def _unique_label(name: Hashable, taken: set) -> Hashable:
        label, i = name, 1
        while label in taken:
            label = f"{name}_{i}"
            i += 1
        taken.add(label)
        return label
