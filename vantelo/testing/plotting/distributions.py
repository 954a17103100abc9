"""Plots that compare the columns of an original table with those of a generated one.

Per column: overlaid category counts (``categorical_distribution_plot``) or overlaid density
curves (``continuous_distribution_plot``); for a whole table: one grid figure of them
(``show_distributions``); for two columns: side-by-side cross tables (``plot_cross_tables``).
"""

from __future__ import annotations

import logging
import math
import numbers
from typing import Any, Dict, Optional, Sequence, Tuple, Union

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import seaborn as sns
from matplotlib.axes import Axes
from matplotlib.backends.backend_pdf import PdfPages
from matplotlib.collections import PolyCollection
from matplotlib.colors import Normalize
from matplotlib.gridspec import GridSpec

from quellmark.metrics import KolmogorovSmirnovDistanceTest
from vantelo.common.check import SDKCheck
from vantelo.metadata.factory import MetaExtractor
from vantelo.model import DataFrameModel
from vantelo.model.base import ContinuousModel, DiscreteModel
from vantelo.model.factory import ModelFactory
from vantelo.testing.plotting.style import COLOR_ORIG, COLOR_SYNTH, set_plotting_style
from vantelo.util.number_texts import numbers_of_texts
from vantelo.util.typecheck import ARG_TYPE_MESSAGE, arg_type_error, check_arg

__all__ = [
    "categorical_distribution_plot",
    "continuous_distribution_plot",
    "df_numpy_dtypes",
    "plot_cross_table",
    "plot_cross_tables",
    "plot_text_only",
    "show_distributions",
]

logger = logging.getLogger(__name__)

kolmogorov_smirnov_distance = KolmogorovSmirnovDistanceTest(check=SDKCheck())

_TICK_COLOR = "#D7E0FE"
_LABEL_LENGTH = 25
# A count plot of more categories labels evenly spaced ones, about this many.
MAX_TICK_LABELS = 100
# Width of each of the two bars of a category (0.8 together).
_BAR_WIDTH = 0.4


