"""TessaroSynthesizer: the rules between columns learned together (orders strict in few rows,
pairs of categories never seen together, columns never equal): found on the first ``learn``,
kept in generated, conditionally sampled and imputed rows, and stored in model files."""

import copy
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
from vantelo._native.stats import category_pair_counts
from vantelo.common.sollack import BinaryDeserializeException
from vantelo.complex._tessaro import table_rules, unseen_pairs
from vantelo.complex.conditional import ConditionalSampler
from vantelo.complex.kerrowin import DataImputer
from vantelo.complex.tessaro import TessaroSynthesizer

# -- the native count of the pairs of categories --------------------------------------------------


def reference_counts(first, second, first_size, second_size):
    """The rows of each pair of codes, rows with a negative code on either side left out."""
    counts = [[0] * second_size for _ in range(first_size)]
    for a, b in zip(first, second, strict=True):
        if a >= 0 and b >= 0:
            counts[a][b] += 1
    return counts


@pytest.mark.parametrize(
    "first, second, sizes",
    [
        ([0, 1, 1, 0, 1], [2, 0, 0, 2, 1], (2, 3)),
        ([0, -1, 1, -2], [-1, 0, 0, 0], (2, 1)),
        ([], [], (3, 2)),
        ([0, 0, 0], [0, 0, 0], (1, 1)),
        ([2, 2], [0, 1], (3, 2)),
    ],
)
def test_pair_counts_cases(first, second, sizes):
    got = category_pair_counts(np.asarray(first, dtype=np.int64), np.asarray(second, int), *sizes)
    assert got.dtype == np.int64 and got.shape == sizes
    assert got.tolist() == reference_counts(first, second, *sizes)


@settings(max_examples=150, deadline=None)
@given(st.lists(st.tuples(st.integers(-2, 4), st.integers(-2, 3)), max_size=60))
def test_pair_counts_match_the_reference(rows):
    first = np.asarray([r[0] for r in rows], dtype=np.int64)
    second = np.asarray([r[1] for r in rows], dtype=np.int32)
    got = category_pair_counts(first, second, 5, 4)
    assert got.tolist() == reference_counts(first.tolist(), second.tolist(), 5, 4)


@pytest.mark.parametrize(
    "args, error, text",
    [
        (([0, 1], [0], 2, 1), ValueError, "same size"),
        (([0, 2], [0, 0], 2, 1), ValueError, "not below the size"),
        (([0], [1], 1, 1), ValueError, "not below the size"),
        (([0], [0], -1, 1), ValueError, "negative"),
        (([[0]], [[0]], 1, 1), ValueError, "one-dimensional"),
        (([0.5], [0], 1, 1), TypeError, "integers"),
        (([0], [0], True, 1), TypeError, "first_size"),
    ],
)
def test_pair_counts_refuse_bad_arguments(args, error, text):
    first, second, size_a, size_b = args
    with pytest.raises(error, match=text):
        category_pair_counts(np.asarray(first), np.asarray(second), size_a, size_b)


# -- what is learned -------------------------------------------------------------------------------


def rules_frame(n, seed=0, strict=None, stray=True):
    """Sex and relationship that go together (a husband is a man, a wife a woman; one stray
    female husband), an origin never equal to its destination, a total never below its repair
    cost and above it in ``strict`` rows only (most costs are 0), and an age."""
    rng = np.random.default_rng(seed)
    sex = rng.choice(["Male", "Female"], n, p=[0.65, 0.35]).astype(object)
    men = rng.choice(["Husband", "Own-child", "Not-in-family"], n, p=[0.6, 0.2, 0.2])
    women = rng.choice(["Wife", "Own-child", "Not-in-family", "Unmarried"], n)
    relationship = np.where(sex == "Male", men, women).astype(object)
    if stray:
        relationship[np.flatnonzero(sex == "Female")[0]] = "Husband"
    airports = np.array(["AMS", "BCN", "CDG", "DUB", "FRA", "LIS"], dtype=object)
    origin = rng.integers(0, 6, n)
    destination = (origin + rng.integers(1, 6, n)) % 6
    strict = n // 100 if strict is None else strict
    repair = np.zeros(n)
    repair[:strict] = rng.gamma(2.0, 100.0, strict).round(2)
    total = repair.copy()
    total[:strict] += rng.gamma(2.0, 50.0, strict).round(2)
    order = rng.permutation(n)
    return pd.DataFrame(
        {
            "sex": sex,
            "relationship": relationship,
            "origin": airports[origin],
            "destination": airports[destination],
            "repair": repair[order],
            "total": total[order],
            "age": rng.normal(40.0, 10.0, n).round(0),
        }
    )


