"""The values the person model generates row by row from a row's gender key and country:
first and last names, user names, e-mail addresses, passwords and phone numbers.

:class:`PersonValueGenerators` holds them as methods of the person model, which inherits them;
they read the model's ``country_to_provider_map``, ``default_locale`` and ``pwd_length``.
"""

from __future__ import annotations

import random
import re
import string
import unicodedata
from typing import Any, List, Optional, Sequence

import numpy as np
import pandas as pd

from vantelo.model.models._missing import _is_missing
from vantelo.model.models.gender import GenderModel
from vantelo.util.typecheck import check_arg, check_arity, result_type_error

__all__ = ["PersonValueGenerators"]

# Separators between the first and the last name of a user name.
_USERNAME_SEPARATORS = ["", ".", "-", "_"]
# How many times user names that collide get a further random number before the remaining
# collisions are settled by counting.
_MAX_DEDUPLICATION_PASSES = 20
# The characters of a password.
_PASSWORD_ALPHABET = string.ascii_letters + string.digits

# Letters without a compatibility decomposition that have a common ASCII spelling.
_ASCII_SPELLINGS = str.maketrans(
    {
        "ß": "ss",
        "ẞ": "SS",
        "æ": "ae",
        "Æ": "AE",
        "œ": "oe",
        "Œ": "OE",
        "ø": "o",
        "Ø": "O",
        "đ": "d",
        "Đ": "D",
        "ð": "d",
        "Ð": "D",
        "þ": "th",
        "Þ": "Th",
        "ł": "l",
        "Ł": "L",
        "ı": "i",
        "ħ": "h",
        "Ħ": "H",
        "ə": "e",
        "Ə": "E",
    }
)
# What a name keeps in the local part of an e-mail address: ASCII letters and digits, "-", "'"
# and "_", and spaces (which the user name drops). Dots are left out: next to the separator
# "." they would make an empty atom.
_LOCAL_PART_CHARACTERS = frozenset(string.ascii_letters + string.digits + "-'_ ")

# Pieces of the e-mail pattern: a domain label, and a decimal number from 0 to 255.
_DASH_WORD = "[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
_IP_NUMBER = "(2(5[0-5]|[0-4][0-9])|1[0-9][0-9]|[1-9]?[0-9])"
_EMAIL_PATTERN = re.compile(
    r"(?:[\w!#$%&'*+/=?^`{|}~-]+(?:\.[\w!#$%&'*+/=?^`{|}~-]+)*|"
    + '"'
    + r"(?:[^\0\s"
    + '"'
    + r"\\]|\\[^\0\n\r])*"
    + '"'
    + r")@(?:(?:"
    + _DASH_WORD
    + r"\.)+"
    + _DASH_WORD
    + r"|\[(?:(?:"
    + _IP_NUMBER
    + r")\.){3}(?:"
    + _IP_NUMBER
    + r"|[A-Za-z\d-]*[A-Za-z\d]:(?:[^\0\s\[\\\]]|\\[^\0\n\r])+)\])"
)


def _local_part_name(name: Any) -> Any:
    """``name`` as it is spelled in the local part of an e-mail address: its ASCII
    transliteration (the compatibility decomposition of each character, without what has no
    ASCII form, such as accents and typographic apostrophes), keeping only the characters of
    ``_LOCAL_PART_CHARACTERS``. A name written in a script without ASCII transliteration keeps
    its own letters (with their marks), digits, "-", "_" and spaces instead, so that it is not
    lost. Missing names stay missing.
    """
    if _is_missing(name):
        return name
    text = name if isinstance(name, str) else str(name)
    decomposed = unicodedata.normalize("NFKD", text.translate(_ASCII_SPELLINGS))
    ascii_name = "".join(c for c in decomposed if c in _LOCAL_PART_CHARACTERS)
    if any(c.isalnum() for c in ascii_name):
        return ascii_name
    composed = unicodedata.normalize("NFC", text)
    return "".join(c for c in composed if c in "-_ " or unicodedata.category(c)[0] in "LMN")


