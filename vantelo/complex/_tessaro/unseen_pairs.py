"""Pairs of categories that a table never shows together: found, stored and read back.

Two categorical columns may hold categories that go together so strictly that some of their
pairs never occur although the columns' shares would give them many rows (a husband who is a
woman; a category always seen with one partner). :func:`unseen_rule` decides from the rows of
each pair of categories (counted natively, see :mod:`vantelo.complex._tessaro.category_pairs`),
against the rows expected if the columns were unrelated (the product of the two categories'
rows over the rows where both columns are present):

- a pair of categories is never to be generated when at least 20 rows are expected and the
  table shows it in at most 0.5% of that (0 rows when fewer than 200 are expected): one stray
  row of a large table does not undo the rule, a zero of a few rows by chance is no rule;
- a category of one column is never to come with any but its partner when all but at most
  0.5% of the rows expected with the other categories come with that one partner (at least 20
  expected).

A rule keeps the two columns, the categories of the pairs it forbids (plain values, bounded by
the columns' categories, never rows) and which column a breaking row changes: the column
that the partner follows, else the one of fewer categories.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Hashable, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo.complex._tessaro.category_pairs import (
    MAX_CATEGORIES,
    MIN_EXPECTED_ROWS,
    Coded,
    checked_entry,
    plain_category,
)

# A pair of categories seen in at most this share of the rows expected counts as never seen.
MAX_SEEN_SHARE = 0.005

_KEYS = ("first", "second", "first_categories", "second_categories", "pairs", "changed")

# The most cells that the tables of the pairs a synthesizer's rules forbid hold together (see
# :func:`lookup`): rules beyond them are not learned, and a model file whose rules hold more is
# refused.
MAX_TABLE_CELLS = 2**24


def _partnered(counts: np.ndarray, rows: np.ndarray, other_rows: np.ndarray) -> np.ndarray:
    """Per category of the rows of ``counts``, whether it (almost) always comes with one
    category of the columns (its commonest): a boolean matrix of the pairs it never comes in."""
    total = float(other_rows.sum())
    partner = np.argmax(counts, axis=1)
    line = np.arange(len(counts))
    rest = rows - counts[line, partner]
    expected = rows * (total - other_rows[partner]) / total
    holds = (rows > 0) & (expected >= MIN_EXPECTED_ROWS) & (rest <= MAX_SEEN_SHARE * expected)
    never = np.zeros(counts.shape, dtype=bool)
    never[holds] = other_rows[None, :] > 0
    never[line[holds], partner[holds]] = False
    return never


def unseen_rule(a: Coded, b: Coded, counts: np.ndarray) -> Optional[Dict[str, Any]]:
    """The rule of the pairs of categories of ``a`` and ``b`` that the table (almost) never
    shows (see the module), in its stored form; None when there are none. ``counts``: the
    rows of each pair of categories."""
    rows_a = counts.sum(axis=1).astype(np.float64)
    rows_b = counts.sum(axis=0).astype(np.float64)
    total = float(rows_a.sum())
    if total <= 0:
        return None
    expected = np.outer(rows_a, rows_b) / total
    never = (expected >= MIN_EXPECTED_ROWS) & (counts <= MAX_SEEN_SHARE * expected)
    from_a = _partnered(counts, rows_a, rows_b)
    from_b = _partnered(counts.T, rows_b, rows_a).T
    never |= from_a | from_b
    if not never.any():
        return None
    if from_a.any():
        changed = "second"
    elif from_b.any():
        changed = "first"
    else:
        fewer_a = np.count_nonzero(rows_a) < np.count_nonzero(rows_b)
        changed = "first" if fewer_a else "second"
    first, second = np.nonzero(never)
    used_a, used_b = np.unique(first), np.unique(second)
    return {
        "first": a.name,
        "second": b.name,
        "first_categories": [a.categories[i] for i in used_a],
        "second_categories": [b.categories[j] for j in used_b],
        "pairs": [
            [int(i), int(j)]
            for i, j in zip(
                np.searchsorted(used_a, first), np.searchsorted(used_b, second), strict=True
            )
        ],
        "changed": changed,
    }


def _rule_codes(categories: List[Any], values: pd.Index) -> np.ndarray:
    """The rule's code of each distinct value of a column (0 before them, for a missing
    cell): 1 + the value's position among ``categories``, 0 for a value that is none."""
    position = {category: i + 1 for i, category in enumerate(categories)}
    codes = np.zeros(len(values) + 1, dtype=np.int64)
    codes[1:] = [position.get(value, 0) for value in values]
    return codes


