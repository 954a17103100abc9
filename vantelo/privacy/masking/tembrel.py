"""The date-shift mask: every date of a column moves by a random whole number of days.

The shifts come from the operating system's strong random source (the native kernel reads
``getrandom``), so they cannot be reproduced and nothing is kept that would undo them. Five
modes keep more or less of the column's shape:

1. ``entity_col`` set, ``maintain_diff``: one shift per entity, its intervals kept;
2. no entity, ``maintain_diff``: one shift for the whole column;
3. ``entity_col`` set, no ``maintain_diff``: the order within each entity kept;
4. no entity, ``maintain_order``: the order of the whole column kept;
5. neither: every value shifted on its own.

The order-keeping walk runs over the values sorted ascending (stably, missing values last):
each row draws from an interval that starts no lower than the previous row's shift, less the
whole days between the two plus one, so no two values swap and values at least a day apart stay
at least a day apart.
"""

from __future__ import annotations

import logging
from typing import Any, Dict, Hashable, List, Mapping, Optional, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo._native import masking as _native_masking
from vantelo.metadata.value.horlan import get_date_format
from vantelo.transformer.base import Transformer
from vantelo.util.typecheck import check_arg

__all__ = ["DateShiftMask"]

logger = logging.getLogger(__name__)

DateShiftMaskType = TypeVar("DateShiftMaskType", bound="DateShiftMask")

_DEFAULT_UPPER_BOUND = 5
_DEFAULT_LOWER_BOUND = 0

# Ticks of one day in each date-time unit pandas holds.
_DAY_TICKS = {"s": 86_400, "ms": 86_400_000, "us": 86_400_000_000, "ns": 86_400_000_000_000}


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

        Raises:
            KeyError: when ``df`` lacks the column.
            UnknownDateFormatError: when no known format reads every value of the column.
        """
        if self.date_format is None:
            self.date_format = get_date_format(df[self.name])
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Shift the dates of the column in place; returns ``df``.

        The column comes back holding date-times (read with ``date_format`` when set). Rows
        whose entity is missing are shifted together as one entity of their own. When anything
        fails, ``df`` is left as it was given.

        Raises:
            KeyError: when ``df`` lacks the column or ``entity_col``.
            ValueError: when a value cannot be read as a date-time.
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
        if self.date_format is None:
            return pd.to_datetime(column)
        return pd.to_datetime(column, format=self.date_format)

    def _shift(self, converted: pd.Series, codes: Optional[np.ndarray], groups: int) -> pd.Series:
        """A new series of the shifted date-times, index and dtype of ``converted`` kept."""
        if converted.dtype.kind == "M" or isinstance(converted.dtype, pd.DatetimeTZDtype):
            unit = converted.dt.unit
            ticks = converted.to_numpy(dtype="datetime64[%s]" % unit).view(np.int64)
            out = self._draw_shifts(ticks, codes, groups, _DAY_TICKS[unit])
            values = pd.Series(out.view("datetime64[%s]" % unit), index=converted.index)
            tz = getattr(converted.dtype, "tz", None)
            if tz is not None:
                values = values.dt.tz_localize("UTC").dt.tz_convert(tz)
            return values.rename(converted.name)
        # Date-times of several time zones stay objects: shift their instants, keep each zone.
        stamps = [None if pd.isna(v) else pd.Timestamp(v) for v in converted.tolist()]
        ticks = np.array(
            [np.iinfo(np.int64).min if s is None else s.as_unit("ns").value for s in stamps],
            dtype=np.int64,
        )
        out = self._draw_shifts(ticks, codes, groups, _DAY_TICKS["ns"])
        values = [
            pd.NaT
            if s is None
            else pd.Timestamp(int(t), unit="ns", tz="UTC").tz_convert(s.tz)
            if s.tz is not None
            else pd.Timestamp(int(t), unit="ns")
            for s, t in zip(stamps, out.tolist(), strict=True)
        ]
        return pd.Series(values, index=converted.index, dtype=object, name=converted.name)

    def _draw_shifts(
        self, ticks: np.ndarray, codes: Optional[np.ndarray], groups: int, day_ticks: int
    ) -> np.ndarray:
        """The kernel's shifted ticks for this mask's mode and bounds."""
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
