"""Orders between numeric columns: found on the first ``learn``, stored, kept in generated rows.

An order says that one column is never below another in a row where both are present (a total
and one of its parts, an end and its start). :func:`find_orders` takes the orders that the
training table keeps in every row and that are no accident of its size or of the columns'
ranges; each is stored as plain data beside the learned links (:func:`stored`, :func:`read`):
the two columns, the form of their values, and the table's distribution of the difference of
the larger and the smaller column (at most 512 quantiles, in a few bins of the smaller
column's values; never the table's values). :func:`kept` keeps the orders in generated rows:
where a row breaks one, the larger column is rebuilt as the smaller plus a non-negative
difference, drawn so that the differences of all generated rows follow the table's. Columns
are taken in an order in which every column comes after those it must not fall below, and a
column is only ever raised, so that keeping one order never breaks another.
"""

from __future__ import annotations

import copy
import logging
from typing import Any, Dict, Hashable, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo.complex._tessaro.model_split import generates_new_values
from vantelo.metadata import DataFrameMeta, MetaNotExtractedError
from vantelo.model import ContinuousModel, DiscreteModel
from vantelo.transformer.dtype_record import column_dtype_record

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")

# The rule that recognises an order of two columns (see :func:`find_orders`).
_MIN_SUPPORT = 50
_MIN_STRICT_SHARE = 0.01
_MIN_EXPECTED_BREAKS = 20.0
# Rows of a first look at a pair, and of the estimate of breaks between unrelated rows.
_PROBE_ROWS = 2_000
_CHANCE_ROWS = 20_000
# The most columns compared pairwise.
_MAX_COLUMNS = 200

# The stored differences: at most this many numbers per order, in at most ``_MAX_BINS`` bins of
# the smaller column, each bin of at least ``_MIN_ROWS_PER_BIN`` rows, and at least two rows of
# the table per interval between two quantiles.
_MAX_STORED_QUANTILES = 512
_MAX_BINS = 8
_MIN_ROWS_PER_BIN = 200
_MIN_ROWS_PER_INTERVAL = 2
# Rows that break an order take the larger value of a row that keeps it: rounds of the search,
# the donors looked among in the first round (doubling in each), and the donors tried per row.
_SWAP_ROUNDS = 8
_SWAP_WINDOW = 8
_SWAP_TRIES = 4

# The resolutions a column of dates may show, coarsest first, in nanoseconds.
_DATE_STEPS = (86_400 * 10**9, 3_600 * 10**9, 60 * 10**9, 10**9, 10**6, 10**3, 1)

_KINDS = ("number", "date")
_NUMBER_TYPES = (int, float, np.int64, np.int32, np.float64, np.float32, np.uint64)
_FORM_KEYS = ("decimals", "step", "lowest", "highest", "discrete")
_ORDER_KEYS = ("larger", "smaller", "kind", "support", "larger_form", "smaller_form", "bins")


# -- values of a column ----------------------------------------------------------------------------


def _kind_of(dtype: Any) -> Optional[str]:
    """ "number" for plain or nullable integers and floats, "date" for date-times without a
    zone, None for other dtypes."""
    if isinstance(dtype, pd.CategoricalDtype):
        return None
    kind = getattr(dtype, "kind", "O")
    if kind in ("i", "u", "f"):
        return "number"
    if kind == "M" and isinstance(dtype, np.dtype):
        return "date"
    return None


def _values(sr: pd.Series, kind: str) -> Tuple[np.ndarray, np.ndarray]:
    """The values of a column as float64 (numbers) or int64 nanoseconds (dates), and where they
    are present (finite numbers, dates that are not NaT)."""
    if kind == "date":
        stamps = sr.to_numpy(dtype="datetime64[ns]")
        present = ~np.isnat(stamps)
        values = stamps.view(np.int64).copy()
        values[~present] = 0
        return values, present
    values = sr.to_numpy(dtype=np.float64, na_value=np.nan)
    return values.copy(), np.isfinite(values)