def _independent(n):
    rng = np.random.default_rng(3)
    return pd.DataFrame(
        {
            "a": rng.choice(list("pqrst"), n).astype(object),
            "b": rng.choice(list("wxyz"), n).astype(object),
            "c": rng.choice(list("pqrst"), n).astype(object),
            "x": rng.normal(0.0, 1.0, n),
            "y": rng.normal(0.5, 1.0, n),
        }
    )


def _chance_zero(n):
    # 60 rows: a pair of categories that happens to be missing is expected in a few rows only.
    df = _independent(n)
    df.loc[(df["a"] == "p") & (df["b"] == "w"), "b"] = "x"
    return df


def learned_rules(df):
    synth = make_synthesizer(df)
    synth.preprocess_df(df)
    table_rules.learn(synth, df)
    return synth


def unseen_of(synth):
    """(first, second) -> the pairs of categories never generated."""
    return {
        (r["first"], r["second"]): {
            (r["first_categories"][i], r["second_categories"][j]) for i, j in r["pairs"]
        }
        for r in synth._unseen_pairs
    }


RULES_OF_THE_FRAME = {
    "orders": {("total", "repair")},
    "unseen": {
        ("sex", "relationship"): {("Female", "Husband"), ("Male", "Wife"), ("Male", "Unmarried")}
    },
    "unequal": {("origin", "destination")},
}


@pytest.mark.parametrize(
    "df, expected",
    [
        (rules_frame(8000, strict=64), RULES_OF_THE_FRAME),
        (rules_frame(3000, stray=False), RULES_OF_THE_FRAME),
        (_independent(4000), {"orders": set(), "unseen": {}, "unequal": set()}),
        (_chance_zero(60), {"orders": set(), "unseen": {}, "unequal": set()}),
    ],
    ids=["strict-in-64-of-8000-one-stray-row", "no-stray-row", "independent", "chance-zero"],
)
def test_rules_learned_from_the_table(df, expected):
    synth = learned_rules(df)
    assert {(o["larger"], o["smaller"]) for o in synth._learned_orders} == expected["orders"]
    unseen = unseen_of(synth)
    # The pair of airports is also a set of pairs never seen (each airport with itself).
    unseen.pop(("origin", "destination"), None)
    assert unseen == expected["unseen"]
    assert {(r["first"], r["second"]) for r in synth._never_equal} == expected["unequal"]


def test_rules_beyond_the_cells_of_their_tables_are_left_out(monkeypatch, caplog):
    df = rules_frame(3000)
    first, *others = learned_rules(df)._unseen_pairs
    assert others, "the frame has more than one rule of pairs"
    monkeypatch.setattr(unseen_pairs, "MAX_TABLE_CELLS", unseen_pairs.table_cells(first))
    with caplog.at_level(logging.INFO, logger="vantelo.complex.tessaro"):
        synth = learned_rules(df)
    assert synth._unseen_pairs == [first]
    assert synth._never_equal  # rules without a table are kept all the same
    (line,) = [r.getMessage() for r in caplog.records if "not kept" in r.getMessage()]
    assert unseen_pairs.describe(others[0]) in line


def test_nothing_learned_under_differential_privacy():
    df = rules_frame(3000)
    synth = make_synthesizer(df)
    synth.preprocess_df(df)
    synth._stennick = True
    table_rules.learn(synth, df)
    assert table_rules.stored(synth) == {
        "learned_orders": [],
        "learned_unseen_pairs": [],
        "learned_never_equal": [],
        "learned_missing_together": [],
        "learned_pinned_numbers": [],
        "learned_entity_constants": [],
        "learned_entity_counters": [],
        "learned_sums": [],
        "learned_one_hot_groups": [],
    }


# -- keeping the rules -----------------------------------------------------------------------------


