"""The format-preserving mask: consistent pseudonyms drawn from a column's pattern.

A pattern is compiled once into a program that expands it exactly as ``rstr.Xeger`` does
(the same choices drawn in the same order from the value's generator, so the same
pseudonyms), except that the characters a negated class or ``\\W`` may give come in a fixed
order rather than in the order of a hashed set, so pseudonyms are the same in every process.
Constructs the expansion cannot honour (look-arounds, conditionals, back-references to a
group that may be unset, anchors with text on their far side) are refused by name.
"""

from __future__ import annotations

import hashlib
import random
import re
import secrets
import string
from typing import Any, Callable, Dict, FrozenSet, List, Mapping, Optional, Set, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo.transformer.base import Transformer
from vantelo.util.typecheck import check_arg, result_type_error

try:  # Python 3.11 and later
    from re import _constants as _sre
    from re import _parser as _sre_parse
except ImportError:  # pragma: no cover - Python 3.10
    import sre_constants as _sre  # type: ignore[no-redef]
    import sre_parse as _sre_parse  # type: ignore[no-redef]

__all__ = ["FormatPreservingMask", "MAX_DRAWS", "MAX_PSEUDONYM_LENGTH"]

# How many pseudonyms are drawn for one value before the pattern is taken to be too narrow for
# the column: a pseudonym that another value holds already, or that does not match the pattern,
# is drawn again.
MAX_DRAWS = 1000

# The most characters a pseudonym may hold: a pattern that can give longer ones is refused
# before anything is drawn.
MAX_PSEUDONYM_LENGTH = 10_000

# -- pattern programs --------------------------------------------------------------------------

# The bound on the repeats of * and +, and the character sets of the expansion.
_STAR_PLUS_LIMIT = 100
_WORD_CHARS = string.ascii_letters + string.digits + "_"
_CATEGORIES = {
    "category_digit": string.digits,
    "category_not_digit": string.ascii_letters + string.punctuation,
    "category_space": string.whitespace,
    "category_not_space": string.printable.strip(),
    "category_word": _WORD_CHARS,
    "category_not_word": "".join(c for c in string.printable if c not in _WORD_CHARS),
}
_ANY_BUT_NEWLINE = string.printable.replace("\n", "")
# What a negated class that leaves no printable ASCII character draws from: the printable Latin
# letters and signs up to U+024F, tested against the class's categories as ``re`` reads them.
_WIDE_CHARS = "".join(c for c in map(chr, range(0xA1, 0x250)) if c.isprintable())
_CATEGORY_TESTS = {
    name: re.compile(text).fullmatch
    for name, text in (
        ("category_digit", r"\d"),
        ("category_not_digit", r"\D"),
        ("category_space", r"\s"),
        ("category_not_space", r"\S"),
        ("category_word", r"\w"),
        ("category_not_word", r"\W"),
    )
}
_BEGIN = (_sre.AT_BEGINNING, _sre.AT_BEGINNING_STRING)
_END = (_sre.AT_END, _sre.AT_END_STRING)
_ANCHOR_TEXT = {
    _sre.AT_BEGINNING: "^",
    _sre.AT_BEGINNING_STRING: "\\A",
    _sre.AT_END: "$",
    _sre.AT_END_STRING: "\\Z",
}

# An emitter appends the text of one node to the output (only non-empty pieces, so an output
# that holds anything has emitted text) and draws from ``getrandbits``; groups maps a group
# number to the text it produced.
Emitter = Callable[[List[str], Callable[[int], int], Dict[int, str]], None]


class _Refused(ValueError):
    """A pattern holds a construct that generated pseudonyms cannot honour; the message
    names it."""


class _TooLong(ValueError):
    """A pattern can give pseudonyms longer than ``MAX_PSEUDONYM_LENGTH``; the argument is the
    most characters it can give."""


def _op(item: Any) -> str:
    return item[0].name.lower()


