"""The table's counts behind a learned link, as a model file stores them, and draws from them.

A :class:`ShallowLink` holds, for one column and the columns it is drawn given, the table's
counts of each combination of their values (cells over the columns' categories, at most a few
per category: never the table's rows). It checks what a model file gives it, draws the column
given the others' values, draws any one of its columns given the rest (so that a cell left
missing in a row beside given ones is filled with a value the table shows with them), and
tells which rows hold a combination the table never shows. :func:`category_codes` codes a
column's values over a list of categories, as every link reads them.
"""

from __future__ import annotations

from typing import Any, Dict, List, Set, Tuple

import numpy as np
import pandas as pd

from vantelo.util.typecheck import check_arg

# Codes of a column's cells over its categories: -1 missing, this for a value no category is.
MISSING = -1
NOT_A_CATEGORY = -2


class ShallowLink:
    """How a column is drawn given the columns it is linked with: the table's counts of its
    values per combination of their values.

    Attributes:
        column: the drawn column.
        given: the columns it is drawn given (engine columns, or columns drawn before it).
        given_categories: per given column, its values that the counts name.
        categories: the drawn column's values that the counts name.
        given_codes: per given column, per cell, the position of its value in its
            ``given_categories`` (-1 where it is missing).
        codes: per cell, the position of the drawn value in ``categories`` (-1: missing).
        counts: per cell, the rows of the table that hold it (at least 1).
    """

    def __init__(
        self,
        column: Any,
        given: List[Any],
        given_categories: List[List[Any]],
        categories: List[Any],
        given_codes: List[np.ndarray],
        codes: np.ndarray,
        counts: np.ndarray,
    ) -> None:
        self.column = column
        self.given = given
        self.given_categories = given_categories
        self.categories = categories
        self.given_codes = given_codes
        self.codes = codes
        self.counts = counts

    def __repr__(self) -> str:
        return "ShallowLink(column=%r, given=%r, cells=%d)" % (
            self.column,
            self.given,
            len(self.codes),
        )

    @property
    def members(self) -> List[Any]:
        """The given columns, then the drawn column."""
        return list(self.given) + [self.column]

    @property
    def member_categories(self) -> List[List[Any]]:
        """Per member (see :attr:`members`), its values that the counts name."""
        return list(self.given_categories) + [self.categories]

    def to_dict(self) -> Dict[str, Any]:
        """The link as plain lists and scalars, as a model file stores it."""
        return {
            "column": self.column,
            "given": list(self.given),
            "given_categories": [list(c) for c in self.given_categories],
            "categories": list(self.categories),
            "given_codes": [[int(v) for v in codes] for codes in self.given_codes],
            "codes": [int(v) for v in self.codes],
            "counts": [int(v) for v in self.counts],
        }

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> ShallowLink:
        """The link of :meth:`to_dict`.

        Raises:
            TypeError: ``d`` or one of its entries is not of the stored kind.
            KeyError: an entry is missing.
            ValueError: the entries do not fit together (sizes, codes out of range, counts
                below 1, a column named twice).
        """
        check_arg("d", d, dict)
        column = d["column"]
        for key in ("given", "given_categories", "categories", "given_codes", "codes", "counts"):
            check_arg(key, d[key], list)
        given = list(d["given"])
        given_categories = []
        for categories in d["given_categories"]:
            check_arg("given_categories", categories, list)
            given_categories.append(list(categories))
        categories = list(d["categories"])
        codes = _int_array(d["codes"], "codes")
        counts = _int_array(d["counts"], "counts")
        given_codes = [_int_array(c, "given_codes") for c in d["given_codes"]]
        problem = None
        if not given or len(given_categories) != len(given) or len(given_codes) != len(given):
            problem = "one list of categories and of codes per given column"
        elif any(len(c) != len(codes) for c in given_codes) or len(counts) != len(codes):
            problem = "as many codes and counts as cells"
        elif bool((counts < 1).any()):
            problem = "counts of at least 1"
        elif not _distinct_names([column] + given):
            problem = "distinct columns"
        else:
            bounds = [(codes, len(categories))] + list(
                zip(given_codes, [len(c) for c in given_categories], strict=True)
            )
            if any(len(c) and (int(c.min()) < -1 or int(c.max()) >= size) for c, size in bounds):
                problem = "codes within their categories"
        if problem is not None:
            raise ValueError(
                "The stored link of column %.200r is malformed: it needs %s." % (column, problem)
            )
        return cls(column, given, given_categories, categories, given_codes, codes, counts)

    def draw(
        self, given_codes: List[np.ndarray], produce_nans: bool, balanced: bool = False
    ) -> Tuple[np.ndarray, np.ndarray]:
        """Draw the column for the rows whose given values the counts know (numpy's global
        random state): first by all the given columns' values, then, for rows whose
        combination the table never held, by each given column alone, in order.

        Args:
            given_codes: per given column, the codes of the generated values over its
                ``given_categories`` (-1 missing, -2 a value the counts do not name).
            produce_nans: whether the drawn values may be missing.
            balanced: whether the draws by all the given columns are weighted so that the
                drawn values keep the table's shares as far as the rows' given values allow
                (see :func:`_balanced_weights`).

        Returns:
            The positions of the rows drawn and the codes drawn for them (over
            ``categories``, -1 for a missing value).
        """
        known = dict(enumerate(given_codes))
        return self.draw_member(len(self.given), known, produce_nans, balanced)

    def draw_member(
        self,
        member: int,
        known: Dict[int, np.ndarray],
        produce_nans: bool,
        balanced: bool = False,
    ) -> Tuple[np.ndarray, np.ndarray]:
        """Draw member ``member`` (a position in :attr:`members`) given the codes ``known``
        of the other members (member position -> codes over its categories, one per row), as
        :meth:`draw` draws the column: by all of them first, then by each alone (for a given
        column, by the drawn column first)."""
        cells = list(self.given_codes) + [self.codes]
        others = [i for i in range(len(cells)) if i != member]
        num_rows = len(known[others[0]]) if others else 0
        usable = np.ones(len(self.codes), dtype=bool) if produce_nans else cells[member] >= 0
        drawn_codes_of_cells = cells[member][usable]
        weights = self.counts[usable].astype(np.float64)
        sizes = [len(c) for c in self.member_categories]
        pending = np.ones(num_rows, dtype=bool)
        drawn_rows: List[np.ndarray] = []
        drawn_codes: List[np.ndarray] = []
        subsets = [others]
        if len(others) > 1:
            # A given column is drawn first by the drawn column, which every given one is
            # linked or tied with, before the other given columns.
            drawn = len(cells) - 1
            subsets += sorted(([i] for i in others), key=lambda subset: subset[0] != drawn)
        num_codes = sizes[member] + 1
        shares = np.bincount(drawn_codes_of_cells + 1, weights=weights, minlength=num_codes)
        shares /= max(float(shares.sum()), 1.0)
        drawn_so_far = np.zeros(num_codes)
        for subset in subsets:
            if len(drawn_codes_of_cells) == 0 or not pending.any():
                break
            radices = [sizes[i] + 1 for i in subset]
            if float(np.prod(np.asarray(radices, dtype=np.float64))) >= 2.0**62:
                continue
            rows = np.flatnonzero(pending)
            cell_keys = combined_key([cells[i][usable] for i in subset], radices)
            row_keys = combined_key([known[i][rows] for i in subset], radices)
            order = np.argsort(cell_keys, kind="stable")
            keys, starts = np.unique(cell_keys[order], return_index=True)
            group = np.minimum(np.searchsorted(keys, row_keys), len(keys) - 1)
            matched = (keys[group] == row_keys) & (row_keys >= 0)
            group = group[matched]
            cell_weights = weights[order]
            if balanced and len(group):
                # What the rows drawn so far leave short of the table's shares.
                wanted = np.maximum(shares * num_rows - drawn_so_far, 0.0)
                if wanted.sum() > 0:
                    cell_groups = np.repeat(
                        np.arange(len(keys)), np.diff(np.append(starts, len(order)))
                    )
                    cell_weights = _balanced_weights(
                        cell_weights,
                        drawn_codes_of_cells[order] + 1,
                        cell_groups,
                        np.bincount(group, minlength=len(keys)),
                        wanted * (len(group) / wanted.sum()),
                    )
            cumulative = np.cumsum(cell_weights)
            ends = np.append(starts[1:], len(order)) - 1
            before = cumulative[starts] - cell_weights[starts]
            totals = cumulative[ends] - before
            targets = before[group] + np.random.random_sample(len(group)) * totals[group]
            cell = np.searchsorted(cumulative, targets, side="right")
            cell = np.clip(cell, starts[group], ends[group])
            drawn_rows.append(rows[matched])
            drawn_codes.append(drawn_codes_of_cells[order][cell])
            drawn_so_far += np.bincount(drawn_codes[-1] + 1, minlength=num_codes)
            pending[rows[matched]] = False
        if not drawn_rows:
            return np.empty(0, dtype=np.int64), np.empty(0, dtype=np.int64)
        return np.concatenate(drawn_rows), np.concatenate(drawn_codes)

    def breaks(self, codes: List[np.ndarray]) -> np.ndarray:
        """Per row, whether its members' values (``codes``: per member, over its categories)
        are all present and make a combination that the counts do not hold (a value they do
        not name counts as one)."""
        present = np.ones(len(codes[0]) if codes else 0, dtype=bool)
        for values in codes:
            present &= values != MISSING
        cells = list(self.given_codes) + [self.codes]
        complete = np.ones(len(self.codes), dtype=bool)
        for values in cells:
            complete &= values >= 0
        radices = [len(c) + 1 for c in self.member_categories]
        if float(np.prod(np.asarray(radices, dtype=np.float64))) >= 2.0**62:
            return np.zeros(len(present), dtype=bool)
        cell_keys = combined_key([values[complete] for values in cells], radices)
        row_keys = combined_key(codes, radices)
        return present & ~np.isin(row_keys, cell_keys)


