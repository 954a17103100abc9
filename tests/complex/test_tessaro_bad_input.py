"""Frames and arguments the tabular synthesizer cannot learn or generate are refused with a
clear error raised by the package, and neither the caller's frame nor the synthesizer changes;
tables it can learn in an unusual form (one row, constants, JSON texts) are learned."""

import json
import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

import vantelo.complex._tessaro.frame_checks as frame_checks
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.metadata.factory import MetaExtractor

from .conftest import small_config


def config(**kwargs):
    return small_config(batch_size=8, **kwargs)


def good_frame(n=40, seed=1):
    """A number, a small count, categories and date-times of one zone (objects)."""
    rng = np.random.default_rng(seed)
    start = pd.Timestamp("2021-01-01", tz="UTC")
    return pd.DataFrame(
        {
            "x": rng.normal(0.0, 1.0, n),
            "k": rng.integers(0, 3, n),
            "c": rng.choice(["a", "b", "c"], n).astype(object),
            "t": pd.Series(
                [start + pd.Timedelta(hours=int(h)) for h in rng.integers(0, 500, n)],
                dtype=object,
            ),
        }
    )


def raised_in_vantelo(info):
    # By module name: the package may be installed or an editable checkout.
    module = info.traceback[-1].frame.f_globals.get("__name__", "")
    return module == "vantelo" or module.startswith("vantelo.")


def assert_untouched(synth, meta_before):
    assert not synth._df_transformer.is_fitted()
    assert not any(model.fitted for model in synth._df_model_shallow.values())
    assert synth.n_training_epochs is None
    assert synth.df_meta.to_dict() == meta_before


def with_cells(column, values):
    def change(df):
        df = df.copy()
        df[column] = pd.Series(values(len(df)), dtype=object, index=df.index)
        return df

    return change


def with_infinities(*values):
    """The float column "x" with ``values`` (infinities) in its first rows."""

    def change(df):
        df = df.copy()
        df.loc[: len(values) - 1, "x"] = values
        return df

    return change


def mixed_zones(df):
    df = df.copy()
    zones = ["UTC", "Asia/Tokyo"]
    df["t"] = pd.Series(
        [v.tz_convert(zones[i % 2]) for i, v in enumerate(df["t"])], dtype=object, index=df.index
    )
    return df


def naive_and_aware(df):
    df = df.copy()
    df["t"] = pd.Series(
        [v.tz_localize(None) if i % 2 else v for i, v in enumerate(df["t"])],
        dtype=object,
        index=df.index,
    )
    return df


# (bad frame from the good one, build the synthesizer from the bad frame, error, message)
BAD_FRAMES = {
    "none": (lambda df: None, False, TypeError, "'df_train' has incorrect type"),
    "list": (lambda df: df.values.tolist(), False, TypeError, "expected DataFrame, got list"),
    "series": (lambda df: df["x"], False, TypeError, "expected DataFrame, got Series"),
    "zero rows": (lambda df: df.iloc[:0], False, ValueError, "has no rows"),
    "no columns": (lambda df: pd.DataFrame(index=df.index), False, ValueError, "lacks the col"),
    "columns missing": (
        lambda df: df[["x", "c"]],
        False,
        ValueError,
        r"lacks the columns \['k', 't'\]",
    ),
    "column twice": (
        lambda df: pd.concat([df, df[["c"]]], axis=1),
        False,
        ValueError,
        r"columns \['c'\] more than once",
    ),
    "dicts": (
        with_cells("c", lambda n: [{"v": i % 3} for i in range(n)]),
        False,
        ValueError,
        "Column 'c' holds dict values",
    ),
    "lists": (
        with_cells("c", lambda n: [[i % 3, 1] for i in range(n)]),
        False,
        ValueError,
        "Column 'c' holds list values",
    ),
    "dicts among texts": (
        with_cells("c", lambda n: ["a"] * (n - 1) + [{"v": 1}]),
        False,
        ValueError,
        "Column 'c' holds dict values",
    ),
    "two time zones": (mixed_zones, True, ValueError, r"several time zones \(Asia/Tokyo, UTC\)"),
    # Infinities failed inside scikit-learn ("Input X contains infinity"), naming no column.
    "infinities": (
        with_infinities(np.inf, -np.inf, np.inf),
        True,
        ValueError,
        "Column 'x' holds 3 infinite values",
    ),
    "infinity, meta from a finite frame": (
        with_infinities(np.inf),
        False,
        ValueError,
        "Column 'x' holds 1 infinite values",
    ),
    "with and without zone": (
        naive_and_aware,
        True,
        ValueError,
        r"several time zones \(UTC, without a zone\)",
    ),
}


