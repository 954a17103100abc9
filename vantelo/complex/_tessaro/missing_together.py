"""Columns missing together, or missing under a category: found, stored and read back.

A wage and its log are missing in the same rows; the wage is missing exactly when the person is
not in the labour force; an occupation is missing whenever the work class is. Such a rule (see
:mod:`~vantelo.complex._tessaro.class_rules` for its form) has the class "missing" of its
column, under a condition on a categorical column (missing one of its categories) or on
whether another column is missing. Columns of every kind take part, on either side of the
split between the engine and the columns drawn apart, categorical ones read as their
categories.

:func:`find` counts, natively, each column with missing values against each condition: first
the columns read only as missing (numbers, texts drawn apart), pair by pair, where those
missing exactly together form a tie, named after its first column; then every categorical
column against every column with missing values. A tie's other columns take part in no other
rule (they follow the first). A rule keeps the two columns and the given values of its lists
(categories of the table's model, never rows).
"""

from __future__ import annotations

from typing import Any, Dict, Hashable, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo.complex._tessaro import class_rules
from vantelo.complex._tessaro.category_pairs import MIN_EXPECTED_ROWS, Coded
from vantelo.util.joined_groups import JoinedGroups

# The keys of a stored rule.
KEYS = class_rules.CONDITION_KEYS
# One rule at most per pair of columns and given column.
MOST_PER_PAIR = 1


def _missing_columns(df_train: pd.DataFrame) -> Dict[Hashable, np.ndarray]:
    """The columns holding both missing and present cells, with where they are missing."""
    result = {}
    for name in df_train.columns:
        missing = df_train[name].isna().to_numpy()
        if 0 < int(missing.sum()) < len(missing):
            result[name] = missing
    return result


def _ties(
    names: List[Hashable], missing: Dict[Hashable, np.ndarray], order: Dict[Hashable, int]
) -> Tuple[Dict[Hashable, Hashable], List[Tuple[Any, Dict[str, Any]]]]:
    """The first column of each column's tie (columns missing exactly together), and the
    rules between the columns ``names`` read only as missing: the ties, and the rules between
    the first columns of ties (each with its rank)."""
    joined = JoinedGroups(names)
    found = []
    for i, a in enumerate(names):
        condition = class_rules.missing_condition(a, missing[a])
        for b in names[i + 1 :]:
            known = np.ones(len(missing[b]), dtype=bool)
            counts = class_rules.counts_in_class(condition, missing[b], known)
            decided = class_rules.decide(counts)
            if decided is None:
                continue
            rule = class_rules.rule_of(b, condition, decided)
            if class_rules.is_tie(rule):
                joined.join(a, b)  # a tie is led by its first column
            else:
                found.append(((decided[2], order[a], order[b]), rule))
    heads = {name: joined.root(name) for name in names}
    rules: List[Tuple[Any, Dict[str, Any]]] = []
    for name in names:
        if heads[name] != name:
            tie = {
                "column": name,
                "given": heads[name],
                "given_missing": True,
                "inside": [True],
                "outside": [False],
            }
            rules.append(((-1, order[heads[name]], order[name]), tie))
    rules += [
        (rank, rule)
        for rank, rule in found
        if heads[rule["given"]] == rule["given"] and heads[rule["column"]] == rule["column"]
    ]
    return heads, rules


def find(
    df_train: pd.DataFrame, coded: Dict[Hashable, Coded]
) -> Tuple[List[Tuple[Any, Dict[str, Any]]], Dict[Hashable, Hashable]]:
    """The rules of missing values of the training frame (see the module), each with a rank
    (fewest breaking rows first), and per column read only as missing the first column of its
    tie."""
    missing = _missing_columns(df_train)
    order = {name: i for i, name in enumerate(df_train.columns)}
    plain = [name for name in missing if name not in coded]
    heads, rules = _ties(plain, missing, order)
    followers = [name for name in missing if heads.get(name, name) == name]
    for column in coded.values():
        if column.present + int((column.codes == -1).sum()) < MIN_EXPECTED_ROWS:
            continue
        condition = class_rules.category_condition(column)
        for name in followers:
            if name == column.name:
                continue
            counts = class_rules.counts_in_class(
                condition, missing[name], np.ones(len(df_train), dtype=bool)
            )
            decided = class_rules.decide(counts)
            if decided is not None:
                rank = (decided[2], order[column.name], order[name])
                rules.append((rank, class_rules.rule_of(name, condition, decided)))
    return rules, heads


# -- in a frame ----------------------------------------------------------------------------------


def classify(rule: Dict[str, Any], values: pd.Series) -> Tuple[np.ndarray, np.ndarray]:
    """Per cell of the rule's column ``values``: whether its class is known (always) and
    whether it is in the class (missing)."""
    missing = values.isna().to_numpy()
    return np.ones(len(missing), dtype=bool), missing


def class_key(rule: Dict[str, Any]) -> Any:
    """What tells the rule's class from another class of its column."""
    return "missing"


def direct_value(rule: Dict[str, Any]) -> Optional[Tuple[str, Any]]:
    """How a cell is put in the class without a donor row: made missing."""
    return ("missing", None)


def describe(rule: Dict[str, Any]) -> str:
    """The rule for a log line."""
    return class_rules.describe_condition(rule, "missing", "present")


def read_rule(entry: Any, where: str) -> Dict[str, Any]:
    """One stored rule, checked (see :mod:`.class_rules` for its form).

    Raises:
        ValueError: ``entry`` is not such a rule.
    """
    return class_rules.checked_condition(entry, KEYS, "missing-value rules", where)


def names_of(rule: Dict[str, Any]) -> Tuple[Hashable, Hashable]:
    """The rule's given column and its column."""
    return rule["given"], rule["column"]
