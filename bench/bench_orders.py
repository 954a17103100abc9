"""Orders between numeric columns: how often generated rows break an order the table keeps.

Two generated tables, each with orders that hold in every row of the table:

- ``costs``: ``total = repair + other`` (two-decimal amounts; ``other`` is 0 in a quarter of
  the rows, ``repair`` missing in 5%), so ``total >= repair`` and ``total >= other``; and an
  integer pair ``items >= returned`` (nullable ``Int64``, 8% missing);
- ``dates``: a chain ``ordered <= shipped <= delivered`` of dates at midnight (a third shipped
  the same day, ``delivered`` missing in 10%), and a category that shifts the delays.

Each table is learned by ``TessaroSynthesizer`` (``--iterations`` steps), as many rows are
generated, and the report gives, for each order: the share of rows with both cells present
that break it in the table, in the engine's own rows (the learned orders set aside) and in
the same rows with the orders kept, as the synthesizer returns them; then the
marginals (mean and quantiles) of the columns an order may change, and of the differences of
each pair, beside the table's. Dates are given in days after the table's first date.

Run: ``python bench/bench_orders.py [--rows N] [--iterations N] [--seed N] [--json out.json]
[--compare before.json]``. The script also runs on code without learned orders (only the
engine's rows are measured then); ``--compare`` prints the figures of such a run beside these.
"""

import argparse
import json
import os
import sys
from typing import Any, Dict, List, Tuple

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

QUANTILES = (0.05, 0.25, 0.5, 0.75, 0.95)
ORDERS: Dict[str, List[Tuple[str, str]]] = {
    "costs": [("total", "repair"), ("total", "other"), ("items", "returned")],
    "dates": [("shipped", "ordered"), ("delivered", "shipped"), ("delivered", "ordered")],
}


def costs_table(n: int, seed: int) -> pd.DataFrame:
    """``total = repair + other`` and ``items >= returned`` (see the module description)."""
    rng = np.random.default_rng(seed)
    kind = rng.choice(["car", "van", "truck"], n, p=[0.6, 0.3, 0.1])
    scale = np.select([kind == "car", kind == "van"], [1.0, 1.6], 3.0)
    repair = (rng.lognormal(5.0, 0.7, n) * scale).round(2)
    other = np.where(rng.random(n) < 0.25, 0.0, rng.gamma(2.0, 40.0, n)).round(2)
    total = (repair + other).round(2)
    repair[rng.random(n) < 0.05] = np.nan
    items = rng.integers(1, 40, n)
    returned = np.minimum(rng.poisson(items * 0.15), items)
    items_array = pd.array(items, dtype="Int64")
    items_array[rng.random(n) < 0.08] = pd.NA
    return pd.DataFrame(
        {
            "kind": kind,
            "repair": repair,
            "other": other,
            "total": total,
            "items": items_array,
            "returned": pd.array(returned, dtype="Int64"),
        }
    )


def dates_table(n: int, seed: int) -> pd.DataFrame:
    """The chain ``ordered <= shipped <= delivered`` (see the module description)."""
    rng = np.random.default_rng(seed)
    service = rng.choice(["standard", "express", "freight"], n, p=[0.6, 0.3, 0.1])
    ordered = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 3 * 365, n), unit="D")
    prepare = np.where(rng.random(n) < 0.33, 0, rng.geometric(0.3, n))
    travel = np.select(
        [service == "express", service == "standard"],
        [rng.integers(0, 3, n), rng.integers(1, 8, n)],
        rng.integers(5, 30, n),
    )
    shipped = ordered + pd.to_timedelta(prepare, unit="D")
    delivered = pd.Series(shipped + pd.to_timedelta(travel, unit="D"))
    delivered[rng.random(n) < 0.1] = pd.NaT
    return pd.DataFrame(
        {"service": service, "ordered": ordered, "shipped": shipped, "delivered": delivered}
    )


def _numbers(sr: pd.Series, origin: Any) -> np.ndarray:
    """Present values as floats (dates: days after ``origin``)."""
    sr = sr.dropna()
    if sr.dtype.kind == "M":
        return ((sr - origin) / pd.Timedelta(days=1)).to_numpy(dtype=np.float64)
    return sr.to_numpy(dtype=np.float64)


def _broken(df: pd.DataFrame, larger: str, smaller: str) -> float:
    both = df[larger].notna() & df[smaller].notna()
    if not both.any():
        return float("nan")
    return float((df.loc[both, larger] < df.loc[both, smaller]).mean())


