import io
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import keras  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import tensorflow as tf  # noqa: E402
from scipy import stats  # noqa: E402

from vantelo.common.generative import TessaroEngine  # noqa: E402
from vantelo.common.module import module_registry  # noqa: E402
from vantelo.common.optimizers import Optimizers  # noqa: E402
from vantelo.common.sollack import ModelBinary  # noqa: E402
from vantelo.common.values import (  # noqa: E402
    CategoricalValue,
    DataFrameValue,
    ValueExtractor,
)
from vantelo.config import TessaroConfig  # noqa: E402
from vantelo.metadata.factory import MetaExtractor  # noqa: E402
from vantelo.metadata.rules import Association  # noqa: E402
from vantelo.model.factory import ModelFactory  # noqa: E402
from vantelo.transformer import DataFrameTransformer  # noqa: E402

LATENT = 4


def make_table(n, seed=0):
    """Two correlated Gaussians, a category depending on the first, a skewed positive column,
    5% missing values in each column."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = 0.8 * a + 0.6 * rng.normal(size=n)
    cat = np.where(rng.random(n) < 1.0 / (1.0 + np.exp(-2.0 * a)), "yes", "no")
    cat = np.where(a > 1.2, "high", cat).astype(object)
    skew = rng.lognormal(0.0, 0.75, size=n)
    df = pd.DataFrame({"a": a, "b": b, "cat": cat, "skew": skew})
    for column in df.columns:
        df.loc[rng.random(n) < 0.05, column] = None if column == "cat" else np.nan
    return df


def networks(capacity=16, layers=1, network="resnet", batch_norm=False, latent=LATENT):
    keywords = dict(
        name="encoder",
        input_size=capacity,
        layer_sizes=[capacity] * layers,
        depths=2,
        activation="relu",
        batch_norm=batch_norm,
    )
    encoder = module_registry[network](**keywords)
    keywords.update(name="decoder", input_size=latent)
    return encoder, module_registry[network](**keywords)


class Prepared:
    """A table taken the synthesizer's road: meta, models, values, transformer."""

    def __init__(self, df, config=None):
        config = config or TessaroConfig()
        self.df = df
        df_meta = MetaExtractor.extract(df)
        self.df_meta = df_meta
        model = ModelFactory(config=config.model_builder_config)(df_meta)
        self.df_value = ValueExtractor.extract(df_model=model, config=config.value_factory_config)
        self.transformer = DataFrameTransformer.from_meta(
            model, config=config.meta_transformer_config
        )
        self.transformer.fit(df)
        self.pre = self.transformer.transform(df)[self.transformer.out_columns]

    def feed(self, rows=None):
        frame = self.pre if rows is None else self.pre.iloc[:rows]
        return {
            v.name: tf.expand_dims(tf.constant(frame[v.name].to_numpy(), dtype=v.dtype), axis=1)
            for v in self.df_value.flat_values()
        }

    def dataset(self, batch_size):
        return (
            tf.data.Dataset.from_tensor_slices({c: self.pre[c].to_numpy() for c in self.pre})
            .shuffle(len(self.pre))
            .repeat()
            .batch(1)
            .batch(batch_size)
            .prefetch(2)
        )

    def assign_frequencies(self):
        for value in self.df_value.values():
            if isinstance(value, CategoricalValue):
                shares = self.pre[value.name].value_counts(normalize=True)
                shares = shares.reindex(range(value.num_categories_with_nan), fill_value=0.0)
                value.frequencies.assign(shares.tolist())

    def inverse(self, outputs):
        frame = pd.DataFrame({k: v.numpy() for k, v in outputs.items()})
        return self.transformer.inverse_transform(frame, produce_nans=True, inplace=True)


def engine_of(df_value, **kwargs):
    encoder, decoder = networks(**kwargs)
    return TessaroEngine(name="vae", df_value=df_value, encoder=encoder, decoder=decoder)


def adam(learning_rate=3e-3):
    return Optimizers.optimizer("adam")(name="optimizer", learning_rate=learning_rate, clipnorm=1.0)


