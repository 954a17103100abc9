"""Models of text columns that generate their values instead of learning a distribution.

``FormattedStringModel`` draws random strings that match its meta's regular expression;
``SequentialFormattedString`` numbers the rows 0, 1, 2, ... as zero-padded identifiers with an
optional prefix and suffix. Both add missing values at the column's missing share.
"""

from __future__ import annotations

import logging
from typing import Any, Dict, List, Optional, Type, TypeVar

import pandas as pd
import rstr

from vantelo._native.strings import zero_padded_ids
from vantelo.metadata.value.categorical import FormattedString, String
from vantelo.model.base import DiscreteModel
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.util.typecheck import check_arg, result_type_error
from vantelo.util.value_filter import (
    MAX_EARLIER_FILTERS,
    ValueFilter,
    any_contains,
    earlier_filters,
    value_texts,
)

__all__ = ["FormattedStringModel", "SequentialFormattedString"]

logger = logging.getLogger(__name__)

StringMetaT = TypeVar("StringMetaT", bound=String)

# Rounds in a row that find (almost) nothing new before a pattern counts as exhausted.
_MAX_FRUITLESS_ROUNDS = 20


def _meta_categories(meta: Any) -> List[str]:
    """The categories of a model's meta.

    Raises:
        ModelNotFittedError: when the meta's categories are None.
        MetaNotExtractedError: from a value meta that was never extracted.
    """
    categories = meta.categories
    if categories is None:
        raise ModelNotFittedError()
    return categories  # type: ignore[no-any-return]


def _string_meta_from_dict(meta_class: Type[StringMetaT], meta_dict: Any) -> StringMetaT:
    """The meta of a model dictionary, rebuilt as the class its own dictionary names when that
    is ``meta_class`` or a loaded subclass of it, else as ``meta_class`` itself.

    Raises:
        TypeError: when ``meta_dict`` is not exactly a dict.
        KeyError: when it has no "name".
    """
    check_arg("d", meta_dict, dict)
    class_name = meta_dict.get("class_name")
    if type(class_name) is str:
        registry = meta_class.get_registry()
        if class_name in registry:
            return registry[class_name].from_dict(meta_dict)  # type: ignore[return-value]
        logger.warning(
            "Meta class %s of column %s is not a loaded %s meta; rebuilt as %s",
            class_name,
            meta_dict.get("name"),
            meta_class.__name__,
            meta_class.__name__,
        )
    return meta_class.from_dict(meta_dict)


class FormattedStringModel(DiscreteModel[FormattedString, str]):
    """Random strings that match the regular expression ``pattern`` of a ``FormattedString``.

    Every row is drawn on its own by rstr's ``xeger`` (its own random source, not seeded here);
    missing values are added at the column's missing share from numpy's global random state.
    The strings of one call are distinct, and none is a value of the column the model was
    fitted on: fitting keeps a keyed filter of those values (no value itself), and a drawn
    string the filter knows, or one drawn already, is drawn again. A pattern that cannot give
    that many strings fails with a ``ValueError``.

    Args:
        meta: the ``FormattedString`` meta of the column.
    """

    #: The model generates its values anew instead of drawing the column's own.
    generates_new_values = True

    def __init__(self, meta: FormattedString) -> None:
        super().__init__(meta=meta)
        self._filter: Optional[ValueFilter] = None
        # The filters of the frames fitted before the last one: their values stay out too.
        self._earlier_filters: List[ValueFilter] = []

    def fit(self, df: pd.DataFrame) -> FormattedStringModel:
        """Keep a filter of the values of the column ``name`` of ``df``, so that sampling never
        gives one back, nor a value of an earlier fit; a frame without the column keeps none."""
        super().fit(df)
        if self.name in df.columns:
            if self._filter is not None:
                earlier = self._earlier_filters + [self._filter]
                self._earlier_filters = earlier[-MAX_EARLIER_FILTERS:]
            self._filter = ValueFilter.from_texts(value_texts(df[self.name]))
        return self

    def _distinct_new(self, n: int) -> List[str]:
        """``n`` distinct strings of the pattern that the filter does not know."""
        pattern = self.pattern
        accepted: Dict[str, None] = {}
        misses = 0
        while len(accepted) < n:
            # Some spare draws, so that a nearly full pattern still finds its last values.
            need = n - len(accepted)
            batch = [rstr.xeger(pattern) for _ in range(need + min(need, 64) + 16)]
            filters = self._earlier_filters + ([] if self._filter is None else [self._filter])
            known = any_contains(filters, batch)
            before = len(accepted)
            for value, seen in zip(batch, known, strict=True):
                if not seen:
                    accepted.setdefault(value, None)
            misses = misses + 1 if len(accepted) == before else 0
            if misses >= _MAX_FRUITLESS_ROUNDS:
                raise ValueError(
                    "The pattern %r of column %s cannot give %d distinct new values (%d found)."
                    % (pattern, self.name, n, len(accepted))
                )
        return list(accepted)[:n]

    @property
    def categories(self) -> List[str]:
        """The categories extracted from the training column (not the generated values).

        Raises:
            ModelNotFittedError: when the meta's categories are None.
            MetaNotExtractedError: when the meta was never extracted.
        """
        return _meta_categories(self._meta)

    @property
    def pattern(self) -> str:
        """The meta's regular expression.

        Raises:
            ModelNotFittedError: "FormattedStringModel doesn't have a pattern specified." when
                the meta has none.
            TypeError: "Expected unicode, got <type>" when the pattern is not exactly a str.
        """
        pattern = self._meta.pattern
        if pattern is None:
            raise ModelNotFittedError("FormattedStringModel doesn't have a pattern specified.")
        if type(pattern) is not str:
            raise result_type_error("unicode", pattern)
        return pattern

    def sample(
        self, n: int, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None
    ) -> pd.DataFrame:
        """``n`` strings, each matching the whole pattern, drawn independently.

        Args:
            n: the number of rows.
            produce_nans: whether rows are made missing at the column's missing share.
            conditions: accepted and ignored.

        Returns:
            A new frame with one column, named after the model, indexed 0 .. n - 1.

        Raises:
            TypeError: when ``n`` is not exactly an int.
            ModelNotFittedError: when the meta has no pattern (not raised for ``n`` 0).
        """
        check_arg("n", n, int)
        values = self._distinct_new(n) if n > 0 else []
        sr = pd.Series(values, name=self.name, dtype=object)
        if produce_nans:
            sr = self.add_nans(sr, self.nan_freq)
        return sr.to_frame()

    def get_weights(self) -> Dict[str, Any]:
        """ "filter": the filter of the fitted values as plain data, or None; and, after more
        than one fit, "earlier_filters", those of the frames fitted before."""
        weights: Dict[str, Any] = {
            "filter": None if self._filter is None else self._filter.to_dict()
        }
        if self._earlier_filters:
            weights["earlier_filters"] = [f.to_dict() for f in self._earlier_filters]
        return weights

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> FormattedStringModel:
        """Rebuild a model of this class from its dictionary: "meta" and the optional "filter".
        A dictionary written before filters were kept gets one built from its meta's
        categories, which were the fitted values.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or "filter" is no dict.
            KeyError: when "meta" is missing, or the meta's dictionary has no "name".
            ValueError: when the stored filter is malformed.
        """
        check_arg("d", d, dict)
        meta = _string_meta_from_dict(FormattedString, d["meta"])
        model = cls(meta=meta)
        stored = d.get("filter")
        check_arg("filter", stored, dict, optional=True)
        if stored is not None:
            model._filter = ValueFilter.from_dict(stored)
        elif "filter" not in d and meta._categories:
            model._filter = ValueFilter.from_texts(value_texts(list(meta._categories)))
        model._earlier_filters = earlier_filters(d.get("earlier_filters"))
        return model


