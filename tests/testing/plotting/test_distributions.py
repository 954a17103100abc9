"""Column distribution plots, the distribution grid and the cross tables."""

import io
import logging

import matplotlib as mpl
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.backends.backend_pdf import PdfPages

from vantelo.metadata.factory import MetaExtractor
from vantelo.model.base import ContinuousModel, DiscreteModel
from vantelo.model.factory import ModelFactory
from vantelo.testing.plotting import distributions as dist
from vantelo.testing.plotting.style import COLOR_ORIG, COLOR_SYNTH


@pytest.fixture(autouse=True)
def _close_figures():
    mpl.rcdefaults()
    yield
    plt.close("all")
    mpl.rcdefaults()


@pytest.fixture
def kde_calls(monkeypatch):
    """Records the density drawings instead of drawing them."""
    calls = []

    def kdeplot(data, **kwargs):
        calls.append((data.copy(), kwargs))
        kwargs["ax"].plot([0, 1], [0, 1], label=kwargs["label"])

    monkeypatch.setattr(dist.sns, "kdeplot", kdeplot)
    return calls


class _Discrete(DiscreteModel):
    def __init__(self, categories):
        self._categories = categories

    @property
    def categories(self):
        return self._categories


class _Continuous(ContinuousModel):
    def __init__(self):
        pass


class _Neither:
    pass


# The stand-ins draw nothing themselves: only their class and categories matter here.
_Discrete.__abstractmethods__ = frozenset()
_Continuous.__abstractmethods__ = frozenset()


def legend_texts(legend):
    return [t.get_text() for t in legend.get_texts()] if legend is not None else None


def bar_heights(ax):
    """The counts of the filled bars of the original and of the generated sample, one per
    category in bar order (0 where a sample lacks the category)."""
    n_categories = round(ax.get_xlim()[1] + 0.5)
    heights = []
    for bars, offset in zip(ax.collections[:2], (0.4, 0.0), strict=True):
        counts = np.zeros(n_categories)
        for path in bars.get_paths():
            x, y = path.vertices[:, 0], path.vertices[:, 1]
            counts[round(x.min() + offset)] = y.max()
        heights.append(counts)
    return heights


def test_module_attributes():
    assert dist.logger.name == "vantelo.testing.plotting.distributions"
    assert type(dist.kolmogorov_smirnov_distance).__name__ == "KolmogorovSmirnovDistanceTest"


# ------------------------------------------------------------------------------------------------
# df_numpy_dtypes


def test_plain_frame_maps_to_own_dtypes_and_casts_unchanged():
    df = pd.DataFrame(
        {
            "i": [1, 2],
            "f": [1.5, np.nan],
            "o": ["a", None],
            "b": [True, False],
            "d": pd.to_datetime(["2020-01-01", "2021-01-01"]),
        }
    )
    dtypes = dist.df_numpy_dtypes(df)
    assert dtypes == {
        "i": "int64",
        "f": "float64",
        "o": "object",
        "b": "bool",
        "d": "datetime64[ns]",
    }
    assert list(dtypes) == list(df.columns)
    pd.testing.assert_frame_equal(df.astype(dtypes), df)


@pytest.mark.parametrize(
    "values, dtype, expected",
    [
        ([1, None, 3], "Int64", "float64"),
        ([1, 2, 3], "Int64", "int64"),
        ([1, 2, 3], "Int32", "int32"),
        ([1.5, None], "Float64", "float64"),
        (["a", None], "string", "object"),
    ],
)
def test_extension_dtypes_map_to_plain_names(values, dtype, expected):
    df = pd.DataFrame({"c": pd.array(values, dtype=dtype)})
    before = df.copy()
    assert dist.df_numpy_dtypes(df) == {"c": expected}
    pd.testing.assert_frame_equal(df, before)


def test_other_extension_dtype_is_refused():
    df = pd.DataFrame({"a": [1], "c": pd.to_datetime(["2020-01-01"]).tz_localize("UTC")})
    with pytest.raises(ValueError) as info:
        dist.df_numpy_dtypes(df)
    assert str(info.value) == "Cannot handle column c with dtype: datetime64[ns, UTC]"


# ------------------------------------------------------------------------------------------------
# plot_text_only


