"""The typo mask: plausible typing errors in a share of a text column's values."""

from __future__ import annotations

from typing import Any, Dict, Mapping, Optional, Type, TypeVar

from typo import StrErrer

from vantelo.privacy.masking._text_errors import TextErrorMask

__all__ = ["TypoMask", "TYPO_KINDS"]

# The errors of ``StrErrer`` one of which is drawn per attempt, in draw order.
TYPO_KINDS = (
    "missing_char",
    "char_swap",
    "nearby_char",
    "extra_char",
    "similar_char",
    "repeated_char",
    "unichar",
    "random_space",
)

TypoMaskType = TypeVar("TypoMaskType", bound="TypoMask")


class TypoMask(TextErrorMask):
    """Turns a share of a text column's values into typing errors: a missing, swapped, nearby,
    extra, similar-looking or repeated character, a doubled letter made single, or a space.

    Args:
        name: the column to mask.
        typo_rate: the share of the frame's rows to change (truncated to whole rows).
        seed: seed of the mask's generator, which draws the rows and the errors, and of the
            errors themselves; None for fresh entropy.

    Raises:
        TypeError: when ``name`` is not exactly a str, ``typo_rate`` has no real value or
            ``seed`` is neither None nor exactly an int.
    """

    _rate_attribute = "typo_rate"

    def __init__(self, name: str, typo_rate: float = 0.1, seed: Optional[int] = None) -> None:
        super().__init__(name, typo_rate, seed)

    def _attempt(self, errer: StrErrer) -> str:
        kind = str(self._random_number_generator.choice(TYPO_KINDS))
        return getattr(errer, kind)().result  # type: ignore[no-any-return]

    def _generate_typo(self, string: str) -> str:
        """``string`` with one typing error; unchanged when no error can change it.

        Raises:
            TypeError: when ``string`` is not exactly a str.
        """
        return self._changed_or_kept(string)

    def to_dict(self) -> Dict[str, Any]:
        """ "__class__", "name", "typo_rate" and "seed"."""
        return {"__class__": type(self).__name__, **self._settings()}

    @classmethod
    def from_dict(cls: Type[TypoMaskType], d: Mapping[str, Any]) -> TypoMaskType:  # type: ignore[override]
        """A new mask from a configuration entry or :meth:`to_dict` output: "name" (required),
        "typo_rate" (0.1 when absent or None) and "seed"; other keys are ignored.

        Raises:
            ValueError: when "name" is absent or None.
        """
        typo_rate = d.get("typo_rate")
        name = d.get("name")
        if name is None:
            raise ValueError(
                "Config for TypoMask doesn't have the property `name`. Provided config: `%s`."
                % (d,)
            )
        if typo_rate is None:
            return cls(name=name, seed=d.get("seed"))
        return cls(name=name, typo_rate=typo_rate, seed=d.get("seed"))
