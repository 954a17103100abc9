import math

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.value.continuous import Integer
from vantelo.privacy.masking import RoundingMask
from vantelo.transformer.exceptions import NonInvertibleTransformError, TransformerNotFitError


@pytest.fixture
def hundred():
    return pd.DataFrame({"a": np.arange(1, 101), "other": np.arange(100)})


# -- construction ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "bins, n_bins",
    [(None, 20), (4, 4), (7.9, 7), ("5", 5), (1, 1), ([0, 10, 10, 20], 3), ([1.0, 2.0], 1)],
)
def test_bins_give_the_count(bins, n_bins):
    mask = RoundingMask("a", bins)
    assert mask.n_bins == n_bins


def test_an_edge_list_is_kept_as_given():
    edges = [0, 10, 10, 20]
    mask = RoundingMask("a", edges)
    assert mask.bins is edges


@pytest.mark.parametrize(
    "bins, error", [((0, 1, 2), TypeError), ("many", ValueError), (math.nan, ValueError)]
)
def test_bins_that_do_not_convert_are_refused(bins, error):
    with pytest.raises(error):
        RoundingMask("a", bins)


@pytest.mark.parametrize("bins", [0, -3, 0.5, [], [5.0], 10**8, 10_001, "100000000"])
def test_too_few_or_too_many_bins_are_refused_at_construction(bins):
    # A count below 1 or a single edge gives no interval, so that every value would come out
    # as "nan"; 10**8 bins once ran for 50 s before a MemoryError: refused before any frame
    # is masked.
    with pytest.raises(ValueError, match="'a'"):
        RoundingMask("a", bins)
    with pytest.raises(ValueError, match="'a'"):
        RoundingMask.from_dict({"name": "a", "bins": bins})


def test_the_most_bins_are_learned():
    df = pd.DataFrame({"a": np.arange(20_000, dtype=np.float64)})
    mask = RoundingMask("a", 10_000).fit(df)
    assert mask.n_bins == 10_000 and mask.transform(df)["a"].nunique() > 100


@pytest.mark.parametrize(
    "values, labels",
    [
        (
            [1.0, 2.0, 3.0, math.inf, -math.inf, math.nan, 5.0, 6.0, 7.0, 8.0],
            ["(-inf, 2.5]", "(-inf, 2.5]", "(2.5, 5.5]", "(6.5, inf)", "(-inf, 2.5]", "nan"]
            + ["(2.5, 5.5]", "(5.5, 6.5]", "(6.5, inf)", "(6.5, inf)"],
        ),
        ([math.inf, -math.inf, math.nan], ["(-inf, inf)", "(-inf, inf)", "nan"]),
    ],
    ids=["a few infinities", "infinities only"],
)
def test_infinities_fall_in_the_open_outer_bins(values, labels):
    # The quantiles are learned from the finite values; before, qcut failed on the infinities.
    df = pd.DataFrame({"x": values, "y": range(len(values))})
    mask = RoundingMask("x", 4).fit(df)
    assert all(math.isfinite(edge) for edge in mask.bins[1:-1])
    assert mask.transform(df)["x"].tolist() == labels


@pytest.mark.parametrize("name", [None, 1, b"a"])
def test_name_must_be_a_str(name):
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        RoundingMask(name)


# -- learning the edges ------------------------------------------------------------------------


def test_quantile_edges_of_one_to_hundred(hundred):
    # Quantiles 25.75, 50.5 and 75.25 at three figures; the outer bins are open.
    mask = RoundingMask("a", 4)
    assert mask.fit(hundred) is mask
    assert mask.bins == [-math.inf, 25.8, 50.5, 75.2, math.inf]
    assert all(type(edge) is float for edge in mask.bins)
    assert mask.n_bins == 4


def test_default_mask_learns_twenty_one_edges(hundred):
    mask = RoundingMask("a").fit(hundred)
    assert len(mask.bins) == 21


def test_a_fitted_mask_is_not_fitted_again(hundred):
    mask = RoundingMask("a", 4).fit(hundred)
    mask.fit(pd.DataFrame({"a": [1000, 2000, 3000]}))
    assert mask.bins == [-math.inf, 25.8, 50.5, 75.2, math.inf]


@pytest.mark.parametrize(
    "values",
    [["x", "y"], [], [None, np.nan]],
)
def test_fit_refuses_a_column_without_numbers(values):
    mask = RoundingMask("a", 4)
    with pytest.raises(ValueError) as info:
        mask.fit(pd.DataFrame({"a": pd.Series(values, dtype=object)}))
    assert str(info.value) == (
        "Can apply rounding transformer to column 'a' as it doesn't contain numerical values."
    )
    assert mask.bins is None


