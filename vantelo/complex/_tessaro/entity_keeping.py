"""Keeping the rules of entities in the rows a synthesizer generates, imputes or samples.

A generated entity is one entity: the rows that share a generated entity id agree on every
column the table's entities never vary (:mod:`.entity_constants`) and show a value of a counter
(a year, a visit number: :mod:`.entity_counters`) once. Per column of entity ids, taken as
learned (entities of fewer ids first, so that a patient keeps the hospital of its rows):

1. the generated rows are dealt to the generated ids anew (:func:`~.entity_layout.dealt`: the
   ids and how often each repeats stay those drawn), rows that agree on what entities never
   vary going together and, with a counter, each entity taking a row of each counter value;
2. the rows of an entity take the values that entities never vary from one of them, at random
   (all such columns from the same row, so that they agree with each other as that row's do);
3. a row whose counter value its entity still shows twice takes the cells (all but the id and
   what entities never vary) of another generated row of a value the entity lacks, of the same
   values of the counters before it (the same year, for a person's experience), so that its
   cells keep the rules between them. A counter that may not change (a column a target reads,
   a given cell) is kept by swapping rows between entities instead, and a row still left
   repeating it takes an id of its own.

The rules between columns (links, pairs of categories, orders) were kept in every row before;
they are kept again, beside the cells the rules of entities set (held as given cells), in the
rows that changed, so that no rule breaks another. Imputation (:func:`kept_in_imputed`) fills
the cells it imputes with the value the entity shows in the cells given (its commonest), an
imputed counter cell with a value its entity lacks, deals the rows whose ids it fills to those
ids by what they give, and changes no given cell; conditional sampling
(:func:`kept_in_sampled`) holds the columns a rule or expression reads, but deals the rows within
the targets' cells of the columns entities never vary, so that those follow their entity and
still meet the targets.
"""

from __future__ import annotations

import logging
from dataclasses import dataclass, field
from typing import Any, Dict, Hashable, Iterable, List, Optional, Set

import numpy as np
import pandas as pd

from vantelo.complex._tessaro import links, table_rules
from vantelo.complex._tessaro.entity_layout import (
    commonest,
    dealt,
    deduped,
    donors,
    leads,
    ordered_codes,
    swapped,
)
from vantelo.metadata.rules.node import Column
from vantelo.model.models.identifier import IdentifierModel
from vantelo.util.entity_groups import codes_of

__all__ = ["entity_rules", "kept", "kept_in_imputed", "kept_in_sampled"]

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")


@dataclass
class EntityRule:
    """The columns an entity column's entities never vary, and those they never repeat (the
    strongest first), as a frame holds them."""

    entity: Hashable
    constants: List[Hashable] = field(default_factory=list)
    counters: List[Hashable] = field(default_factory=list)


def entity_rules(synth: Any, df: pd.DataFrame) -> List[EntityRule]:
    """The learned rules of entities whose entity column ``df`` holds, with the columns of
    theirs that it holds; none for a frame whose column labels repeat."""
    if not df.columns.is_unique:
        return []
    rules: Dict[Hashable, EntityRule] = {}
    for attribute, part in (("_entity_constants", "constants"), ("_entity_counters", "counters")):
        for stored in getattr(synth, attribute, None) or []:
            entity = stored["entity"]
            if entity not in df.columns:
                continue
            rule = rules.setdefault(entity, EntityRule(entity))
            getattr(rule, part).extend(n for n in stored["columns"] if n in df.columns)
    return [rule for rule in rules.values() if rule.constants or rule.counters]


def _taken(sr: pd.Series, source: np.ndarray) -> pd.Series:
    """``sr`` with each row holding the value of the row ``source`` names, in its dtype."""
    return sr.take(source).set_axis(sr.index)


class _Frame:
    """A frame whose columns the rules of entities replace, the rows where a value changed,
    and the columns the rules between columns must then keep as they are."""

    def __init__(self, df: pd.DataFrame) -> None:
        self.df = df
        self.changed = np.zeros(len(df), dtype=bool)
        self.fixed: Set[Hashable] = set()

    def take(self, name: Hashable, source: np.ndarray, ids: bool = False) -> None:
        """Give every row of the column ``name`` the value of the row ``source`` names. A row
        whose entity id alone moves (``ids``) holds no other cells than before: it is not
        counted as changed."""
        sr = self.df[name]
        codes, _ = codes_of(sr)
        moved = codes[source] != codes
        if moved.any():
            self.df[name] = _taken(sr, source)
            if not ids:
                self.changed |= moved

    def set(self, name: Hashable, sr: pd.Series) -> None:
        """Give the column ``name`` the entity ids of ``sr`` (on the frame's index)."""
        self.df[name] = sr


