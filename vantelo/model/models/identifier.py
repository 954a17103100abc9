"""IdentifierModel: new identifiers in the form of a key column's own, never a real one.

A key column (a customer number, a tail number, a row id) is not learned as a distribution of its
values: every generated value would be a real identifier. The model learns the column's form
instead (see :mod:`vantelo.model.models.key_forms`) and, for forms whose new values could meet a
training value, a keyed filter of the training values (:class:`~vantelo.util.value_filter.
ValueFilter`) that holds no value itself. Sampling gives values that

- are distinct within one call,
- are never a training value (a candidate the filter knows is drawn again: the filter can err
  only on the side of refusing a new value),
- keep the form: ordered whole numbers keep counting up past the largest training value, other
  whole numbers stay in the learned range and step (growing it when it is too crowded), texts
  keep their templates, fixed parts, lengths and characters,

and come back in the column's dtype, with missing values at the column's missing share.
"""

from __future__ import annotations

import logging
import math
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

from vantelo.model.base import DiscreteModel
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.key_forms import (
    draw_integers,
    draw_texts,
    integer_form,
    space_size,
    text_form,
    widened,
)
from vantelo.util.typecheck import check_arg
from vantelo.util.value_filter import ValueFilter, value_texts

__all__ = ["IdentifierModel", "key_overrides"]

logger = logging.getLogger(__name__)

# Rounds of drawing before a text form is lengthened, and the most rounds in all.
_ROUNDS_BEFORE_WIDENING = 6
_MAX_ROUNDS = 200
_INTEGER_KINDS = ("ordered", "scattered")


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


def _dtype_text(sr: pd.Series) -> str:
    return str(sr.dtype)


class IdentifierModel(DiscreteModel[Any, Any]):
    """New identifiers of a key column, in its form, distinct and never a training value.

    Args:
        meta: the column's meta (a text meta, or the meta of a whole-number column).
        min_count: the fewest values that must share a part of a text before it is kept as a
            fixed part of the form ("CUST" of "CUST-000123").

    Raises:
        TypeError: ``min_count`` is not exactly an int.
        ValueError: ``min_count`` is below 1.
    """

    #: The model generates its values anew instead of drawing the column's own.
    generates_new_values = True

    def __init__(self, meta: Any, min_count: int = 5) -> None:
        check_arg("min_count", min_count, int)
        if min_count < 1:
            raise ValueError("min_count must be at least 1, got %d" % min_count)
        super().__init__(meta=meta)
        self.min_count = min_count
        self._form: Optional[Dict[str, Any]] = None
        self._filter: Optional[ValueFilter] = None
        self._column_dtype: Optional[str] = None
        self._num_values = 0

    # -- learning -------------------------------------------------------------------------------

    def fit(self, df: pd.DataFrame) -> IdentifierModel:
        """Learn the form of the column ``name`` of ``df`` and a filter of its values.

        Raises:
            KeyError: ``df`` has no such column.
        """
        super().fit(df)
        sr = df[self.name]
        present = sr[sr.notna()]
        self._column_dtype = _dtype_text(sr)
        self._num_values = int(present.nunique()) if len(present) else 0
        numbers = _whole_numbers(present)
        if len(present) == 0:
            self._form = {"kind": "text", "alphabets": {}, "templates": []}
            self._filter = None
        elif numbers is not None:
            self._form = integer_form(numbers)
            # Ordered keys continue past the largest value: nothing to compare with.
            scattered = self._form["kind"] == "scattered"
            self._filter = ValueFilter.from_texts(value_texts(numbers)) if scattered else None
        else:
            texts = [v if type(v) is str else str(v) for v in present.tolist()]
            self._form = text_form(texts, self.min_count)
            self._filter = ValueFilter.from_texts(value_texts(pd.Series(texts, dtype=object)))
        return self

    @property
    def form(self) -> Optional[Dict[str, Any]]:
        """The learned form (plain data), None before fitting."""
        return self._form

    # -- generating -----------------------------------------------------------------------------

    def _known(self, texts: List[str]) -> np.ndarray:
        if self._filter is None:
            return np.zeros(len(texts), dtype=bool)
        return self._filter.contains(texts)

    def _draw_distinct(self, n: int) -> List[Any]:
        """``n`` distinct new values (ints or texts), in drawing order."""
        form: Dict[str, Any] = self._form or {}
        is_integer = form["kind"] in _INTEGER_KINDS
        if form["kind"] == "ordered":
            return draw_integers(form, n).tolist()  # increasing past the last: new, distinct
        if is_integer:
            form = widened(form, self._num_values, n)
        elif not form["templates"]:
            raise ModelNotFittedError(
                "IdentifierModel (%s) learned no form: the column had no values." % self.name
            )
        accepted: Dict[Any, None] = {}
        extra = 0
        if not is_integer:
            # Lengthen texts at once where the form plainly cannot hold the values asked for.
            room = space_size(form)
            wanted = 2.0 * (n + self._num_values)
            if room < wanted:
                extra = int(math.ceil(math.log10(wanted / max(room, 1.0))))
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
                candidates = draw_texts(form, count, extra=extra)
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
        """``n`` new identifiers: distinct, none a training value, in the column's form and
        dtype; ordered keys in increasing order.

        Args:
            n: the number of rows.
            produce_nans: whether rows are made missing at the column's missing share.
            conditions: accepted and ignored.

        Returns:
            A new one-column frame named after the model, indexed 0 .. n - 1.

        Raises:
            TypeError: ``n`` is not exactly an int.
            ModelNotFittedError: the model was never fitted.
            ValueError: the form cannot hold that many new identifiers (64-bit whole numbers).
        """
        check_arg("n", n, int)
        if self._form is None:
            raise ModelNotFittedError()
        values = self._draw_distinct(max(n, 0))
        sr = self._in_column_dtype(values)
        if produce_nans:
            nan_freq = self.nan_freq
            if nan_freq is not None and nan_freq > 0 and len(sr):
                mask = np.random.binomial(1, nan_freq, size=len(sr)).astype(bool)
                if mask.any():
                    if sr.dtype.kind in "iu":
                        sr = sr.astype(np.float64)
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
        """ "form", "filter" (plain data or None), "column_dtype" and "num_values"."""
        return {
            "form": self._form,
            "filter": None if self._filter is None else self._filter.to_dict(),
            "column_dtype": self._column_dtype,
            "num_values": self._num_values,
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
        """Rebuild a model from its dictionary; one without a form is unfitted.

        Raises:
            TypeError: ``d`` is not exactly a dict, or a stored entry has the wrong type.
            ValueError: a stored filter or form is malformed.
            KeyError: "meta" is missing.
        """
        check_arg("d", d, dict)
        model = super().from_dict(d)
        form = d.get("form")
        check_arg("form", form, dict, optional=True)
        if form is not None and form.get("kind") not in ("ordered", "scattered", "text"):
            raise ValueError("Unknown identifier form %r" % (form.get("kind"),))
        model._form = form
        stored_filter = d.get("filter")
        check_arg("filter", stored_filter, dict, optional=True)
        model._filter = None if stored_filter is None else ValueFilter.from_dict(stored_filter)
        model._column_dtype = check_arg("column_dtype", d.get("column_dtype"), str, optional=True)
        model._num_values = check_arg("num_values", d.get("num_values", 0), int)
        if form is not None:
            model._fitted = True
        return model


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