def _class_chars(items: Any) -> str:
    """The candidates of a character class, in the order the expansion chooses from."""
    chars: List[str] = []
    categories: List[Callable[[str], Any]] = []
    names: Set[str] = set()
    negate = False
    for item in items:
        op, av = _op(item), item[1]
        if op == "category" and av.name.lower() in _CATEGORIES:
            chars.extend(_CATEGORIES[av.name.lower()])
            categories.append(_CATEGORY_TESTS[av.name.lower()])
            names.add(av.name.lower())
        elif op == "range":
            chars.extend(chr(i) for i in range(av[0], av[1] + 1))
        elif op == "negate":
            negate = True
        elif op == "literal":
            chars.append(chr(av))
        else:
            raise _Refused("a %s inside a character class" % op.replace("_", " "))
    if negate:
        excluded = set(chars)
        chars = [c for c in string.printable if c not in excluded]
        # A category beside its complement ([^\s\S]), or ranges over every code point, leave
        # nothing to match.
        everything = len(excluded) >= 0x110000 or any(
            name.replace("_", "_not_", 1) in names for name in names if "_not_" not in name
        )
        if not chars and not everything:
            # Only characters beyond printable ASCII are left ([^\x00-\x7f]).
            chars = [
                c
                for c in _WIDE_CHARS
                if c not in excluded and not any(test(c) for test in categories)
            ]
            if not chars:
                raise _Refused(
                    "a negated character class that leaves none of the characters pseudonyms "
                    "are drawn from (printable ASCII and the Latin letters up to U+024F)"
                )
    if not chars:
        raise _Refused("a character class that no character matches")
    return "".join(chars)


def _longest(items: Any, groups: Dict[int, int]) -> int:
    """The most characters an expansion of ``items`` can give (``*`` and ``+`` repeating at
    most ``_STAR_PLUS_LIMIT`` times); ``groups`` gathers the longest text of each group."""
    total = 0
    for item in items:
        op, av = _op(item), item[1]
        if op in ("literal", "not_literal", "any", "in", "category", "range"):
            total += 1
        elif op == "groupref":
            total += groups.get(av, 0)
        elif op == "branch":
            total += max((_longest(alt, groups) for alt in av[1]), default=0)
        elif op == "subpattern":
            length = _longest(av[-1], groups)
            if av[0]:
                groups[av[0]] = length
            total += length
        elif op == "atomic_group":
            total += _longest(av, groups)
        elif op.endswith("repeat"):
            high = _STAR_PLUS_LIMIT if av[1] is _sre.MAXREPEAT else av[1]
            total += high * _longest(av[2], groups)
    return total


def _can_emit(items: Any) -> bool:
    """Whether expanding ``items`` may give any text."""
    for item in items:
        op, av = _op(item), item[1]
        if op in ("literal", "not_literal", "any", "in", "category", "range", "groupref"):
            return True
        if op == "branch" and any(_can_emit(alt) for alt in av[1]):
            return True
        if op == "subpattern" and _can_emit(av[-1]):
            return True
        if op == "atomic_group" and _can_emit(av):
            return True
        if op.endswith("repeat") and av[1] > 0 and _can_emit(av[2]):
            return True
    return False


def _starts_with_begin(alt: Any) -> bool:
    return len(alt) > 0 and _op(alt[0]) == "at" and alt[0][1] in _BEGIN


