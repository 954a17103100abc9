"""The native address split and join against the pandas path they replace."""

import math
import sys

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vantelo._native.strings import join_parts, split_parts

# ---------------------------------------------------------------------------------------------
# The pandas reference
# ---------------------------------------------------------------------------------------------


def _is_missing(value):
    return value is None or (isinstance(value, float) and math.isnan(value))


def reference_split(values, parts, sep="|", replace=None):
    """``Series.str.split(sep, n=parts - 1, expand=True)`` read as exactly ``parts`` columns.

    pandas gives as many columns as the widest row has parts (fewer than ``parts`` when no row
    has them all) and writes a missing row as a missing first part; the kernel always gives
    ``parts`` columns and a missing row None in every part. pandas reads ``n=0`` as "split at
    every separator", so one part is the whole text here.
    """
    replace = replace or {}
    if parts == 0:
        return []
    sr = pd.Series(values, dtype=object)
    if parts == 1:
        frame = sr.to_frame()
    else:
        frame = sr.str.split(sep, n=parts - 1, expand=True, regex=False)
    cells = frame.to_numpy(dtype=object).tolist()
    columns = []
    for p in range(parts):
        column = []
        for value, row in zip(values, cells, strict=True):
            part = None
            if value is not None and p < len(row) and not _is_missing(row[p]):
                part = replace.get(row[p], row[p])
            column.append(part)
        columns.append(column)
    return columns


def reference_join(columns, sep="|", na_rep="<NA>"):
    """The pandas path: every part column as text, then ``str.cat`` with ``sep`` and ``na_rep``.

    That is the result for every row without an absent part (None). Of a row with absent parts,
    the trailing ones are left out, the others are written ``na_rep``, and a row without any
    part is None.
    """
    if not columns:
        return []
    texts = [pd.Series(column, dtype=object).astype(str) for column in columns]
    full = texts[0].str.cat(texts[1:], sep=sep, na_rep=na_rep) if len(texts) > 1 else texts[0]
    out = []
    for r in range(len(columns[0])):
        row = [column[r] for column in columns]
        if all(part is not None for part in row):
            out.append(full.iat[r])
            continue
        while row and row[-1] is None:
            row.pop()
        if not row:
            out.append(None)
            continue
        out.append(
            sep.join(na_rep if part is None else texts[p].iat[r] for p, part in enumerate(row))
        )
    return out


def assert_same_parts(got, want):
    assert len(got) == len(want)
    for got_column, want_column in zip(got, want, strict=True):
        assert len(got_column) == len(want_column)
        for g, w in zip(got_column, want_column, strict=True):
            # pd.NA and NaN do not compare equal to themselves: compare by identity or value.
            assert g is w or (type(g) is type(w) and g == w), (got_column, want_column)


# ---------------------------------------------------------------------------------------------
# Splitting
# ---------------------------------------------------------------------------------------------

SPLIT_CASES = [
    # values, parts, sep
    (["x|y|z"], 3, "|"),
    (["a|b|c|d"], 3, "|"),  # the last part keeps the rest
    (["a|b", "a|b|c"], 3, "|"),  # short rows get None in their trailing parts
    (["a|b", "a"], 3, "|"),  # no row has all parts: still three columns
    ([None, None], 3, "|"),  # an all-missing batch
    ([], 3, "|"),  # an empty batch
    (["a|b", None, "c"], 2, "|"),
    (["a|b"], 1, "|"),  # one part: no split
    (["a|b"], 0, "|"),
    (["", "|", "||", "a||"], 3, "|"),  # empty parts are texts
    (["None|NaN", "<NA>|nan"], 2, "|"),
    (["a::b::c", "a:b"], 2, "::"),
    (["é|ü|€", "日本|語"], 2, "|"),
    (["aébéc"], 3, "é"),
    (["\ud800|x"], 2, "|"),  # a lone surrogate survives
]


@pytest.mark.parametrize("values, parts, sep", SPLIT_CASES)
def test_split_matches_pandas(values, parts, sep):
    assert_same_parts(split_parts(values, parts, sep), reference_split(values, parts, sep))


def test_split_replaces_whole_part_texts():
    replace = {"<NA>": pd.NA, "nan": np.nan}
    values = ["<NA>|nan|x", "<NA>x|nanx|None", "a", None]
    got = split_parts(values, 3, replace=replace)
    assert_same_parts(got, reference_split(values, 3, replace=replace))
    assert got[0][0] is pd.NA and math.isnan(got[1][0])


def test_split_writes_other_values_as_text():
    assert [column.tolist() for column in split_parts([12, 1.5, True, "a|b"], 2)] == [
        ["12", "1.5", "True", "a"],
        [None] * 3 + ["b"],
    ]


def test_split_shares_one_object_per_repeated_part():
    values = ["12 High Street|London|UK"] * 5000 + ["1 Low Road|Leeds|UK"] * 5000
    streets, cities, countries = split_parts(values, 3)
    assert len({id(city) for city in cities}) == 2
    assert cities.tolist() == ["London"] * 5000 + ["Leeds"] * 5000


def test_shared_parts_hold_one_reference_per_use():
    streets, cities = split_parts(["a|London"] * 1000 + ["b|Leeds"], 2)
    london = cities[0]
    assert sys.getrefcount(london) == 1000 + 2  # the array's slots, `london`, the argument
    del streets, cities
    assert sys.getrefcount(london) == 2


