"""The time-extraction mask: date-times reduced to one of their components."""

from __future__ import annotations

from typing import Any, Dict, Mapping, Optional, Type, TypeVar

import pandas as pd

from vantelo.metadata.value.dateformat import get_date_format
from vantelo.privacy.masking._local_clock import holds_date_times
from vantelo.transformer.base import Transformer
from vantelo.transformer.exceptions import NonInvertibleTransformError
from vantelo.util.typecheck import check_arg

__all__ = ["TimeExtractionMask", "COMPONENTS"]

TimeExtractionMaskType = TypeVar("TimeExtractionMaskType", bound="TimeExtractionMask")

# The components a date-time can be reduced to: whole numbers (weekday 0 is Monday), or the
# time of day.
COMPONENTS = ("year", "month", "day", "hour", "weekday", "time")


class TimeExtractionMask(Transformer):
    """Replaces every date-time of its column by one component of it: the year, month, day,
    hour or weekday (whole numbers, missing ones as the nullable integers' missing marker) or
    the time of day (``datetime.time``). Missing values stay missing. Not invertible.

    A column of texts is read with ``date_format``, or with the format inferred from the
    column when that is None.

    Args:
        name: the column to mask.
        component: one of "year", "month", "day", "hour", "weekday" and "time".
        date_format: the strftime format of a text column; None to infer it.

    Raises:
        TypeError: when ``name`` or ``component`` is not exactly a str, or ``date_format``
            neither None nor exactly a str.
        ValueError: for an unknown component.
    """

    def __init__(
        self, name: str, component: str = "year", date_format: Optional[str] = None
    ) -> None:
        check_arg("name", name, str)
        check_arg("component", component, str)
        check_arg("date_format", date_format, str, optional=True)
        if component not in COMPONENTS:
            raise ValueError(
                "Unknown date-time component '%s' for column '%s'; expected one of %s"
                % (component, name, ", ".join(COMPONENTS))
            )
        super().__init__(name)
        self.component = component
        self.date_format = date_format

    def __repr__(self) -> str:
        return '%s(name="%s")' % (type(self).__name__, self.name)

    def _dates(self, column: pd.Series) -> pd.Series:
        if column.dtype.kind == "M":
            return column
        if holds_date_times(column):
            # Date-time objects: of one zone (or none) they convert as they are; of several,
            # each is read on its own clock, which no date-time dtype holds.
            try:
                return pd.to_datetime(column)
            except ValueError:
                return _wall_clocks(column)
        date_format = self.date_format
        if date_format is None:
            date_format = get_date_format(column.rename(self.name))
        return pd.to_datetime(column, format=date_format, errors="raise")

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace every date-time of the column by its component, in place; returns ``df``.

        Raises:
            KeyError: when ``df`` has no such column.
            ValueError: when a text does not read as a date-time (an unknown format included).
        """
        dates = self._dates(df[self.name])
        if self.component == "time":
            parts = dates.dt.time.astype(object).where(dates.notna(), None)
        else:
            parts = getattr(dates.dt, self.component).astype("Int64")
        df[self.name] = parts
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Always raises: the other components are gone."""
        raise NonInvertibleTransformError

    def to_dict(self) -> Dict[str, Any]:
        """ "__class__", "name", "component" and "date_format"."""
        return {
            "__class__": type(self).__name__,
            "name": self.name,
            "component": self.component,
            "date_format": self.date_format,
        }

    @classmethod
    def from_dict(  # type: ignore[override]
        cls: Type[TimeExtractionMaskType], d: Mapping[str, Any]
    ) -> TimeExtractionMaskType:
        """A new mask from "name" (required), "component" ("year" when absent or None) and
        "date_format".

        Raises:
            KeyError: when "name" is absent.
        """
        component = d.get("component")
        return cls(
            name=d["name"],
            component="year" if component is None else component,
            date_format=d.get("date_format"),
        )


def _wall_clocks(column: pd.Series) -> pd.Series:
    """Date-time objects of several zones (zoned or plain) as plain date-times of their own
    local clocks; missing values stay missing."""
    walls = [
        pd.NaT if pd.isna(value) else pd.Timestamp(value).tz_localize(None)
        for value in column.tolist()
    ]
    try:
        return pd.Series(walls, index=column.index, name=column.name, dtype="datetime64[ns]")
    except pd.errors.OutOfBoundsDatetime:  # beyond 2262: microseconds, as datetime objects
        return pd.Series(walls, index=column.index, name=column.name, dtype="datetime64[us]")
