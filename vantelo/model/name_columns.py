"""Which columns of a table hold people's names, read from the column names and their metas.

A column of names is not learned as a distribution of its values: every value drawn would name
a real person. The model factory gives such a column a
:class:`~vantelo.model.models.person_names.PersonNameModel`, which writes new names with the
person generators. A column holds names of one *part*: first names, last names or full names.
The tests, on a plain text column's name and categories (its distinct values):

- the column's name says the part: "first_name", "FirstName", "nameFirst", "fname",
  "given_name", "forename" (first); "last_name", "LastName", "surname", "family_name", "lname"
  (last); "full_name", "FullName" (full). Then (almost) every value must be shaped like a name
  (letters, no digits, one to four words);
- the column's name says it names someone without saying the part: "name", "name1", "Director",
  "author", "player", "customer", ... Then the values decide: full names when most hold two to
  four capitalised words whose given part is a known first name (or initials), first names when
  many are known first names (or initials), last names when many are known last names;
- the column's name says nothing: the same test of the values, with a higher share, and only for
  a column of many categories (more than the square root of its present rows), so that a
  category column that happens to hold a few names keeps its link with the rest of the row.

A column whose name says it holds something else ("city", "team", "species", "company",
"title", ...) is never taken, whatever its values: many places and teams are named after people.
Known names are those of the person generators' tables (:mod:`vantelo.util.name_tables`).
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

from vantelo.config import ModelBuilderConfig, PersonModelConfig
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.categorical import FormattedString, String
from vantelo.util.name_tables import (
    is_initials,
    is_name_word,
    name_tables,
    name_words,
)

__all__ = [
    "NameColumn",
    "column_name_part",
    "content_shares",
    "find_gender_column",
    "name_columns",
    "name_locales",
    "name_part",
]

#: The parts of a name a column can hold.
PARTS = ("first", "last", "full")
# What a column name says: a part, someone without a part, or nothing of the kind.
_ANY = "any"

_FIRST_COMPOUNDS = frozenset({"firstname", "givenname", "forename", "forenames", "fname"})
_LAST_COMPOUNDS = frozenset({"lastname", "surname", "familyname", "lname", "surnames"})
_FULL_COMPOUNDS = frozenset({"fullname"})
_FIRST_WORDS = frozenset({"first", "given", "christian", "fore"})
_LAST_WORDS = frozenset({"last", "family", "sur"})
_NAME_WORDS = frozenset({"name", "names", "nm"})
_PERSON_WORDS = frozenset(
    {
        "actor",
        "actress",
        "agent",
        "applicant",
        "artist",
        "author",
        "batter",
        "candidate",
        "coach",
        "composer",
        "contact",
        "customer",
        "director",
        "doctor",
        "driver",
        "employee",
        "founder",
        "incumbent",
        "inventor",
        "manager",
        "member",
        "nurse",
        "owner",
        "passenger",
        "patient",
        "person",
        "physician",
        "pitcher",
        "player",
        "president",
        "producer",
        "respondent",
        "senator",
        "singer",
        "student",
        "teacher",
        "winner",
        "writer",
    }
)
# Words of a column name that say it holds something other than people.
_OTHER_WORDS = frozenset(
    {
        "address",
        "airport",
        "area",
        "band",
        "brand",
        "breed",
        "building",
        "city",
        "club",
        "college",
        "company",
        "country",
        "county",
        "department",
        "district",
        "domain",
        "drug",
        "file",
        "firm",
        "genus",
        "host",
        "hospital",
        "item",
        "league",
        "location",
        "make",
        "model",
        "municipality",
        "neighborhood",
        "neighbourhood",
        "place",
        "product",
        "region",
        "road",
        "school",
        "shop",
        "song",
        "species",
        "state",
        "station",
        "store",
        "street",
        "team",
        "title",
        "town",
        "university",
        "village",
    }
)

# Shares of the distinct values (see the module description).
_MIN_SHAPED_SHARE = 0.9
_MIN_FULL_SHARE = 0.5
_MIN_FIRST_SHARE = 0.4
_MIN_LAST_SHARE = 0.3
_MIN_UNNAMED_SHARE = 0.6
# The most distinct values looked at (an even selection of them).
_MAX_LOOKED_AT = 5_000
# The least share of a gender column's values that the gender patterns must sort.
_MIN_GENDER_SHARE = 0.8
_GENDER_WORDS = frozenset({"sex", "gender"})

_CAMEL = re.compile(r"(?<=[a-z])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])|(?<=[A-Za-z])(?=[0-9])")
_NOT_LETTER = re.compile(r"[^a-zA-Z]+")


def _column_words(name: Any) -> List[str]:
    """The lower-case words of a column name: split at case changes, digits and punctuation
    ("nameFirst" -> ["name", "first"], "name1" -> ["name"], "Last_Name" -> ["last", "name"])."""
    spaced = _CAMEL.sub(" ", str(name))
    return [word for word in _NOT_LETTER.split(spaced.lower()) if word]


def column_name_part(name: Any) -> Optional[str]:
    """What a column's name says of its values: "first", "last" or "full" for a part of a
    name, "any" for a column naming someone without the part ("name", "Director"), None for
    any other column (one whose name says it holds places, teams, titles, ... among them)."""
    words = _column_words(name)
    joined = "".join(words)
    word_set = set(words)
    has_name = bool(word_set & _NAME_WORDS)
    if word_set & _FULL_COMPOUNDS or joined in _FULL_COMPOUNDS or ("full" in word_set and has_name):
        return "full"
    if word_set & _FIRST_COMPOUNDS or (word_set & _FIRST_WORDS and has_name):
        return "first"
    if word_set & _LAST_COMPOUNDS or (word_set & _LAST_WORDS and has_name):
        return "last"
    if word_set & _OTHER_WORDS:
        return None
    if has_name or word_set & _PERSON_WORDS:
        return _ANY
    return None


def _looked_at(categories: Sequence[Any]) -> List[str]:
    """An even selection of at most ``_MAX_LOOKED_AT`` categories that are texts, stripped."""
    texts = [c.strip() for c in categories if isinstance(c, str) and c.strip()]
    if len(texts) > _MAX_LOOKED_AT:
        stride = len(texts) / _MAX_LOOKED_AT
        texts = [texts[int(i * stride)] for i in range(_MAX_LOOKED_AT)]
    return texts


def _given_part(words: List[str], text: str) -> str:
    """The word of a full name that should be a given name: after the comma of "Last, First",
    else the first word."""
    if "," in text:
        after = name_words(text.split(",", 1)[1])
        if after:
            return after[0]
    return words[0]


@dataclass(frozen=True)
class ContentShares:
    """Shares of a column's distinct texts: shaped like a name, a known first name or
    initials, a known last name, a full name (see the module description)."""

    shaped: float
    first: float
    last: float
    full: float


def content_shares(categories: Sequence[Any]) -> Optional[ContentShares]:
    """The shares of :class:`ContentShares` over the texts among ``categories``; None when
    there are none."""
    texts = _looked_at(categories)
    if not texts:
        return None
    tables = name_tables()
    shaped = first = last = full = 0
    for text in texts:
        words = name_words(text)
        if not (1 <= len(words) <= 4) or not all(is_name_word(w) for w in words):
            continue
        shaped += 1
        folded = text.casefold()
        if folded in tables.all_first or is_initials(text):
            first += 1
        if folded in tables.all_last:
            last += 1
        if 2 <= len(words) <= 4 and all(w[:1].isupper() for w in words):
            given = _given_part(words, text)
            if given.casefold() in tables.all_first or is_initials(given):
                full += 1
    count = float(len(texts))
    return ContentShares(shaped / count, first / count, last / count, full / count)


def _categories(meta: Any) -> Optional[List[Any]]:
    try:
        return list(meta.categories)
    except (MetaNotExtractedError, TypeError):
        return None


def _present_rows(meta: Any) -> Optional[float]:
    try:
        num_rows, nan_freq = meta.num_rows, meta.nan_freq
    except MetaNotExtractedError:
        return None
    if num_rows is None or nan_freq is None:
        return None
    return float(num_rows) * (1.0 - float(nan_freq))


def _part_of_content(shares: ContentShares, least: float) -> Optional[str]:
    """The part the values show, each share at least ``least`` (or the part's own least)."""
    if shares.full >= max(least, _MIN_FULL_SHARE):
        return "full"
    if shares.first >= max(least, _MIN_FIRST_SHARE) and shares.first > shares.last:
        return "first"
    if shares.last >= max(least, _MIN_LAST_SHARE):
        return "last"
    return None


def name_part(meta: Any, config: ModelBuilderConfig) -> Optional[str]:
    """The part of a name ("first", "last", "full") that a plain text column holds, or None
    when it holds no people's names (see the module description)."""
    if type(meta) not in (String, FormattedString) or getattr(meta, "pattern", None):
        return None
    said = column_name_part(meta.name)
    categories = _categories(meta)
    present = _present_rows(meta)
    if categories is None or present is None or present < config.min_identifier_rows:
        return None
    shares = content_shares(categories)
    if shares is None or shares.shaped < _MIN_SHAPED_SHARE:
        return None
    if said in PARTS:
        return said
    if said == _ANY:
        return _part_of_content(shares, 0.0)
    if column_name_part_is_other(meta.name) or len(categories) <= math.sqrt(present):
        return None
    return _part_of_content(shares, _MIN_UNNAMED_SHARE)


def column_name_part_is_other(name: Any) -> bool:
    """Whether a column's name says it holds something other than people ("city_name")."""
    return bool(set(_column_words(name)) & _OTHER_WORDS)


@dataclass(frozen=True)
class NameColumn:
    """A column of names: its part, the table's gender column (or None), the locales of the
    table's names and, for last names, the table's first-name column (or None)."""

    part: str
    gender_column: Optional[str]
    locales: Tuple[str, ...]
    first_name_column: Optional[str] = None


def find_gender_column(metas: Dict[str, Any]) -> Optional[str]:
    """The first text column named for sex or gender ("sex", "Gender", "patient_sex") whose
    values the person model's gender patterns sort (at least 80% of its distinct values)."""
    config = PersonModelConfig()
    patterns = [
        re.compile(p, re.IGNORECASE)
        for p in (
            config.gender_female_regex,
            config.gender_male_regex,
            config.gender_non_binary_regex,
        )
    ]
    for name, meta in metas.items():
        if not (set(_column_words(name)) & _GENDER_WORDS):
            continue
        categories = _categories(meta)
        if not categories:
            continue
        texts = [str(c).strip() for c in categories]
        sorted_share = sum(any(p.fullmatch(t) for p in patterns) for t in texts) / len(texts)
        if sorted_share >= _MIN_GENDER_SHARE:
            return str(name)
    return None


def name_locales(categories: Sequence[Any], part: str, most: int = 2) -> Tuple[str, ...]:
    """The locales whose name tables hold most of the names among ``categories`` (of the given
    part; the given and the family words of full names): the best one and those holding at
    least two thirds as many, at most ``most`` of them; "en_US" when none holds any."""
    tables = name_tables()
    firsts: List[str] = []
    lasts: List[str] = []
    for text in _looked_at(categories):
        words = name_words(text)
        if not words:
            continue
        if part == "first":
            firsts.append(text.casefold())
        elif part == "last":
            lasts.append(text.casefold())
        elif len(words) >= 2:
            given = _given_part(words, text)
            family = words[0] if "," in text else words[-1]
            firsts.append(given.casefold())
            lasts.append(family.casefold())
    scores: Dict[str, int] = {}
    for locale in tables.last:
        given = tables.female[locale] | tables.male[locale]
        hits = sum(w in given for w in firsts) + sum(w in tables.last[locale] for w in lasts)
        scores[locale] = hits
    best = max(scores.values(), default=0)
    if best == 0:
        return ("en_US",)
    # The best first; ties keep the order of the tables' locales.
    chosen = sorted(
        (loc for loc, hits in scores.items() if hits * 3 >= best * 2), key=lambda loc: -scores[loc]
    )
    return tuple(chosen[:most])


def name_columns(metas: Dict[str, Any], config: ModelBuilderConfig) -> Dict[str, NameColumn]:
    """Column name -> :class:`NameColumn` for every column of ``metas`` (column name -> meta)
    that holds people's names. The names of one table share their locales (chosen over all its
    name columns) and the table's gender column, so that a first and a last name column of a
    row name one person of the row's gender; a last-name column knows the first-name column,
    so that no generated row names a real person by both."""
    parts: Dict[str, str] = {}
    for name, meta in metas.items():
        part = name_part(meta, config)
        if part is not None:
            parts[str(name)] = part
    if not parts:
        return {}
    gender = find_gender_column(metas)
    values: List[Any] = []
    kinds: List[str] = []
    for name, part in parts.items():
        categories = _categories(metas[name]) or []
        values.extend(categories)
        kinds.extend([part] * len(categories))
    locales = _table_locales(values, kinds)
    firsts = [name for name, part in parts.items() if part == "first"]
    first = firsts[0] if firsts else None
    return {
        name: NameColumn(part, gender, locales, first if part == "last" else None)
        for name, part in parts.items()
    }


def _table_locales(values: List[Any], kinds: List[str]) -> Tuple[str, ...]:
    """The locales of all name columns of a table together."""
    by_part: Dict[str, List[Any]] = {}
    for value, kind in zip(values, kinds, strict=True):
        by_part.setdefault(kind, []).append(value)
    if len(by_part) == 1:
        ((part, texts),) = by_part.items()
        return name_locales(texts, part)
    # Full names carry both kinds of word; first and last name columns one each.
    joined: List[Any] = []
    for part, texts in by_part.items():
        if part == "full":
            joined.extend(texts)
    firsts = by_part.get("first", [])
    lasts = by_part.get("last", [])
    joined.extend(
        "%s %s" % (a, b) for a, b in zip(firsts, lasts, strict=False) if isinstance(a, str)
    )
    if not joined:
        return name_locales(firsts or lasts, "first" if firsts else "last")
    return name_locales(joined, "full")
