"""Tests of the person model's gender, title and name generators."""

from collections import OrderedDict, defaultdict

import numpy as np
import pandas as pd
import pytest

from vantelo.config import PersonLabels
from vantelo.metadata.value.person import Person
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.person import PersonModel


class RecordingProvider:
    """A name generator that tells which of its operations was asked."""

    def __init__(self, tag="GB", locales=("en_GB",)):
        self.tag = tag
        self.locales = list(locales)
        self.calls = []

    def _name(self, kind):
        self.calls.append(kind)
        return "%s-%s-%d" % (self.tag, kind, len(self.calls))

    def first_name(self):
        return self._name("any")

    def first_name_male(self):
        return self._name("male")

    def first_name_female(self):
        return self._name("female")

    def last_name(self):
        return self._name("last")

    def domain_name(self):
        self.calls.append("domain")
        return "example.co.uk"


@pytest.fixture
def model():
    return PersonModel(Person("person", labels=PersonLabels(firstname="first", lastname="last")))


@pytest.fixture
def provider(model):
    provider = RecordingProvider()
    model.country_to_provider_map = {"GB": provider}
    return provider


# -- values from collections ------------------------------------------------------------------


def test_values_drawn_from_the_key_collection(model):
    collections = {"F": ["Mrs", "Ms"], "M": ["Mr"], "A": []}
    conditions = pd.Series(["F", "M", "A", None, np.nan, pd.NA, "NB"], index=range(10, 17))
    values = model.generate_values_from_collections(conditions=conditions, collections=collections)
    assert list(values.index) == list(range(10, 17))
    assert values[10] in ("Mrs", "Ms")
    assert values[11] == "Mr"
    # An empty collection, missing keys and a key without collection give NA.
    assert all(values[i] is pd.NA for i in range(12, 17))


def test_collections_with_missing_keys(model):
    assert PersonModel.generate_from_collections("NB", collections={"F": ["Mrs"]}) is pd.NA
    assert PersonModel.generate_from_collections(1, collections={"1": ["one"]}) == "one"
    values = model.generate_values_from_collections(
        conditions=pd.Series(["F", "F"]), collections={}
    )
    assert values.isna().all()


def test_drawn_values_keep_their_type(model):
    values = model.generate_values_from_collections(
        conditions=pd.Series(["F"] * 5), collections={"F": [2]}
    )
    assert values.tolist() == [2] * 5


@pytest.mark.parametrize("collections", [OrderedDict(F=["Mrs"]), defaultdict(list), [("F", [])]])
def test_collections_must_be_a_plain_dict(model, collections):
    with pytest.raises(TypeError, match="Argument 'collections' has incorrect type"):
        model.generate_values_from_collections(pd.Series(["F"]), collections)
    with pytest.raises(TypeError, match="Argument 'collections' has incorrect type"):
        PersonModel.generate_from_collections("F", collections)


# -- first names ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "gender, kind",
    [("F", "female"), ("M", "male"), ("NB", "any"), ("A", "any"), (None, "any"), (np.nan, "any")]
    + [(pd.NA, "any")],
)
def test_first_name_by_gender(model, provider, gender, kind):
    assert model.generate_random_first_name(gender, "GB").startswith("GB-%s" % kind)
    assert provider.calls == [kind]


@pytest.mark.parametrize("gender", ["m", "f", "nb", "X"])
def test_unrecognised_gender(model, provider, gender):
    with pytest.raises(ValueError, match="^Unrecognised gender: %s$" % gender):
        model.generate_random_first_name(gender, "GB")


def test_country_must_be_a_known_text(model, provider):
    with pytest.raises(
        TypeError, match=r"Argument 'country' has incorrect type \(expected str, got float\)"
    ):
        model.generate_random_first_name("F", np.nan)
    # The map is read before the gender is looked at.
    with pytest.raises(KeyError):
        model.generate_random_first_name("bogus", "FR")


def test_first_names_walk_both_series_by_position(model, provider):
    genders = pd.Series(["F", "M", "F"], index=[7, 8, 9])
    countries = pd.Series(["GB", "GB"], index=[3, 1])
    names = model.generate_first_names(gender_conditions=genders, country_conditions=countries)
    assert list(names.index) == [0, 1]
    assert provider.calls == ["female", "male"]


def test_empty_map_is_not_fitted(model):
    with pytest.raises(ModelNotFittedError, match="Country model not fitted."):
        model.generate_first_names(pd.Series(["F"]), pd.Series(["GB"]))
    with pytest.raises(ModelNotFittedError, match="Country model not fitted."):
        model.generate_last_names(pd.Series(["Ann"]), pd.Series(["GB"]))
    assert model.generate_first_names(
        pd.Series([], dtype=object), pd.Series([], dtype=object)
    ).empty
    assert model.generate_last_names(pd.Series([], dtype=object), pd.Series([], dtype=object)).empty


# -- last names -------------------------------------------------------------------------------


def test_last_names_are_missing_where_the_first_name_is(model, provider):
    firstnames = pd.Series(["Ann", None, "Cat"])
    lastnames = model.generate_last_names(
        firstnames=firstnames, country_conditions=pd.Series(["GB"] * 3, index=[4, 5, 6])
    )
    assert list(lastnames.index) == [0, 1, 2]
    assert lastnames[1] is pd.NA
    assert lastnames[0].startswith("GB-last") and lastnames[2].startswith("GB-last")
    # Every row drew a last name, the blanked one too.
    assert provider.calls == ["last"] * 3


def test_names_come_from_the_row_country(model):
    model.country_to_provider_map = {"GB": RecordingProvider("GB"), "FR": RecordingProvider("FR")}
    countries = pd.Series(["FR", "GB", "FR"])
    firstnames = model.generate_first_names(pd.Series(["F", "M", "NB"]), countries)
    lastnames = model.generate_last_names(firstnames, countries)
    assert [name[:2] for name in firstnames] == ["FR", "GB", "FR"]
    assert [name[:2] for name in lastnames] == ["FR", "GB", "FR"]


def test_real_generators_give_names_of_the_gender():
    from faker.providers.person.en_GB import Provider as NamesGB

    model = PersonModel(Person("person", labels=PersonLabels(firstname="first")))
    model.sample(1)  # builds the generators of the model's locales
    names = model.generate_first_names(
        pd.Series(["F"] * 20 + ["M"] * 20), pd.Series(["en_GB"] * 40)
    )
    assert set(names[:20]) <= set(NamesGB.first_names_female)
    assert set(names[20:]) <= set(NamesGB.first_names_male)
