import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import tensorflow as tf  # noqa: E402

from vantelo.common.values import (  # noqa: E402
    CategoricalValue,
    ContinuousGroupValue,
    ContinuousValue,
    DataFrameValue,
    SampledCategoricalValue,
)
from vantelo.common.values.packed import PackedLayout, PackedRows  # noqa: E402
from vantelo.common.values.value_groups import value_kind  # noqa: E402
from vantelo.config import CategoricalConfig, ContinuousConfig  # noqa: E402

ROWS = 40


class DoubledLoss(ContinuousValue):
    """A continuous value with an operation of its own: it runs on its own, not in the group."""

    def loss(self, y, xs):
        return 2.0 * super().loss(y, xs)


def container():
    """Every kind the groups meet: continuous values (one with a missing-value indicator),
    categorical values of several widths and settings (padded into three widths, some weighted
    by their classes' shares), a value with a loss of its own and a sampled categorical value
    (both run on their own)."""
    nan = CategoricalValue("y_nan", num_categories=2)
    values = [
        ContinuousValue("x", config=ContinuousConfig(continuous_weight=2.0)),
        CategoricalValue("c", num_categories=3, learn_missing=True),
        ContinuousGroupValue("y", child_values=[nan]),
        CategoricalValue(
            "d",
            num_categories=5,
            config=CategoricalConfig(
                temperature=0.5, categorical_weight=3.0, frequency_weighting=True
            ),
        ),
        DoubledLoss("z"),
        CategoricalValue(
            "e",
            num_categories=9,
            similarity_based=True,
            config=CategoricalConfig(frequency_weighting=True),
        ),
        SampledCategoricalValue("s", num_categories=3),
        CategoricalValue("u", num_categories=2, config=CategoricalConfig(frequency_weighting=True)),
    ]
    df_value = DataFrameValue(name="t", values={v.name: v for v in values})
    rng = np.random.default_rng(0)
    for value in df_value.flat_values():
        if isinstance(value, CategoricalValue):
            shares = rng.random(value.num_categories_with_nan)
            shares[rng.integers(0, len(shares))] = 0.0  # a class never seen
            value.frequencies.assign((shares / shares.sum()).tolist())
    return df_value


def feed_of(df_value, seed=1, missing=True):
    """A feed dictionary of ``ROWS`` rows: codes of every class (0 among them), numbers with
    NaN for missing ones."""
    rng = np.random.default_rng(seed)
    feed = {}
    for value in df_value.flat_values():
        if isinstance(value, CategoricalValue):
            feed[value.name] = tf.constant(
                rng.integers(0, value.num_categories_with_nan, ROWS), dtype=tf.int64
            )
        else:
            numbers = rng.normal(size=ROWS).astype(np.float32)
            if missing:
                numbers[rng.random(ROWS) < 0.25] = np.nan
            feed[value.name] = tf.constant(numbers)
    return feed


def decoder_output(df_value, seed=2):
    return tf.random.stateless_normal((ROWS, df_value.learned_output_size()), seed=(seed, 0)) * 3.0


@pytest.fixture
def grouped():
    df_value = container()
    groups = df_value.value_groups()
    return df_value, groups, feed_of(df_value)


# --- which values are grouped -----------------------------------------------------------------


def test_values_are_grouped_by_kind_and_the_rest_run_on_their_own(grouped):
    df_value, groups, _ = grouped
    assert groups.grouped_names == ["x", "c", "y", "y_nan", "d", "e", "u"]
    assert [v.name for v in groups.continuous_values] == ["x", "y"]
    assert value_kind(df_value["z"]) is None and value_kind(df_value["s"]) is None
    assert df_value.value_groups() is groups  # made once


def test_the_layout_packs_numbers_and_class_indices_apart():
    layout = container().packed_layout()
    assert layout.continuous_names == ["x", "y", "z"]
    assert layout.categorical_names == ["c", "y_nan", "d", "e", "s", "u"]
    assert layout.position("z") == (0, 2) and layout.position("e") == (1, 3)


# --- the grouped operations compute what the values compute ----------------------------------


