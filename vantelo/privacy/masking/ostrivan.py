"""The format-preserving mask: consistent pseudonyms drawn from a column's pattern."""

from __future__ import annotations

import hashlib
import random
import secrets
from typing import Any, Dict, Mapping, Optional, Set, Type, TypeVar

import pandas as pd
import rstr

from vantelo.transformer.base import Transformer
from vantelo.util.typecheck import check_arg, result_type_error

__all__ = ["FormatPreservingMask", "MAX_DRAWS"]

# How many pseudonyms are drawn for one value before the pattern is taken to be too narrow for
# the column: a pseudonym that another value holds already is drawn again.
MAX_DRAWS = 1000

FormatPreservingMaskType = TypeVar("FormatPreservingMaskType", bound="FormatPreservingMask")


def _assign(df: pd.DataFrame, name: Any, values: pd.Series) -> None:
    """Put ``values`` into column ``name`` of ``df``; a column of the string dtype keeps it."""
    dtype = df[name].dtype
    if isinstance(dtype, pd.StringDtype):
        values = values.astype(dtype)
    df[name] = values


class FormatPreservingMask(Transformer):
    """Replaces every distinct value of a text column by a pseudonym that matches ``pattern``.

    The pseudonym of a value is fixed by the mask's seed, the value's SHA-256 digest and the
    pattern, so it is the same in every run and whatever the order of the data. Every
    pseudonym handed out is recorded in ``mapping`` (original to pseudonym), which
    ``inverse_transform`` reads to restore the originals. No two values share a pseudonym: a
    draw that another value holds already is repeated from the value's own generator.

    Args:
        name: the column to mask.
        pattern: the regular expression every pseudonym matches.
        seed: the mask seed; 64 bits from the operating system when None.
        mapping: pseudonyms to start with; a non-empty dictionary is adopted (not copied) and
            grows as new values are seen.

    Raises:
        TypeError: when ``name`` or ``pattern`` is not exactly a str, ``seed`` neither None nor
            exactly an int, or ``mapping`` neither None nor exactly a dict.
    """

    def __init__(
        self,
        name: str,
        pattern: str,
        seed: Optional[int] = None,
        mapping: Optional[Dict[str, str]] = None,
    ) -> None:
        check_arg("name", name, str)
        check_arg("pattern", pattern, str)
        check_arg("seed", seed, int, optional=True)
        check_arg("mapping", mapping, dict, optional=True)
        super().__init__(name=name)
        self.pattern = pattern
        self._seed = secrets.randbits(64) if seed is None else seed
        self.mapping: Dict[str, str] = mapping if mapping else {}
        # The pseudonyms of ``mapping``, rebuilt when the mapping has changed behind our back.
        self._taken: Set[Any] = set()
        self._taken_size = -1

    def __repr__(self) -> str:
        return '%s(name="%s")' % (type(self).__name__, self.name)

    # -- pseudonyms -------------------------------------------------------------------------

    def _pseudonyms(self) -> Set[Any]:
        """The pseudonyms held in ``mapping``."""
        if self._taken_size != len(self.mapping):
            # Only texts can clash with a drawn pseudonym.
            self._taken = {p for p in self.mapping.values() if type(p) is str}
            self._taken_size = len(self.mapping)
        return self._taken

    def _generate_random_string(self, val: str) -> Optional[str]:
        """The pseudonym of ``val``: its entry in ``mapping``, or a new one, recorded there.

        The first draw comes from a private Mersenne Twister seeded with the mask seed plus the
        digest of ``val``; while another value holds the drawn pseudonym the same generator
        draws again.

        Raises:
            TypeError: when ``val`` is not exactly a str, or its entry is neither a str nor None.
            ValueError: when no free pseudonym turned up in :data:`MAX_DRAWS` draws.
        """
        check_arg("val", val, str)
        if val in self.mapping:
            pseudonym = self.mapping[val]
            if pseudonym is not None and type(pseudonym) is not str:
                raise result_type_error("unicode", pseudonym)
            return pseudonym
        digest = int.from_bytes(hashlib.sha256(val.encode("utf-8")).digest(), "big")
        expander = rstr.Xeger(random.Random(self._seed + digest))
        taken = self._pseudonyms()
        for _ in range(MAX_DRAWS):
            pseudonym = expander.xeger(self.pattern)
            if pseudonym not in taken:
                break
        else:
            raise ValueError(
                "Column '%s' holds more distinct values than the pattern '%s' gives pseudonyms "
                "for: no free pseudonym in %d draws" % (self.name, self.pattern, MAX_DRAWS)
            )
        self.mapping[val] = pseudonym
        taken.add(pseudonym)
        self._taken_size = len(self.mapping)
        return pseudonym

    # -- protocol ---------------------------------------------------------------------------

    def fit(self, df: pd.DataFrame) -> FormatPreservingMask:
        """Make the pseudonyms of the column's distinct values (as texts); returns the mask."""
        column = df[self.name].astype(pd.StringDtype())
        self._taken_size = -1
        for value in column.unique():
            if value is not pd.NA:
                self._generate_random_string(str(value))
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace every non-missing value of the column by its pseudonym, in place.

        Raises:
            TypeError: when a non-missing value is not exactly a str; ``df`` is then unchanged.
        """
        self._taken_size = -1
        masked = df[self.name].map(self._generate_random_string, na_action="ignore")
        _assign(df, self.name, masked)
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace every pseudonym of the column by its original, in place; a value that is
        no pseudonym becomes missing."""
        originals = {pseudonym: value for value, pseudonym in self.mapping.items()}
        restored = df[self.name].map(originals, na_action="ignore")
        _assign(df, self.name, restored)
        return df

    # -- dictionary form --------------------------------------------------------------------

    def to_dict(self) -> Dict[str, Any]:
        """ "__class__", "name", "pattern", "seed" and "mapping" (the mask's own dictionary)."""
        return {
            "__class__": type(self).__name__,
            "name": self.name,
            "pattern": self.pattern,
            "seed": self._seed,
            "mapping": self.mapping,
        }

    @classmethod
    def from_dict(  # type: ignore[override]
        cls: Type[FormatPreservingMaskType], d: Mapping[str, Any]
    ) -> FormatPreservingMaskType:
        """A new mask from a configuration entry or :meth:`to_dict` output; "name" and
        "pattern" are required, "seed" and "mapping" optional.

        Raises:
            ValueError: when "pattern" is absent or None.
            KeyError: when "name" is absent.
        """
        pattern = d.get("pattern")
        seed = d.get("seed")
        mapping = d.get("mapping")
        if pattern is None:
            raise ValueError(
                "Config for FormatPreservingMask doesn't have the property `pattern`. "
                "Provided config: `%s`." % (d,)
            )
        return cls(d["name"], pattern=pattern, seed=seed, mapping=mapping)

    @classmethod
    def from_meta(cls: Type[FormatPreservingMaskType], meta: Any) -> FormatPreservingMaskType:
        """A new mask for the column a pattern-carrying text meta describes.

        Raises:
            ValueError: when the meta has no pattern.
        """
        if meta.pattern is None:
            raise ValueError("Meta doesn't have the property `pattern` defined.")
        return cls(meta.name, pattern=meta.pattern)
