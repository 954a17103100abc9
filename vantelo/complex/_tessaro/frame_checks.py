"""Checks of the frames a tabular synthesizer takes and gives.

The training frame's columns and cells (dictionaries, lists and other containers, date-times of
several time zones), the categories that column models may learn, the dtype records of the
columns that groups of columns generate, and the memory that generating many rows needs.
"""

from __future__ import annotations

import datetime
import os
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype

from vantelo.metadata import DataFrameMeta, MetaNotExtractedError
from vantelo.metadata.value.horlan import Horlan
from vantelo.model import DataFrameModel
from vantelo.model.models import Enumeration, Histogram
from vantelo.transformer.dtype_record import (
    column_dtype_record,
    date_dtype_record,
    dtype_of,
    in_recorded_dtype,
)
from vantelo.util.typecheck import arg_type_error

# Kinds of object columns (pandas' ``infer_dtype``) that cannot hold containers; other kinds
# are scanned for dictionaries, lists, sets and arrays, which no column model can learn.
_PLAIN_KINDS = frozenset(
    {
        "empty",
        "string",
        "bytes",
        "integer",
        "floating",
        "mixed-integer-float",
        "decimal",
        "complex",
        "boolean",
        "datetime64",
        "datetime",
        "date",
        "timedelta64",
        "timedelta",
        "time",
        "period",
        "interval",
        "categorical",
    }
)
_CONTAINERS = (dict, list, set, np.ndarray)
_DATE_KINDS = frozenset({"datetime", "datetime64", "mixed"})


def _containers_in(sr: pd.Series) -> List[str]:
    """The names of the container types (dict, list, ...) that cells of ``sr`` hold."""
    if sr.dtype != object:
        return []
    if infer_dtype(sr, skipna=True) in _PLAIN_KINDS:
        return []
    found = {type(v).__name__ for v in sr if isinstance(v, _CONTAINERS)}
    return sorted(found)


def _time_zones_in(sr: pd.Series) -> List[str]:
    """The time zones of the date-times that a column of objects holds ("without a zone" for
    those without one); an empty list for a column of another kind."""
    if sr.dtype != object or infer_dtype(sr, skipna=True) not in _DATE_KINDS:
        return []
    zones = {
        "without a zone" if v.tzinfo is None else str(v.tzinfo)
        for v in sr
        if isinstance(v, datetime.datetime)
    }
    return sorted(zones)


def _infinities_in(sr: pd.Series) -> int:
    """The number of infinite values in a column of floats (0 for any other column)."""
    if sr.dtype.kind != "f":
        return 0
    return int(np.isinf(sr.to_numpy(dtype=np.float64, na_value=np.nan)).sum())


def _container_message(name: str, containers: List[str], df_meta: DataFrameMeta) -> str:
    """What to say of a column ``name`` that holds values of the container types."""
    kinds = ", ".join(containers)
    for meta in df_meta.children:
        if meta.name != name and DataFrameMeta._unfolds(meta) and name in meta.keys():
            return (
                "Column '%s' (a part of the JSON column '%s') holds %s values, which cannot be "
                "learned; only objects of plain values are learned." % (name, meta.name, kinds)
            )
    return (
        "Column '%s' holds %s values, which cannot be learned; give them as texts (JSON texts "
        "of objects are learned leaf by leaf)." % (name, kinds)
    )


def check_learnable_categories(df_meta: DataFrameMeta, df_model: DataFrameModel) -> None:
    """Refuse column models over categories that are containers (dictionaries, lists, ...):
    neither the models nor the engine can tell such values apart.

    Raises:
        ValueError: naming the first such column.
    """
    for name, model in df_model.items():
        try:
            categories = model.meta.categories
        except (MetaNotExtractedError, AttributeError, TypeError, ValueError):
            continue
        if categories is None:
            continue
        containers = sorted({type(c).__name__ for c in categories if isinstance(c, _CONTAINERS)})
        if containers:
            raise ValueError(_container_message(name, containers, df_meta))


def _bytes_text(size: float) -> str:
    """A byte count written with a binary unit ("3.6 TiB")."""
    units = ("B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB")
    for unit in units[:-1]:
        if size < 1024:
            return "%.1f %s" % (size, unit)
        size /= 1024
    return "%.1f %s" % (size, units[-1])


