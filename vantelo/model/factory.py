"""The model factory: the default column model of every column of a table meta.

:class:`ModelFactory` turns an extracted table meta into a :class:`DataFrameModel` holding one
column model per column, in column order, with models given by the caller replacing the
defaults by column name. :class:`ModelBuilder` chooses the default model of one column meta:

=========================================  ==================================================
column meta                                default model
=========================================  ==================================================
``FormattedString`` with a pattern         ``FormattedStringModel`` (new texts of the pattern)
``String`` of people's names (see below)   ``PersonNameModel`` (new names in the form)
``GroupedString``                          ``GroupedStringHistogram`` (joint label values)
``Bool``, ``IntegerBool``                  ``Histogram``
``String`` that is a key or holds          ``IdentifierModel`` (new identifiers)
repeating entity ids (see below)
``String`` that is free text               ``TextModel`` (new texts of common words)
``String`` of numbers written as text       ``NumberTextModel`` (numbers in the texts' form)
``String`` of composite texts (see below)   ``CompositeTextModel`` (field by field)
``String``, ``OrderedString`` and every    ``Histogram`` over its categories, however many
other categorical meta (``Nominal``)
number, date or time span (``Affine``):
- a whole-number key (see below)           ``IdentifierModel``
- strictly regular (see below)             ``Enumeration`` (whole numbers with
                                           ``generate_identifiers``: as any other column)
- fewer than two distinct values           ``Histogram``
- few distinct values that repeat          ``Histogram`` over the values
- any other                                ``KernelDensityEstimate``, or with ``bin_affine``
                                           a ``Histogram`` over interval bins
a meta whose column the table splits into  one model per child column (a JSON column gets
child columns and that has no model of     one per leaf)
its own
=========================================  ==================================================

The settings come from :class:`~vantelo.config.ModelBuilderConfig`:

- *Few distinct values that repeat*: at most ``max_num_categories`` distinct values and, on
  average, at least ``min_rows_per_category`` present rows per value. A count column with
  values 0 to 4 is discrete; ages, amounts and ratios are continuous.
- *Strictly regular*: every row holds a value, no value repeats (as many distinct values as
  rows), all gaps between consecutive sorted values are one and the same positive step, and
  there are at least ``min_enumeration_length`` rows: an identifier 1, 2, 3, ... or a daily date
  index. Only with ``enumerate_regular_columns``.
- *Keys and free text* (with ``generate_identifiers``, see :mod:`vantelo.model.key_columns`):
  a text key (values (almost) all distinct, without spaces; under a name of places or things
  such as "city" only codes, not one-word place names), a column of repeating entity ids
  (more distinct values than the square root of the rows, of letters and digits; under a name
  of places or things such as "species" only with a key's name, "species_id") and a
  whole-number key (under a key's name (almost) all distinct or repeating, or counting the rows
  from 0 or 1) get an ``IdentifierModel``, which generates new identifiers in the column's form
  (entity ids repeating as the table's do); a whole number that counts in one step without
  being a key (a year) is modelled as a number, within its range; free text (many distinct values of several
  words) gets a ``TextModel``, which writes new texts from the column's common words. Neither
  gives a training value back (a free text only one that occurs at least ``min_value_count``
  times). Another model in ``type_overrides``, built on the column's meta
  (``[Histogram(df_meta["code"])]``), takes the column's own values instead;
  ``[IdentifierModel(df_meta["ref"])]`` makes any column a key.
- *Numbers written as text* (see :mod:`vantelo.model.number_columns`): a text column whose
  present values are all numbers of one form ("9885.96", "1,234.5"; blanks and markers of
  missing values such as "." aside) gets a ``NumberTextModel``, learned as a number and written
  back as texts of that form, unless the texts are codes (whole numbers with leading zeros:
  "02139"), few distinct numbers that repeat (at most ``max_num_categories``, with at least
  ``min_rows_per_category`` rows each: categories such as "1", "2", "3"), or whole numbers
  under a key's name or counting the rows under a name of row numbers (keys, as above).
- *Composite texts* (with ``generate_identifiers``, see :mod:`vantelo.model.composite_columns`):
  a column that would be free text or a key, whose values share one layout of fields
  ("1887.05.12 - 1893.10.30  (Death)": two dates and a reason), gets a ``CompositeTextModel``,
  which generates them field by field in that layout (dates as dates, numbers as numbers, words
  from their own field), under the rules of free text: no rare text or rare field value comes
  back.
- *People's names* (with ``generate_identifiers``, see :mod:`vantelo.model.name_columns`): the
  table model looks at all columns together, so that a table's first and last names share
  their locales and its gender column; such a column gets a ``PersonNameModel`` (before the
  tests of keys: a column of distinct surnames is names, not a key). :class:`ModelBuilder`
  alone, choosing for one column meta, does not look for names.

Registration
------------
``MODEL_BUILDERS`` maps a meta class, by its dotted path (``"vantelo.metadata.value.person.
Person"``), to what builds its default model. A meta gets the entry of the first class along its
class hierarchy (``type(meta).__mro__``) that has one, so an entry for a class also serves its
subclasses that have none of their own. An entry is one of

- a model class: built as ``model_class(meta=meta)``;
- a function ``build(meta, model_builder)`` returning a column model, or a list of column models
  for a meta whose column the table splits into child columns; ``model_builder.config`` holds
  the settings and ``model_builder.models(child)`` gives the default models of a child meta;
- a text ``"package.module:name"`` naming either, imported the first time it is used, so that an
  entry can be registered without importing the model's module.

:func:`register_model_builder` adds or replaces an entry; :func:`find_model_builder` looks one
up for a meta class.
"""

