"""What generated event times are kept within, and the stored form of those bounds.

An event synthesizer learns from its table the range of the times, of the entities' starts and
of the gaps between events, where the entities start and end (a few quantiles of each), and the
resolution the times show (see :func:`value_range`, :func:`value_quantiles`). A generated
entity's start and gaps are clipped to the learned ranges, and then fitted into the table's
time range as a whole (:func:`fitted_steps`). An entity that runs past the last time keeps its
gaps and starts at a learned start early enough for it. One whose gaps span more than the whole
range ends at a learned end instead, its gaps shortened towards the shortest learned gap, but
never below it: an entity of more events than fit into the range at that gap runs past the
last time. No entity is moved onto the first or the last time on purpose, so that the generated
starts and ends keep the table's.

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
    "BOUND_QUANTILES",
    "BOUND_RANGES",
    "bound_like",
    "checked_time_bounds",
    "clipped",
    "fitted_steps",
    "value_quantiles",
    "value_range",
]

# The ranges of the time bounds, [least, greatest] each.
BOUND_RANGES = ("time", "start", "gap")
# The learned quantiles of the entities' starts and ends, evenly spaced from 0 to 1.
BOUND_QUANTILES = ("start_quantiles", "end_quantiles")
_BOUND_KEYS = frozenset(BOUND_RANGES + BOUND_QUANTILES + ("resolution",))
# Quantiles kept of the starts and of the ends (every 5 percent).
_QUANTILE_POINTS = 21
# Date-times and durations are stored as counts of nanoseconds in 64 bits.
_MAX_COUNT = 2**63 - 1


def _numbers(present: pd.Series) -> Tuple[np.ndarray, bool]:
    """The present values of ``sr`` as numbers (date-times and durations as int64 counts of
    nanoseconds, date-times in UTC), and whether they are whole numbers."""
    dtype = present.dtype
    if pd.api.types.is_datetime64_any_dtype(dtype):
        if isinstance(dtype, pd.DatetimeTZDtype):
            present = present.dt.tz_convert("UTC").dt.tz_localize(None)
        return present.to_numpy(dtype="datetime64[ns]").view(np.int64), True
    if pd.api.types.is_timedelta64_dtype(dtype):
        return present.to_numpy(dtype="timedelta64[ns]").view(np.int64), True
    if pd.api.types.is_integer_dtype(dtype):
        return present.to_numpy(dtype=np.int64), True
    return present.to_numpy(dtype=np.float64), False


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


def value_quantiles(sr: pd.Series) -> Optional[List[Any]]:
    """The quantiles of the present values of ``sr`` at every twentieth from 0 to 1, as plain
    numbers like :func:`value_range` (whole numbers and counts of nanoseconds as ints, the
    first and the last being the least and the greatest value); None when there is no value."""
    present = sr.dropna()
    if len(present) == 0:
        return None
    values, whole = _numbers(present)
    points = np.quantile(values.astype(np.float64), np.linspace(0.0, 1.0, _QUANTILE_POINTS))
    if not whole:
        return [float(v) for v in points]
    low, high = int(values.min()), int(values.max())
    inner = [min(max(int(round(v)), low), high) for v in points[1:-1]]
    return [low, *sorted(inner), high]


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


def _checked_numbers(name: str, numbers: List[Any]) -> None:
    """Refuse stored bounds that are not finite numbers within 64 bits."""
    if not all(type(b) in (int, float) for b in numbers):
        raise TypeError("The stored %s must hold numbers, got %r" % (name, numbers))
    if not all(math.isfinite(b) and -_MAX_COUNT <= b <= _MAX_COUNT for b in numbers):
        raise ValueError(
            "The stored %s range must hold finite numbers within 64 bits, got %r" % (name, numbers)
        )


def checked_time_bounds(stored: Any) -> Dict[str, Any]:
    """The stored time bounds, their entries checked.

    Raises:
        TypeError: ``stored`` not exactly a dict, a range neither None nor a list of two
            numbers, quantiles neither None nor a list of numbers, or the resolution neither
            None nor an int.
        ValueError: a key other than the ranges, the quantiles and "resolution"; a bound that
            is not finite or does not fit in 64 bits; a range whose least value is above its
            greatest; quantiles fewer than two or not in ascending order; or a resolution
            other than a whole second, minute, hour or day.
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
        _checked_numbers(name, bounds)
        if bounds[0] > bounds[1]:
            raise ValueError("The stored %s range runs backwards: %r" % (name, bounds))
    for name in BOUND_QUANTILES:
        points = stored.get(name)
        check_arg(name, points, list, optional=True)
        if points is None:
            continue
        _checked_numbers(name, points)
        if len(points) < 2 or any(a > b for a, b in zip(points[:-1], points[1:], strict=True)):
            raise ValueError(
                "The stored %s must be at least two numbers in ascending order, got %r"
                % (name, points)
            )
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


