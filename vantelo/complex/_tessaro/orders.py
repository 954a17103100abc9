"""Orders between numeric columns: found on the first ``learn``, stored and read back.

An order says that one column is never below another in a row where both are present (a total
and one of its parts, an end and its start). :func:`find_orders` takes the orders that the
training table keeps in every row and that are no accident of its size or of the columns'
ranges; each is stored as plain data beside the learned links (:func:`stored`, :func:`read`):
the two columns, the form of their values, the share of rows where they are equal (ties), and
the table's distribution of the difference of the larger and the smaller column (at most 512
quantiles, in a few bins of the smaller column's values; never the table's values).
:mod:`vantelo.complex._tessaro.order_keeping` keeps them in generated rows.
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
from vantelo.transformer.dtype_record import column_dtype_record, number_form_fault

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")

# The rule that recognises an order of two columns (see :func:`find_orders`).
_MIN_SUPPORT = 50
_MIN_STRICT_ROWS = 20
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

# The resolutions a column of dates may show, coarsest first, in nanoseconds.
_DATE_STEPS = (86_400 * 10**9, 3_600 * 10**9, 60 * 10**9, 10**9, 10**6, 10**3, 1)

_KINDS = ("number", "date")
_NUMBER_TYPES = (int, float, np.int64, np.int32, np.float64, np.float32, np.uint64)
_FORM_KEYS = ("decimals", "step", "lowest", "highest", "discrete")
_ORDER_KEYS = ("larger", "smaller", "kind", "support", "larger_form", "smaller_form", "bins")
# Keys that a model file written before they were learned does not hold, with their default.
_LATER_KEYS = {"ties": 0.0}


# -- values of a column ----------------------------------------------------------------------------


def kind_of(dtype: Any) -> Optional[str]:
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


def values_of(sr: pd.Series, kind: str) -> Tuple[np.ndarray, np.ndarray]:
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
    (0 for whole numbers, None when they are not few) and the step of the grid its numbers lie
    on from the smallest (None without one), or the resolution of dates, the range, and
    whether the engine draws the column among its categories (``discrete``)."""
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
    record = column_dtype_record(sr)
    if getattr(sr.dtype, "kind", "f") in ("i", "u"):
        decimals: Optional[int] = 0
    else:
        decimals = record.get("decimals")
    grid = record.get("step") if decimals is not None else None
    return {
        "decimals": None if decimals is None else int(decimals),
        "step": grid,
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
        kind = kind_of(df[name].dtype)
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
    if np.count_nonzero(larger > smaller) < _MIN_STRICT_ROWS:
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
        "ties": float(np.count_nonzero(larger == smaller)) / float(max(len(larger), 1)),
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
    - ``a >= b`` in every one of them, and ``a > b`` in at least 20 of them (not the same
      column twice: an order strict in few rows of a large table is learned all the same),
      neither column being constant there;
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
        values, present = values_of(df_train[name], kind)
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
    # A date column shows one of the resolutions a fit reads (a larger step would overflow).
    if kind == "date" and not (type(step) is int and step in _DATE_STEPS):
        raise ValueError("The stored order %s has an invalid date step %.50r" % (where, step))
    if kind == "number" and step is not None:
        if not (_is_number(step) and step > 0 and decimals is not None):
            raise ValueError("The stored order %s has an invalid step %.50r" % (where, step))
        if form["lowest"] is None:
            raise ValueError("The stored order %s has a step but no range" % where)
    for key in ("lowest", "highest"):
        if form[key] is not None and not _is_number(form[key]):
            raise ValueError("The stored order %s has an invalid %s value" % (where, key))
    if kind == "number":
        fault = number_form_fault(decimals, step, form["lowest"], form["highest"])
        if fault is not None:
            raise ValueError("The stored order %s has a form of %s" % (where, fault))
    elif form["lowest"] is not None and form["highest"] is not None:
        if form["lowest"] > form["highest"]:
            raise ValueError("The stored order %s has a range in the wrong order" % where)
    if type(form["discrete"]) is not bool or (form["discrete"] and kind != "number"):
        raise ValueError("The stored order %s has an invalid discrete flag" % where)
    return dict(form)


def _max_orders(columns: Optional[List[Hashable]]) -> int:
    """The most orders a fit can learn: one per pair of the columns compared."""
    count = _MAX_COLUMNS if columns is None else min(len(columns), _MAX_COLUMNS)
    return count * (count - 1) // 2


def _check_no_cycle(orders: List[Dict[str, Any]]) -> None:
    below: Dict[Hashable, set] = {}
    for order in orders:
        below.setdefault(order["larger"], set()).add(order["smaller"])
        below.setdefault(order["smaller"], set())
    done: set = set()
    pending = list(below)
    while pending:
        ready = [name for name in pending if below[name] <= done]
        if not ready:
            raise ValueError("The stored orders of the columns %.200s form a cycle" % pending)
        done.update(ready)
        pending = [name for name in pending if name not in done]


def read(entries: Any, columns: Optional[List[Hashable]] = None) -> List[Dict[str, Any]]:
    """The learned orders from their stored form; None (a model file written before orders
    were learned) gives none.

    Each order is a dict: "larger" and "smaller" (column names), "kind" ("number" or "date"),
    "support" (rows of the table with both present), "larger_form" and "smaller_form" (the
    decimals shown or the date step in nanoseconds, and the range of each column), "bins"
    (inner edges of the bins of the smaller column), "differences" (per bin, the quantiles at
    evenly spaced levels of the larger minus the smaller value) and "ties" (the share of rows
    where both are equal; 0 when a file written before it was stored lacks it).

    Args:
        entries: the stored orders.
        columns: the table's columns; when given, every order must name two of them, and
            there may be no more orders than pairs of them.

    Raises:
        TypeError: ``entries`` is neither None nor a list.
        ValueError: an entry is not a valid order, two entries order the same pair of
            columns, the orders form a cycle, or there are more than a fit can learn.
    """
    if entries is None:
        return []
    if type(entries) is not list:
        raise TypeError("The stored orders are no list: %.100s" % type(entries).__name__)
    if len(entries) > _max_orders(columns):
        raise ValueError(
            "The model file stores %d orders, more than a fit can learn (%d)"
            % (len(entries), _max_orders(columns))
        )
    known = None if columns is None else set(columns)
    orders, pairs = [], set()
    for position, entry in enumerate(entries):
        where = "#%d" % position
        keys = set(_ORDER_KEYS + ("differences",))
        if type(entry) is not dict or not keys <= set(entry) <= keys | set(_LATER_KEYS):
            raise ValueError("The stored order %s is no dictionary of an order" % where)
        kind = entry["kind"]
        if kind not in _KINDS:
            raise ValueError("The stored order %s has an unknown kind %.50r" % (where, kind))
        larger, smaller = entry["larger"], entry["smaller"]
        if type(larger) not in (str, int) or type(smaller) not in (str, int) or larger == smaller:
            raise ValueError("The stored order %s has invalid column names" % where)
        if known is not None and not (larger in known and smaller in known):
            raise ValueError("The stored order %s names a column the table lacks" % where)
        pair = frozenset((larger, smaller))
        if pair in pairs:
            raise ValueError("The stored order %s repeats an order of its columns" % where)
        pairs.add(pair)
        if type(entry["support"]) is not int:
            raise ValueError("The stored order %s has an invalid support" % where)
        ties = entry.get("ties", _LATER_KEYS["ties"])
        if not _is_number(ties) or not 0.0 <= ties <= 1.0:
            raise ValueError("The stored order %s has an invalid share of ties" % where)
        bins, differences = entry["bins"], entry["differences"]
        if type(bins) is not list or not all(_is_number(x) for x in bins):
            raise ValueError("The stored order %s has invalid bins" % where)
        if len(bins) >= _MAX_STORED_QUANTILES or np.any(
            np.diff(np.asarray(bins, dtype=np.float64)) <= 0
        ):
            raise ValueError("The stored order %s has bins out of order" % where)
        if type(differences) is not list or len(differences) != len(bins) + 1:
            raise ValueError("The stored order %s has no differences for each bin" % where)
        count = 0
        for points in differences:
            if (
                type(points) is not list
                or len(points) < 2
                or len(points) > _MAX_STORED_QUANTILES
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
        order["ties"] = float(ties)
        orders.append(order)
    _check_no_cycle(orders)
    return orders
