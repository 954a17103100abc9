import pickle
import re
import uuid

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.factory import MetaExtractor
from vantelo.model.base import Model
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.identifier import IdentifierModel

RNG = np.random.default_rng(7)
N = 400


def _tail_numbers(n):
    letters = list("ABCDEFGHJK")
    out = set()
    while len(out) < n:
        suffix = "".join(RNG.choice(letters, RNG.integers(0, 3)))
        out.add("N%d%s" % (RNG.integers(1, 9999), suffix))
    return sorted(out)


# name -> (training values, a pattern every generated value matches)
KINDS = {
    "padded_text": (["C%07d" % i for i in RNG.permutation(10**6)[:N]], r"C0\d{6}"),
    "tail_number": (_tail_numbers(N), r"N[1-9]\d{0,3}[A-K]{0,2}"),
    "uuid": ([str(uuid.UUID(int=int(RNG.integers(0, 2**63)) << 64)) for _ in range(N)], None),
    "email": (
        ["%s.%d@example.com" % (RNG.choice(["ann", "bob", "eve"]), i) for i in range(N)],
        r"[a-z]+\.\d+@example\.com",
    ),
    "scattered_int": (RNG.choice(10**6, N, replace=False) + 10**6, None),
    "ordered_int": (np.cumsum(RNG.integers(1, 5, N)) + 100, None),
}


def fitted(values, name="key", nan_share=0.0):
    sr = pd.Series(values, name=name)
    if nan_share:
        sr = sr.astype(object if sr.dtype == object else np.float64)
        sr[RNG.random(len(sr)) < nan_share] = None
    df = sr.to_frame()
    meta = MetaExtractor.extract(df)[name]
    return IdentifierModel(meta=meta).fit(df), df


@pytest.mark.parametrize("kind", list(KINDS))
def test_new_distinct_values_in_the_columns_form(kind):
    values, pattern = KINDS[kind]
    model, df = fitted(values)
    out = model.sample(3 * N, produce_nans=False)["key"]
    assert len(out) == 3 * N and out.is_unique
    assert not out.isin(set(df["key"])).any()
    assert out.dtype == df["key"].dtype
    if pattern is not None:
        assert out.map(lambda v: re.fullmatch(pattern, v) is not None).all(), out.head()
    if kind == "uuid":
        assert out.map(lambda v: str(uuid.UUID(v)) == v).all()
    if kind == "scattered_int":
        # about the learned range: widened by a few hundredths of it, rounded outward
        low, high = df["key"].min(), df["key"].max()
        pad = 0.03 * (high - low)
        assert out.between(low - pad, high + pad).all()
    if kind == "ordered_int":
        assert out.is_monotonic_increasing and out.min() > df["key"].max()


def test_missing_values_come_at_the_columns_share():
    model, df = fitted(["X%05d" % i for i in range(2000)], nan_share=0.3)
    np.random.seed(0)
    out = model.sample(4000)["key"]
    assert abs(out.isna().mean() - df["key"].isna().mean()) < 0.04
    assert out.dropna().is_unique
    assert model.sample(100, produce_nans=False)["key"].notna().all()


def test_whole_numbers_with_missing_values_keep_their_float_dtype():
    model, df = fitted(RNG.choice(10**5, 300, replace=False).astype(float), nan_share=0.2)
    out = model.sample(500)["key"]
    assert out.dtype == np.float64
    assert (out.dropna() % 1 == 0).all()
    assert not out.isin(set(df["key"].dropna())).any()


@pytest.mark.parametrize(
    "values",
    [
        ["ID%02d" % i for i in range(100)],  # every two-digit id is taken
        list(range(0, 50)),  # every value of the range is taken
    ],
    ids=["texts", "whole numbers"],
)
def test_a_full_form_makes_room_for_new_values(values):
    model, df = fitted(values)
    out = model.sample(200, produce_nans=False)["key"]
    assert out.is_unique and not out.isin(set(df["key"])).any()


def test_the_model_dictionary_holds_no_value_and_samples_after_a_round_trip():
    values = ["TX-%06d" % i for i in RNG.choice(10**6, 300, replace=False)]
    model, df = fitted(values)
    d = model.to_dict()
    state = pickle.dumps(d)
    assert not any(v.encode() in state for v in values)
    assert model.meta.categories  # the live meta keeps them
    rebuilt = Model.from_dict_with_class_name(pickle.loads(pickle.dumps(d)))
    out = rebuilt.sample(300, produce_nans=False)["key"]
    assert out.str.fullmatch(r"TX-\d{6}").all() and not out.isin(set(values)).any()


