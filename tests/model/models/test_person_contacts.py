"""Tests of the person model's user names, e-mails, passwords and phone numbers."""

import pkgutil
import random
import re
import string
import unicodedata

import numpy as np
import pandas as pd
import pytest

from vantelo.config import PersonLabels, PersonModelConfig
from vantelo.metadata.value.person import Person
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.person import PersonModel


class DomainProvider:
    def __init__(self, domain="example.co.uk", locales=("en_GB",)):
        self.domain = domain
        self.locales = list(locales)

    def domain_name(self):
        return self.domain


@pytest.fixture
def model():
    return PersonModel(Person("person", labels=PersonLabels(firstname="first", email="mail")))


@pytest.fixture(autouse=True)
def seeded():
    np.random.seed(7)
    random.seed(7)


# -- user names -------------------------------------------------------------------------------

USERNAME = re.compile(r"^annmarie[._-]?smith(\d{1,3})*$")


def test_user_names_for_the_ann_marie_smith_rows():
    firstnames = pd.Series(["Ann Marie"] * 300)
    lastnames = pd.Series(["Smith"] * 300)
    names = PersonModel.generate_usernames(firstnames=firstnames, lastnames=lastnames)
    assert names.dtype == "string"
    assert names.is_unique
    for name in names:
        assert USERNAME.match(name), name


def test_user_names_are_unique_after_lower_casing():
    # The same person written with and without an inner capital.
    firstnames = pd.Series(["Ann", "Ann"] * 50)
    lastnames = pd.Series(["McDonald", "Mcdonald"] * 50)
    names = PersonModel.generate_usernames(firstnames, lastnames)
    assert names.is_unique
    assert all(name == name.lower() for name in names)


def test_missing_first_or_last_name_ends():
    firstnames = pd.Series(["Ann", "Bob", None, "Ann"], index=[3, 4, 5, 6])
    lastnames = pd.Series(["Lee", None, None, "Lee"], index=[3, 4, 5, 6])
    names = PersonModel.generate_usernames(firstnames, lastnames)
    assert list(names.index) == [3, 4, 5, 6]
    assert names[4] is pd.NA and names[5] is pd.NA
    assert names[3] != names[6]


def test_all_first_names_missing_draws_nothing():
    state = random.getstate()
    np_state = np.random.get_state()[1].copy()
    names = PersonModel.generate_usernames(pd.Series([None, None]), pd.Series([None, None]))
    assert names.isna().all()
    assert random.getstate() == state
    assert (np.random.get_state()[1] == np_state).all()


def test_repeated_collisions_still_end_unique(monkeypatch):
    # A random source that keeps giving the same numbers cannot make names unique by itself.
    monkeypatch.setattr(random, "randint", lambda a, b: a)
    names = PersonModel.generate_usernames(pd.Series(["Al"] * 5), pd.Series(["Bo"] * 5))
    assert names.is_unique
    assert names.str.fullmatch(r"al[._-]?bo\d*").all()


# -- e-mails ----------------------------------------------------------------------------------


def test_emails_join_a_user_name_and_the_row_domain(model):
    model.country_to_provider_map = {
        "GB": DomainProvider("shop.co.uk"),
        "DE": DomainProvider("laden.de", locales=("de_DE",)),
    }
    firstnames = pd.Series(["Ann", None, "Jörg"])
    lastnames = pd.Series(["Lee", None, "Groß"])
    emails = model.generate_emails(
        firstnames=firstnames, lastnames=lastnames, country_condtions=pd.Series(["GB", "GB", "DE"])
    )
    assert emails.dtype == "string"
    assert emails[1] is pd.NA
    local, domain = emails[0].split("@")
    assert re.match(r"^ann[._-]?lee\d*$", local) and domain == "shop.co.uk"
    assert emails[2].endswith("@laden.de") and emails[2].count("@") == 1


def test_emails_need_generators(model):
    with pytest.raises(ModelNotFittedError, match="Country model not fitted."):
        model.generate_emails(pd.Series(["A"]), pd.Series(["B"]), pd.Series(["GB"]))
    model.country_to_provider_map = {"GB": DomainProvider()}
    with pytest.raises(KeyError):
        model.generate_emails(pd.Series(["A"]), pd.Series(["B"]), pd.Series(["FR"]))


