"""TessaroSynthesizer: synthesis (row counts, batches and progress, association rules, the join
of both halves), latent encoding and deterministic reconstruction, and one end-to-end run."""

import logging

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from scipy import stats

from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.rules import AssociatedRuleOverlap, Association

ASSOCIATION_WARNING = (
    "Association rules are requested for the following columns that are not learned by the "
    "deep engine: %s, associations are currently only supported for columns modelled by the "
    "deep engine. These will be ignored."
)


class EngineSpy:
    """Wraps the engine's ``synthesize``: records the row count and rules of every call."""

    def __init__(self, synthesize):
        self._synthesize = synthesize
        self.rows = []
        self.rules = []

    def __call__(self, n, association_rules=None, produce_nans=True):
        assert n.dtype == tf.int64 and n.shape.rank == 0
        self.rows.append(int(n))
        self.rules.append(association_rules)
        known = [r for r in association_rules if r.binding_mask is not None]
        return self._synthesize(n, association_rules=known, produce_nans=produce_nans)


@pytest.fixture
def spied(trained, monkeypatch):
    synth, df = trained
    spy = EngineSpy(synth._engine.synthesize)
    monkeypatch.setattr(synth._engine, "synthesize", spy)
    return synth, df, spy


# ---------------------------------------------------------------------------------------------
# row counts and progress
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("num_rows", [0, -5])
def test_row_count_must_be_positive(trained, num_rows):
    synth, _ = trained
    progress = []
    with pytest.raises(ValueError) as error:
        synth.synthesize(num_rows, progress_callback=progress.append)
    assert str(error.value) == "Given 'num_rows' must be greater than zero, given '%d'." % num_rows
    assert progress == [0]


@pytest.mark.parametrize("num_rows", [True, 10.0, np.int64(10), None])
def test_row_count_must_be_exactly_an_int(trained, num_rows):
    synth, _ = trained
    progress = []
    with pytest.raises(TypeError) as error:
        synth.synthesize(num_rows, progress_callback=progress.append)
    assert str(error.value) == (
        "Argument 'num_rows' has incorrect type (expected int, got %s)" % type(num_rows).__name__
    )
    assert progress == []


@pytest.mark.parametrize(
    "num_rows, batch_size, calls, progress",
    [
        (1050, 500, [50, 500, 500], [0, 49, 98, 100]),
        (1000, 300, [100, 300, 300, 300], [0, 33, 65, 98, 100]),
        (2000, 500, [500] * 4, [0, 24, 49, 74, 98, 100]),
        (100, 100, [100], [0, 98, 100]),
        (100, None, [100], [0, 98, 100]),
        (100, 101, [100], [0, 98, 100]),
    ],
)
def test_batches_and_progress(spied, monkeypatch, num_rows, batch_size, calls, progress):
    synth, _, spy = spied
    monkeypatch.setattr(synth.config, "synthesis_batch_size", batch_size)
    seen = []
    out = synth.synthesize(num_rows, progress_callback=seen.append)
    assert spy.rows == calls and seen == progress
    assert len(out) == num_rows and out.index.equals(pd.RangeIndex(num_rows))


def test_small_batches_report_repeated_values(spied, monkeypatch):
    synth, _, spy = spied
    monkeypatch.setattr(synth.config, "synthesis_batch_size", 7)
    seen = []
    synth.synthesize(1000, progress_callback=seen.append)
    assert spy.rows == [6] + [7] * 142
    assert seen[:6] == [0, 1, 1, 2, 3, 3] and seen[-2:] == [98, 100] and len(seen) == 144
    assert seen == sorted(seen)


@pytest.mark.parametrize("size", [0, -3])
def test_batch_size_changed_below_one_is_refused(trained, monkeypatch, size):
    synth, _ = trained
    monkeypatch.setattr(synth.config, "synthesis_batch_size", size)
    with pytest.raises(ValueError, match="synthesis_batch_size"):
        synth.synthesize(10)


def test_sample_is_synthesize(trained):
    synth, _ = trained
    tf.random.set_seed(3)
    np.random.seed(3)
    a = synth.sample(20, produce_nans=False)
    tf.random.set_seed(3)
    np.random.seed(3)
    b = synth.synthesize(num_rows=20, produce_nans=False)
    pd.testing.assert_frame_equal(a, b)


# ---------------------------------------------------------------------------------------------
# the table meta's columns and rules
# ---------------------------------------------------------------------------------------------


def test_empty_column_list_gives_rows_without_columns(spied, monkeypatch):
    synth, _, spy = spied
    monkeypatch.setattr(synth.df_meta, "columns", [])
    progress = []
    out = synth.synthesize(12, progress_callback=progress.append)
    assert out.shape == (12, 0) and out.index.equals(pd.RangeIndex(12))
    assert progress == [0] and spy.rows == []


def test_meta_without_column_list_fails(trained, monkeypatch):
    synth, _ = trained
    monkeypatch.setattr(synth.df_meta, "columns", None)
    with pytest.raises(AssertionError):
        synth.synthesize(5)


