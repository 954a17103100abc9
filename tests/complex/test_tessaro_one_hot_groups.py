"""TessaroSynthesizer: groups of columns with exactly one set in every row (region dummies,
"yes"/"no" flags of one category) are found on the first ``learn``, learned as one category
and generated with exactly one set, in the columns' dtypes; kept in model files, conditional
sampling and imputation; refused when a model file holds a group no fit could have made."""

import io
import logging

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.complex._model_files import file_of, stored_variables
from tests.complex.conftest import make_synthesizer, small_config
from vantelo._native.stats import set_pair_counts
from vantelo.common.sollack import BinaryDeserializeException
from vantelo.complex._tessaro import one_hot_groups
from vantelo.complex.conditional import ConditionalSampler
from vantelo.complex.kerrowin import DataImputer
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.model.models import GroupedStringHistogram

# -- the native count of the rows set in two columns -----------------------------------------------


@settings(max_examples=100, deadline=None)
@given(st.lists(st.lists(st.booleans(), min_size=0, max_size=70), min_size=1, max_size=6))
def test_set_pair_counts_match_the_reference(columns):
    rows = min(len(c) for c in columns)
    matrix = np.array([c[:rows] for c in columns], dtype=bool).reshape(len(columns), rows)
    got = set_pair_counts(np.packbits(matrix, axis=1))
    reference = matrix.astype(np.int64) @ matrix.T.astype(np.int64)
    assert got.dtype == np.int64 and got.tolist() == reference.tolist()


@pytest.mark.parametrize(
    "bits, error, text",
    [
        (np.zeros((2, 3), dtype=np.int64), TypeError, "uint8"),
        (np.zeros(3, dtype=np.uint8), ValueError, "two-dimensional"),
        ("bits", TypeError, "array of numbers"),
    ],
)
def test_set_pair_counts_refuse_bad_arguments(bits, error, text):
    with pytest.raises(error, match=text):
        set_pair_counts(bits)


# -- tables ----------------------------------------------------------------------------------------

REGIONS = ("northeast", "midwest", "south", "west")


def _as(kind, on):
    """0/1 cells of one column in the dtype ``kind``."""
    if kind == "int":
        return on.astype(np.int64)
    if kind == "bool":
        return on.astype(bool)
    if kind == "float":
        return on.astype(np.float64)
    if kind == "text":
        return np.where(on, "yes", "no").astype(object)
    if kind == "category":
        return pd.Categorical(np.where(on, "Y", "N"))
    raise ValueError(kind)


def region_frame(n=156, seed=0, kinds=("int",) * 4, columns=REGIONS, missing=0.0):
    """A salary that depends on the region, a rank, and one column per region with exactly one
    set in every row (all missing in a share ``missing`` of the rows)."""
    rng = np.random.default_rng(seed)
    region = rng.choice(len(columns), n, p=np.linspace(1.0, 2.0, len(columns)) / 1.5 / len(columns))
    df = pd.DataFrame(
        {
            "salary": (rng.normal(30.0, 4.0, n) + 5.0 * region).round(1),
            "rank": rng.integers(1, 200, n),
        }
    )
    for i, (name, kind) in enumerate(zip(columns, kinds, strict=True)):
        df[name] = _as(kind, region == i)
    if missing:
        rows = rng.random(n) < missing
        for name in columns:
            df[name] = df[name].where(~rows, None if df[name].dtype == bool else np.nan)
    return df


def _stray(df, row=3):
    df = df.copy()
    df.loc[row, list(REGIONS)] = 1  # every region set in one row
    return df


def _two_groups(n=400):
    df = region_frame(n)
    quarter = np.random.default_rng(9).integers(0, 4, n)
    for q in range(4):
        df["q%d" % (q + 1)] = (quarter == q).astype(np.int64)
    return df


def _complements(n=300):
    rng = np.random.default_rng(4)
    male = rng.random(n) < 0.45
    return pd.DataFrame(
        {
            "sex": np.where(male, "M", "F").astype(object),
            "male": male.astype(int),
            "age": rng.integers(20, 70, n),
        }
    )


