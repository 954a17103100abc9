"""A long table of entities comes back as entities: the rows of a generated id agree on what
the table's entities never vary and show a year or visit number once, in generated, imputed and
conditionally sampled rows; whole-number entity ids under any name are generated anew; the
rules are stored in the model file and checked on reading."""

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tests.complex._model_files import file_of, stored_variables
from vantelo.common.sollack import BinaryDeserializeException
from vantelo.complex import ConditionalSampler, DataImputer
from vantelo.complex._tessaro import table_rules
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.model.models.identifier import IdentifierModel

from .conftest import make_synthesizer, small_config

DIAGNOSES = ["flu", "check-up", "injury", "pregnancy"]


def patients(n=200, seed=0):
    """Patients of 1 to 6 visits: gender, birth year (some missing) and blood group fixed per
    patient, the visit number and year never repeating, a pressure and a diagnosis per visit
    (no man is pregnant)."""
    rng = np.random.default_rng(seed)
    visits = rng.integers(1, 7, n)
    ids = np.array(["P%05d" % i for i in rng.choice(10**5, n, replace=False)])
    gender = rng.choice(["F", "M"], n)
    born = rng.integers(1930, 2000, n).astype(float)
    born[rng.random(n) < 0.08] = np.nan
    blood = rng.choice(["A", "B", "AB", "O"], n, p=[0.4, 0.1, 0.05, 0.45])
    frames = []
    for i in range(n):
        k = visits[i]
        years = 2005 + np.sort(rng.choice(10, k, replace=False))
        female = gender[i] == "F"
        frames.append(
            pd.DataFrame(
                {
                    "patient": ids[i],
                    "gender": gender[i],
                    "born": born[i],
                    "blood": blood[i],
                    "visit": np.arange(1, k + 1),
                    "year": years,
                    "pressure": rng.normal(125, 12, k).round(1),
                    "diagnosis": rng.choice(
                        DIAGNOSES, k, p=[0.3, 0.3, 0.2, 0.2] if female else [0.4, 0.35, 0.25, 0]
                    ),
                }
            )
        )
    return pd.concat(frames).sample(frac=1, random_state=seed, ignore_index=True)


def firms(n=150, seed=1):
    """Firms over three years under a 6-digit code named `fcode`, a union status each keeps."""
    rng = np.random.default_rng(seed)
    codes = rng.choice(np.arange(410_000, 420_000), n, replace=False)
    size = rng.lognormal(4, 1, n)
    return pd.DataFrame(
        {
            "year": np.tile([1987, 1988, 1989], n),
            "fcode": np.repeat(codes, 3),
            "employ": (np.repeat(size, 3) * rng.lognormal(0, 0.1, 3 * n)).astype(int),
            "union": np.repeat((rng.random(n) < 0.3).astype(int), 3),
        }
    )


CONSTANT = {"patient": ["gender", "born", "blood"], "fcode": ["union"]}
COUNTERS = {"patient": ["visit", "year"], "fcode": ["year"]}


def learned_on(df):
    tf.random.set_seed(0)
    np.random.seed(0)
    synth = make_synthesizer(df, config=small_config(batch_size=64))
    synth.learn(df, num_iterations=20, verbose=0)
    return synth


@pytest.fixture(scope="module")
def on_patients():
    df = patients()
    return learned_on(df), df


@pytest.fixture(scope="module")
def on_firms():
    df = firms()
    return learned_on(df), df


@pytest.fixture(params=["patients", "firms"])
def learned(request):
    return request.getfixturevalue("on_" + request.param)


def entity_of(df):
    return "patient" if "patient" in df.columns else "fcode"


def varying_entities(df, entity, name):
    """The entities of two rows or more whose rows hold more than one value of ``name``."""
    present = df[df[entity].notna()]
    values = present[name].astype(object).where(present[name].notna(), "<missing>")
    return int((values.groupby(present[entity]).nunique() > 1).sum())


def repeated_rows(df, entity, name):
    present = df[df[entity].notna() & df[name].notna()]
    return int(present.duplicated([entity, name], keep=False).sum())


def check_entities(out, entity, constant=None, counters=None):
    for name in CONSTANT[entity] if constant is None else constant:
        assert varying_entities(out, entity, name) == 0, name
    for name in COUNTERS[entity] if counters is None else counters:
        assert repeated_rows(out, entity, name) == 0, name


# -- what is learned ---------------------------------------------------------------------------


def test_the_rules_of_entities_are_learned_from_the_table(learned):
    synth, df = learned
    entity = entity_of(df)
    assert synth._entity_constants == [{"entity": entity, "columns": CONSTANT[entity]}]
    assert synth._entity_counters == [{"entity": entity, "columns": COUNTERS[entity]}]


def test_a_whole_number_entity_id_without_a_key_name_is_generated_anew(on_firms):
    synth, df = on_firms
    model = synth._df_model["fcode"]
    assert isinstance(model, IdentifierModel) and model.repeats_ids


