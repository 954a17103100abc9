"""Tests of the person model: construction, fitting, sampling, the dictionary form and a table
model that holds a person model."""

import pickle
import random
import unicodedata
from datetime import datetime

import numpy as np
import pandas as pd
import pytest
from faker.providers.person.en_GB import Provider as NamesGB
from faker.providers.person.fr_FR import Provider as NamesFR

from vantelo.config import PersonLabels, PersonModelConfig
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.person import Person
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.histogram import Histogram
from vantelo.model.models.person import CountryModel, GenderModel, PersonModel
from vantelo.model.wenmoor import DataFrameModel

FULL_LABELS = PersonLabels(
    gender="gender",
    title="title",
    firstname="first",
    lastname="last",
    fullname="full",
    email="mail",
    username="user",
    password="pwd",
    mobile_number="mobile",
    home_number="home",
    work_number="work",
    country="country",
)


def mail_spelling(name):
    """A French or English name as e-mail addresses spell it: accents dropped, no spaces,
    lower case."""
    decomposed = unicodedata.normalize("NFKD", name)
    return "".join(c for c in decomposed if c.isascii()).replace(" ", "").lower()


FEMALE_GB = set(NamesGB.first_names_female)
MALE_GB = set(NamesGB.first_names_male)
FEMALE_FR = set(NamesFR.first_names_female)
MALE_FR = set(NamesFR.first_names_male)


@pytest.fixture(autouse=True)
def seeded():
    np.random.seed(3)
    random.seed(3)


@pytest.fixture
def people():
    return pd.DataFrame(
        {
            "gender": ["F", "M", "F", "M", None, "F", "M", "F"],
            "title": ["Mrs", "Mr", "Ms", "Dr", None, "Mrs", "Mr", "Dr"],
            "first": ["Ann", "Bob", "Cat", "Dan", None, "Eve", "Fay", "Gil"],
            "last": ["Lee", "Ray", "Fox", "Day", None, "Kim", "Roe", "Hay"],
            "full": ["x"] * 8,
            "mail": ["a@b.co"] * 8,
            "user": ["u"] * 8,
            "pwd": ["p"] * 8,
            "mobile": ["0"] * 8,
            "home": ["0"] * 8,
            "work": ["0"] * 8,
            "country": ["GB", "FR", "GB", "FR", None, "GB", "GB", "FR"],
        }
    )


def fitted(df, labels=FULL_LABELS, **kwargs):
    meta = Person("person", labels=labels, **kwargs).extract(df)
    return PersonModel(meta).fit(df)


# -- construction and properties --------------------------------------------------------------


def test_gender_column_decides_the_hidden_gender_model():
    model = PersonModel(Person("p", labels=FULL_LABELS))
    assert type(model.hidden_model_gender) is GenderModel
    assert model.hidden_model_gender.meta is model.meta["gender"]
    assert model.hidden_model_gender.regex_female == model.config.gender_female_regex
    assert type(model.hidden_model_country) is CountryModel
    assert model.hidden_model_country.meta is model.meta["country"]


def test_title_column_without_gender_column():
    model = PersonModel(Person("p", labels=PersonLabels(title="title", firstname="f")))
    assert type(model.hidden_model_gender) is GenderModel
    assert model.hidden_model_gender.name == "title"
    assert model.hidden_model_gender.regex_male == model.config.title_male_regex
    assert model.hidden_model_country is None


@pytest.mark.parametrize("nan_freq, expected", [(None, 0.0), (0.0, 0.0), (0.25, 0.25)])
def test_uniform_gender_model_without_gender_or_title(nan_freq, expected):
    meta = Person("p", labels=PersonLabels(firstname="f"), nan_freq=nan_freq)
    model = PersonModel(meta)
    hidden = model.hidden_model_gender
    assert type(hidden) is Histogram
    assert hidden.name == "p_gender"
    assert hidden.meta.nan_freq == expected
    assert hidden.probabilities == {"M": 0.5, "F": 0.5}
    model.fit(pd.DataFrame({"f": ["a"]}))
    assert hidden.probabilities == {"M": 0.5, "F": 0.5}


def test_empty_genders_give_an_unfitted_uniform_model():
    model = PersonModel(
        Person("p", labels=PersonLabels(firstname="f")), config=PersonModelConfig(genders=())
    )
    assert model.hidden_model_gender.probabilities == {}