from __future__ import annotations

import importlib
import logging
from typing import Any, Callable, Dict, List, Optional, Tuple, Type, Union

from vantelo.config import ModelBuilderConfig
from vantelo.metadata.base import Affine, Meta
from vantelo.metadata.data_frame_meta import DataFrameMeta
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.categorical import FormattedString, String
from vantelo.metadata.value.continuous import Integer
from vantelo.model.base import Model
from vantelo.model.composite_columns import is_composite_text
from vantelo.model.key_columns import (
    is_entity_id,
    is_free_text,
    is_text_key,
    is_whole_number_key,
)
from vantelo.model.models.composite_text import CompositeTextModel
from vantelo.model.models.enumeration import Enumeration
from vantelo.model.models.histogram import Histogram
from vantelo.model.models.identifier import IdentifierModel
from vantelo.model.models.number_text import NumberTextModel
from vantelo.model.models.person_names import PersonNameModel
from vantelo.model.models.plumet import KernelDensityEstimate
from vantelo.model.models.string import FormattedStringModel
from vantelo.model.models.text import TextModel
from vantelo.model.name_columns import NameColumn, name_columns
from vantelo.model.number_columns import number_text_form
from vantelo.model.wenmoor import DataFrameModel
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = [
    "MODEL_BUILDERS",
    "ModelBuilder",
    "ModelFactory",
    "find_model_builder",
    "register_model_builder",
]

logger = logging.getLogger(__name__)

#: What a builder function returns: one column model, or the models of a meta's child columns.
BuiltModels = Union[Model, List[Model]]
#: A builder function: ``build(meta, model_builder)``.
BuilderFunction = Callable[[Meta, "ModelBuilder"], BuiltModels]
#: A registry entry: a model class, a builder function, or a "package.module:name" text.
BuilderEntry = Union[Type[Model], BuilderFunction, str]


def _class_path(cls: type) -> str:
    """The dotted path of a class: its module and qualified name."""
    return cls.__module__ + "." + cls.__qualname__


# -- default builders ------------------------------------------------------------------------


def _splits_into_children(meta: Meta) -> bool:
    """Whether a table's child form replaces the meta's column by its children's columns (as the
    table meta decides: a meta with children that is not an ``Affine`` meta)."""
    return len(meta) > 0 and not isinstance(meta, Affine)


def _child_models(meta: Meta, builder: ModelBuilder) -> List[Model]:
    """The default models of the meta's children, in child order."""
    models: List[Model] = []
    for child in meta.children:
        models.extend(builder.models(child))
    return models


