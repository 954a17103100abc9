"""Linked tables: key resolution, two-table generation and the fidelity of the three
synthesizers of linked tables.

The report prints:

- key resolution: ``--children`` child codes (default 1,000,000) over ``--parents`` generated
  parents (default 10,000) in 50 clusters, turned into parent keys by the grouped gather of
  :func:`vantelo.complex.dunmere.codes_to_keys` beside the per-row map (one
  ``np.random.choice`` per child), and the ratio (target 50x);
- on a generated schema customers -> orders -> items (``--customers`` 2,000 / 8,000 / 20,000
  rows by default; a customer's "income" drives the number of its orders and their amounts):
  for ``MultiTableSynthesizer`` (all three tables), ``TwoTableDeepSynthesizer`` and
  ``TwoTableSynthesizer`` (customers and orders), whether every foreign key resolves to a
  returned parent row, the parent count, the correlation of "income" with order amounts in the
  original and in the synthetic tables, and for ``TwoTableSynthesizer`` the KS statistic of
  orders per customer (target at most 0.1);
- two-table generation: ``TwoTableSynthesizer.synthesize`` of ``--customers`` parents (about 5
  children each) beside one child-table call per parent, and the ratio (target 20x).

Each synthesizer's line is followed by the share of distinct and of new generated parent keys
and by the row count of the children joined to the parents beside theirs (targets 100%, 100%
and equal).

- on a fleet schema aircraft -> flights (``--aircraft`` parents): children per parent and
  parent-child links of each synthesizer beside the table's; then the same flights with a
  lookup parent of 16 airlines (airlines -> flights <- aircraft), learned together.

Run: ``python bench/bench_linked_tables.py [--children N] [--parents N] [--customers N]
[--iterations N] [--seed N] [--aircraft N] [--only-fleet] [--skip-schema]``.
"""

import argparse
import logging
import os
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy.stats import ks_2samp  # noqa: E402


def per_row_keys(codes: pd.Series, catmap: dict) -> pd.Series:
    """The obvious map: one draw per child."""

    def choose_code(code):
        if code not in catmap:
            return None
        return np.random.choice(catmap[code])

    return codes.map(choose_code)


def bench_key_resolution(num_children: int, num_parents: int, seed: int) -> None:
    from vantelo.complex.dunmere import codes_to_keys

    rng = np.random.default_rng(seed)
    parent_codes = rng.integers(0, 50, num_parents)
    catmap: dict = {}
    for key, code in enumerate(parent_codes):
        catmap.setdefault(int(code), []).append(key)
    codes = pd.Series(rng.integers(0, 52, num_children))  # codes 50, 51: no parent

    start = time.perf_counter()
    keys, mask = codes_to_keys(codes, catmap)
    fast = time.perf_counter() - start
    start = time.perf_counter()
    reference = per_row_keys(codes, catmap)
    slow = time.perf_counter() - start
    assert (reference.notna().to_numpy() == mask).all()
    print(
        "key resolution, %d children over %d parents: gather %.3f s, per-row map %.3f s, "
        "ratio %.1fx" % (num_children, num_parents, fast, slow, slow / fast)
    )


def make_schema(num_customers: int, seed: int):
    """customers -> orders -> items: 1 : 4 : 10 rows; "income" drives the number of orders of a
    customer and their amounts."""
    rng = np.random.default_rng(seed)
    income = rng.lognormal(10.5, 0.4, num_customers)
    z = (np.log(income) - 10.5) / 0.4
    customers = pd.DataFrame(
        {
            "customer_id": np.arange(num_customers),
            "income": income.round(2),
            "segment": rng.choice(["a", "b", "c"], num_customers).astype(object),
        }
    )
    num_orders = 4 * num_customers
    weight = np.exp(0.6 * z)
    owner = rng.choice(num_customers, num_orders, p=weight / weight.sum())
    orders = pd.DataFrame(
        {
            "order_id": np.arange(num_orders),
            "customer_id": owner,
            "amount": (income[owner] / 1000.0 * rng.lognormal(0.0, 0.3, num_orders)).round(2),
        }
    )
    num_items = 10 * num_customers
    items = pd.DataFrame(
        {
            "order_id": rng.integers(0, num_orders, num_items),
            "quantity": rng.integers(1, 5, num_items),
        }
    )
    return customers, orders, items