def test_nothing_is_learned_of_entities_under_differential_privacy():
    df = firms()
    synth = make_synthesizer(df)
    synth.preprocess_df(df)
    synth._stennick = True
    table_rules.learn(synth, df)
    assert synth._entity_constants == [] and synth._entity_counters == []


# -- generated rows ------------------------------------------------------------------------------


def test_generated_entities_hold_what_the_tables_never_vary(learned):
    # Each generated row used to be drawn on its own: 11% of generated patients held one
    # gender, none one birth year, half the firms one union status.
    synth, df = learned
    np.random.seed(1)
    out = synth.synthesize(len(df))
    check_entities(out, entity_of(df), counters=[])


def test_generated_entities_show_a_year_or_visit_once(learned):
    # A patient's visit number used to repeat in half the rows, a firm's year in 40%.
    synth, df = learned
    np.random.seed(1)
    out = synth.synthesize(len(df))
    check_entities(out, entity_of(df), constant=[])


def test_numeric_ids_are_new_repeat_as_the_tables_and_stay_out_of_the_model_file(on_firms):
    # A firm code learned as a number came back real in 84% of the rows, 1.8 rows per code
    # against 3, every code stored in the file.
    synth, df = on_firms
    np.random.seed(2)
    out = synth.synthesize(len(df))
    codes = out["fcode"].dropna()
    assert not codes.isin(set(df["fcode"])).any()
    assert abs(len(codes) / codes.nunique() - 3.0) <= 0.3
    assert out["fcode"].dtype == df["fcode"].dtype
    stored = set()
    _scalars(stored_variables(synth), stored)
    assert not {int(code) for code in df["fcode"].unique()} & stored


def test_shares_missing_values_and_dtypes_of_the_constant_columns_stay(on_patients):
    synth, df = on_patients
    np.random.seed(3)
    out = synth.synthesize(3000)
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    first = out.drop_duplicates("patient")
    assert abs(first["gender"].eq("F").mean() - df["gender"].eq("F").mean()) < 0.08
    assert 0.0 < out["born"].isna().mean() < 0.25


def test_rules_between_columns_hold_beside_the_constant_columns(on_patients):
    synth, df = on_patients
    assert any(
        rule["first"] == "gender" or rule["second"] == "gender" for rule in synth._unseen_pairs
    )
    np.random.seed(4)
    out = synth.synthesize(3000)
    check_entities(out, "patient")
    assert not ((out["gender"] == "M") & (out["diagnosis"] == "pregnancy")).any()


def test_batched_generation_keeps_the_entities(on_patients, monkeypatch):
    synth, df = on_patients
    monkeypatch.setattr(synth.config, "synthesis_batch_size", 250)
    np.random.seed(5)
    check_entities(synth.synthesize(1000), "patient")


# -- model files --------------------------------------------------------------------------------


def _scalars(obj, out):
    if isinstance(obj, dict):
        for key, value in obj.items():
            _scalars(key, out)
            _scalars(value, out)
    elif isinstance(obj, (list, tuple)):
        for value in obj:
            _scalars(value, out)
    elif isinstance(obj, np.ndarray) and obj.dtype.kind in "iuf":
        _scalars(obj.ravel().tolist(), out)
    elif isinstance(obj, (int, np.integer, float, np.floating)) and not isinstance(obj, bool):
        if float(obj).is_integer():
            out.add(int(obj))


def test_the_rules_survive_a_model_file(on_patients):
    synth, df = on_patients
    restored = TessaroSynthesizer.import_model(file_of(stored_variables(synth)))
    assert restored._entity_constants == synth._entity_constants
    assert restored._entity_counters == synth._entity_counters
    np.random.seed(6)
    check_entities(restored.synthesize(600), "patient")


def test_a_model_file_without_the_rules_has_none(on_patients):
    synth, _ = on_patients
    variables = stored_variables(synth)
    del variables["learned_entity_constants"], variables["learned_entity_counters"]
    restored = TessaroSynthesizer.import_model(file_of(variables))
    assert restored._entity_constants == [] and restored._entity_counters == []


def _set(key, index, field, value):
    def spoil(v):
        v[key][index][field] = value

    return spoil


def _extended(key, entries):
    def spoil(v):
        v[key] = v[key] + entries

    return spoil


