"""CompositeTextModel: the model of a text column whose values share a layout of fields.

"1887.05.12 - 1893.10.30  (Death)" or "Kalomi.France.1960.1966.Dem" are rows of fields in one
layout (:mod:`vantelo.model.models.text_layouts`). Learned as a bag of words they would come
back as word salad; learned as keys their years and words would be random characters. This
model generates them field by field in their layout (:mod:`vantelo.model.models.
composite_fields`): dates as dates, numbers as numbers (jointly, and an end never before its
start), words from the values of their own field.

What comes back and what is stored follows the free-text model: a whole text found at least
``min_count`` times is a common value and comes back at its share; every other text is
generated, in one of the layouts of the rare texts (up to eight, each of at least
``min_count`` texts and 1% of the present ones; rare texts of other layouts count towards
these), and is redrawn when it matches a common value or (by a keyed filter) a rare training
text, so that no text seen fewer than ``min_count`` times comes back. Within a field, only
values found in at least ``min_count`` rows are stored and drawn; the others are drawn anew in
their form and never equal one of them. When the training texts are (almost) all distinct (a
key), the texts of one call are distinct too. Missing values come back at their share and as
the column wrote them, in its dtype (object, ``string``, or a categorical of the generated
texts).
"""

from __future__ import annotations

import copy
import logging
from collections import Counter
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo.metadata.value.categorical import String
from vantelo.model.base import DiscreteModel
from vantelo.model.models._stored_state import (
    check_draw,
    stored_state,
    unfitted_from_dict,
    with_categories,
)
from vantelo.model.models.composite_fields import LayoutDrawer, checked_layout, learned_layout
from vantelo.model.models.number_text import column_text_dtype, in_text_dtype
from vantelo.model.models.text import _match_key
from vantelo.model.models.text_layouts import cut, layout_of
from vantelo.util.typecheck import arg_type_error, check_arg
from vantelo.util.value_filter import ValueFilter

__all__ = ["CompositeTextModel", "MAX_LAYOUTS"]

logger = logging.getLogger(__name__)

#: The most layouts a model learns.
MAX_LAYOUTS = 8
# The least share of the present rows a layout needs besides ``min_count`` rows.
_MIN_LAYOUT_SHARE = 0.01
# The least share of distinct present texts that makes a key (its texts drawn distinct).
_DISTINCT_SHARE = 0.95
# Rounds of redrawing the texts that match a training text or repeat in a call of distinct texts.
_MAX_ROUNDS = 50

_STATE_TYPES: Dict[str, type] = {
    "common_values": dict,
    "layouts": list,
    "value_filter": dict,
    "distinct": bool,
    "column_dtype": str,
    "missing": str,
}


def _missing_form(column: pd.Series) -> str:
    missing = column[column.isna()]
    return "None" if len(missing) > 0 and all(v is None for v in missing) else "nan"