def test_explicit_edges_pass_fit_on_texts():
    df = pd.DataFrame({"a": ["x", "y"]})
    mask = RoundingMask("a", [0.0, 1.0]).fit(df)
    assert mask.transform(df)["a"].tolist() == ["nan", "nan"]


# -- labels ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, label",
    [
        (1, "(-inf, 25.8]"),
        (25.75, "(-inf, 25.8]"),
        (25.8, "(-inf, 25.8]"),
        (26, "(25.8, 50.5]"),
        (75.2, "(50.5, 75.2]"),
        (75.3, "(75.2, inf)"),
        (100, "(75.2, inf)"),
        (-7, "(-inf, 25.8]"),
        (101, "(75.2, inf)"),
        (None, "nan"),
        ("12", "(-inf, 25.8]"),
        ("twelve", "nan"),
    ],
)
def test_label_table_of_one_to_hundred(hundred, value, label):
    mask = RoundingMask("a", 4).fit(hundred)
    df = pd.DataFrame({"a": pd.Series([value], dtype=object)})
    out = mask.transform(df, unused=True)
    assert out is df
    assert out["a"].tolist() == [label]
    assert type(out["a"].iloc[0]) is str


def test_a_constant_column():
    # One bin, open both ways: the constant itself is never printed.
    df = pd.DataFrame({"a": [5, 5, 5]})
    for bins in (None, 1):
        mask = RoundingMask("a", bins).fit(df)
        assert mask.bins == [-math.inf, math.inf]
        assert mask.transform(df.copy())["a"].tolist() == ["(-inf, inf)"] * 3


def test_explicit_edges_with_a_repeat():
    mask = RoundingMask("a", [0, 10, 10, 20])
    df = pd.DataFrame({"a": [0, 10, 10.5, 25]})
    assert mask.transform(df)["a"].tolist() == [
        "(-0.001, 10.0]",
        "(-0.001, 10.0]",
        "(10.0, 20.0]",
        "nan",
    ]


def test_transform_changes_only_its_column_in_place(hundred):
    mask = RoundingMask("a", 4).fit(hundred)
    other = hundred["other"].copy()
    out = mask.transform(hundred)
    assert out is hundred
    pd.testing.assert_series_equal(hundred["other"], other)
    assert hundred["a"].nunique() == 4


# -- failures ----------------------------------------------------------------------------------


def test_transform_before_fit():
    mask = RoundingMask("age")
    with pytest.raises(TransformerNotFitError) as info:
        mask.transform(pd.DataFrame({"age": [1]}))
    assert str(info.value) == 'Transformer RoundingMask(name="age") has not been fit yet.'


def test_decreasing_edges_leave_the_frame_unchanged():
    df = pd.DataFrame({"a": [1, 2, 3]})
    with pytest.raises(ValueError):
        RoundingMask("a", [3, 1, 2]).transform(df)
    assert df["a"].tolist() == [1, 2, 3]


def test_missing_column():
    with pytest.raises(KeyError):
        RoundingMask("a", 2).fit(pd.DataFrame({"b": [1, 2]}))


def test_not_invertible(hundred):
    mask = RoundingMask("a", 4).fit(hundred)
    with pytest.raises(NonInvertibleTransformError):
        mask.inverse_transform(hundred)
    assert hundred["a"].tolist() == list(range(1, 101))


# -- dictionaries and metas --------------------------------------------------------------------


def test_dictionary_round_trip(hundred):
    mask = RoundingMask("a")
    assert list(mask.to_dict().items()) == [
        ("__class__", "RoundingMask"),
        ("name", "a"),
        ("bins", 20),
    ]
    mask.fit(hundred)
    stored = mask.to_dict()
    assert stored["bins"] == mask.bins
    rebuilt = RoundingMask.from_dict(stored)
    assert rebuilt.n_bins == 20
    assert rebuilt.transform(hundred.copy())["a"].equals(mask.transform(hundred.copy())["a"])


def test_from_dict_defaults_and_required_name():
    assert RoundingMask.from_dict({"name": "a", "__class__": "Other"}).n_bins == 20
    with pytest.raises(KeyError):
        RoundingMask.from_dict({"bins": 3})


def test_from_meta_reads_the_name_only():
    mask = RoundingMask.from_meta(Integer("age"))
    assert (mask.name, mask.n_bins, mask.bins) == ("age", 20, None)
    assert repr(mask) == 'RoundingMask(name="age")'


# -- learned labels print no row's value -------------------------------------------------------


