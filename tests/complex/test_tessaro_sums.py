"""TessaroSynthesizer: columns equal to the sum or difference of two or three others in every
row (total = repair + other) are found on the first ``learn`` and rebuilt from their parts in
generated, conditionally sampled and imputed rows, in their dtypes and decimals; model files
holding a sum no fit could have made are refused."""

import io
import itertools
import math

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.complex._model_files import file_of, stored_variables
from tests.complex.conftest import make_synthesizer, small_config
from vantelo._native.stats import sum_candidates
from vantelo.common.sollack import BinaryDeserializeException
from vantelo.complex._tessaro import sums, table_rules
from vantelo.complex.conditional import ConditionalSampler
from vantelo.complex.kerrowin import DataImputer
from vantelo.complex.tessaro import TessaroSynthesizer

# -- the native search on probe rows ---------------------------------------------------------------


def _units(values, level):
    """The values on a grid of ``level`` decimals, rounded half away from zero; None when one
    is off the grid."""
    out = []
    for v in values:
        scaled = v * 10.0**level
        if not math.isfinite(scaled) or abs(scaled) >= 2.0**52:
            return None
        out.append(int(math.copysign(math.floor(abs(scaled) + 0.5), scaled)))
    return out


def _canonical(terms):
    terms = sorted(terms, key=abs)
    sign = -1 if terms[0] < 0 else 1
    return tuple(sign * t for t in terms) + (0,) * (4 - len(terms))


def reference_candidates(probe, decimals):
    """Every relation the search promises (see the kernel's description), by brute force."""
    probe = np.asarray(probe, dtype=np.float64)
    usable = [j for j in range(len(probe)) if np.isfinite(probe[j]).all() and probe.shape[1]]
    level = [d if 0 <= d <= 6 else 6 for d in decimals]
    found = set()
    for t in usable:
        for a, b in itertools.combinations([j for j in usable if j != t], 2):
            key = _units(probe[a] + probe[b], level[t])
            if key is not None and key == _units(probe[t], level[t]):
                found.add(_canonical([t + 1, -(a + 1), -(b + 1)]))
    finest = max((level[j] for j in usable), default=0)
    for t, c in itertools.permutations(usable, 2):
        for a, b in itertools.combinations([j for j in usable if j not in (t, c)], 2):
            pair = _units(probe[a] + probe[b], finest)
            if pair is None:
                continue
            if _units(1.0 * probe[t] + -1.0 * probe[c], finest) == pair:
                found.add(_canonical([t + 1, -(c + 1), -(a + 1), -(b + 1)]))
            if t < c and _units(1.0 * probe[t] + 1.0 * probe[c], finest) == pair:
                found.add(_canonical([t + 1, c + 1, -(a + 1), -(b + 1)]))
    return found


def kernel_candidates(probe, decimals):
    got = sum_candidates(np.asarray(probe, dtype=np.float64), np.asarray(decimals), 10_000)
    rows = [tuple(int(x) for x in row) for row in got]
    assert len(rows) == len(set(rows))  # each relation once
    return set(rows)


@pytest.mark.parametrize(
    "probe, decimals, expected",
    [
        # total = repair + other, on two decimals.
        ([[1.5, 2.25], [0.5, 1.0], [2.0, 3.25]], [2, 2, 2], {(1, 2, -3, 0)}),
        # A total rounded to fewer decimals than its parts: 0.125 + 0.25 = 0.375 -> 0.38.
        ([[0.125, 1.001], [0.25, 2.002], [0.38, 3.0]], [3, 3, 2], {(1, 2, -3, 0)}),
        # ... found on the total's own decimals only: written with three, it is no sum.
        ([[0.125, 1.001], [0.25, 2.002], [0.38, 3.0]], [3, 3, 3], set()),
        # t = a + b + c; and a missing value keeps a column out.
        ([[1, 2], [3, 5], [4, 1], [8, 8], [np.nan, 1]], [0] * 5, {(1, 2, 3, -4)}),
        # t + c = a + b.
        ([[5, 1], [1, 2], [2, 7], [4, -4]], [0] * 4, {(1, 2, -3, -4)}),
        ([[1, 2]], [0], set()),
        (np.zeros((3, 0)), [0, 0, 0], set()),
    ],
    ids=["two-parts", "rounded-total", "not-rounded", "three-parts", "two-and-two", "one", "none"],
)
def test_sum_candidates_cases(probe, decimals, expected):
    assert kernel_candidates(probe, decimals) == expected
    assert reference_candidates(probe, decimals) == expected


