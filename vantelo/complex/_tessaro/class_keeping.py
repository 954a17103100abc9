"""Keeping the rules on missing values and pinned numbers in generated and imputed rows.

The rules (:mod:`~vantelo.complex._tessaro.class_kinds`) are kept in their order, so that a
rule's given column is settled before its column follows it. First each tie (columns missing
exactly together) is made whole: a row missing some of its columns has all of them missing,
or all of them taken together from another row where they are present, as many rows missing
as bring the tie to its learned missing share (each at the share of its missing cells in
imputed rows), and columns such as a wage and its log stay a pair. Then, for each rule, a row whose cell is out of the class where its given
value wants it in (or in where the value wants it out):

- swaps the cell with a row breaking the rule the other way (the column's values stay the
  generated ones, only their rows change, so its shares are kept);
- else takes the cell from another row whose cell is of the class wanted, one with the same
  given value first (so that what the column shows with each given value stays);
- else, where the class is missing or a pinned value, is given it.

A cell moves with the columns that generation keeps together with it (its tie, its association
rule, the columns it is drawn given or linked with), and a new value is only taken where every
rule on the columns that move still holds in that row. A row that no value of the column mends
(its cell given, as in imputation, or no value fitting beside the row's other rules, such as
two flags of ranges that the row's number cannot both be in) has its given column take a value
that fits the cell, from another row, else one of the rule's given values; given cells never
change. Rows left breaking a rule are logged with their count. Every pass works on whole
columns.
"""

from __future__ import annotations

import logging
from typing import Any, Dict, Hashable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vantelo.complex._tessaro import class_kinds
from vantelo.complex._tessaro.category_pairs import bound_groups
from vantelo.complex._tessaro.class_rules import IN, OUT, is_tie, sides, values_of_side
from vantelo.complex._tessaro.pair_mending import move_rows
from vantelo.util.joined_groups import JoinedGroups

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")

# Rounds of swaps per rule and partners tried per breaking row and round, rows tried as
# donors per breaking row, passes over the rules.
_SWAP_ROUNDS = 8
_SWAP_TRIES = 8
_COPY_TRIES = 32
_PASSES = 4
# Rows whose donors are looked for together, and the most rows whose cells go round.
_CHUNK = 16_384
_MOST_ROTATED = 2_000
# The most rules named in a log line of the rows left breaking them.
_LOGGED_RULES = 10

Rule = Tuple[Dict[str, Any], Any]


def active_rules(synth: Any, df: pd.DataFrame, produce_nans: bool) -> List[Rule]:
    """The rules whose two columns ``df`` holds, with their modules, in the order they are
    kept; without ``produce_nans`` no rule of missing values."""
    if df.columns.duplicated().any():
        return []
    return [
        (rule, module)
        for rule, module in class_kinds.rules_of(synth)
        if rule["given"] in df.columns
        and rule["column"] in df.columns
        and (produce_nans or module.class_key(rule) != "missing")
    ]


def moving_groups(synth: Any, df: pd.DataFrame, rules: Sequence[Rule]) -> Dict[Hashable, List]:
    """Per column of ``df``, the columns that move with it (itself first): those generation
    keeps together (association rules, columns drawn given others, linked columns, the columns
    of a group such as a company's parts) and ties."""
    groups: List[List[Hashable]] = []
    members: Dict[int, List[Hashable]] = {}
    for name, number in bound_groups(synth).items():
        members.setdefault(number, []).append(name)
    groups += list(members.values())
    groups += [list(link.members) for link in getattr(synth, "_engine_links", None) or []]
    groups += class_kinds.column_groups(synth)
    groups += [[rule["given"], rule["column"]] for rule, _ in rules if is_tie(rule)]
    joined = JoinedGroups()
    for group in groups:
        joined.join_all([name for name in group if name in df.columns])
    known = set(joined.names)
    together: Dict[Hashable, List[Hashable]] = {}
    for name in df.columns:
        if name in known:
            together.setdefault(joined.root(name), []).append(name)
    return {
        name: [name] + [n for n in together[joined.root(name)] if n != name]
        for name in df.columns
        if name in known
    }