def test_text_goes_centred_on_current_axes():
    ax = plt.gca()
    assert dist.plot_text_only("NaN") is None
    (text,) = ax.texts
    assert text.get_text() == "NaN"
    assert text.get_position() == (0.5, 0.5)
    assert text.get_transform() == ax.transAxes
    assert (text.get_ha(), text.get_va()) == ("center", "center")


@pytest.mark.parametrize("text", [None, 1, type("S", (str,), {})("NaN")])
def test_text_must_be_exactly_a_string(text):
    ax = plt.gca()
    with pytest.raises(TypeError, match="text"):
        dist.plot_text_only(text, ax=ax)
    assert len(ax.texts) == 0


# ------------------------------------------------------------------------------------------------
# categorical_distribution_plot


def test_categorical_all_missing_draws_nothing():
    _, ax = plt.subplots()
    col = pd.Series([None, np.nan], name="c", dtype=object)
    assert dist.categorical_distribution_plot(col, pd.Series(["a"], name="c"), ax=ax) is None
    assert len(ax.collections) == 0 and ax.get_legend() is None


def test_categorical_samples_both_sets_to_the_same_size():
    _, ax = plt.subplots()
    col_test = pd.Series(list("abcde") * 10, name="c")
    col_synth = pd.Series(list("abcd") * 5000, name="c")
    dist.categorical_distribution_plot(col_test, col_synth, ax=ax)
    filled_orig, filled_synth = bar_heights(ax)
    assert filled_orig.sum() == 50 and filled_synth.sum() == 50


def test_categorical_labels_are_cut_and_rotated():
    _, ax = plt.subplots()
    long = "x" * 30
    col = pd.Series([long, "short", long], name="c")
    dist.categorical_distribution_plot(col, col.copy(), ax=ax)
    labels = ax.get_xticklabels()
    # Bars come in the order of the shuffled sample.
    assert sorted(t.get_text() for t in labels) == ["short", "x" * 25]
    assert all(t.get_rotation() == 15 and t.get_ha() == "right" for t in labels)


def test_categorical_draws_both_colours_and_a_legend_of_two():
    _, ax = plt.subplots()
    col = pd.Series(["a", "b", "b"], name="c")
    dist.categorical_distribution_plot(col, col.copy(), ax=ax)
    assert legend_texts(ax.get_legend()) == ["orig", "synth"]
    # The outline pass draws every bar again, unfilled, with an edge in the data set's full
    # colour.
    filled, outlines = ax.collections[:2], ax.collections[2:]
    edges = [mpl.colors.to_hex(c.get_edgecolor()[0], keep_alpha=True) for c in outlines]
    assert edges == [COLOR_ORIG.lower() + "ff", COLOR_SYNTH.lower() + "ff"]
    assert all(c.get_facecolor().size == 0 or c.get_facecolor()[0][3] == 0 for c in outlines)
    assert [c.get_alpha() for c in filled] == [0.7, 0.7]
    assert [len(c.get_paths()) for c in ax.collections] == [2, 2, 2, 2]


def test_y_ticks_are_styled():
    _, ax = plt.subplots()
    col = pd.Series(["a", "b", "b"], name="c")
    dist.categorical_distribution_plot(col, col.copy(), ax=ax)
    tick = ax.yaxis.get_major_ticks()[0]
    assert tick.tick1line.get_markersize() == 3
    assert mpl.colors.to_hex(tick.tick1line.get_color()) == "#d7e0fe"


def _draw_categorical(ax):
    col = pd.Series(["a", "b", "b"], name="c")
    dist.categorical_distribution_plot(col, col.copy(), ax=ax)


def _draw_continuous(ax):
    col = pd.Series(np.linspace(0, 1, 20), name="x")
    dist.continuous_distribution_plot(col, col.copy(), ax=ax)


@pytest.mark.parametrize("draw", [_draw_categorical, _draw_continuous])
def test_legend_goes_on_the_axes_drawn_on(draw):
    _, (ax_given, ax_current) = plt.subplots(1, 2)
    plt.sca(ax_current)
    draw(ax_given)
    assert legend_texts(ax_given.get_legend()) == ["orig", "synth"]
    assert ax_current.get_legend() is None


