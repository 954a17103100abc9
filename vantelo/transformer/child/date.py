"""Date transformers: a date column as a count of days or business days, as calendar categories,
and the chain that turns it into engine columns and back into text dates.

Text dates are read with their column's strftime format and written back with it. Both
directions run in the native kernel ``vantelo._native.dates``, which gives exactly what
``pd.to_datetime(sr, format=...)`` and ``sr.dt.strftime(...)`` give; pandas itself serves the
values the kernel cannot decide (non-ASCII texts, objects other than texts, "now" and "today",
formats it does not know, month names of another locale). Those readers and writers, and the
rounding of dates to a resolution, live in :mod:`vantelo.transformer.child.date_format`.

Dates that carry a time zone are counted in UTC (so that a day with a clock change is as long as
it really was) and come back as date-times in the zone they were fitted in; their calendar
parts and the rounding to the column's resolution follow the local clock.
"""

from __future__ import annotations

import logging
from typing import Any, Dict, List, Optional, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo.config import DateTransformerConfig
from vantelo.metadata.value.horlan import Affine, BusHorlan, get_date_format
from vantelo.transformer.base import SequentialTransformer, Transformer, restore_on_failure
from vantelo.transformer.child.categorical import CategoricalTransformer
from vantelo.transformer.child.date_format import (
    in_zone,
    resolution,
    round_to_resolution,
    shown_resolution,
    strftime,
    to_datetime,
    zone_of,
)
from vantelo.transformer.child.morvaint import StandardScaler
from vantelo.transformer.child.quantile import QuantileTransformer
from vantelo.transformer.exceptions import TransformerNotFitError
from vantelo.util.typecheck import check_arg

__all__ = [
    "DateToNumericType",
    "DateToNumericTransformer",
    "BusDateToNumericTransformer",
    "DateCategoricalTransformer",
    "DateTransformer",
    "to_datetime",
    "strftime",
    "shown_resolution",
    "round_to_resolution",
]

DateToNumericType = TypeVar("DateToNumericType", bound="DateToNumericTransformer")

# Suffixes of the calendar columns, in the order they are derived.
logger = logging.getLogger(__name__)

# How far past the fitted dates a date given its calendar parts may lie: a count of days is
# read back to within seconds, and the chain rounds the dates afterwards.
_RANGE_SLACK_NS = 60 * 10**9

_PART_SUFFIXES = ("_hour", "_dow", "_day", "_month")

_SECONDS_PER_HOUR = 3600


def _start_date_of(meta: Any) -> Optional[pd.Timestamp]:
    """The earliest date of a date meta as a timestamp, or None when it has none."""
    earliest = meta.min
    if earliest is None:
        return None
    value = earliest.item() if hasattr(earliest, "item") else earliest
    return pd.Timestamp(value)


def _timestamp(value: Any) -> pd.Timestamp:
    """A start date (a timestamp, a datetime, a date-time scalar or text) as a timestamp."""
    return value if isinstance(value, pd.Timestamp) else pd.Timestamp(value)


# -- days since a start --------------------------------------------------------------------------


