import logging
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import tensorflow as tf  # noqa: E402

import vantelo.common.values.value_extractor as value_extractor  # noqa: E402
from vantelo.common.values import (  # noqa: E402
    CategoricalValue,
    ContinuousGroupValue,
    ContinuousValue,
    DataFrameValue,
    DateValue,
    ValueExtractor,
)
from vantelo.config import (  # noqa: E402
    CategoricalConfig,
    ContinuousConfig,
    MetaTransformerConfig,
    ValueFactoryConfig,
)
from vantelo.metadata.factory import MetaExtractor  # noqa: E402
from vantelo.metadata.rules import Association  # noqa: E402
from vantelo.model.factory import ModelFactory  # noqa: E402
from vantelo.transformer import CategoricalTransformer, DataFrameTransformer  # noqa: E402


def make_frame(n=120, seed=0):
    rng = np.random.default_rng(seed)
    hours = pd.to_timedelta(rng.integers(0, 5000, size=n), unit="h")
    dates = (pd.Timestamp("2021-01-01") + hours).strftime("%Y-%m-%d %H:%M")
    return pd.DataFrame(
        {
            "x": rng.normal(size=n),
            "y": np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)),
            "c": rng.choice(["u", "v", "w", None], size=n),
            "d": np.where(rng.random(n) < 0.1, None, dates),
            "k": ["same"] * n,
            "kn": np.where(rng.random(n) < 0.2, np.nan, 3.0),
            "flag": rng.choice([True, False], size=n),
            "i": rng.integers(0, 4, size=n),
        }
    )


@pytest.fixture(scope="module")
def frame():
    return make_frame()


@pytest.fixture(scope="module")
def df_model(frame):
    return ModelFactory()(MetaExtractor.extract(frame))


# --- the values of a table --------------------------------------------------------------------


@pytest.mark.parametrize("dates_as_continuous", [False, True])
def test_values_are_exactly_the_transformed_columns(frame, df_model, dates_as_continuous):
    df_value = ValueExtractor.extract(
        df_model=df_model, config=ValueFactoryConfig(dates_as_continuous=dates_as_continuous)
    )
    transformer = DataFrameTransformer.from_meta(
        df_model, config=MetaTransformerConfig(continuous_only_dates=dates_as_continuous)
    )
    transformer.fit(frame)
    assert [v.name for v in df_value.flat_values()] == transformer.out_columns
    transformed = transformer.transform(frame)
    for value in df_value.flat_values():
        expected = tf.int64 if isinstance(value, CategoricalValue) else tf.float32
        assert value.dtype == expected
        assert tf.as_dtype(transformed[value.name].dtype) == expected
        if isinstance(value, CategoricalValue):
            assert transformed[value.name].max() <= value.num_categories


def test_one_value_per_learned_column_with_its_group_as_children(df_model):
    df_value = ValueExtractor.extract(df_model=df_model, config=None)
    kinds = {v.name: type(v) for v in df_value.values()}
    assert kinds == {
        "x": ContinuousValue,
        "y": ContinuousGroupValue,
        "c": CategoricalValue,
        "d": DateValue,
        "kn_nan": CategoricalValue,
        "flag": CategoricalValue,
        "i": CategoricalValue,
    }
    children = {
        v.name: [(c.name, c.num_categories) for c in v.child_values]
        for v in df_value.values()
        if hasattr(v, "child_values")
    }
    assert children == {
        "y": [("y_nan", 2)],
        "d": [("d_nan", 2), ("d_hour", 24), ("d_dow", 7), ("d_day", 31), ("d_month", 12)],
    }
    assert df_value["c"].num_categories == 3 and df_value["i"].num_categories == 4
    assert not hasattr(df_value["x"], "child_values")
    assert "d_hour" in df_value and "k" not in df_value


def test_dates_as_continuous_keeps_only_the_count_of_days_and_the_indicator(df_model):
    df_value = ValueExtractor.extract(
        df_model=df_model, config=ValueFactoryConfig(dates_as_continuous=True)
    )
    assert [c.name for c in df_value["d"].child_values] == ["d_nan"]


def test_settings_reach_the_values(df_model):
    config = ValueFactoryConfig(
        categorical_config=CategoricalConfig(categorical_weight=2.0, temperature=0.5),
        continuous_config=ContinuousConfig(continuous_weight=7.0),
        nan_config=CategoricalConfig(categorical_weight=1.0),
        date_part_config=CategoricalConfig(categorical_weight=0.25),
    )
    df_value = ValueExtractor.extract(df_model=df_model, config=config)
    assert (df_value["c"].weight, df_value["c"].temperature) == (2.0, 0.5)
    assert df_value["x"].weight == 7.0 and df_value["d"].weight == 7.0
    assert df_value["y_nan"].weight == 1.0 and df_value["d_month"].weight == 0.25