# Rounds of the weighting of :func:`_balanced_weights`.
_BALANCING_ROUNDS = 10


def _balanced_weights(
    counts: np.ndarray,
    codes: np.ndarray,
    groups: np.ndarray,
    rows_per_group: np.ndarray,
    target: np.ndarray,
) -> np.ndarray:
    """The cells' ``counts`` times one weight per drawn value (``codes``, from 0), such that
    rows drawing among the cells of their group (``groups``: the cell's group; each group
    drawn ``rows_per_group`` times, in proportion to the weighted counts) draw each value
    about as often as ``target`` (rows per value) asks: iterative proportional fitting, which
    keeps every row among the values the table shows with its given ones."""
    num_codes = len(target)
    factor = np.ones(num_codes)
    weighted = counts.astype(np.float64)
    for _ in range(_BALANCING_ROUNDS):
        weighted = counts * factor[codes]
        totals = np.bincount(groups, weights=weighted, minlength=len(rows_per_group))
        share = weighted / np.maximum(totals[groups], 1e-300)
        expected = np.bincount(codes, weights=share * rows_per_group[groups], minlength=num_codes)
        reachable = expected > 0
        factor[reachable] *= np.maximum(target[reachable], 1e-3) / expected[reachable]
        factor = np.clip(factor, 1e-6, 1e6)
    return counts * factor[codes]


