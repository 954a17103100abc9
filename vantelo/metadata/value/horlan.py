"""Date-time metas: dates and business dates, and the metas of the time spans between them.

A :class:`Horlan` learns the strftime format of its column (``get_date_format`` over a fixed,
ordered table of formats), parses the column with it, keeps the distinct dates as ordered
categories and the gaps between consecutive dates in a :class:`TimeDelta` unit meta. For its
four children (weekday, day, month, year) it spreads the parsed dates over seven child columns
and folds them back. :class:`BusHorlan` admits business days only and carries working hours.

Text dates are parsed by the strptime rules of the C locale (English month abbreviations).
"""

import warnings
from datetime import datetime
from typing import Any, Dict, List, Optional, Sequence, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo.metadata.base import Affine, Scale, ValueMeta
from vantelo.metadata.exceptions import MetaNotExtractedError, UnknownDateFormatError
from vantelo.metadata.value.categorical import String
from vantelo.metadata.value.continuous import Integer
from vantelo.metadata.value.dateformat import DATE_FORMATS, MISSING_VALUE_FORMATS, get_date_format
from vantelo.util.typecheck import check_arg, check_result

__all__ = [
    "DATE_FORMATS",
    "MISSING_VALUE_FORMATS",
    "get_date_format",
    "TimeDelta",
    "TimeDeltaDay",
    "Horlan",
    "BusHorlan",
]

DateType = TypeVar("DateType", bound="Horlan")

# Child columns written for the children, in the order they are written; the rebuild reads them
# back under the keys of the date-time parser's assembly.
_CHILD_SUFFIXES = ("_dow", "_second", "_minute", "_hour", "_day", "_month", "_year")
_ASSEMBLY_KEYS = ("year", "month", "day", "hour", "minute", "second")
# The order in which the rebuild removes the child columns.
_DROP_SUFFIXES = ("_dow", "_day", "_month", "_year", "_hour", "_minute", "_second")


def _check_common_args(name: Any, nan_freq: Any, num_rows: Any) -> None:
    check_arg("name", name, str)
    check_arg("nan_freq", nan_freq, float, optional=True)
    check_arg("num_rows", num_rows, int, optional=True)


def _default_children(name: str) -> List[ValueMeta]:
    """The weekday, day, month and year metas of a date column named ``name``."""
    return [
        String(name + "_dow"),
        Integer(name + "_day"),
        Integer(name + "_month"),
        Integer(name + "_year"),
    ]


def _to_datetime(values: Any, date_format: Optional[str], errors: str) -> Any:
    """pandas' date-time parser with ``date_format``; without a format every entry is read by
    the parser's own inference, entry by entry (a column mixing layouts is not cut down to the
    layout of its first entry)."""
    if date_format is not None:
        return pd.to_datetime(values, format=date_format, errors=errors)
    with warnings.catch_warnings():
        # Entries with different UTC offsets stay objects; _naive_datetimes settles them.
        warnings.filterwarnings("ignore", message=".*mixed time zones.*", category=FutureWarning)
        return pd.to_datetime(values, format="mixed", errors=errors)


def _wall_time(value: Any) -> Any:
    if isinstance(value, datetime) and value.tzinfo is not None:
        return value.replace(tzinfo=None)
    return value


def _naive_datetimes(parsed: Any) -> Any:
    """``parsed`` as time-zone-naive date-times: dates that carry a time zone or a UTC offset
    keep their wall time (the time of day they were written with)."""
    if isinstance(parsed.dtype, pd.DatetimeTZDtype):
        if isinstance(parsed, pd.Index):
            return parsed.tz_localize(None)
        return parsed.dt.tz_localize(None)
    if parsed.dtype.kind != "M":
        # Only entries with different offsets are left as objects by the parser.
        return pd.to_datetime(parsed.map(_wall_time), errors="coerce")
    return parsed


