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
from vantelo.model.key_columns import holds_key_values, meta_holds_key_values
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

# Rounds, or draws, in a row that find nothing new before a pattern counts as exhausted.
_MAX_FRUITLESS_ROUNDS = 20
_MAX_FRUITLESS_DRAWS = 4096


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
    A column fitted on key values (almost all distinct) keeps a keyed filter of them (no value
    itself): the strings of one call are then distinct and none is a fitted value, a drawn
    string the filter knows, or one drawn already, being drawn again. When the pattern cannot
    give that many, its rows are drawn independently, as for any other column, and a log line
    says that values may repeat.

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
        """Keep a filter of the values of the column ``name`` of ``df`` when they are key values,
        so that sampling gives distinct new ones, none a value of this or an earlier fit; other
        columns and a frame without the column keep none."""
        super().fit(df)
        if self._filter is not None:
            earlier = self._earlier_filters + [self._filter]
            self._earlier_filters = earlier[-MAX_EARLIER_FILTERS:]
        self._filter = None
        if self.name in df.columns and holds_key_values(df[self.name]):
            self._filter = ValueFilter.from_texts(value_texts(df[self.name]))
        return self

    def _independent(self, n: int) -> List[str]:
        """``n`` strings of the pattern, each drawn on its own (the pattern read per row)."""
        return [rstr.xeger(self.pattern) for _ in range(n)]

    def _distinct_new(self, filters: List[ValueFilter], n: int) -> Optional[List[str]]:
        """``n`` distinct strings of the pattern that none of the filters knows, or None when the
        pattern seems unable to give them: many draws in a row found nothing new."""
        pattern = self.pattern
        accepted: Dict[str, None] = {}
        fruitless_rounds = fruitless_draws = 0
        while len(accepted) < n:
            # Some spare draws, so that a nearly full pattern still finds its last values.
            need = n - len(accepted)
            batch = [rstr.xeger(pattern) for _ in range(need + min(need, 64) + 16)]
            before = len(accepted)
            for value, seen in zip(batch, any_contains(filters, batch), strict=True):
                if not seen:
                    accepted.setdefault(value, None)
            if len(accepted) > before:
                fruitless_rounds = fruitless_draws = 0
                continue
            fruitless_rounds += 1
            fruitless_draws += len(batch)
            if fruitless_rounds >= _MAX_FRUITLESS_ROUNDS or fruitless_draws >= _MAX_FRUITLESS_DRAWS:
                return None
        return list(accepted)[:n]

    def _draw(self, n: int) -> List[str]:
        """The ``n`` strings of one call: distinct new ones for a key column when its pattern
        can give them, else independent draws."""
        if n <= 0:
            return []
        if self._filter is not None:
            values = self._distinct_new(self._earlier_filters + [self._filter], n)
            if values is not None:
                return values
            logger.info(
                "The pattern %r of column %s cannot give %d distinct new values: its values are "
                "drawn independently and may repeat.",
                self.pattern,
                self.name,
                n,
            )
        return self._independent(n)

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
        sr = pd.Series(self._draw(n), name=self.name, dtype=object)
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
        categories, which were the fitted values, when they are key values.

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
        elif "filter" not in d and meta._categories and meta_holds_key_values(meta):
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