def _with_coast(n=400):
    """The regions and a column set wherever the north-east or the west is: two covers of
    the rows, the regions the finer."""
    df = region_frame(n)
    df["coast"] = df["northeast"] + df["west"]
    return df


def _mixed_kinds(n=300, missing=0.0):
    return region_frame(n, kinds=("int", "bool", "float", "text"), missing=missing)


def found_groups(df):
    synth = make_synthesizer(df)
    synth.preprocess_df(df)
    return synth


@pytest.mark.parametrize(
    "df, expected",
    [
        (region_frame(), [list(REGIONS)]),
        (_mixed_kinds(), [list(REGIONS)]),
        (region_frame(kinds=("category",) * 4), [list(REGIONS)]),
        (_mixed_kinds(missing=0.1), [list(REGIONS)]),
        (_two_groups(), [list(REGIONS), ["q1", "q2", "q3", "q4"]]),
        (_complements(), [["sex", "male"]]),
        (_with_coast(), [list(REGIONS)]),
        (_stray(region_frame(3000)), [list(REGIONS)]),
        (_stray(region_frame()), []),
        (region_frame().drop(columns="west"), []),
        (region_frame(20), []),
    ],
    ids=[
        "four-0/1-regions-of-156-rows",
        "int-bool-float-and-text-columns",
        "categories",
        "missing-together",
        "two-groups",
        "a-text-and-its-complement",
        "the-finer-of-two-covers",
        "one-stray-row-of-3000",
        "one-stray-row-of-156",
        "a-region-left-out",
        "too-few-rows-to-tell",
    ],
)
def test_groups_found_in_the_table(df, expected):
    synth = found_groups(df)
    assert [g["columns"] for g in synth._one_hot_groups] == expected
    for group in synth._one_hot_groups:
        # The engine learns the group as one category, the columns not apart.
        model = synth._df_model_deep[group["name"]]
        assert isinstance(model, GroupedStringHistogram)
        assert sorted(model.categories) == sorted(one_hot_groups.patterns(group))
        assert not any(c in synth._df_model_deep for c in group["columns"])
        assert all(c in synth._df_model for c in group["columns"])


def test_set_and_unset_values_of_each_kind():
    group = found_groups(_mixed_kinds())._one_hot_groups[0]
    assert group["on"] == ["1", "True", "1.0", "yes"]
    assert group["off"] == ["0", "False", "0.0", "no"]


def test_nothing_found_under_differential_privacy():
    df = region_frame()
    synth = make_synthesizer(df)
    synth._stennick = True
    assert one_hot_groups.find_groups(synth, df) == []


# -- generated rows --------------------------------------------------------------------------------


def _set(sr):
    present = sr.dropna()
    return (present == 1) | (present == "yes") | (present == True)  # noqa: E712


def set_in_each_row(df):
    """Per row, the regions set (NaN where every region is missing)."""
    cells = df[list(REGIONS)]
    on = (cells == 1) | (cells == "yes") | (cells == True)  # noqa: E712 - booleans and numbers
    counts = on.sum(axis=1).astype(float)
    counts[cells.isna().all(axis=1)] = np.nan
    return counts


@pytest.fixture(scope="module")
def learned():
    tf.random.set_seed(0)
    np.random.seed(0)
    df = _mixed_kinds(600, missing=0.1)
    synth = make_synthesizer(df, config=small_config(batch_size=64))
    synth.learn(df, num_iterations=100, verbose=0)
    return synth, df


def test_generated_rows_have_exactly_one_set_in_the_columns_dtypes(learned):
    synth, df = learned
    out = synth.synthesize(2000)
    counts = set_in_each_row(out)
    assert set(counts.dropna()) == {1.0}
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    # Booleans come back as booleans among the missing rows, not as texts.
    assert {type(v) for v in out["midwest"].dropna()} <= {bool, np.bool_}
    assert 0.03 < counts.isna().mean() < 0.2
    # Which region is set is learned jointly: each region at about its share of the table.
    for name in REGIONS:
        assert (_set(out[name]).mean() - _set(df[name]).mean()) == pytest.approx(0, abs=0.1)
    no_missing = synth.synthesize(500, produce_nans=False)
    assert set(set_in_each_row(no_missing)) == {1.0}


