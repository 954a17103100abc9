"""Mending the rows of a generated table that break the rules between the categories of columns.

A rule (a pair of categories never seen together, two columns never equal) forbids some pairs
of values of its two columns. A row holding one has the value of one column changed: the
rule's changed column, else the other (always the other where that cell is given, as in
imputation; a row whose two cells are both given is left). Several rules may share a column,
so a new value is only taken where every rule on the columns that change allows it beside the
row's other cells: mending one rule never breaks another, and passes over the rules go on
while they mend rows.

A breaking row first swaps its value with another generated row's, chosen so that both rows
keep every rule after the swap: the column's values stay the generated ones, only their rows
change, so its shares and missing values are kept. A row for which no swap is found copies the
value of another row that every rule allows in it (tried at random first, so values come at
their generated shares, then among all the distinct values of the column); in imputed rows the
given cells of other rows count among those values. A row that no single column mends takes
the values of both columns of the rule from another row, then values that break fewer rules,
then the values of every column the rules join to the rule's. The columns that generation
keeps together with a changed one (its association rule, the columns it is drawn given) move
with it, so that their links hold.

The search runs natively, row by row within passes over whole columns coded once
(:func:`mend`): a row that a set of columns could not mend is not tried with them again until
it changes, and each rule is looked up through its own categories only (a value it does not
name breaks it nowhere), so that what it holds grows with the rows and the rules, never with
the square of a column's values. Its work is bounded: a budget of :data:`CHECKS_PER_ROW`
checks of a rule in a row per row, of which each way of mending may have spent a share
(two fifths for the swaps, one more fifth for each later way): a costly way leaves the later
ones theirs. Where the budget ends the mending, the rows left breaking a rule are reported.
Draws come from a seed drawn from numpy's global state, so a seeded run repeats.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Hashable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vantelo._native.rules import mend_pair_rules

# The checks of a rule in a row that the mending may spend per row of the table.
CHECKS_PER_ROW = 100_000

# A rule's own codes of its columns' distinct values and the table of the pairs of codes it
# forbids (None: equal codes above 0), from the rule and those values (see the rule modules).
Lookup = Callable[[Dict[str, Any], pd.Index, pd.Index], Tuple[np.ndarray, np.ndarray, Any]]


class Mended:
    """What the mending left: per rule the rows still breaking it where a cell could change
    (``left``) and those breaking it beside given cells (``held``), the rows of each kind and
    of either (``broken_rows``), and whether the budget (``budget`` checks) or a stage's share
    of it ended work before it was done (``exhausted``)."""

    def __init__(
        self,
        left: np.ndarray,
        held: np.ndarray,
        flags: np.ndarray,
        stats: Dict[str, Any],
        budget: int,
    ) -> None:
        self.left = left
        self.held = held
        self.left_rows = int(np.count_nonzero(flags & 1))
        self.held_rows = int(np.count_nonzero(flags & 2))
        self.broken_rows = int(np.count_nonzero(flags))
        self.exhausted = bool(stats["exhausted"])
        self.checks = int(stats["checks"])
        self.changes = int(stats["changes"])
        self.budget = budget


def _flat(parts: List[np.ndarray], dtype: Any) -> Tuple[np.ndarray, np.ndarray]:
    """The arrays ``parts`` one after the other, and the offsets of each."""
    offsets = np.zeros(len(parts) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(p) for p in parts])
    if not parts:
        return np.zeros(0, dtype=dtype), offsets
    return np.concatenate(parts).astype(dtype, copy=False), offsets


def mend(
    df: pd.DataFrame,
    rules: Sequence[Tuple[Dict[str, Any], Tuple[Hashable, Hashable], Lookup]],
    groups: Dict[Hashable, List[Hashable]],
    fixed: Optional[Dict[Hashable, np.ndarray]] = None,
    checks_per_row: Optional[int] = None,
) -> Mended:
    """Mend the rows of ``df`` that break ``rules`` (see the module), in place: the columns
    that change are replaced by new series in their dtype.

    Args:
        df: the rows, with unique column names holding every rule's columns.
        rules: each rule with its two columns and the lookup of its module.
        groups: per column, the columns that move with it (itself first).
        fixed: per column, its given cells (never changed); None for generated rows.
        checks_per_row: the budget, in checks of a rule in a row per row (default
            :data:`CHECKS_PER_ROW`).
    """
    fixed = fixed or {}
    names = list(dict.fromkeys(n for _, pair, _ in rules for n in pair))
    names += [m for name in list(names) for m in groups.get(name, [name]) if m in df.columns]
    names = list(dict.fromkeys(names))
    position = {name: i for i, name in enumerate(names)}
    num_rows = len(df)
    codes = np.empty((num_rows, len(names)), dtype=np.int64)
    values: Dict[Hashable, pd.Index] = {}
    for i, name in enumerate(names):
        column_codes, uniques = pd.factorize(df[name])
        codes[:, i] = column_codes + 1
        values[name] = pd.Index(np.asarray(uniques, dtype=object), dtype=object)
    maps, tables, shapes, pairs, changed = [], [], [], [], []
    for rule, (first, second), lookup in rules:
        first_map, second_map, table = lookup(rule, values[first], values[second])
        maps += [first_map, second_map]
        if table is None:
            shapes.append((-1, -1))
        else:
            shapes.append(table.shape)
            tables.append(np.ascontiguousarray(table, dtype=bool).ravel())
        pairs.append((position[first], position[second]))
        changed.append(0 if rule["changed"] == "first" else 1)
    flat_maps, map_offsets = _flat(maps, np.int64)
    flat_tables, _ = _flat(tables, bool)
    members = [
        [position[name]]
        + [position[m] for m in groups.get(name, [name]) if m != name and m in position]
        for name in names
    ]
    flat_groups, group_offsets = _flat([np.asarray(g, dtype=np.int64) for g in members], np.int64)
    given = None
    if any(name in fixed for name in names):
        given = np.zeros((num_rows, len(names)), dtype=bool)
        for name, cells in fixed.items():
            if name in position:
                given[:, position[name]] = cells
    budget = int(CHECKS_PER_ROW if checks_per_row is None else checks_per_row) * num_rows
    # The kernel draws from a seed of numpy's global state, so that a seeded run repeats.
    seed = int(np.random.randint(np.iinfo(np.int64).max, dtype=np.int64))
    origin, left, held, flags, stats = mend_pair_rules(
        codes,
        given,
        np.asarray(pairs, dtype=np.int64).reshape(-1, 2),
        np.asarray(changed, dtype=np.int64),
        flat_maps,
        map_offsets,
        flat_tables,
        np.asarray(shapes, dtype=np.int64).reshape(-1, 2),
        flat_groups,
        group_offsets,
        seed,
        budget,
    )
    rows = np.arange(num_rows)
    for i, name in enumerate(names):
        source = origin[:, i]
        if np.array_equal(source, rows):
            continue
        move_rows(df, [name], source)
    return Mended(left, held, flags, stats, budget)


def move_rows(df: pd.DataFrame, names: Sequence[Hashable], source: np.ndarray) -> None:
    """Each row of the columns ``names`` of ``df`` takes the values of row ``source[row]``
    (the columns are replaced by new series in their dtype)."""
    for name in names:
        sr = df[name]
        moved = sr.iloc[source]
        moved.index = sr.index
        df[name] = moved
