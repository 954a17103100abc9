"""Standard scaler of a continuous column.

The scaler is fitted on a de-weighted sample of the column (no single value counts more often
than all other rows together), with optional Gaussian noise added when fitting and when
transforming. A column that held no negative value when fitted has the small values of its
inverse set to 0.
"""

import dataclasses
from typing import Any, Dict, Optional

import numpy as np
import pandas as pd
from sklearn.base import clone
from sklearn.preprocessing import StandardScaler as _SkStandardScaler
from sklearn.utils.validation import check_is_fitted

from vantelo.config import StandardScalerTransformerConfig
from vantelo.metadata import Affine
from vantelo.transformer.base import Transformer
from vantelo.util.typecheck import check_arg

__all__ = ["StandardScaler"]


def _as_float_array(column: pd.Series) -> np.ndarray:
    """The column's values as a float array (float32 kept, anything else as float64), NaN for
    a missing value."""
    if column.dtype == np.float32:
        return column.to_numpy(copy=True)
    return column.to_numpy(dtype=np.float64, na_value=np.nan)


def _plain(values: Any) -> Any:
    """A fitted statistic as plain Python values (None stays None)."""
    if values is None:
        return None
    if isinstance(values, np.ndarray):
        return values.tolist()
    return values.item() if isinstance(values, np.generic) else values


class StandardScaler(Transformer):
    """Standardises a continuous column and maps generated values back.

    Args:
        name: the column.
        config: the settings (``with_mean``, ``with_std``, ``noise``); a new default record
            when None. The record is read here and not kept.

    Raises:
        TypeError: when ``name`` is not exactly a str.
    """

    def __init__(self, name: str, config: Optional[StandardScalerTransformerConfig] = None) -> None:
        check_arg("name", name, str)
        super().__init__(name=name)
        if config is None:
            config = StandardScalerTransformerConfig()
        self._transformer = _SkStandardScaler(with_mean=config.with_mean, with_std=config.with_std)
        self.noise = config.noise

    def __repr__(self) -> str:
        return '%s(name="%s", with_mean=%s, with_std="%s", noise=%s)' % (
            type(self).__name__,
            self.name,
            self._transformer.with_mean,
            self._transformer.with_std,
            self.noise,
        )

    def fit(self, df: pd.DataFrame) -> "StandardScaler":
        """Fit the scaler on the de-weighted (and, with noise, noisy) column; ``df`` is not
        changed. A failed fit keeps what an earlier fit learned.

        Raises:
            KeyError: when the column is missing.
            TypeError, ValueError: when the column does not hold numbers, or the de-weighted
                sample is empty (one value in every row, or no value at all).
        """
        column = df[self.name]
        nonnegative = bool((column[column.notna()] >= 0.0).all())
        x = column.astype(np.float32)
        n = len(df)
        counts = x.value_counts().sort_index()
        capped = np.minimum(counts.to_numpy(), n - counts.to_numpy())
        sample = np.repeat(counts.index.to_numpy(dtype=np.float32), capped)
        if self.noise:
            sample = sample + np.random.normal(loc=0.0, scale=self.noise, size=len(sample))
        scaler = clone(self._transformer)
        scaler.fit(sample.reshape(-1, 1))
        self._transformer = scaler
        self._nonnegative = nonnegative
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Standardise the column of ``df`` in place (float32, noise added first when set) and
        return ``df``.

        Raises:
            NotFittedError: before a successful ``fit``; the frame is then unchanged.
            KeyError: when the column is missing.
        """
        check_is_fitted(self._transformer)
        values = _as_float_array(df[self.name])
        if self.noise:
            values = values + np.random.normal(loc=0.0, scale=self.noise, size=len(values))
        scaled = self._transformer.transform(values.reshape(-1, 1))[:, 0]
        df[self.name] = scaled.astype(np.float32)
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Map the column of ``df`` back in place (float32) and return ``df``; for a column that
        was non-negative, values below 4 x ``noise`` (below 0 without noise) become 0.

        Raises:
            NotFittedError: before a successful ``fit``; the frame is then unchanged.
            KeyError: when the column is missing.
        """
        check_is_fitted(self._transformer)
        values = _as_float_array(df[self.name])
        restored = self._transformer.inverse_transform(values.reshape(-1, 1))[:, 0]
        restored = restored.astype(np.float32)
        if self._nonnegative:
            threshold = 4 * (self.noise if self.noise else 0.0)
            restored[restored < threshold] = 0
        df[self.name] = restored
        return df

    @classmethod
    def from_meta(  # type: ignore[override]
        cls, meta: Affine, config: Optional[StandardScalerTransformerConfig] = None
    ) -> "StandardScaler":
        """The scaler of the column that ``meta`` describes (only its ``name`` is read)."""
        return cls(meta.name, config=config)

    # -- dictionary form --------------------------------------------------------------------

    def _params(self) -> Dict[str, Any]:
        config = StandardScalerTransformerConfig(
            with_mean=self._transformer.with_mean,
            with_std=self._transformer.with_std,
            noise=self.noise,
        )
        return {"config": dataclasses.asdict(config)}

    @classmethod
    def _build(cls, name: Any, params: Dict[str, Any]) -> "StandardScaler":
        config = params.get("config")
        record = None if config is None else StandardScalerTransformerConfig(**config)
        return cls(name, config=record)

    def _state(self) -> Dict[str, Any]:
        if not hasattr(self, "_nonnegative"):
            return {}
        scaler = self._transformer
        return {
            "nonnegative": self._nonnegative,
            "mean": _plain(scaler.mean_),
            "var": _plain(scaler.var_),
            "scale": _plain(scaler.scale_),
            "n_samples_seen": _plain(scaler.n_samples_seen_),
            "n_features_in": _plain(scaler.n_features_in_),
        }

    def _load_state(self, state: Dict[str, Any]) -> None:
        check_arg("state", state, dict)
        if not state:
            return
        scaler = self._transformer

        def array(values: Any) -> Optional[np.ndarray]:
            return None if values is None else np.asarray(values, dtype=np.float64)

        scaler.mean_ = array(state["mean"])
        scaler.var_ = array(state["var"])
        scaler.scale_ = array(state["scale"])
        seen = state["n_samples_seen"]
        scaler.n_samples_seen_ = np.asarray(seen) if isinstance(seen, list) else seen
        scaler.n_features_in_ = int(state["n_features_in"])
        self._nonnegative = bool(state["nonnegative"])