def _marginal(values: np.ndarray) -> Dict[str, float]:
    if not len(values):
        return {}
    figures = {"mean": float(values.mean())}
    for q in QUANTILES:
        figures["q%02d" % int(q * 100)] = float(np.quantile(values, q))
    return figures


def _figures(df: pd.DataFrame, orders: List[Tuple[str, str]], origin: Any) -> Dict[str, Any]:
    """Break shares, marginals of the larger columns and of the differences, dtypes."""
    larger = list(dict.fromkeys(pair[0] for pair in orders))
    result: Dict[str, Any] = {
        "broken": {"%s >= %s" % pair: _broken(df, *pair) for pair in orders},
        "marginals": {name: _marginal(_numbers(df[name], origin)) for name in larger},
        "differences": {},
        "missing": {name: float(df[name].isna().mean()) for name in df.columns},
        "dtypes": {name: str(df[name].dtype) for name in df.columns},
    }
    for high, low in orders:
        both = df[high].notna() & df[low].notna()
        gaps = _numbers(df.loc[both, high], origin) - _numbers(df.loc[both, low], origin)
        result["differences"]["%s - %s" % (high, low)] = _marginal(gaps)
    return result


def run_table(name: str, df: pd.DataFrame, iterations: int, seed: int) -> Dict[str, Any]:
    import tensorflow as tf

    from vantelo import MetaExtractor, TessaroSynthesizer

    np.random.seed(seed)
    tf.random.set_seed(seed)
    origin = df["ordered"].min() if "ordered" in df.columns else None
    synth = TessaroSynthesizer(df_meta=MetaExtractor.extract(df))
    synth.learn(df, num_iterations=iterations, verbose=0)
    learned = list(getattr(synth, "_learned_orders", None) or [])
    report: Dict[str, Any] = {
        "learned": ["%s >= %s" % (o["larger"], o["smaller"]) for o in learned],
        "table": _figures(df, ORDERS[name], origin),
    }
    # The same generated rows, as the engine gives them and with the orders kept.
    synth._learned_orders = []
    engine_rows = synth.synthesize(len(df))
    report["engine"] = _figures(engine_rows, ORDERS[name], origin)
    if learned:
        from vantelo.complex._tessaro import orders

        synth._learned_orders = learned
        kept_rows = orders.kept(synth, engine_rows.copy(deep=True))
        report["kept"] = _figures(kept_rows, ORDERS[name], origin)
    return report


def _print_table(name: str, runs: Dict[str, Dict[str, Any]]) -> None:
    """Print the figures of the runs (label -> report of the table) side by side."""
    columns: List[Tuple[str, Dict[str, Any]]] = []
    first = next(iter(runs.values()))
    columns.append(("table", first["table"]))
    for label, report in runs.items():
        columns.append(("%s engine" % label, report["engine"]))
        if "kept" in report:
            columns.append(("%s kept" % label, report["kept"]))
    print("\n== %s: learned orders %s" % (name, list(runs.values())[-1].get("learned")))
    header = "%-34s" % "" + "".join("%16s" % label for label, _ in columns)
    print(header)
    for section in ("broken", "marginals", "differences"):
        print("-- %s" % ("rows breaking the order" if section == "broken" else section))
        for key, value in first["table"][section].items():
            if section == "broken":
                print(
                    "%-34s" % key
                    + "".join("%15.3f%%" % (100 * c[section].get(key, np.nan)) for _, c in columns)
                )
                continue
            for stat in value:
                line = "%-34s" % ("%s %s" % (key, stat))
                for _, c in columns:
                    line += "%16.2f" % c[section].get(key, {}).get(stat, np.nan)
                print(line)
    dtypes_ok = all(c["dtypes"] == first["table"]["dtypes"] for _, c in columns if "dtypes" in c)
    print("-- dtypes as the table's in every run: %s" % dtypes_ok)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--iterations", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--json", default=None)
    parser.add_argument("--compare", default=None, help="the JSON of an earlier run")
    args = parser.parse_args()
    tables = {
        "costs": costs_table(args.rows, args.seed),
        "dates": dates_table(args.rows, args.seed),
    }
    reports = {name: run_table(name, df, args.iterations, args.seed) for name, df in tables.items()}
    earlier = None
    if args.compare:
        with open(args.compare) as fp:
            earlier = json.load(fp)
    for name, report in reports.items():
        runs = {"now": report}
        if earlier is not None and name in earlier:
            runs = {"before": earlier[name], "now": report}
        _print_table(name, runs)
    if args.json:
        with open(args.json, "w") as fp:
            json.dump(reports, fp, indent=1)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
