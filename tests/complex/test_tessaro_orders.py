"""TessaroSynthesizer: orders between numeric columns (a total and its parts, a chain of dates)
found on the first ``learn``, kept in generated and imputed rows, and stored in model files."""

import io
import itertools

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantelo.common.sollack import ModelBinary
from vantelo.complex._tessaro import order_keeping, orders
from vantelo.complex.kerrowin import DataImputer
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.config import PrivacyConfig

from .conftest import make_synthesizer

ROWS = 1500

# larger >= smaller in every row of the table where both are present.
ORDERS = {
    ("total", "repair"),
    ("total", "other"),
    ("end", "start"),
    ("paid", "end"),
    ("paid", "start"),
    ("high", "low"),
    ("items", "returned"),
    ("rooms", "bedrooms"),
}


def ordered_frame(n=ROWS, seed=0):
    """A total of two parts (2 decimals), a chain of dates start <= end <= paid, a pair of
    integers, a pair of nullable integers and a pair of integers of few values (drawn among
    their categories), with missing values; a category; and two columns whose ranges alone
    keep them apart (``far`` is always above ``near``)."""
    rng = np.random.default_rng(seed)
    repair = rng.gamma(2.0, 50.0, n).round(2)
    other = np.where(rng.random(n) < 0.2, 0.0, rng.gamma(2.0, 30.0, n)).round(2)
    total = (repair + other).round(2)
    repair[rng.random(n) < 0.1] = np.nan
    start = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 1000, n), unit="D")
    end = pd.Series(start + pd.to_timedelta(rng.integers(0, 40, n), unit="D"))
    paid = end + pd.to_timedelta(rng.integers(0, 20, n), unit="D")
    end[rng.random(n) < 0.1] = pd.NaT
    low = rng.integers(0, 200, n)
    items = pd.array(rng.integers(0, 500, n), dtype="Int64")
    returned = pd.array(
        np.minimum(rng.integers(0, 300, n), items.to_numpy(dtype=np.int64)), dtype="Int64"
    )
    items[rng.random(n) < 0.1] = pd.NA
    rooms = rng.integers(1, 7, n)
    return pd.DataFrame(
        {
            "kind": rng.choice(["a", "b", "c"], n).astype(object),
            "repair": repair,
            "other": other,
            "total": total,
            "start": start,
            "end": end,
            "paid": paid,
            "low": low,
            "high": low + rng.integers(0, 100, n),
            "items": items,
            "returned": returned,
            "rooms": rooms,
            "bedrooms": np.maximum(rooms - rng.integers(0, 3, n), 1),
            "near": rng.normal(5.0, 1.0, n).round(3),
            "far": rng.normal(20.0, 1.0, n).round(3),
        }
    )


def pairs_of(synth):
    return {(o["larger"], o["smaller"]) for o in synth._learned_orders}


def breaking(df, larger, smaller):
    both = df[larger].notna() & df[smaller].notna()
    return int((df.loc[both, larger] < df.loc[both, smaller]).sum())


@pytest.fixture(scope="module")
def learned():
    """A synthesizer learned briefly on the ordered frame, and that frame."""
    tf.random.set_seed(0)
    np.random.seed(0)
    df = ordered_frame()
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=100, verbose=0)
    return synth, df


@pytest.fixture(scope="module")
def engine_rows(learned):
    """Rows as the engine gives them (the learned orders set aside, and the sum of the total
    and its parts, which would rebuild the total)."""
    synth, df = learned
    kept, sums = synth._learned_orders, synth._learned_sums
    synth._learned_orders, synth._learned_sums = [], []
    try:
        rows = synth.synthesize(3000)
    finally:
        synth._learned_orders, synth._learned_sums = kept, sums
    return rows


def prepared(df, synth_of, config_of, **config):
    synth = synth_of(df, config=config_of(**config))
    synth.preprocess_df(df)
    return synth


# -- finding orders --------------------------------------------------------------------------------


def test_orders_of_the_table_are_learned(learned):
    synth, _ = learned
    assert pairs_of(synth) == ORDERS