def rule_columns(synth: Any, df: pd.DataFrame, produce_nans: bool) -> List[Hashable]:
    """The columns of ``df`` that keeping the rules reads or may change."""
    rules = active_rules(synth, df, produce_nans)
    if not rules:
        return []
    groups = moving_groups(synth, df, rules)
    names: List[Hashable] = []
    for rule, _ in rules:
        for name in (rule["given"], rule["column"]):
            names += groups.get(name, [name])
    return list(dict.fromkeys(names))


def _missing_value(series: pd.Series) -> Any:
    """The missing value that ``series`` holds (or would hold); None where its dtype holds
    none."""
    dtype = series.dtype
    if isinstance(dtype, np.dtype) and dtype.kind in "biu":
        return None
    if isinstance(dtype, pd.CategoricalDtype):
        return np.nan
    missing = series[series.isna()]
    if len(missing):
        return missing.iloc[0]
    if isinstance(dtype, np.dtype):
        if dtype.kind in "mM":
            return pd.NaT
        return np.nan if dtype.kind in "fc" else None
    return pd.NA


def _missing_shares(synth: Any) -> Dict[Hashable, float]:
    """The learned missing share of each column of the table meta that knows it."""
    shares: Dict[Hashable, float] = {}
    stack = list(getattr(synth.df_meta, "children", None) or [])
    while stack:
        meta = stack.pop()
        share = getattr(meta, "nan_freq", None)
        if type(share) is float and 0.0 <= share <= 1.0:
            shares.setdefault(meta.name, share)
        stack.extend(meta.children)
    return shares


