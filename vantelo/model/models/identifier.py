"""IdentifierModel: new identifiers in the form of a key column's own, never a real one.

A key column (a customer number, a tail number, a row id) is not learned as a distribution of its
values: every generated value would be a real identifier. The model learns the column's form
instead (see :mod:`vantelo.model.models.key_forms`) and, for forms whose new values could meet a
training value, a keyed filter of the training values (:class:`~vantelo.util.value_filter.
ValueFilter`) that holds no value itself. Sampling gives values that

- are distinct within one call; a column of repeating entity ids (a player id per season) gets
  new ids, each repeated as often as the table's ids repeat;
- are never a training value of any ``fit`` (a candidate a filter knows is drawn again: a filter
  can err only on the side of refusing a new value), nor a value set aside with
  :func:`identifiers_kept_apart` (the calls of one conditional sampling, a frame being imputed);
- keep their repeat pattern where rows are chosen after drawing (a conditional sampling keeps
  some rows of each batch): :func:`entity_ids_drawn_together` gives the chosen rows' entity ids
  anew, drawn together;
- keep the form: ordered whole numbers keep counting up past a bound above the largest training
  value, other whole numbers stay about the learned range and step (growing it when it is too
  crowded) within the room of the column's dtype, texts keep their templates, fixed parts,
  lengths and characters;

and come back in the column's dtype, with missing values at the column's missing share. Bool,
date and time-span columns hold no identifiers: the model refuses them.
"""

from __future__ import annotations

import contextlib
import copy
import logging
import math
from typing import Any, Dict, Iterable, Iterator, List, Optional, Set, Tuple

import numpy as np
import pandas as pd

from vantelo.metadata.value.bool import Bool, IntegerBool
from vantelo.metadata.value.horlan import Horlan, TimeDelta
from vantelo.model.base import DiscreteModel
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models._counts import checked_count
from vantelo.model.models.key_forms import (
    checked_form,
    draw_integers,
    draw_texts,
    form_room,
    integer_form,
    merged_form,
    one_character_runs,
    room_left,
    space_size,
    text_form,
    widened,
)
from vantelo.util.typecheck import check_arg
from vantelo.util.value_filter import ValueFilter, any_contains, value_texts

__all__ = [
    "IdentifierModel",
    "entity_ids_drawn_together",
    "identifiers_kept_apart",
    "key_overrides",
]

logger = logging.getLogger(__name__)

# Rounds of drawing before a text form is lengthened, and the most rounds in all.
_ROUNDS_BEFORE_WIDENING = 6
_MAX_ROUNDS = 200
_INTEGER_KINDS = ("ordered", "scattered")
# Below this distinct share of the present values a column repeats its ids (entity ids).
_DISTINCT_SHARE = 0.95
# The most repeat counts stored (an even selection of the sorted counts).
_MAX_REPEATS = 64
# The most filters a model keeps (one per fit).
_MAX_FILTERS = 64
# Meta classes whose columns hold no identifiers, with the kind of column each names.
_NO_IDENTIFIERS = {Bool: "bool", IntegerBool: "bool", Horlan: "date", TimeDelta: "time-span"}


def _whole_numbers(present: pd.Series) -> Optional[np.ndarray]:
    """The present values as int64 when they are all whole numbers (numbers, not texts), else
    None."""
    if present.dtype.kind in "iu":
        if (
            present.dtype.kind == "u"
            and len(present)
            and int(present.max()) > np.iinfo(np.int64).max
        ):
            return None
        return present.to_numpy(dtype=np.int64)
    if present.dtype.kind == "f":
        values = present.to_numpy(dtype=np.float64)
        if len(values) and np.isfinite(values).all() and (np.mod(values, 1) == 0).all():
            if np.abs(values).max() <= 2.0**53:
                return values.astype(np.int64)
        return None
    if present.dtype == object and len(present):
        kinds = pd.api.types.infer_dtype(present, skipna=True)
        if kinds == "integer":
            try:
                return present.to_numpy(dtype=np.int64)
            except (OverflowError, TypeError, ValueError):
                return None
    return None