def test_a_stored_settings_dictionary_is_accepted(df_model):
    from dataclasses import asdict

    config = asdict(ValueFactoryConfig(dates_as_continuous=True))
    df_value = ValueExtractor.extract(df_model=df_model, config=config)
    assert "d_hour" not in df_value


@pytest.mark.parametrize(
    "keywords",
    [
        dict(df_model="table"),
        dict(config=MetaTransformerConfig()),
    ],
)
def test_wrong_argument_types_are_refused(df_model, keywords):
    arguments = dict(df_model=df_model, config=None)
    arguments.update(keywords)
    with pytest.raises(TypeError):
        ValueExtractor.extract(**arguments)


def test_extract_takes_keywords_only(df_model):
    with pytest.raises(TypeError):
        ValueExtractor.extract(df_model, None)


def test_unknown_categories_are_refused(df_model, monkeypatch):
    monkeypatch.setattr(
        value_extractor,
        "column_transformer",
        lambda model, config: CategoricalTransformer(model.name),
    )
    with pytest.raises(ValueError, match="categories of column 'x' are not known"):
        ValueExtractor.extract(df_model=df_model, config=None)


def test_an_empty_table_model_gives_an_empty_container():
    from vantelo.metadata import DataFrameMeta
    from vantelo.model import DataFrameModel

    df_value = ValueExtractor.extract(
        df_model=DataFrameModel(DataFrameMeta(name="deep_models")), config=None
    )
    assert df_value.values() == [] and df_value.learned_input_size() == 0
    assert df_value.learned_output_size() == 0


# --- spikes -----------------------------------------------------------------------------------


def test_spike_indicators_are_categorical_children_of_their_column():
    rng = np.random.default_rng(1)
    n = 150
    amount = np.where(rng.random(n) < 0.6, 0.0, rng.normal(50.0, 10.0, n))
    amount[rng.random(n) < 0.1] = np.nan
    frame = pd.DataFrame(
        {
            "amount": amount,
            "score": np.minimum(rng.integers(0, 140, n), 100),
            "x": rng.normal(size=n),
        }
    )
    df_model = ModelFactory()(MetaExtractor.extract(frame))
    config = ValueFactoryConfig(
        categorical_config=CategoricalConfig(categorical_weight=9.0),
        nan_config=CategoricalConfig(categorical_weight=1.5),
    )
    df_value = ValueExtractor.extract(df_model=df_model, config=config)
    transformer = DataFrameTransformer.from_meta(df_model).fit(frame)
    assert [v.name for v in df_value.flat_values()] == transformer.out_columns

    assert [type(v) for v in df_value.values()] == [ContinuousGroupValue] * 2 + [ContinuousValue]
    children = {
        v.name: [(c.name, c.num_categories) for c in v.child_values]
        for v in df_value.values()
        if hasattr(v, "child_values")
    }
    assert children == {
        "amount": [("amount_nan", 2), ("amount_spike", 4)],
        "score": [("score_spike", 4)],
    }
    transformed = transformer.transform(frame)
    for name in ("amount_spike", "score_spike"):
        indicator = df_value[name]
        assert type(indicator) is CategoricalValue
        # No missing class; the settings of the missing-value indicators.
        assert not indicator.learn_missing and indicator.weight == 1.5
        assert transformed[name].between(1, indicator.num_categories).all()
        assert transformed[name].max() == 2  # one spike each: the other classes stay unused


# --- association codes ------------------------------------------------------------------------


def test_association_codes_follow_the_meta_category_order():
    frame = pd.DataFrame({"c": ["b", "a", "c", "a"] * 10})
    meta = MetaExtractor.extract(frame)
    df_model = ModelFactory()(meta)
    assert ValueExtractor.extract(df_model=df_model, config=None).association_codes == {}
    # A meta listing a missing value among its categories: its mask positions shift.
    meta["c"].categories = ["a", np.nan, "b", "c"]
    df_value = ValueExtractor.extract(df_model=ModelFactory()(meta), config=None)
    assert df_value.association_codes == {"c": [1, 0, 2, 3]}


# --- the container ----------------------------------------------------------------------------


def _container():
    nan = CategoricalValue("y_nan", num_categories=2)
    return DataFrameValue(
        name="part",
        values={
            "c": CategoricalValue("c", num_categories=3),
            "y": ContinuousGroupValue("y", child_values=[nan]),
            "e": CategoricalValue("e", num_categories=2),
        },
    )


