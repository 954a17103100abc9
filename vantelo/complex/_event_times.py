"""What generated event times are kept within, and the stored form of those bounds.

An event synthesizer learns from its table the range of the times, of the entities' starts and
of the gaps between events, and the resolution the times show (see :func:`value_range`). A
generated entity's start and gaps are clipped to the learned ranges, and then fitted into the
table's time range as a whole (:func:`fitted_steps`): an entity whose events would run past the
last time starts earlier, so that its gaps are kept and no event is moved onto the last time.
Only when the asked events cannot fit into the range at the learned gaps are the gaps shortened,
towards the shortest learned gap while that is possible, evenly otherwise.

The bounds are stored in model files as plain numbers; :func:`checked_time_bounds` refuses a
stored form that a fit cannot have written.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo.transformer.child.date_format import SHOWN_UNITS
from vantelo.util.typecheck import check_arg

__all__ = [
    "BOUND_RANGES",
    "bound_like",
    "checked_time_bounds",
    "clipped",
    "fitted_steps",
    "value_range",
]

# The ranges of the time bounds, [least, greatest] each.
BOUND_RANGES = ("time", "start", "gap")
_BOUND_KEYS = frozenset(BOUND_RANGES + ("resolution",))
# Date-times and durations are stored as counts of nanoseconds in 64 bits.
_MAX_COUNT = 2**63 - 1


def value_range(sr: pd.Series) -> Optional[List[Any]]:
    """[least, greatest] of the present values of ``sr`` as plain numbers (date-times and
    durations as counts of nanoseconds, date-times in UTC); None when there is no value."""
    present = sr.dropna()
    if len(present) == 0:
        return None
    low, high = present.min(), present.max()
    if isinstance(low, (pd.Timestamp, pd.Timedelta)):
        return [int(low.value), int(high.value)]
    if pd.api.types.is_integer_dtype(present.dtype):
        return [int(low), int(high)]
    return [float(low), float(high)]


def bound_like(value: Any, like: pd.Series) -> Any:
    """A stored bound (see :func:`value_range`) as a value of the kind of ``like``."""
    dtype = like.dtype
    if pd.api.types.is_datetime64_any_dtype(dtype):
        stamp = pd.Timestamp(int(value))
        zone = getattr(dtype, "tz", None)
        return stamp if zone is None else stamp.tz_localize("UTC").tz_convert(zone)
    if pd.api.types.is_timedelta64_dtype(dtype):
        return pd.Timedelta(int(value))
    return value


def clipped(sr: pd.Series, bounds: Optional[List[Any]]) -> pd.Series:
    """``sr`` clipped to the stored range ``bounds`` (unchanged for None); missing values
    stay missing."""
    if bounds is None or len(sr) == 0:
        return sr
    if not (
        pd.api.types.is_numeric_dtype(sr.dtype)
        or pd.api.types.is_datetime64_any_dtype(sr.dtype)
        or pd.api.types.is_timedelta64_dtype(sr.dtype)
    ):
        return sr
    return sr.clip(lower=bound_like(bounds[0], sr), upper=bound_like(bounds[1], sr))


def checked_time_bounds(stored: Any) -> Dict[str, Any]:
    """The stored time bounds, their entries checked.

    Raises:
        TypeError: ``stored`` not exactly a dict, a range neither None nor a list of two
            numbers, or the resolution neither None nor an int.
        ValueError: a key other than the ranges and "resolution"; a bound that is not finite
            or does not fit in 64 bits; a range whose least value is above its greatest; or a
            resolution other than a whole second, minute, hour or day.
    """
    check_arg("time_bounds", stored, dict)
    unknown = sorted(str(key) for key in stored if key not in _BOUND_KEYS)
    if unknown:
        raise ValueError("The stored time bounds hold unknown entries %s" % unknown)
    for name in BOUND_RANGES:
        bounds = stored.get(name)
        check_arg(name, bounds, list, optional=True)
        if bounds is None:
            continue
        if len(bounds) != 2 or not all(type(b) in (int, float) for b in bounds):
            raise TypeError("The stored %s range must hold two numbers, got %r" % (name, bounds))
        if not all(math.isfinite(b) and -_MAX_COUNT <= b <= _MAX_COUNT for b in bounds):
            raise ValueError(
                "The stored %s range must hold finite numbers within 64 bits, got %r"
                % (name, bounds)
            )
        if bounds[0] > bounds[1]:
            raise ValueError("The stored %s range runs backwards: %r" % (name, bounds))
    resolution = stored.get("resolution")
    check_arg("resolution", resolution, int, optional=True)
    if resolution is not None and resolution not in SHOWN_UNITS:
        raise ValueError(
            "The stored resolution must be a whole second, minute, hour or day in "
            "nanoseconds, got %d" % resolution
        )
    return dict(stored)


def _start_number(start: Any) -> Any:
    """The start as a plain number (date-times as UTC nanoseconds and durations as
    nanoseconds, both exact ints), or None when it is missing or of another kind."""
    if isinstance(start, (pd.Timestamp, pd.Timedelta)):
        return None if pd.isna(start) else int(start.value)
    if isinstance(start, (np.datetime64, np.timedelta64)):
        return None if np.isnat(start) else int(start.astype("int64"))
    if isinstance(start, (int, np.integer)) and not isinstance(start, bool):
        return int(start)
    if isinstance(start, (float, np.floating)):
        return float(start) if math.isfinite(float(start)) else None
    return None


def _start_like(number: Any, start: Any) -> Any:
    """``number`` (see :func:`_start_number`) as a start of the kind of ``start``."""
    if isinstance(start, (pd.Timestamp, np.datetime64)):
        stamp = pd.Timestamp(int(number))
        zone = getattr(start, "tz", None)
        return stamp if zone is None else stamp.tz_localize("UTC").tz_convert(zone)
    if isinstance(start, (pd.Timedelta, np.timedelta64)):
        return pd.Timedelta(int(number))
    if isinstance(start, (int, np.integer)):
        return int(number)
    return float(number)


def _gap_numbers(gaps: pd.Series) -> Tuple[List[Any], np.ndarray]:
    """The gaps as plain numbers (durations as exact ints of nanoseconds, whole numbers as
    ints; a missing gap counts as 0) and the flags of the missing ones."""
    missing = gaps.isna().to_numpy()
    if pd.api.types.is_timedelta64_dtype(gaps.dtype):
        counts = gaps.to_numpy(dtype="timedelta64[ns]").view(np.int64)
        numbers: List[Any] = [
            0 if gone else int(c) for c, gone in zip(counts, missing, strict=True)
        ]
    elif pd.api.types.is_integer_dtype(gaps.dtype):
        values = gaps.to_numpy(dtype=np.float64, na_value=0.0)
        numbers = [0 if gone else int(v) for v, gone in zip(values, missing, strict=True)]
    else:
        values = pd.to_numeric(gaps, errors="coerce").to_numpy(dtype=np.float64, na_value=0.0)
        numbers = [0.0 if gone else float(v) for v, gone in zip(values, missing, strict=True)]
    return numbers, missing


def _gaps_like(numbers: List[Any], missing: np.ndarray, gaps: pd.Series) -> pd.Series:
    """``numbers`` back as gaps of the kind of ``gaps``, missing where they were."""
    if pd.api.types.is_timedelta64_dtype(gaps.dtype):
        array = np.asarray([int(v) for v in numbers], dtype=np.int64).view("timedelta64[ns]")
    elif pd.api.types.is_integer_dtype(gaps.dtype):
        array = np.asarray([int(v) for v in numbers], dtype=np.int64)
    else:
        array = np.asarray(numbers, dtype=np.float64)
    values = pd.Series(array, index=gaps.index, name=gaps.name).astype(gaps.dtype)
    return values.mask(missing)


def fitted_steps(
    start: Any, gaps: pd.Series, bounds: Dict[str, Any]
) -> Optional[Tuple[Any, pd.Series]]:
    """The start and the gaps of one generated entity fitted into the table's time range
    (``bounds["time"]``), or None when they fit already (or nothing is known to fit them
    into): the times are the start plus the running sum of the gaps (a missing gap counts as
    0).

    An entity that runs past the last time starts earlier, its gaps kept. When its gaps
    span more than the whole range, its first event falls on the first time (the gap before
    it becomes 0) and its later gaps are shortened so that its events stay within the range: towards the shortest learned gap
    (``bounds["gap"]``) while that many gaps of it fit, else all in proportion. Shortened gaps
    are whole units of ``bounds["resolution"]`` (whole numbers for whole-number gaps), rounded
    down.
    """
    time_range = bounds.get("time")
    origin = _start_number(start)
    if time_range is None or origin is None or len(gaps) == 0:
        return None
    first, last = time_range
    numbers, missing = _gap_numbers(gaps)
    span = sum(numbers)
    if first <= origin and origin + span <= last:
        return None
    width = last - first
    if span <= width:
        return _start_like(min(max(origin, first), last - span), start), gaps
    gap_range = bounds.get("gap")
    shortest = max(float(gap_range[0]), 0.0) if gap_range is not None else 0.0
    # The entity starts at the first time: the gap before its first event is no gap
    # between events, and goes first.
    numbers = [0 * numbers[0], *numbers[1:]]
    span = sum(numbers)
    counted = [v > 0 for v in numbers]
    floor = shortest * sum(counted)
    if span <= width:
        shortened = numbers
    elif floor <= width:
        scale = (width - floor) / (span - floor)
        shortened = [
            shortest + (v - shortest) * scale if c else 0.0
            for v, c in zip(numbers, counted, strict=True)
        ]
    else:
        shortened = [v * (width / span) for v in numbers]
    unit = bounds.get("resolution")
    if unit is None and not isinstance(span, float):
        unit = 1
    if unit is not None:
        shortened = [math.floor(v / unit) * unit for v in shortened]
    return _start_like(first, start), _gaps_like(shortened, missing, gaps)
