import re

import numpy as np
import pandas as pd
import pytest
from faker import Faker
from faker.config import AVAILABLE_LOCALES

from vantelo.util.locale.locale import Provider, valid_locales
from vantelo.util.postcode import (
    POSTCODE_PATTERNS,
    get_postcode_key_from_df,
    get_postcode_regex_from_locale,
)


@pytest.fixture(autouse=True)
def _seeded():
    Faker.seed(5)


def test_every_address_locale_has_its_own_pattern():
    assert set(POSTCODE_PATTERNS) == set(valid_locales(Provider.ADDRESS))


@pytest.mark.filterwarnings("ignore:fr_QC locale is deprecated")
@pytest.mark.parametrize("locale", AVAILABLE_LOCALES)
def test_generated_postcodes_match_and_their_groups_spell_them(locale):
    regex = re.compile(get_postcode_regex_from_locale(locale))
    fake = Faker(locale)
    for _ in range(100):
        postcode = fake.postcode()
        match = regex.match(postcode)
        assert match is not None, postcode
        assert "".join(g for g in match.groups() if g is not None) == postcode
        assert len(match.groups()) >= 3


def test_a_locale_without_address_data_gets_fakers_default_pattern():
    assert "ga_IE" not in POSTCODE_PATTERNS
    assert get_postcode_regex_from_locale("ga_IE") == POSTCODE_PATTERNS["en_US"]


@pytest.mark.parametrize(
    "locale, error", [("xx_XX", ValueError), ("en-GB", ValueError), (None, TypeError)]
)
def test_unknown_locales_are_refused(locale, error):
    with pytest.raises(error):
        get_postcode_regex_from_locale(locale)


@pytest.mark.parametrize(
    "level, expected",
    [(0, ["EC", "SW", "nan", "M", "nan", "EC"]), (1, ["EC2A", "SW1A", "nan", "M1", "nan", "EC2A"])],
)
def test_leading_portions_by_locale(level, expected):
    df = pd.DataFrame(
        {"pc": ["EC2A 4DP", "SW1A 1AA", None, " m1 1ae ", "not a postcode", "EC2A4DP"]},
        index=[5, 6, 7, 8, 9, 10],
    )
    keys = get_postcode_key_from_df(df, postcode_label="pc", locale="en_GB", postcode_level=level)
    assert list(keys.columns) == ["pc"]
    assert list(keys.index) == [5, 6, 7, 8, 9, 10]
    assert keys["pc"].tolist() == expected


def test_leading_portions_by_country_carry_the_country():
    df = pd.DataFrame(
        {
            "pc": ["EC2A 4DP", "75008", "EC2A 4DP", "12345", "EC2A 4DP"],
            "country": ["uk", "France", np.nan, "Atlantis", pd.NA],
        }
    )
    keys = get_postcode_key_from_df(df, postcode_label="pc", country_label="country")
    assert keys["pc"].tolist() == ["EC", "75", "nan", "nan", "nan"]
    assert keys["country"].tolist()[:2] == ["uk", "France"]
    assert keys["country"].tolist()[2] is None and keys["country"].tolist()[4] is None
    assert keys["country"].tolist()[3] == "Atlantis"


def test_the_postcode_is_found_in_the_full_address():
    df = pd.DataFrame({"address": ["1 High St, London EC2A 4DP", "nowhere", None]})
    keys = get_postcode_key_from_df(
        df, postcode_label="pc", locale="en_GB", full_address_label="address", postcode_level=1
    )
    assert keys["pc"].tolist() == ["EC2A", "nan", "nan"]


def test_missing_columns_and_settings():
    with pytest.raises(KeyError):
        get_postcode_key_from_df(pd.DataFrame({"x": [1]}), postcode_label="pc", locale="en_GB")
    with pytest.raises(ValueError, match="Column 'country'"):
        get_postcode_key_from_df(pd.DataFrame({"pc": ["EC2A 4DP"]}), "pc", country_label="country")
    with pytest.raises(ValueError, match="Either a country label or a locale"):
        get_postcode_key_from_df(pd.DataFrame({"pc": ["EC2A 4DP"]}), "pc")


def test_the_frame_is_not_changed():
    df = pd.DataFrame({"pc": ["EC2A 4DP", None], "country": ["UK", np.nan]})
    before = df.copy()
    get_postcode_key_from_df(df, "pc", country_label="country")
    pd.testing.assert_frame_equal(df, before)
