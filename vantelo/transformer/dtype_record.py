"""The dtypes of a fitted frame: a plain record of each column's dtype (and, for numbers, the
decimals it shows and its range), and generated columns given that dtype and form back (the
rules are listed in :mod:`vantelo.transformer.data_frame`).
"""

from __future__ import annotations

import logging
import math
from typing import Any, Dict, Optional

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype

from vantelo.transformer.base import SequentialTransformer, Transformer
from vantelo.transformer.child.date import DateTransformer
from vantelo.transformer.child.date_format import (
    in_zone,
    round_to_resolution,
    shown_resolution,
    strftime,
)
from vantelo.util.dtypes import dtype_of, dtype_record
from vantelo.util.typecheck import shown_value

__all__ = [
    "checked_dtype_record",
    "column_dtype_record",
    "date_dtype_record",
    "generated_text_record",
    "in_form_of",
    "in_recorded_dtype",
    "number_form_fault",
]

logger = logging.getLogger(__name__)


# The most decimals a column of numbers may show to have its generated values rounded to them
# (coordinates show 7 or 8; 32-bit floats written out in full up to 12: 2940.623779296875).
_MAX_DECIMALS = 12

# The share of a column's values that may show more decimals than the rest of it and still be
# taken for strays (float artefacts in a table of coordinates: 54.013333333333335 among values of
# at most 8 decimals).
_STRAY_DECIMALS_SHARE = 0.01

# The fewest distinct values a column of numbers needs before a step shared by all of them (all
# prices multiples of 5, scores in steps of 3) is taken for its grid rather than for chance.
_MIN_GRID_VALUES = 10

# Numbers are put on their grid in float64, which holds whole numbers exactly up to 2**53.
_EXACT_FLOAT = 2.0**53


# The whole numbers a record's range may hold: those of 64-bit signed and unsigned columns.
_WHOLE_RANGE = (-(2**63), 2**64 - 1)


def _finite_number(value: Any) -> bool:
    """Whether ``value`` is exactly an int (within ``_WHOLE_RANGE``) or a finite float."""
    if type(value) is int:
        return _WHOLE_RANGE[0] <= value <= _WHOLE_RANGE[1]
    return type(value) is float and math.isfinite(value)


def number_form_fault(decimals: Any, step: Any, lowest: Any, highest: Any) -> Optional[str]:
    """What is wrong with a stored form of a column of numbers (the decimals it shows, the step
    of the grid its values lie on, its smallest and largest value; each None where absent),
    or None for a form that a fit writes: decimals from 0 to ``_MAX_DECIMALS``, finite bounds
    in order, and a step that is finite, coarser than the decimals (a whole number of units of
    the last one, of 1 without decimals, and at least two) and no wider than the range. A finer
    step would put generated values on a grid of infinities (1e-320), more decimals round them
    to NaN."""
    if decimals is not None and (type(decimals) is not int or not 0 <= decimals <= _MAX_DECIMALS):
        return "decimals %s, not a whole number from 0 to %d" % (
            shown_value(decimals),
            _MAX_DECIMALS,
        )
    for bound in (lowest, highest):
        if bound is not None and not _finite_number(bound):
            return "a range bound %s that is not a finite number" % (shown_value(bound),)
    if lowest is not None and highest is not None and lowest > highest:
        return "a smallest value above its largest"
    if step is None:
        return None
    unit = 10.0 ** -(decimals or 0)
    units = step / unit if _finite_number(step) else float("nan")
    # Coarser than the decimals: two units of the last one or more, and a whole number of them.
    if not (2.0 * (1.0 - 1e-9) <= units and step < _EXACT_FLOAT):
        return "a grid step %s that is not positive, finite and coarser than its decimals" % (
            shown_value(step),
        )
    if abs(units - round(units)) > 1e-6 * units:
        return "a grid step %s that is no whole number of units of its decimals" % (
            shown_value(step),
        )
    if lowest is not None and highest is not None and step > highest - lowest + unit:
        return "a grid step %s wider than its range" % (shown_value(step),)
    return None


def checked_dtype_record(record: Any, where: str) -> Dict[str, Any]:
    """A stored dtype record (of :func:`column_dtype_record`; ``where`` it is stored) as a new
    dictionary, once checked: a dictionary with a "dtype" text whose form of numbers, if it
    holds one, is one that a fit writes (see :func:`number_form_fault`).

    Raises:
        ValueError: naming ``where`` and what is wrong.
    """
    if type(record) is not dict or type(record.get("dtype")) is not str:
        raise ValueError("The stored dtype record of %.200s is no dictionary of a dtype" % where)
    fault = number_form_fault(
        record.get("decimals"), record.get("step"), record.get("min"), record.get("max")
    )
    if fault is not None:
        raise ValueError("The stored dtype record of %.200s holds %s" % (where, fault))
    return dict(record)


