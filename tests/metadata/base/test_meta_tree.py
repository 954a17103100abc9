import gc
import re
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.base import Meta
from vantelo.util import get_all_subclasses

ARG_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"


def arg_error(name, expected, got):
    return pytest.raises(TypeError, match="^" + re.escape(ARG_MSG % (name, expected, got)) + "$")


@pytest.fixture(autouse=True)
def drop_test_classes():
    """Meta subclasses made by a test are collected before the next test, so that they never
    appear in another test's registry."""
    # A full collection takes a tenth of a second once TensorFlow is loaded: it runs only
    # after a test that made a Meta subclass (the registry is built from the live ones).
    before = get_all_subclasses(Meta)
    yield
    if get_all_subclasses(Meta) - before:
        gc.collect()


@pytest.fixture
def customer():
    return Meta("customer", children=[Meta("name"), Meta("age")])


def frame(rows=3):
    return pd.DataFrame({"name": ["a"] * rows, "age": list(range(rows))})


# --------------------------------------------------------------------------------------------
# The node: construction, mapping, printed form, equality
# --------------------------------------------------------------------------------------------


def test_mapping_of_children(customer):
    assert list(customer) == ["name", "age"]
    assert len(customer) == 2
    assert customer["age"].name == "age"
    assert [c.name for c in customer.children] == ["name", "age"]
    assert list(customer.keys()) == ["name", "age"]
    assert [k for k, _ in customer.items()] == ["name", "age"]
    assert repr(customer) == "Meta(name=customer)"


def test_duplicate_child_names_keep_first_position_and_last_child():
    a, b, c = Meta("x", num_rows=1), Meta("y"), Meta("x", num_rows=3)
    meta = Meta("p", children=[a, b, c])
    assert list(meta) == ["x", "y"]
    assert meta["x"] is c
    assert meta.children == [c, b] and meta.children[0] is c
    assert len(meta) == 2


@pytest.mark.parametrize("children", [None, []])
def test_no_children(children):
    meta = Meta("leaf", children=children)
    assert len(meta) == 0 and meta.children == []


def test_children_are_read_once_and_not_retained():
    given = [Meta("a")]
    meta = Meta("p", children=given)
    given.append(Meta("b"))
    listed = meta.children
    listed.append(Meta("c"))
    assert list(meta) == ["a"]
    assert len(meta.children) == 1


def test_children_follow_overridden_mapping():
    class Filtered(Meta):
        def __iter__(self):
            return iter([k for k in self._children if k != "hidden"])

    meta = Filtered("p", children=[Meta("shown"), Meta("hidden")])
    assert [c.name for c in meta.children] == ["shown"]


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        ({"name": None}, "name", "str", "NoneType"),
        ({"name": 1}, "name", "str", "int"),
        ({"name": "a", "num_rows": True}, "num_rows", "int", "bool"),
        ({"name": "a", "num_rows": np.int64(3)}, "num_rows", "int", "int64"),
        ({"name": "a", "num_rows": 3.0}, "num_rows", "int", "float"),
        ({"name": None, "num_rows": True}, "name", "str", "NoneType"),
    ],
)
def test_constructor_type_errors(kwargs, name, expected, got):
    with arg_error(name, expected, got):
        Meta(**kwargs)


def test_str_subclass_name_is_refused():
    class Name(str):
        pass

    with arg_error("name", "str", "Name"):
        Meta(Name("a"))
    assert Meta("a", num_rows=3).num_rows == 3


def test_lookup_by_non_string_and_missing_names(customer):
    with arg_error("k", "str", "int"):
        customer[0]
    with arg_error("k", "str", "int"):
        _ = 0 in customer
    with arg_error("k", "str", "int"):
        customer.get(0)
    assert "missing" not in customer
    assert customer.get("missing") is None
    with pytest.raises(KeyError, match="missing"):
        customer["missing"]


def test_child_without_name_fails():
    with pytest.raises(AttributeError):
        Meta("p", children=[object()])