def _dtype_room(dtype: Any) -> Tuple[int, int]:
    """The smallest and largest whole number a column of ``dtype`` holds (within int64)."""
    int64 = np.iinfo(np.int64)
    try:
        numpy_dtype = np.dtype(getattr(dtype, "numpy_dtype", dtype))
    except TypeError:
        return int(int64.min), int(int64.max)
    if numpy_dtype.kind not in "iu":
        return int(int64.min), int(int64.max)
    info = np.iinfo(numpy_dtype)
    return max(int(info.min), int(int64.min)), min(int(info.max), int(int64.max))


def _repeat_counts(present: pd.Series) -> Optional[List[int]]:
    """How often the column's ids repeat (an even selection of the sorted counts), or None when
    the values are (almost) all distinct."""
    counts = present.value_counts(sort=False).to_numpy()
    if len(counts) == 0 or len(counts) >= _DISTINCT_SHARE * len(present):
        return None
    counts = np.sort(counts)
    picks = np.unique(np.linspace(0, len(counts) - 1, _MAX_REPEATS).round().astype(int))
    return [int(c) for c in counts[picks]]


def _checked_repeats(repeats: Any) -> Optional[List[int]]:
    """Stored repeat counts: None, or a sorted list of 1 to ``_MAX_REPEATS`` counts of 1 to
    2**31.

    Raises:
        ValueError: for anything else.
    """
    if repeats is None:
        return None
    if type(repeats) is not list or not 0 < len(repeats) <= _MAX_REPEATS:
        raise ValueError("Stored repeat counts must be a list of 1 to %d counts" % _MAX_REPEATS)
    for count in repeats:
        checked_count(count, "A stored repeat count")
    if repeats != sorted(repeats):
        raise ValueError("Stored repeat counts must be sorted")
    return repeats


def _refused_kind(name: Any, kind: str) -> ValueError:
    return ValueError(
        "IdentifierModel cannot generate column '%s': a %s column holds no identifiers; "
        "give it another model." % (name, kind)
    )