_probe_values = st.integers(-4, 4).map(float) | st.sampled_from([0.5, 1.25, -0.75, np.nan])


@settings(max_examples=150, deadline=None)
@given(
    st.integers(1, 6).flatmap(
        lambda m: st.tuples(
            st.lists(st.lists(_probe_values, min_size=2, max_size=2), min_size=m, max_size=m),
            st.lists(st.sampled_from([0, 1, 2, -1, 9]), min_size=m, max_size=m),
        )
    )
)
def test_sum_candidates_match_the_reference(case):
    probe, decimals = case
    assert kernel_candidates(probe, decimals) == reference_candidates(probe, decimals)


@pytest.mark.parametrize(
    "args, error, text",
    [
        (([1.0, 2.0], [0], 5), ValueError, "two-dimensional"),
        (([[1.0], [2.0]], [0], 5), ValueError, "one entry per row"),
        (([[1.0]], [0], -1), ValueError, "negative"),
        (([["a"]], [0], 5), TypeError, "real numbers"),
        (([[1.0]], [0.5], 5), TypeError, "integers"),
        (([[1.0]], [0], True), TypeError, "max_candidates"),
    ],
)
def test_sum_candidates_refuse_bad_arguments(args, error, text):
    probe, decimals, most = args
    with pytest.raises(error, match=text):
        sum_candidates(np.asarray(probe), np.asarray(decimals), most)


def test_sum_candidates_stop_at_the_most_asked_for():
    probe = np.arange(12, dtype=np.float64).reshape(6, 2)  # rows of the same step: many sums
    assert len(sum_candidates(probe, np.zeros(6, dtype=np.int64), 3)) == 3


# -- tables ----------------------------------------------------------------------------------------


def cost_frame(n, seed=0, stray=False, missing=0.0):
    """Repair and other costs (most 0, two decimals) and their total, an unrelated count and
    a measurement; with ``stray`` one row whose total is off by 10."""
    rng = np.random.default_rng(seed)
    repair = np.where(rng.random(n) < 0.6, 0.0, rng.gamma(2.0, 500.0, n)).round(2)
    other = np.where(rng.random(n) < 0.5, 0.0, rng.gamma(2.0, 100.0, n)).round(2)
    df = pd.DataFrame(
        {
            "repair": repair,
            "other": other,
            "total": (repair + other).round(2),
            "birds": rng.integers(1, 10, n),
            "speed": rng.normal(150.0, 30.0, n).round(1),
        }
    )
    if stray:
        df.loc[5, "total"] += 10.0
    if missing:
        rows = rng.random(n) < missing
        df.loc[rows, ["repair", "other", "total"]] = np.nan
        df.loc[rng.random(n) < missing / 2, "other"] = np.nan
    return df


def pay_frame(n=400, seed=1):
    """Gross pay, tax and net pay = gross - tax."""
    rng = np.random.default_rng(seed)
    gross = rng.gamma(5.0, 600.0, n).round(2)
    tax = (gross * rng.uniform(0.1, 0.4, n)).round(2)
    return pd.DataFrame({"gross": gross, "tax": tax, "net": (gross - tax).round(2)})


def visits_frame(n=400, seed=2):
    """Whole-number counts: adults, children and infants, and the visitors they make."""
    rng = np.random.default_rng(seed)
    adults, children, infants = (rng.poisson(lam, n) for lam in (20, 8, 2))
    return pd.DataFrame(
        {
            "adults": adults,
            "children": children,
            "infants": infants,
            "visitors": adults + children + infants,
            "day": rng.integers(1, 8, n),
        }
    )


def rounded_frame(n=400, seed=3):
    """Weights of three decimals and their total rounded to two."""
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(0, 10, n).round(3), rng.uniform(0, 5, n).round(3)
    return pd.DataFrame({"a": a, "b": b, "ab": np.round(a + b, 2)})


