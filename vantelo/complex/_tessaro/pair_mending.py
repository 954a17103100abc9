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
the values of both columns of the rule from another row. The columns that generation keeps
together with a changed one (its association rule, the columns it is drawn given) move with
it, so that their links hold.
"""

from __future__ import annotations

import math
from typing import Any, Callable, Dict, Hashable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

# Rounds of the search for rows to swap with, and the rows tried per breaking row and round.
_SWAP_ROUNDS = 8
_SWAP_TRIES = 8
# Rows whose value is tried for copying, per breaking row.
_COPY_TRIES = 64
# The most distinct values (of the columns that move together) looked through for a row that
# neither a swap nor a random copy mends, and the breaking rows looked at together.
_MOST_CANDIDATES = 2_000
_CHUNK = 256
# The most passes over the rules; they stop early once a pass mends no row.
_PASSES = 8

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

    def move(self, columns: Sequence[Hashable], source: np.ndarray) -> None:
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


class _Tables:
    """Per column of ``moving`` columns, the rules on it whose other column stays, as one
    flat table: ``flat[offsets + value * strides + partner]`` is whether a rule forbids a
    value (code + 1) of the column beside a partner's (code + 1); the partners' positions
    among the coded columns; and the rules with both columns among ``moving``."""

    def __init__(self, columns: List[int], flats: List[Tuple[Any, ...]], inner: List[int]) -> None:
        self.columns = columns
        self.flats = flats
        self.inner = inner


class RuleCodes:
    """The rules between categories on a frame, mended together (see the module).

    Args:
        frame: the frame's codes; its frame is changed in place (columns replaced by new
            series in their dtype).
        rules: each rule with its two columns and the coder of their codes (``coded_pair``
            of its module).
        groups: per column, the columns that move with it (itself first).
        fixed: per column, its given cells (never changed); None for generated rows.
    """

    def __init__(
        self,
        frame: FrameCodes,
        rules: Sequence[Tuple[Dict[str, Any], Tuple[Hashable, Hashable], Coder]],
        groups: Dict[Hashable, List[Hashable]],
        fixed: Optional[Dict[Hashable, np.ndarray]] = None,
    ) -> None:
        self.frame = frame
        self.groups = groups
        self.fixed = fixed or {}
        self.num_rows = len(frame.df)
        names = list(dict.fromkeys(n for _, pair, _ in rules for n in pair))
        self.names = names
        self._position = {name: i for i, name in enumerate(names)}
        # Rows given new values so far (a pass that gives none ends the mending of its kind).
        self.changes = 0
        # Every coded column's cells as code + 1 (0 missing), kept in step with the rows moved.
        self.codes = np.stack([frame.of(name)[0] + 1 for name in names], axis=1)
        self.sizes = [len(frame.of(name)[1]) + 1 for name in names]
        self.pairs: List[Tuple[int, int]] = []
        self.changed: List[int] = []
        self.tables: List[np.ndarray] = []
        for rule, pair, coder in rules:
            self.pairs.append((self._position[pair[0]], self._position[pair[1]]))
            self.changed.append(0 if rule["changed"] == "first" else 1)
            self.tables.append(self._table(rule, pair, coder))
        self._cached: Dict[Tuple[Hashable, ...], _Tables] = {}

    def _table(
        self, rule: Dict[str, Any], pair: Tuple[Hashable, Hashable], coder: Coder
    ) -> np.ndarray:
        """The pairs of values (code + 1 of each column, 0 missing) that ``rule`` forbids."""
        values = [self.frame.of(name)[1] for name in pair]
        every = [(np.arange(len(v), dtype=np.int64), v) for v in values]
        first, second, forbids = coder(rule, every[0], every[1])
        table = np.zeros((len(values[0]) + 1, len(values[1]) + 1), dtype=bool)
        table[1:, 1:] = forbids(first[:, None], second[None, :])
        return table

    def _tables(self, moving: Sequence[Hashable]) -> _Tables:
        key = tuple(moving)
        if key not in self._cached:
            inside = {self._position[n] for n in moving if n in self._position}
            flats, inner = [], []
            for i, (a, b) in enumerate(self.pairs):
                if a in inside and b in inside:
                    inner.append(i)
            for column in sorted(inside):
                parts, offsets, strides, partners, start = [], [], [], [], 0
                for i, (a, b) in enumerate(self.pairs):
                    if (a == column) == (b == column) or a in inside and b in inside:
                        continue
                    table = self.tables[i] if a == column else self.tables[i].T
                    parts.append(np.ascontiguousarray(table).ravel())
                    offsets.append(start)
                    strides.append(table.shape[1])
                    partners.append(b if a == column else a)
                    start += table.size
                if parts:
                    flats.append(
                        (
                            column,
                            np.concatenate(parts),
                            np.asarray(offsets, dtype=np.int64),
                            np.asarray(strides, dtype=np.int64),
                            np.asarray(partners, dtype=np.int64),
                        )
                    )
            self._cached[key] = _Tables(sorted(inside), flats, inner)
        return self._cached[key]

    # -- what the rules allow -------------------------------------------------------------

    def moving(self, name: Hashable) -> List[Hashable]:
        """The columns that move with column ``name`` (itself first)."""
        return self.groups.get(name, [name])

    def held(self, moving: Sequence[Hashable]) -> np.ndarray:
        """The rows where a cell of ``moving`` is given."""
        held = np.zeros(self.num_rows, dtype=bool)
        for name in moving:
            if name in self.fixed:
                held |= self.fixed[name]
        return held

    def conflicts(
        self, moving: Sequence[Hashable], rows: np.ndarray, sources: np.ndarray
    ) -> np.ndarray:
        """How many rules on the columns ``moving`` each row of ``rows`` breaks once it takes
        their values from the row of ``sources`` (the two broadcast together), its other
        cells kept."""
        rows, sources = np.asarray(rows), np.asarray(sources)
        shape = np.broadcast_shapes(rows.shape, sources.shape)
        tables = self._tables(moving)
        width = sum(len(f[2]) for f in tables.flats) + 1
        step = max(1, 2_000_000 // (math.prod(shape[1:]) * width))
        if len(shape) and shape[0] > step:
            parts = [
                self.conflicts(
                    moving,
                    rows[start : start + step] if rows.shape[:1] == shape[:1] else rows,
                    sources[start : start + step] if sources.shape[:1] == shape[:1] else sources,
                )
                for start in range(0, shape[0], step)
            ]
            return np.concatenate(parts)
        count = np.zeros(shape, dtype=np.int64)
        for column, flat, offsets, strides, partners in tables.flats:
            value = self.codes[sources, column][..., None]
            partner = self.codes[rows[..., None], partners]
            count += flat[offsets + value * strides + partner].sum(axis=-1)
        for i in tables.inner:
            a, b = self.pairs[i]
            count += self.tables[i][self.codes[sources, a], self.codes[sources, b]]
        return count

    def allows(
        self, moving: Sequence[Hashable], rows: np.ndarray, sources: np.ndarray
    ) -> np.ndarray:
        """Whether each row of ``rows`` keeps every rule on the columns ``moving`` once it takes
        their values from the row of ``sources`` (see :meth:`conflicts`)."""
        return self.conflicts(moving, rows, sources) == 0

    def breaking(self) -> np.ndarray:
        """Per rule, whether each row breaks it (rules by rows)."""
        if not self.pairs:
            return np.zeros((0, self.num_rows), dtype=bool)
        return np.stack([self.broken(i) for i in range(len(self.pairs))])

    def broken(self, i: int) -> np.ndarray:
        """The rows breaking rule ``i``."""
        a, b = self.pairs[i]
        return self.tables[i][self.codes[:, a], self.codes[:, b]]

    # -- moving values between rows ---------------------------------------------------------

    def _move(self, moving: Sequence[Hashable], source: np.ndarray) -> None:
        changes = int((source != np.arange(self.num_rows)).sum())
        if not changes:
            return
        self.changes += changes
        self.frame.move(moving, source)
        columns = self._tables(moving).columns
        if columns:
            self.codes[:, columns] = self.codes[np.ix_(source, columns)]

    def _swapped(self, moving: List[Hashable], rows: np.ndarray, donors: np.ndarray) -> np.ndarray:
        """Swap the values of ``moving`` of ``rows`` with those of ``donors`` where both rows
        keep every rule after it (two breaking rows may mend each other); the rows left."""
        remaining = rows
        for _ in range(_SWAP_ROUNDS):
            if not len(remaining) or not len(donors):
                break
            # Half the rows look for a partner, the other half may be one.
            takers = remaining
            if len(remaining) >= 4:
                takers = remaining[np.random.random(len(remaining)) < 0.5]
            busy = np.zeros(self.num_rows, dtype=bool)
            busy[takers] = True
            tried = donors[np.random.randint(0, len(donors), size=(len(takers), _SWAP_TRIES))]
            ok = ~busy[tried]
            ok &= self.allows(moving, takers[:, None], tried)
            ok &= self.allows(moving, tried, takers[:, None])
            line = np.flatnonzero(ok.any(axis=1))
            picked = tried[line, np.argmax(ok[line], axis=1)]
            picked, unique = np.unique(picked, return_index=True)
            line = line[unique]
            if not len(line):
                continue
            source = np.arange(self.num_rows)
            source[takers[line]], source[picked] = picked, takers[line]
            self._move(moving, source)
            done = np.zeros(self.num_rows, dtype=bool)
            done[takers[line]] = True
            done[picked] = True
            remaining = remaining[~done[remaining]]
        return remaining

    def _distinct(
        self, moving: List[Hashable], sources: np.ndarray
    ) -> Tuple[np.ndarray, np.ndarray]:
        """A row of ``sources`` per distinct combination of the values of ``moving`` among
        them (at most :data:`_MOST_CANDIDATES`), and the rows of each."""
        # The values as one number per row (code + 1 of each column, mixed radix).
        key = np.zeros(len(sources), dtype=np.int64)
        span = 1
        for name in moving:
            codes, values = self.frame.of(name)
            if span * (len(values) + 1) >= 2**62:
                key, span = np.unique(key, return_inverse=True)[1].astype(np.int64), len(key)
            key = key * (len(values) + 1) + codes[sources] + 1
            span *= len(values) + 1
        _, first, counts = np.unique(key, return_index=True, return_counts=True)
        candidates = sources[first]
        if len(candidates) > _MOST_CANDIDATES:
            chosen = np.random.choice(len(candidates), _MOST_CANDIDATES, replace=False)
            candidates, counts = candidates[chosen], counts[chosen]
        return candidates, counts

    def _copied(
        self, moving: List[Hashable], rows: np.ndarray, sources: np.ndarray, fewer: bool
    ) -> np.ndarray:
        """Give ``rows`` the values of ``moving`` of a row of ``sources`` that keeps every
        rule in them: one of a few tried at random (values at their shares), else one of the
        distinct values; with ``fewer``, where none keeps them all, one that breaks fewer
        than the row's own. The rows left breaking a rule on ``moving``."""
        if not len(rows) or not len(sources):
            return rows
        source = np.arange(self.num_rows)
        remaining = rows
        if not fewer:
            tried = sources[np.random.randint(0, len(sources), size=(len(rows), _COPY_TRIES))]
            ok = self.allows(moving, rows[:, None], tried)
            found = ok.any(axis=1)
            line = np.flatnonzero(found)
            source[rows[line]] = tried[line, np.argmax(ok[line], axis=1)]
            remaining = rows[~found]
        if len(remaining):
            candidates, counts = self._distinct(moving, sources)
            now = self.conflicts(moving, remaining, remaining)
            # A draw among the values that break fewest rules, each at its share of the rows.
            count = self.conflicts(moving, remaining[:, None], candidates[None, :])
            least = count.min(axis=1)
            best = count == least[:, None]
            keys = np.where(best, np.random.random(best.shape) ** (1.0 / counts), -1.0)
            take = (least == 0) | (fewer & (least < now))
            source[remaining[take]] = candidates[np.argmax(keys[take], axis=1)]
            remaining = remaining[least > 0]
        self._move(moving, source)
        return remaining

    def _mended_rows(
        self, moving: List[Hashable], needed: Sequence[Hashable], rows: np.ndarray, how: str
    ) -> np.ndarray:
        """Mend ``rows`` by new values of the columns ``moving`` from rows where the columns
        ``needed`` are present: swapped or copied (``how`` "swap"), copied ("copy") or copied
        breaking fewer rules ("fewer"). The rows left."""
        present = np.ones(self.num_rows, dtype=bool)
        for name in needed:
            present &= self.frame.of(name)[0] >= 0
        if how == "swap":
            rows = self._swapped(moving, rows, np.flatnonzero(present & ~self.held(moving)))
        return self._copied(moving, rows, np.flatnonzero(present), how == "fewer")

    # -- the whole mending -------------------------------------------------------------------

    def _pass(self, how: str) -> bool:
        """One pass over the rules, each breaking row mended by one column (the changed, else
        the other), or by both at once (``how`` "both"). Whether a row was mended."""
        before = self.changes
        for i, (a, b) in enumerate(self.pairs):
            broken = self.broken(i)
            if not broken.any():
                continue
            names = self.names[a], self.names[b]
            if how == "both":
                moving = list(dict.fromkeys(self.moving(names[0]) + self.moving(names[1])))
                sides = [(moving, names)]
            elif how == "all":
                sides = self._free_parts(self._closed(names), names, broken)
            else:
                changed, other = names[self.changed[i]], names[1 - self.changed[i]]
                sides = [(self.moving(changed), (changed,)), (self.moving(other), (other,))]
            for moving, needed in sides:
                rows = np.flatnonzero(broken & ~self.held(moving))
                if len(rows):
                    way = "copy" if how in ("both", "all") else how
                    self._mended_rows(moving, needed, rows, way)
                    broken = self.broken(i)
        return self.changes > before

    def _closed(self, names: Sequence[Hashable]) -> List[Hashable]:
        """The columns ``names``, those that move with them and those of every rule on them,
        and so on: no rule joins them to a column outside."""
        found = list(dict.fromkeys(names))
        start = 0
        while start < len(found):
            name = found[start]
            start += 1
            more = list(self.moving(name))
            position = self._position.get(name)
            for a, b in self.pairs:
                if position in (a, b):
                    more.append(self.names[b if a == position else a])
            found.extend(n for n in more if n not in found)
        return found

    def _free_parts(
        self, closed: List[Hashable], names: Sequence[Hashable], broken: np.ndarray
    ) -> List[Tuple[List[Hashable], Tuple[Hashable, ...]]]:
        """Per pattern of given cells among the breaking rows, the columns of ``closed`` that
        may change there and the rule's columns among them."""
        held = np.stack([self.held(self.moving(name)) for name in closed], axis=1)
        sides = []
        for pattern in np.unique(held[broken], axis=0):
            moving = [name for name, given in zip(closed, pattern, strict=True) if not given]
            needed = tuple(name for name in names if name in moving)
            if needed:
                sides.append((moving, needed))
        return sides

    def mend(self) -> Tuple[np.ndarray, np.ndarray]:
        """Mend the rows that break a rule (see the module). Returns per rule the rows left
        breaking it: those where a cell could change, and those whose two cells are given."""
        for how in ("swap", "both", "fewer", "all"):
            for _ in range(_PASSES):
                if not self.breaking().any() or not self._pass(how):
                    break
                if how != "swap":
                    # Rows mended a new way may let others be mended by a single value again.
                    self._pass("swap")
        broken = self.breaking()
        given = np.zeros_like(broken)
        for i, (a, b) in enumerate(self.pairs):
            if broken[i].any():
                given[i] = broken[i] & self.held(self.moving(self.names[a]))
                given[i] &= self.held(self.moving(self.names[b]))
        return broken & ~given, given