def _categorical_model(meta: Meta, builder: ModelBuilder) -> BuiltModels:
    """A histogram over the categories; new identifiers for a key column of texts and a model
    of the words for free text; the child models for a meta split into children."""
    if _splits_into_children(meta):
        return _child_models(meta, builder)
    config = builder.config
    if type(meta) is String and number_text_form(meta, config) is not None:
        # Numbers written as text: learned as numbers, written back in the column's form.
        return NumberTextModel(meta=meta)
    if config.generate_identifiers and type(meta) in (String, FormattedString):
        key = is_text_key(meta, config)
        free_text = not key and is_free_text(meta, config)
        if (key or free_text) and is_composite_text(meta, config, key=key):
            # Texts of one layout of fields, generated field by field.
            return CompositeTextModel(meta=meta, min_count=config.min_value_count)
        if key or is_entity_id(meta, config):
            return IdentifierModel(meta=meta, min_count=config.min_value_count)
        if free_text:
            return TextModel(meta=meta, min_count=config.min_value_count)
    return Histogram(meta=meta)  # type: ignore[arg-type]


def _formatted_string_model(meta: Meta, builder: ModelBuilder) -> BuiltModels:
    """A model of new texts of the meta's pattern; without a pattern, as for any category."""
    if getattr(meta, "pattern", None) is None:
        return _categorical_model(meta, builder)
    return FormattedStringModel(meta=meta)  # type: ignore[arg-type]


def _nan_freq(meta: Meta) -> Optional[float]:
    try:
        return meta.nan_freq  # type: ignore[attr-defined, no-any-return]
    except MetaNotExtractedError:
        return None


def _is_regular(meta: Affine[Any], n_distinct: int, config: ModelBuilderConfig) -> bool:
    """Whether the column counts in one positive step, without missing values or repeats."""
    num_rows = meta.num_rows
    if num_rows is None or n_distinct != num_rows or n_distinct < config.min_enumeration_length:
        return False
    if _nan_freq(meta) != 0:
        return False
    try:
        gaps = meta.unit_meta.categories
    except MetaNotExtractedError:
        return False
    if len(gaps) != 1:
        return False
    gap = gaps[0]
    try:
        return bool(gap > gap * 0)
    except TypeError:
        return False


def _is_discrete(meta: Affine[Any], n_distinct: int, config: ModelBuilderConfig) -> bool:
    """Whether the column has few distinct values that repeat."""
    if n_distinct > config.max_num_categories:
        return False
    num_rows = meta.num_rows
    nan_freq = _nan_freq(meta)
    if num_rows is None or nan_freq is None:
        return True
    present_rows = num_rows * (1.0 - nan_freq)
    return n_distinct * config.min_rows_per_category <= present_rows


def _affine_model(meta: Meta, builder: ModelBuilder) -> BuiltModels:
    """The model of a number, date or time-span column (see the module description)."""
    affine: Affine[Any] = meta  # type: ignore[assignment]
    config = builder.config
    if getattr(affine, "learn_as_categories", False):
        # Codes that stand for something else (the cluster of a parent row): one class each,
        # however many there are, never a density that could yield values between them.
        return Histogram(meta=affine)  # type: ignore[arg-type]
    try:
        n_distinct = len(affine.categories)
    except MetaNotExtractedError:
        # Nothing known yet: the model of a continuous column, which learns when fitted.
        return KernelDensityEstimate(meta=affine)
    regular = _is_regular(affine, n_distinct, config)
    if config.generate_identifiers and isinstance(affine, Integer):
        if is_whole_number_key(affine, config, regular):
            # New keys in the column's form, never its own values.
            return IdentifierModel(meta=affine, min_count=config.min_value_count)
        # A whole number counting in one step that is no key (years, scores in steps of 3):
        # a number model keeps its values within the table's range.
        regular = False
    if config.enumerate_regular_columns and regular:
        return Enumeration(meta=affine)
    if n_distinct < 2:
        # A density needs at least two distinct values to have a width.
        return Histogram(meta=affine)  # type: ignore[arg-type]
    if _is_discrete(affine, n_distinct, config):
        return Histogram(meta=affine)  # type: ignore[arg-type]
    if config.bin_affine:
        return Histogram.bin_affine_meta(affine, max_bins=config.max_bins)
    return KernelDensityEstimate(meta=affine)