def _check(
    items: Any,
    before: bool,
    after: bool,
    set_groups: FrozenSet[int],
    multiline: bool,
    first_dropped: bool = False,
) -> FrozenSet[int]:
    """Refuse what the expansion cannot honour in ``items``; returns the groups surely set
    after them. ``before``/``after``: whether text may come before/after ``items``;
    ``first_dropped``: a leading ``^`` is skipped by the expansion once text was given."""
    emits = [_can_emit([item]) for item in items]
    for i, item in enumerate(items):
        op, av = _op(item), item[1]
        text_before = before or any(emits[:i])
        text_after = after or any(emits[i + 1 :])
        prev_newline = i > 0 and items[i - 1] == (_sre.LITERAL, 10)
        next_newline = i + 1 < len(items) and items[i + 1] == (_sre.LITERAL, 10)
        if op in ("assert", "assert_not"):
            kind = "look-ahead" if av[0] == 1 else "look-behind"
            raise _Refused(("a negative " if op == "assert_not" else "a ") + kind)
        if op == "groupref_exists":
            raise _Refused("a conditional group")
        if op == "groupref" and av not in set_groups:
            raise _Refused("a back-reference to group %d, which may be unset there" % av)
        if op == "at" and av in _BEGIN and text_before:
            if not ((i == 0 and first_dropped) or (multiline and prev_newline)):
                raise _Refused("the anchor '%s' after text" % _ANCHOR_TEXT[av])
        if op == "at" and av in _END and text_after and not (multiline and next_newline):
            raise _Refused("the anchor '%s' before text" % _ANCHOR_TEXT[av])
        if op == "branch":
            alts = av[1]
            droppable = not all(_starts_with_begin(alt) for alt in alts)
            results = [
                _check(alt, text_before, text_after, set_groups, multiline, droppable)
                for alt in alts
            ]
            set_groups = frozenset.intersection(*results)
        elif op == "subpattern":
            group, add_flags, del_flags, body = av
            inner = (multiline or bool(add_flags & re.M)) and not del_flags & re.M
            set_groups = _check(body, text_before, text_after, set_groups, inner)
            if group:
                set_groups = set_groups | {group}
        elif op == "atomic_group":
            set_groups = _check(av, text_before, text_after, set_groups, multiline)
        elif op.endswith("repeat"):
            low, high, body = av
            again = high > 1 and _can_emit(body)
            inner = _check(body, text_before or again, text_after or again, set_groups, multiline)
            if low >= 1:
                set_groups = inner
    return set_groups


def _draw_char(chars: str) -> Emitter:
    n = len(chars)
    k = n.bit_length()

    def emit(out: List[str], getrandbits: Callable[[int], int], groups: Dict[int, str]) -> None:
        r = getrandbits(k)
        while r >= n:
            r = getrandbits(k)
        out.append(chars[r])

    return emit


def _compile_sequence(items: Any) -> Emitter:
    emitters: List[Emitter] = []
    literal: List[str] = []
    for item in items:
        if _op(item) == "literal":
            literal.append(chr(item[1]))
            continue
        if literal:
            emitters.append(_emit_text("".join(literal)))
            literal = []
        emitter = _compile_item(item)
        if emitter is not None:
            emitters.append(emitter)
    if literal:
        emitters.append(_emit_text("".join(literal)))
    if len(emitters) == 1:
        return emitters[0]

    def emit(out: List[str], getrandbits: Callable[[int], int], groups: Dict[int, str]) -> None:
        for emitter in emitters:
            emitter(out, getrandbits, groups)

    return emit


def _emit_text(text: str) -> Emitter:
    def emit(out: List[str], getrandbits: Callable[[int], int], groups: Dict[int, str]) -> None:
        out.append(text)

    return emit


def _compile_item(item: Any) -> Optional[Emitter]:
    """The emitter of one parsed node: the same draws, in the same order, as ``rstr``."""
    op, av = _op(item), item[1]
    if op == "at":
        return None
    if op == "not_literal":
        return _draw_char(string.printable.replace(chr(av), ""))
    if op == "any":
        return _draw_char(_ANY_BUT_NEWLINE)
    if op in ("in", "category", "range"):
        return _draw_char(_class_chars(av if op == "in" else [item]))
    if op == "groupref":

        def emit_group(out: List[str], getrandbits: Any, groups: Dict[int, str]) -> None:
            text = groups[av]
            if text:
                out.append(text)

        return emit_group
    if op == "subpattern":
        group, body = av[0], _compile_sequence(av[-1])
        if not group:
            return body

        def emit_capture(out: List[str], getrandbits: Any, groups: Dict[int, str]) -> None:
            start = len(out)
            body(out, getrandbits, groups)
            groups[group] = "".join(out[start:])

        return emit_capture
    if op == "atomic_group":
        return _compile_sequence(av)
    if op == "branch":
        return _compile_branch(av[1])
    if op.endswith("repeat"):
        return _compile_repeat(av[0], av[1], av[2])
    raise _Refused("the construct %s" % op.replace("_", " "))