def private_adam(noise_multiplier=1.1, num_microbatches=None):
    return Optimizers.optimizer_privacy("adam")(
        name="optimizer",
        learning_rate=1e-3,
        noise_multiplier=noise_multiplier,
        num_microbatches=num_microbatches,
        l2_norm_clip=1.0,
    )


@pytest.fixture(scope="module")
def prepared():
    return Prepared(make_table(300))


@pytest.fixture(scope="module")
def small():
    """Two columns only: quick to trace, for the tests that train engines of their own."""
    return Prepared(make_table(240, seed=5)[["a", "cat"]])


@pytest.fixture(scope="module")
def trained(prepared):
    engine = engine_of(prepared.df_value)
    engine.compile(optimizer=adam(), jit_compile=False)
    prepared.assign_frequencies()
    history = engine.fit(prepared.dataset(32), steps_per_epoch=50, epochs=2, verbose=0)
    return engine, history


PRIVATE_BATCH = 30
PRIVATE_SIGMA = 1.1


def privacy_callback(engine, rows):
    from vantelo.common.stennick import DifferentialPrivacyCallback

    return DifferentialPrivacyCallback(
        epsilon=1000.0,
        noise_multiplier=PRIVATE_SIGMA,
        delta=None,
        batch_size=PRIVATE_BATCH,
        data_size=rows,
        verbose=0,
        history=engine.privacy_history,
    )


@pytest.fixture(scope="module")
def private_trained(small):
    """An engine with batch normalisation trained privately for 6 steps, on values of its own
    whose category weights were set uneven before; and those weights.

    Tracing a private step is slow: the private tests share this one engine and only read it.
    """
    df_value = ValueExtractor.extract(
        df_model=ModelFactory()(MetaExtractor.extract(small.df)), config=None
    )
    cat = df_value["cat"]
    cat.frequencies.assign([0.05, 0.5, 0.35, 0.1])
    weighted = cat.frequencies.numpy().tolist()
    engine = engine_of(df_value, batch_norm=True)
    engine.compile(optimizer=private_adam(PRIVATE_SIGMA), jit_compile=False)
    try:
        import dp_accounting  # noqa: F401  (the accountant the callback asks)
    except ImportError:
        callbacks = []
    else:
        callbacks = [privacy_callback(engine, len(small.pre))]
    engine.fit(
        small.dataset(PRIVATE_BATCH), steps_per_epoch=6, epochs=1, callbacks=callbacks, verbose=0
    )
    return engine, weighted


class BatchLogs(keras.callbacks.Callback):
    def __init__(self):
        super().__init__()
        self.logs = []

    def on_train_batch_end(self, batch, logs=None):
        self.logs.append(dict(logs or {}))


# --- construction ---------------------------------------------------------------------------


def test_engine_is_built_uncompiled_and_holds_its_values(prepared):
    engine = engine_of(prepared.df_value)
    assert engine.df_value is prepared.df_value
    assert engine.built and not engine.compiled
    assert engine.latent_size == LATENT
    assert not hasattr(engine, "epsilon")


@pytest.mark.parametrize(
    "change, error",
    [
        (dict(df_value={"a": 1}), TypeError),
        (dict(encoder="mlp"), TypeError),
        (dict(beta=-1.0), ValueError),
        (dict(beta=True), TypeError),
        (dict(name=3), TypeError),
    ],
)
def test_engine_refuses_bad_arguments(prepared, change, error):
    encoder, decoder = networks()
    keywords = dict(name="vae", df_value=prepared.df_value, encoder=encoder, decoder=decoder)
    keywords.update(change)
    with pytest.raises(error):
        TessaroEngine(**keywords)


def test_engine_takes_keywords_only(prepared):
    encoder, decoder = networks()
    with pytest.raises(TypeError):
        TessaroEngine("vae", prepared.df_value, encoder, decoder)


# --- calls on a feed dictionary -------------------------------------------------------------


def test_encode_gives_means_and_positive_deviations_per_row(trained, prepared):
    engine, _ = trained
    means, stddevs = engine.encode(xs=prepared.feed(rows=7))
    assert tuple(means.shape) == (7, LATENT) and tuple(stddevs.shape) == (7, LATENT)
    assert np.all(np.asarray(stddevs) > 0)