def test_models_without_config_share_the_default_record():
    a = PersonModel(Person("a", labels=PersonLabels(firstname="f")))
    b = PersonModel(Person("b", labels=PersonLabels(firstname="f")))
    assert a.config is b.config
    assert a.pwd_length == a.config.pwd_length
    assert a.mobile_number_format == a.config.mobile_number_format


def test_properties():
    model = PersonModel(Person("p", labels=PersonLabels(firstname="f"), locales=("en_GB", "fr_FR")))
    assert model.default_locale == "en_GB"
    assert model.locales == ["en_GB", "fr_FR"] and model.locales is not model.locales
    assert PersonModel(Person("q", labels=PersonLabels(firstname="f"))).locales == ["en_GB"]
    assert model.labels == PersonLabels(firstname="f")
    assert model.params == {"firstname": "f"}
    with pytest.raises(ModelNotFittedError):
        _ = model.categories
    model.meta.extract(pd.DataFrame({"f": ["a"]}))
    assert model.categories == [] and model.categories is not model.categories


def test_country_map_property():
    model = PersonModel(Person("p", labels=PersonLabels(firstname="f")))
    with pytest.raises(ModelNotFittedError, match="Country model not fitted."):
        _ = model.country_to_provider_map
    with pytest.raises(TypeError, match="Argument 'value' has incorrect type"):
        model.country_to_provider_map = [("GB", object())]
    model.country_to_provider_map = {}
    with pytest.raises(ModelNotFittedError, match="Country model not fitted."):
        _ = model.country_to_provider_map


def test_fit_shares_the_country_model_map(people):
    model = fitted(people)
    assert model.country_to_provider_map is model.hidden_model_country.country_to_provider_map
    assert list(model.country_to_provider_map) == ["GB", "FR"]
    assert model.hidden_model_gender.probabilities == pytest.approx({"F": 4 / 7, "M": 3 / 7})


def test_fit_without_country_column_leaves_the_map_empty(people):
    model = fitted(people, labels=PersonLabels(gender="gender", firstname="first"))
    assert model.hidden_model_country is None
    with pytest.raises(ModelNotFittedError):
        _ = model.country_to_provider_map


# -- sampling ---------------------------------------------------------------------------------


def test_sample_generates_every_labelled_column_consistently(people):
    model = fitted(people)
    out = model.sample(60, produce_nans=False)
    assert list(out.columns) == [
        "gender", "title", "country", "first", "last", "full",
        "mail", "user", "pwd", "mobile", "home", "work",
    ]  # fmt: skip
    assert list(out.index) == list(range(60))
    assert out.notna().all().all()
    for _, row in out.iterrows():
        female = row["gender"] == "F"
        assert row["title"] in (("Mrs", "Ms") if female else ("Mr",))
        names = {("GB", True): FEMALE_GB, ("GB", False): MALE_GB}.get(
            (row["country"], female), FEMALE_FR if female else MALE_FR
        )
        assert row["first"] in names
        assert row["full"] == row["first"] + " " + row["last"]
        local = row["mail"].split("@")[0]
        assert local.startswith(mail_spelling(row["first"])), row["mail"]
        assert mail_spelling(row["last"]) in local, row["mail"]
        first, last = (row[c].replace(" ", "").lower() for c in ("first", "last"))
        assert row["user"].startswith(first) and last in row["user"]
        assert row["mobile"].startswith("07") and len(row["mobile"]) == 10
    assert out["user"].is_unique and out["mail"].is_unique


def test_n_and_conditions(people):
    model = fitted(people)
    assert len(model.sample(5, conditions=pd.DataFrame({"x": [1, 2, 3]}))) == 3
    with pytest.raises(ValueError, match="One of 'n' or 'conditions' must be given."):
        model.sample()
    for n in (True, np.int64(3), 2.0):
        with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
            model.sample(n)
    with pytest.raises(TypeError, match="Argument 'num_rows' has incorrect type"):
        model._sample_conditional(None, pd.Series(["F"]), None)