@pytest.mark.parametrize("case", list(BAD_FRAMES), ids=list(BAD_FRAMES))
def test_bad_frames_are_refused_and_nothing_changes(case):
    make_bad, build_from_bad, error, message = BAD_FRAMES[case]
    good = good_frame()
    bad = make_bad(good)
    synth = TessaroSynthesizer(MetaExtractor.extract(bad if build_from_bad else good), config())
    meta_before = synth.df_meta.to_dict()
    kept = bad.copy(deep=True) if isinstance(bad, (pd.DataFrame, pd.Series)) else bad
    with pytest.raises(error, match=message) as info:
        synth.learn(bad, num_iterations=1, verbose=0)
    assert raised_in_vantelo(info)
    assert_untouched(synth, meta_before)
    if isinstance(bad, pd.DataFrame):
        pd.testing.assert_frame_equal(bad, kept)
    elif isinstance(bad, pd.Series):
        pd.testing.assert_series_equal(bad, kept)


@pytest.mark.parametrize("num_iterations", [-5, -1])
def test_negative_iteration_counts_are_refused(num_iterations):
    df = good_frame()
    synth = TessaroSynthesizer(MetaExtractor.extract(df), config())
    meta_before = synth.df_meta.to_dict()
    with pytest.raises(
        ValueError, match="'num_iterations' must not be negative, given '%d'" % (num_iterations)
    ):
        synth.learn(df, num_iterations=num_iterations, verbose=0)
    assert_untouched(synth, meta_before)


@pytest.fixture(scope="module")
def learned():
    tf.random.set_seed(3)
    df = good_frame(60)
    synth = TessaroSynthesizer(MetaExtractor.extract(df), config())
    synth.learn(df, num_iterations=10, verbose=0)
    return synth, df


def state_of(synth):
    return (
        synth._df_transformer.to_dict(),
        {name: model.to_dict() for name, model in synth._df_model_shallow.items()},
        [w.copy() for w in synth._engine.get_weights()],
        int(synth.optimizer.iterations.numpy()),
    )


@pytest.mark.parametrize(
    "make_bad, kwargs",
    [
        (BAD_FRAMES["zero rows"][0], {}),
        (BAD_FRAMES["columns missing"][0], {}),
        (BAD_FRAMES["dicts among texts"][0], {}),
        (mixed_zones, {}),
        (lambda df: df, {"num_iterations": -5}),
    ],
    ids=["zero rows", "columns missing", "dicts", "two time zones", "negative iterations"],
)
def test_refused_learning_leaves_a_learned_synthesizer_as_it_was(learned, make_bad, kwargs):
    synth, df = learned
    before = state_of(synth)
    with pytest.raises(ValueError):
        synth.learn(make_bad(df), **{"num_iterations": 1, "verbose": 0, **kwargs})
    after = state_of(synth)
    assert after[:2] == before[:2] and after[3] == before[3]
    for old, new in zip(before[2], after[2], strict=True):
        np.testing.assert_array_equal(old, new)
    assert list(synth.synthesize(5).columns) == list(df.columns)


@pytest.mark.parametrize(
    "column, make_bad, message",
    [
        ("c", BAD_FRAMES["dicts"][0], "Column 'c' holds dict values, which cannot be learned"),
        ("c", BAD_FRAMES["lists"][0], "Column 'c' holds list values, which cannot be learned"),
        (
            "t",
            lambda df: df.assign(t=['{"a": %d, "b": [1, 2]}' % (i % 3) for i in range(len(df))]),
            r"Column 't.b' \(a part of the JSON column 't'\) holds list values",
        ),
    ],
    ids=["dicts", "lists", "arrays in JSON"],
)
def test_columns_of_containers_build_no_synthesizer(column, make_bad, message):
    bad = make_bad(good_frame())
    meta = MetaExtractor.extract(bad)
    before = meta.to_dict()
    with pytest.raises(ValueError, match=message) as info:
        TessaroSynthesizer(meta, config())
    assert raised_in_vantelo(info)
    assert meta.to_dict() == before


