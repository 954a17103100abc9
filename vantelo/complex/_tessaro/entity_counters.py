"""What never repeats within a table's entity: found on the first ``learn``, stored and read.

A route shows each year once, a patient each visit number once, a traveller each mode once. For
each column of repeating entity ids that the synthesizer generates anew, :func:`find` takes the
other columns (but those its entities never vary) whose present values never repeat within one
entity of the training table, where chance would repeat them in at least 20 pairs of rows,
tolerant of a stray pair of a large table (at most 0.5% of those; see
:mod:`vantelo.util.entity_groups`), the strongest first: the one chance would repeat most (a
year of 8 values before the experience of a person that grows with it). Stored as plain data,
the entity column and the names of its counters, in the form of
:mod:`~vantelo.complex._tessaro.entity_constants`.
"""

from __future__ import annotations

from typing import Dict, Hashable, List

import pandas as pd

from vantelo.util.entity_groups import EntityGroups, holds

__all__ = ["KEY", "find"]

#: The model file's key of the rules.
KEY = "learned_entity_counters"


def find(
    groups: EntityGroups, df_train: pd.DataFrame, entity: Hashable, constant: List[Hashable]
) -> List[Hashable]:
    """The columns of ``df_train`` that never repeat within an entity of ``entity`` (see the
    module), the strongest first."""
    found: Dict[Hashable, float] = {}
    skipped = set(constant) | {entity}
    for name in df_train.columns:
        if name in skipped or name in found or not isinstance(df_train[name], pd.Series):
            continue
        try:
            seen, expected = groups.repeated(df_train[name])
        except (TypeError, ValueError):
            continue
        if holds(seen, expected):
            found[name] = expected
    return sorted(found, key=lambda name: -found[name])
