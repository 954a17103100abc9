"""Enumeration: the model of a column that counts up (or down) in equal steps.

Sampling n rows gives start, start + step, start + 2 * step, ... in this order: an identifier or
a running number. The start defaults to the column's smallest value and the step to its
precision, the smallest positive gap between its sorted values; either can be fixed instead.
Numbers and date-times share the same arithmetic (a date-time start takes a time-delta step).
"""

from __future__ import annotations

import datetime
import logging
from typing import Any, Dict, Generic, Optional, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo.metadata.base.pellicor import Affine, AType, Scale
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.model.base import ContinuousModel
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.util.typecheck import check_arg

__all__ = ["Enumeration"]

logger = logging.getLogger(__name__)

EnumerationType = TypeVar("EnumerationType", bound="Enumeration[Any]")


def _numpy_step(step: Any) -> Any:
    """A step that numpy multiplies element-wise: a ``timedelta`` (``pd.Timedelta`` included)
    becomes a nanosecond ``np.timedelta64``; numbers are kept."""
    if isinstance(step, datetime.timedelta):
        return pd.Timedelta(step).to_timedelta64()
    return step


def _is_zero(step: Any) -> bool:
    """Whether ``step`` is a zero of its kind (0, 0.0, a zero time delta)."""
    try:
        return bool(step == step * 0)
    except TypeError:
        return False


def _is_whole(value: Any) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _check_in_range(name: Any, start: Any, step: Any, n: int) -> None:
    """Refuse a sequence whose last value the column's kind cannot hold: date-times past the
    years 1677 to 2262 that nanosecond date-times span, whole numbers past the 64-bit range
    (numpy would wrap them round silently).

    Raises:
        ValueError: naming the range and the most rows that fit.
    """
    if n <= 1:
        return
    if isinstance(start, (datetime.datetime, np.datetime64)):
        origin = pd.Timestamp(start).as_unit("ns").value  # nanoseconds since 1970 in UTC
        step = pd.Timedelta(step)
        span = step.value
        lowest, highest = pd.Timestamp.min.value, pd.Timestamp.max.value
        shown = (str(pd.Timestamp.min), str(pd.Timestamp.max))
    elif _is_whole(start) and _is_whole(step):
        span = int(step)
        info = np.iinfo(np.int64)
        lowest, highest = int(info.min), int(info.max)
        shown = (str(lowest), str(highest))
        origin = int(start)
    else:
        return
    if span == 0:
        return
    last = origin + (n - 1) * span
    if lowest <= last <= highest:
        return
    room = (highest - origin) // span if span > 0 else (origin - lowest) // -span
    raise ValueError(
        "Enumeration (%s) cannot generate %d rows: counting from %s in steps of %s leaves the "
        "range %s to %s that the column can hold after %d rows; ask for at most that many."
        % (name, n, start, step, shown[0], shown[1], max(room + 1, 0))
    )


def _arithmetic_range(start: Any, step: Any, n: int) -> Any:
    """The ``n`` values ``start + k * step`` for k = 0 .. n - 1 (none for n <= 0).

    Built by multiplying, not by accumulating or by dividing a span, so that a float step gives
    exactly n values without drift. Whole numbers give integers, a fractional start or step
    floats; a date-time start gives date-times (time zone kept).
    """
    offsets = np.arange(max(n, 0)) * _numpy_step(step)
    if isinstance(start, datetime.datetime):
        # pandas keeps a time zone and nanoseconds that numpy's datetime64 would lose.
        return pd.Timestamp(start) + pd.to_timedelta(offsets)
    return start + offsets


