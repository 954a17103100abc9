"""Keys and free text through the tabular synthesizer: new identifiers in the column's form,
new texts, common values kept, and a model file that holds none of the table's ids or notes."""

import io
import pickle

import numpy as np
import pandas as pd
import pytest

from vantelo.common.sollack import ModelBinary
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.config import ModelBuilderConfig
from vantelo.metadata.factory import MetaExtractor

from .conftest import small_config

N = 300
WORDS = "please call back about the late delivery of a damaged parcel refund sent".split()


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(4)
    notes = [" ".join(rng.choice(WORDS, rng.integers(3, 8))) for _ in range(N)]
    notes = np.where(rng.random(N) < 0.2, "n/a", np.asarray(notes, dtype=object))
    df = pd.DataFrame(
        {
            "text_id": ["AC-%05d" % i for i in rng.choice(10**5, N, replace=False)],
            "int_id": rng.choice(10**6, N, replace=False) + 10**6,
            "ordered_key": np.cumsum(rng.integers(1, 4, N)),
            "note": notes.astype(object),
            "status": rng.choice(["open", "closed", "held"], N),
            "amount": rng.gamma(2.0, 30.0, N).round(2),
        }
    )
    df.loc[rng.random(N) < 0.1, "note"] = None
    df.loc[rng.random(N) < 0.05, "text_id"] = None
    return df


@pytest.fixture(scope="module")
def trained(table):
    synth = TessaroSynthesizer(MetaExtractor.extract(table), small_config())
    synth.learn(table, num_iterations=10, verbose=0)
    return synth


def rare_notes(df, k=5):
    counts = df["note"].value_counts()
    return set(counts[counts < k].index)


def check_generated(out, df):
    for name in ("text_id", "int_id", "ordered_key"):
        present = out[name].dropna()
        assert present.is_unique, name
        assert not present.isin(set(df[name].dropna())).any(), name
    assert out["text_id"].dropna().str.fullmatch(r"AC-\d{5}").all()
    assert out["int_id"].dtype == df["int_id"].dtype
    assert out["ordered_key"].is_monotonic_increasing
    assert out["ordered_key"].min() > df["ordered_key"].max()
    notes = out["note"].dropna()
    assert not notes.isin(rare_notes(df)).any()
    assert 0.1 < (notes == "n/a").mean() < 0.35  # a common value comes back at about its share
    assert set(out["status"]) <= set(df["status"])


@pytest.mark.slow
def test_keys_and_notes_are_generated_anew(trained, table):
    np.random.seed(0)
    out = trained.synthesize(2 * N)
    check_generated(out, table)
    assert abs(out["text_id"].isna().mean() - table["text_id"].isna().mean()) < 0.05
    assert abs(out["note"].isna().mean() - table["note"].isna().mean()) < 0.06


@pytest.mark.slow
def test_the_model_file_holds_no_id_or_rare_note_and_generates_alike(trained, table):
    buf = io.BytesIO()
    trained.export_model(buf)
    buf.seek(0)
    decoded = ModelBinary.from_file_or_path(io.BytesIO(buf.getvalue())).get_model_dict()
    body = pickle.dumps(decoded)
    assert not any(v.encode() in body for v in table["text_id"].dropna())
    assert not any(v.encode() in body for v in rare_notes(table))
    imported = TessaroSynthesizer.import_model(buf)
    check_generated(imported.synthesize(2 * N), table)


@pytest.mark.slow
def test_switched_off_the_table_values_are_drawn_as_before(table):
    config = small_config(model_builder_config=ModelBuilderConfig(generate_identifiers=False))
    synth = TessaroSynthesizer(MetaExtractor.extract(table), config)
    synth.learn(table, num_iterations=5, verbose=0)
    out = synth.synthesize(N)
    assert out["text_id"].dropna().isin(set(table["text_id"])).all()


# -- entity ids and counters ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def kinds_table():
    """A season table: repeating player ids (texts) and team ids (numbers under a key's name),
    years in and out of order, scores in steps of 3, a measurement."""
    rng = np.random.default_rng(8)
    n = 400
    players = ["%s%02d" % ("".join(rng.choice(list("abcdefghij"), 6)), i % 50) for i in range(90)]
    return pd.DataFrame(
        {
            "playerID": rng.choice(players, n),
            "team_id": rng.choice(rng.choice(10**5, 30, replace=False), n),
            "year": np.arange(1600, 1600 + n),
            "season": rng.permutation(np.arange(1990, 1990 + n)),
            "score": rng.permutation(np.arange(0, 3 * n, 3)),
            "hits": rng.poisson(40, n),
        }
    )


@pytest.mark.slow
def test_entity_ids_come_back_new_and_counters_within_their_range(kinds_table):
    df = kinds_table
    synth = TessaroSynthesizer(MetaExtractor.extract(df), config=small_config())
    synth.learn(df, num_iterations=10, verbose=0)
    models = {name: type(model).__name__ for name, model in synth._df_model.items()}
    assert models["playerID"] == models["team_id"] == "IdentifierModel"
    assert "IdentifierModel" not in {models[c] for c in ("year", "season", "score")}
    out = synth.synthesize(1000)
    for column in ("playerID", "team_id"):
        assert not out[column].isin(set(df[column])).any()
        assert out[column].value_counts().max() > 1  # ids repeat, as the table's do
    for column in ("year", "season", "score"):
        assert out[column].between(df[column].min(), df[column].max()).all(), column


def test_codes_of_things_stay_categories_linked_with_what_they_determine():
    """Species codes of letters and digits, a few rows each, under a name of things: drawn from
    the table's species (not new ids), each with the one size it has in the table."""
    rng = np.random.default_rng(9)
    species = ["sp%03d" % i for i in range(60)]
    size_of = {code: ("small", "medium", "large")[i % 3] for i, code in enumerate(species)}
    drawn = rng.permutation(np.repeat(species, 6))
    df = pd.DataFrame({"species": drawn, "size": [size_of[s] for s in drawn]})
    df["weight"] = rng.normal(10.0, 2.0, len(df)).round(1)
    synth = TessaroSynthesizer(MetaExtractor.extract(df), small_config())
    synth.learn(df, num_iterations=10, verbose=0)
    out = synth.synthesize(500)
    assert out["species"].isin(size_of).all()
    assert (out["size"] == out["species"].map(size_of)).all()
