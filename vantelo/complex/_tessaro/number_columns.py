"""Whole-number columns learned as numbers or as categories, whichever keeps their ties.

Two choices the default column models leave to the synthesizer, made before anything is fitted:

- :func:`counters_as_numbers`: a counter (years, ages, counts: whole numbers that fill most of
  the steps between their smallest and largest value) that a histogram models with more
  categories than the square root of the rows would be drawn apart from the engine, its ties to
  the other columns lost; it is learned by the engine as a number instead (a kernel density
  estimate of its meta), which keeps its values whole and within the table's range.
- :func:`linked_codes`: a whole-number column of few distinct values that a number model
  would learn (or that repeats as entity ids beside a counter, under a name that does not say
  "id"), and that a categorical column determines (each name of a state comes with one
  code; a code of each label), is learned as categories, so that the links between
  categories keep its pairs. A number that only determines a category (hours of work and
  whether one works, a score and its pass mark, an entity's number and its group) stays a
  number: the category is a coarser reading of it, not its label. Found on the
  first ``learn`` from the training frame, never under differential privacy (the link is a
  statistic of the table); the synthesizer then rebuilds its column models with histograms of
  those columns (:func:`learn_codes_as_categories`).

Columns the caller's ``type_overrides`` model are never changed.
"""

from __future__ import annotations

import copy
import logging
from math import gcd, sqrt
from typing import Any, Dict, Iterable, List, Optional

import numpy as np
import pandas as pd

from vantelo.complex._tessaro.link_search import (
    Coded,
    coded_columns,
    draws_plain_categories,
    near_determines,
)
from vantelo.metadata import MetaNotExtractedError
from vantelo.metadata.value.categorical import String
from vantelo.metadata.value.continuous import Integer
from vantelo.model import ContinuousModel, DataFrameModel
from vantelo.model.key_columns import counted_entity_ids, looks_like_key_name
from vantelo.model.models import Histogram, IdentifierModel, KernelDensityEstimate
from vantelo.model.rare_texts import text_category_model

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")

# A counter's distinct values fill at least this share of the steps from its smallest to its
# largest value (years 1935..1954: all of them; codes 6, 11, 42, ..., 905: a few).
MIN_COUNTER_FILL = 0.5
# A whole-number column is learned as categories where linked only with at most this many
# distinct values, each held by this many present rows on average.
MAX_CODE_VALUES = 1000
MIN_ROWS_PER_CODE = 2.0


def _whole_number_meta(model: Any) -> Optional[Integer]:
    """The meta of ``model`` when it is a whole-number column's (not a group of columns, not a
    parent's cluster codes)."""
    meta = getattr(model, "meta", None)
    if type(meta) is not Integer or getattr(meta, "learn_as_categories", False):
        return None
    return meta


def _distinct_values(meta: Integer) -> Optional[List[int]]:
    try:
        values = meta.categories
    except MetaNotExtractedError:
        return None
    try:
        return sorted({int(v) for v in values if not pd.isna(v)})
    except (TypeError, ValueError, OverflowError):
        return None


def _plain(model: Histogram) -> bool:
    """Whether a histogram draws values, not bins of them."""
    try:
        categories = model.categories
    except MetaNotExtractedError:
        return False
    return not (len(categories) and isinstance(categories[0], pd.Interval))


def is_counter(values: List[int]) -> bool:
    """Whether sorted distinct whole numbers count in one step: they fill at least
    ``MIN_COUNTER_FILL`` of the steps of their common divisor between the smallest and the
    largest (years, ages, counts, scores in threes)."""
    if len(values) < 2:
        return False
    step = 0
    for low, high in zip(values[:-1], values[1:], strict=True):
        step = gcd(step, high - low)
    if step <= 0:
        return False
    steps = (values[-1] - values[0]) // step + 1
    return len(values) >= MIN_COUNTER_FILL * steps


def counters_as_numbers(df_model: DataFrameModel, kept: Iterable[Any]) -> DataFrameModel:
    """``df_model``, or a new table model on its meta in which each counter that a histogram
    would draw apart from the engine (more categories than the square root of the rows) is
    modelled by a kernel density estimate; the columns ``kept`` (the caller's overrides) and
    the models of anything else stay as they are."""
    num_rows = df_model.num_rows
    if not num_rows:
        return df_model
    max_categories = sqrt(num_rows)
    kept = set(kept)
    replaced: Dict[Any, Any] = {}
    for name, model in df_model.items():
        if name in kept or type(model) is not Histogram or not _plain(model):
            continue
        meta = _whole_number_meta(model)
        if meta is None:
            continue
        values = _distinct_values(meta)
        if values is None or len(values) <= max_categories or not is_counter(values):
            continue
        replaced[name] = KernelDensityEstimate(meta=meta)
    if not replaced:
        return df_model
    logger.info(
        "Counters learned as numbers by the engine (their categories, more than the square root "
        "of the %d rows, would be drawn apart): %s",
        num_rows,
        ", ".join(map(repr, replaced)),
    )
    models = [replaced.get(name, model) for name, model in df_model.items()]
    return DataFrameModel(meta=df_model.meta, models=models)


