"""The fields of one layout of composite texts: learned from the texts of that layout, drawn
field by field, and checked when read from a model file.

A learned layout is plain data:

    {"separators": [text, ...],   # one more than the fields
     "fields": [field, ...],
     "slots": [slot, ...],        # the numbers among the fields, learned jointly
     "correlation": [[...], ...], # of the slots' normal scores
     "share": float}              # of the column's present rows

A field is a date ({"kind": "date", "order": "Ymd", "separator": ".", "widths": [4, 2, 2],
"slot": i}), a number ({"kind": "number", "width": w, "slot": i}: a run of digits, zero-padded
to ``w`` when every row pads it) or a token ({"kind": "token", "common": {value: share},
"generated_share": float, "form": key form or None, "value_filter": filter or None}: words, or
digits too long to be a number). A token's values that occur in at least ``min_count`` rows are
its common values, drawn at their shares; the others are never stored: in their place new
values are drawn in their form (the text forms of keys, :func:`~vantelo.model.models.key_forms.
text_form`), never one the keyed filter of those values knows.

The numbers (digit fields, and dates as days) are drawn jointly through a Gaussian copula: 65
quantiles of each slot and the correlation of the slots' normal scores. A slot that is never
below an earlier slot of its kind (the end of a term and its start; a stray row, or 0.5% of
the rows, aside) is learned as the gap above that slot, so that generated texts keep the order; every
slot stays within the range of its values.
"""

from __future__ import annotations

import math
from collections import Counter
from typing import Any, Dict, List, Sequence

import numpy as np
from scipy.special import ndtr, ndtri
from scipy.stats import rankdata

from vantelo.model.models.key_forms import checked_form, draw_texts, text_form
from vantelo.model.models.text_layouts import (
    DATE_ORDERS,
    DATE_SEPARATORS,
    DAY_RANGE,
    MAX_DIGITS,
    MAX_FIELDS,
    MAX_TEXT_LENGTH,
    date_fields,
    days_of,
    padded_width,
    written_dates,
    written_numbers,
)
from vantelo.util.value_filter import ValueFilter

__all__ = ["LayoutDrawer", "checked_layout", "learned_layout"]

# Quantiles kept per slot (evenly spaced probabilities, both ends included).
NUM_QUANTILES = 65
_PROBABILITIES = np.linspace(0.0, 1.0, NUM_QUANTILES)
# Redraws of a generated token that its field's filter knows, before its runs grow longer.
_MAX_REDRAWS = 10
_MAX_LONGER = 10
# The largest number a digit field holds.
_MAX_NUMBER = 10.0**MAX_DIGITS - 1
# The most rows below the slot a later slot follows, as a share of the rows (stray rows).
_MAX_STRAY_SHARE = 0.005
# What an eigenvalue of the correlation is raised to at least, so that it factorises.
_MIN_EIGENVALUE = 1e-6


# -- learning ------------------------------------------------------------------------------


def _token_field(values: Sequence[str], min_count: int) -> Dict[str, Any]:
    counts = Counter(values)
    total = len(values)
    common = {value: count / total for value, count in sorted(counts.items()) if count >= min_count}
    rare = [value for value in values if counts[value] < min_count]
    field: Dict[str, Any] = {
        "kind": "token",
        "common": common,
        "generated_share": len(rare) / total,
        "form": None,
        "value_filter": None,
    }
    if rare:  # fields are never empty, so their form has templates to draw
        field["form"] = text_form(rare, min_count)
        field["value_filter"] = ValueFilter.from_texts(sorted(set(rare))).to_dict()
    return field


def _gap_of(values: np.ndarray, kinds: List[str], j: int) -> int:
    """The nearest earlier slot of slot ``j``'s kind that ``j`` is never below (but in the
    stray rows of a real table: one row, or ``_MAX_STRAY_SHARE`` of the rows) and above at
    least once, or -1."""
    for i in range(j - 1, -1, -1):
        if kinds[i] != kinds[j]:
            continue
        gaps = values[:, j] - values[:, i]
        strays = int(np.count_nonzero(gaps < 0))
        if strays <= max(1.0, _MAX_STRAY_SHARE * len(gaps)) and bool(np.any(gaps > 0)):
            return i
    return -1


def _learned(values: np.ndarray, slots: List[Dict[str, Any]]) -> np.ndarray:
    """The values the slots learn: a slot's own, or its gap above the slot it follows (the
    gaps of stray rows below it taken as 0)."""
    columns = []
    for j, slot in enumerate(slots):
        gap_of = slot["gap_of"]
        columns.append(
            np.maximum(values[:, j] - values[:, gap_of], 0.0) if gap_of >= 0 else values[:, j]
        )
    return np.column_stack(columns) if columns else values