def _is_number_dtype(dtype: Any) -> bool:
    """Whether a dtype holds plain numbers (numpy or nullable integers and floats)."""
    return getattr(dtype, "kind", "O") in ("i", "u", "f") and not isinstance(
        dtype, pd.CategoricalDtype
    )


def _decimals_shown(values: np.ndarray) -> Optional[int]:
    """The decimals a float array shows: the fewest, up to ``_MAX_DECIMALS``, that write every
    finite value to within a few units in the last place of its dtype; when some value needs
    more, the fewest that write all but a stray share (``_STRAY_DECIMALS_SHARE``) of them. None
    when there is no finite value or the values need more."""
    values = values[np.isfinite(values)]
    if len(values) == 0:
        return None
    wide = values.astype(np.float64)
    tolerance = 4 * np.spacing(np.abs(values)).astype(np.float64)
    # For each value, the fewest decimals that write it (``_MAX_DECIMALS`` + 1: more).
    needed = np.full(len(values), _MAX_DECIMALS + 1, dtype=np.int64)
    with np.errstate(over="ignore", invalid="ignore"):
        for decimals in range(_MAX_DECIMALS + 1):
            written = np.abs(wide - np.round(wide, decimals)) <= tolerance
            if written.all():
                return decimals
            needed[written & (needed > decimals)] = decimals
    strays = int(_STRAY_DECIMALS_SHARE * len(values))
    shown = int(np.partition(needed, len(needed) - 1 - strays)[len(needed) - 1 - strays])
    return shown if shown <= _MAX_DECIMALS else None


def _grid_step(values: np.ndarray, decimals: int) -> Optional[float]:
    """The step that every distinct finite value of ``values`` (written with ``decimals``
    decimals) lies on from the smallest, when it is more than one unit of the last decimal and
    the column shows at least ``_MIN_GRID_VALUES`` distinct values; None otherwise."""
    values = np.unique(values[np.isfinite(values)].astype(np.float64))
    if len(values) < _MIN_GRID_VALUES:
        return None
    scale = 10.0**decimals
    scaled = np.round(values * scale)
    if np.abs(scaled).max() >= _EXACT_FLOAT:
        return None
    step = int(np.gcd.reduce(np.diff(scaled.astype(np.int64))))
    if step <= 1:
        return None
    return step / scale


def _dtype_record(sr: pd.Series) -> Dict[str, Any]:
    """A plain description of a column's dtype and, for numbers, of the form of its values,
    stored with the transformer: "dtype" (with "categories" and "ordered" for a categorical
    one); for numbers "decimals" (when the column shows at most ``_MAX_DECIMALS``) and "min"
    and "max" (of its present values); for objects whose missing values are all None,
    "missing": "None", and for objects that are booleans besides missing values, "values":
    "bool"."""
    dtype = sr.dtype
    record = dtype_record(dtype)
    if isinstance(dtype, pd.CategoricalDtype):
        return record
    if isinstance(dtype, np.dtype) and dtype.kind == "O":
        missing = sr[sr.isna()]
        if len(missing) > 0 and all(value is None for value in missing):
            record["missing"] = "None"
        if len(missing) < len(sr) and infer_dtype(sr, skipna=True) == "boolean":
            # Booleans among missing values: a group of columns joins them as texts.
            record["values"] = "bool"
        return record
    if not _is_number_dtype(dtype):
        return record
    present = sr.dropna()
    if len(present) == 0:
        return record
    if dtype.kind == "f":
        values = present.to_numpy(dtype=getattr(dtype, "numpy_dtype", dtype))
        decimals = _decimals_shown(values)
        if decimals is not None:
            record["decimals"] = decimals
        finite = values[np.isfinite(values)]
        if len(finite) > 0:
            record["min"], record["max"] = float(finite.min()), float(finite.max())
        step = None if decimals is None else _grid_step(values, decimals)
    else:
        record["min"], record["max"] = int(present.min()), int(present.max())
        step = _grid_step(present.to_numpy(dtype=np.float64), 0)
        step = None if step is None else int(step)
    if step is not None:
        record["step"] = step
    return record


def generated_text_record(sr: pd.Series) -> Dict[str, Any]:
    """The record of a column of texts that a model writes anew (numbers written as text): its
    dtype and how it writes missing values, but for a categorical column none of its texts, so
    that the generated texts become the categories of the column they come back in."""
    if isinstance(sr.dtype, pd.CategoricalDtype):
        return {"dtype": "category", "categories": None, "ordered": False}
    return _dtype_record(sr)