def test_seeded_runs_repeat():
    model, _ = fitted(_tail_numbers(100))
    np.random.seed(3)
    first = model.sample(50)["key"].tolist()
    np.random.seed(3)
    assert model.sample(50)["key"].tolist() == first


def test_ordered_keys_past_the_int64_range_are_refused():
    model, _ = fitted([2**63 - 20 + i for i in range(12)])
    with pytest.raises(ValueError, match="do not fit in the room of the column's dtype int64"):
        model.sample(100)


@pytest.mark.parametrize("min_count, error", [(0, ValueError), (True, TypeError), (2.0, TypeError)])
def test_bad_min_count_is_refused(min_count, error):
    meta = MetaExtractor.extract(pd.DataFrame({"key": ["a", "b"]}))["key"]
    with pytest.raises(error):
        IdentifierModel(meta=meta, min_count=min_count)


def test_an_unfitted_model_says_so():
    meta = MetaExtractor.extract(pd.DataFrame({"key": ["a", "b"]}))["key"]
    with pytest.raises(ModelNotFittedError):
        IdentifierModel(meta=meta).sample(3)


# -- repeating entity ids ------------------------------------------------------------------------


def _entity_ids(n_ids, n_rows):
    ids = ["%s%02d" % ("".join(RNG.choice(list("abcdefgh"), 6)), i % 90) for i in range(n_ids)]
    return list(RNG.choice(ids, n_rows))


@pytest.mark.parametrize(
    "values",
    [_entity_ids(80, 400), list(RNG.choice(RNG.choice(10**6, 80, replace=False), 400))],
    ids=["texts", "whole numbers"],
)
def test_repeating_ids_come_back_new_and_repeating_as_the_tables(values):
    model, df = fitted(values)
    out = model.sample(400, produce_nans=False)["key"]
    assert not out.isin(set(df["key"])).any()
    counts, learned = out.value_counts(), df["key"].value_counts()
    assert counts.max() > 1 and counts.max() <= learned.max()
    assert 0.6 * learned.mean() <= counts.mean() <= 1.5 * learned.mean()


def _learned_entity_ids():
    """A model of text entity ids, 2 to 6 rows each (mean 4, no id of one row)."""
    counts = RNG.integers(2, 7, 150)
    ids = ["%s%03d" % ("".join(RNG.choice(list("abcdefgh"), 5)), i) for i in range(150)]
    return fitted(list(np.repeat(ids, counts)))


def _learned_whole_entity_ids():
    """A model of whole-number entity ids, 4 rows each."""
    return fitted(list(np.repeat(RNG.choice(10**6, 150, replace=False), 4)))


@pytest.mark.parametrize(
    "entry, value, message",
    [
        ("repeats", [2**31 + 1], "A stored repeat count must be a whole number from 1 to 2"),
        ("repeats", [0, 3], "A stored repeat count must be a whole number from 1"),
        ("repeats", [True], "A stored repeat count"),
        ("repeats", [4, 2], "must be sorted"),
        ("repeats", [1] * 65, "a list of 1 to 64 counts"),
        # Counts beyond integers failed with OverflowError at sample time.
        ("num_values", 10**400, "num_values must be a whole number from 0 to 2\\*\\*31, got a "),
        ("num_values", -1, "num_values must be a whole number from 0"),
    ],
    ids=[
        "repeat count 2**31 + 1",
        "repeat count 0",
        "repeat count True",
        "repeat counts unsorted",
        "65 repeat counts",
        "10**400 values",
        "-1 values",
    ],
)
def test_stored_counts_no_fit_writes_are_refused(entry, value, message):
    model, _ = _learned_entity_ids()
    with pytest.raises(ValueError, match=message):
        IdentifierModel.from_dict({**model.to_dict(), entry: value})


def test_a_repeat_count_beyond_the_rows_asked_gives_them_one_id():
    # The rows of one id are cut to those asked before they are built: a count of 2**31 built
    # 16 GiB (the model files' tests read that one under a memory limit).
    model, df = _learned_entity_ids()
    rebuilt = IdentifierModel.from_dict({**model.to_dict(), "repeats": [10**6]})
    out = rebuilt.sample(7, produce_nans=False)["key"]
    assert len(out) == 7 and out.nunique() == 1 and not out.isin(set(df["key"])).any()


