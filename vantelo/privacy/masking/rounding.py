"""The rounding mask: numbers replaced by the labels of the quantile bins that hold them.

Learned edges never print a value that a row holds. Every inner quantile edge is printed as a
number between the two neighbouring values of the column that it lies between, so that the
same rows fall below it: a quantile between two values is rounded to three significant
figures (finer when the column's whole range is smaller than the edge) when that stays between
them; otherwise, and for a quantile that is a row's value, the edge is the number of fewest
figures above that value and below the next (100.5 between 100 and 101, 20.0 between 0 and
36). The outer bins are open, so that neither the smallest nor the largest value shows:
"(-inf, 25.8]", ..., "(75.2, inf)".

A value that holds several quantile points at either end of the column (the zeros of a column
of costs that are mostly zero) keeps a bin of its own: the quantile edges alone would merge it
with the rest. When fewer bins than asked are learned, a warning says so.
"""

from __future__ import annotations

import decimal
import logging
import math
from typing import Any, Dict, List, Mapping, Optional, Type, TypeVar, Union

import numpy as np
import pandas as pd

from vantelo.transformer.base import Transformer
from vantelo.transformer.exceptions import NonInvertibleTransformError, TransformerNotFitError
from vantelo.util.typecheck import check_arg

__all__ = ["RoundingMask"]

logger = logging.getLogger(__name__)

RoundingMaskType = TypeVar("RoundingMaskType", bound="RoundingMask")

# Number of bins when none is given.
DEFAULT_BINS = 20

# The most bins a mask learns: more would only print finer labels, at the cost of memory.
MAX_BINS = 10_000

# Significant figures of a learned edge, and the precision of the labels (pandas' default).
_EDGE_FIGURES = 3

# A learned edge that no number of few figures fits is looked for this many label steps
# either side of its quantile before it is given up.
_NEAREST_STEPS = 64

# pandas labels an edge by scaling it by a thousand, which overflows for larger edges.
_LARGEST_LABELLED = 1e300

# Numbers that need more decimal places than this (below 1e-290) are not printed as edges:
# their powers of ten leave the range of doubles.
_FINEST_DIGITS = 290


def _edge_digits(edge: float, spread: float) -> int:
    """Decimal places that keep ``_EDGE_FIGURES`` figures of the edge, or of the column's
    range when that is the smaller (values such as 1000000.1 .. 1000000.9)."""
    digits = [
        _EDGE_FIGURES - 1 - math.floor(math.log10(abs(x)))
        for x in (edge, spread)
        if x != 0 and math.isfinite(x)
    ]
    return max(digits, default=0)


def _label_digits(x: float) -> int:
    """The decimal places a label shows of ``x`` (non-zero, finite): three, or three
    significant figures below 1, as pandas prints interval edges."""
    if abs(x) >= 1:
        return _EDGE_FIGURES
    return _EDGE_FIGURES - 1 - math.floor(math.log10(abs(x)))


def _printed_exactly(x: float) -> bool:
    """Whether a label prints ``x`` itself rather than a rounding of it."""
    if abs(x) >= _LARGEST_LABELLED:
        return False
    if x == 0 or abs(x) >= 2.0**53:  # doubles beyond 2**53 are whole numbers
        return True
    digits = _label_digits(x)
    return digits <= _FINEST_DIGITS and float(np.around(x, digits)) == x


def _fewest_figures_between(low: float, high: float, target: float) -> Optional[float]:
    """The number of fewest significant figures strictly between ``low`` and ``high`` (the
    one nearest ``target`` among equals), or None when there is none that labels print
    exactly."""
    if low < 0 < high:
        return 0.0
    a, b, t = decimal.Decimal(low), decimal.Decimal(high), decimal.Decimal(target)
    exponent = math.floor(math.log10(max(abs(low), abs(high)))) + 1
    while exponent > -330:
        step = decimal.Decimal(1).scaleb(exponent)
        first = (a / step).to_integral_value(rounding=decimal.ROUND_FLOOR) + 1
        last = (b / step).to_integral_value(rounding=decimal.ROUND_CEILING) - 1
        if first <= last:
            multiple = min(max((t / step).to_integral_value(), first), last)
            candidate = float(multiple * step) + 0.0  # + 0.0: no "-0.0"
            if low < candidate < high:
                return candidate if _printed_exactly(candidate) else None
        exponent -= 1
    return None


