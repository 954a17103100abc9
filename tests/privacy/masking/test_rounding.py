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


@pytest.mark.parametrize("bins", [0, -3, 0.5, [], [5.0]])
def test_too_few_bins_are_refused_at_construction(bins):
    # A count below 1 or a single edge gives no interval, so that every value would come out
    # as "nan": refused before any frame is masked.
    with pytest.raises(ValueError, match="'a'"):
        RoundingMask("a", bins)


@pytest.mark.parametrize("name", [None, 1, b"a"])
def test_name_must_be_a_str(name):
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        RoundingMask(name)


# -- learning the edges ------------------------------------------------------------------------


def test_quantile_edges_of_one_to_hundred(hundred):
    mask = RoundingMask("a", 4)
    assert mask.fit(hundred) is mask
    assert mask.bins == [1.0, 25.75, 50.5, 75.25, 100.0]
    assert all(type(edge) is float for edge in mask.bins)
    assert mask.n_bins == 4


def test_default_mask_learns_twenty_one_edges(hundred):
    mask = RoundingMask("a").fit(hundred)
    assert len(mask.bins) == 21


def test_a_fitted_mask_is_not_fitted_again(hundred):
    mask = RoundingMask("a", 4).fit(hundred)
    mask.fit(pd.DataFrame({"a": [1000, 2000, 3000]}))
    assert mask.bins == [1.0, 25.75, 50.5, 75.25, 100.0]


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
        (1, "(0.999, 25.75]"),
        (25, "(0.999, 25.75]"),
        (25.75, "(0.999, 25.75]"),
        (26, "(25.75, 50.5]"),
        (75.3, "(75.25, 100.0]"),
        (100, "(75.25, 100.0]"),
        (0, "nan"),
        (101, "nan"),
        (None, "nan"),
        ("12", "(0.999, 25.75]"),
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
    df = pd.DataFrame({"a": [5, 5, 5]})
    assert RoundingMask("a").fit(df).transform(df.copy())["a"].tolist() == ["nan"] * 3
    one = RoundingMask("a", 1).fit(df)
    assert one.bins == [5.0, 5.0]
    assert one.transform(df.copy())["a"].tolist() == ["(4.999, 5.0]"] * 3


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
