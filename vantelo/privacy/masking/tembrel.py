"""The date-shift mask: every date of a column moves by a random whole number of days.

The shifts come from the operating system's strong random source (the native kernel reads
``getrandom``), so they cannot be reproduced and nothing is kept that would undo them. Five
modes keep more or less of the column's shape:

1. ``entity_col`` set, ``maintain_diff``: one shift per entity, its intervals kept;
2. no entity, ``maintain_diff``: one shift for the whole column;
3. ``entity_col`` set, no ``maintain_diff``: the order within each entity kept;
4. no entity, ``maintain_order``: the order of the whole column kept;
5. neither: every value shifted on its own.

Keeping order, the distinct values of each entity (or of the column) are taken in ascending
order, and a value g whole days after the one before it may take a shift at most
max(g - 1, 0) days smaller than that one's: no two values swap, equal values share one shift,
and values at least a day apart stay at least a day apart. Where a gap allows every shift, the
next value starts afresh. Between such gaps a run of values climbs a staircase over most of
the shifts, from a random first step, each step of a random length near its share of the run,
and the shifts move off the stair by what the gaps on either side allow (a short run takes
distinct random shifts in ascending order). So the shifts spread over the whole interval
instead of piling up at the upper bound, and vary from value to value wherever the order lets
them; where it does not (values under two days apart), they can only climb.

Zoned dates move on their own clock: a shift of d days keeps the local time of day, also
across a change of summer time (a time the zone skips becomes the first time after the gap,
a repeated hour keeps the offset the date had), and the order kept is the order on that clock.
A column of date-time objects in several zones keeps each value in its zone.

Numbers are not dates: read without a format they would pass as nanoseconds since 1970, so a
column of numbers is refused unless ``date_format`` reads them as texts (20210105 with
"%Y%m%d").
"""

from __future__ import annotations

import datetime
import logging
import math
import numbers
import os
from typing import Any, Dict, Hashable, List, Mapping, Optional, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo._native import masking as _native_masking
from vantelo.metadata.value.horlan import DATE_FORMATS, get_date_format
from vantelo.privacy.masking._local_clock import (
    holds_date_times,
    in_zone,
    stamp_in_zone,
    wall_clock,
)
from vantelo.transformer.base import Transformer
from vantelo.util.typecheck import check_arg

__all__ = ["DateShiftMask"]

logger = logging.getLogger(__name__)

DateShiftMaskType = TypeVar("DateShiftMaskType", bound="DateShiftMask")

_DEFAULT_UPPER_BOUND = 5
_DEFAULT_LOWER_BOUND = 0

# Ticks of one day in each date-time unit pandas holds.
_DAY_TICKS = {"s": 86_400, "ms": 86_400_000, "us": 86_400_000_000, "ns": 86_400_000_000_000}

# The missing date-time (NaT) as int64 ticks.
_MISSING = np.iinfo(np.int64).min

# Object columns of these inferred kinds hold no number, so need no look at each value.
_NUMBER_FREE_KINDS = frozenset({"string", "datetime", "datetime64", "date", "empty", "period"})