# ---------------------------------------------------------------------------------------------
# tables without rows, with one row, of constants
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "df",
    [
        pd.DataFrame(),
        pd.DataFrame({"x": pd.Series([], dtype=float), "c": pd.Series([], dtype=str)}),
    ],
    ids=["empty", "zero rows"],
)
def test_a_table_without_rows_builds_no_synthesizer(df):
    meta = MetaExtractor.extract(df)
    with pytest.raises(ValueError, match="table without rows") as info:
        TessaroSynthesizer(meta, config())
    assert raised_in_vantelo(info)
    with pytest.raises(ValueError, match="table without rows"):
        TessaroSynthesizer.from_df(df, config=config())


CONSTANT_FRAMES = {
    "one row": pd.DataFrame(
        {
            "a": [1.5],
            "b": ["x"],
            "n": [3],
            "f": [True],
            "d": [pd.Timestamp("2021-05-01")],
            "m": [np.nan],
        }
    ),
    "constant columns": pd.DataFrame(
        {
            "a": [1.5] * 15,
            "b": ["x"] * 15,
            "n": [3] * 15,
            "f": [True] * 15,
            "d": ["2021-05-01"] * 15,
        }
    ),
}


@pytest.mark.parametrize("name", list(CONSTANT_FRAMES))
def test_constant_tables_are_learned_and_generate_their_constants(name):
    df = CONSTANT_FRAMES[name]
    kept = df.copy(deep=True)
    synth = TessaroSynthesizer(MetaExtractor.extract(df), config())
    synth.learn(df, num_iterations=5, verbose=0)
    pd.testing.assert_frame_equal(df, kept)
    assert synth.n_training_epochs is None  # nothing for the engine to learn
    out = synth.synthesize(4)
    expected = pd.concat([df.iloc[:1]] * 4, ignore_index=True)
    if len(df) == 1:
        # The text of the only row is seen once: it never comes back, new texts take its place.
        assert out["b"].map(type).eq(str).all() and not out["b"].eq("x").any()
        out["b"] = expected["b"]
    pd.testing.assert_frame_equal(out, expected)


# ---------------------------------------------------------------------------------------------
# JSON texts
# ---------------------------------------------------------------------------------------------


def json_frame(n=40, seed=2):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 4, n)
    b = rng.choice(["x", "y"], n)
    texts = ['{"a": %d, "b": "%s"}' % (i, s) for i, s in zip(a, b, strict=True)]
    return pd.DataFrame({"x": rng.normal(size=n), "t": pd.Series(texts, dtype=object)})


def test_json_texts_are_learned_and_generated_in_their_form():
    df = json_frame()
    kept = df.copy(deep=True)
    meta = MetaExtractor.extract(df)
    assert list(meta["t"].keys()) == ["t.a", "t.b"]
    synth = TessaroSynthesizer(meta, config())
    synth.learn(df, num_iterations=5, verbose=0)
    pd.testing.assert_frame_equal(df, kept)
    out = synth.synthesize(30)
    assert list(out.columns) == ["x", "t"] and out["t"].dtype == object
    for text in out["t"]:
        assert re.fullmatch(r'\{"a": [0-3], "b": "[xy]"\}', text), text
        assert set(json.loads(text)) == {"a", "b"}
    # Encoding and reconstructing read the texts as the training did.
    assert len(synth._encode(df)) == len(df)
    rebuilt = synth._encode_deterministic(df)
    assert list(rebuilt.columns) == ["x", "t"] and rebuilt.index.equals(df.index)
    assert all(set(json.loads(text)) == {"a", "b"} for text in rebuilt["t"])
    pd.testing.assert_frame_equal(df, kept)


def test_json_texts_learned_from_a_frame_in_leaf_columns():
    df = json_frame()
    synth = TessaroSynthesizer(MetaExtractor.extract(df), config())
    leaves = df.drop(columns="t").assign(
        **{
            "t.a": [json.loads(t)["a"] for t in df["t"]],
            "t.b": [json.loads(t)["b"] for t in df["t"]],
        }
    )
    synth.learn(leaves, num_iterations=1, verbose=0)
    assert all(set(json.loads(t)) == {"a", "b"} for t in synth.synthesize(5)["t"])


JSON_BAD_FRAMES = {
    "objects, not texts": (
        lambda df: df.assign(t=pd.Series([json.loads(t) for t in df["t"]], dtype=object)),
        "Column 't' holds dict values; a JSON column is learned from JSON texts",
    ),
    "arrays in the objects": (
        lambda df: df.assign(t=['{"a": %d, "b": [1, 2]}' % (i % 3) for i in range(len(df))]),
        r"Column 't.b' \(a part of the JSON column 't'\) holds list values",
    ),
    "a text that is not JSON": (
        lambda df: df.assign(t=["{not json"] + list(df["t"][1:])),
        "Column 't' cannot be split into the columns",
    ),
}