@pytest.mark.parametrize(
    "column, learned",
    [
        (pd.Series(["x"] * 500 + [None] * 100, dtype=object), _learned_entity_ids),
        (pd.Series(["x"] * 500 + [None] * 100, dtype="category"), _learned_entity_ids),
        (pd.Series([1.0] * 500 + [np.nan] * 100), _learned_whole_entity_ids),
        (pd.Series([7] * 500 + [None] * 100, dtype="Int64"), _learned_whole_entity_ids),
    ],
    ids=["texts", "category", "floats", "Int64"],
)
def test_ids_drawn_together_fill_the_marked_cells_repeating_as_learned(column, learned):
    model, df = learned()
    before = column.copy()
    cells = np.arange(len(column)) < 400  # most present cells, no missing one
    out = model.drawn_together(column, cells)
    pd.testing.assert_series_equal(column, before)
    assert type(out.dtype) is type(column.dtype) and out.index.equals(column.index)
    if not isinstance(column.dtype, pd.CategoricalDtype):  # new ids are new categories
        assert out.dtype == column.dtype
    assert out[~cells].astype(object).equals(column[~cells].astype(object))
    drawn = out[cells]
    assert drawn.notna().all() and not drawn.isin(set(df["key"])).any()
    counts, learned = drawn.value_counts(), df["key"].value_counts()
    assert abs(counts.mean() - learned.mean()) <= 0.15 * learned.mean()
    assert (counts == 1).sum() <= max(2, (learned == 1).sum())


def test_ids_drawn_together_refuse_cells_of_another_length():
    model, _ = _learned_entity_ids()
    with pytest.raises(ValueError, match="one boolean per row"):
        model.drawn_together(pd.Series(["x"] * 3), np.ones(2, bool))


def test_entity_ids_drawn_together_leave_distinct_keys_and_named_columns_alone():
    from vantelo.model.models.identifier import entity_ids_drawn_together

    entity, df = _learned_entity_ids()
    other, _ = fitted(list(np.repeat(np.arange(100, 250), 4)), name="team")
    key, _ = fitted(np.arange(1, 601), name="row")
    rows = pd.DataFrame({"key": ["x"] * 300, "team": [5] * 300, "row": np.arange(300)})
    rows.loc[::10, "key"] = None
    out = entity_ids_drawn_together([entity, other, key, "not a model"], rows, left={"team"})
    assert rows["key"].eq("x").sum() == 270  # the given frame is unchanged
    assert out["key"].isna().equals(rows["key"].isna())
    assert not out["key"].isin({"x"} | set(df["key"])).any()
    assert out["team"].equals(rows["team"]) and out["row"].equals(rows["row"])
    assert entity_ids_drawn_together([key], rows) is rows


def test_ids_drawn_again_in_a_block_may_reuse_the_ids_they_replace_only():
    # uint8 ids 1..60, four rows each: 195 new ids fit, the first draw takes about 150, the
    # second as many again.
    from vantelo.model.models.identifier import identifiers_kept_apart

    model, _ = fitted(RNG.permutation(np.repeat(np.arange(1, 61, dtype=np.uint8), 4)))
    given = pd.DataFrame({"key": np.arange(61, 81, dtype=np.uint8)})
    with identifiers_kept_apart([model], taken=given):
        first = model.sample(600, produce_nans=False)["key"]
        out = model.drawn_together(first, np.ones(600, bool))
        later = model.sample(40, produce_nans=False)["key"]
    assert out.dtype == np.uint8 and not out.isin(range(1, 81)).any()
    assert not later.isin(set(out) | set(range(1, 81))).any()


def test_an_inner_block_adds_its_frame_to_the_outer_ones():
    from vantelo.model.models.identifier import identifiers_kept_apart

    model, _ = fitted(np.arange(1, 101))
    outer = pd.DataFrame({"key": np.arange(101, 151)})
    inner = pd.DataFrame({"key": np.arange(151, 201)})
    with identifiers_kept_apart([model], taken=outer):
        with identifiers_kept_apart([model], taken=inner):
            first = model.sample(30, produce_nans=False)["key"]
        assert model._kept_apart is not None  # the outer block still keeps them
        second = model.sample(30, produce_nans=False)["key"]
    out = pd.concat([first, second])
    assert out.is_unique and not out.isin(set(outer["key"]) | set(inner["key"])).any()
    assert model._kept_apart is None


# -- a later fit keeps the earlier frames' values out --------------------------------------------

_SPLIT = RNG.permutation(1000)


@pytest.mark.parametrize(
    "first, second",
    [
        (np.arange(1, 201), np.arange(1, 101)),  # ordered: the second frame's last is lower
        (RNG.choice(10**4, 200, replace=False), RNG.choice(10**4, 200, replace=False)),
        (np.arange(1, 201), RNG.choice(500, 100, replace=False)),  # ordered, then scattered
        (["K%03d" % i for i in _SPLIT[:300]], ["K%03d" % i for i in _SPLIT[300:600]]),
    ],
    ids=["ordered", "scattered", "ordered then scattered", "texts"],
)
def test_every_value_of_every_fit_stays_out(first, second):
    model, _ = fitted(first)
    model.fit(pd.DataFrame({"key": second}))
    out = model.sample(100, produce_nans=False)["key"]
    assert out.is_unique
    assert not out.isin(set(first) | set(second)).any()
    rebuilt = Model.from_dict_with_class_name(pickle.loads(pickle.dumps(model.to_dict())))
    assert not rebuilt.sample(100)["key"].isin(set(first) | set(second)).any()


