"""Finding the links between the columns of a table, on the first ``learn``.

A column *determines* another when each of its values comes with one value of the other on
the rows where both are present, all but a stray row or two (at most 0.1% of the rows that the
other's commonest value leaves), and the table is large enough that this is no accident: were
the two columns unrelated, the table would show it with a chance of about e^-20 at most (see
:func:`near_determines`). The links are found from one coding of each column and a native
scan per pair that stops once more values disagree than the stray rows allow.

- Between the engine's categorical columns (:func:`find_engine_links`): groups of linked
  columns, kept by association rules (columns without missing values) and by the table's
  counts of each linked pair (:class:`~.link_counts.ShallowLink`), with the stray rows left
  out of both.
- For the columns drawn apart from the engine (histograms of many categories,
  :func:`find_shallow_links`): the counts of the column given the engine columns and the
  other columns drawn apart it is linked with, and given the engine column it depends on most
  beside those, when the table shows a clear dependence (see :func:`_strongest_tie`), whatever
  its rows per category.
"""

from __future__ import annotations

import logging
from math import lgamma
from typing import Any, Dict, FrozenSet, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo._native.stats import functional_conflicts
from vantelo.complex._tessaro.link_counts import (
    MISSING,
    NOT_A_CATEGORY,
    ShallowLink,
    category_codes,
    combined_key,
)
from vantelo.complex._tessaro.model_split import generates_new_values
from vantelo.metadata import DataFrameMeta, MetaNotExtractedError
from vantelo.metadata.rules import Association
from vantelo.model import DiscreteModel
from vantelo.util.joined_groups import JoinedGroups

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")

# A link may miss on at most this share of the rows that the determined column's commonest
# value leaves (on rows where both are present), so that a stray row does not undo it.
LINK_TOLERANCE = 0.001
# A link is no accident: unrelated columns would show it with a chance of at most e^-20, and,
# where stray rows are allowed, would miss it in at least this many rows more than allowed.
_MAX_LOG_CHANCE = -20.0
_MIN_EXPECTED_MISSES = 20.0
# A column drawn apart without a link is drawn given the engine column it depends on most
# when two rows of one of its values agree on that column this much more often than chance
# (0: as unrelated columns, 1: always), over enough such pairs of rows.
_MIN_TIE = 0.5
_MIN_EXPECTED_DISAGREEING_PAIRS = 50.0
# Failing that, given the engine column its rows of one value agree on more often than
# unrelated columns would with a chance of e^-20 at most, where drawing both apart would make
# pairs the table never shows: most values seen once, those seen more often mostly agreeing
# (city names of airports, most once, a repeated name often in one state).
# Failing that, given the engine column whose values its rows of one value keep apart (place
# names recurring across states, each once in a state): two rows of one value agree on it in
# at most this share of the pairs of rows that would agree by chance, and unrelated columns
# would agree that seldom with a chance of e^-20 at most; and were both drawn apart, more
# than this share of their pairs would be pairs the table never shows.
_MAX_AVOIDING_SHARE = 0.1
_MIN_UNSEEN_SHARE = 0.01
# Rows of a first look at a pair that stray rows may not explain.
_PROBE_ROWS = 2_000
_MAX_DENSE_PROBE_CELLS = 1 << 16
# The densest table of pair counts built in one step (cells).
_MAX_DENSE_PAIR_CELLS = 1 << 22

_MAX_LINKED_COLUMNS = 4
_MAX_LINK_CELLS = 1_000_000
# The most columns that a column generated apart is drawn given.
_MAX_GIVEN_COLUMNS = 3
# The counts kept for one link hold at most this many cells per category involved.
_MAX_CELLS_PER_CATEGORY = 8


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


class Coded:
    """A column coded over its categories (-1 missing, -2 a value no category is), with the
    number of rows of each code; ``categories`` None for codes without named values."""

    def __init__(self, codes: np.ndarray, size: int, categories: Optional[List[Any]]) -> None:
        self.codes = np.ascontiguousarray(codes, dtype=np.int64)
        self.categories = categories
        self.size = size
        self.complete = bool(len(codes) == 0 or int(self.codes.min()) >= 0)
        present = self.codes[self.codes >= 0] if not self.complete else self.codes
        self.rows_per_code = np.bincount(present, minlength=size)
        self.classes = int(np.count_nonzero(self.rows_per_code))


