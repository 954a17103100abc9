"""From a table model to the engine values of its transformed columns.

:class:`ValueExtractor` gives every column model of a (deep) table model the engine value of
the column group that the table transformer (:class:`~vantelo.transformer.data_frame.
DataFrameTransformer`) makes of it, so that the values' names are exactly the transformer's
``out_columns``:

==============================================  ===============================================
transformer chain of the column                  engine value(s)
==============================================  ===============================================
categories (``CategoricalTransformer``)          ``CategoricalValue`` over its categories,
                                                 learning the missing class when the column
                                                 has missing values
number (scaler), time span                       ``ContinuousValue``
number with missing values (``NanTransformer``)  ``ContinuousGroupValue`` with the indicator
                                                 ``<name>_nan`` (2 categories) as child value
number with spikes (``SpikeTransformer``)        ``ContinuousGroupValue`` with the indicator
                                                 ``<name>_spike`` (one category more than the
                                                 spikes it can hold) as child value, after
                                                 ``<name>_nan``
date (``DateTransformer``)                       ``DateValue`` (count of days) with the calendar
                                                 parts ``<name>_hour`` (24 categories),
                                                 ``_dow`` (7), ``_day`` (31), ``_month`` (12)
                                                 and, with missing values, ``<name>_nan`` as
                                                 child values; with ``dates_as_continuous``
                                                 only the count of days
constant (``DropConstantColumnTransformer``)     none (with missing values: the indicator
                                                 ``<name>_nan`` on its own)
a group the table splits into child columns      none
==============================================  ===============================================

The chains are chosen by the transformer module's own rule (``column_transformer``), so the
two cannot drift apart. ``dates_as_continuous`` of the value settings must agree with
``continuous_only_dates`` of the transformer settings.
"""

import logging
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo.common.values.categorical import CategoricalValue
from vantelo.common.values.continuous import ContinuousValue
from vantelo.common.values.data_frame_value import ContinuousGroupValue, DataFrameValue, DateValue
from vantelo.common.values.value import Value
from vantelo.config import MetaTransformerConfig, ValueFactoryConfig
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.horlan import Horlan
from vantelo.model.wenmoor import DataFrameModel
from vantelo.transformer.base import SequentialTransformer, Transformer
from vantelo.transformer.child.categorical import CategoricalTransformer
from vantelo.transformer.child.date import DateCategoricalTransformer
from vantelo.transformer.child.nan import NanTransformer
from vantelo.transformer.child.spike import SpikeTransformer
from vantelo.transformer.column_chain import _nan_freq, column_transformer
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["ValueExtractor", "DATE_PART_CATEGORIES"]

logger = logging.getLogger(__name__)

#: The largest number of categories of each calendar part of a date (hours 0-23, weekdays,
#: days of the month, months); the transformer numbers the parts it sees from 1.
DATE_PART_CATEGORIES: Dict[str, int] = {"_hour": 24, "_dow": 7, "_day": 31, "_month": 12}


def _checked_config(config: Any) -> ValueFactoryConfig:
    if config is None:
        return ValueFactoryConfig()
    if type(config) is dict:
        return ValueFactoryConfig(**config)
    if type(config) is not ValueFactoryConfig:
        raise arg_type_error("config", ValueFactoryConfig, config)
    check_arg("dates_as_continuous", config.dates_as_continuous, bool)
    return config


def _leaves(transformer: Transformer) -> List[Transformer]:
    """The transformers of a chain, in order, nested chains unpacked."""
    if isinstance(transformer, SequentialTransformer):
        leaves: List[Transformer] = []
        for child in transformer:
            leaves.extend(_leaves(child))
        return leaves
    return [transformer]


def _is_missing(value: Any) -> bool:
    return np.ndim(value) == 0 and bool(pd.isna(value))


def _association_codes(model: Any, categories: List[Any]) -> Optional[List[int]]:
    """The class index of each category of the column's meta (the layout of association
    masks), when it is not simply its position + 1; None otherwise or when unknown."""
    try:
        meta_categories = list(model.meta.categories)
    except (MetaNotExtractedError, AttributeError, TypeError):
        return None
    index = {}
    for position, category in enumerate(categories):
        try:
            index.setdefault(category, position + 1)
        except TypeError:  # unhashable category: no lookup by value
            return None
    codes = []
    for category in meta_categories:
        if _is_missing(category):
            codes.append(0)
            continue
        try:
            codes.append(index.get(category, 0))
        except TypeError:
            codes.append(0)
    if codes == list(range(1, len(codes) + 1)):
        return None
    return codes