class DateToNumericTransformer(Transformer):
    """Turns a date column into the number of days (or other units) since a start date.

    A column of zoned date-times is counted in UTC, and ``fit`` learns its zone (``tz``, kept
    with the state): the inverse then gives date-times in that zone back.

    Args:
        name: the column.
        unit: the time-delta unit, as pandas names it, that one step of the numbers stands for;
            None means nanoseconds, pandas' own default.
        start_date: the date counted from; None means the column's earliest date at ``fit``.
        date_format: the strftime format of text dates; None means it is inferred at ``fit``.

    Raises:
        TypeError: when ``name`` is not exactly a str or ``unit``/``date_format`` not None or
            exactly a str.
    """

    def __init__(
        self,
        name: str,
        unit: Optional[str] = "days",
        start_date: Optional[pd.Timestamp] = None,
        date_format: Optional[str] = None,
    ) -> None:
        check_arg("name", name, str)
        check_arg("unit", unit, str, optional=True)
        check_arg("date_format", date_format, str, optional=True)
        super().__init__(name)
        self.date_format = date_format
        self.unit = unit
        self.start_date = start_date
        # The time zone of the zoned date-times last fitted, or None.
        self.tz: Optional[str] = None

    def __repr__(self) -> str:
        return '%s(name="%s", date_format="%s", unit="%s", start_date=%s)' % (
            type(self).__name__,
            self.name,
            self.date_format,
            self.unit,
            self.start_date,
        )

    def fit(self: DateToNumericType, df: pd.DataFrame) -> DateToNumericType:
        """Learn the date format (when None) and the start date (when None) from the column;
        ``df`` is not changed.

        Raises:
            KeyError: when the column is missing.
            UnknownDateFormatError: when no known format fits the text dates.
        """
        sr = df[self.name]
        if self.date_format is None:
            self.date_format = get_date_format(sr)
        if sr.dtype.kind != "M" and self.date_format is None:
            raise AssertionError("A date format is needed to read the dates.")
        dates = self._dates(sr)
        self.tz = zone_of(sr)
        if self.start_date is None:
            self.start_date = dates.min()
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the column of ``df`` by the units elapsed since the start date (float;
        NaN for a missing or unreadable date), in place, and return ``df``.

        Raises:
            TransformerNotFitError: when there is no start date (frame unchanged).
            KeyError: when the column is missing.
        """
        start = self._start()
        dates = self._dates(df[self.name])
        if pd.isna(start):
            df[self.name] = np.full(len(df), np.nan)
            return df
        df[self.name] = (dates - start) / pd.Timedelta(1, unit=self._unit())
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the numbers of the column of ``df`` by the dates that many units after the
        start date (NaT for a missing number), in place, and return ``df``.

        A transformer fitted on zoned date-times gives them back in the zone it learned.

        Raises:
            TransformerNotFitError: when there is no start date (frame unchanged).
            KeyError: when the column is missing.
        """
        start = self._start()
        deltas = pd.to_timedelta(df[self.name], unit=self._unit())
        df[self.name] = self._zoned(deltas + start)
        return df

    @classmethod
    def from_meta(cls: Type[DateToNumericType], meta: Affine) -> DateToNumericType:  # type: ignore[override]
        """An unfitted transformer of this class for the date column ``meta`` describes: its
        earliest date as the start date and its date format."""
        start_date = _start_date_of(meta)
        date_format = getattr(meta, "date_format", None)
        return cls(meta.name, start_date=start_date, date_format=date_format)

    # -- helpers ----------------------------------------------------------------------------

    def _unit(self) -> str:
        return "ns" if self.unit is None else self.unit

    def _start(self) -> pd.Timestamp:
        """The start date (without zone, on the clock the dates are counted on); raises before
        anything is read when there is none."""
        if self.start_date is None:
            raise TransformerNotFitError(str(self) + " has not been fit.")
        start = _timestamp(self.start_date)
        if start.tzinfo is not None:
            start = self._unzoned(pd.Series([start])).iloc[0]
        return start

    def _dates(self, sr: pd.Series) -> pd.Series:
        """The column as date-times without zone: text dates read with the date format,
        unreadable ones NaT; zoned date-times on the clock they are counted on."""
        if sr.dtype.kind != "M":
            sr = to_datetime(sr, self.date_format, errors="coerce")
        return self._unzoned(sr)

    def _unzoned(self, sr: pd.Series) -> pd.Series:
        """Zoned date-times as UTC without the zone; others as they are."""
        if isinstance(sr.dtype, pd.DatetimeTZDtype):
            return sr.dt.tz_convert("UTC").dt.tz_localize(None)
        return sr

    def _zoned(self, dates: pd.Series) -> pd.Series:
        """Counted dates (UTC without zone) in the learned zone; as they are without one."""
        if self.tz is None:
            return dates
        return dates.dt.tz_localize("UTC").dt.tz_convert(self.tz)

    # -- dictionary form --------------------------------------------------------------------

    def _state(self) -> Dict[str, Any]:
        state = super()._state()
        if self.tz is not None:
            state["tz"] = self.tz
        return state

    def _load_state(self, state: Dict[str, Any]) -> None:
        super()._load_state(state)
        tz = state.get("tz")
        check_arg("tz", tz, str, optional=True)
        self.tz = tz


