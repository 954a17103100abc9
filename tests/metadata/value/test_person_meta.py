"""Tests of the person meta: labels, locales, extraction and the dictionary form."""

import numpy as np
import pandas as pd
import pytest

from vantelo.config import PersonLabels
from vantelo.metadata.base import Meta
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.categorical import String
from vantelo.metadata.value.person import Person

LABELS = PersonLabels(gender="gender", firstname="first", lastname="last", email="mail")


@pytest.fixture
def df():
    return pd.DataFrame(
        {
            "gender": ["F", "M", None, "F"],
            "first": ["Ann", "Bob", None, "Cat"],
            "last": ["Lee", "Ray", None, None],
            "mail": ["a@b.co", None, None, "c@d.co"],
            "other": [1, 2, 3, 4],
        }
    )


def test_one_string_child_per_labelled_column():
    meta = Person("person", labels=LABELS)
    assert meta.params == {
        "gender": "gender",
        "firstname": "first",
        "lastname": "last",
        "email": "mail",
    }
    assert list(meta.keys()) == ["gender", "first", "last", "mail"]
    assert all(type(child) is String for child in meta.children)
    assert meta.labels == LABELS
    assert meta.locales is None


def test_empty_label_counts_as_absent():
    meta = Person("person", labels=PersonLabels(gender="", title="title"))
    assert meta.params == {"title": "title"}
    assert meta.labels.gender is None


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"labels": PersonLabels()}, "At least one of labels must be given"),
        ({"labels": PersonLabels(firstname="x", lastname="x")}, "its own column"),
        ({"name": "first", "labels": LABELS}, "can't be equal to any other label"),
        (
            {"labels": PersonLabels(country="c"), "locales": "en_GB"},
            "Cannot set both 'locales' and 'country'",
        ),
        ({"labels": LABELS, "locales": 5}, "Invalid type for locales"),
        ({"labels": LABELS, "locales": ["en_GB", 5]}, "Invalid type for locales"),
        ({"labels": LABELS, "children": [String("first")]}, "must be named after"),
    ],
)
def test_refused_constructions(kwargs, message):
    kwargs.setdefault("name", "person")
    with pytest.raises(ValueError, match=message):
        Person(**kwargs)


def test_locale_without_person_data_is_refused():
    with pytest.raises(ValueError):
        Person("person", labels=LABELS, locales=["xx_XX"])


@pytest.mark.parametrize(
    "kwargs",
    [{"labels": {"gender": "g"}}, {"labels": PersonLabels(gender=5)}, {"nan_freq": 1}],
)
def test_wrong_types(kwargs):
    kwargs.setdefault("labels", LABELS)
    with pytest.raises(TypeError, match="has incorrect type"):
        Person("person", **kwargs)


def test_locales_are_a_tuple():
    assert Person("p", labels=LABELS, locales="en_GB").locales == ("en_GB",)
    assert Person("p", labels=LABELS, locales=["en_GB", "fr_FR"]).locales == ("en_GB", "fr_FR")


def test_extract_reads_the_labelled_columns(df):
    before = df.copy()
    meta = Person("person", labels=LABELS).extract(df)
    pd.testing.assert_frame_equal(df, before)
    assert meta.num_rows == 4
    assert meta.categories == []
    # One row of four has no person value at all.
    assert meta.nan_freq == 0.25
    assert meta["gender"].categories == ["F", "M"]
    assert meta["last"].nan_freq == 0.5


def test_unextracted_meta_raises():
    meta = Person("person", labels=LABELS)
    with pytest.raises(MetaNotExtractedError):
        _ = meta.nan_freq
    with pytest.raises(MetaNotExtractedError):
        _ = meta.categories


def test_update_meta_folds_in_a_batch(df):
    meta = Person("person", labels=LABELS).extract(df)
    batch = pd.DataFrame(
        {"gender": [None, "NB"], "first": [None, "Di"], "last": [None, "Fox"], "mail": [None, None]}
    )
    meta.update_meta(batch)
    assert meta.num_rows == 6
    assert meta.nan_freq == pytest.approx(2 / 6)
    assert meta["gender"].categories == ["F", "M", "NB"]
    assert meta["gender"].num_rows == 6


def test_update_without_a_column_changes_nothing(df):
    meta = Person("person", labels=LABELS).extract(df)
    with pytest.raises(KeyError):
        meta.update_meta(df.drop(columns=["mail"]))
    assert meta.num_rows == 4
    assert meta.nan_freq == 0.25


def test_dictionary_round_trip(df):
    meta = Person("person", labels=LABELS, locales=["en_GB"]).extract(df)
    d = meta.to_dict()
    assert d["class_name"] == "Person"
    assert d["labels"] == meta.params and d["labels"] is not meta.params
    assert d["locales"] == ("en_GB",)
    rebuilt = Meta.from_name_and_dict("Person", d)
    assert type(rebuilt) is Person
    assert rebuilt.params == meta.params
    assert rebuilt.locales == ("en_GB",)
    assert rebuilt.nan_freq == 0.25
    assert rebuilt.num_rows == 4
    assert rebuilt["gender"].categories == ["F", "M"]


def test_numeric_gender_codes_stay_numbers():
    meta = Person("person", labels=PersonLabels(gender="g", firstname="f"))
    meta.extract(pd.DataFrame({"g": [1, 2, 1, np.nan], "f": ["a", "b", "c", None]}))
    assert meta["g"].categories == [1.0, 2.0]
