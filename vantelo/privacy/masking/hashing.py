"""The hashing mask: every value replaced by a keyed digest of its text."""

from __future__ import annotations

import hashlib
import hmac
import secrets
from typing import Any, Dict, Mapping, Optional, Type, TypeVar, Union

import pandas as pd

from vantelo.transformer.base import Transformer
from vantelo.transformer.exceptions import NonInvertibleTransformError
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["HashingMask"]

HashingMaskType = TypeVar("HashingMaskType", bound="HashingMask")

# Length of a drawn salt, in bytes.
SALT_BYTES = 32


class HashingMask(Transformer):
    """Replaces every non-missing value by the hexadecimal HMAC-SHA256 of its text, keyed with
    the mask's salt: equal values stay equal, and without the salt nobody can test a guess.
    Missing values stay missing. Not invertible.

    Args:
        name: the column to mask.
        salt: the key; 32 random bytes when None. A str is used as its UTF-8 bytes.

    Raises:
        TypeError: when ``name`` is not exactly a str or ``salt`` neither None, bytes nor a str.
    """

    def __init__(self, name: str, salt: Union[bytes, str, None] = None) -> None:
        check_arg("name", name, str)
        if salt is not None and type(salt) is not bytes and type(salt) is not str:
            raise arg_type_error("salt", bytes, salt)
        super().__init__(name)
        if salt is None:
            salt = secrets.token_bytes(SALT_BYTES)
        self.salt: bytes = salt.encode("utf-8") if type(salt) is str else salt  # type: ignore[union-attr]

    def __repr__(self) -> str:
        return '%s(name="%s")' % (type(self).__name__, self.name)

    def _digest(self, value: Any) -> str:
        return hmac.new(self.salt, str(value).encode("utf-8"), hashlib.sha256).hexdigest()

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace every non-missing value by its digest, in place; returns ``df``.

        Raises:
            KeyError: when ``df`` has no such column.
        """
        column = df[self.name]
        digests = column.map(self._digest, na_action="ignore").astype(object)
        digests = digests.where(column.notna(), None)
        df[self.name] = digests
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Always raises: a digest does not give its value back."""
        raise NonInvertibleTransformError

    def to_dict(self) -> Dict[str, Any]:
        """ "__class__", "name" and "salt" (bytes)."""
        return {"__class__": type(self).__name__, "name": self.name, "salt": self.salt}

    @classmethod
    def from_dict(  # type: ignore[override]
        cls: Type[HashingMaskType], d: Mapping[str, Any]
    ) -> HashingMaskType:
        """A new mask from "name" (required) and "salt" (drawn when absent or None).

        Raises:
            KeyError: when "name" is absent.
        """
        salt: Optional[Union[bytes, str]] = d.get("salt")
        return cls(name=d["name"], salt=salt)
