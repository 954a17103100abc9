import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from matplotlib.colors import to_rgba  # noqa: E402

from vantelo.metadata.factory import MetaExtractor  # noqa: E402
from vantelo.testing.plotting import series  # noqa: E402
from vantelo.testing.plotting.series import (  # noqa: E402
    PlotType,
    ShareSetting,
    _plot_categorical,
    _plot_column,
    _plot_continuous,
    plot_calventh,
    plot_multi_index_dataframes,
    plot_row,
    plot_series,
    sequence_index_plot,
)
from vantelo.testing.plotting.style import COLOR_ORIG, COLOR_SYNTH  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture
def shown(monkeypatch):
    """Counts the calls of pyplot's show (under Agg it would only warn)."""
    calls = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: calls.append(plt.gcf()))
    return calls


@pytest.fixture
def ax():
    return plt.subplots()[1]


def panel_frame():
    """Entity "e1": categories a, a, b, a; entity "e2": a, None, None, b; plus a number."""
    return pd.DataFrame(
        {
            "id": ["e1"] * 4 + ["e2"] * 4,
            "t": [0, 1, 2, 3] * 2,
            "v": [1.0, 2.0, 3.0, 4.0, 4.0, 3.0, 2.5, 1.0],
            "c": ["a", "a", "b", "a", "a", None, None, "b"],
            "other": [np.nan, 1.0, np.nan, np.nan, 1.0, 1.0, 1.0, 1.0],
        }
    )


def indexed(df):
    return df.set_index(["id", "t"])


def bar_heights(ax):
    return {str(p.get_x() + p.get_width() / 2): p.get_height() for p in ax.patches}


class TestPlotColumn:
    @pytest.mark.parametrize("plot_type", [0, "CONTINUOUS", None, ShareSetting.NONE])
    def test_unknown_plot_type_is_refused_before_drawing(self, ax, plot_type):
        with pytest.raises(ValueError) as error:
            _plot_column(ax, indexed(panel_frame()), "e1", "v", plot_type)
        assert str(error.value) == (
            f"Unknown PlotType {plot_type}. PlotType has to be either "
            "PlotType.CONTINUOUS or PlotType.CATEGORICAL"
        )
        assert not ax.lines and not ax.patches

    def test_message_for_zero_reads_as_documented(self, ax):
        with pytest.raises(
            ValueError, match="^Unknown PlotType 0. PlotType has to be either "
        ) as e:
            _plot_column(ax, indexed(panel_frame()), "e1", "v", 0)
        assert str(e.value).endswith("PlotType.CONTINUOUS or PlotType.CATEGORICAL")

    def test_members_are_plain(self):
        assert str(PlotType.CONTINUOUS) == "PlotType.CONTINUOUS"
        assert PlotType.CONTINUOUS != 0
        assert [m.value for m in ShareSetting] == [0, 1, 2, 3]

    @pytest.mark.parametrize("plot_type", list(PlotType))
    def test_returns_what_the_drawing_returns(self, ax, plot_type):
        df = indexed(panel_frame())
        got = _plot_column(
            ax, df, "e1", "c" if plot_type is PlotType.CATEGORICAL else "v", plot_type
        )
        direct = (
            _plot_categorical(plt.subplots()[1], df, "e1", "c")
            if plot_type is PlotType.CATEGORICAL
            else _plot_continuous(plt.subplots()[1], df, "e1", "v")
        )
        pd.testing.assert_series_equal(got, direct)

    def test_continuous_line_is_labelled_with_the_entity_over_time(self, ax):
        df = indexed(panel_frame())
        got = _plot_continuous(ax, df, "e2", "v")
        (line,) = ax.lines
        assert line.get_label() == "e2"
        assert list(line.get_xdata()) == [0, 1, 2, 3]
        assert list(line.get_ydata()) == [4.0, 3.0, 2.5, 1.0]
        assert got.index.name == "t"

    def test_categorical_counts_rows_per_category(self, ax):
        got = _plot_categorical(ax, indexed(panel_frame()), "e1", "c")
        assert got.to_dict() == {"a": 3, "b": 1}
        assert got.index.name == "c"
        assert sorted(p.get_height() for p in ax.patches) == [1, 3]

    def test_missing_categories_count_as_null(self, ax):
        got = _plot_categorical(ax, indexed(panel_frame()), "e2", "c")
        assert got.to_dict() == {"Null": 2, "a": 1, "b": 1}

    def test_counts_do_not_need_other_columns(self, ax):
        # A panel of the plotted column alone: counting the other columns gave no count at all.
        df = indexed(panel_frame()[["id", "t", "c"]])
        got = _plot_categorical(ax, df, "e1", "c")
        assert got.to_dict() == {"a": 3, "b": 1}
        assert sorted(p.get_height() for p in ax.patches) == [1, 3]

    def test_categorical_dtype_with_missing_values(self, ax):
        df = panel_frame()
        df["c"] = df["c"].astype("category")
        got = _plot_categorical(ax, indexed(df), "e2", "c")
        assert got.to_dict() == {"Null": 2, "a": 1, "b": 1}

    def test_unknown_entity_fails_with_key_error(self, ax):
        with pytest.raises(KeyError):
            _plot_continuous(ax, indexed(panel_frame()), "nobody", "v")
        assert not ax.lines


