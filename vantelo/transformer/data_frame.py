"""The table transformer: a whole frame to the engine's columns and back.

:class:`DataFrameTransformer` holds one child transformer per column model of a table model and
runs them together: ``transform`` turns the table's columns into the columns the engine learns
on (numbers as 32-bit floats, categories as 64-bit class indices, 0 for a missing value),
``inverse_transform`` turns generated columns back into the table's columns, with the dtypes
the fitted frame had.

Chain of a column, chosen by :meth:`DataFrameTransformer.from_meta` from its model and meta
(first rule that applies):

==========================================  ===================================================
column                                      child transformer (engine columns)
==========================================  ===================================================
a group of columns learned whole: a         ``CategoricalTransformer`` over the joined rows
discrete model of a grouped string or       (``<group name>``): the group's columns are
of a company, whose joined rows split       joined ("|" between the values) before the
back into its columns                       children read them, and generated rows are split
                                            back into the columns, in their fitted dtypes
a meta the table splits into child          none: its columns pass through unchanged
columns (address, person, bank details,
a grouped string or company of many
categories, ...)
constant: one category                      ``DropConstantColumnTransformer`` learning the
                                            value at fit (none); with missing values it runs
                                            after a ``NanTransformer`` (``<name>_nan``)
no category at all (only missing values)    ``DropConstantColumnTransformer`` writing NaN
date (``Horlan``), business date            ``DateTransformer`` (``<name>`` and, unless
(``BusHorlan``), whatever its model         ``continuous_only_dates``, ``<name>_hour``,
                                            ``_dow``, ``_day``, ``_month``); after a
                                            ``NanTransformer`` when values are missing
boolean (``Bool``, ``IntegerBool``),        ``CategoricalTransformer`` over the model's (or
a discrete model, or a meta that is not     the meta's) categories, learned at fit when
``Affine``                                  unknown (``<name>``)
time span (``TimeDelta``) of a              ``NanTransformer`` when values are missing, then
continuous model                            :class:`TimeDeltaTransformer`, then the scaler
any other number of a continuous model      ``NanTransformer`` when values are missing, then
                                            ``SpikeTransformer`` (``<name>_spike``) when the
                                            column can hold values that fill a large share
                                            of it, then the scaler: ``StandardScaler``, or
                                            ``QuantileTransformer`` with ``quantile``
==========================================  ===================================================

"Values are missing" means the meta's missing share is above 0; the chain of a column of
several steps is a ``SequentialTransformer`` named after the column.

The child transformers touch disjoint groups of columns ("lanes": children that share a column
form one lane and run in their order), so the lanes run side by side on their own copies of
their columns, in up to ``max_workers`` threads (None: as many as there are lanes and cores;
1: one after the other). Lanes whose children may draw from numpy's global random state (a
scaler with noise, masks, transformers of the user) run one after the other in the calling
thread, so that a seeded run gives the same result for any worker count. The caller's frame is
never changed unless ``inplace`` is set, and never left half-changed: a failing step leaves it
as it was given.

``fit`` records the dtype of every column read, and for a column of numbers the resolution it
shows (the fewest decimals, up to six, that write all its values) and its range;
``inverse_transform`` gives the rebuilt columns that dtype back where their values allow it, so
that generated columns come back in the form of the fitted ones:

- whole numbers (an integer dtype, an ``Integer`` meta, or no decimals shown) are rounded and
  clipped to the fitted range; missing values stay missing (an integer numpy dtype then gives
  way to float64, a nullable one keeps them);
- other numbers are rounded to the decimals the fitted column showed, in their own dtype;
- dates are parsed again for a date-time column (a zoned chain gives them back in its zone);
- texts of a ``string`` column come back as ``string``, categories of a categorical column as
  that categorical dtype, and a column of objects (True/False with missing values, say) as
  objects, missing values as None where the fitted column wrote them so.

``inverse_transform(transform(df))`` thus gives back ``df``: dates to the resolution of their
format, continuous numbers to 32-bit float precision or their decimals. A transformer stored
before the resolution of numbers was recorded rounds only by dtype and meta.
"""

from __future__ import annotations

import logging
import os
import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Dict, Hashable, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

from vantelo._native.strings import split_parts
from vantelo.config import (
    DateTransformerConfig,
    MetaTransformerConfig,
    QuantileTransformerConfig,
    StandardScalerTransformerConfig,
)
from vantelo.metadata.base import Affine, Meta
from vantelo.metadata.data_frame_meta import DataFrameMeta
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.bank import Bank
from vantelo.metadata.value.bool import Bool, IntegerBool
from vantelo.metadata.value.categorical import GroupedString
from vantelo.metadata.value.continuous import Integer
from vantelo.metadata.value.horlan import BusHorlan, Horlan, TimeDelta
from vantelo.metadata.value.labelled import LabelledGroup
from vantelo.model.base import DiscreteModel, Model
from vantelo.model.wenmoor import DataFrameModel
from vantelo.transformer.base import SequentialTransformer, Transformer
from vantelo.transformer.child.categorical import CategoricalTransformer
from vantelo.transformer.child.date import (
    BusDateToNumericTransformer,
    DateCategoricalTransformer,
    DateToNumericTransformer,
    DateTransformer,
)
from vantelo.transformer.child.hasklin import (
    DropColumnTransformer,
    DropConstantColumnTransformer,
)
from vantelo.transformer.child.morvaint import StandardScaler
from vantelo.transformer.child.nan import NanTransformer
from vantelo.transformer.child.quantile import QuantileTransformer
from vantelo.transformer.child.spike import SpikeTransformer, possible_spikes
from vantelo.transformer.exceptions import TransformerNotFitError
from vantelo.util.dtypes import dtype_of, dtype_record
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = [
    "DataFrameTransformer",
    "TimeDeltaTransformer",
    "column_dtype_record",
    "column_transformer",
    "in_recorded_dtype",
    "learns_group_whole",
]

