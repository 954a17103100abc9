"""Date-format inference: the first strptime format of a fixed, ordered table that fits a column.

The search runs in the native kernel ``vantelo._native.dates``, which decides exactly as
``datetime.strptime`` followed by the conversion to nanosecond timestamps would. Texts the
kernel cannot decide (non-ASCII ones) are tried with ``datetime.strptime`` itself.
"""

from __future__ import annotations

from datetime import datetime
from typing import NoReturn

import pandas as pd

from vantelo._native import dates as _native_dates
from vantelo.metadata.exceptions import UnknownDateFormatError

__all__ = ["DATE_FORMATS", "MISSING_VALUE_FORMATS", "get_date_format"]

# Texts that stand for a missing value; compared whole and case-sensitively.
MISSING_VALUE_FORMATS = ["NaN", "NaT", "nan", "nat"]

# Candidate formats, tried in this order: where a column fits several, the earlier one wins.
DATE_FORMATS = (
    "%Y-%m-%d %H:%M:%S",
    "%Y-%m-%dT%H:%M:%SZ",
    "%Y-%b-%dT%H:%M:%SZ",
    "%d/%m/%y",
    "%m/%d/%y",
    "%y/%d/%m",
    "%y/%m/%d",
    "%d-%m-%y",
    "%m-%d-%y",
    "%y-%d-%m",
    "%y-%m-%d",
    "%d/%b/%y",
    "%b/%d/%y",
    "%y/%d/%b",
    "%y/%b/%d",
    "%d-%b-%y",
    "%b-%d-%y",
    "%y-%d-%b",
    "%y-%b-%d",
    "%d/%m/%Y",
    "%m/%d/%Y",
    "%Y/%d/%m",
    "%Y/%m/%d",
    "%d-%m-%Y",
    "%m-%d-%Y",
    "%Y-%d-%m",
    "%Y-%m-%d",
    "%d/%b/%Y",
    "%b/%d/%Y",
    "%Y/%d/%b",
    "%Y/%b/%d",
    "%d-%b-%Y",
    "%b-%d-%Y",
    "%Y-%d-%b",
    "%Y-%b-%d",
    "%d/%m/%y %H:%M:%S",
    "%m/%d/%y %H:%M:%S",
    "%y/%d/%m %H:%M:%S",
    "%y/%m/%d %H:%M:%S",
    "%d-%m-%y %H:%M:%S",
    "%m-%d-%y %H:%M:%S",
    "%y-%d-%m %H:%M:%S",
    "%y-%m-%d %H:%M:%S",
    "%d/%b/%y %H:%M:%S",
    "%b/%d/%y %H:%M:%S",
    "%y/%d/%b %H:%M:%S",
    "%y/%b/%d %H:%M:%S",
    "%d-%b-%y %H:%M:%S",
    "%b-%d-%y %H:%M:%S",
    "%y-%d-%b %H:%M:%S",
    "%y-%b-%d %H:%M:%S",
    "%d/%m/%Y %H:%M:%S",
    "%m/%d/%Y %H:%M:%S",
    "%Y/%d/%m %H:%M:%S",
    "%Y/%m/%d %H:%M:%S",
    "%d-%m-%Y %H:%M:%S",
    "%m-%d-%Y %H:%M:%S",
    "%Y-%d-%m %H:%M:%S",
    "%d/%b/%Y %H:%M:%S",
    "%b/%d/%Y %H:%M:%S",
    "%Y/%d/%b %H:%M:%S",
    "%Y/%b/%d %H:%M:%S",
    "%d-%b-%Y %H:%M:%S",
    "%b-%d-%Y %H:%M:%S",
    "%Y-%d-%b %H:%M:%S",
    "%d/%m/%y %H:%M:%S.%f",
    "%m/%d/%y %H:%M:%S.%f",
    "%y/%d/%m %H:%M:%S.%f",
    "%y/%m/%d %H:%M:%S.%f",
    "%d-%m-%y %H:%M:%S.%f",
    "%m-%d-%y %H:%M:%S.%f",
    "%y-%d-%m %H:%M:%S.%f",
    "%y-%m-%d %H:%M:%S.%f",
    "%d/%b/%y %H:%M:%S.%f",
    "%b/%d/%y %H:%M:%S.%f",
    "%y/%d/%b %H:%M:%S.%f",
    "%y/%b/%d %H:%M:%S.%f",
    "%d-%b-%y %H:%M:%S.%f",
    "%b-%d-%y %H:%M:%S.%f",
    "%y-%d-%b %H:%M:%S.%f",
    "%y-%b-%d %H:%M:%S.%f",
    "%d/%m/%Y %H:%M:%S.%f",
    "%m/%d/%Y %H:%M:%S.%f",
    "%Y/%d/%m %H:%M:%S.%f",
    "%Y/%m/%d %H:%M:%S.%f",
    "%d-%m-%Y %H:%M:%S.%f",
    "%m-%d-%Y %H:%M:%S.%f",
    "%Y-%d-%m %H:%M:%S.%f",
    "%Y-%m-%d %H:%M:%S.%f",
    "%d/%b/%Y %H:%M:%S.%f",
    "%b/%d/%Y %H:%M:%S.%f",
    "%Y/%d/%b %H:%M:%S.%f",
    "%Y/%b/%d %H:%M:%S.%f",
    "%d-%b-%Y %H:%M:%S.%f",
    "%b-%d-%Y %H:%M:%S.%f",
    "%Y-%d-%b %H:%M:%S.%f",
    "%Y-%b-%d %H:%M:%S",
    "%d/%m/%y %H.%M.%S",
    "%m/%d/%y %H.%M.%S",
    "%y/%d/%m %H.%M.%S",
    "%y/%m/%d %H.%M.%S",
    "%d-%m-%y %H.%M.%S",
    "%m-%d-%y %H.%M.%S",
    "%y-%d-%m %H.%M.%S",
    "%y-%m-%d %H.%M.%S",
    "%d/%b/%y %H.%M.%S",
    "%b/%d/%y %H.%M.%S",
    "%y/%d/%b %H.%M.%S",
    "%y/%b/%d %H.%M.%S",
    "%d-%b-%y %H.%M.%S",
    "%b-%d-%y %H.%M.%S",
    "%y-%d-%b %H.%M.%S",
    "%y-%b-%d %H.%M.%S",
    "%d/%m/%Y %H.%M.%S",
    "%m/%d/%Y %H.%M.%S",
    "%Y/%d/%m %H.%M.%S",
    "%Y/%m/%d %H.%M.%S",
    "%d-%m-%Y %H.%M.%S",
    "%m-%d-%Y %H.%M.%S",
    "%Y-%d-%m %H.%M.%S",
    "%Y-%m-%d %H.%M.%S",
    "%d/%b/%Y %H.%M.%S",
    "%b/%d/%Y %H.%M.%S",
    "%Y/%d/%b %H.%M.%S",
    "%Y/%b/%d %H.%M.%S",
    "%d-%b-%Y %H.%M.%S",
    "%b-%d-%Y %H.%M.%S",
    "%Y-%d-%b %H.%M.%S",
    "%Y-%b-%d %H.%M.%S",
    "%d/%m/%y %H:%M",
    "%m/%d/%y %H:%M",
    "%y/%d/%m %H:%M",
    "%y/%m/%d %H:%M",
    "%d-%m-%y %H:%M",
    "%m-%d-%y %H:%M",
    "%y-%d-%m %H:%M",
    "%y-%m-%d %H:%M",
    "%d/%b/%y %H:%M",
    "%b/%d/%y %H:%M",
    "%y/%d/%b %H:%M",
    "%y/%b/%d %H:%M",
    "%d-%b-%y %H:%M",
    "%b-%d-%y %H:%M",
    "%y-%d-%b %H:%M",
    "%y-%b-%d %H:%M",
    "%d/%m/%Y %H:%M",
    "%m/%d/%Y %H:%M",
    "%Y/%d/%m %H:%M",
    "%Y/%m/%d %H:%M",
    "%d-%m-%Y %H:%M",
    "%m-%d-%Y %H:%M",
    "%Y-%d-%m %H:%M",
    "%Y-%m-%d %H:%M",
    "%d/%b/%Y %H:%M",
    "%b/%d/%Y %H:%M",
    "%Y/%d/%b %H:%M",
    "%Y/%b/%d %H:%M",
    "%d-%b-%Y %H:%M",
    "%d-%Y-%b %H:%M",
    "%b-%d-%Y %H:%M",
    "%Y-%d-%b %H:%M",
    "%Y-%b-%d %H:%M",
    "%d/%m/%y %H.%M",
    "%m/%d/%y %H.%M",
    "%y/%d/%m %H.%M",
    "%y/%m/%d %H.%M",
    "%d-%m-%y %H.%M",
    "%m-%d-%y %H.%M",
    "%y-%d-%m %H.%M",
    "%y-%m-%d %H.%M",
    "%d/%b/%y %H.%M",
    "%b/%d/%y %H.%M",
    "%y/%d/%b %H.%M",
    "%y/%b/%d %H.%M",
    "%d-%b-%y %H.%M",
    "%b-%d-%y %H.%M",
    "%y-%d-%b %H.%M",
    "%y-%b-%d %H.%M",
    "%d/%m/%Y %H.%M",
    "%m/%d/%Y %H.%M",
    "%Y/%d/%m %H.%M",
    "%Y/%m/%d %H.%M",
    "%d-%m-%Y %H.%M",
    "%m-%d-%Y %H.%M",
    "%Y-%d-%m %H.%M",
    "%Y-%m-%d %H.%M",
    "%d/%b/%Y %H.%M",
    "%b/%d/%Y %H.%M",
    "%Y/%d/%b %H.%M",
    "%Y/%b/%d %H.%M",
    "%d-%b-%Y %H.%M",
    "%b-%d-%Y %H.%M",
    "%Y-%d-%b %H.%M",
    "%Y-%b-%d %H.%M",
)

