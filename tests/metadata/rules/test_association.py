from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Dict, List

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.rules import AssociatedRuleOverlap, Association
from vantelo.metadata.rules import association as association_module
from vantelo.metadata.rules.association import (
    MAX_BINDING_MASK_CELLS,
    NAN_NOTICE,
    _create_categories_to_idx,
)
from vantelo.metadata.value.bool import Bool
from vantelo.metadata.value.categorical import String
from vantelo.metadata.value.continuous import Integer
from vantelo.metadata.value.ordinal import OrderedString

TYPE_MESSAGE = "Argument '%s' has incorrect type (expected %s, got %s)"
OVERLAP_MESSAGE = (
    "Cannot associated a column with its nan counterpart, we currently don't support the "
    "functionality where we associate a column A with B such that A_nan and B are also associated"
)


@dataclass
class ColumnMeta:
    """What the rule reads of a column meta."""

    name: str
    categories: List[Any] = field(default_factory=list)
    nan_freq: float = 0.0


class TableMeta:
    """Stand-in for the table meta: item access and an unfold context.

    Each name in ``pairs`` is a column of "left|right" texts that the child form splits into the
    columns "<name>.left" and "<name>.right"; leaving the block joins them back.
    """

    def __init__(self, metas: List[ColumnMeta], pairs: List[str] = ()):
        self.metas: Dict[str, ColumnMeta] = {meta.name: meta for meta in metas}
        self.pairs = list(pairs)
        self.unfold_entries = 0

    def __getitem__(self, k: str) -> ColumnMeta:
        return self.metas[k]

    @contextmanager
    def unfold(self, df: pd.DataFrame):
        self.unfold_entries += 1
        originals = {}
        for name in self.pairs:
            position = df.columns.get_loc(name)
            originals[name] = (position, df.pop(name))
            parts = originals[name][1].str.split("|", expand=True)
            df.insert(position, name + ".left", parts[0])
            df.insert(position + 1, name + ".right", parts[1])
        try:
            yield df
        finally:
            for name, (position, column) in originals.items():
                df.drop(columns=[name + ".left", name + ".right"], inplace=True)
                df.insert(position, name, column)


@pytest.fixture
def abc():
    """Columns a (x, y), b (p, q, r) and c (with missing values), and their meta."""
    df = pd.DataFrame(
        {
            "a": ["x", "y", "y", None, "y"],
            "b": ["p", "p", "r", "q", "z"],
            "c": [1.0, np.nan, 2.0, np.nan, 3.0],
        }
    )
    meta = TableMeta(
        [
            ColumnMeta("a", ["x", "y"], 0.2),
            ColumnMeta("b", ["p", "q", "r"], 0.0),
            ColumnMeta("c", [1.0, 2.0, 3.0], 0.4),
        ]
    )
    return df, meta