# ------------------------------------------------------------------------------------------------
# continuous_distribution_plot


@pytest.mark.parametrize(
    "remove_outliers, kept_orig, kept_synth",
    [
        (0.02, (1.0, 99.0), [50.0, 60.0]),
        (0.0, (0.0, 100.0), [0.0, 50.0, 60.0, 99.5, 100.0]),
    ],
)
def test_outlier_range_filters_both_columns(kde_calls, remove_outliers, kept_orig, kept_synth):
    col_test = pd.Series(np.arange(101, dtype=float), name="x")
    col_synth = pd.Series([-5.0, 0.0, 50.0, 60.0, 99.5, 100.0, 200.0], name="x")
    dist.continuous_distribution_plot(col_test, col_synth, remove_outliers, ax=plt.gca())
    (orig, orig_kw), (synth, synth_kw) = kde_calls
    assert (orig.min(), orig.max()) == kept_orig
    assert sorted(synth) == kept_synth
    assert tuple(orig_kw["clip"]) == kept_orig and tuple(synth_kw["clip"]) == kept_orig
    assert (orig_kw["label"], synth_kw["label"]) == ("orig", "synth")
    assert (orig_kw["color"], synth_kw["color"]) == (COLOR_ORIG, COLOR_SYNTH)
    assert orig_kw["fill"] is True and orig_kw["alpha"] == 0.5 and orig_kw["lw"] == 1


def test_coinciding_percentiles_use_the_full_range(kde_calls):
    col_test = pd.Series([5.0] * 95 + [1.0, 2.0, 8.0, 9.0, 10.0], name="x")
    col_synth = pd.Series([0.5, 1.0, 10.0, 11.0], name="x")
    dist.continuous_distribution_plot(col_test, col_synth, 0.9, ax=plt.gca())
    (orig, kw), (synth, _) = kde_calls
    assert len(orig) == 100
    assert tuple(kw["clip"]) == (1.0, 10.0)
    assert sorted(synth) == [1.0, 10.0]


def test_constant_original_gets_no_clip(kde_calls):
    col_test = pd.Series([3.0] * 10, name="x")
    col_synth = pd.Series([1.0, 3.0, 3.0, 4.0], name="x")
    dist.continuous_distribution_plot(col_test, col_synth, ax=plt.gca())
    (_, orig_kw), (synth, synth_kw) = kde_calls
    assert "clip" not in orig_kw and "clip" not in synth_kw
    assert list(synth) == [3.0, 3.0]


def test_unreadable_text_draws_nothing(kde_calls):
    ax = plt.gca()
    col = pd.Series(["a", "b"], name="x")
    assert dist.continuous_distribution_plot(col, pd.Series([1.0], name="x"), ax=ax) is None
    assert kde_calls == [] and ax.get_legend() is None


@pytest.mark.parametrize(
    "texts, expected",
    [
        (["1,234.5", "12.5", "."], [12.5, 1234.5]),  # numbers written with thousands separators
        (["0,5", "12,25"], [0.5, 12.25]),  # a decimal comma
    ],
)
def test_numbers_written_as_text_are_read_in_their_form(kde_calls, texts, expected):
    col = pd.Series(texts, name="x", dtype=object)
    dist.continuous_distribution_plot(col, col, ax=plt.gca())
    (orig, _), (synth, _) = kde_calls
    assert sorted(orig) == sorted(synth) == expected


def test_dates_against_date_texts():
    ax = plt.gca()
    col_test = pd.Series(pd.date_range("2020-01-01", periods=60, freq="D"), name="d")
    texts = [str(d.date()) for d in pd.date_range("2020-01-10", periods=20, freq="D")]
    col_synth = pd.Series([*texts, "not a date"], name="d")
    dist.continuous_distribution_plot(col_test, col_synth, ax=ax)
    assert len(ax.collections) == 2
    labels = ax.get_xticklabels()
    assert labels and all(t.get_rotation() == 45 and t.get_ha() == "right" for t in labels)
    assert legend_texts(ax.get_legend()) == ["orig", "synth"]


