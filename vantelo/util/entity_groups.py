"""What a table's columns do within the groups of rows that share an entity id.

The metadata extractor reads from these statistics whether a whole-number column holds entity
ids (with a year or another counter it tells every row apart, and some column never varies
within its values), and the tabular synthesizer which columns its generated entities must hold
constant and which must never repeat within one. Each statistic is a whole-column pass over
codes (numpy and pandas hashing, a cost that grows with the rows) and comes with what it would
be if the column's values were dealt to the rows at random, so that a rule is only taken where
the table shows it beyond chance:

- :meth:`EntityGroups.varying`: the entities (of two rows or more) whose rows do not all hold
  one value of a column (a missing value counts as a value);
- :meth:`EntityGroups.repeated`: the pairs of rows of one entity that hold the same present
  value of a column.

:func:`holds` is the test for both: at least ``MIN_EXPECTED`` expected by chance, and at most
``MAX_SEEN_SHARE`` of that seen (none when fewer than 200 are expected), so that one stray row of
a large table does not undo a rule while a zero of a few rows by chance is none.
"""

from __future__ import annotations

import math
from typing import Optional, Tuple

import numpy as np
import pandas as pd

__all__ = [
    "ENTITY_MAX_MEAN_ROWS",
    "MAX_SEEN_SHARE",
    "MIN_EXPECTED",
    "EntityGroups",
    "codes_of",
    "holds",
    "repeats_as_entity_ids",
]

#: The fewest entities (or pairs of rows) expected by chance to break a rule before it is taken.
MIN_EXPECTED = 20.0
#: The most entities (or pairs of rows) breaking a rule, as a share of those expected by chance.
MAX_SEEN_SHARE = 0.005
#: The most rows per distinct value, on average, of a column of repeating entity ids.
ENTITY_MAX_MEAN_ROWS = 20.0
# Below this share of distinct values among the present values, a column's values repeat.
_DISTINCT_SHARE = 0.95


def repeats_as_entity_ids(distinct: int, present: float) -> bool:
    """Whether ``distinct`` values over ``present`` rows repeat as entity ids do: more of them
    than the square root of the rows, not (almost) all distinct, and at most
    ``ENTITY_MAX_MEAN_ROWS`` rows per value on average (a player per season, a patient per
    visit; a label of a few hundred items over many thousand rows is a category)."""
    return (
        distinct > math.sqrt(present)
        and not (present > 0 and distinct >= _DISTINCT_SHARE * present)
        and distinct * ENTITY_MAX_MEAN_ROWS >= present
    )


def codes_of(sr: pd.Series, missing_code: bool = True) -> Tuple[np.ndarray, int]:
    """The codes of a column's values (int64, in the order values first occur) and how many
    codes there are. With ``missing_code`` a missing value is a code of its own (the last);
    otherwise it is -1."""
    try:
        codes, uniques = pd.factorize(sr, use_na_sentinel=True)
    except TypeError:
        codes, uniques = pd.factorize(sr.astype(str).where(sr.notna()), use_na_sentinel=True)
    codes = np.asarray(codes, dtype=np.int64)
    count = len(uniques)
    if missing_code:
        missing = codes < 0
        if missing.any():
            codes = codes.copy()
            codes[missing] = count
            count += 1
    return codes, count


def holds(seen: float, expected: float) -> bool:
    """Whether a rule that ``expected`` entities or pairs of rows would break by chance, and
    ``seen`` do, holds (see the module)."""
    return expected >= MIN_EXPECTED and seen <= MAX_SEEN_SHARE * expected


class EntityGroups:
    """The rows of a table grouped by an entity column's present values.

    Args:
        ids: the entity column; rows where it is missing belong to no entity.
        most_rows: None, or about the most rows looked at: of a longer table, every k-th
            entity (in the order the ids first occur) with all its rows, so that the statistics
            keep their meaning at a bounded cost.
    """

    def __init__(self, ids: pd.Series, most_rows: Optional[int] = None) -> None:
        codes, count = codes_of(ids, missing_code=False)
        present = codes >= 0
        if most_rows is not None and np.count_nonzero(present) > most_rows:
            step = int(math.ceil(np.count_nonzero(present) / most_rows))
            present &= codes % step == 0
            codes = np.where(present, codes // step, -1)
        self.rows = np.flatnonzero(present)
        self.entity = codes[self.rows]
        self.num_entities = int(self.entity.max()) + 1 if len(self.rows) else 0
        self.sizes = np.bincount(self.entity, minlength=self.num_entities)
        # The grouped rows in entity order, and where an entity's rows follow on the one before.
        self._order = np.argsort(self.entity, kind="stable")
        sorted_entity = self.entity[self._order]
        self._same = sorted_entity[1:] == sorted_entity[:-1]
        self._sorted_entity = sorted_entity

    def varying(self, sr: pd.Series) -> Tuple[int, float]:
        """The entities (of two rows or more) whose rows hold more than one value of ``sr``
        (missing counted as a value), and how many would if the grouped rows' values were
        dealt at random."""
        if len(self.rows) < 2:
            return 0, 0.0
        codes, count = codes_of(sr.iloc[self.rows])
        ordered = codes[self._order]
        change = (ordered[1:] != ordered[:-1]) & self._same
        seen = int(np.count_nonzero(np.bincount(self._sorted_entity[1:][change])))
        shares = np.bincount(codes, minlength=count) / float(len(codes))
        shares = shares[shares > 0]
        sizes, entities = np.unique(self.sizes[self.sizes > 1], return_counts=True)
        constant = np.array([float(np.sum(shares ** int(k))) for k in sizes])
        expected = float(np.sum(entities * (1.0 - constant))) if len(sizes) else 0.0
        return seen, expected

    def repeated(self, sr: pd.Series) -> Tuple[int, float]:
        """The pairs of rows of one entity that hold the same present value of ``sr``, and how
        many would if the present values were dealt at random over those rows."""
        codes, count = codes_of(sr.iloc[self.rows], missing_code=False)
        present = codes >= 0
        if count == 0 or np.count_nonzero(present) < 2:
            return 0, 0.0
        entity = self.entity[present]
        codes = codes[present]
        pairs = pd.Series(entity * np.int64(count) + codes).value_counts(sort=False).to_numpy()
        seen = int(np.sum(pairs * (pairs - 1) // 2))
        per_entity = np.bincount(entity, minlength=self.num_entities).astype(np.float64)
        shares = np.bincount(codes, minlength=count) / float(len(codes))
        expected = float(np.sum(per_entity * (per_entity - 1.0) / 2.0) * np.sum(shares**2))
        return seen, expected

    def size_quantile(self, share: float) -> int:
        """The rows of an entity that ``share`` of the entities do not exceed."""
        if not len(self.sizes):
            return 0
        return int(np.quantile(self.sizes[self.sizes > 0], share))