class IdentifierModel(DiscreteModel[Any, Any]):
    """New identifiers of a key column, in its form, distinct and never a training value.

    Args:
        meta: the column's meta (a text meta, or the meta of a whole-number column).
        min_count: the fewest values that must share a part of a text before it is kept as a
            fixed part of the form ("CUST" of "CUST-000123").

    Raises:
        TypeError: ``min_count`` is not exactly an int.
        ValueError: ``min_count`` is below 1, or ``meta`` is a bool, date or time-span meta.
    """

    #: The model generates its values anew instead of drawing the column's own.
    generates_new_values = True

    def __init__(self, meta: Any, min_count: int = 5) -> None:
        check_arg("min_count", min_count, int)
        if min_count < 1:
            raise ValueError("min_count must be at least 1, got %d" % min_count)
        for meta_class, kind in _NO_IDENTIFIERS.items():
            if isinstance(meta, meta_class):
                raise _refused_kind(meta.name, kind)
        super().__init__(meta=meta)
        self.min_count = min_count
        self._form: Optional[Dict[str, Any]] = None
        self._filters: List[ValueFilter] = []
        self._column_dtype: Optional[str] = None
        self._num_values = 0
        self._repeats: Optional[List[int]] = None
        # The values set aside by identifiers_kept_apart, as texts (never stored), and those of
        # them that a frame gave (not drawn by the model).
        self._kept_apart: Optional[Set[str]] = None
        self._kept_given: Set[str] = set()

    # -- learning -------------------------------------------------------------------------------

    def fit(self, df: pd.DataFrame) -> IdentifierModel:
        """Learn the form of the column ``name`` of ``df`` and a filter of its values. A later
        fit learns the new frame's form and keeps the earlier frames' values out as well.

        Raises:
            KeyError: ``df`` has no such column.
            ValueError: the column holds bools, dates or time spans.
        """
        sr = df[self.name]
        if sr.dtype.kind in "bmM" or isinstance(sr.dtype, (pd.BooleanDtype, pd.DatetimeTZDtype)):
            raise _refused_kind(self.name, "%s (dtype)" % sr.dtype)
        super().fit(df)
        present = sr[sr.notna()]
        self._column_dtype = str(sr.dtype)
        numbers = _whole_numbers(present)
        filters: List[ValueFilter] = []
        if len(present) == 0:
            form: Dict[str, Any] = {"kind": "text", "alphabets": {}, "templates": []}
        elif numbers is not None:
            form = integer_form(numbers, _dtype_room(sr.dtype))
            # Ordered keys continue past the largest value: nothing to compare with.
            if form["kind"] == "scattered":
                filters.append(ValueFilter.from_texts(value_texts(numbers)))
        else:
            texts = [v if type(v) is str else str(v) for v in present.tolist()]
            form = text_form(texts, self.min_count)
            filters.append(ValueFilter.from_texts(value_texts(pd.Series(texts, dtype=object))))
        distinct = int(present.nunique()) if len(present) else 0
        if self._form is not None and len(present):
            form = merged_form(self._form, form)
            self._num_values += distinct
        else:
            self._num_values = distinct
        self._form = form
        self._filters = (self._filters + filters)[-_MAX_FILTERS:]
        self._repeats = _repeat_counts(present)
        return self

    @property
    def form(self) -> Optional[Dict[str, Any]]:
        """The learned form (plain data), None before fitting."""
        return self._form

    # -- generating -----------------------------------------------------------------------------

    def _known(self, texts: List[str]) -> np.ndarray:
        known = any_contains(self._filters, texts)
        kept = self._kept_apart
        if kept:
            known |= np.fromiter((text in kept for text in texts), bool, len(texts))
        return known

    def _past_kept_apart(self, form: Dict[str, Any]) -> Dict[str, Any]:
        """An ordered form continuing past the whole numbers set aside as well."""
        numbers = [int(t) for t in self._kept_apart or () if t.lstrip("-").isdigit()]
        if numbers and max(numbers) > form["last"]:
            return {**form, "last": max(numbers)}
        return form

    def _no_room(self, form: Dict[str, Any], n: int) -> ValueError:
        low, high = form_room(form)
        left = room_left(form) - (self._num_values if form["kind"] == "scattered" else 0)
        return ValueError(
            "IdentifierModel (%s): %d new identifiers do not fit in the room of the column's "
            "dtype %s (whole numbers from %d to %d, about %d new ones left)."
            % (self.name, n, self._column_dtype, low, high, max(left, 0))
        )

    def _draw_distinct(self, n: int) -> List[Any]:
        """``n`` distinct new values (ints or texts), in drawing order."""
        form: Dict[str, Any] = self._form or {}
        is_integer = form["kind"] in _INTEGER_KINDS
        taken = self._num_values + len(self._kept_apart or ())
        if form["kind"] == "ordered":
            form = self._past_kept_apart(form)
            if room_left(form) < n:
                raise self._no_room(form, n)
            return draw_integers(form, n).tolist()  # increasing past the last: new, distinct
        if is_integer:
            form = widened(form, taken, n)
            if room_left(form) < taken + n:
                raise self._no_room(form, n)
        elif not form["templates"]:
            raise ModelNotFittedError(
                "IdentifierModel (%s) learned no form: the column had no values." % self.name
            )
        accepted: Dict[Any, None] = {}
        extra, spread = 0, 1
        if not is_integer:
            # Lengthen texts at once where the form plainly cannot hold the values asked for.
            room = space_size(form)
            wanted = 2.0 * (n + taken)
            if room < wanted:
                extra = int(math.ceil(math.log10(wanted / max(room, 1.0))))
            if one_character_runs(form):
                # New values can differ from the table's only in length: spread the lengths.
                extra, spread = max(extra, 1), 2 * (n + taken)
        rounds = 0
        while len(accepted) < n:
            rounds += 1
            if rounds > _MAX_ROUNDS:
                raise ValueError(
                    "IdentifierModel (%s) could not find %d new identifiers in its form."
                    % (self.name, n)
                )
            need = n - len(accepted)
            count = int(need * 1.25) + 16
            if is_integer:
                candidates: List[Any] = draw_integers(form, count).tolist()
                texts = [str(v) for v in candidates]
            else:
                candidates = draw_texts(form, count, extra=extra, spread=spread)
                texts = candidates
            known = self._known(texts)
            before = len(accepted)
            for value, seen in zip(candidates, known, strict=True):
                if not seen and value not in accepted:
                    accepted[value] = None
                    if len(accepted) == n:
                        break
            gained = len(accepted) - before
            if not is_integer and rounds % _ROUNDS_BEFORE_WIDENING == 0 and gained < need // 2:
                extra += 1  # the form is crowded: longer texts have room
        return list(accepted)

    def _draw(self, n: int) -> List[Any]:
        """``n`` values: distinct new ones, or new ids each repeated as the table's repeat."""
        if not self._repeats or n <= 1:
            return self._draw_distinct(n)
        # A count beyond the rows asked for gives them all: no id is repeated past them.
        repeats = np.minimum(np.asarray(self._repeats, dtype=np.int64), n)
        counts = repeats[np.random.randint(0, len(repeats), size=n)]
        counts = counts[: int(np.searchsorted(np.cumsum(counts), n)) + 1]
        ids = np.empty(len(counts), dtype=object)
        ids[:] = self._draw_distinct(len(counts))
        values = np.repeat(ids, counts)[:n]
        return values[np.random.permutation(len(values))].tolist()

    @property
    def repeats_ids(self) -> bool:
        """Whether the column's ids repeat (entity ids, a player id per season): sampled ids
        then repeat as the table's do."""
        return self._repeats is not None

    def _set_aside(self, values: List[Any]) -> None:
        if self._kept_apart is not None:
            self._kept_apart.update(str(v) for v in values)

    def drawn_together(self, sr: pd.Series, cells: np.ndarray) -> pd.Series:
        """``sr`` with the cells that the boolean array ``cells`` marks given new ids drawn in
        one go (repeating among themselves as the table's ids repeat, none a training value
        nor a value set aside), in the dtype of ``sr``; a new series, ``sr`` is unchanged.

        Raises:
            ModelNotFittedError: the model was never fitted.
            ValueError: ``cells`` does not mark the cells of ``sr``, or the form cannot hold
                that many new identifiers.
        """
        if self._form is None:
            raise ModelNotFittedError()
        cells = np.asarray(cells)
        if cells.dtype != bool or cells.shape != (len(sr),):
            raise ValueError("The cells to draw must be one boolean per row of the column")
        if self._kept_apart is not None:
            # Ids drawn in the block that are being replaced may come back in other cells.
            replaced = set(_texts_of(sr[cells])) - self._kept_given
            self._kept_apart.difference_update(replaced)
        values = self._draw(int(cells.sum()))
        self._set_aside(values)
        column = sr.astype(object).to_numpy(copy=True)
        drawn = np.empty(len(values), dtype=object)
        drawn[:] = values
        column[cells] = drawn
        out = pd.Series(column, index=sr.index, name=sr.name, dtype=object)
        if isinstance(sr.dtype, pd.CategoricalDtype):
            return out.astype("category")
        if sr.dtype != object:
            try:
                out = out.astype(sr.dtype)
            except (TypeError, ValueError):
                logger.debug("Column %r keeps its new identifiers as objects", self.name)
        return out

    def _in_column_dtype(self, values: List[Any]) -> pd.Series:
        dtype = self._column_dtype
        form = self._form or {}
        if form.get("kind") in _INTEGER_KINDS:
            sr = pd.Series(np.asarray(values, dtype=np.int64), name=self.name)
            if dtype is not None and dtype not in ("object", "int64"):
                try:
                    sr = sr.astype(dtype)
                except (TypeError, ValueError):
                    logger.debug("Column %r keeps int64 identifiers", self.name)
            elif dtype == "object":
                sr = sr.astype(object)
            return sr
        sr = pd.Series(values, name=self.name, dtype=object)
        if dtype is not None and dtype != "object":
            try:
                sr = sr.astype(dtype)
            except (TypeError, ValueError):
                logger.debug("Column %r keeps identifiers as objects", self.name)
        return sr

    def sample(
        self, n: int, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None
    ) -> pd.DataFrame:
        """``n`` new identifiers: distinct (or repeating as the table's entity ids repeat), none
        a training value, in the column's form and dtype; ordered keys in increasing order.

        Args:
            n: the number of rows.
            produce_nans: whether rows are made missing at the column's missing share.
            conditions: accepted and ignored.

        Returns:
            A new one-column frame named after the model, indexed 0 .. n - 1.

        Raises:
            TypeError: ``n`` is not exactly an int.
            ModelNotFittedError: the model was never fitted.
            ValueError: the form cannot hold that many new identifiers (naming the column and
                its dtype's room).
        """
        check_arg("n", n, int)
        if self._form is None:
            raise ModelNotFittedError()
        values = self._draw(max(n, 0))
        self._set_aside(values)
        sr = self._in_column_dtype(values)
        if produce_nans:
            nan_freq = self.nan_freq
            if nan_freq is not None and nan_freq > 0 and len(sr):
                mask = np.random.binomial(1, nan_freq, size=len(sr)).astype(bool)
                if mask.any():
                    if isinstance(sr.dtype, np.dtype) and sr.dtype.kind in "iu":
                        sr = sr.astype(np.float64)  # a numpy integer column cannot hold NaN
                    sr = sr.mask(mask)
        return sr.to_frame()

    # -- dictionary form ------------------------------------------------------------------------

    def diagnostics(self) -> Dict[str, Any]:
        d = super().diagnostics()
        form = self._form or {}
        d["form"] = form.get("kind")
        d["templates"] = len(form.get("templates", []))
        return d

    def get_weights(self) -> Dict[str, Any]:
        """ "form", "filter" (plain data or None), "more_filters" (those of earlier fits),
        "column_dtype", "num_values" and "repeats" (the sorted repeat counts of entity ids, or
        None)."""
        filters = [f.to_dict() for f in self._filters]
        return {
            "form": copy.deepcopy(self._form),  # the caller may change what it is given
            "filter": filters[-1] if filters else None,
            "more_filters": filters[:-1],
            "column_dtype": self._column_dtype,
            "num_values": self._num_values,
            "repeats": None if self._repeats is None else list(self._repeats),
        }

    def to_dict(self) -> Dict[str, Any]:
        """The base dictionary, with the meta's categories (the training identifiers) left
        out once the model is fitted: sampling needs only the form, the filter and the meta's
        missing share."""
        d = super().to_dict()
        meta = d.get("meta")
        if self._form is not None and isinstance(meta, dict) and "categories" in meta:
            d["meta"] = {**meta, "categories": []}
        return d

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> IdentifierModel:
        """Rebuild a model from its dictionary; one without a form is unfitted. Files of older
        versions (one filter, no repeats, forms without the dtype's room) are read as well.

        Raises:
            TypeError: ``d`` is not exactly a dict, or a stored entry has the wrong type.
            ValueError: a stored filter, form or repeat count is malformed (see
                :func:`~vantelo.model.models.key_forms.checked_form`).
            KeyError: "meta" is missing.
        """
        check_arg("d", d, dict)
        model = super().from_dict(d)
        form = d.get("form")
        check_arg("form", form, dict, optional=True)
        model._form = None if form is None else checked_form(copy.deepcopy(form))
        stored_filter = d.get("filter")
        check_arg("filter", stored_filter, dict, optional=True)
        more = check_arg("more_filters", d.get("more_filters", []), list)
        if len(more) >= _MAX_FILTERS:
            raise ValueError("At most %d filters are stored, got %d" % (_MAX_FILTERS, len(more)))
        stored = more + ([] if stored_filter is None else [stored_filter])
        model._filters = [ValueFilter.from_dict(check_arg("filter", f, dict)) for f in stored]
        model._column_dtype = check_arg("column_dtype", d.get("column_dtype"), str, optional=True)
        model._num_values = check_arg("num_values", d.get("num_values", 0), int)
        checked_count(model._num_values, "num_values", 0)
        repeats = _checked_repeats(d.get("repeats"))
        model._repeats = None if repeats is None else list(repeats)
        if form is not None:
            model._fitted = True
        return model