def _real(name: str, value: Any) -> float:
    """``value`` as a float; a value that is not a real number (a bool included) is refused."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(ARG_TYPE_MESSAGE % (name, "a real number", type(value).__name__))
    return float(value)


def _outlier_fraction(value: Any) -> float:
    remove_outliers = _real("remove_outliers", value)
    if not 0.0 <= remove_outliers <= 1.0:
        raise ValueError(
            "remove_outliers must be a fraction from 0 to 1 (the share of the original's values "
            "cut off, half at each end), got %r" % (remove_outliers,)
        )
    return remove_outliers


def _style_y_ticks(ax: Axes) -> None:
    ax.tick_params(axis="y", which="major", length=3, width=1, color=_TICK_COLOR)


def _plain_dtype_name(column: Any, sr: pd.Series) -> str:
    """The entry of ``df_numpy_dtypes`` for one column."""
    if not pd.api.types.is_extension_array_dtype(sr):
        return sr.dtype.name
    if pd.api.types.is_numeric_dtype(sr):
        return "float64" if sr.hasnans else sr.dtype.numpy_dtype.name
    if pd.api.types.is_string_dtype(sr):
        return "object"
    raise ValueError(f"Cannot handle column {column} with dtype: {sr.dtype.name}")


def df_numpy_dtypes(df: pd.DataFrame) -> Dict[Any, str]:
    """Map every column of ``df`` to a plain dtype name, so that two tables can be cast alike.

    Plain columns keep their dtype's name; nullable numbers become their plain dtype
    ("float64" as soon as one value is missing); string columns become "object".

    Raises:
        ValueError: a column has an extension dtype that is neither numeric nor string.
    """
    return {column: _plain_dtype_name(column, df[column]) for column in df.columns}


def _zoned(sr: pd.Series) -> bool:
    return isinstance(sr.dtype, pd.DatetimeTZDtype)


def _shared_dtypes(df_synth: pd.DataFrame, *others: pd.DataFrame) -> Dict[Any, str]:
    """The dtype mapping of ``df_synth``, widened where another frame could not take it.

    A plain integer dtype cannot hold the missing values of another frame's column, so such a
    column becomes "float64" in every frame; a boolean one would turn them into True, so it
    becomes "object". Zoned date columns are left out: each frame keeps its own, and the plots
    draw them on their own clock.
    """
    dtypes = {
        column: _plain_dtype_name(column, df_synth[column])
        for column in df_synth.columns
        if not _zoned(df_synth[column])
    }
    for column, name in dtypes.items():
        kind = np.dtype(name).kind if name != "object" else "O"
        if kind not in "iub":
            continue
        if any(column in df.columns and df[column].isna().any() for df in others):
            dtypes[column] = "float64" if kind in "iu" else "object"
    return dtypes


def _cast(df: pd.DataFrame, dtypes: Dict[Any, str]) -> pd.DataFrame:
    """A copy of ``df`` cast with the entries of ``dtypes`` that name its columns, zoned dates
    left as they are."""
    return df.astype(
        {
            column: name
            for column, name in dtypes.items()
            if column in df.columns and not _zoned(df[column])
        }
    )


def plot_text_only(text: str, ax: Optional[Axes] = None) -> None:
    """Write ``text`` centred in ``ax`` (the current axes when None).

    Raises:
        TypeError: ``text`` is not exactly a str.
    """
    check_arg("text", text, str)
    if ax is None:
        ax = plt.gca()
    ax.text(0.5, 0.5, text, transform=ax.transAxes, ha="center", va="center")


def categorical_distribution_plot(
    col_test: pd.Series,
    col_synth: pd.Series,
    sample_size: int = 10000,
    ax: Optional[Axes] = None,
) -> None:
    """Overlay the category counts of an original column and its generated counterpart.

    Both are sampled to the same number of values (at most ``sample_size``), so the bars
    compare like with like: one pair of bars per category, the original's on the left, in the
    order of the categories (numbers and dates ascending, the categories of a categorical
    column in their order, other values as they first appear). Every category gets its bars;
    of more than ``MAX_TICK_LABELS`` categories, evenly spaced ones are labelled. Nothing is
    drawn when either column has no value.
    """
    col_test = col_test.dropna()
    col_synth = col_synth.dropna()
    set_plotting_style()
    if len(col_test) == 0 or len(col_synth) == 0:
        return

    df_test = pd.DataFrame(col_test)
    df_synth = pd.DataFrame(col_synth)
    n = min(sample_size, len(col_test), len(col_synth))
    concatenated = pd.concat(
        [
            df_test.assign(dataset="orig").sample(n),
            df_synth.assign(dataset="synth").sample(n),
        ]
    )
    column = df_test.columns[0]
    values = concatenated[column]
    present = values.notna().to_numpy()
    codes, categories = _category_codes(values[present])
    is_orig = (concatenated["dataset"] == "orig").to_numpy()[present]
    counts = [
        np.bincount(codes[is_orig], minlength=len(categories)),
        np.bincount(codes[~is_orig], minlength=len(categories)),
    ]

    ax = ax if ax is not None else plt.gca()
    positions = np.arange(len(categories), dtype=float)
    sides = ((-_BAR_WIDTH, "orig", COLOR_ORIG), (0.0, "synth", COLOR_SYNTH))
    # Filled bars, translucent, then every bar again as an outline in full colour; labels
    # starting with "_" stay out of legends.
    for (offset, label, color), heights in zip(sides, counts, strict=True):
        _add_bars(ax, positions + offset, heights, label=label, color=color, alpha=0.7)
    for (offset, label, color), heights in zip(sides, counts, strict=True):
        _add_bars(ax, positions + offset, heights, label="_" + label, color=color, fill=False)
    tallest = max(int(heights.max(initial=0)) for heights in counts)
    ax.update_datalim([(-0.5, 0.0), (len(categories) - 0.5, tallest)])
    ax.autoscale_view()
    ax.set_xlim(-0.5, len(categories) - 0.5)
    ax.xaxis.grid(False)
    ax.set_xlabel(str(column))
    ax.set_ylabel("count")

    step = max(1, math.ceil(len(categories) / MAX_TICK_LABELS))
    labelled = np.arange(0, len(categories), step)
    labels = [str(categories[i])[:_LABEL_LENGTH] for i in labelled]
    ax.set_xticks(labelled, labels, rotation=15, ha="right")
    _style_y_ticks(ax)
    if len(categories) > MAX_TICK_LABELS:
        # Finding the "best" place among this many bars takes longer than drawing them.
        ax.legend(loc="upper right")
    else:
        ax.legend()


def _category_codes(values: pd.Series) -> Tuple[np.ndarray, Any]:
    """The position of every value among the categories, and the categories in bar order: those
    of a categorical column in its order, numbers and dates ascending, other values as they
    first appear."""
    if isinstance(values.dtype, pd.CategoricalDtype):
        return values.cat.codes.to_numpy(dtype=np.intp), values.cat.categories
    codes, uniques = pd.factorize(values)
    if _ascending(values, uniques):
        order = pd.Index(uniques).argsort(kind="stable")
        rank = np.empty(len(order), dtype=np.intp)
        rank[order] = np.arange(len(order))
        codes, uniques = rank[codes], uniques[order]
    return codes.astype(np.intp, copy=False), uniques


def _ascending(values: pd.Series, uniques: Any) -> bool:
    """Whether the categories are numbers or dates, drawn in ascending order."""
    dtype = values.dtype
    if (
        pd.api.types.is_numeric_dtype(dtype)
        or pd.api.types.is_datetime64_any_dtype(dtype)
        or pd.api.types.is_timedelta64_dtype(dtype)
    ):
        return True
    if getattr(dtype, "kind", "") != "O":
        return False
    return pd.api.types.infer_dtype(uniques, skipna=False) in (
        "integer",
        "floating",
        "mixed-integer-float",
        "decimal",
    )


def _add_bars(
    ax: Axes,
    lefts: np.ndarray,
    heights: np.ndarray,
    label: str,
    color: str,
    alpha: Optional[float] = None,
    fill: bool = True,
) -> None:
    """Draw the bars of one sample, ``_BAR_WIDTH`` wide from their left edges, as one artist
    (one bar per category the sample holds), so that thousands of categories draw at once."""
    drawn = heights > 0
    x0 = lefts[drawn]
    x1 = x0 + _BAR_WIDTH
    top = heights[drawn].astype(float)
    bottom = np.zeros_like(top)
    corners = np.stack(
        [np.column_stack(c) for c in ((x0, bottom), (x0, top), (x1, top), (x1, bottom))], axis=1
    )
    bars = PolyCollection(
        corners,
        facecolors=color if fill else "none",
        # The outlines drawn over the filled bars give them their edges.
        edgecolors="none" if fill else color,
        linewidths=1,
        alpha=alpha,
        label=label,
    )
    bars.sticky_edges.y.append(0.0)
    ax.add_collection(bars, autolim=False)


def _as_numbers(sr: pd.Series) -> pd.Series:
    """The present numbers of a column: its values, or the numbers its texts write ("1,234.5"
    in the form the column's texts share)."""
    numbers = pd.to_numeric(sr, errors="coerce")
    if sr.dtype.kind not in "biuf":
        texts = pd.Series(numbers_of_texts(sr.astype(object)), index=sr.index)
        numbers = texts.where(texts.notna(), numbers)
    return numbers.dropna()


def _as_dates(sr: pd.Series) -> pd.Series:
    """The present values of ``sr`` as date-times; values that read as none are left out."""
    sr = sr.dropna()
    if pd.api.types.is_datetime64_any_dtype(sr):
        return sr  # the conversion would give them back unchanged
    return pd.to_datetime(sr, errors="coerce").dropna()


def _on_one_clock(col_test: pd.Series, col_synth: pd.Series) -> Tuple[pd.Series, pd.Series]:
    """Zoned dates as the wall times of their zone (the original's, when both are zoned), so
    that both columns are drawn on one clock."""
    zone = getattr(col_test.dtype, "tz", None) or getattr(col_synth.dtype, "tz", None)
    clocked = []
    for sr in (col_test, col_synth):
        if _zoned(sr):
            sr = sr.dt.tz_convert(zone).dt.tz_localize(None)
        clocked.append(sr)
    return clocked[0], clocked[1]


def _sample(sr: pd.Series, sample_size: int) -> pd.Series:
    return sr.sample(min(sample_size, len(sr)))


def _outlier_range(sr: pd.Series, percentiles: Sequence[float]) -> Tuple[Any, Any]:
    if pd.api.types.is_datetime64_any_dtype(sr):
        # Date-times interpolate in their own units and keep their time zone.
        lower, upper = sr.quantile([p / 100 for p in percentiles])
    else:
        lower, upper = np.percentile(sr, percentiles)
    return lower, upper


def continuous_distribution_plot(
    col_test: pd.Series,
    col_synth: pd.Series,
    remove_outliers: float = 0.0,
    sample_size: int = 10000,
    ax: Optional[Axes] = None,
) -> None:
    """Overlay the density curves of an original column and its generated counterpart.

    Values of either column outside the original's range are left out; ``remove_outliers``
    narrows that range by cutting the given share of the original's values, half at each end.
    A failure while drawing the curves is logged, not raised.

    Raises:
        TypeError: ``remove_outliers`` is not a real number.
        ValueError: ``remove_outliers`` is not a fraction from 0 to 1.
    """
    remove_outliers = _outlier_fraction(remove_outliers)
    ax = ax if ax else plt.gca()
    set_plotting_style()

    if pd.api.types.is_datetime64_any_dtype(col_test) or pd.api.types.is_datetime64_any_dtype(
        col_synth
    ):
        col_test, col_synth = _on_one_clock(_as_dates(col_test), _as_dates(col_synth))
    else:
        col_test, col_synth = (_as_numbers(col.dropna()) for col in (col_test, col_synth))
    if len(col_test) == 0 or len(col_synth) == 0:
        return

    col_test = _sample(col_test, sample_size)
    col_synth = _sample(col_synth, sample_size)

    lower = remove_outliers * 100 * 0.5
    percentiles = [lower, 100 - lower]
    clip = _outlier_range(col_test, percentiles)
    if clip[0] == clip[1]:
        clip = (col_test.min(), col_test.max())

    col_test = col_test[(col_test >= clip[0]) & (col_test <= clip[1])]
    col_synth = col_synth[(col_synth >= clip[0]) & (col_synth <= clip[1])]

    is_date = pd.api.types.is_datetime64_any_dtype(col_test)
    if is_date or col_test.nunique() < 2 or col_synth.nunique() < 2:
        clip_kwargs: Dict[str, Any] = {}
    else:
        clip_kwargs = {"clip": clip}

    try:
        sns.kdeplot(
            col_test,
            lw=1,
            alpha=0.5,
            fill=True,
            color=COLOR_ORIG,
            label="orig",
            ax=ax,
            **clip_kwargs,
        )
        sns.kdeplot(
            col_synth,
            lw=1,
            alpha=0.5,
            fill=True,
            color=COLOR_SYNTH,
            label="synth",
            ax=ax,
            **clip_kwargs,
        )
    except Exception as e:
        logger.error(f"Column {col_test.name} cant be shown :: {e}")

    if is_date:
        ax.set_xticks(ax.get_xticks())
        ax.set_xticklabels(ax.get_xticklabels(), rotation=45, ha="right")
    _style_y_ticks(ax)
    ax.legend()


def show_distributions(
    df_orig: pd.DataFrame,
    df_synth: pd.DataFrame,
    df_model: Optional[DataFrameModel] = None,
    remove_outliers: float = 0.0,
    figsize: Optional[Tuple[float, float]] = None,
    cols: int = 2,
    sample_size: int = 10_000,
    mask_cols: bool = False,
    pdf_stream: Optional[PdfPages] = None,
) -> None:
    """Draw one panel per column of an original and a generated table in one grid figure.

    Discrete columns get overlaid counts (the text "NaN" when their model has no category),
    continuous ones overlaid densities; other columns get no panel. The panels share one
    figure legend. The figure stays open and current; with ``pdf_stream`` it is also saved
    there as one page.

    Args:
        df_orig: the original table.
        df_synth: the generated table, of columns the original holds; its dtypes are cast
            onto both tables.
        df_model: the column models deciding each panel; None builds them from ``df_orig``.
        remove_outliers: the share of the original's values cut from each density panel.
        figsize: (width, height) in inches; None or () sizes the figure by the grid.
        cols: panels per grid row.
        sample_size: the most values of each table drawn per panel.
        mask_cols: title the panels "col_0", "col_1", ... instead of by column name.
        pdf_stream: a multi-page PDF writer to add the figure to.

    Raises:
        TypeError: ``remove_outliers`` is not a real number, ``figsize`` not None or exactly a
            tuple, ``cols`` or ``sample_size`` not exactly an int.
        ValueError: ``remove_outliers`` outside [0, 1], ``cols`` or ``sample_size`` below 1.
        KeyError: ``df_synth`` holds a column that ``df_orig`` lacks, or a column of the model
            is missing from either table; named before any figure is made.
    """
    remove_outliers = _real("remove_outliers", remove_outliers)
    check_arg("figsize", figsize, tuple, optional=True)
    check_arg("cols", cols, int)
    check_arg("sample_size", sample_size, int)
    remove_outliers = _outlier_fraction(remove_outliers)
    if cols < 1:
        raise ValueError("cols must be at least 1, got %d" % cols)
    if sample_size < 1:
        raise ValueError("sample_size must be at least 1, got %d" % sample_size)

    # The generated table's dtypes are cast onto the original: each of its columns must be one
    # the original holds.
    extra = [column for column in df_synth.columns if column not in df_orig.columns]
    if extra:
        raise KeyError(
            "%s %s of the synthetic table %s missing from the original table"
            % (
                "Column" if len(extra) == 1 else "Columns",
                ", ".join(repr(column) for column in extra),
                "is" if len(extra) == 1 else "are",
            )
        )
    if df_model is None:
        df_meta = MetaExtractor.extract(df_orig)
        df_model = ModelFactory()(df_meta)

    columns = [
        column
        for column, column_model in df_model.items()
        if isinstance(column_model, (DiscreteModel, ContinuousModel))
    ]
    for df, which in ((df_orig, "original"), (df_synth, "synthetic")):
        missing = [column for column in columns if column not in df.columns]
        if missing:
            raise KeyError(
                "Columns %s of the model are missing from the %s table"
                % (", ".join(repr(column) for column in missing), which)
            )
    dtypes = _shared_dtypes(df_synth, df_orig)
    df_orig = _cast(df_orig, dtypes)
    df_synth = _cast(df_synth, dtypes)

    rows = math.ceil(len(df_model) / cols)
    if figsize is None or figsize == ():
        figsize = (6 * cols + 2, 5 * rows + 2)

    fig = plt.figure(figsize=figsize)
    grid = GridSpec(
        nrows=rows,
        ncols=cols,
        figure=fig,
        left=0.05,
        bottom=0.05,
        right=0.95,
        top=0.95,
        wspace=0.2,
        hspace=0.3,
    )

    n = 0
    last_ax: Optional[Axes] = None
    for col, column_model in df_model.items():
        title = "col_" + str(n) if mask_cols else col
        if isinstance(column_model, DiscreteModel):
            ax = fig.add_subplot(grid[n // cols, n % cols])
            ax.set_title(title)
            if len(column_model.categories) == 0:
                plot_text_only("NaN", ax=ax)
            else:
                categorical_distribution_plot(df_orig[col], df_synth[col], sample_size, ax=ax)
        elif isinstance(column_model, ContinuousModel):
            ax = fig.add_subplot(grid[n // cols, n % cols])
            ax.set_title(title)
            continuous_distribution_plot(
                df_orig[col], df_synth[col], remove_outliers, sample_size, ax
            )
        else:
            continue
        legend = ax.get_legend()
        ax.set_xlabel("")
        n += 1
        if legend is not None:
            legend.remove()
        last_ax = ax

    if last_ax is not None:
        handles, labels = last_ax.get_legend_handles_labels()
        fig.legend(handles, labels, loc="upper left", prop={"size": 14})

    if pdf_stream:
        pdf_stream.savefig(fig)


# Label of the category that holds a column's missing values in a cross table.
MISSING_CATEGORY = "NaN"
# Tables with more rows or columns than this get a colour bar instead of a number per cell.
_MAX_ANNOTATED = 20


def _shares(counts: pd.DataFrame) -> np.ndarray:
    """The cells of a table of counts as shares of its rows; a signed table as it is."""
    values = counts.to_numpy(dtype=np.float64)
    if np.any(values < 0):
        return values
    total = np.nansum(values)
    return values / total if total > 0 else values


def plot_cross_table(
    counts: pd.DataFrame, title: str, ax: Optional[Axes] = None, limit: Optional[float] = None
) -> None:
    """Draw a cross table as a heat map on ``ax`` (the current axes when None).

    A table of counts is coloured by each cell's share of all its rows, on a linear scale from
    0 (the centre colour) to its largest share; a table with negative cells (a difference of
    two tables) is coloured by its values on a linear scale centred on 0. Small tables carry
    their values in the cells; larger ones get a colour bar instead. ``limit``, when given,
    is the share (or value) drawn in the strongest colour, so that tables drawn side by side
    share one scale.

    Raises:
        TypeError: ``title`` is not exactly a str.
    """
    check_arg("title", title, str)
    sns.set(style="white")
    cmap = sns.diverging_palette(220, 10, as_cmap=True)
    values = counts.to_numpy(dtype=np.float64)
    signed = bool(np.any(values < 0))
    shown = _shares(counts)
    if limit is None:
        limit = float(np.nanmax(np.abs(shown))) if shown.size else 0.0
    if not np.isfinite(limit) or limit <= 0:
        limit = 1.0
    # Linear, so cells of different shares differ visibly; symmetric, so 0 is the centre colour.
    norm = Normalize(vmin=-limit, vmax=limit, clip=True)

    annotate = max(values.shape) <= _MAX_ANNOTATED
    annot: Any = False
    fmt = "d"
    if annotate:
        if np.all(values == np.round(values)):
            annot = values.astype(np.int64)
        else:
            # Enough decimals for the largest value's two leading digits, no more.
            largest = float(np.nanmax(np.abs(values)))
            decimals = 2 - math.floor(math.log10(largest)) if largest > 0 else 0
            annot, fmt = values, ".%df" % max(decimals, 0)
    drawn = sns.heatmap(
        pd.DataFrame(shown, index=counts.index, columns=counts.columns),
        cmap=cmap,
        norm=norm,
        square=True,
        linewidths=0.5 if annotate else 0.0,
        cbar=not annotate,
        cbar_kws=None
        if annotate
        else {"label": "value" if signed else "share of rows", "shrink": 0.6},
        ax=ax,
        annot=annot,
        fmt=fmt,
        # Every label of a small table; of a large one about _MAX_ANNOTATED per axis.
        xticklabels=math.ceil(values.shape[1] / _MAX_ANNOTATED) if values.shape[1] else True,
        yticklabels=math.ceil(values.shape[0] / _MAX_ANNOTATED) if values.shape[0] else True,
    )
    colorbar = drawn.collections[0].colorbar
    if colorbar is not None and not signed:
        colorbar.ax.set_ylim(0.0, limit)  # shares are never negative
    if ax:
        first, second = ax.get_ylim()
        ax.set_ylim(first + 0.5, second - 0.5)
    if title:
        drawn.set_title(title)


def _categories(values: pd.Series) -> Tuple[np.ndarray, bool]:
    """The distinct present values in ascending order, and whether any value is missing."""
    present = np.asarray(values.dropna().unique())
    # Plain arrays, so that categorical, nullable and zoned columns sort like the others.
    present.sort()
    return present, bool(values.isna().any())


def _labels(categories: np.ndarray, missing: bool, name: str) -> pd.Index:
    labels = list(categories) + ([MISSING_CATEGORY] if missing else [])
    return pd.Index(labels, name=name, tupleize_cols=False)


def _codes(sr: pd.Series, categories: np.ndarray) -> np.ndarray:
    """The position of every value among ``categories``; missing values after the last."""
    codes = np.asarray(pd.Categorical(sr, categories=categories).codes, dtype=np.int64)
    codes[codes < 0] = len(categories)
    return codes


def _figure_size(figsize: Any) -> Tuple[float, float]:
    if isinstance(figsize, (str, bytes)) or not isinstance(figsize, Sequence):
        raise TypeError(
            ARG_TYPE_MESSAGE % ("figsize", "a sequence of two numbers", type(figsize).__name__)
        )
    if len(figsize) != 2:
        raise TypeError(
            "Argument 'figsize' must hold exactly two numbers (width, height), got %d"
            % len(figsize)
        )
    return _real("figsize", figsize[0]), _real("figsize", figsize[1])


def plot_cross_tables(
    df_test: pd.DataFrame,
    df_synth: pd.DataFrame,
    col_a: str,
    col_b: str,
    figsize: Union[Tuple[float, float], Sequence[float]] = (15, 11),
) -> None:
    """Draw the cross tables of ``col_a`` (rows) against ``col_b`` (columns) of the original
    and the generated table side by side, over the categories of both tables in sorted order;
    missing values form a last category of their own, labelled "NaN".

    The figure stays open and current.

    Raises:
        TypeError: ``figsize`` is not two real numbers, ``col_a`` or ``col_b`` not exactly a
            str, or the categories of a column cannot be ordered.
    """
    figsize = _figure_size(figsize)
    if type(col_a) is not str:
        raise arg_type_error("col_a", str, col_a)
    if type(col_b) is not str:
        raise arg_type_error("col_b", str, col_b)

    categories_a, missing_a = _categories(pd.concat((df_test[col_a], df_synth[col_a])))
    categories_b, missing_b = _categories(pd.concat((df_test[col_b], df_synth[col_b])))
    index = _labels(categories_a, missing_a, col_a)
    columns = _labels(categories_b, missing_b, col_b)

    _, (ax_test, ax_synth) = plt.subplots(1, 2, figsize=figsize, sharex=True, sharey=True)
    ax_test.get_figure().suptitle(col_a + ":" + col_b + " Cross Table")

    tables = []
    for df in (df_test, df_synth):
        # One count per pair of categories, missing values as a category of their own.
        pairs = _codes(df[col_a], categories_a) * len(columns) + _codes(df[col_b], categories_b)
        cells = np.bincount(pairs, minlength=len(index) * len(columns))
        tables.append(
            pd.DataFrame(cells.reshape(len(index), len(columns)), index=index, columns=columns)
        )
    # One scale for both tables: equal shares get equal colours.
    limit = max((float(np.max(_shares(t), initial=0.0)) for t in tables), default=0.0)
    panels = zip(tables, ("Original", "Synthetic"), (ax_test, ax_synth), strict=True)
    for counts, title, ax in panels:
        plot_cross_table(counts, title, ax=ax, limit=limit)

    for ax in (ax_test, ax_synth):
        ax.set_xlabel(col_b)
        ax.set_ylabel(col_a)
