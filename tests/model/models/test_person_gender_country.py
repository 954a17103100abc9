"""Tests of the person model's hidden models: the gender model over a gender or title column,
the country model, and the supported countries and locales."""

import numpy as np
import pandas as pd
import pytest

import vantelo.model.models.person as person_module
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.categorical import String
from vantelo.model.base import Model
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.person import (
    CountryModel,
    GenderModel,
    all_supported_country_codes,
    all_supported_country_names,
    all_supported_locales,
)

TITLE_PATTERNS = {
    "regex_female": r"^(mrs|ms)\.?$",
    "regex_male": r"^(mr)\.?$",
    "regex_non_binary": r"^(ind|mx|per)\.?$",
}


def title_model(categories=None):
    return GenderModel(String("title", categories=categories), **TITLE_PATTERNS)


# -- gender model -----------------------------------------------------------------------------


def test_keys_are_class_attributes():
    assert (GenderModel.key_female, GenderModel.key_male) == ("F", "M")
    assert (GenderModel.key_non_binary, GenderModel.key_ambiguous) == ("NB", "A")


def test_collections_and_categories_follow_the_patterns():
    model = title_model(["Dr", "Mr", "Mrs", "Ms", "Prof"])
    assert model.collections == {"F": ["Mrs", "Ms"], "M": ["Mr"], "A": ["Dr", "Prof"]}
    # No non-binary title: the key is absent.
    assert model.categories == ["F", "M", "A"]
    model.regex_male = "^(mr|dr)$"
    assert model.collections["M"] == ["Dr", "Mr"]


@pytest.mark.parametrize(
    "title, key",
    [
        ("Mrs", "F"),
        ("mrs.", "F"),
        ("Ms", "F"),
        ("Mr", "M"),
        ("MR.", "M"),
        ("Mx", "NB"),
        ("Ind.", "NB"),
        ("per", "NB"),
        # One more letter is another word, not a title followed by a full stop.
        ("Msc", "A"),
        ("Mrx", "A"),
        ("Indy", "A"),
        ("Pers", "A"),
        ("Mr.s", "A"),
        ("Dr", "A"),
    ],
)
def test_default_patterns_allow_only_a_full_stop_after_the_title(title, key):
    model = GenderModel(String("title", categories=[title]))
    assert model.collections == {key: [title]}


def test_default_patterns_sort_a_title_column():
    model = GenderModel(String("title"))
    model.fit(pd.DataFrame({"title": ["Mrs", "Mrs", "Mr", "Ms."]}))
    assert model.probabilities == pytest.approx({"F": 0.75, "M": 0.25})


def test_fit_counts_keys_of_matched_rows_only():
    # The meta knows four titles; "Xyz" is no category, so it carries no weight.
    model = title_model(["Mrs", "Ms", "Mr"])
    df = pd.DataFrame({"title": ["Mrs", "Ms", "Mr", "Xyz", None, np.nan]})
    before = df.copy()
    assert model.fit(df) is model
    pd.testing.assert_frame_equal(df, before)
    assert model.probabilities == pytest.approx({"F": 2 / 3, "M": 1 / 3})


def test_fit_extracts_an_unextracted_meta():
    model = title_model()
    model.fit(pd.DataFrame({"title": ["Mr", "Mr", "Dr", None]}))
    assert model.meta.categories == ["Dr", "Mr"]
    assert model.meta.nan_freq == 0.25
    assert model.probabilities == pytest.approx({"M": 2 / 3, "A": 1 / 3})


@pytest.mark.parametrize(
    "values, patterns",
    [
        (pd.array([1, 2, 2, 2, 3, None], dtype="Int64"), ("^2$", "^1$", "^3$")),
        ([1.0, 2.0, 2.0, 2.0, 3.0, np.nan], (r"^2\.0$", r"^1\.0$", r"^3\.0$")),
    ],
)
def test_numeric_gender_codes_are_matched_by_their_text(values, patterns):
    # The meta holds the numbers themselves; patterns and rows are compared by their text.
    df = pd.DataFrame({"g": values})
    meta = String("g").extract(df)
    assert not any(isinstance(c, str) for c in meta.categories)
    model = GenderModel(meta, *patterns)
    model.fit(df)
    assert model.probabilities == pytest.approx({"F": 0.6, "M": 0.2, "NB": 0.2})


def test_all_missing_column_leaves_the_model_unfitted():
    model = title_model([])
    model.fit(pd.DataFrame({"title": [None, None]}))
    assert model.probabilities == {}
    with pytest.raises(ModelNotFittedError):
        model.sample(3)


def test_sample_draws_keys_with_missing_share():
    np.random.seed(1)
    model = title_model().fit(pd.DataFrame({"title": ["Mr", "Mrs", None, None]}))
    keys = model.sample(400)["title"]
    assert set(keys.dropna()) == {"F", "M"}
    assert 0.35 < keys.isna().mean() < 0.65
    assert not model.sample(50, produce_nans=False)["title"].isna().any()


@pytest.mark.parametrize("argument", ["regex_female", "regex_male", "regex_non_binary"])
def test_patterns_must_be_texts(argument):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % argument):
        GenderModel(String("title"), **{argument: None})


def test_update_maps_values_to_keys():
    model = title_model().fit(pd.DataFrame({"title": ["Mr", "Mrs"]}))
    model.update_model(pd.DataFrame({"title": ["Mrs", "Mrs"]}))
    assert model.meta.num_rows == 4
    assert model.probabilities == pytest.approx({"F": 0.75, "M": 0.25})


