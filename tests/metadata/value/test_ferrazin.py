import json

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.base import Meta, Nominal, ValueMeta
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.categorical import String
from vantelo.metadata.value.continuous import Integer
from vantelo.metadata.value.ferrazin import JSON

ROW_1 = '{"a": 1, "b": {"c": "text", "d": 2}}'
ROW_2 = '{"b": {"c": "text"}, "e": true}'


def metas(*names, cls=Nominal):
    return [cls(name) for name in names]


@pytest.fixture
def example():
    """The frame id, x, y whose column x holds the two objects of the worked example."""
    return pd.DataFrame({"id": [1, 2], "x": [ROW_1, ROW_2], "y": [3.5, 4.5]})


@pytest.fixture
def example_meta():
    return JSON("x", children=metas("x.a", "x.b.c", "x.b.d", "x.e"))


def assert_unchanged(df, before):
    """The frame holds the same columns, dtypes, index and cell objects as ``before``."""
    pd.testing.assert_frame_equal(df, before)
    for column in before:
        assert df[column].tolist() == before[column].tolist()
        assert [type(v) for v in df[column]] == [type(v) for v in before[column]]


# ---------------------------------------------------------------------------- construction


class TestConstruction:
    @pytest.mark.parametrize(
        "kwargs, argument",
        [
            ({"name": None}, "name"),
            ({"name": "x", "nan_freq": 0}, "nan_freq"),
            ({"name": "x", "nan_freq": np.float64(0.1)}, "nan_freq"),
            ({"name": "x", "num_rows": True}, "num_rows"),
        ],
    )
    def test_exact_types(self, kwargs, argument):
        with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % argument):
            JSON(**kwargs)

    def test_arguments_by_position(self):
        children = metas("x.a")
        meta = JSON("x", children, ["{}"], 0.0, 3)
        assert (meta.name, meta.children, meta.categories, meta.nan_freq, meta.num_rows) == (
            "x",
            children,
            ["{}"],
            0.0,
            3,
        )

    def test_new_meta_is_unextracted(self):
        meta = JSON("x")
        assert meta.num_rows is None
        with pytest.raises(MetaNotExtractedError):
            _ = meta.nan_freq
        with pytest.raises(MetaNotExtractedError):
            _ = meta.categories

    def test_params_and_labels(self, example_meta):
        assert example_meta.labels == ["x.a", "x.b.c", "x.b.d", "x.e"]
        assert example_meta.params == dict.fromkeys(["x.a", "x.b.c", "x.b.d", "x.e"], "None")

    def test_without_children(self):
        meta = JSON("x")
        assert meta.params == {}
        with pytest.raises(MetaNotExtractedError) as info:
            _ = meta.labels
        assert info.value.args == ()

    @pytest.mark.parametrize("key", ["JSON", "j_so_n"])
    def test_registry(self, key):
        assert Meta.get_registry()[key] is JSON
        assert ValueMeta.get_registry()[key] is JSON


# ------------------------------------------------------------------------------- unpacking


