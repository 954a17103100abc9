"""Links between the columns of a generated table: where they are found and how they are kept.

Functional links between the engine's categorical columns (one column's class always giving
another's), found on the first ``learn`` from one coding of each column and a native scan per
pair that stops at the first class seen with two classes of the other, and stored as
association rules that generation applies. Links of the columns that histograms generate apart
from the engine (more categories than the square root of the rows) with an engine categorical
column or with each other: found on the first ``learn`` too, kept as the table's counts of the
column's values given its partners' values (:class:`ShallowLink`, stored in the model file),
and applied by drawing the column anew from those counts given the generated partners. The log
lines on the columns generated apart from the engine; and the joining of what the engine and
the shallow models generate into the table's columns (a JSON column joined back from its
leaves).
"""

from __future__ import annotations

import logging
from math import sqrt
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo._native.stats import functional_conflicts
from vantelo.complex._tessaro.model_split import generates_new_values
from vantelo.metadata import DataFrameMeta, MetaNotExtractedError
from vantelo.metadata.rules import Association
from vantelo.model import DiscreteModel
from vantelo.model.models import (
    AddressModel,
    BankModel,
    Enumeration,
    FormattedStringModel,
    PersonModel,
)
from vantelo.util.typecheck import check_arg

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")

# Functional links between deep categorical columns that learning binds by default: a column
# that determines another (city -> state, a label -> its code) is only taken for one when its
# categories are each seen often enough that the link is no accident of a small table.
_MIN_ROWS_PER_DETERMINING_CATEGORY = 10
_MAX_LINKED_COLUMNS = 4
_MAX_LINK_CELLS = 1_000_000


def dense_codes(values: np.ndarray) -> Tuple[np.ndarray, int]:
    """Codes of a column's classes in [0, size) as a C-contiguous int64 array, and ``size``.

    Integer codes of a narrow range are shifted to start at 0 (one pass, no sort); others are
    numbered by their sorted distinct values.
    """
    values = np.ascontiguousarray(values, dtype=np.int64)
    if len(values) == 0:
        return values, 0
    low, high = int(values.min()), int(values.max())
    if high - low < max(2 * len(values), 1024):
        return values - low, high - low + 1
    _, inverse = np.unique(values, return_inverse=True)
    codes = np.ascontiguousarray(inverse.reshape(-1), dtype=np.int64)
    return codes, int(codes.max()) + 1


def num_classes(codes: np.ndarray, size: int) -> int:
    """The number of distinct codes in ``codes`` (codes in [0, size), negatives left out)."""
    present = codes[codes >= 0] if len(codes) and int(codes.min()) < 0 else codes
    return int(np.count_nonzero(np.bincount(present, minlength=size)))


def determines(codes_a: np.ndarray, codes_b: np.ndarray, size_a: int) -> bool:
    """Whether every class of ``codes_a`` (codes in [0, ``size_a``)) occurs with exactly one
    class of ``codes_b``, over the rows where neither code is negative; the scan stops at the
    first class that does not."""
    return len(functional_conflicts(codes_a, codes_b, size_a, 0)) == 0


def _functional_groups(df_pre: pd.DataFrame, names: List[str]) -> List[List[str]]:
    """Groups of the columns ``names`` of the transformed frame joined by functional links
    (one column's class always giving the other's), in column order; singletons left out.

    A column is only taken to determine another when the rows are at least
    ``_MIN_ROWS_PER_DETERMINING_CATEGORY`` times its classes. Each column is coded once; a
    pair is checked in one scan that stops at the first class seen with two classes of the
    other, and only where the determining column has at least as many classes as the other
    (fewer could not give each of the other's classes).
    """
    num_rows = len(df_pre)
    codes: Dict[str, np.ndarray] = {}
    sizes: Dict[str, int] = {}
    counts: Dict[str, int] = {}
    for name in names:
        codes[name], sizes[name] = dense_codes(df_pre[name].to_numpy(dtype=np.int64))
        counts[name] = num_classes(codes[name], sizes[name])
    parent = {name: name for name in names}

    def root(name: str) -> str:
        while parent[name] != name:
            name = parent[name]
        return name

    for i, a in enumerate(names):
        if counts[a] < 2:
            continue
        for b in names[i + 1 :]:
            if counts[b] < 2 or root(a) == root(b):
                continue
            for x, y in ((a, b), (b, a)):
                if (
                    counts[x] >= counts[y]
                    and num_rows >= _MIN_ROWS_PER_DETERMINING_CATEGORY * counts[x]
                    and determines(codes[x], codes[y], sizes[x])
                ):
                    parent[root(b)] = root(a)
                    break
    groups: Dict[str, List[str]] = {}
    for name in names:
        groups.setdefault(root(name), []).append(name)
    return [group for group in groups.values() if len(group) > 1]


