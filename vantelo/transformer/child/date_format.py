"""Dates as text and their resolution, for the date transformers.

Text dates are read with a strftime format and written back with it by the native kernel
``vantelo._native.dates``, which gives exactly what ``pd.to_datetime(sr, format=...)`` and
``sr.dt.strftime(...)`` give; pandas serves what the kernel cannot decide (non-ASCII texts,
objects other than texts, "now" and "today", formats it does not know, month names of another
locale). Beside them: the finest unit a format writes, the unit a column of dates shows, the
rounding to a unit, and the local clock of zoned date-times.
"""

from __future__ import annotations

import calendar
import re
from typing import Any, Dict, Optional

import numpy as np
import pandas as pd

try:
    from vantelo._native import dates as _native_dates
except ImportError:  # a source tree without the built extension: pandas does all the work
    _native_dates = None

__all__ = [
    "to_datetime",
    "strftime",
    "resolution",
    "shown_resolution",
    "SHOWN_UNITS",
    "round_to_resolution",
    "zone_of",
    "in_zone",
]

# -- text dates ----------------------------------------------------------------------------------

# Compiled kernel formats by format text (None: the kernel does not read that format).
_PROGRAMS: Dict[str, Any] = {}
_MAX_PROGRAMS = 256
_ENGLISH_MONTHS = (
    "Jan",
    "Feb",
    "Mar",
    "Apr",
    "May",
    "Jun",
    "Jul",
    "Aug",
    "Sep",
    "Oct",
    "Nov",
    "Dec",
)


def _program(date_format: Optional[str]) -> Any:
    """The kernel's compiled ``date_format``, or None when pandas has to do the work."""
    if _native_dates is None or type(date_format) is not str:
        return None
    try:
        program = _PROGRAMS[date_format]
    except KeyError:
        try:
            program = _native_dates.DateFormat(date_format)
        except ValueError:
            program = None
        if len(_PROGRAMS) >= _MAX_PROGRAMS:
            _PROGRAMS.clear()
        _PROGRAMS[date_format] = program
    if program is not None and "%b" in date_format and not _english_month_names():
        # Month names follow the process's time locale; the kernel knows the English ones.
        return None
    return program


def _english_month_names() -> bool:
    """Whether the current time locale abbreviates the months as the kernel does."""
    return tuple(calendar.month_abbr[1:]) == _ENGLISH_MONTHS


def to_datetime(sr: pd.Series, date_format: Optional[str], errors: str = "raise") -> pd.Series:
    """``pd.to_datetime(sr, format=date_format, errors=errors)``, read by the native kernel
    where it can decide every value.

    Args:
        sr: the texts (an object column; any other column goes to pandas).
        date_format: the strftime format; None lets pandas infer it.
        errors: "raise" or "coerce".

    Raises:
        ValueError: as pandas raises it, for a text that does not fit in "raise" mode.
    """
    program = _program(date_format)
    if program is not None and isinstance(sr, pd.Series) and sr.dtype == object:
        if errors in ("raise", "coerce"):
            ns, failed_at, undecided = program.to_datetime(sr.to_numpy(), errors == "coerce")
            if not undecided and (failed_at < 0 or errors == "coerce"):
                return pd.Series(ns.view("M8[ns]"), index=sr.index, name=sr.name)
        # Else pandas reads the column again: it raises its own error at the same text.
    return pd.to_datetime(sr, format=date_format, errors=errors)


def strftime(sr: pd.Series, date_format: str) -> pd.Series:
    """``sr.dt.strftime(date_format)``, written by the native kernel for a datetime64[ns]
    column: object texts, NaN where a date is missing."""
    program = _program(date_format)
    if (
        program is not None
        and program.writable
        and isinstance(sr, pd.Series)
        and sr.dtype == np.dtype("M8[ns]")
        and not pd.get_option("future.infer_string")
    ):
        texts = program.strftime(sr.to_numpy().view(np.int64))
        return pd.Series(texts, index=sr.index, name=sr.name, dtype=object)
    return sr.dt.strftime(date_format)


# Time-of-day directives by the resolution they write (the finest one in a format wins).
_RESOLUTIONS = (
    ("f", np.int64(1_000)),
    ("STXcrs", np.int64(1_000_000_000)),
    ("MR", np.int64(60_000_000_000)),
    ("HIklp", np.int64(3_600_000_000_000)),
)
_DAY_NS = np.int64(86_400_000_000_000)
_DIRECTIVE = re.compile(r"%(.)", re.DOTALL)


def resolution(date_format: Optional[str]) -> np.int64:
    """The finest unit, in nanoseconds, that ``date_format`` writes (a day when it writes no
    time of day)."""
    directives = set(_DIRECTIVE.findall(date_format or "")) - {"%"}
    for letters, unit in _RESOLUTIONS:
        if directives & set(letters):
            return unit
    return _DAY_NS