def test_dates_pass_no_clip(kde_calls):
    col = pd.Series(pd.date_range("2020-01-01", periods=30, freq="D"), name="d")
    dist.continuous_distribution_plot(col, col.copy(), 0.1, ax=plt.gca())
    (orig, kw), _ = kde_calls
    assert "clip" not in kw
    assert orig.min() >= pd.Timestamp("2020-01-02") and orig.max() <= pd.Timestamp("2020-01-29")


@pytest.mark.filterwarnings("ignore:No artists with labels")
def test_density_failure_is_logged_once(monkeypatch, caplog):
    def failing(data, **kwargs):
        raise RuntimeError("boom")

    monkeypatch.setattr(dist.sns, "kdeplot", failing)
    ax = plt.gca()
    col = pd.Series(np.linspace(0, 1, 10), name="x")
    with caplog.at_level(logging.ERROR, logger=dist.logger.name):
        assert dist.continuous_distribution_plot(col, col.copy(), ax=ax) is None
    assert [r.getMessage() for r in caplog.records] == ["Column x cant be shown :: boom"]
    assert ax.yaxis.get_major_ticks()[0].tick1line.get_markersize() == 3


@pytest.mark.parametrize("remove_outliers", ["0.1", None, True, [0.1]])
def test_remove_outliers_must_be_a_real_number(remove_outliers):
    ax = plt.gca()
    col = pd.Series([1.0, 2.0], name="x")
    with pytest.raises(TypeError, match="remove_outliers"):
        dist.continuous_distribution_plot(col, col, remove_outliers, ax=ax)
    assert len(ax.collections) == 0


@pytest.mark.parametrize("remove_outliers", [1.5, -0.1, 2.5, 3])
def test_remove_outliers_outside_unit_range_is_refused_before_styling(remove_outliers):
    ax = plt.gca()
    style_before = dict(mpl.rcParams)
    col = pd.Series(np.linspace(0, 1, 20), name="x")
    with pytest.raises(ValueError, match="remove_outliers"):
        dist.continuous_distribution_plot(col, col.copy(), remove_outliers, ax=ax)
    assert dict(mpl.rcParams) == style_before
    assert len(ax.collections) == 0 and ax.get_legend() is None


def test_sample_size_bounds_each_column(kde_calls):
    col_test = pd.Series(np.arange(1000, dtype=float), name="x")
    col_synth = pd.Series(np.arange(30, dtype=float), name="x")
    dist.continuous_distribution_plot(col_test, col_synth, 0.0, 100, plt.gca())
    (orig, _), (synth, _) = kde_calls
    assert len(orig) == 100
    assert len(synth) <= 30


# ------------------------------------------------------------------------------------------------
# show_distributions


@pytest.fixture
def five_columns():
    rng = np.random.default_rng(1)
    df = pd.DataFrame(
        {
            "c1": rng.choice(list("ab"), 60),
            "x1": rng.normal(size=60),
            "c2": rng.choice(list("xyz"), 60),
            "x2": rng.normal(size=60),
            "c3": rng.choice(list("pq"), 60),
        }
    )
    model = {
        "c1": _Discrete(["a", "b"]),
        "x1": _Continuous(),
        "c2": _Discrete(["x", "y", "z"]),
        "x2": _Continuous(),
        "c3": _Discrete(["p", "q"]),
    }
    return df, model


def cell(ax):
    spec = ax.get_subplotspec()
    return spec.rowspan.start, spec.colspan.start


def test_grid_of_five_columns(five_columns):
    df, model = five_columns
    assert dist.show_distributions(df, df.sample(frac=1.0), model) is None
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (14.0, 17.0)
    assert [cell(ax) for ax in fig.axes] == [(0, 0), (0, 1), (1, 0), (1, 1), (2, 0)]
    assert [ax.get_title() for ax in fig.axes] == list(model)
    assert all(ax.get_legend() is None and ax.get_xlabel() == "" for ax in fig.axes)
    (legend,) = fig.legends
    assert legend_texts(legend) == ["orig", "synth"]
    assert legend._loc == mpl.legend.Legend.codes["upper left"]
    assert legend.get_texts()[0].get_fontsize() == 14