def test_gender_conditions_are_mapped_to_keys_and_kept_by_row(people):
    model = fitted(people)
    conditions = pd.DataFrame(
        {"gender": ["female", "M", None, "unknown", "F"], "country": ["GB"] * 5},
        index=[10, 11, 12, 13, 14],
    )
    out = model.sample(conditions=conditions, produce_nans=True)
    assert list(out.index) == [0, 1, 2, 3, 4]
    assert out.loc[0, "gender"] == "F" and out.loc[0, "first"] in FEMALE_GB
    assert out.loc[1, "gender"] == "M" and out.loc[1, "first"] in MALE_GB
    assert out.loc[4, "gender"] == "F" and out.loc[4, "first"] in FEMALE_GB
    # A missing gender is a missing person.
    assert out.loc[2].isna().all()
    # Matched by no pattern: ambiguous, so no gender value of the data fits.
    assert pd.isna(out.loc[3, "gender"]) and pd.notna(out.loc[3, "first"])
    assert out.loc[3, "title"] == "Dr"


def test_map_to_gender_keys_gives_one_key_per_row():
    model = PersonModel(Person("p", labels=PersonLabels(firstname="f")))
    mapping = {"M": "^m$", "F": "^f$", "NB": "^nb$"}
    keys = model.map_to_gender_keys(
        pd.Series(["f", "zz", None, "M", np.nan, "nb"], index=[10, 11, 12, 13, 14, 15]), mapping
    )
    assert list(keys.index) == [10, 11, 12, 13, 14, 15]
    assert keys[10] == "F" and keys[11] == "A" and keys[13] == "M" and keys[15] == "NB"
    assert keys[12] is pd.NA and keys[14] is pd.NA
    assert model.map_to_gender_keys(pd.Series([], dtype=object), mapping).empty
    with pytest.raises(TypeError, match="Argument 'mapping' has incorrect type"):
        model.map_to_gender_keys(pd.Series(["f"]), [("F", "^f$")])


def test_country_conditions_are_taken_by_position(people):
    model = fitted(people)
    conditions = pd.DataFrame({"country": ["FR", "FR", "GB"]}, index=[7, 8, 9])
    out = model.sample(conditions=conditions, produce_nans=False)
    assert out["country"].tolist() == ["FR", "FR", "GB"]
    assert out.loc[0, "first"] in FEMALE_FR | MALE_FR
    assert out.loc[2, "first"] in FEMALE_GB | MALE_GB


@pytest.mark.parametrize("produce_nans", [True, False])
def test_missing_or_unknown_country_uses_the_default_locale(people, produce_nans):
    model = fitted(people)
    conditions = pd.DataFrame({"gender": ["F", "F", "F"], "country": [np.nan, "Atlantis", None]})
    out = model.sample(conditions=conditions, produce_nans=produce_nans)
    assert out["first"].isin(FEMALE_GB).all()
    assert out["mail"].notna().all()
    # The country stays as given.
    assert pd.isna(out.loc[0, "country"]) and out.loc[1, "country"] == "Atlantis"
    assert pd.isna(out.loc[2, "country"])
    # The country model's own map is not changed.
    assert list(model.hidden_model_country.country_to_provider_map) == ["GB", "FR"]


def test_hidden_country_model_producing_missing_countries(people):
    model = fitted(people)
    model.hidden_model_country.meta.nan_freq = 0.5
    out = model.sample(80, produce_nans=True)
    assert out["country"].isna().any()
    person_rows = out["gender"].notna()
    assert out.loc[person_rows, "first"].notna().all()


def test_produce_nans_blanks_rows_without_gender(people):
    model = fitted(people)
    model.hidden_model_gender.meta.nan_freq = 0.5
    model.hidden_model_country.meta.nan_freq = 0.0
    out = model.sample(60, produce_nans=True)
    blank = out["gender"].isna()
    assert blank.any()
    assert out[blank].isna().all().all()
    assert out[~blank].notna().all().all()
    assert not model.sample(30, produce_nans=False).isna().any().any()


def test_country_label_without_country_model_or_conditions(people):
    model = fitted(people)
    model.hidden_model_country = None
    with pytest.raises(
        ValueError, match="Got country label but no country conditions or country model."
    ):
        model.sample(3)


def test_without_country_label_names_follow_the_locales(people):
    labels = PersonLabels(gender="gender", firstname="first", lastname="last")
    model = fitted(people, labels=labels, locales=["fr_FR"])
    out = model.sample(30, produce_nans=False)
    assert list(out.columns) == ["gender", "first", "last"]
    assert all(
        name in (FEMALE_FR if g == "F" else MALE_FR)
        for g, name in zip(out["gender"], out["first"], strict=True)
    )
    assert list(model.country_to_provider_map) == ["fr_FR"]