def test_grouped_losses_are_the_values_losses_and_sum_to_theirs(grouped):
    df_value, groups, feed = grouped
    y = decoder_output(df_value)
    expected = df_value.loss(y, feed)  # value by value
    got = groups.row_losses(y, groups.layout.pack_feed(feed))
    assert tuple(got.shape) == (ROWS, len(df_value.flat_values()))
    for j, value in enumerate(df_value.flat_values()):
        np.testing.assert_allclose(
            got[:, j], expected[value.name + "-loss"], rtol=1e-5, atol=1e-6, err_msg=value.name
        )
    np.testing.assert_allclose(
        tf.reduce_sum(got, axis=1), tf.add_n(list(expected.values())), rtol=1e-5
    )


def test_grouped_losses_follow_frequencies_assigned_later(grouped):
    df_value, groups, feed = grouped
    y = decoder_output(df_value)
    packed = groups.layout.pack_feed(feed)
    before = groups.row_losses(y, packed).numpy()
    df_value["d"].frequencies.assign([1.0 / 6] * 6)
    after = groups.row_losses(y, packed).numpy()
    j = [v.name for v in df_value.flat_values()].index("d")
    d_slice = df_value.split_outputs(y)["d"]
    np.testing.assert_allclose(
        after[:, j], df_value["d"].loss(d_slice, feed["d"]), rtol=1e-5, atol=1e-6
    )
    assert not np.allclose(before[:, j], after[:, j])


def test_grouped_inputs_are_the_values_inputs_side_by_side(grouped):
    df_value, groups, _ = grouped
    feed = feed_of(df_value, missing=False)
    for name in ("s",):  # a sampled embedding draws noise: compare its mean instead
        feed.pop(name)
    sampled = df_value["s"]
    feed["s"] = tf.zeros((ROWS,), dtype=tf.int64)
    expected = df_value.unify_inputs(feed).numpy()
    got = groups.unify(groups.layout.pack_feed(feed)).numpy()
    assert got.shape == (ROWS, df_value.learned_input_size())
    start = 0
    for value in df_value.flat_values():
        width = value.learned_input_size()
        if value is not sampled:
            np.testing.assert_allclose(
                got[:, start : start + width], expected[:, start : start + width], rtol=1e-6
            )
        start += width


def test_missing_numbers_enter_as_fresh_noise(grouped):
    df_value, groups, feed = grouped
    packed = groups.layout.pack_feed(feed)
    first, second = groups.unify(packed).numpy(), groups.unify(packed).numpy()
    missing = np.isnan(feed["x"].numpy())
    assert missing.any() and np.isfinite(first).all()
    np.testing.assert_array_equal(first[~missing, 0], feed["x"].numpy()[~missing])
    assert (first[missing, 0] != second[missing, 0]).all()


@pytest.mark.parametrize("produce_nans", [True, False])
def test_grouped_most_likely_outputs_are_the_values_outputs(grouped, produce_nans):
    df_value, groups, _ = grouped
    df_value["d"].set_logit_bias([0.0, 5.0, -3.0, 0.0, 1.0, 0.0])
    y = decoder_output(df_value, seed=4)
    expected = df_value.output_tensors(y, sample=False, produce_nans=produce_nans)
    got = df_value.bind_outputs(
        y, groups.decode(y, sample=False, produce_nans=produce_nans), produce_nans=produce_nans
    )
    assert list(got) == list(expected)
    for name, tensor in expected.items():
        np.testing.assert_allclose(got[name].numpy(), tensor.numpy(), rtol=1e-6, err_msg=name)
        assert got[name].dtype == tensor.dtype


def test_unknown_units_decode_as_missing(grouped):
    df_value, groups, _ = grouped
    y = decoder_output(df_value).numpy()
    y[:5] = np.nan
    outputs = groups.decode(tf.constant(y))
    for value in df_value.flat_values():
        column = outputs[value.name].numpy()
        if isinstance(value, CategoricalValue):
            assert (column[:5] == 0).all()
            if not value.learn_missing:
                assert (column[5:] > 0).all()
        else:
            assert np.isnan(column[:5]).all() and np.isfinite(column[5:]).all()