def _texts_of(sr: pd.Series) -> List[str]:
    """The present values of ``sr`` as the texts that values are set aside as."""
    present = sr.dropna()
    numbers = _whole_numbers(present)
    values = present.tolist() if numbers is None else numbers.tolist()
    return [str(v) for v in values]


def _values_of(model: IdentifierModel, taken: pd.DataFrame) -> List[str]:
    """The present values of the model's column of ``taken``, as the texts set aside."""
    if model.name not in taken.columns:
        return []
    return _texts_of(taken[model.name])


@contextlib.contextmanager
def identifiers_kept_apart(
    models: Iterable[Any], taken: Optional[pd.DataFrame] = None
) -> Iterator[None]:
    """Within the block, the identifier models among ``models`` give no value they gave before
    in the block, nor a value of the column of ``taken`` that they model (the other rows of a
    frame being imputed): the calls of one conditional sampling, or of one imputation, keep
    their ids apart. Other models are left alone; the values set aside are dropped on leaving
    the outermost block (an inner block adds the values of its ``taken`` to the outer one's).
    """
    identifiers = [m for m in models if isinstance(m, IdentifierModel)]
    kept = [m for m in identifiers if m._kept_apart is None]
    for model in kept:
        model._kept_apart = set()
    try:
        if taken is not None:
            for model in identifiers:
                given = _values_of(model, taken)
                model._set_aside(given)
                model._kept_given.update(given)
        yield
    finally:
        for model in kept:
            model._kept_apart = None
            model._kept_given = set()


