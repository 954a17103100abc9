"""Keeping the learned orders between numeric columns in generated, imputed and given rows.

Where a row breaks an order (see :mod:`vantelo.complex._tessaro.orders` for how orders are
found and stored), the larger column is rebuilt as the smaller plus a non-negative
difference, drawn so that the differences of all generated rows follow the table's, ties
(a difference of exactly 0) at the table's share among them. A larger column with several
smaller ones is mended once per row, against the largest of them (its tightest bound), and the
column's generated values are then handed out again by rank, so that its marginal stays the
engine's: a breaking row takes a value of the rank of the one it wants, and the rows it passes
move down a little, never below their own bounds. Columns are taken in an order in which every
column comes after those it must not fall below, and a column only changes above its bounds,
so that keeping one order never breaks another. Where the larger cell is given (an
imputed row), the smaller is lowered instead, within its column's learned range; where no
value keeps both the order and the range, the row keeps the engine's value.
"""

from __future__ import annotations

import heapq
import logging
from typing import Any, Dict, Hashable, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo.complex._tessaro.orders import categories_of, kind_of, values_of

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")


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
        self.values, self.present = values_of(sr, kind)
        self.fixed = np.zeros(len(sr), dtype=bool) if fixed is None else fixed.copy()
        self.changed = np.zeros(len(sr), dtype=bool)


def _fits(df: pd.DataFrame, order: Dict[str, Any]) -> bool:
    names = (order["larger"], order["smaller"])
    if any(name not in df.columns for name in names):
        return False
    if df.columns.duplicated().any():
        return False
    return all(kind_of(df[name].dtype) == order["kind"] for name in names)


