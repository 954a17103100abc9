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

__all__ = ["FormattedStringModel", "SequentialFormattedString"]

logger = logging.getLogger(__name__)

StringMetaT = TypeVar("StringMetaT", bound=String)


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

    Args:
        meta: the ``FormattedString`` meta of the column.
    """

    def __init__(self, meta: FormattedString) -> None:
        super().__init__(meta=meta)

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
        values = [rstr.xeger(self.pattern) for _ in range(n)]
        sr = pd.Series(values, name=self.name, dtype=object)
        if produce_nans:
            sr = self.add_nans(sr, self.nan_freq)
        return sr.to_frame()

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> FormattedStringModel:
        """Rebuild a model of this class from its dictionary; only "meta" is read.

        Raises:
            TypeError: when ``d`` is not exactly a dict.
            KeyError: when "meta" is missing, or the meta's dictionary has no "name".
        """
        check_arg("d", d, dict)
        meta = _string_meta_from_dict(FormattedString, d["meta"])
        return cls(meta=meta)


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
