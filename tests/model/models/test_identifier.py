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
