"""The sequence kernels against plain Python references kept here: transition texts written with
``repr`` row by row, and the outer join of paths written pair by pair."""

import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vantelo._native import sequences
from vantelo.transformer.quennet import QuennetDifferenceTransformer, _category_codes


def reference_transitions(values, same_entity):
    """The plain loop: each row's earlier category (none where the entity starts) and repr."""
    out = []
    for i, value in enumerate(values):
        earlier = values[i - 1] if i and same_entity[i] else None
        out.append(repr((earlier, value)))
    return out


def kernel_transitions(values, same_entity):
    column = pd.Series(np.array(values, dtype=object), name="c")
    transitions, mapping = QuennetDifferenceTransformer._transitions(
        column, np.asarray(same_entity, dtype=bool), "c_diff"
    )
    return transitions.tolist(), mapping


EDGE_VALUES = [
    "plain",
    "it's",
    'say "hi"',
    "both ' and \"",
    "back\\slash",
    "tab\there",
    "new\nline",
    "\x00\x1f\x7f",
    "café",
    "日本",
    "\U0001f600",
    "\ud800",
    "",
    None,
    float("nan"),
    -float("nan"),
    0.0,
    -0.0,
    1.0,
    1,
    True,
    False,
    10**30,
    float("inf"),
    np.float64(2.5),
    np.int64(3),
    np.str_("numpy text"),
    pd.NaT,
    pd.NA,
    (1, "a"),
    ["unhashable"],
]


@pytest.mark.parametrize("value", EDGE_VALUES, ids=[repr(v)[:20] for v in EDGE_VALUES])
def test_transition_text_of_each_kind_of_value_is_its_repr(value):
    values = ["A", value, value, "A", value]
    same = [False, True, True, True, False]
    got, _ = kernel_transitions(values, same)
    assert got == reference_transitions(values, same)


def test_values_that_compare_equal_keep_their_own_text():
    # 1, 1.0 and True are equal and hash alike; so are 0.0 and -0.0; None and NaN are both
    # missing. Each keeps its own repr.
    values = [1, 1.0, True, 0.0, -0.0, None, float("nan"), np.str_("x"), "x"]
    same = [True] * len(values)
    same[0] = False
    got, _ = kernel_transitions(values, same)
    assert got == reference_transitions(values, same)


def test_rows_of_one_pair_share_one_str_object():
    values = ["A", "B", "A", "B", "A", "B"]
    same = [False, True, False, True, False, True]
    got, _ = kernel_transitions(values, same)
    assert got[1] == "('A', 'B')"
    assert got[1] is got[3] is got[5]
    assert got[0] is got[2] is got[4]


def test_mapping_holds_each_present_pair_once_at_its_first_row():
    values = ["A", "B", "A", None, "B", "A", "B", float("nan"), "C"]
    same = [False, True, True, True, True, False, True, True, True]
    transitions, mapping = kernel_transitions(values, same)
    assert list(mapping.columns) == ["c_1", "c_2", "c_diff"]
    # (A, B) again at row 6, and every pair with a missing side, are left out.
    assert mapping.index.tolist() == [1, 2]
    assert mapping["c_1"].tolist() == ["A", "B"]
    assert mapping["c_2"].tolist() == ["B", "A"]
    assert mapping["c_diff"].tolist() == ["('A', 'B')", "('B', 'A')"]
    assert transitions[7] == "('B', nan)" and transitions[3] == "('A', None)"


@settings(max_examples=150, deadline=None)
@given(
    st.lists(
        st.one_of(
            st.text(max_size=4),
            st.integers(-3, 3),
            st.floats(allow_nan=True, allow_infinity=True),
            st.booleans(),
            st.none(),
        ),
        min_size=0,
        max_size=40,
    ),
    st.lists(st.booleans(), min_size=40, max_size=40),
)
def test_transition_texts_match_repr_on_generated_columns(values, same):
    same = same[: len(values)]
    got, mapping = kernel_transitions(values, same)
    assert got == reference_transitions(values, same)
    # Equal texts are one object.
    by_text = {}
    for text in got:
        assert by_text.setdefault(text, text) is text


def test_category_codes_group_by_written_form():
    values = np.array(["a", 1, 1.0, True, None, float("nan"), "a", 1], dtype=object)
    codes, texts, missing = _category_codes(values)
    assert [texts[c] for c in codes] == [repr(v) for v in values]
    assert len(texts) == len(set(texts))
    assert [bool(missing[c]) for c in codes] == [False] * 4 + [True, True, False, False]


@pytest.mark.parametrize(
    "values", [["", "\x00"], ["a\x00b", "a", "a\x00c", ""], ["\x00", 1, "\x00\x00"]]
)
def test_texts_that_differ_after_a_nul_keep_their_own_codes(values):
    # pandas hashes text up to the first NUL character; the codes must not.
    codes, texts, _ = _category_codes(np.array(values, dtype=object))
    assert [texts[c] for c in codes] == [repr(v) for v in values]