@dataclass
class _Plan:
    """A rule of entities as one call keeps it: the columns it may not change, and per row a
    number of the group of rows its entities stay within (None: one group)."""

    rule: EntityRule
    held: Set[Hashable]
    strata: Optional[np.ndarray] = None


def _keys(df: pd.DataFrame, rows: np.ndarray, names: Iterable[Hashable]) -> List[np.ndarray]:
    """The codes of ``rows`` in the columns ``names``, in the columns' value order."""
    return [ordered_codes(df[name].iloc[rows]) for name in names]


def _sorted_constants(df: pd.DataFrame, rows: np.ndarray, plan: _Plan) -> List[Hashable]:
    """The constant columns in the order rows are sorted by: those held first (they must
    agree before anything is copied), then those of fewer distinct values."""
    distinct = {
        name: int(df[name].iloc[rows].nunique(dropna=False)) for name in plan.rule.constants
    }
    order = sorted(plan.rule.constants, key=lambda name: distinct[name])
    return [n for n in order if n in plan.held] + [n for n in order if n not in plan.held]


def _dealt_ids(
    frame: _Frame, plan: _Plan, rows: np.ndarray, groups: List[np.ndarray]
) -> np.ndarray:
    """Deal the ``rows`` (positions of present ids), group by group (positions into ``rows``),
    to the ids they hold (see :mod:`.entity_layout`); returns each row's entity code."""
    df = frame.df
    rule = plan.rule
    entity, _ = codes_of(df[rule.entity].iloc[rows], missing_code=False)
    keys = _keys(df, rows, _sorted_constants(df, rows, plan))
    # A counter held as it is can only be kept by the dealing: it leads.
    counters = [n for n in rule.counters if n in plan.held] + rule.counters
    counter = ordered_codes(df[counters[0]].iloc[rows]) if counters else None
    # Counters that may not change, which the dealing can only keep by swapping rows.
    held = [
        codes_of(df[name].iloc[rows], missing_code=False)[0]
        for name in rule.counters
        if name in plan.held
    ]
    assigned = entity.copy()
    for group in groups:
        local, count = codes_of(pd.Series(entity[group]), missing_code=False)
        if len(group) < 2 or count < 2:
            continue
        firsts = np.full(count, -1, dtype=np.int64)
        firsts[local[::-1]] = entity[group][::-1]
        sizes = np.bincount(local, minlength=count)
        placed = dealt(
            sizes,
            None if counter is None else counter[group],
            [key[group] for key in keys],
        )
        if held:
            placed = swapped(placed, [codes[group] for codes in held], np.zeros(len(group)))
        assigned[group] = firsts[placed]
    # The ids move with the rows: the rows an id is dealt take it from the rows that held it.
    source = np.arange(len(df))
    source[rows[np.argsort(assigned, kind="stable")]] = rows[np.argsort(entity, kind="stable")]
    frame.take(rule.entity, source, ids=True)
    return assigned


# A group of rows that entities stay within holds at least this many entities' rows on average.
_MIN_ENTITIES_PER_GROUP = 4


def _strata_of(df: pd.DataFrame, rows: np.ndarray, plan: _Plan) -> Optional[np.ndarray]:
    """Per row of ``rows``, the group its entity stays within: the plan's groups, split by the
    values of the held constant columns (fewest distinct values first) as long as a group
    keeps rows for several entities; None for one group."""
    held = [name for name in _sorted_constants(df, rows, plan) if name in plan.held]
    strata = None if plan.strata is None else plan.strata[rows]
    if not held:
        return strata
    entities = max(int(df[plan.rule.entity].iloc[rows].nunique()), 1)
    least = _MIN_ENTITIES_PER_GROUP * len(rows) / entities
    current = np.zeros(len(rows), dtype=np.int64) if strata is None else strata
    split = False
    for name in held:
        codes, count = codes_of(df[name].iloc[rows])
        combined, found = pd.factorize(current * np.int64(count) + codes)
        if len(rows) / max(len(found), 1) < least:
            break
        current, split = combined.astype(np.int64), True
    return current if split else strata


