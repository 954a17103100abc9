"""How generated rows are dealt to generated entities, over arrays of codes.

The rows of a generated table are each drawn on their own; a column of entity ids gives them ids
that repeat as the table's do. What makes the rows of one id one entity is worked out here, in
whole-column passes (sorts, hashing, ``numpy`` arithmetic) whose cost grows with the rows:

- :func:`dealt`: which entity each row goes to, given the entities' sizes. Rows are sorted by
  what an entity never varies (its key), so that an entity takes rows that (nearly) agree on it
  already. With a counter (a year, a visit number) the rows are sorted by it first and dealt in
  levels: the first row of every entity, then the second of every entity of two rows or more,
  and so on; the rows of one level come in order of the counter, so that an entity takes each
  value once (in a panel where every firm shows every year, each level is one year and an
  entity takes the rows of the same rank of the key in every year);
- :func:`leads`: a random row of each entity, whose values of what entities never vary the
  others take;
- :func:`commonest`: per entity, the commonest of the values it is given (imputation);
- :func:`swapped`: the entities of rows that repeat a counter value which may not change (a
  given cell, a column a target reads) swapped with those of other rows, where neither entity
  then repeats one;
- :func:`donors`: for a row that repeats a counter value, another generated row of a value the
  entity lacks, whose cells it takes;
- :func:`deduped`: a counter's values with the repeats within an entity replaced by values the
  entity lacks, drawn by their share of the column (imputed cells).

Random draws come from numpy's global generator, as the identifier models' do.
"""

from __future__ import annotations

from typing import List, Optional, Sequence

import numpy as np
import pandas as pd

__all__ = ["commonest", "dealt", "deduped", "donors", "leads", "ordered_codes", "swapped"]

# Rounds of random replacements of a counter's repeats, and then the commonest values tried in
# turn for those left; rounds of swaps of rows between entities.
_ROUNDS = 8
_TRIED_IN_TURN = 64
_SWAP_ROUNDS = 32


def ordered_codes(sr: pd.Series) -> np.ndarray:
    """Codes of a column's values in the order of the values (numbers, dates, texts), a missing
    value after all others; values that do not compare are coded in the order they come."""
    try:
        codes, uniques = pd.factorize(sr, sort=True, use_na_sentinel=True)
    except TypeError:
        codes, uniques = pd.factorize(sr.astype(str).where(sr.notna()), sort=True)
    codes = np.asarray(codes, dtype=np.int64).copy()
    codes[codes < 0] = len(uniques)
    return codes


def dealt(
    sizes: np.ndarray, counter: Optional[np.ndarray], keys: Sequence[np.ndarray]
) -> np.ndarray:
    """The entity (0 .. len(sizes) - 1) of each of ``sizes.sum()`` rows (see the module).

    Args:
        sizes: the rows of each entity (at least 1 each).
        counter: the rows' codes of a counter column in its order, or None.
        keys: the rows' codes of what entities never vary, the first most important.
    """
    num_rows = int(sizes.sum())
    tie = np.random.random(num_rows)
    sort_keys: List[np.ndarray] = [tie] + [np.asarray(key) for key in keys][::-1]
    if counter is not None:
        sort_keys.append(np.asarray(counter))
    order = np.lexsort(sort_keys)
    entity_of_position = np.empty(num_rows, dtype=np.int64)
    if counter is None:
        shuffled = np.random.permutation(len(sizes))
        entity_of_position[:] = np.repeat(shuffled, sizes[shuffled])
    else:
        # Level t holds the entities of more than t rows, each level in one random order of
        # all entities, so that an entity takes rows of about the same rank of the key in
        # every level.
        rank = np.random.random(len(sizes))
        owners = np.repeat(np.arange(len(sizes)), sizes)
        levels = np.arange(num_rows) - np.repeat(np.cumsum(sizes) - sizes, sizes)
        entity_of_position[:] = owners[np.lexsort((rank[owners], levels))]
    entity = np.empty(num_rows, dtype=np.int64)
    entity[order] = entity_of_position
    return entity


def leads(entity: np.ndarray, num_entities: int) -> np.ndarray:
    """A random row (a position in ``entity``) of each entity; -1 for an entity of no row."""
    sizes = np.bincount(entity, minlength=num_entities)
    order = np.argsort(entity, kind="stable")
    starts = np.cumsum(sizes) - sizes
    offsets = np.floor(np.random.random(num_entities) * sizes).astype(np.int64)
    picked = np.minimum(starts + offsets, max(len(order) - 1, 0))
    result = np.full(num_entities, -1, dtype=np.int64)
    some = sizes > 0
    result[some] = order[picked[some]]
    return result