def test_transition_kernel_refuses_codes_outside_the_texts():
    with pytest.raises(ValueError, match="index the category texts"):
        sequences.transition_texts(np.array([0]), np.array([2]), ["None", "'A'"])
    with pytest.raises(TypeError, match="texts must be a list"):
        sequences.transition_texts(np.array([0]), np.array([0]), ("None",))
    with pytest.raises(ValueError, match="same size"):
        sequences.transition_texts(np.array([0, 0]), np.array([0]), ["None"])


# ------------------------------------------------------------------------------- path join


def reference_join(left_keys, left_paths, right_keys, right_paths, filler=-1):
    """Pair by pair: ascending keys, left-major; missing keys pair with nothing and follow, the
    left ones first; rows holding a point twice are dropped. Returns (position, points)."""
    keys = sorted({k for k in left_keys + right_keys if k is not None})
    rows = []
    for key in keys:
        lefts = [p for k, p in zip(left_keys, left_paths, strict=True) if k == key]
        rights = [p for k, p in zip(right_keys, right_paths, strict=True) if k == key]
        if lefts and rights:
            rows += [lp + rp for lp in lefts for rp in rights]
        else:
            rows += [lp + [filler] for lp in lefts] + [[filler] + rp for rp in rights]
    rows += [p + [filler] for k, p in zip(left_keys, left_paths, strict=True) if k is None]
    rows += [[filler] + p for k, p in zip(right_keys, right_paths, strict=True) if k is None]
    return [(i, r) for i, r in enumerate(rows) if len(r) == len(set(r))]


def as_kernel_side(keys, paths):
    codes = np.array([-1 if k is None else k for k in keys], dtype=np.int64)
    offsets = np.cumsum([0] + [len(p) for p in paths]).astype(np.int64)
    points = np.array([x for p in paths for x in p], dtype=np.int64)
    return codes, offsets, points


side = st.lists(
    st.tuples(
        st.one_of(st.none(), st.integers(0, 3)),
        st.lists(st.integers(-1, 8), min_size=1, max_size=3),
    ),
    max_size=25,
)


@settings(max_examples=200, deadline=None)
@given(side, side)
def test_join_kernel_matches_the_pairwise_join(left, right):
    lk, lp = [k for k, _ in left], [p for _, p in left]
    rk, rp = [k for k, _ in right], [p for _, p in right]
    want = reference_join(lk, lp, rk, rp)
    position, _, _, offsets, points = sequences.join_paths(
        *as_kernel_side(lk, lp), *as_kernel_side(rk, rp), -1
    )
    got = sequences.point_lists(offsets, points)
    assert list(zip(position.tolist(), got, strict=True)) == want

    rows, longest, kept = sequences.join_paths_longest(
        *as_kernel_side(lk, lp), *as_kernel_side(rk, rp), -1, 10
    )
    assert rows == len(want)
    top = max((len(r) for _, r in want), default=0)
    assert longest == top
    first = [(i, r) for i, r in want if len(r) == top][:10]
    assert (
        list(zip(kept[0].tolist(), sequences.point_lists(kept[3], kept[4]), strict=True)) == first
    )


def test_join_kernel_on_groups_large_enough_to_index():
    # 40 single-point paths on two keys, joined with themselves.
    keys = [i % 2 for i in range(40)]
    paths = [[i] for i in range(40)]
    want = reference_join(keys, paths, keys, paths)
    position, _, _, offsets, points = sequences.join_paths(
        *as_kernel_side(keys, paths), *as_kernel_side(keys, paths), -1
    )
    assert list(zip(position.tolist(), sequences.point_lists(offsets, points), strict=True)) == want
    rows, longest, _ = sequences.join_paths_longest(
        *as_kernel_side(keys, paths), *as_kernel_side(keys, paths), -1, 10
    )
    assert (rows, longest) == (len(want), 2)


@pytest.mark.parametrize(
    "values, offsets, points",
    [
        ([0, 1], [0, 1, 2], [0, 1]),
        ([[0, 2], 3.0], [0, 2, 3], [0, 2, 3]),
        ([float("nan"), None, [4]], [0, 1, 2, 3], [-1, -1, 4]),
        ([np.int64(5), np.float64(-1.0)], [0, 1, 2], [5, -1]),
    ],
)
def test_flatten_points(values, offsets, points):
    got_offsets, got_points = sequences.flatten_points(values, -1)
    assert got_offsets.tolist() == offsets
    assert got_points.tolist() == points


@pytest.mark.parametrize("bad", [1.5, "3", True, [float("nan")], math.inf])
def test_flatten_points_refuses_what_is_not_a_row_number(bad):
    with pytest.raises(ValueError, match="whole numbers"):
        sequences.flatten_points([bad], -1)


def test_join_kernel_refuses_inconsistent_offsets():
    with pytest.raises(ValueError, match="one entry more"):
        sequences.join_paths([0], [0], [], [0], [0, 1], [0], -1)
    with pytest.raises(ValueError, match="must not decrease"):
        sequences.join_paths([0, 0], [0, 2, 1], [0, 1], [0], [0, 1], [0], -1)