logger = logging.getLogger(__name__)


# -- a child transformer of time spans -------------------------------------------------------


class TimeDeltaTransformer(Transformer):
    """Turns a column of time spans into a number of ``unit`` and back.

    ``transform`` replaces the column in place by 64-bit floats (NaN for a missing or unreadable
    span); ``inverse_transform`` reads the numbers as counts of ``unit`` (missing for NaN).

    Args:
        name: the column.
        unit: the unit counted, as pandas names time-delta units ("days", "hours", "s", ...).

    Raises:
        TypeError: when ``name`` or ``unit`` is not exactly a str.
        ValueError: when pandas knows no such unit.
    """

    def __init__(self, name: str, unit: str = "days") -> None:
        check_arg("name", name, str)
        check_arg("unit", unit, str)
        self._step = pd.Timedelta(1, unit=unit)
        super().__init__(name=name)
        self.unit = unit

    def __repr__(self) -> str:
        return '%s(name="%s", unit="%s")' % (type(self).__name__, self.name, self.unit)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the spans of the column of ``df`` by numbers of ``unit``, in place.

        Raises:
            KeyError: when the column is missing (the frame is then unchanged).
        """
        column = df[self.name]
        if column.dtype.kind != "m":
            column = pd.to_timedelta(column, errors="coerce")
        df[self.name] = (column / self._step).astype(np.float64)
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the numbers of the column of ``df`` by spans of that many ``unit``, in place.

        Raises:
            KeyError: when the column is missing (the frame is then unchanged).
            TypeError, ValueError: when the column does not hold numbers.
        """
        numbers = pd.to_numeric(df[self.name]).to_numpy(dtype=np.float64, na_value=np.nan)
        nanoseconds = np.round(numbers * self._step.value)
        spans = pd.to_timedelta(nanoseconds, unit="ns")
        df[self.name] = pd.Series(spans, index=df.index)
        return df

    @classmethod
    def from_meta(cls, meta: Affine) -> TimeDeltaTransformer:  # type: ignore[override]
        """The transformer of the column ``meta`` describes, counting days."""
        return cls(meta.name)


# -- choosing a column's chain ---------------------------------------------------------------


def _checked_config(config: Any) -> MetaTransformerConfig:
    """The settings to use: the defaults for None, a record rebuilt from a stored dictionary,
    or the record itself, each field checked.

    Raises:
        TypeError: for another kind of ``config`` or a field of the wrong type.
    """
    if config is None:
        return MetaTransformerConfig()
    if type(config) is dict:
        config = MetaTransformerConfig(**config)
    if type(config) is not MetaTransformerConfig:
        raise arg_type_error("config", MetaTransformerConfig, config)
    check_arg("continuous_only_dates", config.continuous_only_dates, bool)
    check_arg("unit", config.unit, str)
    check_arg("quantile", config.quantile, bool)
    check_arg(
        "quantile_transformer_config", config.quantile_transformer_config, QuantileTransformerConfig
    )
    check_arg(
        "morvaint_transformer_config",
        config.morvaint_transformer_config,
        StandardScalerTransformerConfig,
    )
    return config


def _splits_into_children(meta: Meta) -> bool:
    """Whether the table's child form replaces the meta's column by its children's columns."""
    return len(meta) > 0 and not isinstance(meta, Affine)


# How a group of columns learned whole writes a row: its values joined by "|", a missing value
# as "<NA>" (a row without any value is missing as a whole).
_GROUP_SEPARATOR = "|"
_GROUP_MISSING_TEXT = "<NA>"


def _learned_whole(meta: Meta) -> bool:
    """Whether the meta is a group of columns whose rows a discrete model learns as one
    category, the row's values joined (a grouped string, a company); bank details are always
    generated, never learned."""
    return isinstance(meta, (GroupedString, LabelledGroup)) and not isinstance(meta, Bank)


def _group_columns(meta: Meta) -> List[str]:
    """The columns of a group learned whole, in joining order."""
    if isinstance(meta, GroupedString):
        return meta.labels
    return list(meta.column_keys)  # type: ignore[attr-defined]


def _group_parts(meta: Meta, sr: pd.Series) -> List[np.ndarray]:
    """The joined texts of a group learned whole split into one object array per column: a
    part "<NA>" and every part of a missing row are None."""
    if isinstance(meta, GroupedString):
        return meta.split(sr)
    isna = np.asarray(sr.isna(), dtype=bool)
    texts = sr.astype(str).to_numpy(dtype=object, copy=True)
    texts[isna] = None
    columns = split_parts(
        texts.tolist(),
        len(_group_columns(meta)),
        sep=_GROUP_SEPARATOR,
        replace={_GROUP_MISSING_TEXT: None},
    )
    parts = []
    for column in columns:
        values = np.empty(len(column), dtype=object)
        values[:] = list(column)
        parts.append(values)
    return parts


