"""Transformers that keep a column away from the engine.

``DropColumnTransformer`` removes a column and cannot bring it back;
``DropConstantColumnTransformer`` removes a column that holds a single value and writes that
value back into every row on the way back.
"""

from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

from vantelo.metadata import Nominal
from vantelo.transformer.base import Transformer
from vantelo.transformer.exceptions import (
    FittingError,
    NonInvertibleTransformError,
    TransformerNotFitError,
)
from vantelo.util.typecheck import check_arg

__all__ = ["DropColumnTransformer", "DropConstantColumnTransformer"]


class DropColumnTransformer(Transformer):
    """Drops a column before learning; not invertible.

    Args:
        name: the column to drop.

    Raises:
        TypeError: when ``name`` is not exactly a str.
    """

    def __init__(self, name: str) -> None:
        check_arg("name", name, str)
        super().__init__(name=name)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """A new frame without the column; ``df`` is not changed (a missing column is fine)."""
        return df.drop(columns=self.name, errors="ignore")

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Always fails: a dropped column cannot be rebuilt.

        Raises:
            NonInvertibleTransformError: "<transformer> is not invertible."
        """
        raise NonInvertibleTransformError(str(self) + " is not invertible.")

    @property
    def out_columns(self) -> List[str]:
        """No column reaches the engine."""
        return []


class DropConstantColumnTransformer(Transformer):
    """Drops a constant column before learning and writes the constant back afterwards.

    Args:
        name: the column.
        constant_value: the value written back; None means it is learned by ``fit``.

    Raises:
        TypeError: when ``name`` is not exactly a str.
    """

    def __init__(self, name: str, constant_value: Optional[Any] = None) -> None:
        check_arg("name", name, str)
        super().__init__(name=name)
        self._constant_value = constant_value

    def __repr__(self) -> str:
        return "%s(name=%s, constant_value=%s)" % (
            type(self).__name__,
            self.name,
            self._constant_value,
        )

    def fit(self, df: pd.DataFrame) -> "DropConstantColumnTransformer":
        """Learn the constant when none is known, then mark the transformer fitted.

        Raises:
            KeyError: when the constant is to be learned and the column is missing.
            FittingError: when the column does not hold exactly one distinct non-missing value.
        """
        if self._constant_value is None:
            counts = df[self.name].value_counts()
            if len(counts) != 1:
                raise FittingError
            self._constant_value = counts.index[0]
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """A new frame without the column; ``df`` is not changed (a missing column is fine)."""
        return df.drop(columns=self.name, errors="ignore")

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Write the constant into every row of the column of ``df`` (in place) and return it.

        Raises:
            TransformerNotFitError: "<transformer> has not been fit." when no constant is known
                and the transformer is not fitted.
        """
        if self._constant_value is None and not self.is_fitted():
            raise TransformerNotFitError(str(self) + " has not been fit.")
        df[self.name] = self._constant_value
        return df

    @classmethod
    def from_meta(cls, meta: Nominal) -> "DropConstantColumnTransformer":  # type: ignore[override]
        """The transformer of the column ``meta`` describes, its constant taken from the meta's
        categories: the only one, NaN when there is none, learned by ``fit`` when there are more.

        Raises:
            MetaNotExtractedError: when the meta has not been extracted.
        """
        categories = meta.categories
        if len(categories) == 1:
            constant_value = categories[0]
        elif len(categories) == 0:
            constant_value = np.nan
        else:
            constant_value = None
        return cls(name=meta.name, constant_value=constant_value)

    @property
    def out_columns(self) -> List[str]:
        """No column reaches the engine."""
        return []

    def _params(self) -> Dict[str, Any]:
        return {"constant_value": self._constant_value}