class TestSequencePlots:
    def test_bands_for_b_a_b(self, ax):
        sequence_index_plot(pd.Series(["b", "a", "b"]), t=None, ax=ax)
        cmap = matplotlib.colormaps["YlGn"]
        bands = ax.collections
        assert len(bands) == 3
        colours = [tuple(band.get_facecolor()[0]) for band in bands]
        assert colours == [cmap(0.5), cmap(0.0), cmap(0.5)]
        for j, band in enumerate(bands):
            box = band.get_paths()[0].get_extents()
            assert (box.x0, box.x1, box.y0, box.y1) == (j, j + 1, 0, 2)
        assert not ax.get_yaxis().get_visible()

    def test_times_do_not_change_the_bands(self):
        x = pd.Series([3, 1, 1, 2], dtype="uint8")
        axes = plt.subplots(1, 2)[1]
        sequence_index_plot(x, [0, 1, 2, 3], axes[0])
        sequence_index_plot(x, [10, 20, 5, 7], axes[1])
        first = [tuple(b.get_facecolor()[0]) for b in axes[0].collections]
        second = [tuple(b.get_facecolor()[0]) for b in axes[1].collections]
        assert first == second

    def test_single_value_is_the_first_colour(self, ax):
        sequence_index_plot(np.array([7, 7]), None, ax, "viridis")
        assert {tuple(b.get_facecolor()[0]) for b in ax.collections} == {
            matplotlib.colormaps["viridis"](0.0)
        }

    @pytest.mark.parametrize("cmap_name", [None, 3])
    def test_colour_map_name_must_be_text(self, ax, cmap_name):
        with pytest.raises(TypeError, match="cmap_name"):
            sequence_index_plot(["a"], None, ax, cmap_name)
        assert not ax.collections

    def test_unknown_colour_map_fails_before_any_band(self, ax):
        with pytest.raises(KeyError):
            sequence_index_plot(["a", "b"], None, ax, "no-such-map")
        assert not ax.collections

    @pytest.mark.parametrize(
        "values, line",
        [
            (np.array([1, 2, 3]), True),
            (np.array([1.5, 2.0, 0.1]), True),
            (np.array([1, 2, 3], dtype="uint16"), False),
            (np.array([True, False, True]), False),
            (pd.Series(["x", "y", "x"]), False),
            (pd.Series(["x", "y", "x"], dtype="category"), False),
        ],
    )
    def test_plot_calventh_dispatches_by_kind(self, ax, values, line):
        plot_calventh(values, np.arange(3), ax)
        assert bool(ax.lines) is line
        if not line:
            assert len(ax.collections) == 3
            assert not ax.get_yaxis().get_visible()

    def test_plot_series_skips_values_that_are_no_numbers(self, ax):
        plot_series(pd.Series([1, "a", 3]), ax=ax, color="red", label="mine")
        (line,) = ax.lines
        assert list(line.get_xdata()) == [0, 2]
        assert list(line.get_ydata()) == [1, 3]
        assert line.get_label() == "mine"
        assert to_rgba(line.get_color()) == to_rgba("red")

    def test_plot_series_with_one_number_draws_nothing_on_the_current_axes(self):
        assert not plt.get_fignums()
        plot_series(pd.Series([1, "a"]))
        assert len(plt.get_fignums()) == 1
        assert not plt.gca().lines


def row_host(n_rows=1, row=0):
    """A row axes of an outer grid of ``n_rows`` rows."""
    fig = plt.figure()
    return fig.add_gridspec(n_rows, 1)[row, 0], fig


def make_row_axes(n_rows=1, row=0):
    spec, fig = row_host(n_rows, row)
    return fig.add_subplot(spec), fig


