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


# ---------------------------------------------------------------------------------------------
# Values of every dtype, written as pandas writes them
# ---------------------------------------------------------------------------------------------

# Floats that show how each width is written: short and long fractions, signed zero, missing
# and infinite values, values at and beyond the switch to exponents, the widths' extremes.
FLOATS = [0.1, 1 / 3, 2.5, -0.0, 0.0, np.nan, np.inf, -np.inf, 1e16, 1e-5, 1e-4, 123456789.0]
FLOATS += [1e20, -1e-300, 5e-324, 1.7976931348623157e308, 65504.0, 6e-8, 3.4028235e38, 1e-45]
INTS = [0, 1, -1, 127, -128, 255, 2**31 - 1, -(2**31), 2**63 - 1, -(2**63), 2**64 - 1]


def typed(values, dtype):
    """``values`` as an array of ``dtype``, wrapped around or overflowing as numpy casts."""
    with np.errstate(all="ignore"):
        if np.dtype(dtype).kind in "iu":
            return np.array([v % 2**64 for v in values], dtype=np.uint64).astype(dtype)
        return np.array(values).astype(dtype)


DTYPE_CASES = [
    *[(FLOATS, dtype) for dtype in ["float16", "float32", "float64", "longdouble"]],
    *[(INTS, dtype) for dtype in ["int8", "int16", "int32", "int64", "uint8", "uint64"]],
    ([True, False], "bool"),
    ([0.1 + 2j, -0.0 - 1e-8j, complex(np.nan, np.inf)], "complex64"),
    ([0.1 + 2j, -0.0 - 1e-8j, complex(np.nan, np.inf)], "complex128"),
    (["a", "é", ""], "U"),
    ([b"a", b"caf\xc3\xa9", b""], "S"),
]


def as_inputs(array):
    """The forms a column of ``array``'s values reaches the kernels in: the typed array, an
    object array and a list of its numpy scalars, and a pandas series."""
    return {
        "array": array,
        "object-array": np.array(list(array), dtype=object),
        "list": list(array),
        "series": pd.Series(array),
    }


@pytest.mark.parametrize("values, dtype", DTYPE_CASES, ids=[case[1] for case in DTYPE_CASES])
def test_values_of_every_dtype_are_written_as_pandas_writes_them(values, dtype):
    array = typed(values, dtype)
    want = pd.Series(array).astype(str).tolist()
    for form, value in as_inputs(array).items():
        assert split_parts(value, 1)[0].tolist() == want, form
        assert join_parts([value]).tolist() == want, form
        assert join_parts([value, value], sep=";").tolist() == [w + ";" + w for w in want], form


def test_float32_is_written_short():
    values = np.array([0.1, 1e-4, 123456789.0], dtype=np.float32)
    assert split_parts(values, 1)[0].tolist() == ["0.1", "1e-04", "1.2345679e+08"]
    assert join_parts([list(values)]).tolist() == ["0.1", "1e-04", "1.2345679e+08"]


@settings(max_examples=200, deadline=None)
@given(
    width=st.sampled_from([16, 32, 64]),
    data=st.data(),
)
def test_floats_are_written_as_pandas_writes_them_generated(width, data):
    values = data.draw(st.lists(st.floats(width=width), min_size=1, max_size=20))
    array = np.array(values, dtype="float%d" % width)
    want = pd.Series(array).astype(str).tolist()
    assert split_parts(array, 1)[0].tolist() == want
    assert join_parts([np.array(list(array), dtype=object)]).tolist() == want


@pytest.mark.parametrize(
    "values",
    [
        np.array(["2020-01-01", "2020-01-02T10:00"], dtype="M8[ns]"),
        np.array([1, 2], dtype="m8[s]"),
        pd.Series(pd.to_datetime(["2020-01-01"])),
    ],
    ids=["datetime64", "timedelta64", "datetime-series"],
)
def test_dates_and_durations_are_refused(values):
    # pandas writes them column by column (dates at midnight without a time): as text first.
    with pytest.raises(TypeError, match="text first"):
        split_parts(values, 1)
    with pytest.raises(TypeError, match="text first"):
        join_parts([values])


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: split_parts(["a|b"], True), TypeError),
        (lambda: split_parts(["a|b"], 2.0), TypeError),
        (lambda: split_parts(["a|b"], None), TypeError),
        (lambda: split_parts(None, 2), TypeError),
        (lambda: split_parts(b"a|b", 2), TypeError),
        (lambda: split_parts(np.array([["a|b"]], dtype=object), 2), ValueError),
        (lambda: join_parts(None), TypeError),
        (lambda: join_parts([b"ab"]), TypeError),
        (lambda: join_parts([np.array([["a"]], dtype=object)]), ValueError),
        (lambda: join_parts(np.zeros((2, 2, 2), dtype=object)), ValueError),
    ],
    ids=[
        "bool-parts",
        "float-parts",
        "no-parts",
        "no-values",
        "bytes-values",
        "2d-values",
        "no-columns",
        "bytes-column",
        "2d-column",
        "3d-columns",
    ],
)
def test_refuses_arguments_of_the_wrong_kind(call, error):
    with pytest.raises(error):
        call()


def test_part_columns_may_come_as_the_rows_of_a_two_dimensional_array():
    columns = np.array([["a", "b"], [None, "c"]], dtype=object)
    assert join_parts(columns).tolist() == ["a", "b|c"]


# ---------------------------------------------------------------------------------------------
# Memory
# ---------------------------------------------------------------------------------------------


def with_memory_limit(code: str, limit: int) -> str:
    """``code`` preceded by a limit of ``limit`` bytes of address space beyond what the
    interpreter holds once the kernels are imported."""
    prelude = (
        "import resource\n"
        "from vantelo._native.strings import join_parts, split_parts, zero_padded_ids\n"
        "with open('/proc/self/status') as status:\n"
        "    held = [int(l.split()[1]) * 1024 for l in status if l.startswith('VmSize')][0]\n"
        f"resource.setrlimit(resource.RLIMIT_AS, (held + {limit}, resource.RLIM_INFINITY))\n"
    )
    return prelude + code


def test_many_part_positions_cost_memory_by_the_input_size(run_python):
    # 200 000 part positions of one row: a few dozen MB, not a cache table per position.
    result = run_python(
        with_memory_limit(
            "columns = split_parts(['a|b'], 200_000)\n"
            "print(len(columns), columns[0].tolist(), columns[1].tolist(),\n"
            "      sum(column.tolist() == [None] for column in columns))\n",
            limit=2**30,
        )
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["200000", "['a']", "['b']", "199998"]


def test_part_positions_beyond_memory_are_refused_before_allocating():
    with pytest.raises(MemoryError, match="split_parts"):
        split_parts(["a|b"], 2**60)


@pytest.mark.parametrize("parts", [3, 40, 5000])
def test_many_rows_and_part_positions_match_pandas(parts):
    rng = np.random.default_rng(parts)
    words = ["north", "south", "", "é", "日本"]
    values = [
        "|".join(rng.choice(words, size=rng.integers(0, parts + 3))) if i % 9 else None
        for i in range(3000 if parts < 5000 else 40)
    ]
    got = split_parts(values, parts)
    assert_same_parts(got, reference_split(values, parts))
    assert join_parts(got).tolist() == values
