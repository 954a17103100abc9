"""Time date-format inference (native search) against the plain strptime loop.

The column holds 100,000 texts in "%Y-%b-%d %H.%M", the last row of the format table, so the
reference loop rejects the 193 earlier formats (each at its first value) before it parses the
whole column with the last one.
"""

import random
import timeit
from datetime import datetime

import pandas as pd

from vantelo._native.dates import FormatTable
from vantelo.metadata.value.dateformat import DATE_FORMATS, MISSING_VALUE_FORMATS, get_date_format

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def make_column(n: int, seed: int = 0) -> pd.Series:
    rng = random.Random(seed)
    texts = [
        f"{rng.randint(1900, 2100)}-{rng.choice(MONTHS)}-{rng.randint(1, 28):02d} "
        f"{rng.randint(0, 23):02d}.{rng.randint(0, 59):02d}"
        for _ in range(n)
    ]
    return pd.Series(texts, name="when")


def python_date_format(sr: pd.Series) -> str | None:
    """The search value by value: strptime per format per value, a format stopping at its first
    failing value, then the conversion to nanosecond timestamps."""
    sr = sr.dropna()
    sr = sr.drop(sr[sr.isin(MISSING_VALUE_FORMATS)].index)
    values = sr.tolist()
    for date_format in DATE_FORMATS:
        try:
            parsed = [
                datetime.strptime(v if isinstance(v, str) else str(v), date_format) for v in values
            ]
            pd.to_datetime(pd.Series(parsed, dtype=object), format=date_format, errors="raise")
        except ValueError:
            continue
        return date_format
    return None


def main(n: int = 100_000, repeat: int = 5) -> None:
    sr = make_column(n)
    expected = python_date_format(sr)
    assert expected == DATE_FORMATS[-1], expected
    assert get_date_format(sr) == expected
    table = FormatTable(list(DATE_FORMATS))
    texts = sr.tolist()
    assert table.first_fit(texts) == len(DATE_FORMATS) - 1

    native = min(timeit.repeat(lambda: get_date_format(sr), number=1, repeat=repeat))
    kernel = min(timeit.repeat(lambda: table.first_fit(texts), number=1, repeat=repeat))
    python = min(timeit.repeat(lambda: python_date_format(sr), number=1, repeat=min(repeat, 3)))
    print(
        f"get_date_format n={n} ({expected!r}, row {len(DATE_FORMATS)}): "
        f"get_date_format {native:.4f}s, kernel alone {kernel:.4f}s, python {python:.4f}s, "
        f"ratio {python / native:.1f}x (kernel alone {python / kernel:.1f}x)"
    )


if __name__ == "__main__":
    main()