def learns_group_whole(model: Model) -> bool:
    """Whether the table transformer learns the columns of a model's group as one categorical
    column of the joined rows, named after the group, and splits generated rows back into the
    columns: a discrete model of a grouped string or of a company, whose categories each split
    back into the group's values (a value holding "|" itself would be cut in the wrong place).
    """
    if not isinstance(model, DiscreteModel) or not _learned_whole(model.meta):
        return False
    categories = _known_categories(model.meta)
    if categories is None:
        return True
    separators = len(_group_columns(model.meta)) - 1
    return all(str(category).count(_GROUP_SEPARATOR) == separators for category in categories)


def _is_missing(value: Any) -> bool:
    return np.ndim(value) == 0 and bool(pd.isna(value))


def _known_categories(source: Any) -> Optional[List[Any]]:
    """The non-missing categories of a model or meta, or None while they are not known."""
    try:
        categories = source.categories
    except (MetaNotExtractedError, AttributeError):
        return None
    if categories is None:
        return None
    return [c for c in categories if not _is_missing(c)]


def _nan_freq(meta: Meta) -> float:
    """The meta's missing share; 0 while it is not known."""
    try:
        share = meta.nan_freq  # type: ignore[attr-defined]
    except (MetaNotExtractedError, AttributeError):
        return 0.0
    return 0.0 if share is None else float(share)


def _chain(name: str, steps: List[Transformer]) -> Transformer:
    """One transformer for the steps of a column: the step itself, or a sequence of them."""
    if len(steps) == 1:
        return steps[0]
    return SequentialTransformer(name, transformers=steps)


def _date_transformer(meta: Horlan, config: MetaTransformerConfig) -> Transformer:
    date_config = DateTransformerConfig(
        continuous_only_dates=config.continuous_only_dates,
        unit=config.unit,
        quantile=config.quantile,
        quantile_transformer_config=config.quantile_transformer_config,
        morvaint_transformer_config=config.morvaint_transformer_config,
    )
    try:
        return DateTransformer.from_meta(meta, config=date_config)
    except MetaNotExtractedError:
        # Nothing seen yet: the chain counts from the earliest date it is fitted on.
        if isinstance(meta, BusHorlan):
            return DateTransformer(
                meta.name,
                config=date_config,
                business_dates_only=True,
                hours_min=meta.hours_min if meta.hours_min else 0,
                hours_max=meta.hours_max if meta.hours_max else 24,
                date_format=meta.date_format,
            )
        return DateTransformer(meta.name, config=date_config, date_format=meta.date_format)


def _scaler(name: str, config: MetaTransformerConfig) -> Transformer:
    if config.quantile:
        return QuantileTransformer(name, config=config.quantile_transformer_config)
    return StandardScaler(name, config=config.morvaint_transformer_config)


def column_transformer(model: Model, config: MetaTransformerConfig) -> Optional[Transformer]:
    """The unfitted transformer of the column a model describes, or None for a meta whose
    column the table splits into child columns (see the module description).

    A number of a continuous model (not a time span) whose meta leaves room for values that
    hold a large share of the column gets a ``SpikeTransformer`` (``<name>_spike``) between
    the ``NanTransformer`` and the scaler, with as many spike classes as the meta allows
    (:func:`~vantelo.transformer.child.spike.possible_spikes`).

    Args:
        model: the column model; its meta decides together with its kind.
        config: the table transformer's settings.
    """
    meta = model.meta
    name = model.name
    if _splits_into_children(meta) and not learns_group_whole(model):
        return None
    has_nans = _nan_freq(meta) > 0
    nan_step: List[Transformer] = [NanTransformer(name)] if has_nans else []

    meta_categories = _known_categories(meta)
    if meta_categories is not None and len(meta_categories) == 0:
        return DropConstantColumnTransformer(name, constant_value=np.nan)
    if meta_categories is not None and len(meta_categories) == 1:
        # The constant is learned from the column itself, so that it comes back exactly as the
        # frame wrote it (a date as its text, a whole number of a float column as a float).
        return _chain(name, nan_step + [DropConstantColumnTransformer(name)])

    if isinstance(meta, Horlan):
        return _chain(name, nan_step + [_date_transformer(meta, config)])

    if (
        isinstance(meta, (Bool, IntegerBool))
        or isinstance(model, DiscreteModel)
        or not isinstance(meta, Affine)
    ):
        source = model if isinstance(model, DiscreteModel) else meta
        categories = _known_categories(source)
        return CategoricalTransformer(name, categories=categories if categories else None)

    steps = list(nan_step)
    if isinstance(meta, TimeDelta):
        steps.append(TimeDeltaTransformer(name, unit=config.unit))
    else:
        num_spikes = possible_spikes(meta)
        if num_spikes > 0:
            steps.append(SpikeTransformer(name, max_spikes=num_spikes))
    steps.append(_scaler(name, config))
    return _chain(name, steps)


# -- dtypes of the fitted frame --------------------------------------------------------------


# The most decimals a column of numbers may show to have its generated values rounded to them.
_MAX_DECIMALS = 6


def _is_number_dtype(dtype: Any) -> bool:
    """Whether a dtype holds plain numbers (numpy or nullable integers and floats)."""
    return getattr(dtype, "kind", "O") in ("i", "u", "f") and not isinstance(
        dtype, pd.CategoricalDtype
    )


