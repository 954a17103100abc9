"""The state-space synthesizer base: construction, training and the model dictionary."""

import copy
import textwrap
from dataclasses import asdict

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tests.complex._sequences import (
    MODEL_KEYS,
    SCRIPT_STAND_INS,
    build,
    sequences,
    tiny_config,
)
from vantelo.complex.marbrook import EventSynthesizer
from vantelo.complex.oskavel import QuennetSynthesizer
from vantelo.complex.rastolin import StateSpaceSynthesizer
from vantelo.config import DeepStateConfig


class Recorder:
    """Stands in for the engine's ``fit``: records what training would run on."""

    def __init__(self):
        self.calls = []

    def __call__(self, dataset, **kwargs):
        self.calls.append((dataset, kwargs))
        return "history"


@pytest.fixture(scope="module")
def synth():
    return build()


# -- construction -------------------------------------------------------------------------------


def test_default_record_gets_both_flags_and_the_callers_record_is_untouched():
    synth = build(config=None)
    config = synth.config
    assert type(config) is DeepStateConfig
    assert config.value_factory_config.dates_as_continuous is True
    assert config.meta_transformer_config.continuous_only_dates is True
    assert synth._engine.config is config  # shared by engine and model file

    caller = tiny_config()
    before = asdict(caller)
    second = build(config=caller)
    assert asdict(caller) == before  # the caller's flags stay False
    assert caller.value_factory_config.dates_as_continuous is False
    assert second.config is not caller
    assert second.config.meta_transformer_config.continuous_only_dates is True


def test_lists_are_kept_or_made_new(synth):
    const_cols = ["const"]
    built = build(const_cols=const_cols, exog_cols=[])
    assert built.const_cols is const_cols
    assert built.exog_cols == [] and built.sample_cols == [] and built.associations == []
    assert type(built.columns) is list
    # "price" has no role without exogenous columns: left out.
    assert built.columns == ["id", "date", "value", "cat", "const"]


@pytest.mark.parametrize(
    "kwargs, name, expected",
    [
        (dict(id_idx=None), "id_idx", "str"),
        (dict(time_idx=1), "time_idx", "str"),
        (dict(event_cols=("value",)), "event_cols", "list"),
        (dict(const_cols="const"), "const_cols", "list"),
        (dict(exog_cols=("price",), const_cols=()), "const_cols", "list"),  # first one wins
        (dict(sample_cols={}), "sample_cols", "list"),
        (dict(associations=()), "associations", "list"),
        (dict(id_idx=1, associations=()), "id_idx", "str"),
    ],
)
def test_argument_types_are_tested_in_order(kwargs, name, expected):
    class Probe(StateSpaceSynthesizer):
        def preprocess_df(self, df, pad=True):
            raise AssertionError("ran before the type tests")

    arguments = dict(df=sequences(), id_idx="id", time_idx="date")
    arguments.update(kwargs)
    with pytest.raises(
        TypeError,
        match=r"Argument '%s' has incorrect type \(expected %s"
        % (
            name,
            expected,
        ),
    ):
        Probe(**arguments)


class AsGiven(QuennetSynthesizer):
    """Trains on the table as given, without windows."""

    def preprocess_df(self, df, pad=True):
        return df.copy()


@pytest.mark.parametrize("lengths", [(10, 10, 10), (10, 10, 11)])
def test_time_column_rows_per_entity(lengths):
    # 30 and 31 training rows over three entities: 10 rows per entity (rounded down).
    synth = AsGiven(sequences(lengths), "id", "date", ["value"], config=tiny_config())
    assert synth.df_meta["date"].num_rows == 10


def test_time_column_rows_as_extracted_with_continuous_only_time_idx():
    class Plain(QuennetSynthesizer):
        def __init__(self, df):
            self.random_windows = 0
            StateSpaceSynthesizer.__init__(self, df, "id", "date", ["value"], config=tiny_config())

    synth = Plain(sequences((3, 3, 3)))
    assert synth.df_meta["date"].num_rows == len(synth.df_processed)


def test_the_base_cannot_be_built_and_leaves_the_record_alone():
    config = tiny_config()
    with pytest.raises(NotImplementedError):
        StateSpaceSynthesizer(sequences(), "id", "date", config=config)
    assert config.value_factory_config.dates_as_continuous is False