def cells_of(fig, host):
    return [a for a in fig.axes if a is not host]


class TestPlotRow:
    @pytest.mark.parametrize(
        "share, n_cells, titles",
        [
            (ShareSetting.NONE, 2, ["e1", "e2"]),
            (ShareSetting.PLOT, 1, [""]),
            (ShareSetting.X_AXIS, 2, ["e1", "e2"]),
            (ShareSetting.AXES, 2, ["e1", "e2"]),
        ],
    )
    def test_cells_and_titles_on_the_top_row(self, share, n_cells, titles):
        host, fig = make_row_axes(2, 0)
        plot_row([indexed(panel_frame())], "v", ["e1", "e2"], host, share, PlotType.CONTINUOUS)
        cells = cells_of(fig, host)
        assert len(cells) == n_cells
        assert [c.get_title() for c in cells] == titles
        assert sum(len(c.lines) for c in cells) == 2
        assert cells[0].texts[0].get_text() == "v"

    def test_lower_rows_have_empty_titles(self):
        host, fig = make_row_axes(2, 1)
        plot_row(
            indexed(panel_frame()), "v", ["e1", "e2"], host, ShareSetting.AXES, PlotType.CONTINUOUS
        )
        assert [c.get_title() for c in cells_of(fig, host)] == ["", ""]

    def test_plot_overlays_entities_with_a_legend(self):
        host, fig = make_row_axes()
        plot_row(
            indexed(panel_frame()), "v", ["e1", "e2"], host, ShareSetting.PLOT, PlotType.CONTINUOUS
        )
        (cell,) = cells_of(fig, host)
        assert [t.get_text() for t in cell.get_legend().get_texts()] == ["e1", "e2"]

    @pytest.mark.parametrize("share", list(ShareSetting))
    def test_categorical_rows_label_their_own_x_axis(self, share):
        host, fig = make_row_axes(2, 0)
        plot_row([indexed(panel_frame())], "c", ["e1", "e2"], host, share, PlotType.CATEGORICAL)
        cells = cells_of(fig, host)
        assert cells[0].texts[0].get_text() == "Count"
        for cell in cells:
            assert cell.get_xlabel() == "c"
            assert cell.xaxis.get_tick_params()["labelbottom"]
            assert cell.xaxis.get_majorticklabels()[0].get_rotation() == 90
            assert cell.get_legend() is None

    @pytest.mark.parametrize(
        "share, last_row, labelled",
        [
            (ShareSetting.NONE, False, True),
            (ShareSetting.X_AXIS, False, False),
            (ShareSetting.AXES, False, False),
            (ShareSetting.PLOT, False, False),
            (ShareSetting.AXES, True, True),
            (ShareSetting.X_AXIS, True, True),
        ],
    )
    def test_x_labels_of_a_continuous_row_above_the_bottom(self, share, last_row, labelled):
        host, fig = make_row_axes(2, 0)
        plot_row(
            indexed(panel_frame()), "v", ["e1", "e2"], host, share, PlotType.CONTINUOUS, last_row
        )
        for cell in cells_of(fig, host):
            assert cell.xaxis.get_tick_params()["labelbottom"] is labelled
            assert cell.get_xlabel() == ("t" if labelled else "")

    def test_bottom_row_gets_the_x_label(self):
        host, fig = make_row_axes(2, 1)
        plot_row(
            indexed(panel_frame()), "v", ["e1", "e2"], host, ShareSetting.AXES, PlotType.CONTINUOUS
        )
        assert [c.get_xlabel() for c in cells_of(fig, host)] == ["t", "t"]

    @pytest.mark.parametrize(
        "share, shared", [(ShareSetting.AXES, True), (ShareSetting.X_AXIS, False)]
    )
    def test_axes_share_the_y_axis_and_keep_left_labels(self, share, shared):
        host, fig = make_row_axes()
        df = indexed(panel_frame())
        df.loc[("e2", 0), "v"] = 100.0
        plot_row(df, "v", ["e1", "e2"], host, share, PlotType.CONTINUOUS)
        left, right = cells_of(fig, host)
        fig.canvas.draw()
        assert (left.get_ylim() == right.get_ylim()) is shared
        assert right.yaxis.get_tick_params()["labelleft"] is (not shared)

    @pytest.mark.parametrize("name", [None, 1, ["v"]])
    def test_name_must_be_text(self, name):
        host, fig = make_row_axes()
        with pytest.raises(TypeError, match="'name'"):
            plot_row(
                indexed(panel_frame()), name, ["e1"], host, ShareSetting.AXES, PlotType.CONTINUOUS
            )
        assert cells_of(fig, host) == []

    def test_empty_ids_draw_nothing(self):
        host, fig = make_row_axes()
        plot_row(indexed(panel_frame()), "v", [], host, ShareSetting.AXES, PlotType.CONTINUOUS)
        assert cells_of(fig, host) == []

    def test_single_entity_uses_the_only_cell(self):
        host, fig = make_row_axes()
        plot_row(indexed(panel_frame()), "v", ["e2"], host, ShareSetting.NONE, PlotType.CONTINUOUS)
        (cell,) = cells_of(fig, host)
        assert len(cell.lines) == 1

    def test_last_row_flag_follows_the_last_name(self, monkeypatch):
        seen = []
        monkeypatch.setattr(series, "plot_row", lambda *a, **k: seen.append((a[1], k["last_row"])))
        series.plot_continuous_calventh(None, ["a", "b", "a"], [], [1, 2, 3], ShareSetting.AXES)
        assert seen == [("a", True), ("b", False), ("a", True)]
        seen.clear()
        series.plot_continuous_calventh(None, ["a", "b", "c"], [], [1, 2], ShareSetting.AXES)
        assert [name for name, _ in seen] == ["a", "b"]


