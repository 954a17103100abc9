"""Time the native date conversions against pandas on 1,000,000 values.

For each format, a column of random instants (1990 to 2030, one in 97 missing) is written as
text with ``Series.dt.strftime`` and with the kernel, and read back with
``pd.to_datetime(format=..., errors=...)`` and with the kernel; the results must be equal.
Prints the best of a few runs and the ratios.

Usage: python bench/bench_date_transform.py [n] [repeat]
"""

import sys
import timeit

import numpy as np
import pandas as pd

from vantelo.transformer.child.date import strftime, to_datetime

FORMATS = (
    "%Y-%m-%d %H:%M:%S",  # the format of date-time columns; pandas' ISO parser reads it
    "%Y-%m-%d",  # ISO, dates only
    "%d/%m/%Y",
    "%m/%d/%y %H:%M",
    "%d/%b/%Y %H:%M:%S.%f",
)


def make_column(n: int, seed: int = 0) -> pd.Series:
    rng = np.random.default_rng(seed)
    ns = rng.integers(pd.Timestamp("1990-01-01").value, pd.Timestamp("2030-01-01").value, n)
    ns[::97] = np.iinfo(np.int64).min
    return pd.Series(ns.view("M8[ns]"), name="when")


def best(statement, repeat: int) -> float:
    return min(timeit.repeat(statement, number=1, repeat=repeat))


def main(n: int = 1_000_000, repeat: int = 3) -> None:
    dates = make_column(n)
    print(f"{n:,} values, best of {repeat} runs (seconds)")
    print(f"{'format':24} {'op':12} {'pandas':>8} {'native':>8} {'ratio':>7}")
    for date_format in FORMATS:
        texts = dates.dt.strftime(date_format)
        assert strftime(dates, date_format).equals(texts)
        # Reading back a written column loses what the format does not write.
        expected = pd.to_datetime(texts, format=date_format, errors="coerce")
        assert to_datetime(texts, date_format, errors="coerce").equals(expected)
        assert to_datetime(texts, date_format, errors="raise").equals(expected)
        timings = {
            "strftime": (
                best(lambda f=date_format: dates.dt.strftime(f), repeat),
                best(lambda f=date_format: strftime(dates, f), repeat),
            ),
            "to_datetime": (
                best(
                    lambda t=texts, f=date_format: pd.to_datetime(t, format=f, errors="coerce"),
                    repeat,
                ),
                best(lambda t=texts, f=date_format: to_datetime(t, f, errors="coerce"), repeat),
            ),
        }
        for op, (reference, native) in timings.items():
            print(
                f"{date_format:24} {op:12} {reference:8.3f} {native:8.3f} "
                f"{reference / native:6.1f}x"
            )


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:]]
    main(*args)
