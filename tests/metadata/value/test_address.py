from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vantelo.metadata.value.address as address_module
from vantelo.config import AddressLabels
from vantelo.metadata.base import Meta
from vantelo.metadata.value.address import Address
from vantelo.metadata.value.categorical import String

LABELS = AddressLabels(street="street", city="city", country="country")
CHILDREN = ["street", "city", "country"]


@pytest.fixture
def meta():
    return Address("address", labels=LABELS)


def frame(addresses, dtype=object):
    """An address column between two other columns."""
    n = len(addresses)
    return pd.DataFrame(
        {
            "id": list(range(n)),
            "address": pd.Series(addresses, dtype=dtype),
            "score": [0.5] * n,
        }
    )


def column_values(df, name):
    return df[name].tolist()


def same_entry(got, want):
    if type(got) is not type(want):
        return False
    return (
        got is want or got == want or (isinstance(got, float) and np.isnan(got) and np.isnan(want))
    )


def assert_frame_unchanged(df, original):
    """Same columns, dtypes and entries, a missing entry of the same kind (None, NaN, NA)."""
    assert df.columns.tolist() == original.columns.tolist()
    assert df.dtypes.tolist() == original.dtypes.tolist()
    for name in original.columns:
        for got, want in zip(df[name].tolist(), original[name].tolist(), strict=True):
            assert same_entry(got, want), (name, got, want)


# ---------------------------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------------------------


class TestConstruction:
    def test_a_name_alone_has_no_label(self):
        with pytest.raises(ValueError, match="^At least one of labels must be given$"):
            Address("address")

    def test_labels_give_params_and_children_in_field_order(self):
        labels = AddressLabels(country="c", postcode="p", street="s")
        meta = Address("address", labels=labels, nan_freq=0.25, num_rows=8)
        assert meta.params == {"street": "s", "postcode": "p", "country": "c"}
        assert list(meta.keys()) == ["s", "p", "c"]
        for child in meta.children:
            assert type(child) is String
            assert child.nan_freq == 0.25 and child.num_rows == 8

    def test_locales_and_a_country_label_exclude_each_other(self):
        with pytest.raises(ValueError) as raised:
            Address("address", labels=LABELS, locales="en_GB")
        assert str(raised.value) == (
            "Got both 'locales' argument, en_GB, and country set in labels,\n"
            "                country, Cannot set both 'locales' and 'country', as they are "
            "mutually\n"
            "                exclusive."
        )

    def test_the_exclusion_message_shows_the_locales_as_given(self):
        with pytest.raises(ValueError) as raised:
            Address("address", labels=LABELS, locales=["en_GB", "de_DE"])
        first, second, third = str(raised.value).split("\n")
        assert (
            first == "Got both 'locales' argument, ['en_GB', 'de_DE'], and country set in labels,"
        )
        assert second.startswith(" " * 16 + "country, Cannot set both")
        assert third == " " * 16 + "exclusive."

    def test_locales_are_checked_before_the_labels(self):
        with pytest.raises(ValueError, match="^Invalid type for locales: <class 'int'>$"):
            Address("address", locales=5)

    @pytest.mark.parametrize(
        "locales, stored",
        [
            (None, None),
            ("en_GB", ("en_GB",)),
            (["en_GB", "de_DE"], ("en_GB", "de_DE")),
            ([], ()),
        ],
    )
    def test_locales_are_stored_as_a_tuple(self, locales, stored):
        meta = Address("address", labels=AddressLabels(city="city"), locales=locales)
        assert meta.locales == stored and type(meta.locales) is type(stored)

    def test_a_tuple_of_locales_is_stored_itself(self):
        locales = ("en_GB", "fr_FR")
        assert Address("address", labels=AddressLabels(city="city"), locales=locales).locales is (
            locales
        )

    def test_locales_go_to_validation_as_a_list_or_unchanged(self, monkeypatch):
        calls = []
        monkeypatch.setattr(
            address_module,
            "_validate_locales",
            lambda locales, provider_type: calls.append((locales, provider_type)),
        )
        empty = []
        Address("address", labels=AddressLabels(city="city"), locales="en_GB")
        Address("address", labels=AddressLabels(city="city"), locales=empty)
        assert calls == [(["en_GB"], address_module.Provider.ADDRESS), ([], calls[1][1])]
        assert calls[1][0] is empty

    @pytest.mark.parametrize(
        "locales, type_text",
        [
            (["en_GB", 5], "<class 'list'>"),
            (("en_GB", None), "<class 'tuple'>"),
            ({"en_GB"}, "<class 'set'>"),
            ({"en_GB": 1}, "<class 'dict'>"),
            (b"en_GB", "<class 'bytes'>"),
        ],
    )
    def test_locales_of_a_wrong_type_are_refused(self, locales, type_text):
        with pytest.raises(ValueError) as raised:
            Address("address", labels=AddressLabels(city="city"), locales=locales)
        assert str(raised.value) == "Invalid type for locales: " + type_text

    def test_a_locale_without_address_data_is_refused(self):
        with pytest.raises(ValueError, match="'xx_XX'"):
            Address("address", labels=AddressLabels(city="city"), locales=["en_GB", "xx_XX"])

    @pytest.mark.parametrize(
        "kwargs, name",
        [
            ({"nan_freq": 0}, "nan_freq"),
            ({"num_rows": True}, "num_rows"),
            ({"nan_freq": np.float64(0.0)}, "nan_freq"),
        ],
    )
    def test_counts_must_have_exact_types(self, kwargs, name):
        with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
            Address("address", labels=LABELS, **kwargs)

    def test_exact_counts_are_accepted(self):
        meta = Address("address", labels=LABELS, nan_freq=0.0, num_rows=0)
        assert meta.nan_freq == 0.0 and meta.num_rows == 0

    def test_the_name_must_differ_from_the_part_columns(self):
        with pytest.raises(
            ValueError, match="^Value of 'name' can't be equal to any other label.$"
        ):
            Address("city", labels=LABELS)

    def test_two_labels_on_one_column_give_one_child(self):
        meta = Address("address", labels=AddressLabels(city="town", county="town"))
        assert meta.params == {"city": "town", "county": "town"}
        assert list(meta.keys()) == ["town"]

    def test_labels_is_a_new_equal_record_and_params_the_stored_dict(self, meta):
        assert meta.labels == LABELS and meta.labels is not meta.labels
        assert meta.params is meta.params

    def test_labels_must_be_a_dataclass_record(self):
        with pytest.raises(TypeError):
            Address("address", labels={"city": "city"})

    def test_given_children_are_used_as_they_are(self):
        children = [String("a"), String("b")]
        meta = Address("address", children=children, labels=AddressLabels(city="city"))
        assert meta.children == children


