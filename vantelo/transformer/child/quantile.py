"""Quantile transformer of a continuous column.

The column's values are mapped through their learned quantiles onto a normal (or uniform)
distribution, and generated values are mapped back onto the column's own scale. Missing values
pass through both directions unchanged. A fitted transformer keeps at most
:data:`MAX_STORED_QUANTILES` quantiles: more learned ones are replaced by the quantile curve read
at that many evenly spaced references (the smallest and the largest value exactly), so that a
model file holds points of the distribution rather than the column's values, and a transformer
read from a file maps values as the one that wrote it. A transformer read from a file of more
quantiles is stored with the cap again.
"""

import dataclasses
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd
from sklearn.preprocessing import QuantileTransformer as _SkQuantileTransformer

from vantelo.config import QuantileTransformerConfig
from vantelo.metadata import Affine
from vantelo.transformer.base import Transformer
from vantelo.transformer.exceptions import FittingError, TransformerNotFitError
from vantelo.util.typecheck import check_arg

__all__ = ["MAX_STORED_QUANTILES", "QuantileTransformer"]

#: The most quantiles a stored transformer keeps (the cap of the values a model file stores).
MAX_STORED_QUANTILES = 512


def _as_float_array(column: pd.Series) -> np.ndarray:
    """The column's values as a float64 array, NaN for a missing value."""
    return column.to_numpy(dtype=np.float64, na_value=np.nan)


def _stored_curve(quantiles: np.ndarray, references: np.ndarray) -> Tuple[List[float], List[float]]:
    """The quantile curve as stored: as it is up to :data:`MAX_STORED_QUANTILES` points, else
    without the inner points of runs of equal quantiles, and if still longer read at that many
    evenly spaced references between the first and the last (linear interpolation, as the
    transformer reads the curve), its two ends kept exactly."""
    if len(quantiles) <= MAX_STORED_QUANTILES:
        return quantiles.tolist(), references.tolist()
    # A run of equal quantiles (a value that fills a share of the column: 0, a cap) is the
    # same curve with only its two ends: the points left describe the rest at full detail.
    inner = np.zeros(len(quantiles), dtype=bool)
    inner[1:-1] = (quantiles[1:-1] == quantiles[:-2]) & (quantiles[1:-1] == quantiles[2:])
    quantiles, references = quantiles[~inner], references[~inner]
    if len(quantiles) <= MAX_STORED_QUANTILES:
        return quantiles.tolist(), references.tolist()
    spots = np.linspace(references[0], references[-1], MAX_STORED_QUANTILES)
    kept = np.interp(spots, references, quantiles)
    kept[0], kept[-1] = quantiles[0], quantiles[-1]
    # Interpolation of a non-decreasing curve stays non-decreasing; rounding must not undo it.
    kept = np.maximum.accumulate(kept)
    return kept.tolist(), spots.tolist()


