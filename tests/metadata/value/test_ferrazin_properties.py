"""Generated JSON columns: unfolding then folding gives the texts back; texts rebuilt from the
leaves alone unpack to the same leaves."""

import json

import numpy as np
import pandas as pd
from hypothesis import assume, given, settings
from hypothesis import strategies as st

from vantelo.metadata.base import Nominal
from vantelo.metadata.value.ferrazin import JSON

leaves = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**50), 2**50),
    st.floats(allow_nan=False, allow_infinity=False, width=32),
    st.text(max_size=4),
    st.lists(st.integers(0, 3), max_size=2),
)
objects = st.recursive(
    leaves,
    lambda inner: st.dictionaries(st.sampled_from("abc"), inner, max_size=3),
    max_leaves=8,
)
rows = st.one_of(st.none(), st.dictionaries(st.sampled_from("abcd"), objects, max_size=4))
separators = st.sampled_from([(", ", ": "), (",", ":"), (" ,", " : ")])


def texts_of(values, seps):
    return [None if v is None else json.dumps(v, separators=seps) for v in values]


def unpack_or_reject(texts):
    try:
        unpacked = JSON.unpack_json(pd.Series(texts, dtype=object), "x")
    except ValueError:  # a key holding objects first and other values later
        assume(False)
    return unpacked


@settings(max_examples=150, deadline=None)
@given(st.lists(rows, max_size=5), separators)
def test_unfold_fold_gives_the_texts_back(values, seps):
    texts = texts_of(values, seps)
    df = pd.DataFrame({"x": pd.Series(texts, dtype=object), "z": np.arange(len(texts))})
    before = df.copy()
    unpacked = unpack_or_reject(texts)
    meta = JSON("x", children=[Nominal(name) for name in unpacked.columns])
    if not meta.children:
        return
    with meta.unfold(df):
        assert list(df.columns) == list(unpacked.columns) + ["z"]
    pd.testing.assert_frame_equal(df, before)
    assert df["x"].tolist() == texts


def same_cell(a, b):
    if pd.isna(a) is True or pd.isna(b) is True:
        return pd.isna(a) is True and pd.isna(b) is True
    return (type(a) is bool) == (type(b) is bool) and a == b


@settings(max_examples=150, deadline=None)
@given(st.lists(rows, min_size=1, max_size=5), separators)
def test_rebuilt_texts_unpack_to_the_same_leaves(values, seps):
    unpacked = unpack_or_reject(texts_of(values, seps))
    assume(unpacked.shape[1] > 0)
    meta = JSON("x", children=[Nominal(name) for name in unpacked.columns])
    sample = unpacked.copy()  # child columns that no unfolding of this frame produced
    meta.revert_df_from_children(sample)
    again = JSON.unpack_json(sample["x"], "x")
    for column in unpacked:
        expected = unpacked[column].tolist()
        got = again[column].tolist() if column in again else [None] * len(expected)
        assert all(same_cell(a, b) for a, b in zip(got, expected, strict=True)), column
    assert set(again.columns) <= set(unpacked.columns)