class TestBindingMask:
    def test_layout_shape_and_dtype(self, abc):
        df, meta = abc
        rule = Association(associations=["a", "b"], nan_associations=["c"])
        assert rule.extract(df, meta) is rule
        mask = rule.binding_mask
        assert mask.shape == (2, 3, 2)
        assert mask.dtype == np.int32
        expected = np.zeros((2, 3, 2), dtype=np.int32)
        expected[0, 0, 0] = 1  # x, p, c present
        expected[1, 0, 1] = 1  # y, p, c missing
        expected[1, 2, 0] = 1  # y, r, c present
        # the row with a missing a and the row with z (not a category of b) count nowhere
        np.testing.assert_array_equal(mask, expected)

    def test_missing_and_unknown_values_count_nowhere(self):
        df = pd.DataFrame({"a": ["x", None, "z"]})
        meta = TableMeta([ColumnMeta("a", ["x", "y"])])
        mask = Association(["a"]).extract(df, meta).binding_mask
        np.testing.assert_array_equal(mask, np.array([1, 0], dtype=np.int32))
        assert mask.dtype == np.int32

    def test_axes_follow_the_rule_and_the_meta_order(self):
        df = pd.DataFrame({"a": ["x", "y"], "b": ["p", "q"]})
        meta = TableMeta([ColumnMeta("a", ["y", "x"]), ColumnMeta("b", ["q", "p"])])
        mask = Association(["b", "a"]).extract(df, meta).binding_mask
        # axis 0 is b in the order q, p; axis 1 is a in the order y, x
        np.testing.assert_array_equal(mask, [[1, 0], [0, 1]])

    def test_numeric_categories(self):
        df = pd.DataFrame({"n": [1, 2, 2, 5], "f": [0.5, np.nan, 1.5, 0.5]})
        meta = TableMeta(
            [ColumnMeta("n", [np.int64(1), np.int64(2)]), ColumnMeta("f", [0.5, 1.5], 0.25)]
        )
        mask = Association(["n", "f"]).extract(df, meta).binding_mask
        np.testing.assert_array_equal(mask, [[1, 0], [0, 1]])

    def test_categories_of_extracted_value_metas(self):
        df = pd.DataFrame(
            {
                "colour": ["red", "blue", None, "red"],
                "count": [1, 3, 3, 1],
                "flag": [True, False, True, True],
                "size": pd.Categorical(["s", "l", "s", None], ["s", "m", "l"], ordered=True),
            }
        )
        metas = [
            String("colour").extract(df),
            Integer("count").extract(df),
            Bool("flag").extract(df),
            OrderedString("size").extract(df),
        ]
        meta = TableMeta([ColumnMeta(m.name, m.categories, m.nan_freq) for m in metas])
        rule = Association(["colour", "count", "flag"], ["size"]).extract(df, meta)
        mask = rule.binding_mask
        assert mask.shape == (2, 2, 2, 2)  # blue, red; 1, 3; False, True; size present, missing
        expected = np.zeros(mask.shape, dtype=np.int32)
        expected[1, 0, 1, 0] = 1  # red, 1, True, present
        expected[0, 1, 0, 0] = 1  # blue, 3, False, present
        expected[1, 0, 1, 1] = 1  # red, 1, True, missing
        np.testing.assert_array_equal(mask, expected)
        rule = Association(["size", "colour"]).extract(df, meta)
        np.testing.assert_array_equal(rule.binding_mask, [[0, 1], [0, 0], [1, 0]])

    def test_empty_table_gives_zeros_of_the_full_shape(self, abc):
        df, meta = abc
        mask = Association(["a", "b"], ["c"]).extract(df.iloc[:0].copy(), meta).binding_mask
        assert mask.shape == (2, 3, 2)
        assert not mask.any()

    @pytest.mark.parametrize("rows, expected", [(3, 1), (0, 0)])
    def test_rule_without_columns_has_no_axes(self, rows, expected):
        df = pd.DataFrame({"c": [1.0] * rows})
        meta = TableMeta([ColumnMeta("c", [1.0], 0.0)])
        rule = Association(nan_associations=["c"])
        mask = rule.extract(df, meta).binding_mask
        assert mask.shape == ()
        assert mask.dtype == np.int32
        assert int(mask) == expected
        assert rule.nan_associations == []

    def test_reads_the_child_form_and_restores_the_frame(self):
        df = pd.DataFrame({"id": [1, 2, 3], "pair": ["x|p", "y|q", "x|q"]})
        before = df.copy()
        meta = TableMeta(
            [ColumnMeta("pair.left", ["x", "y"]), ColumnMeta("pair.right", ["p", "q"])],
            pairs=["pair"],
        )
        mask = Association(["pair.left", "pair.right"]).extract(df, meta).binding_mask
        np.testing.assert_array_equal(mask, [[1, 1], [0, 1]])
        assert meta.unfold_entries == 1
        pd.testing.assert_frame_equal(df, before)

    def test_frame_is_left_unchanged(self, abc):
        df, meta = abc
        before = df.copy()
        Association(["a", "b"], ["c"]).extract(df, meta)
        pd.testing.assert_frame_equal(df, before)