class TestUnpack:
    def test_worked_example(self, example):
        unpacked = JSON.unpack_json(example["x"], "x")
        assert list(unpacked.columns) == ["x.a", "x.b.c", "x.b.d", "x.e"]
        assert unpacked.loc[0, "x.a"] == 1 and unpacked.loc[0, "x.b.d"] == 2
        assert unpacked["x.b.c"].tolist() == ["text", "text"]
        assert unpacked.loc[1, "x.e"] is True
        assert unpacked.isna().to_numpy().tolist() == [
            [False, False, False, True],
            [True, False, True, False],
        ]

    def test_input_is_not_changed(self, example):
        before = example["x"].copy()
        JSON.unpack_json(example["x"], "x")
        pd.testing.assert_series_equal(example["x"], before)

    def test_deep_single_leaf(self):
        sr = pd.Series(['{"a": {"b": {"c": 1}}}'] * 2)
        assert list(JSON.unpack_json(sr, "x").columns) == ["x.a.b.c"]

    def test_empty_object_key_is_absent(self):
        sr = pd.Series(['{"a": {}, "b": 1}', '{"a": {}, "b": 2}'])
        assert list(JSON.unpack_json(sr, "x").columns) == ["x.b"]

    def test_array_leaf_stays_whole(self):
        sr = pd.Series(['{"a": [1, {"z": 2}]}', '{"a": []}', '{"b": 1}'])
        unpacked = JSON.unpack_json(sr, "x")
        assert list(unpacked.columns) == ["x.a", "x.b"]
        assert unpacked.loc[0, "x.a"] == [1, {"z": 2}]
        assert unpacked.loc[1, "x.a"] == []
        assert unpacked["x.a"].isna().tolist() == [False, False, True]

    @pytest.mark.parametrize("text", ["[1, 2]", "3", '"s"', "true"])
    def test_non_object_returns_the_series(self, text):
        sr = pd.Series(['{"a": 1}', text])
        assert JSON.unpack_json(sr, "x") is sr

    @pytest.mark.parametrize("value", [3, {"a": 1}])
    def test_values_that_are_not_text_return_the_series(self, value):
        sr = pd.Series(['{"a": 1}', value], dtype=object)
        assert JSON.unpack_json(sr, "x") is sr

    @pytest.mark.parametrize("missing", [None, np.nan, pd.NA])
    def test_missing_value_has_no_keys(self, missing):
        sr = pd.Series(['{"a": 1, "b": {"c": 2}}', missing], dtype=object)
        unpacked = JSON.unpack_json(sr, "x")
        assert list(unpacked.columns) == ["x.a", "x.b.c"]
        assert unpacked.iloc[1].isna().all() and unpacked.iloc[0].notna().all()

    @pytest.mark.parametrize("text", ["null", "{}", "[]"])
    def test_empty_top_level_gives_missing_row(self, text):
        unpacked = JSON.unpack_json(pd.Series([text, '{"a": 1}']), "x")
        assert list(unpacked.columns) == ["x.a"]
        assert unpacked["x.a"].isna().tolist() == [True, False]

    def test_number_then_object_is_a_leaf(self):
        unpacked = JSON.unpack_json(pd.Series(['{"a": 1}', '{"a": {"b": 2}}']), "x")
        assert list(unpacked.columns) == ["x.a"]
        assert unpacked.loc[1, "x.a"] == {"b": 2}

    def test_object_then_number_cannot_be_unpacked(self):
        with pytest.raises(ValueError, match="x.a"):
            JSON.unpack_json(pd.Series(['{"a": {"b": 2}}', '{"a": 1}']), "x")

    def test_key_null_in_every_row_stays_a_missing_column(self):
        unpacked = JSON.unpack_json(pd.Series(['{"a": null, "b": 1}', '{"b": 2}']), "x")
        assert list(unpacked.columns) == ["x.a", "x.b"]
        assert unpacked["x.a"].isna().all()

    def test_row_index_is_kept(self):
        texts = ['{"a": {"b": 1}}', '{"c": 2}', '{"a": {"b": 3}}']
        plain = JSON.unpack_json(pd.Series(texts), "x")
        shifted = JSON.unpack_json(pd.Series(texts, index=[10, 11, 12]), "x")
        assert list(shifted.index) == [10, 11, 12]
        pd.testing.assert_frame_equal(shifted.reset_index(drop=True), plain)

    def test_no_rows(self):
        sr = pd.Series([], dtype=object)
        unpacked = JSON.unpack_json(sr, "x")
        assert unpacked.shape == (0, 0)

    def test_invalid_json_raises(self):
        with pytest.raises(ValueError):
            JSON.unpack_json(pd.Series(['{"a": 1', '{"a": 2}']), "x")

    def test_name_type(self):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            JSON.unpack_json(pd.Series(["{}"]), None)

    def test_is_dict(self):
        class SubDict(dict):
            pass

        assert JSON._is_dict(pd.Series([None, {"a": 1}, 3], dtype=object))
        assert not JSON._is_dict(pd.Series([np.nan, 3, {"a": 1}], dtype=object))
        assert not JSON._is_dict(pd.Series([SubDict(a=1)], dtype=object))
        assert not JSON._is_dict(pd.Series([None, np.nan], dtype=object))

    def test_unpack_json_in_place(self):
        df = pd.DataFrame({"p": [0, 1], "q": [{"m": 1, "n": 2}, None], "r": [5, 6]}, index=[7, 3])
        JSON._unpack_json("q", 1, df)
        assert list(df.columns) == ["p", "q.m", "q.n", "r"]
        assert df.loc[7, "q.n"] == 2 and np.isnan(df.loc[3, "q.m"])

    @pytest.mark.parametrize(
        "name, col_index, argument", [(1, 0, "name"), ("q", True, "col_index")]
    )
    def test_unpack_json_types(self, name, col_index, argument):
        with pytest.raises(TypeError, match="Argument '%s'" % argument):
            JSON._unpack_json(name, col_index, pd.DataFrame({"q": [{}]}))