# The table compiled once into the kernel's token programs.
_FORMAT_TABLE = _native_dates.FormatTable(list(DATE_FORMATS))


def get_date_format(sr: pd.Series) -> str:
    """Infer the strptime format of a column: the first entry of ``DATE_FORMATS`` that parses
    every non-missing value.

    Missing entries and the texts of ``MISSING_VALUE_FORMATS`` are ignored; other values are
    read by their text form. A column of a date-time dtype gives ``DATE_FORMATS[0]`` at once.
    The series is not changed.

    Args:
        sr: The column's values.

    Returns:
        The first fitting format.

    Raises:
        UnknownDateFormatError: When no format fits every value.
    """
    if sr.dtype.kind == "M":
        # Parsed already (dropping the missing entries would not change the dtype).
        return DATE_FORMATS[0]
    values = sr.tolist()
    try:
        # A column of texts alone has no missing entry to drop.
        candidates, undecided = _FORMAT_TABLE.search(values)
    except TypeError:
        return _infer_from_values(sr)
    if not candidates and not set(MISSING_VALUE_FORMATS).isdisjoint(values):
        # The missing-value texts fit no format; the search proper runs without them.
        return _infer_from_values(sr)
    return _first_fit(candidates, undecided, values, sr)


def _infer_from_values(sr: pd.Series) -> str:
    """The search over a column that holds missing entries, missing-value texts or values
    other than texts."""
    sr = sr.dropna()
    try:
        missing = sr.isin(MISSING_VALUE_FORMATS)
        if missing.any():
            # By label: every row sharing a label with a missing-value text goes.
            sr = sr.drop(sr[missing].index)
    except (TypeError, ValueError):
        # This step is the same for every format: a ValueError rejects them all, a TypeError
        # ends the search.
        raise _unknown_format(sr) from None
    texts: list[str] = []
    for value in sr.tolist():
        if isinstance(value, str):
            texts.append(value)
            continue
        try:
            texts.append(str(value))
        except Exception as error:
            _fail_on_text_form(texts, error, sr)
    candidates, undecided = _FORMAT_TABLE.search(texts)
    return _first_fit(candidates, undecided, texts, sr)