def log_independent_columns(synth: Any) -> None:
    """Say which columns are generated by their own model, apart from the joint engine: those
    drawn independently of the other columns, and those drawn given the columns they are
    linked with (see :func:`find_shallow_links`)."""
    max_categories = sqrt(synth._df_model.num_rows or 0)
    drawn_given = {link.column: link.given for link in getattr(synth, "_shallow_links", ())}
    reasons, linked = [], []
    for name, model in synth._df_model_shallow.items():
        if isinstance(model, Enumeration):
            why = "an enumeration of regular steps"
        elif generates_new_values(model):
            why = "new values generated by %s" % type(model).__name__
        elif isinstance(model, DiscreteModel) and not isinstance(
            model, (PersonModel, AddressModel, BankModel, FormattedStringModel)
        ):
            why = "%d categories, more than the square root of the %d rows (%d)" % (
                len(model.categories),
                synth._df_model.num_rows,
                int(max_categories),
            )
        else:
            why = "modelled by %s" % type(model).__name__
        if name in drawn_given:
            given = ", ".join(repr(partner) for partner in drawn_given[name])
            linked.append("%r (%s; given %s)" % (name, why, given))
        else:
            reasons.append("%r (%s)" % (name, why))
    if reasons:
        logger.info("Generated independently of the other columns: %s", "; ".join(reasons))
    if linked:
        logger.info(
            "Generated apart from the engine, drawn given the columns they are linked with: %s",
            "; ".join(linked),
        )


def find_links(synth: Any, df_train: pd.DataFrame, df_pre: pd.DataFrame) -> List[Association]:
    """Association rules for the groups of deep categorical columns without missing values
    that the table links functionally (each class of one always with the same class of
    another), so that generated rows keep those links exactly. Columns in a rule of the
    table meta, and all columns under differential privacy (the rule's mask is a statistic
    of the table), are left alone."""
    if synth._stennick:
        return []
    from vantelo.common.values import CategoricalValue

    bound = {
        name
        for rule in synth.df_meta.associations
        for name in list(rule.associations) + list(rule.nan_associations)
    }
    names = []
    for value in synth._engine.df_value.values():
        if not isinstance(value, CategoricalValue) or value.name in bound:
            continue
        if value.learn_missing or value.name not in df_pre.columns:
            continue
        if value.name not in synth.df_meta or value.name not in df_train.columns:
            continue
        names.append(value.name)
    rules = []
    for group in _functional_groups(df_pre, names):
        group = group[:_MAX_LINKED_COLUMNS]
        cells = 1
        for name in group:
            cells *= synth._engine.df_value[name].num_categories
        if cells > _MAX_LINK_CELLS:
            continue
        try:
            rule = Association(associations=list(group)).extract(df_train, synth.df_meta)
        except (KeyError, ValueError, TypeError, MetaNotExtractedError) as error:
            logger.debug("Columns %s are not bound: %s", group, error)
            continue
        rules.append(rule)
    if rules:
        logger.info(
            "Columns linked functionally, generated together: %s",
            "; ".join(", ".join(repr(n) for n in rule.associations) for rule in rules),
        )
    return rules


# -- links of the columns generated apart from the engine ---------------------------------------

# A link of a column generated apart may miss on at most this share of the rows that the
# determined column's commonest value leaves (on rows where both are present), so that a stray
# row of a large table does not undo it; the misses are drawn at their share all the same.
_LINK_TOLERANCE = 0.001
# The most columns that a column generated apart is drawn given.
_MAX_GIVEN_COLUMNS = 3
# The counts kept for one such column hold at most this many cells per category involved.
_MAX_CELLS_PER_CATEGORY = 8

# Codes of a column's cells over its categories: -1 missing, this for a value no category is.
_MISSING = -1
_NOT_A_CATEGORY = -2