def _form_of(
    sr: pd.Series, kind: str, values: np.ndarray, present: np.ndarray, discrete: bool
) -> Dict[str, Any]:
    """The form of a training column's values that a rebuilt value keeps: the decimals shown
    (0 for whole numbers, None when they are not few) or the resolution of dates, the range,
    and whether the engine draws the column among its categories (``discrete``)."""
    present_values = values[present]
    lowest = present_values.min() if len(present_values) else None
    highest = present_values.max() if len(present_values) else None
    if kind == "date":
        step = 1
        for candidate in _DATE_STEPS:
            if np.all(present_values % candidate == 0):
                step = candidate
                break
        return {
            "decimals": None,
            "step": step,
            "lowest": None if lowest is None else int(lowest),
            "highest": None if highest is None else int(highest),
            "discrete": discrete,
        }
    if getattr(sr.dtype, "kind", "f") in ("i", "u"):
        decimals: Optional[int] = 0
    else:
        decimals = column_dtype_record(sr).get("decimals")
    return {
        "decimals": None if decimals is None else int(decimals),
        "step": None,
        "lowest": None if lowest is None else float(lowest),
        "highest": None if highest is None else float(highest),
        "discrete": discrete,
    }


# -- finding orders --------------------------------------------------------------------------------


def categories_of(synth: Any, name: Hashable) -> Optional[np.ndarray]:
    """The sorted categories of a column of numbers that the engine draws among its categories
    (a histogram of few whole numbers, say); None for other columns."""
    model = dict(synth._df_model_deep.items()).get(name)
    if not isinstance(model, DiscreteModel) or generates_new_values(model):
        return None
    if DataFrameMeta._unfolds(model.meta):
        return None  # a group of columns, learned as its joined rows
    try:
        categories = list(model.categories)
    except MetaNotExtractedError:
        return None
    if not categories or not all(type(c) in _NUMBER_TYPES for c in categories):
        return None  # texts, intervals, booleans
    values = np.asarray(categories, dtype=np.float64)
    return np.unique(values) if np.isfinite(values).all() else None


def _candidates(synth: Any, df: pd.DataFrame) -> List[Tuple[Hashable, str, bool]]:
    """The columns whose orders are learned, with their kind and whether they are discrete:
    the table's own columns of numbers or dates without a zone that the engine learns as
    continuous values, and its columns of numbers that the engine draws among their
    categories (not the columns generated anew, the shallow ones, nor the leaves of joined
    columns)."""
    columns = synth.df_meta.columns
    if columns is None:
        return []
    deep = dict(synth._df_model_deep.items())
    found = []
    for name in columns:
        model = deep.get(name)
        if model is None or name not in df.columns or generates_new_values(model):
            continue
        kind = _kind_of(df[name].dtype)
        if kind is None:
            continue
        if isinstance(model, ContinuousModel):
            found.append((name, kind, False))
        elif kind == "number" and categories_of(synth, name) is not None:
            found.append((name, kind, True))
    return found[:_MAX_COLUMNS]


def _expected_breaks(larger: np.ndarray, smaller: np.ndarray) -> float:
    """The rows that would break the order if the two columns' values were paired at random:
    the rows times the chance that a larger value drawn apart is below a smaller one."""
    n = len(larger)
    if n > _CHANCE_ROWS:
        picks = np.linspace(0, n - 1, _CHANCE_ROWS).astype(np.int64)
        larger, smaller = np.sort(larger)[picks], np.sort(smaller)[picks]
    ordered = np.sort(larger)
    below = np.searchsorted(ordered, smaller, side="left").sum()
    return n * float(below) / (float(len(ordered)) * float(len(smaller)))


