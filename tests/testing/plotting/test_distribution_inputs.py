"""Distribution plots of wide and awkward tables: many categories folded into the commonest
and one bar for the rest, zoned dates drawn on their own clock, and tables whose columns
differ."""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from tests.testing.plotting.test_distributions import (  # noqa: F401 (fixtures used here)
    _close_figures,
    _Continuous,
    _Discrete,
    kde_calls,
)
from vantelo.testing.plotting import distributions as dist


def _bar_heights(ax):
    """The heights of the filled bars of the original and of the generated sample."""
    orig, synth = ax.containers[:2]
    return [np.nan_to_num([p.get_height() for p in bars]) for bars in (orig, synth)]


# -- many categories ---------------------------------------------------------------------------


def _common_and_rare(rare, common=("x", "y", "z")):
    """Three common categories of 60, 50 and 40 rows, then ``rare`` single ones."""
    return [common[0]] * 60 + [common[1]] * 50 + [common[2]] * 40 + list(rare)


@pytest.mark.parametrize(
    "values, kept, rest",
    [
        # Texts: the commonest first, then one bar for the rest.
        (_common_and_rare(["r%03d" % i for i in range(150)]), ["x", "y", "z"], "134 others"),
        # Numbers: the kept categories ascending.
        (_common_and_rare(list(range(1000, 1150)), (7, 3, 5)), ["3", "5", "7"], "134 others"),
        # A category that reads like the rest's label keeps its own bar.
        (
            _common_and_rare(["135 others"] * 2 + ["r%03d" % i for i in range(150)]),
            ["x", "y", "z", "135 others"],
            "(135 others)",
        ),
    ],
    ids=["texts", "numbers", "a category named like the rest"],
)
def test_many_categories_get_the_commonest_bars_and_one_for_the_rest(values, kept, rest):
    # 2,000 categories once took 13 s and 200,000 took 87 s: one bar per category.
    col = pd.Series(values, name="c")
    _, ax = plt.subplots()
    dist.categorical_distribution_plot(col, col.sample(frac=1.0, random_state=0), ax=ax)
    labels = [t.get_text() for t in ax.get_xticklabels()]
    assert len(labels) == dist.MAX_BARS
    assert labels[: len(kept)] == kept and labels[-1] == rest
    # Every sampled row is counted once, the folded ones on the last bar.
    orig, synth = _bar_heights(ax)
    assert orig.sum() == synth.sum() == len(values)
    assert orig[-1] == synth[-1] == (~col.astype(str).isin(labels[:-1])).sum()


def test_categories_up_to_the_most_bars_are_not_folded():
    col = pd.Series(["c%02d" % i for i in range(dist.MAX_BARS)] * 3, name="c")
    _, ax = plt.subplots()
    dist.categorical_distribution_plot(col, col.copy(), ax=ax)
    labels = sorted(t.get_text() for t in ax.get_xticklabels())
    assert labels == sorted(col.unique())


def test_a_grid_of_many_categories_shows_the_commonest():
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"c": ["k%05d" % i for i in rng.permutation(5_000)], "n": rng.random(5_000)})
    dist.show_distributions(df, df.sample(frac=1.0, random_state=1))
    panel = plt.gcf().axes[0]
    assert len(panel.get_xticklabels()) == dist.MAX_BARS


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
    assert len(plt.gcf().axes[0].get_xticklabels()) == dist.MAX_BARS
    with pytest.raises(ValueError, match="^Cannot handle column d with dtype: datetime64"):
        dist.df_numpy_dtypes(df)


# -- tables whose columns differ ---------------------------------------------------------------


def test_a_column_only_the_generated_table_holds_is_not_compared(kde_calls):  # noqa: F811
    # The generated table's dtypes were cast onto the original, which lacks the column: a
    # KeyError of pandas before.
    df_orig = pd.DataFrame({"n": [1.0, 2.0, 3.0]})
    df_synth = pd.DataFrame({"n": [1, 2, 3], "extra": ["a", "b", "c"]})
    dist.show_distributions(df_orig, df_synth)
    assert [ax.get_title() for ax in plt.gcf().axes] == ["n"]


@pytest.mark.parametrize("lacking", ["original", "synthetic"])
def test_a_model_column_a_table_lacks_is_named_before_drawing(lacking):
    full = pd.DataFrame({"n": [1.0, 2.0], "m": [3.0, 4.0]})
    part = full[["n"]]
    frames = (part, full) if lacking == "original" else (full, part)
    model = {"n": _Continuous(), "m": _Continuous()}
    with pytest.raises(KeyError, match="'m' of the model are missing from the %s" % lacking):
        dist.show_distributions(*frames, model)
    assert plt.get_fignums() == []