def _normal_scores(column: np.ndarray) -> np.ndarray:
    return np.asarray(ndtri(rankdata(column) / (len(column) + 1.0)), dtype=np.float64)


def _correlation(values: np.ndarray) -> np.ndarray:
    """The correlation of the normal scores of the columns of ``values``, made positive
    definite."""
    k = values.shape[1]
    if k < 2 or values.shape[0] < 3:
        return np.eye(k)
    scores = np.column_stack([_normal_scores(values[:, j]) for j in range(k)])
    with np.errstate(invalid="ignore", divide="ignore"):
        matrix = np.corrcoef(scores, rowvar=False)
    matrix = np.nan_to_num(matrix, nan=0.0)
    np.fill_diagonal(matrix, 1.0)
    return _positive_definite(matrix)


def _positive_definite(matrix: np.ndarray) -> np.ndarray:
    eigenvalues, vectors = np.linalg.eigh((matrix + matrix.T) / 2.0)
    fixed = (vectors * np.maximum(eigenvalues, _MIN_EIGENVALUE)) @ vectors.T
    scale = np.sqrt(np.diag(fixed))
    result = fixed / np.outer(scale, scale)
    np.fill_diagonal(result, 1.0)
    return result


def learned_layout(
    kinds: Sequence[str],
    separators: Sequence[str],
    rows: Sequence[Sequence[str]],
    min_count: int,
    share: float,
) -> Dict[str, Any]:
    """The learned form of a layout (see the module) from the fields of its rows."""
    columns = [list(column) for column in zip(*rows, strict=True)] if rows else []
    dates = dict(date_fields(kinds, separators, columns))
    fields: List[Dict[str, Any]] = []
    kept_separators = [separators[0]]
    slot_values: List[np.ndarray] = []
    slot_kinds: List[str] = []
    i = 0
    while i < len(kinds):
        if i in dates:
            triple = columns[i : i + 3]
            order = dates[i]
            by_part = dict(zip(order, triple, strict=True))
            fields.append(
                {
                    "kind": "date",
                    "order": order,
                    "separator": separators[i + 1],
                    "widths": [padded_width(by_part[part]) for part in "Ymd"],
                    "slot": len(slot_values),
                }
            )
            slot_values.append(days_of(order, triple).astype(np.float64))  # type: ignore[union-attr]
            slot_kinds.append("date")
            kept_separators.append(separators[i + 3])
            i += 3
            continue
        column = columns[i]
        if kinds[i] == "D" and max(len(text) for text in column) <= MAX_DIGITS:
            fields.append(
                {"kind": "number", "width": padded_width(column), "slot": len(slot_values)}
            )
            slot_values.append(np.array([float(text) for text in column], dtype=np.float64))
            slot_kinds.append("number")
        else:
            fields.append(_token_field(column, min_count))
        kept_separators.append(separators[i + 1])
        i += 1
    values = np.column_stack(slot_values) if slot_values else np.empty((len(rows), 0))
    slots: List[Dict[str, Any]] = [
        {
            "kind": slot_kinds[j],
            "gap_of": _gap_of(values, slot_kinds, j),
            "low": float(values[:, j].min()),
            "high": float(values[:, j].max()),
        }
        for j in range(values.shape[1])
    ]
    learned_values = _learned(values, slots)
    for j, slot in enumerate(slots):
        quantiles = np.quantile(learned_values[:, j], _PROBABILITIES)
        slot["quantiles"] = [float(q) for q in quantiles]
    return {
        "separators": kept_separators,
        "fields": fields,
        "slots": slots,
        "correlation": [[float(c) for c in row] for row in _correlation(learned_values)],
        "share": float(share),
    }


# -- drawing -------------------------------------------------------------------------------