# ------------------------------------------------------------------------------- unfolding


class TestConvert:
    def test_worked_example(self, example, example_meta):
        example_meta.convert_df_for_children(example)
        assert list(example.columns) == ["id", "x.a", "x.b.c", "x.b.d", "x.e", "y"]

    def test_children_order_wins_and_others_are_left_out(self, example):
        meta = JSON("x", children=metas("x.e", "x.b.c"))
        meta.convert_df_for_children(example)
        assert list(example.columns) == ["id", "x.e", "x.b.c", "y"]

    def test_columns_cast_to_child_dtype(self, example):
        meta = JSON("x", children=[Integer("x.a"), String("x.b.c")])
        meta.convert_df_for_children(example)
        assert str(example["x.a"].dtype) == "Int64"
        assert example["x.a"].tolist()[0] == 1 and example["x.a"].isna().tolist() == [False, True]

    def test_key_absent_from_batch_gives_missing_column(self):
        df = pd.DataFrame({"x": ['{"a": 1}', None]})
        meta = JSON("x", children=metas("x.a", "x.z"))
        meta.convert_df_for_children(df)
        assert list(df.columns) == ["x.a", "x.z"]
        assert df["x.z"].isna().all()

    def test_without_children_keeps_the_column(self, example):
        before = example.copy()
        JSON("x").convert_df_for_children(example)
        assert_unchanged(example, before)

    def test_without_children_still_validates(self):
        with pytest.raises(ValueError):
            JSON("x").convert_df_for_children(pd.DataFrame({"x": ["{"]}))

    @pytest.mark.parametrize(
        "frame, children, error",
        [
            (pd.DataFrame({"x": ['{"a": 1}', "{"]}), ["x.a"], ValueError),
            (pd.DataFrame({"x": ['{"a": 1}', "[1]"]}), ["x.a"], KeyError),
            (pd.DataFrame({"x": ['{"a": 1}'], "x.a": [0]}), ["x.a"], ValueError),
            (pd.DataFrame({"x": ['{"a": null}']}), ["x.a"], Exception),
            (pd.DataFrame({"y": ['{"a": 1}']}), ["x.a"], KeyError),
        ],
        ids=["invalid-json", "not-objects", "child-exists", "bad-cast", "no-column"],
    )
    def test_failure_leaves_frame_unchanged(self, frame, children, error):
        # "bad-cast": a missing value cannot be held by a plain integer dtype
        child_metas = metas(*children)
        for child in child_metas:
            child.pd_dtype = "int64"
        before = frame.copy()
        with pytest.raises(error):
            JSON("x", children=child_metas).convert_df_for_children(frame)
        assert_unchanged(frame, before)


# ---------------------------------------------------------------------- folding: the inverse