def _few_rows(df):
    # Both present in 40 rows only, ordered there.
    df = df.copy()
    df["x"] = df["repair"] + 1.0
    df.loc[40:, "x"] = np.nan
    df["y"] = df["repair"]
    return df, ("x", "y")


def _twice(df):
    df = df.copy()
    df["x"] = df["total"]
    return df, ("x", "total")


def _constant(df):
    df = df.copy()
    df["x"] = 1000.0
    return df, ("x", "total")


def _nearly_ordered(df):
    df = df.copy()
    df["x"] = df["total"]
    row = df.index[df["repair"].notna()][7]
    df.loc[row, "x"] = df.loc[row, "repair"] - 1.0
    return df, ("x", "repair")


def _ranges_apart(df):
    return df, ("far", "near")


@pytest.mark.parametrize(
    "case", [_few_rows, _twice, _constant, _nearly_ordered, _ranges_apart], ids=lambda f: f.__name__
)
def test_orders_by_chance_or_without_room_are_not_learned(case, synth_of, config_of):
    df, (larger, smaller) = case(ordered_frame(n=600, seed=1))
    synth = prepared(df, synth_of, config_of)
    found = {(o["larger"], o["smaller"]) for o in orders.find_orders(synth, df)}
    assert (larger, smaller) not in found and (smaller, larger) not in found
    assert ("total", "repair") in found


def test_no_orders_under_differential_privacy(synth_of, config_of):
    pytest.importorskip("dp_accounting")
    df = ordered_frame(n=400)
    synth = synth_of(
        df,
        config=config_of(
            stennick=True,
            noise_multiplier=1.0,
            privacy_config=PrivacyConfig(epsilon=1000.0, noise_multiplier=1.0, delta=1e-4),
        ),
    )
    synth.learn(df, num_iterations=0, verbose=0)
    assert synth._df_transformer.is_fitted()
    assert synth._learned_orders == []
    assert synth._get_variables()["learned_orders"] == []
    synth._stennick = False  # the same table does hold orders
    assert ("total", "repair") in {
        (o["larger"], o["smaller"]) for o in orders.find_orders(synth, df)
    }


# -- keeping orders --------------------------------------------------------------------------------


def test_generated_rows_keep_the_orders_of_the_table(learned):
    synth, df = learned
    out = synth.synthesize(3000)
    for larger, smaller in sorted(ORDERS):
        assert breaking(df, larger, smaller) == 0
        assert breaking(out, larger, smaller) == 0, (larger, smaller)


def test_kept_rows_keep_dtypes_missing_values_and_forms(learned, engine_rows):
    synth, df = learned
    assert sum(breaking(engine_rows, *pair) for pair in ORDERS) > 0
    out = order_keeping.kept(synth, engine_rows.copy(deep=True))
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    pd.testing.assert_frame_equal(out.isna(), engine_rows.isna())
    for larger, smaller in ORDERS:
        assert breaking(out, larger, smaller) == 0
    cents = out["total"].dropna().to_numpy() * 100
    assert np.allclose(cents, np.round(cents), atol=1e-6)
    for name in ("end", "paid"):
        dates = out[name].dropna()
        assert (dates == dates.dt.normalize()).all()
    # Only the larger columns change, their values (nearly all) the engine's own.
    assert set(out["rooms"]) <= set(df["rooms"])
    for name in ("kind", "repair", "other", "start", "low", "returned", "bedrooms", "near"):
        pd.testing.assert_series_equal(out[name], engine_rows[name])
    for name in ("total", "high", "items"):
        kept_values = out[name].dropna().to_numpy(dtype=np.float64)
        engine_values = engine_rows[name].dropna().to_numpy(dtype=np.float64)
        # Typically about 0.01; a briefly trained engine that breaks more rows (its training
        # varies with the threads' scheduling) moves more of them.
        assert _ks(kept_values, engine_values) < 0.05, name


def test_larger_columns_keep_their_range_and_values(learned, engine_rows):
    synth, df = learned
    out = order_keeping.kept(synth, engine_rows.copy(deep=True))
    for name in ("total", "high", "items"):
        values = out[name].dropna()
        assert values.max() <= df[name].max() and values.min() >= df[name].min()
    assert abs(out["total"].mean() - engine_rows["total"].mean()) < 0.1 * df["total"].mean()