class _Mending:
    """The rules' state over the rows of a frame, kept in step with the cells changed."""

    def __init__(
        self,
        df: pd.DataFrame,
        rules: List[Rule],
        groups: Dict[Hashable, List[Hashable]],
        fixed: Optional[Dict[Hashable, np.ndarray]],
        produce_nans: bool,
        missing_shares: Optional[Dict[Hashable, float]] = None,
    ) -> None:
        self.df = df
        self.missing_shares = missing_shares or {}
        self.rules = rules
        self.groups = groups
        self.fixed = fixed or {}
        self.produce_nans = produce_nans
        self.num_rows = len(df)
        self.changes = 0
        self.side: List[np.ndarray] = []
        self.known: List[np.ndarray] = []
        self.inside: List[np.ndarray] = []
        for rule, module in rules:
            self.side.append(sides(rule, df[rule["given"]]))
            known, inside = module.classify(rule, df[rule["column"]])
            self.known.append(known)
            self.inside.append(inside)
        self.ties: Dict[Hashable, List[Hashable]] = {}
        for rule, _ in rules:
            if is_tie(rule):
                self.ties.setdefault(rule["given"], [rule["given"]]).append(rule["column"])
        self._touching: Dict[Tuple[Hashable, ...], List[Tuple[int, bool, bool]]] = {}

    # -- the state ---------------------------------------------------------------------------

    def movers(self, name: Hashable) -> List[Hashable]:
        return self.groups.get(name, [name])

    def held(self, names: Sequence[Hashable]) -> np.ndarray:
        """The rows where a cell of ``names`` is given."""
        held = np.zeros(self.num_rows, dtype=bool)
        for name in names:
            if name in self.fixed:
                held |= self.fixed[name]
        return held

    def broken(self, i: int) -> np.ndarray:
        """The rows breaking rule ``i``."""
        side, known, inside = self.side[i], self.known[i], self.inside[i]
        return known & (((side == IN) & ~inside) | ((side == OUT) & inside))

    def touching(self, movers: Sequence[Hashable]) -> List[Tuple[int, bool, bool]]:
        """The rules reading a column of ``movers``: (rule, its given column moves, its
        column moves)."""
        key = tuple(movers)
        if key not in self._touching:
            names = set(movers)
            self._touching[key] = [
                (i, rule["given"] in names, rule["column"] in names)
                for i, (rule, _) in enumerate(self.rules)
                if rule["given"] in names or rule["column"] in names
            ]
        return self._touching[key]

    def allows(
        self, movers: Sequence[Hashable], rows: np.ndarray, sources: np.ndarray
    ) -> np.ndarray:
        """Whether each row of ``rows`` keeps every rule on ``movers`` once it takes their
        values from the row of ``sources`` (the two broadcast together)."""
        ok = np.ones(np.broadcast_shapes(rows.shape, sources.shape), dtype=bool)
        for i, given_moves, column_moves in self.touching(movers):
            side = self.side[i][sources if given_moves else rows]
            at = sources if column_moves else rows
            known, inside = self.known[i][at], self.inside[i][at]
            ok &= ~(known & (((side == IN) & ~inside) | ((side == OUT) & inside)))
        return ok

    def move(self, movers: Sequence[Hashable], source: np.ndarray) -> None:
        """Each row takes the values of ``movers`` of row ``source[row]``."""
        changes = int((source != np.arange(self.num_rows)).sum())
        if not changes:
            return
        self.changes += changes
        move_rows(self.df, movers, source)
        for i, given_moves, column_moves in self.touching(movers):
            if given_moves:
                self.side[i] = self.side[i][source]
            if column_moves:
                self.known[i] = self.known[i][source]
                self.inside[i] = self.inside[i][source]

    def refresh(self, names: Sequence[Hashable]) -> None:
        """Read the rules on ``names`` again from the frame."""
        names = set(names)
        for i, (rule, module) in enumerate(self.rules):
            if rule["given"] in names:
                self.side[i] = sides(rule, self.df[rule["given"]])
            if rule["column"] in names:
                self.known[i], self.inside[i] = module.classify(rule, self.df[rule["column"]])

    def set_cells(self, name: Hashable, rows: np.ndarray, value: Any, missing: bool) -> None:
        """Give the cells of ``rows`` of column ``name`` ``value`` (or its missing value),
        in the column's dtype; cells that the dtype cannot hold it stay."""
        rows = rows[~self.held([name])[rows]]
        if not len(rows):
            return
        series = self.df[name]
        if missing:
            value = _missing_value(series)
            if value is None and not (series.dtype == object):
                return
        else:
            kind = series.dtype.kind if isinstance(series.dtype, np.dtype) else None
            if kind in ("i", "u") and not float(value).is_integer():
                return
            if kind in ("i", "u"):
                value = int(value)
            elif kind == "f":
                value = float(value)
        column = series.copy()
        try:
            column.iloc[rows] = value
        except (TypeError, ValueError) as error:
            logger.debug("Column %r: a cell could not be set to keep a rule: %s", name, error)
            return
        self.df[name] = column
        self.changes += len(rows)

    # -- donors ------------------------------------------------------------------------------

    def donors(
        self,
        movers: Sequence[Hashable],
        rows: np.ndarray,
        pool: np.ndarray,
        codes: Optional[np.ndarray],
    ) -> np.ndarray:
        """Per row of ``rows``, a row of ``pool`` whose values of ``movers`` it may take
        (every rule on them kept), one of the same code of ``codes`` where given; -1 where
        none of those tried fits."""
        found = np.full(len(rows), -1, dtype=np.int64)
        if not len(rows) or not len(pool):
            return found
        if codes is not None:
            pool = pool[np.argsort(codes[pool], kind="stable")]
            pool_codes = codes[pool]
        for start in range(0, len(rows), _CHUNK):
            part = rows[start : start + _CHUNK]
            draws = np.random.random((len(part), _COPY_TRIES))
            if codes is None:
                tried = pool[(draws * len(pool)).astype(np.int64)]
                usable = np.ones(tried.shape, dtype=bool)
            else:
                first = np.searchsorted(pool_codes, codes[part], side="left")
                width = np.searchsorted(pool_codes, codes[part], side="right") - first
                at = first[:, None] + (draws * width[:, None]).astype(np.int64)
                tried = pool[np.minimum(at, len(pool) - 1)]
                usable = np.broadcast_to((width > 0)[:, None], tried.shape)
            ok = usable & self.allows(movers, part[:, None], tried)
            hit = ok.any(axis=1)
            found[start : start + len(part)][hit] = tried[hit, np.argmax(ok[hit], axis=1)]
        return found

    # -- mending ------------------------------------------------------------------------------

    def mend_ties(self) -> None:
        """Make each tie whole in every row (see the module)."""
        for names in self.ties.values():
            missing = np.stack([self.df[name].isna().to_numpy() for name in names], axis=1)
            count = missing.sum(axis=1)
            rows = np.flatnonzero((count > 0) & (count < len(names)))
            if not len(rows):
                continue
            forced = np.zeros(len(rows), dtype=bool)
            for j, name in enumerate(names):
                if name in self.fixed:
                    forced |= self.fixed[name][rows] & ~missing[rows, j]
            donors = np.flatnonzero(count == 0)
            to_missing = ~forced & self._made_missing(names, rows, count)
            if not len(donors):
                to_missing = ~forced
            if not self.produce_nans:
                to_missing[:] = False
            for j, name in enumerate(names):
                self.set_cells(name, rows[to_missing & ~missing[rows, j]], None, missing=True)
            present = rows[~to_missing]
            if len(present) and len(donors):
                chosen = donors[np.random.randint(0, len(donors), len(present))]
                if not self.fixed:
                    movers = list(dict.fromkeys(n for name in names for n in self.movers(name)))
                    source = np.arange(self.num_rows)
                    source[present] = chosen
                    self.move(movers, source)
                else:
                    for j, name in enumerate(names):
                        need = missing[present, j] & ~self.held([name])[present]
                        source = np.arange(self.num_rows)
                        source[present[need]] = chosen[need]
                        self.move([name], source)
            self.refresh(names)

    def _made_missing(
        self, names: List[Hashable], rows: np.ndarray, count: np.ndarray
    ) -> np.ndarray:
        """Which of the ``rows`` that miss some columns of the tie ``names`` (``count`` per
        row) miss them all: as many as bring the tie to its learned missing share (where the
        rows are generated and the share known), else each at the share of its missing
        cells; rows missing more of the columns first."""
        weight = count[rows] / len(names)
        learned = [self.missing_shares.get(name) for name in names]
        if self.fixed or any(share is None for share in learned):
            return np.random.random(len(rows)) < weight
        wanted = float(np.mean(learned)) * self.num_rows - float((count == len(names)).sum())
        wanted = int(round(min(max(wanted, 0.0), len(rows))))
        keys = np.random.random(len(rows)) ** (1.0 / weight)
        chosen = np.zeros(len(rows), dtype=bool)
        chosen[np.argsort(-keys, kind="stable")[:wanted]] = True
        return chosen

    def mend_rule(self, i: int, swaps_only: bool) -> None:
        """Mend the rows breaking rule ``i`` (see the module); with ``swaps_only`` by swaps
        alone."""
        if not self.broken(i).any():
            return
        rule, module = self.rules[i]
        movers = self.movers(rule["column"])
        carries_given = rule["given"] in movers
        free = ~self.held(movers)
        if not carries_given:
            self._swap(i, movers, free)
        if swaps_only:
            return
        if not carries_given:
            self._rotate(movers, free)
        self._copy(i, movers, free, carries_given)
        direct = module.direct_value(rule)
        if direct is not None:
            rows = np.flatnonzero(self.broken(i) & free & (self.side[i] == IN))
            kind, value = direct
            names = self.ties.get(rule["column"], [rule["column"]])
            if len(rows) and (kind != "missing" or self.produce_nans):
                for name in names if kind == "missing" else names[:1]:
                    self.set_cells(name, rows, value, missing=kind == "missing")
                self.refresh(names)
        self._mend_given_side(i)

    def _swap(self, i: int, movers: List[Hashable], free: np.ndarray) -> None:
        """Swap the cells of rows breaking the rule one way with rows breaking it the other
        way (or, where none do, with rows free under the rule whose cell is of the class
        wanted), where both rows keep every rule on ``movers`` after it."""
        for turn in range(_SWAP_ROUNDS):
            broken = self.broken(i) & free
            wants_in = np.flatnonzero(broken & (self.side[i] == IN))
            wants_out = np.flatnonzero(broken & (self.side[i] == OUT))
            if not len(wants_in) and not len(wants_out):
                return
            takers, partners = (wants_in, wants_out) if turn % 2 == 0 else (wants_out, wants_in)
            if not len(partners):
                wanted = len(takers) and self.side[i][takers[0]] == IN
                partners = np.flatnonzero(
                    free & (self.side[i] == 0) & self.known[i] & (self.inside[i] == wanted)
                )
            if not len(takers) or not len(partners):
                continue
            tried = partners[np.random.randint(0, len(partners), (len(takers), _SWAP_TRIES))]
            ok = self.allows(movers, takers[:, None], tried)
            ok &= self.allows(movers, tried, takers[:, None])
            line = np.flatnonzero(ok.any(axis=1))
            picked = tried[line, np.argmax(ok[line], axis=1)]
            picked, first = np.unique(picked, return_index=True)
            line = line[first]
            if not len(line):
                continue
            source = np.arange(self.num_rows)
            source[takers[line]], source[picked] = picked, takers[line]
            self.move(movers, source)

    def _rotate(self, movers: List[Hashable], free: np.ndarray) -> None:
        """Hand the cells of ``movers`` of the rows breaking a rule on them round among those
        rows, each taking those of another row that keeps every rule in it where one is left
        (rows breaking three rules in a ring, which no swap mends); their values stay."""
        rows = np.zeros(self.num_rows, dtype=bool)
        for j, given_moves, column_moves in self.touching(movers):
            if column_moves and not given_moves:
                rows |= self.broken(j)
        rows = np.flatnonzero(rows & free)
        if len(rows) < 3:
            return
        if len(rows) > _MOST_ROTATED:
            rows = np.sort(np.random.choice(rows, _MOST_ROTATED, replace=False))
        ok = self.allows(movers, rows[:, None], rows[None, :])
        taken = np.full(len(rows), -1, dtype=np.int64)
        used = np.zeros(len(rows), dtype=bool)
        for _ in range(_SWAP_ROUNDS):
            waiting, free_sources = np.flatnonzero(taken < 0), np.flatnonzero(~used)
            if not len(waiting):
                break
            fits = ok[np.ix_(waiting, free_sources)]
            keys = np.where(fits, np.random.random(fits.shape), -1.0)
            best = np.argmax(keys, axis=1)
            hit = keys[np.arange(len(waiting)), best] >= 0
            picked, first = np.unique(free_sources[best[hit]], return_index=True)
            if not len(picked):
                break
            taken[waiting[hit][first]] = picked
            used[picked] = True
        if not (taken >= 0).any():
            return
        left = np.flatnonzero(taken < 0)
        taken[left] = np.random.permutation(np.flatnonzero(~used))
        source = np.arange(self.num_rows)
        source[rows] = rows[taken]
        self.move(movers, source)

    def _copy(self, i: int, movers: List[Hashable], free: np.ndarray, carries_given: bool) -> None:
        rule, _ = self.rules[i]
        broken = self.broken(i) & free
        if not broken.any():
            return
        given = self.df[rule["given"]]
        if rule["given_missing"]:
            codes = given.isna().to_numpy().astype(np.int64)
        else:
            codes = np.asarray(pd.factorize(given, use_na_sentinel=False)[0], dtype=np.int64)
        source = np.arange(self.num_rows)
        for wanted, side in ((True, IN), (False, OUT)):
            rows = np.flatnonzero(broken & (self.side[i] == side))
            pool = np.flatnonzero(self.known[i] & (self.inside[i] == wanted))
            found = self.donors(movers, rows, pool, codes)
            if not carries_given and (found < 0).any():
                left = found < 0
                found[left] = self.donors(movers, rows[left], pool, None)
            source[rows[found >= 0]] = found[found >= 0]
        self.move(movers, source)

    def _mend_given_side(self, i: int) -> None:
        """Rows left breaking the rule (their cell of the rule's column given, or no value of
        it fitting beside the row's other rules): the given column takes a value that fits
        the cell (see the module)."""
        rule, _ = self.rules[i]
        given = rule["given"]
        given_movers = self.movers(given)
        if rule["column"] in given_movers:
            return
        rows = np.flatnonzero(self.broken(i) & ~self.held(given_movers))
        if not len(rows):
            return
        source = np.arange(self.num_rows)
        inside = self.inside[i][rows]
        for wanted, part in ((True, rows[inside]), (False, rows[~inside])):
            pool = np.flatnonzero(self.side[i] != (OUT if wanted else IN))
            found = self.donors(given_movers, part, pool, None)
            source[part[found >= 0]] = found[found >= 0]
        self.move(given_movers, source)
        left = rows[self.broken(i)[rows]]
        for wanted in (True, False):
            part = left[self.inside[i][left] == wanted]
            values = values_of_side(rule, IN if wanted else OUT)
            if not len(part) or not values:
                continue
            if rule["given_missing"]:
                if values == [True] and self.produce_nans:
                    for name in self.ties.get(given, [given]):
                        self.set_cells(name, part, None, missing=True)
                continue
            value = values[np.random.randint(0, len(values))]
            if value is None and not self.produce_nans:
                continue
            self.set_cells(given, part, value, missing=value is None)
        self.refresh(self.ties.get(given, [given]))

    # -- what is left ----------------------------------------------------------------------

    def report(self) -> None:
        """Log the rows left breaking a rule: those whose two cells are given, and the rest."""
        left, given = [], []
        for i, (rule, module) in enumerate(self.rules):
            broken = self.broken(i)
            if not broken.any():
                continue
            both = broken & self.held(self.movers(rule["column"])) & self.held([rule["given"]])
            for rows, found in ((broken & ~both, left), (both, given)):
                if rows.any():
                    found.append((rows, module.describe(rule)))
        for found, what, log in (
            (left, "could not be mended", logger.warning),
            (given, "keep the given cells", logger.info),
        ):
            if not found:
                continue
            rows = np.any(np.stack([r for r, _ in found]), axis=0)
            more = len(found) - _LOGGED_RULES
            log(
                "%d rows break a rule on missing values or pinned numbers and %s: %s%s",
                int(rows.sum()),
                what,
                "; ".join(text for _, text in found[:_LOGGED_RULES]),
                " and %d more rules" % more if more > 0 else "",
            )


def keep(
    synth: Any,
    df: pd.DataFrame,
    fixed: Optional[Dict[Hashable, np.ndarray]] = None,
    produce_nans: bool = True,
) -> pd.DataFrame:
    """``df`` with the rules on missing values and pinned numbers kept in its rows (changed in
    place; changed columns are replaced by new series in their dtype). ``fixed``: per column,
    the rows whose cell is given and stays. Without ``produce_nans`` no cell is made missing."""
    rules = active_rules(synth, df, produce_nans)
    if not rules or len(df) == 0:
        return df
    mending = _Mending(
        df, rules, moving_groups(synth, df, rules), fixed, produce_nans, _missing_shares(synth)
    )
    # Swaps first, over all the rules (a swap for one rule may free a swap for another),
    # then every way.
    for swaps_only in (True, False):
        for _ in range(_PASSES):
            before = mending.changes
            mending.mend_ties()
            for i, (rule, _) in enumerate(rules):
                if not is_tie(rule):
                    mending.mend_rule(i, swaps_only)
            if mending.changes == before:
                break
    mending.report()
    return df
