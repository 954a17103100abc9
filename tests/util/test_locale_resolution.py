import logging
import unicodedata

import numpy as np
import pandas as pd
import pytest
from faker import Faker
from faker.config import AVAILABLE_LOCALES

from vantelo.util.locale.locale import (
    Provider,
    get_country_to_provder_map,
    get_locales_from_country,
    get_provider,
    get_supported_country_codes,
    get_supported_country_names,
    valid_locales,
)


@pytest.mark.parametrize(
    "country",
    ["United Kingdom", "united kingdom", "UK", "uk", "GB", "gb", "GBR", "gbr", " GB ", "en_GB",
     "en-gb", "United  Kingdom"],
)  # fmt: skip
def test_one_country_many_spellings(country):
    assert get_locales_from_country(country) == ["en_GB"]


@pytest.mark.parametrize(
    "country, locales",
    [
        ("France", ["fr_FR"]),
        ("DE", ["de_DE"]),
        ("deu", ["de_DE"]),
        ("south korea", ["ko_KR"]),
        ("Türkiye", ["tr_TR"]),
        (unicodedata.normalize("NFD", "Türkiye"), ["tr_TR"]),
        ("turkey", ["tr_TR"]),
        # a locale is its own answer, even one without a territory
        ("de", ["de"]),
        ("fr_CA", ["fr_CA"]),
    ],
)
def test_names_codes_and_locales_resolve(country, locales):
    assert get_locales_from_country(country) == locales


def test_a_country_with_several_locales_lists_its_main_one_first():
    swiss = get_locales_from_country("Switzerland")
    assert swiss[0] == "de_CH" and set(swiss) == {"de_CH", "fr_CH", "it_CH"}
    # Only the locales with company data of their own serve companies.
    assert get_locales_from_country("CH", Provider.COMPANY) == ["de_CH", "fr_CH"]


def test_a_kind_without_localised_data_falls_back_to_the_countrys_locales():
    # Faker has no British company data; its British locale still serves (default data).
    assert "en_GB" not in valid_locales(Provider.COMPANY)
    assert get_locales_from_country("uk", Provider.COMPANY) == ["en_GB"]


@pytest.mark.parametrize("country", ["Atlantis", "", "XX", "zzz", "Chad", "la_LA", "10"])
def test_unresolvable_countries_are_refused(country):
    with pytest.raises(ValueError, match="names no country with a Faker locale"):
        get_locales_from_country(country)


@pytest.mark.parametrize("country", [np.nan, None, pd.NA, 44, ["GB"]])
def test_a_country_must_be_text(country):
    with pytest.raises(TypeError, match="Argument 'country' has incorrect type"):
        get_locales_from_country(country)


def test_get_provider_builds_one_generator_per_locale():
    provider = get_provider(["de_CH", "fr_CH", "de_CH"], provider_type=Provider.COMPANY)
    assert isinstance(provider, Faker)
    assert provider._locales == ["de_CH", "fr_CH"]
    assert len(provider.factories) == 2
    assert isinstance(provider.company(), str)
    single = get_provider("en_GB", provider_type=Provider.BANK)
    assert single._locales == ["en_GB"] and single.iban().startswith("GB")


@pytest.mark.parametrize(
    "locales, provider_type, error, match",
    [
        ([], Provider.COMPANY, ValueError, "At least one locale"),
        (["xx_XX"], Provider.COMPANY, ValueError, "'xx_XX' are not Faker locales"),
        (["en_GB", 3], Provider.COMPANY, TypeError, "Argument 'locale'"),
        ({"en_GB"}, Provider.COMPANY, TypeError, "Argument 'locales'"),
        (["en_GB"], "company", TypeError, "Argument 'provider_type'"),
    ],
)
def test_get_provider_refuses(locales, provider_type, error, match):
    with pytest.raises(error, match=match):
        get_provider(locales, provider_type=provider_type)


def test_provider_map_keys_values_as_given_in_first_appearance_order(caplog):
    countries = ["UK", "France", "UK", np.nan, None, pd.NA, "Atlantis", 7, "en_US"]
    with caplog.at_level(logging.WARNING, logger="vantelo.util.locale.locale"):
        providers = get_country_to_provder_map(countries, Provider.PERSON)
    assert list(providers) == ["UK", "France", "en_US"]
    assert providers["UK"]._locales == ["en_GB"]
    assert providers["France"]._locales == ["fr_FR"]
    assert isinstance(providers["en_US"].first_name(), str)
    assert "'Atlantis', 7" in caplog.text


def test_provider_map_of_nothing_is_empty():
    assert get_country_to_provder_map([], Provider.PERSON) == {}
    assert get_country_to_provder_map([np.nan], Provider.PERSON) == {}
    with pytest.raises(TypeError, match="Argument 'countries'"):
        get_country_to_provder_map("GB", Provider.PERSON)


def test_missing_countries_never_reach_resolution(monkeypatch):
    import vantelo.util.locale.locale as locale_module

    seen = []
    original = locale_module._resolve_country

    def spy(country, provider_type):
        seen.append(country)
        return original(country, provider_type)

    monkeypatch.setattr(locale_module, "_resolve_country", spy)
    get_country_to_provder_map([np.nan, pd.NA, None, float("nan"), "GB"], Provider.PERSON)
    assert seen == ["GB"]


@pytest.mark.parametrize("provider_type", list(Provider))
def test_supported_names_and_codes_agree_with_resolution(provider_type):
    names = get_supported_country_names(provider_type)
    codes = get_supported_country_codes(provider_type)
    assert type(names) is dict and type(codes) is dict
    assert names["united kingdom"] == names["uk"] == codes["GB"] == ["en_GB"]
    for name, locales in names.items():
        assert get_locales_from_country(name, provider_type) == locales
        assert set(locales) <= set(AVAILABLE_LOCALES)
    for code, locales in codes.items():
        assert len(code) == 2 and code.isupper()
        assert get_locales_from_country(code, provider_type) == locales
    assert "chad" not in names and "TD" not in codes


def test_supported_listings_are_new_each_time():
    first = get_supported_country_codes(Provider.PERSON)
    first["GB"].append("xx_XX")
    assert get_supported_country_codes(Provider.PERSON)["GB"] == ["en_GB"]