class LayoutDrawer:
    """Draws texts of one learned layout (see the module), from numpy's global random state.

    Args:
        layout: a learned (or checked) layout.
    """

    def __init__(self, layout: Dict[str, Any]) -> None:
        self.layout = layout
        matrix = np.asarray(layout["correlation"], dtype=np.float64).reshape(
            len(layout["slots"]), len(layout["slots"])
        )
        self._factor = np.linalg.cholesky(_positive_definite(matrix)) if len(matrix) else matrix
        self._filters = [
            None
            if field.get("value_filter") is None
            else ValueFilter.from_dict(field["value_filter"])
            for field in layout["fields"]
        ]

    def _numbers(self, m: int) -> np.ndarray:
        """``m`` rows of the slots' values."""
        slots = self.layout["slots"]
        values = np.empty((m, len(slots)), dtype=np.float64)
        if not slots:
            return values
        scores = np.random.standard_normal((m, len(slots))) @ self._factor.T
        chances = ndtr(scores)
        for j, slot in enumerate(slots):
            drawn = np.round(np.interp(chances[:, j], _PROBABILITIES, slot["quantiles"]))
            gap_of = slot["gap_of"]
            if gap_of >= 0:
                drawn = values[:, gap_of] + drawn
            drawn = np.clip(drawn, slot["low"], slot["high"])
            if gap_of >= 0:
                drawn = np.maximum(drawn, values[:, gap_of])
            values[:, j] = drawn
        return values

    def _tokens(self, index: int, m: int) -> List[str]:
        """``m`` values of the token field ``index``: common values at their shares, the others
        drawn in the field's form, none known to its filter."""
        field = self.layout["fields"][index]
        common = list(field["common"])
        weights = list(field["common"].values())
        generated = field["form"] is not None and field["generated_share"] > 0
        if generated:
            weights.append(field["generated_share"])
        p = np.asarray(weights, dtype=np.float64)
        choice = np.random.choice(len(p), size=m, p=p / p.sum())
        values = np.empty(m, dtype=object)
        for k, value in enumerate(common):
            values[choice == k] = value
        if generated:
            rows = np.flatnonzero(choice == len(common))
            values[rows] = self._new_tokens(index, len(rows))
        return values.tolist()

    def _new_tokens(self, index: int, k: int) -> List[str]:
        field = self.layout["fields"][index]
        value_filter = self._filters[index]
        drawn = np.empty(k, dtype=object)
        drawn[:] = draw_texts(field["form"], k)
        if value_filter is None or k == 0:
            return drawn.tolist()
        for attempt in range(_MAX_REDRAWS + _MAX_LONGER):
            known = np.flatnonzero(np.asarray(value_filter.contains(drawn.tolist()), dtype=bool))
            if known.size == 0:
                break
            extra = max(0, attempt - _MAX_REDRAWS + 1)
            drawn[known] = draw_texts(field["form"], known.size, extra=extra)
        return drawn.tolist()

    def draw(self, m: int) -> List[str]:
        """``m`` texts of the layout."""
        if m == 0:
            return []
        numbers = self._numbers(m)
        pieces: List[List[str]] = []
        for index, field in enumerate(self.layout["fields"]):
            kind = field["kind"]
            if kind == "token":
                pieces.append(self._tokens(index, m))
            elif kind == "number":
                pieces.append(written_numbers(numbers[:, field["slot"]], field["width"]))
            else:
                pieces.append(
                    written_dates(
                        numbers[:, field["slot"]],
                        field["order"],
                        field["separator"],
                        field["widths"],
                    )
                )
        separators = self.layout["separators"]
        texts = []
        for row in zip(*pieces, strict=True) if pieces else [()] * m:
            parts = [separators[0]]
            for value, separator in zip(row, separators[1:], strict=True):
                parts.append(value)
                parts.append(separator)
            texts.append("".join(parts))
        return texts


# -- checks of stored layouts --------------------------------------------------------------


def _refuse(what: str) -> ValueError:
    return ValueError("A stored layout of a composite text model %s." % what)


def _whole(value: Any, what: str, low: int, high: int) -> int:
    if type(value) is not int or not low <= value <= high:
        raise _refuse("holds %s outside [%d, %d]" % (what, low, high))
    return value


def _share(value: Any, what: str) -> float:
    if type(value) is not float or not (math.isfinite(value) and 0.0 <= value <= 1.0):
        raise _refuse("holds %s that is no share" % what)
    return value


def _checked_token(field: Dict[str, Any]) -> None:
    common = field.get("common")
    if type(common) is not dict:
        raise _refuse("holds a token field without common values")
    for value, share in common.items():
        if type(value) is not str or len(value) > MAX_TEXT_LENGTH:
            raise _refuse("holds a common value that is no short text")
        _share(share, "a common value's share")
    generated = _share(field.get("generated_share"), "a generated share")
    form, stored_filter = field.get("form"), field.get("value_filter")
    if form is None:
        if stored_filter is not None or generated > 0:
            raise _refuse("draws new tokens without a form")
    else:
        checked_form(form)
        if form.get("kind") != "text" or type(stored_filter) is not dict:
            raise _refuse("holds a token form without its filter")
        ValueFilter.from_dict(stored_filter)
    if generated + sum(common.values()) <= 0.0:
        raise _refuse("holds a token field whose shares sum to zero")


