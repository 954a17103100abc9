"""The mending of the rows that break the rules between categories: the native kernel against
its Python reference, its arguments, its budget, and the lookups of the rules, which are sized
by the rules' own categories whatever values the columns hold."""

import logging

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.complex import _pair_mending_reference as reference
from vantelo._native.rules import mend_pair_rules
from vantelo.complex._tessaro import never_equal, pair_mending, table_rules, unseen_pairs

# -- the kernel against its reference -------------------------------------------------------------


def _flat(parts, dtype):
    offsets = np.zeros(len(parts) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(p) for p in parts])
    values = np.concatenate(parts).astype(dtype) if parts else np.zeros(0, dtype=dtype)
    return values, offsets


def kernel_arguments(codes, rules, groups, given=None, seed=7, budget=10**9):
    """The kernel's arguments for ``codes`` (rows of cell codes, 0 missing), ``rules`` (first,
    second, changed, first map, second map, table or None for an equality rule) and
    ``groups`` (per column, the columns moving with it)."""
    codes = np.asarray(codes, dtype=np.int64).reshape(len(codes), len(groups))
    maps, tables, shapes = [], [], []
    for _, _, _, first_map, second_map, table in rules:
        maps += [np.asarray(first_map), np.asarray(second_map)]
        if table is None:
            shapes.append((-1, -1))
        else:
            table = np.asarray(table, dtype=bool)
            shapes.append(table.shape)
            tables.append(table.ravel())
    flat_maps, map_offsets = _flat(maps, np.int64)
    flat_tables, _ = _flat(tables, bool)
    flat_groups, group_offsets = _flat([np.asarray(g) for g in groups], np.int64)
    return (
        codes,
        None if given is None else np.asarray(given, dtype=bool),
        np.asarray([r[:2] for r in rules], dtype=np.int64).reshape(-1, 2),
        np.asarray([r[2] for r in rules], dtype=np.int64),
        flat_maps,
        map_offsets,
        flat_tables,
        np.asarray(shapes, dtype=np.int64).reshape(-1, 2),
        flat_groups,
        group_offsets,
        seed,
        budget,
    )


def assert_same_as_reference(args):
    origin, left, held, flags, stats = mend_pair_rules(*args)
    plain = [a.tolist() if isinstance(a, np.ndarray) else a for a in args]
    expected = reference.mend_pair_rules(*plain)
    assert origin.tolist() == expected[0]
    assert left.tolist() == expected[1]
    assert held.tolist() == expected[2]
    assert flags.tolist() == expected[3]
    assert stats == expected[4]
    return origin, left, held, flags, stats


def _never(size_a, size_b, pairs):
    """A table over rule codes (0 for a value the rule does not name) forbidding ``pairs``."""
    table = np.zeros((size_a + 1, size_b + 1), dtype=bool)
    for a, b in pairs:
        table[a, b] = True
    return table


# A kind a van may not be, a fuel a van never has, a range beyond a fuel's: three rules on
# shared columns, a fuel code moving with the fuel, two cells missing.
CHAIN = dict(
    codes=[
        [1, 1, 1, 1],
        [2, 2, 3, 2],
        [2, 1, 2, 1],
        [3, 2, 1, 2],
        [1, 2, 3, 2],
        [2, 1, 3, 1],
        [0, 1, 2, 1],
        [3, 0, 3, 0],
        [1, 1, 2, 1],
        [2, 2, 1, 2],
    ],
    rules=[
        (0, 1, 1, [0, 0, 1, 0], [0, 1, 0], _never(1, 1, [(1, 1)])),
        (1, 2, 0, [0, 1, 2], [0, 1, 2, 3], _never(2, 3, [(1, 3), (2, 1)])),
        (0, 2, 0, [0, 1, 2, 3], [0, 0, 0, 1], _never(3, 1, [(2, 1)])),
    ],
    groups=[[0], [1, 3], [2], [3, 1]],
)


