"""Keeping the learned orders between numeric columns in generated, imputed and given rows.

Where a row breaks an order (see :mod:`vantelo.complex._tessaro.orders` for how orders are
found and stored), the larger column is rebuilt as the smaller plus a non-negative
difference, drawn so that the differences of all generated rows follow the table's, ties
(a difference of exactly 0) at the table's share among them. A breaking row first takes, where
it can, the larger value of another generated row that keeps its orders with room to spare
(the column's values stay the engine's, only their rows change). Columns are taken in an order
in which every column comes after those it must not fall below, and a column is only ever
raised, so that keeping one order never breaks another. Where the larger cell is given (an
imputed row), the smaller is lowered instead, within its column's learned range; where no
value keeps both the order and the range, the row keeps the engine's value.
"""

from __future__ import annotations

import logging
from typing import Any, Dict, Hashable, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo.complex._tessaro.orders import categories_of, kind_of, values_of

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")

# Rows that break an order take the larger value of a row that keeps it: rounds of the search,
# the donors looked among in the first round (doubling in each), and the donors tried per row.
_SWAP_ROUNDS = 8
_SWAP_WINDOW = 8
_SWAP_TRIES = 4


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
    given cells break the order are left, and so are rows where no value of the changed
    column's learned range keeps the order beside a given cell (the engine's value stays).
    Then ties are made up to the table's share (see :func:`_tied`)."""
    both = larger.present & smaller.present
    broken = both & (larger.values < smaller.values)
    if broken.any():
        _mended(order, larger, smaller, floor, reach, both, broken)
    _tied(order, larger, smaller, reach)


def _outside(values: np.ndarray, form: Dict[str, Any]) -> np.ndarray:
    """Where ``values`` lie outside the range of the column of ``form``."""
    lowest, highest = form["lowest"], form["highest"]
    if lowest is None:
        return np.zeros(len(values), dtype=bool)
    return (values < lowest) | (values > highest)


def _mended(
    order: Dict[str, Any],
    larger: _Column,
    smaller: _Column,
    floor: Optional[Tuple[np.ndarray, np.ndarray]],
    reach: Tuple[np.ndarray, np.ndarray],
    both: np.ndarray,
    broken: np.ndarray,
) -> None:
    """The rows ``broken`` of :func:`_keep_order` brought into ``order``."""
    kind = order["kind"]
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
        rows, wanted = rows[left], wanted[left]
        # Beside a given smaller cell the larger stays within its range, or is left.
        fits = ~(smaller.fixed[rows] & _outside(wanted, order["larger_form"]))
        larger.values[rows[fits]] = wanted[fits]
        larger.changed[rows[fits]] = True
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
