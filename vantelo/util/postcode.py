"""Postcode patterns per Faker locale, and the leading portions of postcodes.

A locale's postcode pattern splits a postcode into *portions*, its capture groups, from the
broadest (the area) to the finest: "EC2A 4DP" is "EC", "2A", " 4" and "DP". The groups of a
match, joined in order, spell the whole postcode, separators included, so that a postcode can be
rebuilt from the leading portions of one postcode and the remaining portions of another. Every
postcode that Faker generates for a locale matches the locale's pattern. A locale without
address data of its own gets the pattern of the locale whose postcodes Faker draws for it.
"""

import logging
import re
from functools import cache
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd
from faker import Faker
from faker.config import AVAILABLE_LOCALES

from vantelo.util.locale.locale import Provider, get_locales_from_country
from vantelo.util.typecheck import check_arg

__all__ = ["POSTCODE_PATTERNS", "get_postcode_regex_from_locale", "get_postcode_key_from_df"]

logger = logging.getLogger(__name__)

# The portion texts of a row without a postcode.
MISSING_PORTION = "nan"

_FOUR_DIGITS = r"(\d)(\d)(\d{2})"
_FIVE_DIGITS = r"(\d{2})(\d)(\d{2})"
_SIX_DIGITS = r"(\d)(\d{2})(\d{3})"

# Locale -> postcode pattern. The first group is the area, the second the district (or the next
# finer level), the groups after them the rest.
POSTCODE_PATTERNS: Dict[str, str] = {
    "ar_DZ": _FIVE_DIGITS,
    "az_AZ": r"(AZ ?\d)(\d)(\d{2})",
    "bn_BD": _FOUR_DIGITS,
    "cs_CZ": r"(\d)(\d{2})( ?\d{2})",
    "da_DK": _FOUR_DIGITS,
    "de": r"(\d)(\d)(\d{3})",
    "de_AT": _FOUR_DIGITS,
    "de_CH": _FOUR_DIGITS,
    "de_DE": r"(\d)(\d)(\d{3})",
    "el_GR": r"((?:ΤΚ ?)?\d{2})(\d)( ?\d{2})",
    "en": r"(\d)(\d{2})(\d{2})",
    "en_AU": _FOUR_DIGITS,
    "en_BD": _FOUR_DIGITS,
    "en_CA": r"([A-Z])(\d[A-Z])( ?\d[A-Z]\d)",
    "en_GB": r"([A-Z]{1,2})(\d[A-Z\d]?)( ?\d)([A-Z]{2})",
    "en_IE": r"([A-Z])(\d[\dW])( ?[A-Z\d]{4})",
    "en_IN": _SIX_DIGITS,
    "en_MS": _FIVE_DIGITS,
    "en_NZ": _FOUR_DIGITS,
    "en_PH": _FOUR_DIGITS,
    "en_US": r"(\d)(\d{2})(\d{2})(-\d{4})?",
    "es": _FIVE_DIGITS,
    "es_AR": r"(\d{2})(\d{2})(\d{4})",
    "es_CL": r"(\d{3})(\d)(\d{3})",
    "es_CO": _SIX_DIGITS,
    "es_ES": _FIVE_DIGITS,
    "es_MX": r"(\d{2})(\d)(\d{2})(-\d{4})?",
    "fa_IR": r"(\d)(\d{2})(\d*)",
    "fi_FI": _FIVE_DIGITS,
    "fil_PH": _FOUR_DIGITS,
    "fr_CA": r"([A-Z])(\d[A-Z])( ?\d[A-Z]\d)",
    "fr_CH": _FOUR_DIGITS,
    "fr_DZ": _FIVE_DIGITS,
    "fr_FR": _FIVE_DIGITS,
    "he_IL": r"(\d{2})(\d{3})(\d{2})",
    "hi_IN": _SIX_DIGITS,
    "hr_HR": _FIVE_DIGITS,
    "hu_HU": r"((?:H-)?\d)(\d)(\d{2})",
    "hy_AM": _FOUR_DIGITS,
    "id_ID": _FIVE_DIGITS,
    "it_IT": _FIVE_DIGITS,
    "ja_JP": r"(\d)(\d{2})(-?\d{4})",
    "ka_GE": _FIVE_DIGITS,
    "ko_KR": _FIVE_DIGITS,
    "mk_MK": _FIVE_DIGITS,
    "mr_IN": _SIX_DIGITS,
    "ne_NP": _FIVE_DIGITS,
    "nl_BE": _FOUR_DIGITS,
    "nl_NL": r"(\d{2})(\d{2})( ?[A-Z]{2})",
    "no_NO": _FOUR_DIGITS,
    "pl_PL": r"(\d)(\d)(-?\d{3})",
    "pt_BR": r"(\d)(\d{4})(-?\d{3})",
    "pt_PT": r"(\d)(\d{3})(-?\d{3})",
    "ro_RO": _SIX_DIGITS,
    "ru_RU": _SIX_DIGITS,
    "sk_SK": r"(\d)(\d{2})( ?\d{2})",
    "sl_SI": _FOUR_DIGITS,
    "sv_SE": r"(\d{2})(\d)( ?\d{2})",
    "ta_IN": _SIX_DIGITS,
    "th": _FIVE_DIGITS,
    "th_TH": _FIVE_DIGITS,
    "tl_PH": _FOUR_DIGITS,
    "uk_UA": _FIVE_DIGITS,
    "vi_VN": _FIVE_DIGITS,
    "zh_CN": _SIX_DIGITS,
    "zh_TW": r"(\d)(\d{2})(\d{2})?",
    "zu_ZA": _FOUR_DIGITS,
}


