"""The two-table deep synthesizer: construction, clustering of the parents, key resolution and
the retry loop of the children."""

import logging
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vantelo.complex import garnock
from vantelo.complex.garnock import TwoTableDeepSynthesizer
from vantelo.config import TessaroConfig
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.continuous import Integer
from vantelo.model.models.identifier import IdentifierModel

from .conftest import small_config


class FakeSynthesizer:
    """Stands in for the tabular synthesizer: records its calls, encodes a row by its column
    "z" and generates from ``outputs`` (one frame per call, the last one repeated)."""

    def __init__(self, df_meta, type_overrides=None, config=None):
        self.df_meta = df_meta
        self.type_overrides = type_overrides
        self.given_config = config
        self.config = SimpleNamespace(latent_size=1)
        self.learned = []
        self.outputs = []
        self.calls = []

    def learn(self, df_train, num_iterations=None):
        self.learned.append((df_train.copy(), num_iterations))

    def _encode(self, df):
        return pd.DataFrame({"m_0": df["z"].to_numpy(dtype=float), "s_0": np.ones(len(df))})

    def synthesize(self, num_rows, produce_nans=True):
        self.calls.append((num_rows, produce_nans))
        frame = self.outputs[min(len(self.calls), len(self.outputs)) - 1]
        return frame.head(num_rows).copy()


@pytest.fixture
def fake(monkeypatch):
    monkeypatch.setattr(garnock, "TessaroSynthesizer", FakeSynthesizer)


def groups(n=10):
    """Values of two well-apart groups: n near 0, then n near 100."""
    rng = np.random.default_rng(2)
    return np.concatenate([rng.normal(0, 1, n), rng.normal(100, 1, n)])