class SequentialFormattedString(DiscreteModel[String, str]):
    """Sequential identifiers for a text column: "0", "1", "2", ... zero-padded to ``length``
    digits, with ``prefix`` in front and ``suffix`` behind.

    Every call of :meth:`sample` numbers from 0 again. The model is fitted as soon as its meta
    knows its missing share.

    Args:
        meta: the ``String`` meta of the column.
        length: the minimum number of digits (longer numbers keep all theirs); None pads nothing.
        prefix: text in front of every identifier, or None.
        suffix: text behind every identifier, or None.

    Raises:
        TypeError: when ``length`` is neither None nor exactly an int, or ``prefix`` or
            ``suffix`` neither None nor exactly a str.
        MetaNotExtractedError: when the meta was never extracted.
    """

    def __init__(
        self,
        meta: String,
        length: Optional[int] = None,
        prefix: Optional[str] = None,
        suffix: Optional[str] = None,
    ) -> None:
        check_arg("length", length, int, optional=True)
        check_arg("prefix", prefix, str, optional=True)
        check_arg("suffix", suffix, str, optional=True)
        super().__init__(meta=meta)
        self.length = length
        self.prefix = prefix
        self.suffix = suffix
        if meta.nan_freq is not None:
            self._fitted = True

    @property
    def categories(self) -> List[str]:
        """The categories extracted from the training column (not the generated values).

        Raises:
            ModelNotFittedError: when the meta's categories are None.
            MetaNotExtractedError: when the meta was never extracted.
        """
        return _meta_categories(self._meta)

    def sample(
        self, n: int, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None
    ) -> pd.DataFrame:
        """The identifiers of rows 0 .. n - 1, in order.

        Args:
            n: the number of rows (0 or negative: none).
            produce_nans: whether rows are made missing at the column's missing share.
            conditions: accepted and ignored.

        Returns:
            A new frame with one column, named after the model, indexed 0 .. n - 1.

        Raises:
            TypeError: when ``n`` is not exactly an int.
        """
        check_arg("n", n, int)
        ids = zero_padded_ids(max(n, 0), self.length, self.prefix or "", self.suffix or "")
        sr = pd.Series(ids, name=self.name, dtype=object)
        if produce_nans:
            sr = self.add_nans(sr, self.nan_freq)
        return sr.to_frame()

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> SequentialFormattedString:
        """Rebuild a model of this class from its dictionary; "length", "prefix" and "suffix"
        are None when absent.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or a stored setting has the wrong type.
            KeyError: when "meta" is missing, or the meta's dictionary has no "name".
            MetaNotExtractedError: when the stored meta has no missing share.
        """
        check_arg("d", d, dict)
        meta = _string_meta_from_dict(String, d["meta"])
        return cls(
            meta=meta,
            prefix=d.get("prefix"),
            suffix=d.get("suffix"),
            length=d.get("length"),
        )