ROUND_TRIP_TEXTS = {
    "spacing": ['{ "a":1,  "b" :{"c": "x"} }', '{"a": 2}'],
    "key-order": ['{"b": {"d": 1, "c": 2}, "a": 1}', '{"a": 2, "b": {"c": 3, "d": 4}}'],
    "single-nested-leaf": ['{"b": {"c": 1}}', '{"b": {"c": 2}}'],
    "shared-last-part": [
        '{"b": {"c": {"x": 1, "y": {"x": 2}}}, "x": 3}',
        '{"b": {"c": {"x": 4}}, "x": 5}',
    ],
    "missing": ['{"a": 1}', None, '{"a": 2}'],
    "nan": [np.nan, '{"a": 1.5}'],
    "null-leaf-and-empty": ['{"a": null, "b": 1}', "{}", "null", "[]", '{"b": 2}'],
    "arrays": ['{"a": [1, 2], "b": {"c": []}}', '{"a": [], "b": {"c": [{"z": 1}]}}'],
    "unicode": ['{"name": "Zoë"}', '{"name": "\\u00e9t\\u00e9"}'],
    "numbers": ['{"a": 1, "f": 1.0}', '{"f": 2.50, "a": -0}'],
}


class TestRoundTrip:
    @pytest.mark.parametrize("texts", ROUND_TRIP_TEXTS.values(), ids=ROUND_TRIP_TEXTS.keys())
    def test_unfold_then_fold_is_identity(self, texts):
        df = pd.DataFrame({"id": range(len(texts)), "x": pd.Series(texts, dtype=object), "z": 0})
        before = df.copy()
        unpacked = JSON.unpack_json(df["x"], "x")
        meta = JSON("x", children=metas(*unpacked.columns))
        meta.convert_df_for_children(df)
        meta.revert_df_from_children(df)
        assert_unchanged(df, before)

    def test_extract_and_update_leave_frame_unchanged(self, example):
        meta = JSON(
            "x", children=[Integer("x.a"), String("x.b.c"), Integer("x.b.d"), String("x.e")]
        )
        batch = pd.DataFrame({"x": ['{"a" : 7}', None, '{"e": false, "b": {"d": 3}}']})
        before, batch_before = example.copy(), batch.copy()
        assert meta.extract(example) is meta
        assert_unchanged(example, before)
        assert meta.update_meta(batch) is meta
        assert_unchanged(batch, batch_before)
        assert meta.num_rows == 5
        assert meta.nan_freq == pytest.approx(1 / 5)
        assert meta["x.a"].categories == [1, 7]
        assert meta["x.b.d"].nan_freq == pytest.approx(3 / 5)

    def test_extract_sets_categories_and_share(self):
        df = pd.DataFrame({"x": ['{"a": 2}', None, '{"a": 1}', '{"a": 2}']})
        meta = JSON("x", children=[Integer("x.a")]).extract(df)
        assert meta.categories == ['{"a": 1}', '{"a": 2}']
        assert meta.nan_freq == 0.25 and meta.num_rows == 4
        assert meta["x.a"].num_rows == 4 and meta["x.a"].nan_freq == 0.25

    def test_string_dtype_column_is_kept(self):
        df = pd.DataFrame({"x": pd.array(['{"a":1}', None, '{"a": 2}'], dtype="string")})
        before = df.copy()
        JSON("x", children=[Integer("x.a")]).extract(df)
        assert_unchanged(df, before)

    def test_changed_rows_are_rebuilt_others_restored(self):
        df = pd.DataFrame({"x": ['{"a":1, "b":"p"}', '{"b":"q",  "a":2}', None]}, index=[4, 5, 6])
        meta = JSON("x", children=[Integer("x.a"), String("x.b")])
        with meta.unfold(df):
            df.loc[5, "x.a"] = 9
        assert df["x"].tolist() == ['{"a":1, "b":"p"}', '{"a": 9, "b": "q"}', None]

    def test_rows_dropped_inside_the_block(self):
        df = pd.DataFrame({"x": ['{"a":1}', '{"a":2}', '{"a":3}']}, index=[4, 5, 6])
        meta = JSON("x", children=[Integer("x.a")])
        with meta.unfold(df):
            df.drop(index=[5], inplace=True)
        assert df["x"].tolist() == ['{"a":1}', '{"a":3}']

    def test_block_error_restores_frame(self, example, example_meta):
        before = example.copy()
        with pytest.raises(RuntimeError):
            with example_meta.unfold(df=example):
                raise RuntimeError
        assert_unchanged(example, before)

    def test_child_error_during_extract_restores_frame(self, example):
        class Failing(Nominal):
            def extract(self, df):
                raise RuntimeError

        before = example.copy()
        with pytest.raises(RuntimeError):
            JSON("x", children=[Integer("x.a"), Failing("x.e")]).extract(example)
        assert_unchanged(example, before)

    def test_another_frame_is_rebuilt(self, example, example_meta):
        other = pd.DataFrame({"x.a": [5], "x.b.c": ["s"], "x.b.d": [np.nan], "x.e": [None]})
        with example_meta.unfold(example):
            example_meta.revert_df_from_children(other)
        assert other["x"].tolist() == ['{"a": 5, "b": {"c": "s"}}']
        assert example["x"].tolist() == [ROW_1, ROW_2]

    def test_without_children_extract_keeps_column(self, example):
        before = example.copy()
        meta = JSON("x").extract(example)
        assert_unchanged(example, before)
        assert meta.num_rows == 2 and meta.nan_freq == 0.0


