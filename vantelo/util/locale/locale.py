"""Locales of the fake-data generators: which locales each kind of generated data supports.

A locale is a Faker locale code such as "en_GB" or "de_DE". A locale supports a kind of data
(addresses, people, companies, bank details) when Faker ships that locale and has localised
data of that kind for it; for other locales Faker would silently fall back to its default data,
which is not what a caller who names a locale wants. Nothing here is downloaded: the answer
comes from the Faker package installed.

Countries, as a column holds them (names, two- or three-letter codes, locales), resolve to the
Faker locales of the country through the code tables of this package, and to Faker generators.
"""

import logging
import unicodedata
from enum import Enum
from functools import cache
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd
from faker import Faker
from faker.config import AVAILABLE_LOCALES
from faker.utils.loading import find_available_locales

from vantelo.util.locale.dobrannic import dobrannic
from vantelo.util.locale.elvarre import name_to_alpha2
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = [
    "Provider",
    "valid_locales",
    "get_provider",
    "get_locales_from_country",
    "get_country_to_provder_map",
    "get_supported_country_names",
    "get_supported_country_codes",
]

logger = logging.getLogger(__name__)


class Provider(Enum):
    """Kinds of generated data, each backed by the Faker provider module of that name."""

    ADDRESS = "address"
    BANK = "bank"
    COMPANY = "company"
    PERSON = "person"

    @property
    def module(self) -> str:
        """The dotted path of the Faker provider package of this kind."""
        return "faker.providers." + self.value


@cache
def _supported_locales(provider_type: Provider) -> Tuple[str, ...]:
    # Faker imports the provider's locale modules to list them: done once per kind.
    localised = set(find_available_locales([provider_type.module]))
    return tuple(locale for locale in AVAILABLE_LOCALES if locale in localised)


def valid_locales(provider_type: Provider) -> List[str]:
    """The locales with localised data of the kind ``provider_type``, sorted.

    Raises:
        TypeError: when ``provider_type`` is not a :class:`Provider`.
    """
    check_arg("provider_type", provider_type, Provider)
    return sorted(_supported_locales(provider_type))


def _validate_locales(
    locales: Union[List[str], Tuple[str, ...], Sequence[str]], provider_type: Provider
) -> None:
    """Check that every locale in ``locales`` supports the kind of data ``provider_type``.

    An empty sequence is valid. Returns nothing.

    Raises:
        TypeError: when ``locales`` is not a list or tuple of str, or ``provider_type`` is not a
            :class:`Provider`.
        ValueError: naming the locales that do not support the kind of data.
    """
    if not isinstance(locales, (list, tuple)):
        raise arg_type_error("locales", list, locales)
    check_arg("provider_type", provider_type, Provider)
    for locale in locales:
        if not isinstance(locale, str):
            raise arg_type_error("locale", str, locale)
    supported = _supported_locales(provider_type)
    unsupported = [locale for locale in locales if locale not in supported]
    if unsupported:
        raise ValueError(
            "Locales %s are not supported for %s data; supported locales: %s."
            % (
                ", ".join(repr(locale) for locale in dict.fromkeys(unsupported)),
                provider_type.value,
                ", ".join(sorted(supported)),
            )
        )
    logger.debug("Locales %s are valid for %s data", list(locales), provider_type.value)


# -- countries ----------------------------------------------------------------------------------
#
# A country is given as a column holds it: a name ("United Kingdom", "uk"), a two-letter code
# ("GB"), a three-letter code ("GBR") or a Faker locale ("en_GB"). Names and codes are resolved
# through the code tables of this package, without regard to case, surrounding spaces or Unicode
# composition; a locale is taken as it stands. A country's locales are the Faker locales whose
# territory it is.

# Faker locales whose territory part does not name the country they describe.
_LOCALE_COUNTRY_OVERRIDES = {
    "en_MS": "MY",  # English as written in Malaysia
    "es_CA": "ES",  # Catalan Spanish
}
# Locales that stand for no country of their own: a user-assigned territory ("AA") and a
# locale that Faker deprecates in favour of another one of the same country.
_LOCALES_WITHOUT_COUNTRY = frozenset({"ar_AA", "fr_QC"})

_ALPHA2_CODES = frozenset(dobrannic.values())