def test_container_sizes_and_inputs_follow_the_flat_order():
    df_value = _container()
    assert [v.name for v in df_value.flat_values()] == ["c", "y", "y_nan", "e"]
    assert df_value.keys() == ["c", "y", "e"]
    assert df_value.learned_output_size() == 4 + 1 + 3 + 3
    xs = {
        "c": tf.constant([1, 2], dtype=tf.int64),
        "y": tf.constant([0.5, np.nan]),
        "y_nan": tf.constant([1, 2], dtype=tf.int64),
        "e": tf.constant([2, 0], dtype=tf.int64),
        "other": tf.constant([9.0, 9.0]),
    }
    unified = df_value.unify_inputs(xs)
    assert tuple(unified.shape) == (2, df_value.learned_input_size())
    y = tf.zeros((2, df_value.learned_output_size()))
    losses = df_value.loss(y, xs)
    assert list(losses) == ["c-loss", "y-loss", "y_nan-loss", "e-loss"]
    assert all(tuple(t.shape) == (2,) for t in losses.values())
    outputs = df_value.output_tensors(y)
    assert list(outputs) == ["c", "y", "y_nan", "e"]
    assert tuple(df_value.pass_inputs_to_y(xs).shape) == (2, df_value.learned_output_size())


def test_container_outputs_keep_the_leading_axes_of_sequences():
    df_value = _container()
    y = tf.random.normal((3, 5, df_value.learned_output_size()))
    outputs = df_value.output_tensors(y, sample=False)
    assert all(tuple(t.shape) == (3, 5) for t in outputs.values())


@pytest.mark.parametrize(
    "values, message",
    [
        ({"z": CategoricalValue("c", num_categories=2)}, "held under the name 'z'"),
        (
            {
                "y": ContinuousGroupValue("y", child_values=[ContinuousValue("c")]),
                "c": CategoricalValue("c", num_categories=2),
            },
            "Two engine values are named 'c'",
        ),
    ],
)
def test_container_refuses_misnamed_and_repeated_values(values, message):
    with pytest.raises(ValueError, match=message):
        DataFrameValue(values=values)


def test_containers_add_up_and_refuse_a_shared_name():
    first, second = _container(), DataFrameValue(values={"z": ContinuousValue("z")})
    total = first + second
    assert total.keys() == ["c", "y", "e", "z"]
    assert total["c"] is first["c"] and total["z"] is second["z"]
    with pytest.raises(ValueError, match="'c'"):
        first + DataFrameValue(values={"c": ContinuousValue("c")})
    empty = DataFrameValue(name="dataframe_value", values={})
    assert (empty + first).keys() == first.keys()


def test_container_round_trips_with_children_and_weights():
    df_value = _container()
    df_value["c"].frequencies.assign([0.0, 0.5, 0.3, 0.2])
    df_value.association_codes["c"] = [2, 1, 3]
    rebuilt = DataFrameValue.from_dict(df_value.to_dict())
    assert [v.name for v in rebuilt.flat_values()] == ["c", "y", "y_nan", "e"]
    assert isinstance(rebuilt["y"], ContinuousGroupValue)
    assert [c.name for c in rebuilt["y"].child_values] == ["y_nan"]
    assert rebuilt.association_codes == {"c": [2, 1, 3]}
    for a, b in zip(df_value.get_weights(), rebuilt.get_weights(), strict=True):
        np.testing.assert_array_equal(a, b)
    fresh = DataFrameValue.from_config(df_value.get_config())
    assert [v.name for v in fresh.flat_values()] == ["c", "y", "y_nan", "e"]
    assert fresh.learned_output_size() == df_value.learned_output_size()
    assert len(fresh.get_weights()) == len(df_value.get_weights())


def _with_unknown_rows(df_value, y, name, rows):
    """``y`` with NaN in every unit of value ``name``'s slice on ``rows`` (every step)."""
    start = 0
    for value_name, width in df_value.output_sizes():
        if value_name == name:
            break
        start += width
    array = y.numpy().copy()
    array[rows, ..., start : start + width] = np.nan
    return tf.constant(array)


@pytest.mark.parametrize("sample", [True, False])
@pytest.mark.parametrize("steps", [None, 4])
def test_container_decodes_unknown_units_as_missing(sample, steps):
    df_value = _container()
    shape = (6, df_value.learned_output_size()) if steps is None else (6, steps, 11)
    y = tf.random.normal(shape)
    for name in ("c", "y", "e"):
        y = _with_unknown_rows(df_value, y, name, [0, 3])
    outputs = df_value.output_tensors(y, sample=sample)
    leading = (6,) if steps is None else (6, steps)
    c, number, e = (outputs[n].numpy().reshape(leading) for n in ("c", "y", "e"))
    assert (c[[0, 3]] == 0).all() and (e[[0, 3]] == 0).all()
    assert np.isnan(number[[0, 3]]).all()
    known = [1, 2, 4, 5]
    assert (c[known] >= 1).all() and (c[known] <= 3).all()
    assert (e[known] >= 1).all() and (e[known] <= 2).all()
    assert not np.isnan(number[known]).any()
    assert (outputs["y_nan"].numpy() >= 1).all()