def income_amount_correlation(customers: pd.DataFrame, orders: pd.DataFrame) -> float:
    joined = orders.merge(customers[["customer_id", "income"]], on="customer_id", how="inner")
    return float(np.corrcoef(joined["income"].astype(float), joined["amount"].astype(float))[0, 1])


def orders_per_customer(customers: pd.DataFrame, orders: pd.DataFrame) -> np.ndarray:
    counts = orders["customer_id"].value_counts()
    return counts.reindex(customers["customer_id"]).fillna(0).to_numpy()


def key_report(
    parents: pd.DataFrame, children: pd.DataFrame, key: str, fk: str, real: pd.DataFrame
) -> str:
    """Whether the generated parent keys are distinct and new, and whether joining the children
    to the parents keeps the children's row count (every child key on exactly one parent)."""
    keys = parents[key]
    joined = children.merge(parents[[key]], left_on=fk, right_on=key, how="inner")
    return "parent keys distinct %.1f%%, new %.1f%%, join %d of %d child rows" % (
        100.0 * keys.nunique() / max(len(keys), 1),
        100.0 * (~keys.isin(set(real[key]))).mean(),
        len(joined),
        len(children),
    )


def bench_schema(num_customers: int, iterations: int, seed: int) -> None:
    from vantelo.complex import (
        ForeignKey,
        MultiTableSynthesizer,
        TwoTableDeepSynthesizer,
        TwoTableSynthesizer,
    )
    from vantelo.metadata.factory import MetaExtractor

    customers, orders, items = make_schema(num_customers, seed)
    original = income_amount_correlation(customers, orders)
    print("income ~ order amount, original: %.3f" % original)

    metas = {
        "customers": MetaExtractor.extract(customers),
        "orders": MetaExtractor.extract(orders),
        "items": MetaExtractor.extract(items),
    }
    links = [
        ForeignKey(metas["customers"]["customer_id"], metas["orders"]["customer_id"]),
        ForeignKey(metas["orders"]["order_id"], metas["items"]["order_id"]),
    ]
    multi = MultiTableSynthesizer(metas, links)
    start = time.perf_counter()
    multi.learn({"customers": customers, "orders": orders, "items": items}, iterations)
    out = multi.synthesize(
        {"customers": num_customers, "orders": 4 * num_customers, "items": 10 * num_customers}
    )
    integrity = (
        out["orders"]["customer_id"].isin(out["customers"]["customer_id"]).all()
        and out["items"]["order_id"].isin(out["orders"]["order_id"]).all()
    )
    print(
        "MultiTableSynthesizer: %d customers, %d orders, %d items, keys resolve: %s, "
        "income ~ amount %.3f (%.0f s)\n  customers: %s\n  orders: %s"
        % (
            len(out["customers"]),
            len(out["orders"]),
            len(out["items"]),
            integrity,
            income_amount_correlation(out["customers"], out["orders"]),
            time.perf_counter() - start,
            key_report(out["customers"], out["orders"], "customer_id", "customer_id", customers),
            key_report(out["orders"], out["items"], "order_id", "order_id", orders),
        )
    )

    pair = (MetaExtractor.extract(customers), MetaExtractor.extract(orders))
    deep = TwoTableDeepSynthesizer(pair, "customer_id", ["customer_id"])
    start = time.perf_counter()
    deep.learn((customers, orders), iterations)
    df_1, df_2 = deep.synthesize((num_customers, 4 * num_customers))
    print(
        "TwoTableDeepSynthesizer: %d customers, %d orders, keys resolve: %s, "
        "income ~ amount %.3f (%.0f s)\n  %s"
        % (
            len(df_1),
            len(df_2),
            df_2["customer_id"].isin(df_1["customer_id"]).all(),
            income_amount_correlation(df_1, df_2),
            time.perf_counter() - start,
            key_report(df_1, df_2, "customer_id", "customer_id", customers),
        )
    )

    pair = (MetaExtractor.extract(customers), MetaExtractor.extract(orders))
    counted = TwoTableSynthesizer(pair, ("customer_id", "order_id"))
    start = time.perf_counter()
    counted.learn((customers, orders), num_iterations=iterations, verbose=0)
    df_1, df_2 = counted.synthesize(num_customers)
    ks = ks_2samp(orders_per_customer(customers, orders), orders_per_customer(df_1, df_2))
    print(
        "TwoTableSynthesizer: %d customers, %d orders, keys resolve: %s, orders per customer "
        "KS %.3f, income ~ amount %.3f (%.0f s)\n  %s"
        % (
            len(df_1),
            len(df_2),
            df_2["customer_id"].isin(df_1["customer_id"]).all(),
            ks.statistic,
            income_amount_correlation(df_1, df_2),
            time.perf_counter() - start,
            key_report(df_1, df_2, "customer_id", "customer_id", customers),
        )
    )

    bench_two_table_generation(counted, num_customers)


