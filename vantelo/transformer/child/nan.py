"""Missing-value indicator for a continuous column.

``transform`` adds the column "<name>_nan" (64-bit integers: 1 where the value is present, 2
where it is missing or infinite) and turns infinities into NaN; ``inverse_transform`` puts NaN
back where the indicator is not 1 (or is missing itself) and removes the indicator.
"""

from typing import Any, List

import numpy as np
import pandas as pd

from vantelo.metadata import Nominal
from vantelo.transformer.base import Transformer
from vantelo.util.typecheck import check_arg

__all__ = ["NanTransformer"]


class NanTransformer(Transformer):
    """Adds and removes the missing-value indicator of a column.

    Args:
        name: the column.

    Raises:
        TypeError: when ``name`` is not exactly a str.
    """

    def __init__(self, name: str) -> None:
        check_arg("name", name, str)
        super().__init__(name)

    def __repr__(self) -> str:
        return '%s(name="%s")' % (type(self).__name__, self.name)

    @property
    def nan_column(self) -> str:
        """The name of the indicator column."""
        return self.name + "_nan"

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace infinities of the column by NaN and write the indicator, in place.

        Raises:
            KeyError: when the column is missing (the frame is then unchanged).
        """
        column = df[self.name]
        nan = np.float32(np.nan) if column.dtype == "float32" else np.nan
        cleaned = column.replace([np.inf, -np.inf], nan)
        indicator = cleaned.isna().astype(np.int64) + 1
        # Both results are ready: only now is the frame written.
        df[self.name] = cleaned
        df[self.nan_column] = indicator
        return df

    def inverse_transform(
        self, df: pd.DataFrame, produce_nans: bool = True, **kwargs: Any
    ) -> pd.DataFrame:
        """Put NaN where the indicator is not exactly 1 (when ``produce_nans``), then drop the
        indicator; in place. A missing indicator value (NaN, or the missing value of a
        nullable column) counts as missing.

        Raises:
            KeyError: when the indicator or, with ``produce_nans``, the column is missing (the
                frame is then unchanged).
        """
        present = df[self.nan_column].eq(1).fillna(False).to_numpy(dtype=bool)
        if produce_nans:
            restored = df[self.name].where(present, np.nan)
            df[self.name] = restored
        df.drop(columns=self.nan_column, inplace=True)
        return df

    @classmethod
    def from_meta(cls, meta: Nominal) -> "NanTransformer":  # type: ignore[override]
        """The transformer of the column that ``meta`` describes."""
        return cls(meta.name)

    @property
    def out_columns(self) -> List[str]:
        """The column and its indicator."""
        return [self.name, self.nan_column]
