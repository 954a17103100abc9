"""Layouts of composite texts: texts cut into fields and the separators between them.

A composite text is a row of fields in a fixed layout: "1887.05.12 - 1893.10.30  (Death)" is
two dates and a reason, "Kalomi.France.1960.1966.Dem" a name, a country, two years and a party.
:func:`cut` cuts a text into its *fields* (runs of digits, and runs of words: letters, joined
inside by single spaces, hyphens or apostrophes, so "Term end" and "Jean-Paul" are one field
each) and the *separators* around them (one more than the fields: what stands before the first
field, between fields and after the last, each possibly empty). A *layout* is the kinds of the
fields ("D" digits, "W" words) with the separators: texts of one layout differ only in their
fields.

Among the fields of a layout, three digit fields joined by one separator ("-", "." or "/") that
all rows read as dates (year-month-day, day-month-year or month-day-year, with a year of four
digits) form one date field (:func:`date_fields`). Digit fields and dates are written back with
their widths: a field zero-padded in every row ("05") keeps its width (:func:`padded_width`).
Dates are counted in days since 1970-01-01 (:func:`days_of`, :func:`written_dates`).
"""

from __future__ import annotations

import re
from typing import List, Optional, Sequence, Tuple

import numpy as np

__all__ = [
    "DATE_ORDERS",
    "DATE_SEPARATORS",
    "DAY_RANGE",
    "MAX_DIGITS",
    "MAX_FIELDS",
    "MAX_TEXT_LENGTH",
    "cut",
    "date_fields",
    "days_of",
    "layout_of",
    "padded_width",
    "written_dates",
    "written_numbers",
]

#: Texts longer than this, or of more fields, have no layout (notes, pasted data).
MAX_TEXT_LENGTH = 200
MAX_FIELDS = 24
#: Digit fields of more digits are codes, not numbers (a float64 holds 15 digits exactly).
MAX_DIGITS = 15
#: The separators inside a date field, and the orders of its year (Y), month (m), day (d).
DATE_SEPARATORS = ("-", ".", "/")
DATE_ORDERS = ("Ymd", "dmY", "mdY")
# The days of the dates that are written: years 1 to 9999.
_FIRST_DAY = int(np.datetime64("0001-01-01", "D").astype(np.int64))
_LAST_DAY = int(np.datetime64("9999-12-31", "D").astype(np.int64))
#: The range of days a stored date field may name.
DAY_RANGE = (_FIRST_DAY, _LAST_DAY)

_FIELD = re.compile(r"[0-9]+|[^\W\d_]+(?:[-'\u2019 ][^\W\d_]+)*")


def cut(text: str) -> Optional[Tuple[Tuple[str, ...], Tuple[str, ...]]]:
    """(separators, fields) of ``text``, or None when it is too long or has too many fields to
    have a layout."""
    if len(text) > MAX_TEXT_LENGTH:
        return None
    separators: List[str] = []
    fields: List[str] = []
    position = 0
    for match in _FIELD.finditer(text):
        separators.append(text[position : match.start()])
        fields.append(match.group())
        position = match.end()
        if len(fields) > MAX_FIELDS:
            return None
    separators.append(text[position:])
    return tuple(separators), tuple(fields)


def _kind(field: str) -> str:
    return "D" if "0" <= field[0] <= "9" else "W"


def layout_of(text: str) -> Optional[Tuple[Tuple[str, ...], Tuple[str, ...]]]:
    """The layout of ``text``: (kinds of its fields, separators), or None (see :func:`cut`)."""
    parts = cut(text)
    if parts is None:
        return None
    separators, fields = parts
    return tuple(_kind(field) for field in fields), separators


def padded_width(texts: Sequence[str]) -> int:
    """The width of digit fields that every row writes zero-padded to one width ("05", "12"),
    or 0 for fields written as they need."""
    lengths = {len(text) for text in texts}
    if len(lengths) != 1:
        return 0
    width = lengths.pop()
    return width if width > 1 and any(text.startswith("0") for text in texts) else 0


def written_numbers(values: np.ndarray, width: int) -> List[str]:
    """Whole, non-negative numbers as digits, zero-padded to ``width`` (0: as they need)."""
    texts = [str(int(value)) for value in values.tolist()]
    return [text.zfill(width) for text in texts] if width else texts


def _date_parts(order: str, columns: Sequence[Sequence[str]]) -> Tuple[np.ndarray, ...]:
    """The year, month and day columns of three digit columns read in ``order``."""
    by_part = dict(zip(order, columns, strict=True))
    return tuple(np.array([int(v) for v in by_part[part]], dtype=np.int64) for part in "Ymd")


def days_of(order: str, columns: Sequence[Sequence[str]]) -> Optional[np.ndarray]:
    """The days since 1970-01-01 of the dates that three digit columns write in ``order``, or
    None when a row is no date of that order (a year of other than four digits, a month
    outside 1-12, a day the month does not have)."""
    year_column = columns[order.index("Y")]
    if any(len(text) != 4 for text in year_column):
        return None
    for part, column in zip(order, columns, strict=True):
        if part != "Y" and any(len(text) > 2 for text in column):
            return None
    year, month, day = _date_parts(order, columns)
    if not (np.all(year >= 1) and np.all((month >= 1) & (month <= 12)) and np.all(day >= 1)):
        return None
    months = ((year - 1970) * 12 + month - 1).astype("datetime64[M]")
    first = months.astype("datetime64[D]").astype(np.int64)
    following = (months + 1).astype("datetime64[D]").astype(np.int64)
    if not np.all(day <= following - first):
        return None
    return first + day - 1


def date_fields(
    kinds: Sequence[str], separators: Sequence[str], columns: Sequence[Sequence[str]]
) -> List[Tuple[int, str]]:
    """(index of the first field, order) of each run of three digit fields that every row reads
    as a date, left to right, not overlapping; ``columns`` holds each field's texts."""
    found: List[Tuple[int, str]] = []
    i = 0
    while i + 2 < len(kinds):
        joined = separators[i + 1]
        if (
            kinds[i] == kinds[i + 1] == kinds[i + 2] == "D"
            and joined in DATE_SEPARATORS
            and separators[i + 2] == joined
        ):
            triple = columns[i : i + 3]
            order = next((o for o in DATE_ORDERS if days_of(o, triple) is not None), None)
            if order is not None:
                found.append((i, order))
                i += 3
                continue
        i += 1
    return found


def written_dates(days: np.ndarray, order: str, separator: str, widths: Sequence[int]) -> List[str]:
    """Dates (days since 1970-01-01, within years 1 to 9999) written in ``order`` with
    ``separator``, each part zero-padded to its width in ``widths`` (year, month, day)."""
    clipped = np.clip(np.asarray(days, dtype=np.int64), _FIRST_DAY, _LAST_DAY)
    dates = clipped.astype("datetime64[D]")
    years = dates.astype("datetime64[Y]").astype(np.int64) + 1970
    months = dates.astype("datetime64[M]").astype(np.int64) % 12 + 1
    first = dates.astype("datetime64[M]").astype("datetime64[D]")
    day_numbers = (dates - first).astype(np.int64) + 1
    parts = {
        "Y": written_numbers(years, widths[0]),
        "m": written_numbers(months, widths[1]),
        "d": written_numbers(day_numbers, widths[2]),
    }
    return [separator.join(texts) for texts in zip(*(parts[p] for p in order), strict=True)]