class BusDateToNumericTransformer(DateToNumericTransformer):
    """Turns a column of business dates into business days since a start date, plus the part of
    a working day (``hours_min`` to ``hours_max``) elapsed since the start date's time of day.

    Business days are Monday to Friday, without holidays. A date on a weekend counts as the
    next Monday at its own time of day.

    Args:
        name: the column.
        unit: stored and printed; the count is always in business days.
        start_date: the date counted from; None means the column's earliest date at ``fit``.
        hours_min: the hour the working day starts.
        hours_max: the hour the working day ends.
        date_format: the strftime format of text dates; None means it is inferred at ``fit``.

    Raises:
        TypeError: when an argument has the wrong type (``hours_min``/``hours_max`` must be
            exactly int).
    """

    def __init__(
        self,
        name: str,
        unit: Optional[str] = "days",
        start_date: Optional[pd.Timestamp] = None,
        hours_min: int = 0,
        hours_max: int = 24,
        date_format: Optional[str] = None,
    ) -> None:
        check_arg("name", name, str)
        check_arg("unit", unit, str, optional=True)
        check_arg("hours_min", hours_min, int)
        check_arg("hours_max", hours_max, int)
        check_arg("date_format", date_format, str, optional=True)
        super().__init__(name, unit=unit, start_date=start_date)
        self.hours_min = hours_min
        self.hours_max = hours_max
        self.date_format = date_format

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the column of ``df`` by business days since the start date (float; NaN for
        a missing or unreadable date), in place, and return ``df``.

        Raises:
            TransformerNotFitError: when there is no start date (frame unchanged).
            KeyError: when the column is missing.
        """
        start = self._start()
        values = self._dates(df[self.name]).to_numpy(dtype="M8[ns]")
        present = ~np.isnat(values)
        result = np.full(len(values), np.nan)
        if not pd.isna(start) and present.any():
            working = self._working_seconds()
            dates = values[present]
            days = dates.astype("M8[D]")
            seconds = (dates - days).astype("m8[ns]").astype(np.int64) / 1e9
            fraction = (
                seconds - self.hours_min * _SECONDS_PER_HOUR - self._start_seconds(start)
            ) / working
            ints = np.busday_count(np.datetime64(start.date(), "D"), days)
            result[present] = ints + fraction
        df[self.name] = result
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the business-day numbers of the column of ``df`` by dates (NaT for a missing
        number), in place, and return ``df``.

        Raises:
            TransformerNotFitError: when there is no start date (frame unchanged).
            KeyError: when the column is missing.
            ValueError: when the start date is not a business day (frame unchanged).
        """
        start = self._start()
        numbers = pd.to_numeric(df[self.name]).to_numpy(dtype=np.float64, na_value=np.nan)
        present = np.isfinite(numbers)
        result = np.full(len(numbers), np.datetime64("NaT"), dtype="M8[ns]")
        if not pd.isna(start) and present.any():
            working = self._working_seconds()
            offset = numbers[present] + self._start_seconds(start) / working
            # The working time from the start day's opening hour, to the nearest second: a count
            # a hair short of an opening hour comes back at that hour, not a second (or a whole
            # working day) early.
            elapsed = np.rint(offset * working)
            days = np.floor_divide(elapsed, working).astype(np.int32)
            seconds = (elapsed - days.astype(np.float64) * working).astype("m8[s]")
            opening = np.timedelta64(self.hours_min * _SECONDS_PER_HOUR, "s")
            dates = np.busday_offset(np.datetime64(start.date(), "D"), days) + opening + seconds
            result[present] = dates.astype("M8[ns]")
        df[self.name] = self._zoned(pd.Series(result, index=df.index))
        return df

    # -- helpers ----------------------------------------------------------------------------

    def _unzoned(self, sr: pd.Series) -> pd.Series:
        """Zoned date-times on their local clock without the zone (working hours are local);
        others as they are."""
        if isinstance(sr.dtype, pd.DatetimeTZDtype):
            return sr.dt.tz_localize(None)
        return sr

    def _zoned(self, dates: pd.Series) -> pd.Series:
        """Local dates without zone placed in the learned zone; as they are without one."""
        if self.tz is None:
            return dates
        return in_zone(dates, self.tz)

    def _working_seconds(self) -> int:
        """The length of a working day in seconds.

        Raises:
            ValueError: when the working day has no length (``hours_max`` not above
                ``hours_min``).
        """
        seconds = (self.hours_max - self.hours_min) * _SECONDS_PER_HOUR
        if seconds <= 0:
            raise ValueError(
                "The working day of %s has no length (hours %d to %d)."
                % (self, self.hours_min, self.hours_max)
            )
        return seconds

    def _start_seconds(self, start: pd.Timestamp) -> int:
        """The start date's time of day into the working day, in whole seconds."""
        return (start.hour - self.hours_min) * _SECONDS_PER_HOUR + start.minute * 60 + start.second


