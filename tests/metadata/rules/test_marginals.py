"""Per-column targets crossed into joint rules with shares."""

import math

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.rules import And, Equals, Marginals, Value, ValueRange
from vantelo.model.wenmoor import DataFrameModel


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(0)
    n = 300
    df = pd.DataFrame(
        {
            "x": rng.uniform(0.0, 100.0, n),
            "cat": rng.choice(["A", "B", "C"], n).astype(object),
            "n": rng.integers(0, 3, n),
            "d": (pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 60, n), unit="D"))
            .strftime("%d/%m/%Y")
            .astype(object),
            "b": rng.random(n) < 0.5,
        }
    )
    return df, DataFrameModel(MetaExtractor.extract(df))


def test_joined_rules_cross_columns_in_dict_and_list_order(table):
    df, model = table
    marginals = Marginals(
        {
            "cat": [("A", 0.5), ("B", 0.5)],
            "x": [("[0.0, 50.0)", 0.3), ("[50.0, 100.0)", 0.7)],
        },
        model,
    )
    pairs = list(marginals.get_joined_probs())
    assert [p for _, p in pairs] == pytest.approx([0.15, 0.35, 0.15, 0.35])
    expected = [
        (df.cat == "A") & (df.x < 50),
        (df.cat == "A") & (df.x >= 50),
        (df.cat == "B") & (df.x < 50),
        (df.cat == "B") & (df.x >= 50),
    ]
    for (rule, _), mask in zip(pairs, expected, strict=True):
        assert isinstance(rule, And)
        pd.testing.assert_frame_equal(rule.filter(df), df[mask])


@pytest.mark.parametrize(
    "column, key, mask_of",
    [
        ("n", 1, lambda df: df.n == 1),
        ("n", np.int64(1), lambda df: df.n == 1),  # read from the frame: df.n.unique()
        ("cat", np.array(["B"])[0], lambda df: df.cat == "B"),
        ("n", "[1, 2]", lambda df: df.n >= 1),
        ("b", True, lambda df: df.b),
        ("b", np.bool_(True), lambda df: df.b),
        ("x", "(25.0, 75.0]", lambda df: (df.x > 25) & (df.x <= 75)),
        (
            "d",
            "[01/02/2021, 15/02/2021)",
            lambda df: pd.to_datetime(df.d, format="%d/%m/%Y").between(
                "2021-02-01", "2021-02-15", inclusive="left"
            ),
        ),
        # bins as pandas intervals, beside their texts
        ("x", pd.Interval(25, 75), lambda df: (df.x > 25) & (df.x <= 75)),
        ("x", pd.Interval(25.0, 75.0, closed="left"), lambda df: (df.x >= 25) & (df.x < 75)),
        ("x", pd.Interval(-np.inf, 50.0, closed="neither"), lambda df: df.x < 50),
        ("n", pd.Interval(np.int64(1), np.int64(2), closed="both"), lambda df: df.n >= 1),
        (
            "d",
            pd.Interval(pd.Timestamp("2021-02-01"), pd.Timestamp("2021-02-15"), closed="left"),
            lambda df: pd.to_datetime(df.d, format="%d/%m/%Y").between(
                "2021-02-01", "2021-02-15", inclusive="left"
            ),
        ),
    ],
)
def test_a_key_selects_its_category_or_bin(table, column, key, mask_of):
    df, model = table
    ((rule, probability),) = Marginals({column: [(key, 1.0)]}, model).get_joined_probs()
    assert probability == 1.0
    selected = rule.filter(df)
    assert len(selected) > 0
    pd.testing.assert_frame_equal(selected, df[mask_of(df)])


def test_date_bins_on_a_datetime_column():
    days = pd.Series(pd.date_range("2021-01-01", periods=90, freq="D"))
    df = pd.DataFrame({"day": days, "v": np.arange(90.0)})
    model = DataFrameModel(MetaExtractor.extract(df))
    ((rule, _),) = Marginals({"day": [("[2021-02-01, 2021-03-01)", 1.0)]}, model).get_joined_probs()
    assert list(rule.filter(df).day) == list(days[(days >= "2021-02-01") & (days < "2021-03-01")])


def test_the_bins_of_pd_cut_target_their_rows(table):
    df, model = table
    binned = pd.cut(df.x, [0, 20, 60, 100])
    shares = binned.value_counts(normalize=True, sort=False)
    pairs = list(Marginals({"x": list(shares.items())}, model).get_joined_probs())
    assert [p for _, p in pairs] == pytest.approx(list(shares))
    for (rule, _), interval in zip(pairs, shares.index, strict=True):
        pd.testing.assert_frame_equal(rule.filter(df), df[binned == interval])


