"""Zoned date-times on their own clock: to the local wall time and back.

A date moved by whole days keeps its local time of day, also across a change of summer time,
when it is moved on the wall clock of its zone and then read in the zone again. Reading a wall
time back can meet two faults of the clock: a time that the zone skips (the hour lost in
spring) becomes the first time after the gap, so that times in order stay in order; a time the
zone shows twice (the hour repeated in autumn) takes the reading whose offset from UTC is
nearest the offset of the date it came from, so a date moved by zero days comes back unchanged.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pandas as pd

__all__ = ["holds_date_times", "wall_clock", "in_zone", "stamp_in_zone"]

# Kinds pandas infers for an object column of date-time objects (zoned, plain or both).
_DATE_TIME_KINDS = frozenset({"datetime", "datetime64"})


def holds_date_times(column: pd.Series) -> bool:
    """Whether the column holds date-time values already, of a date-time dtype or as objects
    (date-times of several zones can only be held as objects), rather than texts to read."""
    if column.dtype.kind == "M":
        return True
    if column.dtype != object:
        return False
    return pd.api.types.infer_dtype(column, skipna=True) in _DATE_TIME_KINDS


def wall_clock(values: pd.Series) -> pd.Series:
    """The zoned ``values`` as naive date-times of their local wall clock."""
    return values.dt.tz_localize(None)


def _ticks(values: pd.Series, unit: str) -> np.ndarray:
    """The int64 ticks of naive ``values``, or of the UTC instants of zoned ones."""
    if getattr(values.dtype, "tz", None) is not None:
        values = values.dt.tz_convert(None)
    return values.to_numpy(dtype="datetime64[%s]" % unit).view(np.int64)


def in_zone(wall: pd.Series, tz: Any, original: pd.Series) -> pd.Series:
    """The naive wall times ``wall`` read in the zone ``tz`` (see the module docstring);
    ``original`` holds, row by row, the zoned dates they were moved from (the offsets that
    settle a repeated hour)."""
    # The repeated hour reads as missing here; every other time has one reading.
    marked = wall.dt.tz_localize(tz, ambiguous="NaT", nonexistent="shift_forward")
    twice = (marked.isna() & wall.notna()).to_numpy()
    if not twice.any():
        return marked
    unit = marked.dt.unit
    rows = wall[twice]
    early, late = (
        _ticks(rows.dt.tz_localize(tz, ambiguous=np.full(len(rows), side)), unit)
        for side in (True, False)
    )
    # Offsets from UTC in ticks: the wall time less the instant.
    wall_ticks = _ticks(rows, unit)
    kept = original[twice]
    offset = _ticks(wall_clock(kept), unit) - _ticks(kept, unit)
    later = np.abs(wall_ticks - late - offset) < np.abs(wall_ticks - early - offset)
    ticks = _ticks(marked, unit)
    ticks[twice] = np.where(later, late, early)
    utc = pd.Series(ticks.view("datetime64[%s]" % unit), index=wall.index, name=wall.name)
    return utc.dt.tz_localize("UTC").dt.tz_convert(tz)


def stamp_in_zone(wall: pd.Timestamp, original: pd.Timestamp) -> pd.Timestamp:
    """One naive wall time read in the zone of the zoned ``original``, as :func:`in_zone`."""
    tz = original.tz
    early = wall.tz_localize(tz, ambiguous=True, nonexistent="shift_forward")
    late = wall.tz_localize(tz, ambiguous=False, nonexistent="shift_forward")
    if early == late:
        return early
    offset: Optional[Any] = original.utcoffset()
    if offset is not None and abs(late.utcoffset() - offset) < abs(early.utcoffset() - offset):
        return late
    return early
