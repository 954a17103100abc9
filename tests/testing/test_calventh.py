import matplotlib

matplotlib.use("Agg")

import types  # noqa: E402
import warnings  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from vantelo import QuennetSynthesizer  # noqa: E402
from vantelo.config import DeepStateConfig  # noqa: E402
from vantelo.testing import Assessor, calventh  # noqa: E402
from vantelo.testing.calventh import QuennetAssessor  # noqa: E402

scaled_correlation = QuennetAssessor.scaled_correlation


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture
def shown(monkeypatch):
    calls = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: calls.append(plt.gcf()))
    return calls


def panel(entities=(0, 1, 2), n=40, seed=0):
    """Entities over ``n`` days: a number, a whole number and a category."""
    rng = np.random.default_rng(seed)
    frames = []
    for entity in entities:
        frames.append(
            pd.DataFrame(
                {
                    "id": entity,
                    "date": pd.date_range("2022-01-01", periods=n, freq="D"),
                    "value": np.cumsum(rng.normal(size=n)),
                    "count": rng.integers(0, 9, size=n),
                    "cat": rng.choice(["a", "b"], size=n).astype(object),
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


def tiny_config():
    return DeepStateConfig(
        batch_size=2, max_time_steps=4, capacity=4, latent_size=3, id_capacity=4, num_id_layers=1
    )


@pytest.fixture(scope="module")
def synth():
    return QuennetSynthesizer(
        panel(), "id", "date", event_cols=["value", "count", "cat"], config=tiny_config()
    )


@pytest.fixture
def frames():
    orig = panel()
    generated = panel(seed=1)
    return orig, generated


# ------------------------------------------------------------------------------------------------
# Construction


class TestConstruction:
    def test_attributes(self, synth, frames):
        orig, generated = frames
        assessor = QuennetAssessor(synth, orig, generated)
        assert isinstance(assessor, Assessor)
        assert (assessor.id_idx, assessor.time_idx) == ("id", "date")
        assert assessor.df_meta is synth.df_meta
        assert (synth.df_meta.id_index, synth.df_meta.time_index) == ("id", "date")
        assert assessor.df_orig.index.names == ["id", "date"]
        assert list(assessor.df_orig.columns) == ["value", "count", "cat"]
        assert assessor.categorical == ["cat"]
        assert assessor.continuous == ["value", "count"]
        assert assessor.identifiers.equals(pd.Index([0, 1, 2], name="id"))
        assert assessor.identifiers.name == "id"

    def test_caller_frames_stay_unchanged(self, synth, frames):
        orig, generated = frames
        orig.loc[3, "count"] = np.nan
        before = orig.copy(), generated.copy()
        QuennetAssessor(synth, orig, generated)
        pd.testing.assert_frame_equal(orig, before[0])
        pd.testing.assert_frame_equal(generated, before[1])

    def test_default_identifiers_are_shared_in_order_of_first_appearance(self, synth):
        orig = panel(entities=(5, 2, 9, 4))
        generated = panel(entities=(4, 7, 2, 5))
        assessor = QuennetAssessor(synth, orig, generated)
        assert assessor.identifiers.to_list() == [5, 2, 4]

    def test_no_shared_entity_gives_an_empty_named_index(self, synth):
        assessor = QuennetAssessor(synth, panel(entities=(1,)), panel(entities=(2,)))
        assert len(assessor.identifiers) == 0
        assert assessor.identifiers.name == "id"

    @pytest.mark.parametrize("identifiers", [[2, 2, 99], []])
    def test_given_identifiers_are_used_unchanged(self, synth, frames, identifiers):
        assessor = QuennetAssessor(synth, *frames, identifiers=identifiers)
        assert assessor.identifiers.to_list() == identifiers
        assert assessor.identifiers.name == "id"

    @pytest.mark.parametrize(
        "identifiers", [(0, 1), pd.Index([0, 1]), type("MyList", (list,), {})([0]), 0]
    )
    def test_identifiers_must_be_a_list(self, synth, frames, identifiers):
        with pytest.raises(TypeError, match="'identifiers'"):
            QuennetAssessor(synth, *frames, identifiers=identifiers)

    def test_missing_values_against_a_plain_integer_column(self, synth, frames):
        # The generated counts are plain integers; the original has gaps that an integer
        # column cannot hold.
        orig, generated = frames
        orig.loc[[3, 50], "count"] = np.nan
        assessor = QuennetAssessor(synth, orig, generated)
        assert assessor.df_orig["count"].dtype == np.float64
        assert assessor.df_synth["count"].dtype == np.float64
        assert assessor.df_orig["count"].isna().sum() == 2

    def test_nullable_generated_column_becomes_float_in_both(self, synth, frames):
        orig, generated = frames
        generated["count"] = generated["count"].astype("Int64")
        generated.loc[0, "count"] = pd.NA
        assessor = QuennetAssessor(synth, orig, generated)
        assert assessor.df_orig["count"].dtype == np.float64
        assert assessor.df_synth["count"].dtype == np.float64

    def test_generated_dtypes_are_cast_onto_the_original(self, synth, frames):
        orig, generated = frames
        orig["count"] = orig["count"].astype(float)
        assessor = QuennetAssessor(synth, orig, generated)
        assert assessor.df_orig["count"].dtype == np.int64

    def test_a_column_only_the_generated_panel_holds_is_not_compared(self, synth, frames):
        # The generated panel's dtypes were cast onto the original, which lacks the column:
        # pandas' KeyError before.
        orig, generated = frames
        generated = generated.assign(extra=1.5)
        assessor = QuennetAssessor(synth, orig, generated)
        assert "extra" not in assessor.df_orig.columns
        assert assessor.df_synth["extra"].dtype == "float64"

    def test_too_many_arguments(self, synth, frames):
        with pytest.raises(TypeError):
            QuennetAssessor(synth, *frames, None, None)

    def test_module_constants(self):
        assert (calventh.COLOR_SYNTH, calventh.COLOR_ORIG) == ("#ff515e", "#3a327b")


# ------------------------------------------------------------------------------------------------
# Series


class TestSeries:
    def test_plot_series_draws_numbers_with_gaps_and_rotated_ticks(self):
        QuennetAssessor.plot_series(pd.Series([1, "x", 3, 4]), color="red")
        ax = plt.gca()
        (line,) = ax.lines
        assert list(line.get_xdata()) == [0, 1, 2, 3]
        assert np.isnan(line.get_ydata()[1])
        label = ax.get_xticklabels()[0]
        assert (label.get_rotation(), label.get_fontsize(), label.get_ha()) == (45, 5, "right")

    def test_plot_series_of_one_value_draws_nothing(self):
        _, ax = plt.subplots()
        QuennetAssessor.plot_series(pd.Series([1.0]), ax=ax)
        assert not ax.lines

    def test_plot_series_with_x(self):
        _, ax = plt.subplots()
        QuennetAssessor.plot_series(pd.Series([1.0, 2.0]), x=pd.Series([10, 20]), ax=ax)
        assert list(ax.lines[0].get_xdata()) == [10, 20]

    def test_show_series_without_figsize_uses_the_grid_figure(self, synth, frames, shown):
        assessor = QuennetAssessor(synth, *frames)
        assessor.show_series(columns=["value", "cat"])
        assert len(plt.get_fignums()) == 1
        assert tuple(shown[0].get_size_inches()) == (15, 6)

    def test_show_series_with_figsize_creates_one_figure(self, synth, frames, shown):
        assessor = QuennetAssessor(synth, *frames, identifiers=[1])
        assessor.show_series(figsize=(6, 4))
        assert len(plt.get_fignums()) == 1
        assert tuple(shown[0].get_size_inches()) == (6, 4)

    def test_show_series_hands_both_panels_to_the_grid(self, synth, frames, monkeypatch):
        seen = {}
        monkeypatch.setattr(
            calventh, "plot_multi_index_dataframes", lambda *a, **k: seen.update(a=a, k=k)
        )
        assessor = QuennetAssessor(synth, *frames, identifiers=[2, 0])
        assessor.show_series()
        dfs, meta = seen["a"]
        assert type(dfs) is tuple and len(dfs) == 2
        assert list(dfs[0].columns[:2]) == ["id", "date"]
        assert meta is synth.df_meta
        assert seen["k"].pop("df_model") is synth.df_model_calventh
        assert seen["k"] == dict(columns_to_plot=None, categories_to_group_plots=[2, 0], ax=None)

    @pytest.mark.parametrize("columns", [("value",), "value"])
    def test_show_series_columns_must_be_a_list(self, synth, frames, columns):
        with pytest.raises(TypeError, match="'columns'"):
            QuennetAssessor(synth, *frames).show_series(columns)

    def test_unknown_identifier_fails_in_the_grid(self, synth, frames, shown):
        assessor = QuennetAssessor(synth, *frames, identifiers=[99])
        with pytest.raises(ValueError, match="not found in the df"):
            assessor.show_series()


# ------------------------------------------------------------------------------------------------
# Lagged correlation


@pytest.fixture
def captured_offsets(monkeypatch):
    """The offset matrices handed to the kernel."""
    seen = []
    kernel = calventh._native_stats

    def record(x, y, offsets, window):
        seen.append(offsets.copy())
        return kernel.lagged_correlation(x, y, offsets, window)

    monkeypatch.setattr(calventh, "_native_stats", types.SimpleNamespace(lagged_correlation=record))
    return seen


def literal_scaled_correlation(x, y, window=20, lags=100, num_samples=50):
    """The plain per-window loop, drawing from numpy's global generator in the same order."""
    n_x = len(x)
    lags = min(lags, n_x - window - 1)
    smallest = n_x - lags - window
    draws = [np.random.randint(0, m, size=num_samples) for m in range(smallest, smallest + lags)]
    offsets = np.vstack(draws[::-1])
    values = np.full((num_samples, lags), np.nan)
    for s in range(num_samples):
        for k in range(lags):
            o = offsets[k][s]
            a, b = x[o + k : o + k + window], y[o : o + window]
            if np.all(a == a[0]) or np.all(b == b[0]):
                continue
            values[s, k] = np.corrcoef(np.vstack([a, b]))[0, 1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return np.nanmean(values, axis=0)


class TestScaledCorrelation:
    def test_forty_values(self, captured_offsets):
        x = np.random.default_rng(0).normal(size=40)
        np.random.seed(1)
        result = scaled_correlation(x, x, window=5, lags=30, num_samples=400)
        assert result.shape == (30,)
        (offsets,) = captured_offsets
        assert offsets.shape == (30, 400)
        assert set(offsets[0]) == set(range(34))
        assert set(offsets[29]) == set(range(5))
        assert result[0] == 1.0

    def test_twenty_values(self, captured_offsets):
        x = np.random.default_rng(0).normal(size=20)
        result = scaled_correlation(x, x[::-1].copy(), window=5, lags=30)
        assert result.shape == (14,)
        assert set(captured_offsets[0][13]) == {0}

    def test_offsets_follow_the_generator_order(self, captured_offsets):
        x = np.random.default_rng(0).normal(size=30)
        np.random.seed(5)
        scaled_correlation(x, x, window=4, lags=10, num_samples=6)
        np.random.seed(5)
        want = np.vstack([np.random.randint(0, m, size=6) for m in range(16, 26)][::-1])
        np.testing.assert_array_equal(captured_offsets[0], want)

    def test_matches_the_plain_loop(self):
        rng = np.random.default_rng(2)
        x, y = rng.normal(size=60), rng.normal(size=60)
        x[10:20] = 1.0
        np.random.seed(9)
        got = scaled_correlation(x, y, window=5, lags=30, num_samples=50)
        np.random.seed(9)
        want = literal_scaled_correlation(x, y, window=5, lags=30, num_samples=50)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)

    def test_seeded_runs_repeat_and_unseeded_ones_differ(self):
        rng = np.random.default_rng(3)
        x, y = rng.normal(size=50), rng.normal(size=50)
        np.random.seed(0)
        first = scaled_correlation(x, y, window=5, lags=10)
        np.random.seed(0)
        second = scaled_correlation(x, y, window=5, lags=10)
        third = scaled_correlation(x, y, window=5, lags=10)
        np.testing.assert_array_equal(first, second)
        assert not np.array_equal(first, third)

    @pytest.mark.parametrize("seed", range(5))
    def test_shorter_y_bounds_the_windows(self, seed):
        # y ten values shorter: bounding windows by x alone cut some windows of y short.
        rng = np.random.default_rng(seed)
        x, y = rng.normal(size=40), rng.normal(size=30)
        np.random.seed(seed)
        result = scaled_correlation(x, y, window=5, lags=30)
        assert result.shape == (24,)
        assert np.all(np.abs(result) <= 1)

    @pytest.mark.parametrize("n", [6, 5, 2])
    def test_too_short_series_give_an_empty_profile(self, n):
        result = scaled_correlation(np.arange(float(n)), np.arange(float(n)), window=5, lags=30)
        assert result.shape == (0,)

    @pytest.mark.parametrize(
        "num_samples, message",
        [
            (0, "'num_samples' must be at least 1"),
            (-3, "'num_samples' must be at least 1"),
            # 10**7 windows per lag once asked for gigabytes of offsets.
            (10**7, "'num_samples' must be at most 10000, given '10000000'"),
            (10_001, "'num_samples' must be at most 10000"),
        ],
    )
    def test_num_samples_out_of_range_is_refused(self, num_samples, message):
        with pytest.raises(ValueError, match=message):
            scaled_correlation(np.arange(40.0), np.arange(40.0), num_samples=num_samples)

    def test_the_most_samples_are_taken(self):
        result = scaled_correlation(np.arange(40.0) ** 2, np.arange(40.0), num_samples=10_000)
        assert result.shape == (19,) and np.all(np.abs(result) <= 1)

    @pytest.mark.parametrize("argument", ["window", "lags", "num_samples"])
    @pytest.mark.parametrize("value", [2.0, "3", True, None])
    def test_counts_must_be_integers(self, argument, value):
        with pytest.raises(TypeError, match=f"'{argument}'"):
            scaled_correlation(np.arange(40.0), np.arange(40.0), **{argument: value})

    def test_negative_window_is_refused(self):
        with pytest.raises(ValueError, match="'window' must be at least 0"):
            scaled_correlation(np.arange(40.0), np.arange(40.0), window=-1)

    def test_constant_series_gives_nan_with_a_warning(self):
        with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
            result = scaled_correlation(np.ones(30), np.arange(30.0), window=5, lags=3)
        assert result.shape == (3,) and np.all(np.isnan(result))


# ------------------------------------------------------------------------------------------------
# Auto-association grid


def stems(ax):
    """(positions, heights, line style) of each stem container of ``ax``."""
    out = []
    for container in ax.containers:
        markers = container.markerline
        out.append(
            (
                list(markers.get_xdata()),
                list(markers.get_ydata()),
                container.stemlines.get_linestyle()[0],
            )
        )
    return out


class TestAutoAssociations:
    def test_figure_and_cells(self, synth, frames):
        assessor = QuennetAssessor(synth, *frames)
        np.random.seed(0)
        assert assessor.show_auto_associations(columns=["value"], max_diff=10) is None
        fig = plt.gcf()
        assert tuple(fig.get_size_inches()) == (20, 11)
        assert fig.get_suptitle() == "Autocorrelation"
        assert fig._suptitle.get_fontweight() == "bold" and fig._suptitle.get_fontsize() == 24
        host, *cells = fig.axes
        assert host.get_title() == "value" and not host.axison
        assert len(cells) == 9
        assert [c.get_title() for c in cells[:3]] == ["0", "1", "2"]
        for cell in cells:
            (orig_x, orig_y, solid), (synth_x, _, dotted) = stems(cell)
            assert orig_x == list(range(10))
            np.testing.assert_allclose(synth_x, np.arange(10) + 0.2)
            assert solid[1] is None and dotted[1] is not None
        # Diagonal cells: every lag-0 window is the same on both sides.
        for k in (0, 4, 8):
            assert stems(cells[k])[0][1][0] == 1.0
        # Inner cells lose their tick labels.
        assert not cells[4].xaxis.get_tick_params()["labelbottom"]

    def test_height_grows_per_selected_column(self, synth, frames):
        QuennetAssessor(synth, *frames, identifiers=[0]).show_auto_associations(
            columns=["value", "value", "count"], max_diff=3
        )
        assert tuple(plt.gcf().get_size_inches()) == (20, 27)

    @pytest.mark.parametrize("columns", [None, []])
    def test_default_selection_is_every_continuous_column(self, synth, frames, columns):
        QuennetAssessor(synth, *frames, identifiers=[1]).show_auto_associations(
            columns=columns, max_diff=3
        )
        titles = [a.get_title() for a in plt.gcf().axes if a.get_title() in ("value", "count")]
        assert titles == ["value", "count"]

    @pytest.mark.parametrize("column", ["cat", "x"])
    def test_only_continuous_columns(self, synth, frames, column):
        with pytest.raises(ValueError) as error:
            QuennetAssessor(synth, *frames).show_auto_associations(columns=["value", column])
        assert str(error.value) == f"The provided column '{column}' is not a continuous column."
        assert not plt.get_fignums()

    @pytest.mark.parametrize("columns", [("value",), "value"])
    def test_columns_must_be_a_list(self, synth, frames, columns):
        with pytest.raises(TypeError, match="'columns'"):
            QuennetAssessor(synth, *frames).show_auto_associations(columns)
        assert not plt.get_fignums()

    @pytest.mark.parametrize("num_samples", [0, 10**7])
    def test_num_samples_out_of_range_is_refused_before_drawing(self, synth, frames, num_samples):
        with pytest.raises(ValueError, match="'num_samples'"):
            QuennetAssessor(synth, *frames).show_auto_associations(num_samples=num_samples)
        assert not plt.get_fignums()

    def test_single_identifier_gives_one_cell(self, synth, frames):
        QuennetAssessor(synth, *frames, identifiers=[2]).show_auto_associations(["value"], 5)
        host, cell = plt.gcf().axes
        assert len(stems(cell)) == 2

    def test_repeated_identifier(self, synth, frames):
        # [1, 1] has one distinct value but lays a 2 x 2 grid.
        QuennetAssessor(synth, *frames, identifiers=[1, 1]).show_auto_associations(["value"], 5)
        cells = plt.gcf().axes[1:]
        assert len(cells) == 4
        assert all(len(stems(cell)) == 2 for cell in cells)

    def test_short_series_draw_fewer_stems(self, synth):
        assessor = QuennetAssessor(synth, panel(n=20), panel(n=20, seed=4), identifiers=[0])
        assessor.show_auto_associations(["value"], max_diff=30, window=5)
        (orig_x, _, _), (synth_x, _, _) = stems(plt.gcf().axes[1])
        assert len(orig_x) == len(synth_x) == 14

    def test_entities_of_different_lengths(self, synth):
        # Entity 1 is fifteen steps shorter than entity 0 in both panels.
        orig = pd.concat([panel((0,), n=45), panel((1,), n=30)], ignore_index=True)
        generated = pd.concat([panel((0,), n=45, seed=2), panel((1,), n=30, seed=3)])
        assessor = QuennetAssessor(synth, orig, generated)
        for seed in range(3):
            np.random.seed(seed)
            assessor.show_auto_associations(["value"])
        cells = plt.gcf().axes[1:]
        assert len(stems(cells[1])[0][0]) == 24

    def test_series_are_filled_forward_then_backward(self, synth, frames):
        orig, generated = frames
        orig.loc[[0, 1], "value"] = np.nan
        orig.loc[5, "value"] = np.nan
        seen = []

        class Recording(QuennetAssessor):
            @staticmethod
            def scaled_correlation(x, y, window=20, lags=100, num_samples=50):
                seen.append(x.copy())
                return np.zeros(3)

        Recording(synth, orig, generated, identifiers=[0]).show_auto_associations(["value"], 3)
        filled = seen[0]
        assert not np.isnan(filled).any()
        assert filled[0] == filled[1] == filled[2] == orig.loc[2, "value"]
        assert filled[5] == orig.loc[4, "value"]
        # The subclass' profile is what the grid draws.
        assert stems(plt.gcf().axes[1])[0][1] == [0.0, 0.0, 0.0]

    def test_assessor_is_unchanged(self, synth, frames):
        assessor = QuennetAssessor(synth, *frames)
        before = assessor.df_orig.copy(), assessor.identifiers.copy()
        assessor.show_auto_associations(["count"], max_diff=4)
        pd.testing.assert_frame_equal(assessor.df_orig, before[0])
        assert assessor.identifiers.equals(before[1])


# ------------------------------------------------------------------------------------------------
# One rule for categorical and continuous columns


def counting_panel(seed=0, n=60):
    """Three entities over ``n`` days with a "count" of four whole values."""
    df = panel(n=n, seed=seed)
    df["count"] = np.random.default_rng(seed + 100).integers(0, 4, size=len(df))
    return df


@pytest.fixture(scope="module")
def counting_synth():
    return QuennetSynthesizer(
        counting_panel(), "id", "date", event_cols=["value", "count", "cat"], config=tiny_config()
    )


def test_column_listed_as_categorical_is_drawn_as_bars(counting_synth, shown):
    assessor = QuennetAssessor(counting_synth, counting_panel(), counting_panel(seed=1))
    assert assessor.categorical == ["count", "cat"] and assessor.continuous == ["value"]
    assessor.show_series()
    fig = shown[0]
    for column in ("count", "cat"):
        cells = [a for a in fig.axes if a.get_xlabel() == column]
        assert len(cells) == 3
        assert all(a.patches and not a.get_lines() for a in cells)
    line_cells = [a for a in fig.axes if a.get_lines()]
    assert len(line_cells) == 3  # "value" only, one cell per entity
    assert all(len(a.get_lines()) == 2 for a in line_cells)


# End to end


@pytest.mark.slow
def test_assessor_on_a_synthesizer_of_six_entities(shown):
    orig = panel(entities=range(6), n=40, seed=11)
    synth = QuennetSynthesizer(
        orig, "id", "date", event_cols=["value", "count", "cat"], config=tiny_config()
    )
    rng = np.random.default_rng(12)
    perturbed = orig.copy()
    perturbed["value"] = perturbed["value"] + rng.normal(scale=0.3, size=len(orig))
    perturbed["cat"] = perturbed["cat"].where(rng.random(len(orig)) > 0.2, "b")
    before = orig.copy(), perturbed.copy()

    assessor = QuennetAssessor(synth, orig, perturbed)
    assert assessor.identifiers.to_list() == list(range(6))
    assert assessor.continuous == ["value"]

    assessor.show_series(columns=["value", "cat"])
    fig = shown[0]
    cells = [a for a in fig.axes if a.lines or a.patches]
    assert sum(len(a.lines) for a in cells) == 2 * 6
    assert sum(1 for a in cells if a.patches) == 6

    np.random.seed(0)
    assessor.show_auto_associations(max_diff=10)
    grid = plt.gcf()
    assert tuple(grid.get_size_inches()) == (20, 11)
    cells = [a for a in grid.axes if a.containers]
    assert len(cells) == 36
    assert all(len(a.containers) == 2 for a in cells)

    pd.testing.assert_frame_equal(orig, before[0])
    pd.testing.assert_frame_equal(perturbed, before[1])


@pytest.mark.parametrize("df_meta", [None, {}, "meta"])
def test_assessor_base_needs_a_table_meta(df_meta):
    with pytest.raises(TypeError, match="'df_meta'"):
        Assessor(df_meta=df_meta)


def test_assessor_base_keeps_the_meta(synth):
    assert Assessor(df_meta=synth.df_meta).df_meta is synth.df_meta