class TestMissingStateColumns:
    def test_column_without_missing_values_is_dropped_with_a_notice(self, abc, capsys):
        df, meta = abc
        df["d"] = [1, 2, 3, 4, 5]
        meta.metas["d"] = ColumnMeta("d", [1, 2, 3, 4, 5], 0.0)
        rule = Association(["a"], ["d", "c"])
        mask = rule.extract(df, meta).binding_mask
        assert capsys.readouterr().out == (
            "The following columns have no NaNs so no nan_association rules are being applied "
            "to them: ['d']\n"
        )
        assert rule.nan_associations == ["c"]
        assert mask.shape == (2, 2)
        # position 1 of the c axis marks what was seen while c was missing
        np.testing.assert_array_equal(mask, [[1, 0], [1, 1]])

    def test_notice_names_every_dropped_column_once(self, capsys):
        df = pd.DataFrame({"a": ["x"], "d": [1], "e": [2]})
        meta = TableMeta([ColumnMeta("a", ["x"]), ColumnMeta("d"), ColumnMeta("e")])
        rule = Association(["a"], ["d", "e", "d"])
        rule.extract(df, meta)
        assert capsys.readouterr().out == NAN_NOTICE + "['d', 'e']\n"
        assert rule.nan_associations == []

    def test_nothing_printed_when_every_column_has_missing_values(self, abc, capsys):
        df, meta = abc
        nan_associations = ["c"]
        rule = Association(["a"], nan_associations)
        rule.extract(df, meta)
        assert capsys.readouterr().out == ""
        assert rule.nan_associations == ["c"]
        assert rule.nan_associations is not nan_associations


class TestExtractOnce:
    def test_second_extract_returns_at_once(self, abc, capsys):
        df, meta = abc
        meta.metas["c"].nan_freq = 0.0
        rule = Association(["a"], ["c"])
        rule.extract(df, meta)
        mask = rule.binding_mask
        capsys.readouterr()
        assert rule.extract(df, meta) is rule
        assert rule.binding_mask is mask
        assert capsys.readouterr().out == ""
        assert meta.unfold_entries == 1

    def test_rule_with_a_mask_never_reads_the_table(self):
        mask = np.ones((2,), dtype=np.int32)
        rule = Association(["a"], ["missing"], binding_mask=mask)
        assert rule.extract(None, None) is rule
        assert rule.binding_mask is mask
        assert rule.nan_associations == ["missing"]

    def test_failure_after_the_filter_keeps_the_filtered_list(self, abc):
        df, meta = abc
        meta.metas["d"] = ColumnMeta("d", [], 0.0)
        rule = Association(["nowhere"], ["c", "d"])
        with pytest.raises(KeyError):
            rule.extract(df, meta)
        assert rule.nan_associations == ["c"]
        assert rule.binding_mask is None


class TestMaskSizeLimit:
    def test_limit_is_documented_and_sensible(self):
        assert MAX_BINDING_MASK_CELLS == 10**8

    def test_wide_columns_are_refused_before_anything_is_allocated(self, capsys):
        wide = [ColumnMeta(name, [str(i) for i in range(10**5)]) for name in ("u", "v", "w")]
        meta = TableMeta(wide + [ColumnMeta("c", [], 0.5)])
        df = pd.DataFrame({"u": ["0"], "v": ["1"], "w": ["2"], "c": [np.nan]})
        rule = Association(["u", "v", "w"], ["c"])
        with pytest.raises(ValueError) as info:
            rule.extract(df, meta)
        message = str(info.value)
        for name in ("'u'", "'v'", "'w'", "['c']"):
            assert name in message
        assert "2000000000000000 cells" in message
        assert str(MAX_BINDING_MASK_CELLS) in message
        assert rule.binding_mask is None
        assert meta.unfold_entries == 0

    @pytest.mark.parametrize("limit, allowed", [(12, True), (11, False)])
    def test_limit_counts_the_cells_of_the_mask(self, abc, monkeypatch, limit, allowed):
        df, meta = abc
        monkeypatch.setattr(association_module, "MAX_BINDING_MASK_CELLS", limit)
        rule = Association(["a", "b"], ["c"])  # mask (2, 3, 2): 12 cells
        if allowed:
            assert rule.extract(df, meta).binding_mask.size == 12
        else:
            with pytest.raises(ValueError, match="would hold 12 cells"):
                rule.extract(df, meta)