def test_deterministic_call_reconstructs_every_engine_column_once_per_row(trained, prepared):
    engine, _ = trained
    feed = prepared.feed(rows=9)
    first = engine(feed, deterministic=True)
    second = engine(feed, deterministic=True)
    names = [v.name for v in prepared.df_value.flat_values()]
    assert list(first) == names
    for value in prepared.df_value.flat_values():
        column = first[value.name].numpy()
        assert column.shape == (9,)
        np.testing.assert_array_equal(column, second[value.name].numpy())
        if isinstance(value, CategoricalValue):
            assert column.dtype == np.int64
            assert column.min() >= 1 and column.max() <= value.num_categories


def test_feed_columns_of_rank_one_and_other_dtypes_are_accepted(trained, prepared):
    engine, _ = trained
    feed = {
        name: tf.cast(tf.squeeze(tensor, axis=1), tf.float64)
        for name, tensor in prepared.feed(rows=5).items()
    }
    means, _ = engine.encode(xs=feed)
    expected, _ = engine.encode(xs=prepared.feed(rows=5))
    np.testing.assert_allclose(means, expected, rtol=1e-5, atol=1e-6)


def test_a_missing_engine_column_is_named(trained, prepared):
    engine, _ = trained
    feed = prepared.feed(rows=3)
    del feed["cat"]
    with pytest.raises(KeyError, match="'cat'"):
        engine.encode(xs=feed)


@pytest.mark.parametrize("n", [tf.constant(25, dtype=tf.int64), 25])
def test_synthesize_returns_n_values_of_every_engine_column(trained, prepared, n):
    engine, _ = trained
    out = engine.synthesize(n, association_rules=[])
    assert type(out) is dict
    assert list(out) == [v.name for v in prepared.df_value.flat_values()]
    assert all(tuple(t.shape) == (25,) for t in out.values())
    frame = prepared.inverse(out)
    assert list(frame.columns[:4]) == ["a", "b", "cat", "skew"]


def test_compute_loss_of_the_full_model_names_every_loss(trained, prepared):
    engine, _ = trained
    losses = engine.ml_full.compute_loss(prepared.feed(rows=20))
    value_keys = [v.name + "-loss" for v in prepared.df_value.flat_values()]
    assert set(losses) == set(value_keys) | {
        "reconstruction_loss",
        "kl_loss",
        "regularization_loss",
        "total_loss",
    }
    assert all(t.shape == () for t in losses.values())
    recon = sum(float(losses[k]) for k in value_keys)
    assert float(losses["reconstruction_loss"]) == pytest.approx(recon, rel=1e-4)
    total = recon + float(losses["kl_loss"]) + float(losses["regularization_loss"])
    assert float(losses["total_loss"]) == pytest.approx(total, rel=1e-4)


def test_an_engine_without_values_generates_and_encodes_nothing():
    engine = engine_of(DataFrameValue(name="deep_models", values={}))
    assert engine.df_value.learned_input_size() == 0
    assert engine.synthesize(tf.constant(5, dtype=tf.int64), association_rules=[]) == {}
    means, stddevs = engine.encode(xs={})
    assert tuple(means.shape) == (0, LATENT) and tuple(stddevs.shape) == (0, LATENT)
    assert engine({}, deterministic=True) == {}
    assert engine.ml_full.compute_loss({}) == {}


# --- training -------------------------------------------------------------------------------


def test_training_logs_total_loss_and_the_values_losses_and_improves(trained, prepared):
    engine, history = trained
    names = {"total_loss", "reconstruction_loss", "kl_loss", "regularization_loss"}
    names |= {v.name + "-loss" for v in prepared.df_value.flat_values()}
    assert set(history.history) == names
    total = history.history["total_loss"]
    assert total[-1] < total[0]
    assert int(engine.optimizer.iterations.numpy()) == 100