def test_imputed_cells_keep_the_orders_and_given_cells_stay(learned):
    synth, df = learned
    rows = df.iloc[:300].copy()
    rows.loc[rows.index[:100], "repair"] = np.nan
    rows.loc[rows.index[100:200], "total"] = np.nan
    rows.loc[rows.index[200:], "end"] = pd.NaT
    # A row whose given cells break an order is left as given.
    rows.loc[rows.index[0], ["total", "other"]] = [10.0, 50.0]
    given = rows.notna()
    imputed = DataImputer(synth).impute_nans(rows)
    for name in rows.columns:
        pd.testing.assert_series_equal(imputed[name][given[name]], rows[name][given[name]])
    assert imputed[["repair", "total", "end"]].notna().all().all()
    assert breaking(imputed.iloc[1:], "total", "repair") == 0
    assert breaking(imputed.iloc[1:], "total", "other") == 0
    assert breaking(imputed, "end", "start") == 0 and breaking(imputed, "paid", "end") == 0
    assert imputed.loc[rows.index[0], "total"] == 10.0


def test_given_cells_never_change():
    order = orders._learned_order(
        ("total", "repair"),
        "number",
        (np.array([5.0, 9.0, 12.0]), np.array([1.0, 2.0, 3.0])),
        ({"decimals": 2, "step": None, "lowest": 0.0, "highest": 1e6},) * 2,
    )
    rows = pd.DataFrame({"repair": [10.0, 10.0, 10.0, np.nan], "total": [5.0, 5.0, 5.0, 1.0]})
    given = {
        "repair": np.array([True, False, True, False]),
        "total": np.array([True, True, False, False]),
    }
    changed = order_keeping._kept_columns([order], rows, given)
    repair, total = changed["repair"], changed["total"]
    # Row 0: both given, left; row 1: the smaller is lowered; row 2: the larger is raised.
    assert list(repair.changed) == [False, True, False, False]
    assert list(total.changed) == [False, False, True, False]
    assert 0.0 <= repair.values[1] <= 5.0 and total.values[2] >= 10.0


# Each kind of column an order may join, written as a table holds it.
_PAIR_KINDS = {
    "decimals": lambda values: np.round(values, 2),
    "whole": lambda values: np.round(values).astype(np.int64),
    "dates": lambda values: (
        pd.Timestamp("2020-01-01") + pd.to_timedelta(np.round(values).astype(np.int64), unit="D")
    ),
}


def _pair_of(name, kind, tied, rng, n):
    """Two columns ``name_lo <= name_hi`` of ``kind``, equal in half the rows when ``tied``."""
    write = _PAIR_KINDS[kind]
    low = rng.uniform(0.0, 300.0, n)
    gap = rng.uniform(1.0, 60.0, n)
    if tied:
        gap[rng.random(n) < 0.5] = 0.0
    return {name + "_lo": write(low), name + "_hi": write(low + gap)}


def _learned_pair(df, name):
    kind = orders.kind_of(df[name + "_hi"].dtype)
    columns = [name + "_hi", name + "_lo"]
    values = [orders.values_of(df[column], kind) for column in columns]
    forms = tuple(
        orders._form_of(df[column], kind, v, present, False)
        for column, (v, present) in zip(columns, values, strict=True)
    )
    return orders._learned_order(tuple(columns), kind, (values[0][0], values[1][0]), forms)


_PAIRINGS = [
    (first, second)
    for first in itertools.product(_PAIR_KINDS, (False, True))
    for second in itertools.product(_PAIR_KINDS, (False, True))
]