def entity_ids_drawn_together(
    models: Iterable[Any],
    df: pd.DataFrame,
    left: Iterable[Any] = (),
    cells: Optional[pd.DataFrame] = None,
) -> pd.DataFrame:
    """``df`` with the cells of every column of repeating entity ids that an identifier model
    among ``models`` generates (but the columns of ``left``) given new ids drawn in one go, so
    that the rows kept of several draws, or the cells filled in a frame, repeat their ids as
    the table's do. The cells are the true cells of the column of ``cells`` (a boolean frame
    on the index of ``df``; a column it lacks keeps its ids), else the column's present cells.
    A new frame when a column changes (all columns drawn before any is written), else ``df``;
    ``df`` itself is unchanged.

    Raises:
        ValueError: a form cannot hold that many new identifiers.
    """
    left = set(left)
    redrawn: Dict[Any, pd.Series] = {}
    for model in models:
        if not isinstance(model, IdentifierModel) or not model.repeats_ids:
            continue
        name = model.name
        if name in left or name in redrawn or name not in df.columns:
            continue
        sr = df[name]
        if not isinstance(sr, pd.Series):
            continue  # a label shared by several columns: no column of its own to draw
        if cells is None:
            marked = sr.notna().to_numpy()
        elif name in cells.columns:
            marked = cells[name].to_numpy(dtype=bool)
        else:
            continue
        if marked.any():
            redrawn[name] = model.drawn_together(sr, marked)
    if not redrawn:
        return df
    out = df.copy()
    for name, sr in redrawn.items():
        out[name] = sr
    return out


def key_overrides(df_meta: Any, keys: Any, overrides: Any = None) -> List[Any]:
    """``overrides`` (column models, or None) with an :class:`IdentifierModel` added for every
    column of ``keys`` that ``df_meta`` holds and no override names: a table's primary keys are
    generated as new, distinct identifiers whatever their values look like."""
    models = list(overrides or [])
    named = {model.name for model in models}
    for key in keys:
        if key is not None and key in df_meta and key not in named:
            models.append(IdentifierModel(meta=df_meta[key]))
            named.add(key)
    return models
