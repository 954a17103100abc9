"""NumberTextModel: the model of a text column of numbers written as text ("9885.96").

The column is learned as a number and written back as text of its own form (decimals, sign,
separators: :mod:`vantelo.util.number_texts`). In a tabular synthesizer the engine learns it as
a continuous column, jointly with the rest of the row (the table transformer parses the texts
and writes generated numbers back in the column's form); on its own, the model draws numbers
from the quantiles of the column's numbers. Either way no training text is drawn as such: a
generated text is a new number within the column's range, in its form.

Blanks and markers of missing values (".", "NA") come back at their share, missing values at
theirs and as the column wrote them (None or NaN), in the column's dtype (object, ``string``,
or a categorical of the texts generated). What the model stores is the form, the range, 65
quantiles of the numbers (interpolated, so the smallest and the largest number are the only
values of the column among them), the markers' shares and the dtype: nothing that grows with
the rows.
"""

from __future__ import annotations

import logging
import math
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

from vantelo.metadata.value.categorical import String
from vantelo.model.base import ContinuousModel
from vantelo.model.models._stored_state import check_draw, stored_state, unfitted_from_dict
from vantelo.util.number_texts import (
    checked_marker,
    checked_number_form,
    format_numbers,
    is_missing_marker,
    number_form,
    parse_numbers,
)
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["NumberTextModel", "column_text_dtype", "in_text_dtype"]

logger = logging.getLogger(__name__)

# How many quantiles of the numbers the model keeps (evenly spaced probabilities, ends included).
_NUM_QUANTILES = 65
# The dtypes a column of texts is given back in.
_TEXT_DTYPES = ("object", "string", "category")
_MISSING_FORMS = ("nan", "None")

_STATE_TYPES: Dict[str, type] = {
    "form": dict,
    "low": float,
    "high": float,
    "quantiles": list,
    "marker_shares": dict,
    "column_dtype": str,
    "missing": str,
}


def column_text_dtype(column: pd.Series) -> str:
    """How a column of texts is held: "string", "category" or "object"."""
    if isinstance(column.dtype, pd.StringDtype):
        return "string"
    if isinstance(column.dtype, pd.CategoricalDtype):
        return "category"
    return "object"


def in_text_dtype(values: pd.Series, column_dtype: str, missing: str) -> pd.Series:
    """Generated texts (an object series, NaN where missing) in the dtype a column held them in:
    objects with missing values as None (``missing`` "None") or NaN, ``string``, or a
    categorical of the texts generated."""
    if column_dtype == "string":
        return values.astype("string")
    if column_dtype == "category":
        return values.astype("category")
    if missing == "None":
        return values.where(values.notna(), None)
    return values


def _missing_form(column: pd.Series) -> str:
    missing = column[column.isna()]
    if len(missing) > 0 and all(value is None for value in missing):
        return "None"
    return "nan"


def _finite_float(name: str, value: Any) -> float:
    check_arg(name, value, float)
    if not math.isfinite(value):
        raise ValueError("The stored %s of a number text model must be finite." % name)
    return value  # type: ignore[no-any-return]


