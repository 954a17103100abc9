"""The rules on missing values and pinned numbers together: learned, stored and read back.

Both kinds (:mod:`~vantelo.complex._tessaro.missing_together`,
:mod:`~vantelo.complex._tessaro.pinned_numbers`) are found in one pass over the training frame
beside the rules between categories, from the same coded columns, and taken together so that
no column comes to depend on itself through them (the rules breaking fewest rows of the table
first); they are kept in that order (see :mod:`~vantelo.complex._tessaro.class_keeping`).
"""

from __future__ import annotations

import copy
import logging
from typing import Any, Dict, Hashable, List, Tuple

import pandas as pd

from vantelo.complex._tessaro import class_rules, missing_together, pinned_numbers
from vantelo.complex._tessaro.category_pairs import Coded
from vantelo.complex._tessaro.stored_checks import tree_names
from vantelo.metadata import DataFrameMeta

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")

# The model file's key, the attribute, the module and the log line's words of each kind.
KINDS = (
    ("learned_missing_together", "_missing_together", missing_together, "Missing values"),
    ("learned_pinned_numbers", "_pinned_numbers", pinned_numbers, "Numbers pinned by categories"),
)


def column_groups(synth: Any) -> List[List[Hashable]]:
    """The columns of each group of columns of the table meta (a company's name, suffix and
    country; the parts of an address): one model generates them together."""
    return [
        sorted(tree_names(meta) - {meta.name}, key=str)
        for meta in synth.df_meta.children
        if DataFrameMeta._unfolds(meta)
    ]


def forget(synth: Any) -> None:
    """Give ``synth`` none of these rules."""
    for _, attribute, _, _ in KINDS:
        setattr(synth, attribute, [])


def learn(synth: Any, df_train: pd.DataFrame, coded: Dict[Hashable, Coded]) -> None:
    """Find the rules of both kinds in the training frame and keep them on ``synth``."""
    forget(synth)
    if df_train.columns.duplicated().any() or len(df_train) == 0:
        return
    missing, heads = missing_together.find(df_train, coded)
    pinned = pinned_numbers.find(df_train, coded, heads)
    # What the columns of one group hold together is their model's to keep.
    group = {name: i for i, names in enumerate(column_groups(synth)) for name in names}
    candidates = [
        (rank, rule)
        for rank, rule in _without_repeats(missing, missing_together)
        + _without_repeats(pinned, pinned_numbers)
        if group.get(rule["given"], -1) != group.get(rule["column"], -2)
    ]
    taken = class_rules.acyclic(candidates)
    for _, attribute, module, words in KINDS:
        rules = [rule for rule in taken if set(rule) == set(module.KEYS)]
        setattr(synth, attribute, rules)
        if rules:
            logger.info(
                "%s kept in generated rows: %s",
                words,
                "; ".join(module.describe(rule) for rule in rules),
            )


def _without_repeats(
    candidates: List[Tuple[Any, Dict[str, Any]]], module: Any
) -> List[Tuple[Any, Dict[str, Any]]]:
    """The candidates less those that repeat what a rule sets exactly: where a class of a
    column is set exactly under one given column, it follows that one only (fewest breaking
    rows first, then a categorical given column before a missing one, then the first)."""
    ranked = sorted(
        (((rank[0], rule["given_missing"]) + tuple(rank[1:]), rule) for rank, rule in candidates),
        key=lambda candidate: candidate[0],
    )
    exact: Dict[Any, Dict[str, Any]] = {}
    for _, rule in ranked:
        if class_rules.is_exact(rule):
            exact.setdefault((rule["column"], module.class_key(rule)), rule)
    return [
        (rank, rule)
        for rank, rule in ranked
        if exact.get((rule["column"], module.class_key(rule)), rule) is rule
    ]


def stored(synth: Any) -> Dict[str, Any]:
    """The rules as a model file stores them (plain containers; copies)."""
    return {
        key: copy.deepcopy(list(getattr(synth, attribute, None) or []))
        for key, attribute, _, _ in KINDS
    }


def read(synth: Any, variables: Dict[str, Any], columns: List[Hashable]) -> None:
    """Set the rules of ``synth`` from a model file's ``variables`` (none for a file written
    before they were learned), checked against the table's ``columns``.

    Raises:
        TypeError, ValueError: a stored rule that is malformed, repeated, names a column the
            table lacks, or rules that form a cycle.
    """
    found: List[Tuple[str, Dict[str, Any]]] = []
    for key, attribute, module, _ in KINDS:
        rules = class_rules.read_rules(variables.get(key), key, module, columns)
        found += [(attribute, rule) for rule in rules]
    taken = class_rules.ordered([rule for _, rule in found])
    for _, attribute, _, _ in KINDS:
        setattr(synth, attribute, [])
    order = {id(rule): position for position, rule in enumerate(taken)}
    for attribute, rule in sorted(found, key=lambda item: order[id(item[1])]):
        getattr(synth, attribute).append(rule)


def rules_of(synth: Any) -> List[Tuple[Dict[str, Any], Any]]:
    """Every rule of both kinds with its module, in the order they are kept."""
    found = []
    for _, attribute, module, _ in KINDS:
        found += [(rule, module) for rule in getattr(synth, attribute, None) or []]
    order = {id(rule): i for i, rule in enumerate(class_rules.ordered([r for r, _ in found]))}
    return sorted(found, key=lambda item: order[id(item[0])])