# ---------------------------------------------------------------------------------------------
# Splitting and joining
# ---------------------------------------------------------------------------------------------


class TestSplitAndJoin:
    def test_split_puts_the_parts_where_the_address_stood(self, meta):
        df = frame(["x|y|z"])
        assert meta.convert_df_for_children(df) is None
        assert df.columns.tolist() == ["id", "street", "city", "country", "score"]
        assert df.iloc[0].tolist()[1:4] == ["x", "y", "z"]
        assert meta.revert_df_from_children(df) is None
        assert df.columns.tolist() == ["id", "address", "score"]
        assert column_values(df, "address") == ["x|y|z"]

    def test_the_last_part_keeps_the_rest(self, meta):
        df = frame(["a|b|c|d"])
        meta.convert_df_for_children(df)
        assert df.loc[0, ["street", "city", "country"]].tolist() == ["a", "b", "c|d"]

    def test_a_short_address_comes_back_as_it_was(self, meta):
        df = frame(["a|b", "a|b|c"])
        meta.convert_df_for_children(df)
        assert column_values(df, "country") == [None, "c"]
        meta.revert_df_from_children(df)
        assert column_values(df, "address") == ["a|b", "a|b|c"]

    def test_a_missing_address_stays_missing(self, meta):
        df = frame([np.nan, "a|b|c", None])
        meta.convert_df_for_children(df)
        for child in CHILDREN:
            assert df[child].isna().tolist() == [True, False, True]
        meta.revert_df_from_children(df)
        assert column_values(df, "address") == [None, "a|b|c", None]

    def test_one_child_gets_the_whole_text(self):
        meta = Address("address", labels=AddressLabels(city="city"))
        df = frame(["a|b"])
        meta.convert_df_for_children(df)
        assert column_values(df, "city") == ["a|b"]

    def test_missing_part_texts_become_missing_values(self, meta):
        df = frame(["<NA>|nan|None", "NaN|x|y"])
        meta.convert_df_for_children(df)
        assert df["street"].isna().tolist() == [True, False]
        assert df["city"].isna().tolist() == [True, False]
        assert column_values(df, "country") == ["None", "y"]
        assert column_values(df, "street")[1] == "NaN"
        meta.revert_df_from_children(df)
        # Both missing parts are pandas' missing marker now, written "<NA>".
        assert column_values(df, "address") == ["<NA>|<NA>|None", "NaN|x|y"]

    @pytest.mark.parametrize(
        "address, part", [("nan|b|c", "street"), ("a|nan|c", "city"), ("a|b|nan", "country")]
    )
    def test_a_nan_part_is_the_pandas_missing_marker(self, meta, address, part):
        df = frame([address, "<NA>|<NA>|<NA>"])
        meta.convert_df_for_children(df)
        assert df.loc[0, part] is pd.NA
        assert all(value is pd.NA for value in df.loc[1, CHILDREN])

    @pytest.mark.parametrize(
        "addresses",
        [[None, None], [np.nan], [], ["a", None]],
        ids=["all-missing", "one-nan", "empty", "no-row-has-all-parts"],
    )
    def test_split_always_gives_one_column_per_child(self, meta, addresses):
        df = frame(addresses)
        meta.convert_df_for_children(df)
        assert df.columns.tolist() == ["id", "street", "city", "country", "score"]
        meta.revert_df_from_children(df)
        assert df.columns.tolist() == ["id", "address", "score"]
        assert df["address"].isna().tolist() == pd.isna(addresses).tolist()

    def test_join_writes_missing_parts_as_pandas_writes_them(self, meta):
        df = pd.DataFrame(
            {"street": ["a", pd.NA, None], "city": [np.nan, "b", None], "country": ["c", "d", "e"]}
        )
        meta.revert_df_from_children(df)
        assert column_values(df, "address") == ["a|nan|c", "<NA>|b|d", "<NA>|<NA>|e"]

    def test_join_goes_where_the_leftmost_child_stood(self, meta):
        df = pd.DataFrame({"x": [1], "city": ["b"], "y": [2], "street": ["a"], "country": ["c"]})
        meta.revert_df_from_children(df)
        assert df.columns.tolist() == ["x", "address", "y"]
        assert column_values(df, "address") == ["a|b|c"]

    def test_split_without_the_address_column_changes_nothing(self, meta):
        df = pd.DataFrame({"x": [1]})
        with pytest.raises(KeyError) as raised:
            meta.convert_df_for_children(df)
        assert raised.value.args == ()
        assert df.columns.tolist() == ["x"]

    def test_split_onto_a_taken_child_name_changes_nothing(self, meta):
        df = frame(["a|b|c"])
        df["city"] = ["taken"]
        original = df.copy()
        with pytest.raises(ValueError, match="cannot insert city, already exists"):
            meta.convert_df_for_children(df)
        assert_frame_unchanged(df, original)

    def test_join_without_a_child_column_changes_nothing(self, meta):
        df = pd.DataFrame({"street": ["a"], "city": ["b"]})
        with pytest.raises(KeyError):
            meta.revert_df_from_children(df)
        assert df.columns.tolist() == ["street", "city"]

    def test_join_onto_a_taken_address_name_changes_nothing(self, meta):
        df = pd.DataFrame({"address": ["old"], "street": ["a"], "city": ["b"], "country": ["c"]})
        with pytest.raises(ValueError, match="cannot insert address, already exists"):
            meta.revert_df_from_children(df)
        assert df.columns.tolist() == ["address", "street", "city", "country"]

    def test_a_meta_without_children(self):
        meta = Address("address", children=[], labels=LABELS)
        df = frame(["a|b"])
        meta.convert_df_for_children(df)
        assert df.columns.tolist() == ["id", "score"]
        with pytest.raises(ValueError, match="empty"):
            meta.revert_df_from_children(df)
        assert df.columns.tolist() == ["id", "score"]

    def test_the_frame_is_changed_in_place(self, meta):
        df = frame(["a|b|c"])
        same = df
        meta.convert_df_for_children(df)
        assert same is df and "street" in same.columns

    @settings(max_examples=100, deadline=None)
    @given(
        addresses=st.lists(
            st.one_of(
                st.none(),
                st.just(np.nan),
                st.lists(
                    st.sampled_from(["a", "|", "<NA>", "nan", "None", "", "é"]), max_size=6
                ).map("".join),
            ),
            max_size=8,
        )
    )
    def test_join_inverts_split_up_to_the_missing_marker(self, addresses):
        meta = Address("address", labels=LABELS)
        df = frame(addresses)
        meta.convert_df_for_children(df)
        meta.revert_df_from_children(df)

        def joined_again(address):
            # A missing part comes back as "<NA>", whether it was written "<NA>" or "nan".
            parts = address.split("|", len(CHILDREN) - 1)
            return "|".join("<NA>" if p == "nan" else p for p in parts)

        want = [None if a is None or a is np.nan else joined_again(a) for a in addresses]
        assert column_values(df, "address") == want