def _redrawn_within(
    synth: Any, frame: _Frame, entity: Hashable, rows: np.ndarray, strata: np.ndarray
) -> None:
    """Draw the ids of ``entity`` in ``rows`` anew within each group of ``strata``, so that no
    entity spans two groups."""
    model = dict(synth._df_model_shallow.items()).get(entity)
    if not isinstance(model, IdentifierModel) or not model.repeats_ids:
        return
    sr = frame.df[entity]
    for number in np.unique(strata):
        cells = np.zeros(len(sr), dtype=bool)
        cells[rows[strata == number]] = True
        sr = model.drawn_together(sr, cells)
    frame.set(entity, sr)


# The most rows that take an id of their own where a held counter value repeats.
_MOST_SPLIT_ROWS = 1_000


def _split_off(synth: Any, frame: _Frame, plan: _Plan, rows: np.ndarray) -> None:
    """Give each row of ``rows`` whose held counter value (one that may not change) another
    row of its entity shows as well an id of its own."""
    rule = plan.rule
    model = dict(synth._df_model_shallow.items()).get(rule.entity)
    if not isinstance(model, IdentifierModel):
        return
    entity, _ = codes_of(frame.df[rule.entity].iloc[rows], missing_code=False)
    repeat = np.zeros(len(rows), dtype=bool)
    for name in rule.counters:
        if name in plan.held:
            codes, count = codes_of(frame.df[name].iloc[rows], missing_code=False)
            keys = np.where(codes >= 0, entity * np.int64(count) + codes, -1 - np.arange(len(rows)))
            repeat |= pd.Series(keys).duplicated().to_numpy()
    if not repeat.any() or repeat.sum() > _MOST_SPLIT_ROWS:
        return
    sr = frame.df[rule.entity]
    for row in rows[repeat]:
        cells = np.zeros(len(sr), dtype=bool)
        cells[row] = True
        sr = model.drawn_together(sr, cells)
    frame.set(rule.entity, sr)


def _dealt(synth: Any, frame: _Frame, plan: _Plan, rows: np.ndarray) -> np.ndarray:
    """Deal ``rows`` (positions of present ids) to their ids, within the groups the plan
    keeps (ids drawn anew in each); a row whose held counter value its entity shows twice
    still takes an id of its own. Returns each row's entity code."""
    strata = _strata_of(frame.df, rows, plan)
    if strata is None:
        groups = [np.arange(len(rows))]
    else:
        _redrawn_within(synth, frame, plan.rule.entity, rows, strata)
        groups = [np.flatnonzero(strata == number) for number in np.unique(strata)]
    _dealt_ids(frame, plan, rows, groups)
    _split_off(synth, frame, plan, rows)
    return codes_of(frame.df[plan.rule.entity].iloc[rows], missing_code=False)[0]


def _copied_constants(
    frame: _Frame, rows: np.ndarray, entity: np.ndarray, names: List[Hashable]
) -> None:
    """Give the ``rows`` of each entity the values of ``names`` of one of its rows."""
    if not names:
        return
    lead = leads(entity, int(entity.max()) + 1)
    source = np.arange(len(frame.df))
    source[rows] = rows[lead[entity]]
    for name in names:
        frame.take(name, source)


def _counter_codes(sr: pd.Series) -> tuple:
    codes, count = codes_of(sr, missing_code=False)
    weights = np.bincount(codes[codes >= 0], minlength=count).astype(np.float64)
    return codes, weights


def _distinct_counters(
    frame: _Frame,
    rows: np.ndarray,
    entity: np.ndarray,
    names: List[Hashable],
    free: Dict[Hashable, np.ndarray],
) -> None:
    """Give the free cells of ``names`` (a boolean array over ``rows`` per name) whose value
    their entity shows elsewhere a value it lacks (see :func:`deduped`)."""
    for name in names:
        sr = frame.df[name]
        codes, weights = _counter_codes(sr.iloc[rows])
        new = deduped(entity, codes, free[name], weights)
        moved = np.flatnonzero(new != codes)
        if len(moved):
            present = codes >= 0
            holder = np.full(len(weights), -1, dtype=np.int64)
            holder[codes[present][::-1]] = rows[present][::-1]  # a row of each value
            source = np.arange(len(frame.df))
            source[rows[moved]] = holder[new[moved]]
            frame.take(name, source)
        present = new >= 0
        keys = entity[present] * np.int64(len(weights)) + new[present]
        left = int(pd.Series(keys).duplicated().sum())
        if left:
            logger.debug("Column %r keeps %d repeats within entities", name, left)