class Enumeration(ContinuousModel[Affine[AType], AType], Generic[AType]):
    """An arithmetic sequence over an interval-scaled column: start, start + step, ...

    The model learns nothing but its meta: ``start`` and ``step``, when None, are read from the
    meta each time the model samples (the column minimum and the unit meta's precision). The
    generated column never holds missing values.

    Args:
        meta: the ``Affine`` meta of the column (numbers or date-times).
        start: the first value, or None for the column minimum.
        step: the difference between consecutive values, or None for the column's precision.
    """

    def __init__(
        self, meta: Affine[AType], start: Optional[AType] = None, step: Optional[Any] = None
    ) -> None:
        super().__init__(meta=meta)
        self.start = start
        self.step = step

    @property
    def min(self) -> Optional[AType]:
        """The first value: ``start`` when fixed, else the meta's minimum.

        Raises:
            MetaNotExtractedError: when ``start`` is None and the meta was never extracted.
        """
        if self.start is not None:
            return self.start
        return self._meta.min

    @property
    def max(self) -> Optional[AType]:
        """The meta's maximum, whatever ``start`` and ``step`` are.

        Raises:
            MetaNotExtractedError: when the meta was never extracted.
        """
        return self._meta.max

    @property
    def unit_meta(self) -> Scale[Any]:
        """The meta of the gaps between the column's sorted values.

        Raises:
            MetaNotExtractedError: when the meta was never extracted.
        """
        return self._meta.unit_meta

    @property
    def diff(self) -> Any:
        """The step: ``step`` when fixed, else the precision of the unit meta (the smallest
        positive gap between the column's sorted values). A column without any positive gap (a
        single value, or one value repeated) falls back to the unit meta's default precision
        where its class has one (1 for integers, one nanosecond for time deltas).

        Raises:
            MetaNotExtractedError: when ``step`` is None and the meta was never extracted.
            ValueError: when ``step`` is None and the column gives no positive step.
        """
        if self.step is not None:
            return self.step
        unit_meta = self.unit_meta
        try:
            return unit_meta.precision
        except ValueError:
            default = getattr(type(unit_meta), "_precision", None)
            if default is not None:
                return default
            raise ValueError(
                "Enumeration (%s) has no step: its column has no positive gap between values; "
                "fix the step at construction." % (self.name,)
            ) from None

    def fit(self: EnumerationType, df: pd.DataFrame) -> EnumerationType:
        """Mark the model fitted; it learns nothing from ``df`` (everything is in its meta).

        Returns:
            The model itself.
        """
        super().fit(df)
        return self

    def sample(
        self, n: int, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None
    ) -> pd.DataFrame:
        """The first ``n`` values of the sequence, ``min + k * diff`` for k = 0 .. n - 1.

        ``produce_nans`` and ``conditions`` are accepted and ignored: the column never holds
        missing values and always has ``n`` rows (none when ``n`` is 0 or negative).

        Returns:
            A new frame with one column, named after the model, indexed 0 .. n - 1.

        Raises:
            TypeError: when ``n`` is not exactly an int.
            ModelNotFittedError: "Model (<name>) not fitted" when the start or the step has to
                come from a meta that was never extracted.
            ValueError: when the step is zero, or unset and the column gives no positive step;
                when the last of the ``n`` values would leave the range that the column's
                kind holds (date-times of the years 1677 to 2262, 64-bit whole numbers).
        """
        check_arg("n", n, int)
        try:
            start = self.min
            step = self.diff
        except MetaNotExtractedError:
            raise ModelNotFittedError("Model (" + str(self.name) + ") not fitted")  # noqa: B904
        if _is_zero(step):
            raise ValueError("Enumeration (%s) cannot count in steps of zero." % (self.name,))
        _check_in_range(self.name, start, step, n)
        values = _arithmetic_range(start, step, n)
        return pd.DataFrame({self.name: values})

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> Enumeration[Any]:
        """Rebuild an enumeration from its dictionary.

        The meta comes back as the meta class its own dictionary names (an ``Integer`` or a
        ``Horlan`` meta stays one, with its dtype); "start" and "step" are None when absent.

        Raises:
            TypeError: when ``d`` is not exactly a dict.
            KeyError: when "meta" is missing, or the meta's dictionary has no "name".
        """
        check_arg("d", d, dict)
        meta = _affine_meta_from_dict(d["meta"])
        return cls(meta=meta, start=d.get("start"), step=d.get("step"))


def _affine_meta_from_dict(meta_dict: Dict[str, Any]) -> Affine[Any]:
    """The affine meta of a model dictionary, rebuilt as the ``Affine`` class it names.

    A dictionary without "class_name", or naming a class that is not a loaded ``Affine``
    class, is rebuilt as a plain ``Affine``.
    """
    check_arg("meta", meta_dict, dict)
    class_name = meta_dict.get("class_name")
    meta_class: Type[Affine[Any]] = Affine
    if type(class_name) is str:
        registry = Affine.get_registry()
        if class_name in registry:
            meta_class = registry[class_name]  # type: ignore[assignment]
        else:
            logger.warning(
                "Meta class %s of enumeration %s is not a loaded affine meta; rebuilt as Affine",
                class_name,
                meta_dict.get("name"),
            )
    return meta_class.from_dict(meta_dict)
