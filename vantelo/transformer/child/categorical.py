"""Categorical column as class indices.

A categorical column reaches the engine as 64-bit integers: 0 for a missing value (and for a
value that was not seen when fitting), 1 to n for the n categories in their learned order.
The inverse maps each index back to its category and 0 (or any index out of range) to a missing
value.

:class:`KeyedCategoricalTransformer` gives the same indices without holding the categories: it
keeps a keyed 64-bit digest (SipHash-2-4 under a random key kept with it) of each category's
canonical text, and recognises a value by its digest. It is the stored form of a column whose
values a model file must not hold (the entity identifiers of a sequence model); its inverse
gives missing values only.
"""

import logging
import secrets
from typing import Any, Dict, List, Optional, Sequence

import numpy as np
import pandas as pd
from pandas.api.extensions import take

from vantelo._native.strings import keyed_hashes
from vantelo.metadata import MetaNotExtractedError, Nominal
from vantelo.transformer.base import Transformer
from vantelo.transformer.exceptions import TransformerNotFitError
from vantelo.util.typecheck import arg_type_error, check_arg
from vantelo.util.value_filter import KEY_BYTES, value_texts

__all__ = ["CategoricalTransformer", "KeyedCategoricalTransformer"]

logger = logging.getLogger(__name__)


def _ordered_categories(values: Sequence[Any]) -> List[Any]:
    """The distinct values, sorted when they can be compared, else in order of appearance."""
    distinct = list(dict.fromkeys(values))
    try:
        return sorted(distinct)
    except TypeError:
        return distinct


def _is_missing(value: Any) -> bool:
    """Whether a scalar is a missing value (containers never are)."""
    return np.ndim(value) == 0 and bool(pd.isna(value))


class CategoricalTransformer(Transformer):
    """Encodes a categorical column as class indices (0 missing or unseen, 1..n categories).

    Args:
        name: the column.
        categories: the categories in index order (index 1 first); None means they are learned
            by ``fit`` from the column's distinct non-missing values, sorted when they can be.
            Given categories are kept by ``fit``.

    Raises:
        TypeError: when ``name`` is not exactly a str, or ``categories`` not None or a list.
        ValueError: when ``categories`` holds a missing value or a value twice.
    """

    def __init__(self, name: str, categories: Optional[List[Any]] = None) -> None:
        check_arg("name", name, str)
        check_arg("categories", categories, list, optional=True)
        super().__init__(name)
        self.categories: Optional[List[Any]] = None
        self._fixed = categories is not None
        if categories is not None:
            self._set_categories(list(categories))

    def __repr__(self) -> str:
        return '%s(name="%s")' % (type(self).__name__, self.name)

    @property
    def num_categories(self) -> int:
        """The number of categories (0 before they are known); indices run from 0 to it."""
        return 0 if self.categories is None else len(self.categories)

    def fit(self, df: pd.DataFrame) -> "CategoricalTransformer":
        """Learn the categories from the column (unless given at construction).

        Raises:
            KeyError: when the column is missing.
        """
        column = df[self.name]
        if not self._fixed:
            present = column[column.notna()]
            self._set_categories(_ordered_categories(pd.unique(present).tolist()))
        else:
            unknown = column.notna() & (self._index.get_indexer(column) < 0)
            if unknown.any():
                logger.warning(
                    "Column '%s' holds %d value(s) outside its %d categories; they are coded "
                    "as missing",
                    self.name,
                    int(unknown.sum()),
                    len(self._index),
                )
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the column of ``df`` by its class indices (int64), in place, and return it.

        Raises:
            TransformerNotFitError: when the categories are not known yet (frame unchanged).
            KeyError: when the column is missing.
        """
        index = self._require_index()
        positions = index.get_indexer(df[self.name])
        df[self.name] = (positions + 1).astype(np.int64)
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the class indices of the column of ``df`` by the categories, in place, and
        return it; 0, a missing index or one out of range gives a missing value.

        Raises:
            TransformerNotFitError: when the categories are not known yet (frame unchanged).
            KeyError: when the column is missing.
            TypeError, ValueError: when the column does not hold whole numbers.
        """
        index = self._require_index()
        codes = pd.to_numeric(df[self.name]).to_numpy(dtype=np.float64, na_value=np.nan)
        if np.any(np.isfinite(codes) & (codes != np.round(codes))):
            raise ValueError("Column '%s' does not hold class indices." % self.name)
        valid = np.isfinite(codes) & (codes >= 1) & (codes <= len(index))
        positions = np.where(valid, np.nan_to_num(codes), 0).astype(np.int64) - 1
        values = take(self._values, positions, allow_fill=True)
        df[self.name] = pd.Series(values, index=df.index)
        return df

    @classmethod
    def from_meta(cls, meta: Nominal) -> "CategoricalTransformer":  # type: ignore[override]
        """The transformer of the column that ``meta`` describes; an extracted meta gives its
        categories, so that the indices agree with the engine value built from the same meta.
        """
        try:
            categories = meta.categories
        except (MetaNotExtractedError, AttributeError):
            categories = None
        if categories is not None:
            categories = [c for c in categories if not _is_missing(c)]
        return cls(meta.name, categories=categories if categories else None)

    # -- helpers ----------------------------------------------------------------------------

    def _set_categories(self, categories: List[Any]) -> None:
        index = pd.Index(categories, tupleize_cols=False)
        if index.hasnans:
            raise ValueError("Categories of column '%s' hold a missing value." % self.name)
        if not index.is_unique:
            raise ValueError("Categories of column '%s' hold a value twice." % self.name)
        self.categories = categories
        self._index = index
        self._values = np.asarray(index)
        self._keyed: Optional[KeyedCategoricalTransformer] = None  # see keyed()

    def keyed(self) -> "KeyedCategoricalTransformer":
        """The keyed form of this fitted transformer (see
        :class:`KeyedCategoricalTransformer`): made once under a new random key, then the same
        while the categories stay, so that a model file written twice is the same.

        Raises:
            TransformerNotFitError: the categories are not known yet.
        """
        self._require_index()
        if self._keyed is None:
            self._keyed = KeyedCategoricalTransformer.of(self)
        return self._keyed

    def _require_index(self) -> pd.Index:
        if self.categories is None:
            raise TransformerNotFitError(str(self) + " has not been fit.")
        return self._index

    # -- dictionary form --------------------------------------------------------------------

    def _params(self) -> Dict[str, Any]:
        return {"categories": list(self.categories) if self._fixed and self.categories else None}

    def _state(self) -> Dict[str, Any]:
        if self._fixed or self.categories is None:
            return {}
        return {"categories": list(self.categories)}

    def _load_state(self, state: Dict[str, Any]) -> None:
        check_arg("state", state, dict)
        if "categories" in state:
            self._set_categories(list(state["categories"]))


