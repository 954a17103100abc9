"""Time interval parsing on hostile texts and measure how often ordering rules augment.

Part 1 times ``parse_date_interval`` over a table of date formats (separated and compact) and
``parse_float_interval`` over numeric texts: a valid interval, typos near the end and long
garbage of a few hundred characters. Every case runs in a child process (so a case that would
run for minutes is cut at ``--cap`` seconds and shown as such); the worst time per format is
printed, and the script says whether every case stayed under 10 ms.

Part 2 asks ordering rules over functions (sums, differences, products) and columns with float
thresholds for their augmentation callable and calls it 200 times, held and inverted; a call
succeeds when it returns a value of the column's kind (an integer for an integer column) for
which ``filter`` keeps the row (held) or drops it (inverted). It prints the share of successes.

Run: ``python bench/bench_rule_parsing.py [--cap SECONDS]``.
"""

import argparse
import multiprocessing as mp
import time
from typing import Any, Callable, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo.metadata.rules.comparator import GreaterThan, LowerThan
from vantelo.metadata.rules.function import Operation
from vantelo.metadata.rules.node import Column, Value
from vantelo.metadata.rules.parse import parse_date_interval, parse_float_interval

DATE_FORMATS = [
    "%Y-%m-%d",
    "%Y-%m-%d %H:%M:%S",
    "%d.%m.%Y",
    "%Y%m%d",
    "%Y%m%d%H%M",
    "%Y%m%d%H%M%S",
    "%Y%m%d%H%M%S%f",
    "%H%M%S",
]

LOW, HIGH = pd.Timestamp("2020-01-02 03:04:05"), pd.Timestamp("2021-11-12 13:14:15")


def date_texts(fmt: str) -> List[Tuple[str, str]]:
    low, high = LOW.strftime(fmt), HIGH.strftime(fmt)
    digits = "".join(ch for ch in high if ch.isdigit())
    rng = np.random.default_rng(7)
    garbage = "".join(rng.choice(list("0123456789,[]() .-:x"), 300))
    return [
        ("valid", f"[{low}, {high})"),
        ("typo at end", f"[{low}, {high[:-1]}x)"),
        ("bracket typo", f"[{low}, {high}x"),
        ("long digit runs", f"[{'0' * 150}, {'0' * 150}x"),
        ("digits, typo", f"[{digits * 3}, {digits * 3}x"),
        ("garbage 300", "[" + garbage),
        ("commas 300", "[" + (digits[:4] + ",") * 60 + "x"),
    ]


def float_texts() -> List[Tuple[str, str]]:
    rng = np.random.default_rng(8)
    garbage = "".join(rng.choice(list("0123456789.,[]() e-x"), 300))
    return [
        ("valid", "[0.0, 50.0)"),
        ("typo at end", "[0.0, 50.0x"),
        ("dots and commas 160", "[" + "1.1," * 40 + "x"),
        ("dots and commas 320", "[" + "1.1," * 80 + "x"),
        ("dots 300", "[" + "." * 300),
        ("brackets 300", "[" + "1.[,]" * 60 + "x"),
        ("garbage 300", "[" + garbage),
    ]


def _worst_time(call: Callable[[], Any], conn: Any) -> None:
    worst, spent = 0.0, 0.0
    for _ in range(5):
        start = time.perf_counter()
        try:
            call()
        except (ValueError, TypeError):
            pass
        elapsed = time.perf_counter() - start
        worst, spent = max(worst, elapsed), spent + elapsed
        if spent > 1.0:
            break
    conn.send(worst)


def _parse_date(fmt: str, text: str) -> Callable[[], Any]:
    return lambda: parse_date_interval("c", text, fmt)


def _parse_float(text: str) -> Callable[[], Any]:
    return lambda: parse_float_interval("c", text)


def timed(call: Callable[[], Any], cap: float) -> Optional[float]:
    """The worst time of a few calls in a child process; None when cut at ``cap`` seconds."""
    ctx = mp.get_context("fork")
    receiver, sender = ctx.Pipe(duplex=False)
    child = ctx.Process(target=_worst_time, args=(call, sender))
    child.start()
    got = receiver.poll(cap)
    result = receiver.recv() if got else None
    if child.is_alive():
        child.terminate()
    child.join()
    return result