def rare_frame(n, seed=4):
    """0/1 flags set in few rows, and a third that is set where either is."""
    rng = np.random.default_rng(seed)
    first = np.zeros(n, dtype=np.int64)
    second = np.zeros(n, dtype=np.int64)
    first[rng.choice(n, n // 20, replace=False)] = 1
    second[(first == 0) & (rng.random(n) < 0.05)] = 1
    return pd.DataFrame({"first": first, "second": second, "either": first + second})


def wide_frame(n=300, columns=120, seed=5):
    """Many unrelated measurements with one sum among them."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"m%03d" % i: rng.normal(50.0, 10.0, n).round(2) for i in range(columns)})
    df["sum"] = (df["m017"] + df["m093"]).round(2)
    return df


def games_frame(n=600, seed=7):
    """Home and away games of two teams, where one team's home games and the other's away
    games add up to the others: a count rebuilt from them could fall below 0."""
    rng = np.random.default_rng(seed)
    a, b, c = (rng.poisson(lam, n) for lam in (6, 5, 4))
    keep = a + b - c >= 0
    a, b, c = a[keep], b[keep], c[keep]
    return pd.DataFrame({"home_a": a, "away_b": b, "away_a": c, "home_b": a + b - c})


def coast_frame(n=400, seed=8):
    """Regions of 0/1 with one set per row, and a coast set where the first or last is."""
    rng = np.random.default_rng(seed)
    region = rng.integers(0, 4, n)
    df = pd.DataFrame({"r%d" % i: (region == i).astype(np.int64) for i in range(4)})
    df["coast"] = df["r0"] + df["r3"]
    return df


def found_sums(df):
    synth = make_synthesizer(df)
    synth.preprocess_df(df)
    table_rules.learn(synth, df)
    return synth


def _rules(synth):
    return [(r["total"], r["parts"], r["signs"]) for r in synth._learned_sums]


COST_SUM = [("total", ["repair", "other"], [1, 1])]


@pytest.mark.parametrize(
    "df, expected",
    [
        (cost_frame(3000), COST_SUM),
        (cost_frame(3000, stray=True), COST_SUM),
        (cost_frame(300, stray=True), []),
        (cost_frame(2000, missing=0.2), COST_SUM),
        (pay_frame(), [("gross", ["tax", "net"], [1, 1])]),
        (visits_frame(), [("visitors", ["adults", "children", "infants"], [1, 1, 1])]),
        (rounded_frame(), [("ab", ["a", "b"], [1, 1])]),
        (rare_frame(3000), [("either", ["first", "second"], [1, 1])]),
        (rare_frame(100), []),
        (wide_frame(), [("sum", ["m017", "m093"], [1, 1])]),
        (cost_frame(3000).drop(columns="total"), []),
        (games_frame(), []),
        (coast_frame(), [("coast", ["r0", "r3"], [1, 1])]),
    ],
    ids=[
        "total-of-two-costs",
        "one-stray-row-of-3000",
        "one-stray-row-of-300",
        "missing-costs",
        "a-difference",
        "three-whole-numbers",
        "total-rounded-to-fewer-decimals",
        "flags-of-3000-rows",
        "flags-too-rare-to-tell",
        "one-sum-among-120-columns",
        "no-total",
        "two-counts-adding-up-to-two-others",
        "a-union-of-one-hot-columns",
    ],
)
def test_sums_learned_from_the_table(df, expected):
    assert _rules(found_sums(df)) == expected


def test_sums_that_share_columns_rebuild_each_column_once():
    rng = np.random.default_rng(6)
    df = pd.DataFrame({name: rng.integers(0, 50, 500) for name in ("a", "b", "c")})
    df["ab"] = df["a"] + df["b"]
    df["abc"] = df["ab"] + df["c"]
    rules = found_sums(df)._learned_sums
    # abc = a + b + c holds too, but follows from the two sums of two.
    assert [(r["total"], r["parts"]) for r in rules] == [("ab", ["a", "b"]), ("abc", ["c", "ab"])]


def test_nothing_learned_under_differential_privacy():
    df = cost_frame(1000)
    synth = make_synthesizer(df)
    synth.preprocess_df(df)
    synth._stennick = True
    assert sums.find_sums(synth, df) == []


def test_sums_are_logged_when_learned(caplog):
    with caplog.at_level("INFO", logger="vantelo.complex.tessaro"):
        found_sums(cost_frame(1000))
    assert "Sums kept in generated rows: 'total' = 'repair' + 'other'" in caplog.text


# -- rebuilding totals -----------------------------------------------------------------------------


class _Sums:
    """What rebuilding reads of a synthesizer: its sums."""

    def __init__(self, rules):
        self._learned_sums = rules


def _rule(total, parts, signs, decimals, nonnegative=True):
    forms = [{"decimals": d, "nonnegative": nonnegative} for d in decimals]
    return {"total": total, "parts": parts, "signs": signs, "support": 100, "forms": forms}


@pytest.mark.parametrize(
    "frame, rule, expected",
    [
        (
            {"t": [9.0, 0.0, np.nan], "a": [0.1, 0.2, 1.0], "b": [0.2, np.nan, 2.0]},
            _rule("t", ["a", "b"], [1, 1], [2, 2, 2]),
            [0.3, 0.0, np.nan],
        ),
        (
            # A count never below 0 keeps its generated value where the difference is below 0.
            {"t": np.array([5, 6, 2], dtype=np.int64), "a": [10, 20, 1], "b": [3, 4, 3]},
            _rule("t", ["a", "b"], [1, -1], [0, 0, 0]),
            [7, 16, 2],
        ),
        (
            # ... and where a part that may be below 0 outweighs the rest, that part is rebuilt.
            {"t": [5.0, 3.0], "a": [1.0, 2.0], "b": [2.0, -4.0], "c": [0.5, 0.5]},
            {
                **_rule("t", ["a", "b", "c"], [1, 1, 1], [1, 1, 1, 1]),
                "forms": [{"decimals": 1, "nonnegative": n} for n in (True, True, False, True)],
            },
            [3.5, 3.0],
        ),
        (
            {"t": pd.array([1, None, 3], dtype="Int64"), "a": [1, 2, 3], "b": [4, 5, 6]},
            _rule("t", ["a", "b"], [1, 1], [0, 0, 0]),
            [5, None, 9],
        ),
        (
            {"t": np.array([1.0, 2.0], dtype=np.float32), "a": [0.25, 0.5], "b": [0.5, 0.25]},
            _rule("t", ["a", "b"], [1, 1], [2, 2, 2]),
            [0.75, 0.75],
        ),
    ],
    ids=[
        "decimals-and-missing-parts",
        "difference-of-integers",
        "a-part-below-0",
        "nullable-integers",
        "float32",
    ],
)
def test_totals_are_rebuilt_in_their_dtype_where_all_are_present(frame, rule, expected):
    df = pd.DataFrame(frame)
    dtypes = df.dtypes.to_dict()
    out = sums.kept(_Sums([rule]), df.copy())
    assert out.dtypes.to_dict() == dtypes
    pd.testing.assert_series_equal(
        out["t"], pd.Series(expected, dtype=dtypes["t"], name="t"), check_exact=False
    )
    cells = {n: out[n].to_numpy(dtype=np.float64, na_value=np.nan) for n in ["t", *rule["parts"]]}
    present = np.all([np.isfinite(v) for v in cells.values()], axis=0)
    signed = sum(s * cells[p] for p, s in zip(rule["parts"], rule["signs"], strict=True))
    holds = np.abs(cells["t"] - signed) < 1e-6
    # The sum holds wherever all are present, but in rows where it would take the total below
    # 0 and no part may make it hold (they keep their values); a part changes only where it may
    # be below 0.
    assert np.all(holds[present] | (signed[present] < 0))
    for part in [p for p in rule["parts"] if not out[p].equals(df[p])]:
        assert not rule["forms"][1 + rule["parts"].index(part)]["nonnegative"]


def sum_breaks(df, total="total", parts=("repair", "other")):
    """Rows whose total and parts are present and break the sum (beyond half a cent)."""
    present = df[[total, *parts]].notna().all(axis=1)
    gap = (df[total] - df[list(parts)].sum(axis=1)).abs()
    return int((present & (gap > 0.005)).sum())


@pytest.fixture(scope="module")
def learned():
    tf.random.set_seed(0)
    np.random.seed(0)
    df = cost_frame(1500, missing=0.1)
    synth = make_synthesizer(df, config=small_config(batch_size=64))
    synth.learn(df, num_iterations=100, verbose=0)
    return synth, df


def test_generated_rows_keep_the_sum(learned):
    synth, df = learned
    out = synth.synthesize(3000)
    assert sum_breaks(out) == 0
    assert out[["repair", "other", "total"]].notna().all(axis=1).mean() > 0.5
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    total = out["total"].dropna().to_numpy()
    np.testing.assert_allclose(total, np.round(total, 2), atol=1e-9)  # two decimals
    # The rows where a cost is missing keep what the engine generated: missing values stay.
    assert out["total"].isna().mean() == pytest.approx(df["total"].isna().mean(), abs=0.06)


def round_trip(synth):
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    return TessaroSynthesizer.import_model(buffer)


def test_sums_survive_export_and_import(learned):
    synth, _ = learned
    restored = round_trip(synth)
    assert restored._learned_sums == synth._learned_sums
    assert sum_breaks(restored.synthesize(1000)) == 0


def test_conditional_sampling_keeps_the_sum(learned):
    synth, _ = learned
    out = ConditionalSampler(synth).synthesize(
        num_rows=300, explicit_marginals={"birds": [(1, 0.5), (2, 0.5)]}
    )
    assert len(out) == 300 and sum_breaks(out) == 0


def test_imputation_keeps_the_sum_beside_the_given_cells(learned):
    synth, df = learned
    rows = df.dropna().iloc[:300].copy()
    rows.loc[rows.index[:100], "total"] = np.nan
    rows.loc[rows.index[100:200], "other"] = np.nan
    rows.loc[rows.index[200:], ["repair", "speed"]] = np.nan
    given = rows.notna()
    imputed = DataImputer(synth).impute_nans(rows)
    for name in rows.columns:
        pd.testing.assert_series_equal(imputed[name][given[name]], rows[name][given[name]])
    assert imputed.notna().all().all()
    assert sum_breaks(imputed) == 0
    # Beside a given total the missing cost is what the total leaves, never below 0.
    assert (imputed[["repair", "other"]] >= 0).all().all()


# -- model files -----------------------------------------------------------------------------------


def _sum(v):
    return v["learned_sums"][0]


def _second_sum(v):
    rule = dict(_sum(v), total="speed", parts=["total", "birds"])
    v["learned_sums"] = [rule, _sum(v)]


@pytest.mark.parametrize(
    "spoil",
    [
        lambda v: _sum(v).update(total="nowhere"),
        lambda v: _sum(v).update(parts=["repair", "repair"]),
        lambda v: _sum(v).update(parts=["total", "other"]),
        lambda v: _sum(v).update(parts=["repair"], signs=[1]),
        lambda v: _sum(v).update(signs=[1, 2]),
        lambda v: _sum(v).update(signs=[1, True]),
        lambda v: _sum(v).update(support=-1),
        lambda v: _sum(v)["forms"][0].update(decimals=99),
        lambda v: _sum(v)["forms"].pop(),
        lambda v: _sum(v).update(forms="forms"),
        lambda v: v.update(learned_sums=v["learned_sums"] * 2),
        lambda v: v.update(learned_sums=v["learned_sums"] * 10),
        lambda v: v.update(learned_sums={"sums": 1}),
        _second_sum,
    ],
    ids=[
        "unknown-total",
        "repeated-part",
        "total-among-its-parts",
        "one-part",
        "sign-of-two",
        "sign-that-is-a-bool",
        "negative-support",
        "decimals-of-99",
        "form-missing",
        "forms-no-list",
        "column-rebuilt-twice",
        "more-sums-than-columns",
        "no-list",
        "part-rebuilt-after-its-sum",
    ],
)
def test_malformed_stored_sums_are_refused(learned, spoil):
    synth, _ = learned
    variables = stored_variables(synth)
    spoil(variables)
    with pytest.raises(BinaryDeserializeException):
        TessaroSynthesizer.import_model(file_of(variables))


def test_model_file_without_sums_has_none(learned):
    synth, _ = learned
    variables = stored_variables(synth)
    del variables["learned_sums"]
    assert TessaroSynthesizer.import_model(file_of(variables))._learned_sums == []