# -- the dtype's room ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, n",
    [
        (np.arange(1, 101, dtype=np.int8), 20),
        ((RNG.choice(30_000, 300, replace=False) - 15_000).astype(np.int16), 20_000),
        (RNG.choice(200, 150, replace=False).astype(np.uint8), 90),
    ],
    ids=["int8 ordered", "int16 scattered", "uint8 scattered"],
)
def test_narrow_integer_keys_stay_distinct_and_new_within_their_dtype(values, n):
    model, df = fitted(values)
    out = model.sample(n, produce_nans=False)["key"]
    info = np.iinfo(values.dtype)
    assert out.dtype == values.dtype and out.is_unique
    assert out.between(info.min, info.max).all() and not out.isin(set(values.tolist())).any()


@pytest.mark.parametrize(
    "values, n",
    [(np.arange(1, 101, dtype=np.int8), 1000), (np.arange(0, 250, dtype=np.uint8)[::2], 200)],
    ids=["int8 ordered", "uint8 scattered"],
)
def test_more_keys_than_the_dtype_holds_are_refused_naming_column_and_room(values, n):
    model, _ = fitted(values, name="ticket")
    with pytest.raises(
        ValueError, match=r"\(ticket\).*dtype %s \(whole numbers from" % values.dtype
    ):
        model.sample(n)


# -- odd columns ---------------------------------------------------------------------------------


def test_a_nullable_integer_key_with_missing_values_keeps_its_dtype():
    values = pd.array(np.arange(1, 301), dtype="Int64")
    values[::7] = pd.NA
    df = pd.DataFrame({"key": values})
    model = IdentifierModel(meta=MetaExtractor.extract(df)["key"]).fit(df)
    out = model.sample(300)["key"]
    assert str(out.dtype) == "Int64" and out.isna().any()


@pytest.mark.parametrize(
    "values",
    [
        ["Q%05d" % i for i in range(300)][:-1] + [""],  # one empty text
        ["A" * i for i in range(1, 301)],  # keys that differ only in length
    ],
    ids=["one empty text", "lengths only"],
)
def test_odd_text_keys_still_give_new_ones(values):
    model, _ = fitted(values)
    out = model.sample(1000, produce_nans=False)["key"]
    assert out.is_unique and not out.isin(set(values)).any() and (out != "").all()


@pytest.mark.parametrize(
    "values, kind",
    [
        ([True, False] * 50, "bool"),
        (pd.date_range("2020-01-01 09:00", periods=100, freq="D"), "date"),
        (pd.to_timedelta(np.arange(100), unit="h"), "time-span"),
    ],
    ids=["bool", "date", "time span"],
)
def test_columns_that_hold_no_identifiers_are_refused(values, kind):
    df = pd.DataFrame({"c": values})
    with pytest.raises(ValueError, match="column 'c': a %s column holds no identifiers" % kind):
        IdentifierModel(meta=MetaExtractor.extract(df)["c"])


# -- stored bounds -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values",
    [np.cumsum(RNG.integers(1, 4, 300)) + 5000, RNG.choice(10**6, 300, replace=False) + 10**6],
    ids=["ordered", "scattered"],
)
def test_stored_bounds_are_no_training_key(values):
    model, _ = fitted(values)
    form = model.to_dict()["form"]
    bounds = [form[k] for k in ("last", "low", "high") if k in form]
    assert bounds and not set(bounds) & set(values.tolist())
    if form["kind"] == "scattered":
        assert form["low"] < values.min() and form["high"] > values.max()
    else:
        assert form["last"] > values.max()


# -- ids kept apart ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values",
    [np.arange(1, 301), RNG.choice(10**4, 300, replace=False), _tail_numbers(300)],
    ids=["ordered", "scattered", "texts"],
)
def test_ids_kept_apart_across_calls_and_from_a_frame(values):
    from vantelo.model.models.identifier import identifiers_kept_apart

    model, _ = fitted(values)
    taken = model.sample(200, produce_nans=False)
    with identifiers_kept_apart([model], taken=taken):
        parts = [model.sample(100, produce_nans=False)["key"] for _ in range(3)]
    out = pd.concat(parts)
    assert out.is_unique and not out.isin(set(taken["key"])).any()
    assert model._kept_apart is None  # left as it was