def test_base_synthesize_tests_n_then_refuses(synth):
    with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
        StateSpaceSynthesizer.synthesize(synth, True)
    with pytest.raises(TypeError, match="Argument 'expression_rules'"):
        StateSpaceSynthesizer.synthesize(synth, 5, expression_rules=())
    with pytest.raises(NotImplementedError):
        StateSpaceSynthesizer.synthesize(synth, 5)


class ThreeParts(QuennetSynthesizer):
    def _split_df_model(self, df_model):
        return super()._split_df_model(df_model)[:3]


class FiveParts(QuennetSynthesizer):
    def _split_df_model(self, df_model):
        return super()._split_df_model(df_model) + (df_model,)


@pytest.mark.parametrize(
    "cls, message",
    [
        (ThreeParts, "need more than 3 values to unpack"),
        (FiveParts, r"too many values to unpack \(expected 4\)"),
    ],
)
def test_split_of_other_than_four_parts(cls, message):
    with pytest.raises(ValueError, match=message):
        cls(sequences(), "id", "date", ["value"], config=tiny_config())


def test_hooks_see_the_state_of_their_step():
    seen = {}

    class Spy(QuennetSynthesizer):
        def preprocess_df(self, df, pad=True):
            seen["clusters"] = self.clusters
            seen["has_flag"] = hasattr(self, "continuous_only_time_idx")
            with pytest.raises(AttributeError, match="df_meta is not set"):
                _ = self.df_meta
            return super().preprocess_df(df, pad)

    Spy(sequences(), "id", "date", ["value"], config=tiny_config())
    assert seen == {"clusters": {}, "has_flag": False}


# -- training -----------------------------------------------------------------------------------


@pytest.fixture()
def fresh(monkeypatch):
    """A new synthesizer whose engine only records what it would be trained on."""
    synth = build()
    recorder = Recorder()
    monkeypatch.setattr(synth._engine, "fit", recorder)
    return synth, recorder


def batches(dataset, count):
    return [{k: v.numpy() for k, v in batch.items()} for batch in dataset.take(count)]


def test_learn_defaults_and_result(fresh):
    synth, recorder = fresh
    assert synth.learn() == "history"
    ((dataset, kwargs),) = recorder.calls
    assert kwargs["epochs"] == 10 and kwargs["steps_per_epoch"] == 1000
    assert kwargs["verbose"] == 0
    (manager,) = kwargs["callbacks"]
    assert type(manager).__name__ == "SimpleManager"
    assert manager.steps == 10 * 1000 and manager.monitor == "total_loss"


@pytest.mark.parametrize(
    "kwargs, name",
    [
        (dict(epochs=True), "epochs"),
        (dict(epochs=5.0), "epochs"),
        (dict(steps_per_epoch=None), "steps_per_epoch"),
    ],
)
def test_learn_argument_types(fresh, kwargs, name):
    synth, recorder = fresh
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        synth.learn(**kwargs)
    assert recorder.calls == [] and not synth.df_transformer._fitted


@pytest.mark.parametrize(
    "entities, batch_size, shuffle, expected",
    [
        (3, 3, True, 1),  # bs >= entities: no shuffling
        (3, 5, True, 1),
        (4, 2, False, 1),
        (4, 2, True, 4),
    ],
)
def test_shuffle_buffer(monkeypatch, entities, batch_size, shuffle, expected):
    sizes = []
    original = tf.data.Dataset.shuffle

    def shuffle_spy(self, buffer_size, *args, **kwargs):
        sizes.append(buffer_size)
        return original(self, buffer_size, *args, **kwargs)

    monkeypatch.setattr(tf.data.Dataset, "shuffle", shuffle_spy)
    config = tiny_config(batch_size=batch_size, shuffle=shuffle)
    synth = build(df=sequences((3,) * entities), config=config)
    monkeypatch.setattr(synth._engine, "fit", Recorder())
    synth.learn(1, 1)
    assert sizes == [expected]


def test_buffer_counts_entities_with_several_windows_each(monkeypatch):
    sizes = []
    original = tf.data.Dataset.shuffle
    monkeypatch.setattr(
        tf.data.Dataset,
        "shuffle",
        lambda self, size, *a, **k: sizes.append(size) or original(self, size, *a, **k),
    )
    synth = build(df=sequences((6, 6, 6)), random_windows=3, config=tiny_config(batch_size=2))
    monkeypatch.setattr(synth._engine, "fit", Recorder())
    synth.learn(1, 1)
    assert len(synth.df_processed) == 3 * 3 * 4
    assert sizes == [3]


