import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st

from vantelo.metadata.base.meta import Meta
from vantelo.metadata.exceptions import ExtractionError, MetaNotExtractedError
from vantelo.metadata.value.ordinal import OrderedString

TYPE_MESSAGE = "Argument '%s' has incorrect type (expected %s, got %s)"
merge = OrderedString.merge_ordered_categories


def ordered(values, categories):
    return pd.DataFrame({"size": pd.Categorical(values, categories=categories, ordered=True)})


def step_merge(cats1, cats2):
    """The plain step-by-step merge, which is right whenever the two orders agree."""
    if len(cats1) == 0:
        return cats2
    if len(cats2) == 0:
        return cats1
    merged, start = [], 0
    for cat in cats1:
        if cat in cats2:
            index = cats2.index(cat)
            merged.extend(cats2[start:index])
            start = index + 1
        merged.append(cat)
    merged.extend(cats2[start:])
    return merged


@pytest.fixture
def sizes():
    return ordered(["medium", "small"], ["small", "medium", "large"])


class TestExtract:
    def test_order_comes_from_the_ordered_categorical(self, sizes):
        meta = OrderedString("size")
        assert meta.extract(sizes) is meta
        assert meta.categories == ["small", "medium", "large"]  # large is absent from the data
        assert (meta.min, meta.max) == ("small", "large")
        assert meta.less_than("medium", "large")
        assert not meta.less_than("large", "medium")
        assert meta.nan_freq == 0.0 and meta.num_rows == 2

    def test_missing_values_count_towards_the_share(self):
        meta = OrderedString("size").extract(ordered(["b", None, "a", None], ["b", "a"]))
        assert meta.categories == ["b", "a"]
        assert meta.nan_freq == 0.5

    @pytest.mark.parametrize(
        "column",
        [
            pd.Series(["low", "high"]),
            pd.Categorical(["low", "high"], ordered=False),
            pd.Series([1, 2]),
        ],
        ids=["strings", "unordered-categorical", "integers"],
    )
    def test_other_columns_are_refused(self, column):
        meta = OrderedString("size")
        with pytest.raises(ExtractionError) as info:
            meta.extract(pd.DataFrame({"size": column}))
        assert str(info.value) == ""
        with pytest.raises(MetaNotExtractedError):
            _ = meta.categories
        assert meta.num_rows is None

    def test_given_categories_are_kept_whatever_the_column(self):
        meta = OrderedString("size", categories=["low", "high"])
        meta.extract(pd.DataFrame({"size": ["high", "high", None]}))
        assert meta.categories == ["low", "high"]
        assert meta.num_rows == 3

    def test_second_extract_keeps_order_and_share(self, sizes):
        meta = OrderedString("size").extract(sizes)
        meta.extract(ordered(["b", None, None], ["b", "a"]))
        assert meta.categories == ["small", "medium", "large"]
        assert meta.nan_freq == 0.0 and meta.num_rows == 3

    def test_caller_frame_is_unchanged(self, sizes):
        before = sizes.copy()
        OrderedString("size").extract(sizes).update_meta(ordered(["x"], ["small", "x"]))
        pd.testing.assert_frame_equal(sizes, before)

    def test_numeric_categories_fail_on_sorting(self):
        meta = OrderedString("size")
        with pytest.raises(TypeError) as info:
            meta.extract(ordered([1, 2], [1, 2]))
        assert str(info.value) == TYPE_MESSAGE % ("x", "str", "int")
        assert meta.categories == [1, 2] and meta.num_rows == 2


class TestMergeOrderedCategories:
    @pytest.mark.parametrize(
        "cats1, cats2, expected",
        [
            (list("abcdf"), list("nbedq"), list("anbcedfq")),
            (list("ab"), list("cd"), list("abcd")),
            (list("abc"), list("abc"), list("abc")),
            (list("ac"), list("abc"), list("abc")),
            # conflicting orders: the stored order wins and nothing repeats
            (list("xy"), list("yx"), list("xy")),
            (list("abc"), list("cna"), list("nabc")),
            (list("abc"), list("bxa"), list("xabc")),
            (list("ab"), list("cbda"), list("acdb")),
        ],
    )
    def test_merge(self, cats1, cats2, expected):
        assert merge(cats1, cats2) == expected

    def test_an_empty_side_returns_the_other_itself(self):
        first, second = ["x"], ["y"]
        assert merge([], second) is second
        assert merge(first, []) is first

    def test_callable_on_an_instance(self):
        assert OrderedString("s").merge_ordered_categories(["a"], ["b", "a"]) == ["b", "a"]

    @given(st.permutations(list("abcdefghij")), st.data())
    def test_agreeing_orders_merge_as_the_steps_do(self, universe, data):
        picks1 = data.draw(st.lists(st.booleans(), min_size=10, max_size=10))
        picks2 = data.draw(st.lists(st.booleans(), min_size=10, max_size=10))
        cats1 = [c for c, keep in zip(universe, picks1, strict=True) if keep]
        cats2 = [c for c, keep in zip(universe, picks2, strict=True) if keep]
        assert merge(cats1, cats2) == step_merge(cats1, cats2)

    @given(
        st.lists(st.sampled_from("abcdefgh"), unique=True, min_size=1),
        st.lists(st.sampled_from("abcdefgh"), unique=True, min_size=1),
    )
    def test_any_orders_keep_the_first_and_never_repeat(self, cats1, cats2):
        merged = merge(cats1, cats2)
        assert len(merged) == len(set(merged)) == len(set(cats1) | set(cats2))
        assert [c for c in merged if c in cats1] == cats1
        new = [c for c in cats2 if c not in cats1]
        assert [c for c in merged if c in new] == new


