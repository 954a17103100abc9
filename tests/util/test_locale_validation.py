import pytest
from faker.config import AVAILABLE_LOCALES

from vantelo.util.locale.locale import Provider, _validate_locales, valid_locales


@pytest.mark.parametrize("provider_type", list(Provider))
def test_valid_locales_are_faker_locales_sorted(provider_type):
    locales = valid_locales(provider_type)
    assert locales == sorted(locales)
    assert locales and set(locales) <= set(AVAILABLE_LOCALES)


def test_valid_locales_is_a_new_list_each_time():
    first = valid_locales(Provider.ADDRESS)
    first.append("xx_XX")
    assert "xx_XX" not in valid_locales(Provider.ADDRESS)


def test_a_locale_without_localised_data_of_the_kind_is_not_valid():
    # Faker has person names for Arabic (ar_AA) but no addresses.
    assert "ar_AA" in valid_locales(Provider.PERSON)
    assert "ar_AA" not in valid_locales(Provider.ADDRESS)
    assert "en_GB" in valid_locales(Provider.ADDRESS)


@pytest.mark.parametrize(
    "locales", [["en_GB"], ("en_GB", "de_DE", "fr_FR"), [], ["en_GB", "en_GB"]]
)
def test_supported_locales_pass(locales):
    assert _validate_locales(locales, provider_type=Provider.ADDRESS) is None


@pytest.mark.parametrize(
    "locales, named",
    [
        (["xx_XX"], "'xx_XX'"),
        (["en_GB", "ar_AA"], "'ar_AA'"),
        (["en-GB"], "'en-GB'"),
        (["zz", "en_GB", "zz"], "'zz' are not supported for address data"),
    ],
)
def test_unsupported_locales_are_named(locales, named):
    with pytest.raises(ValueError, match=named):
        _validate_locales(locales, provider_type=Provider.ADDRESS)


def test_the_kind_decides():
    _validate_locales(["ar_AA"], provider_type=Provider.PERSON)
    with pytest.raises(ValueError, match="address"):
        _validate_locales(["ar_AA"], provider_type=Provider.ADDRESS)


@pytest.mark.parametrize(
    "locales, provider_type, name",
    [
        ("en_GB", Provider.ADDRESS, "locales"),
        ({"en_GB"}, Provider.ADDRESS, "locales"),
        (["en_GB", 5], Provider.ADDRESS, "locale"),
        (["en_GB"], "address", "provider_type"),
    ],
)
def test_wrong_types_are_refused(locales, provider_type, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        _validate_locales(locales, provider_type=provider_type)


def test_a_list_subclass_is_accepted():
    class Locales(list):
        pass

    _validate_locales(Locales(["en_GB"]), provider_type=Provider.ADDRESS)


def test_provider_names_its_faker_module():
    assert Provider.ADDRESS.module == "faker.providers.address"