def test_equality_rules():
    assert Meta("a") == Meta("a")
    assert Meta("a") != Meta("b")
    assert Meta("a", num_rows=3) != Meta("a")
    assert Meta("a") != "a"
    left = Meta("p", children=[Meta("x"), Meta("y")])
    right = Meta("p", children=[Meta("y"), Meta("x")])
    assert left == right
    assert left == left
    assert Meta("p", children=[Meta("x", num_rows=1)]) != Meta("p", children=[Meta("x")])


def test_equality_ignores_class_but_not_attributes():
    class Plain(Meta):
        pass

    assert Meta("a") == Plain("a")
    other = Plain("a")
    other.extra = 1
    assert Meta("a") != other


def test_meta_is_unhashable():
    with pytest.raises(TypeError):
        {Meta("a")}


# --------------------------------------------------------------------------------------------
# Extraction, update, unfold / fold, diagnostics
# --------------------------------------------------------------------------------------------


class ExtraColumnMeta(Meta):
    """Adds a helper column for its children and removes it again."""

    def convert_df_for_children(self, df):
        df["extra"] = 1

    def revert_df_from_children(self, df):
        df.drop(columns=["extra"], inplace=True)


class Exploding(Meta):
    def extract(self, df):
        raise RuntimeError("child failed")

    def update_meta(self, df):
        raise RuntimeError("child failed")


class SeesColumn(Meta):
    def extract(self, df):
        self.seen = list(df.columns)
        return super().extract(df)


def test_extract_leaf_sets_row_count_and_returns_itself():
    meta = Meta("leaf")
    assert meta.extract(frame(4)) is meta
    assert meta.num_rows == 4


def test_update_counts_rows_and_extract_restarts():
    meta = Meta("leaf")
    assert meta.update_meta(frame(10)) is meta
    assert meta.num_rows == 10
    meta.update_meta(frame(5))
    assert meta.num_rows == 15
    meta.extract(frame(4))
    assert meta.num_rows == 4


def test_tree_extraction_and_diagnostics(customer):
    customer.extract(frame(3))
    assert [customer.num_rows] + [c.num_rows for c in customer.children] == [3, 3, 3]
    diagnostics = customer.diagnostics()
    assert list(diagnostics) == ["num_rows", "children", "meta_type"]
    assert diagnostics["num_rows"] == 3
    assert diagnostics["meta_type"] == "Meta"
    assert diagnostics["children"] == {
        "name": {"name": "name", "class_name": "Meta", "num_rows": 3, "children": None},
        "age": {"name": "age", "class_name": "Meta", "num_rows": 3, "children": None},
    }


def test_diagnostics_reduces_only_the_top_level():
    class WithCategories(Meta):
        def to_dict(self):
            d = super().to_dict()
            d["categories"] = [1]
            d["unit_meta"] = None
            return d

    top = WithCategories("t", children=[WithCategories("c")]).diagnostics()
    assert list(top) == ["num_rows", "children", "meta_type"]
    assert top["meta_type"] == "WithCategories"
    child = top["children"]["c"]
    assert list(child) == ["name", "class_name", "num_rows", "children", "categories", "unit_meta"]


@pytest.mark.parametrize(
    "returned, error, message",
    [
        ({"name": "x"}, KeyError, "class_name"),
        (OrderedDict(name="x", class_name="Meta"), TypeError, "^Expected dict, got OrderedDict$"),
    ],
)
def test_diagnostics_failures(returned, error, message):
    class Odd(Meta):
        def to_dict(self):
            return returned

    with pytest.raises(error, match=message):
        Odd("x").diagnostics()


def test_children_see_the_converted_frame_and_caller_frame_is_restored():
    child = SeesColumn("child")
    meta = ExtraColumnMeta("p", children=[child])
    df = frame(2)
    meta.extract(df)
    assert "extra" in child.seen
    assert list(df.columns) == ["name", "age"]


def test_unfold_provides_the_callers_frame_converted():
    meta = ExtraColumnMeta("p")
    df = frame(2)
    with meta.unfold(df=df) as inside:
        assert inside is df
        assert "extra" in df.columns
    assert list(df.columns) == ["name", "age"]


