"""The rounding mask: numbers replaced by the labels of the quantile bins that hold them.

Learned edges do not print the rows' values: an inner quantile edge that is a value of the
column moves halfway to the next value, the inner edges are rounded to three significant
figures (finer when the column's whole range is smaller than an edge's magnitude), edges that
rounding makes equal are merged, and the outer bins are open, so that neither the smallest nor
the largest value shows: "(-inf, 25.8]", ..., "(75.2, inf)".
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Mapping, Optional, Type, TypeVar, Union

import numpy as np
import pandas as pd

from vantelo.transformer.base import Transformer
from vantelo.transformer.exceptions import NonInvertibleTransformError, TransformerNotFitError
from vantelo.util.typecheck import check_arg

__all__ = ["RoundingMask"]

RoundingMaskType = TypeVar("RoundingMaskType", bound="RoundingMask")

# Number of bins when none is given.
DEFAULT_BINS = 20

# The most bins a mask learns: more would only print finer labels, at the cost of memory.
MAX_BINS = 10_000

# Significant figures of a learned edge.
_EDGE_FIGURES = 3


def _edge_digits(edge: float, spread: float) -> int:
    """Decimal places that keep ``_EDGE_FIGURES`` figures of the edge, or of the column's
    range when that is the smaller (values such as 1000000.1 .. 1000000.9)."""
    digits = [
        _EDGE_FIGURES - 1 - math.floor(math.log10(abs(x)))
        for x in (edge, spread)
        if x != 0 and math.isfinite(x)
    ]
    return max(digits, default=0)


def _open_rounded_edges(edges: List[float], values: np.ndarray) -> List[float]:
    """The learned quantile edges as masking edges: an inner edge that is one of the sorted
    distinct ``values`` moves halfway to the next one (the same rows fall below it), then the
    inner edges are rounded and merged when equal; the outer ones are -inf and inf."""
    spread = edges[-1] - edges[0]
    inner = np.asarray(edges[1:-1], dtype=np.float64)
    at = np.searchsorted(values, inner)
    hits = (at + 1 < values.size) & (values[np.minimum(at, values.size - 1)] == inner)
    inner[hits] = values[at[hits]] / 2 + values[at[hits] + 1] / 2
    rounded = {round(float(edge), _edge_digits(float(edge), spread)) for edge in inner}
    return [-math.inf, *sorted(rounded), math.inf]


class RoundingMask(Transformer):
    """Replaces the values of a numeric column by the text label of their bin, such as
    "(25.8, 50.5]"; missing values, non-numbers and values outside every bin (only with
    explicit edges: learned outer bins are open) become "nan".

    Args:
        name: the column to mask.
        bins: the number of quantile bins to learn at ``fit`` (20 when None), or a list of
            ascending edges, used as they are.

    Raises:
        TypeError: when ``name`` is not exactly a str, or ``bins`` is neither a list nor
            convertible to an int (also a ValueError of the conversion).
        ValueError: for a count below 1 or above ``MAX_BINS``, or a list of fewer than two
            edges.
    """

    def __init__(self, name: str, bins: Union[int, List[float], None] = None) -> None:
        check_arg("name", name, str)
        if isinstance(bins, list):
            if len(bins) < 2:
                raise ValueError(
                    "RoundingMask for column '%s' needs at least two bin edges, got %d"
                    % (name, len(bins))
                )
            n_bins = len(bins) - 1
            edges: Optional[List[float]] = bins
        else:
            n_bins = DEFAULT_BINS if bins is None else int(bins)
            if n_bins < 1:
                raise ValueError(
                    "RoundingMask for column '%s' needs at least 1 bin, got %d" % (name, n_bins)
                )
            if n_bins > MAX_BINS:
                raise ValueError(
                    "RoundingMask for column '%s' learns at most %d bins, got %d"
                    % (name, MAX_BINS, n_bins)
                )
            edges = None
        super().__init__(name)
        self.n_bins = n_bins
        self.bins = edges

    def __repr__(self) -> str:
        return '%s(name="%s")' % (type(self).__name__, self.name)

    def fit(self, df: pd.DataFrame) -> RoundingMask:
        """Learn ``n_bins`` quantile edges of the column unless edges are set; returns the mask.

        The inner edges are rounded (see the module docstring) and the outer ones are -inf and
        inf, so ``bins`` holds at most ``n_bins + 1`` edges. Infinite values take no part in
        the quantiles; the open outer bins hold them.

        Raises:
            ValueError: when the column holds no number (or no row).
            KeyError: when ``df`` has no such column.
        """
        if self.bins is None:
            numbers = pd.to_numeric(df[self.name], errors="coerce")
            if numbers.isna().all():
                raise ValueError(
                    "Can apply rounding transformer to column '%s' as it doesn't contain "
                    "numerical values." % (self.name,)
                )
            finite = numbers[np.isfinite(numbers.to_numpy(dtype=np.float64, na_value=np.nan))]
            if len(finite) == 0:  # infinities only: one bin open at both ends
                self.bins = [-math.inf, math.inf]
                return super().fit(df)  # type: ignore[return-value]
            _, edges = pd.qcut(finite, q=self.n_bins, retbins=True, duplicates="drop")
            values = np.unique(finite.to_numpy(dtype=np.float64))
            self.bins = _open_rounded_edges([float(edge) for edge in edges], values)
        return super().fit(df)  # type: ignore[return-value]

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the column's values by their bin labels, in place; returns ``df``.

        Raises:
            TransformerNotFitError: when no edges are set yet.
            ValueError: for an explicit edge list that decreases; ``df`` is then unchanged.
        """
        if self.bins is None:
            raise TransformerNotFitError("Transformer %r has not been fit yet." % (self,))
        numbers = pd.to_numeric(df.loc[:, self.name], errors="coerce")
        binned = pd.cut(numbers, bins=self.bins, include_lowest=True, duplicates="drop")
        # A bin open to infinity reads "(75.2, inf)".
        binned = binned.cat.rename_categories(
            [_label(interval) for interval in binned.cat.categories.astype(str)]
        )
        # A value in no bin reads "nan" (as a plain str, like the labels).
        labels = binned.astype(str, copy=False).where(binned.notna(), "nan")
        df[self.name] = labels
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Always raises: a bin label does not tell the value."""
        raise NonInvertibleTransformError

    def to_dict(self) -> Dict[str, Any]:
        """ "__class__", "name" and "bins": the edges when set, otherwise the count."""
        return {
            "__class__": type(self).__name__,
            "name": self.name,
            "bins": self.bins if self.bins is not None else self.n_bins,
        }

    @classmethod
    def from_dict(  # type: ignore[override]
        cls: Type[RoundingMaskType], d: Mapping[str, Any]
    ) -> RoundingMaskType:
        """A new mask from "name" (required) and "bins" (20 bins when absent).

        Raises:
            KeyError: when "name" is absent.
        """
        return cls(name=d["name"], bins=d.get("bins"))

    @classmethod
    def from_meta(cls: Type[RoundingMaskType], meta: Any) -> RoundingMaskType:
        """A new mask of 20 quantile bins for the column ``meta`` describes."""
        return cls(name=meta.name)


def _label(text: str) -> str:
    """The interval's text, open on the right when it reaches infinity."""
    return text[:-1] + ")" if text.endswith(", inf]") else text