@pytest.mark.parametrize(
    "first, second",
    _PAIRINGS,
    ids=["%s%s-%s%s" % (a, "+ties" * t, b, "+ties" * u) for (a, t), (b, u) in _PAIRINGS],
)
def test_orders_of_every_kind_are_kept_side_by_side(first, second):
    rng = np.random.default_rng(7)
    n = 2000
    table = pd.DataFrame({**_pair_of("a", *first, rng, n), **_pair_of("b", *second, rng, n)})
    learned = [_learned_pair(table, "a"), _learned_pair(table, "b")]
    # Rows as an engine gives them: the larger columns drawn apart from the smaller ones,
    # so that about half of the rows break each order and none is tied.
    rows = pd.DataFrame({name: rng.permutation(table[name].to_numpy()) for name in table})
    out = order_keeping.kept(_Holder(learned), rows.copy())
    assert out.dtypes.to_dict() == table.dtypes.to_dict()
    for name, order in zip(("a", "b"), learned, strict=True):
        hi, lo = out[name + "_hi"], out[name + "_lo"]
        assert breaking(rows, name + "_hi", name + "_lo") > n // 4
        assert (hi >= lo).all(), name
        pd.testing.assert_series_equal(lo, rows[name + "_lo"])
        assert abs(float((hi == lo).mean()) - order["ties"]) < 0.05, name
        if out[name + "_hi"].dtype.kind == "M":
            assert (hi == hi.dt.normalize()).all()
        else:
            cents = hi.to_numpy(dtype=np.float64) * 100
            np.testing.assert_allclose(cents, np.round(cents), atol=1e-6)


# -- model files -----------------------------------------------------------------------------------


def exported(synth):
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    return buffer


def test_orders_survive_export_and_import(learned):
    synth, _ = learned
    stored = ModelBinary.from_file_or_path(exported(synth)).get_model_dict()["learned_orders"]
    for order in stored:
        assert sum(len(points) for points in order["differences"]) <= 512
    restored = TessaroSynthesizer.import_model(exported(synth))
    assert restored._learned_orders == synth._learned_orders
    out = restored.synthesize(1000)
    for larger, smaller in ORDERS:
        assert breaking(out, larger, smaller) == 0


def test_model_file_without_orders_has_none(learned):
    synth, _ = learned
    variables = ModelBinary.from_file_or_path(exported(synth)).get_model_dict()
    del variables["learned_orders"]
    assert TessaroSynthesizer._from_dict(variables)._learned_orders == []


def _bad_kind(order):
    order["kind"] = "text"


def _bins_out_of_order(order):
    order["bins"] = [3.0, 1.0]
    order["differences"] = [[0.0, 1.0]] * 3


def _negative_difference(order):
    order["differences"][0] = [-1.0, 2.0]


def _object_in_form(order):
    order["larger_form"]["decimals"] = "2"


def _negative_step(order):
    order["larger_form"]["decimals"] = 0
    order["larger_form"]["step"] = -5


def _step_of_1e_320(order):
    # Rebuilt values on a grid of 1e-320 were infinite.
    order["larger_form"]["decimals"] = 2
    order["larger_form"]["step"] = 1e-320


def _decimals_400(order):
    # Rounded to 400 decimals, rebuilt values were NaN.
    order["smaller_form"]["decimals"] = 400


def _range_reversed(order):
    order["smaller_form"]["lowest"], order["smaller_form"]["highest"] = 10.0, -10.0


def _date_step_of_10_to_30(order):
    # A date step beyond 64-bit integers failed with OverflowError at synthesize.
    order["kind"] = "date"
    for side in ("larger_form", "smaller_form"):
        order[side].update(decimals=None, step=10**30, discrete=False)


@pytest.mark.parametrize(
    "spoil",
    [
        _bad_kind,
        _bins_out_of_order,
        _negative_difference,
        _object_in_form,
        _negative_step,
        _step_of_1e_320,
        _decimals_400,
        _range_reversed,
        _date_step_of_10_to_30,
    ],
    ids=lambda f: f.__name__,
)
def test_broken_stored_orders_are_refused(learned, spoil):
    synth, _ = learned
    variables = ModelBinary.from_file_or_path(exported(synth)).get_model_dict()
    spoil(variables["learned_orders"][0])
    with pytest.raises(ValueError):
        orders.read(variables["learned_orders"])
    with pytest.raises(ValueError):
        TessaroSynthesizer._from_dict(variables)


