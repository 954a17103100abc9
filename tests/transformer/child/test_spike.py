"""The spike indicator: finding the spikes, the round trip, the class count a meta allows, the
dictionary form and frames left unchanged by a failing step."""

import numpy as np
import pandas as pd
import pytest

from vantelo.common.sollack import ModelBinary
from vantelo.metadata import MetaExtractor
from vantelo.metadata.value import Float, Integer
from vantelo.transformer import SpikeTransformer, Transformer
from vantelo.transformer.child.spike import possible_spikes
from vantelo.transformer.exceptions import TransformerNotFitError


@pytest.fixture
def amounts() -> pd.DataFrame:
    """0 in half of the rows, 9.5 (a cap) in a fifth, one missing value and distinct others,
    on row labels that are not 0..n-1."""
    values = [0.0] * 10 + [9.5] * 4 + [np.nan] + [1.25, 2.5, 3.75, 5.0, 6.25]
    return pd.DataFrame({"x": values, "y": list("abcdefghijklmnopqrst")}, index=range(5, 25))


def fitted(df: pd.DataFrame, **settings) -> SpikeTransformer:
    return SpikeTransformer("x", **settings).fit(df)


# -- finding the spikes ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, settings, expected",
    [
        ([0.0] * 10 + [9.5] * 4 + [np.nan] + [1.0, 2.0, 3.0, 4.0, 5.0], {}, [0.0, 9.5]),
        # Shares count among present values: 2 of 10 present is a fifth.
        ([np.nan] * 10 + [7.0, 7.0] + list(range(10, 18)), {"min_share": 0.2}, [7.0]),
        ([np.nan] * 10 + [7.0, 7.0] + list(range(10, 18)), {"min_share": 0.25}, []),
        # A value seen once is no spike, whatever its share.
        ([1.0, 2.0, 2.0, 3.0], {}, [2.0]),
        # Largest share first, at most max_spikes; equal shares in ascending order.
        ([3.0] * 3 + [1.0] * 4 + [2.0] * 3 + [8.0, 9.0], {"max_spikes": 2}, [1.0, 2.0]),
        # Infinities are not values the spike could be, nor counted.
        ([np.inf] * 6 + [4.0] * 2 + [1.0, 2.0, 3.0, 5.0], {"min_share": 0.3}, [4.0]),
        ([0.0, -0.0, 0.0, 1.0, 2.0, 3.0], {"min_share": 0.5}, [0.0]),
        (list(np.arange(20.0)), {}, []),
        ([np.nan] * 4, {}, []),
    ],
    ids=[
        "zero-and-cap",
        "share-of-present",
        "share-below",
        "once-is-no-spike",
        "largest-first",
        "infinities",
        "negative-zero",
        "distinct",
        "all-missing",
    ],
)
def test_spikes_are_the_values_holding_a_large_share(values, settings, expected):
    t = fitted(pd.DataFrame({"x": values}), **settings)
    assert t.spikes == expected
    assert all(type(spike) is float for spike in t.spikes)
    assert str(t.spikes) == str(expected)  # 0.0, not -0.0


@pytest.mark.parametrize(
    "values, expected",
    [
        ([5.0] * 6 + [7.0] * 4, [5.0]),
        ([5.0] * 10, []),
        ([0.0] * 5 + [1.0] * 3 + [2.0] * 2, [0.0, 1.0]),
    ],
    ids=["two-values", "one-value", "three-values"],
)
def test_a_column_of_spikes_only_keeps_its_rarest_value_for_the_continuous_part(values, expected):
    t = fitted(pd.DataFrame({"x": values}))
    assert t.spikes == expected
    out = t.transform(pd.DataFrame({"x": values}))
    assert out["x"].notna().any()


def test_integer_columns_keep_whole_spikes():
    df = pd.DataFrame({"x": np.array([4] * 6 + [1, 2, 3, 5], dtype=np.int64)})
    t = fitted(df)
    assert t.spikes == [4] and type(t.spikes[0]) is int
    nullable = pd.DataFrame({"x": pd.array([4] * 6 + [None, 1, 2, 3], dtype="Int64")})
    assert fitted(nullable).spikes == [4] and type(fitted(nullable).spikes[0]) is int


def test_fit_leaves_the_frame_unchanged(amounts):
    given = amounts.copy()
    t = SpikeTransformer("x")
    assert t.fit(amounts) is t and t.is_fitted()
    pd.testing.assert_frame_equal(amounts, given)


