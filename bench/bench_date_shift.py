"""How much the date-shift and rounding masks give away, measured on their output.

Date shift, order kept over the whole column (no entity), on regular tables whose spacing an
attacker knows:

- one row a day over four years, default bounds (0..5 days);
- 200 weekly dates, default bounds;
- 400 daily dates, bounds -3..3;
- 600 times twelve hours apart, default bounds.

The attacker reads the masked dates less the known spacing: every difference between two
shifts shows, so shifts spread over r days leave the first date (and with it every date)
(number of possible shifts - r) candidates. For each table: the mean number of candidates,
the share of runs in which every date is recovered exactly (one candidate), and whether the
order of every pair of dates is kept, beside the same figures for shifts drawn row by row
(``maintain_order=False``), and the ratio of the candidates.

Rounding (20 quantile bins unless named): the labels of a salary column whose top earner has
251234.5, of a column with one outlier of 1234567.0, of 21 rows, of speeds of many rows at
round figures (10 bins), and of costs that are mostly zero, with the number of label edges
that equal a row's exact value and the number of bins learned.

Run: ``python bench/bench_date_shift.py [--runs N]`` (N transforms per date case, default
200).
"""

from __future__ import annotations

import argparse
import logging
import re

import numpy as np
import pandas as pd

from vantelo.privacy.masking import DateShiftMask, RoundingMask

DAY = pd.Timedelta(days=1)


def date_cases() -> list[tuple[str, pd.Series, int, int]]:
    return [
        ("one row a day over four years, 0..5", _regular(4 * 365 + 1, "D"), 5, 0),
        ("200 weekly dates, 0..5", _regular(200, "7D"), 5, 0),
        ("400 daily dates, -3..3", _regular(400, "D"), 3, 3),
        ("600 times 12 hours apart, 0..5", _regular(600, "12h"), 5, 0),
    ]


def _regular(periods: int, freq: str) -> pd.Series:
    return pd.Series(pd.date_range("2019-01-01", periods=periods, freq=freq))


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


def attack_figures(
    values: pd.Series, upper: int, lower: int, runs: int, maintain_order: bool
) -> dict[str, float]:
    """The spacing attack on ``runs`` masked copies of the regular ``values``."""
    possible = upper + lower + 1
    step = values.iloc[1] - values.iloc[0]
    spacing = step * np.arange(len(values))
    candidates, recovered, kept = [], 0, True
    mask = DateShiftMask("d", upper_bound=upper, lower_bound=lower, maintain_order=maintain_order)
    for _ in range(runs):
        frame = pd.DataFrame({"d": values.copy()})
        mask.transform(frame)
        masked = frame["d"]
        first = masked - spacing  # the first date plus each row's shift
        spread = (first.max() - first.min()) // DAY
        candidates.append(possible - spread)
        if possible - spread == 1:
            guess = first.max() - upper * DAY + spacing
            recovered += bool((guess == values).all())
        kept = kept and order_kept(values.to_numpy(), masked.to_numpy())
    return {
        "candidates": float(np.mean(candidates)),
        "possible": possible,
        "recovered": recovered / runs,
        "kept": kept,
    }


_LABEL = re.compile(r"^\((.+), (.+)[\])]$")


def label_edges(labels: pd.Series) -> set[float]:
    """The distinct numbers the labels print."""
    edges = set()
    for label in labels.unique():
        match = _LABEL.match(label)
        if match:
            edges.update(float(part) for part in match.groups())
    return edges


def rounding_cases() -> list[tuple[str, pd.Series, int]]:
    rng = np.random.default_rng(11)
    salaries = np.round(rng.lognormal(np.log(52_000), 0.45, 999), 2)
    salaries = np.append(np.minimum(salaries, 240_000.0), 251_234.5)
    outlier = np.append(np.round(rng.normal(50_000, 9_000, 999), 3), 1_234_567.0)
    small = np.round(rng.normal(48_000, 12_000, 21), 2)
    speeds = np.concatenate([np.arange(50, 251), np.repeat([100, 120, 130, 140], 300)])
    costs = np.concatenate([np.zeros(9_790), np.linspace(36, 7_043_545, 210).round()])
    return [
        ("top earner 251234.5 (1,000 rows)", pd.Series(salaries), 20),
        ("one outlier 1234567.0 (1,000 rows)", pd.Series(outlier), 20),
        ("21 rows, 20 bins", pd.Series(small), 20),
        ("speeds, many rows at round figures (1,401 rows, 10 bins)", pd.Series(speeds), 10),
        ("costs, 97.9% zero (10,000 rows)", pd.Series(costs), 20),
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=200)
    args = parser.parse_args()
    logging.disable(logging.WARNING)  # the rounding mask's note on fewer bins

    print("date shift, order kept over the column, the spacing attack (%d runs)" % args.runs)
    for title, values, upper, lower in date_cases():
        kept = attack_figures(values, upper, lower, args.runs, maintain_order=True)
        rows = attack_figures(values, upper, lower, args.runs, maintain_order=False)
        print("  %s" % title)
        for name, f in (("order kept", kept), ("row by row", rows)):
            print(
                "    %-10s candidates per date %.2f of %d, every date recovered in %.1f%% of "
                "runs, order kept: %s"
                % (
                    name,
                    f["candidates"],
                    f["possible"],
                    100 * f["recovered"],
                    "yes" if f["kept"] else "no",
                )
            )
        print(
            "    candidates, order kept / row by row: %.2f"
            % (kept["candidates"] / rows["candidates"])
        )

    print("rounding")
    for title, values, bins in rounding_cases():
        frame = pd.DataFrame({"x": values})
        mask = RoundingMask("x", bins).fit(frame)
        labels = mask.transform(frame.copy())["x"]
        order = sorted(labels.unique(), key=lambda s: float(_LABEL.match(s).group(2)))
        edges = label_edges(labels)
        rows = set(values.tolist())
        hits = sum(1 for e in edges if e in rows)
        print("  %s" % title)
        print("    lowest label %s, top label %s" % (order[0], order[-1]))
        if len(order) <= 3 or len(values) < 50:
            print("    labels: %s" % ", ".join(order))
        print(
            "    distinct label edges equal to a row value: %d of %d; bins learned %d of %d"
            % (hits, len(edges), len(mask.bins) - 1, bins)
        )


if __name__ == "__main__":
    main()
