"""The date-shift mask: every date of a column moves by a random whole number of days.

The shifts come from the operating system's strong random source (the native kernel reads
``getrandom``), so they cannot be reproduced and nothing is kept that would undo them. Five
modes keep more or less of the column's shape:

1. ``entity_col`` set, ``maintain_diff``: one shift per entity, its intervals kept;
2. no entity, ``maintain_diff``: one shift for the whole column;
3. ``entity_col`` set, no ``maintain_diff``: the order within each entity kept;
4. no entity, ``maintain_order``: the order of the whole column kept;
5. neither: every value shifted on its own.

Keeping order (modes 3 and 4) moves each entity, or the column, by one shift drawn
uniformly from the bounds, as keeping intervals does. Shifts that differed from date to date
would show in the gaps between the masked dates: on a table whose spacing is known (one row a
day, or a week apart) the gaps give away every difference between two shifts, and shifts
spread over r days leave the first date, and with it every date, only (number of shifts - r)
candidates: the true one alone once r spans the bounds. One shift leaves every date as many
candidates as the bounds allow, and keeps order, ties and whole days apart.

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
import numbers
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
        maintain_order: keep the order of the dates (by one shift for the column, or for each
            entity); taken as true when ``maintain_diff`` is.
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
        """The shifted ticks for this mask's mode and bounds: one shift per entity (or for the
        column) when keeping intervals or order, one per row otherwise (see the module
        docstring)."""
        keeps_order = codes is not None or self.maintain_order
        if not self.maintain_diff and keeps_order and codes is None:
            # The column as one entity: drawn for only when it has rows.
            codes, groups = np.zeros(ticks.size, dtype=np.int64), 1
        return _native_masking.shift_dates(
            ticks,
            codes,
            groups,
            -self.lower_bound,
            self.upper_bound,
            bool(self.maintain_diff or keeps_order),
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