# -- transform and inverse ---------------------------------------------------------------------


def test_transform_marks_spikes_and_hides_them_from_the_continuous_part(amounts):
    t = fitted(amounts)
    out = t.transform(amounts, unused=1)
    assert out is amounts
    assert list(out.columns) == ["x", "y", "x_spike"]
    assert out["x_spike"].dtype == np.int64 and out["x"].dtype == np.float64
    assert out["x_spike"].tolist() == [2] * 10 + [3] * 4 + [1] * 6
    assert out["x"].iloc[:15].isna().all()
    assert out["x"].iloc[15:].tolist() == [1.25, 2.5, 3.75, 5.0, 6.25]
    pd.testing.assert_index_equal(out.index, pd.RangeIndex(5, 25))


@pytest.mark.parametrize("produce_nans", [True, False])
def test_round_trip_gives_back_spikes_regular_and_missing_values_exactly(amounts, produce_nans):
    given = amounts.copy()
    t = fitted(amounts)
    back = t.inverse_transform(t.transform(amounts), produce_nans=produce_nans)
    assert back is amounts
    pd.testing.assert_frame_equal(back, given)


@pytest.mark.parametrize("dtype", [np.float32, np.int64, "Int64"])
def test_round_trip_of_other_dtypes_gives_back_the_values(dtype):
    values = [3] * 6 + [1, 2, 4, 5]
    df = pd.DataFrame({"x": pd.array(values, dtype=dtype)})
    t = fitted(df)
    out = t.transform(df.copy())
    assert out["x"].dtype == (np.float32 if dtype is np.float32 else np.float64)
    back = t.inverse_transform(out)
    assert back["x"].dtype == np.float64
    assert back["x"].tolist() == values


def test_inverse_writes_spikes_where_the_engine_chose_them(amounts):
    t = fitted(amounts)  # spikes 0.0 (class 2) and 9.5 (class 3) of 3 possible
    generated = pd.DataFrame(
        {
            "x": np.array([1.5, 2.5, 3.5, 4.5, np.nan, 6.5], dtype=np.float32),
            "x_spike": [1, 2, 3, 4, 1, 0],
        }
    )
    t.inverse_transform(generated)
    assert list(generated.columns) == ["x"] and generated["x"].dtype == np.float64
    # An unused class (4) or one the engine never generates (0) keeps the generated value.
    np.testing.assert_array_equal(generated["x"], [1.5, 0.0, 9.5, 4.5, np.nan, 6.5])


def test_a_fit_without_spikes_passes_values_through():
    df = pd.DataFrame({"x": [1.0, 2.0, np.nan, 4.0]})
    t = fitted(df)
    assert t.spikes == []
    out = t.transform(df.copy())
    assert out["x_spike"].tolist() == [1, 1, 1, 1]
    pd.testing.assert_frame_equal(t.inverse_transform(out), df)


# -- settings, the meta's room for spikes ------------------------------------------------------


def test_settings_columns_and_repr():
    t = SpikeTransformer("x", min_share=0.25, max_spikes=2)
    assert (t.min_share, t.max_spikes, t.num_categories) == (0.25, 2, 3)
    assert t.out_columns == ["x", "x_spike"] and t.in_columns == ["x"]
    assert t.spike_column == "x_spike"
    assert repr(t) == 'SpikeTransformer(name="x", min_share=0.25, max_spikes=2)'
    assert type(SpikeTransformer.from_meta(Float("x"))) is SpikeTransformer


@pytest.mark.parametrize(
    "arguments, error",
    [
        (("x", 1), TypeError),
        (("x", 0.1, 2.0), TypeError),
        (("x", 0.1, True), TypeError),
        ((1,), TypeError),
        (("x", 0.0), ValueError),
        (("x", 1.5), ValueError),
        (("x", 0.1, 0), ValueError),
    ],
)
def test_bad_settings_are_refused(arguments, error):
    with pytest.raises(error):
        SpikeTransformer(*arguments)