def _log_chance_of_purity(rows_a: np.ndarray, rows_b: np.ndarray) -> float:
    """The log of the chance that each value of ``a`` (``rows_a``: its rows) comes with one
    value of ``b`` (``rows_b``: its rows) were the two unrelated: the sum over the values of
    ``a`` of the log of the chance that its k rows all draw one value of ``b``."""
    shares = rows_b[rows_b > 0] / float(rows_b.sum())
    sizes, times = np.unique(rows_a[rows_a >= 2], return_counts=True)
    if not len(sizes):
        return 0.0
    log_shares = np.log(shares)
    total = 0.0
    step = max(1, _MAX_DENSE_PAIR_CELLS // max(1, len(shares)))
    for start in range(0, len(sizes), step):
        k = sizes[start : start + step].astype(np.float64)
        terms = k[:, None] * log_shares[None, :]
        top = terms.max(axis=1)
        logs = top + np.log(np.exp(terms - top[:, None]).sum(axis=1))
        total += float((logs * times[start : start + step]).sum())
    return total


def _pair_counts(a: Coded, b: Coded, rows: Optional[np.ndarray]) -> Tuple[np.ndarray, np.ndarray]:
    """The distinct (code of ``a``, code of ``b``) pairs of ``rows`` (None: all) as keys
    ``a * b.size + b`` with their rows."""
    codes_a = a.codes if rows is None else a.codes[rows]
    codes_b = b.codes if rows is None else b.codes[rows]
    keys = codes_a * b.size + codes_b
    cells = a.size * b.size
    if cells <= _MAX_DENSE_PAIR_CELLS and cells <= max(1 << 16, 4 * len(keys)):
        counts = np.bincount(keys, minlength=a.size * b.size)
        found = np.flatnonzero(counts)
        return found, counts[found]
    return np.unique(keys, return_counts=True)


def _both_present(a: Coded, b: Coded) -> Optional[np.ndarray]:
    """Where both columns hold a category (None: in every row)."""
    if a.complete and b.complete:
        return None
    return (a.codes >= 0) & (b.codes >= 0)


def near_determines(a: Coded, b: Coded) -> Optional[np.ndarray]:
    """The stray rows (positions) when each category of ``a`` occurs with one category of
    ``b`` on the rows where both are present, up to ``LINK_TOLERANCE`` of the rows that the
    commonest category of ``b`` leaves, both with two categories or more there, and the link
    no accident (see the module); None when ``a`` does not determine ``b``."""
    both = _both_present(a, b)
    if both is None:
        rows_a, rows_b = a.rows_per_code, b.rows_per_code
    else:
        rows_a = np.bincount(a.codes[both], minlength=a.size)
        rows_b = np.bincount(b.codes[both], minlength=b.size)
    num_rows = int(rows_a.sum())
    classes_a = int(np.count_nonzero(rows_a))
    classes_b = int(np.count_nonzero(rows_b))
    if classes_a < 2 or classes_b < 2:
        return None
    limit = int(LINK_TOLERANCE * (num_rows - int(rows_b.max())))
    # Each miss adds at most one category of b to those that a's categories give.
    if classes_b > classes_a + limit:
        return None
    codes_a = a.codes if both is None else np.where(both, a.codes, MISSING)
    if limit > 0 and num_rows > _PROBE_ROWS:
        # The misses of the first rows are a part of all of them: columns that are far from
        # a link are told apart there, without a scan of every row.
        head_a, head_b = codes_a[:_PROBE_ROWS], b.codes[:_PROBE_ROWS]
        if len(functional_conflicts(head_a, head_b, a.size, limit)) > limit:
            return None
        if _misses(a, b, np.flatnonzero(head_a >= 0)) > limit:
            return None
    conflicts = functional_conflicts(codes_a, b.codes, a.size, limit)
    if len(conflicts) > limit:
        return None
    if _log_chance_of_purity(rows_a, rows_b) > _MAX_LOG_CHANCE:
        return None
    if len(conflicts) == 0:
        return np.empty(0, dtype=np.int64)
    # Unrelated columns would miss in at least (rows - categories of a) x (chance that two
    # rows differ on b) / 2 rows: the misses allowed must be few beside that.
    shares = rows_b / float(num_rows)
    differ = 1.0 - float((shares * shares).sum())
    if (num_rows - classes_a) * differ / 2.0 < _MIN_EXPECTED_MISSES + 2 * limit:
        return None
    # The misses of the categories of a that occur with several of b: their rows less those
    # of their commonest category of b.
    conflicted = np.zeros(a.size, dtype=bool)
    conflicted[conflicts] = True
    rows = np.flatnonzero(conflicted[np.maximum(codes_a, 0)] & (codes_a >= 0))
    pairs, counts = _pair_counts(a, b, rows)
    owners = pairs // b.size
    order = np.lexsort((-counts, owners))
    first = np.ones(len(order), dtype=bool)
    first[1:] = owners[order][1:] != owners[order][:-1]
    commonest = np.full(a.size, -1, dtype=np.int64)
    commonest[owners[order][first]] = pairs[order][first] % b.size
    strays = rows[b.codes[rows] != commonest[a.codes[rows]]]
    if len(strays) > limit:
        return None
    return strays


def _misses(a: Coded, b: Coded, rows: np.ndarray) -> int:
    """The rows among ``rows`` (both present) whose category of ``b`` is not the commonest
    that their category of ``a`` has there."""
    if not len(rows):
        return 0
    keys = a.codes[rows] * b.size + b.codes[rows]
    if a.size * b.size <= _MAX_DENSE_PROBE_CELLS:
        table = np.bincount(keys, minlength=a.size * b.size).reshape(a.size, b.size)
        return int(len(rows) - table.max(axis=1).sum())
    keys, counts = np.unique(keys, return_counts=True)
    owners = keys // b.size
    commonest = np.zeros(a.size, dtype=np.int64)
    np.maximum.at(commonest, owners, counts)
    return int(len(rows) - commonest.sum())


class _Agreement:
    """How often two rows of one category of ``a`` agree on ``b``, on the rows where both are
    present: ``within`` such pairs of rows, ``agreeing`` of them, and ``chance``, the share
    of any two rows that agree on ``b`` (as would the pairs within were the two unrelated);
    and ``unseen``, the share of the pairs that drawing both apart from their shares would
    make and that the table never shows (0 where not counted)."""

    def __init__(self, a: Coded, b: Coded) -> None:
        both = _both_present(a, b)
        rows = None if both is None else np.flatnonzero(both)
        rows_a = a.rows_per_code if rows is None else np.bincount(a.codes[rows], minlength=a.size)
        rows_b = b.rows_per_code if rows is None else np.bincount(b.codes[rows], minlength=b.size)
        num_rows = float(rows_a.sum())
        self.within = self.agreeing = self.chance = self.unseen = 0.0
        # Disjoint pairs of rows within the values (half the rows of each), and how many of
        # them agree on ``b`` on average over the ways of pairing the rows.
        self.disjoint = self.disjoint_agreeing = 0.0
        if num_rows < 2 or np.count_nonzero(rows_b) < 2:
            return
        self.within = float((rows_a * (rows_a - 1.0)).sum()) / 2.0
        self.chance = float((rows_b * (rows_b - 1.0)).sum()) / (num_rows * (num_rows - 1.0))
        # Too few pairs within to tell a tie or an avoidance: the pairs are not counted.
        if (
            self.within * (1.0 - self.chance) < _MIN_EXPECTED_DISAGREEING_PAIRS
            and self.within * self.chance < -_MAX_LOG_CHANCE
        ):
            return
        pairs, counts = _pair_counts(a, b, rows)
        counts = counts.astype(np.float64)
        agreeing = counts * (counts - 1.0) / 2.0
        self.agreeing = float(agreeing.sum())
        owners = pairs // b.size
        per_value = np.bincount(owners, weights=agreeing, minlength=a.size)
        repeated = rows_a >= 2
        halves = (rows_a[repeated] // 2).astype(np.float64)
        within = rows_a[repeated] * (rows_a[repeated] - 1.0) / 2.0
        self.disjoint = float(halves.sum())
        self.disjoint_agreeing = float((halves * per_value[repeated] / within).sum())
        seen = rows_a[pairs // b.size] * (rows_b[pairs % b.size] / num_rows)
        self.unseen = max(0.0, 1.0 - float(seen.sum()) / num_rows)

    def tie(self) -> float:
        """(share of the pairs within that agree - ``chance``) / (1 - ``chance``): 0 as
        unrelated columns, 1 when they always agree; 0 when the table holds too few such
        pairs to tell."""
        if self.within * (1.0 - self.chance) < _MIN_EXPECTED_DISAGREEING_PAIRS:
            return 0.0
        return (self.agreeing / self.within - self.chance) / (1.0 - self.chance)

    def log_chance_of_agreement(self) -> float:
        """A bound on the log of the chance that unrelated columns would agree on at least as
        many disjoint pairs of rows of one value (half the rows of each value, paired up; the
        count of those that agree averaged over the pairings): the Chernoff bound of a binomial
        count of ``disjoint`` pairs, each agreeing with the chance ``chance``. 0 unless more
        agree than chance has, and drawing both apart would make more than
        ``_MIN_UNSEEN_SHARE`` of pairs the table never shows."""
        if self.unseen <= _MIN_UNSEEN_SHARE or self.disjoint <= 0.0:
            return 0.0
        chance = self.chance
        share = min(self.disjoint_agreeing / self.disjoint, 1.0)
        if not 0.0 < chance < 1.0 or share <= chance:
            return 0.0
        divergence = share * np.log(share / chance)
        if share < 1.0:
            divergence += (1.0 - share) * np.log((1.0 - share) / (1.0 - chance))
        return -self.disjoint * float(divergence)

    def log_chance_of_avoidance(self) -> float:
        """The log of the chance that unrelated columns would agree on at most as few pairs
        within: the lower tail of a Poisson count of the pairs that chance would have agree
        (for no agreeing pair, no smaller than the exact chance); 0 unless they are at most
        ``_MAX_AVOIDING_SHARE`` of those and drawing both apart would make more than
        ``_MIN_UNSEEN_SHARE`` of pairs the table never shows (a design crossing each value
        of one column with each of the other once is no avoidance to keep)."""
        if self.unseen <= _MIN_UNSEEN_SHARE:
            return 0.0
        expected = self.within * self.chance
        if expected <= 0.0 or self.agreeing > _MAX_AVOIDING_SHARE * expected:
            return 0.0
        seen = np.arange(int(self.agreeing) + 1, dtype=np.float64)
        terms = seen * np.log(expected) - expected - np.array([lgamma(k + 1.0) for k in seen])
        top = float(terms.max())
        return top + float(np.log(np.exp(terms - top).sum()))


def _union_search(
    coded: Dict[Any, Coded], names: List[Any]
) -> Tuple[List[List[Any]], List[Tuple[Any, Any, np.ndarray]]]:
    """Groups of the columns ``names`` joined by links (singletons left out), in column
    order, and the links that joined them: (determining, determined, stray rows).

    A pair is only checked where the determining column has at least as many classes as the
    other (fewer could not give each of the other's classes), and not once both are in one
    group."""
    joined = JoinedGroups(names)
    edges = []
    for i, a in enumerate(names):
        if coded[a].classes < 2:
            continue
        for b in names[i + 1 :]:
            if coded[b].classes < 2 or joined.root(a) == joined.root(b):
                continue
            for x, y in ((a, b), (b, a)):
                if coded[x].classes < coded[y].classes:
                    continue
                strays = near_determines(coded[x], coded[y])
                if strays is not None:
                    joined.join(a, b)
                    edges.append((x, y, strays))
                    break
    return joined.groups(), edges


def _functional_groups(df_pre: pd.DataFrame, names: List[str]) -> List[List[str]]:
    """Groups of the columns ``names`` of a frame of integer codes joined by links (see
    :func:`near_determines`), in column order; singletons left out."""
    coded = {}
    for name in names:
        codes, size = dense_codes(df_pre[name].to_numpy(dtype=np.int64))
        coded[name] = Coded(codes, size, None)
    return _union_search(coded, names)[0]


def coded_columns(models: Any, df_child: pd.DataFrame, drawn_alone: bool) -> Dict[Any, Coded]:
    """The columns of ``df_child`` that the discrete ``models`` (name, model) draw among
    plain categories, coded; with ``drawn_alone``, only histograms that draw their column
    apart (no values generated anew, no bins, no group of columns)."""
    coded: Dict[Any, Coded] = {}
    for name, model in models:
        if name not in df_child.columns or not draws_plain_categories(model, drawn_alone):
            continue
        try:
            categories = list(model.categories)
            codes = category_codes(df_child[name], categories)
            coded[name] = Coded(codes, len(categories), categories)
        except (MetaNotExtractedError, TypeError, ValueError, AttributeError) as error:
            logger.debug("Column %r is not linked: %s", name, error)
    return coded


def draws_plain_categories(model: Any, drawn_alone: bool) -> bool:
    """Whether ``model`` draws its column among plain categories (no values generated anew,
    no bins, no group of columns); with ``drawn_alone``, as a histogram drawing the column
    apart from the engine."""
    from vantelo.model.models import Histogram

    if not isinstance(model, DiscreteModel) or generates_new_values(model):
        return False
    try:
        if DataFrameMeta._unfolds(model.meta):
            return False
        categories = model.categories
    except (MetaNotExtractedError, AttributeError):
        return False
    if categories is not None and len(categories) and isinstance(categories[0], pd.Interval):
        return False
    if drawn_alone:
        return isinstance(model, Histogram) and type(model).sample is Histogram.sample
    return True


def _counted_link(
    column: Any, given: List[Any], coded: Dict[Any, Coded], left_out: Optional[np.ndarray] = None
) -> Optional[ShallowLink]:
    """The table's counts of ``column`` per combination of the ``given`` columns' values (rows
    holding a value that is no category left out, and the rows ``left_out``); None when they
    would hold more cells than ``_MAX_CELLS_PER_CATEGORY`` per category involved."""
    parts = [coded[name] for name in given] + [coded[column]]
    keep = np.ones(len(parts[0].codes), dtype=bool)
    for part in parts:
        keep &= part.codes != NOT_A_CATEGORY
    if left_out is not None and len(left_out):
        keep[left_out] = False
    radices = [part.size + 1 for part in parts]
    if float(np.prod(np.asarray(radices, dtype=np.float64))) >= 2.0**62:
        return None
    keys, counts = np.unique(
        combined_key([part.codes[keep] for part in parts], radices), return_counts=True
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
        renumbered = np.full(part.size + 1, MISSING, dtype=np.int64)
        renumbered[used] = np.arange(len(used))
        named_categories.append([part.categories[i] for i in used])
        named_codes.append(np.where(codes >= 0, renumbered[codes], MISSING))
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


# -- links between engine columns -----------------------------------------------------------------


def _engine_names(synth: Any, df_train: pd.DataFrame) -> List[Any]:
    """The engine's categorical columns that links may join: not bound by a rule of the
    table meta, and columns of the table itself."""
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
        if value.name not in synth.df_meta or value.name not in df_train.columns:
            continue
        names.append(value.name)
    return names


def find_engine_links(
    synth: Any, df_train: pd.DataFrame, df_pre: pd.DataFrame
) -> Tuple[List[Association], List[ShallowLink]]:
    """The links between the engine's categorical columns (see the module): association
    rules for the groups of linked columns without missing values (at most four columns,
    built without the stray rows), and the table's counts of each linked pair, which keep the
    links where the engine cannot (missing values, cells given in imputation). Columns in a
    rule of the table meta, and all columns under differential privacy (the counts are
    statistics of the table), are left alone."""
    if synth._stennick:
        return [], []
    names = [name for name in _engine_names(synth, df_train) if name in df_pre.columns]
    df_value = synth._engine.df_value
    coded = {}
    for name in names:
        codes = df_pre[name].to_numpy(dtype=np.int64) - 1
        size = int(df_value[name].num_categories)
        codes = np.where((codes >= 0) & (codes < size), codes, MISSING)
        coded[name] = Coded(codes, size, None)
    groups, edges = _union_search(coded, names)
    if not groups:
        return [], []
    # The engine binds the groups of columns without missing values that links join.
    complete = [n for n in names if not df_value[n].learn_missing]
    bound_edges = [(x, y, s) for x, y, s in edges if x in complete and y in complete]
    rules = []
    for group in _joined(complete, bound_edges):
        members = set(group)
        left_out = [s for x, y, s in bound_edges if x in members and y in members]
        strays = np.unique(np.concatenate(left_out)) if left_out else np.empty(0, np.int64)
        rule = _association(synth, group, df_train, strays)
        if rule is not None:
            rules.append(rule)
    df_child = synth._child_form(df_train)
    linked = {name for x, y, _ in edges for name in (x, y)}
    deep = [(n, m) for n, m in synth._df_model_deep.items() if n in linked]
    named = coded_columns(deep, df_child, drawn_alone=False)
    counted = []
    for x, y, strays in edges:
        if x in named and y in named:
            link = _counted_link(y, [x], named, strays)
            if link is not None:
                counted.append(link)
    if rules or counted:
        logger.info(
            "Columns linked functionally, generated together: %s",
            "; ".join(", ".join(repr(n) for n in group) for group in groups),
        )
    return rules, counted


def _joined(names: List[Any], edges: List[Tuple[Any, Any, np.ndarray]]) -> List[List[Any]]:
    """The groups of ``names`` that ``edges`` join (singletons left out), in column order."""
    joined = JoinedGroups(names)
    for x, y, _ in edges:
        joined.join(x, y)
    return joined.groups()


def _association(
    synth: Any, group: List[Any], df_train: pd.DataFrame, strays: np.ndarray
) -> Optional[Association]:
    """The association rule of a group of linked columns without missing values (a rule
    would never leave a column missing), built on the rows of ``df_train`` less the
    ``strays``; None when the rule would be too large."""
    df_value = synth._engine.df_value
    group = group[:_MAX_LINKED_COLUMNS]
    cells = 1
    for name in group:
        cells *= df_value[name].num_categories
    if cells > _MAX_LINK_CELLS:
        return None
    rows = df_train
    if len(strays):
        keep = np.ones(len(df_train), dtype=bool)
        keep[strays] = False
        rows = df_train.iloc[np.flatnonzero(keep)]
    try:
        return Association(associations=list(group)).extract(rows, synth.df_meta)
    except (KeyError, ValueError, TypeError, MetaNotExtractedError) as error:
        logger.debug("Columns %s are not bound: %s", group, error)
        return None


# -- links of the columns generated apart from the engine ---------------------------------------


def _draw_plan(
    shallow: Dict[Any, Coded],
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


def near_link(a: Coded, b: Coded) -> Optional[np.ndarray]:
    """The stray rows of a link of ``a`` and ``b`` either way; None when there is none."""
    strays = near_determines(a, b)
    return strays if strays is not None else near_determines(b, a)


def _strongest_tie(column: Coded, engine: Dict[Any, Coded]) -> Optional[Any]:
    """The engine column that ``column`` depends on most, when the table shows it clearly:
    the one its rows of one category agree on most beyond chance (a tie of at least
    ``_MIN_TIE``, see :meth:`_Agreement.tie`); failing that, the one they agree on most
    where unrelated columns would agree that often with a chance of e^-20 at most (see
    :meth:`_Agreement.log_chance_of_agreement`); failing that, the one they keep apart most
    surely (see :meth:`_Agreement.log_chance_of_avoidance`). Ties broken by more categories,
    then by column order."""
    best, best_key = None, None
    agreed, agreed_key = None, None
    avoided, avoided_key = None, None
    for name, other in engine.items():
        if other.classes < 2:
            continue
        agreement = _Agreement(column, other)
        tie = agreement.tie()
        if tie >= _MIN_TIE:
            key = (tie, other.classes)
            if best_key is None or key > best_key:
                best, best_key = name, key
            continue
        if agreement.log_chance_of_agreement() <= _MAX_LOG_CHANCE:
            key = (agreement.disjoint_agreeing / agreement.disjoint, other.classes)
            if agreed_key is None or key > agreed_key:
                agreed, agreed_key = name, key
            continue
        log_chance = agreement.log_chance_of_avoidance()
        if log_chance <= _MAX_LOG_CHANCE:
            key = (-log_chance, other.classes)
            if avoided_key is None or key > avoided_key:
                avoided, avoided_key = name, key
    for found in (best, agreed):
        if found is not None:
            return found
    return avoided


def find_shallow_links(synth: Any, df_train: pd.DataFrame) -> List[ShallowLink]:
    """How the columns generated apart from the engine (histograms of many categories) are
    drawn: given the engine categorical columns and each other where links join them (see
    :func:`near_determines`, and :func:`_draw_plan` for the drawing order; the stray rows
    left out of the counts), and given the engine column each depends on most beside those
    where the table shows a clear dependence (:func:`_strongest_tie`). Columns generated anew
    are never linked; under differential privacy nothing is (the counts are statistics of the
    table).
    """
    if synth._stennick:
        return []
    from vantelo.common.values import CategoricalValue

    df_child = synth._child_form(df_train)
    shallow = coded_columns(synth._df_model_shallow.items(), df_child, drawn_alone=True)
    if not shallow:
        return []
    engine_names = {
        value.name
        for value in synth._engine.df_value.values()
        if isinstance(value, CategoricalValue)
    }
    deep = [(n, m) for n, m in synth._df_model_deep.items() if n in engine_names]
    engine = coded_columns(deep, df_child, drawn_alone=False)
    engine_partners: Dict[Any, List[Any]] = {name: [] for name in shallow}
    shallow_partners: Dict[Any, List[Any]] = {name: [] for name in shallow}
    strays_of: Dict[FrozenSet[Any], np.ndarray] = {}
    names = list(shallow)
    for i, name in enumerate(names):
        for other, coded in engine.items():
            strays = near_link(shallow[name], coded)
            if strays is not None:
                engine_partners[name].append(other)
                strays_of[frozenset((name, other))] = strays
        for other in names[i + 1 :]:
            strays = near_link(shallow[name], shallow[other])
            if strays is not None:
                shallow_partners[name].append(other)
                shallow_partners[other].append(name)
                strays_of[frozenset((name, other))] = strays
    tied_with: Dict[Any, Any] = {}
    for name in names:
        # Beside its links, a column is drawn given the engine column it depends on most.
        if len(engine_partners[name]) >= _MAX_GIVEN_COLUMNS:
            continue
        others = {n: c for n, c in engine.items() if n not in engine_partners[name]}
        tied = _strongest_tie(shallow[name], others)
        if tied is not None:
            engine_partners[name].append(tied)
            tied_with[name] = tied
    coded_all = {**engine, **shallow}
    found = []
    for column, given in _draw_plan(shallow, engine_partners, shallow_partners):
        pairs = [frozenset((column, partner)) for partner in given]
        left_out = [strays_of[pair] for pair in pairs if pair in strays_of]
        strays = np.unique(np.concatenate(left_out)) if left_out else None
        link = _counted_link(column, given, coded_all, strays)
        if link is None and tied_with.get(column) in given and len(given) > 1:
            # Too many combinations with the tie: the links alone are kept.
            given = [partner for partner in given if partner != tied_with[column]]
            link = _counted_link(column, given, coded_all, strays)
        if link is not None:
            found.append(link)
    return found