def test_compiling_again_continues_from_the_weights_and_the_optimizer(small):
    engine = engine_of(small.df_value)
    optimizer = adam()
    engine.compile(optimizer=optimizer, jit_compile=False)
    engine.fit(small.dataset(32), steps_per_epoch=5, epochs=1, verbose=0)
    weights = [w.copy() for w in engine.get_weights()]
    engine.compile(optimizer=optimizer, jit_compile=False)
    assert engine.optimizer is optimizer
    assert all(np.array_equal(a, b) for a, b in zip(weights, engine.get_weights(), strict=True))
    callback = BatchLogs()
    engine.fit(small.dataset(32), steps_per_epoch=5, epochs=1, callbacks=[callback], verbose=0)
    assert int(optimizer.iterations.numpy()) == 10
    assert len(callback.logs) == 5
    assert all(np.isfinite(float(logs["total_loss"])) for logs in callback.logs)


class StopAfterThird(keras.callbacks.Callback):
    def on_train_batch_end(self, batch, logs=None):
        if batch == 2:
            self.model.stop_training = True


@pytest.fixture(scope="module")
def plain_stopped(small):
    """An engine with batch normalisation, trained plainly until a callback stopped it after
    its third step (of 200 asked for). Shared by the tests that only read it."""
    engine = engine_of(small.df_value, batch_norm=True)
    engine.compile(optimizer=adam(), jit_compile=False)
    engine.fit(
        small.dataset(16), steps_per_epoch=50, epochs=4, callbacks=[StopAfterThird()], verbose=0
    )
    return engine


def test_a_callback_can_stop_training(plain_stopped):
    assert int(plain_stopped.optimizer.iterations.numpy()) == 3


def test_batch_normalisation_learns_moments_in_plain_training_only(plain_stopped, private_trained):
    def moving_means(engine):
        return [
            v.numpy().copy()
            for v in engine.encoder.non_trainable_variables
            if "moving_mean" in v.path
        ]

    plain = plain_stopped
    assert moving_means(plain) and any(np.any(m != 0) for m in moving_means(plain))

    private, _ = private_trained
    assert all(np.all(m == 0) for m in moving_means(private))


def test_private_training_drops_the_tables_frequency_weights(private_trained):
    engine, weighted = private_trained
    assert weighted == pytest.approx([0.05, 0.5, 0.35, 0.1])
    np.testing.assert_array_equal(engine.df_value["cat"].frequencies.numpy(), np.ones(4))


# --- the model file -------------------------------------------------------------------------


def _through_model_file(d):
    binary = ModelBinary.from_model_dict({"engine": d})
    stream = io.BytesIO()
    binary.serialize(stream)
    stream.seek(0)
    return ModelBinary.from_file_or_path(stream).get_model_dict()["engine"]