# The dtypes counted in nanoseconds that the rounding and the resolution read.
_NS_DTYPES = (np.dtype("M8[ns]"), np.dtype("m8[ns]"))


def _round_to_unit(sr: pd.Series, unit: np.int64) -> pd.Series:
    """The dates of a datetime64[ns] column (or the spans of a timedelta64[ns] one) rounded to
    the nearest ``unit`` nanoseconds (halves up), so that a count that came back a hair short
    of midnight is written as the right day. A value whose nearest unit lies outside the
    nanosecond range goes to the other neighbour; a column of another dtype is returned as it
    is."""
    if sr.dtype not in _NS_DTYPES:
        return sr
    ns = sr.to_numpy().view(np.int64)
    nat = ns == np.iinfo(np.int64).min
    rest = np.mod(ns, unit)
    with np.errstate(over="ignore"):
        down = ns - rest
        up = ns + (unit - rest)
    lowest = np.iinfo(np.int64).min + 1
    down_ok = ns >= lowest + rest
    up_ok = ns <= np.iinfo(np.int64).max - (unit - rest)
    use_up = ((2 * rest >= unit) & up_ok) | ~down_ok
    rounded = np.where(use_up, up, down)
    rounded[nat] = ns[nat]
    return pd.Series(rounded.view(sr.dtype), index=sr.index, name=sr.name)


# Units a column of dates may show, coarsest first: whole days, hours, minutes, seconds.
_SHOWN_UNITS = (
    _DAY_NS,
    np.int64(3_600_000_000_000),
    np.int64(60_000_000_000),
    np.int64(1_000_000_000),
)
# The resolutions :func:`shown_resolution` can give, in nanoseconds.
SHOWN_UNITS = tuple(int(unit) for unit in _SHOWN_UNITS)


def _shown_resolution(sr: pd.Series) -> Optional[int]:
    """The coarsest of a day, an hour, a minute and a second that every present date of a
    datetime64[ns] column (on its local clock), or span of a timedelta64[ns] one, is a whole
    number of, or None when there is no such unit or no value."""
    if sr.dtype not in _NS_DTYPES:
        return None
    ns = sr.to_numpy().view(np.int64)
    ns = ns[ns != np.iinfo(np.int64).min]
    if len(ns) == 0:
        return None
    for unit in _SHOWN_UNITS:
        if not np.any(np.mod(ns, unit)):
            return int(unit)
    return None


def zone_of(sr: pd.Series) -> Optional[str]:
    """The name of the time zone of a column of zoned date-times, or None for any other."""
    if isinstance(sr.dtype, pd.DatetimeTZDtype):
        return str(sr.dtype.tz)
    return None


def _local_clock(sr: pd.Series) -> pd.Series:
    """A column of dates as datetime64[ns] on its own clock: zoned date-times as their local
    time without the zone, others as they are."""
    if isinstance(sr.dtype, pd.DatetimeTZDtype):
        return sr.dt.tz_localize(None).astype("M8[ns]")
    return sr


def in_zone(wall: pd.Series, tz: Any, near: Optional[pd.Series] = None) -> pd.Series:
    """Local times ``wall`` (datetime64) placed in the zone ``tz``. A time that the clock shows
    twice is the one nearer to ``near`` (the earlier one without ``near``); a time that it
    skips moves forward to the first time after the gap."""
    count = len(wall)
    first = wall.dt.tz_localize(
        tz, ambiguous=np.ones(count, dtype=bool), nonexistent="shift_forward"
    )
    if near is None:
        return first
    second = wall.dt.tz_localize(
        tz, ambiguous=np.zeros(count, dtype=bool), nonexistent="shift_forward"
    )
    take_second = ((second - near).abs() < (first - near).abs()).to_numpy()
    return first.where(~take_second, second)


def shown_resolution(sr: pd.Series) -> Optional[int]:
    """The resolution, in nanoseconds, that a column of date-times or time spans shows: the
    coarsest of a day, an hour, a minute and a second that every present value is a whole
    number of (zoned date-times on their local clock). None when there is no such unit, no
    value, or the column holds neither date-times nor spans."""
    kind = getattr(sr.dtype, "kind", "O")
    if kind == "M":
        return _shown_resolution(_local_clock(sr).astype("M8[ns]"))
    if kind == "m":
        return _shown_resolution(sr.astype("m8[ns]"))
    return None


def round_to_resolution(sr: pd.Series, unit: Any) -> pd.Series:
    """A column of date-times or time spans counted in nanoseconds rounded to the nearest
    ``unit`` nanoseconds (halves up; see :func:`shown_resolution`). Zoned date-times are
    rounded on their local clock and placed back in their zone; a column of another dtype is
    returned as it is."""
    unit = np.int64(unit)
    if isinstance(sr.dtype, pd.DatetimeTZDtype):
        return in_zone(_round_to_unit(_local_clock(sr), unit), sr.dt.tz, near=sr)
    return _round_to_unit(sr, unit)