def _date_format_of(transformer: Transformer) -> Optional[str]:
    """The date format with which a column's chain writes its dates, or None."""
    stack = [transformer]
    while stack:
        current = stack.pop(0)
        if isinstance(current, DateTransformer) and len(current) > 0:
            return getattr(current[0], "date_format", None)
        if isinstance(current, SequentialTransformer):
            stack.extend(current.transformers)
    return None


def _restored(sr: pd.Series, record: Dict[str, Any], round_numbers: bool, date_format: Any) -> Any:
    """``sr`` brought back to the fitted dtype and form where that keeps its values (else
    unchanged; see the module description)."""
    try:
        target = dtype_of(record)
    except (TypeError, ValueError):
        return sr
    kind = getattr(target, "kind", "O")
    try:
        if isinstance(target, (pd.CategoricalDtype, pd.StringDtype)):
            return sr if sr.dtype == target else sr.astype(target)
        if kind in ("O", "U", "S"):
            objects = sr if sr.dtype == object else sr.astype(object)
            if record.get("missing") == "None":
                objects = objects.where(objects.notna(), None)
            return objects
        if kind in ("i", "u", "f"):
            return _restored_numbers(sr, target, record, round_numbers)
        if sr.dtype == target:
            return sr
        if kind == "M":
            if sr.dtype.kind != "M":
                sr = pd.to_datetime(sr, format=date_format, errors="coerce")
            if isinstance(target, pd.DatetimeTZDtype) and sr.dt.tz is None:
                sr = sr.dt.tz_localize(target.tz)
            return sr.astype(target)
        if kind == "m":
            return sr.astype(target)
        if kind == "b":
            if isinstance(target, np.dtype) and sr.isna().any():
                return sr
            return sr.astype(target)
    except (TypeError, ValueError, OverflowError) as error:
        logger.debug("Column %r keeps dtype %s: %s", sr.name, sr.dtype, error)
    return sr


def _parsed_numbers(sr: pd.Series, record: Dict[str, Any]) -> pd.Series:
    """Texts of numbers or booleans (as a group of columns joins them: "1.5", "True") parsed
    back when ``record`` tells of a column of numbers or booleans (booleans among missing
    values too); ``sr`` itself otherwise. A text that is no such value becomes missing."""
    try:
        kind = getattr(dtype_of(record), "kind", "O")
    except (TypeError, ValueError, KeyError):
        return sr
    if kind == "b" or record.get("values") == "bool":
        # Any text is true to ``astype(bool)``: "False" must be read, not cast.
        return sr.map({"True": True, "False": False, True: True, False: False})
    if kind not in ("i", "u", "f"):
        return sr
    return pd.to_numeric(sr, errors="coerce")


def column_dtype_record(sr: pd.Series) -> Dict[str, Any]:
    """The description of a column's dtype (and of the form of its values) that the table
    transformer records when it is fitted: plain data, fit for a model file."""
    return _dtype_record(sr)


def date_dtype_record(sr: pd.Series, date_format: Optional[str]) -> Dict[str, Any]:
    """The record of a column of dates (zoned date-times, or texts written in ``date_format``)
    that a model generates as plain date-times: :func:`column_dtype_record` with the format
    of texts, so that :func:`in_recorded_dtype` gives the generated dates the column's form."""
    record = _dtype_record(sr)
    if sr.dtype.kind != "M" and date_format is not None:
        record["date_format"] = date_format
    return record


def _in_date_form(sr: pd.Series, target: Any, record: Dict[str, Any]) -> pd.Series:
    """Generated plain date-times in the recorded column's form: placed in its zone (their
    clock time kept), or written in its date format as texts of its dtype."""
    if isinstance(target, pd.DatetimeTZDtype):
        return in_zone(sr.astype("M8[ns]"), target.tz).astype(target)
    date_format = record.get("date_format")
    if type(date_format) is not str or getattr(target, "kind", "O") not in ("O", "U", "S"):
        return sr
    texts = strftime(sr.astype("M8[ns]"), date_format)
    restored = _restored(texts, record, False, None)
    return restored if isinstance(restored, pd.Series) else texts