def test_without_gender_model_keys_are_male_or_female():
    model = PersonModel(Person("p", labels=PersonLabels(firstname="f")))
    model.hidden_model_gender = None
    out = model.sample(40)
    assert out["f"].isin(FEMALE_GB | MALE_GB).all()


def test_title_only_conditions_are_ignored(people):
    model = fitted(people, labels=PersonLabels(title="title", firstname="first"))
    out = model.sample(conditions=pd.DataFrame({"title": ["Mr"] * 40}), produce_nans=False)
    assert set(out["title"]) > {"Mr"}


def test_title_missing_for_a_key_without_titles(people):
    model = fitted(people)
    out = model.sample(conditions=pd.DataFrame({"gender": ["NB", "nb"]}), produce_nans=False)
    # No non-binary title in the data: the title is missing, not the text "<NA>".
    assert all(title is pd.NA for title in out["title"])


def test_ambiguous_key_gets_a_title_of_the_data():
    df = pd.DataFrame(
        {
            "gender": ["F", "M", "?", "?"],
            "title": ["Mrs", "Mr", "Mrs", "Mr"],
            "first": ["a", "b", "c", "d"],
        }
    )
    model = fitted(df, labels=PersonLabels(gender="gender", title="title", firstname="first"))
    out = model.sample(conditions=pd.DataFrame({"gender": ["?"] * 40}), produce_nans=False)
    assert (out["gender"] == "?").all()
    # No title is ambiguous: each row gets a female or a male title, never a gender key.
    assert set(out["title"]) == {"Mrs", "Mr"}


def test_numeric_gender_codes_come_back_as_codes():
    df = pd.DataFrame({"g": [1, 2, 2, 1], "first": ["a", "b", "c", "d"]})
    config = PersonModelConfig(gender_female_regex="^(2|f)$", gender_male_regex="^(1|m)$")
    meta = Person("p", labels=PersonLabels(gender="g", firstname="first")).extract(df)
    model = PersonModel(meta, config=config).fit(df)
    assert model.hidden_model_gender.probabilities == {"M": 0.5, "F": 0.5}
    out = model.sample(20)
    assert set(out["g"]) == {1, 2}
    assert all(
        name in (FEMALE_GB if g == 2 else MALE_GB)
        for g, name in zip(out["g"], out["first"], strict=True)
    )


def test_sample_does_not_change_conditions(people):
    model = fitted(people)
    conditions = pd.DataFrame({"gender": ["F", None], "country": ["GB", np.nan]}, index=[4, 2])
    before = conditions.copy()
    model.sample(conditions=conditions)
    pd.testing.assert_frame_equal(conditions, before)


def test_update_model_folds_in_new_rows(people):
    model = fitted(people)
    extra = people.iloc[:2].copy()
    extra["country"] = ["DE", "DE"]
    extra["gender"] = ["F", "F"]
    model.update_model(extra)
    assert model.meta.num_rows == 10
    assert model.meta["gender"].num_rows == 10
    # Old and new shares weighted by their row counts (8 old rows, 2 new ones).
    assert model.hidden_model_gender.probabilities == pytest.approx(
        {"F": (8 * 4 / 7 + 2) / 10, "M": 8 * 3 / 7 / 10}
    )
    assert model.hidden_model_country.countries[-1] == "DE"
    assert "DE" in model.country_to_provider_map
    assert set(model.sample(30, produce_nans=False)["country"]) <= {"GB", "FR", "DE"}


# -- dictionary form --------------------------------------------------------------------------

# What model files may hold: plain containers and scalars, numpy and pandas values, dates.
_PLAIN = (str, int, float, bool, bytes, type(None), np.generic, datetime, type(pd.NA))


def assert_plain(value):
    if isinstance(value, dict):
        for key, item in value.items():
            assert_plain(key)
            assert_plain(item)
    elif isinstance(value, (list, tuple)):
        for item in value:
            assert_plain(item)
    else:
        assert isinstance(value, _PLAIN), type(value)


