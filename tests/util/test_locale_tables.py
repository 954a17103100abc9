import ast
import unicodedata
from pathlib import Path

import faker.providers.address as faker_address
import pytest

import vantelo.util.locale.dobrannic as dobrannic_module
import vantelo.util.locale.elvarre as elvarre_module
from vantelo.util.locale.dobrannic import dobrannic
from vantelo.util.locale.elvarre import name_to_alpha2

ALIASES = {
    "uk": "united kingdom",
    "iran": "iran, islamic republic of",
    "south korea": "korea, republic of",
    "moldova": "moldova, republic of",
    "russia": "russian federation",
    "turkey": "türkiye",
    "taiwan": "taiwan, province of china",
    "venezuela": "venezuela, bolivarian republic of",
    "vietnam": "viet nam",
}


def _literal_keys(module):
    """The keys of the module's dict literal, in source order, repeats included."""
    tree = ast.parse(Path(module.__file__).read_text(encoding="utf-8"))
    (assign,) = tree.body
    return [key.value for key in assign.value.keys]


# -- country-name table ------------------------------------------------------------------------


def test_name_table_has_258_keys_from_259_insertions():
    insertions = _literal_keys(elvarre_module)
    assert len(insertions) == 259
    assert len(name_to_alpha2) == 258
    assert [i for i, key in enumerate(insertions, 1) if key == "united kingdom"] == [80, 242]
    assert insertions[241:243] == ["united kingdom", "uk"]


def test_name_table_order():
    keys = list(name_to_alpha2)
    assert keys[:3] == ["aruba", "afghanistan", "angola"]
    assert keys[-3:] == ["south africa", "zambia", "zimbabwe"]
    assert keys[78:81] == ["gabon", "united kingdom", "georgia"]
    assert keys[240] == "united states"
    assert keys[241] == "uk"


@pytest.mark.parametrize(
    "name, code",
    [
        ("united kingdom", "GB"),
        ("uk", "GB"),
        ("korea, republic of", "KR"),
        ("south korea", "KR"),
        ("korea, democratic people's republic of", "KP"),
        ("congo", "CG"),
        ("congo, the democratic republic of the", "CD"),
        ("syria", "SY"),
        ("switzerland", "CH"),
        ("germany", "DE"),
        ("spain", "ES"),
        ("croatia", "HR"),
        ("cambodia", "KH"),
        ("comoros", "KM"),
        ("cayman islands", "KY"),
        ("serbia", "RS"),
        ("samoa", "WS"),
        ("mayotte", "YT"),
        ("south africa", "ZA"),
        ("holy see (vatican city state)", "VA"),
        ("french southern territories", "TF"),
        ("türkiye", "TR"),
        ("turkey", "TR"),
    ],
)
def test_name_lookups(name, code):
    assert name_to_alpha2[name] == code


def test_aliases_follow_their_country_with_its_code():
    keys = list(name_to_alpha2)
    for alias, full in ALIASES.items():
        assert name_to_alpha2[alias] == name_to_alpha2[full]
        if alias != "uk":
            assert keys.index(alias) == keys.index(full) + 1
    codes = list(name_to_alpha2.values())
    assert {code for code in set(codes) if codes.count(code) == 2} == {
        "GB", "IR", "KR", "MD", "RU", "TR", "TW", "VE", "VN"
    }  # fmt: skip
    assert [name for name, code in name_to_alpha2.items() if code == "SY"] == ["syria"]


def test_name_keys_are_precomposed_lower_case_texts():
    non_ascii = [key for key in name_to_alpha2 if not key.isascii()]
    assert sorted(non_ascii) == sorted(
        ["åland islands", "saint barthélemy", "réunion", "côte d'ivoire", "curaçao", "türkiye"]
    )
    for key in name_to_alpha2:
        assert unicodedata.is_normalized("NFC", key)
        assert key == key.lower() == " ".join(key.split())
        assert 2 <= len(key) <= 44
    assert unicodedata.normalize("NFD", "türkiye") not in name_to_alpha2
    assert "turkiye" not in name_to_alpha2


@pytest.mark.parametrize("missing", ["United Kingdom", "GB", "gbr", "France", "north korea"])
def test_name_table_does_no_normalising(missing):
    assert missing not in name_to_alpha2
    assert name_to_alpha2.get(missing, "default") == "default"
    with pytest.raises(KeyError):
        name_to_alpha2[missing]


def test_full_names_follow_the_three_letter_table_row_by_row():
    full_names = [key for key in dict.fromkeys(_literal_keys(elvarre_module)) if key not in ALIASES]
    assert len(full_names) == 249
    assert [name_to_alpha2[name] for name in full_names] == list(dobrannic.values())


# -- three-letter table -------------------------------------------------------------------------


def test_three_letter_table_size_and_order():
    keys = list(dobrannic)
    assert len(keys) == 249 == len(_literal_keys(dobrannic_module))
    assert keys == sorted(keys)
    assert keys[:3] == ["abw", "afg", "ago"]
    assert keys[-3:] == ["zaf", "zmb", "zwe"]
    assert all(len(k) == 3 and k.isascii() and k.islower() for k in keys)
    assert all(len(v) == 2 and v.isascii() and v.isupper() for v in dobrannic.values())
    assert len(set(dobrannic.values())) == 249


def test_three_letter_first_letters():
    differing = {k: v for k, v in dobrannic.items() if k[0].upper() != v[0]}
    assert differing == {
        "atf": "TF", "com": "KM", "cym": "KY", "myt": "YT",
        "prk": "KP", "sgs": "GS", "spm": "PM", "srb": "RS",
    }  # fmt: skip
    not_prefix = [k for k, v in dobrannic.items() if k[:2].upper() != v]
    assert len(not_prefix) == 93


@pytest.mark.parametrize(
    "alpha3, alpha2",
    [
        ("ata", "AQ"), ("bih", "BA"), ("irl", "IE"), ("kor", "KR"), ("mac", "MO"),
        ("svn", "SI"), ("ukr", "UA"), ("deu", "DE"), ("gbr", "GB"), ("bes", "BQ"),
        ("cuw", "CW"), ("sxm", "SX"), ("ssd", "SS"),
    ],
)  # fmt: skip
def test_three_letter_lookups(alpha3, alpha2):
    assert dobrannic[alpha3] == alpha2


@pytest.mark.parametrize("missing", ["GBR", "gb", "united kingdom", "ant", "xkx", "scg"])
def test_three_letter_table_has_no_other_keys(missing):
    assert missing not in dobrannic


def test_tables_agree_with_each_other_and_with_faker():
    assert set(dobrannic.values()) == set(name_to_alpha2.values())
    pairs = zip(
        faker_address.Provider.alpha_3_country_codes,
        faker_address.Provider.alpha_2_country_codes,
        strict=True,
    )
    for alpha3, alpha2 in pairs:
        assert dobrannic[alpha3.lower()] == alpha2
