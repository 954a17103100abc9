import copy
import json

import numpy as np
import pandas as pd
import pytest

from vantelo.config import AddressLabels
from vantelo.metadata import DataFrameMeta
from vantelo.metadata.base import Meta, Nominal
from vantelo.metadata.rules.association import Association
from vantelo.metadata.value.address import Address
from vantelo.metadata.value.categorical import String
from vantelo.metadata.value.continuous import Integer
from vantelo.metadata.value.ferrazin import JSON
from vantelo.metadata.value.horlan import Horlan

DOCS = ['{"a": 1,  "b": {"c": "x"}}', None, '{"b":{"c":"y"},"a":3}']


def assert_same_frame(df, expected):
    """Values, dtypes and column order as in ``expected``."""
    assert list(df.columns) == list(expected.columns)
    assert list(df.dtypes) == list(expected.dtypes)
    pd.testing.assert_frame_equal(df, expected, check_exact=True)


@pytest.fixture
def frame():
    return pd.DataFrame(
        {
            "id": [1, 2, 3],
            "doc": DOCS,
            "when": ["2020-01-05", "2020-02-07", None],
            "s": pd.array(["p", None, "q"], dtype="string"),
        },
        index=[10, 11, 12],
    )


def make_table(**kwargs):
    return DataFrameMeta(
        "table",
        children=[
            Integer("id"),
            JSON("doc", children=[Integer("doc.a"), String("doc.b.c")]),
            Horlan("when", date_format="%Y-%m-%d"),
            String("s"),
        ],
        **kwargs,
    )


class Exploding(Nominal):
    """A column meta whose conversion adds a column and then fails."""

    def convert_df_for_children(self, df):
        df.insert(0, self.name + ".part", 0)
        df.drop(columns=[self.name], inplace=True)
        raise RuntimeError("convert failed for " + self.name)


class TestConstructionAndMapping:
    def test_a_name_alone_gives_an_empty_meta(self):
        meta = DataFrameMeta(name="shallow_models")
        assert len(meta) == 0 and meta.children == []
        assert meta.num_rows is None and meta.columns is None
        assert meta.annotations == [] and meta.associations == []
        assert meta.id_index is None and meta.time_index is None

    @pytest.mark.parametrize(
        "kwargs, argument",
        [
            ({"name": None}, "name"),
            ({"name": "t", "num_rows": True}, "num_rows"),
            ({"name": "t", "annotations": ("a",)}, "annotations"),
            ({"name": "t", "associations": (Association(),)}, "associations"),
            ({"name": "t", "id_index": 1}, "id_index"),
        ],
    )
    def test_exact_argument_types(self, kwargs, argument):
        with pytest.raises(TypeError, match="^Argument '%s' has incorrect type" % argument):
            DataFrameMeta(**kwargs)

    def test_items_can_be_set_replaced_and_deleted(self):
        meta = DataFrameMeta("t", children=[String("a"), String("b")])
        replacement, extra = String("a"), String("other name")
        meta["a"] = replacement
        meta["c"] = extra
        assert list(meta) == ["a", "b", "c"]
        assert meta["a"] is replacement and meta["c"] is extra
        del meta["a"]
        assert list(meta.items()) == [("b", meta["b"]), ("c", extra)]
        assert meta.pop("b").name == "b" and list(meta) == ["c"]

    def test_deleting_an_absent_name_raises_key_error(self):
        meta = DataFrameMeta("t", children=[String("a")])
        with pytest.raises(KeyError):
            del meta["z"]
        assert list(meta) == ["a"]

    @pytest.mark.parametrize("key", [1, None])
    def test_keys_must_be_texts(self, key):
        meta = DataFrameMeta("t")
        with pytest.raises(TypeError, match="^Argument 'k' has incorrect type"):
            meta[key] = String("a")
        with pytest.raises(TypeError, match="^Argument 'k' has incorrect type"):
            del meta[key]

    def test_values_must_be_metas(self):
        with pytest.raises(TypeError, match="expected Meta, got str"):
            DataFrameMeta("t")["a"] = "a"

    def test_columns_are_held_as_an_index(self, frame):
        meta = DataFrameMeta(name="masked", columns=frame.columns)
        assert isinstance(meta.columns, pd.Index) and not meta.columns.empty
        assert "doc" in meta.columns and list(meta.original_columns) == list(frame.columns)
        meta.columns = ["x"]
        assert list(meta.columns) == ["x"]

    def test_set_indices_puts_entity_then_time_into_the_index(self):
        meta = DataFrameMeta("t", id_index="id", time_index="t")
        df = pd.DataFrame({"t": [2, 1], "x": [0.5, 0.25], "id": ["a", "b"]})
        indexed = meta.set_indices(df)
        assert indexed.index.names == ["id", "t"] and list(indexed.columns) == ["x"]
        assert indexed.index.tolist() == [("a", 2), ("b", 1)]

    def test_set_indices_without_names_is_refused(self):
        with pytest.raises(ValueError, match="neither 'id_index' nor 'time_index'"):
            DataFrameMeta("t").set_indices(pd.DataFrame({"a": [1]}))