def per_parent_synthesize(synth, num_rows: int):
    """The obvious generation: one child-table call per parent."""
    first, second = synth._synthesizers
    df_1 = first.synthesize(num_rows)
    keys = df_1[synth.keys[0]]
    counts = df_1.pop("fk_count")
    parts = []
    for key, count in zip(keys, counts, strict=True):
        if pd.isna(count) or count <= 0:
            continue
        part = second.synthesize(int(count))
        part[synth.relation[synth.keys[0]]] = key
        parts.append(part)
    return df_1, pd.concat(parts, ignore_index=True)


def bench_two_table_generation(synth, num_customers: int) -> None:
    start = time.perf_counter()
    _, batched = synth.synthesize(num_customers)
    fast = time.perf_counter() - start
    start = time.perf_counter()
    _, reference = per_parent_synthesize(synth, num_customers)
    slow = time.perf_counter() - start
    print(
        "two-table generation, %d parents (%d / %d children): batched %.2f s, per parent "
        "%.2f s, ratio %.1fx"
        % (num_customers, len(batched), len(reference), fast, slow, slow / fast)
    )


def make_fleet(num_parents: int, seed: int):
    """aircraft -> flights: "seats" drives a flight's "distance" (correlation about 0.5), the
    aircraft's "maker" ties to the flight's "carrier" (Cramer's V about 0.45), about 17% of
    aircraft have no flight and the others a skewed count (about 4 on average)."""
    rng = np.random.default_rng(seed)
    seats = rng.normal(150.0, 40.0, num_parents).clip(20, 400).round()
    maker = rng.choice(["m0", "m1", "m2", "m3"], num_parents, p=[0.4, 0.3, 0.2, 0.1])
    aircraft = pd.DataFrame(
        {"aircraft_id": np.arange(num_parents), "seats": seats, "maker": maker.astype(object)}
    )
    counts = rng.negative_binomial(1.2, 0.2, num_parents)
    counts[rng.random(num_parents) < 0.04] = 0
    owner = np.repeat(np.arange(num_parents), counts)
    z = (seats[owner] - 150.0) / 40.0
    distance = (1000.0 + 300.0 * (0.6 * z + 0.8 * rng.normal(size=len(owner)))).round(1)
    tie = rng.random(len(owner)) < 0.45
    own_carrier = np.char.replace(maker[owner].astype(str), "m", "c")
    carrier = np.where(tie, own_carrier, rng.choice(["c0", "c1", "c2", "c3"], len(owner)))
    flights = pd.DataFrame(
        {
            "flight_id": np.arange(len(owner)),
            "aircraft_id": owner,
            "distance": distance,
            "carrier": carrier.astype(object),
        }
    )
    return aircraft, flights


def cramers_v(a: pd.Series, b: pd.Series) -> float:
    from scipy.stats import chi2_contingency

    table = pd.crosstab(a.astype(str), b.astype(str))
    if min(table.shape) < 2:
        return 0.0
    chi2 = chi2_contingency(table, correction=False)[0]
    return float(np.sqrt(chi2 / (table.to_numpy().sum() * (min(table.shape) - 1))))