def test_unfold_restores_the_frame_when_the_block_raises():
    meta = ExtraColumnMeta("p")
    df = frame(2)
    with pytest.raises(ValueError, match="boom"):
        with meta.unfold(df):
            raise ValueError("boom")
    assert list(df.columns) == ["name", "age"]


def test_fold_mirrors_unfold_and_restores_on_error():
    meta = ExtraColumnMeta("p")
    df = frame(2)
    df["extra"] = 1
    with meta.fold(df) as inside:
        assert inside is df and "extra" not in df.columns
    assert "extra" in df.columns
    with pytest.raises(ValueError):
        with meta.fold(df):
            raise ValueError("boom")
    assert list(df.columns) == ["name", "age", "extra"]


def test_failed_restore_keeps_the_blocks_error():
    class BrokenRevert(ExtraColumnMeta):
        def revert_df_from_children(self, df):
            raise KeyError("revert")

    with pytest.raises(ValueError, match="boom") as info:
        with BrokenRevert("p").unfold(frame(1)):
            raise ValueError("boom")
    assert any(
        "Restoring the frame failed" in note for note in getattr(info.value, "__notes__", [])
    )


def test_failing_convert_runs_nothing():
    class BrokenConvert(Meta):
        reverted = False

        def convert_df_for_children(self, df):
            raise KeyError("convert")

        def revert_df_from_children(self, df):
            self.reverted = True

    meta = BrokenConvert("p", children=[Exploding("c")])
    with pytest.raises(KeyError):
        meta.extract(frame(1))
    assert not meta.reverted and meta.num_rows is None


@pytest.mark.parametrize("operation", ["extract", "update_meta"])
def test_failing_child_leaves_row_count_and_frame_unchanged(operation):
    meta = ExtraColumnMeta("p", children=[Exploding("c")], num_rows=7)
    df = frame(2)
    with pytest.raises(RuntimeError, match="child failed"):
        getattr(meta, operation)(df)
    assert meta.num_rows == 7
    assert list(df.columns) == ["name", "age"]


def test_failing_revert_on_normal_exit_leaves_row_count():
    class BrokenRevert(ExtraColumnMeta):
        def revert_df_from_children(self, df):
            raise KeyError("revert")

    meta = BrokenRevert("p")
    with pytest.raises(KeyError):
        meta.extract(frame(1))
    assert meta.num_rows is None


def test_nested_hooks_run_down_and_up_in_order():
    calls = []

    class Recording(Meta):
        def convert_df_for_children(self, df):
            calls.append(("convert", self.name))

        def revert_df_from_children(self, df):
            calls.append(("revert", self.name))

    tree = Recording("outer", children=[Recording("inner")])
    tree.extract(frame(1))
    assert calls == [
        ("convert", "outer"),
        ("convert", "inner"),
        ("revert", "inner"),
        ("revert", "outer"),
    ]


# --------------------------------------------------------------------------------------------
# Dictionary form and registry
# --------------------------------------------------------------------------------------------


def test_to_dict_layout_and_round_trip(customer):
    d = customer.to_dict()
    assert list(d) == ["name", "class_name", "num_rows", "children"]
    assert d == {
        "name": "customer",
        "class_name": "Meta",
        "num_rows": None,
        "children": {
            "name": {"name": "name", "class_name": "Meta", "num_rows": None, "children": None},
            "age": {"name": "age", "class_name": "Meta", "num_rows": None, "children": None},
        },
    }
    rebuilt = Meta.from_dict(d)
    assert rebuilt == customer
    assert list(rebuilt) == ["name", "age"]


def test_to_dict_records_the_actual_class_and_extraction():
    class Custom(Meta):
        pass

    meta = Custom("c")
    meta.extract(frame(2))
    assert meta.to_dict()["class_name"] == "Custom"
    assert meta.to_dict()["num_rows"] == 2
    assert Meta.from_dict(meta.to_dict()).num_rows == 2


@pytest.mark.parametrize("children", ["absent", None, {}])
def test_dictionary_without_children(children):
    d = {"name": "leaf", "class_name": "Meta"}
    if children != "absent":
        d["children"] = children
    meta = Meta.from_dict(d)
    assert meta.children == [] and meta.num_rows is None


