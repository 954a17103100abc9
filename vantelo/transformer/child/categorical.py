"""Categorical column as class indices.

A categorical column reaches the engine as 64-bit integers: 0 for a missing value (and for a
value that was not seen when fitting), 1 to n for the n categories in their learned order.
The inverse maps each index back to its category and 0 (or any index out of range) to a missing
value.
"""

import logging
from typing import Any, Dict, List, Optional, Sequence

import numpy as np
import pandas as pd
from pandas.api.extensions import take

from vantelo.metadata import MetaNotExtractedError, Nominal
from vantelo.transformer.base import Transformer
from vantelo.transformer.exceptions import TransformerNotFitError
from vantelo.util.typecheck import check_arg

__all__ = ["CategoricalTransformer"]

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