# ------------------------------------------------------------------- folding: rebuilt rows


def rebuild(children, columns, index=None):
    """Fold a frame of child columns, as a synthetic sample arrives, into texts."""
    df = pd.DataFrame(columns, index=index)
    JSON("j", children=metas(*children)).revert_df_from_children(df)
    return df


class TestRebuild:
    def test_worked_example(self):
        nan = np.nan
        df = rebuild(
            ["j.a", "j.b.c", "j.b.d"],
            {
                "j.a": ["p", "p", "p", nan],
                "j.b.c": ["x", "x", nan, nan],
                "j.b.d": ["y", nan, nan, nan],
            },
        )
        assert df["j"].tolist() == [
            '{"a": "p", "b": {"c": "x", "d": "y"}}',
            '{"a": "p", "b": {"c": "x"}}',
            '{"a": "p"}',
            "{}",
        ]

    @pytest.mark.parametrize(
        "children, expected",
        [
            (["j.b.c"], {"b": {"c": 1}}),
            (["j.b.c", "j.b.d.e", "j.b.d.f"], {"b": {"c": 1, "d": {"e": 2, "f": 3}}}),
            (
                ["j.b.c.x", "j.b.c.y.p", "j.b.c.y.q", "j.b.d"],
                {"b": {"c": {"x": 1, "y": {"p": 2, "q": 3}}, "d": 4}},
            ),
            (["j.b.x", "j.c.x", "j.x"], {"b": {"x": 1}, "c": {"x": 2}, "x": 3}),
            (["j.a.x", "j.a.y", "j.ab"], {"a": {"x": 1, "y": 2}, "ab": 3}),
            (["j.a", "j.c.d", "j.b"], {"a": 1, "c": {"d": 2}, "b": 3}),
        ],
        ids=["single-leaf", "mixed-depths", "deeper-levels", "shared-last-part", "prefix", "order"],
    )
    def test_nesting_from_full_paths(self, children, expected):
        columns = {name: [i + 1] for i, name in enumerate(children)}
        text = rebuild(children, columns)["j"].iloc[0]
        assert text == json.dumps(expected)

    def test_dotted_key_conflict_keeps_both(self):
        # keys containing "." that collide with a deeper level
        text = rebuild(["j.a", "j.a.b"], {"j.a": [1], "j.a.b": [2]})["j"].iloc[0]
        assert json.loads(text) == {"a": 1, "a.b": 2}

    def test_array_leaves_and_missing_markers(self):
        df = rebuild(
            ["j.a", "j.b"],
            {"j.a": [[1, 2], [], None], "j.b": pd.array([1, pd.NA, pd.NA], dtype="Int64")},
        )
        assert df["j"].tolist() == ['{"a": [1, 2], "b": 1}', '{"a": []}', "{}"]

    def test_numpy_values_in_object_columns(self):
        df = rebuild(["j.a"], {"j.a": pd.Series([np.int64(3), np.bool_(True)], dtype=object)})
        assert df["j"].tolist() == ['{"a": 3}', '{"a": true}']

    def test_position_and_index(self):
        df = pd.DataFrame(
            {"id": [1, 2, 3], "j.a": [1, 2, 3], "j.b.c": [4, 5, 6], "y": [0, 0, 0]},
            index=[12, 10, 11],
        )
        JSON("j", children=metas("j.a", "j.b.c")).revert_df_from_children(df)
        assert list(df.columns) == ["id", "j", "y"]
        assert df.loc[10, "j"] == '{"a": 2, "b": {"c": 5}}'

    def test_no_rows(self):
        df = rebuild(["j.a", "j.b.c"], {"j.a": [], "j.b.c": []})
        assert list(df.columns) == ["j"] and len(df) == 0

    def test_without_children_is_a_no_op(self, example):
        before = example.copy()
        JSON("x").revert_df_from_children(example)
        assert_unchanged(example, before)

    @pytest.mark.parametrize(
        "columns, error",
        [
            ({"j.b": [1]}, KeyError),
            ({"j.a": [1], "q": [1]}, KeyError),
            ({"j.a": [1], "j.b": [2], "j": [3]}, ValueError),
        ],
        ids=["first-child-missing", "other-child-missing", "name-taken"],
    )
    def test_failure_leaves_frame_unchanged(self, columns, error):
        df = pd.DataFrame(columns)
        before = df.copy()
        with pytest.raises(error):
            JSON("j", children=metas("j.a", "j.b")).revert_df_from_children(df)
        assert_unchanged(df, before)