# -- calendar categories -------------------------------------------------------------------------


class DateCategoricalTransformer(Transformer):
    """Adds the hour, weekday, day and month of a date column as four categorical columns
    (suffixes "_hour", "_dow", "_day", "_month"), encoded by categorical transformers; the
    inverse removes them and leaves the date column to the rest of the chain.

    Args:
        name: the date column.
        date_format: the strftime format of text dates; None means it is inferred at ``fit``.

    Raises:
        TypeError: when ``name`` is not exactly a str or ``date_format`` not None or exactly a
            str.
    """

    def __init__(self, name: str, date_format: Optional[str] = None) -> None:
        check_arg("name", name, str)
        check_arg("date_format", date_format, str, optional=True)
        super().__init__(name=name)
        self.date_format = date_format
        transformers: List[Transformer] = [
            CategoricalTransformer(name + suffix) for suffix in _PART_SUFFIXES
        ]
        self._transformer = SequentialTransformer(name="date", transformers=transformers)

    def __repr__(self) -> str:
        return '%s(name="%s", date_format="%s")' % (
            type(self).__name__,
            self.name,
            self.date_format,
        )

    def split_horlan(self, col: pd.Series) -> pd.DataFrame:
        """A new frame (index of ``col``) of the hour, weekday (0 is Monday), day and month of
        the dates of ``col``, named after the series with the four suffixes.

        Raises:
            ValueError: when a text date does not fit the date format.
        """
        if col.dtype.kind != "M":
            col = to_datetime(col, self.date_format, errors="raise")
        name = col.name
        return pd.DataFrame(
            {
                "%s_hour" % name: col.dt.hour,
                "%s_dow" % name: col.dt.weekday,
                "%s_day" % name: col.dt.day,
                "%s_month" % name: col.dt.month,
            },
            index=col.index,
        )

    def fit(self, df: pd.DataFrame) -> DateCategoricalTransformer:
        """Learn the date format (when None) and the categories of the four parts; ``df`` is
        not changed.

        Raises:
            KeyError: when the column is missing.
            UnknownDateFormatError: when no known format fits the text dates.
            ValueError: when a text date does not fit the date format.
        """
        sr = df[self.name]
        if self.date_format is None:
            self.date_format = get_date_format(sr)
        parts = self.split_horlan(sr)
        self._transformer.fit(parts)
        dates = sr if sr.dtype.kind == "M" else to_datetime(sr, self.date_format, errors="coerce")
        self.date_range = None
        if not isinstance(dates.dtype, pd.DatetimeTZDtype) and dates.notna().any():
            dates = dates.astype("M8[ns]")
            self.date_range = [int(dates.min().value), int(dates.max().value)]
        return super().fit(parts)

    # The earliest and latest fitted date (nanoseconds), or None (zoned dates, none, or a
    # transformer stored before it was learned): dates given the calendar parts stay inside.
    date_range: Optional[List[int]] = None

    def _state(self) -> Dict[str, Any]:
        state = super()._state()
        if self.date_range is not None:
            state["date_range"] = list(self.date_range)
        return state

    def _load_state(self, state: Dict[str, Any]) -> None:
        stored = state.get("date_range")
        super()._load_state({k: v for k, v in state.items() if k != "date_range"})
        check_arg("date_range", stored, list, optional=True)
        self.date_range = None if stored is None else [int(v) for v in stored]

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Read the column of ``df`` as date-times (unreadable ones NaT), add the four encoded
        calendar columns, in place, and return the frame.

        Raises:
            TransformerNotFitError: when the categories are not learned yet (frame unchanged).
            KeyError: when the column is missing.
        """
        if not self._transformer.is_fitted():
            raise TransformerNotFitError(str(self) + " has not been fit.")
        sr = df[self.name]
        if sr.dtype.kind != "M":
            sr = to_datetime(sr, self.date_format, errors="coerce")
        parts = self.split_horlan(sr)
        with restore_on_failure(df, self.out_columns):
            df[self.name] = sr
            for column in parts.columns:
                df[column] = parts[column]
            return self._transformer.transform(df)

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Give the dates of ``df`` the month, day and hour that its calendar columns hold,
        then drop those columns (those present), in place; return ``df``.

        The calendar columns are generated together with the other columns of a row, so a
        value that follows the season or the hour is tied to them, not to the count of days;
        each date takes them over and keeps its year (the year before or after where that
        lies nearer, so that a date near a new year is not moved by a year) and the rest of its
        time of day. A day past the month's end is the month's last day. Dates that are missing
        or zoned, and rows whose parts are missing, are left as they are.
        """
        parts = [column for column in self.out_columns[1:] if column in df.columns]
        if len(parts) == len(self.out_columns) - 1 and self.name in df.columns:
            try:
                adjusted = self._dates_with_parts(df)
            except (TypeError, ValueError, OverflowError, KeyError) as error:
                logger.debug("Dates of %r keep their calendar: %s", self.name, error)
                adjusted = None
            if adjusted is not None:
                df[self.name] = adjusted
        df.drop(columns=self.out_columns[1:], inplace=True, errors="ignore")
        return df

    def _dates_with_parts(self, df: pd.DataFrame) -> Optional[pd.Series]:
        """The date column with the calendar columns' month, day and hour, or None when there
        is nothing to change."""
        dates = df[self.name]
        if dates.dtype.kind != "M" or isinstance(dates.dtype, pd.DatetimeTZDtype):
            return None
        if not self._transformer.is_fitted():
            return None
        decoded = self._transformer.inverse_transform(df.loc[:, self.out_columns[1:]].copy())
        month = pd.to_numeric(decoded[self.name + "_month"], errors="coerce")
        day = pd.to_numeric(decoded[self.name + "_day"], errors="coerce")
        hour = pd.to_numeric(decoded[self.name + "_hour"], errors="coerce")
        valid = (
            dates.notna()
            & month.between(1, 12)
            & day.between(1, 31)
            & dates.dt.year.between(pd.Timestamp.min.year + 2, pd.Timestamp.max.year - 2)
        )
        if not valid.any():
            return None
        original = dates[valid].astype("M8[ns]")
        months = month[valid].astype(np.int64).to_numpy()
        days = day[valid].astype(np.int64).to_numpy()
        hours = hour[valid].to_numpy(dtype=np.float64)
        known_hour = np.isfinite(hours) & (hours >= 0) & (hours <= 23)
        # The calendar slot (day, or hour of the day) each date stands in, read on the date
        # rounded to the minute: a count of days read back a hair short of midnight or of an
        # hour stands in the next slot. A date moves by the gap between its slot and the
        # generated one, so a date already in its generated slot stays exactly as it is.
        anchor = original.dt.round("min")
        anchor_slot = np.where(
            known_hour, anchor.dt.floor("h").to_numpy(), anchor.dt.normalize().to_numpy()
        )
        hour_offset = np.where(
            known_hour,
            np.nan_to_num(hours).astype(np.int64) * np.timedelta64(3600, "s"),
            np.timedelta64(0, "s"),
        ).astype("m8[ns]")
        years = anchor.dt.year.to_numpy()
        best = None
        best_distance = None
        for shift in (0, -1, 1):
            firsts = pd.to_datetime(
                pd.DataFrame({"year": years + shift, "month": months, "day": 1})
            )
            last_days = (firsts + pd.offsets.MonthEnd(0)).dt.day.to_numpy()
            slot = (
                firsts.to_numpy()
                + (np.minimum(days, last_days) - 1) * np.timedelta64(1, "D")
                + hour_offset
            )
            candidate = original.to_numpy() + (slot - anchor_slot)
            distance = np.abs(candidate - original.to_numpy()).astype(np.float64)
            if self.date_range is not None:
                # A date outside the fitted range is taken only when nothing else is.
                ns = candidate.astype("M8[ns]").astype(np.int64)
                outside = (ns < self.date_range[0] - _RANGE_SLACK_NS) | (
                    ns > self.date_range[1] + _RANGE_SLACK_NS
                )
                distance = np.where(outside, distance + 1e30, distance)
            if best is None:
                best, best_distance = candidate, distance
            else:
                nearer = distance < best_distance
                best = np.where(nearer, candidate, best)
                best_distance = np.where(nearer, distance, best_distance)
        if self.date_range is not None:
            # No candidate inside the range: the date keeps its calendar.
            best = np.where(best_distance >= 1e30, original.to_numpy(), best)
        result = dates.copy()
        result[valid] = pd.Series(best, index=original.index).astype(dates.dtype)
        return result

    @property
    def out_columns(self) -> List[Any]:
        """The date column and its four calendar columns."""
        return [self.name] + [self.name + suffix for suffix in _PART_SUFFIXES]

    @classmethod
    def from_meta(cls, meta: Affine) -> DateCategoricalTransformer:  # type: ignore[override]
        """The transformer of the date column ``meta`` describes, with its date format."""
        return cls(meta.name, getattr(meta, "date_format", None))