class TestConstructor:
    def test_none_gives_new_empty_lists(self):
        rule, other = Association(), Association()
        assert rule.associations == [] and rule.nan_associations == []
        assert rule.associations is not other.associations
        assert rule.binding_mask is None

    def test_holds_the_given_lists(self):
        associations, nan_associations, mask = ["a"], ["b"], object()
        rule = Association(associations, nan_associations, mask)
        assert rule.associations is associations
        assert rule.nan_associations is nan_associations
        assert rule.binding_mask is mask

    @pytest.mark.parametrize(
        "kwargs, name, got",
        [
            ({"associations": ("a",)}, "associations", "tuple"),
            ({"nan_associations": "a"}, "nan_associations", "str"),
            ({"associations": ("a",), "nan_associations": ("b",)}, "associations", "tuple"),
        ],
    )
    def test_refuses_other_types_than_list(self, kwargs, name, got):
        with pytest.raises(TypeError) as info:
            Association(**kwargs)
        assert str(info.value) == TYPE_MESSAGE % (name, "list", got)

    def test_refuses_a_list_subclass(self):
        class Names(list):
            pass

        with pytest.raises(TypeError, match="expected list, got Names"):
            Association(Names(["a"]))

    def test_column_with_its_own_missing_state_is_refused(self):
        with pytest.raises(AssociatedRuleOverlap) as info:
            Association(["a", "b"], ["c", "b"])
        assert str(info.value) == OVERLAP_MESSAGE

    def test_repr(self):
        assert repr(Association()) == "Association(associations=[], nan_associations=[])"
        assert (
            repr(Association(["a", "b"], ["c"], np.ones(2)))
            == "Association(associations=['a', 'b'], nan_associations=['c'])"
        )


class TestCategoriesToIdx:
    def test_numbers_categories_from_one(self):
        lookups = _create_categories_to_idx([ColumnMeta("a", ["x", "y"]), ColumnMeta("b", [3])])
        assert list(lookups) == ["a", "b"]
        assert [lookups["a"][v] for v in ("x", "y", "z", None)] == [1, 2, 0, 0]
        assert lookups["b"][3] == 1
        assert "z" not in lookups["a"]  # asking does not add

    def test_later_meta_of_the_same_name_wins(self):
        lookups = _create_categories_to_idx([ColumnMeta("a", ["x"]), ColumnMeta("a", ["y"])])
        assert lookups["a"]["y"] == 1 and lookups["a"]["x"] == 0

    def test_refuses_a_tuple(self):
        with pytest.raises(TypeError) as info:
            _create_categories_to_idx((ColumnMeta("a"),))
        assert str(info.value) == TYPE_MESSAGE % ("association_metas", "list", "tuple")


class TestValidation:
    @pytest.mark.parametrize(
        "rules",
        [
            [],
            [Association(["a"]), Association(nan_associations=["a"])],
            [Association(["a", "b"], ["c"]), Association(["d"], ["e"])],
        ],
    )
    def test_rules_that_fit_together(self, rules):
        assert Association._validate_association_rules(rules) is None

    @pytest.mark.parametrize(
        "rules, column",
        [
            ([Association(["a", "b"]), Association(["b", "c"])], "b"),
            ([Association(nan_associations=["c"]), Association(nan_associations=["c"])], "c"),
            ([Association(["a", "a"])], "a"),
            ([Association(["a", "b"]), Association(["b", "a"])], "a"),
            # the associations are checked before the missing-state columns
            ([Association(["x"], ["n"]), Association(["x"], ["n"])], "x"),
        ],
    )
    def test_column_bound_twice(self, rules, column):
        with pytest.raises(AssociatedRuleOverlap) as info:
            Association._validate_association_rules(rules)
        assert str(info.value) == (
            "Column " + column + " occurs in more than one association which is currently not "
            "supported"
        )

    @pytest.mark.parametrize("value, got", [(None, "NoneType"), ((), "tuple")])
    def test_refuses_anything_but_a_list(self, value, got):
        with pytest.raises(TypeError) as info:
            Association._validate_association_rules(value)
        assert str(info.value) == TYPE_MESSAGE % ("association_rules", "list", got)


