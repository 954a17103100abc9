"""TessaroSynthesizer: what a row holds together, learned on the first ``learn`` and kept in
generated, conditionally sampled and imputed rows: columns missing together or under a
category (on either side of the split between the engine and the columns drawn apart), and
numbers pinned to a value or a range by a category (categories held as whole numbers too).
Also their model files."""

import io
import logging

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tests.complex._model_files import file_of, stored_variables
from tests.complex.conftest import make_synthesizer, small_config
from vantelo.common.sollack import BinaryDeserializeException
from vantelo.complex._tessaro import class_rules, pinned_numbers, table_rules
from vantelo.complex.conditional import ConditionalSampler
from vantelo.complex.kerrowin import DataImputer
from vantelo.complex.tessaro import TessaroSynthesizer

# -- stand-ins of public tables ----------------------------------------------------------------


def labour_frame(n=900, seed=0, stray=False):
    """A labour-force survey: ``in_lf`` (0/1 as whole numbers), ``hours`` 0 exactly out of
    the labour force, a wage and its log missing exactly then, and unrelated columns."""
    rng = np.random.default_rng(seed)
    in_lf = (rng.random(n) < 0.57).astype(np.int64)
    hours = np.where(in_lf == 1, rng.integers(100, 3000, n), 0).astype(np.int64)
    wage = np.where(in_lf == 1, np.exp(rng.normal(1.2, 0.6, n)).round(4), np.nan)
    if stray:
        # One woman out of the labour force reports a wage.
        wage[np.flatnonzero(in_lf == 0)[0]] = 3.5
    return pd.DataFrame(
        {
            "in_lf": in_lf,
            "hours": hours,
            "age": rng.integers(30, 61, n).astype(np.int64),
            "wage": wage,
            "educ": rng.choice([8, 10, 12, 14, 16], n).astype(np.int64),
            "lwage": np.log(wage),
        }
    )


def census_frame(n=2400, seed=1):
    """A census extract: a work class missing in 6% of rows, an occupation missing exactly
    when the work class is missing or "Never-worked", a city and its state (linked) missing
    together, and an employer of many categories (drawn apart from the engine) missing
    exactly when the work class is."""
    rng = np.random.default_rng(seed)
    workclass = rng.choice(
        ["Private", "Self-emp", "Gov", "Never-worked", "?"], n, p=[0.68, 0.12, 0.12, 0.02, 0.06]
    ).astype(object)
    workclass[workclass == "?"] = None
    jobs = ["Sales", "Craft", "Clerical", "Exec", "Service", "Transport"]
    occupation = rng.choice(jobs, n).astype(object)
    occupation[(workclass == "Never-worked") | pd.isna(workclass)] = None
    cities = {"Leeds": "North", "York": "North", "Bath": "South", "Dover": "South", "Ely": "East"}
    city = rng.choice(list(cities), n).astype(object)
    state = np.asarray([cities[c] for c in city], dtype=object)
    gone = rng.random(n) < 0.08
    city[gone], state[gone] = None, None
    employer = np.asarray(["E%s%s" % (a, b) for a in "abcdefgh" for b in "pqrstuvwxy"])
    employer = rng.choice(employer, n).astype(object)
    employer[pd.isna(workclass)] = None
    return pd.DataFrame(
        {
            "workclass": workclass,
            "occupation": occupation,
            "city": city,
            "state": state,
            "employer": employer,
            "age": rng.integers(18, 80, n).astype(np.int64),
        }
    )


def travel_frame(n=800, seed=2, codes=False):
    """A travel-mode choice: the terminal time ``wait`` is 0 exactly for the car (mode 4 where
    ``codes``), costs and an income."""
    rng = np.random.default_rng(seed)
    names = np.asarray(["air", "train", "bus", "car"], dtype=object)
    mode = rng.integers(0, 4, n)
    wait = np.where(mode == 3, 0, rng.integers(5, 100, n)).astype(np.int64)
    return pd.DataFrame(
        {
            "mode": (mode + 1).astype(np.int64) if codes else names[mode],
            "wait": wait,
            "vcost": rng.integers(2, 180, n).astype(np.int64),
            "income": rng.gamma(3.0, 12.0, n).round(1),
        }
    )