def _name_model(meta: Meta, column: NameColumn, config: ModelBuilderConfig) -> Model:
    """New names of the column's part, locales and gender column."""
    return PersonNameModel(
        meta=meta,  # type: ignore[arg-type]
        part=column.part,
        gender_column=column.gender_column,
        locales=list(column.locales),
        min_count=config.min_value_count,
        first_name_column=column.first_name_column,
    )


def _child_models_or_fail(meta: Meta, builder: ModelBuilder) -> BuiltModels:
    """The child models of a meta that is no categorical or affine meta; without children it has
    no default model."""
    if len(meta) > 0:
        return _child_models(meta, builder)
    raise ValueError(
        "No default model for column '%s' (%s); give it one in type_overrides."
        % (meta.name, type(meta).__name__)
    )


#: Meta class path -> what builds the default model of its metas (see the module description).
MODEL_BUILDERS: Dict[str, BuilderEntry] = {
    "vantelo.metadata.base.meta.Meta": _child_models_or_fail,
    "vantelo.metadata.base.pellicor.Nominal": _categorical_model,
    "vantelo.metadata.base.pellicor.Affine": _affine_model,
    "vantelo.metadata.value.bool.IntegerBool": Histogram,
    "vantelo.metadata.value.categorical.FormattedString": _formatted_string_model,
    "vantelo.metadata.value.categorical.GroupedString": (
        "vantelo.model.models.grouped:GroupedStringHistogram"
    ),
    # Annotated groups of columns, sampled consistently per row.
    "vantelo.metadata.value.person.Person": "vantelo.model.models.person:PersonModel",
    "vantelo.metadata.value.company.Company": "vantelo.model.models.company:CompanyModel",
    "vantelo.metadata.value.bank.Bank": "vantelo.model.models.bank:BankModel",
    "vantelo.metadata.value.address.Address": "vantelo.model.models.address:AddressModel",
}


def register_model_builder(
    meta_class: Union[type, str], builder: BuilderEntry
) -> Optional[BuilderEntry]:
    """Make ``builder`` build the default model of ``meta_class`` and of its subclasses that
    have no entry of their own.

    Args:
        meta_class: a meta class, or its dotted path ("package.module.ClassName").
        builder: a model class, a function ``build(meta, model_builder)``, or a
            "package.module:name" text naming either (imported when first used).

    Returns:
        The entry that was replaced, or None.

    Raises:
        TypeError: when ``meta_class`` is neither a class nor a text, or ``builder`` is neither
            callable nor a text.
        ValueError: when a text ``builder`` is not of the form "package.module:name".
    """
    if isinstance(meta_class, type):
        key = _class_path(meta_class)
    elif type(meta_class) is str:
        key = meta_class
    else:
        raise arg_type_error("meta_class", type, meta_class)
    if type(builder) is str:
        module, _, name = builder.partition(":")
        if not module or not name:
            raise ValueError("A model builder text names 'package.module:name', got %r" % builder)
    elif not callable(builder):
        raise TypeError("A model builder must be callable or a text, got %s" % type(builder))
    previous = MODEL_BUILDERS.get(key)
    MODEL_BUILDERS[key] = builder
    return previous


def _resolve(entry: BuilderEntry) -> BuilderFunction:
    """The builder function of a registry entry."""
    target: Any = entry
    if type(entry) is str:
        module, _, name = entry.partition(":")
        target = getattr(importlib.import_module(module), name)
    if isinstance(target, type) and issubclass(target, Model):
        model_class = target

        def build(meta: Meta, builder: ModelBuilder) -> BuiltModels:
            return model_class(meta=meta)  # type: ignore[call-arg]

        return build
    if callable(target):
        return target  # type: ignore[no-any-return]
    raise TypeError("Model builder %r is neither a model class nor callable" % (entry,))