def _date_values(values: Any) -> List[Any]:
    """``values`` (parsed date-times, timestamps or numpy date-times) as a new list of numpy
    date-times at nanosecond resolution, in the same order; values that do not convert are
    kept as they are."""
    try:
        return list(np.asarray(list(values), dtype="datetime64[ns]"))
    except (TypeError, ValueError, OverflowError):
        return list(values)


# Durations at nanosecond resolution: the unit meta of a date column.
class TimeDelta(Scale[np.timedelta64]):
    dtype = "timedelta64[ns]"
    _precision = np.timedelta64(1, "ns")

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[np.timedelta64]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        unit_meta: Optional["TimeDelta"] = None,
    ) -> None:
        _check_common_args(name, nan_freq, num_rows)
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            unit_meta=unit_meta,
        )


# Durations at day resolution.
class TimeDeltaDay(TimeDelta):
    dtype = "timedelta64[D]"
    _precision = np.timedelta64(1, "D")


class Horlan(Affine[np.datetime64]):
    """
    Horlan meta.

    Describes affine data that can be read as a date-time, e.g. the text "4/20/2020".
    Extraction keeps the distinct dates as numpy date-times at nanosecond resolution, so
    ``min`` and ``max`` are ``np.datetime64`` values (their ``item()`` is a count of
    nanoseconds).

    Attributes:
        date_format: Optional; the text form of the date format, e.g. "%d/%m/%Y".
    """

    dtype = "datetime64[ns]"

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[np.datetime64]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        unit_meta: Optional[TimeDelta] = None,
        date_format: Optional[str] = None,
    ) -> None:
        _check_common_args(name, nan_freq, num_rows)
        check_arg("date_format", date_format, str, optional=True)
        if children is None:
            children = _default_children(name)
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            unit_meta=unit_meta,
        )
        self.date_format = date_format

    def _infer_date_format(self, df: pd.DataFrame) -> None:
        """Infer ``date_format`` from the column unless one is set; it stays None when no
        format fits."""
        if self.date_format is not None:
            return
        try:
            self.date_format = get_date_format(df[self.name])
        except UnknownDateFormatError:
            self.date_format = None

    def extract(self: DateType, df: pd.DataFrame) -> DateType:
        """Infer the format (unless set), parse the column and extract the meta over the parsed
        column: the distinct dates as ascending categories, the gaps between them, the missing
        share (unparseable entries count as missing), the row count and the children.

        The caller's frame is not changed.

        Returns:
            The meta itself.
        """
        self._infer_date_format(df)
        parsed = self.parse_date_values(df)
        self.categories = _date_values(parsed[self.name].dropna().unique())
        super().extract(parsed)
        return self

    def parse_date_values(self, df: pd.DataFrame) -> pd.DataFrame:
        """A new one-column frame (the column ``name``, on the row index of ``df``) of the
        column parsed with ``date_format``; entries that are missing or do not parse become
        not-a-time. ``df`` is not changed.

        Raises:
            KeyError: when ``df`` has no column ``name``.
        """
        parsed = _to_datetime(df[self.name], self.date_format, errors="coerce")
        return _naive_datetimes(parsed).to_frame(name=self.name)

    def update_meta(self: DateType, df: pd.DataFrame) -> DateType:
        """Fold a further batch into the meta: its dates join the categories (ascending), its
        gaps the unit meta's, and the share, row count and children are brought up to date.
        A meta without categories is extracted from the batch instead.

        The caller's frame is not changed.

        Returns:
            The meta itself.
        """
        self._infer_date_format(df)
        parsed = self.parse_date_values(df)
        new_dates = _date_values(parsed[self.name].dropna().unique())
        try:
            current = _date_values(self.categories)
        except MetaNotExtractedError:
            # Never extracted: the first batch is extracted, as at every other level.
            return self.extract(df)
        self.categories = list(set(new_dates + current))
        super().update_meta(parsed)
        return self

    def _create_unit_meta(self) -> TimeDelta:
        """A new two-level time-delta unit meta: ``name'`` holding ``name''``."""
        return TimeDelta(str(self.name) + "'", unit_meta=TimeDelta(str(self.name) + "''"))

    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        """Replace the date column of ``df`` in place by seven child columns appended last:
        weekday name, second, minute, hour, day, month and year of the parsed dates (missing
        where the date is). Fractions of a second are dropped.

        Parsing comes first, so a failure leaves ``df`` as it was.

        Raises:
            KeyError: when ``df`` has no column ``name``.
            ValueError: from the parse step of a subclass that refuses values.
        """
        name = self.name
        dates = self.parse_date_values(df)[name]
        accessor = dates.dt
        child_values = (
            accessor.day_name(),
            accessor.second,
            accessor.minute,
            accessor.hour,
            accessor.day,
            accessor.month,
            accessor.year,
        )
        labels = [name + suffix for suffix in _CHILD_SUFFIXES]
        overwritten = {label: df[label].copy() for label in labels if label in df.columns}
        try:
            for label, values in zip(labels, child_values, strict=True):
                df[label] = values.to_numpy()
            df.drop(columns=name, inplace=True)
        except BaseException:
            _restore_columns(df, overwritten, labels)
            raise

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        """Rebuild the date column of ``df`` in place from its year, month, day, hour, minute
        and second child columns (not-a-time where the year is missing) and remove the seven
        child columns. The rebuilt column holds date-times, not text.

        Everything is computed before ``df`` is written, so a failure leaves it as it was.

        Raises:
            KeyError: when a child column is missing.
            ValueError: when the child values make no valid date-time.
        """
        name = self.name
        missing = [name + suffix for suffix in _CHILD_SUFFIXES if name + suffix not in df.columns]
        if missing:
            raise KeyError(missing)
        present = df.loc[:, name + "_year"].notna().to_numpy()
        parts = pd.DataFrame(
            {key: df.loc[present, name + "_" + key].to_numpy() for key in _ASSEMBLY_KEYS}
        )
        assembled = pd.to_datetime(parts)
        dates = np.full(len(df), np.datetime64("NaT"), dtype="datetime64[ns]")
        dates[present] = assembled.to_numpy(dtype="datetime64[ns]")
        df[name] = dates
        df.drop(columns=[name + suffix for suffix in _DROP_SUFFIXES], inplace=True)

    @property
    def unit_meta(self) -> TimeDelta:
        """The time-delta meta of the gaps between consecutive dates (the object itself).

        Raises:
            MetaNotExtractedError: "Meta <name> not extracted." while there is none.
        """
        if self._unit_meta is None:
            raise MetaNotExtractedError("Meta " + str(self.name) + " not extracted.")
        return self._unit_meta  # type: ignore[return-value]

    def create_index(self, df: pd.DataFrame) -> pd.DatetimeIndex:
        """A date-time index over every row of the column, in row order, parsed with
        ``date_format`` (missing entries as not-a-time).

        Raises:
            ValueError: when an entry does not parse.
        """
        parsed = _to_datetime(pd.Index(df[self.name]), self.date_format, errors="raise")
        return _naive_datetimes(parsed)

    def to_dict(self) -> Dict[str, Any]:
        """The dictionary of :class:`Affine` followed by "date_format"."""
        d = check_result(super().to_dict(), dict)
        d.update({"date_format": self.date_format})
        return d

    @classmethod
    def from_dict(cls: Type[DateType], d: Dict[str, Any]) -> DateType:
        """A new meta of this class from a dictionary written by :meth:`to_dict`; the unit
        meta is rebuilt as the :class:`TimeDelta` class its dictionary names.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or a stored value has the wrong type.
            KeyError: when ``d`` has no "name" or the unit meta's dictionary no "class_name".
            ValueError: when the unit meta's class is not a :class:`TimeDelta`.
        """
        check_arg("d", d, dict)
        name = d["name"]
        num_rows = d.get("num_rows")
        nan_freq = d.get("nan_freq")
        categories = d.get("categories")
        children = ValueMeta.children_from_dict(d)
        d_unit = d.get("unit_meta")
        date_format = d.get("date_format")
        unit_meta = None
        if d_unit is not None:
            unit_meta = TimeDelta.from_name_and_dict(d_unit["class_name"], d_unit)
        return cls(
            name=name,
            children=children,
            num_rows=num_rows,
            nan_freq=nan_freq,
            categories=categories,
            unit_meta=unit_meta,
            date_format=date_format,
        )