@pytest.fixture
def meta():
    df_meta = MetaExtractor.extract(panel_frame())
    df_meta.id_index = "id"
    df_meta.time_index = "t"
    return df_meta


def grid_rows(fig):
    """The row titles written on the figure: those of the outer grid, top to bottom, then
    those of each row's own grid."""
    return [t.get_text() for a in fig.axes for t in a.texts]


class TestMultiIndexGrid:
    def test_prints_both_lines_and_draws_every_column_and_entity(self, meta, shown, capsys):
        plot_multi_index_dataframes([panel_frame(), panel_frame()], meta)
        out = capsys.readouterr().out.splitlines()
        assert out == [
            "No columns to plot provided so plotting all 3 columns...",
            "No categories to plot provided so plotting all 2 categories...",
        ]
        assert len(shown) == 1
        fig = shown[0]
        # "other" holds one value, so its column model is discrete: it is drawn as bar counts
        # like "c". Continuous rows first, then the categorical ones.
        assert grid_rows(fig) == ["v", "c", "other", "v", "Count", "Count"]
        assert tuple(fig.get_size_inches()) == (10, 9)

    def test_given_lists_print_nothing(self, meta, shown, capsys):
        plot_multi_index_dataframes(panel_frame(), meta, ["c", "v"], ["e2"])
        assert capsys.readouterr().out == ""
        fig = shown[0]
        assert grid_rows(fig) == ["v", "c", "v", "Count"]

    def test_empty_lists_count_as_left_out(self, meta, shown, capsys):
        plot_multi_index_dataframes((panel_frame(),), meta, [], [])
        assert len(capsys.readouterr().out.splitlines()) == 2

    def test_figure_size_for_three_columns_and_four_entities(self, shown):
        df = pd.concat([panel_frame().assign(id=lambda d, k=k: d["id"] + str(k)) for k in (1, 2)])
        df_meta = MetaExtractor.extract(df)
        df_meta.id_index, df_meta.time_index = "id", "t"
        plot_multi_index_dataframes([df], df_meta, ["v", "c", "other"])
        assert tuple(shown[0].get_size_inches()) == (20, 9)

    def test_column_of_neither_family_still_counts_towards_the_height(self, shown):
        df = panel_frame().assign(when=pd.Timestamp("2021-01-01"))
        df_meta = MetaExtractor.extract(df)
        df_meta.id_index, df_meta.time_index = "id", "t"
        plot_multi_index_dataframes([df], df_meta, ["v", "when"], ["e1"])
        fig = shown[0]
        assert tuple(fig.get_size_inches()) == (5, 6)
        assert grid_rows(fig) == ["v", "v"]

    def test_given_axes_is_drawn_in(self, meta, shown):
        fig, host = plt.subplots(figsize=(7, 7))
        plot_multi_index_dataframes([panel_frame()], meta, ["v"], ["e1", "e2"], ax=host)
        assert plt.get_fignums() == [fig.number]
        assert tuple(fig.get_size_inches()) == (7, 7)
        assert shown == [fig]

    def test_default_entities_in_order_of_first_appearance(self, meta, shown):
        df = panel_frame().iloc[::-1]
        seen = []
        original = series.plot_continuous_calventh

        def record(dfs, names, ids, axes, share):
            seen.append(list(ids))
            original(dfs, names, ids, axes, share)

        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(series, "plot_continuous_calventh", record)
            plot_multi_index_dataframes([df], meta, ["v"])
        assert seen == [["e2", "e1"]]

    def test_frames_are_unchanged(self, meta, shown):
        df = panel_frame()
        before = df.copy()
        plot_multi_index_dataframes([df], meta)
        pd.testing.assert_frame_equal(df, before)

    def test_meta_without_columns(self, meta):
        meta.columns = None
        with pytest.raises(ValueError) as error:
            plot_multi_index_dataframes([panel_frame()], meta)
        assert str(error.value) == (
            "df_meta must have column values set but this df_meta does not: "
            "DataFrameMeta(name=df_meta)"
        )

    def test_meta_without_children(self):
        df_meta = MetaExtractor.extract(panel_frame())
        df_meta.id_index, df_meta.time_index = "id", "t"
        for name in list(df_meta.keys()):
            del df_meta[name]
        with pytest.raises(ValueError, match="^df_meta must have child values set but this"):
            plot_multi_index_dataframes([panel_frame()], df_meta)

    @pytest.mark.parametrize(
        "change",
        [
            lambda d: d.drop(columns="other"),
            lambda d: d.assign(extra=1),
            lambda d: d.set_index(["id", "t"]),
        ],
    )
    def test_frame_that_the_meta_does_not_fit(self, meta, change):
        frame = change(panel_frame())
        with pytest.raises(ValueError) as error:
            plot_multi_index_dataframes([panel_frame(), frame], meta)
        assert str(error.value) == (
            "Meta provided must apply to all dataframes provided. df_meta received had columns "
            f"{set(meta.columns)} whilst one dataframe had the following columns "
            f"{set(frame.columns)}."
        )
        assert not plt.get_fignums()

    def test_unknown_column(self, meta):
        with pytest.raises(ValueError) as error:
            plot_multi_index_dataframes([panel_frame()], meta, ["v", "nope"])
        assert str(error.value) == (
            "The following columns were specified that were not found in the df_meta: {'nope'}"
        )

    def test_entity_missing_from_a_later_panel(self, meta, capsys):
        later = panel_frame()
        later = later[later["id"] == "e1"]
        with pytest.raises(ValueError) as error:
            plot_multi_index_dataframes([panel_frame(), later], meta, ["v"])
        assert str(error.value) == (
            "The following columns were specified that were not found in the df: {'e2'}"
        )
        assert not plt.get_fignums()

    def test_no_frames_is_refused(self, meta):
        with pytest.raises(ValueError, match="At least one dataframe"):
            plot_multi_index_dataframes([], meta)


