"""Plots of multi-indexed panels (entities over time) and of single sequences.

A panel is a data frame whose row index holds the entity identifier first and the time second.
``plot_multi_index_dataframes`` draws one or more panels as a grid: one row per column, one
cell per entity (or one shared cell), the panels overlaid in every cell.
"""

from __future__ import annotations

import enum
import logging
from typing import Any, List, Optional, Sequence, Union

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import seaborn as sns
from matplotlib.axes import Axes

from vantelo import DataFrameMeta
from vantelo.lumeric.dataset import categorical_or_continuous_values
from vantelo.testing.plotting.style import set_plotting_style
from vantelo.util import axes_grid
from vantelo.util.typecheck import check_arg

__all__ = [
    "ID_INDEX_IDX",
    "PlotType",
    "ShareSetting",
    "plot_calventh",
    "plot_categorical_calventh",
    "plot_continuous_calventh",
    "plot_multi_index_dataframes",
    "plot_row",
    "plot_series",
    "sequence_index_plot",
    "sequence_line_plot",
]

logger = logging.getLogger(__name__)


class ShareSetting(enum.Enum):
    """How the entities of one row of the series grid share cells and axes."""

    NONE = 0
    PLOT = 1
    X_AXIS = 2
    AXES = 3


class PlotType(enum.Enum):
    """The drawing of a column: a line over time or bars of category counts."""

    CONTINUOUS = 0
    CATEGORICAL = 1


# Position of the entity identifier among the levels of a panel's row index.
ID_INDEX_IDX = 0


# ------------------------------------------------------------------------------------------------
# One column of one entity


def _plot_column(axis: Axes, df: pd.DataFrame, id_name: Any, plot_name: Any, plot_type: PlotType):
    """Draw column ``plot_name`` of entity ``id_name`` on ``axis`` as ``plot_type`` says; returns
    the series drawn. Raises ValueError for a ``plot_type`` that is not a ``PlotType``."""
    if plot_type is PlotType.CONTINUOUS:
        return _plot_continuous(axis, df, id_name, plot_name)
    if plot_type is PlotType.CATEGORICAL:
        return _plot_categorical(axis, df, id_name, plot_name)
    raise ValueError(
        f"Unknown PlotType {plot_type}. PlotType has to be either "
        f"{PlotType.CONTINUOUS} or {PlotType.CATEGORICAL}"
    )


def _plot_continuous(axis: Axes, df: pd.DataFrame, id_name: Any, plot_name: Any) -> pd.Series:
    """A line of the entity's values of the column over time, labelled with the entity."""
    series = df.xs(id_name)[plot_name]
    axis.plot(series.index, series.values, label=id_name)
    return series


def _plot_categorical(axis: Axes, df: pd.DataFrame, id_name: Any, plot_name: Any) -> pd.Series:
    """Bars of how many of the entity's rows hold each category ("Null" for a missing one);
    returns the counts, indexed by category."""
    values = df.xs(id_name)[plot_name]
    if isinstance(values.dtype, pd.CategoricalDtype):
        values = values.astype(object)
    values = values.fillna("Null")
    # Group sizes count the rows themselves, so the counts do not depend on the other columns.
    counts = values.groupby(values).size()
    axis.bar(counts.index, counts.values)
    return counts


# ------------------------------------------------------------------------------------------------
# Single sequences


def plot_calventh(x, t, ax: Axes) -> None:
    """Draw a sequence: signed integers and floats as a line over ``t``, anything else as
    coloured bands."""
    if x.dtype.kind in ("i", "f"):
        sequence_line_plot(x=x, t=t, ax=ax)
    else:
        sequence_index_plot(x=x, t=t, ax=ax)


def sequence_line_plot(x, t, ax: Axes) -> None:
    """A line of the values ``x`` over the times ``t``."""
    sns.lineplot(x=t, y=x, ax=ax)


def sequence_index_plot(x, t, ax: Axes, cmap_name: str = "YlGn") -> None:
    """One band per element, coloured by the element's rank among the distinct values; ``t`` is
    not used.

    Raises:
        TypeError: when ``cmap_name`` is not exactly a str.
    """
    check_arg("cmap_name", cmap_name, str)
    values = np.unique(x)
    position = {value: i for i, value in enumerate(values)}
    cmap = matplotlib.colormaps[cmap_name]
    n = len(values)
    colors = [cmap(i / n) for i in range(n)]
    for j, value in enumerate(x):
        ax.fill_between((j, j + 1), 2, facecolor=colors[position[value]])
    ax.get_yaxis().set_visible(False)