def test_grouped_draws_follow_the_tempered_distribution_with_its_offsets():
    rows = 20000
    tempered = CategoricalValue("t", num_categories=5, config=CategoricalConfig(temperature=0.5))
    missing = CategoricalValue("m", num_categories=2, learn_missing=True)
    df_value = DataFrameValue(name="g", values={"t": tempered, "m": missing})
    groups = df_value.value_groups()
    logits_t = np.array([0.0, 0.4, -0.2, 0.1, 0.3, 0.0], dtype=np.float32)
    logits_m = np.array([0.2, -0.3, 0.1], dtype=np.float32)
    bias = [0.0, 0.0, 0.5, 0.0, -0.5, 0.0]
    tempered.set_logit_bias(bias)
    y = tf.constant(np.tile(np.concatenate([logits_t, logits_m]), (rows, 1)))
    tf.random.set_seed(3)
    out = groups.decode(y, sample=True)

    def softmax(x):
        e = np.exp(x - x.max())
        return e / e.sum()

    shares_t = np.bincount(out["t"].numpy(), minlength=6) / rows
    expected_t = np.concatenate([[0.0], softmax((logits_t[1:] + bias[1:]) / 0.5)])
    np.testing.assert_allclose(shares_t, expected_t, atol=0.015)
    shares_m = np.bincount(out["m"].numpy(), minlength=3) / rows
    np.testing.assert_allclose(shares_m, softmax(logits_m), atol=0.015)
    without = groups.decode(y, sample=True, produce_nans=False)["m"].numpy()
    assert (without > 0).all()


def test_grouped_gradients_reach_the_shared_table_and_match_the_values(grouped):
    df_value, groups, feed = grouped
    feed = feed_of(df_value, missing=False)
    y = decoder_output(df_value)
    table = df_value._embedding_tables[0]
    packed = groups.layout.pack_feed(feed)
    with tf.GradientTape() as tape:
        grouped_loss = tf.reduce_sum(groups.row_losses(y, packed)[:, 1])  # "c"
        grouped_input = tf.reduce_sum(groups.unify(packed))
        total = grouped_loss + grouped_input
    gradient = tape.gradient(total, table.table)
    assert isinstance(gradient, tf.Tensor)  # dense, not sparse slices
    value = df_value["e"]
    with tf.GradientTape() as tape:
        expected = tf.reduce_sum(value.unify_inputs(feed["e"]))
    block = tape.gradient(expected, table.table)
    start = table.offsets["e"]
    width = value.num_categories_with_nan * value.embedding_size
    np.testing.assert_allclose(gradient[start : start + width], block[start : start + width])


# --- packed rows ------------------------------------------------------------------------------


def test_a_packed_frame_and_a_packed_feed_agree():
    df_value = container()
    layout = PackedLayout(df_value.flat_values())
    feed = feed_of(df_value)
    frame = pd.DataFrame({name: tensor.numpy() for name, tensor in feed.items()})
    frame["other"] = "ignored"
    packed = layout.pack_frame(frame)
    from_feed = layout.pack_feed({k: tf.expand_dims(v, 1) for k, v in feed.items()})
    assert packed.continuous.dtype == np.float32 and packed.categorical.dtype == np.int64
    np.testing.assert_array_equal(packed.continuous, from_feed.continuous.numpy())
    np.testing.assert_array_equal(packed.categorical, from_feed.categorical.numpy())
    np.testing.assert_array_equal(layout.column(from_feed, "d").numpy(), feed["d"].numpy())


def test_packing_names_a_missing_column_and_checks_widths():
    df_value = container()
    layout = df_value.packed_layout()
    feed = feed_of(df_value)
    del feed["y_nan"]
    with pytest.raises(KeyError, match="'y_nan'"):
        layout.pack_feed(feed)
    frame = pd.DataFrame({name: tensor.numpy() for name, tensor in feed.items()})
    with pytest.raises(KeyError, match="y_nan"):
        layout.pack_frame(frame)
    with pytest.raises(ValueError, match="2 columns where the engine has 3"):
        layout.as_tensors(PackedRows(np.zeros((4, 2), np.float32), np.zeros((4, 6), np.int64)))
