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
from matplotlib.patches import Patch
from matplotlib.ticker import MaxNLocator

from vantelo import DataFrameMeta
from vantelo.lumeric.dataset import categorical_or_continuous_values
from vantelo.model import DataFrameModel
from vantelo.model.base import ContinuousModel, DiscreteModel
from vantelo.model.factory import ModelFactory
from vantelo.testing.plotting.style import COLOR_ORIG, COLOR_SYNTH, set_plotting_style
from vantelo.util import axes_grid
from vantelo.util.plotting import readable_date_axis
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
    "split_column_models",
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

# Share of a category's slot taken by its bars; the panels' bars stand side by side in it.
_BAR_SLOT = 0.8
# Height in inches kept free above the grid for the legend of the panels.
_LEGEND_HEIGHT = 0.4
# Offset in points of a categorical row's column name, left of the row's own "Count".
_OUTER_TITLE_OFFSET = -58.0


def _panel_color(slot: int, num_slots: int) -> Optional[str]:
    """The colour of the ``slot``-th of ``num_slots`` panels: original, then generated data."""
    if num_slots < 2:
        return None
    return (COLOR_ORIG, COLOR_SYNTH)[slot] if slot < 2 else f"C{slot}"


def _panel_label(slot: int, num_slots: int) -> str:
    if slot == 0:
        return "Original"
    return "Synthetic" if num_slots == 2 else f"Synthetic {slot}"


def split_column_models(models: Sequence[Any]) -> tuple[List[str], List[str]]:
    """The names of the columns drawn as bar counts and of those drawn as lines.

    The one rule of the series plots and the time-series assessor: a column whose model is
    discrete is categorical, one whose model is continuous is continuous; a model of neither
    kind puts its column in neither list.

    Args:
        models: column models, each with the column's ``name``.

    Returns:
        The pair (categorical names, continuous names), each in the models' order.
    """
    categorical = [model.name for model in models if isinstance(model, DiscreteModel)]
    continuous = [model.name for model in models if isinstance(model, ContinuousModel)]
    return categorical, continuous


# ------------------------------------------------------------------------------------------------
# One column of one entity


def _plot_column(
    axis: Axes,
    df: pd.DataFrame,
    id_name: Any,
    plot_name: Any,
    plot_type: PlotType,
    *,
    slot: int = 0,
    num_slots: int = 1,
    color: Optional[str] = None,
    label: Optional[str] = None,
):
    """Draw column ``plot_name`` of entity ``id_name`` on ``axis`` as ``plot_type`` says; returns
    the series drawn. ``slot`` of ``num_slots`` places the bars of one of several panels beside
    the others'; ``color`` and ``label`` style them (a line keeps the entity as its label).
    Raises ValueError for a ``plot_type`` that is not a ``PlotType``."""
    if plot_type is PlotType.CONTINUOUS:
        return _plot_continuous(axis, df, id_name, plot_name, color=color)
    if plot_type is PlotType.CATEGORICAL:
        return _plot_categorical(
            axis, df, id_name, plot_name, slot=slot, num_slots=num_slots, color=color, label=label
        )
    raise ValueError(
        f"Unknown PlotType {plot_type}. PlotType has to be either "
        f"{PlotType.CONTINUOUS} or {PlotType.CATEGORICAL}"
    )


def _plot_continuous(
    axis: Axes, df: pd.DataFrame, id_name: Any, plot_name: Any, *, color: Optional[str] = None
) -> pd.Series:
    """A line of the entity's values of the column over time, labelled with the entity."""
    series = df.xs(id_name)[plot_name]
    style = {} if color is None else {"color": color}
    axis.plot(series.index, series.values, label=id_name, **style)
    if pd.api.types.is_datetime64_any_dtype(series.index):
        readable_date_axis(axis)
    return series