class QuantileTransformer(Transformer):
    """Maps a continuous column onto a normal (or uniform) distribution through its quantiles.

    Args:
        name: the column.
        config: the settings (``n_quantiles``, ``output_distribution``, ``subsample``); a new
            default record when None. The record is read here and not kept.

    Raises:
        TypeError: when ``name`` is not exactly a str.
        ValueError: when ``output_distribution`` is neither "normal" nor "uniform", or
            ``n_quantiles`` or ``subsample`` is below 1.
    """

    def __init__(self, name: str, config: Optional[QuantileTransformerConfig] = None) -> None:
        check_arg("name", name, str)
        super().__init__(name=name)
        if config is None:
            config = QuantileTransformerConfig()
        if config.output_distribution not in ("normal", "uniform"):
            raise ValueError(
                "output_distribution must be 'normal' or 'uniform', got %r"
                % (config.output_distribution,)
            )
        if config.n_quantiles < 1 or config.subsample < 1:
            raise ValueError("n_quantiles and subsample must be at least 1")
        self.n_quantiles = config.n_quantiles
        self.output_distribution = config.output_distribution
        self.subsample = config.subsample
        self._transformer: Optional[_SkQuantileTransformer] = None

    def __repr__(self) -> str:
        return '%s(name="%s", n_quantiles=%s, output_distribution="%s")' % (
            type(self).__name__,
            self.name,
            self.n_quantiles,
            self.output_distribution,
        )

    def fit(self, df: pd.DataFrame) -> "QuantileTransformer":
        """Learn the quantiles of the column's non-missing values (at most
        :data:`MAX_STORED_QUANTILES` kept, see the module); ``df`` is not changed. A failed fit
        keeps what an earlier fit learned.

        Raises:
            KeyError: when the column is missing.
            FittingError: when the column holds no non-missing value.
            ValueError: when it holds values that are not finite numbers.
        """
        values = _as_float_array(df[self.name])
        present = int(np.count_nonzero(~np.isnan(values)))
        if present == 0:
            raise FittingError("Column '%s' holds no value to learn quantiles from." % self.name)
        transformer = _SkQuantileTransformer(
            n_quantiles=min(self.n_quantiles, present),
            output_distribution=self.output_distribution,
            subsample=self.subsample,
        )
        transformer.fit(values.reshape(-1, 1))
        if transformer.n_quantiles_ > MAX_STORED_QUANTILES:
            # The curve is used as the file stores it, so that a synthesizer read from its
            # file maps values as the one that wrote it.
            kept, spots = _stored_curve(transformer.quantiles_[:, 0], transformer.references_)
            transformer.quantiles_ = np.asarray(kept, dtype=np.float64).reshape(-1, 1)
            transformer.references_ = np.asarray(spots, dtype=np.float64)
            transformer.n_quantiles_ = len(kept)
        self._transformer = transformer
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Map the column of ``df`` through the quantiles (float32), in place, and return it.

        Raises:
            TransformerNotFitError: before a successful ``fit`` (frame unchanged).
            KeyError: when the column is missing.
        """
        transformer = self._require_fitted()
        values = _as_float_array(df[self.name])
        mapped = transformer.transform(values.reshape(-1, 1))[:, 0]
        df[self.name] = mapped.astype(np.float32)
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Map the column of ``df`` back onto the fitted scale, in place, and return it.

        Raises:
            TransformerNotFitError: before a successful ``fit`` (frame unchanged).
            KeyError: when the column is missing.
        """
        transformer = self._require_fitted()
        values = _as_float_array(df[self.name])
        restored = transformer.inverse_transform(values.reshape(-1, 1))[:, 0]
        df[self.name] = restored
        return df

    @classmethod
    def from_meta(  # type: ignore[override]
        cls, meta: Affine, config: Optional[QuantileTransformerConfig] = None
    ) -> "QuantileTransformer":
        """The transformer of the column that ``meta`` describes (only its ``name`` is read)."""
        return cls(meta.name, config=config)

    def _require_fitted(self) -> _SkQuantileTransformer:
        if self._transformer is None:
            raise TransformerNotFitError(str(self) + " has not been fit.")
        return self._transformer

    # -- dictionary form --------------------------------------------------------------------

    def _params(self) -> Dict[str, Any]:
        config = QuantileTransformerConfig(
            n_quantiles=self.n_quantiles,
            output_distribution=self.output_distribution,
            subsample=self.subsample,
        )
        return {"config": dataclasses.asdict(config)}

    @classmethod
    def _build(cls, name: Any, params: Dict[str, Any]) -> "QuantileTransformer":
        config = params.get("config")
        record = None if config is None else QuantileTransformerConfig(**config)
        return cls(name, config=record)

    def _state(self) -> Dict[str, Any]:
        if self._transformer is None:
            return {}
        quantiles = np.asarray(self._transformer.quantiles_[:, 0], dtype=np.float64)
        references = np.asarray(self._transformer.references_, dtype=np.float64)
        kept, spots = _stored_curve(quantiles, references)
        return {"quantiles": kept, "references": spots}

    def _load_state(self, state: Dict[str, Any]) -> None:
        check_arg("state", state, dict)
        if not state:
            return
        quantiles = np.asarray(state["quantiles"], dtype=np.float64).reshape(-1, 1)
        references = np.asarray(state["references"], dtype=np.float64)
        if len(quantiles) != len(references) or len(quantiles) == 0:
            raise ValueError("Stored quantiles and references of '%s' do not match." % self.name)
        _check_stored_quantiles(self.name, quantiles.ravel(), references, self.n_quantiles)
        transformer = _SkQuantileTransformer(
            n_quantiles=len(quantiles),
            output_distribution=self.output_distribution,
            subsample=self.subsample,
        )
        transformer.quantiles_ = quantiles
        transformer.references_ = references
        transformer.n_quantiles_ = len(quantiles)
        transformer.n_features_in_ = 1
        self._transformer = transformer


def _check_stored_quantiles(
    name: str, quantiles: np.ndarray, references: np.ndarray, most: int
) -> None:
    """Refuse stored quantiles that no fit writes: more than ``most`` of them (a fit keeps
    at most ``n_quantiles``, fewer on a column of few rows), values that are not finite or
    that decrease, or references outside [0, 1] or decreasing.

    Raises:
        ValueError: for any of these.
    """
    if len(quantiles) > most:
        raise ValueError(
            "Stored quantiles of '%s' are %d, more than the %d the transformer keeps."
            % (name, len(quantiles), most)
        )
    if not np.isfinite(quantiles).all() or (np.diff(quantiles) < 0).any():
        raise ValueError(
            "Stored quantiles of '%s' are not finite numbers in increasing order." % name
        )
    if (
        not np.isfinite(references).all()
        or (references < 0).any()
        or (references > 1).any()
        or (np.diff(references) < 0).any()
    ):
        raise ValueError(
            "Stored references of '%s' are not shares from 0 to 1 in increasing order." % name
        )
