"""What a sequence model file holds: the model, not the table. Decoded, it holds no training
entity identifier, at most 512 values of a number column and no data points of the column
models; a file read back still finds a training entity by its identifier, and files that
stored the full lists read as before."""

import io

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tests.complex._sequences import exported, tiny_config
from vantelo.common.sollack import ModelBinary
from vantelo.complex import rastolin
from vantelo.complex.marbrook import EventSynthesizer
from vantelo.complex.oskavel import QuennetSynthesizer


def patients(entities=40, seed=0):
    """Patients with scattered text ids, 8 to 20 visits at irregular days, a dose of many
    distinct values (over 512 in all) and a sex per patient."""
    rng = np.random.default_rng(seed)
    ids = ["PAT%05d" % i for i in rng.choice(90_000, entities, replace=False)]
    rows = []
    for number, patient in enumerate(ids):
        days = np.sort(rng.choice(300, rng.integers(8, 21), replace=False))
        for day in days:
            rows.append(
                {
                    "patient": patient,
                    "when": pd.Timestamp("2022-01-01") + pd.Timedelta(days=int(day)),
                    "dose": float(rng.gamma(2.0, 3.0)),
                    "sex": "F" if number % 2 else "M",
                }
            )
    return pd.DataFrame(rows)


def subjects(entities=40, steps=15, seed=0):
    """Subjects with whole-number ids, one reaction of many distinct values per day."""
    rng = np.random.default_rng(seed)
    ids = rng.choice(np.arange(300, 900), entities, replace=False)
    return pd.DataFrame(
        {
            "subject": np.repeat(ids, steps),
            "day": np.tile(np.arange(steps), entities),
            "reaction": rng.normal(300.0, 50.0, entities * steps),
        }
    )


def build_events(df):
    config = tiny_config(max_time_steps=20)
    return EventSynthesizer(
        df, "patient", "when", event_cols=["dose"], const_cols=["sex"], config=config
    )


def build_regular(df):
    config = tiny_config(max_time_steps=15)
    return QuennetSynthesizer(df, "subject", "day", event_cols=["reaction"], config=config)


# kind -> (table, builder, id column, number column)
KINDS = {
    "events": (patients, build_events, "patient", "dose"),
    "regular": (subjects, build_regular, "subject", "reaction"),
}


@pytest.fixture(scope="module", params=sorted(KINDS))
def case(request):
    """(kind, table, trained synthesizer, its file's bytes)."""
    make, builder, _, _ = KINDS[request.param]
    df = make()
    tf.random.set_seed(0)
    synth = builder(df)
    synth.learn(epochs=1, steps_per_epoch=1)
    return request.param, df, synth, exported(synth)


def leaves(value, path="", out=None):
    """(path, value) of every leaf and every dictionary key of a decoded model dictionary."""
    out = [] if out is None else out
    if isinstance(value, dict):
        for key, item in value.items():
            out.append((path + "/" + str(key) + "#key", key))
            leaves(item, path + "/" + str(key), out)
    elif isinstance(value, (list, tuple)):
        for item in value:
            leaves(item, path + "[]", out)
    elif hasattr(value, "__dataclass_fields__"):
        for name in value.__dataclass_fields__:
            leaves(getattr(value, name), path + "." + name, out)
    else:
        out.append((path, value))
    return out


def found(raw, values):
    """The paths at which the decoded file holds one of ``values``."""
    wanted = set(values)
    hits = {}
    for path, value in leaves(ModelBinary.from_file_or_path(io.BytesIO(raw)).get_model_dict()):
        try:
            if value in wanted:
                hits.setdefault(path, set()).add(value)
        except TypeError:  # an unhashable leaf (an array)
            continue
    return hits


def test_a_sequence_file_holds_no_training_identifier(case):
    kind, df, _, raw = case
    id_col = KINDS[kind][2]
    ids = df[id_col].unique().tolist()
    assert found(raw, ids) == {}
    body = ModelBinary.from_file_or_path(io.BytesIO(raw)).get_body()
    assert sum(str(i).encode() in body for i in ids if isinstance(i, str)) == 0


def test_a_sequence_file_holds_a_bounded_sample_of_a_number_column(case):
    kind, df, _, raw = case
    column = KINDS[kind][3]
    assert df[column].nunique() > 512
    hits = found(raw, df[column].tolist())
    # The smallest and the largest value (metas, dtype records) at most: no list of values.
    assert all(len(values) <= 2 for values in hits.values()), {p: len(v) for p, v in hits.items()}
    stored = ModelBinary.from_file_or_path(io.BytesIO(raw)).get_model_dict()
    assert len(stored["df_meta"]["children"][column]["categories"]) <= 512
    assert all(
        type(model) is not dict or model.get("kernel") is None
        for model in stored["df_model"]["children"].values()
    )


def test_a_read_file_finds_a_training_entity_by_its_identifier(case):
    kind, df, synth, raw = case
    id_col = KINDS[kind][2]
    read = type(synth).import_model(io.BytesIO(raw))
    ids = df[id_col].unique()
    unknown = "nobody" if kind == "events" else 5
    probe = pd.DataFrame({id_col: [*ids[:5], unknown]})
    codes = read.df_transformer_id.transform(probe.copy())[id_col].tolist()
    assert codes == synth.df_transformer_id.transform(probe.copy())[id_col].tolist()
    if kind == "events":  # a categorical identifier: an unknown one has the code of none
        assert codes[-1] == 0 and 0 not in codes[:-1]
    if kind == "events":
        const = pd.DataFrame({"sex": ["F"], "when_0": [pd.Timestamp("2022-02-01")]})
        out = read.synthesize(4, id=ids[2], df_const=const)
    else:
        out = read.synthesize(4, id=ids[2], df_exogenous=pd.DataFrame({"day": range(4)}))
    assert (out[id_col] == ids[2]).all() and len(out) == 4
    # Stored again, the read synthesizer keeps its keyed form.
    assert found(exported(read), ids.tolist()) == {}


def test_a_file_that_stored_the_full_lists_reads_as_before(case, monkeypatch):
    kind, df, synth, _ = case
    id_col = KINDS[kind][2]
    monkeypatch.setattr(rastolin, "stored_sequence_variables", lambda variables, *args: variables)
    raw = exported(synth)
    assert found(raw, df[id_col].unique().tolist())  # the earlier form
    monkeypatch.undo()
    read = type(synth).import_model(io.BytesIO(raw))
    ids = df[id_col].unique()
    probe = pd.DataFrame({id_col: ids[:5]})
    assert (
        read.df_transformer_id.transform(probe.copy())[id_col].tolist()
        == synth.df_transformer_id.transform(probe.copy())[id_col].tolist()
    )
    if kind == "events":
        out = read.synthesize(3)
    else:
        out = read.synthesize(3, df_exogenous=pd.DataFrame({"day": range(3)}))
    assert len(out) == 3 and id_col not in out.columns


def test_a_sequence_file_holds_no_number_written_as_text():
    df = subjects()
    df["reaction"] = ["%.2f" % value for value in df["reaction"]]
    tf.random.set_seed(0)
    synth = build_regular(df)
    assert type(synth.df_model["reaction"]).__name__ == "NumberTextModel"
    synth.learn(epochs=1, steps_per_epoch=1)
    raw = exported(synth)
    assert found(raw, df["reaction"].tolist()) == {}
    read = QuennetSynthesizer.import_model(io.BytesIO(raw))
    out = read.synthesize(4, df_exogenous=pd.DataFrame({"day": range(4)}))
    assert out["reaction"].str.fullmatch(r"-?\d+\.\d\d").all()