# ------------------------------------------------------------------------------------------------
# Readable panels: date ticks, bars of both panels, a legend naming them


def dated_panel(seed=0, entities=("e1", "e2", "e3"), n=60):
    """Daily rows of a few entities: a number, a whole number of few values and a category."""
    rng = np.random.default_rng(seed)
    return pd.concat(
        [
            pd.DataFrame(
                {
                    "id": entity,
                    "date": pd.date_range("2022-01-01", periods=n, freq="D"),
                    "value": np.cumsum(rng.normal(size=n)),
                    "count": rng.integers(0, 4, size=n),
                    "cat": rng.choice(["a", "b", "c"], size=n, p=[0.6, 0.3, 0.1]).astype(object),
                }
            )
            for entity in entities
        ],
        ignore_index=True,
    )


@pytest.fixture
def dated_meta():
    df_meta = MetaExtractor.extract(dated_panel())
    df_meta.id_index, df_meta.time_index = "id", "date"
    return df_meta


def overlapping_labels(ax):
    """Pairs of visible x tick labels of ``ax`` whose drawn boxes overlap."""
    renderer = ax.get_figure().canvas.get_renderer()
    boxes = [
        label.get_window_extent(renderer)
        for label in ax.get_xticklabels()
        if label.get_visible() and label.get_text()
    ]
    return [(a, b) for i, a in enumerate(boxes) for b in boxes[i + 1 :] if a.overlaps(b)]


def labelled_date_cells(fig):
    return [
        a
        for a in fig.axes
        if a.get_lines() and any(t.get_text() for t in a.get_xticklabels()) and a.get_visible()
    ]


def original_and_synthetic_bars(ax):
    orig = [p for p in ax.patches if to_rgba(p.get_facecolor()) == to_rgba(COLOR_ORIG)]
    synth = [p for p in ax.patches if to_rgba(p.get_facecolor()) == to_rgba(COLOR_SYNTH)]
    return orig, synth