class TestGroupingHelpers:
    def test_get_dict(self):
        groups = JSON._get_dict(["a.b", "a.c.d", "e.f"], 0)
        assert list(groups) == ["a", "e"]
        assert sorted(groups["a"]) == ["a.b", "a.c"] and groups["e"] == ["e.f"]

    @pytest.mark.parametrize(
        "columns, key_index",
        [([], 0), (["a.b.c", "a"], 1), (["a.b", "a.b.c"], 2)],
    )
    def test_get_dict_empty(self, columns, key_index):
        assert JSON._get_dict(columns, key_index) == {}

    def test_repack_json_nests_full_paths(self):
        df = pd.DataFrame(
            {"z": [0, 0], "b.c.x": [1, np.nan], "b.c.y.p": [2, np.nan], "b.d": [3, np.nan]},
            index=[5, 6],
        )
        JSON.repack_json(df, ["b"], 0)
        assert list(df.columns) == ["z", "b"]
        assert df.loc[5, "b"] == {"c": {"x": 1.0, "y": {"p": 2.0}}, "d": 3.0}
        assert df.loc[6, "b"] is pd.NA

    @pytest.mark.parametrize("keys", [[], ["q"]])
    def test_repack_json_without_columns_below(self, keys):
        df = pd.DataFrame({"a": [1], "b.c": [2]})
        before = df.copy()
        JSON.repack_json(df, keys)
        assert_unchanged(df, before)

    @pytest.mark.parametrize(
        "call, argument",
        [
            (lambda: JSON._get_dict(("a",), 0), "columns"),
            (lambda: JSON._get_dict(["a"], True), "key_index"),
            (lambda: JSON.repack_json(pd.DataFrame(), ("a",)), "keys"),
            (lambda: JSON.repack_json(pd.DataFrame(), ["a"], True), "key_index"),
        ],
    )
    def test_exact_types(self, call, argument):
        with pytest.raises(TypeError, match="Argument '%s'" % argument):
            call()

    @pytest.mark.parametrize(
        "call, message",
        [
            (
                lambda: JSON.repack_json(pd.DataFrame(), ["a"], 0, 1),
                "repack_json() takes at most 3 positional arguments (4 given)",
            ),
            (
                lambda: JSON.repack_json(pd.DataFrame()),
                "repack_json() takes at least 2 positional arguments (1 given)",
            ),
            (
                lambda: JSON._get_dict(["a"], 0, 1),
                "_get_dict() takes exactly 2 positional arguments (3 given)",
            ),
            (
                lambda: JSON._get_dict(["a"]),
                "_get_dict() takes exactly 2 positional arguments (1 given)",
            ),
        ],
    )
    def test_argument_counts(self, call, message):
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value) == message

    def test_arguments_by_keyword(self):
        df = pd.DataFrame({"b.c": [1], "b.d": [2]})
        JSON.repack_json(df=df, keys=["b"], key_index=0)
        assert df.columns.tolist() == ["b"] and df.loc[0, "b"] == {"c": 1, "d": 2}
        assert list(JSON._get_dict(columns=["a.b"], key_index=0)) == ["a"]
        with pytest.raises(TypeError, match="unexpected keyword argument 'depth'"):
            JSON.repack_json(df, ["b"], depth=1)