def breaks(df):
    """Rows breaking each rule of the rules frame."""
    return {
        "female husband": int(((df["sex"] == "Female") & (df["relationship"] == "Husband")).sum()),
        "male wife": int(((df["sex"] == "Male") & (df["relationship"] == "Wife")).sum()),
        "same airport": int((df["origin"] == df["destination"]).sum()),
        "total below repair": int((df["total"] < df["repair"]).sum()),
    }


NO_BREAKS = {"female husband": 0, "male wife": 0, "same airport": 0, "total below repair": 0}


@pytest.fixture(scope="module")
def learned():
    tf.random.set_seed(1)
    np.random.seed(1)
    df = rules_frame(2000, strict=30)
    synth = make_synthesizer(df, config=small_config(batch_size=64))
    synth.learn(df, num_iterations=100, verbose=0)
    return synth, df


def _set_aside(synth):
    kept = table_rules.stored(synth)
    table_rules.forget(synth)
    return kept


def test_generated_rows_keep_every_rule(learned):
    synth, df = learned
    assert breaks(synth.synthesize(3000)) == NO_BREAKS


def test_mended_rows_keep_shares_missing_values_and_dtypes(learned):
    synth, df = learned
    kept = _set_aside(synth)
    try:
        engine = synth.synthesize(3000)
    finally:
        table_rules.read(synth, kept)
    assert sum(breaks(engine).values()) > 0
    out = table_rules.kept(synth, engine.copy(deep=True))
    assert breaks(out) == NO_BREAKS
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    pd.testing.assert_frame_equal(out.isna(), engine.isna())
    # The changed columns swap values between rows: their shares stay near the engine's (a
    # briefly trained engine breaks the rules in many rows, and the rows no swap can mend
    # copy another row's value).
    for name in ("sex", "destination"):
        share = out[name].value_counts(normalize=True)
        before = engine[name].value_counts(normalize=True)
        assert (share - before).abs().max() < 0.03, name
    pd.testing.assert_series_equal(out["relationship"], engine["relationship"])
    pd.testing.assert_series_equal(out["origin"], engine["origin"])


def round_trip(synth):
    """``synth`` exported to a model file and imported back."""
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    return TessaroSynthesizer.import_model(buffer)


def test_rules_survive_export_and_import(learned):
    synth, _ = learned
    restored = round_trip(synth)
    assert table_rules.stored(restored) == table_rules.stored(synth)
    assert breaks(restored.synthesize(2000)) == NO_BREAKS


def test_conditional_sampling_keeps_the_rules(learned):
    synth, _ = learned
    sampler = ConditionalSampler(synth)
    out = sampler.synthesize(
        num_rows=600, explicit_marginals={"relationship": [("Husband", 0.7), ("Wife", 0.3)]}
    )
    assert len(out) and breaks(out) == NO_BREAKS


def test_imputation_keeps_the_rules_and_given_cells(learned):
    synth, df = learned
    rows = df.iloc[:400].copy()
    rows.loc[rows.index[:200], "sex"] = np.nan
    rows.loc[rows.index[200:], "destination"] = np.nan
    rows.loc[rows.index[::7], "total"] = np.nan
    given = rows.notna()
    imputed = DataImputer(synth).impute_nans(rows)
    for name in rows.columns:
        pd.testing.assert_series_equal(imputed[name][given[name]], rows[name][given[name]])
    assert imputed.notna().all().all()
    stray = int(((rows["sex"] == "Female") & (rows["relationship"] == "Husband")).sum())
    assert breaks(imputed) == {**NO_BREAKS, "female husband": stray}


# -- rules sharing a column -----------------------------------------------------------------------


def chain_frame(n, seed=0):
    """A kind, a fuel and a range that three rules chain: a van or station wagon runs on
    methanol and never has the longest range, ranges 50/125/200 are methanol's and
    150/250/300 cng's (75 both); a price beside them."""
    rng = np.random.default_rng(seed)
    reach = rng.choice([50, 75, 125, 150, 200, 250, 300], n)
    cng = np.isin(reach, [150, 250, 300]) | ((reach == 75) & (rng.random(n) < 0.5))
    fuel = np.where(cng, "cng", "methanol").astype(object)
    kind = rng.choice(["regcar", "truck", "van", "stwagon", "sportuv"], n).astype(object)
    van = np.isin(kind, ["van", "stwagon"])
    reach[van & (reach >= 150)] = rng.choice([50, 75, 125, 200], int((van & (reach >= 150)).sum()))
    fuel[van] = "methanol"
    fuel[van & ~np.isin(reach, [50, 75, 125, 200])] = "methanol"
    return pd.DataFrame(
        {"kind": kind, "fuel": fuel, "range": reach, "price": rng.normal(4.0, 1.0, n).round(2)}
    )