# -- ties and ranges -------------------------------------------------------------------------------


def _order_of(larger, smaller, lowest=(0.0, 0.0), highest=(1e6, 1e6), decimals=2, step=None):
    forms = tuple(
        {"decimals": decimals, "step": step, "lowest": lo, "highest": hi, "discrete": False}
        for lo, hi in zip(lowest, highest, strict=True)
    )
    return orders._learned_order(("total", "repair"), "number", (larger, smaller), forms)


def test_ties_of_an_order_come_back_at_the_table_share():
    rng = np.random.default_rng(0)
    smaller = rng.gamma(2.0, 50.0, 800).round(2)
    larger = np.where(rng.random(800) < 0.5, smaller, smaller + rng.gamma(2.0, 20.0, 800)).round(2)
    order = _order_of(larger, smaller)
    assert 0.45 < order["ties"] < 0.55
    # Rows as an engine gives them: never tied, a few breaking the order.
    repair = rng.gamma(2.0, 50.0, 1000).round(2)
    total = (repair + rng.normal(30.0, 20.0, 1000)).round(2)
    total[total == repair] += 0.01
    rows = pd.DataFrame({"repair": repair, "total": total})
    changed = order_keeping._kept_columns([order], rows, None)
    out = order_keeping._written(rows["total"], changed["total"])
    assert (out >= rows["repair"]).all()
    assert abs((out == rows["repair"]).mean() - order["ties"]) < 0.01
    assert changed.keys() == {"total"}


def test_rebuilt_values_of_numbers_on_a_grid_stay_on_it():
    rng = np.random.default_rng(3)
    smaller = 5.0 * rng.integers(1, 200, 800)
    larger = smaller + 5.0 * rng.integers(0, 40, 800)
    bounds = {"lowest": (5.0, 5.0), "highest": (1200.0, 995.0)}
    order = _order_of(larger, smaller, **bounds, decimals=0, step=5)
    # Rows as an engine gives them, on the grid, many breaking the order.
    repair = 5.0 * rng.integers(1, 200, 1000)
    total = 5.0 * rng.integers(1, 240, 1000)
    rows = pd.DataFrame({"repair": repair, "total": total})
    changed = order_keeping._kept_columns([order], rows, None)
    out = order_keeping._written(rows["total"], changed["total"])
    assert (out >= rows["repair"]).all()
    assert (out != rows["total"]).sum() > 100
    np.testing.assert_array_equal(out % 5, 0)


def _ks(a, b):
    a, b = np.sort(a), np.sort(b)
    grid = np.concatenate([a, b])
    return np.max(
        np.abs(
            np.searchsorted(a, grid, "right") / len(a) - np.searchsorted(b, grid, "right") / len(b)
        )
    )