# -- the chain -----------------------------------------------------------------------------------


class DateTransformer(SequentialTransformer):
    """The transformer of one date column: calendar categories (unless the configuration asks
    for continuous dates only), a count of days or business days since a start date, and a
    scaler; the inverse writes the dates back as text in the column's format.

    ``fit`` learns the resolution the column shows (``resolution``, kept with the state): the
    coarsest of a day, an hour, a minute and a second that every date is a whole number of, on
    its local clock. Generated dates are rounded to it (or to the finest unit the format
    writes, when that is coarser), so that a column of dates at midnight gets dates at
    midnight. A chain fitted on zoned date-times gives date-times in that zone back, not text.

    Args:
        name: the column.
        start_date: the date counted from; None means the column's earliest date at ``fit``.
        config: the chain's settings; a new default record when None.
        business_dates_only: count business days (Monday to Friday) within working hours.
        hours_min: the hour a working day starts (business days only).
        hours_max: the hour a working day ends (business days only).
        date_format: the strftime format of the dates; None means it is inferred at ``fit``.

    Raises:
        TypeError: when ``name`` is not exactly a str, ``hours_min``/``hours_max`` not exactly
            int, or ``date_format`` not None or exactly a str.
    """

    def __init__(
        self,
        name: str,
        start_date: Optional[pd.Timestamp] = None,
        config: Optional[DateTransformerConfig] = None,
        business_dates_only: bool = False,
        hours_min: int = 0,
        hours_max: int = 24,
        date_format: Optional[str] = None,
    ) -> None:
        check_arg("name", name, str)
        check_arg("hours_min", hours_min, int)
        check_arg("hours_max", hours_max, int)
        check_arg("date_format", date_format, str, optional=True)
        if config is None:
            config = DateTransformerConfig()
        transformers: List[Transformer] = []
        if not config.continuous_only_dates:
            transformers.append(DateCategoricalTransformer(name=name, date_format=date_format))
        numeric: DateToNumericTransformer
        if business_dates_only:
            numeric = BusDateToNumericTransformer(
                name=name,
                unit=config.unit,
                start_date=start_date,
                hours_min=hours_min,
                hours_max=hours_max,
                date_format=date_format,
            )
        else:
            numeric = DateToNumericTransformer(
                name=name, unit=config.unit, start_date=start_date, date_format=date_format
            )
        scaler: Transformer
        if config.quantile:
            scaler = QuantileTransformer(name=name, config=config.quantile_transformer_config)
        else:
            scaler = StandardScaler(name=name, config=config.morvaint_transformer_config)
        transformers.append(numeric)
        transformers.append(scaler)
        super().__init__(name, transformers=transformers)

    # The unit in nanoseconds that the fitted dates showed, or None (also for a chain stored
    # before it was learned).
    resolution: Optional[int] = None

    def fit(self, df: pd.DataFrame) -> DateTransformer:
        """Fit the children (see :meth:`SequentialTransformer.fit`) and learn the resolution
        of the column; ``df`` is not changed."""
        column = df[self.name]
        super().fit(df)
        self.resolution = self._shown_resolution(column)
        return self

    def fit_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Fit and transform ``df`` in one pass (see :meth:`SequentialTransformer.fit_transform`)
        and learn the resolution of the column."""
        column = df[self.name]
        df = super().fit_transform(df, **kwargs)
        self.resolution = self._shown_resolution(column)
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Map the engine's columns back, round the dates to the learned resolution or the
        finest unit the first child's date format writes, whichever is coarser, and write them
        as text in that format (zoned date-times stay date-times in their zone, rounded on
        their local clock); returns the frame.

        When a step fails, ``df`` is put back as it was given.
        """
        with restore_on_failure(df, self._touched_columns()):
            df = super().inverse_transform(df)
            date_format = self[0].date_format
            unit = resolution(date_format)
            if self.resolution is not None:
                unit = max(unit, np.int64(self.resolution))
            dates = df[self.name]
            if isinstance(dates.dtype, pd.DatetimeTZDtype):
                df[self.name] = round_to_resolution(dates, unit)
            else:
                dates = round_to_resolution(pd.to_datetime(dates), unit)
                df[self.name] = strftime(dates, date_format)
        return df

    def _shown_resolution(self, column: pd.Series) -> Optional[int]:
        """The resolution the dates of ``column`` show (see the class description), read with
        the fitted date format; None when there is none or they cannot be read."""
        try:
            if column.dtype.kind != "M":
                column = to_datetime(column, self[0].date_format, errors="coerce")
            return shown_resolution(column)
        except (TypeError, ValueError, OverflowError):
            return None

    # -- dictionary form --------------------------------------------------------------------

    def _state(self) -> Dict[str, Any]:
        state = super()._state()
        if self.resolution is not None:
            state["resolution"] = self.resolution
        return state

    def _load_state(self, state: Dict[str, Any]) -> None:
        super()._load_state(state)
        resolution = state.get("resolution")
        check_arg("resolution", resolution, int, optional=True)
        self.resolution = resolution

    @classmethod
    def from_meta(  # type: ignore[override]
        cls, meta: Affine, config: Optional[DateTransformerConfig] = None
    ) -> DateTransformer:
        """The chain of the date column ``meta`` describes: its earliest date, its date format,
        and for a business-date meta its working hours (0 and 24 where none are set)."""
        start_date = _start_date_of(meta)
        date_format = getattr(meta, "date_format", None)
        if isinstance(meta, BusHorlan):
            return cls(
                meta.name,
                start_date=start_date,
                config=config,
                business_dates_only=True,
                hours_min=meta.hours_min if meta.hours_min else 0,
                hours_max=meta.hours_max if meta.hours_max else 24,
                date_format=date_format,
            )
        return cls(meta.name, start_date=start_date, config=config, date_format=date_format)