def test_the_group_is_logged_when_learned(caplog):
    df = region_frame()
    with caplog.at_level(logging.INFO, logger="vantelo.complex.tessaro"):
        found_groups(df)
    assert any("exactly one set in every row" in r.getMessage() for r in caplog.records)


def round_trip(synth):
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    return TessaroSynthesizer.import_model(buffer)


def test_groups_survive_export_and_import(learned):
    synth, df = learned
    restored = round_trip(synth)
    assert restored._one_hot_groups == synth._one_hot_groups
    out = restored.synthesize(1000)
    assert set(set_in_each_row(out).dropna()) == {1.0}
    assert out.dtypes.to_dict() == df.dtypes.to_dict()


def test_conditional_sampling_keeps_the_groups(learned):
    synth, _ = learned
    out = ConditionalSampler(synth).synthesize(
        num_rows=400, explicit_marginals={"northeast": [(1.0, 0.5), (0.0, 0.5)]}
    )
    assert len(out) == 400
    assert set(set_in_each_row(out)) == {1.0}
    assert (out["northeast"] == 1).mean() == pytest.approx(0.5, abs=0.02)


def test_imputation_sets_exactly_one_beside_the_given_cells(learned):
    synth, df = learned
    rows = df[df["northeast"].notna()].iloc[:300].copy()
    rows.loc[rows.index[:100], "south"] = np.nan
    rows.loc[rows.index[50:150], ["northeast", "west"]] = np.nan
    rows.loc[rows.index[200:], list(REGIONS)] = np.nan
    given = rows.notna()
    imputed = DataImputer(synth).impute_nans(rows)
    for name in rows.columns:
        pd.testing.assert_series_equal(imputed[name][given[name]], rows[name][given[name]])
    assert imputed.notna().all().all()
    assert set(set_in_each_row(imputed)) == {1.0}


# -- model files -----------------------------------------------------------------------------------


def _group(v):
    return v["learned_one_hot_groups"][0]


def _model_of_group(v):
    return v["df_model_deep"]["children"][_group(v)["name"]]


def _unknown_column(v):
    _group(v)["columns"][0] = "nowhere"


def _named_as_a_column(v):
    name = _group(v)["name"]
    _group(v)["name"] = "salary"
    v["df_model_deep"]["children"]["salary"] = v["df_model_deep"]["children"].pop(name)


def _twice(v):
    v["learned_one_hot_groups"] = v["learned_one_hot_groups"] * 2


def _set_as_unset(v):
    _group(v)["on"][0] = _group(v)["off"][0]


def _text_no_text(v):
    _group(v)["off"][1] = 0


def _no_model(v):
    del v["df_model_deep"]["children"][_group(v)["name"]]


def _model_over_other_rows(v):
    _model_of_group(v)["meta"]["categories"].append("1|True|1.0|yes")


def _model_of_other_columns(v):
    _model_of_group(v)["meta"]["labels"] = list(reversed(_model_of_group(v)["meta"]["labels"]))


def _groups_left_out(v):
    v["learned_one_hot_groups"] = []


def _no_list(v):
    v["learned_one_hot_groups"] = {"groups": 1}


@pytest.mark.parametrize(
    "spoil",
    [
        _unknown_column,
        _named_as_a_column,
        _twice,
        _set_as_unset,
        _text_no_text,
        _no_model,
        _model_over_other_rows,
        _model_of_other_columns,
        _groups_left_out,
        _no_list,
    ],
    ids=lambda f: f.__name__.strip("_"),
)
def test_malformed_stored_groups_are_refused(learned, spoil):
    synth, _ = learned
    variables = stored_variables(synth)
    spoil(variables)
    with pytest.raises(BinaryDeserializeException):
        TessaroSynthesizer.import_model(file_of(variables))
