"""Metrics that compare original and synthetic columns."""

from quellmark.metrics.distance import EarthMoversDistanceBinned

__all__ = ["EarthMoversDistanceBinned"]
