"""Generated rows keep what the table shows: missing values of every kind of categorical
column, category shares, functional links between columns, and a word on the columns that are
generated apart from the rest."""

import io
import logging

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tests.complex.conftest import make_synthesizer, small_config
from vantelo.complex._tessaro.link_search import _functional_groups
from vantelo.complex.tessaro import TessaroSynthesizer

pytestmark = pytest.mark.slow


def missing_frame(n=600, seed=0):
    """Categorical columns of three kinds with missing values, and a number."""
    rng = np.random.default_rng(seed)
    colour = rng.choice(["red", "green", "blue"], n, p=[0.6, 0.3, 0.1]).astype(object)
    colour[rng.random(n) < 0.3] = None
    flag = rng.choice([True, False], n).astype(object)
    flag[rng.random(n) < 0.2] = None
    size = pd.Series(rng.choice(["S", "M", "L"], n), dtype="category")
    size[rng.random(n) < 0.25] = np.nan
    return pd.DataFrame(
        {"colour": colour, "flag": flag, "size": size, "x": rng.normal(size=n).round(2)}
    )


@pytest.fixture(scope="module")
def learned_missing():
    tf.random.set_seed(1)
    np.random.seed(1)
    df = missing_frame()
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=300, verbose=0)
    return synth, df


@pytest.mark.parametrize("column", ["colour", "flag", "size"])
def test_categorical_columns_get_their_missing_values_back(learned_missing, column):
    synth, df = learned_missing
    out = synth.synthesize(3000)
    assert abs(out[column].isna().mean() - df[column].isna().mean()) < 0.06
    # The categories themselves keep their shares.
    real = df[column].value_counts(normalize=True)
    fake = out[column].value_counts(normalize=True).reindex(real.index, fill_value=0.0)
    assert 0.5 * (real - fake).abs().sum() < 0.08


def test_no_missing_values_when_none_are_wanted(learned_missing):
    synth, _ = learned_missing
    out = synth.synthesize(2000, produce_nans=False)
    assert not out[["colour", "flag", "size"]].isna().any().any()


def test_missing_values_survive_a_model_file(learned_missing):
    synth, df = learned_missing
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    out = TessaroSynthesizer.import_model(buffer).synthesize(3000)
    assert abs(out["colour"].isna().mean() - df["colour"].isna().mean()) < 0.06


def linked_frame(n=1200, seed=0):
    """A town determines its region; a label and its integer code determine each other; a
    category of its own."""
    rng = np.random.default_rng(seed)
    towns = ["t%02d" % i for i in range(12)]
    region_of = {town: "r%d" % (i % 4) for i, town in enumerate(towns)}
    town = rng.choice(towns, n, p=rng.dirichlet(np.ones(12) * 3))
    code = rng.integers(0, 6, n)
    return (
        pd.DataFrame(
            {
                "town": town.astype(object),
                "region": [region_of[t] for t in town],
                "label": ["L%d" % c for c in code],
                "code": code.astype(np.int64),
                "other": rng.choice(["a", "b"], n).astype(object),
            }
        ),
        region_of,
    )


def test_functional_links_hold_in_generated_rows_and_model_files(caplog):
    tf.random.set_seed(2)
    df, region_of = linked_frame()
    synth = make_synthesizer(df)
    with caplog.at_level(logging.INFO, logger="vantelo.complex.tessaro"):
        synth.learn(df, num_iterations=100, verbose=0)
    bound = sorted(sorted(rule.associations) for rule in synth._learned_associations)
    assert bound == [["code", "label"], ["region", "town"]]
    assert any("linked functionally" in r.getMessage() for r in caplog.records)
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    for model in (synth, TessaroSynthesizer.import_model(buffer)):
        out = model.synthesize(2000)
        assert (out["region"] == out["town"].map(region_of)).all()
        assert (out["label"] == "L" + out["code"].astype(str)).all()


@pytest.mark.parametrize(
    "columns, expected",
    [
        # a determines b; c is unrelated.
        (
            {"a": [1, 1, 2, 2, 3, 3] * 10, "b": [1, 1, 1, 1, 2, 2] * 10, "c": [1, 2] * 30},
            [["a", "b"]],
        ),
        # No value of a always comes with one value of b.
        ({"a": [1, 2] * 30, "b": [1, 1, 2, 2] * 15}, []),
        # Too few rows per category of a: a link could be chance.
        ({"a": list(range(1, 21)) * 2, "b": [1, 2] * 20}, []),
        # A chain a -> b -> c is one group.
        (
            {"a": [1, 2, 3, 4] * 15, "b": [1, 1, 2, 2] * 15, "c": [1, 1, 1, 1] * 15},
            [["a", "b"]],
        ),
        (
            {"a": [1, 2, 3, 4] * 15, "b": [1, 1, 2, 2] * 15, "c": [1, 2, 2, 1] * 15},
            [["a", "b", "c"]],
        ),
    ],
)
def test_functional_groups(columns, expected):
    frame = pd.DataFrame({k: np.asarray(v, dtype=np.int64) for k, v in columns.items()})
    assert _functional_groups(frame, list(frame.columns)) == expected


def test_columns_generated_apart_are_named_once_per_learn(caplog):
    rng = np.random.default_rng(0)
    n = 150  # each of the 30 categories in five rows, so that it may come back
    df = pd.DataFrame(
        {
            "id": np.arange(n),
            "many": rng.permutation(
                ["k" + "abcdef"[i % 6] + "vwxyz"[i % 30 // 6] for i in range(n)]
            ).astype(object),
            "x": rng.normal(size=n),
        }
    )
    synth = make_synthesizer(df, config=small_config())
    with caplog.at_level(logging.INFO, logger="vantelo.complex.tessaro"):
        synth.learn(df, num_iterations=10, verbose=0)
        synth.learn(df, num_iterations=10, verbose=0)
    messages = [r.getMessage() for r in caplog.records if "independently" in r.getMessage()]
    assert len(messages) == 1
    assert "'id' (new values generated by IdentifierModel)" in messages[0]
    assert "'many' (30 categories, more than the square root of the 150 rows (12))" in messages[0]
    assert "'x'" not in messages[0]
