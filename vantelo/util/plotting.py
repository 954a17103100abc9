"""Small matplotlib helpers shared by the plots of models and assessors."""

from __future__ import annotations

from typing import Sequence

import matplotlib.dates as mdates
import numpy as np
from matplotlib.axes import Axes
from matplotlib.gridspec import GridSpec, GridSpecFromSubplotSpec

__all__ = ["axes_grid", "readable_date_axis"]


def readable_date_axis(ax: Axes, max_ticks: int = 5, rotation: float = 20.0) -> None:
    """Give the date-time x axis of ``ax`` few ticks with short, rotated labels, so that the
    labels of a narrow axes do not run into each other.

    Args:
        ax: an axes whose x values are date-times.
        max_ticks: the most ticks the axis gets.
        rotation: the angle of the tick labels, in degrees.
    """
    locator = mdates.AutoDateLocator(minticks=2, maxticks=max_ticks)
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    for label in ax.get_xticklabels():
        label.set_rotation(rotation)
        label.set_horizontalalignment("right")
    ax.xaxis.set_tick_params(which="major", labelrotation=rotation)


def axes_grid(
    ax: Axes,
    row_titles: Sequence[str],
    col_titles: Sequence[str],
    *,
    wspace: float = 0.2,
    hspace: float = 0.2,
    sharex: bool = False,
    sharey: bool = False,
) -> np.ndarray:
    """Cover the area of ``ax`` with a grid of new axes, one row per row title and one column per
    column title.

    The given axes is hidden (it stays in its figure but draws nothing and takes no part in the
    layout). Column titles are set as the titles of the top row; non-empty row titles are written
    to the left of the first column.

    Args:
        ax: the axes whose area the grid covers.
        row_titles: one title per row ("" for a row without a title).
        col_titles: one title per column ("" for a column without a title).
        wspace: horizontal spacing between cells, as a fraction of the mean cell width.
        hspace: vertical spacing between cells, as a fraction of the mean cell height.
        sharex: whether the cells of each column share their x axis.
        sharey: whether the cells of each row share their y axis.

    Returns:
        With one row or one column, a one-dimensional array of the cells in order (cell 0 the
        only one of a single cell). Otherwise a two-dimensional array indexed by row, then
        column. With no row or no column title, an empty one-dimensional array (the given axes
        is hidden all the same).
    """
    row_titles = list(row_titles)
    col_titles = list(col_titles)
    n_rows, n_cols = len(row_titles), len(col_titles)
    if n_rows == 0 or n_cols == 0:
        ax.set_axis_off()
        ax.set_in_layout(False)
        return np.empty(0, dtype=object)

    fig = ax.get_figure()
    subplot_spec = ax.get_subplotspec()
    grid: GridSpec | GridSpecFromSubplotSpec
    if subplot_spec is not None:
        grid = GridSpecFromSubplotSpec(
            n_rows, n_cols, subplot_spec=subplot_spec, wspace=wspace, hspace=hspace
        )
    else:
        # An axes placed by hand (``fig.add_axes``): cover its current position.
        box = ax.get_position()
        grid = fig.add_gridspec(
            n_rows,
            n_cols,
            left=box.x0,
            right=box.x1,
            bottom=box.y0,
            top=box.y1,
            wspace=wspace,
            hspace=hspace,
        )

    ax.set_axis_off()
    ax.set_in_layout(False)

    cells = np.empty((n_rows, n_cols), dtype=object)
    for i in range(n_rows):
        for j in range(n_cols):
            share_x = cells[0, j] if sharex and i > 0 else None
            share_y = cells[i, 0] if sharey and j > 0 else None
            cells[i, j] = fig.add_subplot(grid[i, j], sharex=share_x, sharey=share_y)

    for j, title in enumerate(col_titles):
        cells[0, j].set_title(title)
    for i, title in enumerate(row_titles):
        if title:
            cells[i, 0].annotate(
                title,
                xy=(0.0, 0.5),
                xycoords="axes fraction",
                xytext=(-40.0, 0.0),
                textcoords="offset points",
                ha="right",
                va="center",
                rotation=90,
                fontweight="bold",
            )

    if n_rows == 1:
        return cells[0]
    if n_cols == 1:
        return cells[:, 0]
    return cells