def _decimals_shown(values: np.ndarray) -> Optional[int]:
    """The fewest decimals, up to ``_MAX_DECIMALS``, that write every finite value of a float
    array to within a few units in the last place of its dtype; None when there is no finite
    value or more decimals are needed."""
    values = values[np.isfinite(values)]
    if len(values) == 0:
        return None
    wide = values.astype(np.float64)
    tolerance = 4 * np.spacing(np.abs(values)).astype(np.float64)
    with np.errstate(over="ignore", invalid="ignore"):
        for decimals in range(_MAX_DECIMALS + 1):
            if np.all(np.abs(wide - np.round(wide, decimals)) <= tolerance):
                return decimals
    return None


def _dtype_record(sr: pd.Series) -> Dict[str, Any]:
    """A plain description of a column's dtype and, for numbers, of the form of its values,
    stored with the transformer: "dtype" (with "categories" and "ordered" for a categorical
    one); for numbers "decimals" (when the column shows at most ``_MAX_DECIMALS``) and "min"
    and "max" (of its present values); for objects whose missing values are all None,
    "missing": "None"."""
    dtype = sr.dtype
    record = dtype_record(dtype)
    if isinstance(dtype, pd.CategoricalDtype):
        return record
    if isinstance(dtype, np.dtype) and dtype.kind == "O":
        missing = sr[sr.isna()]
        if len(missing) > 0 and all(value is None for value in missing):
            record["missing"] = "None"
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
    else:
        record["min"], record["max"] = int(present.min()), int(present.max())
    return record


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
    """Texts of numbers (as a group of columns joins them) parsed back when ``record`` tells of
    a column of numbers; ``sr`` itself otherwise."""
    try:
        kind = getattr(dtype_of(record), "kind", "O")
    except (TypeError, ValueError, KeyError):
        return sr
    if kind not in ("i", "u", "f"):
        return sr
    return pd.to_numeric(sr, errors="coerce")


def column_dtype_record(sr: pd.Series) -> Dict[str, Any]:
    """The description of a column's dtype (and of the form of its values) that the table
    transformer records when it is fitted: plain data, fit for a model file."""
    return _dtype_record(sr)


def in_recorded_dtype(sr: pd.Series, record: Dict[str, Any]) -> pd.Series:
    """Generated values of a column of texts in the dtype that ``record`` describes, missing
    values written as the recorded column wrote them (None, say); values of other kinds, and
    values that do not fit, are returned unchanged."""
    try:
        target = dtype_of(record)
    except (TypeError, ValueError, KeyError):
        return sr
    if getattr(target, "kind", "O") not in ("O", "U", "S"):
        return sr
    if isinstance(target, pd.CategoricalDtype):
        present = sr[sr.notna()]
        if not present.isin(target.categories).all():
            return sr  # new texts are no categories of the recorded column
    restored = _restored(sr, record, False, None)
    return restored if isinstance(restored, pd.Series) else sr


def _restored_numbers(
    sr: pd.Series, target: Any, record: Dict[str, Any], round_numbers: bool
) -> pd.Series:
    """Generated numbers in the fitted number dtype ``target``: whole numbers (an integer
    dtype, ``round_numbers`` or no decimals shown) rounded and clipped to the fitted range,
    others rounded to the decimals the fitted column showed (when recorded)."""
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
    if whole and (lowest is not None or highest is not None):
        values = values.clip(lowest, highest)
    if target.kind in ("i", "u") and isinstance(target, np.dtype):
        if values.isna().any():
            return values.astype(np.float64)
        info = np.iinfo(target)
        values = values.clip(info.min, info.max)
    return values.astype(target)


# -- running the children --------------------------------------------------------------------


class _Lane:
    """Children that share columns, in their order, and every column they read or write."""

    def __init__(self) -> None:
        self.columns: Dict[Hashable, None] = {}
        self.children: List[Tuple[int, Transformer]] = []


def _lanes(children: Sequence[Transformer]) -> List[_Lane]:
    """The children grouped so that no two groups share a column, in order of first child."""
    lanes: List[_Lane] = []
    for position, child in enumerate(children):
        columns = dict.fromkeys(list(child.in_columns) + list(child.out_columns))
        joined = [lane for lane in lanes if any(c in lane.columns for c in columns)]
        lane = _Lane()
        for other in joined:
            lane.columns.update(other.columns)
            lane.children.extend(other.children)
            lanes.remove(other)
        lane.columns.update(columns)
        lane.children.sort(key=lambda item: item[0])
        lane.children.append((position, child))
        lanes.append(lane)
    lanes.sort(key=lambda lane: lane.children[0][0])
    return lanes


# Transformers that never draw random numbers (exact classes; a scaler only without noise):
# their lanes may run in any order. Every other transformer (a noisy scaler, a quantile
# transformer that subsamples, masks, classes of the user) draws from numpy's global random
# state or may do so, and its lanes run in the calling thread in lane order, so that a run
# seeded with ``np.random.seed`` gives the same result whatever the number of workers.
_DETERMINISTIC = (
    Transformer,
    SequentialTransformer,
    CategoricalTransformer,
    DropColumnTransformer,
    DropConstantColumnTransformer,
    NanTransformer,
    SpikeTransformer,
    TimeDeltaTransformer,
    DateTransformer,
    DateCategoricalTransformer,
    DateToNumericTransformer,
    BusDateToNumericTransformer,
)