@pytest.mark.parametrize(
    "case",
    [
        dict(CHAIN),
        dict(CHAIN, seed=123456789),
        # The budget ends the work at once, midway and near the end.
        dict(CHAIN, budget=0),
        dict(CHAIN, budget=45),
        dict(CHAIN, budget=400),
        # Given cells: rows whose cells of a side are given take nothing there.
        dict(CHAIN, given=np.eye(10, 4, dtype=bool) | np.eye(10, 4, -2, dtype=bool)),
        dict(CHAIN, given=np.ones((10, 4), dtype=bool)),
        # Columns never equal: an equality rule over codes of the two columns' values.
        dict(
            codes=[[1, 1], [2, 2], [3, 1], [1, 3], [2, 2], [0, 2], [2, 0], [3, 3]],
            rules=[(0, 1, 1, [0, 1, 2, 3], [0, 1, 2, 0], None)],
            groups=[[0], [1]],
        ),
        # No rule, one row, every cell missing.
        dict(codes=[[1, 2], [2, 1]], rules=[], groups=[[0], [1]]),
        dict(
            codes=[[2, 1]],
            rules=[(0, 1, 0, [0, 0, 1], [0, 1], _never(1, 1, [(1, 1)]))],
            groups=[[0], [1]],
        ),
        dict(
            codes=[[0, 0], [0, 0]], rules=[(0, 1, 0, [0], [0], _never(0, 0, []))], groups=[[0], [1]]
        ),
    ],
    ids=[
        "chain",
        "another-seed",
        "no-budget",
        "small-budget",
        "budget-midway",
        "given",
        "all-given",
        "never-equal",
        "no-rule",
        "one-row",
        "all-missing",
    ],
)
def test_kernel_matches_the_reference_on_cases(case):
    assert_same_as_reference(kernel_arguments(**case))


def test_kernel_mends_the_chain_moving_the_linked_column():
    origin, left, held, flags, stats = assert_same_as_reference(kernel_arguments(**CHAIN))
    codes = np.asarray(CHAIN["codes"])
    after = codes[origin, np.arange(4)]
    assert left.tolist() == [0, 0, 0] and not flags.any()
    # The fuel code came with the fuel from the same row, every changed cell from its column.
    np.testing.assert_array_equal(origin[:, 1], origin[:, 3])
    np.testing.assert_array_equal(after[:, 1], after[:, 3])
    assert stats["changes"] > 0 and not stats["exhausted"]


def test_kernel_picks_among_many_combinations():
    # More distinct combinations of the moving columns than are looked through at once.
    rng = np.random.default_rng(5)
    rows = 2200
    first = rng.integers(1, 61, rows)
    second = rng.integers(1, 61, rows)
    third = rng.integers(1, 3, rows)
    third[:6] = 2
    first[:6] = 1
    codes = np.stack([first, second, third], axis=1)
    rules = [(0, 2, 0, [0, 1] + [0] * 60, [0, 0, 1], _never(1, 1, [(1, 1)]))]
    args = kernel_arguments(codes, rules, [[0, 1], [1, 0], [2]], seed=11)
    origin, left, *_ = assert_same_as_reference(args)
    assert left.tolist() == [0]


@st.composite
def instances(draw):
    num_columns = draw(st.integers(2, 5))
    sizes = [draw(st.integers(1, 4)) for _ in range(num_columns)]
    num_rows = draw(st.integers(1, 30))
    codes = [[draw(st.integers(0, sizes[c])) for c in range(num_columns)] for _ in range(num_rows)]
    pairs = [(a, b) for a in range(num_columns) for b in range(a + 1, num_columns)]
    chosen = draw(st.lists(st.sampled_from(pairs), unique=True, max_size=len(pairs)))
    rules = []
    for a, b in chosen:
        if draw(st.booleans()):
            first_map = [0] + [draw(st.integers(0, 3)) for _ in range(sizes[a])]
            second_map = [0] + [draw(st.integers(0, 3)) for _ in range(sizes[b])]
            table = np.zeros((4, 4), dtype=bool)
            table[1:, 1:] = np.asarray(
                draw(st.lists(st.booleans(), min_size=9, max_size=9))
            ).reshape(3, 3)
        else:
            first_map = list(range(sizes[a] + 1))
            second_map = [0] + [draw(st.integers(0, sizes[a])) for _ in range(sizes[b])]
            table = None
        rules.append((a, b, draw(st.integers(0, 1)), first_map, second_map, table))
    bound = [draw(st.integers(0, 2)) for _ in range(num_columns)]
    groups = [
        [c] + [m for m in range(num_columns) if m != c and bound[m] == bound[c] > 0]
        for c in range(num_columns)
    ]
    given = None
    if draw(st.booleans()):
        given = [[draw(st.booleans()) for _ in range(num_columns)] for _ in range(num_rows)]
    seed = draw(st.integers(0, 2**63 - 1))
    budget = draw(st.one_of(st.integers(0, 3000), st.just(10**9)))
    return kernel_arguments(codes, rules, groups, given, seed, budget)


@settings(max_examples=300, deadline=None)
@given(instances())
def test_kernel_matches_the_reference(args):
    origin, left, held, flags, stats = assert_same_as_reference(args)
    codes, given = args[0], args[1]
    # Values only move within their column; given cells stay.
    assert ((origin >= 0) & (origin < len(codes))).all()
    if given is not None:
        rows = np.arange(len(codes))[:, None]
        assert (origin[given] == np.broadcast_to(rows, given.shape)[given]).all()


