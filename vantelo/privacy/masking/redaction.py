"""The redaction mask: text redacted by a regular expression or by position.

With a pattern, every match is replaced (Python's ``re``, no flags). Without one, a share of
each value's characters (``portion``, counted up in double precision, at most the whole value)
is overwritten at its start or its end, one asterisk per character unless a replacement is
given; characters are code points, line feeds included, and a final line feed stays outside
when the end is masked. The positional path runs in the native kernel.
"""

from __future__ import annotations

import logging
import math
import re
from typing import Any, Dict, Hashable, Mapping, Optional, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo._native import masking as _native_masking
from vantelo.transformer.base import Transformer
from vantelo.transformer.exceptions import NonInvertibleTransformError
from vantelo.util.typecheck import check_arg

__all__ = ["RedactionMask", "patterns"]

logger = logging.getLogger(__name__)

RedactionMaskType = TypeVar("RedactionMaskType", bound="RedactionMask")

_DEFAULT_PORTION = 0.75

# Every character the part of an address before the at sign may hold.
_LOCAL_PART = r"\w.!#$%&'*+/=?^`{|}~-"

# A part before the at sign in quotes ("john smith"): any character but a quote, a backslash or a
# line feed, or one escaped by a backslash. It may not open right after a backslash, so that a
# run of escaped quotes is not scanned again from each of them.
_QUOTED_LOCAL_PART = r'(?<!\\)"(?:[^"\\\n]|\\.)*"'

# The domain: a name, or an address literal in brackets ([192.168.0.1], [IPv6:2001:db8::1]).
_DOMAIN = r"\[[^\[\]\s]*\]|[\w.]+"

# A separator between the groups of a card number: one or two spaces, a dash, a dot or a tab.
_CARD_SEPARATOR = r"(?: {1,2}|[-.\t])?"

# Ready-made regular expressions: the keys are the constructor's keywords. Both take time linear
# in the text: a match can begin only where a run of its characters begins (the look-behinds),
# so no run is scanned again from each of its characters, and a card number has bounded length.
patterns: Dict[str, Dict[str, str]] = {
    # The whole part before the at sign, bare or in quotes, the domain kept.
    "email": {
        "pattern": r"(%s|(?<![%s])[%s]+)@(%s)"
        % (_QUOTED_LOCAL_PART, _LOCAL_PART, _LOCAL_PART, _DOMAIN),
        "repl": r"***@\2",
    },
    # The first twelve digits of a number written whole or in groups, the separators and the
    # digits after them kept: groups of four (4111 1111 1111 1111), or of four, six and five
    # (3782 822463 10005). The groups of the form that did not match are empty.
    "credit_card": {
        "pattern": r"(?<!\d)(?:\d{4}(%s)\d{4}(%s)\d{4}(%s)|\d{4}(%s)\d{6}(%s)\d{2})"
        % ((_CARD_SEPARATOR,) * 5),
        "repl": r"****\1\4****\2**\5**\3",
    },
}

# Two matches of the whole text, told apart by what they matched: a replacement that expands
# alike against both does not refer to the matched text.
_PROBES = (re.fullmatch("(?s).*", "a"), re.fullmatch("(?s).*", "b"))

# Marks a replacement that quotes the matched text (``\g<0>``), expanded value by value.
_REFERS_TO_MATCH = object()