def test_split_of_distinct_parts_is_exact_beyond_the_cache_trial():
    values = ["%d Street|City%d|%d" % (i, i % 7, i) for i in range(10_000)]
    assert_same_parts(split_parts(values, 3), reference_split(values, 3))


@pytest.mark.parametrize(
    "values",
    [
        ("a|b", None, "c"),
        np.array(["a|b", None, "c"], dtype=object),
        np.array(["a|b", "x", None, "y", "c"], dtype=object)[::2],  # a strided view
        pd.Series(["a|b", None, "c"]),  # any other sequence
    ],
    ids=["tuple", "object-array", "strided-array", "series"],
)
def test_inputs_and_results_are_sequences_and_object_arrays(values):
    columns = split_parts(values, 2)
    assert [column.dtype for column in columns] == [np.dtype(object)] * 2
    assert [column.tolist() for column in columns] == [["a", None, "c"], ["b", None, None]]
    joined = join_parts(tuple(columns))
    assert joined.dtype == np.dtype(object) and joined.tolist() == ["a|b", None, "c"]
    assert join_parts([values]).tolist() == ["a|b", None, "c"]


def test_other_values_are_written_as_pandas_writes_them():
    values = [b"caf\xc3\xa9|x", 2.5, np.float64(0.1), 7, pd.Timestamp("2020-01-02")]
    texts = pd.Series(values, dtype=object).astype(str).tolist()
    assert split_parts(values, 1)[0].tolist() == texts
    assert join_parts([values]).tolist() == texts


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: split_parts(["a"], 2, ""), ValueError),
        (lambda: split_parts(["a"], -1), ValueError),
        (lambda: split_parts("a|b", 2), TypeError),
        (lambda: split_parts(5, 2), TypeError),
        (lambda: split_parts([b"\xff"], 2), UnicodeDecodeError),
        (lambda: split_parts(["a"], 2, replace=[("a", None)]), TypeError),
        (lambda: split_parts(["a"], 2, replace={1: None}), TypeError),
    ],
)
def test_split_refuses_bad_arguments(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------------------------------------
# Joining
# ---------------------------------------------------------------------------------------------

JOIN_CASES = [
    [["x", "a"], ["y", "b"], ["z", "c|d"]],
    [["a", "a"], ["b", "b"], [None, "c"]],  # trailing absent parts are left out
    [[None, "a"], [None, None], [None, "c"]],  # no part at all: None; a gap: na_rep
    [[pd.NA, "a"], [np.nan, "b"], ["x", 3]],  # missing markers and numbers as pandas writes them
    [["a|b"]],
    [[], []],
    [["é", "日本"], ["\ud800", "€"]],
]


@pytest.mark.parametrize("columns", JOIN_CASES)
def test_join_matches_pandas(columns):
    assert join_parts(columns).tolist() == reference_join(columns)


def test_join_without_absent_parts_is_the_pandas_path():
    columns = [["a", "b", "<NA>"], [pd.NA, "", "c"], ["x", np.nan, "None"]]
    texts = [pd.Series(column, dtype=object).astype(str) for column in columns]
    pandas_path = texts[0].str.cat(texts[1:], sep="|", na_rep="<NA>").tolist()
    assert join_parts(columns).tolist() == pandas_path == ["a|<NA>|x", "b||nan", "<NA>|c|None"]


def test_join_takes_its_separator_and_missing_text():
    assert join_parts([["a", None], [None, "b"]], sep="::", na_rep="?").tolist() == ["a", "?::b"]


def test_join_refuses_columns_of_different_lengths():
    with pytest.raises(ValueError):
        join_parts([["a"], ["b", "c"]])


def test_join_of_no_columns_is_empty():
    assert join_parts([]).tolist() == []


# ---------------------------------------------------------------------------------------------
# Generated inputs
# ---------------------------------------------------------------------------------------------

pieces = st.sampled_from(["a", "b", "|", ":", "é", "日", " ", "<NA>", "nan"])
texts = st.lists(pieces, max_size=8).map("".join)
rows = st.lists(st.one_of(st.none(), texts), max_size=30)
separators = st.sampled_from(["|", "::", "é", "|a"])


@settings(max_examples=300, deadline=None)
@given(values=rows, parts=st.integers(0, 5), sep=separators)
def test_split_matches_pandas_generated(values, parts, sep):
    assert_same_parts(split_parts(values, parts, sep), reference_split(values, parts, sep))


@settings(max_examples=300, deadline=None)
@given(values=rows, parts=st.integers(1, 5), sep=separators)
def test_join_inverts_split_generated(values, parts, sep):
    columns = split_parts(values, parts, sep)
    assert join_parts(columns, sep=sep).tolist() == values
    assert join_parts(columns, sep=sep).tolist() == reference_join(columns, sep=sep)


@settings(max_examples=150, deadline=None)
@given(
    data=st.data(),
    width=st.integers(1, 4),
    n=st.integers(0, 12),
)
def test_join_matches_pandas_generated(data, width, n):
    part = st.one_of(st.none(), texts, st.integers(-5, 5), st.just(pd.NA), st.just(np.nan))
    columns = [data.draw(st.lists(part, min_size=n, max_size=n)) for _ in range(width)]
    assert join_parts(columns).tolist() == reference_join(columns)