@pytest.mark.parametrize(
    "change, error, text",
    [
        (lambda a: a.__setitem__(0, np.asarray([[1, -1]])), ValueError, "negative"),
        (lambda a: a.__setitem__(0, np.asarray([[1, 5]])), ValueError, "misses a code"),
        (lambda a: a.__setitem__(0, np.asarray([1, 1])), ValueError, "two-dimensional"),
        (lambda a: a.__setitem__(0, np.asarray([[1.0, 1.0]])), TypeError, "integers"),
        (lambda a: a.__setitem__(1, np.ones((2, 2), dtype=bool)), ValueError, "shape of codes"),
        (lambda a: a.__setitem__(2, np.asarray([[0, 0]])), ValueError, "two columns of"),
        (lambda a: a.__setitem__(2, np.asarray([[0, 2]])), ValueError, "two columns of"),
        (lambda a: a.__setitem__(3, np.asarray([2])), ValueError, "first or second"),
        (lambda a: a.__setitem__(4, np.asarray([0, 5, 0, 1])), ValueError, "outside its"),
        (lambda a: a.__setitem__(5, np.asarray([0, 2, 5])), ValueError, "map_offsets"),
        (lambda a: a.__setitem__(6, np.zeros(3, dtype=bool)), ValueError, "fewer values"),
        (lambda a: a.__setitem__(6, np.zeros(5, dtype=bool)), ValueError, "more values"),
        (lambda a: a.__setitem__(8, np.asarray([1, 0])), ValueError, "start with it"),
        (
            lambda a: a.__setitem__(slice(8, 10), [np.asarray([0, 4, 1]), np.asarray([0, 2, 3])]),
            ValueError,
            "beyond the table",
        ),
        (lambda a: a.__setitem__(10, True), TypeError, "seed"),
        (lambda a: a.__setitem__(11, -1), ValueError, "budget"),
    ],
)
def test_kernel_refuses_bad_arguments(change, error, text):
    args = list(
        kernel_arguments([[1, 1]], [(0, 1, 0, [0, 1], [0, 1], _never(1, 1, [(1, 1)]))], [[0], [1]])
    )
    change(args)
    with pytest.raises(error, match=text):
        mend_pair_rules(*args)


# -- the budget ----------------------------------------------------------------------------------


def _rules(unseen=(), unequal=()):
    return type(
        "Rules",
        (),
        {
            "_unseen_pairs": list(unseen),
            "_never_equal": list(unequal),
            "_learned_associations": [],
            "_learned_orders": [],
            "_shallow_links": [],
            "df_meta": type("Meta", (), {"associations": []})(),
        },
    )()


def _prototype_rows(n, columns, seed):
    """Rows that break many rules: each column drawn apart from the others at the shares of
    30 prototype rows, whose pairs of values the rules keep."""
    rng = np.random.default_rng(seed)
    proto = rng.integers(0, 6, size=(30, columns))
    seen = [{(p[a], p[b]) for p in proto} for a in range(columns) for b in range(columns)]
    rules = []
    for a in range(columns):
        for b in range(a + 1, columns):
            pairs = [
                [x, y] for x in range(6) for y in range(6) if (x, y) not in seen[a * columns + b]
            ]
            rules.append(
                {
                    "first": "c%d" % a,
                    "second": "c%d" % b,
                    "first_categories": ["v%d" % v for v in range(6)],
                    "second_categories": ["v%d" % v for v in range(6)],
                    "pairs": pairs,
                    "changed": "second",
                }
            )
    values = np.asarray(["v%d" % v for v in range(6)], dtype=object)
    df = pd.DataFrame({"c%d" % c: values[proto[rng.integers(0, 30, n), c]] for c in range(columns)})
    return df, rules


@pytest.mark.parametrize("checks_per_row", [0, 20, 150])
def test_budget_ends_the_mending_and_warns_of_the_rows_left(checks_per_row, monkeypatch, caplog):
    df, rules = _prototype_rows(400, 6, seed=1)
    synth = _rules(rules)
    before = df.copy()
    monkeypatch.setattr(pair_mending, "CHECKS_PER_ROW", checks_per_row)
    np.random.seed(3)
    with caplog.at_level(logging.WARNING, logger="vantelo.complex.tessaro"):
        out = table_rules.kept(synth, df)
    np.random.seed(3)
    spent = pair_mending.mend(
        before.copy(),
        [(r, unseen_pairs.names_of(r), unseen_pairs.lookup) for r in rules],
        {},
        checks_per_row=checks_per_row,
    )
    assert spent.exhausted and spent.left_rows > 0
    assert spent.checks > spent.budget == checks_per_row * len(df)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert warnings[0].startswith(
        "%d rows break a rule between categories and were left where the mending spent its "
        "budget of %d checks" % (spent.left_rows, checks_per_row * len(df))
    )
    # What was done stays whole: each cell holds a value of its column, dtypes as they were.
    assert out.dtypes.to_dict() == before.dtypes.to_dict()
    for name in df.columns:
        assert set(out[name]) <= set(before[name])