@pytest.mark.parametrize("sample", [True, False])
def test_rules_keep_unknown_units_missing_and_bind_the_rest(sample):
    df_value = _container()
    mask = np.zeros((3, 2), dtype=np.int32)
    mask[0, 1] = mask[2, 0] = 1  # c=1 goes with e=2, c=3 with e=1
    rule = Association(associations=["c", "e"], binding_mask=mask)
    y = _with_unknown_rows(df_value, _logits(200, df_value.learned_output_size()), "c", [0, 1])
    outputs = df_value.output_tensors(y, association_rules=[rule], sample=sample)
    c, e = outputs["c"].numpy(), outputs["e"].numpy()
    assert c[:2].tolist() == [0, 0] and set(e[:2].tolist()) <= {1, 2}
    assert set(zip(c[2:].tolist(), e[2:].tolist(), strict=True)) <= {(1, 2), (3, 1)}


# --- association rules ------------------------------------------------------------------------


def _logits(rows, *widths):
    return tf.random.normal((rows, sum(widths)), stddev=2.0)


@pytest.mark.parametrize("sample", [True, False])
def test_rules_bind_the_categories_of_engine_columns(sample):
    df_value = _container()
    mask = np.zeros((3, 2), dtype=np.int32)
    mask[0, 1] = mask[2, 0] = 1  # c=1 goes with e=2, c=3 with e=1; c=2 never occurs
    rule = Association(associations=["c", "e"], binding_mask=mask)
    y = _logits(300, df_value.learned_output_size())
    outputs = df_value.output_tensors(y, association_rules=[rule], sample=sample)
    pairs = set(zip(outputs["c"].numpy().tolist(), outputs["e"].numpy().tolist(), strict=True))
    assert pairs <= {(1, 2), (3, 1)}
    if sample:
        assert pairs == {(1, 2), (3, 1)}


def test_rules_bind_the_missing_state_through_the_indicator():
    df_value = _container()
    mask = np.zeros((3, 2), dtype=np.int32)
    mask[0, 1] = mask[1, 0] = mask[2, 0] = 1  # c=1 only with y missing
    rule = Association(associations=["c"], nan_associations=["y"], binding_mask=mask)
    outputs = df_value.output_tensors(
        _logits(300, df_value.learned_output_size()), association_rules=[rule]
    )
    pairs = set(zip(outputs["c"].numpy().tolist(), outputs["y_nan"].numpy().tolist(), strict=True))
    assert pairs <= {(1, 2), (2, 1), (3, 1)}


def test_rule_columns_outside_the_container_are_left_open():
    df_value = _container()
    mask = np.zeros((3, 4, 2), dtype=np.int32)
    mask[0, 2, 0] = mask[1, 3, 0] = 1  # "city" is not an engine column; "e" has no missing
    mask[2, 0, 1] = 1  # c=3 only with e missing, which the engine never generates
    rule = Association(associations=["c", "city"], nan_associations=["e"], binding_mask=mask)
    outputs = df_value.output_tensors(
        _logits(200, df_value.learned_output_size()), association_rules=[rule]
    )
    assert set(outputs["c"].numpy().tolist()) <= {1, 2}


def test_rules_use_the_association_codes():
    df_value = _container()
    df_value.association_codes["c"] = [3, 0, 1]  # meta order: "w", a lost category, "u"
    mask = np.zeros((3, 2), dtype=np.int32)
    mask[0, 0] = mask[1, 1] = 1
    rule = Association(associations=["c", "e"], binding_mask=mask)
    outputs = df_value.output_tensors(
        _logits(200, df_value.learned_output_size()), association_rules=[rule]
    )
    pairs = set(zip(outputs["c"].numpy().tolist(), outputs["e"].numpy().tolist(), strict=True))
    assert pairs == {(3, 1)}


def test_a_mask_allowing_nothing_is_not_applied(caplog):
    df_value = _container()
    rule = Association(associations=["c", "e"], binding_mask=np.zeros((3, 2), dtype=np.int32))
    with caplog.at_level(logging.WARNING):
        outputs = df_value.output_tensors(
            _logits(50, df_value.learned_output_size()), association_rules=[rule]
        )
    assert "allows no combination" in caplog.text
    assert tuple(outputs["c"].shape) == (50,)


def test_a_mask_of_the_wrong_rank_is_refused():
    df_value = _container()
    rule = Association(associations=["c", "e"], binding_mask=np.ones((3,), dtype=np.int32))
    with pytest.raises(ValueError, match="has 1 axes, expected 2"):
        df_value.output_tensors(
            _logits(5, df_value.learned_output_size()), association_rules=[rule]
        )