@pytest.mark.parametrize("mask_cols, titles", [(True, ["col_0", "col_1"]), (False, ["a", "c"])])
def test_columns_without_panel_leave_no_gap(mask_cols, titles):
    df = pd.DataFrame({"a": ["u", "v"], "b": [1, 2], "c": [1.0, 2.0]})
    model = {"a": _Discrete(["u", "v"]), "b": _Neither(), "c": _Continuous()}
    dist.show_distributions(df, df, model, mask_cols=mask_cols)
    fig = plt.gcf()
    assert [cell(ax) for ax in fig.axes] == [(0, 0), (0, 1)]
    assert fig.axes[0].get_subplotspec().get_gridspec().get_geometry() == (2, 2)
    assert tuple(fig.get_size_inches()) == (14.0, 12.0)
    assert [ax.get_title() for ax in fig.axes] == titles


def test_discrete_without_categories_gets_nan_text():
    df = pd.DataFrame({"a": ["u", "v"]})
    dist.show_distributions(df, df, {"a": _Discrete([])})
    fig = plt.gcf()
    (ax,) = fig.axes
    assert [t.get_text() for t in ax.texts] == ["NaN"]
    assert ax.get_legend() is None
    assert legend_texts(fig.legends[0]) == []


def test_discrete_test_comes_first():
    class Both(_Discrete, ContinuousModel):
        pass

    Both.__abstractmethods__ = frozenset()

    df = pd.DataFrame({"a": ["u", "v", "v"]})
    dist.show_distributions(df, df, {"a": Both(["u", "v"])})
    (ax,) = plt.gcf().axes
    assert len(ax.collections) == 4


@pytest.mark.parametrize(
    "figsize, expected", [((8.0, 6.0), (8.0, 6.0)), ((), (8.0, 7.0)), (None, (8.0, 7.0))]
)
def test_figure_size(figsize, expected):
    df = pd.DataFrame({"a": ["u", "v"]})
    dist.show_distributions(df, df, {"a": _Discrete(["u", "v"])}, figsize=figsize, cols=1)
    assert tuple(plt.gcf().get_size_inches()) == expected


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"figsize": [8.0, 6.0]}, "figsize"),
        ({"cols": 2.0}, "cols"),
        ({"cols": True}, "cols"),
        ({"sample_size": "10"}, "sample_size"),
        ({"remove_outliers": "0.1"}, "remove_outliers"),
    ],
)
def test_grid_type_errors_come_first(kwargs, name):
    df = pd.DataFrame({"a": ["u", "v"]})
    with pytest.raises(TypeError, match=name):
        dist.show_distributions(df, df, {"a": _Discrete(["u", "v"])}, **kwargs)
    assert plt.get_fignums() == []


@pytest.mark.parametrize(
    "kwargs, name",
    [({"cols": 0}, "cols"), ({"sample_size": 0}, "sample_size"), ({"remove_outliers": 1.5}, "")],
)
def test_grid_value_errors_come_first(kwargs, name):
    df = pd.DataFrame({"a": ["u", "v"]})
    with pytest.raises(ValueError, match=name or "remove_outliers"):
        dist.show_distributions(df, df, {"a": _Discrete(["u", "v"])}, **kwargs)
    assert plt.get_fignums() == []


@pytest.fixture
def seen_columns(monkeypatch):
    """The columns handed to the column plots."""
    seen = {}

    def record(col_test, col_synth, *args, **kwargs):
        seen[col_test.name] = (col_test.copy(), col_synth.copy())

    monkeypatch.setattr(dist, "categorical_distribution_plot", record)
    monkeypatch.setattr(dist, "continuous_distribution_plot", record)
    return seen


def test_nullable_integer_with_missing_makes_both_float(seen_columns):
    df_orig = pd.DataFrame({"x": [1, 2, 3]})
    df_synth = pd.DataFrame({"x": pd.array([1, None, 3], dtype="Int64")})
    dist.show_distributions(df_orig, df_synth, {"x": _Continuous()})
    orig, synth = seen_columns["x"]
    assert orig.dtype == "float64" and synth.dtype == "float64"
    assert df_orig["x"].dtype == "int64" and df_synth["x"].dtype == "Int64"


