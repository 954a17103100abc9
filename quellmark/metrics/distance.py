"""Distances between distributions given as histograms."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

from vantelo.common.check import SDKCheck
from vantelo.util.typecheck import arg_type_error

__all__ = ["EarthMoversDistanceBinned"]


class EarthMoversDistanceBinned:
    """The earth mover's distance (first Wasserstein distance) between two histograms over the
    same bin edges.

    Each count vector is normalised to unit mass and every bin's mass sits at the bin's centre,
    so the distance is in the units of the binned values.

    Args:
        check: the input checks to use (a new :class:`SDKCheck` when none is given).
        bin_edges: the ascending bin edges, one more than the number of bins.

    Raises:
        TypeError: ``check`` is not an :class:`SDKCheck`.
        ValueError: the edges are not a one-dimensional, ascending vector of at least two
            finite numbers.
    """

    def __init__(self, check: Optional[SDKCheck] = None, *, bin_edges: Any) -> None:
        if check is None:
            check = SDKCheck()
        elif not isinstance(check, SDKCheck):
            raise arg_type_error("check", SDKCheck, check)
        edges = np.asarray(bin_edges)
        if edges.ndim != 1 or edges.size < 2:
            raise ValueError("bin_edges must be a one-dimensional vector of at least two edges")
        if edges.dtype.kind not in "iuf":
            raise ValueError(f"bin_edges must hold numbers, got dtype {edges.dtype}")
        edges = edges.astype(float)
        if not np.isfinite(edges).all():
            raise ValueError("bin_edges must be finite")
        if (np.diff(edges) < 0).any():
            raise ValueError("bin_edges must be ascending")
        self.check = check
        self.bin_edges = edges
        centres = (edges[:-1] + edges[1:]) / 2
        # Mass moves between neighbouring centres; these are the distances it travels.
        self._steps = np.diff(centres)

    def __call__(self, counts_a: Any, counts_b: Any) -> float:
        """The distance between the histograms ``counts_a`` and ``counts_b`` (arrays or series,
        one count per bin). NaN when either has no mass.

        Raises:
            ValueError: a vector has the wrong length, or the check refuses it.
        """
        a = self._checked(counts_a, "counts_a")
        b = self._checked(counts_b, "counts_b")
        return float(self._distances(a[np.newaxis, :], b)[0])

    def distances(self, counts_rows: Any, counts_b: Any) -> np.ndarray:
        """The distance of every row of the two-dimensional ``counts_rows`` (one histogram a
        row) to the histogram ``counts_b``; each value equals the call on that row.

        Raises:
            ValueError: a row or ``counts_b`` has the wrong length, or the check refuses them.
        """
        rows = np.asarray(counts_rows)
        if rows.ndim != 2:
            raise ValueError(f"counts_rows must be two-dimensional, got {rows.ndim} dimensions")
        a = self.check.check_counts(rows.reshape(-1), "counts_rows").reshape(rows.shape)
        if a.shape[1] != self.bin_edges.size - 1:
            raise ValueError(
                f"counts_rows must have one count per bin ({self.bin_edges.size - 1}), "
                f"got {a.shape[1]}"
            )
        return self._distances(a, self._checked(counts_b, "counts_b"))

    def _checked(self, counts: Any, name: str) -> np.ndarray:
        n_bins = self.bin_edges.size - 1
        array = self.check.check_counts(counts, name)
        if array.size != n_bins:
            raise ValueError(f"{name} must have one count per bin ({n_bins}), got {array.size}")
        return array

    def _distances(self, rows: np.ndarray, b: np.ndarray) -> np.ndarray:
        # Both sides as cumulative mass; the gap between them at each centre, times the step
        # to the next centre, is the mass moved over that step.
        totals = rows.sum(axis=1)
        total_b = b.sum()
        with np.errstate(divide="ignore", invalid="ignore"):
            cdf_rows = np.cumsum(rows / totals[:, np.newaxis], axis=1)[:, :-1]
            cdf_b = np.cumsum(b / total_b)[:-1]
        result = (np.abs(cdf_rows - cdf_b) * self._steps).sum(axis=1)
        result[(totals == 0) | (total_b == 0)] = np.nan
        return result