def rows_breaking(synth, df):
    """Per learned rule between categories, the rows of ``df`` breaking it (from the rules as
    stored, apart from the mending)."""
    found = {}
    for rule in synth._unseen_pairs:
        pairs = {
            (rule["first_categories"][i], rule["second_categories"][j]) for i, j in rule["pairs"]
        }
        cells = zip(df[rule["first"]].tolist(), df[rule["second"]].tolist(), strict=True)
        found[(rule["first"], rule["second"])] = sum((a, b) in pairs for a, b in cells)
    for rule in synth._never_equal:
        first, second = df[rule["first"]], df[rule["second"]]
        found[(rule["first"], rule["second"])] = int((first.notna() & (first == second)).sum())
    return found


def tvd(first, second):
    shares = [sr.value_counts(normalize=True, dropna=False) for sr in (first, second)]
    return 0.5 * shares[0].sub(shares[1], fill_value=0).abs().sum()


def _unseen(first, second, first_categories, second_categories, pairs, changed):
    return {
        "first": first,
        "second": second,
        "first_categories": first_categories,
        "second_categories": second_categories,
        "pairs": [[first_categories.index(a), second_categories.index(b)] for a, b in pairs],
        "changed": changed,
    }


CHAIN_RULES = [
    _unseen(
        "kind", "fuel", ["van", "stwagon"], ["cng"], [("van", "cng"), ("stwagon", "cng")], "second"
    ),
    _unseen("kind", "range", ["van", "stwagon"], [300], [("van", 300), ("stwagon", 300)], "first"),
    _unseen(
        "fuel",
        "range",
        ["cng", "methanol"],
        [50, 125, 200, 150, 250, 300],
        [(f, r) for f, rs in (("cng", (50, 125, 200)), ("methanol", (150, 250, 300))) for r in rs],
        "first",
    ),
]


class _Rules:
    """What the mending reads of a synthesizer: its rules, no links."""

    def __init__(self, unseen, never_equal=()):
        self._unseen_pairs = unseen
        self._never_equal = list(never_equal)
        self._learned_associations = []
        self._shallow_links = []
        self.df_meta = type("Meta", (), {"associations": []})()


def generated_chain(n, seed=1):
    """Rows as a poor engine makes them: each column drawn at the table's shares, apart from
    the others (so that many rows break the rules), some cells missing; a fuel code tied to
    the fuel."""
    rng = np.random.default_rng(seed)
    df = chain_frame(n, seed=seed)
    for name in ("kind", "fuel", "range"):
        df[name] = df[name].to_numpy()[rng.permutation(n)]
    df.loc[rng.random(n) < 0.05, "kind"] = np.nan
    df.loc[rng.random(n) < 0.05, "fuel"] = np.nan
    df["fuel_code"] = df["fuel"].map({"cng": 1.0, "methanol": 2.0})
    return df


@pytest.mark.parametrize("never_equal", [False, True], ids=["three-rules", "with-never-equal"])
def test_mending_keeps_every_rule_on_shared_columns(never_equal, monkeypatch):
    np.random.seed(3)
    rules = _Rules(copy.deepcopy(CHAIN_RULES))
    df = generated_chain(4000)
    if never_equal:
        # A second kind never equal to the first, sharing its column with two rules.
        df["kind2"] = df["kind"].sample(frac=1, random_state=5).to_numpy()
        rules._never_equal = [{"first": "kind", "second": "kind2", "changed": "second"}]
    # The fuel code moves with the fuel (a link generation keeps).
    monkeypatch.setattr(
        table_rules.category_pairs, "bound_groups", lambda synth: {"fuel": 0, "fuel_code": 0}
    )
    before = df.copy(deep=True)
    assert sum(rows_breaking(rules, before).values()) > 500
    out = table_rules.kept(rules, df)
    assert set(rows_breaking(rules, out).values()) == {0}
    assert out.dtypes.to_dict() == before.dtypes.to_dict()
    pd.testing.assert_series_equal(out.isna().sum(), before.isna().sum())
    for name in ("kind", "fuel", "range"):
        assert tvd(out[name], before[name]) < 0.02, name
    pd.testing.assert_series_equal(
        out["fuel_code"], out["fuel"].map({"cng": 1.0, "methanol": 2.0}), check_names=False
    )
    pd.testing.assert_series_equal(out["price"], before["price"])


