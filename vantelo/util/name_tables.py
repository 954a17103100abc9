"""The name tables of the person generators, read as sets for telling whether a text is a name.

The person model generates names with Faker's person providers; the same providers' lists of
first names (female and male) and last names tell whether a column holds people's names and in
which locale. :func:`name_tables` loads the lists of the locales in :data:`NAME_LOCALES` once
and keeps them as sets of case-folded names; :func:`name_words` splits a text into the words a
name is made of.
"""

from __future__ import annotations

import importlib
import logging
import re
from dataclasses import dataclass
from functools import lru_cache
from typing import Dict, FrozenSet, List, Tuple

__all__ = [
    "NAME_LOCALES",
    "NameTables",
    "is_initials",
    "name_tables",
    "name_words",
]

logger = logging.getLogger(__name__)

#: The locales whose name lists are read, in the order a tie between them is settled (Latin
#: scripts: a table's names are compared as written).
NAME_LOCALES: Tuple[str, ...] = (
    "en_US",
    "en_GB",
    "en_IE",
    "en_NZ",
    "de_DE",
    "fr_FR",
    "es_ES",
    "es_MX",
    "it_IT",
    "nl_NL",
    "pt_BR",
    "pt_PT",
    "pl_PL",
    "sv_SE",
    "no_NO",
    "da_DK",
    "fi_FI",
    "cs_CZ",
    "hu_HU",
    "ro_RO",
    "tr_TR",
    "hr_HR",
)

# A word of a name: letters, with inner apostrophes, hyphens and dots ("O'Neil", "Jean-Luc",
# "St.", "J.R."); and initials ("A.", "J.R.", "A").
_WORD = re.compile(r"^[^\W\d_]+(?:['’.\-][^\W\d_]+)*\.?$")
_INITIALS = re.compile(r"^(?:[^\W\d_]\.?[ \-]?){1,3}$")
_SPLIT = re.compile(r"[\s,]+")


def name_words(text: str) -> List[str]:
    """The words of ``text`` split at white space and commas, empty ones left out."""
    return [word for word in _SPLIT.split(text.strip()) if word]


def is_initials(text: str) -> bool:
    """Whether ``text`` is one to three initials ("A.", "J. R.", "JR" is not: two capitals
    without dots count only when the text is a single letter), upper case."""
    stripped = text.strip()
    if not stripped or not _INITIALS.match(stripped):
        return False
    letters = [c for c in stripped if c.isalpha()]
    if not all(c.isupper() for c in letters):
        return False
    return len(letters) == 1 or "." in stripped or " " in stripped


def is_name_word(word: str) -> bool:
    """Whether ``word`` is shaped like a word of a person's name (letters, no digits)."""
    return _WORD.match(word) is not None


@dataclass(frozen=True)
class NameTables:
    """Case-folded first names (female, male) and last names, per locale and for all."""

    female: Dict[str, FrozenSet[str]]
    male: Dict[str, FrozenSet[str]]
    last: Dict[str, FrozenSet[str]]
    all_female: FrozenSet[str]
    all_male: FrozenSet[str]
    all_first: FrozenSet[str]
    all_last: FrozenSet[str]


def _names(provider: type, attribute: str) -> FrozenSet[str]:
    values = getattr(provider, attribute, None) or ()
    return frozenset(str(value).casefold() for value in values)


@lru_cache(maxsize=1)
def name_tables() -> NameTables:
    """The name lists of :data:`NAME_LOCALES`, read once (a locale Faker lacks is skipped)."""
    female: Dict[str, FrozenSet[str]] = {}
    male: Dict[str, FrozenSet[str]] = {}
    last: Dict[str, FrozenSet[str]] = {}
    for locale in NAME_LOCALES:
        try:
            provider = importlib.import_module("faker.providers.person." + locale).Provider
        except (ImportError, AttributeError):
            logger.debug("No person provider for locale %s", locale)
            continue
        female[locale] = _names(provider, "first_names_female") or _names(provider, "first_names")
        male[locale] = _names(provider, "first_names_male") or _names(provider, "first_names")
        last[locale] = _names(provider, "last_names")
    all_female = frozenset().union(*female.values())
    all_male = frozenset().union(*male.values())
    return NameTables(
        female=female,
        male=male,
        last=last,
        all_female=all_female,
        all_male=all_male,
        all_first=all_female | all_male,
        all_last=frozenset().union(*last.values()),
    )