def in_form_of(sr: pd.Series, fitted: pd.Series) -> pd.Series:
    """Values rebuilt from generated ones (a start plus a running sum of differences) in the
    form of the training column ``fitted``: numbers rounded to the decimals it shows (whole
    numbers whole, in its integer dtype where no value is missing), on the grid its values lie
    on, but not held within its range; date-times and time spans rounded to the resolution it
    shows (a day, an hour, ...). Values of other kinds are returned unchanged."""
    kind = getattr(sr.dtype, "kind", "O")
    if kind in ("M", "m"):
        unit = shown_resolution(fitted)
        return sr if unit is None else round_to_resolution(sr, unit)
    if not (_is_number_dtype(sr.dtype) and _is_number_dtype(fitted.dtype)):
        return sr
    record = _dtype_record(fitted)
    try:
        target = dtype_of(record)
    except (TypeError, ValueError):
        return sr
    try:
        return _restored_numbers(sr, target, record, False, clip=False)
    except (TypeError, ValueError, OverflowError) as error:
        logger.debug("Column %r keeps its form: %s", sr.name, error)
        return sr


def in_recorded_dtype(sr: pd.Series, record: Dict[str, Any]) -> pd.Series:
    """Generated values of a column of texts in the dtype that ``record`` describes, missing
    values written as the recorded column wrote them (None, say); generated plain date-times
    in the form of a column of dates (see :func:`date_dtype_record`); values of other kinds,
    and values that do not fit, are returned unchanged."""
    try:
        target = dtype_of(record)
    except (TypeError, ValueError, KeyError):
        return sr
    if isinstance(sr.dtype, np.dtype) and sr.dtype.kind == "M":
        try:
            return _in_date_form(sr, target, record)
        except (TypeError, ValueError, OverflowError) as error:
            logger.debug("Column %r keeps dtype %s: %s", sr.name, sr.dtype, error)
            return sr
    if getattr(target, "kind", "O") not in ("O", "U", "S"):
        return sr
    if isinstance(target, pd.CategoricalDtype):
        present = sr[sr.notna()]
        if not present.isin(target.categories).all():
            return sr  # new texts are no categories of the recorded column
    restored = _restored(sr, record, False, None)
    return restored if isinstance(restored, pd.Series) else sr


def _on_grid(values: pd.Series, record: Dict[str, Any], decimals: Optional[int]) -> pd.Series:
    """``values`` moved to the nearest point of the grid that the fitted column's values lay on
    (its smallest value plus a whole number of its "step"), whole numbers when ``decimals`` is
    None, else rounded to ``decimals``; unchanged when the record holds no valid grid (a file
    written before grids were recorded, say)."""
    step, lowest, highest = record.get("step"), record.get("min"), record.get("max")
    numbers = (int, float)
    if type(step) not in numbers or type(lowest) not in numbers or type(highest) not in numbers:
        return values
    if not (0 < step < _EXACT_FLOAT and lowest <= highest):
        return values
    if max(abs(lowest), abs(highest)) >= _EXACT_FLOAT:
        return values
    if decimals is None and step != round(step):
        return values  # whole numbers cannot keep a grid of fractions
    floats = values.to_numpy(dtype=np.float64, na_value=np.nan)
    with np.errstate(invalid="ignore"):
        gridded = lowest + np.round((floats - lowest) / step) * step
    if decimals is not None:
        gridded = np.round(gridded, decimals) + 0.0
    elif values.dtype.kind in ("i", "u"):
        return pd.Series(gridded, index=values.index, name=values.name).astype(values.dtype)
    return pd.Series(gridded, index=values.index, name=values.name)


def _restored_numbers(
    sr: pd.Series, target: Any, record: Dict[str, Any], round_numbers: bool, clip: bool = True
) -> pd.Series:
    """Generated numbers in the fitted number dtype ``target``: whole numbers (an integer
    dtype, ``round_numbers`` or no decimals shown) rounded and, with ``clip``, clipped to the
    fitted range, others rounded to the decimals the fitted column showed (when recorded)."""
    if not _is_number_dtype(sr.dtype):
        return sr
    decimals = record.get("decimals")
    whole = target.kind in ("i", "u") or round_numbers or decimals == 0
    if not whole and decimals is None:
        return sr if sr.dtype == target else sr.astype(target)
    if sr.dtype.kind in ("i", "u"):
        values = sr  # whole already: no detour through floats
    else:
        values = pd.Series(
            sr.to_numpy(dtype=np.float64, na_value=np.nan), index=sr.index, name=sr.name
        )
        # Adding 0.0 turns the -0.0 of rounding a small negative number into 0.0.
        values = values.round(0 if whole else decimals) + 0.0
    lowest, highest = record.get("min"), record.get("max")
    values = _on_grid(values, record, None if whole else decimals)
    if clip and whole and (lowest is not None or highest is not None):
        values = values.clip(lowest, highest)
    if target.kind in ("i", "u") and isinstance(target, np.dtype):
        if values.isna().any():
            return values.astype(np.float64)
        info = np.iinfo(target)
        values = values.clip(info.min, info.max)
    return values.astype(target)