def _combined(df: pd.DataFrame, rows: np.ndarray, names: List[Hashable]) -> np.ndarray:
    """One code per combination of the values of ``names`` in ``rows`` (0 without names)."""
    combined = np.zeros(len(rows), dtype=np.int64)
    for name in names:
        codes, count = codes_of(df[name].iloc[rows])
        combined = pd.factorize(combined * np.int64(count) + codes)[0].astype(np.int64)
    return combined


def _distinct_rows(frame: _Frame, rows: np.ndarray, entity: np.ndarray, plan: _Plan) -> None:
    """Give a generated row whose counter value its entity shows elsewhere the cells of another
    generated row (all but the entity's id, what it never varies and the columns held): a row
    of a value the entity lacks, of the same values of the counters before it and of the
    columns held (the same year, for the experience of a person), so that the row's cells
    keep the rules between them."""
    rule = plan.rule
    df = frame.df
    held = [name for name in plan.held if name in df.columns and name != rule.entity]
    skipped = {rule.entity, *rule.constants, *plan.held}
    copied = [name for name in df.columns if name not in skipped]
    counters = [name for name in rule.counters if name not in plan.held]
    for position, name in enumerate(counters):
        for anchors in dict.fromkeys((tuple(held + counters[:position]), tuple(held), ())):
            codes, _ = codes_of(frame.df[name].iloc[rows], missing_code=False)
            chosen = donors(entity, codes, _combined(frame.df, rows, list(anchors)))
            moved = np.flatnonzero(chosen >= 0)
            if len(moved):
                source = np.arange(len(frame.df))
                source[rows[moved]] = rows[chosen[moved]]
                for other in copied:
                    frame.take(other, source)
        codes, _ = codes_of(frame.df[name].iloc[rows], missing_code=False)
        present = codes >= 0
        keys = entity[present] * np.int64(int(codes.max()) + 1) + codes[present]
        left = int(pd.Series(keys).duplicated().sum())
        if left:
            logger.debug("Column %r keeps %d repeats within generated entities", name, left)


def _same_cells(old: pd.Series, new: pd.Series) -> np.ndarray:
    """Per position, whether two series of one length hold the same value (missing alike)."""
    both_missing = old.isna().to_numpy() & new.isna().to_numpy()
    return both_missing | (old.to_numpy(dtype=object) == new.to_numpy(dtype=object))


def _missing_like(sr: pd.Series) -> pd.Series:
    return sr.where(np.zeros(len(sr), dtype=bool))


def _written(sr: pd.Series, rows: np.ndarray, values: pd.Series) -> pd.Series:
    """``sr`` with ``values`` written at the positions ``rows``, in its dtype where they fit."""
    out = sr.copy()
    try:
        out.iloc[rows] = values.astype(sr.dtype).array
    except (TypeError, ValueError):
        out = sr.astype(object)
        out.iloc[rows] = values.to_numpy(dtype=object)
    return out


def _rules_kept_beside(
    synth: Any, result: pd.DataFrame, given: pd.DataFrame, produce_nans: bool
) -> pd.DataFrame:
    """``result`` with the rules between columns kept beside the cells ``given`` gives."""
    result = links.kept_beside_given(synth, result, given, produce_nans)
    return table_rules.kept_beside_given(synth, result, given, produce_nans)


def _remended(synth: Any, frame: _Frame, produce_nans: bool, held: Set[Hashable]) -> pd.DataFrame:
    """The frame with the rules between columns kept again in its changed rows, beside the
    columns the rules of entities set and those held (see the module)."""
    df = frame.df
    rows = np.flatnonzero(frame.changed)
    if not len(rows):
        return df
    fixed = frame.fixed | held
    before = df.iloc[rows].copy()
    given = before.copy()
    for name in given.columns:
        if name not in fixed:
            given[name] = _missing_like(given[name])
    after = _rules_kept_beside(synth, before.copy(), given, produce_nans)
    for name in df.columns:
        if name in fixed or name not in after.columns:
            continue
        if not _same_cells(before[name], after[name]).all():
            df[name] = _written(df[name], rows, after[name])
    return df