def test_rows_the_orders_make_break_a_rule_are_mended_without_touching_the_orders(monkeypatch):
    np.random.seed(5)
    rules = _Rules(copy.deepcopy(CHAIN_RULES))
    rules._learned_orders = [{"larger": "range", "smaller": "price"}]
    df = generated_chain(3000)
    raised = {}

    def orders_kept(synth, frame):
        # As keeping an order may: some ranges rise, a van's to the longest.
        vans = frame.index[frame["kind"].isin(["van", "stwagon"]).to_numpy()][:40]
        frame.loc[vans, "range"] = 300
        raised["frame"] = frame.copy()
        return frame

    monkeypatch.setattr(table_rules.order_keeping, "kept", orders_kept)
    out = table_rules.kept(rules, df)
    assert set(rows_breaking(rules, out).values()) == {0}
    # The columns of the order stay as its keeping left them; the kinds and fuels change.
    pd.testing.assert_series_equal(out["range"], raised["frame"]["range"])
    pd.testing.assert_series_equal(out["price"], raised["frame"]["price"])


def test_mending_beside_given_cells_changes_none_and_warns_of_what_stays(caplog):
    np.random.seed(4)
    rules = _Rules(copy.deepcopy(CHAIN_RULES))
    df = generated_chain(2000).drop(columns="fuel_code")
    fixed = {name: np.zeros(len(df), dtype=bool) for name in ("kind", "fuel", "range")}
    fixed["kind"][:1000] = True
    fixed["range"][500:1500] = True
    both = fixed["kind"] & fixed["range"]
    van = df["kind"].isin(["van", "stwagon"]).to_numpy()
    # Given cells that break a rule together are the caller's: left, and not warned of.
    stray = both & van & (df["range"] == 300).to_numpy()
    df.loc[stray, "fuel"] = np.nan
    # A given van with a given range of 150 or 250: no fuel keeps both rules beside them.
    stuck = both & van & df["range"].isin([150, 250]).to_numpy() & df["fuel"].notna().to_numpy()
    assert stray.sum() > 0 and stuck.sum() > 0
    before = df.copy(deep=True)
    with caplog.at_level(logging.INFO, logger="vantelo.complex.tessaro"):
        table_rules._mended(rules, df, fixed)
    for name, cells in fixed.items():
        pd.testing.assert_series_equal(df[name][cells], before[name][cells])
    left = rows_breaking(rules, df)
    assert left[("kind", "range")] == stray.sum()
    fuel = (df["kind"].isin(["van", "stwagon"]) & (df["fuel"] == "cng")) | (
        (df["fuel"] == "methanol") & df["range"].isin([150, 250, 300])
    )
    np.testing.assert_array_equal(fuel.to_numpy(), stuck)
    levels = {r.levelno: r.getMessage() for r in caplog.records}
    assert levels[logging.WARNING].startswith("%d rows break a rule" % stuck.sum())
    assert levels[logging.INFO].startswith("%d rows break a rule" % stray.sum())


@pytest.fixture(scope="module")
def chain():
    tf.random.set_seed(2)
    np.random.seed(2)
    df = chain_frame(2500)
    synth = make_synthesizer(df, config=small_config(batch_size=64))
    synth.learn(df, num_iterations=100, verbose=0)
    return synth, df


def test_chain_of_three_rules_is_learned_and_kept(chain):
    synth, df = chain
    learned = {(r["first"], r["second"]) for r in synth._unseen_pairs}
    assert {("kind", "fuel"), ("kind", "range"), ("fuel", "range")} <= learned
    assert set(rows_breaking(synth, df).values()) == {0}
    out = synth.synthesize(3000)
    assert set(rows_breaking(synth, out).values()) == {0}
    kept = _set_aside(synth)
    try:
        np.random.seed(7)
        engine = synth.synthesize(3000)
    finally:
        table_rules.read(synth, kept)
    assert sum(rows_breaking(synth, engine).values()) > 0
    mended = table_rules.kept(synth, engine.copy(deep=True))
    assert set(rows_breaking(synth, mended).values()) == {0}
    for name in ("kind", "fuel", "range"):
        assert tvd(mended[name], engine[name]) < 0.02, name
    assert mended.dtypes.to_dict() == engine.dtypes.to_dict()