def _draws_random(transformer: Transformer) -> bool:
    """Whether the transformer may draw from a random state shared with other lanes."""
    if type(transformer) is StandardScaler:
        return bool(transformer.noise)
    if type(transformer) not in _DETERMINISTIC:
        return True
    if isinstance(transformer, SequentialTransformer):
        return any(_draws_random(child) for child in transformer)
    return False


def _run(
    jobs: List[Callable[[], pd.DataFrame]], ordered: List[bool], max_workers: Optional[int]
) -> List[pd.DataFrame]:
    """The results of the jobs, in order. Jobs flagged in ``ordered`` run one after the other
    in the calling thread; the others run in up to ``max_workers`` threads meanwhile. The first
    failing job's error (in job order) is raised once every started job has ended."""
    free = [i for i, flag in enumerate(ordered) if not flag]
    workers = len(free) if max_workers is None else max_workers
    workers = min(workers, len(free), os.cpu_count() or 1)
    if workers <= 1:
        return [job() for job in jobs]
    results: List[Any] = [None] * len(jobs)
    errors: Dict[int, BaseException] = {}
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="vantelo-frame") as pool:
        futures = {i: pool.submit(jobs[i]) for i in free}
        for i, flag in enumerate(ordered):
            if flag and not errors:
                try:
                    results[i] = jobs[i]()
                except Exception as error:
                    errors[i] = error
        if errors:
            for future in futures.values():
                future.cancel()
        for i, future in futures.items():
            if future.cancelled():
                continue
            try:
                results[i] = future.result()
            except Exception as error:
                errors[i] = error
    if errors:
        raise errors[min(errors)]
    return results


def _ordered(lanes: List[_Lane]) -> List[bool]:
    return [any(_draws_random(child) for _, child in lane.children) for lane in lanes]


def _check_frame(df: Any) -> pd.DataFrame:
    if not isinstance(df, pd.DataFrame):
        raise arg_type_error("df", pd.DataFrame, df)
    if not df.columns.is_unique:
        raise ValueError(
            "The frame's column names are not unique: %s"
            % sorted(set(df.columns[df.columns.duplicated()]), key=str)
        )
    return df


def _check_max_workers(max_workers: Any) -> Optional[int]:
    check_arg("max_workers", max_workers, int, optional=True)
    if max_workers is not None and max_workers < 1:
        raise ValueError("max_workers must be at least 1, got %d" % max_workers)
    return max_workers  # type: ignore[no-any-return]


def _write_back(df: pd.DataFrame, result: pd.DataFrame) -> pd.DataFrame:
    """Make ``df`` hold exactly the columns of ``result``, in place; put it back as it was when
    that fails."""
    saved = [(label, df[label]) for label in df.columns]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", pd.errors.PerformanceWarning)
            df.drop(columns=list(df.columns), inplace=True)
            for label in result.columns:
                df[label] = result[label]
    except BaseException:
        df.drop(columns=list(df.columns), inplace=True)
        for label, values in saved:
            df[label] = values
        raise
    return df


# -- the table transformer -------------------------------------------------------------------