def _compile_branch(alts: Any) -> Emitter:
    every = [_compile_sequence(alt) for alt in alts]
    # Once text was given, the expansion leaves out the alternatives that begin with ``^``.
    later = [every[i] for i, alt in enumerate(alts) if not _starts_with_begin(alt)] or every
    n_every, k_every = len(every), len(every).bit_length()
    n_later, k_later = len(later), len(later).bit_length()

    def emit(out: List[str], getrandbits: Callable[[int], int], groups: Dict[int, str]) -> None:
        choices, n, k = (later, n_later, k_later) if out else (every, n_every, k_every)
        r = getrandbits(k)
        while r >= n:
            r = getrandbits(k)
        choices[r](out, getrandbits, groups)

    return emit


def _compile_repeat(low: int, high: Any, body_items: Any) -> Emitter:
    if high is _sre.MAXREPEAT:
        high = _STAR_PLUS_LIMIT
    width = high - low + 1
    k_width = width.bit_length()
    body = _compile_sequence(body_items)
    single = (
        _class_chars(body_items[0][1])
        if len(body_items) == 1 and _op(body_items[0]) == "in"
        else None
    )

    def emit(out: List[str], getrandbits: Callable[[int], int], groups: Dict[int, str]) -> None:
        r = getrandbits(k_width)
        while r >= width:
            r = getrandbits(k_width)
        for _ in range(low + r):
            body(out, getrandbits, groups)

    if single is None:
        return emit
    n, k = len(single), len(single).bit_length()

    def emit_chars(
        out: List[str], getrandbits: Callable[[int], int], groups: Dict[int, str]
    ) -> None:
        r = getrandbits(k_width)
        while r >= width:
            r = getrandbits(k_width)
        for _ in range(low + r):
            c = getrandbits(k)
            while c >= n:
                c = getrandbits(k)
            out.append(single[c])

    return emit_chars


# Seeds a ``random.Random`` from an int as its ``seed`` does (the C base's seeding), without the
# checks of the Python layer.
_seed_generator = random.Random.__mro__[1].seed


def _straight_line(items: Any) -> Optional[Callable[[Callable[[int], int]], str]]:
    """For a pattern of literals, single characters and repeats of one character class: one
    generated function that makes the draws of the emitters without their calls (a repeat of
    a fixed count unrolled); else None."""
    lines = ["def draw(g):", " s = ''"]
    names: Dict[str, Any] = {}

    def draw_char(chars: str, name: str, indent: str) -> List[str]:
        n, k = len(chars), len(chars).bit_length()
        return [
            indent + "r = g(%d)" % k,
            indent + "while r >= %d: r = g(%d)" % (n, k),
            indent + "s += %s[r]" % name,
        ]

    for index, item in enumerate(items):
        op, av = _op(item), item[1]
        name = "c%d" % index
        if op == "literal":
            names[name] = chr(av)
            lines.append(" s += %s" % name)
        elif op == "at":
            continue
        elif op in ("in", "any", "not_literal"):
            if op == "in":
                names[name] = _class_chars(av)
            elif op == "any":
                names[name] = _ANY_BUT_NEWLINE
            else:
                names[name] = string.printable.replace(chr(av), "")
            lines += draw_char(names[name], name, " ")
        elif op in ("max_repeat", "min_repeat") and len(av[2]) == 1 and _op(av[2][0]) == "in":
            low, high = av[0], _STAR_PLUS_LIMIT if av[1] is _sre.MAXREPEAT else av[1]
            names[name] = _class_chars(av[2][0][1])
            width = high - low + 1
            # The count is drawn even when it is fixed.
            lines += [
                " n = g(%d)" % width.bit_length(),
                " while n >= %d: n = g(%d)" % (width, width.bit_length()),
            ]
            if width == 1 and low <= 16:
                for _ in range(low):
                    lines += draw_char(names[name], name, " ")
            else:
                lines.append(" for _ in range(%d + n):" % low)
                lines += draw_char(names[name], name, "  ")
        else:
            return None
    lines.append(" return s")
    exec("\n".join(lines), names)  # noqa: S102 - our own code, built from the parsed pattern
    return names["draw"]


def _is_exact(items: Any, flags: int) -> bool:
    """Whether every expansion of ``items`` matches the pattern, the anchors and
    back-references having passed :func:`_check`: no flag but the default and no word
    boundary, possessive repeat or atomic group."""
    if flags & ~re.U:
        return False
    for item in items:
        op, av = _op(item), item[1]
        if op == "at" and av not in _BEGIN + _END:
            return False
        if op in ("possessive_repeat", "atomic_group"):
            return False
        if op == "subpattern" and (av[1] or av[2] or not _is_exact(av[-1], 0)):
            return False
        if op == "branch" and not all(_is_exact(alt, 0) for alt in av[1]):
            return False
        if op.endswith("repeat") and not _is_exact(av[2], 0):
            return False
    return True