def commonest(
    entity: np.ndarray, codes: np.ndarray, given: np.ndarray, num_entities: int
) -> np.ndarray:
    """Per entity, a row holding the commonest code among its ``given`` rows (ties: the
    smallest code), or -1 for an entity without a given row."""
    rows = np.flatnonzero(given & (entity >= 0))
    result = np.full(num_entities, -1, dtype=np.int64)
    if not len(rows):
        return result
    width = np.int64(int(codes.max()) + 1)
    pairs = entity[rows] * width + codes[rows]
    values, first, counts = np.unique(pairs, return_index=True, return_counts=True)
    owners = values // width
    # Per owner, the commonest first: sort by owner, then by count descending.
    best = np.lexsort((-counts, owners))
    keep = np.ones(len(best), dtype=bool)
    keep[1:] = owners[best][1:] != owners[best][:-1]
    chosen = best[keep]
    result[owners[chosen]] = rows[first[chosen]]
    return result


def deduped(
    entity: np.ndarray, codes: np.ndarray, free: np.ndarray, weights: np.ndarray
) -> np.ndarray:
    """``codes`` (-1 missing) with the free cells whose code another row of their entity holds
    given codes that the entity holds nowhere, drawn by ``weights`` (one per code); cells that
    are not free keep their codes, and so do those for which no code is left. A new array."""
    codes = codes.copy()
    width = np.int64(len(weights))
    rows = np.flatnonzero((entity >= 0) & (codes >= 0))
    if not len(rows) or width == 0:
        return codes
    # Cells that may not change first, so that a repeat is a free cell wherever one is.
    rows = rows[np.argsort(free[rows], kind="stable")]
    keys = entity[rows] * width + codes[rows]
    repeat = pd.Series(keys).duplicated().to_numpy() & free[rows]
    pending = rows[repeat]
    if not len(pending):
        return codes
    taken = [keys[~repeat]]
    chances = weights / weights.sum()
    for _ in range(_ROUNDS):
        if not len(pending):
            break
        drawn = np.random.choice(len(weights), size=len(pending), p=chances)
        pending = _placed(codes, entity, pending, drawn, taken, width)
    for code in np.argsort(-weights, kind="stable")[:_TRIED_IN_TURN]:
        if not len(pending):
            break
        pending = _placed(codes, entity, pending, np.full(len(pending), code), taken, width)
    return codes


def donors(entity: np.ndarray, codes: np.ndarray, groups: np.ndarray) -> np.ndarray:
    """Per row, -1, or for a row whose code (-1 missing) another row of its entity holds
    before it, a row of the same group (``groups``: a number per row) whose code the entity
    holds nowhere, one per entity and code: drawn at random first (so that codes come at their
    shares among the group's rows), then code by code, the commonest first."""
    result = np.full(len(entity), -1, dtype=np.int64)
    present = np.flatnonzero((entity >= 0) & (codes >= 0))
    if len(present) < 2:
        return result
    width = np.int64(int(codes.max()) + 1)
    keys = entity[present] * width + codes[present]
    repeat = pd.Series(keys).duplicated().to_numpy()
    pending = present[repeat]
    if not len(pending):
        return result
    taken = [keys[~repeat]]
    # The rows of each group, and of each group and code, to draw from.
    blocks = pd.factorize(groups[present])[0].astype(np.int64)
    block_of = np.full(len(entity), -1, dtype=np.int64)
    block_of[present] = blocks
    by_block = _Blocks(present, blocks)
    by_code = _Blocks(present, blocks * width + codes[present])
    for _ in range(_ROUNDS):
        if not len(pending):
            break
        drawn = by_block.drawn(block_of[pending])
        pending = _given(result, taken, entity, codes, width, pending, drawn)
    common = np.argsort(-np.bincount(codes[present], minlength=int(width)), kind="stable")
    for code in common[:_TRIED_IN_TURN]:
        if not len(pending):
            break
        drawn = by_code.drawn(block_of[pending] * width + code)
        pending = _given(result, taken, entity, codes, width, pending, drawn)
    return result


def _counts_of(keys: np.ndarray) -> pd.Series:
    return pd.Series(keys).value_counts(sort=False)


