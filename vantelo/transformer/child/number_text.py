"""Numbers written as text, read for the engine and written back in the column's form.

:class:`NumberTextTransformer` stands first in the chain of a text column that a
``NumberTextModel`` describes ("9885.96", "1,234.5"; see :mod:`vantelo.util.number_texts`):

- ``fit`` learns the column's number form, its range, the grid its numbers lie on (prices in
  fives, when it shows at least ten distinct numbers), and how its missing rows are written:
  which share of them is a missing value and which a marker such as "." or a blank;
- ``transform`` replaces the texts by their numbers (float64; NaN for a missing value, a marker,
  or a text that is no number of the form), which the rest of the chain learns as any number;
- ``inverse_transform`` writes generated numbers back as texts of the form, on the grid and
  within the fitted range; a missing row becomes a marker or a missing value, drawn at the
  learned shares from numpy's global random state.

The stored state is the form, the range, the grid step and the markers' counts, checked on
reading.
"""

from __future__ import annotations

import logging
import math
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

from vantelo.transformer.base import Transformer
from vantelo.transformer.exceptions import TransformerNotFitError
from vantelo.util.number_texts import (
    checked_marker,
    checked_number_form,
    format_numbers,
    is_missing_marker,
    number_form,
    parse_numbers,
)
from vantelo.util.typecheck import check_arg

__all__ = ["NumberTextTransformer"]

logger = logging.getLogger(__name__)

# The fewest distinct numbers before a step they all share is taken for their grid.
_MIN_GRID_VALUES = 10
# Numbers are put on their grid in float64, which holds whole numbers exactly up to 2**53.
_EXACT_FLOAT = 2.0**53
# The most markers of missing values the state keeps.
_MAX_MARKERS = 64


def _grid_step(numbers: np.ndarray, decimals: int) -> Optional[float]:
    """The step that the distinct numbers (written with ``decimals`` decimals) all lie on from
    the smallest, when it is more than a unit of the last decimal; None otherwise."""
    values = np.unique(numbers)
    if len(values) < _MIN_GRID_VALUES:
        return None
    scaled = np.round(values * 10.0**decimals)
    if np.abs(scaled).max() >= _EXACT_FLOAT:
        return None
    step = int(np.gcd.reduce(np.diff(scaled).astype(np.int64)))
    return None if step <= 1 else step / 10.0**decimals