class DataFrameTransformer(SequentialTransformer):
    """Transforms a whole frame with one child transformer per column (or column group).

    Args:
        meta: the table meta of the columns; it tells which columns a table splits into child
            columns and the table's column order. Kept as given.
        transformers: the children, in order; children that share a column run one after the
            other in this order.
        name: the transformer's name; the meta's name when None.

    Raises:
        TypeError: when ``meta`` is not a ``DataFrameMeta``, ``transformers`` not exactly a list
            of transformers or ``name`` neither None nor exactly a str.
    """

    def __init__(
        self,
        meta: DataFrameMeta,
        transformers: Optional[List[Transformer]] = None,
        name: Optional[str] = None,
    ) -> None:
        if not isinstance(meta, DataFrameMeta):
            raise arg_type_error("meta", DataFrameMeta, meta)
        check_arg("name", name, str, optional=True)
        super().__init__(meta.name if name is None else name, transformers=transformers)
        self.meta = meta
        # Column -> description of its dtype (and the form of its numbers) in the frame last
        # fitted.
        self._dtypes: Dict[Hashable, Dict[str, Any]] = {}
        # The transformers this one is the sum of: fitting the sum fits them too.
        self._parts: List[DataFrameTransformer] = []

    # -- building ---------------------------------------------------------------------------

    @classmethod
    def from_meta(  # type: ignore[override]
        cls,
        meta: Union[DataFrameModel, DataFrameMeta],
        config: Union[MetaTransformerConfig, Dict[str, Any], None] = None,
    ) -> DataFrameTransformer:
        """An unfitted transformer with one child per column model, chosen for the column's
        kind (see the module description).

        Args:
            meta: the table model; a table meta is given the package's default models first.
            config: the settings; None for the defaults, a stored dictionary of the record is
                accepted as well. The record is read here and not kept.

        Raises:
            TypeError: for a ``meta`` that is neither a table model nor a table meta, or
                settings of the wrong kind.
        """
        settings = _checked_config(config)
        if isinstance(meta, DataFrameMeta):
            from vantelo.model.factory import ModelFactory

            meta = ModelFactory()(meta)
        if not isinstance(meta, DataFrameModel):
            raise arg_type_error("meta", DataFrameModel, meta)
        children: List[Transformer] = []
        for model in meta.children:
            child = column_transformer(model, settings)
            if child is None:
                logger.debug("Column %r (%s) passes through", model.name, type(model).__name__)
                continue
            logger.debug("Column %r (%s): %r", model.name, type(model).__name__, child)
            children.append(child)
        return cls(meta=meta.meta, transformers=children)

    def __add__(self, other: Any) -> DataFrameTransformer:
        """One transformer over the children of this one followed by those of ``other`` (the
        same objects): fitting the sum fits both."""
        if not isinstance(other, DataFrameTransformer):
            return NotImplemented
        a, b = self.meta, other.meta
        children = list(a.values()) + [m for k, m in b.items() if k not in a]
        columns = None
        if a.columns is not None and b.columns is not None:
            columns = list(dict.fromkeys(list(a.columns) + list(b.columns)))
        meta = DataFrameMeta(
            name=a.name,
            children=children,
            num_rows=a.num_rows if a.num_rows is not None else b.num_rows,
            annotations=list(dict.fromkeys(a.annotations + b.annotations)),
            associations=list(a.associations)
            + [r for r in b.associations if r not in a.associations],
            columns=columns,
            id_index=a.id_index if a.id_index is not None else b.id_index,
            time_index=a.time_index if a.time_index is not None else b.time_index,
        )
        total = DataFrameTransformer(
            meta=meta, transformers=self.transformers + other.transformers, name=self.name
        )
        total._dtypes = {**other._dtypes, **self._dtypes}
        total._fitted = self._fitted and other._fitted
        total._parts = [self, other]
        return total

    # -- columns ----------------------------------------------------------------------------

    @property
    def out_columns(self) -> List[Any]:
        """The columns ``transform`` produces, in order: each child's, in child order (a column
        that a later child reads and does not write again is left out)."""
        columns: List[Any] = []
        for child in self.transformers:
            child_in = set(child.in_columns)
            child_out = list(child.out_columns)
            kept = set(child_out)
            columns = [c for c in columns if c not in child_in or c in kept]
            columns.extend(c for c in child_out if c not in columns)
        return columns

    # -- protocol ---------------------------------------------------------------------------

    def fit(self, df: pd.DataFrame, max_workers: Optional[int] = None) -> DataFrameTransformer:
        """Fit every child on ``df`` (children of one lane each on the frame as the ones before
        it transformed it); ``df`` is not changed. Returns the transformer.

        Args:
            df: a frame with the columns the children read.
            max_workers: the most threads to use; None lets the lanes and cores decide.

        Raises:
            TypeError, ValueError: for a non-frame, repeated column names or a bad worker
                count; errors of the children pass unchanged.
        """
        self._fit_lanes(df, max_workers, transform=False)
        return self

    def fit_transform(
        self,
        df: pd.DataFrame,
        inplace: bool = False,
        max_workers: Optional[int] = None,
        **kwargs: Any,
    ) -> pd.DataFrame:
        """Fit every child and transform ``df`` in one pass; returns the transformed frame (see
        :meth:`transform`)."""
        check_arg("inplace", inplace, bool)
        result = self._fit_lanes(df, max_workers, transform=True, **kwargs)
        return _write_back(df, result) if inplace else result

    def transform(
        self,
        df: pd.DataFrame,
        inplace: bool = False,
        max_workers: Optional[int] = None,
        **kwargs: Any,
    ) -> pd.DataFrame:
        """The engine's columns of ``df``: ``out_columns`` first, in order, then the columns no
        child touches, on the row labels of ``df``.

        Args:
            df: a frame with the columns the children read (a column the table splits into
                child columns may be given joined).
            inplace: change ``df`` itself into the result (and return it); otherwise ``df``
                is left as it is.
            max_workers: the most threads to use; None lets the lanes and cores decide.
            kwargs: passed to every child's ``transform``.

        Raises:
            TransformerNotFitError: before ``fit``.
            TypeError, ValueError: for a non-frame, repeated column names or a bad argument;
                errors of the children pass unchanged. ``df`` is then unchanged.
        """
        check_arg("inplace", inplace, bool)
        self._require_fitted()
        _check_frame(df)
        workers = _check_max_workers(max_workers)
        source = self._child_form(df)
        lanes = _lanes(self.transformers)

        def job(lane: _Lane) -> Callable[[], pd.DataFrame]:
            def run() -> pd.DataFrame:
                frame = self._lane_frame(source, lane)
                for _, child in lane.children:
                    frame = child.transform(frame, **kwargs)
                return frame

            return run

        results = _run([job(lane) for lane in lanes], _ordered(lanes), workers)
        result = self._assemble(source, lanes, results, self.out_columns)
        return _write_back(df, result) if inplace else result

    def inverse_transform(
        self,
        df: pd.DataFrame,
        produce_nans: bool = True,
        inplace: bool = False,
        max_workers: Optional[int] = None,
        **kwargs: Any,
    ) -> pd.DataFrame:
        """The table's columns rebuilt from the engine's columns of ``df``, on its row labels.

        Each lane runs its children's inverses in reverse order; the rebuilt columns get the
        dtypes of the fitted frame back where their values allow it (whole numbers rounded for
        an integer column, dates parsed for a date-time column), child columns are joined into
        their table column when all of them are there, and the table's columns come first, in
        the table's order.

        Args:
            df: a frame of engine columns (``out_columns``).
            produce_nans: whether the rebuilt columns may hold missing values; passed to every
                child.
            inplace: change ``df`` itself into the result (and return it); otherwise ``df``
                is left as it is.
            max_workers: the most threads to use; None lets the lanes and cores decide.
            kwargs: passed to every child's ``inverse_transform``.

        Raises:
            TransformerNotFitError: before ``fit``.
            TypeError, ValueError: for a non-frame, repeated column names or a bad argument;
                errors of the children pass unchanged. ``df`` is then unchanged.
        """
        check_arg("inplace", inplace, bool)
        self._require_fitted()
        _check_frame(df)
        workers = _check_max_workers(max_workers)
        lanes = _lanes(self.transformers)

        def job(lane: _Lane) -> Callable[[], pd.DataFrame]:
            def run() -> pd.DataFrame:
                frame = self._lane_frame(df, lane)
                for _, child in reversed(lane.children):
                    frame = child.inverse_transform(frame, produce_nans=produce_nans, **kwargs)
                return self._restore_dtypes(frame, lane)

            return run

        results = _run([job(lane) for lane in lanes], _ordered(lanes), workers)
        result = self._assemble(df, lanes, results, self.in_columns)
        result = self._table_form(result)
        return _write_back(df, result) if inplace else result

    # -- helpers ----------------------------------------------------------------------------

    def _require_fitted(self) -> None:
        if not self._fitted:
            raise TransformerNotFitError(
                "%s(name=%s) has not been fit." % (type(self).__name__, self.name)
            )

    def _fit_lanes(
        self, df: pd.DataFrame, max_workers: Any, transform: bool, **kwargs: Any
    ) -> pd.DataFrame:
        """Fit the lanes on ``df``; with ``transform``, also return the transformed frame."""
        _check_frame(df)
        workers = _check_max_workers(max_workers)
        source = self._child_form(df)
        lanes = _lanes(self.transformers)

        def job(lane: _Lane) -> Callable[[], pd.DataFrame]:
            def run() -> pd.DataFrame:
                frame = self._lane_frame(source, lane)
                last = len(lane.children) - 1
                for i, (_, child) in enumerate(lane.children):
                    child.fit(frame)
                    if transform or i < last:
                        frame = child.transform(frame, **kwargs)
                return frame

            return run

        results = _run([job(lane) for lane in lanes], _ordered(lanes), workers)
        dtypes = {
            column: _dtype_record(source[column])
            for column in list(self.in_columns) + self._group_part_columns()
            if column in source.columns
        }
        self._fitted_with(dtypes)
        if not transform:
            return df
        return self._assemble(source, lanes, results, self.out_columns)

    def _fitted_with(self, dtypes: Dict[Hashable, Dict[str, Any]]) -> None:
        """Record a completed fit, in this transformer and the ones it is the sum of."""
        columns = set(self.in_columns) | set(self._group_part_columns())
        self._dtypes = {c: record for c, record in dtypes.items() if c in columns}
        self._fitted = True
        for part in self._parts:
            part._fitted_with(dtypes)

    @staticmethod
    def _lane_frame(df: pd.DataFrame, lane: _Lane) -> pd.DataFrame:
        """A copy of the columns of ``df`` that the lane touches, on the row labels of ``df``."""
        return df.loc[:, [c for c in df.columns if c in lane.columns]].copy()

    @staticmethod
    def _assemble(
        df: pd.DataFrame, lanes: List[_Lane], results: List[pd.DataFrame], first: List[Any]
    ) -> pd.DataFrame:
        """One frame of the lanes' results and the untouched columns of ``df``: the columns of
        ``first`` first, in that order, then the others as they come."""
        pieces: Dict[Hashable, pd.Series] = {}
        for result in results:
            for label in result.columns:
                pieces[label] = result[label]
        touched = set()
        for lane in lanes:
            touched.update(lane.columns)
        for label in df.columns:
            if label not in touched and label not in pieces:
                pieces[label] = df[label]
        order = [c for c in first if c in pieces]
        chosen = set(order)
        order.extend(c for c in pieces if c not in chosen)
        if not order:
            return pd.DataFrame(index=df.index)
        return pd.concat([pieces[c] for c in order], axis=1, copy=True)

    def _needed_splits(self, df: pd.DataFrame) -> List[Meta]:
        """The metas whose joined column ``df`` holds while a child reads their child columns."""
        read = set(self.in_columns)
        return [
            meta
            for meta in self.meta.children
            if _splits_into_children(meta)
            and meta.name in df.columns
            and meta.name not in read
            and any(key in read for key in meta.keys())
        ]

    def _whole_groups(self) -> List[Meta]:
        """The metas of the groups of columns that a child learns whole, as the joined
        column named after the group (see :func:`learns_group_whole`)."""
        read = set(self.in_columns)
        return [meta for meta in self.meta.children if _learned_whole(meta) and meta.name in read]

    def _group_part_columns(self) -> List[Any]:
        """The columns of the groups learned whole."""
        return [column for meta in self._whole_groups() for column in _group_columns(meta)]

    def _needed_joins(self, df: pd.DataFrame) -> List[Meta]:
        """The groups learned whole that ``df`` holds in their columns instead of joined."""
        return [
            meta
            for meta in self._whole_groups()
            if meta.name not in df.columns
            and all(column in df.columns for column in _group_columns(meta))
        ]

    def _child_form(self, df: pd.DataFrame) -> pd.DataFrame:
        """``df`` itself, or a new frame in which the joined columns that children read in
        their child form are split up, and the groups learned whole that ``df`` holds in their
        columns are joined (their columns kept)."""
        metas = self._needed_splits(df)
        joins = self._needed_joins(df)
        if not metas and not joins:
            return df
        work = df.copy()
        for meta in metas:
            meta.convert_df_for_children(work)
        for meta in joins:
            work[meta.name] = meta.join(work)  # type: ignore[attr-defined]
        return work

    def _split_groups(self, df: pd.DataFrame) -> None:
        """Split the joined columns of the groups learned whole that the table holds in their
        columns, in place: each joined column is replaced by the group's columns (in the dtypes
        of the fitted frame), which replace any columns of those names."""
        columns = self.meta.columns
        for meta in self._whole_groups():
            if meta.name not in df.columns:
                continue
            if isinstance(meta, GroupedString) and (columns is None or meta.name in columns):
                continue  # the table holds the joined column
            keys = _group_columns(meta)
            # The columns rebuilt from the group's engine column take the place of any copies
            # that passed through.
            df.drop(columns=[key for key in keys if key in df.columns], inplace=True)
            position = int(df.columns.get_loc(meta.name))
            parts = _group_parts(meta, df[meta.name])
            df.drop(columns=meta.name, inplace=True)
            for offset, (key, values) in enumerate(zip(keys, parts, strict=True)):
                column = pd.Series(values, index=df.index, name=key, dtype=object)
                record = self._dtypes.get(key)
                if record is not None:
                    column = _restored(_parsed_numbers(column, record), record, False, None)
                df.insert(position + offset, key, column)

    def _table_form(self, df: pd.DataFrame) -> pd.DataFrame:
        """Join child columns into their table column where all of them are there, and put the
        table's columns first, in the table's order (``df`` is a frame of our own)."""
        columns = self.meta.columns
        self._split_groups(df)
        for meta in reversed(self.meta.children):
            if _learned_whole(meta) and meta.name in set(self.in_columns):
                continue
            if not _splits_into_children(meta) or meta.name in df.columns:
                continue
            if columns is not None and meta.name not in columns:
                continue  # the table holds this group in its parts
            keys = list(meta.keys())
            if keys and all(key in df.columns for key in keys):
                meta.revert_df_from_children(df)
        if columns is not None:
            known = [c for c in columns if c in df.columns]
            if known and known != list(df.columns[: len(known)]):
                df = df.loc[:, known + [c for c in df.columns if c not in set(known)]]
        return df

    def _restore_dtypes(self, frame: pd.DataFrame, lane: _Lane) -> pd.DataFrame:
        """Give the rebuilt columns of a lane the dtypes of the fitted frame back."""
        for _, child in lane.children:
            date_format = _date_format_of(child)
            for column in child.in_columns:
                record = self._dtypes.get(column)
                if record is None or column not in frame.columns:
                    continue
                meta = self.meta.get(column) if isinstance(column, str) else None
                round_numbers = isinstance(meta, (Integer, IntegerBool))
                current = frame[column]
                restored = _restored(current, record, round_numbers, date_format)
                if restored is not current:
                    frame[column] = restored
        return frame

    # -- dictionary form --------------------------------------------------------------------

    def to_dict(self) -> Dict[str, Any]:
        """ "__class__", "name", "meta" (the table meta's dictionary), "transformers" (the
        children's dictionaries), "fitted" and "state" (the fitted dtypes and forms of numbers)."""
        return {
            "__class__": type(self).__name__,
            "name": self.name,
            "meta": self.meta.to_dict(),
            "transformers": [child.to_dict() for child in self.transformers],
            "fitted": self._fitted,
            "state": self._state(),
        }

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> DataFrameTransformer:  # type: ignore[override]
        """Rebuild the transformer, its meta and its children from :meth:`to_dict`'s dictionary.

        Raises:
            TypeError: when ``d``, "meta" or "transformers" has the wrong type.
            KeyError: when "name" is missing.
            ValueError: when a class named in the dictionary is not loaded.
        """
        check_arg("d", d, dict)
        class_name = d.get("__class__", cls.__name__)
        check_arg("__class__", class_name, str)
        if class_name != cls.__name__:
            return cls.get_transformer_class(class_name).from_dict(d)  # type: ignore
        name = d["name"]
        meta_dict = d.get("meta")
        if meta_dict is None:
            meta = DataFrameMeta(name=name)
        else:
            check_arg("meta", meta_dict, dict)
            meta = DataFrameMeta.from_dict(meta_dict)
        child_dicts = d.get("transformers", [])
        check_arg("transformers", child_dicts, list)
        children = [Transformer.from_dict(child) for child in child_dicts]
        transformer = cls(meta=meta, transformers=children, name=name)
        transformer._load_state(d.get("state") or {})
        transformer._fitted = bool(d.get("fitted", False))
        return transformer

    def _state(self) -> Dict[str, Any]:
        return {"dtypes": [[column, dict(record)] for column, record in self._dtypes.items()]}

    def _load_state(self, state: Dict[str, Any]) -> None:
        check_arg("state", state, dict)
        entries = state.get("dtypes", [])
        check_arg("dtypes", entries, list)
        self._dtypes = {column: dict(record) for column, record in entries}
