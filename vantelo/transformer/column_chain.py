"""The transformer chain of one column of a table model, as the table transformer chooses it
from the column's model and meta (the table of chains in :mod:`vantelo.transformer.data_frame`),
and the groups of columns that it learns whole as one column of joined rows.
"""

from __future__ import annotations

from types import SimpleNamespace
from typing import Any, List, Optional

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
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.bank import Bank
from vantelo.metadata.value.bool import Bool, IntegerBool
from vantelo.metadata.value.categorical import GroupedString
from vantelo.metadata.value.horlan import BusHorlan, Horlan, TimeDelta
from vantelo.metadata.value.labelled import LabelledGroup
from vantelo.model.base import DiscreteModel, Model
from vantelo.model.models.number_text import NumberTextModel
from vantelo.transformer.base import SequentialTransformer, Transformer
from vantelo.transformer.child.categorical import CategoricalTransformer
from vantelo.transformer.child.date import DateTransformer
from vantelo.transformer.child.hasklin import DropConstantColumnTransformer
from vantelo.transformer.child.morvaint import StandardScaler
from vantelo.transformer.child.nan import NanTransformer
from vantelo.transformer.child.number_text import NumberTextTransformer
from vantelo.transformer.child.quantile import QuantileTransformer
from vantelo.transformer.child.spike import SpikeTransformer, possible_spikes
from vantelo.transformer.child.time_delta import TimeDeltaTransformer
from vantelo.util.number_texts import is_missing_marker, number_form, parse_numbers
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["column_transformer", "learns_group_whole", "reads_number_texts"]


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


def _number_text_chain(model: Model, config: MetaTransformerConfig) -> Transformer:
    """The chain of a column of numbers written as text: the texts read as numbers, then the
    chain of a number. Blanks and markers of missing values count as missing rows."""
    name = model.name
    meta = model.meta
    categories = _known_categories(meta) or []
    markers = [c for c in categories if is_missing_marker(c)]
    steps: List[Transformer] = [NumberTextTransformer(name)]
    if _nan_freq(meta) > 0 or markers:
        steps.append(NanTransformer(name))
    texts = [c for c in categories if not is_missing_marker(c)]
    form = number_form(texts)
    if form is not None:
        # The spikes the column can hold, read from its distinct numbers.
        numbers = SimpleNamespace(
            categories=list(np.unique(parse_numbers(texts, form))),
            num_rows=meta.num_rows,
            nan_freq=_nan_freq(meta),
        )
        num_spikes = possible_spikes(numbers)
        if num_spikes > 0:
            steps.append(SpikeTransformer(name, max_spikes=num_spikes))
    steps.append(_scaler(name, config))
    return _chain(name, steps)


def reads_number_texts(transformer: Transformer) -> bool:
    """Whether a column's chain reads numbers written as text (and writes them back)."""
    if isinstance(transformer, NumberTextTransformer):
        return True
    if isinstance(transformer, SequentialTransformer):
        return any(reads_number_texts(child) for child in transformer.transformers)
    return False


def column_transformer(model: Model, config: MetaTransformerConfig) -> Optional[Transformer]:
    """The unfitted transformer of the column a model describes, or None for a meta whose
    column the table splits into child columns (see :mod:`vantelo.transformer.data_frame`).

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

    if isinstance(model, NumberTextModel):
        return _number_text_chain(model, config)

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
