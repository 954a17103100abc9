"""How much the date-shift and rounding masks give away, measured on their output.

Date shift, order kept over the whole column (no entity):

- 365 daily dates with the default bounds (0..5 days);
- 10,000 random times in one year with the default bounds;
- the same 10,000 times with bounds -30..30;
- 600 weekly dates with the default bounds (gaps wide enough to draw every shift afresh).

For each: the largest share of rows that one shift value holds against the bound
2 / (number of possible shifts) + 0.05, the number of distinct shifts, whether the order of
every pair of dates is kept (earlier stays strictly earlier, equal stays equal), and how
recoverable the shifts are: the share of rows (in date order) whose shift equals the previous
row's. Where every gap is under two days the order forces the shifts never to decrease, so at
most (number of possible shifts - 1) rows can differ from the row before; that floor is
printed as well.

Rounding (20 quantile bins): the labels of a salary column whose top earner has 251234.5, of a
column with one outlier of 1234567.0, and of 21 rows, with the number of label edges that equal
a row's exact value.

Run: ``python bench/bench_date_shift.py [--runs N]`` (N transforms per date case, default 5;
the figures are the worst over the runs).
"""

from __future__ import annotations

import argparse
import re

import numpy as np
import pandas as pd

from vantelo.privacy.masking import DateShiftMask, RoundingMask

DAY = pd.Timedelta(days=1)


def date_cases() -> list[tuple[str, pd.Series, int, int]]:
    rng = np.random.default_rng(7)
    daily = pd.Series(pd.date_range("2021-01-01", periods=365, freq="D"))
    seconds = rng.integers(0, 365 * 86_400, 10_000)
    times = pd.Series(pd.Timestamp("2021-01-01") + pd.to_timedelta(seconds, unit="s"))
    weekly = pd.Series(pd.date_range("2020-01-01", periods=600, freq="7D"))
    return [
        ("365 daily dates, 0..5", daily, 5, 0),
        ("10,000 times in a year, 0..5", times, 5, 0),
        ("10,000 times in a year, -30..30", times, 30, 30),
        ("600 weekly dates, 0..5", weekly, 5, 0),
    ]


def order_kept(before: np.ndarray, after: np.ndarray) -> bool:
    """Every pair: earlier stays strictly earlier, equal stays equal."""
    order = np.argsort(before, kind="stable")
    b, a = before[order], after[order]
    gaps_before, gaps_after = np.diff(b), np.diff(a)
    zero = np.timedelta64(0)
    return bool(
        ((gaps_before > zero) == (gaps_after > zero)).all()
        and ((gaps_before == zero) == (gaps_after == zero)).all()
    )


def date_figures(values: pd.Series, upper: int, lower: int, runs: int) -> dict[str, float]:
    possible = upper + lower + 1
    worst = {"share": 0.0, "distinct": np.inf, "kept": True, "same_as_previous": 0.0}
    for _ in range(runs):
        frame = pd.DataFrame({"d": values.copy()})
        DateShiftMask("d", upper_bound=upper, lower_bound=lower).transform(frame)
        before, after = values.to_numpy(), frame["d"].to_numpy()
        shifts = ((after - before) // np.timedelta64(1, "D")).astype(np.int64)
        _, counts = np.unique(shifts, return_counts=True)
        in_order = shifts[np.argsort(before, kind="stable")]
        worst["share"] = max(worst["share"], counts.max() / len(shifts))
        worst["distinct"] = min(worst["distinct"], len(counts))
        worst["kept"] = worst["kept"] and order_kept(before, after)
        same = float((in_order[1:] == in_order[:-1]).mean())
        worst["same_as_previous"] = max(worst["same_as_previous"], same)
    gaps = np.diff(np.sort(values.to_numpy()))
    forced = bool((gaps < np.timedelta64(2, "D")).all())
    worst["floor"] = 1 - (possible - 1) / (len(values) - 1) if forced else 0.0
    worst["bound"] = 2 / possible + 0.05
    return worst


_LABEL = re.compile(r"^\((.+), (.+)[\])]$")


def label_edges(labels: pd.Series) -> set[float]:
    """The distinct numbers the labels print."""
    edges = set()
    for label in labels.unique():
        match = _LABEL.match(label)
        if match:
            edges.update(float(part) for part in match.groups())
    return edges


def rounding_cases() -> list[tuple[str, pd.Series]]:
    rng = np.random.default_rng(11)
    salaries = np.round(rng.lognormal(np.log(52_000), 0.45, 999), 2)
    salaries = np.append(np.minimum(salaries, 240_000.0), 251_234.5)
    outlier = np.append(np.round(rng.normal(50_000, 9_000, 999), 3), 1_234_567.0)
    small = np.round(rng.normal(48_000, 12_000, 21), 2)
    return [
        ("top earner 251234.5 (1,000 rows)", pd.Series(salaries)),
        ("one outlier 1234567.0 (1,000 rows)", pd.Series(outlier)),
        ("21 rows, 20 bins", pd.Series(small)),
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    print("date shift, order kept over the column (worst of %d runs)" % args.runs)
    for title, values, upper, lower in date_cases():
        f = date_figures(values, upper, lower, args.runs)
        print("  %s" % title)
        print(
            "    largest share of one shift %.4f (bound %.4f: %s), distinct shifts %d"
            % (f["share"], f["bound"], "ok" if f["share"] <= f["bound"] else "OVER", f["distinct"])
        )
        print(
            "    order of every pair kept: %s; same shift as the previous row %.4f"
            " (floor the order forces %.4f)"
            % ("yes" if f["kept"] else "NO", f["same_as_previous"], f["floor"])
        )

    print("rounding, 20 quantile bins")
    for title, values in rounding_cases():
        frame = pd.DataFrame({"x": values})
        mask = RoundingMask("x").fit(frame)
        labels = mask.transform(frame.copy())["x"]
        order = sorted(labels.unique(), key=lambda s: float(_LABEL.match(s).group(2)))
        edges = label_edges(labels)
        rows = set(values.tolist())
        hits = sum(1 for e in edges if e in rows)
        print("  %s" % title)
        print("    lowest label %s, top label %s" % (order[0], order[-1]))
        if len(values) < 50:
            print("    labels: %s" % ", ".join(order))
        print("    distinct label edges equal to a row value: %d of %d" % (hits, len(edges)))


if __name__ == "__main__":
    main()