def test_result_holds_exactly_the_meta_columns(trained, monkeypatch):
    synth, df = trained
    out = synth.synthesize(30)
    assert list(out.columns) == list(synth.df_meta.columns) == list(df.columns)
    monkeypatch.setattr(synth.df_meta, "columns", ["income", "age"])
    assert list(synth.synthesize(5).columns) == ["income", "age"]
    monkeypatch.setattr(synth.df_meta, "columns", ["age", "missing"])
    with pytest.raises(KeyError):
        synth.synthesize(5)


def test_shallow_values_take_precedence(trained, monkeypatch):
    synth, _ = trained
    calls = []

    def sample(n, produce_nans=True, conditions=None):
        calls.append((n, produce_nans, list(conditions.columns), len(conditions)))
        return pd.DataFrame({"age": [-1.0] * n, "code": ["x"] * n}, index=pd.RangeIndex(n))

    monkeypatch.setattr(synth._df_model_shallow, "sample", sample)
    out = synth.synthesize(8, produce_nans=False)
    assert (out["age"] == -1.0).all() and (out["code"] == "x").all()
    assert list(out.columns) == list(synth.df_meta.columns)
    ((n, produce_nans, conditions, rows),) = calls
    assert n == 8 and produce_nans is False and rows == 8 and "age" in conditions


def test_produce_nans_reaches_the_inverse_transform(trained, monkeypatch):
    synth, _ = trained
    seen = []
    original = synth._df_transformer.inverse_transform

    def inverse(df, produce_nans=True, inplace=False):
        seen.append((produce_nans, inplace))
        return original(df, produce_nans=produce_nans, inplace=inplace)

    monkeypatch.setattr(synth._df_transformer, "inverse_transform", inverse)
    out = synth.synthesize(400, produce_nans=False)
    assert seen == [(False, True)]
    assert not out.isna().any().any()


def test_rules_of_a_single_call(spied, monkeypatch, caplog):
    synth, _, spy = spied
    deep = Association(associations=["city", "member"])
    mixed = Association(associations=["children", "code"])
    outside = Association(associations=["town", "country"])
    monkeypatch.setattr(synth.df_meta, "associations", [deep, outside, mixed])
    with caplog.at_level(logging.WARNING, logger="vantelo.complex.tessaro"):
        synth.synthesize(20)
    assert spy.rules == [[deep, mixed]]
    messages = [r.getMessage() for r in caplog.records if r.name == "vantelo.complex.tessaro"]
    assert messages == [ASSOCIATION_WARNING % "['town', 'country']"]

    caplog.clear()
    monkeypatch.setattr(synth.df_meta, "associations", [deep, mixed])
    with caplog.at_level(logging.WARNING, logger="vantelo.complex.tessaro"):
        synth.synthesize(20)
    assert [r for r in caplog.records if r.name == "vantelo.complex.tessaro"] == []


def test_batches_pass_every_rule_without_warning(spied, monkeypatch, caplog):
    synth, _, spy = spied
    rules = [Association(associations=["town", "country"])]
    monkeypatch.setattr(synth.df_meta, "associations", rules)
    monkeypatch.setattr(synth.config, "synthesis_batch_size", 20)
    with caplog.at_level(logging.WARNING, logger="vantelo.complex.tessaro"):
        synth.synthesize(20)
    assert all(passed is rules for passed in spy.rules) and spy.rows == [20]
    assert [r for r in caplog.records if r.name == "vantelo.complex.tessaro"] == []


def test_overlapping_rules_are_refused(spied, monkeypatch):
    synth, _, spy = spied
    rules = [Association(associations=["city"]), Association(associations=["city", "member"])]
    monkeypatch.setattr(synth.df_meta, "associations", rules)
    with pytest.raises(AssociatedRuleOverlap, match="^Column city occurs in more than one"):
        synth.synthesize(10)
    assert spy.rows == []


def test_learned_association_binds_generated_rows(config_of):
    rng = np.random.default_rng(4)
    n = 300
    country = rng.choice(["UK", "FR"], n)
    city = np.where(country == "UK", rng.choice(["London", "Leeds"], n), rng.choice(["Paris"], n))
    df = pd.DataFrame({"country": country, "city": city, "x": rng.normal(size=n)}, dtype=object)
    df["x"] = df["x"].astype(float)
    meta = MetaExtractor.extract(df, associations=[Association(associations=["country", "city"])])
    synth = TessaroSynthesizer(meta, config_of())
    synth.learn(df, num_iterations=1, verbose=0)
    out = synth.synthesize(300)
    pairs = set(zip(out["country"], out["city"], strict=True))
    assert pairs <= {("UK", "London"), ("UK", "Leeds"), ("FR", "Paris")}


