"""The whitespace mask: a space dropped or added in a share of a text column's values."""

from __future__ import annotations

from typing import Any, Dict, Mapping, Optional, Type, TypeVar

from typo import StrErrer

from vantelo.privacy.masking._text_errors import TextErrorMask

__all__ = ["WhitespaceMask", "SPACING_KINDS"]

# The spacing changes drawn from for a text that holds a space, in draw order.
SPACING_KINDS = ("skip_space", "random_space")

# The ``StrErrer`` operation behind each spacing change.
_OPERATIONS = {"skip_space": "skipped_space", "random_space": "random_space"}

WhitespaceMaskType = TypeVar("WhitespaceMaskType", bound="WhitespaceMask")


class WhitespaceMask(TextErrorMask):
    """Changes the spacing of a share of a text column's values: a space (the character " ")
    is dropped, or one is put at a random place.

    Args:
        name: the column to mask.
        whitespace_rate: the share of the frame's rows to change (truncated to whole rows).
        seed: seed of the mask's generator, which draws the rows and the changes, and of the
            changes themselves; None for fresh entropy.

    Raises:
        TypeError: when ``name`` is not exactly a str, ``whitespace_rate`` has no real value or
            ``seed`` is neither None nor exactly an int.
    """

    _rate_attribute = "whitespace_rate"

    def __init__(self, name: str, whitespace_rate: float = 0.1, seed: Optional[int] = None) -> None:
        super().__init__(name, whitespace_rate, seed)

    def _attempt(self, errer: StrErrer) -> str:
        if " " in errer.result:
            kind = str(self._random_number_generator.choice(SPACING_KINDS))
        else:
            kind = "random_space"
        return getattr(errer, _OPERATIONS[kind])().result  # type: ignore[no-any-return]

    def _modify_whitespace(self, string: str) -> str:
        """``string`` with one spacing change; unchanged when no change is possible.

        Raises:
            TypeError: when ``string`` is not exactly a str.
        """
        return self._changed_or_kept(string)

    def to_dict(self) -> Dict[str, Any]:
        """ "name", "whitespace_rate" and "seed" (no class key)."""
        return self._settings()

    @classmethod
    def from_dict(  # type: ignore[override]
        cls: Type[WhitespaceMaskType], d: Mapping[str, Any]
    ) -> WhitespaceMaskType:
        """A new mask with the entries of ``d`` as constructor keywords.

        Raises:
            TypeError: for a ``d`` of None, a key that is not a constructor parameter or a
                missing "name".
        """
        if d is None:
            raise TypeError("argument after ** must be a mapping, not NoneType")
        return cls(**dict(d))
