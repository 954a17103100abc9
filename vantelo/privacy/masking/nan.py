"""The missing-value mask: every cell of the column becomes missing."""

from __future__ import annotations

from typing import Any, Dict, Mapping, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo.transformer.base import Transformer
from vantelo.transformer.exceptions import NonInvertibleTransformError
from vantelo.util.typecheck import check_arg

__all__ = ["NanMask"]

NanMaskType = TypeVar("NanMaskType", bound="NanMask")


class NanMask(Transformer):
    """Blanks out its column: every cell becomes missing (NaN; NaT in a date-time column, the
    missing marker in a column of a nullable dtype). Not invertible.

    Args:
        name: the column to blank out.

    Raises:
        TypeError: when ``name`` is not exactly a str.
    """

    def __init__(self, name: str) -> None:
        check_arg("name", name, str)
        super().__init__(name)

    def __repr__(self) -> str:
        return '%s(name="%s")' % (type(self).__name__, self.name)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Make every cell of the column missing, in place; returns ``df``.

        Raises:
            KeyError: when ``df`` has no such column.
        """
        column = df[self.name]
        dtype = column.dtype
        if dtype.kind in "mM" or isinstance(dtype, pd.api.extensions.ExtensionDtype):
            blank = pd.Series(pd.NA, index=column.index, dtype=object).astype(dtype)
        else:
            blank = pd.Series(np.nan, index=column.index, dtype=float)
        df[self.name] = blank
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Always raises: the values are gone."""
        raise NonInvertibleTransformError

    def to_dict(self) -> Dict[str, Any]:
        """ "__class__" and "name"."""
        return {"__class__": type(self).__name__, "name": self.name}

    @classmethod
    def from_dict(cls: Type[NanMaskType], d: Mapping[str, Any]) -> NanMaskType:  # type: ignore[override]
        """A new mask for the column named by "name" (required).

        Raises:
            KeyError: when "name" is absent.
        """
        return cls(name=d["name"])