def find_model_builder(meta_class: type) -> Optional[BuilderFunction]:
    """The builder function of the first class along ``meta_class.__mro__`` that has an entry,
    or None when none has.

    Raises:
        ImportError, AttributeError: when a text entry names nothing that can be imported.
    """
    for cls in meta_class.__mro__:
        entry = MODEL_BUILDERS.get(_class_path(cls))
        if entry is not None:
            return _resolve(entry)
    return None


# -- configuration ---------------------------------------------------------------------------


def _check_count(name: str, value: Any, minimum: int) -> None:
    check_arg(name, value, int)
    if value < minimum:
        raise ValueError("%s must be at least %d, got %d" % (name, minimum, value))


def _checked_config(config: Any) -> ModelBuilderConfig:
    """The settings to use: the defaults for None, a record rebuilt from a stored dictionary,
    or the record itself, each field checked.

    Raises:
        TypeError: for another kind of ``config`` or a field of the wrong type.
        ValueError: for a count below its least sensible value.
    """
    if config is None:
        return ModelBuilderConfig()
    if type(config) is dict:
        config = ModelBuilderConfig(**config)
    if type(config) is not ModelBuilderConfig:
        raise arg_type_error("config", ModelBuilderConfig, config)
    _check_count("max_num_categories", config.max_num_categories, 0)
    _check_count("min_enumeration_length", config.min_enumeration_length, 2)
    _check_count("max_bins", config.max_bins, 1)
    share = config.min_rows_per_category
    if type(share) is not float and type(share) is not int:
        raise arg_type_error("min_rows_per_category", float, share)
    if share < 0:
        raise ValueError("min_rows_per_category must not be negative, got %r" % (share,))
    check_arg("enumerate_regular_columns", config.enumerate_regular_columns, bool)
    check_arg("bin_affine", config.bin_affine, bool)
    check_arg("generate_identifiers", config.generate_identifiers, bool)
    _check_count("min_value_count", config.min_value_count, 1)
    _check_count("min_identifier_rows", config.min_identifier_rows, 1)
    return config


# -- the builder and the factory -------------------------------------------------------------


class ModelBuilder:
    """Chooses the default column model of a column meta (see the module description).

    Args:
        config: the settings; None for the defaults. A stored dictionary of the record is
            accepted as well.

    Raises:
        TypeError, ValueError: for settings of the wrong kind or out of range.
    """

    def __init__(self, config: Optional[ModelBuilderConfig] = None) -> None:
        self.config = _checked_config(config)

    def models(self, meta: Meta) -> List[Model]:
        """The default models of a column meta: one model, or one per child column for a meta
        whose column the table splits into child columns without a model of its own.

        Raises:
            TypeError: when ``meta`` is not a meta, or a builder returns no column model.
            ValueError: when no default model exists for the meta.
        """
        if not isinstance(meta, Meta):
            raise arg_type_error("meta", Meta, meta)
        build = find_model_builder(type(meta))
        if build is None:
            raise ValueError(
                "No default model for column '%s' (%s); give it one in type_overrides."
                % (meta.name, type(meta).__name__)
            )
        built = build(meta, self)
        models = list(built) if isinstance(built, (list, tuple)) else [built]
        for model in models:
            if not isinstance(model, Model):
                raise TypeError(
                    "The model builder of %s returned %s, not a column model"
                    % (type(meta).__name__, type(model).__name__)
                )
        logger.debug(
            "Column %r (%s): %s",
            meta.name,
            type(meta).__name__,
            ", ".join(type(model).__name__ for model in models),
        )
        return models

    def __call__(self, meta: Meta) -> Model:
        """The default model of a column meta.

        Raises:
            ValueError: when the meta's column is modelled by the models of its child columns
                (build the table model with :class:`ModelFactory` instead), or when no default
                model exists for it.
        """
        models = self.models(meta)
        if len(models) != 1:
            raise ValueError(
                "Column '%s' (%s) is modelled by the models of its child columns %s; build the "
                "table model with ModelFactory."
                % (meta.name, type(meta).__name__, list(meta.keys()))
            )
        return models[0]

    def _from_annotation(self, meta: Meta) -> Model:
        """The model of an annotated column group (a meta the user built, such as a grouped
        string): the model registered for its class, chosen exactly as :meth:`__call__` does."""
        return self(meta)