def test_integer_synth_onto_original_with_missing_values(seen_columns):
    df_orig = pd.DataFrame({"x": [1.0, np.nan, 3.0], "b": [True, None, False]})
    df_synth = pd.DataFrame({"x": [1, 2, 3], "b": [True, True, False]})
    before = df_orig.copy()
    dist.show_distributions(df_orig, df_synth, {"x": _Continuous(), "b": _Discrete([True])})
    orig, synth = seen_columns["x"]
    assert orig.dtype == synth.dtype == "float64"
    assert orig.isna().sum() == 1
    orig_b, _ = seen_columns["b"]
    assert orig_b.isna().sum() == 1 and orig_b.dropna().tolist() == [True, False]
    pd.testing.assert_frame_equal(df_orig, before)


def test_model_order_decides_panels():
    df = pd.DataFrame({"a": ["u", "v"], "c": [1.0, 2.0]})
    dist.show_distributions(df, df, {"c": _Continuous(), "a": _Discrete(["u", "v"])})
    assert [ax.get_title() for ax in plt.gcf().axes] == ["c", "a"]


def test_pdf_gets_one_page(five_columns):
    df, model = five_columns
    buffer = io.BytesIO()
    with PdfPages(buffer) as pdf:
        dist.show_distributions(df, df, model, pdf_stream=pdf)
        assert pdf.get_pagecount() == 1
    assert buffer.getvalue().startswith(b"%PDF")


def test_model_built_from_original_when_none():
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"x": rng.normal(size=80), "c": rng.choice(list("abc"), 80)})
    before = df.copy()
    dist.show_distributions(df, df.sample(frac=1.0, random_state=0))
    model = ModelFactory()(MetaExtractor.extract(df))
    assert [ax.get_title() for ax in plt.gcf().axes] == list(model)
    pd.testing.assert_frame_equal(df, before)


# ------------------------------------------------------------------------------------------------
# Cross tables


def test_cross_tables_share_sorted_categories_with_zero_rows():
    df_test = pd.DataFrame({"a": ["b", "a", "b"], "n": [3, 1, 2]})
    df_synth = pd.DataFrame({"a": ["c", "a", "a"], "n": [2, 10, 1]})
    dist.plot_cross_tables(df_test, df_synth, "a", "n")
    fig = plt.gcf()
    left, right = fig.axes
    assert tuple(fig.get_size_inches()) == (15.0, 11.0)
    assert (left.get_title(), right.get_title()) == ("Original", "Synthetic")
    assert [t.get_text() for t in left.get_yticklabels()] == ["a", "b", "c"]
    for ax in (left, right):
        assert [t.get_text() for t in ax.get_xticklabels()] == ["1", "2", "3", "10"]
        assert (ax.get_xlabel(), ax.get_ylabel()) == ("n", "a")
    counts = [t.get_text() for t in left.texts]
    # Rows a, b, c against columns 1, 2, 3, 10; the "c" row of the original holds zeros.
    assert counts == ["1", "0", "0", "0", "0", "1", "1", "0", "0", "0", "0", "0"]


def test_cross_table_adjusts_given_axes_limits():
    _, ax = plt.subplots()
    counts = pd.DataFrame([[1, 2], [3, 4], [5, 6], [7, 8], [9, 0]])
    dist.plot_cross_table(counts, "", ax)
    assert ax.get_ylim() == (5.5, -0.5)
    assert ax.get_title() == ""


def test_cross_table_without_axes_keeps_heatmap_limits():
    counts = pd.DataFrame([[1, 2], [3, 40]])
    dist.plot_cross_table(counts, "t")
    ax = plt.gca()
    assert ax.get_ylim() == (2.0, 0.0)
    assert ax.get_title() == "t"
    mesh = ax.collections[0]
    colours = mesh.get_facecolors()
    assert len(colours) == 4  # every cell drawn, no colour bar axes
    assert len(plt.gcf().axes) == 1


@pytest.mark.parametrize("title", [None, 3])
def test_cross_table_title_must_be_a_string(title):
    with pytest.raises(TypeError, match="title"):
        dist.plot_cross_table(pd.DataFrame([[1]]), title)


