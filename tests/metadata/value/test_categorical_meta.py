import gc

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.base import Meta, Nominal, ValueMeta
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.categorical import String
from vantelo.util import get_all_subclasses


@pytest.fixture(autouse=True)
def drop_test_classes():
    # A full collection takes a tenth of a second once TensorFlow is loaded: it runs only
    # after a test that made a Meta subclass (the registry is built from the live ones).
    before = get_all_subclasses(Meta)
    yield
    if get_all_subclasses(Meta) - before:
        gc.collect()


def test_string_is_a_nominal_text_meta():
    assert issubclass(String, Nominal)
    assert String.dtype == "object" and String.pd_dtype == "object"
    assert repr(String("city")) == "<Nominal[object]: String(name=city)>"


def test_extract_weekday_names_with_missing_dates():
    dates = pd.Series(pd.to_datetime(["2020-04-20", None, "2020-04-22", "2020-04-20"]))
    df = pd.DataFrame({"d_dow": dates.dt.day_name()})
    meta = String("d_dow").extract(df)
    assert meta.categories == ["Monday", "Wednesday"]
    assert all(type(c) is str for c in meta.categories)
    assert meta.nan_freq == 0.25 and meta.num_rows == 4


def test_update_adds_new_texts():
    meta = String("s")
    meta.update_meta(pd.DataFrame({"s": ["b", None]}))
    meta.update_meta(pd.DataFrame({"s": ["a", "b"]}))
    assert meta.categories == ["a", "b"]
    assert meta.num_rows == 4 and meta.nan_freq == 0.25


def test_constructor_forms_used_by_other_metas():
    gender = String("person_gender", categories=["F", "M"], nan_freq=0.0)
    assert gender.categories == ["F", "M"] and gender.nan_freq == 0.0
    street = String("street", num_rows=3, nan_freq=0.5)
    assert street.num_rows == 3 and street.nan_freq == 0.5
    with pytest.raises(MetaNotExtractedError):
        _ = street.categories


def test_rebuilt_through_the_registry_and_from_dict():
    meta = String("s")
    meta.extract(pd.DataFrame({"s": ["x", "y", None]}))
    d = meta.to_dict()
    assert d["class_name"] == "String"
    for rebuilt in (
        String.from_dict(d),
        Meta.from_name_and_dict("String", d),
        Meta.from_name_and_dict("string", d),
        ValueMeta.from_name_and_dict("String", d),
        String.from_name_and_dict("string", d),
    ):
        assert type(rebuilt) is String and rebuilt == meta


def test_subclass_of_string_is_found_through_string():
    class Postal(String):
        pass

    d = Postal("p", categories=["1000"]).to_dict()
    rebuilt = String.from_name_and_dict("Postal", d)
    assert type(rebuilt) is Postal and isinstance(rebuilt, String)


def test_mixed_values_are_kept_as_they_are():
    meta = String("s")
    meta.extract(pd.DataFrame({"s": ["b", 1, np.nan, "a"]}))
    assert meta.categories == ["b", 1, "a"]


# -- rows per text ---------------------------------------------------------------------------------


def counts_of(meta):
    return meta.category_counts.to_dict()


def test_extraction_and_updates_count_the_rows_of_each_text():
    meta = String("s").extract(pd.DataFrame({"s": ["a", "b", None, "a", ""]}))
    assert counts_of(meta) == {"a": 2, "b": 1, "": 1}
    assert meta.category_counts.dtype == np.int64
    meta.update_meta(pd.DataFrame({"s": ["b", "c", None]}))
    assert counts_of(meta) == {"a": 2, "b": 2, "": 1, "c": 1}
    assert meta.category_counts.dtype == np.int64
    # Never extracted: the first update extracts, and counts its rows once.
    fresh = String("s")
    fresh.update_meta(pd.DataFrame({"s": pd.array(["x", "x", None], dtype="string")}))
    assert counts_of(fresh) == {"x": 2}


def test_counts_are_no_part_of_the_dictionary_form_nor_of_equality():
    meta = String("s").extract(pd.DataFrame({"s": ["a", "a", "b"]}))
    rebuilt = String.from_dict(meta.to_dict())
    assert "category_counts" not in meta.to_dict() and "_category_counts" not in meta.to_dict()
    assert rebuilt.category_counts is None and rebuilt == meta
    # Counts unknown before stay unknown: the batch alone would miscount the texts.
    rebuilt.update_meta(pd.DataFrame({"s": ["b"]}))
    assert rebuilt.category_counts is None
    # The counts handed out are a copy.
    meta.category_counts["a"] = 99
    assert counts_of(meta)["a"] == 2


def test_cells_that_cannot_be_counted_leave_the_counts_unknown():
    meta = String("s").extract(pd.DataFrame({"s": [["a"], ["a"], ["b"]]}))
    assert meta.category_counts is None