class CompositeTextModel(DiscreteModel[String, str]):
    """Texts of a ``String`` column generated field by field in the layouts of its values
    (see the module description).

    Args:
        meta: the ``String`` meta of the column.
        min_count: how often a whole text must occur to come back, and in how many rows a
            field's value must occur to be stored and drawn.

    Raises:
        TypeError: when ``min_count`` is not exactly an int.
        ValueError: when ``min_count`` is below 1.
    """

    generates_new_values = True

    def __init__(self, meta: String, min_count: int = 5) -> None:
        check_arg("min_count", min_count, int)
        if min_count < 1:
            raise ValueError("Argument 'min_count' must be at least 1, got %d." % (min_count,))
        super().__init__(meta=meta)
        self.min_count = min_count
        self._state: Optional[Dict[str, Any]] = None
        self._filter: Optional[ValueFilter] = None
        self._drawers: List[LayoutDrawer] = []

    # -- learning ---------------------------------------------------------------------------------

    def fit(self, df: pd.DataFrame) -> CompositeTextModel:
        """Learn the common values, the layouts of the rare texts and their fields, and the
        filter of rare texts from the column named after the model.

        Returns:
            The model itself.

        Raises:
            TypeError: when ``df`` is not a data frame.
            KeyError: when ``df`` has no column named after the model.
            ValueError: when the column's texts share no layout that can be learned.
        """
        if not isinstance(df, pd.DataFrame):
            raise arg_type_error("df", pd.DataFrame, df)
        if self.name not in df.columns:
            raise KeyError(
                "Column '%s' of the composite text model is not in the frame." % self.name
            )
        column = df[self.name]
        texts = [str(value) for value in column[column.notna()].tolist()]
        num_present = len(texts)
        counts = Counter(texts)
        min_count = self.min_count
        common = {
            text: count / num_present
            for text, count in sorted(counts.items())
            if count >= min_count
        }
        rare = [text for text in texts if counts[text] < min_count]
        layouts = self._learned_layouts(rare, num_present, 1.0 - sum(common.values()))
        if not layouts and not common:
            raise ValueError(
                "Column '%s' holds no texts that share a layout of fields; give it another "
                "model through type_overrides (e.g. a TextModel built on its meta)." % self.name
            )
        if not layouts:  # the rare texts are drawn as the common ones
            scale = 1.0 / sum(common.values())
            common = {text: share * scale for text, share in common.items()}
        value_filter = ValueFilter.from_texts(sorted({_match_key(text) for text in rare}))
        state = {
            "common_values": common,
            "layouts": layouts,
            "value_filter": value_filter.to_dict(),
            "distinct": bool(num_present > 1 and len(counts) >= _DISTINCT_SHARE * num_present),
            "column_dtype": column_text_dtype(column),
            "missing": _missing_form(column),
        }
        super().fit(df)
        self._set_state(state, value_filter)
        logger.debug(
            "Composite text model %s: %d common values, %d layouts",
            self.name,
            len(common),
            len(layouts),
        )
        return self

    def _learned_layouts(
        self, rare: List[str], num_present: int, generated_share: float
    ) -> List[Dict[str, Any]]:
        """The layouts of the rare texts that have enough rows, each with its share of the
        generated texts (the rare texts of other layouts spread over them)."""
        groups: Dict[Tuple[Any, ...], List[Tuple[str, ...]]] = {}
        for text in rare:
            key = layout_of(text)
            if key is not None and len(key[0]) > 0:
                groups.setdefault(key, []).append(cut(text)[1])  # type: ignore[index]
        least = max(self.min_count, _MIN_LAYOUT_SHARE * num_present)
        kept = [
            (key, rows)
            for key, rows in sorted(groups.items(), key=lambda item: -len(item[1]))
            if len(rows) >= least
        ][:MAX_LAYOUTS]
        total = sum(len(rows) for _, rows in kept)
        return [
            learned_layout(
                kinds, separators, rows, self.min_count, generated_share * len(rows) / total
            )
            for (kinds, separators), rows in kept
        ]

    def _set_state(self, state: Dict[str, Any], value_filter: ValueFilter) -> None:
        self._state = state
        self._filter = value_filter
        self._drawers = [LayoutDrawer(layout) for layout in state["layouts"]]

    # -- generating -------------------------------------------------------------------------------

    def sample(
        self, n: int, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None
    ) -> pd.DataFrame:
        """Draw ``n`` texts from numpy's global random state: each a common value (by share) or
        a text generated in one of the layouts (by share), none a rare training text.

        Args:
            n: the number of rows.
            produce_nans: whether rows are made missing at the column's missing share.
            conditions: accepted and ignored.

        Returns:
            A new frame with one column, named after the model, indexed 0 .. n - 1.

        Raises:
            TypeError: when ``n`` is not exactly an int.
            ValueError: when ``n`` is negative.
            ModelNotFittedError: when the model was not fitted.
        """
        state = self._state
        check_draw(n, state)
        common = list(state["common_values"])
        shares = list(state["common_values"].values()) + [
            layout["share"] for layout in state["layouts"]
        ]
        p = np.asarray(shares, dtype=np.float64)
        choice = np.random.choice(len(p), size=n, p=p / p.sum())
        values = np.empty(n, dtype=object)
        for k, text in enumerate(common):
            values[choice == k] = text
        generated = np.flatnonzero(choice >= len(common))
        if generated.size:
            values[generated] = self._generated(choice[generated] - len(common))
        sr = pd.Series(values, name=self.name, dtype=object)
        if produce_nans:
            sr = self.add_nans(sr, self.nan_freq)
        return in_text_dtype(sr, state["column_dtype"], state["missing"]).to_frame()

    def _draw(self, layouts: np.ndarray) -> np.ndarray:
        texts = np.empty(len(layouts), dtype=object)
        for index in np.unique(layouts):
            rows = np.flatnonzero(layouts == index)
            texts[rows] = self._drawers[int(index)].draw(len(rows))
        return texts

    def _generated(self, layouts: np.ndarray) -> np.ndarray:
        """Texts of the given layouts, none matching a common value or a rare training text
        (nor, for a key, each other); rows that the redraws cannot mend become missing."""
        texts = self._draw(layouts)
        bad = self._known(texts) | self._repeated(texts)
        for _ in range(_MAX_ROUNDS):
            rows = np.flatnonzero(bad)
            if rows.size == 0:
                return texts
            texts[rows] = self._draw(layouts[rows])
            bad[:] = False
            bad[rows] = self._known(texts[rows])
            bad |= self._repeated(texts)
        if not bad.any():
            return texts
        logger.warning(
            "Composite text model %s: %d generated texts kept matching training texts and are "
            "left missing",
            self.name,
            int(bad.sum()),
        )
        texts[bad] = None
        return texts

    def _known(self, texts: np.ndarray) -> np.ndarray:
        """Whether each text matches a common value or (by the filter) a rare training text."""
        state = self._state
        assert state is not None and self._filter is not None
        keys = [_match_key(text) for text in texts.tolist()]
        common = {_match_key(text) for text in state["common_values"]}
        hits = np.fromiter((key in common for key in keys), dtype=bool, count=len(keys))
        if keys:
            hits |= np.asarray(self._filter.contains(keys), dtype=bool)
        return hits

    def _repeated(self, texts: np.ndarray) -> np.ndarray:
        """Whether each text repeats an earlier one, when the column's texts are distinct."""
        assert self._state is not None
        if not self._state["distinct"]:
            return np.zeros(len(texts), dtype=bool)
        return pd.Series(texts, dtype=object).duplicated().to_numpy(dtype=bool)

    # -- summaries and dictionary form ------------------------------------------------------------

    def diagnostics(self) -> Dict[str, Any]:
        """The base diagnostics with "num_layouts" and "num_common_values" (None while
        unfitted)."""
        d = super().diagnostics()
        state = self._state
        d["num_layouts"] = None if state is None else len(state["layouts"])
        d["num_common_values"] = None if state is None else len(state["common_values"])
        return d

    def get_weights(self) -> Dict[str, Any]:
        """The learned state as plain data (nothing while unfitted): "common_values" (text ->
        share of the present rows), "layouts" (see :mod:`vantelo.model.models.
        composite_fields`), "value_filter", "distinct", "column_dtype" and "missing"."""
        if self._state is None:
            return {}
        # A copy: what the caller does with the dictionary leaves the model as it is.
        return copy.deepcopy(self._state)

    def to_dict(self) -> Dict[str, Any]:
        """The model base's dictionary, with the meta's categories cut to the common values
        (None while unfitted): the column's other texts are not stored."""
        state = self._state
        return with_categories(
            super().to_dict(), None if state is None else list(state["common_values"])
        )

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> CompositeTextModel:
        """Rebuild the model from its dictionary; without the learned state it is unfitted.

        Raises:
            TypeError: when ``d``, its meta or a stored entry has the wrong type.
            KeyError: when "meta" (or the meta's "class_name") is missing.
            ValueError: when the learned state is incomplete or inconsistent.
        """
        model = unfitted_from_dict(cls, d)
        state = stored_state(d, _STATE_TYPES, "composite text", model.name)
        if state is None:
            return model
        _check_state(state)
        model._set_state(state, ValueFilter.from_dict(state["value_filter"]))
        model._fitted = True
        return model


def _check_state(state: Dict[str, Any]) -> None:
    """Refuse a stored learned state of the wrong types or shape.

    Raises:
        TypeError: an entry has the wrong type.
        ValueError: an entry is out of range or the entries disagree.
    """
    for name, expected in _STATE_TYPES.items():
        check_arg(name, state[name], expected)
    total = 0.0
    for text, share in state["common_values"].items():
        check_arg("common_values key", text, str)
        check_arg("common_values share", share, float)
        if not 0.0 <= share <= 1.0:
            raise ValueError("A stored share of a composite text model lies outside [0, 1].")
        total += share
    layouts = state["layouts"]
    if len(layouts) > MAX_LAYOUTS:
        raise ValueError("A composite text model stores more than %d layouts." % MAX_LAYOUTS)
    for layout in layouts:
        total += checked_layout(layout)["share"]
    if not 0.0 < total <= 1.0 + 1e-6:
        raise ValueError("The stored shares of a composite text model do not sum to 1.")
    if state["column_dtype"] not in ("object", "string", "category"):
        raise ValueError("The stored column_dtype of a composite text model is unknown.")
    if state["missing"] not in ("nan", "None"):
        raise ValueError("The stored missing form of a composite text model is unknown.")
