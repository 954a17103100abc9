"""The identity mask: the column of a frame that the masking leaves as it is."""

from __future__ import annotations

from typing import Any, Dict, Hashable, Mapping, Type, TypeVar

import pandas as pd

from vantelo.transformer.base import Transformer

__all__ = ["IdentityMask"]

IdentityMaskType = TypeVar("IdentityMaskType", bound="IdentityMask")


class IdentityMask(Transformer):
    """Leaves its column unchanged, both ways.

    Args:
        name: the column's label, of any kind a frame allows.
    """

    def __init__(self, name: Hashable) -> None:
        super().__init__(name)  # type: ignore[arg-type]

    def __repr__(self) -> str:
        return '%s(name="%s")' % (type(self).__name__, self.name)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Returns ``df`` as it is."""
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Returns ``df`` as it is."""
        return df

    def to_dict(self) -> Dict[str, Any]:
        """ "__class__" and "name"."""
        return {"__class__": type(self).__name__, "name": self.name}

    @classmethod
    def from_dict(  # type: ignore[override]
        cls: Type[IdentityMaskType], d: Mapping[str, Any]
    ) -> IdentityMaskType:
        """A new mask for the column named by "name" (required).

        Raises:
            KeyError: when "name" is absent.
        """
        return cls(name=d["name"])