def _kept(synth: Any, df: pd.DataFrame, produce_nans: bool, plans: List[_Plan]) -> pd.DataFrame:
    frame = _Frame(df)
    held: Set[Hashable] = set()
    for plan in plans:
        rule = plan.rule
        held |= plan.held
        frame.fixed |= {rule.entity, *rule.constants, *rule.counters}
        if rule.entity in plan.held:
            continue
        rows = np.flatnonzero(df[rule.entity].notna().to_numpy())
        if len(rows) < 2:
            continue
        entity = _dealt(synth, frame, plan, rows)
        copied = [name for name in rule.constants if name not in plan.held]
        _copied_constants(frame, rows, entity, copied)
        _distinct_rows(frame, rows, entity, plan)
    return _remended(synth, frame, produce_nans, held)


def kept(synth: Any, df: pd.DataFrame, produce_nans: bool) -> pd.DataFrame:
    """``df`` (generated rows) with the rules of entities kept (see the module); changed
    columns are replaced by new series in their dtype; ``df`` itself is returned."""
    rules = entity_rules(synth, df)
    if not rules or len(df) < 2:
        return df
    return _kept(synth, df, produce_nans, [_Plan(rule, set()) for rule in rules])


def _merged(sr: pd.Series, rows: np.ndarray, values: pd.Series) -> pd.Series:
    """``sr`` with ``values`` at the positions ``rows`` (an empty selection: ``sr`` itself)."""
    return _written(sr, rows, values) if len(rows) else sr


def kept_in_imputed(
    synth: Any,
    working: pd.DataFrame,
    marked: pd.DataFrame,
    df_encoded: pd.DataFrame,
    produce_nans: bool,
) -> pd.DataFrame:
    """``df_encoded`` (the rows of ``working`` being imputed, on their labels, as the synthesizer
    reconstructed them) with the cells that ``marked`` (a boolean frame on the labels and
    columns of ``working``) marks kept in the rules of entities beside the frame's other cells:
    rows whose ids are filled are dealt to those ids, an imputed cell of a column entities never
    vary takes the value its entity shows in the given cells (else that of one of the entity's
    imputed rows), an imputed counter value its entity shows elsewhere one it lacks; then the
    rules between columns are kept in the changed rows beside those cells. Only marked cells
    change; ``df_encoded`` itself is returned."""
    usable = set(df_encoded.columns) & set(marked.columns)
    rules = [
        EntityRule(
            rule.entity,
            [name for name in rule.constants if name in usable],
            [name for name in rule.counters if name in usable],
        )
        for rule in entity_rules(synth, working)
        if rule.entity in usable
    ]
    if not rules or len(df_encoded) == 0 or not working.index.is_unique:
        return df_encoded
    positions = working.index.get_indexer(df_encoded.index)
    if (positions < 0).any():
        return df_encoded
    names = list(
        dict.fromkeys(n for rule in rules for n in (rule.entity, *rule.constants, *rule.counters))
    )
    free: Dict[Hashable, np.ndarray] = {}
    columns: Dict[Hashable, pd.Series] = {}
    for name in names:
        cells = np.zeros(len(working), dtype=bool)
        cells[positions] = marked[name].reindex(working.index).to_numpy(dtype=bool)[positions]
        free[name] = cells
        chosen = np.flatnonzero(cells[positions])
        columns[name] = _merged(
            working[name], positions[chosen], df_encoded[name].iloc[chosen]
        ).reset_index(drop=True)
    frame = _Frame(pd.DataFrame(columns))
    for rule in rules:
        if rule.entity not in free:
            continue
        filled = np.flatnonzero(free[rule.entity] & frame.df[rule.entity].notna().to_numpy())
        if len(filled) > 1:
            # The given cells of what entities never vary stay: rows that agree on them go
            # to the same ids.
            _dealt(synth, frame, _Plan(rule, {*rule.constants, *rule.counters}), filled)
        rows = np.flatnonzero(frame.df[rule.entity].notna().to_numpy())
        if len(rows) < 2:
            continue
        entity, count = codes_of(frame.df[rule.entity].iloc[rows], missing_code=False)
        lead = leads(entity, count)
        for name in rule.constants:
            if name not in free or not free[name][rows].any():
                continue
            cells = free[name][rows]
            codes, _ = codes_of(frame.df[name].iloc[rows])
            best = commonest(entity, codes, ~cells, count)
            chosen = np.where(best >= 0, best, lead)
            source = np.arange(len(frame.df))
            source[rows[cells]] = rows[chosen[entity[cells]]]
            frame.take(name, source)
        counters = [name for name in rule.counters if name in free]
        _distinct_counters(frame, rows, entity, counters, {n: free[n][rows] for n in counters})
    for name in names:
        cells = np.flatnonzero(free[name][positions])
        if len(cells):
            values = frame.df[name].iloc[positions[cells]]
            same = _same_cells(df_encoded[name].iloc[cells], values)
            if not same.all():
                df_encoded[name] = _written(df_encoded[name], cells[~same], values[~same])
    changed = frame.changed[positions]
    if not changed.any():
        return df_encoded
    fixed = frame.df.iloc[positions[changed]].set_axis(df_encoded.index[changed])
    return _remended_imputed(synth, working, marked, df_encoded, changed, fixed, produce_nans)