# ------------------------------------------------------------------------- dictionary form


class TestDictionaryForm:
    def test_to_dict(self):
        meta = JSON("j", children=[Integer("j.a"), String("j.b")])
        d = meta.to_dict()
        assert list(d) == [
            "name",
            "class_name",
            "num_rows",
            "children",
            "nan_freq",
            "categories",
            "labels",
        ]
        assert d["class_name"] == "JSON"
        assert d["labels"] == {"j.a": "None", "j.b": "None"}
        assert list(d["children"]) == ["j.a", "j.b"]

    def test_without_children(self):
        d = JSON("j").to_dict()
        assert d["children"] is None and d["labels"] == {}
        assert JSON.from_dict(d).children == []

    def test_round_trip_after_extract(self, example):
        meta = JSON(
            "x", children=[Integer("x.a"), String("x.b.c"), Integer("x.b.d"), String("x.e")]
        )
        meta.extract(example)
        d = meta.to_dict()
        again = JSON.from_dict(d)
        assert again == meta
        assert again.to_dict() == d
        del d["labels"]
        assert JSON.from_dict(d) == meta
        assert Meta.from_name_and_dict("JSON", meta.to_dict()) == meta

    def test_minimal_dictionary(self):
        meta = JSON.from_dict({"name": "j"})
        assert meta.num_rows is None and meta.children == []
        with pytest.raises(MetaNotExtractedError):
            _ = meta.categories

    def test_subclass(self):
        class MyJSON(JSON):
            pass

        assert type(MyJSON.from_dict({"name": "j"})) is MyJSON

    @pytest.mark.parametrize(
        "d, error",
        [
            ({}, KeyError),
            ({"name": "j", "nan_freq": 0}, TypeError),
            ({"name": "j", "num_rows": "3"}, TypeError),
            ({"name": "j", "children": {"j.a": {"name": "j.a"}}}, KeyError),
            ({"name": "j", "children": {"j.a": {"name": "j.a", "class_name": "Nope"}}}, ValueError),
        ],
    )
    def test_from_dict_errors(self, d, error):
        with pytest.raises(error):
            JSON.from_dict(d)

    def test_from_dict_exact_dict(self):
        class SubDict(dict):
            pass

        with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
            JSON.from_dict(SubDict(name="j"))


# -------------------------------------------------------------------------------- builders


@pytest.fixture
def fake_extractor(monkeypatch):
    """Stands in for the metadata extractor: one ``Nominal`` per column, and records its input."""
    import importlib
    import sys
    import types

    seen = []

    class FakeExtractor:
        def extract(self, df):
            seen.append(df)
            names = [df.name] if isinstance(df, pd.Series) else list(df.columns)
            return types.SimpleNamespace(children=[Nominal(str(name)) for name in names])

    try:
        module = importlib.import_module("vantelo.metadata.factory")
    except ImportError:
        module = types.ModuleType("vantelo.metadata.factory")
        monkeypatch.setitem(sys.modules, "vantelo.metadata.factory", module)
    monkeypatch.setattr(module, "MetaExtractor", FakeExtractor, raising=False)
    return seen