def swapped(entity: np.ndarray, counters: Sequence[np.ndarray], groups: np.ndarray) -> np.ndarray:
    """``entity`` (one entity per row) with rows whose code of one of ``counters`` (-1
    missing) another row of their entity holds swapped, in rounds, with random rows of the same
    group (``groups``) where after the swap neither of the two entities holds a code of any
    counter twice; one swap per entity and round. A new array."""
    entity = entity.copy()
    if not counters or len(entity) < 2:
        return entity
    widths = [np.int64(max(int(codes.max()) + 1, 1)) for codes in counters]
    blocks = _Blocks(np.arange(len(entity)), groups)
    for _ in range(_SWAP_ROUNDS):
        pending = np.zeros(len(entity), dtype=bool)
        tables = []
        for codes, width in zip(counters, widths, strict=True):
            keys = np.where(codes >= 0, entity * width + codes, -1 - np.arange(len(entity)))
            pending |= pd.Series(keys).duplicated().to_numpy()
            tables.append(_counts_of(keys))
        rows = np.flatnonzero(pending)
        if not len(rows):
            break
        partners = blocks.drawn(groups[rows])
        ours, theirs = entity[rows], entity[np.maximum(partners, 0)]
        fine = (partners >= 0) & (ours != theirs)
        for codes, width, table in zip(counters, widths, tables, strict=True):
            mine, other = codes[rows], codes[np.maximum(partners, 0)]
            same = (mine == other).astype(np.int64)
            for owner, code in ((ours, other), (theirs, mine)):
                held = table.reindex(owner * width + code).fillna(0).to_numpy(dtype=np.int64)
                fine &= (code < 0) | (held - same == 0)
        both = np.empty(2 * len(rows), dtype=np.int64)
        both[0::2], both[1::2] = ours, theirs
        once = ~pd.Series(
            np.where(np.repeat(fine, 2), both, -1 - np.arange(len(both)))
        ).duplicated()
        once = once.to_numpy()
        fine &= once[0::2] & once[1::2]
        entity[rows[fine]], entity[partners[fine]] = theirs[fine], ours[fine]
    return entity


class _Blocks:
    """Rows grouped by a number each, to draw a random row of a number from."""

    def __init__(self, rows: np.ndarray, numbers: np.ndarray) -> None:
        order = np.argsort(numbers, kind="stable")
        self.rows = rows[order]
        self.numbers, self.starts, self.sizes = np.unique(
            numbers[order], return_index=True, return_counts=True
        )

    def drawn(self, numbers: np.ndarray) -> np.ndarray:
        """A random row of each of ``numbers``; -1 for a number no row has."""
        where = np.minimum(np.searchsorted(self.numbers, numbers), len(self.numbers) - 1)
        found = self.numbers[where] == numbers
        offsets = np.floor(np.random.random(len(numbers)) * self.sizes[where]).astype(np.int64)
        return np.where(found, self.rows[self.starts[where] + offsets], -1)


def _given(
    result: np.ndarray,
    taken: List[np.ndarray],
    entity: np.ndarray,
    codes: np.ndarray,
    width: np.int64,
    pending: np.ndarray,
    drawn: np.ndarray,
) -> np.ndarray:
    """Give the ``pending`` rows the ``drawn`` rows (-1 none) whose codes their entities hold
    nowhere (one row per entity and code); returns the rows still pending."""
    wanted = entity[pending] * width + np.where(drawn >= 0, codes[np.maximum(drawn, 0)], 0)
    fresh = (drawn >= 0) & ~_known(wanted, taken)
    fresh &= (
        ~pd.Series(np.where(fresh, wanted, -1 - np.arange(len(wanted)))).duplicated().to_numpy()
    )
    result[pending[fresh]] = drawn[fresh]
    taken.append(wanted[fresh])
    return pending[~fresh]


def _known(keys: np.ndarray, taken: List[np.ndarray]) -> np.ndarray:
    """Whether each of ``keys`` is among the arrays of ``taken``; the arrays are joined into
    one as they come."""
    if len(taken) > 1:
        taken[:] = [np.concatenate(taken)]
    return pd.Series(keys).isin(taken[0]).to_numpy()


def _placed(
    codes: np.ndarray,
    entity: np.ndarray,
    pending: np.ndarray,
    drawn: np.ndarray,
    taken: List[np.ndarray],
    width: np.int64,
) -> np.ndarray:
    """Give the ``pending`` rows the ``drawn`` codes their entity holds nowhere (one row per
    entity and code); returns the rows still pending."""
    keys = entity[pending] * width + drawn
    fresh = ~_known(keys, taken) & ~pd.Series(keys).duplicated().to_numpy()
    codes[pending[fresh]] = drawn[fresh]
    taken.append(keys[fresh])
    return pending[~fresh]