def plot_series(sr: pd.Series, ax: Optional[Axes] = None, **kwargs) -> None:
    """A line of the numeric content of ``sr`` (values that are no numbers are left out), on the
    current axes when none is given; nothing is drawn with fewer than two numbers."""
    if not ax:
        ax = plt.gca()
    numbers = pd.to_numeric(sr, errors="coerce").dropna()
    if len(numbers) > 1:
        ax.plot(numbers.index, numbers.values, **dict(kwargs))


# ------------------------------------------------------------------------------------------------
# Rows of the series grid


def plot_row(
    dfs: Union[pd.DataFrame, List[pd.DataFrame]],
    name: str,
    ids: Sequence[Any],
    ax: Axes,
    share: ShareSetting,
    plot_type: PlotType,
    last_row: bool = False,
) -> None:
    """Draw column ``name`` of every entity of ``ids`` of every panel of ``dfs`` as one row over
    the row axes ``ax``.

    Raises:
        TypeError: when ``name`` is not exactly a str.
    """
    check_arg("name", name, str)
    row_titles = [name] if plot_type == PlotType.CONTINUOUS else ["Count"]
    if ax.get_subplotspec().is_first_row():
        col_titles = list(ids)
    else:
        col_titles = ["" for _ in ids]
    if share is ShareSetting.PLOT:
        col_titles = [""]
    sharey = share is ShareSetting.AXES
    wspace = 0.1 if share is ShareSetting.NONE else 0.05
    grid = axes_grid(
        ax=ax, row_titles=row_titles, col_titles=col_titles, sharey=sharey, wspace=wspace
    )
    on_last_row = ax.get_subplotspec().is_last_row()

    for i, id_name in enumerate(ids):
        cell = grid[0] if len(col_titles) == 1 else grid[i]
        if isinstance(dfs, list):
            series = None
            for df in dfs:
                series = _plot_column(cell, df, id_name, name, plot_type)
        else:
            series = _plot_column(cell, dfs, id_name, name, plot_type)

        if plot_type == PlotType.CATEGORICAL:
            cell.xaxis.set_tick_params(which="both", labelbottom=True)
            cell.set_xlabel(series.index.name)
            cell.xaxis.set_tick_params(rotation=90)
        elif plot_type == PlotType.CONTINUOUS:
            if on_last_row:
                cell.set_xlabel(series.index.name)
            else:
                cell.xaxis.set_tick_params(which="both", labelbottom=False)
            if share is ShareSetting.PLOT:
                cell.legend()
            if share is ShareSetting.AXES:
                cell._label_outer_yaxis(skip_non_rectangular_axes=False)
            if share is ShareSetting.NONE or last_row:
                cell.xaxis.set_tick_params(which="both", labelbottom=True)
                cell.set_xlabel(series.index.name)


def plot_continuous_calventh(dfs, names, ids, axes, share: ShareSetting) -> None:
    """One continuous row per name, on the row axes paired with it; the row of the last name is
    labelled as the last continuous row."""
    last = names[-1] if len(names) > 0 else None
    for name, ax in zip(names, axes, strict=False):
        plot_row(dfs, name, ids, ax, share, PlotType.CONTINUOUS, last_row=name == last)


def plot_categorical_calventh(dfs, names, ids, axes, share: ShareSetting) -> None:
    """One categorical row per name, on the row axes paired with it."""
    for name, ax in zip(names, axes, strict=False):
        plot_row(dfs, name, ids, ax, share, PlotType.CATEGORICAL)


# ------------------------------------------------------------------------------------------------
# The series grid


def _verify_df_meta_has_required_parameters_set(df_meta: DataFrameMeta) -> None:
    if df_meta.columns is None or len(df_meta.columns) == 0:
        raise ValueError(
            f"df_meta must have column values set but this df_meta does not: {df_meta!r}"
        )
    if len(df_meta.children) == 0:
        raise ValueError(
            f"df_meta must have child values set but this df_meta does not: {df_meta!r}"
        )