def test_chain_kept_after_import_in_conditional_sampling_and_imputation(chain):
    synth, df = chain
    restored = round_trip(synth)
    assert set(rows_breaking(restored, restored.synthesize(2000)).values()) == {0}
    sampler = ConditionalSampler(synth)
    out = sampler.synthesize(
        num_rows=1000, explicit_marginals={"fuel": [("cng", 0.9), ("methanol", 0.1)]}
    )
    assert len(out) and set(rows_breaking(synth, out).values()) == {0}
    rows = df.iloc[:600].copy()
    rows.loc[rows.index[:300], "fuel"] = np.nan
    rows.loc[rows.index[200:450], "kind"] = np.nan
    rows.loc[rows.index[400:], "range"] = np.nan
    given = rows.notna()
    imputed = DataImputer(synth).impute_nans(rows)
    for name in rows.columns:
        pd.testing.assert_series_equal(imputed[name][given[name]], rows[name][given[name]])
    assert imputed.notna().all().all()
    assert set(rows_breaking(synth, imputed).values()) == {0}


# -- model files -----------------------------------------------------------------------------------


def _orders_repeated(v):
    v["learned_orders"] = v["learned_orders"] * 10_000


def _order_twice(v):
    v["learned_orders"] = v["learned_orders"] * 2


def _order_of_an_unknown_column(v):
    v["learned_orders"][0]["smaller"] = "nowhere"


def _pair_code_out_of_range(v):
    v["learned_unseen_pairs"][0]["pairs"][0] = [0, 99]


def _pair_of_an_unknown_column(v):
    v["learned_unseen_pairs"][0]["first"] = "nowhere"


def _unseen_rule_twice(v):
    v["learned_unseen_pairs"] = v["learned_unseen_pairs"] * 2


def _unseen_rules_beyond_pairs_of_columns(v):
    v["learned_unseen_pairs"] = v["learned_unseen_pairs"] * 5_000


def _category_no_plain_value(v):
    v["learned_unseen_pairs"][0]["first_categories"][0] = ("a", "tuple")


def _never_equal_changing_nothing(v):
    v["learned_never_equal"][0]["changed"] = "both"


def _never_equal_twice(v):
    v["learned_never_equal"] = v["learned_never_equal"] * 2


@pytest.mark.parametrize(
    "spoil",
    [
        _orders_repeated,
        _order_twice,
        _order_of_an_unknown_column,
        _pair_code_out_of_range,
        _pair_of_an_unknown_column,
        _unseen_rule_twice,
        _unseen_rules_beyond_pairs_of_columns,
        _category_no_plain_value,
        _never_equal_changing_nothing,
        _never_equal_twice,
    ],
    ids=lambda f: f.__name__.strip("_"),
)
def test_malformed_stored_rules_are_refused(learned, spoil):
    synth, _ = learned
    variables = stored_variables(synth)
    spoil(variables)
    with pytest.raises(BinaryDeserializeException):
        TessaroSynthesizer.import_model(file_of(variables))


def test_model_file_of_rules_beyond_the_cells_of_tables_is_refused(learned, monkeypatch):
    synth, _ = learned
    cells = sum(unseen_pairs.table_cells(rule) for rule in synth._unseen_pairs)
    variables = stored_variables(synth)
    monkeypatch.setattr(unseen_pairs, "MAX_TABLE_CELLS", cells - 1)
    with pytest.raises(BinaryDeserializeException, match="tables of %d cells" % cells):
        TessaroSynthesizer.import_model(file_of(variables))
    monkeypatch.setattr(unseen_pairs, "MAX_TABLE_CELLS", cells)
    TessaroSynthesizer.import_model(file_of(variables))


def test_model_file_without_the_rules_between_categories_has_none(learned):
    synth, _ = learned
    variables = stored_variables(synth)
    del variables["learned_unseen_pairs"], variables["learned_never_equal"]
    restored = TessaroSynthesizer.import_model(file_of(variables))
    assert restored._unseen_pairs == [] and restored._never_equal == []
    assert restored._learned_orders == synth._learned_orders