def test_dictionary_layout(people):
    model = fitted(people)
    d = model.to_dict()
    assert list(d) == [
        "class_name",
        "meta",
        "config",
        "hidden_model_gender",
        "hidden_model_country",
    ]
    assert d["class_name"] == "PersonModel"
    assert d["config"] == {
        field: getattr(model.config, field) for field in PersonModelConfig.__dataclass_fields__
    }
    assert type(d["config"]["pwd_length"]) is tuple
    assert d["hidden_model_gender"]["class_name"] == "GenderModel"
    assert d["hidden_model_country"]["countries"] == ["GB", "FR"]
    assert_plain(d)
    pickle.dumps(d)


def test_rebuilt_model_samples_without_refit(people):
    model = fitted(people)
    rebuilt = PersonModel.from_dict(model.to_dict())
    assert type(rebuilt.hidden_model_gender) is GenderModel
    assert rebuilt.hidden_model_gender.probabilities == model.hidden_model_gender.probabilities
    assert rebuilt.hidden_model_gender.regex_male == model.hidden_model_gender.regex_male
    assert rebuilt.hidden_model_country.probabilities == model.hidden_model_country.probabilities
    assert list(rebuilt.country_to_provider_map) == ["GB", "FR"]
    out = rebuilt.sample(20, produce_nans=False)
    assert out["first"].notna().all() and set(out["country"]) <= {"GB", "FR"}


def test_rebuilt_uniform_gender_model_stays_a_histogram():
    model = PersonModel(Person("p", labels=PersonLabels(firstname="f")))
    rebuilt = PersonModel.from_dict(model.to_dict())
    assert type(rebuilt.hidden_model_gender) is Histogram
    assert rebuilt.hidden_model_gender.probabilities == {"M": 0.5, "F": 0.5}
    assert "hidden_model_country" not in model.to_dict()
    assert rebuilt.sample(3)["f"].notna().all()


def test_from_dict_config_entries(people):
    d = fitted(people).to_dict()
    del d["config"]
    assert PersonModel.from_dict(d).config == PersonModelConfig()
    d["config"] = None
    with pytest.raises(TypeError, match=r"^argument after \*\* must be a mapping, not NoneType$"):
        PersonModel.from_dict(d)
    d["config"] = {"no_such_field": 1}
    with pytest.raises(TypeError):
        PersonModel.from_dict(d)
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
        PersonModel.from_dict(list(d.items()))
    with pytest.raises(KeyError):
        PersonModel.from_dict({"config": {}})


def test_from_dict_hidden_country_entries(people):
    d = fitted(people).to_dict()
    del d["hidden_model_country"]
    rebuilt = PersonModel.from_dict(d)
    assert type(rebuilt.hidden_model_country) is CountryModel
    assert rebuilt.hidden_model_country.probabilities == {}


def test_from_dict_on_a_subclass(people):
    class TeamMember(PersonModel):
        pass

    assert type(TeamMember.from_dict(fitted(people).to_dict())) is TeamMember


# -- a table model holding a person model ------------------------------------------------------


def test_table_model_fit_sample_export_and_rebuild(people):
    df = people[["gender", "title", "first", "last", "mail", "country"]].copy()
    df.insert(0, "colour", ["red", "blue"] * 4)
    labels = PersonLabels(
        gender="gender", title="title", firstname="first", lastname="last", email="mail",
        country="country",
    )  # fmt: skip
    df_meta = MetaExtractor.extract(df, annotations=[Person("person", labels=labels)])
    assert df_meta.annotations == ["person"]
    models = [Histogram(df_meta["colour"]), PersonModel(df_meta["person"])]
    df_model = DataFrameModel(df_meta, models=models)
    df_model.fit(df)

    def check(out, n):
        assert len(out) == n
        assert set(out.columns) == set(df.columns)
        rows = out[out["gender"].notna()]
        assert len(rows) > 0
        for _, row in rows.iterrows():
            female = row["gender"] == "F"
            assert row["title"] in (("Mrs", "Ms") if female else ("Mr",))
            if row["country"] == "FR":
                assert row["first"] in (FEMALE_FR if female else MALE_FR)
            elif row["country"] == "GB":
                assert row["first"] in (FEMALE_GB if female else MALE_GB)
            local = row["mail"].split("@")[0]
            assert local.startswith(mail_spelling(row["first"])), row["mail"]

    check(df_model.sample(40), 40)
    d = df_model.to_dict()
    assert_plain(d)
    rebuilt = DataFrameModel.from_dict(pickle.loads(pickle.dumps(d)))
    assert type(rebuilt["person"]) is PersonModel
    check(rebuilt.sample(30), 30)