@pytest.mark.parametrize("decimals, step", [(2, None), (0, 5)], ids=["cents", "fives"])
def test_a_total_above_several_parts_keeps_its_marginal(decimals, step):
    rng = np.random.default_rng(11)
    n = 3000
    scale = 1.0 if step is None else 5.0
    # A total and three parts that grow with it; one total in eight 0 (so its parts), one in
    # ten equal to its first part (the others 0 there).
    total = rng.lognormal(4.0, 1.2, n) * (rng.random(n) > 0.125)
    shares = {"a": rng.beta(2.0, 5.0, n), "b": 0.3 * rng.random(n), "c": 0.2 * rng.random(n)}
    shares["c"][rng.random(n) < 0.3] = 0.0
    tied = rng.random(n) < 0.1
    shares["a"][tied], shares["b"][tied], shares["c"][tied] = 1.0, 0.0, 0.0

    def in_form(values):
        values = np.floor(values / scale) * scale
        return values if step else values.round(2)

    total = in_form(total)
    parts = {name: in_form(total * share) for name, share in shares.items()}
    parts["a"][tied] = total[tied]
    forms = {
        name: {
            "decimals": decimals,
            "step": step,
            "lowest": float(values.min()),
            "highest": float(values.max()),
            "discrete": False,
        }
        for name, values in dict(parts, total=total).items()
    }
    learned = [
        orders._learned_order(
            ("total", name), "number", (total, parts[name]), (forms["total"], forms[name])
        )
        for name in ("a", "b", "c")
    ]
    # Rows as an engine that learned the link loosely gives them: the table's rows, their
    # totals handed out again by a noisy rank, so that many rows fall below several parts.
    noisy = np.argsort(np.argsort(total, kind="stable") + rng.normal(0.0, 0.1 * n, n))
    rows = pd.DataFrame(dict(parts, total=np.sort(total)[np.argsort(noisy)]))
    assert (rows[["a", "b", "c"]].gt(rows["total"], axis=0).sum(axis=1) >= 2).sum() > 300
    given = {"total": rng.random(n) < 0.05}
    changed = order_keeping._kept_columns(learned, rows, given)
    out = order_keeping._written(rows["total"], changed["total"])
    pd.testing.assert_series_equal(out[given["total"]], rows["total"][given["total"]])
    # Beside a given total, a part above it is lowered (and only there); no row breaks.
    kept = pd.DataFrame({"total": out})
    for name in ("a", "b", "c"):
        kept[name] = rows[name]
        if name in changed:
            kept[name] = order_keeping._written(rows[name], changed[name])
            moved = kept[name] != rows[name]
            assert (given["total"] & (rows[name] > rows["total"]))[moved].all()
    assert not kept[["a", "b", "c"]].gt(kept["total"], axis=0).any(axis=None)
    # The total's marginal stays the table's; its ties with a part at the table's share.
    assert _ks(out.to_numpy(), total) < 0.03
    assert abs(np.median(out) - np.median(total)) < 0.03 * np.median(total)
    assert abs(out.sum() / total.sum() - 1.0) < 0.02
    np.testing.assert_allclose(out % scale if step else (out * 100) % 1, 0, atol=1e-6)
    for order in learned:
        ties = float(np.mean(out == rows[order["smaller"]]))
        assert abs(ties - order["ties"]) < 0.02, order["smaller"]


class _Holder:
    def __init__(self, learned_orders):
        self._learned_orders = learned_orders


@pytest.mark.parametrize("dtype", ["int64", "float64", "uint8"])
def test_imputed_smaller_cells_stay_within_their_range(dtype):
    smaller = np.arange(20, 100, dtype=np.float64).repeat(10)
    larger = smaller + np.tile(np.arange(10, dtype=np.float64), 80)
    order = _order_of(larger, smaller, lowest=(20.0, 20.0), highest=(109.0, 99.0), decimals=0)
    # Reconstructed rows: the smaller cell imputed (its engine value 60), the larger given.
    result = pd.DataFrame({"repair": np.full(4, 60, dtype=dtype), "total": [5, 30, 50, 90]})
    result["total"] = result["total"].astype(dtype)
    given = pd.DataFrame({"repair": [np.nan] * 4, "total": [5.0, 30.0, 50.0, 90.0]})
    out = order_keeping.kept_beside_given(_Holder([order]), result.copy(), given)
    assert out["repair"].dtype == np.dtype(dtype)
    repair = out["repair"].to_numpy(dtype=np.float64)
    # Below the smallest value of the column: no value keeps both, the engine's stays.
    assert repair[0] == 60
    assert 20 <= repair[1] <= 30 and 20 <= repair[2] <= 50 and repair[3] == 60


def test_orders_strict_in_few_rows_of_a_large_table_are_learned(synth_of, config_of):
    rng = np.random.default_rng(5)
    n = 8000
    repair = np.zeros(n)
    strict = rng.choice(n, 64, replace=False)
    repair[strict] = rng.gamma(2.0, 100.0, 64).round(2)
    total = repair.copy()
    total[strict] += rng.gamma(2.0, 40.0, 64).round(2)
    df = pd.DataFrame({"repair": repair, "total": total, "age": rng.normal(40, 9, n).round()})
    synth = prepared(df, synth_of, config_of)
    found = orders.find_orders(synth, df)
    assert [(o["larger"], o["smaller"]) for o in found] == [("total", "repair")]
    assert found[0]["ties"] == pytest.approx((n - 64) / n)