@pytest.mark.parametrize("checks_per_row", [300, None], ids=["stage-cut", "default"])
def test_enough_budget_mends_every_row(checks_per_row, monkeypatch, caplog):
    # With 300 checks a row the stage that copies both columns of a rule runs out of its
    # share: the later stages, which have theirs, still mend every row.
    df, rules = _prototype_rows(400, 6, seed=1)
    np.random.seed(3)
    with caplog.at_level(logging.WARNING, logger="vantelo.complex.tessaro"):
        spent = pair_mending.mend(
            df,
            [(r, unseen_pairs.names_of(r), unseen_pairs.lookup) for r in rules],
            {},
            checks_per_row=checks_per_row,
        )
    assert spent.left_rows == 0 and spent.left.sum() == 0
    assert spent.exhausted == (checks_per_row is not None)
    assert not caplog.records


# -- the lookups of the rules ------------------------------------------------------------------


def test_lookups_are_sized_by_the_rules_categories():
    rule = {
        "first": "sex",
        "second": "relationship",
        "first_categories": ["Female", "Male"],
        "second_categories": ["Husband", "Wife"],
        "pairs": [[0, 0], [1, 1]],
        "changed": "first",
    }
    # 30,000 distinct texts beside the rule's categories (given cells of an imputation).
    texts = pd.Index(["kin %d" % i for i in range(30_000)] + ["Wife", "Husband"], dtype=object)
    sexes = pd.Index(["Male", "Female", "unknown"], dtype=object)
    first, second, table = unseen_pairs.lookup(rule, sexes, texts)
    assert table.shape == (3, 3)
    assert first.tolist() == [0, 2, 1, 0]
    assert len(second) == len(texts) + 1 and second[1:-2].max() == 0
    assert second[-2:].tolist() == [2, 1]
    assert table[1, 1] and table[2, 2] and table.sum() == 2
    first, second, table = never_equal.lookup({}, texts, texts[::-1])
    assert table is None and len(first) == len(second) == len(texts) + 1
    assert first[0] == second[0] == 0 and (first[1:][::-1] == second[1:]).all()


def test_imputation_with_many_distinct_given_values_looks_up_only_the_categories(monkeypatch):
    # A husband is a man, a wife a woman; an origin is never the destination. Given cells hold
    # thousands of distinct texts that no rule names (kin, places), the imputed cells few.
    rules = [
        {
            "first": "sex",
            "second": "relationship",
            "first_categories": ["Female", "Male"],
            "second_categories": ["Husband", "Wife"],
            "pairs": [[0, 0], [1, 1]],
            "changed": "first",
        }
    ]
    unequal = [{"first": "origin", "second": "destination", "changed": "second"}]
    n = 20_000
    rng = np.random.default_rng(0)
    kin = np.asarray(["kin %d" % i for i in range(n)], dtype=object)
    relationship = np.where(rng.random(n) < 0.5, kin, rng.choice(["Husband", "Wife"], n))
    places = np.asarray(["place %d" % i for i in range(n)], dtype=object)
    half = np.arange(n) < n // 2
    given = pd.DataFrame(
        {
            "sex": np.full(n, np.nan, dtype=object),
            "relationship": relationship.astype(object),
            "origin": np.where(half, places, np.nan),
            "destination": np.where(half, np.nan, places[::-1]),
        }
    )
    airports = np.asarray(["AMS", "BRU", "CDG"], dtype=object)
    result = pd.DataFrame(
        {
            "sex": rng.choice(["Female", "Male"], n).astype(object),
            "relationship": given["relationship"].to_numpy(),
            "origin": np.where(half, places, rng.choice(airports, n)),
            "destination": np.where(half, rng.choice(airports, n), places[::-1]),
        }
    )
    seen = {}

    def spy(*args):
        seen["maps"], seen["tables"] = args[4], args[6]
        return mend_pair_rules(*args)

    monkeypatch.setattr(pair_mending, "mend_pair_rules", spy)
    out = table_rules.kept_beside_given(_rules(rules, unequal), result, given)
    # The pairs forbidden: a table over the rule's own categories, none for the equal values.
    assert seen["tables"].size == 3 * 3
    assert len(seen["maps"]) <= 4 * (n + 4)
    assert (out["sex"][out["relationship"] == "Husband"] == "Male").all()
    assert (out["sex"][out["relationship"] == "Wife"] == "Female").all()
    assert not (out["origin"] == out["destination"]).any()
    for name in ("relationship", "origin", "destination"):
        cells = given[name].notna()
        pd.testing.assert_series_equal(out[name][cells], given[name][cells])