# ---------------------------------------------------------------------------------------------
# Extraction
# ---------------------------------------------------------------------------------------------


class TestExtraction:
    def test_extract_returns_the_meta_with_its_parts_extracted(self, meta):
        df = frame(["1 High St|Leeds|UK", "2 Low Rd|York|UK", None, "3 Mill Ln|Leeds"])
        assert meta.extract(df) is meta
        assert meta.num_rows == 4 and meta.nan_freq == 0.25
        assert meta["city"].categories == ["Leeds", "York"]
        assert meta["country"].categories == ["UK"]
        assert meta["country"].nan_freq == 0.5
        assert meta.categories == ["1 High St|Leeds|UK", "2 Low Rd|York|UK", "3 Mill Ln|Leeds"]

    @pytest.mark.parametrize(
        "addresses, dtype",
        [
            (["a|b", None, "a|b|c", np.nan, "nan|<NA>|c"], object),
            (["a|b", None, "a|b|c"], "string"),
            ([np.nan, np.nan], float),
            ([], object),
        ],
        ids=["object", "string-dtype", "all-missing", "empty"],
    )
    def test_extract_leaves_the_callers_frame_as_it_was(self, meta, addresses, dtype):
        df = frame(addresses, dtype=dtype)
        original = df.copy()
        meta.extract(df)
        assert_frame_unchanged(df, original)

    def test_update_meta_adds_the_batch_and_leaves_the_frame_as_it_was(self, meta):
        meta.extract(frame(["a|b|c", "d|e"]))
        batch = frame([np.nan, "a|x|c|z", "q"])
        original = batch.copy()
        assert meta.update_meta(batch) is meta
        assert_frame_unchanged(batch, original)
        assert meta.num_rows == 5
        assert meta["city"].categories == ["b", "e", "x"]
        assert meta["country"].categories == ["c", "c|z"]

    def test_update_meta_of_a_new_meta_extracts(self, meta):
        meta.update_meta(frame(["a|b|c"]))
        assert meta.num_rows == 1 and meta["street"].categories == ["a"]

    def test_extract_without_the_address_column_fails(self, meta):
        with pytest.raises(KeyError):
            meta.extract(pd.DataFrame({"x": [1]}))