def _verify_df_meta_applies_to_dfs(df_meta: DataFrameMeta, dfs: Sequence[pd.DataFrame]) -> None:
    meta_columns = set(df_meta.columns)
    for df in dfs:
        df_columns = set(df.columns)
        if df_columns != meta_columns:
            raise ValueError(
                f"Meta provided must apply to all dataframes provided. df_meta received had "
                f"columns {meta_columns} whilst one dataframe had the following columns "
                f"{df_columns}."
            )


def _verify_columns_exist_in_df_meta(df_meta: DataFrameMeta, columns: Sequence[str]) -> None:
    known = set(df_meta.columns)
    missing = {column for column in columns if column not in known}
    if missing:
        raise ValueError(
            f"The following columns were specified that were not found in the df_meta: {missing}"
        )


def _verify_names_exist_in_df_index(df: pd.DataFrame, names: Sequence[Any]) -> None:
    present = set(df.index.get_level_values(ID_INDEX_IDX))
    missing = {name for name in names if name not in present}
    if missing:
        raise ValueError(
            f"The following columns were specified that were not found in the df: {missing}"
        )


def plot_multi_index_dataframes(
    dfs: Union[pd.DataFrame, Sequence[pd.DataFrame]],
    df_meta: DataFrameMeta,
    columns_to_plot: Optional[List[str]] = None,
    categories_to_group_plots: Optional[List[Any]] = None,
    share_setting: ShareSetting = ShareSetting.AXES,
    ax: Optional[Axes] = None,
) -> None:
    """Draw the panels ``dfs`` as one grid: a row per column (continuous columns as lines first,
    then categorical ones as bar counts), a cell per entity, the panels overlaid; then lay the
    figure out and show it.

    Args:
        dfs: one frame or a list or tuple of frames, with the entity and time as columns.
        df_meta: their table meta, with columns, children and index names set.
        columns_to_plot: the columns to draw; None or empty for every column.
        categories_to_group_plots: the entities to draw; None or empty for every entity of the
            first panel, in order of first appearance.
        share_setting: how the entities of a row share cells and axes.
        ax: the axes to draw in; None for a new figure, 5 inches wide per entity and 3 high per
            column.

    Raises:
        ValueError: when the meta lacks columns or children, does not fit every frame, or a
            requested column or entity does not exist; with no frames at all.
    """
    if isinstance(dfs, pd.DataFrame):
        dfs = [dfs]
    dfs = list(dfs)
    _verify_df_meta_has_required_parameters_set(df_meta)
    _verify_df_meta_applies_to_dfs(df_meta, dfs)
    if len(dfs) == 0:
        raise ValueError("At least one dataframe must be provided to plot.")

    dfs = [df_meta.set_indices(df.copy()) for df in dfs]

    if not columns_to_plot:
        columns_to_plot = list(dfs[0].columns)
        print(f"No columns to plot provided so plotting all {len(columns_to_plot)} columns...")
    _verify_columns_exist_in_df_meta(df_meta, columns_to_plot)

    if not categories_to_group_plots:
        categories_to_group_plots = list(dfs[0].index.get_level_values(ID_INDEX_IDX).unique())
        print(
            f"No categories to plot provided so plotting all "
            f"{len(categories_to_group_plots)} categories..."
        )
    for df in dfs:
        _verify_names_exist_in_df_index(df, categories_to_group_plots)

    categorical_metas, continuous_metas = categorical_or_continuous_values(df_meta)
    categorical_names = {meta.name for meta in categorical_metas}
    continuous_names = {meta.name for meta in continuous_metas}
    # Each family in the order the columns were requested, a repeated name once.
    requested = list(dict.fromkeys(columns_to_plot))
    continuous_columns = [name for name in requested if name in continuous_names]
    categorical_columns = [name for name in requested if name in categorical_names]

    set_plotting_style()

    num_rows = len(columns_to_plot)
    num_cols = len(categories_to_group_plots)
    if ax is None:
        _, ax = plt.subplots(1, 1, figsize=(5 * num_cols, 3 * num_rows))

    row_titles = continuous_columns + categorical_columns
    rows = axes_grid(ax, row_titles=row_titles, col_titles=[""], hspace=0.3)
    k = len(continuous_columns)
    plot_continuous_calventh(
        dfs, continuous_columns, categories_to_group_plots, rows[:k], share_setting
    )
    plot_categorical_calventh(
        dfs, categorical_columns, categories_to_group_plots, rows[k:], share_setting
    )

    plt.tight_layout()
    plt.show()