def test_dictionary_round_trip():
    model = title_model().fit(pd.DataFrame({"title": ["Mr", "Mrs", "Dr", None]}))
    d = model.to_dict()
    assert d["class_name"] == "GenderModel"
    assert d["regex_female"] == TITLE_PATTERNS["regex_female"]
    rebuilt = Model.from_dict_with_class_name(d)
    assert type(rebuilt) is GenderModel
    assert type(rebuilt.meta) is String
    assert rebuilt.probabilities == model.probabilities
    assert rebuilt.collections == model.collections


def test_from_dict_without_patterns():
    d = {"meta": String("g", categories=["F"]).to_dict(), "probabilities": {"F": 1.0}}
    rebuilt = GenderModel.from_dict(d)
    assert rebuilt.probabilities == {"F": 1.0}
    assert (rebuilt.regex_female, rebuilt.regex_male, rebuilt.regex_non_binary) == (None,) * 3
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
        GenderModel.from_dict([("meta", {})])


def test_unextracted_meta_raises_on_collections():
    with pytest.raises(MetaNotExtractedError):
        _ = title_model().collections


# -- country model ----------------------------------------------------------------------------


def test_countries_in_first_appearance_order():
    model = CountryModel(String("country"))
    df = pd.DataFrame({"country": ["GB", "FR", "GB", "DE"]})
    model.meta.extract(df)
    assert model.fit(df) is model
    assert model.countries == ["GB", "FR", "DE"]
    assert list(model.country_to_provider_map) == ["GB", "FR", "DE"]
    assert model.probabilities == pytest.approx({"DE": 0.25, "FR": 0.25, "GB": 0.5})

    model.fit(pd.DataFrame({"country": ["FR"]}))
    assert model.countries == ["FR"]
    assert list(model.country_to_provider_map) == ["FR"]


def test_missing_and_unknown_countries_get_no_generator():
    model = CountryModel(String("country"))
    df = pd.DataFrame({"country": ["GB", None, "Atlantis", "GB"]})
    model.meta.extract(df)
    model.fit(df)
    assert model.countries == ["GB", None, "Atlantis"]
    assert list(model.country_to_provider_map) == ["GB"]
    # The missing cell has no weight; the unknown country is a category like any other.
    assert model.probabilities == pytest.approx({"Atlantis": 1 / 3, "GB": 2 / 3})


def test_country_sample():
    model = CountryModel(String("country"))
    with pytest.raises(ModelNotFittedError):
        model.sample(2)
    df = pd.DataFrame({"country": ["GB", "FR", None, None]})
    model.meta.extract(df)
    model.fit(df)
    out = model.sample(5, produce_nans=False)
    assert list(out.columns) == ["country"] and len(out) == 5
    assert set(out["country"]) <= {"GB", "FR"}
    for n in (True, np.int64(5), None):
        with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
            model.sample(n)


def test_country_categories():
    assert CountryModel(String("c", categories=["GB", "FR"])).categories == ["GB", "FR"]

    class NoCategories:
        name = "c"
        categories = None

    with pytest.raises(ModelNotFittedError):
        _ = CountryModel(NoCategories()).categories


def test_fit_without_the_column_changes_nothing():
    model = CountryModel(String("country"))
    with pytest.raises(KeyError):
        model.fit(pd.DataFrame({"other": ["GB"]}))
    assert not hasattr(model, "countries")


def test_rebuilt_country_model_has_its_generators():
    model = CountryModel(String("country"))
    df = pd.DataFrame({"country": ["FR", "GB", None]})
    model.meta.extract(df)
    model.fit(df)
    d = model.to_dict()
    assert d["countries"] == ["FR", "GB"]
    rebuilt = CountryModel.from_dict(d)
    assert rebuilt.probabilities == model.probabilities
    assert rebuilt.countries == ["FR", "GB"]
    assert list(rebuilt.country_to_provider_map) == ["FR", "GB"]
    assert "fr_FR" in rebuilt.country_to_provider_map["FR"].locales


def test_rebuilt_from_a_dictionary_without_countries():
    d = {
        "class_name": "CountryModel",
        "meta": String("country", categories=["DE"]).to_dict(),
        "probabilities": {"DE": 1.0},
    }
    rebuilt = CountryModel.from_dict(d)
    assert list(rebuilt.country_to_provider_map) == ["DE"]
    assert rebuilt.sample(2, produce_nans=False)["country"].tolist() == ["DE", "DE"]


def test_country_update_adds_new_countries():
    model = CountryModel(String("country"))
    df = pd.DataFrame({"country": ["GB", "GB"]})
    model.meta.extract(df)
    model.fit(df)
    model.update_model(pd.DataFrame({"country": ["FR", "FR"]}))
    assert model.countries == ["GB", "FR"]
    assert list(model.country_to_provider_map) == ["GB", "FR"]
    assert model.probabilities == pytest.approx({"FR": 0.5, "GB": 0.5})


# -- supported countries and locales ----------------------------------------------------------


def test_supported_countries_and_locales():
    names = all_supported_country_names()
    codes = all_supported_country_codes()
    locales = all_supported_locales()
    assert type(names) is dict and type(codes) is dict and type(locales) is list
    assert "en_GB" in locales
    assert "en_GB" in codes["GB"]
    assert all(locale in locales for locale in codes["FR"])


@pytest.mark.parametrize(
    "function, source, expected",
    [
        (all_supported_country_names, "get_supported_country_names", "dict"),
        (all_supported_country_codes, "get_supported_country_codes", "dict"),
        (all_supported_locales, "valid_locales", "list"),
    ],
)
def test_supported_results_must_be_the_declared_container(monkeypatch, function, source, expected):
    monkeypatch.setattr(person_module, source, lambda provider: ("en_GB",))
    with pytest.raises(TypeError, match="Expected %s, got tuple" % expected):
        function()