def _remended_imputed(
    synth: Any,
    working: pd.DataFrame,
    marked: pd.DataFrame,
    df_encoded: pd.DataFrame,
    changed: np.ndarray,
    fixed: pd.DataFrame,
    produce_nans: bool,
) -> pd.DataFrame:
    """``df_encoded`` with the rules between columns kept again in its ``changed`` rows,
    beside the cells given in ``working`` and the columns of ``fixed`` (their values in those
    rows, given or set by the rules of entities)."""
    rows = np.flatnonzero(changed)
    labels = df_encoded.index[rows]
    before = df_encoded.iloc[rows].copy()
    given = working.loc[labels, [c for c in df_encoded.columns if c in working.columns]].copy()
    for name in given.columns:
        if name in fixed.columns:
            given[name] = fixed[name]
        elif name in marked.columns:
            cells = marked.loc[labels, name].to_numpy(dtype=bool)
            if cells.any():
                given[name] = given[name].where(~cells)
    after = _rules_kept_beside(synth, before.copy(), given, produce_nans)
    for name in df_encoded.columns:
        if name in fixed.columns or name not in after.columns or name not in marked.columns:
            continue
        cells = marked.loc[labels, name].to_numpy(dtype=bool)
        write = np.flatnonzero(~_same_cells(before[name], after[name]) & cells)
        if len(write):
            df_encoded[name] = _written(df_encoded[name], rows[write], after[name].iloc[write])
    return df_encoded


def _strata(df: pd.DataFrame, joint_rules: List[Any], constants: List[Hashable]) -> Optional[tuple]:
    """Per row, a number of the targets' cell of the columns entities never vary that the row
    meets (-1 none), and those columns; None when no target names only such columns."""
    constant = set(constants)
    tags, targeted = [], set()
    for joint in joint_rules:
        found = []
        for part in getattr(joint, "arguments", None) or []:
            names = {leaf.column_name for leaf in part.get_children() if isinstance(leaf, Column)}
            if names and names <= constant:
                found.append(id(part))
                targeted |= names
        tags.append(tuple(found))
    if not targeted:
        return None
    strata = np.full(len(df), -1, dtype=np.int64)
    numbers: Dict[tuple, int] = {}
    for joint, tag in zip(joint_rules, tags, strict=True):
        rows = df.index.get_indexer(joint.filter(df).index)
        rows = rows[(rows >= 0) & (strata[np.maximum(rows, 0)] < 0)]
        strata[rows] = numbers.setdefault(tag, len(numbers))
    return strata, targeted


def kept_in_sampled(
    synth: Any,
    df: pd.DataFrame,
    produce_nans: bool,
    joint_rules: List[Any],
    left: Iterable[Hashable],
) -> pd.DataFrame:
    """``df`` (the rows a conditional sampling kept, their entity ids drawn anew) with the rules
    of entities kept (see the module): the columns of ``left`` (read or written by a rule or an
    expression) are held, but a column entities never vary that only the targets of
    ``joint_rules`` read follows its entity within the targets' cells. ``df`` itself, or a new
    frame when ids are drawn anew, is returned."""
    rules = entity_rules(synth, df)
    if not rules or len(df) < 2 or not df.index.is_unique:
        return df
    plans = []
    for rule in rules:
        held = set(left)
        found = None if rule.entity in held else _strata(df, joint_rules, rule.constants)
        if found is None:
            plans.append(_Plan(rule, held))
            continue
        strata, targeted = found
        plans.append(_Plan(rule, held - targeted, strata))
    return _kept(synth, df, produce_nans, plans)
