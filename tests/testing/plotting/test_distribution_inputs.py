"""Distribution plots of wide and awkward tables: every category drawn, however many,
zoned dates drawn on their own clock, and tables whose columns differ."""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from tests.testing.plotting.test_distributions import (  # noqa: F401 (fixtures used here)
    _close_figures,
    _Continuous,
    _Discrete,
    bar_heights,
    kde_calls,
)
from vantelo.testing.plotting import distributions as dist

# -- many categories ---------------------------------------------------------------------------


def _common_and_rare(rare, common=("x", "y", "z")):
    """Three common categories of 60, 50 and 40 rows, then ``rare`` single ones."""
    return [common[0]] * 60 + [common[1]] * 50 + [common[2]] * 40 + list(rare)


def _labels(ax):
    return [t.get_text() for t in ax.get_xticklabels()]


@pytest.mark.parametrize(
    "values, first_labels, n_labels",
    [
        # 60 categories, each its own pair of bars and label (there were 20 bars, the last
        # "41 others").
        (["c%02d" % i for i in range(60)] * 3, None, 60),
        # Numbers ascending, the rare ones with the common ones.
        (_common_and_rare(list(range(1000, 1150)), (7, 3, 5)), ["3", "7", "1001"], 77),
        # A category named like the folded rest is a category like any other.
        (_common_and_rare(["41 others"] * 2 + ["r%03d" % i for i in range(150)]), None, 77),
    ],
    ids=["60 texts", "153 numbers", "a category named like a rest"],
)
def test_every_category_gets_its_bars(values, first_labels, n_labels):
    col = pd.Series(values, name="c")
    _, ax = plt.subplots()
    dist.categorical_distribution_plot(col, col.sample(frac=1.0, random_state=0), ax=ax)
    n_categories = col.nunique()
    assert ax.get_xlim() == (-0.5, n_categories - 0.5)
    orig, synth = bar_heights(ax)
    counts = col.value_counts()
    # Every category gets its own count in both samples.
    assert len(orig) == n_categories and (orig > 0).all() and (synth > 0).all()
    assert sorted(orig) == sorted(synth) == sorted(counts)
    labels = _labels(ax)
    # Past MAX_TICK_LABELS categories, evenly spaced ones are labelled.
    assert len(labels) == n_labels <= dist.MAX_TICK_LABELS
    if first_labels is not None:
        assert labels[: len(first_labels)] == first_labels
    assert all(
        orig[round(t)] == counts[type(values[-1])(label)]
        for t, label in zip(ax.get_xticks(), labels, strict=True)
    )


def test_a_grid_of_many_categories_draws_every_one():
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"c": ["k%05d" % i for i in rng.permutation(5_000)], "n": rng.random(5_000)})
    dist.show_distributions(df, df.sample(frac=1.0, random_state=1))
    panel = plt.gcf().axes[0]
    # One artist per sample and pass, of one bar per category.
    assert [len(bars.get_paths()) for bars in panel.collections] == [5_000] * 4
    assert len(panel.get_xticklabels()) == dist.MAX_TICK_LABELS


# -- zoned dates -------------------------------------------------------------------------------


def _midnights(tz):
    days = pd.date_range("2021-03-20", "2021-04-05", freq="D").append(
        pd.date_range("2021-10-25", "2021-11-05", freq="D")
    )
    return pd.Series(days).dt.tz_localize(tz) if tz else pd.Series(days)


@pytest.mark.parametrize(
    "orig_tz, synth_tz",
    [
        ("Europe/Berlin", "Europe/Berlin"),
        ("Europe/Berlin", "UTC"),
        (None, "America/New_York"),
        ("Australia/Sydney", None),
    ],
)
def test_zoned_dates_are_drawn_on_their_own_clock(kde_calls, orig_tz, synth_tz):  # noqa: F811
    # The grid refused them ("Cannot handle column d with dtype: datetime64[ns, UTC]").
    df_orig = pd.DataFrame({"d": _midnights(orig_tz), "n": np.arange(29.0)})
    df_synth = pd.DataFrame({"d": _midnights(synth_tz), "n": np.arange(29.0)})
    if orig_tz and synth_tz:
        df_synth["d"] = df_synth["d"].dt.tz_convert(synth_tz)
    before = df_orig.copy(), df_synth.copy()
    dist.show_distributions(df_orig, df_synth, {"d": _Continuous(), "n": _Continuous()})
    assert [ax.get_title() for ax in plt.gcf().axes] == ["d", "n"]
    (drawn_orig, _), (drawn_synth, _) = kde_calls[:2]
    assert getattr(drawn_orig.dtype, "tz", None) is None
    assert getattr(drawn_synth.dtype, "tz", None) is None
    # Local midnights of the original's zone stay midnights, on both sides of each change of
    # summer time.
    if orig_tz:
        assert (drawn_orig.dt.hour == 0).all()
    same_clock = orig_tz == synth_tz or not orig_tz or not synth_tz
    assert (drawn_synth.dt.hour == 0).all() == same_clock
    pd.testing.assert_frame_equal(df_orig, before[0])
    pd.testing.assert_frame_equal(df_synth, before[1])


def test_zoned_dates_as_categories_and_the_plain_mapping_still_refuses_them():
    d = _midnights("UTC")
    df = pd.DataFrame({"d": d})
    dist.show_distributions(df, df, {"d": _Discrete(list(d))})
    assert len(plt.gcf().axes[0].get_xticklabels()) == len(d)
    with pytest.raises(ValueError, match="^Cannot handle column d with dtype: datetime64"):
        dist.df_numpy_dtypes(df)


# -- tables whose columns differ ---------------------------------------------------------------


@pytest.mark.parametrize(
    "extra, message",
    [
        (["extra"], "Column 'extra' of the synthetic table is missing from the original table"),
        (["x", "y"], "Columns 'x', 'y' of the synthetic table are missing from the original"),
    ],
    ids=["one column", "two columns"],
)
def test_a_column_only_the_generated_table_holds_is_named_before_drawing(extra, message):
    # It was skipped silently, as if the generated table were the original's.
    df_orig = pd.DataFrame({"n": [1.0, 2.0, 3.0]})
    df_synth = pd.DataFrame({"n": [1, 2, 3], **{name: ["a", "b", "c"] for name in extra}})
    with pytest.raises(KeyError, match=message):
        dist.show_distributions(df_orig, df_synth, {"n": _Continuous()})
    with pytest.raises(KeyError, match=message):
        dist.show_distributions(df_orig, df_synth)
    assert plt.get_fignums() == []


@pytest.mark.parametrize(
    "frames, message",
    [
        (("part", "part"), "'m' of the model are missing from the original"),
        (("full", "part"), "'m' of the model are missing from the synthetic"),
        (("part", "full"), "'m' of the synthetic table is missing from the original"),
    ],
    ids=["both lack it", "the synthetic lacks it", "the original lacks it"],
)
def test_a_model_column_a_table_lacks_is_named_before_drawing(frames, message):
    full = pd.DataFrame({"n": [1.0, 2.0], "m": [3.0, 4.0]})
    tables = {"full": full, "part": full[["n"]]}
    model = {"n": _Continuous(), "m": _Continuous()}
    with pytest.raises(KeyError, match=message):
        dist.show_distributions(*(tables[name] for name in frames), model)
    assert plt.get_fignums() == []