@pytest.mark.parametrize(
    "key",
    [
        "[2021-02-01, 2021-03-01)",
        pd.Interval(pd.Timestamp("2021-02-01"), pd.Timestamp("2021-03-01"), closed="left"),
        pd.Interval(
            pd.Timestamp("2021-02-01", tz="Europe/Paris"),
            pd.Timestamp("2021-03-01", tz="Europe/Paris"),
            closed="left",
        ),
    ],
)
def test_date_bins_of_a_zoned_column_read_its_own_clock(key):
    days = pd.Series(pd.date_range("2021-01-01", periods=90, freq="D", tz="Europe/Paris"))
    df = pd.DataFrame({"day": days, "v": np.arange(90.0)})
    model = DataFrameModel(MetaExtractor.extract(df))
    ((rule, _),) = Marginals({"day": [(key, 1.0)]}, model).get_joined_probs()
    selected = rule.filter(df).day
    assert len(selected) == 28
    assert selected.min() == pd.Timestamp("2021-02-01", tz="Europe/Paris")


def test_a_category_key_becomes_an_equality(table):
    _, model = table
    ((rule, _),) = Marginals({"cat": [("C", 1.0)]}, model).get_joined_probs()
    assert rule == And([Equals(rule.arguments[0].v1, Value("C"))])


def test_a_bool_does_not_match_an_integer_category(table):
    _, model = table
    with pytest.raises(ValueError, match="no category of column 'n'"):
        Marginals({"n": [(True, 1.0)]}, model)


@pytest.mark.parametrize("marginals", [{}, {"cat": []}])
def test_no_target_yields_one_rule_for_every_row(table, marginals):
    df, model = table
    pairs = list(Marginals(marginals, model).get_joined_probs())
    assert len(pairs) == 1
    rule, probability = pairs[0]
    assert probability == 1.0
    pd.testing.assert_frame_equal(rule.filter(df), df)


def test_an_empty_list_leaves_the_other_columns_targeted(table):
    _, model = table
    pairs = list(
        Marginals(
            {"cat": [], "x": [("[0, 50)", 0.4), ("[50, 100]", 0.6)]}, model
        ).get_joined_probs()
    )
    assert [p for _, p in pairs] == [0.4, 0.6]
    assert all(isinstance(r.arguments[0], ValueRange) for r, _ in pairs)


@pytest.mark.parametrize(
    "marginals, message",
    [
        ({"nope": [("A", 1.0)]}, "'nope'"),
        ({"cat": [("Z", 1.0)]}, "no category of column 'cat'"),
        ({"cat": [(1, 1.0)]}, "no category of column 'cat'"),
        ({"x": [("[0, 60)", 0.5), ("[50, 100]", 0.5)]}, "Bins of column 'x' overlap"),
        ({"x": [("[0, 50]", 0.5), ("[50, 100]", 0.5)]}, "Bins of column 'x' overlap"),
        ({"n": [(1, 0.5), ("[1, 2]", 0.5)]}, "column 'n'"),
        ({"cat": [("A", 0.5), ("A", 0.5)]}, "column 'cat' is given twice"),
        ({"cat": [("A", -0.5), ("B", 1.5)]}, "column 'cat'"),
        ({"cat": [("A", math.nan), ("B", 1.0)]}, "column 'cat'"),
        ({"cat": [("A", math.inf)]}, "column 'cat'"),
        ({"cat": [("A", "0.5"), ("B", 0.5)]}, "column 'cat'"),
        ({"cat": [("A", 0.5), ("B", 0.4)]}, "column 'cat' must sum to 1"),
        ({"cat": [("A", 0.5, 1)]}, "column 'cat'"),
        ({"x": [("[0, 50", 1.0)]}, "column 'x'"),
        ({"x": [("[50, 10]", 1.0)]}, "column 'x'"),
        ({"d": [("[2021/01/01, 2021/02/01)", 1.0)]}, "column 'd'"),
        ({"d": [("[2021-02-01, 2021-01-01)", 1.0)]}, "column 'd'"),
        ({"x": [(pd.Interval(0, 60), 0.5), ("[50, 100]", 0.5)]}, "Bins of column 'x' overlap"),
        ({"x": [(pd.Interval(5, 5, closed="left"), 1.0)]}, "column 'x'.*admits no value"),
        ({"x": [(pd.Interval(pd.Timestamp(0), pd.Timestamp(1)), 1.0)]}, "column 'x'.*numbers"),
        ({"d": [(pd.Interval(0, 5), 1.0)]}, "column 'd'.*dates"),
        ({"cat": [(pd.Interval(0, 5), 1.0)]}, "no category of column 'cat'"),
    ],
)
def test_bad_targets_are_refused_naming_the_column(table, marginals, message):
    _, model = table
    with pytest.raises(ValueError, match=message):
        Marginals(marginals, model)


def test_probabilities_within_tolerance_pass(table):
    _, model = table
    third = 1 / 3
    pairs = list(
        Marginals({"cat": [("A", third), ("B", third), ("C", third)]}, model).get_joined_probs()
    )
    assert len(pairs) == 3


@pytest.mark.parametrize(
    "marginals",
    [{"cat": {"A": 1.0}}, {"cat": [(None, 1.0)]}, {1: [("A", 1.0)]}],
)
def test_bad_shapes_are_type_errors(table, marginals):
    _, model = table
    with pytest.raises(TypeError):
        Marginals(marginals, model)