@pytest.mark.parametrize(
    "args, name",
    [
        (("a", "a", [1, 2, 3]), "figsize"),
        (("a", "a", "ab"), "figsize"),
        ((1, "a", (15, 11)), "col_a"),
        (("a", None, (15, 11)), "col_b"),
    ],
)
def test_cross_tables_argument_types(args, name):
    df = pd.DataFrame({"a": ["x"], 1: ["y"]})
    with pytest.raises(TypeError, match=name):
        dist.plot_cross_tables(df, df, args[0], args[1], args[2])
    assert plt.get_fignums() == []


def test_cross_tables_accept_a_list_figure_size():
    df = pd.DataFrame({"a": ["x", "y"]})
    dist.plot_cross_tables(df, df, "a", "a", [6, 4])
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (6.0, 4.0)
    left, _ = fig.axes
    assert [t.get_text() for t in left.texts] == ["1", "0", "0", "1"]


def cell_colours(ax):
    """The face colour (RGB) of every cell of a heat map, row by row."""
    return ax.collections[0].get_facecolors()[:, :3]


def colour_distance(first, second):
    return float(np.linalg.norm(np.asarray(first) - np.asarray(second)))


def test_cells_of_different_shares_differ_visibly():
    """3000 rows over 4 x 3 categories: cells of 2 % and 20 % of the rows must not look alike."""
    rng = np.random.default_rng(7)
    n = 3000
    df = pd.DataFrame(
        {
            "region": rng.choice(["north", "south", "east", "west"], n, p=[0.4, 0.3, 0.2, 0.1]),
            "cars": rng.choice([0, 1, 2], n, p=[0.5, 0.3, 0.2]),
        }
    )
    dist.plot_cross_tables(df, df, "region", "cars")
    left, _ = plt.gcf().axes
    counts = np.array([int(t.get_text()) for t in left.texts])
    colours = cell_colours(left)
    small, large = int(np.argmin(counts)), int(np.argmax(counts))
    middle = int(np.argmin(np.abs(counts - counts[large] / 2)))
    assert counts[small] < counts[middle] < counts[large]
    assert colour_distance(colours[small], colours[large]) > 0.5
    assert colour_distance(colours[middle], colours[large]) > 0.2
    assert colour_distance(colours[small], colours[middle]) > 0.2


def test_both_tables_share_one_scale():
    """Equal shares get equal colours in the two panels, though each table's largest differs."""
    orig = pd.DataFrame({"a": ["x"] * 6 + ["y"] * 4, "b": ["u"] * 10})
    synth = pd.DataFrame({"a": ["x"] * 4 + ["y"] * 6, "b": ["u"] * 10})
    dist.plot_cross_tables(orig, synth, "a", "b")
    left, right = plt.gcf().axes[:2]
    assert left.collections[0].norm.vmax == right.collections[0].norm.vmax == 0.6
    # x holds 0.4 of the generated rows and y 0.4 of the original ones: one colour
    assert np.allclose(cell_colours(left)[1], cell_colours(right)[0])


def test_count_table_is_coloured_by_share_with_zero_at_the_centre():
    counts = pd.DataFrame([[0, 10], [30, 60]])
    _, ax = plt.subplots()
    dist.plot_cross_table(counts, "t", ax)
    mesh = ax.collections[0]
    assert np.allclose(mesh.get_array().ravel(), [0.0, 0.1, 0.3, 0.6])
    assert (mesh.norm.vmin, mesh.norm.vmax) == (-0.6, 0.6)
    cmap = mesh.get_cmap()
    assert np.allclose(cell_colours(ax)[0], cmap(0.5)[:3])  # 0: the centre colour
    assert np.allclose(cell_colours(ax)[3], cmap(1.0)[:3])  # the largest share: the end colour
    assert [t.get_text() for t in ax.texts] == ["0", "10", "30", "60"]


def test_difference_table_keeps_zero_at_the_centre():
    diff = pd.DataFrame([[0.0, -0.2], [0.05, 0.1]])
    _, ax = plt.subplots()
    dist.plot_cross_table(diff, "Synthetic - Original", ax)
    mesh = ax.collections[0]
    assert (mesh.norm.vmin, mesh.norm.vmax) == (-0.2, 0.2)
    cmap = mesh.get_cmap()
    colours = cell_colours(ax)
    assert np.allclose(colours[0], cmap(0.5)[:3])
    assert np.allclose(colours[1], cmap(0.0)[:3])  # the most negative cell: the low end
    assert colour_distance(colours[2], colours[3]) > 0.05
    assert [t.get_text() for t in ax.texts] == ["0.000", "-0.200", "0.050", "0.100"]