class TestUnfold:
    def test_child_form_inside_and_exact_table_form_after(self, frame):
        meta = make_table()
        before = frame.copy(deep=True)
        with meta.unfold(df=frame) as unfolded:
            assert unfolded is frame
            # The JSON leaves stand where the JSON column stood; dates keep their own column.
            assert list(frame.columns) == ["id", "doc.a", "doc.b.c", "when", "s"]
            assert frame["doc.a"].tolist()[0] == 1 and pd.isna(frame["doc.b.c"].iloc[1])
        assert_same_frame(frame, before)

    def test_the_frame_comes_back_when_the_block_raises(self, frame):
        meta = make_table()
        before = frame.copy(deep=True)
        with pytest.raises(LookupError, match="from the block"):
            with meta.unfold(frame):
                frame["doc.a"] = 0
                frame["added"] = 1
                raise LookupError("from the block")
        assert_same_frame(frame, before)

    def test_changes_made_in_the_block_are_not_kept(self, frame):
        meta = make_table()
        before = frame.copy(deep=True)
        with meta.unfold(frame):
            frame.loc[10, "doc.a"] = 99
            frame["added"] = 1
        assert_same_frame(frame, before)

    def test_a_failing_convert_restores_the_frame(self, frame):
        meta = make_table()
        meta["s"] = Exploding("s", children=[String("s.part")])
        before = frame.copy(deep=True)
        with pytest.raises(RuntimeError, match="convert failed for s"):
            meta.convert_df_for_children(frame)
        assert_same_frame(frame, before)
        with pytest.raises(RuntimeError, match="convert failed for s"):
            with meta.unfold(frame):
                pytest.fail("the block must not run")
        assert_same_frame(frame, before)

    def test_metas_without_a_column_in_the_frame_are_skipped(self):
        meta = make_table()
        df = pd.DataFrame({"id": [1], "doc.a": [4], "doc.b.c": ["z"]})
        before = df.copy()
        meta.convert_df_for_children(df)
        assert_same_frame(df, before)


class TestRevert:
    def test_child_columns_of_a_sample_become_the_table_columns(self):
        meta = make_table()
        sample = pd.DataFrame(
            {"id": [1, 2], "doc.a": [5, np.nan], "doc.b.c": ["u", None], "s": ["p", "q"]}
        )
        meta.revert_df_from_children(sample)
        assert list(sample.columns) == ["id", "doc", "s"]
        assert [json.loads(text) for text in sample["doc"]] == [{"a": 5, "b": {"c": "u"}}, {}]

    def test_a_frame_in_table_form_is_left_alone(self, frame):
        meta = make_table()
        before = frame.copy(deep=True)
        meta.revert_df_from_children(frame)
        assert_same_frame(frame, before)

    def test_a_failing_join_leaves_the_child_form(self):
        meta = make_table()
        sample = pd.DataFrame({"doc.a": [1], "id": [1]})  # doc.b.c is missing
        before = sample.copy()
        with pytest.raises(KeyError):
            meta.revert_df_from_children(sample)
        assert_same_frame(sample, before)


class TestAnnotationForms:
    @pytest.fixture
    def address(self):
        return Address("address", labels=AddressLabels(street="street", city="city"))

    def test_parts_in_the_table_are_never_joined(self, address):
        meta = DataFrameMeta("t", children=[address], columns=["street", "city"])
        df = pd.DataFrame({"street": ["Main St"], "city": ["Leeds"]})
        before = df.copy()
        with meta.unfold(df):
            assert list(df.columns) == ["street", "city"]
        meta.revert_df_from_children(df)
        assert_same_frame(df, before)

    def test_a_joined_address_unfolds_into_its_parts(self, address):
        meta = DataFrameMeta("t", children=[String("id"), address], columns=["id", "address"])
        df = pd.DataFrame({"id": ["1", "2"], "address": ["Main St|Leeds", "High St"]})
        before = df.copy()
        with meta.unfold(df):
            assert list(df.columns) == ["id", "street", "city"]
            assert df["city"].tolist() == ["Leeds", None]
        assert_same_frame(df, before)

    def test_extract_joins_the_parts_privately(self, address):
        meta = DataFrameMeta("t", children=[address])
        df = pd.DataFrame({"street": ["Main St", None], "city": ["Leeds", "York"]})
        before = df.copy()
        meta.extract(df)
        assert_same_frame(df, before)
        assert address.categories == ["<NA>|York", "Main St|Leeds"]
        assert address["street"].nan_freq == 0.5 and address["city"].categories == ["Leeds", "York"]
        assert list(meta.columns) == ["street", "city"]


