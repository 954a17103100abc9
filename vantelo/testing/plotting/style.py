"""The look shared by the comparison plots: one style and one colour per data set."""

from __future__ import annotations

import matplotlib as mpl

__all__ = ["COLOR_ORIG", "COLOR_SYNTH", "set_plotting_style"]

# Original data is drawn in a warm red, generated data in a deep blue.
COLOR_ORIG = "#E4572E"
COLOR_SYNTH = "#2E5EAA"

_STYLE = {
    "axes.facecolor": "white",
    "axes.edgecolor": "#D7E0FE",
    "axes.labelcolor": "#333333",
    "axes.grid": True,
    "axes.spines.top": False,
    "axes.spines.right": False,
    "axes.prop_cycle": mpl.cycler(color=[COLOR_ORIG, COLOR_SYNTH, "#76B041", "#FFC914"]),
    "grid.color": "#EEF1FD",
    "grid.linewidth": 0.8,
    "xtick.color": "#333333",
    "ytick.color": "#333333",
    "legend.frameon": False,
    "font.size": 10,
    "figure.facecolor": "white",
}


def set_plotting_style() -> None:
    """Apply the comparison plots' style to the plotting library's process-wide settings."""
    mpl.rcParams.update(_STYLE)