def test_ten_windows_in_batches_of_four(monkeypatch):
    synth = build(df=sequences((4,) * 10), config=tiny_config(batch_size=4, shuffle=False))
    recorder = Recorder()
    monkeypatch.setattr(synth._engine, "fit", recorder)
    synth.learn(1, 1)
    dataset = recorder.calls[0][0]
    got = batches(dataset, 4)
    for batch in got:
        assert batch["value"].shape == (4, 4)
        assert batch["id"].shape == (4, 1)
    # The third batch wraps into the next pass: windows 8, 9, 0, 1.
    ids = [int(i) for b in got[:3] for i in b["id"][:, 0]]
    first = ids[:10]
    assert ids[10:12] == first[:2]


def test_category_frequencies(monkeypatch):
    df = sequences((4, 4))
    df["cat"] = list("abcaabca")  # three categories: four classes with the missing one
    synth = build(df=df, config=tiny_config(batch_size=1))
    monkeypatch.setattr(synth._engine, "fit", Recorder())
    (value,) = [v for v in synth._engine.df_value_calventh.values() if v.name == "cat"]
    assert value.num_categories_with_nan == 4
    original = synth.df_transformer.fit_transform

    def with_codes(df, **kwargs):
        # Codes 0, 1 and 2 in 4, 2 and 2 cells; code 3 in none.
        result = original(df, **kwargs)
        result["cat"] = [0, 0, 1, 2, 0, 0, 1, 2]
        return result

    monkeypatch.setattr(synth.df_transformer, "fit_transform", with_codes)
    synth.learn(1, 1)
    assert value.frequencies.numpy().tolist() == [0.5, 0.25, 0.25, 0.0]


def test_window_of_a_filled_entity_keeps_its_constant(monkeypatch):
    # Rows 7, 7 then a pad row: the window's value is 7, not the pad cell's code.
    df = sequences((2, 3))
    df["level"] = [7, 7, 3, 3, 3]
    config = tiny_config(max_time_steps=3, constant_fill=False)
    synth = build(df=df, const_cols=["level"], config=config)
    recorder = Recorder()
    monkeypatch.setattr(synth._engine, "fit", recorder)
    synth.learn(1, 1)
    train = synth.df_transformer.transform(synth.df_processed)
    got = batches(recorder.calls[0][0], 1)[0]
    first_rows = train.groupby(level=0)["level"].first()
    assert sorted(got["level"][:, 0].tolist()) == sorted(first_rows.tolist())
    level = synth.df_transformer_const.inverse_transform(
        pd.DataFrame({"level": got["level"][:, 0]})
    )
    assert sorted(level["level"].tolist()) == [3, 7]


def test_entities_shorter_than_max_time_steps_train_on_their_windows(monkeypatch):
    # Windows of 3 rows with max_time_steps 20: blocks of 3, one per entity.
    synth = build(df=sequences((3, 2, 1, 3)), config=tiny_config(max_time_steps=20, batch_size=4))
    recorder = Recorder()
    monkeypatch.setattr(synth._engine, "fit", recorder)
    synth.learn(1, 1)
    (batch,) = batches(recorder.calls[0][0], 1)
    assert batch["value"].shape == (4, 3)
    assert sorted(batch["id"][:, 0].tolist()) == sorted(
        synth.df_transformer_id.transform(pd.DataFrame({"id": [0, 1, 2, 3]}))["id"].tolist()
    )


def test_passed_through_text_column_takes_no_part(monkeypatch):
    df = sequences()
    df["note"] = "free text"
    synth = build(df=df)
    recorder = Recorder()
    monkeypatch.setattr(synth._engine, "fit", recorder)
    synth.learn(1, 1)
    (batch,) = batches(recorder.calls[0][0], 1)
    assert "note" not in batch
    assert {"id", "value", "cat", "price", "date", "const"} <= set(batch)