@pytest.mark.parametrize(
    "first, last, local",
    [
        # A last name of the en_IN locale, written with a typographic apostrophe.
        ("Ravi", "D’Alia", r"ravi[._-]?dalia\d*"),
        ("Zoë", "Núñez", r"zoe[._-]?nunez\d*"),
        ("Jörg", "Groß", r"jorg[._-]?gross\d*"),
        ("Hans-J.", "Müller", r"hans-j[._-]?muller\d*"),
        ("Łukasz", "Øster-Ærø", r"lukasz[._-]?oster-aero\d*"),
        ("Mary Ann", "O'Neil", r"maryann[._-]?o'neil\d*"),
        ("Ayşə", "Əliyeva", r"ayse[._-]?eliyeva\d*"),
    ],
)
def test_local_part_spells_the_names_in_ascii(model, first, last, local):
    model.country_to_provider_map = {"IN": DomainProvider("example.in", locales=("en_IN",))}
    emails = model.generate_emails(
        pd.Series([first] * 20), pd.Series([last] * 20), pd.Series(["IN"] * 20)
    )
    assert emails.is_unique
    for email in emails:
        name, domain = email.split("@")
        assert re.fullmatch(local, name), email
        assert domain == "example.in" and PersonModel.check_email(email)


@pytest.mark.parametrize(
    "first, last, local",
    [
        ("Γιώργος", "Παπαδόπουλος", r"γιώργος[._-]?παπαδόπουλος\d*"),
        ("Диван", "(Иван)", r"диван[._-]?иван\d*"),
    ],
)
def test_names_without_an_ascii_spelling_keep_their_letters(model, first, last, local):
    model.country_to_provider_map = {"XX": DomainProvider("example.com", locales=("el_GR",))}
    emails = model.generate_emails(pd.Series([first]), pd.Series([last]), pd.Series(["XX"]))
    assert re.fullmatch(local, emails[0].split("@")[0]), emails[0]


def test_user_name_column_keeps_the_names_as_written():
    # Only the e-mail's local part is spelled in ASCII.
    names = PersonModel.generate_usernames(pd.Series(["Zoë"]), pd.Series(["D’Alia"]))
    assert re.fullmatch("zoë[._-]?d’alia\\d*", names[0])


def _faker_locales_with_person_and_internet():
    import faker.providers.internet
    import faker.providers.person

    def locales(package):
        return {m.name for m in pkgutil.iter_modules(package.__path__) if m.ispkg}

    return sorted(locales(faker.providers.person) & locales(faker.providers.internet))


def _faker_name_lists(fake):
    """Every first and last name that the person provider of a Faker generator draws from."""
    (provider,) = [
        p for p in fake.get_providers() if type(p).__module__.startswith("faker.providers.person")
    ]
    names = set()
    for attribute in dir(provider):
        if attribute.startswith(("first_names", "last_names")):
            values = getattr(provider, attribute)
            if isinstance(values, (dict, list, tuple)):
                names.update(values)
    return sorted(names)


# Locales whose names are written in a script without an ASCII spelling.
NON_LATIN_LOCALES = {
    "ar_AA", "bg_BG", "bn_BD", "el_GR", "fa_IR", "ja_JP", "ko_KR", "mk_MK", "ru_RU", "th_TH",
    "uk_UA", "zh_CN", "zh_TW",
}  # fmt: skip
FAKER_LOCALES = _faker_locales_with_person_and_internet()


@pytest.mark.parametrize("locale", FAKER_LOCALES)
def test_emails_from_every_name_of_every_faker_locale(model, locale):
    import faker

    fake = faker.Faker(locale)
    names = _faker_name_lists(fake)
    assert len(names) > 50
    model.country_to_provider_map = {locale: fake}
    # Every name once as a first name and once as a last name. English-language generators
    # check every address they make.
    emails = model.generate_emails(
        pd.Series(names), pd.Series(names[::-1]), pd.Series([locale] * len(names))
    )
    assert emails.notna().all() and emails.is_unique
    for email in emails:
        local = email.rsplit("@", 1)[0]
        assert local and not local.startswith(".") and not local.endswith("."), email
        assert ".." not in local and " " not in local, email
        if locale in NON_LATIN_LOCALES:
            assert all(c in "._-" or unicodedata.category(c)[0] in "LMN" for c in local), email
        else:
            assert local.isascii(), email
            assert PersonModel.check_email(local + "@example.com"), email


def test_malformed_english_address_is_refused(model):
    model.country_to_provider_map = {"GB": DomainProvider("not a domain")}
    with pytest.raises(AssertionError, match="not well formed"):
        model.generate_emails(pd.Series(["Ann"]), pd.Series(["Lee"]), pd.Series(["GB"]))


