"""Mending the rows of a generated table that break a rule between the categories of two columns.

A rule (a pair of categories never seen together, two columns never equal) forbids some pairs
of values of its two columns. A row holding one has the value of one column changed: the
rule's changed column, or the other where that cell is given (imputation; a row whose two
cells are both given is left). The row first swaps that value with another generated row's,
chosen so that neither row breaks the rule after the swap: the column's values stay the
generated ones, only their rows change, so its shares and missing values are kept. A row for
which no swap is found takes the value of another row that the rule allows beside its own (a
draw from the column given the row's other value; in imputed rows, the given cells of other
rows count among those values). The columns that
generation keeps together with the changed one (its association rule, the columns it is drawn
given) move with it, so that their links hold.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Hashable, List, Optional, Tuple

import numpy as np
import pandas as pd

# Rounds of the search for rows to swap with, and the rows tried per breaking row and round.
_SWAP_ROUNDS = 6
_SWAP_TRIES = 8

Forbids = Callable[[np.ndarray, np.ndarray], np.ndarray]
# A column's cells as codes over its distinct values (-1 missing), and those values.
Factorized = Tuple[np.ndarray, pd.Index]
Coder = Callable[[Dict[str, Any], Factorized, Factorized], Tuple[np.ndarray, np.ndarray, Forbids]]


class FrameCodes:
    """The columns of a frame factorized once each and kept in step with the rows moved, and
    a count of the moves of each column (``moves``)."""

    def __init__(self, df: pd.DataFrame) -> None:
        self.df = df
        self.moves: Dict[Hashable, int] = {}
        self._codes: Dict[Hashable, Factorized] = {}

    def of(self, name: Hashable) -> Factorized:
        """The codes of column ``name`` over its distinct values, and those values."""
        if name not in self._codes:
            codes, uniques = pd.factorize(self.df[name])
            distinct = pd.Index(np.asarray(uniques, dtype=object), dtype=object)
            self._codes[name] = (np.asarray(codes, dtype=np.int64), distinct)
        return self._codes[name]

    def move(self, columns: List[Hashable], source: np.ndarray) -> None:
        """Each row of ``columns`` takes the values of row ``source[row]`` (dtypes kept)."""
        for name in columns:
            sr = self.df[name]
            moved = sr.iloc[source]
            moved.index = sr.index
            self.df[name] = moved
            self.moves[name] = self.moves.get(name, 0) + 1
            if name in self._codes:
                codes, distinct = self._codes[name]
                self._codes[name] = (codes[source], distinct)


def _first_allowed(ok: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Per line of ``ok`` (breaking rows by rows tried), whether one is allowed and the first."""
    return ok.any(axis=1), np.argmax(ok, axis=1)


def _mend_side(
    rows: np.ndarray,
    mine: np.ndarray,
    other: np.ndarray,
    forbids: Callable[[np.ndarray, np.ndarray], np.ndarray],
    donors: np.ndarray,
    sources: np.ndarray,
) -> Tuple[np.ndarray, int]:
    """Where each row takes its value of the changed column from (``source``, identity for the
    rows that keep theirs), for the breaking ``rows``: ``mine`` holds the codes of the changed
    column, ``other`` those of the other column, ``forbids(other, mine)`` the rule, ``donors``
    the rows that may swap their value with one, ``sources`` the rows whose value may be
    copied. Returns ``source`` and the rows left breaking."""
    source = np.arange(len(mine))
    if not len(sources):
        return source, len(rows)
    mine = mine.copy()
    used = np.zeros(len(mine), dtype=bool)
    used[rows] = True
    remaining = rows
    for _ in range(_SWAP_ROUNDS):
        if not len(remaining) or not len(donors):
            break
        tried = donors[np.random.randint(0, len(donors), size=(len(remaining), _SWAP_TRIES))]
        ok = ~used[tried]
        ok &= ~forbids(other[remaining][:, None], mine[tried])
        ok &= ~forbids(other[tried], mine[remaining][:, None])
        found, first = _first_allowed(ok)
        line = np.flatnonzero(found)
        picked = tried[line, first[line]]
        picked, unique = np.unique(picked, return_index=True)
        line = line[unique]
        taker = remaining[line]
        source[taker], source[picked] = picked, taker
        mine[taker], mine[picked] = mine[picked], mine[taker].copy()
        used[picked] = True
        remaining = np.delete(remaining, line)
    if len(remaining):
        # No row to swap with: the value of a row that the rule allows beside this one.
        tried = sources[np.random.randint(0, len(sources), size=(len(remaining), 8 * _SWAP_TRIES))]
        ok = ~forbids(other[remaining][:, None], mine[tried])
        found, first = _first_allowed(ok)
        line = np.flatnonzero(found)
        source[remaining[line]] = source[tried[line, first[line]]]
        remaining = np.delete(remaining, line)
    return source, len(remaining)


def mend_rule(
    frame: FrameCodes,
    rule: Dict[str, Any],
    coder: Coder,
    groups: Dict[Hashable, List[Hashable]],
    fixed: Optional[Dict[Hashable, np.ndarray]] = None,
) -> int:
    """Mend the rows of ``frame`` (its frame changed in place: columns replaced by new series)
    that break ``rule``, whose two columns ``coder`` codes (see the module); ``groups``: per
    column, the columns that move with it (itself first); ``fixed``: per column, its given
    cells. Returns the rows left breaking the rule."""
    names = (rule["first"], rule["second"])
    first, second, forbids = coder(rule, frame.of(names[0]), frame.of(names[1]))
    broken = forbids(first, second)
    if not broken.any():
        return 0
    changed = 0 if rule["changed"] == "first" else 1
    left = 0
    num_rows = len(frame.df)
    for side in (changed, 1 - changed):
        moving = groups.get(names[side], [names[side]])
        held = np.zeros(num_rows, dtype=bool)
        for name in moving:
            if fixed is not None and name in fixed:
                held |= fixed[name]
        rows = np.flatnonzero(broken & ~held)
        if not len(rows):
            continue
        broken[rows] = False
        mine, other = (first, second) if side == 0 else (second, first)
        test = forbids if side == 1 else (lambda o, m: forbids(m, o))
        present = frame.of(names[side])[0] >= 0
        sources = np.flatnonzero(present & ~test(other, mine))
        donors = sources[~held[sources]]
        source, unmended = _mend_side(rows, mine, other, test, donors, sources)
        left += unmended
        if (source != np.arange(num_rows)).any():
            frame.move(moving, source)
            mine[:] = mine[source]
    return left + int(broken.sum())
