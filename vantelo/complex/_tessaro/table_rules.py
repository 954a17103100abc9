"""The learned rules between a table's columns, together: learned, stored, read and kept.

These kinds of rule are learned on the first ``learn`` (nothing under differential privacy:
they are statistics of the table outside the private training): orders between numeric
columns (:mod:`~vantelo.complex._tessaro.orders`), pairs of categories the table never shows
together (:mod:`~vantelo.complex._tessaro.unseen_pairs`), columns never equal
(:mod:`~vantelo.complex._tessaro.never_equal`), the last two from one native count per pair of
coded columns (:mod:`~vantelo.complex._tessaro.category_pairs`); from the same coded columns
the columns missing together and the numbers pinned by a category
(:mod:`~vantelo.complex._tessaro.class_kinds`); columns that are the sum of others
(:mod:`~vantelo.complex._tessaro.sums`); and, per column of repeating entity ids, the columns
its entities never vary (:mod:`~vantelo.complex._tessaro.entity_constants`) and those that
never repeat within one (:mod:`~vantelo.complex._tessaro.entity_counters`), which
:mod:`~vantelo.complex._tessaro.entity_keeping` keeps. :func:`kept` keeps them all in generated
rows and :func:`kept_beside_given` in imputed rows, given cells unchanged: first the rules
between categories (:mod:`~vantelo.complex._tessaro.pair_mending`), then the missing values and
pinned numbers (:mod:`~vantelo.complex._tessaro.class_keeping`), then the orders
(:mod:`~vantelo.complex._tessaro.order_keeping`), which change numeric columns only (in
generated rows, where a column of an order is also one of a rule between categories, the rows
that keeping the orders made break a rule are mended again with the orders' columns held),
then the sums, whose totals are rebuilt from their parts last. The links between columns stay
kept where generation draws them, and so do the groups of columns with exactly one set in every
row (:mod:`~vantelo.complex._tessaro.one_hot_groups`, found before the engine is built, as the
engine learns each group as one category); this module stores them with the other rules and
keeps them in imputed rows. :func:`forbidding` tells which rules between categories forbid a
row of given values, so that conditional sampling does not seek rows that generation never
gives.
"""

from __future__ import annotations

import copy
import logging
from typing import Any, Callable, Dict, Hashable, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo.complex._tessaro import (
    category_pairs,
    class_keeping,
    class_kinds,
    entity_constants,
    entity_counters,
    link_counts,
    never_equal,
    one_hot_groups,
    order_keeping,
    orders,
    pair_mending,
    sums,
    unseen_pairs,
)
from vantelo.util.entity_groups import EntityGroups

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")

# The most rules named in a log line of the rows left breaking them.
_LOGGED_RULES = 10
# The kinds of rule between categories: the model file's key, the attribute, the module.
_PAIR_KINDS = (
    ("learned_unseen_pairs", "_unseen_pairs", unseen_pairs),
    ("learned_never_equal", "_never_equal", never_equal),
)
# The rules of entities: the model file's key, the attribute.
_ENTITY_KINDS = (
    (entity_constants.KEY, "_entity_constants"),
    (entity_counters.KEY, "_entity_counters"),
)
# About the most rows (whole entities of a longer table) the rules of entities are found from.
_ENTITY_ROWS = 200_000
#: The attributes of a synthesizer that hold the rules of its entities.
ENTITY_ATTRIBUTES = tuple(attribute for _, attribute in _ENTITY_KINDS)

# What a rule of each kind between categories says of the rows it forbids.
_FORBIDDING = {
    "_unseen_pairs": "the table never shows these categories of %r and %r together",
    "_never_equal": "%r and %r are never equal",
}


def forget(synth: Any) -> None:
    """Give ``synth`` no learned rules (a new synthesizer)."""
    synth._learned_orders = []
    synth._learned_sums = []
    for _, attribute, _ in _PAIR_KINDS:
        setattr(synth, attribute, [])
    class_kinds.forget(synth)
    for attribute in ENTITY_ATTRIBUTES:
        setattr(synth, attribute, [])


def _learn_entities(synth: Any, df_train: pd.DataFrame) -> None:
    """The columns each generated entity holds constant and those it never repeats, per column
    of repeating entity ids (of fewer entities first: a hospital before its patients)."""
    entities = entity_constants.entity_columns(synth, df_train)
    entities.sort(key=lambda name: int(df_train[name].nunique()))
    for entity in entities:
        groups = EntityGroups(df_train[entity], most_rows=_ENTITY_ROWS)
        constant = entity_constants.find(groups, df_train, entity)
        counters = entity_counters.find(groups, df_train, entity, constant)
        if constant:
            synth._entity_constants.append({"entity": entity, "columns": constant})
        if counters:
            synth._entity_counters.append({"entity": entity, "columns": counters})
    for what, rules in (
        ("never varied within an entity", synth._entity_constants),
        ("never repeated within an entity", synth._entity_counters),
    ):
        if rules:
            logger.info(
                "Columns %s, kept in generated entities: %s",
                what,
                "; ".join(entity_constants.describe(rule) for rule in rules),
            )