class DateShiftMask(Transformer):
    """Masks a date column by moving every date by a random whole number of days.

    Args:
        name: the date column.
        upper_bound: the largest shift in days; 5 when None.
        lower_bound: the smallest shift is minus this many days; 0 when None.
        maintain_diff: keep the intervals (one shift for the column, or for each entity).
        maintain_order: keep the order of the dates; taken as true when ``maintain_diff`` is.
        entity_col: the column naming the entities, each shifted on its own; None for none.
        date_format: the strftime format of the column's text; inferred by ``fit`` when None.

    Raises:
        TypeError: for an argument of the wrong type (``name`` not a str, a bound not an int
            or None, ``entity_col`` or ``date_format`` not a str or None).
    """

    def __init__(
        self,
        name: str,
        upper_bound: Optional[int] = None,
        lower_bound: Optional[int] = None,
        maintain_diff: bool = False,
        maintain_order: bool = True,
        entity_col: Optional[str] = None,
        date_format: Optional[str] = None,
    ) -> None:
        check_arg("name", name, str)
        check_arg("upper_bound", upper_bound, int, optional=True)
        check_arg("lower_bound", lower_bound, int, optional=True)
        check_arg("entity_col", entity_col, str, optional=True)
        check_arg("date_format", date_format, str, optional=True)
        super().__init__(name=name)
        self.entity_col = entity_col
        self.maintain_order = maintain_order if maintain_order else maintain_diff
        self.maintain_diff = maintain_diff
        # Only None takes the defaults: an explicit 0 days is a bound like any other.
        self.upper_bound = _DEFAULT_UPPER_BOUND if upper_bound is None else upper_bound
        self.lower_bound = _DEFAULT_LOWER_BOUND if lower_bound is None else lower_bound
        self.date_format = date_format

    def __repr__(self) -> str:
        return '%s(name="%s")' % (type(self).__name__, self.name)

    @property
    def in_columns(self) -> List[Any]:
        """The date column, and the entity column when one is set."""
        if self.entity_col is None or self.entity_col == self.name:
            return [self.name]
        return [self.name, self.entity_col]

    @property
    def out_columns(self) -> List[Any]:
        """As ``in_columns``: the entity column is read and passed on unchanged."""
        return self.in_columns

    def fit(self: DateShiftMaskType, df: pd.DataFrame) -> DateShiftMaskType:
        """Infer ``date_format`` from the column when none is held yet; returns the mask.

        A column that holds date-times already (of a date-time dtype, or date-time objects,
        such as those of several time zones) has no text to read: it takes
        "%Y-%m-%d %H:%M:%S".

        Raises:
            KeyError: when ``df`` lacks the column.
            UnknownDateFormatError: when no known format reads every value of the column.
        """
        if self.date_format is None:
            column = df[self.name]
            if holds_date_times(column):
                self.date_format = DATE_FORMATS[0]
            else:
                self.date_format = get_date_format(column)
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Shift the dates of the column in place; returns ``df``.

        The column comes back holding date-times (read with ``date_format`` when set). Rows
        whose entity is missing are shifted together as one entity of their own. When anything
        fails, ``df`` is left as it was given.

        Raises:
            KeyError: when ``df`` lacks the column or ``entity_col``.
            ValueError: when a value cannot be read as a date-time, or the column holds
                numbers and no ``date_format`` to read them.
            IndexError: "Cannot choose from an empty sequence" when no shift lies between the
                bounds (``-lower_bound > upper_bound``).
            OverflowError: when a shifted date leaves the range of date-times.
        """
        column = df[self.name]
        entities = df[self.entity_col] if self.entity_col is not None else None
        converted = self._to_datetime(column)
        codes: Optional[np.ndarray] = None
        groups = 0
        if entities is not None:
            # Missing entities form one group of their own rather than being left unshifted.
            codes, uniques = pd.factorize(entities, use_na_sentinel=False)
            codes = np.asarray(codes, dtype=np.int64)
            groups = len(uniques)
        shifted = self._shift(converted, codes, groups)
        df[self.name] = shifted
        return df

    def _shift_by_bound(self, df: pd.DataFrame) -> pd.DataFrame:
        """Shift the column of ``df`` (a whole frame or one entity's rows) keeping intervals
        (``maintain_diff``) or order.

        The column of ``df`` is converted to date-times in place. Keeping intervals, ``df``
        itself is shifted and returned; keeping order, a new frame of the shifted column on the
        row labels of ``df`` is returned.
        """
        df[self.name] = self._to_datetime(df[self.name])
        if self.maintain_diff:
            df[self.name] = self._shift(df[self.name], None, 0)
            return df
        # The rows as one entity: the order-keeping walk whatever ``maintain_order`` says.
        one_entity = np.zeros(len(df), dtype=np.int64)
        return self._shift(df[self.name], one_entity, 1).to_frame(self.name)

    def _to_datetime(self, column: pd.Series) -> pd.Series:
        """The column as date-times: with ``date_format`` when set, values that already hold
        date-times passing unchanged."""
        if column.dtype.kind == "M":
            return column  # date-times already: the conversion would give them back unchanged
        if _holds_numbers(column):
            # Read without a format, numbers would pass as nanoseconds since 1970.
            if self.date_format is None:
                raise ValueError(
                    "Column '%s' holds numbers, not dates: give a date_format (such as "
                    '"%%Y%%m%%d") to read them as date texts' % (self.name,)
                )
            column = _numbers_as_text(column)
        try:
            if self.date_format is None:
                return pd.to_datetime(column)
            return pd.to_datetime(column, format=self.date_format)
        except ValueError:
            zoned = _stamps_of_several_zones(self.name, column)
            if zoned is None:
                raise
            return zoned

    def _shift(self, converted: pd.Series, codes: Optional[np.ndarray], groups: int) -> pd.Series:
        """A new series of the shifted date-times, index and dtype of ``converted`` kept.

        Zoned date-times move by whole days on their own clock: the local time of day stays,
        also across a change of summer time (see ``_local_clock``)."""
        if converted.dtype.kind == "M" or isinstance(converted.dtype, pd.DatetimeTZDtype):
            tz = getattr(converted.dtype, "tz", None)
            clock = converted if tz is None else wall_clock(converted)
            unit = clock.dt.unit
            ticks = clock.to_numpy(dtype="datetime64[%s]" % unit).view(np.int64)
            out = self._draw_shifts(ticks, codes, groups, _DAY_TICKS[unit])
            values = pd.Series(out.view("datetime64[%s]" % unit), index=converted.index)
            if tz is not None:
                values = in_zone(values, tz, converted)
            return values.rename(converted.name)
        # Date-times of several time zones stay objects, each moved on its own clock.
        stamps = [None if pd.isna(v) else pd.Timestamp(v) for v in converted.tolist()]
        ticks = np.array(
            [_MISSING if s is None else s.tz_localize(None).as_unit("ns").value for s in stamps],
            dtype=np.int64,
        )
        out = self._draw_shifts(ticks, codes, groups, _DAY_TICKS["ns"])
        values = [
            pd.NaT
            if s is None
            else stamp_in_zone(pd.Timestamp(int(t), unit="ns"), s)
            if s.tz is not None
            else pd.Timestamp(int(t), unit="ns")
            for s, t in zip(stamps, out.tolist(), strict=True)
        ]
        return pd.Series(values, index=converted.index, dtype=object, name=converted.name)

    def _draw_shifts(
        self, ticks: np.ndarray, codes: Optional[np.ndarray], groups: int, day_ticks: int
    ) -> np.ndarray:
        """The shifted ticks for this mask's mode and bounds: the order-keeping draw when
        keeping order without intervals, the kernel's draws otherwise."""
        if not self.maintain_diff and (codes is not None or self.maintain_order):
            return _shift_keeping_order(
                ticks, codes, -self.lower_bound, self.upper_bound, day_ticks
            )
        return _native_masking.shift_dates(
            ticks,
            codes,
            groups,
            -self.lower_bound,
            self.upper_bound,
            bool(self.maintain_diff),
            bool(self.maintain_order),
            day_ticks,
        )

    def to_dict(self) -> Dict[str, Any]:
        """ "__class__", "name", "maintain_order", "maintain_diff", "entity_col", "upper_bound",
        "lower_bound" and "date_format", in this order."""
        return {
            "__class__": type(self).__name__,
            "name": self.name,
            "maintain_order": self.maintain_order,
            "maintain_diff": self.maintain_diff,
            "entity_col": self.entity_col,
            "upper_bound": self.upper_bound,
            "lower_bound": self.lower_bound,
            "date_format": self.date_format,
        }

    @classmethod
    def from_dict(  # type: ignore[override]
        cls: Type[DateShiftMaskType], d: Mapping[Hashable, Any]
    ) -> DateShiftMaskType:
        """A new, unfitted mask from a mapping: a configuration entry or ``to_dict`` output.

        "name" is required; the other settings default as the constructor's do. "__class__"
        and unknown keys are ignored.

        Raises:
            KeyError: when "name" is absent.
            TypeError: for a setting of the wrong type.
        """
        return cls(
            d["name"],
            maintain_order=d.get("maintain_order", True),
            maintain_diff=d.get("maintain_diff", False),
            entity_col=d.get("entity_col", None),
            upper_bound=d.get("upper_bound", _DEFAULT_UPPER_BOUND),
            lower_bound=d.get("lower_bound", _DEFAULT_LOWER_BOUND),
            date_format=d.get("date_format", None),
        )


def _holds_numbers(column: pd.Series) -> bool:
    """Whether the column holds numbers or truth values, which a date conversion without a
    format would read as nanoseconds since 1970."""
    if column.dtype.kind in "biuf":
        return True
    if column.dtype != object:
        return False
    if pd.api.types.infer_dtype(column, skipna=True) in _NUMBER_FREE_KINDS:
        return False
    return any(
        isinstance(value, (numbers.Number, np.bool_)) and not pd.isna(value)
        for value in column.tolist()
    )


def _stamps_of_several_zones(name: Any, column: pd.Series) -> Optional[pd.Series]:
    """An object column of date-times in several time zones as a column of their time stamps
    (each in its own zone), which no date-time dtype holds; None when the column holds other
    values too.

    Raises:
        ValueError: naming the column, when it mixes date-times with and without a zone.
    """
    if column.dtype != object:
        return None
    values = column.tolist()
    missing = [pd.api.types.is_scalar(v) and pd.isna(v) for v in values]
    present = [v for v, gap in zip(values, missing, strict=True) if not gap]
    if not present or not all(isinstance(v, datetime.datetime) for v in present):
        return None
    if any(v.tzinfo is None for v in present):
        raise ValueError(
            "Column '%s' mixes date-times with a time zone and without one: give them one "
            "zone (or none) to shift them" % (name,)
        )
    stamps = [pd.NaT if gap else pd.Timestamp(v) for v, gap in zip(values, missing, strict=True)]
    return pd.Series(stamps, index=column.index, name=column.name, dtype=object)


def _numbers_as_text(column: pd.Series) -> pd.Series:
    """The column's numbers as texts for a date format (20210105.0 as "20210105"); missing
    values stay missing."""

    def text(value: Any) -> Optional[str]:
        if not isinstance(value, str) and pd.isna(value):
            return None
        if isinstance(value, (float, np.floating)) and float(value).is_integer():
            return str(int(value))
        return str(value)

    texts = [text(value) for value in column.tolist()]
    return pd.Series(texts, index=column.index, name=column.name, dtype=object)


# -- the order-keeping draw --------------------------------------------------------------------
#
# The native kernel (shift_dates_keeping_order) draws the same way from getrandom; this numpy
# version serves intervals of 2**62 shifts and more. Randomness comes from os.urandom (the
# operating system's strong source), drawn for a whole array at once.


def _random_words(count: int) -> np.ndarray:
    """``count`` uniform 64-bit words."""
    return np.frombuffer(os.urandom(8 * count), dtype=np.uint64).copy()


def _unit_floats(count: int) -> np.ndarray:
    """``count`` uniform floats in [0, 1), 53 random bits each."""
    return (_random_words(count) >> np.uint64(11)).astype(np.float64) * 2.0**-53


def _draw_below(limits: np.ndarray) -> np.ndarray:
    """A uniform whole number in [0, limit) for every limit (each at least 1), without bias:
    words at or above the largest multiple of the limit below 2**64 are drawn again."""
    limits = np.asarray(limits, dtype=np.uint64)
    out = np.zeros(limits.size, dtype=np.uint64)
    top = ~((~limits + np.uint64(1)) % limits)  # 2**64 - 1 - (2**64 mod limit)
    pending = np.arange(limits.size)
    while pending.size:
        words = _random_words(pending.size)
        accepted = words <= top[pending]
        out[pending[accepted]] = words[accepted] % limits[pending[accepted]]
        pending = pending[~accepted]
    return out


def _order_keeping_levels(
    ticks: np.ndarray, codes: Optional[np.ndarray], choices: int, day_ticks: int
) -> np.ndarray:
    """For every row a level in [0, choices), the shift less its smallest value (0 for
    missing rows), such that within each entity (``codes``; None for one) the order of the
    values is kept; see the module docstring."""
    levels = np.zeros(ticks.size, dtype=object if choices >= 2**62 else np.int64)
    missing = ticks == _MISSING
    rows = np.flatnonzero(~missing) if missing.any() else np.arange(ticks.size)
    if rows.size == 0:
        return levels
    values = ticks[rows]
    groups: Optional[np.ndarray] = None
    if codes is None:
        # Equal values share one shift, so their order among themselves does not matter.
        order = None if (values[1:] >= values[:-1]).all() else np.argsort(values)
        if order is not None:
            values = values[order]
    else:
        groups = codes[rows]
        order = np.lexsort((values, groups))
        values, groups = values[order], groups[order]
    first = np.ones(values.size, dtype=bool)
    np.not_equal(values[1:], values[:-1], out=first[1:])
    if groups is not None:
        first[1:] |= groups[1:] != groups[:-1]
    distinct = None if first.all() else np.cumsum(first) - 1  # sorted row -> distinct value
    if distinct is not None:
        values = values[first]
        groups = groups[first] if groups is not None else None
    size = values.size
    big_ints = choices * (size + 1) >= 2**62
    int_type: Any = object if big_ints else np.int64

    # Slack: how much smaller than the previous value's the shift may be. A value g whole
    # days later may be max(g - 1, 0) smaller; a new entity (and the first value) any.
    slack = np.empty(size, dtype=int_type)
    slack[0] = choices
    if size > 1:
        days = values[1:].view(np.uint64) - values[:-1].view(np.uint64)  # sorted: >= 0
        days //= np.uint64(day_ticks)
        np.minimum(days, np.uint64(min(choices, 2**62) + 1), out=days)
        inner = days.view(np.int64)
        inner -= 1
        np.maximum(inner, 0, out=inner)
        slack[1:] = np.minimum(inner, choices) if big_ints else inner
        np.minimum(slack, choices, out=slack)
        if groups is not None:
            slack[1:][groups[1:] != groups[:-1]] = choices

    # Runs between the gaps that allow every shift.
    fresh = slack >= choices - 1
    starts = np.flatnonzero(fresh)
    sizes = np.diff(np.append(starts, size))
    if starts.size == 1:
        run = np.zeros(size, dtype=np.int64)
        run_size = np.full(size, size, dtype=np.int64)
        position = np.arange(size)
    else:
        run = np.cumsum(fresh) - 1
        run_size = sizes[run]
        position = np.arange(size) - starts[run]
    level = np.zeros(size, dtype=int_type)

    # A run of at most `choices` values: distinct levels, ascending, drawn at random.
    short = np.flatnonzero(run_size <= choices)
    if short.size:
        draws = _draw_below(np.asarray(choices - run_size[short] + 1, dtype=np.uint64))
        draws = draws.astype(np.int64)
        ranked = draws[np.lexsort((draws, run[short]))]
        level[short] = ranked + position[short]

    # A longer run: a staircase over `span` consecutive levels from a random first one, with
    # step lengths of 0.75 to 1.25 times the mean. Spanning at least `fewest` levels, no level
    # holds more than 2 / choices + 0.03 of the run; the first and last values of the run do
    # not always take the smallest and largest shifts.
    long_runs = sizes > choices
    if long_runs.any():
        long_starts, long_sizes = starts[long_runs], sizes[long_runs]
        runs = long_starts.size
        fewest = max(1, min(choices, math.ceil((5 / (2 / choices + 0.03) - 2) / 3)))
        span = fewest + _draw_below(np.full(runs, choices - fewest + 1)).astype(np.int64)
        lowest = _draw_below((choices - span + 1).astype(np.uint64)).astype(np.int64)
        weights = 0.75 + 0.5 * _unit_floats(runs * choices).reshape(runs, choices)
        weights[np.arange(choices) >= span[:, None]] = 0.0
        steps = np.cumsum(weights, axis=1)[:, :-1] / weights.sum(axis=1, keepdims=True)
        # Steps past the span sit at the run's end, where no value of the run reaches them.
        thresholds = (long_starts[:, None] + steps * long_sizes[:, None]).ravel()
        members = np.flatnonzero(run_size > choices)
        rank = np.searchsorted(long_starts, starts[run[members]])
        climbed = np.searchsorted(thresholds, members + 0.5, side="right")
        level[members] = lowest[rank] + climbed - rank * (choices - 1)

    # Off the stair by what the gaps allow: down by the gap before, up by the gap after.
    down = np.where(fresh, 0, np.minimum(slack, level))
    after = np.zeros(size, dtype=int_type)
    after[:-1] = np.where(fresh[1:], 0, slack[1:])
    up = np.minimum(after, choices - 1 - level)
    target = level - down
    moving = np.flatnonzero(down + up > 0)
    if moving.size:
        spans = np.asarray(down[moving] + up[moving] + 1, dtype=np.uint64)
        target[moving] += _draw_below(spans).astype(int_type)

    # Kept in order: with total = running sum of the slack, target + total may never fall, so
    # take its running maximum (which a fresh run's slack restarts) and remove the total.
    total = np.cumsum(slack)
    shifted = np.maximum.accumulate(target + total) - total
    if distinct is not None:
        shifted = shifted[distinct]
    levels[rows if order is None else rows[order]] = shifted
    return levels


def _shift_keeping_order(
    ticks: np.ndarray, codes: Optional[np.ndarray], low: int, high: int, day_ticks: int
) -> np.ndarray:
    """The ticks shifted by whole days in [low, high], the order kept within each entity.

    Raises:
        IndexError: when the interval is empty and there is a row to shift.
        OverflowError: when a shifted value leaves the range of date-times.
    """
    ticks = np.asarray(ticks, dtype=np.int64)
    if ticks.size == 0:
        return ticks.copy()
    if low > high:
        raise IndexError("Cannot choose from an empty sequence")
    if high - low >= 2**62:  # nearly every such shift would leave the range of date-times
        raise OverflowError("shifts of %d to %d days leave the range of date-times" % (low, high))
    if high - low + 1 < 2**62:  # the kernel's draw; the one below stays for wider intervals
        return _native_masking.shift_dates_keeping_order(ticks, codes, low, high, day_ticks)
    levels = _order_keeping_levels(ticks, codes, high - low + 1, day_ticks)
    out = ticks.copy()
    rows = np.flatnonzero(ticks != _MISSING)
    if rows.size == 0:
        return out
    levels = levels[rows]
    largest = max(abs(low), abs(high)) * day_ticks
    if largest < 2**62:
        delta = (levels.astype(np.int64) + low) * day_ticks
        values = ticks[rows]
        over = (delta > 0) & (values > np.iinfo(np.int64).max - np.maximum(delta, 0))
        over |= (delta < 0) & (values <= _MISSING - np.minimum(delta, 0))
        if over.any():
            days = int(delta[over][0]) // day_ticks
            raise OverflowError(
                "shifting a date-time by %d days leaves the range of date-times" % days
            )
        out[rows] = values + delta
        return out
    for row, level in zip(rows.tolist(), levels.tolist(), strict=True):
        days = int(level) + low
        shifted = int(ticks[row]) + days * day_ticks
        if not _MISSING < shifted <= np.iinfo(np.int64).max:
            raise OverflowError(
                "shifting a date-time by %d days leaves the range of date-times" % days
            )
        out[row] = shifted
    return out