class NumberTextModel(ContinuousModel[String, float]):
    """Numbers written as text for a ``String`` column: learned as numbers, generated as new
    numbers in the column's form.

    Args:
        meta: the ``String`` meta of the column.
    """

    generates_new_values = True

    def __init__(self, meta: String) -> None:
        super().__init__(meta=meta)
        self._state: Optional[Dict[str, Any]] = None

    # -- what the model learned -------------------------------------------------------------------

    @property
    def form(self) -> Optional[Dict[str, Any]]:
        """The number form of the column's texts (None while unfitted)."""
        return None if self._state is None else dict(self._state["form"])

    @property
    def min(self) -> Optional[float]:
        """The smallest number of the column (None while unfitted)."""
        return None if self._state is None else self._state["low"]

    @property
    def max(self) -> Optional[float]:
        """The largest number of the column (None while unfitted)."""
        return None if self._state is None else self._state["high"]

    @property
    def unit_meta(self) -> None:
        """A column of texts has no meta of the gaps between its numbers."""
        return None

    # -- learning ---------------------------------------------------------------------------------

    def fit(self, df: pd.DataFrame) -> NumberTextModel:
        """Learn the form, the range, the quantiles and the markers' shares from the column
        named after the model.

        Returns:
            The model itself.

        Raises:
            TypeError: when ``df`` is not a data frame.
            KeyError: when ``df`` has no column named after the model.
            ValueError: when a present value of the column is no number in one form, or the
                column holds no number.
        """
        if not isinstance(df, pd.DataFrame):
            raise arg_type_error("df", pd.DataFrame, df)
        if self.name not in df.columns:
            raise KeyError("Column '%s' of the number text model is not in the frame." % self.name)
        column = df[self.name]
        present = column[column.notna()].astype(object)
        texts = sorted(set(present.tolist()), key=str)
        form = number_form(texts)
        if form is None:
            raise ValueError(
                "Column '%s' holds values that are no numbers written in one form; give it "
                "another model through type_overrides (e.g. a Histogram built on its meta)."
                % self.name
            )
        numbers = parse_numbers(present, form)
        found = numbers[~np.isnan(numbers)]
        num_rows = len(column)
        markers = present[np.isnan(numbers)]
        marker_shares = {
            str(text): float(count) / num_rows
            for text, count in markers.value_counts().sort_index().items()
            if is_missing_marker(text)
        }
        probabilities = np.linspace(0.0, 1.0, _NUM_QUANTILES)
        self._state = {
            "form": form,
            "low": float(found.min()),
            "high": float(found.max()),
            "quantiles": [float(q) for q in np.quantile(found, probabilities)],
            "marker_shares": marker_shares,
            "column_dtype": column_text_dtype(column),
            "missing": _missing_form(column),
        }
        super().fit(df)
        logger.debug("Number text model %s: form %s", self.name, form)
        return self

    # -- generating -------------------------------------------------------------------------------

    def sample(
        self, n: int, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None
    ) -> pd.DataFrame:
        """Draw ``n`` texts from numpy's global random state: numbers from the learned
        quantiles, written in the column's form; with ``produce_nans``, missing values and
        markers at their shares.

        Args:
            n: the number of rows.
            produce_nans: whether missing values and markers of missing values are generated.
            conditions: accepted and ignored.

        Returns:
            A new frame with one column, named after the model, indexed 0 .. n - 1.

        Raises:
            TypeError: when ``n`` is not exactly an int.
            ValueError: when ``n`` is negative.
            ModelNotFittedError: when the model was not fitted.
        """
        state = self._state
        check_draw(n, state)
        quantiles = np.asarray(state["quantiles"], dtype=np.float64)
        numbers = np.interp(
            np.random.random_sample(n), np.linspace(0.0, 1.0, len(quantiles)), quantiles
        )
        values = np.empty(n, dtype=object)
        values[:] = format_numbers(numbers, state["form"])
        if produce_nans:
            self._with_missing(values)
        sr = pd.Series(values, name=self.name, dtype=object)
        return in_text_dtype(sr, state["column_dtype"], state["missing"]).to_frame()

    def _with_missing(self, values: np.ndarray) -> None:
        """Make rows of ``values`` missing and markers at the learned shares, in place."""
        state = self._state
        assert state is not None
        markers: List[Any] = [np.nan] + list(state["marker_shares"])
        shares = [float(self.nan_freq or 0.0)] + list(state["marker_shares"].values())
        taken = float(sum(shares))
        if taken <= 0.0 or len(values) == 0:
            return
        kept = max(0.0, 1.0 - taken)
        choice = np.random.choice(
            len(markers) + 1, size=len(values), p=_normalised(shares + [kept])
        )
        for index, marker in enumerate(markers):
            values[choice == index] = marker

    # -- summaries and dictionary form ------------------------------------------------------------

    def diagnostics(self) -> Dict[str, Any]:
        """The base diagnostics with "form", "min" and "max" (None while unfitted)."""
        d = super().diagnostics()
        d["form"] = self.form
        d["min"] = self.min
        d["max"] = self.max
        return d

    def get_weights(self) -> Dict[str, Any]:
        """The learned state as plain data (nothing while unfitted): "form", "low", "high",
        "quantiles", "marker_shares" (marker -> share of the rows), "column_dtype" and
        "missing"."""
        if self._state is None:
            return {}
        weights = dict(self._state)
        weights["form"] = dict(weights["form"])
        weights["quantiles"] = list(weights["quantiles"])
        weights["marker_shares"] = dict(weights["marker_shares"])
        return weights

    def to_dict(self) -> Dict[str, Any]:
        """The model base's dictionary, with the meta's categories cut to the markers of
        missing values: the column's numbers are not stored."""
        d = super().to_dict()
        meta_dict = d["meta"]
        if meta_dict.get("categories") is not None:
            meta_dict["categories"] = [c for c in meta_dict["categories"] if is_missing_marker(c)]
        return d

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> NumberTextModel:
        """Rebuild the model from its dictionary; without the learned state it is unfitted.

        Raises:
            TypeError: when ``d``, its meta or a stored entry has the wrong type.
            KeyError: when "meta" (or the meta's "class_name") is missing.
            ValueError: when the learned state is incomplete or inconsistent.
        """
        model = unfitted_from_dict(cls, d)
        state = stored_state(d, _STATE_TYPES, "number text", model.name)
        if state is None:
            return model
        _check_state(state)
        model._state = state
        model._fitted = True
        return model


def _normalised(shares: List[float]) -> np.ndarray:
    p = np.asarray(shares, dtype=np.float64)
    return p / p.sum()


def _check_state(state: Dict[str, Any]) -> None:
    """Refuse a stored learned state of the wrong types or shape.

    Raises:
        TypeError: an entry has the wrong type.
        ValueError: an entry is out of range or the entries disagree.
    """
    for name, expected in _STATE_TYPES.items():
        check_arg(name, state[name], expected)
    checked_number_form(state["form"])
    low = _finite_float("low", state["low"])
    high = _finite_float("high", state["high"])
    if low > high:
        raise ValueError("The stored range of a number text model is not in order.")
    quantiles = state["quantiles"]
    if len(quantiles) != _NUM_QUANTILES:
        raise ValueError(
            "A number text model stores %d quantiles, not %d." % (_NUM_QUANTILES, len(quantiles))
        )
    for quantile in quantiles:
        _finite_float("quantile", quantile)
    if any(quantiles[i + 1] < quantiles[i] for i in range(len(quantiles) - 1)) or not (
        quantiles[0] >= low and quantiles[-1] <= high
    ):
        raise ValueError("The stored quantiles of a number text model are not in order.")
    total = 0.0
    for marker, share in state["marker_shares"].items():
        checked_marker(marker)
        share = _finite_float("marker share", share)
        if not 0.0 <= share <= 1.0:
            raise ValueError("A stored marker share of a number text model lies outside [0, 1].")
        total += share
    if total > 1.0 + 1e-9:
        raise ValueError("The stored marker shares of a number text model exceed 1.")
    if state["column_dtype"] not in _TEXT_DTYPES:
        raise ValueError("The stored column_dtype of a number text model is unknown.")
    if state["missing"] not in _MISSING_FORMS:
        raise ValueError("The stored missing form of a number text model is unknown.")
