"""Checks of what callers hand the sequence synthesizers, made before any work.

A training table's identifier column must hold values of one type (entities told apart by
values that pandas would sort or group as different kinds are no entities), and its constant
columns one value per entity. Its columns in no role are found before any work, so that they
are left out of what is learned (a sample column, learned as cluster codes, must also have a
role that generates it). A frame of values imposed on generated events must hold one
row per generated step, event columns only, and categories the table showed. Each check names
the column at fault; none changes the caller's frame.
"""

from __future__ import annotations

from typing import Any, Iterable, List

import numpy as np
import pandas as pd

from vantelo.transformer.base import SequentialTransformer
from vantelo.transformer.child.categorical import CategoricalTransformer

__all__ = [
    "check_constant_columns",
    "check_identifiers",
    "check_overwrite_frame",
    "check_sample_roles",
    "columns_in_no_role",
]

# The shown number of offending values.
_SHOWN = 5


def _kind(value: Any) -> str:
    """The name of the type family of one present value (numpy scalars as their builtin
    counterparts)."""
    if isinstance(value, (bool, np.bool_)):
        return "bool"
    if isinstance(value, (int, np.integer)):
        return "int"
    if isinstance(value, (float, np.floating)):
        return "float"
    if isinstance(value, (str, np.str_)):
        return "str"
    return type(value).__name__


def _plain(value: Any) -> Any:
    """A numpy scalar as its builtin counterpart, for messages."""
    return value.item() if isinstance(value, np.generic) else value


def check_identifiers(df: pd.DataFrame, id_idx: str) -> None:
    """Refuse an identifier column whose present values are of several types.

    Raises:
        KeyError: ``df`` has no column ``id_idx``.
        TypeError: the column holds values of more than one type (named in the message).
    """
    column = df[id_idx]
    if column.dtype != object:
        return
    kinds = sorted({_kind(value) for value in column.dropna()})
    if len(kinds) > 1:
        raise TypeError(
            "The identifier column '%s' holds values of several types (%s); entities are told "
            "apart by values of one type" % (id_idx, ", ".join(kinds))
        )


def check_constant_columns(df: pd.DataFrame, id_idx: str, const_cols: List[str]) -> None:
    """Refuse a constant column that holds more than one present value in some entity.

    Raises:
        ValueError: a constant column varies within an entity (the column, the entity and
            its values are named).
    """
    ids = df[id_idx]
    for name in const_cols:
        if name not in df.columns or name == id_idx:
            continue
        counts = df[name].groupby(ids, sort=False, dropna=True).nunique(dropna=True)
        varying = counts[counts > 1]
        if len(varying):
            entity = varying.index[0]
            values = pd.unique(df[name][(ids == entity).to_numpy()].dropna())
            raise ValueError(
                "The constant column '%s' is not constant per entity: entity %r holds the "
                "values %s (%d entities hold more than one value)"
                % (name, _plain(entity), [_plain(v) for v in values[:_SHOWN]], len(varying))
            )


def check_sample_roles(sample_cols: List[str], id_idx: str, producing: List[str]) -> None:
    """Refuse a sample column that no part produces: each must also be the identifier or one
    of the columns ``producing`` (event, constant and exogenous columns).

    Raises:
        ValueError: a sample column has no such role (named in the message); its cluster
            codes would be learned, but nothing would give them back.
    """
    roles = {id_idx, *producing}
    idle = [name for name in sample_cols if name not in roles]
    if idle:
        raise ValueError(
            "The sample columns %s have no role that produces them: name each also among the "
            "event, constant or exogenous columns, or as the identifier" % idle
        )


def columns_in_no_role(columns: Iterable[Any], roles: Iterable[Any]) -> List[Any]:
    """The labels of ``columns`` (in their order) that are none of ``roles``, the identifier,
    time, event, constant, exogenous and sample columns: no part of a sequence synthesizer
    learns or generates them."""
    named = set(roles)
    return [name for name in columns if name not in named]


def _categorical_leaves(transformer: Any) -> List[CategoricalTransformer]:
    """The category encoders among a transformer's children, nested sequences unpacked."""
    if isinstance(transformer, CategoricalTransformer):
        return [transformer]
    if isinstance(transformer, SequentialTransformer):
        leaves: List[CategoricalTransformer] = []
        for child in transformer:
            leaves.extend(_categorical_leaves(child))
        return leaves
    return []


def check_overwrite_frame(df_overwrite: pd.DataFrame, n: int, transformer: Any) -> None:
    """Refuse a frame of imposed values that does not fit ``n`` generated steps of the
    time-series part whose fitted transformer is ``transformer``.

    Raises:
        ValueError: ``df_overwrite`` holds other than ``n`` rows, a column the time-series
            part does not read, or a value of a categorical column outside the column's
            categories (each named in the message).
    """
    if len(df_overwrite) != n:
        raise ValueError(
            "df_overwrite holds %d rows: one row per generated step is needed, %d"
            % (len(df_overwrite), n)
        )
    known = list(transformer.in_columns)
    unknown = [c for c in df_overwrite.columns if c not in known]
    if unknown:
        raise ValueError(
            "df_overwrite holds columns that are no event columns of this synthesizer: %s "
            "(the event columns: %s)" % (unknown, known)
        )
    for leaf in _categorical_leaves(transformer):
        if leaf.name not in df_overwrite.columns or leaf.categories is None:
            continue
        present = df_overwrite[leaf.name].dropna()
        outside = present[pd.Index(leaf.categories).get_indexer(present) < 0]
        if len(outside):
            raise ValueError(
                "df_overwrite holds values of column '%s' that are none of its categories: %s"
                % (leaf.name, [_plain(v) for v in pd.unique(outside)[:_SHOWN]])
            )