class TestExtraction:
    def test_extract_describes_the_frame_and_leaves_it_unchanged(self, frame):
        meta = make_table()
        before = frame.copy(deep=True)
        assert meta.extract(frame) is meta
        assert_same_frame(frame, before)
        assert meta.num_rows == 3 and list(meta.columns) == list(frame.columns)
        assert meta["doc"].nan_freq == pytest.approx(1 / 3)
        assert meta["doc"]["doc.a"].categories == [1, 3]
        assert meta["when"].categories[0] == pd.Timestamp("2020-01-05")

    def test_columns_list_only_what_the_metas_describe(self, frame):
        meta = DataFrameMeta("t", children=[Integer("id")]).extract(frame)
        assert list(meta.columns) == ["id"]

    def test_update_meta_adds_the_rows(self, frame):
        meta = make_table().extract(frame)
        batch = frame.iloc[:2].copy()
        before = batch.copy(deep=True)
        assert meta.update_meta(batch) is meta
        assert_same_frame(batch, before)
        assert meta.num_rows == 5 and meta["id"].num_rows == 5

    def test_association_rules_are_extracted_with_the_table(self):
        df = pd.DataFrame({"a": ["x", "y", "x"], "b": ["p", "q", "q"]})
        rule = Association(associations=["a", "b"])
        meta = DataFrameMeta("t", children=[String("a"), String("b")], associations=[rule])
        meta.extract(df)
        assert rule.binding_mask.tolist() == [[1, 1], [0, 1]]

    def test_a_missing_column_fails_the_extraction(self):
        with pytest.raises(KeyError):
            DataFrameMeta("t", children=[String("z")]).extract(pd.DataFrame({"a": [1]}))


class TestCopy:
    def test_changes_on_the_copy_do_not_reach_the_original(self, frame):
        meta = make_table(annotations=["doc"], associations=[Association(["s"])])
        meta.extract(frame)
        before = meta.to_dict()
        duplicate = meta.copy()
        assert type(duplicate) is DataFrameMeta and duplicate == meta

        duplicate["extra"] = String("extra")
        del duplicate["id"]
        duplicate.num_rows = 99
        duplicate.annotations.append("s")
        duplicate.associations.clear()
        duplicate.columns = ["x"]
        duplicate.id_index = "id"

        assert meta.to_dict() == before
        assert list(meta) == ["id", "doc", "when", "s"]

    def test_column_metas_are_shared(self, frame):
        meta = make_table()
        duplicate = meta.copy()
        assert all(duplicate[name] is meta[name] for name in meta)

    def test_attributes_set_later_are_copied_too(self):
        meta = DataFrameMeta("t")
        meta.foreign_keys = ["fk"]
        duplicate = meta.copy()
        duplicate.foreign_keys.append("other")
        assert meta.foreign_keys == ["fk"]


class TestDictionaryForm:
    def test_layout(self, frame):
        meta = make_table(annotations=["doc"], id_index="id").extract(frame)
        d = meta.to_dict()
        assert list(d) == [
            "name",
            "class_name",
            "num_rows",
            "children",
            "annotations",
            "associations",
            "columns",
            "id_index",
            "time_index",
        ]
        assert d["class_name"] == "DataFrameMeta" and d["num_rows"] == 3
        assert list(d["children"]) == ["id", "doc", "when", "s"]
        assert d["children"]["doc"] == meta["doc"].to_dict()
        assert d["columns"] == ["id", "doc", "when", "s"] and d["annotations"] == ["doc"]

    def test_round_trip_rebuilds_an_equal_working_meta(self, frame):
        rule = Association(associations=["s"], nan_associations=["when"])
        meta = make_table(associations=[rule], time_index="when").extract(frame)
        rebuilt = DataFrameMeta.from_dict(copy.deepcopy(meta.to_dict()))
        assert rebuilt == meta and rebuilt.to_dict() == meta.to_dict()
        assert [type(child) for child in rebuilt.children] == [Integer, JSON, Horlan, String]
        assert rebuilt.associations[0].binding_mask.tolist() == rule.binding_mask.tolist()
        before = frame.copy(deep=True)
        with rebuilt.unfold(frame):
            assert "doc.b.c" in frame.columns
        assert_same_frame(frame, before)

    def test_children_are_stored_under_their_keys(self):
        meta = DataFrameMeta("t")
        meta["x"] = String("y")
        rebuilt = DataFrameMeta.from_dict(meta.to_dict())
        assert list(rebuilt) == ["x"] and rebuilt["x"].name == "y"

    def test_an_empty_meta(self):
        d = DataFrameMeta("t").to_dict()
        assert d["children"] is None and d["columns"] is None
        assert DataFrameMeta.from_dict(d) == DataFrameMeta("t")

    def test_from_dict_checks_its_argument(self):
        with pytest.raises(TypeError, match="^Argument 'd' has incorrect type"):
            DataFrameMeta.from_dict([("name", "t")])
        with pytest.raises(KeyError, match="name"):
            DataFrameMeta.from_dict({})

    def test_unknown_column_meta_classes_are_refused(self):
        d = DataFrameMeta("t", children=[String("a")]).to_dict()
        d["children"]["a"]["class_name"] = "NoSuchMeta"
        with pytest.raises(ValueError, match="^Given meta NoSuchMeta not found in Meta"):
            DataFrameMeta.from_dict(d)

    def test_table_metas_are_found_by_the_registry(self):
        d = DataFrameMeta("t", children=[String("a")]).to_dict()
        assert type(Meta.from_name_and_dict("data_frame_meta", d)) is DataFrameMeta