def _checked_slot(slot: Any, index: int, kinds: List[str]) -> str:
    if type(slot) is not dict:
        raise _refuse("holds a slot that is no dict")
    kind = slot.get("kind")
    if kind not in ("number", "date"):
        raise _refuse("holds a slot of unknown kind")
    gap_of = _whole(slot.get("gap_of"), "a gap slot", -1, index - 1)
    if gap_of >= 0 and kinds[gap_of] != kind:
        raise _refuse("holds a gap to a slot of another kind")
    low, high = slot.get("low"), slot.get("high")
    bounds = DAY_RANGE if kind == "date" else (0, _MAX_NUMBER)
    for value in (low, high):
        if type(value) is not float or not bounds[0] <= value <= bounds[1]:
            raise _refuse("holds a slot bound outside the range of its kind")
    if low > high:  # type: ignore[operator]
        raise _refuse("holds a slot whose bounds are not in order")
    quantiles = slot.get("quantiles")
    if type(quantiles) is not list or len(quantiles) != NUM_QUANTILES:
        raise _refuse("holds a slot without its %d quantiles" % NUM_QUANTILES)
    span = bounds[1] - bounds[0]
    for q in quantiles:
        if type(q) is not float or not (math.isfinite(q) and abs(q) <= span):
            raise _refuse("holds a quantile that is no number of its slot")
    if any(quantiles[i + 1] < quantiles[i] for i in range(NUM_QUANTILES - 1)):
        raise _refuse("holds quantiles out of order")
    return kind  # type: ignore[no-any-return]


def _checked_correlation(matrix: Any, k: int) -> None:
    if type(matrix) is not list or len(matrix) != k:
        raise _refuse("holds a correlation of the wrong size")
    for row in matrix:
        if type(row) is not list or len(row) != k:
            raise _refuse("holds a correlation of the wrong size")
        for c in row:
            if type(c) is not float or not (math.isfinite(c) and -1.0 <= c <= 1.0):
                raise _refuse("holds a correlation outside [-1, 1]")
    array = np.asarray(matrix, dtype=np.float64).reshape(k, k)
    if k and not (np.allclose(array, array.T) and np.allclose(np.diag(array), 1.0)):
        raise _refuse("holds a correlation that is not symmetric with ones on its diagonal")


def checked_layout(layout: Any) -> Dict[str, Any]:
    """``layout`` when it is one :func:`learned_layout` could have made (see the module).

    Raises:
        ValueError: naming what no learned layout holds.
    """
    if type(layout) is not dict:
        raise _refuse("is no dict")
    fields, separators = layout.get("fields"), layout.get("separators")
    if type(fields) is not list or not 0 < len(fields) <= MAX_FIELDS:
        raise _refuse("holds no list of at most %d fields" % MAX_FIELDS)
    if type(separators) is not list or len(separators) != len(fields) + 1:
        raise _refuse("holds no separator around each field")
    if any(type(s) is not str for s in separators) or sum(map(len, separators)) > MAX_TEXT_LENGTH:
        raise _refuse("holds separators that are no short texts")
    slots = layout.get("slots")
    if type(slots) is not list or len(slots) > len(fields):
        raise _refuse("holds more slots than fields")
    kinds: List[str] = []
    for index, slot in enumerate(slots):
        kinds.append(_checked_slot(slot, index, kinds))
    used = []
    for field in fields:
        if type(field) is not dict:
            raise _refuse("holds a field that is no dict")
        kind = field.get("kind")
        if kind == "token":
            _checked_token(field)
            continue
        slot = _whole(field.get("slot"), "a slot", 0, len(slots) - 1)
        if kinds[slot] != kind:
            raise _refuse("holds a field of another kind than its slot")
        used.append(slot)
        if kind == "number":
            _whole(field.get("width"), "a width", 0, MAX_DIGITS)
        elif kind == "date":
            if (
                field.get("order") not in DATE_ORDERS
                or field.get("separator") not in DATE_SEPARATORS
            ):
                raise _refuse("holds a date of unknown order or separator")
            widths = field.get("widths")
            if type(widths) is not list or len(widths) != 3:
                raise _refuse("holds a date without its three widths")
            for width in widths:
                _whole(width, "a date width", 0, 4)
        else:
            raise _refuse("holds a field of unknown kind")
    if sorted(used) != list(range(len(slots))):
        raise _refuse("holds slots that are not each one field's")
    _checked_correlation(layout.get("correlation"), len(slots))
    _share(layout.get("share"), "a layout share")
    return layout