def learn(synth: Any, df_train: pd.DataFrame) -> None:
    """Find the rules of the training frame (see the module) and keep them on ``synth``."""
    forget(synth)
    synth._learned_orders = orders.find_orders(synth, df_train)
    synth._learned_sums = sums.find_sums(synth, df_train)
    if synth._stennick:
        return
    _learn_entities(synth, df_train)
    coded = category_pairs.coded_columns(synth, df_train)
    cells, left_out = 0, []
    for a, b, counts in category_pairs.pair_tables(synth, coded):
        rule = unseen_pairs.unseen_rule(a, b, counts)
        if rule is not None:
            # The tables that keeping the rules takes stay bounded, whatever the table.
            size = unseen_pairs.table_cells(rule)
            if cells + size <= unseen_pairs.MAX_TABLE_CELLS:
                synth._unseen_pairs.append(rule)
                cells += size
            else:
                left_out.append(unseen_pairs.describe(rule))
        rule = never_equal.unequal_rule(a, b, counts)
        if rule is not None:
            synth._never_equal.append(rule)
    for _, attribute, module in _PAIR_KINDS:
        if getattr(synth, attribute):
            logger.info(
                "Rules between categories kept in generated rows: %s",
                "; ".join(module.describe(rule) for rule in getattr(synth, attribute)),
            )
    if left_out:
        logger.info(
            "Rules between categories not kept, beyond the %d cells of tables that the rules "
            "may hold: %s",
            unseen_pairs.MAX_TABLE_CELLS,
            "; ".join(left_out[:_LOGGED_RULES]),
        )
    class_kinds.learn(synth, df_train, coded)


def stored(synth: Any) -> Dict[str, Any]:
    """The learned rules as a model file stores them (plain containers; copies)."""
    result = {"learned_orders": orders.stored(synth)}
    for key, attribute, _ in _PAIR_KINDS:
        result[key] = copy.deepcopy(list(getattr(synth, attribute, None) or []))
    result.update(class_kinds.stored(synth))
    for key, attribute in _ENTITY_KINDS:
        result[key] = copy.deepcopy(list(getattr(synth, attribute, None) or []))
    result["learned_sums"] = sums.stored(synth)
    result["learned_one_hot_groups"] = one_hot_groups.stored(synth)
    return result


def _read_pair_rules(entries: Any, key: str, module: Any, columns: List[Hashable]) -> List[Any]:
    """The stored rules of one kind between categories, checked: each names two columns of the
    table, no pair of columns twice, no more rules than pairs of columns."""
    if entries is None:
        return []
    if type(entries) is not list:
        raise TypeError("The stored %s are no list: %.100s" % (key, type(entries).__name__))
    most = len(columns) * (len(columns) - 1) // 2
    if len(entries) > most:
        raise ValueError(
            "The model file stores %d %s, more than pairs of columns" % (len(entries), key)
        )
    link_counts.check_own_lists(entries, key)
    known, pairs, rules = set(columns), set(), []
    for position, entry in enumerate(entries):
        where = "#%d" % position
        rule = module.read_rule(entry, where)
        first, second = module.names_of(rule)
        if type(first) not in (str, int) or type(second) not in (str, int) or first == second:
            raise ValueError("The stored %s %s have invalid column names" % (key, where))
        if first not in known or second not in known:
            raise ValueError("The stored %s %s name a column the table lacks" % (key, where))
        if frozenset((first, second)) in pairs:
            raise ValueError("The stored %s %s repeat a pair of columns" % (key, where))
        pairs.add(frozenset((first, second)))
        rules.append(rule)
    return rules


def check_read(synth: Any) -> None:
    """Refuse rules between categories read from a model file that its column models could
    not have learned: each names two columns whose models draw among plain categories, a rule
    of pairs only categories of those models that are in its pairs, and the tables of all the
    rules hold at most ``unseen_pairs.MAX_TABLE_CELLS`` cells (a rule padded with made-up
    categories would make keeping it take memory without bound).

    Raises:
        ValueError: naming the rule and what is wrong.
    """
    own = category_pairs.column_categories(synth)
    cells = 0
    for key, attribute, module in _PAIR_KINDS:
        for position, rule in enumerate(getattr(synth, attribute, None) or []):
            where = "#%d" % position
            first, second = module.names_of(rule)
            if first not in own or second not in own:
                raise ValueError(
                    "The stored %s %s name a column whose model draws among no plain "
                    "categories" % (key, where)
                )
            if module is unseen_pairs:
                unseen_pairs.check_categories(rule, where, own[first], own[second])
                cells += unseen_pairs.table_cells(rule)
    if cells > unseen_pairs.MAX_TABLE_CELLS:
        raise ValueError(
            "The stored rules between categories hold tables of %d cells, more than the %d a "
            "fit keeps" % (cells, unseen_pairs.MAX_TABLE_CELLS)
        )