class ValueExtractor:
    """Builds the engine values of a table model (see the module description)."""

    @classmethod
    def extract(
        cls, *, df_model: DataFrameModel, config: Optional[ValueFactoryConfig] = None
    ) -> DataFrameValue:
        """The :class:`DataFrameValue` of the column models of ``df_model``, in their order.

        Args:
            df_model: the table model (the synthesizer's deep table model).
            config: the value settings; None for the defaults, a stored dictionary of the
                record is accepted as well.

        Raises:
            TypeError: ``df_model`` is not a table model or ``config`` not a value record.
            ValueError: the categories of a categorical column are not known (its meta was
                not extracted).
        """
        if not isinstance(df_model, DataFrameModel):
            raise arg_type_error("df_model", DataFrameModel, df_model)
        settings = _checked_config(config)
        chain_config = MetaTransformerConfig(continuous_only_dates=settings.dates_as_continuous)
        values: Dict[str, Value] = {}
        association_codes: Dict[str, List[int]] = {}
        for model in df_model.children:
            chain = column_transformer(model, chain_config)
            if chain is None:
                logger.debug("Column %r has no engine value of its own", model.name)
                continue
            for value, codes in cls._group_values(model, chain, settings):
                values[value.name] = value
                if codes is not None:
                    association_codes[value.name] = codes
        return DataFrameValue(
            name=df_model.name, values=values, association_codes=association_codes
        )

    @classmethod
    def _group_values(
        cls, model: Any, chain: Transformer, settings: ValueFactoryConfig
    ) -> List[Tuple[Value, Optional[List[int]]]]:
        """The top-level values of one column's chain, with their association codes."""
        name = model.name
        categorical: Dict[Any, Tuple[int, Any, Optional[List[int]], bool]] = {}
        for leaf in _leaves(chain):
            if isinstance(leaf, NanTransformer):
                categorical[leaf.nan_column] = (2, settings.nan_config, None, False)
            elif isinstance(leaf, SpikeTransformer):
                # Like the missing-value indicator, a mode of the continuous column: its own
                # class count (1 for a regular value, one per spike), no missing class.
                categorical[leaf.spike_column] = (
                    leaf.num_categories,
                    settings.nan_config,
                    None,
                    False,
                )
            elif isinstance(leaf, DateCategoricalTransformer):
                for column in leaf.out_columns[1:]:
                    suffix = column[len(leaf.name) :]
                    categorical[column] = (
                        DATE_PART_CATEGORIES[suffix],
                        settings.date_part_config,
                        None,
                        False,
                    )
            elif isinstance(leaf, CategoricalTransformer):
                if leaf.categories is None or leaf.num_categories == 0:
                    raise ValueError(
                        "The categories of column '%s' are not known; extract the table meta "
                        "before building the engine values" % leaf.name
                    )
                codes = _association_codes(model, list(leaf.categories))
                # A column with missing values learns them as a class of their own; so do
                # codes marked to be learned as categories (a child row without a parent
                # learns a missing code, which its meta cannot know in advance).
                categorical[leaf.name] = (
                    leaf.num_categories,
                    settings.categorical_config,
                    codes,
                    _nan_freq(model.meta) > 0
                    or bool(getattr(model.meta, "learn_as_categories", False)),
                )

        def make(column: str) -> Tuple[Value, Optional[List[int]]]:
            if column in categorical:
                num_categories, value_config, codes, learn_missing = categorical[column]
                value = CategoricalValue(
                    column,
                    num_categories=num_categories,
                    config=value_config,
                    learn_missing=learn_missing,
                )
                return value, codes
            return ContinuousValue(column, config=settings.continuous_config), None

        columns = [c for c in chain.out_columns if isinstance(c, str)]
        if name not in columns:
            # Nothing of the column itself reaches the engine (a constant): its other columns
            # (a missing-value indicator) stand on their own.
            return [make(column) for column in columns]
        others = [make(column)[0] for column in columns if column != name]
        if name in categorical:
            main = make(name)
            if others:
                raise ValueError(
                    "Categorical column '%s' has further engine columns %s"
                    % (name, [v.name for v in others])
                )
            return [main]
        if isinstance(model.meta, Horlan):
            return [(DateValue(name, config=settings.continuous_config, child_values=others), None)]
        if others:
            return [
                (
                    ContinuousGroupValue(
                        name, config=settings.continuous_config, child_values=others
                    ),
                    None,
                )
            ]
        return [make(name)]