def _distinct_names(names: List[Any]) -> bool:
    try:
        return len(set(names)) == len(names)
    except TypeError:
        return False


def _int_array(values: Any, name: str) -> np.ndarray:
    """A stored list of integers as an int64 array.

    Raises:
        TypeError: ``values`` is not a list of integers (a bool is not one).
    """
    check_arg(name, values, list)
    if any(type(v) is not int for v in values):
        raise TypeError("The stored %s of a link must be integers." % name)
    return np.asarray(values, dtype=np.int64)


def combined_key(codes: List[np.ndarray], radices: List[int]) -> np.ndarray:
    """One integer per row for the codes of several columns (-1 for missing, each below its
    radix less 1); -1 for a row where a code is below -1 (a value no cell names)."""
    key = np.zeros(len(codes[0]) if codes else 0, dtype=np.int64)
    unknown = np.zeros(len(key), dtype=bool)
    for values, radix in zip(codes, radices, strict=True):
        unknown |= values < MISSING
        key = key * radix + (values + 1)
    key[unknown] = -1
    return key


def category_codes(values: pd.Series, categories: List[Any]) -> np.ndarray:
    """The position of each value among ``categories`` (-1 where it is missing, -2 where it is
    no category), matched by equality as a histogram counts them.

    Raises:
        ValueError, TypeError: the categories cannot be looked up (repeated ones, say).
    """
    index = pd.Index(categories, dtype=object, tupleize_cols=False)
    if not index.is_unique:
        raise ValueError("repeated categories")
    # The distinct values are looked up, not every row.
    found, distinct = pd.factorize(values)
    positions = np.asarray(
        index.get_indexer(pd.Index(np.asarray(distinct, dtype=object), dtype=object)),
        dtype=np.int64,
    )
    positions[positions < 0] = NOT_A_CATEGORY
    codes = np.full(len(found), MISSING, dtype=np.int64)
    present = found >= 0
    codes[present] = positions[found[present]]
    return codes


def links_to_stored(links: List[ShallowLink]) -> List[Dict[str, Any]]:
    """The links as a model file stores them."""
    return [link.to_dict() for link in links]


def check_own_lists(entries: List[Any], what: str) -> None:
    """Refuse stored entries (dictionaries of links or rules, ``what`` they are) in which a
    list, or a list in one, is held twice: a writer gives each its own, while a crafted file
    that hands every entry the same long list (a stream names it once) would make reading the
    entries, and what they are rebuilt into, grow with their number times its length.

    Raises:
        ValueError: naming the entry.
    """
    seen: Set[int] = set()
    for position, entry in enumerate(entries):
        if type(entry) is not dict:
            continue
        for value in entry.values():
            if type(value) is not list:
                continue
            held = [value] + [item for item in value if type(item) is list]
            for item in held:
                if id(item) in seen:
                    raise ValueError(
                        "The stored %s #%d share a list with another part of them"
                        % (what, position)
                    )
                seen.add(id(item))


def links_from_stored(stored: Any, key: str) -> List[ShallowLink]:
    """The links stored under ``key`` of a model file; none for a file written before they
    were stored (None).

    Raises:
        TypeError, KeyError, ValueError: a stored link that is malformed, or that shares a
            list with another (see :func:`check_own_lists`).
    """
    if stored is None:
        return []
    check_arg(key, stored, list)
    check_own_lists(stored, key)
    return [ShallowLink.from_dict(entry) for entry in stored]