def lookup(
    rule: Dict[str, Any], first: pd.Index, second: pd.Index
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The rule's codes of the distinct values ``first`` and ``second`` of its two columns
    (see :func:`_rule_codes`) and the table of the pairs of codes it forbids, sized by the
    rule's categories (any other value breaks it nowhere)."""
    never = np.zeros(
        (len(rule["first_categories"]) + 1, len(rule["second_categories"]) + 1), dtype=bool
    )
    pairs = np.asarray(rule["pairs"], dtype=np.int64).reshape(-1, 2)
    never[pairs[:, 0] + 1, pairs[:, 1] + 1] = True
    return (
        _rule_codes(rule["first_categories"], first),
        _rule_codes(rule["second_categories"], second),
        never,
    )


def table_cells(rule: Dict[str, Any]) -> int:
    """The cells of the table of forbidden pairs that :func:`lookup` makes for ``rule``."""
    return (len(rule["first_categories"]) + 1) * (len(rule["second_categories"]) + 1)


def _keyed(values: List[Any]) -> set:
    # Plain values of other types are other categories (True is not 1).
    return {(type(value), value) for value in values}


def check_categories(
    rule: Dict[str, Any], where: str, first_own: List[Any], second_own: List[Any]
) -> None:
    """Refuse a read rule whose categories are not those that a fit stores: each one of its
    column model's own (``first_own``, ``second_own``: the plain categories each model draws
    among), and each in a pair it forbids.

    Raises:
        ValueError: naming the rule ``where`` it is stored.
    """
    for categories, own in (
        (rule["first_categories"], first_own),
        (rule["second_categories"], second_own),
    ):
        if len(categories) > len(own) or not _keyed(categories) <= _keyed(own):
            raise ValueError(
                "The stored unseen pairs %s hold categories that are not their column "
                "model's own" % where
            )
    used = np.asarray(rule["pairs"], dtype=np.int64).reshape(-1, 2)
    if len(np.unique(used[:, 0])) != len(rule["first_categories"]) or len(
        np.unique(used[:, 1])
    ) != len(rule["second_categories"]):
        raise ValueError("The stored unseen pairs %s hold a category in no pair" % where)


def forbids(rule: Dict[str, Any]) -> Callable[[Any, Any], bool]:
    """A test of whether the rule forbids a row holding a value of its first column and one
    of its second (plain values, as the rule names them)."""
    first, second = rule["first_categories"], rule["second_categories"]
    pairs = {(first[i], second[j]) for i, j in rule["pairs"]}
    return lambda a, b: (a, b) in pairs


def describe(rule: Dict[str, Any]) -> str:
    """The rule for a log line."""
    return "%r and %r: %d pairs of categories" % (rule["first"], rule["second"], len(rule["pairs"]))


def _checked_categories(values: Any, where: str) -> List[Any]:
    if type(values) is not list or not values:
        raise ValueError("The stored unseen pairs %s have no list of categories" % where)
    if len(values) > MAX_CATEGORIES:
        raise ValueError(
            "The stored unseen pairs %s hold more categories than the %d of a column whose "
            "rules are learned" % (where, MAX_CATEGORIES)
        )
    if any(plain_category(v) is None or type(v) is not type(plain_category(v)) for v in values):
        raise ValueError("The stored unseen pairs %s hold a category of no plain value" % where)
    if not pd.Index(values, dtype=object).is_unique:
        raise ValueError("The stored unseen pairs %s repeat a category" % where)
    return list(values)


def read_rule(entry: Any, where: str) -> Dict[str, Any]:
    """One stored rule, checked (see :func:`unseen_rule` for its form).

    Raises:
        ValueError: ``entry`` is not such a rule.
    """
    entry = checked_entry(entry, _KEYS, "unseen pairs", where)
    first = _checked_categories(entry["first_categories"], where)
    second = _checked_categories(entry["second_categories"], where)
    pairs = entry["pairs"]
    if type(pairs) is not list or not 0 < len(pairs) <= len(first) * len(second):
        raise ValueError("The stored unseen pairs %s have no valid list of pairs" % where)
    seen = set()
    for pair in pairs:
        if (
            type(pair) is not list
            or len(pair) != 2
            or any(type(code) is not int for code in pair)
            or not (0 <= pair[0] < len(first) and 0 <= pair[1] < len(second))
            or tuple(pair) in seen
        ):
            raise ValueError("The stored unseen pairs %s hold an invalid pair" % where)
        seen.add(tuple(pair))
    return {
        "first": entry["first"],
        "second": entry["second"],
        "first_categories": first,
        "second_categories": second,
        "pairs": [list(pair) for pair in pairs],
        "changed": entry["changed"],
    }


def names_of(rule: Dict[str, Any]) -> Tuple[Hashable, Hashable]:
    """The rule's two columns."""
    return rule["first"], rule["second"]