def show(seconds: Optional[float], cap: float) -> str:
    return f">{cap:.0f} s (cut)" if seconds is None else f"{seconds * 1000:9.3f} ms"


def bench_parsing(cap: float) -> None:
    print("== interval parsing: worst time per case (and per format) ==")
    for fmt in DATE_FORMATS:  # warm pandas' parser up before the children fork
        parse_date_interval("c", date_texts(fmt)[0][1], fmt)
    parse_float_interval("c", "[0.0, 1.0)")
    everything_fast = True
    tables = [(fmt, date_texts(fmt), lambda t, f=fmt: _parse_date(f, t)) for fmt in DATE_FORMATS]
    tables.append(("float", float_texts(), _parse_float))
    for fmt, texts, make in tables:
        worst: Optional[float] = 0.0
        for label, text in texts:
            seconds = timed(make(text), cap)
            print(f"  {fmt:<16} {label:<20} len {len(text):>3}  {show(seconds, cap)}")
            if seconds is None or worst is None:
                worst = None
            else:
                worst = max(worst, seconds)
        everything_fast = everything_fast and worst is not None and worst < 0.010
        print(f"  {fmt:<16} WORST {show(worst, cap)}")
    print(f"every case under 10 ms: {everything_fast}")


def op(name: str, arguments: list) -> Operation:
    return Operation.from_func_name(name, arguments)


X = Column("x")
RULES = [
    ("Sum(4, x, 2) > 0.5", GreaterThan(op("SUM", [Value(4), X, Value(2)]), Value(0.5)), float),
    ("Mul(x, 3) < 0.1", LowerThan(op("MUL", [X, Value(3)]), Value(0.1)), float),
    ("Sub(x, 0.3) > 0.1", GreaterThan(op("SUB", [X, Value(0.3)]), Value(0.1)), float),
    (
        "Sub(1, x) <= -0.25",
        LowerThan(op("SUB", [Value(1), X]), Value(-0.25), inclusive=True),
        float,
    ),
    ("Div(x, 4) >= 0.3", GreaterThan(op("DIV", [X, Value(4)]), Value(0.3), inclusive=True), float),
    ("0.7 > Sum(x, 0.1)", GreaterThan(Value(0.7), op("SUM", [X, Value(0.1)])), float),
    ("Sum(x, 2) > 0.5 int", GreaterThan(op("SUM", [X, Value(2)]), Value(0.5)), int),
    ("Mul(x, 3) < 0.1 int", LowerThan(op("MUL", [X, Value(3)]), Value(0.1)), int),
    (
        "Sub(x, 1) >= 2.5 int",
        GreaterThan(op("SUB", [X, Value(1)]), Value(2.5), inclusive=True),
        int,
    ),
    ("x > 0.5 int", GreaterThan(X, Value(0.5)), int),
    ("x < -2.5 int", LowerThan(X, Value(-2.5)), int),
]


def share(rule: Any, kind: type, inverse: bool, calls: int = 200) -> float:
    """The share of ``calls`` augmentation calls whose value makes the rule hold (or fail)."""
    frame = pd.DataFrame({"x": pd.Series([7 if kind is int else 1.5], dtype=kind)})
    row = frame.iloc[0]
    funcs = rule.get_augment_func(inverse=inverse) or {}
    if "x" not in funcs:
        return 0.0
    good = 0
    for _ in range(calls):
        try:
            value = funcs["x"](row)
        except (ValueError, TypeError):
            continue
        if kind is int and not isinstance(value, (int, np.integer)):
            continue
        kept = len(rule.filter(pd.DataFrame({"x": pd.Series([value], dtype=kind)})))
        good += kept == (0 if inverse else 1)
    return good / calls


def bench_augmentation() -> None:
    print("== ordering augmentation: share of 200 calls that succeed ==")
    np.random.seed(0)
    for label, rule, kind in RULES:
        held, failed = share(rule, kind, False), share(rule, kind, True)
        print(f"  {label:<22} column {kind.__name__:<5} held {held:6.1%}  inverted {failed:6.1%}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cap", type=float, default=20.0, help="seconds before a case is cut")
    args = parser.parse_args()
    bench_parsing(args.cap)
    bench_augmentation()


if __name__ == "__main__":
    main()