def test_learn_leaves_the_training_frame_and_fits_once(monkeypatch):
    synth = build(config=tiny_config(shuffle=False))
    before = synth.df_processed.copy()
    recorder = Recorder()
    monkeypatch.setattr(synth._engine, "fit", recorder)
    synth.learn(1, 1)
    pd.testing.assert_frame_equal(synth.df_processed, before)
    first = batches(recorder.calls[0][0], 1)[0]
    fits = []
    monkeypatch.setattr(synth.df_model, "fit", lambda df: fits.append(df))
    synth.learn(1, 1)
    second = batches(recorder.calls[1][0], 1)[0]
    assert fits == []  # the models are not refitted on transformed values
    np.testing.assert_allclose(
        np.sort(first["value"], axis=None), np.sort(second["value"], axis=None)
    )


def test_a_second_learn_continues_the_trained_weights():
    synth = build()
    synth.learn(1, 2)
    weights = [w.copy() for w in synth._engine.get_weights()]
    synth.learn(1, 1)
    after = synth._engine.get_weights()
    assert len(after) == len(weights)
    assert any(not np.array_equal(a, b) for a, b in zip(after, weights, strict=True))


# -- pad rows -----------------------------------------------------------------------------------

STEP_WEIGHTS = "_step_weights"


@pytest.mark.parametrize(
    "lengths, kwargs, expected",
    [
        # Windows of 3 rows: the shorter entities are followed by pad rows.
        ((3, 2, 1, 3), dict(), [[1, 1, 1], [1, 1, 0], [1, 0, 0], [1, 1, 1]]),
        # Two random windows of 4 rows per entity: the 6-row entities have no pad row.
        ((6, 3), dict(random_windows=2), [[1, 1, 1, 1]] * 2 + [[1, 1, 1, 0]] * 2),
        ((2, 2), dict(), [[1, 1], [1, 1]]),
    ],
)
def test_windows_weigh_pad_rows_zero(monkeypatch, lengths, kwargs, expected):
    config = tiny_config(batch_size=len(expected), shuffle=False)
    synth = build(df=sequences(lengths), config=config, **kwargs)
    recorder = Recorder()
    monkeypatch.setattr(synth._engine, "fit", recorder)
    synth.learn(1, 1)
    (batch,) = batches(recorder.calls[0][0], 1)
    assert synth._engine.STEP_WEIGHTS == STEP_WEIGHTS
    assert batch[STEP_WEIGHTS].dtype == np.float32
    assert batch[STEP_WEIGHTS].tolist() == expected


def test_category_frequencies_leave_pad_rows_out(monkeypatch):
    # Entities of 4 and 2 rows: rows 6 and 7 are pad rows, whose code is the missing class 0.
    synth = build(df=sequences((4, 2)), config=tiny_config(batch_size=1))
    monkeypatch.setattr(synth._engine, "fit", Recorder())
    (value,) = [v for v in synth._engine.df_value_calventh.values() if v.name == "cat"]
    original = synth.df_transformer.fit_transform

    def with_codes(df, **kwargs):
        result = original(df, **kwargs)
        result["cat"] = [1, 1, 2, 1, 2, 2, 0, 0]
        return result

    monkeypatch.setattr(synth.df_transformer, "fit_transform", with_codes)
    synth.learn(1, 1)
    np.testing.assert_allclose(value.frequencies.numpy(), [0.0, 0.5, 0.5])


def test_a_column_named_like_the_step_weights_is_refused(monkeypatch):
    df = sequences((3, 2)).rename(columns={"value": STEP_WEIGHTS})
    synth = build(df=df, event_cols=[STEP_WEIGHTS, "cat"])
    recorder = Recorder()
    monkeypatch.setattr(synth._engine, "fit", recorder)
    with pytest.raises(ValueError, match="Column '%s'" % STEP_WEIGHTS):
        synth.learn(1, 1)
    assert recorder.calls == []


def uneven_events(entities=40, seed=0):
    """Entities of 3 to 7 rows at irregular hours: a category "c" and a number "v" never
    missing, and a number "w" missing in a fifth of the rows."""
    rng = np.random.default_rng(seed)
    frames = []
    for entity in range(entities):
        n = int(rng.integers(3, 8))
        hours = np.cumsum(rng.integers(1, 48, n))
        frames.append(
            pd.DataFrame(
                {
                    "id": entity,
                    "t": pd.Timestamp("2024-01-01") + pd.to_timedelta(hours, unit="h"),
                    "c": rng.choice(["a", "b", "c"], n).astype(object),
                    "v": rng.normal(10.0, 2.0, n),
                    "w": rng.normal(0.0, 1.0, n),
                }
            )
        )
    df = pd.concat(frames, ignore_index=True)
    df.loc[rng.random(len(df)) < 0.2, "w"] = np.nan
    return df