def test_rebuilt_engine_has_the_same_weights_and_outputs_at_once(trained, prepared):
    engine, _ = trained
    engine.epsilon = 1.5
    try:
        rebuilt = TessaroEngine.from_dict(_through_model_file(engine.to_dict()))
    finally:
        del engine.epsilon
    feed = prepared.feed(rows=12)
    expected = engine(feed, deterministic=True)
    got = rebuilt(feed, deterministic=True)
    for name in expected:
        np.testing.assert_allclose(got[name].numpy(), expected[name].numpy(), rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(
        rebuilt.encode(xs=feed)[0], engine.encode(xs=feed)[0], rtol=1e-6, atol=1e-7
    )
    assert rebuilt.epsilon == 1.5
    assert [v.name for v in rebuilt.df_value.flat_values()] == [
        v.name for v in engine.df_value.flat_values()
    ]
    np.testing.assert_array_equal(
        rebuilt.df_value["cat"].frequencies.numpy(), engine.df_value["cat"].frequencies.numpy()
    )
    assert len(rebuilt.synthesize(tf.constant(4, dtype=tf.int64), association_rules=[])["a"]) == 4
    rebuilt.compile(optimizer=adam(), jit_compile=False)
    rebuilt.fit(prepared.dataset(16), steps_per_epoch=2, epochs=1, verbose=0)


def test_engine_dictionary_holds_only_plain_data(trained):
    engine, _ = trained

    def check(obj):
        if isinstance(obj, dict):
            assert type(obj) is dict
            for key, value in obj.items():
                assert type(key) is str
                check(value)
        elif isinstance(obj, (list, tuple)):
            assert type(obj) in (list, tuple)
            for item in obj:
                check(item)
        else:
            assert obj is None or type(obj) in (str, int, float, bool, np.ndarray), type(obj)

    check(engine.to_dict())


FIXTURE = os.path.join(os.path.dirname(__file__), "data", "engine_per_value_layout.bin")


def test_an_engine_stored_by_the_per_value_code_loads_and_reconstructs_the_same():
    # Written by the earlier code (one embedding variable per categorical value, feed
    # dictionaries), with the latent means and deterministic outputs it computed: a small
    # engine trained for a few steps on make_table(120, seed=11).
    stored = ModelBinary.from_file_or_path(FIXTURE).get_model_dict()
    engine = TessaroEngine.from_dict(stored["engine"])
    categorical = [v for v in engine.df_value.flat_values() if isinstance(v, CategoricalValue)]
    assert categorical and all(v.embeddings_bound for v in categorical)
    feed = {name: tf.constant(array) for name, array in stored["feed"].items()}
    means, stddevs = engine.encode(xs=feed)
    np.testing.assert_allclose(means, stored["means"], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(stddevs, stored["stddevs"], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(
        engine._decode_latent(means), stored["decoded"], rtol=1e-5, atol=1e-5
    )
    outputs = engine(feed, deterministic=True)
    assert list(outputs) == list(stored["outputs"])
    for name, expected in stored["outputs"].items():
        np.testing.assert_allclose(outputs[name].numpy(), expected, rtol=1e-5, atol=1e-6)
    # Stored again, the values keep the layout they were read in.
    again = engine.to_dict()["df_value"]["values"]
    for old, new in zip(stored["engine"]["df_value"]["values"], again, strict=True):
        for a, b in zip(old["weights"], new["weights"], strict=True):
            np.testing.assert_allclose(a, b, rtol=1e-6, atol=1e-7)


def test_packed_rows_and_a_feed_dictionary_give_the_same_losses(trained, prepared):
    engine, _ = trained
    feed = prepared.feed(rows=25)
    packed = engine.df_value.packed_layout().pack_frame(prepared.pre.iloc[:25])
    tf.random.set_seed(4)
    from_feed = engine.ml_full.compute_loss(feed)
    tf.random.set_seed(4)
    from_packed = engine.ml_full.compute_loss(packed)
    assert list(from_feed) == list(from_packed)
    for name, loss in from_feed.items():
        assert float(from_packed[name]) == pytest.approx(float(loss), rel=1e-5), name


def test_training_on_packed_rows_logs_every_value_and_keeps_the_variables_few(small):
    from vantelo.common.values.packed import PackedRows

    engine = engine_of(small.df_value)
    engine.compile(optimizer=adam(), jit_compile=False)
    packed = small.df_value.packed_layout().pack_frame(small.pre)
    dataset = (
        tf.data.Dataset.from_tensor_slices(tuple(packed))
        .repeat()
        .batch(16)
        .map(lambda c, k: PackedRows(c, k))
    )
    history = engine.fit(dataset, steps_per_epoch=3, epochs=1, verbose=0)
    names = {v.name + "-loss" for v in small.df_value.flat_values()}
    assert names <= set(history.history)
    assert all(np.isfinite(history.history[name][-1]) for name in names)
    # The categorical values' embeddings are one variable, however many values there are.
    wide = DataFrameValue(
        values={"c%d" % i: CategoricalValue("c%d" % i, num_categories=3) for i in range(12)}
    )
    narrow = DataFrameValue(values={"c0": CategoricalValue("c0", num_categories=3)})
    assert len(engine_of(wide).trainable_variables) == len(engine_of(narrow).trainable_variables)


def test_from_dict_refuses_another_class(trained):
    engine, _ = trained
    d = engine.to_dict()
    d["class_name"] = "DeepStateSpaceModel"
    with pytest.raises(ValueError, match="DeepStateSpaceModel"):
        TessaroEngine.from_dict(d)


# --- association rules ----------------------------------------------------------------------


def test_synthesis_respects_the_binding_mask_of_the_engine_columns():
    categories = {"x": 3, "y": 3}
    df_value = DataFrameValue(
        values={name: CategoricalValue(name, num_categories=k) for name, k in categories.items()}
    )
    engine = engine_of(df_value)
    mask = np.zeros((3, 3, 2), dtype=np.int32)
    mask[0, 1, 0] = mask[1, 2, 0] = mask[2, 0, 0] = 1  # y follows x; "city" leaves it open
    mask[0, 1, 1] = 1
    rule = Association(associations=["x", "y"], nan_associations=["city"], binding_mask=mask)
    out = engine.synthesize(tf.constant(400, dtype=tf.int64), association_rules=[rule])
    pairs = set(zip(out["x"].numpy().tolist(), out["y"].numpy().tolist(), strict=True))
    assert pairs <= {(1, 2), (2, 3), (3, 1)}
    assert len(pairs) == 3


# --- differential privacy -------------------------------------------------------------------


def test_private_epsilon_matches_the_accountant_over_two_fits_and_a_model_file(
    small, private_trained
):
    pytest.importorskip("dp_accounting")
    from dp_accounting import GaussianDpEvent, PoissonSampledDpEvent
    from dp_accounting.rdp import RdpAccountant

    batch_size, rows, sigma = PRIVATE_BATCH, len(small.pre), PRIVATE_SIGMA
    engine, _ = private_trained
    assert engine.private_steps == 6
    rebuilt = TessaroEngine.from_dict(_through_model_file(engine.to_dict()))
    assert rebuilt.private_steps == 6
    rebuilt.compile(optimizer=private_adam(sigma), jit_compile=False)
    rebuilt.fit(
        small.dataset(batch_size),
        steps_per_epoch=4,
        epochs=1,
        callbacks=[privacy_callback(rebuilt, rows)],
        verbose=0,
    )
    assert rebuilt.private_steps == 10

    accountant = RdpAccountant()
    accountant.compose(PoissonSampledDpEvent(batch_size / rows, GaussianDpEvent(sigma)), 10)
    expected = accountant.get_epsilon(1.0 / (10 * rows))
    assert type(rebuilt.epsilon) is float
    assert rebuilt.epsilon == pytest.approx(expected, rel=1e-6)


# --- it learns ------------------------------------------------------------------------------


def fidelity_scores(real, synth):
    """KS distance of each numeric column, missing-share errors, the category's total
    variation (missing counted as a category), the correlation error, and the gap between the
    mean of a in the "high" and the "no" rows."""
    scores = {}
    for column in ("a", "b", "skew"):
        ks = stats.ks_2samp(real[column].dropna(), synth[column].dropna().astype(float))
        scores["ks_" + column] = ks.statistic
    for column in real.columns:
        scores["missing_" + column] = abs(real[column].isna().mean() - synth[column].isna().mean())
    shares_real = real["cat"].fillna("<missing>").value_counts(normalize=True)
    shares_synth = synth["cat"].fillna("<missing>").value_counts(normalize=True)
    index = shares_real.index.union(shares_synth.index)
    difference = shares_real.reindex(index, fill_value=0) - shares_synth.reindex(
        index, fill_value=0
    )
    scores["tv_cat"] = 0.5 * np.abs(difference).sum()
    corr_synth = synth["a"].astype(float).corr(synth["b"].astype(float))
    scores["corr"] = abs(real["a"].corr(real["b"]) - corr_synth)
    means = synth.groupby("cat")["a"].mean()
    scores["high_minus_no"] = means.get("high", np.nan) - means.get("no", np.nan)
    return {name: float(value) for name, value in scores.items()}


@pytest.mark.slow
def test_samples_from_the_prior_reproduce_marginals_and_correlation():
    keras.utils.set_random_seed(7)
    real = make_table(600, seed=3)
    table = Prepared(real)
    engine = engine_of(table.df_value, capacity=64, layers=2, latent=8)
    engine.compile(optimizer=adam(3e-3), jit_compile=False)
    table.assign_frequencies()
    engine.fit(table.dataset(64), steps_per_epoch=50, epochs=12, verbose=0)
    synth = table.inverse(engine.synthesize(tf.constant(600, dtype=tf.int64)))

    scores = fidelity_scores(real, synth)
    for name, value in scores.items():
        if name.startswith(("ks_", "tv_", "corr")):
            assert value < 0.2, scores
        elif name.startswith("missing_"):
            assert value < 0.1, scores
    # The category follows a: "high" rows have a far above the "no" rows.
    assert scores["high_minus_no"] > 0.5, scores


# --- calibration of generated shares ----------------------------------------------------------


def _generated_shares(engine, name, num_categories, n=20000):
    codes = engine.synthesize(n)[name].numpy()
    return np.bincount(codes, minlength=num_categories + 1) / len(codes)


def test_calibration_matches_generated_shares_to_the_learned_ones():
    # An untrained decoder generates shares of its own; calibration alone brings them to the
    # learned ones, the missing class included, and a class never seen is never generated.
    tf.random.set_seed(5)
    value = CategoricalValue("c", 3, learn_missing=True)
    engine = engine_of(DataFrameValue(name="t", values={"c": value}))
    target = np.array([0.2, 0.6, 0.2, 0.0])
    value.frequencies.assign(target.tolist())
    assert engine.calibrate_categories(num_samples=20000) == ["c"]
    shares = _generated_shares(engine, "c", 3)
    np.testing.assert_allclose(shares, target, atol=0.015)
    assert shares[3] == 0.0


def test_calibration_leaves_values_without_learned_shares_alone():
    fresh = Prepared(make_table(60, seed=2)[["a", "cat"]])
    engine = engine_of(fresh.df_value)
    # Frequencies at their initial all-ones: nothing learned to match.
    assert engine.calibrate_categories(num_samples=1000) == []
    assert all(
        value.logit_bias is None
        for value in fresh.df_value.flat_values()
        if isinstance(value, CategoricalValue)
    )


def test_continuous_calibration_gives_the_learned_marginal_and_keeps_ranks():
    from vantelo.common.values import ContinuousValue

    tf.random.set_seed(6)
    value = ContinuousValue("x")
    engine = engine_of(DataFrameValue(name="t", values={"x": value}))
    learned = np.random.default_rng(0).exponential(3.0, 5000)
    before = engine.synthesize(4000)["x"].numpy()
    assert engine.calibrate_continuous({"x": learned}) == ["x"]
    after = engine.synthesize(4000)["x"].numpy()
    assert stats.ks_2samp(before, learned).statistic > 0.3
    assert stats.ks_2samp(after, learned).statistic < 0.05
    # A monotone map: every row keeps its rank.
    grid = np.linspace(before.min() - 1.0, before.max() + 1.0, 500)
    assert (np.diff(value.map_outputs(grid).numpy()) >= 0).all()


def test_calibration_of_a_rule_matches_the_shares_of_its_joint_draw():
    # Two values bound so that class i of one goes with class i of the other: drawn jointly,
    # each row's draw is the product of the two distributions, which alone would square the
    # shares; calibrated under the rule, the shares come back.
    tf.random.set_seed(8)
    first, second = CategoricalValue("p", 3), CategoricalValue("q", 3)
    engine = engine_of(DataFrameValue(name="t", values={"p": first, "q": second}))
    target = [0.0, 0.6, 0.3, 0.1]
    for value in (first, second):
        value.frequencies.assign(target)
    rule = Association(associations=["p", "q"], binding_mask=np.eye(3, dtype=np.int32))
    engine.calibrate_categories(association_rules=[rule])
    outputs = engine.synthesize(20000, association_rules=[rule])
    codes = outputs["p"].numpy()
    assert (codes == outputs["q"].numpy()).all()
    np.testing.assert_allclose(np.bincount(codes, minlength=4) / len(codes), target, atol=0.015)
