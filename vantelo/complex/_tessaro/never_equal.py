"""Columns over the same values that a table never shows equal: found, stored and read back.

A flight's origin is never its destination. :func:`unequal_rule` decides from the rows of each
pair of categories of two coded columns (counted natively, see
:mod:`vantelo.complex._tessaro.category_pairs`): the two columns are never to be equal in a
generated row when at least 50 rows hold both, the columns would be equal in at least 20 of
them if their values were paired at random, and the table shows them equal in at most 0.5% of
that (0 rows when fewer than 200 are expected: a stray row of a large table does not undo the
rule). A rule keeps the two columns and which of them a breaking row changes (the one of
fewer categories; the second on a tie); nothing of the table's values.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Hashable, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo.complex._tessaro.category_pairs import MIN_EXPECTED_ROWS, Coded, checked_entry
from vantelo.complex._tessaro.unseen_pairs import MAX_SEEN_SHARE

_MIN_SUPPORT = 50
_KEYS = ("first", "second", "changed")


def _same_values(a: Coded, b: Coded) -> np.ndarray:
    """The matrix of the pairs of categories of ``a`` and ``b`` that are the same value."""
    return a.value_ids[:, None] == b.value_ids[None, :]


def unequal_rule(a: Coded, b: Coded, counts: np.ndarray) -> Optional[Dict[str, Any]]:
    """The rule that ``a`` and ``b`` are never equal (see the module) in its stored form, or
    None. ``counts``: the rows of each pair of categories."""
    total = float(counts.sum())
    if total < _MIN_SUPPORT or not np.isin(a.value_ids, b.value_ids).any():
        return None
    same = _same_values(a, b)
    if not same.any():
        return None
    rows_a = counts.sum(axis=1).astype(np.float64)
    rows_b = counts.sum(axis=0).astype(np.float64)
    expected = float((np.outer(rows_a, rows_b)[same]).sum()) / total
    seen = float(counts[same].sum())
    if expected < MIN_EXPECTED_ROWS or seen > MAX_SEEN_SHARE * expected:
        return None
    fewer_a = np.count_nonzero(rows_a) < np.count_nonzero(rows_b)
    return {"first": a.name, "second": b.name, "changed": "first" if fewer_a else "second"}


def lookup(
    rule: Dict[str, Any], first: pd.Index, second: pd.Index
) -> Tuple[np.ndarray, np.ndarray, None]:
    """The rule's codes of the distinct values ``first`` and ``second`` of its two columns
    (0 before them, for a missing cell): a value of the first column 1 + its position among
    ``first``, one of the second the code of the same value of the first (0 where the first
    has none); no table, for the rule forbids equal codes."""
    at = first.get_indexer(second)
    return (
        np.arange(len(first) + 1, dtype=np.int64),
        np.concatenate([[0], at + 1]).astype(np.int64),
        None,
    )


def forbids(rule: Dict[str, Any]) -> Callable[[Any, Any], bool]:
    """A test of whether the rule forbids a row holding a value of its first column and one
    of its second: whether they are the same value."""
    return _equal


def _equal(a: Any, b: Any) -> bool:
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


def describe(rule: Dict[str, Any]) -> str:
    """The rule for a log line."""
    return "%r != %r" % (rule["first"], rule["second"])


def read_rule(entry: Any, where: str) -> Dict[str, Any]:
    """One stored rule, checked (see :func:`unequal_rule` for its form).

    Raises:
        ValueError: ``entry`` is not such a rule.
    """
    return checked_entry(entry, _KEYS, "never-equal columns", where)


def names_of(rule: Dict[str, Any]) -> Tuple[Hashable, Hashable]:
    """The rule's two columns."""
    return rule["first"], rule["second"]