def _in_form(values: np.ndarray, form: Dict[str, Any], kind: str, up: bool) -> np.ndarray:
    """``values`` written in a column's form (its decimals and grid, or its date step), rounded
    to the nearest (numbers) or rounded up (``up``) or down to the step (dates)."""
    if kind == "date":
        step = form["step"]
        whole = np.round(values).astype(np.int64)
        return -((-whole) // step) * step if up else (whole // step) * step
    decimals = form["decimals"]
    if decimals is None:
        return values
    step = form["step"]
    if step is not None:
        lowest = form["lowest"]
        values = lowest + np.round((values - lowest) / step) * step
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
        # Rounding to the nearest point moves a value by at most half a unit: one unit back
        # puts it on the order's side of ``base`` again.
        unit = 10.0**-decimals if form["step"] is None else form["step"]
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


def _bound_of(
    name: Hashable, orders: List[Dict[str, Any]], columns: Dict[Hashable, _Column]
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Row by row, the largest present value among the columns that ``name`` must not fall
    below (its tightest bound), where there is one, and the position in ``orders`` of the
    order that gives it."""
    size = len(columns[name].values)
    values = np.zeros(size, dtype=columns[name].values.dtype)
    has = np.zeros(size, dtype=bool)
    tightest = np.full(size, -1, dtype=np.int64)
    for position, order in enumerate(orders):
        if order["larger"] != name:
            continue
        column = columns[order["smaller"]]
        higher = column.present & (~has | (column.values > values))
        values[higher] = column.values[higher]
        has |= column.present
        tightest[higher] = position
    return values, has, tightest


def _raised(name: Hashable, orders: List[Dict[str, Any]], columns: Dict[Hashable, _Column]) -> None:
    """Bring the generated larger cells of ``name`` that fall below any of its smaller
    columns into all its orders at once: each such row is mended once, against its tightest
    bound (the largest of its smaller values), to that bound plus a difference drawn for the
    order that gives it (see :func:`_filled_differences`), its value taken among the column's
    generated values (see :func:`_handed_out`) so that the column's marginal stays the
    engine's. Beside a given smaller cell the larger stays within its range, or the row is
    left."""
    larger = columns[name]
    bound, has, tightest = _bound_of(name, orders, columns)
    broken = larger.present & has & (larger.values < bound)
    rising = broken & ~larger.fixed
    if not rising.any():
        return
    rows = np.flatnonzero(rising)
    wanted = np.zeros(len(rows), dtype=larger.values.dtype)
    given_below = np.zeros(len(rows), dtype=bool)
    for position, order in enumerate(orders):
        if order["larger"] != name:
            continue
        smaller = columns[order["smaller"]]
        given_below |= smaller.fixed[rows] & smaller.present[rows]
        mine = tightest[rows] == position
        if not mine.any():
            continue
        edges = np.asarray(order["bins"], dtype=np.float64)
        bins = np.searchsorted(edges, smaller.values.astype(np.float64), side="right")
        kept = larger.present & smaller.present & ~broken
        gaps_kept = (larger.values[kept] - smaller.values[kept]).astype(np.float64)
        gaps = _filled_differences(order, gaps_kept, bins[kept], bins[rows[mine]])
        wanted[mine] = _beyond(
            bound[rows[mine]],
            gaps,
            order["larger_form"],
            order["kind"],
            True,
            larger.categories,
        )
    form = next(o["larger_form"] for o in orders if o["larger"] == name)
    # Beside a given smaller cell the larger stays within its range, or the row is left.
    left = given_below & _outside(wanted, form)
    if left.all():
        return
    _handed_out(larger, rows[~left], wanted[~left], rows[left], (bound, has), form, larger.kind)


def _handed_out(
    larger: _Column,
    rows: np.ndarray,
    wanted: np.ndarray,
    aside: np.ndarray,
    reach: Tuple[np.ndarray, np.ndarray],
    form: Dict[str, Any],
    kind: str,
) -> None:
    """Give the breaking rows ``rows`` of the larger column the values they ``wanted`` while
    keeping the column's values the engine's: the generated values (of every row whose cell
    may change, but the rows ``aside``) are handed out again by rank, the breaking rows ranked
    by the value they want and the other rows by their own, each row taking a value above its
    tightest bound (``reach``; equal to it only where it was so already) wherever the values
    allow (see :func:`_assigned`). A row keeps its rank among the others and moves only as
    far as the breaking rows that pass it push it. Where the engine's values are too few
    above the bounds (more small values than rows that take them), the rows of the smallest
    bounds left take their bound instead."""
    free = larger.present & ~larger.fixed
    free[aside] = False
    pool = np.flatnonzero(free)
    own = larger.values[pool]
    at = np.searchsorted(pool, rows)
    targets = own.copy()
    targets[at] = wanted
    low, has = reach[0][pool], reach[1][pool]
    # Ties are made up to the table's share afterwards, from the rows above their bound.
    above = low + 1 if low.dtype.kind == "i" else np.nextafter(low, np.inf)
    bounds = np.where(has, np.where(targets > low, above, low), own.min())
    supply = np.sort(own, kind="stable")
    handed = _assigned(supply, targets.astype(np.float64), bounds)
    left = handed < 0
    values = supply[np.where(left, 0, handed)]
    zeros = np.zeros(int(left.sum()))
    values[left] = _beyond(low[left], zeros, form, kind, True, larger.categories)
    moved = values != own
    larger.values[pool[moved]] = values[moved]
    larger.changed[pool[moved]] = True


def _assigned(supply: np.ndarray, keys: np.ndarray, bounds: np.ndarray) -> np.ndarray:
    """For each row, the position in the sorted ``supply`` of the value it takes: the values
    go out from the smallest, each to the row of the smallest key among those whose bound it
    reaches, so that rows take values in the order of their keys wherever the bounds allow.
    -1 for the rows left without a value (as many as the values no remaining row can take)."""
    # Rows are named by their rank of key in the heap, which then holds plain integers.
    by_key = np.argsort(keys, kind="stable")
    rank = np.empty(len(keys), dtype=np.int64)
    rank[by_key] = np.arange(len(keys))
    if np.all(supply[rank] >= bounds):
        return rank  # by rank alone every row reaches its bound
    by_bound = np.argsort(bounds, kind="stable")
    ends = np.searchsorted(bounds[by_bound], supply, side="right").tolist()
    items = rank[by_bound].tolist()
    taken = [-1] * len(keys)
    pushed = ends[0] if ends else 0
    heap = items[:pushed]
    heapq.heapify(heap)
    push, pop, pushpop = heapq.heappush, heapq.heappop, heapq.heappushpop
    count = len(items)
    for position, end in enumerate(ends):
        if end > pushed + 1:
            for item in items[pushed : end - 1]:
                push(heap, item)
            pushed = end - 1
        if end > pushed:
            item = pushpop(heap, items[pushed]) if heap else items[pushed]
            pushed += 1
        elif heap:
            item = pop(heap)
        else:
            # No row left takes this value: the row of the next bound takes its bound.
            pushed += pushed < count
            continue
        taken[item] = position
    result = np.empty(len(keys), dtype=np.int64)
    result[by_key] = taken
    return result


def _outside(values: np.ndarray, form: Dict[str, Any]) -> np.ndarray:
    """Where ``values`` lie outside the range of the column of ``form``."""
    lowest, highest = form["lowest"], form["highest"]
    if lowest is None:
        return np.zeros(len(values), dtype=bool)
    return (values < lowest) | (values > highest)


def _lowered(
    order: Dict[str, Any],
    larger: _Column,
    smaller: _Column,
    floor: Optional[Tuple[np.ndarray, np.ndarray]],
) -> None:
    """Where the larger cell is given and breaks ``order`` beside a generated smaller one, the
    smaller is lowered to the larger minus a difference, no lower than ``floor`` (the largest
    of the columns it must stay above). Rows where no value of the smaller column's learned
    range keeps the order beside the given cell are left (the engine's value stays), as are
    rows whose given cells break the order."""
    falling = (
        larger.present
        & smaller.present
        & (larger.values < smaller.values)
        & larger.fixed
        & ~smaller.fixed
    )
    if not falling.any():
        return
    kind = order["kind"]
    edges = np.asarray(order["bins"], dtype=np.float64)
    bins = np.searchsorted(edges, smaller.values.astype(np.float64), side="right")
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
        rows, values, top = rows[fits], values[fits], top[fits]
    # No value of the smaller column's range below the given larger cell: the row is left.
    fits = ~_outside(values, order["smaller_form"]) & (values <= top)
    rows, values = rows[fits], values[fits]
    smaller.values[rows] = values.astype(smaller.values.dtype)
    smaller.changed[rows] = True


def _fits_form(values: np.ndarray, form: Dict[str, Any], kind: str) -> np.ndarray:
    """Where ``values`` can stand as they are in the column of ``form`` (its decimals or date
    step, its range)."""
    if kind == "date":
        ok = values % form["step"] == 0
    elif form["decimals"] is not None:
        ok = _in_form(values, form, kind, False) == values
    else:
        ok = np.ones(len(values), dtype=bool)
    return ok & ~_outside(values, form)


def _tied(
    order: Dict[str, Any], larger: _Column, smaller: _Column, reach: Tuple[np.ndarray, np.ndarray]
) -> None:
    """Make up the ties of ``order`` (a difference of exactly 0) to the table's share among the
    rows whose larger cell may change: the rows with the smallest differences take the
    smaller value as their larger one, where it fits the larger column's form (and
    categories) and keeps the larger column's other orders (``reach``)."""
    share = order.get("ties", 0.0)
    free = larger.present & smaller.present & ~larger.fixed
    if share <= 0.0 or not free.any():
        return
    missing = int(round(share * int(free.sum()))) - int(
        np.count_nonzero(free & (larger.values == smaller.values))
    )
    if missing <= 0:
        return
    rows = np.flatnonzero(free & (larger.values > smaller.values))
    candidates = smaller.values[rows]
    ok = _fits_form(candidates, order["larger_form"], order["kind"])
    if larger.categories is not None:
        ok &= np.isin(candidates, larger.categories)
    low, has = reach
    ok &= ~has[rows] | (candidates >= low[rows])
    rows = rows[ok]
    gaps = (larger.values[rows] - smaller.values[rows]).astype(np.float64)
    rows = rows[np.argsort(gaps, kind="stable")[:missing]]
    larger.values[rows] = smaller.values[rows]
    larger.changed[rows] = True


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
    if not any(order["larger"] == name for order in orders):
        return None
    return _bound_of(name, orders, columns)[:2]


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
        mine = [order for order in orders if order["larger"] == name]
        if not mine:
            continue
        _raised(name, orders, columns)
        for order in mine:
            smaller = order["smaller"]
            floor = _floor_of(smaller, orders, columns)
            _lowered(order, columns[name], columns[smaller], floor)
        reach = _bound_of(name, orders, columns)[:2]
        for order in mine:
            _tied(order, columns[name], columns[order["smaller"]], reach)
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