class TestUpdateMeta:
    @pytest.fixture
    def levels(self):
        meta = OrderedString("size").extract(ordered(["low", "high"], ["low", "mid", "high"]))
        assert meta.categories == ["low", "mid", "high"]
        return meta

    def test_new_categories_are_placed_by_the_batch_order(self, levels):
        batch = ordered(["extreme", "low", None], ["low", "extreme", "high"])
        assert levels.update_meta(batch) is levels
        assert levels.categories == ["low", "mid", "extreme", "high"]
        assert levels.num_rows == 5
        assert levels.nan_freq == pytest.approx(1 / 5)

    def test_conflicting_order_keeps_the_stored_one(self, levels):
        levels.update_meta(ordered(["top", "low"], ["high", "top", "mid", "low"]))
        assert levels.categories == ["low", "top", "mid", "high"]

    def test_plain_batch_appends_new_values_without_reordering(self, levels):
        levels.update_meta(pd.DataFrame({"size": ["zz", "mid", "aa", "zz", None]}))
        assert levels.categories == ["low", "mid", "high", "zz", "aa"]
        assert levels.less_than("high", "aa")

    def test_plain_batch_of_known_values_changes_no_category(self, levels):
        levels.update_meta(pd.DataFrame({"size": ["high", "low"]}))
        assert levels.categories == ["low", "mid", "high"]
        assert levels.num_rows == 4

    def test_meta_without_categories_is_refused(self, sizes):
        meta = OrderedString("size")
        with pytest.raises(MetaNotExtractedError) as info:
            meta.update_meta(sizes)
        assert str(info.value) == "Meta 'size' hasn't been extracted yet."
        assert meta.num_rows is None

    def test_given_categories_update_extracts_the_share(self):
        meta = OrderedString("size", categories=["low", "high"])
        meta.update_meta(ordered(["high", None], ["low", "high"]))
        assert meta.categories == ["low", "high"]
        assert meta.nan_freq == 0.5 and meta.num_rows == 2

    def test_batch_with_a_value_that_is_no_string_changes_nothing(self, levels):
        with pytest.raises(TypeError) as info:
            levels.update_meta(pd.DataFrame({"size": ["low", 3]}))
        assert str(info.value) == TYPE_MESSAGE % ("x", "str", "int")
        assert levels.categories == ["low", "mid", "high"]
        assert levels.num_rows == 2

    def test_batch_without_the_column(self, levels):
        with pytest.raises(KeyError):
            levels.update_meta(pd.DataFrame({"other": ["low"]}))
        assert levels.num_rows == 2


class TestOrder:
    @pytest.fixture
    def levels(self):
        return OrderedString("level", categories=["low", "mid", "high"])

    def test_sort_is_by_position_and_stable(self, levels):
        assert levels.sort(["high", "low", "mid", "low"]) == ["low", "low", "mid", "high"]
        empty = []
        assert levels.sort(empty) is empty

    @pytest.mark.parametrize(
        "x, y, name, got", [(1, "low", "x", "int"), ("low", None, "y", "NoneType")]
    )
    def test_less_than_takes_strings_only(self, levels, x, y, name, got):
        with pytest.raises(TypeError) as info:
            levels.less_than(x, y)
        assert str(info.value) == TYPE_MESSAGE % (name, "str", got)

    def test_less_than_of_an_unknown_value(self, levels):
        with pytest.raises(ValueError):
            levels.less_than("low", "extreme")
        with pytest.raises(ValueError):
            levels.sort(["low", "extreme"])


class TestConstruction:
    @pytest.mark.parametrize(
        "kwargs, name, expected, got",
        [
            ({"name": None}, "name", "str", "NoneType"),
            ({"name": "s", "nan_freq": 0}, "nan_freq", "float", "int"),
            ({"name": "s", "nan_freq": np.float64(0.5)}, "nan_freq", "float", "float64"),
            ({"name": "s", "num_rows": True}, "num_rows", "int", "bool"),
            ({"name": "s", "num_rows": np.int64(3)}, "num_rows", "int", "int64"),
        ],
    )
    def test_exact_types(self, kwargs, name, expected, got):
        with pytest.raises(TypeError) as info:
            OrderedString(**kwargs)
        assert str(info.value) == TYPE_MESSAGE % (name, expected, got)

    def test_repr(self):
        assert repr(OrderedString("size")) == "<Ordinal[object]: OrderedString(name=size)>"


class TestDictionaryForm:
    def test_round_trip_keeps_the_order(self, sizes):
        meta = OrderedString("size").extract(sizes)
        d = meta.to_dict()
        assert d == {
            "name": "size",
            "class_name": "OrderedString",
            "num_rows": 2,
            "children": None,
            "nan_freq": 0.0,
            "categories": ["small", "medium", "large"],
        }
        assert list(d) == ["name", "class_name", "num_rows", "children", "nan_freq", "categories"]
        rebuilt = Meta.from_name_and_dict("OrderedString", d)
        assert type(rebuilt) is OrderedString
        assert rebuilt.categories == ["small", "medium", "large"]
        assert rebuilt.less_than("medium", "large") and not rebuilt.less_than("large", "small")

    def test_found_under_its_snake_case_name(self):
        assert Meta.get_registry()["ordered_string"] is OrderedString