def _locale_country(locale: str) -> Optional[str]:
    """The two-letter code of the country a Faker locale describes, or None."""
    if locale in _LOCALE_COUNTRY_OVERRIDES:
        return _LOCALE_COUNTRY_OVERRIDES[locale]
    if locale in _LOCALES_WITHOUT_COUNTRY:
        return None
    parts = locale.split("_")
    if len(parts) == 2 and parts[1] in _ALPHA2_CODES:
        return parts[1]
    return None


@cache
def _country_locales() -> Dict[str, Tuple[str, ...]]:
    """Two-letter code -> the Faker locales of that country, main locale first: those with
    localised data of more kinds first, then the one whose language has the country's code
    (de_DE), then Faker's order."""
    by_country: Dict[str, List[str]] = {}
    for locale in AVAILABLE_LOCALES:
        code = _locale_country(locale)
        if code is not None:
            by_country.setdefault(code, []).append(locale)

    def kinds(locale: str) -> int:
        return sum(locale in _supported_locales(kind) for kind in Provider)

    return {
        code: tuple(
            sorted(locales, key=lambda loc: (-kinds(loc), loc.split("_")[0] != code.lower()))
        )
        for code, locales in by_country.items()
    }


@cache
def _locale_lookup() -> Dict[str, str]:
    """Faker locales by a normalised spelling ("en-gb" and "EN_GB" for "en_GB")."""
    return {locale.lower(): locale for locale in AVAILABLE_LOCALES}


def _as_locale(text: str) -> Optional[str]:
    """``text`` as a Faker locale, or None. A locale is matched exactly, or, when written with
    a separator, whatever its case and whether the separator is "_" or "-"."""
    if text in AVAILABLE_LOCALES:
        return text
    if "_" in text or "-" in text:
        return _locale_lookup().get(text.replace("-", "_").lower())
    return None


def _country_code(text: str) -> Optional[str]:
    """The two-letter code of a country given by name, two-letter or three-letter code."""
    key = unicodedata.normalize("NFC", " ".join(text.split())).lower()
    if len(key) == 2 and key.upper() in _ALPHA2_CODES:
        return key.upper()
    if len(key) == 3 and key in dobrannic:
        return dobrannic[key]
    return name_to_alpha2.get(key)


def _kind_locales(locales: Sequence[str], provider_type: Optional[Provider]) -> List[str]:
    """The locales with localised data of the kind, or all of them when none has it (Faker then
    serves that kind from its default data, in the country's other conventions)."""
    if provider_type is None:
        return list(locales)
    supported = _supported_locales(provider_type)
    localised = [locale for locale in locales if locale in supported]
    return localised if localised else list(locales)


def _resolve_country(country: str, provider_type: Optional[Provider]) -> Optional[List[str]]:
    """The locales of a country text, or None when it names no country with a Faker locale."""
    text = country.strip()
    locale = _as_locale(text)
    if locale is not None:
        return [locale]
    code = _country_code(text)
    if code is None:
        return None
    locales = _country_locales().get(code)
    if not locales:
        return None
    return _kind_locales(locales, provider_type)


def _is_missing(value: Any) -> bool:
    """Whether a single value is a missing value (None, NaN, NaT or pandas' NA)."""
    if value is None:
        return True
    if isinstance(value, str):
        return False
    try:
        missing = pd.isna(value)
    except (TypeError, ValueError):
        return False
    return bool(missing) if np.ndim(missing) == 0 else False


def get_locales_from_country(country: str, provider_type: Optional[Provider] = None) -> List[str]:
    """The Faker locales of a country, as a new list (main locale first).

    Args:
        country: a country name ("France", "south korea"), a two-letter or three-letter code
            ("FR", "fra") in any case, or a Faker locale ("fr_FR"), which is its own answer.
        provider_type: the kind of data wanted; when given, only the country's locales with
            localised data of that kind are returned, or all of its locales when none has it.

    Raises:
        TypeError: when ``country`` is not exactly a str, or ``provider_type`` is neither None
            nor a :class:`Provider`.
        ValueError: when ``country`` names no country, or a country without a Faker locale.
    """
    check_arg("country", country, str)
    check_arg("provider_type", provider_type, Provider, optional=True)
    locales = _resolve_country(country, provider_type)
    if locales is None:
        raise ValueError(
            "Country %r names no country with a Faker locale; give a country name, a two- or "
            "three-letter country code or a locale such as 'en_GB'." % (country,)
        )
    return locales