def ranks_frame(n=400, seed=3):
    """Ranked schools: flags of the ranks 1-40 and 41-80, a salary."""
    rng = np.random.default_rng(seed)
    rank = (rng.permutation(n) + 1).astype(np.int64)
    return pd.DataFrame(
        {
            "rank": rank,
            "salary": (60_000 - 80 * rank + rng.normal(0, 4000, n)).round(0),
            "top": (rank <= 40).astype(np.int64),
            "r41_80": ((rank > 40) & (rank <= 80)).astype(np.int64),
        }
    )


def unrelated_frame(n=1500, seed=4):
    """Missing values at random in two numbers and a category, a 0/1 flag and a number with a
    spike at 0 unrelated to it, a code of many rare categories (letters), and a number
    missing only where the first is (in half of its rows)."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(
        {
            "x": rng.normal(0.0, 1.0, n),
            "y": rng.normal(5.0, 1.0, n),
            "kind": rng.choice(["a", "b", "c"], n).astype(object),
            "flag": rng.integers(0, 2, n).astype(np.int64),
            "amount": np.where(rng.random(n) < 0.4, 0.0, rng.gamma(2.0, 10.0, n).round(2)),
            "code": rng.choice(
                ["%s%s" % (a, b) for a in "abcdefghijklmnopqrst" for b in "abcdefghijklmnopqrst"], n
            ).astype(object),
        }
    )
    for name, share in (("x", 0.3), ("y", 0.3), ("kind", 0.2)):
        df.loc[rng.random(n) < share, name] = np.nan
    df["z"] = np.where(pd.isna(df["x"]) & (rng.random(n) < 0.5), np.nan, rng.normal(size=n))
    return df


# -- what each table breaks --------------------------------------------------------------------


def _apart(a, b):
    return int((pd.isna(a) != pd.isna(b)).sum())


def labour_breaks(df):
    out_of_lf = df["in_lf"] == 0
    return {
        "wage missing out of the labour force": int((out_of_lf != df["wage"].isna()).sum()),
        "wage and its log": _apart(df["wage"], df["lwage"]),
        "hours 0 out of the labour force": int((out_of_lf != (df["hours"] == 0)).sum()),
    }


def census_breaks(df):
    none = df["workclass"].isna() | (df["workclass"] == "Never-worked")
    return {
        "occupation missing": int((none != df["occupation"].isna()).sum()),
        "city and state missing together": _apart(df["city"], df["state"]),
        "employer missing with the work class": _apart(df["employer"], df["workclass"]),
    }


def travel_breaks(df, car="car"):
    return {"wait 0 for the car": int(((df["mode"] == car) != (df["wait"] == 0)).sum())}


def ranks_breaks(df):
    return {
        "top marks ranks 1-40": int(((df["top"] == 1) != (df["rank"] <= 40)).sum()),
        "r41_80 marks ranks 41-80": int(((df["r41_80"] == 1) != df["rank"].between(41, 80)).sum()),
    }


def learned_rules(df):
    synth = make_synthesizer(df)
    synth.preprocess_df(df)
    table_rules.learn(synth, df)
    return synth


def rules_of(synth, kind):
    """The learned rules of one kind ("missing" or "pinned") as (given column, its column,
    inside, outside, class), the lists sorted."""
    found = set()
    for rule in synth._missing_together if kind == "missing" else synth._pinned_numbers:
        if kind == "missing":
            what = "nan"
        else:
            what = rule["value"] if rule["value"] is not None else (rule["low"], rule["high"])
        inside, outside = (tuple(sorted(rule[k], key=repr)) for k in ("inside", "outside"))
        found.add((rule["given"], rule["column"], inside, outside, what))
    return found


def sorted_lists(rules):
    return {
        (given, column, tuple(sorted(inside, key=repr)), tuple(sorted(outside, key=repr)), what)
        for given, column, inside, outside, what in rules
    }


# -- what is learned -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "df, expected",
    [
        (labour_frame(), {("in_lf", "wage", (0,), (1,)), ("wage", "lwage", (True,), (False,))}),
        # A stray row of a large table does not undo the rule; in a small one it does.
        (
            labour_frame(6000, stray=True),
            {("in_lf", "wage", (0,), (1,)), ("wage", "lwage", (True,), (False,))},
        ),
        (
            labour_frame(300, stray=True),
            {
                ("wage", "lwage", (True,), (False,)),
                # Out of the labour force the wage is missing in all rows but one: too many
                # for a table this small; in it, the wage is always present.
                ("in_lf", "wage", (), (1,)),
            },
        ),
        (
            census_frame(),
            {
                ("workclass", "occupation", ("Never-worked", None), ("Gov", "Private", "Self-emp")),
                ("workclass", "employer", (None,), ("Gov", "Never-worked", "Private", "Self-emp")),
                ("city", "state", (None,), ("Bath", "Dover", "Ely", "Leeds", "York")),
            },
        ),
        (travel_frame(), set()),
        # Missing at random, but one number is missing only where another is.
        (unrelated_frame(), {("x", "z", (), (False,))}),
    ],
    ids=[
        "labour",
        "labour-one-stray-row-of-6000",
        "labour-one-stray-row-of-300",
        "census",
        "no-missing-values",
        "unrelated",
    ],
)
def test_columns_missing_together_learned_from_the_table(df, expected):
    synth = learned_rules(df)
    assert rules_of(synth, "missing") == sorted_lists(rule + ("nan",) for rule in expected)


@pytest.mark.parametrize(
    "df, expected",
    [
        (labour_frame(), {("in_lf", "hours", (0,), (1,), 0)}),
        (labour_frame(6000, stray=True), {("in_lf", "hours", (0,), (1,), 0)}),
        (travel_frame(), {("mode", "wait", ("car",), ("air", "bus", "train"), 0)}),
        (travel_frame(codes=True), {("mode", "wait", (4,), (1, 2, 3), 0)}),
        (
            ranks_frame(),
            {
                ("top", "rank", (1,), (0,), (None, 40.5)),
                ("r41_80", "rank", (1,), (0,), (40.5, 80.5)),
            },
        ),
        (census_frame(), set()),
        (unrelated_frame(), set()),
    ],
    ids=[
        "labour",
        "labour-one-stray-row-of-6000",
        "travel-modes",
        "travel-modes-as-whole-numbers",
        "ranks",
        "no-numbers-pinned",
        "unrelated",
    ],
)
def test_numbers_pinned_by_a_category_learned_from_the_table(df, expected):
    synth = learned_rules(df)
    assert rules_of(synth, "pinned") == sorted_lists(expected)


def test_stored_bounds_are_no_values_of_the_table():
    df = ranks_frame()
    synth = learned_rules(df)
    bounds = [r[b] for r in synth._pinned_numbers for b in ("low", "high") if r[b] is not None]
    assert bounds and not set(bounds) & set(df["rank"].astype(float))


def test_rules_are_logged_on_learning(caplog):
    with caplog.at_level(logging.INFO, logger="vantelo.complex.tessaro"):
        learned_rules(labour_frame())
    text = caplog.text
    assert "Missing values kept in generated rows: 'lwage' missing where 'wage' is missing" in text
    assert "'hours' == 0 where 'in_lf' is in [0], != 0 where it is in [1]" in text


def test_nothing_learned_under_differential_privacy():
    df = labour_frame()
    synth = make_synthesizer(df)
    synth.preprocess_df(df)
    synth._stennick = True
    table_rules.learn(synth, df)
    stored = table_rules.stored(synth)
    assert stored["learned_missing_together"] == [] and stored["learned_pinned_numbers"] == []


# -- keeping them in rows the engine might give --------------------------------------------------


def scrambled(df, columns, seed=0):
    """``df`` with each group of ``columns`` moved to the rows of a permutation of its own
    (the columns of a group together), as an engine that learned nothing of the rules might
    give them."""
    rng = np.random.default_rng(seed)
    out = df.copy()
    for group in columns:
        order = rng.permutation(len(df))
        for name in group:
            out[name] = df[name].to_numpy()[order]
    return out


@pytest.mark.parametrize(
    "make, breaks, groups",
    [
        (labour_frame, labour_breaks, [["wage", "lwage"], ["hours"]]),
        (labour_frame, labour_breaks, [["lwage"]]),
        (census_frame, census_breaks, [["occupation"], ["state"], ["employer"]]),
        (travel_frame, travel_breaks, [["wait"]]),
        (lambda: travel_frame(codes=True), lambda df: travel_breaks(df, 4), [["wait"]]),
        (ranks_frame, ranks_breaks, [["rank", "salary"]]),
    ],
    ids=["labour", "wage-and-log-apart", "census", "travel", "travel-codes", "ranks"],
)
def test_rows_breaking_the_rules_are_mended(make, breaks, groups):
    df = make()
    synth = learned_rules(df)
    np.random.seed(0)
    engine = scrambled(df, groups)
    assert sum(breaks(engine).values()) > 0
    out = table_rules.kept(synth, engine.copy(deep=True))
    assert set(breaks(out).values()) == {0}
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    for group in groups:
        for name in group:
            if pd.api.types.is_numeric_dtype(df[name]):
                # The values are the engine's: moved between rows, copied, or the pinned one.
                taken = set(out[name].dropna()) - set(engine[name].dropna())
                assert taken <= {0}, name
            share = out[name].isna().mean()
            assert abs(share - df[name].isna().mean()) < 0.03, name


def test_mended_wage_and_log_stay_a_pair():
    df = labour_frame()
    synth = learned_rules(df)
    np.random.seed(1)
    engine = scrambled(df, [["wage", "lwage"], ["hours"]])
    # The engine has also left a log without its wage in some rows.
    engine.loc[engine.index[:60], "wage"] = np.nan
    out = table_rules.kept(synth, engine)
    assert set(labour_breaks(out).values()) == {0}
    present = out["wage"].notna()
    np.testing.assert_allclose(np.log(out["wage"][present]), out["lwage"][present])


def test_columns_missing_together_come_back_at_their_learned_share():
    rng = np.random.default_rng(6)
    n = 3000
    x = np.where(rng.random(n) < 0.3, np.nan, rng.gamma(2.0, 5.0, n))
    df = pd.DataFrame({"x": x, "log_x": np.log(x), "y": rng.normal(size=n)})
    synth = learned_rules(df)
    # The engine gives the log too few missing cells, apart from those of the number.
    engine = df.copy()
    engine["x"] = np.where(rng.random(n) < 0.3, np.nan, rng.gamma(2.0, 5.0, n))
    engine["log_x"] = np.where(rng.random(n) < 0.1, np.nan, np.log(rng.gamma(2.0, 5.0, n)))
    np.random.seed(6)
    out = table_rules.kept(synth, engine)
    assert (out["x"].isna() == out["log_x"].isna()).all()
    assert abs(out["x"].isna().mean() - 0.3) < 0.02


def test_ranks_are_swapped_not_repeated():
    df = ranks_frame()
    synth = learned_rules(df)
    np.random.seed(2)
    out = table_rules.kept(synth, scrambled(df, [["rank", "salary"]]))
    assert set(ranks_breaks(out).values()) == {0}
    assert sorted(out["rank"]) == sorted(df["rank"])


def test_rows_with_two_flags_take_a_flag_that_fits_their_number():
    df = ranks_frame()
    synth = learned_rules(df)
    engine = df.copy()
    both = engine.index[(engine["rank"] > 100)][:5]
    engine.loc[both, ["top", "r41_80"]] = 1
    np.random.seed(3)
    out = table_rules.kept(synth, engine)
    assert set(ranks_breaks(out).values()) == {0}


def test_without_missing_values_no_cell_is_made_missing():
    df = labour_frame()
    synth = learned_rules(df)
    np.random.seed(4)
    engine = scrambled(df, [["hours"]]).fillna({"wage": 2.0, "lwage": np.log(2.0)})
    out = table_rules.kept(synth, engine, produce_nans=False)
    assert not out.isna().any().any()
    assert labour_breaks(out)["hours 0 out of the labour force"] == 0


# -- generated, conditionally sampled and imputed rows --------------------------------------------


@pytest.fixture(scope="module")
def labour_learned():
    tf.random.set_seed(2)
    np.random.seed(2)
    df = labour_frame(900)
    synth = make_synthesizer(df, config=small_config(batch_size=64))
    synth.learn(df, num_iterations=100, verbose=0)
    return synth, df


def test_generated_rows_keep_every_rule(labour_learned):
    synth, df = labour_learned
    out = synth.synthesize(2000)
    assert set(labour_breaks(out).values()) == {0}
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    assert abs(out["wage"].isna().mean() - df["wage"].isna().mean()) < 0.06


def _learned_briefly(df, seed=4):
    tf.random.set_seed(seed)
    np.random.seed(seed)
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=50, verbose=0)
    return synth


@pytest.mark.parametrize(
    "make, breaks",
    [(census_frame, census_breaks), (lambda: labour_frame(600), labour_breaks)],
    ids=["census", "labour"],
)
def test_generated_rows_keep_the_columns_missing_together(make, breaks):
    df = make()
    out = _learned_briefly(df).synthesize(1500)
    assert set(breaks(out).values()) == {0}
    for name in df.columns:
        assert abs(out[name].isna().mean() - df[name].isna().mean()) < 0.06, name


@pytest.mark.parametrize(
    "make, breaks",
    [
        (lambda: travel_frame(600), travel_breaks),
        (lambda: travel_frame(600, codes=True), lambda df: travel_breaks(df, 4)),
        (ranks_frame, ranks_breaks),
    ],
    ids=["travel-modes", "travel-modes-as-whole-numbers", "ranks"],
)
def test_generated_rows_keep_the_numbers_pinned(make, breaks):
    df = make()
    out = _learned_briefly(df).synthesize(1500)
    assert set(breaks(out).values()) == {0}
    assert out.dtypes.to_dict() == df.dtypes.to_dict()


def test_conditional_sampling_keeps_the_rules(labour_learned):
    synth, _ = labour_learned
    out = ConditionalSampler(synth).synthesize(
        num_rows=500, explicit_marginals={"in_lf": [(0, 0.8), (1, 0.2)]}
    )
    assert len(out) and set(labour_breaks(out).values()) == {0}


def test_imputed_cells_keep_the_rules_beside_the_given_ones(labour_learned):
    synth, df = labour_learned
    rows = df.iloc[:300].copy()
    rows.loc[rows.index[:150], "hours"] = np.nan
    rows.loc[rows.index[150:], "in_lf"] = np.nan
    given = rows.notna()
    imputed = DataImputer(synth).impute_nans(rows)
    for name in rows.columns:
        pd.testing.assert_series_equal(imputed[name][given[name]], rows[name][given[name]])
    assert labour_breaks(imputed)["hours 0 out of the labour force"] == 0


def test_imputation_with_missing_values_keeps_them_where_the_rules_say(labour_learned):
    synth, df = labour_learned
    rows = df.iloc[:300].copy()
    mask = pd.DataFrame(False, index=rows.index, columns=rows.columns)
    mask[["wage", "lwage"]] = True
    imputed = DataImputer(synth).impute_mask(rows, mask, produce_nans=True)
    pd.testing.assert_series_equal(imputed["in_lf"], rows["in_lf"])
    assert labour_breaks(imputed)["wage missing out of the labour force"] == 0
    assert labour_breaks(imputed)["wage and its log"] == 0


def orders_frame(n=800, seed=5):
    """Orders: an end date (text), a rating, a comment (free text, generated anew), a closing
    time and a nullable flag, all missing exactly while the order is open; the amount paid is
    0 exactly for a cancelled order."""
    rng = np.random.default_rng(seed)
    status = rng.choice(["open", "closed", "cancelled"], n, p=[0.4, 0.5, 0.1]).astype(object)
    closed = status != "open"
    start = pd.Timestamp("2022-01-01") + pd.to_timedelta(rng.integers(0, 700, n), unit="D")
    end = start + pd.to_timedelta(rng.integers(1, 90, n), unit="D")
    words = ["late", "fine", "broken", "refund", "great", "slow", "box", "item", "ok", "thanks"]
    comment = np.asarray([" ".join(rng.choice(words, 6)) for _ in range(n)], dtype=object)
    return pd.DataFrame(
        {
            "status": status,
            "end": np.where(closed, end.strftime("%Y-%m-%d"), None).astype(object),
            "rating": np.where(closed, rng.integers(1, 6, n), np.nan),
            "comment": np.where(closed, comment, None).astype(object),
            "closed_at": pd.Series(end).where(closed),
            "vip": pd.array(np.where(closed, rng.random(n) < 0.3, None), dtype="boolean"),
            "paid": np.where(status == "cancelled", 0.0, rng.gamma(2.0, 30.0, n).round(2)),
        }
    )


def test_columns_of_every_kind_keep_the_rules():
    tf.random.set_seed(3)
    np.random.seed(3)
    df = orders_frame()
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=50, verbose=0)
    out = synth.synthesize(1000)
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    still_open = out["status"] == "open"
    for name in ("end", "rating", "comment", "closed_at", "vip"):
        assert (out[name].isna() == still_open).all(), name
    assert ((out["paid"] == 0) == (out["status"] == "cancelled")).all()
    assert pd.to_datetime(out["end"].dropna(), format="%Y-%m-%d").notna().all()
    assert not out["comment"].dropna().isin(set(df["comment"].dropna())).any()


# -- model files ---------------------------------------------------------------------------------


def test_rules_survive_export_and_import(labour_learned):
    synth, _ = labour_learned
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    restored = TessaroSynthesizer.import_model(buffer)
    assert table_rules.stored(restored) == table_rules.stored(synth)
    assert set(labour_breaks(restored.synthesize(1000)).values()) == {0}


def test_model_file_without_these_rules_has_none(labour_learned):
    synth, _ = labour_learned
    variables = stored_variables(synth)
    del variables["learned_missing_together"], variables["learned_pinned_numbers"]
    restored = TessaroSynthesizer.import_model(file_of(variables))
    assert restored._missing_together == [] and restored._pinned_numbers == []


def _first(kind, **change):
    def spoil(v):
        v[kind][0].update(change)

    return spoil


def _pinned_range(v):
    v["learned_pinned_numbers"][0].update(value=None, low=5.0, high=5.0)


def _cycle(v):
    rule = dict(v["learned_missing_together"][0])
    rule["given"], rule["column"] = rule["column"], rule["given"]
    v["learned_missing_together"].append(rule)


def _repeated(v):
    v["learned_pinned_numbers"] = v["learned_pinned_numbers"] * 2


def _beyond_pairs(v):
    v["learned_missing_together"] = v["learned_missing_together"] * 100


def _extra_key(v):
    v["learned_missing_together"][0]["changed"] = "first"


def _not_a_list(v):
    v["learned_pinned_numbers"] = {"rules": v["learned_pinned_numbers"]}


@pytest.mark.parametrize(
    "spoil",
    [
        _first("learned_missing_together", given="nowhere"),
        _first("learned_missing_together", given="wage", column="wage"),
        _first("learned_missing_together", inside=[0], outside=[0]),
        _first("learned_missing_together", inside=[], outside=[]),
        _first("learned_missing_together", inside=[("a", "tuple")]),
        _first("learned_missing_together", given_missing="yes"),
        _first("learned_pinned_numbers", inside=[float("nan")]),
        _first("learned_pinned_numbers", value=0, low=1.0),
        _first("learned_pinned_numbers", value=None),
        _first("learned_pinned_numbers", value=float("inf")),
        _first("learned_pinned_numbers", value=True),
        _pinned_range,
        _cycle,
        _repeated,
        _beyond_pairs,
        _extra_key,
        _not_a_list,
    ],
    ids=[
        "unknown-column",
        "a-column-given-itself",
        "a-value-on-both-sides",
        "no-given-values",
        "a-value-of-no-plain-kind",
        "given-read-no-known-way",
        "a-category-nan",
        "a-value-and-a-range",
        "nothing-pinned",
        "an-infinite-value",
        "a-boolean-value",
        "an-empty-range",
        "a-cycle",
        "a-rule-twice",
        "more-rules-than-pairs",
        "a-key-of-no-rule",
        "no-list",
    ],
)
def test_malformed_stored_rules_are_refused(labour_learned, spoil):
    synth, _ = labour_learned
    variables = stored_variables(synth)
    spoil(variables)
    with pytest.raises(BinaryDeserializeException):
        TessaroSynthesizer.import_model(file_of(variables))


# -- the decision on the counts ------------------------------------------------------------------


@pytest.mark.parametrize(
    "counts, expected",
    [
        # 300 rows in the class under one value, 400 out of it under the other: both lists.
        ([[300, 0], [0, 400]], ([0], [1])),
        # One stray row of 700: too many for a table this small.
        ([[300, 1], [0, 400]], ([], [1])),
        # One stray row of 70,000: within the tolerance.
        ([[30_000, 1], [0, 40_000]], ([0], [1])),
        # Under one value always in the class, the other mixed: "whenever" only.
        ([[300, 0], [200, 200]], ([0], [])),
        # Unrelated.
        ([[150, 150], [200, 200]], None),
        # Two hundred values of one row each, each all in or all out: no rule by chance.
        ([[1, 0] if i % 2 else [0, 1] for i in range(200)], None),
        # Missing (the first value) takes most rows of the class: the other values hold few,
        # and the 40 of them that hold none are no list of their own.
        ([[144, 0]] + [[0, 27]] * 40 + [[1, 26]] * 40, ([0], [])),
    ],
    ids=[
        "exact",
        "stray-in-small",
        "stray-in-large",
        "whenever",
        "unrelated",
        "values-of-one-row",
        "one-value-takes-the-class",
    ],
)
def test_lists_of_a_rule_from_the_counts(counts, expected):
    found = class_rules.decide(np.asarray(counts, dtype=np.int64))
    assert (found if found is None else found[:2]) == expected


def test_best_range_of_a_flag():
    weights = np.asarray([[-1.0, 2.0, 3.0, -5.0, 1.0], [1.0, -1.0, -1.0, 2.0, 2.0]])
    assert pinned_numbers._best_ranges(weights) == [(1, 2), (3, 4)]