def _nearest_free_printable(target: float, after: float, values: np.ndarray) -> Optional[float]:
    """The number nearest ``target`` above ``after`` and the smallest of the sorted distinct
    ``values``, and below the largest, that labels print exactly and that no row holds, on
    the labels' finest step at ``target``; None when there is none within
    ``_NEAREST_STEPS`` steps."""
    digits = _label_digits(target) if target != 0 else _EDGE_FIGURES
    scaled = target * 10.0**digits if digits <= _FINEST_DIGITS else math.inf
    if not math.isfinite(scaled):
        return None
    offsets = np.arange(1, _NEAREST_STEPS + 1)
    nearest_first = np.concatenate(([0], np.column_stack((offsets, -offsets)).ravel()))
    candidates = np.around((round(scaled) + nearest_first) / 10.0**digits, digits)
    at = np.minimum(np.searchsorted(values, candidates), values.size - 1)
    free = (candidates > max(after, values[0])) & (candidates < values[-1])
    free &= values[at] != candidates
    for candidate in candidates[free].tolist():
        if _printed_exactly(candidate):
            return candidate + 0.0
    return None


def _learned_edges(finite: pd.Series, n_bins: int) -> List[float]:
    """The masking edges learned from the column's finite numbers: -inf, the printed inner
    edges (see the module docstring), inf."""
    values = np.unique(finite.to_numpy(dtype=np.float64))
    points = finite.quantile(np.linspace(0, 1, n_bins + 1)).to_numpy(dtype=np.float64)
    # Thresholds: a row goes below one when its value is at most the threshold.
    thresholds = list(points[1:-1])
    if n_bins >= 2 and points[0] == points[1]:
        thresholds.append(points[0])  # the smallest value holds a bin of its own
    if n_bins >= 2 and points[-1] == points[-2] and values.size >= 2:
        thresholds.append(values[-2])  # so does the largest
    thresholds = np.unique(np.asarray(thresholds, dtype=np.float64))
    # Each threshold lies between the largest value at most it and the next value; the last
    # value has no next one, as the top bin is open.
    below = np.searchsorted(values, thresholds, side="right") - 1
    useful = (below >= 0) & (below + 1 < values.size)
    thresholds, below = thresholds[useful], below[useful]
    spread = float(values[-1]) - float(values[0])  # inf for the widest columns
    edges = [-math.inf]
    gaps, first = np.unique(below, return_index=True)  # thresholds are sorted
    for index, threshold in zip(gaps.tolist(), thresholds[first].tolist(), strict=True):
        low, high = float(values[index]), float(values[index + 1])
        edge: Optional[float] = None
        if low < threshold < high:  # a quantile between two values: rounded, if it stays so
            target = threshold
            edge = round(threshold, _edge_digits(threshold, spread)) + 0.0
            if not (low < edge < high and _printed_exactly(edge)):
                edge = None
        else:
            # A quantile that is a row's value: a midpoint, from which the next value would
            # follow, is not printed.
            target = low / 2 + high / 2
        if edge is None:
            edge = _fewest_figures_between(low, high, target)
        if edge is None:
            edge = _nearest_free_printable(target, edges[-1], values)
        if edge is not None and edge > edges[-1]:
            edges.append(edge)
    edges.append(math.inf)
    return edges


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
            else:
                self.bins = _learned_edges(finite.astype(np.float64), self.n_bins)
            learned = len(self.bins) - 1
            if learned < self.n_bins:
                logger.warning(
                    "Column '%s' is rounded into %d of the %d bins asked: its values repeat "
                    "too often or lie too close together for more",
                    self.name,
                    learned,
                    self.n_bins,
                )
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