class _Program:
    """A pattern compiled for drawing: ``draw(getrandbits)`` gives one expansion, and
    ``matches`` tells whether a text matches the pattern (None when every expansion does)."""

    def __init__(self, pattern: str) -> None:
        parsed = _sre_parse.parse(pattern)
        longest = _longest(parsed, {})
        if longest > MAX_PSEUDONYM_LENGTH:
            raise _TooLong(longest)
        fullmatch = re.compile(pattern).fullmatch
        flags = parsed.state.flags
        _check(parsed, False, False, frozenset(), bool(flags & re.M))
        self.matches: Optional[Callable[[str], Any]] = (
            None if _is_exact(parsed, flags) else fullmatch
        )
        emit = _compile_sequence(parsed)

        def draw(getrandbits: Callable[[int], int]) -> str:
            out: List[str] = []
            emit(out, getrandbits, {})
            return "".join(out)

        self.draw = _straight_line(parsed) or draw


FormatPreservingMaskType = TypeVar("FormatPreservingMaskType", bound="FormatPreservingMask")

_ABSENT = object()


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

    The pattern is compiled when the first pseudonym is drawn: one the expansion cannot honour
    (a look-ahead or look-behind, a conditional group, a back-reference to a group that may be
    unset, an anchor with text on its far side) is then refused with a ValueError naming the
    construct, and nothing is changed. Entries already in ``mapping`` need no compiling.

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
        # The compiled pattern (made at the first pseudonym drawn) and the generator that is
        # seeded afresh for every value.
        self._program_of: Optional[Any] = None
        self._rng = random.Random(0)

    def __repr__(self) -> str:
        return '%s(name="%s")' % (type(self).__name__, self.name)

    def __getstate__(self) -> Dict[str, Any]:
        # The compiled pattern holds generated functions: it is made again after unpickling.
        state = self.__dict__.copy()
        state["_program_of"] = None
        return state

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

        The first draw comes from a Mersenne Twister seeded with the mask seed plus the digest
        of ``val``; while another value holds the drawn pseudonym, or the draw does not match
        the pattern, the same generator draws again.

        Raises:
            TypeError: when ``val`` is not exactly a str, or its entry is neither a str nor None.
            ValueError: when the pattern holds a construct pseudonyms cannot honour, or no free
                pseudonym turned up in :data:`MAX_DRAWS` draws.
            re.error: when the pattern is not a valid regular expression.
        """
        check_arg("val", val, str)
        return self._pseudonym(val)

    def _program(self) -> _Program:
        """The compiled pattern, made again when ``pattern`` has changed.

        Raises:
            ValueError: naming the construct the expansion cannot honour.
        """
        program = getattr(self, "_program_of", None)
        if program is None or program[0] != self.pattern:
            try:
                program = (self.pattern, _Program(self.pattern))
            except _Refused as refused:
                raise ValueError(
                    "Column '%s': the pattern '%s' holds %s, which generated pseudonyms cannot "
                    "honour" % (self.name, self.pattern, refused)
                ) from None
            except _TooLong as too_long:
                raise ValueError(
                    "Column '%s': the pattern '%.200s' gives pseudonyms of up to %d characters, "
                    "more than the %d a pseudonym may hold"
                    % (self.name, self.pattern, too_long.args[0], MAX_PSEUDONYM_LENGTH)
                ) from None
            self._program_of = program
        return program[1]

    def _pseudonym(self, val: str) -> Optional[str]:
        """:meth:`_generate_random_string` for a ``val`` known to be a str."""
        return self._pseudonym_list([val])[0]

    def _pseudonym_list(self, values: List[str]) -> List[Optional[str]]:
        """The pseudonyms of ``values`` (strs), in order, made as :meth:`_pseudonym` makes
        them; entries made before a failure stay in ``mapping``."""
        mapping = self.mapping
        lookup = mapping.get
        result: List[Optional[str]] = []
        add_result = result.append
        taken: Optional[Set[Any]] = None
        try:
            for val in values:
                pseudonym = lookup(val, _ABSENT)
                if pseudonym is not _ABSENT:
                    if pseudonym is not None and type(pseudonym) is not str:
                        raise result_type_error("unicode", pseudonym)
                    add_result(pseudonym)
                    continue
                if taken is None:
                    program = self._program()
                    draw, matches = program.draw, program.matches
                    rng = getattr(self, "_rng", None) or random.Random(0)
                    self._rng = rng
                    getrandbits = rng.getrandbits
                    taken = self._pseudonyms()
                    take = taken.add
                    seed, sha256, from_bytes = self._seed, hashlib.sha256, int.from_bytes
                _seed_generator(rng, seed + from_bytes(sha256(val.encode()).digest(), "big"))
                pseudonym = draw(getrandbits)
                if pseudonym in taken or (matches is not None and matches(pseudonym) is None):
                    pseudonym = self._draw_again(pseudonym, draw, getrandbits, matches, taken)
                mapping[val] = pseudonym
                take(pseudonym)
                add_result(pseudonym)
        finally:
            if taken is not None:
                self._taken_size = len(mapping)
        return result

    def _draw_again(
        self,
        first: str,
        draw: Callable[[Callable[[int], int]], str],
        getrandbits: Callable[[int], int],
        matches: Optional[Callable[[str], Any]],
        taken: Set[Any],
    ) -> str:
        """The next draws of a value whose first draw is taken or does not match the pattern,
        up to :data:`MAX_DRAWS` draws in all.

        Raises:
            ValueError: when no free pseudonym that matches the pattern turned up.
        """
        matched = matches is None or matches(first) is not None
        for _ in range(MAX_DRAWS - 1):
            pseudonym = draw(getrandbits)
            if matches is not None and matches(pseudonym) is None:
                continue
            matched = True
            if pseudonym not in taken:
                return pseudonym
        if not matched:
            raise ValueError(
                "Column '%s': the pattern '%s' gave no pseudonym that matches it in %d draws"
                % (self.name, self.pattern, MAX_DRAWS)
            )
        raise ValueError(
            "Column '%s' holds more distinct values than the pattern '%s' gives pseudonyms "
            "for: no free pseudonym in %d draws" % (self.name, self.pattern, MAX_DRAWS)
        )

    # -- protocol ---------------------------------------------------------------------------

    def fit(self, df: pd.DataFrame) -> FormatPreservingMask:
        """Make the pseudonyms of the column's distinct values (as texts); returns the mask."""
        column = df[self.name].astype(pd.StringDtype())
        self._taken_size = -1
        uniques = column.unique().to_numpy(dtype=object, na_value=None).tolist()
        self._pseudonym_list([value for value in uniques if value is not None])
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace every non-missing value of the column by its pseudonym, in place.

        Raises:
            TypeError: when a non-missing value is not exactly a str; ``df`` is then unchanged.
        """
        column = df[self.name]
        self._taken_size = -1
        values = column.to_numpy(dtype=object)
        present = ~pd.isna(values)
        cells = values[present]
        # Cells are taken in row order: the values before the first cell that is no str get
        # their pseudonyms, then that cell is refused.
        if set(map(type, cells.tolist())) - {str}:
            wrong = next(i for i, cell in enumerate(cells.tolist()) if type(cell) is not str)
            self._pseudonym_list(list(dict.fromkeys(cells[:wrong].tolist())))
            check_arg("val", cells[wrong], str)
        if column.dtype != object and not isinstance(column.dtype, pd.StringDtype):
            masked = column.map(self._generate_random_string, na_action="ignore")
        elif len(cells) == 0:
            return df
        else:
            # Each distinct value once, in order of first appearance, then spread to its cells.
            codes, distinct = pd.factorize(cells)
            pseudonyms = np.empty(len(distinct), dtype=object)
            pseudonyms[:] = self._pseudonym_list(distinct.tolist())
            masked_values = values.copy()
            masked_values[present] = pseudonyms[codes]
            masked = pd.Series(masked_values, index=column.index, name=column.name)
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