@pytest.mark.parametrize(
    "values, labels, missing_row",
    [
        (["b", None, "a", np.nan], ["a", "b", "NaN"], [0, 2]),
        (pd.array([3, pd.NA, 1, pd.NA], dtype="Int64"), ["1", "3", "NaN"], [0, 2]),
        ([2.5, np.nan, 1.5, 2.5], ["1.5", "2.5", "NaN"], [0, 1]),
    ],
)
def test_missing_values_are_a_category_of_their_own(values, labels, missing_row):
    df = pd.DataFrame({"a": values, "b": ["x", "y", "x", "y"]})
    dist.plot_cross_tables(df, df, "a", "b")
    left, right = plt.gcf().axes
    assert [t.get_text() for t in left.get_yticklabels()] == labels
    for ax in (left, right):
        rows = np.array([int(t.get_text()) for t in ax.texts]).reshape(len(labels), 2)
        assert rows.sum() == 4 and list(rows[-1]) == missing_row


def test_missing_values_only_in_the_generated_table():
    df_test = pd.DataFrame({"a": ["x", "y"], "b": [1, 2]})
    df_synth = pd.DataFrame({"a": ["x", None], "b": [1, 2]})
    dist.plot_cross_tables(df_test, df_synth, "a", "b")
    left, right = plt.gcf().axes
    assert [t.get_text() for t in left.get_yticklabels()] == ["x", "y", "NaN"]
    assert [t.get_text() for t in left.texts] == ["1", "0", "0", "1", "0", "0"]
    assert [t.get_text() for t in right.texts] == ["1", "0", "0", "0", "0", "1"]


def test_large_cross_table_gets_a_colour_bar_instead_of_cell_texts():
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"a": rng.integers(0, 40, 2000), "b": rng.integers(0, 40, 2000)})
    dist.plot_cross_tables(df, df, "a", "b")
    heat_maps = [ax for ax in plt.gcf().axes if ax.get_title() in ("Original", "Synthetic")]
    assert len(heat_maps) == 2
    assert all(len(ax.texts) == 0 for ax in heat_maps)
    assert len(plt.gcf().axes) == 4  # one colour bar per heat map


# ------------------------------------------------------------------------------------------------
# End to end


@pytest.mark.slow
def test_example_table_against_generated_rows_on_one_pdf_page():
    from vantelo import MetaExtractor, TessaroSynthesizer
    from vantelo.util.pendrick import get_pendrick

    df_orig = get_pendrick()
    before = df_orig.copy()
    synth = TessaroSynthesizer(df_meta=MetaExtractor.extract(df_orig))
    synth.learn(df_orig, num_iterations=10, verbose=0)
    df_synth = synth.synthesize(num_rows=200)
    synth_before = df_synth.copy()

    buffer = io.BytesIO()
    with PdfPages(buffer) as pdf:
        dist.show_distributions(df_orig, df_synth, pdf_stream=pdf)
        assert pdf.get_pagecount() == 1
    fig = plt.gcf()
    assert [ax.get_title() for ax in fig.axes] == list(df_orig.columns)
    assert legend_texts(fig.legends[0]) == ["orig", "synth"]
    assert all(ax.get_legend() is None for ax in fig.axes)
    pd.testing.assert_frame_equal(df_orig, before)
    pd.testing.assert_frame_equal(df_synth, synth_before)


@pytest.mark.parametrize(
    "values",
    [
        pd.Categorical(["y", "x", "y"]),
        pd.array([3, 1, 3], dtype="Int64"),
        pd.to_datetime(["2021-01-02", "2021-01-01", "2021-01-02"]).tz_localize("UTC"),
    ],
)
def test_cross_tables_of_extension_columns(values):
    df = pd.DataFrame({"a": values})
    dist.plot_cross_tables(df, df, "a", "a")
    left, right = plt.gcf().axes
    assert [t.get_text() for t in left.texts] == ["1", "0", "0", "2"]