def _salaries() -> np.ndarray:
    rng = np.random.default_rng(5)
    values = np.minimum(np.round(rng.lognormal(np.log(52_000), 0.45, 499), 2), 240_000.0)
    return np.append(values, 251_234.5)


def _printed_numbers(label: str) -> list:
    low, high = label[1:-1].split(", ")
    return [float(low), float(high)]


@pytest.mark.parametrize(
    "values, bins, fewest",
    [
        (_salaries(), None, 20),
        (
            np.append(np.random.default_rng(6).normal(50_000, 9_000, 499).round(3), 1234567.0),
            20,
            20,
        ),
        (np.random.default_rng(7).normal(48_000, 12_000, 21).round(2), 20, 18),
        (np.repeat(np.arange(18, 61), 3), 10, 10),
        (1_000_000 + np.arange(1, 10) / 10, 4, 4),
        (np.full(4, 5.0), 1, 1),
        (np.concatenate([np.arange(50, 251), np.repeat([100, 120, 130, 140], 300)]), 10, 5),
        (np.concatenate([np.arange(100, 200), [5000, 6000]]), 4, 4),
        (np.round(np.random.default_rng(8).uniform(0, 1, 20_000), 4), 100, 95),
    ],
    ids=[
        "top earner",
        "one outlier",
        "21 rows, 20 bins",
        "ages",
        "offset",
        "constant",
        "speeds of many rows at round figures",
        "two outliers widen the range",
        "four decimals, densely",
    ],
)
def test_learned_labels_print_no_value_of_a_row(values, bins, fewest):
    # The top label once ended at the top earner's exact pay, a lone outlier printed itself,
    # and with 21 rows in 20 bins nearly every edge was a row's value. An edge on 100, moved
    # halfway to 101 and rounded to three figures, printed 100 again (speeds), and so did a
    # quantile of 125.25 once outliers left it no decimal (two outliers). Edges that rounding
    # makes equal merge, so there may be fewer labels than bins.
    df = pd.DataFrame({"x": values})
    out = RoundingMask("x", bins).fit(df).transform(df.copy())["x"]
    assert fewest <= out.nunique() <= (bins or 20)
    printed = {n for label in out.unique() for n in _printed_numbers(label)}
    assert printed.isdisjoint(values.tolist())
    order = sorted(out.unique(), key=lambda label: _printed_numbers(label)[1])
    assert order[0].startswith("(-inf, ") and order[-1].endswith(", inf)")
    for value, label in zip(values, out, strict=True):  # every row lies in its label's bin
        low, high = _printed_numbers(label)
        assert low < value <= high


# -- values that hold many quantiles ----------------------------------------------------------


def _costs() -> np.ndarray:
    """9,790 zeros and 210 costs from 36 to 7,043,545."""
    return np.concatenate([np.zeros(9_790), np.linspace(36, 7_043_545, 210).round()])


@pytest.mark.parametrize(
    "values, bins, labels",
    [
        (_costs(), 20, {"(-inf, 20.0]": 9_790, "(20.0, inf)": 210}),
        (
            np.concatenate([np.full(960, 5.0), np.arange(40) / 10]),
            20,
            {"(-inf, 4.0]": 40, "(4.0, inf)": 960},
        ),
    ],
    ids=["mostly zero costs", "mostly the largest value"],
)
def test_a_value_of_most_rows_at_either_end_keeps_a_bin_of_its_own(values, bins, labels, caplog):
    # The costs once came out as "(-inf, inf)" for every row. The zeros' edge is not the
    # midpoint 18.0 of 0 and 36, which would tell the smallest cost.
    df = pd.DataFrame({"cost": values})
    with caplog.at_level("WARNING", logger="vantelo.privacy.masking.rounding"):
        mask = RoundingMask("cost", bins).fit(df)
    counts = mask.transform(df.copy())["cost"].value_counts().to_dict()
    assert {label: counts[label] for label in labels} == labels
    assert f"Column 'cost' is rounded into {len(mask.bins) - 1} of the {bins} bins asked" in (
        caplog.text
    )


@pytest.mark.parametrize(
    "values, bins, warned",
    [(np.arange(1, 101), 4, False), (np.full(4, 5.0), 20, True), (np.arange(3.0), 20, True)],
    ids=["as many as asked", "a constant", "three values"],
)
def test_fewer_bins_than_asked_are_reported(values, bins, warned, caplog):
    with caplog.at_level("WARNING", logger="vantelo.privacy.masking.rounding"):
        RoundingMask("a", bins).fit(pd.DataFrame({"a": values}))
    assert ("bins asked" in caplog.text) == warned