class TestBuilders:
    def test_from_series(self, fake_extractor):
        sr = pd.Series(['{"a": 1, "b": {"c": 2}}', None], name="j")
        meta = JSON.from_series(sr)
        assert meta.name == "j" and meta.labels == ["j.a", "j.b.c"]
        assert meta.num_rows is None and meta._nan_freq is None and meta._categories is None
        assert list(fake_extractor[0].columns) == ["j.a", "j.b.c"]

    def test_from_series_without_name(self, fake_extractor):
        meta = JSON.from_series(pd.Series(['{"a": 1}']))
        assert meta.name == "None" and meta.labels == ["None.a"]

    def test_from_series_that_does_not_unpack(self, fake_extractor):
        sr = pd.Series(["[1]"], name="j")
        JSON.from_series(sr)
        assert fake_extractor[0] is sr

    def test_from_series_subclass(self, fake_extractor):
        class MyJSON(JSON):
            pass

        assert type(MyJSON.from_series(pd.Series(['{"a": 1}'], name="j"))) is MyJSON

    def test_from_dataframe_takes_dotted_columns_only(self, fake_extractor):
        df = pd.DataFrame({"j.a": [1], "j": [0], "j.b": [2], "jx": [3], "k": [4]})
        meta = JSON.from_dataframe("j", df)
        assert meta.labels == ["j.a", "j.b"]
        assert list(fake_extractor[0].columns) == ["j.a", "j.b"]

    def test_from_dataframe_without_matching_columns(self, fake_extractor):
        meta = JSON.from_dataframe("j", pd.DataFrame({"k": [1]}))
        assert meta.children == [] and fake_extractor[0].shape == (1, 0)

    def test_from_dataframe_name_type(self, fake_extractor):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            JSON.from_dataframe(None, pd.DataFrame({"j.a": [1]}))


class TestInTableMeta:
    @pytest.fixture
    def table_meta(self):
        from vantelo.metadata.data_frame_meta import DataFrameMeta

        json_meta = JSON(
            "x", children=[Integer("x.a"), String("x.b.c"), Integer("x.b.d"), String("x.e")]
        )
        return DataFrameMeta("t", children=[Integer("id"), json_meta, Integer("y")])

    def test_extract_unfold_and_sample(self, example, table_meta):
        example["y"] = [3, 4]
        before = example.copy()
        table_meta.extract(example)
        assert_unchanged(example, before)
        assert table_meta["x"].num_rows == 2 and table_meta["x"]["x.b.c"].categories == ["text"]
        with table_meta.unfold(df=example):
            assert list(example.columns) == ["id", "x.a", "x.b.c", "x.b.d", "x.e", "y"]
        assert_unchanged(example, before)

        sample = pd.DataFrame(
            {
                "id": [7],
                "x.a": pd.array([3], dtype="Int64"),
                "x.b.c": ["z"],
                "x.b.d": pd.array([None], dtype="Int64"),
                "x.e": [None],
                "y": [0],
            }
        )
        table_meta.revert_df_from_children(sample)
        assert list(sample.columns) == ["id", "x", "y"]
        assert sample["x"].tolist() == ['{"a": 3, "b": {"c": "z"}}']


class TestWithTheExtractor:
    def test_from_series(self):
        from vantelo.metadata.value.bool import Bool

        sr = pd.Series([ROW_1, ROW_2, None], name="x")
        meta = JSON.from_series(sr)
        assert meta.labels == ["x.a", "x.b.c", "x.b.d", "x.e"]
        assert [type(child) for child in meta.children] == [Integer, String, Integer, Bool]
        assert meta.num_rows is None

    def test_from_dataframe(self):
        df = pd.DataFrame({"j.a": [1, 2], "jx": ["p", "q"], "j.b.c": ["s", "t"]})
        meta = JSON.from_dataframe("j", df)
        assert meta.labels == ["j.a", "j.b.c"]
        assert [type(child) for child in meta.children] == [Integer, String]

    def test_table_extraction_leaves_frame_unchanged(self):
        from vantelo.metadata.factory import MetaExtractor

        df = pd.DataFrame(
            {
                "id": [1, 2, 3],
                "x": ['{"a":1, "b": {"c": "t"}, "q": [1, 2]}', '{"b": {"c": "u"}, "a": 2}', None],
            }
        )
        before = df.copy()
        table_meta = MetaExtractor.extract(df)
        assert_unchanged(df, before)
        json_meta = table_meta["x"]
        assert type(json_meta) is JSON
        assert json_meta.labels == ["x.a", "x.b.c", "x.q"]
        assert json_meta.nan_freq == pytest.approx(1 / 3) and json_meta.num_rows == 3
        assert json_meta["x.a"].categories == [1, 2]