def _plot_categorical(
    axis: Axes,
    df: pd.DataFrame,
    id_name: Any,
    plot_name: Any,
    *,
    slot: int = 0,
    num_slots: int = 1,
    color: Optional[str] = None,
    label: Optional[str] = None,
) -> pd.Series:
    """Bars of how many of the entity's rows hold each category ("Null" for a missing one);
    returns the counts, indexed by category. The bars take the ``slot``-th of ``num_slots``
    places side by side within each category, so that no panel's bars hide another's."""
    values = df.xs(id_name)[plot_name]
    if isinstance(values.dtype, pd.CategoricalDtype):
        values = values.astype(object)
    values = values.fillna("Null")
    # Group sizes count the rows themselves, so the counts do not depend on the other columns.
    counts = values.groupby(values).size()
    width = _BAR_SLOT / num_slots
    style: dict = {} if color is None else {"color": color}
    if label is not None:
        style["label"] = label
    positions: Any = counts.index
    if any(isinstance(v, str) for v in positions) and not all(
        isinstance(v, str) for v in positions
    ):
        # Numbers beside "Null": the axis takes the categories as texts.
        positions = [str(v) for v in positions]
    bars = axis.bar(positions, counts.values, width=width, align="edge", **style)
    # Left edges from the category's position: the slots fill [position - 0.4, position + 0.4].
    offset = -_BAR_SLOT / 2 + slot * width
    for bar in bars:
        bar.set_x(bar.get_x() + offset)
    axis.relim()
    axis.autoscale_view()
    if pd.api.types.is_integer_dtype(counts.index):
        axis.xaxis.set_major_locator(MaxNLocator(integer=True))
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
    if pd.api.types.is_datetime64_any_dtype(np.asarray(t)):
        readable_date_axis(ax)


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
        if pd.api.types.is_datetime64_any_dtype(numbers.index):
            readable_date_axis(ax)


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
            for slot, df in enumerate(dfs):
                series = _plot_column(
                    cell,
                    df,
                    id_name,
                    name,
                    plot_type,
                    **_panel_style(slot, len(dfs), share, plot_type),
                )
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


def _panel_style(slot: int, num_slots: int, share: ShareSetting, plot_type: PlotType) -> dict:
    """Place, colour and label of one of several panels drawn into the same cell."""
    style: dict = {"slot": slot, "num_slots": num_slots, "label": None}
    # Overlaid in one cell, the entities' lines keep colours of their own.
    lines_by_entity = share is ShareSetting.PLOT and plot_type is PlotType.CONTINUOUS
    style["color"] = None if lines_by_entity else _panel_color(slot, num_slots)
    if num_slots > 1:
        style["label"] = _panel_label(slot, num_slots)
    return style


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
    df_model: Optional[DataFrameModel] = None,
) -> None:
    """Draw the panels ``dfs`` as one grid: a row per column (continuous columns as lines first,
    then categorical ones as bar counts), a cell per entity, the panels overlaid (their bars
    side by side); then lay the figure out and show it. With several panels a figure legend
    names them: "Original" for the first, "Synthetic" for the second.

    A column is drawn as bar counts when its column model is discrete and as a line when it is
    continuous (``split_column_models``), the rule the time-series assessor lists its columns
    by. Columns that cannot be drawn (dates, time spans, columns that split into several) are
    left out.

    Args:
        dfs: one frame or a list or tuple of frames, with the entity and time as columns.
        df_meta: their table meta, with columns, children and index names set.
        columns_to_plot: the columns to draw; None or empty for every column.
        categories_to_group_plots: the entities to draw; None or empty for every entity of the
            first panel, in order of first appearance.
        share_setting: how the entities of a row share cells and axes.
        ax: the axes to draw in; None for a new figure, 5 inches wide per entity and 3 high per
            column.
        df_model: column models that decide how their columns are drawn; the other columns
            take the models that the model factory builds from ``df_meta``.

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

    categorical_names, continuous_names = _column_families(df_meta, df_model)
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

    # A categorical row carries its own title "Count" where the column name stands; the name
    # moves left of it.
    for row in rows[k:]:
        for text in row.texts:
            text.xyann = (_OUTER_TITLE_OFFSET, 0.0)

    fig = ax.get_figure()
    top = 1.0
    if len(dfs) > 1:
        handles = [
            Patch(color=_panel_color(slot, len(dfs)), label=_panel_label(slot, len(dfs)))
            for slot in range(len(dfs))
        ]
        fig.legend(handles=handles, loc="upper center", ncol=len(dfs))
        # Room above the grid, so that the legend covers no title.
        top = 1.0 - _LEGEND_HEIGHT / fig.get_size_inches()[1]

    plt.tight_layout(rect=(0.0, 0.0, 1.0, top))
    plt.show()


def _column_families(df_meta: DataFrameMeta, df_model: Optional[DataFrameModel]) -> tuple[set, set]:
    """The names of the columns to draw as bar counts and as lines.

    Which columns can be drawn at all is the meta's to say; how is the column model's.
    """
    categorical_metas, continuous_metas = categorical_or_continuous_values(df_meta)
    drawable = [meta.name for meta in (*categorical_metas, *continuous_metas)]
    models = {} if df_model is None else {model.name: model for model in df_model.children}
    if any(name not in models for name in drawable):
        for model in ModelFactory()(df_meta).children:
            models.setdefault(model.name, model)
    categorical, continuous = split_column_models([models[name] for name in drawable])
    # A column whose model is of neither kind keeps the family its meta gives.
    decided = set(categorical) | set(continuous)
    categorical += [m.name for m in categorical_metas if m.name not in decided]
    continuous += [m.name for m in continuous_metas if m.name not in decided]
    return set(categorical), set(continuous)
