"""What a table's entities never vary: found on the first ``learn``, stored and read back.

A patient keeps a gender and a birth year over all visits, a route its distance over the years,
a firm its union status. For each column of repeating entity ids that the synthesizer generates
anew (an identifier model whose ids repeat), :func:`find` takes the other columns whose values
never vary within one entity of the training table, where chance would vary them in at least
20 entities, tolerant of a stray entity of a large table (at most 0.5% of those; see
:mod:`vantelo.util.entity_groups`; a missing value counts as a value; a table of more than
200,000 rows is looked at in whole entities of about that many). A rule is stored as plain
data, the entity column and the names of its constant columns (no value of the table), and read
back checked (:func:`read_rules`, shared with the counters of
:mod:`~vantelo.complex._tessaro.entity_counters`). :mod:`~vantelo.complex._tessaro.
entity_keeping` keeps them in generated, imputed and conditionally sampled rows.
"""

from __future__ import annotations

from typing import Any, Dict, Hashable, List

import pandas as pd

from vantelo.model.models.identifier import IdentifierModel
from vantelo.util.entity_groups import EntityGroups, holds

__all__ = ["KEY", "check_read", "describe", "entity_columns", "find", "read_rules"]

#: The model file's key of the rules.
KEY = "learned_entity_constants"
_RULE_KEYS = frozenset({"entity", "columns"})


def entity_columns(synth: Any, df: pd.DataFrame) -> List[Hashable]:
    """The columns of ``df`` that ``synth`` generates as new repeating entity ids."""
    found = []
    for name, model in synth._df_model_shallow.items():
        if isinstance(model, IdentifierModel) and model.repeats_ids and name in df.columns:
            if isinstance(df[name], pd.Series) and name not in found:
                found.append(name)
    return found


def find(groups: EntityGroups, df_train: pd.DataFrame, entity: Hashable) -> List[Hashable]:
    """The columns of ``df_train`` that never vary within an entity of ``entity`` (see the
    module), in the table's order."""
    constant = []
    for name in df_train.columns:
        if name == entity or not isinstance(df_train[name], pd.Series):
            continue
        try:
            if holds(*groups.varying(df_train[name])):
                constant.append(name)
        except (TypeError, ValueError):
            continue
    return constant


def describe(rule: Dict[str, Any]) -> str:
    return "%r: %s" % (rule["entity"], ", ".join(repr(name) for name in rule["columns"]))


def _checked_name(value: Any, known: set, what: str) -> Hashable:
    if type(value) not in (str, int) or value not in known:
        raise ValueError("The stored %s name no column of the table" % what)
    return value


def read_rules(entries: Any, key: str, columns: List[Hashable]) -> List[Dict[str, Any]]:
    """Rules of entities stored under ``key`` (a list of {"entity": column, "columns": [column,
    ...]}; none for a file written before they were learned), checked against the table's
    ``columns``: each entity once, each rule naming at least one column of the table but its
    entity, none twice.

    Raises:
        TypeError: the entries are no list.
        ValueError: a rule that is not of that form, or names what the table lacks.
    """
    if entries is None:
        return []
    if type(entries) is not list:
        raise TypeError("The stored %s are no list: %.100s" % (key, type(entries).__name__))
    known = set(columns)
    if len(entries) > len(known):
        raise ValueError("The model file stores %d %s, more than columns" % (len(entries), key))
    rules, entities = [], set()
    for position, entry in enumerate(entries):
        what = "%s #%d" % (key, position)
        if type(entry) is not dict or set(entry) != _RULE_KEYS:
            raise ValueError("The stored %s are no dictionary of a rule" % what)
        entity = _checked_name(entry["entity"], known, what)
        if entity in entities:
            raise ValueError("The stored %s repeat an entity column" % what)
        entities.add(entity)
        names = entry["columns"]
        if type(names) is not list or not 0 < len(names) < len(known):
            raise ValueError("The stored %s hold no list of columns" % what)
        names = [_checked_name(name, known, what) for name in names]
        if entity in names or len(set(names)) != len(names):
            raise ValueError("The stored %s repeat a column" % what)
        rules.append({"entity": entity, "columns": names})
    return rules


def check_read(synth: Any) -> None:
    """Refuse rules of entities read from a model file whose entity column its models do not
    generate as repeating entity ids.

    Raises:
        ValueError: naming the column.
    """
    generated = {
        name
        for name, model in synth._df_model_shallow.items()
        if isinstance(model, IdentifierModel) and model.repeats_ids
    }
    for attribute in ("_entity_constants", "_entity_counters"):
        for rule in getattr(synth, attribute, None) or []:
            if rule["entity"] not in generated:
                raise ValueError(
                    "The model file's rules of entities name %.100r, which its models do not "
                    "generate as entity ids" % (rule["entity"],)
                )