def get_provider(locales: Union[str, Sequence[str]], provider_type: Provider) -> Faker:
    """A new Faker generator for ``locales`` (one generator per locale in its ``factories``).

    Locales without localised data of ``provider_type`` are accepted: Faker serves that kind
    from its default data for them. Repeated locales are used once.

    Args:
        locales: one locale, or a list or tuple of locales.
        provider_type: the kind of data the generator is meant for.

    Raises:
        TypeError: when ``locales`` is not a str, list or tuple of str, or ``provider_type`` is
            not a :class:`Provider`.
        ValueError: when no locale is given or a locale is not a Faker locale.
    """
    check_arg("provider_type", provider_type, Provider)
    if isinstance(locales, str):
        locales = [locales]
    elif not isinstance(locales, (list, tuple)):
        raise arg_type_error("locales", list, locales)
    for locale in locales:
        if not isinstance(locale, str):
            raise arg_type_error("locale", str, locale)
    unique = list(dict.fromkeys(locales))
    if not unique:
        raise ValueError(
            "At least one locale is needed to build a %s provider." % provider_type.value
        )
    unknown = [locale for locale in unique if locale not in AVAILABLE_LOCALES]
    if unknown:
        raise ValueError(
            "Locales %s are not Faker locales." % ", ".join(repr(locale) for locale in unknown)
        )
    if not any(locale in _supported_locales(provider_type) for locale in unique):
        logger.debug(
            "Locales %s have no %s data of their own; Faker's default data serves them",
            unique,
            provider_type.value,
        )
    return Faker(unique)


def get_country_to_provder_map(
    countries: Iterable[Any], provider_type: Provider
) -> Dict[Any, Faker]:
    """A new dictionary from each country value to a Faker generator for its locales.

    Values are resolved as :func:`get_locales_from_country` does, each distinct value once, in
    order of first appearance, and keyed as given. Missing values (None, NaN, pandas' NA) are
    never resolved and get no entry; values that name no country with a Faker locale get none
    either and are reported in one logged warning. Callers decide what a row whose country has
    no entry gets.

    Raises:
        TypeError: when ``countries`` is a str or not iterable, or ``provider_type`` is not a
            :class:`Provider`.
    """
    check_arg("provider_type", provider_type, Provider)
    if isinstance(countries, (str, bytes)):
        raise arg_type_error("countries", list, countries)
    providers: Dict[Any, Faker] = {}
    unresolved: List[Any] = []
    seen: set = set()
    for country in countries:
        if _is_missing(country):
            continue
        try:
            if country in seen:
                continue
            seen.add(country)
        except TypeError:
            unresolved.append(country)  # an unhashable value names no country
            continue
        locales = _resolve_country(country, provider_type) if isinstance(country, str) else None
        if locales is None:
            unresolved.append(country)
            continue
        providers[country] = get_provider(locales, provider_type=provider_type)
    if unresolved:
        logger.warning(
            "No locale for the countries %s; they get no %s generator.",
            ", ".join(repr(country) for country in unresolved),
            provider_type.value,
        )
    return providers


def _supported_countries(provider_type: Provider) -> Dict[str, List[str]]:
    """Two-letter code -> the locales used for that country and kind."""
    check_arg("provider_type", provider_type, Provider)
    return {
        code: _kind_locales(locales, provider_type)
        for code, locales in sorted(_country_locales().items())
    }


def get_supported_country_names(provider_type: Provider) -> Dict[str, List[str]]:
    """A new dictionary from each country name that resolves (lower case, as the country-name
    table spells it, aliases included) to the locales used for it and ``provider_type``.

    Raises:
        TypeError: when ``provider_type`` is not a :class:`Provider`.
    """
    by_code = _supported_countries(provider_type)
    return {name: list(by_code[code]) for name, code in name_to_alpha2.items() if code in by_code}


def get_supported_country_codes(provider_type: Provider) -> Dict[str, List[str]]:
    """A new dictionary from each two-letter country code that resolves (upper case, sorted) to
    the locales used for it and ``provider_type``. Three-letter codes resolve to the same
    locales as their two-letter codes.

    Raises:
        TypeError: when ``provider_type`` is not a :class:`Provider`.
    """
    return _supported_countries(provider_type)