class NumberTextTransformer(Transformer):
    """Reads a column of numbers written as text as numbers, and writes numbers back in its
    form (see the module description).

    Args:
        name: the column.

    Raises:
        TypeError: when ``name`` is not exactly a str.
    """

    def __init__(self, name: str) -> None:
        check_arg("name", name, str)
        super().__init__(name)
        self._form: Optional[Dict[str, Any]] = None
        self._low = 0.0
        self._high = 0.0
        self._step: Optional[float] = None
        # How the missing rows were written: a missing value, or each marker.
        self._missing_count = 0
        self._marker_counts: Dict[str, int] = {}

    def __repr__(self) -> str:
        return '%s(name="%s")' % (type(self).__name__, self.name)

    @property
    def form(self) -> Dict[str, Any]:
        """A new dictionary of the fitted number form.

        Raises:
            TransformerNotFitError: before ``fit``.
        """
        return dict(self._require_form())

    def _require_form(self) -> Dict[str, Any]:
        if self._form is None:
            raise TransformerNotFitError(str(self) + " has not been fit.")
        return self._form

    # -- protocol ---------------------------------------------------------------------------

    def fit(self, df: pd.DataFrame) -> NumberTextTransformer:
        """Learn the form, range, grid and markers of the column of ``df`` (``df`` is not
        changed); returns the transformer.

        Raises:
            KeyError: when the column is missing.
            ValueError: when a present value is no number in one form, or none is a number.
        """
        column = df[self.name]
        present = column[column.notna()].astype(object)
        form = number_form(sorted(set(present.tolist()), key=str))
        if form is None:
            raise ValueError(
                "Column '%s' was taken for numbers written as text, but holds values that are "
                "no numbers in one form; give it another model through type_overrides "
                "(e.g. a Histogram built on its meta)." % self.name
            )
        numbers = parse_numbers(present, form)
        found = numbers[~np.isnan(numbers)]
        markers = present[np.isnan(numbers)].value_counts().head(_MAX_MARKERS)
        self._form = form
        self._low, self._high = float(found.min()), float(found.max())
        self._step = None if form["exponent"] else _grid_step(found, form["decimals"])
        self._missing_count = int(column.isna().sum())
        self._marker_counts = {
            str(text): int(count)
            for text, count in markers.sort_index().items()
            if is_missing_marker(text)
        }
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the texts of the column by their numbers (float64), in place.

        Raises:
            TransformerNotFitError: before ``fit`` (the frame is then unchanged).
            KeyError: when the column is missing (the frame is then unchanged).
        """
        form = self._require_form()
        column = df[self.name]
        numbers = parse_numbers(column, form)
        df[self.name] = pd.Series(numbers, index=df.index)
        return df

    def inverse_transform(
        self, df: pd.DataFrame, produce_nans: bool = True, **kwargs: Any
    ) -> pd.DataFrame:
        """Write the numbers of the column back as texts of the form (an object column), in
        place; missing rows become markers or missing values at the learned shares.

        Raises:
            TransformerNotFitError: before ``fit`` (the frame is then unchanged).
            KeyError: when the column is missing (the frame is then unchanged).
        """
        form = self._require_form()
        numbers = df[self.name].to_numpy(dtype=np.float64, na_value=np.nan, copy=True)
        numbers = self._on_grid(numbers)
        with np.errstate(invalid="ignore"):
            numbers = np.clip(numbers, self._low, self._high)
        texts = np.empty(len(numbers), dtype=object)
        texts[:] = format_numbers(numbers, form)
        missing = np.flatnonzero(np.isnan(numbers))
        if len(missing) > 0:
            texts[missing] = self._missing_texts(len(missing))
        df[self.name] = pd.Series(texts, index=df.index, dtype=object)
        return df

    def _on_grid(self, numbers: np.ndarray) -> np.ndarray:
        step = self._step
        if step is None:
            return numbers
        with np.errstate(invalid="ignore"):
            gridded = self._low + np.round((numbers - self._low) / step) * step
        return np.asarray(gridded, dtype=np.float64)

    def _missing_texts(self, count: int) -> np.ndarray:
        """``count`` missing rows written as the fitted column wrote its missing rows."""
        written: List[Any] = [np.nan] + list(self._marker_counts)
        weights = np.asarray(
            [self._missing_count] + list(self._marker_counts.values()), dtype=np.float64
        )
        values = np.empty(count, dtype=object)
        if weights.sum() <= 0 or len(written) == 1:
            values[:] = np.nan
            return values
        choice = np.random.choice(len(written), size=count, p=weights / weights.sum())
        for index, text in enumerate(written):
            values[choice == index] = text
        return values

    # -- dictionary form --------------------------------------------------------------------

    def _state(self) -> Dict[str, Any]:
        """The form, range, grid step and the counts of missing values and markers; empty
        before ``fit``."""
        if self._form is None:
            return {}
        return {
            "form": dict(self._form),
            "low": self._low,
            "high": self._high,
            "step": self._step,
            "missing_count": self._missing_count,
            "marker_counts": dict(self._marker_counts),
        }

    def _load_state(self, state: Dict[str, Any]) -> None:
        """Put back what :meth:`_state` gave, checked.

        Raises:
            TypeError: an entry has the wrong type.
            ValueError: an entry is out of range.
        """
        check_arg("state", state, dict)
        if not state:
            return
        form = checked_number_form(state["form"])
        low, high = state["low"], state["high"]
        for name, value in (("low", low), ("high", high)):
            check_arg(name, value, float)
            if not math.isfinite(value):
                raise ValueError("The stored %s of '%s' is not finite." % (name, self.name))
        if low > high:
            raise ValueError("The stored range of '%s' is not in order." % self.name)
        step = state["step"]
        if step is not None:
            check_arg("step", step, float)
            if not (math.isfinite(step) and step > 0):
                raise ValueError("The stored grid step of '%s' is not positive." % self.name)
        missing_count = check_arg("missing_count", state["missing_count"], int)
        marker_counts = check_arg("marker_counts", state["marker_counts"], dict)
        if len(marker_counts) > _MAX_MARKERS:
            raise ValueError("'%s' stores more markers than a fit keeps." % self.name)
        for marker, count in list(marker_counts.items()) + [("", missing_count)]:
            checked_marker(marker)
            check_arg("marker count", count, int)
            if count < 0:
                raise ValueError("A stored count of '%s' is negative." % self.name)
        self._form = dict(form)
        self._low, self._high, self._step = low, high, step
        self._missing_count = missing_count
        self._marker_counts = dict(marker_counts)