def _first_fit(candidates: list[int], undecided: list[int], texts: list[str], sr: pd.Series) -> str:
    """The first of the formats the kernel left that also fits the texts it could not decide."""
    if not undecided:
        if candidates:
            return DATE_FORMATS[candidates[0]]
        raise _unknown_format(sr)
    remaining = [texts[position] for position in undecided]
    for index in candidates:
        date_format = DATE_FORMATS[index]
        try:
            _parse_and_convert(remaining, date_format)
        except ValueError:
            continue
        except TypeError:
            break
        return date_format
    raise _unknown_format(sr)


def _fail_on_text_form(texts: list[str], error: Exception, sr: pd.Series) -> NoReturn:
    """Settle a search that meets a value whose text form raises ``error``, after ``texts``.

    Each format parses the values in order and stops at the first failure, so the failing value
    is reached only by a format that parses every text before it. There a ValueError rejects
    the format (and so every format reaching it), a TypeError ends the search, and any other
    error reaches the caller.
    """
    if not isinstance(error, (TypeError, ValueError)) and any(
        _parses_all(texts, date_format) for date_format in DATE_FORMATS
    ):
        raise error
    raise _unknown_format(sr) from None


def _parses_all(texts: list[str], date_format: str) -> bool:
    try:
        for text in texts:
            datetime.strptime(text, date_format)
    except ValueError:
        return False
    return True


def _parse_and_convert(texts: list[str], date_format: str) -> None:
    """Parse each text with ``date_format`` and convert the results to nanosecond timestamps;
    raises as strptime or the conversion does."""
    parsed = [datetime.strptime(text, date_format) for text in texts]
    pd.to_datetime(pd.Series(parsed, dtype=object), format=date_format, errors="raise")


def _unknown_format(sr: pd.Series) -> UnknownDateFormatError:
    return UnknownDateFormatError("Unable to infer date format for column " + str(sr.name) + ".")