def _share_below(points: np.ndarray, shares: np.ndarray, x: float, side: str) -> float:
    """The learned share of values below ``x`` (``side`` "left") or up to ``x`` ("right"),
    the quantiles ``points`` at ``shares`` joined by straight lines."""
    i = int(np.searchsorted(points, x, side=side))
    if i == 0:
        return 0.0
    if i == len(points):
        return 1.0
    low, high = points[i - 1], points[i]
    return float(shares[i - 1] + (shares[i] - shares[i - 1]) * (x - low) / (high - low))


def _drawn_within(quantiles: List[Any], low: Any, high: Any, unit: Any) -> Any:
    """A value drawn from the learned quantiles, restricted to [``low``, ``high``] (evenly
    when they hold no learned value there), on whole ``unit``\\ s from ``low`` (None: any
    number); numpy's global generator draws it. Whole-number bounds give an int."""
    if high <= low:
        return low
    points = np.asarray(quantiles, dtype=np.float64)
    shares = np.linspace(0.0, 1.0, len(points))
    least = _share_below(points, shares, float(low), "left")
    most = _share_below(points, shares, float(high), "right")
    if most > least:
        value = float(np.interp(np.random.uniform(least, most), shares, points))
    else:
        value = float(np.random.uniform(float(low), float(high)))
    if unit is None:
        return min(max(value, low), high)
    steps = math.floor(max(value - low, 0) / unit)
    drawn = low + min(steps, math.floor((high - low) / unit)) * unit
    return int(drawn) if isinstance(low, int) else drawn


def fitted_steps(
    start: Any, gaps: pd.Series, bounds: Dict[str, Any]
) -> Optional[Tuple[Any, pd.Series]]:
    """The start and the gaps of one generated entity fitted into the table's time range
    (``bounds["time"]``), or None when they fit already (or nothing is known to fit them
    into): the times are the start plus the running sum of the gaps (a missing gap counts as
    0; the first gap, before the first event, counts but is never changed here).

    - An entity that runs past the last time but spans no more than the range keeps its gaps
      and starts at a learned start (``bounds["start_quantiles"]``, else evenly within the
      learned starts) early enough for it to end by the last time.
    - An entity whose gaps span more than the range keeps its start (a learned start early
      enough for its events at the shortest gap, when it is not) and ends at a learned end
      (``bounds["end_quantiles"]``, else evenly within the range) after that: its gaps are
      shortened towards the shortest learned gap (``bounds["gap"]``), never below it.
    - An entity of more events than fit into the range at the shortest gap starts at the first
      time, its gaps at the shortest: it runs past the last time.

    Shortened gaps are whole units of ``bounds["resolution"]`` (whole numbers for whole-number
    gaps), rounded down, but never to 0: a gap of 0 stays 0 and no other becomes shorter than
    one unit. Moved starts and ends lie on whole units from the first time.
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
    unit = bounds.get("resolution")
    if unit is None and not isinstance(span, float):
        unit = 1
    starts = bounds.get("start_quantiles") or bounds.get("start") or time_range
    width = last - first
    if span <= width:
        new_start = _drawn_within(starts, first, last - span, unit)
        return _start_like(new_start, start), gaps
    lead, later = numbers[0], numbers[1:]
    gap_range = bounds.get("gap")
    least = max(gap_range[0], 0) if gap_range is not None else 0
    if unit is not None:
        least = max(least, unit)
    counted = [v > 0 for v in later]
    later = [max(v, least) if c else v for v, c in zip(later, counted, strict=True)]
    floor = lead + least * sum(counted)
    if floor > width:
        # No room for them at the shortest gap: they run past the last time.
        shortened = [least if c else v for v, c in zip(later, counted, strict=True)]
        return _start_like(first, start), _gaps_like([lead, *shortened], missing, gaps)
    if first <= origin <= last - floor:
        new_start = origin
    else:
        new_start = _drawn_within(starts, first, last - floor, unit)
    end = _drawn_within(bounds.get("end_quantiles") or time_range, new_start + floor, last, unit)
    room = end - new_start - lead
    stretch = sum(later) - least * sum(counted)
    scale = (room - least * sum(counted)) / stretch if stretch > 0 else 0.0
    shortened = [
        least + (v - least) * scale if c else v for v, c in zip(later, counted, strict=True)
    ]
    if unit is not None:
        shortened = [
            max(math.floor(v / unit) * unit, least) if c else v
            for v, c in zip(shortened, counted, strict=True)
        ]
    return _start_like(new_start, start), _gaps_like([lead, *shortened], missing, gaps)