def read(synth: Any, variables: Dict[str, Any]) -> None:
    """Set the learned rules of ``synth`` from a model file's ``variables`` (none for a file
    written before a kind was learned), checked against the table meta's columns. The groups
    of columns with one set in every row are read with the column models they need (see
    :func:`one_hot_groups.read`).

    Raises:
        TypeError, ValueError: a stored rule that is malformed, repeated, names a column the
            table lacks, or more rules than a fit can learn.
    """
    columns = [] if synth.df_meta.columns is None else list(synth.df_meta.columns)
    synth._learned_orders = orders.read(variables.get("learned_orders"), columns)
    synth._learned_sums = sums.read(variables.get("learned_sums"), columns)
    for key, attribute, module in _PAIR_KINDS:
        setattr(synth, attribute, _read_pair_rules(variables.get(key), key, module, columns))
    class_kinds.read(synth, variables, columns)
    for key, attribute in _ENTITY_KINDS:
        setattr(synth, attribute, entity_constants.read_rules(variables.get(key), key, columns))
    constant = {rule["entity"]: set(rule["columns"]) for rule in synth._entity_constants}
    for rule in synth._entity_counters:
        if constant.get(rule["entity"], set()) & set(rule["columns"]):
            raise ValueError(
                "The stored rules of entity %.100r hold a column both constant and never "
                "repeated" % (rule["entity"],)
            )


def forbidding(synth: Any) -> Callable[[Dict[Hashable, Any]], List[str]]:
    """A test of which learned rules between categories forbid a row that holds the values of
    a cell (column -> value): it gives each such rule described for a log line (none where
    the rules allow the row, or name none of its columns)."""
    tests = []
    for _, attribute, module in _PAIR_KINDS:
        for rule in getattr(synth, attribute, None) or []:
            names = module.names_of(rule)
            tests.append((names, module.forbids(rule), _FORBIDDING[attribute] % names))

    def forbidden_by(cell: Dict[Hashable, Any]) -> List[str]:
        found = []
        for (first, second), forbids, described in tests:
            if first in cell and second in cell and forbids(cell[first], cell[second]):
                found.append(described)
        return found

    return forbidden_by


def _groups(synth: Any, df: pd.DataFrame) -> Dict[Hashable, List[Hashable]]:
    """Per column of ``df``, the columns that move with it (itself first)."""
    numbers = category_pairs.bound_groups(synth)
    members: Dict[int, List[Hashable]] = {}
    for name, number in numbers.items():
        if name in df.columns:
            members.setdefault(number, []).append(name)
    return {
        name: [name] + [n for n in members[number] if n != name]
        for name, number in numbers.items()
        if name in df.columns
    }


def _pair_rules(synth: Any, df: pd.DataFrame) -> List[Any]:
    """The rules between categories whose columns ``df`` holds, with their coders."""
    if df.columns.duplicated().any():
        return []
    found = []
    for _, attribute, module in _PAIR_KINDS:
        for rule in getattr(synth, attribute, None) or []:
            if all(name in df.columns for name in module.names_of(rule)):
                found.append((rule, module))
    return found


def _mend(
    synth: Any, df: pd.DataFrame, fixed: Optional[Dict[Hashable, np.ndarray]]
) -> Optional[Tuple[List[Any], pair_mending.Mended]]:
    """Keep the rules between categories in the rows of ``df`` (changed in place); the rules
    and what the mending left, or None where no rule applies."""
    rules = _pair_rules(synth, df)
    if not rules or len(df) == 0:
        return None
    coded = [(rule, module.names_of(rule), module.lookup) for rule, module in rules]
    return rules, pair_mending.mend(df, coded, _groups(synth, df), fixed)