class ShallowLink:
    """How a column generated apart from the engine is drawn given the columns it is linked
    with: the table's counts of its values per combination of their values.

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
                below 1).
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
        self, given_codes: List[np.ndarray], produce_nans: bool
    ) -> Tuple[np.ndarray, np.ndarray]:
        """Draw the column for the rows whose given values the counts know (numpy's global
        random state): first by all the given columns' values, then, for rows whose
        combination the table never held, by each given column alone, in order.

        Args:
            given_codes: per given column, the codes of the generated values over its
                ``given_categories`` (-1 missing, -2 a value the counts do not name).
            produce_nans: whether the drawn values may be missing.

        Returns:
            The positions of the rows drawn and the codes drawn for them (over
            ``categories``, -1 for a missing value).
        """
        num_rows = len(given_codes[0]) if given_codes else 0
        usable = np.ones(len(self.codes), dtype=bool) if produce_nans else self.codes >= 0
        cell_codes = self.codes[usable]
        weights = self.counts[usable].astype(np.float64)
        pending = np.ones(num_rows, dtype=bool)
        drawn_rows: List[np.ndarray] = []
        drawn_codes: List[np.ndarray] = []
        subsets = [list(range(len(self.given)))]
        if len(self.given) > 1:
            subsets += [[i] for i in range(len(self.given))]
        for subset in subsets:
            if len(cell_codes) == 0 or not pending.any():
                break
            radices = [len(self.given_categories[i]) + 1 for i in subset]
            if float(np.prod(np.asarray(radices, dtype=np.float64))) >= 2.0**62:
                continue
            rows = np.flatnonzero(pending)
            cell_keys = _combined_key([self.given_codes[i][usable] for i in subset], radices)
            row_keys = _combined_key([given_codes[i][rows] for i in subset], radices)
            order = np.argsort(cell_keys, kind="stable")
            keys, starts = np.unique(cell_keys[order], return_index=True)
            cumulative = np.cumsum(weights[order])
            ends = np.append(starts[1:], len(order)) - 1
            before = cumulative[starts] - weights[order][starts]
            totals = cumulative[ends] - before
            group = np.minimum(np.searchsorted(keys, row_keys), len(keys) - 1)
            matched = (keys[group] == row_keys) & (row_keys >= 0)
            group = group[matched]
            targets = before[group] + np.random.random_sample(len(group)) * totals[group]
            cell = np.searchsorted(cumulative, targets, side="right")
            cell = np.clip(cell, starts[group], ends[group])
            drawn_rows.append(rows[matched])
            drawn_codes.append(cell_codes[order][cell])
            pending[rows[matched]] = False
        if not drawn_rows:
            return np.empty(0, dtype=np.int64), np.empty(0, dtype=np.int64)
        return np.concatenate(drawn_rows), np.concatenate(drawn_codes)


def _int_array(values: Any, name: str) -> np.ndarray:
    """A stored list of integers as an int64 array.

    Raises:
        TypeError: ``values`` is not a list of integers (a bool is not one).
    """
    check_arg(name, values, list)
    if any(type(v) is not int for v in values):
        raise TypeError("The stored %s of a link must be integers." % name)
    return np.asarray(values, dtype=np.int64)


def _combined_key(codes: List[np.ndarray], radices: List[int]) -> np.ndarray:
    """One integer per row for the codes of several columns (-1 for missing, each below its
    radix less 1); -1 for a row where a code is below -1 (a value no cell names)."""
    key = np.zeros(len(codes[0]) if codes else 0, dtype=np.int64)
    unknown = np.zeros(len(key), dtype=bool)
    for values, radix in zip(codes, radices, strict=True):
        unknown |= values < _MISSING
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
    positions[positions < 0] = _NOT_A_CATEGORY
    codes = np.full(len(found), _MISSING, dtype=np.int64)
    present = found >= 0
    codes[present] = positions[found[present]]
    return codes


class _Coded:
    """A column of the training frame coded over its model's categories, with the number of
    rows of each code."""

    def __init__(self, codes: np.ndarray, categories: List[Any]) -> None:
        self.codes = codes
        self.categories = categories
        self.size = len(categories)
        self.complete = bool(len(codes) == 0 or int(codes.min()) >= 0)
        present = codes[codes >= 0] if not self.complete else codes
        self.rows_per_code = np.bincount(present, minlength=self.size)


def _coded_columns(models: Any, df_child: pd.DataFrame, drawn_alone: bool) -> Dict[Any, _Coded]:
    """The columns of ``df_child`` that the discrete ``models`` (name, model) draw among
    plain categories, coded; with ``drawn_alone``, only histograms that draw their column
    apart (no values generated anew, no bins, no group of columns)."""
    from vantelo.model.models import Histogram

    coded: Dict[Any, _Coded] = {}
    for name, model in models:
        if not isinstance(model, DiscreteModel) or name not in df_child.columns:
            continue
        if generates_new_values(model) or DataFrameMeta._unfolds(model.meta):
            continue
        if drawn_alone and not (
            isinstance(model, Histogram) and type(model).sample is Histogram.sample
        ):
            continue
        try:
            categories = list(model.categories)
            if any(isinstance(c, pd.Interval) for c in categories[:1]):
                continue
            coded[name] = _Coded(category_codes(df_child[name], categories), categories)
        except (MetaNotExtractedError, TypeError, ValueError, AttributeError) as error:
            logger.debug("Column %r is not linked: %s", name, error)
    return coded


def _near_determines(a: _Coded, b: _Coded) -> bool:
    """Whether each category of ``a`` occurs with one category of ``b`` on the rows where both
    are present, up to ``_LINK_TOLERANCE`` of the rows that the commonest category of ``b``
    leaves; both with two categories or more there, and the rows at least
    ``_MIN_ROWS_PER_DETERMINING_CATEGORY`` times the categories of ``a``."""
    if a.complete and b.complete:
        both = None
        rows_a, rows_b = a.rows_per_code, b.rows_per_code
    else:
        both = (a.codes >= 0) & (b.codes >= 0)
        rows_a = np.bincount(a.codes[both], minlength=a.size)
        rows_b = np.bincount(b.codes[both], minlength=b.size)
    num_rows = int(rows_a.sum())
    classes_a = int(np.count_nonzero(rows_a))
    classes_b = int(np.count_nonzero(rows_b))
    if classes_a < 2 or classes_b < 2:
        return False
    if num_rows < _MIN_ROWS_PER_DETERMINING_CATEGORY * classes_a:
        return False
    limit = int(_LINK_TOLERANCE * (num_rows - int(rows_b.max())))
    # Each miss adds at most one category of b to those that a's categories give.
    if classes_b > classes_a + limit:
        return False
    conflicts = functional_conflicts(a.codes, b.codes, a.size, limit)
    if len(conflicts) == 0:
        return True
    if len(conflicts) > limit:
        return False
    # The misses of the categories of a that occur with several of b: their rows less those
    # of their commonest category of b.
    conflicted = np.zeros(a.size, dtype=bool)
    conflicted[conflicts] = True
    rows = conflicted[np.maximum(a.codes, 0)] & (a.codes >= 0)
    if both is not None:
        rows &= both
    pairs, counts = np.unique(a.codes[rows] * b.size + b.codes[rows], return_counts=True)
    owners = pairs // b.size
    commonest = np.zeros(a.size, dtype=np.int64)
    np.maximum.at(commonest, owners, counts)
    misses = int(counts.sum()) - int(commonest[conflicts].sum())
    return misses <= limit


def _linked(a: _Coded, b: _Coded) -> bool:
    return _near_determines(a, b) or _near_determines(b, a)


def _draw_plan(
    shallow: Dict[Any, _Coded],
    engine_partners: Dict[Any, List[Any]],
    shallow_partners: Dict[Any, List[Any]],
) -> List[Tuple[Any, List[Any]]]:
    """The columns generated apart that are drawn given others, in drawing order, each with
    the columns it is drawn given.

    The columns that links join among themselves are drawn as a tree: its root (the one
    linked with the most engine columns, then the one of most categories, then the first) is
    drawn given its engine partners (or by its histogram when it has none), every other given
    the column it was reached from and its own engine partners.
    """
    position = {name: i for i, name in enumerate(shallow)}
    placed: set = set()
    plan: List[Tuple[Any, List[Any]]] = []
    for start in shallow:
        if start in placed or not (engine_partners[start] or shallow_partners[start]):
            continue
        component, queue = [start], [start]
        seen = {start}
        while queue:
            for partner in shallow_partners[queue.pop(0)]:
                if partner not in seen:
                    seen.add(partner)
                    component.append(partner)
                    queue.append(partner)
        root = min(
            component,
            key=lambda n: (-len(engine_partners[n]), -shallow[n].size, position[n]),
        )
        placed.add(root)
        if engine_partners[root]:
            plan.append((root, engine_partners[root][:_MAX_GIVEN_COLUMNS]))
        queue = [root]
        while queue:
            node = queue.pop(0)
            for partner in sorted(shallow_partners[node], key=position.__getitem__):
                if partner in placed:
                    continue
                placed.add(partner)
                given = [node] + [e for e in engine_partners[partner] if e != node]
                plan.append((partner, given[:_MAX_GIVEN_COLUMNS]))
                queue.append(partner)
    return plan


def _counted_link(column: Any, given: List[Any], coded: Dict[Any, _Coded]) -> Optional[ShallowLink]:
    """The table's counts of ``column`` per combination of the ``given`` columns' values (rows
    holding a value that is no category left out); None when they would hold more cells than
    ``_MAX_CELLS_PER_CATEGORY`` per category involved."""
    parts = [coded[name] for name in given] + [coded[column]]
    keep = np.ones(len(parts[0].codes), dtype=bool)
    for part in parts:
        keep &= part.codes != _NOT_A_CATEGORY
    radices = [part.size + 1 for part in parts]
    if float(np.prod(np.asarray(radices, dtype=np.float64))) >= 2.0**62:
        return None
    keys, counts = np.unique(
        _combined_key([part.codes[keep] for part in parts], radices), return_counts=True
    )
    cell_codes = []
    for radix in reversed(radices):
        cell_codes.append(keys % radix - 1)
        keys = keys // radix
    cell_codes.reverse()
    # Each column names only its categories that the cells hold.
    named_categories, named_codes = [], []
    for part, codes in zip(parts, cell_codes, strict=True):
        used = np.unique(codes[codes >= 0])
        renumbered = np.full(part.size + 1, _MISSING, dtype=np.int64)
        renumbered[used] = np.arange(len(used))
        named_categories.append([part.categories[i] for i in used])
        named_codes.append(np.where(codes >= 0, renumbered[codes], _MISSING))
    involved = sum(len(c) for c in named_categories)
    if len(counts) > _MAX_CELLS_PER_CATEGORY * max(involved, 1):
        logger.debug("Column %r is not drawn given %s: too many combinations", column, given)
        return None
    return ShallowLink(
        column=column,
        given=list(given),
        given_categories=named_categories[:-1],
        categories=named_categories[-1],
        given_codes=named_codes[:-1],
        codes=named_codes[-1],
        counts=counts.astype(np.int64),
    )


def find_shallow_links(synth: Any, df_train: pd.DataFrame) -> List[ShallowLink]:
    """How the columns generated apart from the engine (histograms of many categories) are
    drawn so that their functional links hold: with an engine categorical column or with
    each other (see :func:`_near_determines` for when a link is taken, :func:`_draw_plan` for
    the drawing order). Columns generated anew are never linked; under differential privacy
    nothing is (the counts are statistics of the table).
    """
    if synth._stennick:
        return []
    from vantelo.common.values import CategoricalValue

    df_child = synth._child_form(df_train)
    shallow = _coded_columns(synth._df_model_shallow.items(), df_child, drawn_alone=True)
    if not shallow:
        return []
    engine_names = {
        value.name
        for value in synth._engine.df_value.values()
        if isinstance(value, CategoricalValue)
    }
    deep = [(n, m) for n, m in synth._df_model_deep.items() if n in engine_names]
    engine = _coded_columns(deep, df_child, drawn_alone=False)
    engine_partners: Dict[Any, List[Any]] = {name: [] for name in shallow}
    shallow_partners: Dict[Any, List[Any]] = {name: [] for name in shallow}
    names = list(shallow)
    for i, name in enumerate(names):
        for other, coded in engine.items():
            if _linked(shallow[name], coded):
                engine_partners[name].append(other)
        for other in names[i + 1 :]:
            if _linked(shallow[name], shallow[other]):
                shallow_partners[name].append(other)
                shallow_partners[other].append(name)
    coded_all = {**engine, **shallow}
    found = []
    for column, given in _draw_plan(shallow, engine_partners, shallow_partners):
        link = _counted_link(column, given, coded_all)
        if link is not None:
            found.append(link)
    return found


def shallow_links_to_stored(links: List[ShallowLink]) -> List[Dict[str, Any]]:
    """The links as a model file stores them."""
    return [link.to_dict() for link in links]


def shallow_links_from_stored(stored: Any) -> List[ShallowLink]:
    """The links of a model file; none for a file written before they were stored (None).

    Raises:
        TypeError, KeyError, ValueError: a stored link that is malformed.
    """
    if stored is None:
        return []
    check_arg("shallow_links", stored, list)
    return [ShallowLink.from_dict(entry) for entry in stored]


def with_shallow_links(
    synth: Any, df_deep: pd.DataFrame, df_sampled: pd.DataFrame, produce_nans: bool
) -> pd.DataFrame:
    """``df_sampled`` (the shallow models' draws) with each linked column drawn anew, in the
    learned order, given the generated values of its partners (from the engine's frame
    ``df_deep`` or from columns drawn before it); rows whose partners' values the table never
    held keep their histogram draw. Changed in place and returned."""
    found: List[ShallowLink] = getattr(synth, "_shallow_links", None) or []
    num_rows = len(df_sampled)
    for link in found:
        name = link.column
        if name not in df_sampled.columns or name not in synth._df_model_shallow:
            continue
        given_codes = []
        for partner, categories in zip(link.given, link.given_categories, strict=True):
            if partner in df_sampled.columns:
                values = df_sampled[partner]
            elif partner in df_deep.columns:
                values = df_deep[partner]
            else:
                break
            if len(values) != num_rows:
                break
            given_codes.append(category_codes(values, categories))
        else:
            rows, codes = link.draw(given_codes, produce_nans)
            if len(rows) == 0:
                continue
            values = df_sampled[name].to_numpy(dtype=object, na_value=np.nan).copy()
            drawn = np.empty(len(link.categories) + 1, dtype=object)
            drawn[: len(link.categories)] = link.categories
            drawn[-1] = np.nan
            values[rows] = drawn[codes]
            model = synth._df_model_shallow[name]
            column = pd.Series(values.tolist(), index=df_sampled.index, name=name)
            df_sampled[name] = model.in_column_form(column)
    return df_sampled


def joined(df_deep: pd.DataFrame, df_shallow: pd.DataFrame, columns: Any) -> pd.DataFrame:
    """The frame of ``columns``, in order, from the shallow frame where it holds a column, else
    from the deep frame; both hold the same rows. The columns are taken without copying.

    Raises:
        KeyError: for a name that neither frame holds.
    """
    if not df_deep.index.equals(df_shallow.index):
        df_deep, df_shallow = df_deep.align(df_shallow, join="outer", axis=0)
    shallow = set(df_shallow.columns)
    picked = {}
    for name in columns:
        picked[name] = df_shallow[name] if name in shallow else df_deep[name]
    return pd.DataFrame(picked, index=df_deep.index, columns=list(columns), copy=False)


def with_joined_columns(
    synth: Any, df_deep: pd.DataFrame, df_sampled: pd.DataFrame, columns: Any
) -> pd.DataFrame:
    """``df_sampled`` with the table's joined columns whose leaves were generated one by one
    (a JSON column's leaves, some by the engine, some by the shallow models) joined up."""
    produced = set(df_deep.columns) | set(df_sampled.columns)
    joined = {}
    for name in columns:
        if name in produced or type(name) is not str:
            continue
        meta = synth.df_meta.get(name)
        if meta is None or not DataFrameMeta._unfolds(meta):
            continue
        keys = list(meta.keys())
        if not keys or not all(key in produced for key in keys):
            continue
        parts = pd.DataFrame(
            {key: df_sampled[key] if key in df_sampled.columns else df_deep[key] for key in keys},
            index=df_deep.index,
        )
        meta.revert_df_from_children(parts)
        joined[name] = parts[name]
    if not joined:
        return df_sampled
    return pd.concat([df_sampled, pd.DataFrame(joined, index=df_sampled.index)], axis=1)