def _restore_columns(
    df: pd.DataFrame, overwritten: Dict[str, pd.Series], labels: List[str]
) -> None:
    """Undo a partly written conversion: put back the child-named columns that were
    overwritten (they kept their places) and remove the ones that were added."""
    for label, values in overwritten.items():
        df[label] = values
    for label in labels:
        if label in df.columns and label not in overwritten:
            del df[label]


class BusHorlan(Horlan):
    """
    BusHorlan meta.

    A date-time meta whose column holds business days only (Monday to Friday, no holidays).

    Attributes:
        date_format: Optional; the text form of the date format, e.g. "%d/%m/%Y".
        hours_min: earliest hour of the working day (documented default 0).
        hours_max: latest hour of the working day (documented default 24).
    """

    dtype = "datetime64[ns]"

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[np.datetime64]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        unit_meta: Optional[TimeDelta] = None,
        date_format: Optional[str] = None,
        hours_min: Optional[int] = None,
        hours_max: Optional[int] = None,
    ) -> None:
        _check_common_args(name, nan_freq, num_rows)
        check_arg("date_format", date_format, str, optional=True)
        check_arg("hours_min", hours_min, int, optional=True)
        check_arg("hours_max", hours_max, int, optional=True)
        if children is None:
            children = _default_children(name)
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            unit_meta=unit_meta,
            date_format=date_format,
        )
        self.hours_min = hours_min
        self.hours_max = hours_max

    def parse_date_values(self, df: pd.DataFrame) -> pd.DataFrame:
        """The parse step of :class:`Horlan`, refusing dates that are not business days.
        Missing entries (and entries that do not parse) are not tested.

        Raises:
            ValueError: "BusHorlan meta expects only business day values."
        """
        parsed = super().parse_date_values(df)
        days = parsed[self.name].to_numpy(dtype="datetime64[ns]").astype("M8[D]")
        days = days[~np.isnat(days)]
        if not np.all(np.is_busday(days)):
            raise ValueError("BusHorlan meta expects only business day values.")
        return parsed

    def to_dict(self) -> Dict[str, Any]:
        """The dictionary of :class:`Horlan` followed by "hours_min" and "hours_max"."""
        d = check_result(super().to_dict(), dict)
        d.update({"hours_min": self.hours_min, "hours_max": self.hours_max})
        return d

    @classmethod
    def from_dict(cls: Type[DateType], d: Dict[str, Any]) -> DateType:
        """A new meta of this class from a dictionary written by :meth:`to_dict` (a
        :class:`Horlan` dictionary gives None working hours).

        Raises:
            TypeError: when ``d`` is not exactly a dict, or a stored value has the wrong type.
            KeyError: when ``d`` has no "name" or the unit meta's dictionary no "class_name".
            ValueError: when the unit meta's class is not a :class:`TimeDelta`.
        """
        check_arg("d", d, dict)
        name = d["name"]
        num_rows = d.get("num_rows")
        nan_freq = d.get("nan_freq")
        categories = d.get("categories")
        children = ValueMeta.children_from_dict(d)
        d_unit = d.get("unit_meta")
        date_format = d.get("date_format")
        unit_meta = None
        if d_unit is not None:
            unit_meta = TimeDelta.from_name_and_dict(d_unit["class_name"], d_unit)
        hours_min = d.get("hours_min")
        hours_max = d.get("hours_max")
        return cls(
            name=name,
            children=children,
            num_rows=num_rows,
            nan_freq=nan_freq,
            categories=categories,
            unit_meta=unit_meta,
            date_format=date_format,
            hours_min=hours_min,
            hours_max=hours_max,
        )