def _report(rules: List[Any], result: pair_mending.Mended, given: bool) -> None:
    """Log the rows ``result`` left breaking ``rules``: at WARNING those a new value could have
    mended, at INFO those whose cells are the caller's (``given``); without given cells, rows
    whose cells could not change are logged at WARNING too."""
    if result.exhausted:
        logger.debug(
            "The mending of the rules between categories spent (a stage's share of) its "
            "budget of %d checks",
            result.budget,
        )
    left_what = (
        "were left where the mending spent its budget of %d checks" % result.budget
        if result.exhausted
        else "could not be mended"
    )
    if given:
        kinds = [
            (result.left, result.left_rows, left_what, logger.warning),
            # Given cells that break a rule are the caller's; rows no new value mends are ours.
            (result.held, result.held_rows, "keep the given cells", logger.info),
        ]
    else:
        kinds = [(result.left + result.held, result.broken_rows, left_what, logger.warning)]
    for counts, rows, what, log in kinds:
        broken = [m.describe(r) for (r, m), n in zip(rules, counts, strict=True) if n]
        if not broken:
            continue
        more = (
            " and %d more rules" % (len(broken) - _LOGGED_RULES)
            if len(broken) > _LOGGED_RULES
            else ""
        )
        log(
            "%d rows break a rule between categories and %s: %s%s",
            rows,
            what,
            "; ".join(broken[:_LOGGED_RULES]),
            more,
        )


def _mended(
    synth: Any, df: pd.DataFrame, fixed: Optional[Dict[Hashable, np.ndarray]]
) -> pd.DataFrame:
    """``df`` with the rules between categories kept in its rows (changed in place), given
    cells ``fixed`` unchanged."""
    found = _mend(synth, df, fixed)
    if found is not None:
        _report(*found, given=True)
    return df


def kept(synth: Any, df: pd.DataFrame, produce_nans: bool = True) -> pd.DataFrame:
    """``df`` (generated rows) with the learned rules kept in its rows; changed columns are
    replaced by new series in their dtype; ``df`` itself is returned. Without
    ``produce_nans`` no cell is made missing."""
    found = _mend(synth, df, None)
    df = class_keeping.keep(synth, df, None, produce_nans)
    df = order_keeping.kept(synth, df)
    if found is not None:
        # Orders change numeric columns, which may hold the categories of a rule too: the rows
        # they made break one are mended again, the columns of every order left as they are.
        ordered = {
            order[side]
            for order in getattr(synth, "_learned_orders", None) or []
            for side in ("larger", "smaller")
        }
        rules = found[0]
        if any(name in ordered for rule, module in rules for name in module.names_of(rule)):
            held = {name: np.ones(len(df), dtype=bool) for name in ordered if name in df}
            found = _mend(synth, df, held)
        if found is not None:
            _report(*found, given=False)
    return sums.kept(synth, df)


def kept_beside_given(
    synth: Any, result: pd.DataFrame, df_given: pd.DataFrame, produce_nans: bool = False
) -> pd.DataFrame:
    """Reconstructed rows ``result`` (on the positions of the rows ``df_given``) whose cells
    that ``df_given`` misses are kept in the learned rules beside the cells it gives; only
    those cells change, and where no value keeps a rule beside the given cells the
    reconstructed one stays. Without ``produce_nans`` no cell is made missing. ``result``
    itself is returned."""
    result = one_hot_groups.kept_beside_given(synth, result, df_given)
    result = _kept_pairs_beside_given(synth, result, df_given, produce_nans)
    result = order_keeping.kept_beside_given(synth, result, df_given)
    return sums.kept_beside_given(synth, result, df_given)


def _kept_pairs_beside_given(
    synth: Any, result: pd.DataFrame, df_given: pd.DataFrame, produce_nans: bool
) -> pd.DataFrame:
    """:func:`kept_beside_given` for the rules between categories and the rules of missing
    values and pinned numbers."""
    rules = _pair_rules(synth, result)
    names: List[Hashable] = []
    if rules:
        names = list(dict.fromkeys(n for r, m in rules for n in m.names_of(r)))
        names += [n for name in names for n in _groups(synth, result).get(name, [])]
    names += class_keeping.rule_columns(synth, result, produce_nans)
    if names and len(result) == len(df_given) and len(result):
        work: Dict[Hashable, pd.Series] = {}
        fixed: Dict[Hashable, np.ndarray] = {}
        for name in dict.fromkeys(names):
            merged = result[name].copy()
            present = np.zeros(len(result), dtype=bool)
            if name in df_given.columns:
                given = pd.Series(df_given[name].to_numpy(), index=result.index)
                present = given.notna().to_numpy()
                try:
                    merged[present] = given[present].astype(merged.dtype)
                except (TypeError, ValueError, OverflowError) as error:
                    logger.debug(
                        "Column %r: the rules between categories are not kept: %s", name, error
                    )
                    return result
            work[name], fixed[name] = merged, present
        frame = pd.DataFrame(work, index=result.index)
        _mended(synth, frame, fixed)
        class_keeping.keep(synth, frame, fixed, produce_nans)
        for name, present in fixed.items():
            if not present.all():
                column = frame[name].copy()
                column[present] = result[name][present]
                result[name] = column
    return result