def _ordered_pair(
    a: np.ndarray, b: np.ndarray, both: np.ndarray
) -> Optional[Tuple[bool, np.ndarray, np.ndarray]]:
    """Whether ``a`` is the larger column (True) or ``b`` (False), with the larger and the
    smaller values of the rows where both are present, when the pair keeps the rule of
    :func:`find_orders`; None otherwise."""
    support = int(both.sum())
    if support < _MIN_SUPPORT:
        return None
    rows = np.flatnonzero(both)
    probe = rows[:: max(1, len(rows) // _PROBE_ROWS)]
    a_probe, b_probe = a[probe], b[probe]
    a_larger = bool(np.all(a_probe >= b_probe))
    if not a_larger and not np.all(a_probe <= b_probe):
        return None
    larger, smaller = (a[rows], b[rows]) if a_larger else (b[rows], a[rows])
    if not np.all(larger >= smaller):
        return None
    if larger.min() == larger.max() or smaller.min() == smaller.max():
        return None  # a constant
    if np.count_nonzero(larger > smaller) < _MIN_STRICT_SHARE * support:
        return None  # the same column twice, or nearly
    if _expected_breaks(larger, smaller) < _MIN_EXPECTED_BREAKS:
        return None  # the ranges alone keep the order
    return a_larger, larger, smaller


def _bin_edges(smaller: np.ndarray) -> np.ndarray:
    """Inner edges of the bins of the smaller column in which differences are stored: equally
    filled bins of at least ``_MIN_ROWS_PER_BIN`` rows, at most ``_MAX_BINS``."""
    count = int(min(_MAX_BINS, max(1, len(smaller) // _MIN_ROWS_PER_BIN)))
    if count == 1:
        return np.empty(0)
    edges = np.unique(np.quantile(smaller.astype(np.float64), np.arange(1, count) / count))
    while len(edges):
        sizes = np.bincount(np.searchsorted(edges, smaller, side="right"), minlength=len(edges) + 1)
        smallest = int(np.argmin(sizes))
        if sizes[smallest] >= _MIN_ROWS_PER_BIN:
            break
        edges = np.delete(edges, min(smallest, len(edges) - 1))
    return edges


def _learned_order(
    names: Tuple[Hashable, Hashable],
    kind: str,
    values: Tuple[np.ndarray, np.ndarray],
    forms: Tuple[Dict[str, Any], Dict[str, Any]],
) -> Dict[str, Any]:
    """The stored form of the order ``names[0] >= names[1]`` (see :func:`read`)."""
    larger, smaller = values
    edges = _bin_edges(smaller)
    bins = np.searchsorted(edges, smaller, side="right")
    per_bin = _MAX_STORED_QUANTILES // (len(edges) + 1)
    differences = []
    for index in range(len(edges) + 1):
        gaps = (larger[bins == index] - smaller[bins == index]).astype(np.float64)
        intervals = int(max(1, min(per_bin - 1, len(gaps) // _MIN_ROWS_PER_INTERVAL)))
        points = np.quantile(gaps, np.linspace(0.0, 1.0, intervals + 1))
        differences.append([float(x) for x in np.maximum.accumulate(np.maximum(points, 0.0))])
    return {
        "larger": names[0],
        "smaller": names[1],
        "kind": kind,
        "support": int(len(larger)),
        "larger_form": dict(forms[0]),
        "smaller_form": dict(forms[1]),
        "bins": [float(x) for x in edges],
        "differences": differences,
    }


def _reaches(edges: Dict[Hashable, List[Hashable]], start: Hashable, goal: Hashable) -> bool:
    """Whether ``goal`` is ``start`` or lies below it through the orders ``edges``."""
    stack, seen = [start], set()
    while stack:
        name = stack.pop()
        if name == goal:
            return True
        if name in seen:
            continue
        seen.add(name)
        stack.extend(edges.get(name, []))
    return False


def find_orders(synth: Any, df_train: pd.DataFrame) -> List[Dict[str, Any]]:
    """The orders that the training frame keeps, in their stored form (see :func:`read`).

    Column ``a`` is taken never to be below column ``b`` (both continuous columns of numbers,
    or both of dates without a zone, that the engine learns) when, in the rows where both are
    present:

    - there are at least 50 such rows (the support);
    - ``a >= b`` in every one of them, and ``a > b`` in at least 1% of them (not the same
      column twice), neither column being constant there;
    - the ranges alone do not give the order: paired at random, the two columns' values
      would break it in at least 20 of those rows (so that an order of unrelated columns
      holds in every row by chance with a probability of about e^-20 at most).

    An order that would close a cycle with orders of larger support is left out. Nothing is
    learned under differential privacy: the orders are statistics of the table outside the
    private training.
    """
    if synth._stennick:
        logger.debug("Differentially private training: no orders between columns are learned.")
        return []
    candidates = _candidates(synth, df_train)
    columns = {}
    for name, kind, discrete in candidates:
        values, present = _values(df_train[name], kind)
        columns[name] = (discrete, values, present)
    found = []
    for i, (a, kind, _) in enumerate(candidates):
        for b, other_kind, _ in candidates[i + 1 :]:
            if other_kind != kind:
                continue
            _, a_values, a_present = columns[a]
            _, b_values, b_present = columns[b]
            pair = _ordered_pair(a_values, b_values, a_present & b_present)
            if pair is None:
                continue
            a_larger, larger, smaller = pair
            names = (a, b) if a_larger else (b, a)
            found.append((names, kind, larger, smaller))
    found.sort(key=lambda item: -len(item[2]))
    orders, edges = [], {}
    for names, kind, larger, smaller in found:
        if _reaches(edges, names[1], names[0]):
            continue
        edges.setdefault(names[0], []).append(names[1])
        forms = tuple(
            _form_of(df_train[name], kind, columns[name][1], columns[name][2], columns[name][0])
            for name in names
        )
        orders.append(_learned_order(names, kind, (larger, smaller), forms))
    if orders:
        logger.info(
            "Orders between columns kept in generated rows: %s",
            "; ".join("%r >= %r" % (o["larger"], o["smaller"]) for o in orders),
        )
    return orders


# -- stored form -----------------------------------------------------------------------------------


def stored(synth: Any) -> List[Dict[str, Any]]:
    """The learned orders of ``synth`` as a model file stores them (plain containers of names,
    numbers and texts; copies)."""
    return copy.deepcopy(list(getattr(synth, "_learned_orders", None) or []))


def _is_number(value: Any) -> bool:
    return type(value) in (int, float) and bool(np.isfinite(value))


def _checked_form(form: Any, kind: str, where: str) -> Dict[str, Any]:
    if type(form) is not dict or set(form) != set(_FORM_KEYS):
        raise ValueError("The stored order %s has no valid form of its values" % where)
    decimals, step = form["decimals"], form["step"]
    if kind == "number" and not (decimals is None or (type(decimals) is int and decimals >= 0)):
        raise ValueError("The stored order %s has invalid decimals %.50r" % (where, decimals))
    if kind == "date" and not (type(step) is int and step > 0):
        raise ValueError("The stored order %s has an invalid date step %.50r" % (where, step))
    for key in ("lowest", "highest"):
        if form[key] is not None and not _is_number(form[key]):
            raise ValueError("The stored order %s has an invalid %s value" % (where, key))
    if type(form["discrete"]) is not bool or (form["discrete"] and kind != "number"):
        raise ValueError("The stored order %s has an invalid discrete flag" % where)
    return dict(form)


def read(entries: Any) -> List[Dict[str, Any]]:
    """The learned orders from their stored form; None (a model file written before orders
    were learned) gives none.

    Each order is a dict: "larger" and "smaller" (column names), "kind" ("number" or "date"),
    "support" (rows of the table with both present), "larger_form" and "smaller_form" (the
    decimals shown or the date step in nanoseconds, and the range of each column), "bins"
    (inner edges of the bins of the smaller column) and "differences" (per bin, the
    quantiles at evenly spaced levels of the larger minus the smaller value).

    Raises:
        TypeError: ``entries`` is neither None nor a list.
        ValueError: an entry is not a valid order.
    """
    if entries is None:
        return []
    if type(entries) is not list:
        raise TypeError("The stored orders are no list: %.100s" % type(entries).__name__)
    orders = []
    for position, entry in enumerate(entries):
        where = "#%d" % position
        if type(entry) is not dict or not set(_ORDER_KEYS + ("differences",)) == set(entry):
            raise ValueError("The stored order %s is no dictionary of an order" % where)
        kind = entry["kind"]
        if kind not in _KINDS:
            raise ValueError("The stored order %s has an unknown kind %.50r" % (where, kind))
        larger, smaller = entry["larger"], entry["smaller"]
        if type(larger) not in (str, int) or type(smaller) not in (str, int) or larger == smaller:
            raise ValueError("The stored order %s has invalid column names" % where)
        if type(entry["support"]) is not int:
            raise ValueError("The stored order %s has an invalid support" % where)
        bins, differences = entry["bins"], entry["differences"]
        if type(bins) is not list or not all(_is_number(x) for x in bins):
            raise ValueError("The stored order %s has invalid bins" % where)
        if np.any(np.diff(np.asarray(bins, dtype=np.float64)) <= 0):
            raise ValueError("The stored order %s has bins out of order" % where)
        if type(differences) is not list or len(differences) != len(bins) + 1:
            raise ValueError("The stored order %s has no differences for each bin" % where)
        count = 0
        for points in differences:
            if (
                type(points) is not list
                or len(points) < 2
                or not all(_is_number(x) for x in points)
                or points[0] < 0
                or np.any(np.diff(np.asarray(points, dtype=np.float64)) < 0)
            ):
                raise ValueError("The stored order %s has invalid differences" % where)
            count += len(points)
        if count > _MAX_STORED_QUANTILES:
            raise ValueError("The stored order %s has too many differences" % where)
        order = dict(entry)
        order["larger_form"] = _checked_form(entry["larger_form"], kind, where)
        order["smaller_form"] = _checked_form(entry["smaller_form"], kind, where)
        order["bins"] = [float(x) for x in bins]
        order["differences"] = [[float(x) for x in points] for points in differences]
        orders.append(order)
    return orders


# -- keeping orders in generated rows --------------------------------------------------------------


class _Column:
    """A generated column's values as numbers, where they are present, where they may not
    change (given cells), and where they changed."""

    def __init__(
        self,
        sr: pd.Series,
        kind: str,
        fixed: Optional[np.ndarray],
        categories: Optional[np.ndarray] = None,
    ) -> None:
        self.kind = kind
        self.categories = categories
        self.values, self.present = _values(sr, kind)
        self.fixed = np.zeros(len(sr), dtype=bool) if fixed is None else fixed.copy()
        self.changed = np.zeros(len(sr), dtype=bool)


def _fits(df: pd.DataFrame, order: Dict[str, Any]) -> bool:
    names = (order["larger"], order["smaller"])
    if any(name not in df.columns for name in names):
        return False
    if df.columns.duplicated().any():
        return False
    return all(_kind_of(df[name].dtype) == order["kind"] for name in names)


def _in_form(values: np.ndarray, form: Dict[str, Any], kind: str, up: bool) -> np.ndarray:
    """``values`` written in a column's form (its decimals or date step), rounded to the
    nearest (numbers) or rounded up (``up``) or down to the step (dates)."""
    if kind == "date":
        step = form["step"]
        whole = np.round(values).astype(np.int64)
        return -((-whole) // step) * step if up else (whole // step) * step
    decimals = form["decimals"]
    if decimals is None:
        return values
    return np.round(values, decimals) + 0.0


def _bounded(values: np.ndarray, form: Dict[str, Any], keep: np.ndarray, up: bool) -> np.ndarray:
    """``values`` within the column's range where that keeps them on the side of ``keep`` that
    the order needs (at least ``keep`` when ``up``, at most otherwise)."""
    lowest, highest = form["lowest"], form["highest"]
    clipped = np.clip(values, lowest, highest) if lowest is not None else values
    ok = clipped >= keep if up else clipped <= keep
    return np.where(ok, clipped, values).astype(values.dtype)


def _among(
    values: np.ndarray, categories: Optional[np.ndarray], base: np.ndarray, up: bool
) -> np.ndarray:
    """``values`` moved to the nearest category of the column above them (``up``) or below
    them, where that category is on the side of ``base`` that the order needs."""
    if categories is None or not len(categories):
        return values
    if up:
        at = np.minimum(np.searchsorted(categories, values, side="left"), len(categories) - 1)
        taken = categories[at]
        return np.where(taken >= base, taken, values)
    at = np.maximum(np.searchsorted(categories, values, side="right") - 1, 0)
    taken = categories[at]
    return np.where(taken <= base, taken, values)


def _beyond(
    base: np.ndarray,
    gaps: np.ndarray,
    form: Dict[str, Any],
    kind: str,
    up: bool,
    categories: Optional[np.ndarray] = None,
) -> np.ndarray:
    """``base`` plus (``up``) or minus ``gaps``, in the column's form (among its
    ``categories``, for a discrete column), never on the wrong side of ``base``."""
    if kind == "date":
        gaps = np.ceil(np.maximum(gaps, 0.0))
        raw = base.astype(np.float64) + gaps if up else base.astype(np.float64) - gaps
        values = _in_form(raw, form, kind, up)
        values = np.maximum(values, base) if up else np.minimum(values, base)
        if (values % form["step"] != 0).any():
            values = _in_form(values.astype(np.float64), form, kind, up)
        return _bounded(values, form, base, up)
    values = _in_form(base + gaps if up else base - gaps, form, kind, up)
    decimals = form["decimals"]
    if decimals is not None:
        unit = 10.0**-decimals
        wrong = values < base if up else values > base
        values[wrong] = np.round(values[wrong] + (unit if up else -unit), decimals) + 0.0
    return _among(_bounded(values, form, base, up), categories, base, up)


def _drawn(points: np.ndarray, weights: Optional[np.ndarray], count: int) -> np.ndarray:
    """``count`` differences drawn from the piecewise linear distribution of the quantiles
    ``points``, its intervals weighted by ``weights`` (None: evenly, the table's own)."""
    intervals = len(points) - 1
    if weights is None:
        picked = np.random.randint(0, intervals, size=count)
    else:
        picked = np.random.choice(intervals, size=count, p=weights / weights.sum())
    return points[picked] + np.random.random_sample(count) * (points[picked + 1] - points[picked])


def _filled_differences(
    order: Dict[str, Any], gaps_kept: np.ndarray, bins_kept: np.ndarray, bins_new: np.ndarray
) -> np.ndarray:
    """Differences for the rows that need a new one, bin by bin of the smaller column: drawn
    from the table's distribution where the rows that keep their own difference leave it
    short, so that the differences of all rows follow the table's."""
    result = np.zeros(len(bins_new))
    for index, points in enumerate(order["differences"]):
        rows = np.flatnonzero(bins_new == index)
        if not len(rows):
            continue
        points = np.asarray(points, dtype=np.float64)
        intervals = len(points) - 1
        gaps = gaps_kept[bins_kept == index]
        held = np.clip(np.searchsorted(points, gaps, side="right") - 1, 0, intervals - 1)
        counts = np.bincount(held, minlength=intervals)
        short = np.maximum((len(gaps) + len(rows)) / intervals - counts, 0.0)
        result[rows] = _drawn(points, short if short.sum() > 0 else None, len(rows))
    return result


def _keep_order(
    order: Dict[str, Any],
    larger: _Column,
    smaller: _Column,
    floor: Optional[Tuple[np.ndarray, np.ndarray]],
    reach: Tuple[np.ndarray, np.ndarray],
) -> None:
    """Bring the rows that break ``order`` into it, changing generated cells only.

    The larger cell of a breaking row is to become the smaller plus a difference (see
    :func:`_filled_differences`): it takes, where it can, the larger column's value of a row
    that keeps its orders with room to spare and gives that row its own (see
    :func:`_swapped`), else it is raised to that sum. Where the larger cell is given, the
    smaller is lowered to the larger minus a difference, no lower than ``floor`` (the largest
    of the columns it must stay above); ``reach`` is the same for the larger column. Rows whose
    given cells break the order are left."""
    kind = order["kind"]
    both = larger.present & smaller.present
    broken = both & (larger.values < smaller.values)
    if not broken.any():
        return
    edges = np.asarray(order["bins"], dtype=np.float64)
    bins = np.searchsorted(edges, smaller.values.astype(np.float64), side="right")
    rising = broken & ~larger.fixed
    if rising.any():
        kept = both & ~broken
        gaps_kept = (larger.values[kept] - smaller.values[kept]).astype(np.float64)
        gaps = _filled_differences(order, gaps_kept, bins[kept], bins[rising])
        rows = np.flatnonzero(rising)
        wanted = _beyond(
            smaller.values[rows], gaps, order["larger_form"], kind, True, larger.categories
        )
        left = _swapped(larger, rows, wanted, reach)
        rows = rows[left]
        larger.values[rows] = wanted[left]
        larger.changed[rows] = True
    falling = broken & larger.fixed & ~smaller.fixed
    if falling.any():
        rows = np.flatnonzero(falling)
        gaps = np.zeros(len(rows))
        for index, points in enumerate(order["differences"]):
            in_bin = bins[rows] == index
            if in_bin.any():
                gaps[in_bin] = _drawn(np.asarray(points), None, int(in_bin.sum()))
        top = larger.values[rows]
        values = _beyond(top, gaps, order["smaller_form"], kind, False, smaller.categories)
        if floor is not None:
            low, has_floor = floor[0][rows], floor[1][rows]
            values = np.where(has_floor & (values < low), low, values)
            fits = ~has_floor | (low <= top)
            rows, values = rows[fits], values[fits]
        smaller.values[rows] = values.astype(smaller.values.dtype)
        smaller.changed[rows] = True


def _swapped(
    larger: _Column, rows: np.ndarray, wanted: np.ndarray, reach: Tuple[np.ndarray, np.ndarray]
) -> np.ndarray:
    """Swap the larger column's values of breaking rows ``rows`` with those of rows that keep
    all their orders and stay in them with the breaking row's value, each breaking row taking
    a value close above the one it ``wanted``: the column's values stay the engine's, only
    their rows change. Returns the positions in ``rows`` of the rows left breaking."""
    values = larger.values
    low, has = reach
    donors = np.flatnonzero(larger.present & ~larger.fixed & (~has | (values >= low)))
    remaining = np.arange(len(rows))
    if not len(donors):
        return remaining
    donors = donors[np.argsort(values[donors], kind="stable")]
    supply = values[donors]
    used = np.zeros(len(donors), dtype=bool)
    need = np.where(has[rows], np.maximum(wanted, low[rows]), wanted)
    for attempt in range(_SWAP_ROUNDS):
        if not len(remaining):
            break
        start = np.searchsorted(supply, need[remaining], side="left")
        window = _SWAP_WINDOW << attempt
        tried = start[:, None] + np.random.randint(0, window, size=(len(remaining), _SWAP_TRIES))
        ok = tried < len(donors)
        tried = np.minimum(tried, len(donors) - 1)
        mine, theirs = rows[remaining], donors[tried]
        ok &= ~used[tried] & (~has[theirs] | (values[mine][:, None] >= low[theirs]))
        # Of the donors tried, the one with the most room above its own floor.
        room = np.where(has[theirs], supply[tried] - low[theirs], np.inf).astype(np.float64)
        best = np.argmax(np.where(ok, room, -np.inf), axis=1)
        line = np.arange(len(remaining))
        ok, picked, theirs = ok[line, best], tried[line, best], theirs[line, best]
        chosen = np.flatnonzero(ok)
        _, first = np.unique(picked[chosen], return_index=True)
        chosen = chosen[first]
        a, b = mine[chosen], theirs[chosen]
        values[a], values[b] = values[b], values[a].copy()
        larger.changed[a] = True
        larger.changed[b] = True
        used[picked[chosen]] = True
        remaining = np.delete(remaining, chosen)
    return remaining


def _column_order(orders: List[Dict[str, Any]]) -> List[Hashable]:
    """The orders' columns, each after every column it must not fall below."""
    below: Dict[Hashable, set] = {}
    for order in orders:
        below.setdefault(order["larger"], set()).add(order["smaller"])
        below.setdefault(order["smaller"], set())
    done: List[Hashable] = []
    pending = list(below)
    while pending:
        ready = [name for name in pending if below[name].issubset(done)]
        if not ready:
            raise ValueError("The learned orders of %s form a cycle" % pending)
        done.extend(ready)
        pending = [name for name in pending if name not in ready]
    return done


def _floor_of(
    name: Hashable, orders: List[Dict[str, Any]], columns: Dict[Hashable, _Column]
) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """Row by row, the largest present value among the columns that ``name`` must not fall
    below, and where there is one; None when ``name`` has none."""
    floor = None
    for order in orders:
        if order["larger"] != name:
            continue
        column = columns[order["smaller"]]
        if floor is None:
            floor = (column.values.copy(), column.present.copy())
            continue
        values, has = floor
        higher = column.present & (~has | (column.values > values))
        values[higher] = column.values[higher]
        floor = (values, has | column.present)
    return floor


def _written(sr: pd.Series, column: _Column) -> pd.Series:
    """``sr`` with the changed cells of ``column`` written in its dtype (a new series)."""
    rows = np.flatnonzero(column.changed)
    values = column.values[rows]
    dtype = sr.dtype
    if column.kind == "date":
        new: Any = values.astype("datetime64[ns]").astype(dtype)
    else:
        target = getattr(dtype, "numpy_dtype", dtype)
        new = np.round(values).astype(target) if target.kind in ("i", "u") else values
        new = new.astype(target)
    out = sr.copy()
    out.iloc[rows] = new
    return out


def _kept_columns(
    orders: List[Dict[str, Any]],
    df: pd.DataFrame,
    given: Optional[Dict[Hashable, np.ndarray]],
    categories: Optional[Dict[Hashable, np.ndarray]] = None,
) -> Dict[Hashable, _Column]:
    """The columns of ``df`` that keeping ``orders`` changes, with their new values
    (``categories``: those of the discrete columns)."""
    columns: Dict[Hashable, _Column] = {}
    for order in orders:
        for name in (order["larger"], order["smaller"]):
            if name not in columns:
                fixed = None if given is None else given.get(name)
                drawn = None if categories is None else categories.get(name)
                columns[name] = _Column(df[name], order["kind"], fixed, drawn)
    for name in _column_order(orders):
        for order in orders:
            if order["larger"] == name:
                smaller = order["smaller"]
                floor = _floor_of(smaller, orders, columns)
                reach = _floor_of(name, orders, columns)
                if reach is None:
                    raise AssertionError()
                _keep_order(order, columns[name], columns[smaller], floor, reach)
    changed = {name: column for name, column in columns.items() if column.changed.any()}
    if changed:
        logger.debug(
            "Cells brought into the learned orders: %s",
            ", ".join("%r %d" % (n, int(c.changed.sum())) for n, c in changed.items()),
        )
    return changed


def _usable(
    synth: Any, *frames: pd.DataFrame
) -> Tuple[List[Dict[str, Any]], Dict[Hashable, np.ndarray]]:
    """The learned orders of ``synth`` whose columns every frame holds in the learned kind
    (and whose discrete columns the engine still draws among categories), with the
    categories of their discrete columns."""
    usable, categories = [], {}
    for order in getattr(synth, "_learned_orders", None) or []:
        if not all(_fits(df, order) for df in frames):
            continue
        ok = True
        for side in ("larger", "smaller"):
            if order[side + "_form"]["discrete"]:
                drawn = categories_of(synth, order[side])
                if drawn is None:
                    ok = False
                else:
                    categories[order[side]] = drawn
        if ok:
            usable.append(order)
    return usable, categories


def kept(synth: Any, df: pd.DataFrame) -> pd.DataFrame:
    """``df`` with its rows kept in the learned orders of ``synth`` (see the module): the
    columns that change are replaced by new series in their dtype, the others are left as they
    are; ``df`` itself is returned. Missing values stay missing; an order is kept only where
    both cells are present and the frame holds both columns in the learned kind of dtype."""
    orders, categories = _usable(synth, df)
    if not orders or len(df) == 0:
        return df
    changed = _kept_columns(orders, df, None, categories)
    written = {name: _written(df[name], column) for name, column in changed.items()}
    for name, sr in written.items():
        df[name] = sr
    return df


def kept_beside_given(synth: Any, result: pd.DataFrame, df_given: pd.DataFrame) -> pd.DataFrame:
    """Reconstructed rows ``result`` (on the positions of the rows ``df_given``) whose cells
    that ``df_given`` misses are kept in the learned orders beside the cells it gives; only
    those cells change. ``result`` itself is returned."""
    orders, categories = _usable(synth, result, df_given)
    if not orders or len(result) != len(df_given) or len(result) == 0:
        return result
    names = list(dict.fromkeys(n for o in orders for n in (o["larger"], o["smaller"])))
    work, given = {}, {}
    for name in names:
        sr = pd.Series(df_given[name].to_numpy(), index=result.index, name=name)
        present = sr.notna().to_numpy()
        merged = result[name].copy()
        try:
            merged[present] = sr[present].astype(merged.dtype)
        except (TypeError, ValueError, OverflowError) as error:
            logger.debug("Column %r: the learned orders are not kept: %s", name, error)
            return result
        work[name], given[name] = merged, present
    changed = _kept_columns(orders, pd.DataFrame(work, index=result.index), given, categories)
    written = {name: _written(result[name], column) for name, column in changed.items()}
    for name, sr in written.items():
        result[name] = sr
    return result