def generated(synth, n, entities):
    """``entities`` new entities of ``n`` rows each, stacked."""
    hours = pd.DataFrame({"t": pd.date_range("2024-01-01", periods=n, freq="h")})
    frames = []
    for _ in range(entities):
        if isinstance(synth, QuennetSynthesizer):
            frames.append(synth.synthesize(n, df_exogenous=hours))
        else:
            frames.append(synth.synthesize(n))
    return pd.concat(frames, ignore_index=True)


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["regular", "events"])
def test_generated_events_are_missing_at_the_tables_share(kind):
    # Windows are as long as the longest entity (7 rows, below max_time_steps): those of the
    # shorter entities end in pad rows, about 2 rows of 7.
    tf.random.set_seed(0)
    np.random.seed(0)
    df = uneven_events()
    assert df["w"].isna().mean() == pytest.approx(0.2, abs=0.05)
    config = tiny_config(
        batch_size=16, max_time_steps=10, capacity=8, id_capacity=8, learning_rate=0.005
    )
    cls = QuennetSynthesizer if kind == "regular" else EventSynthesizer
    synth = cls(df, "id", "t", event_cols=["c", "v", "w"], config=config)
    synth.learn(1, 100)
    # Entities as long as the longest: their later steps are where the shorter entities'
    # windows hold pad rows.
    # Pad rows learned as missing would leave a share of every column out near their own; a column
    # that is always present has no missing outcome at all, however briefly trained.
    missing = generated(synth, 7, 25)[["c", "v", "w"]].isna().mean()
    assert missing["c"] == 0 and missing["v"] == 0, missing
    assert 0.1 < missing["w"] < 0.3, missing


# -- the model dictionary -----------------------------------------------------------------------


def test_model_dictionary(synth):
    variables = synth._get_variables()
    assert list(variables) == MODEL_KEYS
    assert variables["name"] == "statespace_synthesizer"
    assert type(variables["global_step"]) is np.int64
    assert variables["sample_cols"] is None
    assert variables["exog_cols"] is synth.exog_cols
    assert variables["columns"] is synth.columns and type(synth.columns) is list
    assert variables["config"] is synth.config
    assert set(variables["engine"]) == {"config", "weights"}


def test_empty_lists_come_back_empty():
    synth = build(const_cols=None, exog_cols=None)
    synth.learn(1, 1)
    variables = synth._get_variables()
    assert variables["const_cols"] is None and variables["exog_cols"] is None
    variables["version"] = "9.9"
    restored = QuennetSynthesizer._from_dict(copy.copy(variables))
    assert restored.const_cols == [] and restored.exog_cols == [] and restored.sample_cols == []


def test_set_variables(synth):
    variables = synth._get_variables()
    variables["global_step"] = np.int64(7)
    try:
        synth._set_variables(variables)
        assert int(synth._global_step.numpy()) == 7
    finally:
        synth._global_step.assign(0)
    with pytest.raises(TypeError, match="Argument 'variables' has incorrect type"):
        synth._set_variables(list(variables.items()))


def test_state_checks_hold_without_assertions(run_python):
    script = SCRIPT_STAND_INS + textwrap.dedent(
        """
        import pandas as pd
        from vantelo.complex.oskavel import QuennetSynthesizer
        synth = QuennetSynthesizer.__new__(QuennetSynthesizer)

        class Engine:
            def sample_id(self, bs):
                return None
            def synthesize(self, **kwargs):
                return {}
            class df_value_exog:
                @staticmethod
                def learned_input_size():
                    return 1
                @staticmethod
                def unify_inputs(xs):
                    return None
            class df_value_const:
                @staticmethod
                def flat_values():
                    return []

        synth.config = Config()
        synth._engine = Engine()
        synth._df_meta = Meta()
        synth.df_transformer_exog = synth.df_transformer_calventh = Part()
        synth.const_cols = []
        try:
            synth.synthesize(1, df_exogenous=pd.DataFrame({"date": [1]}))
        except AssertionError:
            print("refused")
        """
    )
    result = run_python(script, "-O")
    assert result.stdout.strip() == "refused", result.stderr