@cache
def _address_data_locale(locale: str) -> str:
    """The locale whose postcodes Faker draws for ``locale`` (itself, or Faker's default)."""
    generator = Faker(locale).factories[0]
    for provider in generator.get_providers():
        module = type(provider).__module__
        if module.startswith("faker.providers.address"):
            return module.rsplit(".", 1)[-1]
    return locale


def get_postcode_regex_from_locale(locale: str) -> str:
    """The postcode pattern of a Faker locale (see the module description).

    Raises:
        TypeError: when ``locale`` is not exactly a str.
        ValueError: when ``locale`` is not a Faker locale, or Faker draws its postcodes from
            address data that has no pattern here.
    """
    check_arg("locale", locale, str)
    if locale in POSTCODE_PATTERNS:
        return POSTCODE_PATTERNS[locale]
    if locale not in AVAILABLE_LOCALES:
        raise ValueError("Locale %r is not a Faker locale." % (locale,))
    source = _address_data_locale(locale)
    if source in POSTCODE_PATTERNS:
        return POSTCODE_PATTERNS[source]
    raise ValueError("No postcode pattern for the locale %r." % (locale,))


def _is_missing(value: Any) -> bool:
    if value is None:
        return True
    if isinstance(value, str):
        return False
    try:
        missing = pd.isna(value)
    except (TypeError, ValueError):
        return False
    return bool(missing) if np.ndim(missing) == 0 else False


def _leading_portion(
    text: str, regex: re.Pattern[str], postcode_level: int, search: bool
) -> Optional[str]:
    """Portions 0 to ``postcode_level`` of a postcode (found in ``text`` when ``search``), or
    None when it cannot be read. Surrounding spaces and letter case do not matter."""
    candidates = [text.strip(), text.strip().upper()]
    for candidate in candidates:
        match = regex.search(candidate) if search else regex.fullmatch(candidate)
        if match is not None:
            portions = [group for group in match.groups() if group is not None]
            return "".join(portions[: postcode_level + 1])
    return None


def get_postcode_key_from_df(
    df: pd.DataFrame,
    postcode_label: str,
    country_label: Optional[str] = None,
    locale: Optional[str] = None,
    full_address_label: Optional[str] = None,
    postcode_level: int = 0,
) -> pd.DataFrame:
    """The leading portions of each row's postcode, and each row's country.

    Each postcode is split by the pattern of its row's locale: the locale of the row's country
    (its main locale for address data) when ``country_label`` is given, else ``locale``. The
    portions 0 to ``postcode_level`` are kept, joined, as text. A row whose postcode is missing,
    or whose postcode (or country) cannot be read, gets the text "nan". When the frame has no
    postcode column but a full-address column, the postcode is searched in the address text.

    Args:
        df: the rows.
        postcode_label: the postcode column (and the column of portions in the result).
        country_label: the column of the rows' countries, or None for one locale.
        locale: the locale of every row when ``country_label`` is None.
        full_address_label: a column of whole addresses, searched when ``df`` lacks the
            postcode column.
        postcode_level: the number of the last portion kept.

    Returns:
        A new frame with ``df``'s index: the column ``postcode_label`` of portions and, with
        ``country_label``, that column of countries as given (None where missing).

    Raises:
        KeyError: when ``df`` holds neither the postcode nor the full-address column.
        ValueError: when ``country_label`` is given but ``df`` lacks it, or neither a country
            label nor a locale is given.
    """
    check_arg("postcode_label", postcode_label, str)
    check_arg("country_label", country_label, str, optional=True)
    check_arg("locale", locale, str, optional=True)
    check_arg("postcode_level", postcode_level, int)
    if postcode_label in df.columns:
        postcodes, search = df[postcode_label], False
    elif full_address_label is not None and full_address_label in df.columns:
        postcodes, search = df[full_address_label], True
    else:
        raise KeyError(postcode_label)
    if country_label:
        if country_label not in df.columns:
            raise ValueError(
                "Column '%s' of the rows' countries is not in the frame: postcodes cannot be "
                "fuzzed by country without it." % (country_label,)
            )
        countries: List[Any] = [None if _is_missing(c) else c for c in df[country_label]]
    elif locale:
        countries = []
    else:
        raise ValueError("Either a country label or a locale is needed to read postcodes.")

    regexes: Dict[Any, Optional[re.Pattern[str]]] = {}

    def regex_of(country: Any) -> Optional[re.Pattern[str]]:
        if country in regexes:
            return regexes[country]
        regex = None
        try:
            row_locale = get_locales_from_country(country, Provider.ADDRESS)[0]
            regex = re.compile(get_postcode_regex_from_locale(row_locale))
        except (TypeError, ValueError):
            logger.warning("No postcode pattern for the country %r.", country)
        regexes[country] = regex
        return regex

    single_regex = None if country_label else re.compile(get_postcode_regex_from_locale(locale))
    portions: List[str] = []
    unreadable = 0
    for position, postcode in enumerate(postcodes):
        if _is_missing(postcode):
            portions.append(MISSING_PORTION)
            continue
        if country_label:
            country = countries[position]
            regex = regex_of(country) if country is not None else None
        else:
            regex = single_regex
        portion = None
        if regex is not None:
            portion = _leading_portion(str(postcode), regex, postcode_level, search)
            if portion is None:
                unreadable += 1
        portions.append(MISSING_PORTION if portion is None else portion)
    if unreadable:
        logger.warning(
            "%d postcodes of column '%s' do not follow their locale's pattern; they are left out.",
            unreadable,
            postcode_label,
        )
    result = pd.DataFrame({postcode_label: portions}, index=df.index, dtype=object)
    if country_label:
        column = np.empty(len(countries), dtype=object)
        column[:] = countries
        result[country_label] = column
    return result
