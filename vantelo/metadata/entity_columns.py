"""Whole-number columns that hold the ids of entities, read from the table itself.

A firm code over years, a person number of a wage panel, a county of a crime panel: their values
are numbers, their names need not say "id", and nothing in one column's values tells them from
a measurement. The table does: :func:`mark_entity_ids` sets ``entity_counter`` on the
``Integer`` meta of a column (whole numbers, not 0/1) when, on the extracted table,

- its present values repeat as entity ids do (more distinct values than the square root of the
  rows, a few rows each);
- another column of fewer distinct values (a year, a visit number, a mode of travel), but as
  many as (almost) every entity has rows, never repeats within one of its values, where chance
  would repeat it: with it the column tells every row apart, one row per entity and year;
- and some third column never varies within one of its values, where chance would vary it: an
  entity has what it is (a firm's union status, a person's schooling, a route's distance).
  A rank per year, a score per round, tell rows apart as well, but nothing stays with a rank.

The meta records the counter's name; the model factory reads it, with the column's name, to
generate the column as new entity ids. Both tests are those of
:class:`~vantelo.util.entity_groups.EntityGroups`, tolerant of the stray row, made on whole
entities of at most about 20,000 rows of a longer table.
"""

from __future__ import annotations

import logging
from typing import Any, List, Optional

import pandas as pd

from vantelo.metadata.data_frame_meta import DataFrameMeta
from vantelo.metadata.value.continuous import Integer
from vantelo.util.entity_groups import EntityGroups, holds, repeats_as_entity_ids

__all__ = ["mark_entity_ids"]

logger = logging.getLogger(__name__)

# The most columns looked at as a counter, and as one that never varies, per candidate; about
# the most rows looked at (whole entities of a longer table).
_MAX_COUNTERS = 20
_MAX_LOOKED_AT = 100
_MOST_ROWS = 20_000
# The share of entities whose rows a counter must have the values for.
_SIZE_SHARE = 0.99


def _candidates(df_meta: DataFrameMeta, df: pd.DataFrame) -> List[Any]:
    """The whole-number columns of ``df`` whose present values repeat as entity ids do."""
    found = []
    for meta in df_meta.children:
        if type(meta) is not Integer or meta.name not in df.columns:
            continue
        present = df[meta.name].dropna()
        if len(present) and repeats_as_entity_ids(int(present.nunique()), float(len(present))):
            found.append(meta)
    return found


def _distinct_counts(df: pd.DataFrame) -> dict:
    """Column name -> its number of distinct present values (columns that cannot be counted
    left out)."""
    counts = {}
    for name in df.columns:
        try:
            counts[name] = int(df[name].nunique())
        except TypeError:
            continue
    return counts


def _counter_of(groups: EntityGroups, df: pd.DataFrame, name: Any, distinct: dict) -> Optional[str]:
    """A column of fewer distinct values than the candidate, but enough for (almost) every
    entity's rows, that never repeats within its values (fewest distinct values first), or
    None."""
    least = max(groups.size_quantile(_SIZE_SHARE), 2)
    fewer = [
        other
        for other, count in distinct.items()
        if other != name and type(other) is str and least <= count < groups.num_entities
    ]
    for other in sorted(fewer, key=distinct.get)[:_MAX_COUNTERS]:
        if holds(*groups.repeated(df[other])):
            return other
    return None


def _has_constant(groups: EntityGroups, df: pd.DataFrame, skipped: List[Any]) -> bool:
    """Whether some column but ``skipped`` never varies within the candidate's values."""
    looked_at = 0
    for other in df.columns:
        if other in skipped:
            continue
        looked_at += 1
        if looked_at > _MAX_LOOKED_AT:
            return False
        try:
            if holds(*groups.varying(df[other])):
                return True
        except TypeError:
            continue
    return False


def mark_entity_ids(df_meta: DataFrameMeta, df: pd.DataFrame) -> None:
    """Set ``entity_counter`` on the ``Integer`` metas of ``df_meta`` whose columns of ``df``
    (in table form) hold entity ids (see the module); the other metas are left alone."""
    candidates = _candidates(df_meta, df)
    distinct = _distinct_counts(df) if candidates else {}
    for meta in candidates:
        name = meta.name
        groups = EntityGroups(df[name], most_rows=_MOST_ROWS)
        counter = _counter_of(groups, df, name, distinct)
        if counter is None or not _has_constant(groups, df, [name, counter]):
            continue
        meta.entity_counter = counter
        logger.debug("Column %r holds entity ids: one row per %r and %r", name, name, counter)