def _digests(values: pd.Series, key: bytes) -> np.ndarray:
    """The keyed digest of each value's canonical text as int64, 0 for a missing value."""
    present = values.notna().to_numpy()
    digests = np.zeros(len(values), dtype=np.int64)
    if present.any():
        texts = value_texts(values[present])
        digests[present] = np.asarray(keyed_hashes(texts, key), dtype=np.uint64).view(np.int64)
    return digests


class KeyedCategoricalTransformer(CategoricalTransformer):
    """Encodes a categorical column as class indices (0 missing or unseen, 1..n categories)
    that it recognises by keyed digests: it holds no category, only the digest of each one's
    canonical text (see :func:`~vantelo.util.value_filter.value_texts`) under ``key``.

    Args:
        name: the column.
        key: the digests' key (16 bytes).
        digests: the categories' digests in index order, as int64 values.

    Raises:
        TypeError: ``name`` not exactly a str, ``key`` not bytes or ``digests`` not a list.
        ValueError: a key of another length, or digests that are not distinct whole numbers.
    """

    def __init__(self, name: str, key: bytes, digests: List[int]) -> None:
        check_arg("name", name, str)
        if type(key) is not bytes:
            raise arg_type_error("key", bytes, key)
        check_arg("digests", digests, list)
        if len(key) != KEY_BYTES:
            raise ValueError(
                "The key of '%s' must be %d bytes, got %d" % (name, KEY_BYTES, len(key))
            )
        if any(type(d) is not int or not -(2**63) <= d < 2**63 for d in digests):
            raise ValueError("The digests of '%s' must be 64-bit whole numbers." % name)
        super().__init__(name, categories=list(digests))
        self.key = key

    @classmethod
    def of(cls, transformer: CategoricalTransformer) -> "KeyedCategoricalTransformer":
        """The keyed form of a fitted ``transformer``, under a new random key: the same index
        for each of its categories, 0 for any other value.

        Raises:
            TransformerNotFitError: ``transformer`` knows no categories yet.
            ValueError: two categories with one canonical text.
        """
        if isinstance(transformer, KeyedCategoricalTransformer):
            return transformer
        transformer._require_index()
        key = secrets.token_bytes(KEY_BYTES)
        categories = pd.Series(transformer._values, dtype=object)
        keyed = cls(transformer.name, key, _digests(categories, key).tolist())
        keyed._fitted = transformer._fitted
        return keyed

    def keyed(self) -> "KeyedCategoricalTransformer":
        """This transformer itself: it is the keyed form."""
        return self

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the column of ``df`` by its class indices (int64), in place, and return it.

        Raises:
            KeyError: when the column is missing.
        """
        column = df[self.name]
        positions = self._index.get_indexer(_digests(column, self.key))
        positions[column.isna().to_numpy()] = -1
        df[self.name] = (positions + 1).astype(np.int64)
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the column of ``df`` by missing values, in place, and return it: the
        categories are not held.

        Raises:
            KeyError: when the column is missing.
        """
        df[self.name] = pd.Series([None] * len(df), index=df.index, dtype=object)
        return df

    def _params(self) -> Dict[str, Any]:
        return {"key": self.key, "digests": list(self.categories or [])}

    def _state(self) -> Dict[str, Any]:
        return {}

    def _load_state(self, state: Dict[str, Any]) -> None:
        check_arg("state", state, dict)