def tables(num_parents=20):
    parents = pd.DataFrame({"id": np.arange(num_parents), "z": groups(num_parents // 2)})
    children = pd.DataFrame(
        {
            "pid": np.arange(num_parents),
            "other_id": np.arange(num_parents)[::-1],
            "z": np.zeros(num_parents),
        }
    )
    return parents, children


def metas_of(parents, children):
    return MetaExtractor.extract(parents), MetaExtractor.extract(children)


# -- construction -----------------------------------------------------------------------------


def test_foreign_keys_become_fifty_codes_in_the_callers_meta(fake):
    meta_a, meta_b = metas_of(*tables(4))
    synth = TwoTableDeepSynthesizer((meta_a, meta_b), "id", ["pid", "other_id"])
    assert synth.df_metas[0] is meta_a and synth.df_metas[1] is meta_b
    for key in ("pid", "other_id"):
        code_meta = meta_b[key]
        assert type(code_meta) is Integer and code_meta.name == key
        assert code_meta._categories.dtype == np.int64
        np.testing.assert_array_equal(code_meta.categories, np.arange(50))
        assert code_meta.unit_meta.name == "diff_" + key
        np.testing.assert_array_equal(code_meta.unit_meta.categories, [0, 1])
        assert code_meta.nan_freq == 0.0 and type(code_meta.nan_freq) is float
    assert synth._synthesizer_b.df_meta is meta_b
    assert "TwoTableDeepSynthesizer(" in repr(synth) and "'pid'" in repr(synth)


@pytest.mark.parametrize(
    "primary_key, foreign_keys, message",
    [
        ("x", ["pid"], "^x is not a valid primary_key$"),
        ("id", ["pid", "x"], "^x is not a valid foreign_key$"),
    ],
)
def test_unknown_key_columns_are_refused_before_anything_is_built(
    fake, primary_key, foreign_keys, message
):
    meta_a, meta_b = metas_of(*tables(4))
    before = dict(meta_b.items())
    with pytest.raises(ValueError, match=message):
        TwoTableDeepSynthesizer((meta_a, meta_b), primary_key, foreign_keys)
    assert dict(meta_b.items()) == before


@pytest.mark.parametrize(
    "args, name",
    [
        (([], "id", []), "df_metas"),
        (((None, None), 1, []), "primary_key"),
        # A dict of overrides was read as its column names.
        (((None, None), "id", [], {"z": "Histogram"}), "type_overrides"),
        (((None, None), "id", [], "z"), "type_overrides"),
    ],
)
def test_argument_types(fake, args, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        TwoTableDeepSynthesizer(*args)


def test_overrides_and_config_go_to_the_tables_that_have_the_column(fake):
    meta_a, meta_b = metas_of(*tables(4))
    z, pid, nowhere = (SimpleNamespace(name=n) for n in ("z", "pid", "nowhere"))
    synth = TwoTableDeepSynthesizer((meta_a, meta_b), "id", ["pid"], [nowhere, z, pid])
    # the parents' key is generated as new identifiers, after the given overrides
    first, key_model = synth._synthesizer_a.type_overrides
    assert first is z and type(key_model) is IdentifierModel and key_model.name == "id"
    assert synth._synthesizer_b.type_overrides == [z, pid]
    assert synth._synthesizer_a.given_config is synth._synthesizer_b.given_config
    assert type(synth._synthesizer_a.given_config) is TessaroConfig


def test_parent_meta_without_columns_fails_the_check_even_under_optimisation(run_python):
    """The check is an explicit raise, so ``python -O`` keeps it."""
    code = (
        "from vantelo.complex import garnock\n"
        "from vantelo.metadata import DataFrameMeta\n"
        "try:\n"
        "    garnock.TwoTableDeepSynthesizer((DataFrameMeta('a'), DataFrameMeta('b')), 'id', [])\n"
        "except AssertionError:\n"
        "    print('refused')\n"
    )
    result = run_python(code, "-O", timeout=300)
    assert result.stdout.strip() == "refused", result.stderr[-2000:]


# -- learning ---------------------------------------------------------------------------------


def test_learning_codes_children_by_their_parents_cluster_with_few_parents(fake):
    """Fewer parent rows than 50 codes: k-means is asked for no more centres than rows."""
    parents, children = tables(20)
    children.loc[0, "pid"] = 999  # no such parent
    before = children.copy()
    synth = TwoTableDeepSynthesizer(metas_of(parents, children), "id", ["pid", "other_id"])
    synth.learn((parents, children), num_iterations=7)
    assert 1 <= len(synth._book) <= 20 and synth._book.shape[1] == 1
    pd.testing.assert_frame_equal(children, before)
    learned, iterations = synth._synthesizer_b.learned[0]
    assert iterations == 7 and synth._synthesizer_a.learned[0][1] == 7
    assert np.isnan(learned["pid"].iloc[0])
    codes = learned["pid"].iloc[1:].to_numpy()
    assert ((codes >= 0) & (codes < len(synth._book))).all()
    # both columns refer to the one primary key through the same map
    same = learned.set_index(children["pid"])["pid"].iloc[1:]
    other = learned.set_index(children["other_id"])["other_id"]
    assert all(same[k] == other[k] for k in same.index)


def test_verbose_must_be_an_int(fake):
    parents, children = tables(4)
    synth = TwoTableDeepSynthesizer(metas_of(parents, children), "id", ["pid"])
    with pytest.raises(TypeError, match="Argument 'verbose'"):
        synth.learn((parents, children), verbose=None)
    assert synth._synthesizer_a.learned == []


# -- generation -------------------------------------------------------------------------------


@pytest.fixture
def learned(fake):
    parents, children = tables(20)
    synth = TwoTableDeepSynthesizer(metas_of(parents, children), "id", ["pid"])
    synth.learn((parents, children))
    low = int(garnock.vq(np.array([[0.0]]) / synth._scale, synth._book)[0][0])
    high = int(garnock.vq(np.array([[100.0]]) / synth._scale, synth._book)[0][0])
    return synth, low, high


def test_a_lone_generated_parent_is_scaled_by_the_training_spread(learned):
    synth, _, _ = learned
    expected = int(garnock.vq(np.array([[30.0]]) / synth._scale, synth._book)[0][0])
    assert synth._book[expected, 0] < 1.0  # a centre of the group near 0
    catmap = synth._catmap(pd.DataFrame({"id": [5], "z": [30.0]}))
    assert catmap == {expected: [5]}


def test_all_codes_resolved_in_one_batch(learned):
    synth, low, _ = learned
    synth._synthesizer_a.outputs = [pd.DataFrame({"id": [7, 8], "z": [0.0, 0.0]})]
    synth._synthesizer_b.outputs = [pd.DataFrame({"pid": [low] * 6, "z": np.zeros(6)})]
    df_1, df_2 = synth.synthesize((2, 6), produce_nans=False)
    assert df_2.index.tolist() == list(range(6))
    assert set(df_2["pid"]) <= {7, 8}
    assert df_2["pid"].dtype == np.int64  # the parents' keys' type, not objects
    assert synth._synthesizer_b.calls == [(6, False)]


@pytest.mark.parametrize("max_retries, extra_batches", [(0, 1), (-3, 1), (2, 3), (10, 11)])
def test_short_children_get_at_most_max_retries_plus_one_extra_batches(
    learned, caplog, max_retries, extra_batches
):
    synth, low, high = learned
    synth._synthesizer_a.outputs = [pd.DataFrame({"id": [7], "z": [0.0]})]
    # one child in thirty carries the code of the generated parent
    codes = [low] + [high] * 19 + [np.nan] * 10
    synth._synthesizer_b.outputs = [pd.DataFrame({"pid": codes, "z": [0.0] * 30})]
    with caplog.at_level(logging.WARNING, logger="vantelo.complex.garnock"):
        _, df_2 = synth.synthesize((1, 30), max_retries=max_retries)
    assert len(synth._synthesizer_b.calls) == 1 + extra_batches
    assert len(df_2) == 1 + extra_batches and df_2["pid"].eq(7).all()
    assert df_2.index.tolist() == list(range(len(df_2)))
    assert "Generated %d of 30 child rows" % len(df_2) in caplog.text


def test_extra_batches_make_up_the_count_and_are_truncated(learned):
    synth, low, high = learned
    synth._synthesizer_a.outputs = [pd.DataFrame({"id": ["a"], "z": [0.0]})]
    synth._synthesizer_b.outputs = [
        pd.DataFrame({"pid": [low, high, high, high], "z": [1.0, 2.0, 3.0, 4.0]}),
        pd.DataFrame({"pid": [low] * 4, "z": [5.0, 6.0, 7.0, 8.0]}),
    ]
    _, df_2 = synth.synthesize((1, 4))
    assert df_2["z"].tolist() == [1.0, 5.0, 6.0, 7.0]
    assert df_2["pid"].tolist() == ["a"] * 4


@pytest.mark.parametrize(
    "kwargs, name", [({"num_rows": [1, 2]}, "num_rows"), ({"max_retries": 1.0}, "max_retries")]
)
def test_generation_argument_types(learned, kwargs, name):
    synth, _, _ = learned
    arguments = {"num_rows": (1, 2), **kwargs}
    with pytest.raises(TypeError, match="Argument '%s'" % name):
        synth.synthesize(**arguments)


# -- end to end -------------------------------------------------------------------------------


@pytest.mark.slow
def test_learns_and_synthesizes_two_linked_tables():
    rng = np.random.default_rng(4)
    parents = pd.DataFrame({"id": np.arange(30), "income": rng.normal(50, 10, 30).round(1)})
    owner = rng.integers(0, 30, 150)
    children = pd.DataFrame(
        {"id": owner, "amount": (parents["income"].to_numpy()[owner] + rng.normal(0, 2, 150))}
    )
    meta_a, meta_b = metas_of(parents, children)
    synth = TwoTableDeepSynthesizer((meta_a, meta_b), "id", ["id"], config=small_config())
    synth.learn((parents, children), num_iterations=20)
    df_1, df_2 = synth.synthesize((30, 100), max_retries=3)
    assert len(df_1) == 30 and 0 < len(df_2) <= 100
    assert df_2["id"].isin(df_1["id"]).all()
