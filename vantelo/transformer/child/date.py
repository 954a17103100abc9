"""Date transformers: a date column as a count of days or business days, as calendar categories,
and the chain that turns it into engine columns and back into text dates.

Text dates are read with their column's strftime format and written back with it. Both
directions run in the native kernel ``vantelo._native.dates``, which gives exactly what
``pd.to_datetime(sr, format=...)`` and ``sr.dt.strftime(...)`` give; pandas itself serves the
values the kernel cannot decide (non-ASCII texts, objects other than texts, "now" and "today",
formats it does not know, month names of another locale).
"""

from __future__ import annotations

import calendar
import re
from typing import Any, Dict, List, Optional, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo.config import DateTransformerConfig
from vantelo.metadata.value.horlan import Affine, BusHorlan, get_date_format
from vantelo.transformer.base import SequentialTransformer, Transformer, restore_on_failure
from vantelo.transformer.child.categorical import CategoricalTransformer
from vantelo.transformer.child.morvaint import StandardScaler
from vantelo.transformer.child.quantile import QuantileTransformer
from vantelo.transformer.exceptions import TransformerNotFitError
from vantelo.util.typecheck import check_arg

try:
    from vantelo._native import dates as _native_dates
except ImportError:  # a source tree without the built extension: pandas does all the work
    _native_dates = None

__all__ = [
    "DateToNumericType",
    "DateToNumericTransformer",
    "BusDateToNumericTransformer",
    "DateCategoricalTransformer",
    "DateTransformer",
    "to_datetime",
    "strftime",
]

DateToNumericType = TypeVar("DateToNumericType", bound="DateToNumericTransformer")

# Suffixes of the calendar columns, in the order they are derived.
_PART_SUFFIXES = ("_hour", "_dow", "_day", "_month")

_SECONDS_PER_HOUR = 3600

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


def _resolution(date_format: Optional[str]) -> np.int64:
    """The finest unit, in nanoseconds, that ``date_format`` writes (a day when it writes no
    time of day)."""
    directives = set(_DIRECTIVE.findall(date_format or "")) - {"%"}
    for letters, unit in _RESOLUTIONS:
        if directives & set(letters):
            return unit
    return _DAY_NS


def _round_to_resolution(sr: pd.Series, date_format: Optional[str]) -> pd.Series:
    """The dates of ``sr`` rounded to the nearest unit ``date_format`` writes (halves up), so
    that a count that came back a hair short of midnight is written as the right day. A date
    whose nearest unit lies outside the nanosecond range goes to the other neighbour."""
    if sr.dtype != np.dtype("M8[ns]"):
        return sr
    unit = _resolution(date_format)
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
    return pd.Series(rounded.view("M8[ns]"), index=sr.index, name=sr.name)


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
        if sr.dtype.kind != "M":
            if self.date_format is None:
                raise AssertionError("A date format is needed to read the dates.")
            sr = to_datetime(sr, self.date_format, errors="coerce")
        if self.start_date is None:
            self.start_date = sr.min()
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

        Raises:
            TransformerNotFitError: when there is no start date (frame unchanged).
            KeyError: when the column is missing.
        """
        start = self._start()
        deltas = pd.to_timedelta(df[self.name], unit=self._unit())
        df[self.name] = deltas + start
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
        """The start date; raises before anything is read when there is none."""
        if self.start_date is None:
            raise TransformerNotFitError(str(self) + " has not been fit.")
        return _timestamp(self.start_date)

    def _dates(self, sr: pd.Series) -> pd.Series:
        """The column as date-times: text dates read with the date format, unreadable ones NaT."""
        if sr.dtype.kind == "M":
            return sr
        return to_datetime(sr, self.date_format, errors="coerce")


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
        df[self.name] = pd.Series(result, index=df.index)
        return df

    # -- helpers ----------------------------------------------------------------------------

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
        return super().fit(parts)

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
        """Drop the four calendar columns from ``df`` (those present), in place; return ``df``."""
        df.drop(columns=self.out_columns[1:], inplace=True, errors="ignore")
        return df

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

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Map the engine's columns back and write the dates as text in the first child's date
        format, rounded to the finest unit that format writes; returns the frame.

        When a step fails, ``df`` is put back as it was given.
        """
        with restore_on_failure(df, self._touched_columns()):
            df = super().inverse_transform(df)
            date_format = self[0].date_format
            dates = _round_to_resolution(pd.to_datetime(df[self.name]), date_format)
            df[self.name] = strftime(dates, date_format)
        return df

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