def test_every_model_shallow(synth_of):
    n = 200  # each word in five rows, so that it may come back
    words = ["w" + chr(97 + i % 40 // 26) + chr(97 + i % 26) for i in range(n)]
    df = pd.DataFrame({"id": np.arange(n), "word": words})
    synth = synth_of(df)
    synth.learn(df, num_iterations=10, verbose=0)
    progress = []
    out = synth.synthesize(15, progress_callback=progress.append)
    assert progress == [0, 100]
    assert list(out.columns) == ["id", "word"] and out.index.equals(pd.RangeIndex(15))
    assert out["word"].isin(df["word"]).all()


# ---------------------------------------------------------------------------------------------
# latent encoding and deterministic reconstruction
# ---------------------------------------------------------------------------------------------


def test_encode(trained):
    synth, df = trained
    rows = df.iloc[:3].set_axis([10, 20, 30])
    before = rows.copy()
    codes = synth._encode(rows)
    latent = synth.config.latent_size
    assert list(codes.columns) == ["m_%d" % i for i in range(latent)] + [
        "s_%d" % i for i in range(latent)
    ]
    assert codes.index.equals(pd.RangeIndex(3))
    assert (codes[["s_%d" % i for i in range(latent)]] > 0).all().all()
    pd.testing.assert_frame_equal(rows, before)
    # The means are the engine's own, row by row.
    feed = synth._get_data_feed_dict(synth._df_transformer.transform(df.iloc[:3]))
    means, _ = synth._engine.encode(xs=feed)
    np.testing.assert_allclose(
        codes.iloc[:, :latent].to_numpy(), means.numpy(), rtol=1e-5, atol=1e-6
    )


def test_encode_deterministic(trained):
    synth, df = trained
    rows = df.iloc[:6].set_axis([10, 20, 30, 40, 50, 60])
    rows.loc[20, "code"] = None
    before = rows.copy()
    out = synth._encode_deterministic(rows)
    assert list(out.index) == [10, 20, 30, 40, 50, 60]
    assert list(out.columns) == list(synth.df_meta.columns)
    pd.testing.assert_frame_equal(rows, before)
    # The shallow column keeps its values; its missing cell is filled from the shallow models.
    kept = [10, 30, 40, 50, 60]
    assert list(out.loc[kept, "code"]) == list(rows.loc[kept, "code"])
    assert out.loc[20, "code"] in set(df["code"])
    # Deterministic: the same reconstruction twice.
    again = synth._encode_deterministic(rows)
    pd.testing.assert_frame_equal(
        out.drop(columns=["code"]), again.drop(columns=["code"]), check_exact=False
    )

    with_nans = synth._encode_deterministic(rows, produce_nans=True)
    assert pd.isna(with_nans.loc[20, "code"])


def test_encode_deterministic_with_a_column_no_model_makes(trained):
    synth, df = trained
    rows = df.iloc[:4].assign(extra=1)
    assert "extra" not in synth._encode_deterministic(rows, produce_nans=True).columns
    with pytest.raises(KeyError):
        synth._encode_deterministic(rows)


# ---------------------------------------------------------------------------------------------
# end to end
# ---------------------------------------------------------------------------------------------


@pytest.mark.slow
def test_end_to_end_on_a_mixed_frame(synth_of, frame_of, config_of):
    tf.random.set_seed(1)
    np.random.seed(1)
    df = frame_of(600, seed=2)
    before = df.copy()
    synth = synth_of(df, config_of(capacity=32, latent_size=8, batch_size=64))
    synth.learn(df, num_iterations=600, verbose=0)
    pd.testing.assert_frame_equal(df, before)

    out = synth.synthesize(2000)
    assert list(out.columns) == list(synth.df_meta.columns) == list(df.columns)
    assert out.index.equals(pd.RangeIndex(2000))
    assert out["member"].dtype == bool and out["children"].dtype == df["children"].dtype
    assert out["joined"].notna().all()

    # Marginals loosely right (a short training run: bounds well above sampling noise).
    for column in ["age", "income"]:
        ks = stats.ks_2samp(df[column].dropna(), out[column].dropna()).statistic
        assert ks < 0.2, (column, ks)
    days = pd.to_datetime(df["joined"]).astype("int64")
    ks = stats.ks_2samp(days, pd.to_datetime(out["joined"]).astype("int64")).statistic
    assert ks < 0.2, ("joined", ks)
    for column in ["children", "city", "member", "code"]:
        real = shares(df[column])
        generated = shares(out[column])
        index = real.index.union(generated.index)
        tv = 0.5 * (real.reindex(index, fill_value=0) - generated.reindex(index, fill_value=0))
        assert tv.abs().sum() < 0.25, (column, tv.abs().sum())
    assert set(out["code"].dropna()) <= set(df["code"].dropna())
    for column in ["income", "city"]:
        assert abs(df[column].isna().mean() - out[column].isna().mean()) < 0.08, column
    # The dependence of the city on the age is kept in direction.
    old = out.loc[out["city"].isin(["north", "south"]), "age"].mean()
    young = out.loc[out["city"].isin(["east", "west"]), "age"].mean()
    assert old > young


def shares(sr):
    """Category shares, a missing value counted as a category of its own."""
    return sr.astype(object).where(sr.notna(), "<missing>").value_counts(normalize=True)