@pytest.mark.parametrize(
    "values, expected",
    [
        # 1000 rows, 201 distinct: room for 8 spikes of 100 rows, at most 3 asked.
        ([0.0] * 800 + list(np.arange(1.0, 201.0)), 3),
        # Every value distinct: no room for a spike.
        (list(np.arange(100.0)), 0),
        # 100 rows, 90 distinct: one spike of 10 rows leaves 90 rows for 89 others; a spike
        # of 9 rows would be too small.
        ([0.0] * 11 + list(np.arange(1.0, 90.0)), 1),
        ([0.0] * 9 + list(np.arange(1.0, 92.0)), 0),
        # A spike holds two rows at least, though a tenth of 6 rows is less.
        ([0.0, 0.0, 1.0, 2.0, 3.0, 4.0], 1),
        # Missing values do not count as rows of a value.
        ([np.nan] * 50 + list(np.arange(50.0)), 0),
        ([np.nan] * 50 + [0.0] * 6 + list(np.arange(1.0, 45.0)), 1),
        # Two distinct values: one may be a spike, the other stays.
        ([0.0] * 10 + [1.0] * 10, 1),
    ],
    ids=[
        "many-repeats",
        "distinct",
        "one-fits",
        "none-fits",
        "two-rows",
        "missing",
        "missing-one",
        "two",
    ],
)
def test_meta_tells_how_many_spikes_a_column_can_hold(values, expected):
    df = pd.DataFrame({"x": values})
    meta = MetaExtractor.extract(df)["x"]
    assert possible_spikes(meta) == expected
    # Never fewer than a fit on the same column finds.
    assert len(fitted(df).spikes) <= expected


@pytest.mark.parametrize("meta", [Float("x"), Integer("x"), "not a meta"])
def test_a_meta_not_extracted_leaves_no_room(meta):
    assert possible_spikes(meta) == 0


# -- dictionary form ---------------------------------------------------------------------------


def test_stored_transformer_loads_back_and_inverts_identically(amounts):
    t = fitted(amounts, min_share=0.15, max_spikes=2)
    d = t.to_dict()
    assert d["state"] == {"spikes": [0.0, 9.5]}
    assert (d["min_share"], d["max_spikes"]) == (0.15, 2)
    stored = ModelBinary.from_model_dict({"t": d}).get_model_dict()["t"]
    rebuilt = Transformer.from_dict(stored)
    assert type(rebuilt) is SpikeTransformer and rebuilt.is_fitted()
    assert rebuilt.spikes == [0.0, 9.5] and rebuilt.num_categories == 3
    transformed = t.transform(amounts.copy())
    pd.testing.assert_frame_equal(rebuilt.transform(amounts.copy()), transformed)
    pd.testing.assert_frame_equal(
        rebuilt.inverse_transform(transformed.copy()), t.inverse_transform(transformed.copy())
    )


def test_unfitted_dictionary_stays_unfitted(amounts):
    rebuilt = Transformer.from_dict(SpikeTransformer("x").to_dict())
    assert not rebuilt.is_fitted()
    with pytest.raises(TransformerNotFitError):
        _ = rebuilt.spikes
    assert rebuilt.fit(amounts).spikes == [0.0, 9.5]


@pytest.mark.parametrize(
    "state, error",
    [
        ({"spikes": (0.0,)}, TypeError),
        ({"spikes": ["0"]}, TypeError),
        ({"spikes": [np.float64(0.0)]}, TypeError),
        ({"spikes": [0.0, 1.0, 2.0, 3.0]}, ValueError),
        ({"spikes": [float("nan")]}, ValueError),
        ({"spikes": [True]}, TypeError),
    ],
)
def test_bad_stored_spikes_are_refused(state, error):
    d = SpikeTransformer("x").to_dict()
    d["state"] = state
    with pytest.raises(error):
        Transformer.from_dict(d)


# -- failing steps leave the frame -------------------------------------------------------------


@pytest.mark.parametrize(
    "step, frame",
    [
        ("transform", {"y": [1.0]}),
        ("transform", {"x": ["a", "b"]}),
        ("inverse_transform", {"x": [1.0]}),
        ("inverse_transform", {"x_spike": [2]}),
        ("inverse_transform", {"x": [1.0], "x_spike": ["two"]}),
    ],
)
def test_a_failing_step_leaves_the_frame_unchanged(amounts, step, frame):
    t = fitted(amounts)
    df = pd.DataFrame(frame)
    given = df.copy()
    with pytest.raises((KeyError, TypeError, ValueError)):
        getattr(t, step)(df)
    pd.testing.assert_frame_equal(df, given)


@pytest.mark.parametrize("step", ["transform", "inverse_transform"])
def test_unfitted_transformer_refuses_before_touching_the_frame(amounts, step):
    given = amounts.copy()
    with pytest.raises(TransformerNotFitError, match="has not been fit"):
        getattr(SpikeTransformer("x"), step)(amounts)
    pd.testing.assert_frame_equal(amounts, given)