def test_from_dict_builds_the_called_class_whatever_class_name_says():
    class Custom(Meta):
        pass

    d = Meta("x", children=[Custom("c")]).to_dict()
    d["class_name"] = "Custom"
    meta = Meta.from_dict(d)
    assert type(meta) is Meta
    assert type(meta["c"]) is Custom


def test_from_dict_failures():
    with arg_error("d", "dict", "OrderedDict"):
        Meta.from_dict(OrderedDict(name="a"))
    with pytest.raises(KeyError, match="name"):
        Meta.from_dict({"class_name": "Meta"})
    with pytest.raises(KeyError, match="class_name"):
        Meta.from_dict({"name": "p", "children": {"c": {"name": "c"}}})
    with arg_error("num_rows", "int", "float"):
        Meta.from_dict({"name": "p", "num_rows": 3.0})
    with pytest.raises(ValueError, match="Given meta Nope not found in Meta subclasses."):
        Meta.from_dict({"name": "p", "children": {"c": {"name": "c", "class_name": "Nope"}}})
    with arg_error("d", "dict", "NoneType"):
        Meta.children_from_dict(None)


def test_from_name_and_dict():
    d = Meta("x").to_dict()
    assert type(Meta.from_name_and_dict("Meta", d)) is Meta
    assert type(Meta.from_name_and_dict(class_name="meta", d=d)) is Meta
    with pytest.raises(ValueError) as info:
        Meta.from_name_and_dict("Foo", d)
    assert str(info.value) == "Given meta Foo not found in Meta subclasses."
    with arg_error("class_name", "str", "NoneType"):
        Meta.from_name_and_dict(None, None)
    with arg_error("d", "dict", "list"):
        Meta.from_name_and_dict("Meta", [])


def test_lookup_is_limited_to_the_called_branch():
    class Branch(Meta):
        pass

    d = Meta("x").to_dict()
    with pytest.raises(ValueError, match="Given meta Meta not found in Meta subclasses."):
        Branch.from_name_and_dict("Meta", d)


@pytest.mark.parametrize(
    "class_name, snake",
    [
        ("Meta", "meta"),
        ("TimeDelta", "time_delta"),
        ("TimeDeltaDay", "time_delta_day"),
        ("IntegerBool", "integer_bool"),
        ("JSON", "j_so_n"),
        ("X1Y", "x1y"),
    ],
)
def test_snake_case_names_in_the_registry(class_name, snake):
    # Built under a private root so that the real classes of these names are not shadowed.
    root = type("SnakeRoot", (Meta,), {})
    cls = type(class_name, (root,), {})
    registry = root.get_registry()
    assert registry[class_name] is cls
    assert registry[snake] is cls
    assert registry["snake_root"] is root


def test_registry_finds_new_classes_by_both_names_and_is_case_sensitive():
    class TimeDeltaLike(Meta):
        pass

    registry = Meta.get_registry()
    assert registry["TimeDeltaLike"] is TimeDeltaLike
    assert registry["time_delta_like"] is TimeDeltaLike
    assert "timedeltalike" not in registry and "Time_Delta_Like" not in registry
    rebuilt = Meta.from_name_and_dict("time_delta_like", {"name": "t"})
    assert type(rebuilt) is TimeDeltaLike

    class Later(TimeDeltaLike):
        pass

    assert TimeDeltaLike.get_registry() == {
        "TimeDeltaLike": TimeDeltaLike,
        "time_delta_like": TimeDeltaLike,
        "Later": Later,
        "later": Later,
    }


def test_registry_of_a_leaf_class():
    lower = type("meta", (Meta,), {})

    class Leaf(Meta):
        pass

    assert lower.get_registry() == {"meta": lower}
    assert Leaf.get_registry() == {"Leaf": Leaf, "leaf": Leaf}


def test_children_are_rebuilt_as_their_own_class():
    class Custom(Meta):
        pass

    tree = Meta("p", children=[Custom("c", children=[Meta("g")])])
    rebuilt = Meta.from_dict(tree.to_dict())
    assert type(rebuilt["c"]) is Custom
    assert rebuilt == tree