@pytest.mark.parametrize(
    "spoil",
    [
        _set("learned_entity_constants", 0, "entity", "nobody"),
        _set("learned_entity_constants", 0, "columns", ["gender", "nowhere"]),
        _set("learned_entity_constants", 0, "columns", ["gender", "gender"]),
        _set("learned_entity_constants", 0, "columns", ["patient"]),
        _set("learned_entity_constants", 0, "columns", "gender"),
        _set("learned_entity_constants", 0, "columns", []),
        _set("learned_entity_counters", 0, "columns", ["year", "gender"]),  # both kinds
        # an entity column its models do not generate as entity ids
        _extended("learned_entity_constants", [{"entity": "gender", "columns": ["blood"]}]),
        _extended("learned_entity_counters", [{"entity": "patient", "columns": ["visit"]}]),
        _extended("learned_entity_counters", [{"entity": "patient", "columns": ["visit"]}] * 9),
        lambda v: v.update(learned_entity_constants={"patient": ["gender"]}),
        lambda v: v["learned_entity_counters"][0].update(extra=1),
    ],
    ids=[
        "unknown-entity",
        "unknown-column",
        "column-twice",
        "entity-among-its-columns",
        "columns-no-list",
        "no-columns",
        "constant-and-counter",
        "entity-no-id",
        "entity-twice",
        "more-rules-than-columns",
        "no-list",
        "extra-key",
    ],
)
def test_crafted_rules_are_refused(on_patients, spoil):
    synth, _ = on_patients
    variables = stored_variables(synth)
    spoil(variables)
    with pytest.raises(BinaryDeserializeException):
        TessaroSynthesizer.import_model(file_of(variables))


# -- imputation and conditional sampling ---------------------------------------------------------


def test_imputed_cells_follow_their_entity_and_given_cells_stay(on_patients):
    synth, df = on_patients
    np.random.seed(7)
    rows = df.copy()
    multi = rows["patient"].map(rows["patient"].value_counts()) > 2
    lost = rows.index[multi.to_numpy()][::3]
    rows.loc[lost, ["gender", "blood"]] = np.nan
    rows.loc[lost, "year"] = np.nan
    given = rows.notna()
    imputed = DataImputer(synth).impute_nans(rows)
    for name in rows.columns:
        pd.testing.assert_series_equal(imputed[name][given[name]], rows[name][given[name]])
    check_entities(imputed, "patient", constant=["gender", "blood"], counters=["visit", "year"])
    # Where another row of the patient gives it, the imputed cell is the one the table held.
    kept = set(rows.loc[rows["gender"].notna(), "patient"])
    told = [label for label in lost if rows.loc[label, "patient"] in kept]
    assert len(told) > 50
    assert (imputed.loc[told, "gender"] == df.loc[told, "gender"]).all()


def test_filled_ids_are_dealt_to_rows_that_agree_on_what_entities_keep(on_patients):
    synth, df = on_patients
    np.random.seed(8)
    rows = df.copy()
    lost = rows.sample(200, random_state=0).index
    rows.loc[lost, "patient"] = np.nan
    imputed = DataImputer(synth).impute_nans(rows)
    filled = imputed.loc[lost]
    assert not filled["patient"].isin(set(df["patient"])).any()
    # Rows of one filled id agree on the given gender and blood group wherever they can.
    assert varying_entities(filled, "patient", "gender") <= 3
    assert repeated_rows(imputed, "patient", "year") <= 3


@pytest.mark.parametrize(
    "marginals",
    [
        {"gender": [("F", 0.7), ("M", 0.3)]},  # a column entities never vary
        {"diagnosis": [("flu", 0.5), ("injury", 0.5)]},  # a column of each visit
        {
            "gender": [("F", 0.5), ("M", 0.5)],
            "year": [("[2005, 2009]", 0.4), ("[2010, 2015]", 0.6)],
        },
    ],
    ids=["constant", "varying", "constant-and-counter"],
)
def test_conditional_sampling_meets_the_targets_with_entities(on_patients, marginals):
    synth, df = on_patients
    np.random.seed(9)
    out = ConditionalSampler(synth).synthesize(num_rows=600, explicit_marginals=marginals)
    assert len(out) == 600
    for name, targets in marginals.items():
        if name == "gender":
            shares = out["gender"].value_counts(normalize=True)
            for value, share in targets:
                assert shares[value] == pytest.approx(share, abs=1e-9)
    check_entities(out, "patient")
    assert not out["patient"].isin(set(df["patient"])).any()


def test_nested_entities_both_hold():
    # Patients of a hospital: the hospital is constant per patient, the region per hospital.
    rng = np.random.default_rng(11)
    hospitals = rng.choice(np.arange(100, 999), 40, replace=False)
    region = dict(zip(hospitals, rng.choice(["north", "south", "east"], 40), strict=True))
    frames = []
    for number, patient in enumerate(rng.choice(np.arange(10**5, 10**6), 200, replace=False)):
        k = int(rng.integers(1, 5))
        hospital = hospitals[number % 40]
        frames.append(
            pd.DataFrame(
                {
                    "hospital_id": hospital,
                    "region": region[hospital],
                    "patient_id": patient,
                    "visit": np.arange(1, k + 1),
                    "cost": rng.gamma(2, 50, k).round(2),
                }
            )
        )
    df = pd.concat(frames, ignore_index=True)
    synth = learned_on(df)
    entities = {rule["entity"] for rule in synth._entity_constants}
    assert entities == {"hospital_id", "patient_id"}
    np.random.seed(12)
    out = synth.synthesize(len(df))
    assert varying_entities(out, "patient_id", "hospital_id") == 0
    assert varying_entities(out, "patient_id", "region") == 0
    assert varying_entities(out, "hospital_id", "region") == 0
    assert repeated_rows(out, "patient_id", "visit") == 0