@pytest.mark.parametrize("case", list(JSON_BAD_FRAMES))
def test_json_columns_of_other_values_are_refused(case):
    make_bad, message = JSON_BAD_FRAMES[case]
    df = json_frame()
    bad = make_bad(df)
    synth = TessaroSynthesizer(MetaExtractor.extract(df), config())
    meta_before = synth.df_meta.to_dict()
    kept = bad.copy(deep=True)
    with pytest.raises(ValueError, match=message) as info:
        synth.learn(bad, num_iterations=1, verbose=0)
    assert raised_in_vantelo(info)
    assert_untouched(synth, meta_before)
    pd.testing.assert_frame_equal(bad, kept)


# ---------------------------------------------------------------------------------------------
# values the table cannot hold
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values",
    [
        np.array([2**63 + 1000 * i for i in range(20)], dtype=np.uint64),
        np.array([i % 3 for i in range(19)] + [2**64 - 1], dtype=np.uint64),
        pd.Series([2**63 + i for i in range(20)], dtype=object),
    ],
    ids=["enumerated", "one above", "python ints"],
)
def test_whole_numbers_beyond_int64_are_refused_with_the_range(values):
    df = pd.DataFrame({"x": np.linspace(0.0, 1.0, 20) ** 2, "u": values})
    with pytest.raises(
        ValueError,
        match="Column 'u' holds whole numbers from .* outside the "
        r"range of 64-bit integers \(-9223372036854775808 to "
        "9223372036854775807\\)",
    ) as info:
        TessaroSynthesizer.from_df(df, config=config())
    assert raised_in_vantelo(info)


def test_unsigned_numbers_within_int64_are_learned_exactly():
    df = pd.DataFrame({"x": np.linspace(0.0, 1.0, 20) ** 2, "row": np.arange(20, dtype=np.uint64)})
    synth = TessaroSynthesizer.from_df(df, config=config())
    synth.learn(df, num_iterations=1, verbose=0)
    # a column of row numbers counting 0, 1, 2, ... is a key: new keys count on, in its step,
    # past a bound above the last one
    out = synth.synthesize(20)["row"]
    assert out.dtype == np.uint64 and out.min() > 19
    assert (np.diff(out.to_numpy().astype(np.int64)) == 1).all()


def test_enumerated_dates_past_2262_are_refused_with_the_range():
    n = 40
    df = pd.DataFrame(
        {"x": np.linspace(0.0, 1.0, n) ** 2, "d": pd.date_range("2020-01-01", periods=n)}
    )
    synth = TessaroSynthesizer(MetaExtractor.extract(df), config())
    synth.learn(df, num_iterations=1, verbose=0)
    with pytest.raises(ValueError, match=r"cannot generate 89000 rows.*2262-04-11") as info:
        synth.synthesize(89_000)
    assert raised_in_vantelo(info)
    room = int(re.search(r"after (\d+) rows", str(info.value)).group(1))
    assert room == (pd.Timestamp.max - pd.Timestamp("2020-01-01")).days + 1
    out = synth.synthesize(5)
    assert out["d"].tolist() == list(pd.date_range("2020-01-01", periods=5))


# ---------------------------------------------------------------------------------------------
# row counts whose result cannot be held
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("num_rows", [2**63, 10**12, 2**40])
def test_row_counts_beyond_the_memory_are_refused(learned, num_rows):
    synth, _ = learned
    progress = []
    with pytest.raises(
        ValueError, match="Generating %d rows needs at least .* of memory" % (num_rows)
    ) as info:
        synth.synthesize(num_rows, progress_callback=progress.append)
    assert raised_in_vantelo(info)
    assert progress == [0]


def test_large_counts_that_fit_when_batched_are_generated(learned, monkeypatch):
    synth, _ = learned
    # A machine that holds the batched result of 3000 rows but not one engine call for all.
    monkeypatch.setattr(frame_checks, "_memory_limit", lambda: 3000 * 300)
    monkeypatch.setattr(synth.config, "synthesis_batch_size", None)
    with pytest.raises(ValueError, match="set the configuration's synthesis_batch_size"):
        synth.synthesize(3000)
    monkeypatch.setattr(synth.config, "synthesis_batch_size", 1000)
    assert len(synth.synthesize(3000)) == 3000
    with pytest.raises(ValueError, match="ask for fewer rows at a time.$"):
        synth.synthesize(300_000)
