"""Checks of what a tabular model file holds, made when it is imported.

The variables carry only the keys the tabular synthesizer writes; the table meta, the column
models and the transformer are of the classes it stores; and every column has its part
throughout: each column of the table meta a column model, each column model a place in the
shallow or the deep half, each deep model its transformer. A file that breaks one of these
would import and then generate columns of missing cells, or fail only at ``synthesize``.

The settings hold what the synthesizer writes: the configuration plain values and its records
only, the privacy record None or a ``PrivacyConfig`` of numbers (a list that a file shares ten
ways at each of several levels is small, but a writer that copies it makes millions).
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Dict, Iterable, List, Set

import numpy as np

from vantelo.complex._tessaro.one_hot_groups import placed_columns
from vantelo.config import PrivacyConfig
from vantelo.util.typecheck import shown_value

# The keys of a tabular synthesizer's variables: the base's "name" and "global_step", the
# "version" that the model file adds, and the synthesizer's own.
STORED_KEYS = frozenset(
    {
        "name",
        "global_step",
        "version",
        "config",
        "type_overrides",
        "stennick",
        "privacy_config",
        "epsilon",
        "df_meta",
        "df_model",
        "df_model_shallow",
        "df_model_deep",
        "df_transformer",
        "engine",
        "learned_associations",
        "learned_orders",
        "learned_unseen_pairs",
        "learned_never_equal",
        "learned_missing_together",
        "learned_pinned_numbers",
        "learned_entity_constants",
        "learned_entity_counters",
        "learned_sums",
        "learned_one_hot_groups",
        "learned_shallow_links",
        "learned_engine_links",
        "shallow_dtypes",
    }
)

# (key, class key, class name): the classes whose dictionaries the variables hold.
_STORED_CLASSES = (
    ("df_meta", "class_name", "DataFrameMeta"),
    ("df_model", "class_name", "DataFrameModel"),
    ("df_model_shallow", "class_name", "DataFrameModel"),
    ("df_model_deep", "class_name", "DataFrameModel"),
    ("df_transformer", "__class__", "DataFrameTransformer"),
)


def check_stored_variables(variables: Dict[str, Any]) -> None:
    """Refuse variables with a key the tabular synthesizer does not write, or a table meta,
    table model or transformer of another class.

    Raises:
        ValueError: naming the keys or the part and its class.
    """
    unknown = [key for key in variables if key not in STORED_KEYS]
    if unknown:
        raise ValueError(
            "The model file's variables hold keys that a TessaroSynthesizer does not write: %s"
            % ", ".join(repr(key)[:100] for key in unknown[:10])
        )
    for key, class_key, class_name in _STORED_CLASSES:
        part = variables.get(key)
        if not isinstance(part, dict):
            continue  # its own rebuild refuses it
        stored = part.get(class_key)
        if stored != class_name:
            raise ValueError(
                "The stored %s is of class %.100r, not a %s" % (key, stored, class_name)
            )
        meta = part.get("meta")
        if key.startswith("df_model") and isinstance(meta, dict):
            if meta.get("class_name") != "DataFrameMeta":
                raise ValueError(
                    "The meta of the stored %s is of class %.100r, not a DataFrameMeta"
                    % (key, meta.get("class_name"))
                )


def _names(models: Iterable[Any]) -> List[Any]:
    return [model.name for model in models]


def _missing(what: str, names: Iterable[Any], where: str) -> ValueError:
    listed = ", ".join(repr(name)[:100] for name in list(names)[:10])
    return ValueError("The model file's %s %s have no part in its %s" % (what, listed, where))


def tree_names(meta: Any) -> Set[Any]:
    """The names of ``meta`` and of every meta below it (the columns of a group of columns)."""
    names = {meta.name}
    for child in meta.children:
        names |= tree_names(child)
    return names


def check_stored_columns(synth: Any) -> None:
    """Refuse a rebuilt synthesizer in which a column lacks its part (see the module).

    Raises:
        ValueError: naming the columns and the part that lacks them.
    """
    metas = {meta.name: tree_names(meta) for meta in synth.df_meta.children}
    columns = synth.df_meta.columns
    if columns is not None:
        described = set().union(*metas.values())
        absent = [c for c in columns if c not in described]
        if absent:
            raise _missing("columns", absent, "table meta")
        listed = set(columns)
        extra = [name for name, names in metas.items() if not names & listed]
        if extra:
            raise _missing("column metas", extra, "table's columns")
    model_names = set(_names(synth._df_model.children))
    # A group of columns, or a column split into child columns (a JSON column's leaves), may
    # be modelled by the models of its columns.
    uncovered = [name for name, names in metas.items() if not names & model_names]
    if uncovered:
        raise _missing("columns", uncovered, "column models")
    halves = set(_names(synth._df_model_shallow.children)) | set(
        _names(synth._df_model_deep.children)
    )
    # The columns of a group with one set in every row are learned as the group's column.
    halves |= placed_columns(synth)
    unplaced = [name for name in _names(synth._df_model.children) if name not in halves]
    if unplaced:
        raise _missing("column models", unplaced, "shallow or deep models")
    deep = _names(synth._df_model_deep.children)
    transformer = synth._df_transformer
    transformed = set(_names(transformer.transformers))
    untransformed = [name for name in deep if name not in transformed]
    if untransformed:
        raise _missing("deep models", untransformed, "transformer")
    transformer_meta = getattr(transformer, "meta", None)
    if transformer_meta is not None:
        known = set(_names(transformer_meta.children))
        unknown = [name for name in deep if name not in known]
        if unknown:
            raise _missing("deep models", unknown, "transformer's meta")


# The values a setting of a configuration record may be (and its records).
_SCALARS = (type(None), bool, int, float, str)


def _plain_setting(value: Any) -> bool:
    return type(value) in _SCALARS or isinstance(value, (np.integer, np.floating, np.bool_))


def check_stored_config(config: Any, where: str = "configuration") -> None:
    """Refuse a rebuilt configuration record that holds anything but plain values and its own
    records (which are checked in turn).

    Raises:
        ValueError: naming the setting.
    """
    for field in dataclasses.fields(config):
        value = getattr(config, field.name)
        if dataclasses.is_dataclass(value) and not isinstance(value, type):
            check_stored_config(value, "%s's %s" % (where, field.name))
        elif not _plain_setting(value):
            raise ValueError(
                "The stored %s's %s is %.100s, not a plain value"
                % (where, field.name, type(value).__name__)
            )


def _number(value: Any) -> bool:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.number)):
        return False
    try:
        return not math.isnan(value)
    except (OverflowError, TypeError):
        return False


def check_stored_privacy_config(value: Any) -> None:
    """Refuse a stored privacy record that is neither None nor a ``PrivacyConfig`` holding its
    own fields: a budget ``epsilon`` of at least 0, a finite ``noise_multiplier`` of at least 0
    and ``delta`` None or from 0 to 1.

    Raises:
        ValueError: naming what is wrong.
    """
    if value is None:
        return
    if type(value) is not PrivacyConfig:
        raise ValueError(
            "The stored privacy_config is %.100s, not a PrivacyConfig" % type(value).__name__
        )
    names = [field.name for field in dataclasses.fields(PrivacyConfig)]
    if sorted(vars(value)) != sorted(names):
        raise ValueError("The stored privacy_config holds other entries than %s" % names)
    epsilon, noise, delta = value.epsilon, value.noise_multiplier, value.delta
    if not (_number(epsilon) and epsilon >= 0):
        raise ValueError(
            "The stored privacy_config has a budget %s, not a number of at least 0"
            % shown_value(epsilon)
        )
    if not (_number(noise) and math.isfinite(noise) and noise >= 0):
        raise ValueError(
            "The stored privacy_config has a noise multiplier %s, not a finite number of at "
            "least 0" % shown_value(noise)
        )
    if delta is not None and not (_number(delta) and 0 <= delta <= 1):
        raise ValueError(
            "The stored privacy_config has a delta %s, not from 0 to 1" % shown_value(delta)
        )