class RedactionMask(Transformer):
    """Redacts the text of one column, by pattern or by position. Not invertible.

    Args:
        name: the column to mask.
        portion: the share of each value's characters to mask by position; 0.75 when None or
            zero.
        pattern: regular expression of the text to redact; None to mask by position.
        repl: the replacement of every match (``re`` template syntax); None with no pattern.
        mask_start: mask the start of each value when true, its end otherwise.

    Raises:
        TypeError: for ``name`` not a str, ``portion`` not a float or None, ``pattern`` or
            ``repl`` not a str or None.
        ValueError: when only one of ``pattern`` and ``repl`` is given, or ``portion`` is
            negative or not finite.
    """

    def __init__(
        self,
        name: str,
        portion: Optional[float] = None,
        pattern: Optional[str] = None,
        repl: Optional[str] = None,
        mask_start: Any = True,
    ) -> None:
        check_arg("name", name, str)
        check_arg("portion", portion, float, optional=True)
        check_arg("pattern", pattern, str, optional=True)
        check_arg("repl", repl, str, optional=True)
        if portion is not None and not (math.isfinite(portion) and portion >= 0.0):
            raise ValueError(
                "portion must be a finite number of at least 0.0, got %r for column %s"
                % (portion, name)
            )
        super().__init__(name=name)
        if (pattern is None) != (repl is None):
            raise ValueError(
                "Both of pattern and repl must be supplied where a regex is used for "
                "redaction. Got pattern=%s and repl=%s" % (pattern, repl)
            )
        self.pattern = pattern
        self.repl = repl
        self.portion = portion if portion else _DEFAULT_PORTION
        self.mask_start = mask_start

    def __repr__(self) -> str:
        return '%s(name="%s")' % (type(self).__name__, self.name)

    def fit(self: RedactionMaskType, df: pd.DataFrame) -> RedactionMaskType:
        """Returns the mask, marked fitted; nothing is learned."""
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Redact the column in place; returns ``df``.

        Every value is masked as its text (numbers as their decimal text, missing values as
        "nan" or "None"), and the column comes back holding texts. When the pattern or the
        replacement is invalid, ``re``'s error is raised and ``df`` is left as it was.

        Raises:
            KeyError: when ``df`` lacks the column.
            re.error: for an invalid pattern or replacement.
        """
        column = df[self.name]
        replacement = None
        if not self.pattern and len(column) > 0:
            replacement = self._constant_replacement()
        masked = None
        if not self.pattern and replacement is not _REFERS_TO_MATCH and column.dtype == object:
            # A column of texts needs no conversion; the kernel gives None when it meets a value
            # that is not one.
            masked = _native_masking.redact_positions(
                column.to_numpy(), self.portion, bool(self.mask_start), replacement
            )
        if masked is None:
            texts = column.astype(str, copy=False).to_numpy(dtype=object)
            if self.pattern or replacement is _REFERS_TO_MATCH:
                masked = np.array([self._mask_val(v) for v in texts.tolist()], dtype=object)
            else:
                masked = _native_masking.redact_positions(
                    texts, self.portion, bool(self.mask_start), replacement
                )
        df[self.name] = pd.Series(masked, index=column.index, name=column.name, dtype=object)
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Always raises: redaction cannot be undone.

        Raises:
            NonInvertibleTransformError: always.
        """
        raise NonInvertibleTransformError

    def _count(self, val: str) -> int:
        """The number of characters of ``val`` to mask: ceil(length × portion) in double
        precision, at most the length."""
        return min(int(np.ceil(len(val) * self.portion)), len(val))

    def _mask_val(self, val: str) -> str:
        """``val`` masked: every match of the pattern replaced, or the positional stretch."""
        count = self._count(val)
        if self.pattern:
            return re.sub(self.pattern, self.repl or "*" * count, val)
        # By position, one value at a time: the path of replacements that quote the match.
        body = len(val) - 1 if not self.mask_start and val.endswith("\n") else len(val)
        count = min(count, body)
        begin, end = (0, count) if self.mask_start else (body - count, body)
        stretch = val[begin:end]
        if self.repl:
            inserted = re.fullmatch("(?s).*", stretch).expand(self.repl)  # type: ignore[union-attr]
        else:
            inserted = "*" * count
        return val[:begin] + inserted + val[end:]

    def _constant_replacement(self) -> Any:
        """The text that stands for every masked stretch: None for one asterisk per character,
        the expanded replacement (escapes resolved once, as ``re`` does), or the marker
        ``_REFERS_TO_MATCH`` when the replacement quotes the matched text.

        Raises:
            re.error: for a replacement ``re`` refuses (a reference to a group the positional
                pattern lacks, a bad escape).
        """
        if not self.repl:
            return None
        first, second = (probe.expand(self.repl) for probe in _PROBES)  # type: ignore[union-attr]
        return first if first == second else _REFERS_TO_MATCH

    def to_dict(self) -> Dict[str, Any]:
        """ "__class__", "name", "pattern", "repl", "portion" and "mask_start", in this order."""
        return {
            "__class__": type(self).__name__,
            "name": self.name,
            "pattern": self.pattern,
            "repl": self.repl,
            "portion": self.portion,
            "mask_start": self.mask_start,
        }

    @classmethod
    def from_dict(  # type: ignore[override]
        cls: Type[RedactionMaskType], d: Mapping[Hashable, Any]
    ) -> RedactionMaskType:
        """A new mask from a mapping: "name" (required), "pattern", "repl", "portion" (None when
        absent) and "mask_start" (true when absent); other keys are ignored.

        Raises:
            KeyError: when "name" is absent.
            TypeError, ValueError: as the constructor.
        """
        return RedactionMask(
            d["name"],
            pattern=d.get("pattern"),
            repl=d.get("repl"),
            portion=d.get("portion"),
            mask_start=d.get("mask_start", True),
        )  # type: ignore[return-value]