class TestDictionaryForm:
    def test_extracted_rule_round_trip(self, abc):
        df, meta = abc
        rule = Association(["a", "b"], ["c"]).extract(df, meta)
        d = rule.to_dict()
        assert list(d) == ["associations", "nan_associations", "binding_mask"]
        assert d["associations"] is rule.associations
        assert d["nan_associations"] is rule.nan_associations
        assert type(d["binding_mask"]) is list and type(d["binding_mask"][1][0][1]) is int
        rebuilt = Association.from_dict(d)
        assert rebuilt.associations is rule.associations
        np.testing.assert_array_equal(rebuilt.binding_mask, rule.binding_mask)
        assert rebuilt.binding_mask.shape == (2, 3, 2)
        assert rebuilt.binding_mask.dtype == np.int64

    def test_unextracted_rule_round_trip(self, abc):
        df, meta = abc
        d = Association(["a"], ["c"]).to_dict()
        assert d["binding_mask"] is None
        rebuilt = Association.from_dict(d)
        assert rebuilt.binding_mask is None
        assert rebuilt.extract(df, meta).binding_mask.shape == (2, 2)

    def test_only_the_mask_key_is_required(self):
        rule = Association.from_dict({"binding_mask": None})
        assert rule.associations == [] and rule.nan_associations == []
        with pytest.raises(KeyError, match="binding_mask"):
            Association.from_dict({})

    def test_from_dict_on_a_subclass(self):
        class Special(Association):
            pass

        assert type(Special.from_dict({"binding_mask": [1, 0]})) is Special

    @pytest.mark.parametrize(
        "d, error",
        [
            ({"associations": ("a",), "binding_mask": None}, TypeError),
            ({"associations": ["a"], "nan_associations": ["a"], "binding_mask": None},
             AssociatedRuleOverlap),
        ],
    )  # fmt: skip
    def test_constructor_checks_apply(self, d, error):
        with pytest.raises(error):
            Association.from_dict(d)

    def test_refuses_a_dict_subclass(self):
        class Record(dict):
            pass

        with pytest.raises(TypeError) as info:
            Association.from_dict(Record(binding_mask=None))
        assert str(info.value) == TYPE_MESSAGE % ("d", "dict", "Record")


class TestWithTheTableMeta:
    @pytest.fixture
    def table(self):
        return pd.DataFrame(
            {
                "x": ['{"a": "u", "b": 1}', '{"a":"v"}', None, '{"b": 2,  "a": "u"}'],
                "k": ["p", "q", "p", None],
                "n": [1, 2, 1, 2],
                "z": [1.0, None, 2.0, 3.0],
            }
        )

    def test_mask_over_a_table_in_child_form(self, table):
        before = table.copy()
        df_meta = MetaExtractor.extract(table)
        rule = Association(["k", "n"], ["z"]).extract(table, df_meta)
        expected = np.zeros((2, 2, 2), dtype=np.int32)
        expected[0, 0, 0] = 1  # p, 1, z present (twice)
        expected[1, 1, 1] = 1  # q, 2, z missing
        np.testing.assert_array_equal(rule.binding_mask, expected)
        pd.testing.assert_frame_equal(table, before)

    def test_rules_given_to_the_extractor_are_extracted(self, table):
        rule = Association(["k"], ["z"])
        df_meta = MetaExtractor.extract(table, associations=[rule])
        assert df_meta.associations == [rule]
        np.testing.assert_array_equal(rule.binding_mask, [[1, 0], [0, 1]])

    def test_frame_is_restored_when_reading_fails(self, table):
        before = table.copy()
        df_meta = MetaExtractor.extract(table)
        # in child form the JSON column is its leaves: there is no column x to test for missing
        rule = Association(["k"], ["x"])
        with pytest.raises(KeyError):
            rule.extract(table, df_meta)
        pd.testing.assert_frame_equal(table, before)
        assert rule.binding_mask is None
