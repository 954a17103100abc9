"""Metrics that compare original and synthetic columns."""

from quellmark.metrics.distance import EarthMoversDistanceBinned
from quellmark.metrics.ks import KolmogorovSmirnovDistanceTest

__all__ = ["EarthMoversDistanceBinned", "KolmogorovSmirnovDistanceTest"]