@pytest.mark.parametrize(
    "text, expected",
    [
        ("ann@example.com", True),
        ("ann.lee+tag@mail.example.co.uk", True),
        ("ann @example.com", False),
        ("ann@[192.168.0.1]", True),
        ("ann@[256.1.1.1]", False),
        ("ann@example.com and more words", True),
        ('"ann lee"@example.com', False),
        ('"ann\\ lee"@example.com', True),
        ('"ann..lee"@example.com', True),
        ("ann..lee@example.com", False),
        ("ann@-example.com", False),
        ("@example.com", False),
        ("", False),
        ("jörg.groß@example.de", True),
    ],
)
def test_check_email_with_default_locales(text, expected):
    assert PersonModel.check_email(text) is expected


@pytest.mark.parametrize(
    "locales, expected",
    [(["de_DE"], True), (["en_GB", "de_DE"], True), (["en_GB"], False), ([], False)],
)
def test_check_email_only_checks_english_locales(locales, expected):
    assert PersonModel.check_email("not an address", locales=locales) is expected
    assert PersonModel.check_email("", locales=locales) is expected


def test_check_email_argument_types():
    with pytest.raises(
        TypeError, match=r"'locales' has incorrect type \(expected list, got tuple\)"
    ):
        PersonModel.check_email("a@b.co", locales=("en",))
    with pytest.raises(TypeError, match=r"'s' has incorrect type \(expected str, got NoneType\)"):
        PersonModel.check_email(None)


# -- passwords --------------------------------------------------------------------------------

ALPHABET = set(string.ascii_letters + string.digits)


@pytest.mark.parametrize("low, high", [(5, 5), (0, 0), (8, 16)])
def test_password_length_and_alphabet(low, high):
    for _ in range(30):
        password = PersonModel.generate_password(low, high)
        assert low <= len(password) <= high
        assert set(password) <= ALPHABET


def test_password_defaults_and_errors():
    assert 8 <= len(PersonModel.generate_password()) <= 16
    with pytest.raises(
        TypeError, match=r"'pwd_length_min' has incorrect type \(expected int, got bool\)"
    ):
        PersonModel.generate_password(True, 10)
    with pytest.raises(ValueError):
        PersonModel.generate_password(9, 3)


def test_passwords_one_per_row(model):
    passwords = model.generate_passwords(firstnames=pd.Series(["a", None, "c"], index=[4, 5, 6]))
    assert passwords.dtype == "string"
    assert list(passwords.index) == [0, 1, 2]
    assert passwords.notna().all()


@pytest.mark.parametrize("pwd_length, low, high", [((10,), 10, 16), ((), 8, 16), ([3, 4], 3, 4)])
def test_password_length_setting(pwd_length, low, high):
    model = PersonModel(
        Person("p", labels=PersonLabels(password="pwd")),
        config=PersonModelConfig(pwd_length=pwd_length),
    )
    lengths = model.generate_passwords(pd.Series(range(40))).str.len()
    assert lengths.between(low, high).all()


def test_password_length_setting_with_three_entries():
    model = PersonModel(
        Person("p", labels=PersonLabels(password="pwd")),
        config=PersonModelConfig(pwd_length=(8, 10, 12)),
    )
    message = re.escape("generate_password() takes at most 2 positional arguments (3 given)")
    with pytest.raises(TypeError, match=message):
        model.generate_passwords(pd.Series(["a"]))


# -- phone numbers ----------------------------------------------------------------------------


def test_phone_numbers_follow_the_default_format():
    numbers = PersonModel.generate_phone_numbers(pd.Series([False, True, False], index=[5, 6, 7]))
    assert list(numbers.index) == [0, 1, 2]
    assert numbers[1] is pd.NA
    for number in (numbers[0], numbers[2]):
        assert re.fullmatch(r"07\d{8}", number)


@pytest.mark.parametrize(
    "number_format, pattern",
    [("+44 (0) xxxx xxxxxx", r"\+44 \(0\) \d{4} \d{6}"), ("XXXX", "XXXX"), ("0800", "0800")],
)
def test_phone_number_formats(number_format, pattern):
    numbers = PersonModel.generate_phone_numbers([False] * 5, number_format=number_format)
    assert all(re.fullmatch(pattern, number) for number in numbers)


def test_phone_number_errors_and_empty_input():
    assert PersonModel.generate_phone_numbers([]).empty
    with pytest.raises(TypeError, match="Argument 'number_format' has incorrect type"):
        PersonModel.generate_phone_numbers([False], number_format=7)
    with pytest.raises(TypeError):
        PersonModel.generate_phone_numbers(pd.Series([pd.NA], dtype=object))