def fleet_figures(parents: pd.DataFrame, children: pd.DataFrame) -> dict:
    joined = children.merge(parents, on="aircraft_id", how="inner")
    counts = orders_per_customer(
        parents.rename(columns={"aircraft_id": "customer_id"}),
        children.rename(columns={"aircraft_id": "customer_id"}),
    )
    corr = float(np.corrcoef(joined["seats"].astype(float), joined["distance"].astype(float))[0, 1])
    return {
        "counts": counts,
        "childless": float((counts == 0).mean()),
        "corr": corr,
        "v": cramers_v(joined["maker"], joined["carrier"]),
    }


def bench_fleet(num_parents: int, iterations: int, seed: int) -> None:
    """Children per parent and parent-child links of the three synthesizers of linked tables
    beside the table's (targets: KS <= 0.08, childless share, correlation and V within 0.02,
    0.1 and 0.1 of the table's, dtypes equal, every child key on exactly one parent row)."""
    from vantelo.complex import (
        ForeignKey,
        MultiTableSynthesizer,
        TwoTableDeepSynthesizer,
        TwoTableSynthesizer,
    )
    from vantelo.metadata.factory import MetaExtractor

    aircraft, flights = make_fleet(num_parents, seed)
    real = fleet_figures(aircraft, flights)
    print(
        "fleet, %d aircraft, %d flights: childless %.3f, seats ~ distance %.3f, "
        "maker ~ carrier V %.3f"
        % (len(aircraft), len(flights), real["childless"], real["corr"], real["v"])
    )

    def multi():
        metas = {
            "aircraft": MetaExtractor.extract(aircraft),
            "flights": MetaExtractor.extract(flights),
        }
        link = ForeignKey(metas["aircraft"]["aircraft_id"], metas["flights"]["aircraft_id"])
        synth = MultiTableSynthesizer(metas, [link])
        start = time.perf_counter()
        synth.learn({"aircraft": aircraft, "flights": flights}, iterations)
        learned = time.perf_counter() - start
        out = synth.synthesize({"aircraft": len(aircraft), "flights": len(flights)})
        return learned, out["aircraft"], out["flights"]

    def deep():
        pair = (MetaExtractor.extract(aircraft), MetaExtractor.extract(flights))
        synth = TwoTableDeepSynthesizer(pair, "aircraft_id", ["aircraft_id"])
        start = time.perf_counter()
        synth.learn((aircraft, flights), iterations)
        learned = time.perf_counter() - start
        return (learned, *synth.synthesize((len(aircraft), len(flights))))

    def counted():
        pair = (MetaExtractor.extract(aircraft), MetaExtractor.extract(flights))
        synth = TwoTableSynthesizer(pair, ("aircraft_id", "flight_id"))
        start = time.perf_counter()
        synth.learn((aircraft, flights), num_iterations=iterations, verbose=0)
        learned = time.perf_counter() - start
        return (learned, *synth.synthesize(len(aircraft)))

    for name, run in (
        ("MultiTableSynthesizer", multi),
        ("TwoTableDeepSynthesizer", deep),
        ("TwoTableSynthesizer", counted),
    ):
        start = time.perf_counter()
        learned, parents, children = run()
        generated = time.perf_counter() - start - learned
        figures = fleet_figures(parents, children)
        ks = ks_2samp(real["counts"], figures["counts"]).statistic
        dtypes = [
            "%s %s/%s" % (column, dtype, out.dtypes.get(column))
            for frame, out in ((aircraft, parents), (flights, children))
            for column, dtype in frame.dtypes.items()
            if str(out.dtypes.get(column)) != str(dtype)
        ]
        joined = children.merge(parents[["aircraft_id"]], on="aircraft_id", how="inner")
        one_parent = parents["aircraft_id"].is_unique and len(joined) == len(children)
        print(
            "  %s: learn %.1f s, generate %.1f s, %d / %d rows, children per parent KS %.3f, "
            "childless %.3f (table %.3f), seats ~ distance %.3f (%.3f), maker ~ carrier V %.3f "
            "(%.3f), dtypes equal %s, every child key on one parent %s"
            % (
                name,
                learned,
                generated,
                len(parents),
                len(children),
                ks,
                figures["childless"],
                real["childless"],
                figures["corr"],
                real["corr"],
                figures["v"],
                real["v"],
                "yes" if not dtypes else "no (" + ", ".join(dtypes) + ")",
                one_parent,
            )
        )