def _memory_limit() -> Optional[int]:
    """The bytes of memory this process may use: the machine's physical memory, or the
    control group's limit when it is lower; None when neither can be read."""
    limits = []
    try:
        limits.append(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES"))
    except (AttributeError, OSError, ValueError):
        pass
    try:
        with open("/sys/fs/cgroup/memory.max") as fp:
            text = fp.read().strip()
        if text.isdigit():
            limits.append(int(text))
    except OSError:
        pass
    limits = [limit for limit in limits if limit > 0]
    return min(limits) if limits else None


def group_column_dtypes(df_model: DataFrameModel, df: pd.DataFrame) -> Dict[Any, Dict[str, Any]]:
    """Column -> dtype record, in ``df``, of the columns of the models of ``df_model`` that
    describe groups of columns (their own column, when the table holds it, and their columns)."""
    records: Dict[Any, Dict[str, Any]] = {}
    for model in df_model.children:
        meta = model.meta
        if not DataFrameMeta._unfolds(meta):
            continue
        for name in [model.name] + list(meta.keys()):
            if name in df.columns and name not in records:
                records[name] = column_dtype_record(df[name])
    return records


def date_enumeration_dtypes(
    df_model: DataFrameModel, df: pd.DataFrame
) -> Dict[Any, Dict[str, Any]]:
    """Column -> dtype record, in ``df``, of the columns of dates that enumerations (regular
    dates) or histograms (dates of many categories drawn apart) of ``df_model`` generate as
    plain date-times, for the columns whose dates are zoned or texts, so that they come back
    in that form."""
    records: Dict[Any, Dict[str, Any]] = {}
    for name, model in df_model.items():
        if not isinstance(model, (Enumeration, Histogram)) or not isinstance(model.meta, Horlan):
            continue
        if name not in df.columns:
            continue
        sr = df[name]
        if isinstance(sr.dtype, np.dtype) and sr.dtype.kind == "M":
            continue  # plain date-times already
        records[name] = date_dtype_record(sr, model.meta.date_format)
    return records


def checked_training_frame(synth: Any, df_train: Any) -> pd.DataFrame:
    """``df_train`` ready to be learned: checked, and with the joined columns whose leaves
    are modelled one by one split up (a new frame then; ``df_train`` is not changed).

    Raises:
        TypeError: ``df_train`` is not a data frame.
        ValueError: it has no rows; it lacks columns the synthesizer learns, or holds one
            twice; a column holds dictionaries, lists, sets or arrays (JSON must be given as
            texts); a column of date-times mixes time zones; a column of floats holds
            infinities (no column model has a place for them on its scale).
    """
    if not isinstance(df_train, pd.DataFrame):
        raise arg_type_error("df_train", pd.DataFrame, df_train)
    if len(df_train) == 0:
        raise ValueError("Given 'df_train' has no rows; learning needs at least one row.")
    df_meta = synth.df_meta
    columns = list(df_meta.columns) if df_meta.columns is not None else []
    present = set(df_train.columns)
    missing = []
    for name in columns:
        if name in present:
            continue
        meta = df_meta.get(name) if type(name) is str else None
        if meta is not None and DataFrameMeta._unfolds(meta):
            if all(key in present for key in meta.keys()):
                continue  # given as its leaf columns
        missing.append(name)
    if missing:
        raise ValueError(
            "Given 'df_train' lacks the columns %s that the synthesizer learns (it has %s)."
            % (missing, list(df_train.columns)[:20])
        )
    learned = set(columns)
    repeated = df_train.columns[df_train.columns.duplicated()]
    repeated = sorted({str(name) for name in repeated if name in learned})
    if repeated:
        raise ValueError("Given 'df_train' holds the columns %s more than once." % repeated)

    split = {meta.name for meta in synth._split_metas(df_train)}
    for name in columns:
        if name not in present:
            continue
        column = df_train[name]
        containers = _containers_in(column)
        if containers and name in split:
            raise ValueError(
                "Column '%s' holds %s values; a JSON column is learned from JSON texts "
                "(write the values with json.dumps)." % (name, ", ".join(containers))
            )
        if containers:
            raise ValueError(_container_message(name, containers, df_meta))
        infinities = _infinities_in(column)
        if infinities:
            raise ValueError(
                "Column '%s' holds %d infinite values; the column models learn finite numbers "
                "only: replace them first (with NaN where they stand for a missing value)."
                % (name, infinities)
            )
        zones = _time_zones_in(column)
        if len(zones) > 1:
            raise ValueError(
                "Column '%s' holds date-times of several time zones (%s); convert them to "
                "one zone first, e.g. with pd.to_datetime(df['%s'], utc=True)."
                % (name, ", ".join(zones), name)
            )

    df_child = synth._child_form(df_train)
    for meta in synth._split_metas(df_train):
        for key in meta.keys():
            containers = _containers_in(df_child[key])
            if containers:
                raise ValueError(_container_message(key, containers, df_meta))
    return df_child


def check_fits_in_memory(
    synth: Any, num_rows: int, batch_size: Optional[int], num_columns: int
) -> None:
    """Refuse a row count whose result plainly cannot be held: a rough, low estimate of the
    bytes of the engine's outputs and of the frames built from them (and of the working
    memory of a single engine call when it is not batched), against the memory of the
    machine.

    Raises:
        ValueError: the estimate exceeds the memory of the machine.
    """
    limit = _memory_limit()
    if limit is None:
        return
    config = synth.config
    output_size = synth._engine.df_value.learned_output_size()
    num_outputs = len(synth._df_transformer.out_columns) if output_size > 0 else 0
    per_row = 8 * (num_outputs + 2 * num_columns)
    batched = batch_size is not None and batch_size <= num_rows
    if output_size > 0 and not batched:
        widths = config.capacity * max(config.num_layers or 1, 1)
        per_row += 4 * 2 * (config.latent_size + widths + output_size)
    needed = num_rows * per_row
    if needed <= limit:
        return
    advice = "ask for fewer rows at a time"
    if output_size > 0 and not batched:
        advice += " or set the configuration's synthesis_batch_size"
    raise ValueError(
        "Generating %d rows needs at least %s of memory, more than the %s this machine "
        "has; %s." % (num_rows, _bytes_text(needed), _bytes_text(limit), advice)
    )


def as_drawn_dates(sr: pd.Series, record: Dict[str, Any]) -> pd.Series:
    """Dates that a histogram drew (date-times in a column of objects, or their ISO texts in
    a column of ``string`` dtype) as plain date-times,
    for the ``record`` of a column of dates (see :func:`date_enumeration_dtypes`); other
    columns unchanged."""
    try:
        zoned = isinstance(dtype_of(record), pd.DatetimeTZDtype)
    except (TypeError, ValueError, KeyError):
        zoned = False
    if "date_format" not in record and not zoned:
        return sr
    try:
        if isinstance(sr.dtype, pd.StringDtype):
            # Drawn dates written as texts of the column's dtype, in ISO form.
            values = pd.to_datetime(sr.to_numpy(dtype=object, na_value=None), format="ISO8601")
            return pd.Series(values, index=sr.index, name=sr.name)
        if not (isinstance(sr.dtype, np.dtype) and sr.dtype.kind == "O"):
            return sr
        present = sr[sr.notna()]
        dates = (pd.Timestamp, np.datetime64, datetime.datetime)
        if not all(isinstance(v, dates) for v in present):
            return sr
        return pd.Series(pd.to_datetime(sr.to_numpy()), index=sr.index, name=sr.name)
    except (TypeError, ValueError, OverflowError):
        return sr


def in_learned_dtypes(synth: Any, df_sampled: pd.DataFrame) -> pd.DataFrame:
    """``df_sampled`` with the columns that the shallow groups of columns (people, companies,
    bank details, addresses, grouped strings) and the enumerations and histograms of zoned or
    text dates generate in the dtypes, and with the missing-value markers, of the training
    frame; changed in place and returned."""
    for name, record in getattr(synth, "_shallow_dtypes", {}).items():
        if name in df_sampled.columns:
            drawn = as_drawn_dates(df_sampled[name], record)
            restored = in_recorded_dtype(drawn, record)
            if restored is not df_sampled[name]:
                df_sampled[name] = restored
    return df_sampled