class PersonValueGenerators:
    """The value generators of :class:`~vantelo.model.models.person.PersonModel`: names,
    user names, e-mails, passwords and phone numbers.

    A mixin: the methods rely on the model's ``country_to_provider_map`` (country or locale ->
    Faker generator), ``default_locale`` and ``pwd_length``.
    """

    # -- names -----------------------------------------------------------------------------------

    def generate_first_names(
        self, gender_conditions: pd.Series, country_conditions: pd.Series
    ) -> pd.Series:
        """One first name for each pair of gender key and country, taken by position.

        Returns:
            A new series labelled 0 to n-1, n the length of the shorter series.
        """
        names = [
            self.generate_random_first_name(gender, country)
            for gender, country in zip(
                gender_conditions.tolist(), country_conditions.tolist(), strict=False
            )
        ]
        return pd.Series(names, dtype=object)

    def generate_random_first_name(self, gender: Any, country: str) -> Optional[str]:
        """A first name from the generator of ``country``: female for "F", male for "M", of
        either kind for "NB", "A" and a missing key.

        Raises:
            TypeError: when ``country`` is not exactly a str.
            ModelNotFittedError: "Country model not fitted." while the map is empty.
            KeyError: when the map holds no generator for ``country``.
            ValueError: "Unrecognised gender: <gender>" for any other key.
        """
        check_arg("country", country, str)
        provider = self.country_to_provider_map[country]
        if (
            _is_missing(gender)
            or gender == GenderModel.key_non_binary
            or gender == GenderModel.key_ambiguous
        ):
            name = provider.first_name()
        elif gender == GenderModel.key_male:
            name = provider.first_name_male()
        elif gender == GenderModel.key_female:
            name = provider.first_name_female()
        else:
            raise ValueError(f"Unrecognised gender: {gender}")
        if name is not None and type(name) is not str:
            raise result_type_error("unicode", name)
        return name  # type: ignore[no-any-return]

    def generate_last_names(
        self, firstnames: pd.Series, country_conditions: pd.Series
    ) -> pd.Series:
        """One last name per country, from its generator; missing where the first name is.

        Returns:
            A new series labelled 0 to n-1, n the number of countries.

        Raises:
            ModelNotFittedError: "Country model not fitted." while the map is empty.
            KeyError: when the map holds no generator for a country, or ``firstnames`` lacks a
                label 0 to n-1.
        """
        names = [
            self.country_to_provider_map[country].last_name()
            for country in country_conditions.tolist()
        ]
        lastnames = pd.Series(data=names, dtype=object)
        missing = firstnames.isna()
        lastnames.loc[missing[missing].index] = pd.NA
        return lastnames

    # -- e-mails and user names -----------------------------------------------------------------

    @staticmethod
    def generate_usernames(firstnames: pd.Series, lastnames: pd.Series) -> pd.Series:
        """Unique lower-case user names: first name, a random separator ("", ".", "-" or "_"),
        last name and, for about half of them, a number from 0 to 100; without spaces.

        Names that collide get a further random number until all are unique. A row without a
        first or last name has no user name.

        Returns:
            A new series of dtype "string" with the index of ``firstnames``.
        """
        names = firstnames.astype(object).copy()
        present = firstnames.notna().to_numpy()
        if present.any():
            separators = np.random.choice(_USERNAME_SEPARATORS, size=int(present.sum()))
            names[present] = [
                (first if isinstance(first, str) else str(first)) + str(separator)
                for first, separator in zip(names[present].tolist(), separators, strict=True)
            ]
        names = names.astype("string").str.cat(others=lastnames.astype("string"))
        numbered = names.astype(object)
        for position in np.flatnonzero(names.notna().to_numpy()):
            number = random.randint(0, 100)
            with_number = random.randint(0, 1)
            if with_number == 1:
                numbered.iloc[position] = numbered.iloc[position] + str(number)
        names = numbered.astype("string").str.replace(" ", "", regex=False).str.lower()
        return _deduplicated(names)

    def generate_emails(
        self, firstnames: pd.Series, lastnames: pd.Series, country_condtions: pd.Series
    ) -> pd.Series:
        """One e-mail per row: a new user name, "@" and a domain of the row's country.

        The user name is made from the names spelled in ASCII (accents and punctuation such
        as typographic apostrophes dropped); names in a script without an ASCII spelling keep
        their own letters. Addresses of English-language generators are checked with
        :meth:`check_email`.

        Returns:
            A new series of dtype "string" with the index of ``firstnames``; missing where the
            user name is.

        Raises:
            ModelNotFittedError: "Country model not fitted." while the map is empty.
            KeyError: when the map holds no generator for a country.
            AssertionError: when a generated address is not well formed.
        """
        providers = [self.country_to_provider_map[c] for c in country_condtions.tolist()]
        domains = [provider.domain_name() for provider in providers]
        usernames = self.generate_usernames(
            firstnames.map(_local_part_name), lastnames.map(_local_part_name)
        )
        emails = usernames.str.cat(others=domains, sep="@")
        for email, provider in zip(emails.tolist(), providers, strict=True):
            if _is_missing(email):
                continue
            if not self.check_email(email, locales=self._provider_locales(provider)):
                raise AssertionError("Generated e-mail %r is not well formed." % (email,))
        return emails

    def _provider_locales(self, provider: Any) -> List[str]:
        """The locales of a generator, the default locale when it tells none."""
        locales = getattr(provider, "locales", None)
        if isinstance(locales, (list, tuple)) and all(isinstance(x, str) for x in locales):
            return [str(locale) for locale in locales]
        return [self.default_locale]

    @staticmethod
    def check_email(s: str, locales: List[str] = ["en"]) -> bool:  # noqa: B006
        """Whether ``s`` starts with a well-formed e-mail address. Only English-language
        locales are checked: when some entry of ``locales`` does not contain "en", any text
        passes.

        Raises:
            TypeError: when ``s`` is not exactly a str or ``locales`` not exactly a list.
        """
        check_arg("s", s, str)
        check_arg("locales", locales, list)
        if any("en" not in locale for locale in locales):
            return True
        return _EMAIL_PATTERN.match(s) is not None

    # -- passwords and phone numbers ------------------------------------------------------------

    def generate_passwords(self, firstnames: pd.Series) -> pd.Series:
        """One random password per row of ``firstnames``, its length within ``pwd_length``.

        Returns:
            A new series of dtype "string" labelled 0 to n-1.

        Raises:
            TypeError: "generate_password() takes at most 2 positional arguments (<k> given)"
                when ``pwd_length`` has more than two entries.
        """
        passwords = []
        for _ in range(len(firstnames)):
            lengths = tuple(self.pwd_length)
            check_arity("generate_password", len(lengths), 0, 2)
            passwords.append(self.generate_password(*lengths))
        return pd.Series(passwords, dtype="string")

    @staticmethod
    def generate_password(pwd_length_min: int = 8, pwd_length_max: int = 16) -> str:
        """A random password of letters and digits, its length drawn from ``pwd_length_min``
        to ``pwd_length_max`` (both included) with the interpreter's random generator.

        Raises:
            TypeError: when a length is not exactly an int.
            ValueError: when ``pwd_length_min`` is greater than ``pwd_length_max``.
        """
        check_arg("pwd_length_min", pwd_length_min, int)
        check_arg("pwd_length_max", pwd_length_max, int)
        length = random.randint(pwd_length_min, pwd_length_max)
        return "".join(random.choice(_PASSWORD_ALPHABET) for _ in range(length))

    @staticmethod
    def generate_phone_numbers(
        isna: Sequence[bool], number_format: str = "07xxxxxxxx"
    ) -> pd.Series:
        """A phone number per entry of ``isna``: ``number_format`` with every "x" replaced by a
        random digit (the interpreter's random generator); pandas' NA where ``isna`` is true.

        Returns:
            A new series labelled 0 to n-1.

        Raises:
            TypeError: when ``number_format`` is not exactly a str.
        """
        check_arg("number_format", number_format, str)
        numbers = [
            pd.NA if missing else re.sub("x", lambda _: str(random.randint(0, 9)), number_format)
            for missing in isna
        ]
        return pd.Series(numbers, dtype=object)


def _deduplicated(names: pd.Series) -> pd.Series:
    """``names`` (dtype "string") with every repeated name made unique: each pass appends a
    random number from 0 to 100 to every occurrence of a repeated name; names still repeated
    after the last pass get the smallest count that makes them unique."""
    result = names.copy()
    for _ in range(_MAX_DEDUPLICATION_PASSES):
        present = result.dropna()
        if present.nunique() == len(present):
            return result
        counts = present.value_counts()
        repeated = set(counts[counts > 1].index)
        for label in present.index[present.isin(repeated)]:
            result.at[label] = result.at[label] + str(random.randint(0, 100))
    present = result.dropna()
    if present.nunique() == len(present):
        return result
    taken = set(present.tolist())
    seen: set = set()
    for label, name in present.items():
        if name in seen:
            count = 1
            while name + str(count) in taken:
                count += 1
            name = name + str(count)
            taken.add(name)
            result.at[label] = name
        seen.add(name)
    return result