def bench_lookup_schema(num_parents: int, iterations: int, seed: int) -> None:
    """airlines (a lookup of 16 carriers, every column with more categories than the square
    root of its rows) -> flights <- aircraft, learned by the multi-table synthesizer: times,
    flights kept, children per aircraft, dtypes and keys beside the table's."""
    from vantelo.complex import ForeignKey, MultiTableSynthesizer
    from vantelo.metadata.factory import MetaExtractor

    aircraft, flights = make_fleet(num_parents, seed)
    rng = np.random.default_rng(seed + 1)
    carriers = ["C%02d" % i for i in range(16)]
    airlines = pd.DataFrame(
        {"carrier_code": carriers, "airline": ["Airline %s" % c for c in carriers]}
    )
    flights = flights.assign(carrier_code=rng.choice(carriers, len(flights)).astype(object))
    tables = {"airlines": airlines, "aircraft": aircraft, "flights": flights}
    metas = {name: MetaExtractor.extract(df) for name, df in tables.items()}
    links = [
        ForeignKey(metas["airlines"]["carrier_code"], metas["flights"]["carrier_code"]),
        ForeignKey(metas["aircraft"]["aircraft_id"], metas["flights"]["aircraft_id"]),
    ]
    synth = MultiTableSynthesizer(metas, links)
    start = time.perf_counter()
    synth.learn(tables, iterations)
    learned = time.perf_counter() - start
    start = time.perf_counter()
    out = synth.synthesize({name: len(df) for name, df in tables.items()})
    generated = time.perf_counter() - start
    children = out["flights"]
    on_one = all(
        out[parent][key].is_unique and children[key].isin(out[parent][key]).all()
        for parent, key in (("airlines", "carrier_code"), ("aircraft", "aircraft_id"))
    )
    real = fleet_figures(aircraft, flights)
    counts = orders_per_customer(
        out["aircraft"].rename(columns={"aircraft_id": "customer_id"}),
        children.rename(columns={"aircraft_id": "customer_id"}),
    )
    dtypes = [
        "%s.%s %s/%s" % (name, column, dtype, out[name].dtypes.get(column))
        for name, df in tables.items()
        for column, dtype in df.dtypes.items()
        if str(out[name].dtypes.get(column)) != str(dtype)
    ]
    print(
        "lookup schema, airlines %d -> flights %d <- aircraft %d (MultiTableSynthesizer): "
        "learn %.1f s, generate %.1f s, flights kept %d of %d, children per aircraft KS %.3f, "
        "childless %.3f (table %.3f), dtypes equal %s, every child key on one parent %s"
        % (
            len(airlines),
            len(flights),
            len(aircraft),
            learned,
            generated,
            len(children),
            len(flights),
            ks_2samp(real["counts"], counts).statistic,
            float((counts == 0).mean()),
            real["childless"],
            "yes" if not dtypes else "no (" + ", ".join(dtypes) + ")",
            on_one,
        )
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--children", type=int, default=1_000_000)
    parser.add_argument("--parents", type=int, default=10_000)
    parser.add_argument("--customers", type=int, default=2_000)
    parser.add_argument("--iterations", type=int, default=500)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--skip-schema", action="store_true")
    parser.add_argument("--aircraft", type=int, default=1_500)
    parser.add_argument("--only-fleet", action="store_true")
    args = parser.parse_args()
    logging.basicConfig(level=logging.WARNING)
    np.random.seed(args.seed)
    bench_fleet(args.aircraft, args.iterations, args.seed)
    bench_lookup_schema(args.aircraft, args.iterations, args.seed)
    if args.only_fleet:
        return
    bench_key_resolution(args.children, args.parents, args.seed)
    if not args.skip_schema:
        bench_schema(args.customers, args.iterations, args.seed)


if __name__ == "__main__":
    main()
