"""Plots that compare original and generated data."""

from vantelo.testing.plotting.style import set_plotting_style

__all__ = ["set_plotting_style"]