def _candidates(
    synth: Any, df_child: pd.DataFrame, kept: Iterable[Any], histograms: bool = False
) -> Dict[Any, Coded]:
    """The whole-number columns of few distinct values that a number model learns, or that
    were taken for entity ids by a counter beside them alone (a state's code in a panel of
    states over years: under a name that says "id" they stay ids), coded by their distinct
    values."""
    kept = set(kept)
    coded: Dict[Any, Coded] = {}
    for name, model in synth._df_model.items():
        if name in kept or name not in df_child.columns:
            continue
        if not (_maybe_code(model) or (histograms and type(model) is Histogram and _plain(model))):
            continue
        meta = _whole_number_meta(model)
        if meta is None:
            continue
        values = _distinct_values(meta)
        present = float(df_child[name].notna().sum())
        if values is None or not 2 <= len(values) <= MAX_CODE_VALUES:
            continue
        if len(values) * MIN_ROWS_PER_CODE > present:
            continue
        codes, distinct = pd.factorize(df_child[name], sort=False)
        coded[name] = Coded(np.asarray(codes, dtype=np.int64), len(distinct), None)
    return coded


def _maybe_code(model: Any) -> bool:
    if isinstance(model, ContinuousModel):
        return True
    meta = getattr(model, "meta", None)
    return (
        isinstance(model, IdentifierModel)
        and counted_entity_ids(meta)
        and not looks_like_key_name(meta.name)
    )


def _overrides(synth: Any) -> List[Any]:
    """The overrides that the column models of ``synth`` were built with."""
    built = getattr(synth, "_model_overrides", None)
    return list(synth.type_overrides or [] if built is None else built)


def linked_codes(synth: Any, df_train: pd.DataFrame, histograms: bool = False) -> Dict[Any, Any]:
    """Whole-number column -> the categorical column that determines it (as links between
    categories are found: in all but a stray row or two, and no accident), for the
    whole-number columns of few distinct values (at most ``MAX_CODE_VALUES``, each in
    ``MIN_ROWS_PER_CODE`` rows on average) that a number model learns (with ``histograms``,
    those a histogram of their values learns as well); none under differential privacy, none
    for the caller's overrides."""
    if synth._stennick:
        return {}
    kept = [model.name for model in _overrides(synth)]
    df_child = synth._child_form(df_train)
    candidates = _candidates(synth, df_child, kept, histograms)
    if not candidates:
        return {}
    categorical = [
        (name, model)
        for name, model in synth._df_model.items()
        if name not in candidates and draws_plain_categories(model, drawn_alone=False)
    ]
    partners = coded_columns(categorical, df_child, drawn_alone=False)
    found: Dict[Any, Any] = {}
    for name, code in candidates.items():
        for other, coded in partners.items():
            if near_determines(coded, code) is not None:
                found[name] = other
                break
    return found


def learn_codes_as_categories(synth: Any, df_train: pd.DataFrame) -> None:
    """Before the first fit of ``synth`` (its table transformer not fitted): rebuild its column
    models and engine with the caller's overrides followed by histograms of the whole-number
    columns that :func:`linked_codes` finds in the checked training frame ``df_train``
    (logged at INFO), and of the whole-number categories determined by a label some of whose
    texts never come back (holding only the codes of the others); nothing when there are
    none."""
    if synth._df_transformer.is_fitted():
        return
    found = linked_codes(synth, df_train, histograms=True)
    if not found:
        return
    df_child = synth._child_form(df_train)
    metas = {name: _code_meta(synth, df_child, name, label) for name, label in found.items()}
    numbers = [name for name in found if not isinstance(synth._df_model[name], Histogram)]
    changed = [name for name in found if name in numbers or metas[name] is not synth.df_meta[name]]
    if not changed:
        return
    if numbers:
        logger.info(
            "Whole-number columns that a category determines, learned as categories: %s",
            "; ".join("%r (by %r)" % (name, found[name]) for name in numbers),
        )
    overrides = _overrides(synth) + [Histogram(meta=metas[name]) for name in changed]
    synth._init_engine(synth.df_meta, overrides)
    # Rows whose label is too rare to come back are learned with another row's label and code.
    synth._label_codes = {}
    for name in changed:
        synth._label_codes.setdefault(found[name], []).append(name)


def _code_meta(synth: Any, df_child: pd.DataFrame, name: Any, label: Any) -> Integer:
    """The meta of the histogram of the code ``name`` determined by the text column ``label``:
    the table meta's, or, where the label's texts seen too rarely never come back (see
    :mod:`~vantelo.model.rare_texts`), a copy holding only the codes seen with a label that
    does (a code gives its label away as much as the label itself)."""
    meta = synth.df_meta[name]
    kept = label_texts_kept(synth, label)
    if kept is None:
        return meta
    codes = df_child[name][df_child[label].isin(kept)].dropna().unique()
    if len(codes) == 0:
        return meta
    copied = copy.copy(meta)
    copied.categories = [value for value in meta.categories if value in set(codes.tolist())]
    return copied


def label_texts_kept(synth: Any, label: Any) -> Optional[List[Any]]:
    """The texts of the column ``label`` that generated rows may hold, where the rule of rare
    texts leaves it a histogram of fewer texts than the table shows; None otherwise (every
    text, a model of the caller's, or texts written anew)."""
    builder = synth.config.model_builder_config
    chosen = {model.name for model in _overrides(synth)}
    if not builder.generate_identifiers or label in chosen:
        return None
    meta = synth.df_meta[label]
    if not isinstance(meta, String):
        return None
    model = text_category_model(meta, builder.min_value_count)
    return list(model.categories) if isinstance(model, Histogram) else None