def _checked_overrides(type_overrides: Any) -> Dict[str, Model]:
    """Column name -> the column model that replaces its default, in the given order; of two
    overrides of one column the later stands.

    Raises:
        TypeError: for overrides that are not exactly a list (or None), or a list element that
            is no column model.
    """
    if type_overrides is None:
        return {}
    if type(type_overrides) is not list:
        raise arg_type_error("type_overrides", list, type_overrides)
    overrides: Dict[str, Model] = {}
    for model in type_overrides:
        if not isinstance(model, Model):
            raise TypeError(
                "type_overrides must hold column models, got %.200s" % (type(model).__name__,)
            )
        overrides.pop(model.name, None)
        overrides[model.name] = model
    return overrides


class ModelFactory:
    """Builds the table model of a table meta: one default column model per column (see the
    module description), some replaced by the caller's models.

    Args:
        config: the settings of the default choice; None for the defaults. A stored
            dictionary of the record is accepted as well.

    Raises:
        TypeError, ValueError: for settings of the wrong kind or out of range.
    """

    def __init__(self, config: Optional[ModelBuilderConfig] = None) -> None:
        self.config = _checked_config(config)
        self._builder = ModelBuilder(config=self.config)

    def __call__(
        self,
        df_meta: DataFrameMeta,
        type_overrides: Optional[List[Model]] = None,
    ) -> DataFrameModel:
        """The table model of ``df_meta``.

        Every column meta of the table, in column order, gets its default model, or the models
        of its child columns for a meta that the table splits into child columns (a JSON column's
        leaves). An override replaces the model of the column it names, in its place; named
        after a meta split into child columns, it replaces all of their models at once.

        Args:
            df_meta: the extracted table meta.
            type_overrides: None, or a list of column models, each replacing the default model
                of the column named like the model (build it on the column's meta:
                ``Histogram(df_meta["code"])``).

        Returns:
            A new ``DataFrameModel`` over a copy of ``df_meta``, holding the column models.

        Raises:
            TypeError: for a ``df_meta`` that is not a table meta, ``type_overrides`` that is
                not exactly a list or None, or a list element that is no column model.
            ValueError: for an override naming no column of the table, or a column without a
                default model and without an override.
        """
        if not isinstance(df_meta, DataFrameMeta):
            raise arg_type_error("df_meta", DataFrameMeta, df_meta)
        overrides = _checked_overrides(type_overrides)
        names = self._name_columns(df_meta)

        # (column name, its models) in column order.
        groups: List[Tuple[str, List[Model]]] = []
        for name, meta in df_meta.items():
            override = overrides.pop(name, None)
            if override is not None:
                groups.append((name, [override]))
            elif name in names:
                groups.append((name, [_name_model(meta, names[name], self.config)]))
            else:
                # Annotated column groups get the model registered for their class like any
                # other meta; one without a model of its own is modelled column by column.
                groups.append((name, self._builder.models(meta)))

        # What is left names the models of child columns.
        for _, models in groups:
            for i, model in enumerate(models):
                override = overrides.pop(model.name, None)
                if override is not None:
                    models[i] = override
        if overrides:
            raise ValueError(
                "type_overrides name columns that the table does not have: %s"
                % ", ".join(repr(name) for name in overrides)
            )
        models = [model for _, column_models in groups for model in column_models]
        return DataFrameModel(meta=df_meta, models=models)

    def _name_columns(self, df_meta: DataFrameMeta) -> Dict[str, NameColumn]:
        """The table's columns of people's names (see :mod:`vantelo.model.name_columns`),
        looked for only with ``generate_identifiers``."""
        if not self.config.generate_identifiers:
            return {}
        return name_columns(dict(df_meta.items()), self.config)