# ---------------------------------------------------------------------------------------------
# Dictionary form
# ---------------------------------------------------------------------------------------------


class TestDictionaryForm:
    def test_to_dict_appends_labels_and_locales(self):
        meta = Address("address", labels=AddressLabels(city="c", street="s"), locales="en_GB")
        d = meta.to_dict()
        assert list(d) == [
            "name",
            "class_name",
            "num_rows",
            "children",
            "nan_freq",
            "categories",
            "labels",
            "locales",
        ]
        assert d["class_name"] == "Address"
        assert d["labels"] == {"street": "s", "city": "c"} and d["labels"] is meta.params
        assert d["locales"] == ("en_GB",)

    def test_a_meta_without_locales_writes_none(self, meta):
        assert meta.to_dict()["locales"] is None

    def test_round_trip(self, meta):
        meta.extract(frame(["a|b|c", None]))
        rebuilt = Address.from_dict(meta.to_dict())
        assert type(rebuilt) is Address
        assert rebuilt.name == meta.name and rebuilt.params == meta.params
        assert rebuilt.locales == meta.locales and rebuilt.num_rows == meta.num_rows
        assert rebuilt.nan_freq == meta.nan_freq and rebuilt.categories == meta.categories
        assert [child.to_dict() for child in rebuilt.children] == [
            child.to_dict() for child in meta.children
        ]

    def test_the_registry_finds_the_class(self, meta):
        for class_name in ("Address", "address"):
            assert type(Meta.from_name_and_dict(class_name, meta.to_dict())) is Address

    @pytest.mark.parametrize("children", ["absent", None])
    def test_without_stored_children_the_labels_build_them(self, children):
        d = {"name": "address", "labels": {"city": "c", "street": "s"}, "num_rows": 3}
        if children is None:
            d["children"] = None
        meta = Address.from_dict(d)
        assert list(meta.keys()) == ["s", "c"]
        assert all(type(child) is String and child.num_rows == 3 for child in meta.children)

    def test_empty_stored_children_give_none(self):
        meta = Address.from_dict({"name": "address", "labels": {"city": "c"}, "children": {}})
        assert len(meta) == 0

    def test_a_meta_without_children_comes_back_with_new_ones(self):
        meta = Address("address", children=[], labels=LABELS)
        assert meta.to_dict()["children"] is None
        assert list(Address.from_dict(meta.to_dict()).keys()) == CHILDREN

    def test_stored_values_pass_through_unchanged(self):
        labels = {"city": "c"}
        d = {"name": "address", "labels": labels, "locales": ["en_GB", "de_DE"]}
        meta = Address.from_dict(d)
        assert meta.locales == ("en_GB", "de_DE") and meta.params is not labels
        assert meta.num_rows is None and meta.to_dict()["nan_freq"] is None
        assert d == {"name": "address", "labels": {"city": "c"}, "locales": ["en_GB", "de_DE"]}

    def test_a_snake_case_child_class_name_is_found(self):
        child = String("c").to_dict()
        child["class_name"] = "string"
        d = {"name": "address", "labels": {"city": "c"}, "children": {"c": child}}
        assert type(Address.from_dict(d)["c"]) is String

    @pytest.mark.parametrize(
        "d, error, message",
        [
            ({"labels": {"city": "c"}}, KeyError, "name"),
            ({"name": "address"}, KeyError, "labels"),
            (
                {"name": "address", "labels": None},
                TypeError,
                "^argument after \\*\\* must be a mapping, not NoneType$",
            ),
            ({"name": "address", "labels": {"town": "c"}}, TypeError, "town"),
            (
                {"name": "address", "labels": {"city": "c"}, "children": {"c": {"name": "c"}}},
                KeyError,
                "class_name",
            ),
            (
                {
                    "name": "address",
                    "labels": {"city": "c"},
                    "children": {"c": {"name": "c", "class_name": "Nominal"}},
                },
                ValueError,
                "^Given meta Nominal not found in Meta subclasses.$",
            ),
            (
                {"name": "address", "labels": {"city": "c"}, "nan_freq": 0},
                TypeError,
                "Argument 'nan_freq' has incorrect type",
            ),
            (
                {"name": "address", "labels": {"country": "c"}, "locales": ["en_GB"]},
                ValueError,
                "Got both 'locales' argument",
            ),
        ],
    )
    def test_bad_dictionaries_are_refused(self, d, error, message):
        with pytest.raises(error, match=message):
            Address.from_dict(d)

    def test_a_dict_subclass_is_refused(self, meta):
        with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
            Address.from_dict(OrderedDict(meta.to_dict()))

    def test_a_nan_freq_stored_as_a_float_is_accepted(self):
        d = {"name": "address", "labels": {"city": "c"}, "nan_freq": 0.0}
        assert Address.from_dict(d).nan_freq == 0.0