def covered(inner, outer):
    """Whether bar ``outer`` hides bar ``inner`` entirely."""
    a, b = inner.get_bbox(), outer.get_bbox()
    return b.x0 <= a.x0 and a.x1 <= b.x1 and b.y0 <= a.y0 and a.y1 <= b.y1


class TestReadablePanels:
    def test_date_tick_labels_do_not_overlap(self, dated_meta, shown):
        plot_multi_index_dataframes(
            [dated_panel(), dated_panel(seed=1)], dated_meta, ["value"], ["e1", "e2", "e3"]
        )
        fig = shown[0]
        fig.canvas.draw()
        cells = labelled_date_cells(fig)
        assert len(cells) == 3
        for cell in cells:
            assert len([t for t in cell.get_xticklabels() if t.get_text()]) >= 2
            assert overlapping_labels(cell) == []

    @pytest.mark.parametrize("draw", ["plot_series", "sequence_line_plot"])
    def test_single_series_over_dates_has_readable_ticks(self, draw):
        fig, ax = plt.subplots(figsize=(4, 3))
        times = pd.date_range("2022-01-01", periods=90, freq="D")
        values = np.arange(90.0)
        if draw == "plot_series":
            plot_series(pd.Series(values, index=times), ax=ax)
        else:
            series.sequence_line_plot(values, times, ax)
        fig.canvas.draw()
        assert overlapping_labels(ax) == []

    def test_bars_of_both_panels_stand_side_by_side(self, dated_meta, shown):
        plot_multi_index_dataframes(
            [dated_panel(), dated_panel(seed=1)], dated_meta, ["cat"], ["e1", "e2"]
        )
        cells = [a for a in shown[0].axes if a.patches]
        assert len(cells) == 2
        for cell in cells:
            orig, synth = original_and_synthetic_bars(cell)
            assert len(orig) == len(synth) == 3
            assert all(o.get_height() > 0 for o in orig)
            assert not any(covered(o, s) for o in orig for s in synth)
            assert not any(covered(s, o) for o in orig for s in synth)

    def test_single_panel_bars_keep_their_place(self, ax):
        counts = _plot_categorical(ax, indexed(panel_frame()), "e1", "c")
        assert bar_heights(ax) == {"0.0": 3, "1.0": 1}
        assert counts.to_dict() == {"a": 3, "b": 1}

    def test_figure_legend_names_original_and_synthetic(self, dated_meta, shown):
        plot_multi_index_dataframes(
            [dated_panel(), dated_panel(seed=1)], dated_meta, ["value", "cat"], ["e1"]
        )
        (legend,) = shown[0].legends
        assert [t.get_text() for t in legend.get_texts()] == ["Original", "Synthetic"]

    def test_one_panel_needs_no_legend(self, dated_meta, shown):
        plot_multi_index_dataframes([dated_panel()], dated_meta, ["value"], ["e1"])
        assert shown[0].legends == []

    def test_category_row_title_stands_clear_of_count(self, dated_meta, shown):
        plot_multi_index_dataframes([dated_panel()], dated_meta, ["cat"], ["e1"])
        fig = shown[0]
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        boxes = {t.get_text(): t.get_window_extent(renderer) for a in fig.axes for t in a.texts}
        assert not boxes["cat"].overlaps(boxes["Count"])


class TestColumnRule:
    def test_whole_numbers_of_few_values_are_drawn_as_bars(self, dated_meta, shown):
        plot_multi_index_dataframes(
            [dated_panel(), dated_panel(seed=1)], dated_meta, ["value", "count"], ["e1"]
        )
        fig = shown[0]
        assert grid_rows(fig) == ["value", "count", "value", "Count"]
        count_cell = [a for a in fig.axes if a.get_xlabel() == "count"]
        assert len(count_cell) == 1
        assert count_cell[0].get_lines() == [] and len(count_cell[0].patches) == 8

    def test_given_models_decide_over_the_factory(self, dated_meta, shown):
        from vantelo.model.factory import ModelFactory

        models = ModelFactory()(dated_meta)
        categorical, continuous = series.split_column_models(models.children)
        assert "count" in categorical and "value" in continuous
        plot_multi_index_dataframes(
            [dated_panel()], dated_meta, ["value", "count"], ["e1"], df_model=models
        )
        assert grid_rows(shown[0]) == ["value", "count", "value", "Count"]
