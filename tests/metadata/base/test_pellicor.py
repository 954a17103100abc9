import gc
import re
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.base import Affine, AType, Meta, Nominal, Ordinal, Ring, Scale, ValueMeta
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.util import get_all_subclasses

ARG_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"
NOT_EXTRACTED = "Meta for %s has not been extracted. Please call meta.extract()."
NO_CATEGORIES = "Meta '%s' hasn't been extracted yet."

LEVELS = [ValueMeta, Nominal, Ordinal, Affine, Scale, Ring]
LABELS = ["Generic", "Nominal", "Ordinal", "Affine", "Scale", "Ring"]


def exact(message):
    return "^" + re.escape(message) + "$"


def arg_error(name, expected, got):
    return pytest.raises(TypeError, match=exact(ARG_MSG % (name, expected, got)))


def col(values, name="x"):
    return pd.DataFrame({name: values})


@pytest.fixture(autouse=True)
def drop_test_classes():
    """Meta subclasses made by a test are collected before the next test (registry hygiene)."""
    # A full collection takes a tenth of a second once TensorFlow is loaded: it runs only
    # after a test that made a Meta subclass (the registry is built from the live ones).
    before = get_all_subclasses(Meta)
    yield
    if get_all_subclasses(Meta) - before:
        gc.collect()


# --------------------------------------------------------------------------------------------
# Shared across the levels: constructor checks, printed form, exceptions
# --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", LEVELS)
@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        ({"name": None}, "name", "str", "NoneType"),
        ({"name": 5}, "name", "str", "int"),
        ({"name": "a", "nan_freq": 0}, "nan_freq", "float", "int"),
        ({"name": "a", "nan_freq": True}, "nan_freq", "float", "bool"),
        ({"name": "a", "nan_freq": np.float64(0.5)}, "nan_freq", "float", "float64"),
        ({"name": "a", "num_rows": True}, "num_rows", "int", "bool"),
        ({"name": "a", "num_rows": np.int64(2)}, "num_rows", "int", "int64"),
        ({"name": None, "nan_freq": 0, "num_rows": True}, "name", "str", "NoneType"),
        ({"name": "a", "nan_freq": 0, "num_rows": True}, "nan_freq", "float", "int"),
    ],
)
def test_constructor_type_errors(cls, kwargs, name, expected, got):
    with arg_error(name, expected, got):
        cls(**kwargs)


@pytest.mark.parametrize("cls, label", list(zip(LEVELS, LABELS, strict=True)))
def test_printed_form(cls, label):
    assert repr(cls("age")) == "<%s[object]: %s(name=age)>" % (label, cls.__name__)

    class Sub(cls):
        dtype = "int64"

    assert repr(Sub("n")) == "<%s[int64]: Sub(name=n)>" % label


def test_class_chain_and_dtypes():
    for lower, higher in zip(LEVELS, LEVELS[1:], strict=False):
        assert issubclass(higher, lower)
    assert issubclass(ValueMeta, Meta)
    assert all(cls.dtype == "object" and cls.pd_dtype == "object" for cls in LEVELS)


def test_meta_not_extracted_error():
    assert not issubclass(MetaNotExtractedError, (ValueError, KeyError, AttributeError))
    assert str(MetaNotExtractedError("text")) == "text"
    with pytest.raises(MetaNotExtractedError):
        raise MetaNotExtractedError()


# --------------------------------------------------------------------------------------------
# ValueMeta: the share of missing values
# --------------------------------------------------------------------------------------------


def test_nan_freq_before_extraction_and_setter():
    meta = ValueMeta("age")
    with pytest.raises(MetaNotExtractedError, match=exact(NOT_EXTRACTED % "age")):
        _ = meta.nan_freq
    meta.nan_freq = np.float64(0.5)
    assert type(meta.nan_freq) is float and meta.nan_freq == 0.5
    meta.nan_freq = None
    with pytest.raises(MetaNotExtractedError):
        _ = meta.nan_freq


@pytest.mark.parametrize(
    "values, expected",
    [
        ([], 0.0),
        ([None, np.nan], 1.0),
        ([1, None, 3, pd.NA], 0.5),
        ([pd.NaT, pd.Timestamp("2020-01-01")], 0.5),
    ],
)
def test_extract_share(values, expected):
    meta = ValueMeta("x")
    assert meta.extract(col(pd.Series(values, dtype=object))) is meta
    assert meta.nan_freq == expected and type(meta.nan_freq) is float
    assert meta.num_rows == len(values)


def test_given_share_is_kept_by_extract():
    meta = ValueMeta("x", nan_freq=0.25)
    meta.extract(col([None, None]))
    assert meta.nan_freq == 0.25 and meta.num_rows == 2


@pytest.mark.parametrize(
    "first_missing, expected",
    [(10, 0.1), (0, 5 / 150)],
)
def test_update_weighs_the_batches(first_missing, expected):
    meta = ValueMeta("x")
    meta.extract(col([np.nan] * first_missing + [1.0] * (100 - first_missing)))
    assert meta.update_meta(col([np.nan] * 5 + [1.0] * 45)) is meta
    assert meta.num_rows == 150
    assert meta.nan_freq == pytest.approx(expected)


def test_update_on_fresh_meta_extracts():
    df = col([1, None, 3, None])
    updated, extracted = ValueMeta("x").update_meta(df), ValueMeta("x").extract(df)
    assert updated == extracted
    assert updated.nan_freq == 0.5 and updated.num_rows == 4


def test_update_fallback_runs_the_subclass_extract():
    class Counting(ValueMeta):
        calls = 0

        def extract(self, df):
            self.calls += 1
            return super().extract(df)

    meta = Counting("x")
    meta.update_meta(col([1]))
    assert meta.calls == 1


def test_update_edge_cases_of_row_counts():
    empty = ValueMeta("x")
    empty.extract(col([]))
    empty.update_meta(col([]))
    assert empty.nan_freq == 0.0 and empty.num_rows == 0

    given = ValueMeta("x", nan_freq=0.5)  # a share but no row count
    given.update_meta(col([1, None, 3, 4]))
    assert given.nan_freq == 0.25 and given.num_rows == 4


def test_update_with_a_batch_missing_the_column_changes_nothing():
    meta = ValueMeta("x")
    meta.extract(col([1, None]))
    with pytest.raises(KeyError):
        meta.update_meta(col([1], name="other"))
    assert meta.num_rows == 2 and meta.nan_freq == 0.5


def test_value_meta_dictionary_round_trip():
    meta = ValueMeta("x")
    d = meta.to_dict()
    assert d == {
        "name": "x",
        "class_name": "ValueMeta",
        "num_rows": None,
        "children": None,
        "nan_freq": None,
    }
    assert list(d) == ["name", "class_name", "num_rows", "children", "nan_freq"]
    with pytest.raises(MetaNotExtractedError):
        _ = ValueMeta.from_dict(d).nan_freq
    meta.extract(col([1, None]))
    rebuilt = ValueMeta.from_dict(meta.to_dict())
    assert rebuilt == meta and rebuilt.nan_freq == 0.5


@pytest.mark.parametrize(
    "d, name, expected, got",
    [
        ({"name": "x", "nan_freq": 0}, "nan_freq", "float", "int"),
        ({"name": "x", "num_rows": False}, "num_rows", "int", "bool"),
    ],
)
def test_value_meta_from_dict_type_errors(d, name, expected, got):
    with arg_error(name, expected, got):
        ValueMeta.from_dict(d)


def test_value_meta_from_dict_rejects_non_dicts_and_rebuilds_children():
    with arg_error("d", "dict", "OrderedDict"):
        ValueMeta.from_dict(OrderedDict(name="x"))
    with pytest.raises(KeyError):
        ValueMeta.from_dict({"nan_freq": 0.1})
    parent = ValueMeta("p", children=[Nominal("c", categories=["a"])])
    rebuilt = ValueMeta.from_dict(parent.to_dict())
    assert type(rebuilt["c"]) is Nominal and rebuilt["c"].categories == ["a"]


# --------------------------------------------------------------------------------------------
# Nominal: categories
# --------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, expected",
    [
        (["b", "a", None, "b", "c"], ["a", "b", "c"]),
        ([3, 1, 2.5, None], [1, 2.5, 3]),
        (["x", 1, "y"], ["x", 1, "y"]),
        (["b", "B", "a"], ["B", "a", "b"]),
        ([], []),
        ([None, None], []),
    ],
)
def test_nominal_categories_from_the_column(values, expected):
    meta = Nominal("x")
    meta.extract(col(pd.Series(values, dtype=object)))
    assert meta.categories == expected


def test_given_categories_are_kept_and_second_extract_keeps_them():
    given = Nominal("x", categories=["z", "a"])
    given.extract(col(["q"]))
    assert given.categories == ["z", "a"]
    meta = Nominal("x")
    meta.extract(col(["a", "b"]))
    meta.extract(col(["c"]))
    assert meta.categories == ["a", "b"] and meta.num_rows == 1


def test_categories_getter_copies_and_setter_stores_as_given():
    stored = ["a", "b"]
    meta = Nominal("x", categories=stored)
    assert meta._categories is stored
    meta.categories.append("c")
    assert meta.categories == ["a", "b"]
    meta.categories = None
    with pytest.raises(MetaNotExtractedError, match=exact(NO_CATEGORIES % "x")):
        _ = meta.categories


@pytest.mark.parametrize(
    "start, batch, expected",
    [
        (["a", "b"], ["b", "a"], ["a", "b"]),
        (["b", "a"], ["a"], ["b", "a"]),  # all known: the stored order stays
        (["a", "b"], ["c", "a"], ["a", "b", "c"]),
    ],
)
def test_nominal_update_merges_new_values(start, batch, expected):
    meta = Nominal("x", categories=start, nan_freq=0.0, num_rows=2)
    assert meta.update_meta(col(batch)) is meta
    assert meta.categories == expected
    assert meta.num_rows == 2 + len(batch)


def test_nominal_update_of_unsortable_values_keeps_known_positions():
    meta = Nominal("x")
    meta.extract(col(["x", 1]))
    meta.update_meta(col(["y", 1]))
    assert meta.categories == ["x", 1, "y"]


def test_nominal_update_on_fresh_meta_equals_extract():
    df = col(["b", None, "a"])
    assert Nominal("x").update_meta(df) == Nominal("x").extract(df)


def test_nominal_update_without_categories_but_with_share_raises():
    meta = Nominal("x", nan_freq=0.0, num_rows=1)
    with pytest.raises(MetaNotExtractedError, match=exact(NO_CATEGORIES % "x")):
        meta.update_meta(col(["a"]))


def test_nominal_dictionary_round_trip():
    assert Nominal("x").to_dict()["categories"] is None
    meta = Nominal("x")
    meta.extract(col(["b", "a", None]))
    d = meta.to_dict()
    assert list(d) == ["name", "class_name", "num_rows", "children", "nan_freq", "categories"]
    assert d["categories"] == ["a", "b"]
    rebuilt = Nominal.from_dict(d)
    assert rebuilt == meta
    assert Nominal.from_dict({"name": "x", "categories": ["z", "a"]}).categories == ["z", "a"]
    with arg_error("d", "dict", "NoneType"):
        Nominal.from_dict(None)


def test_create_index_marks_unknown_values_missing():
    meta = Nominal("x", categories=["a", "b"])
    index = meta.create_index(col(["a", "b", "z"]))
    assert isinstance(index, pd.CategoricalIndex)
    assert list(index.categories) == ["a", "b"] and not index.ordered
    assert index.isna().tolist() == [False, False, True]
    assert index.name == "x"
    with pytest.raises(MetaNotExtractedError):
        Nominal("x").create_index(col(["a"]))


def test_nominal_conversion_error_leaves_categories_unset():
    class Numbers(Nominal):
        dtype = "int64"

    meta = Numbers("x")
    with pytest.raises(ValueError):
        meta.extract(col(["a"]))
    assert meta._categories is None


# --------------------------------------------------------------------------------------------
# Ordinal: ranking
# --------------------------------------------------------------------------------------------


def test_ordinal_ranks_given_categories_where_nominal_does_not():
    ordinal, nominal = (
        Ordinal("x", categories=["c", "a", "b"]),
        Nominal("x", categories=["c", "a", "b"]),
    )
    ordinal.extract(col(["q"]))
    nominal.extract(col(["q"]))
    assert ordinal.categories == ["a", "b", "c"]
    assert nominal.categories == ["c", "a", "b"]


def test_min_and_max_come_from_the_categories():
    meta = Ordinal("x", min=5, max=10)
    meta.extract(col([1, 3, 2, None]))
    assert (meta.min, meta.max) == (1, 3)
    empty = Ordinal("x")
    empty.extract(col([None]))
    assert empty.categories == [] and empty.min is None and empty.max is None
    with pytest.raises(MetaNotExtractedError, match=exact(NO_CATEGORIES % "x")):
        _ = Ordinal("x").min
    assert Ordinal.from_dict({"name": "x", "categories": ["b", "a"]}).min == "b"


@pytest.mark.parametrize("x, y, expected", [(1, 2, 1), (2, 2, 0), (3, 2, -1)])
def test_predicate(x, y, expected):
    assert Ordinal("o")._predicate(x, y) == expected


def test_sort_is_ascending_stable_and_keeps_empty_input():
    meta = Ordinal("o")
    assert meta.sort([3, 1, 2]) == [1, 2, 3]
    empty = []
    assert meta.sort(empty) is empty
    pairs = [(1, "first"), (0, "x"), (1, "second")]

    class ByKey(Ordinal):
        def less_than(self, x, y):
            return x[0] < y[0]

        def _predicate(self, x, y):
            if self.less_than(x, y):
                return 1
            return 0 if x[0] == y[0] else -1

    assert ByKey("o").sort(pairs) == [(0, "x"), (1, "first"), (1, "second")]


def test_custom_less_than_defines_the_order():
    order = ["low", "mid", "high"]

    class Spiciness(Ordinal):
        def less_than(self, x, y):
            return order.index(x) < order.index(y)

    assert Spiciness("s").sort(["high", "low", "mid", "low"]) == ["low", "low", "mid", "high"]
    meta = Spiciness("s")
    meta.extract(col(["mid", "high", "low"], "s"))
    assert meta.categories == ["low", "mid", "high"]


def test_ordinal_update_reranks():
    meta = Ordinal("x", categories=["a", "c"], nan_freq=0.0, num_rows=2)
    meta.update_meta(col(["b"]))
    assert meta.categories == ["a", "b", "c"]


def test_ordinal_of_unorderable_values_fails_after_nominal_step():
    meta = Ordinal("x")
    with pytest.raises(TypeError):
        meta.extract(col(["x", 1, "y"]))
    assert meta.categories == ["x", 1, "y"]
    assert meta.nan_freq == 0.0 and meta.num_rows == 3


# --------------------------------------------------------------------------------------------
# Affine: unit meta of the gaps
# --------------------------------------------------------------------------------------------


def test_affine_gaps_and_unit_meta_levels():
    meta = Affine("age")
    with pytest.raises(MetaNotExtractedError):
        _ = meta.unit_meta
    meta.extract(col([6, None, 3, 1, 3], "age"))
    unit = meta.unit_meta
    assert type(unit) is Scale and unit.name == "age'"
    assert unit.categories == [0, 2, 3]
    inner = unit.unit_meta
    assert type(inner) is Scale and inner.name == "age''"
    assert inner._categories is None and inner._unit_meta is None
    assert unit._nan_freq is None and unit.num_rows is None
    assert meta.categories == [1, 3, 6]
    assert meta.unit_meta is unit


@pytest.mark.parametrize("values", [[], [None], [4, None]])
def test_affine_with_fewer_than_two_values_has_no_gaps(values):
    meta = Affine("x")
    meta.extract(col(pd.Series(values, dtype=object)))
    assert meta.unit_meta.categories == []


def test_affine_keeps_a_given_unit_meta_and_replaces_its_gaps():
    given = Scale("steps", categories=[100], unit_meta=Scale("inner"))
    meta = Affine("x", unit_meta=given)
    meta.extract(col([1, 2, 4]))
    assert meta.unit_meta is given
    assert given.name == "steps" and given.unit_meta.name == "inner"
    assert given.categories == [1, 2]


def test_affine_dictionary_nesting_and_round_trip():
    assert Affine("x").to_dict()["unit_meta"] is None
    meta = Affine("x")
    meta.extract(col([1, 3, 3, 6]))
    d = meta.to_dict()
    assert list(d)[-2:] == ["categories", "unit_meta"]
    assert d["unit_meta"]["name"] == "x'"
    assert d["unit_meta"]["categories"] == [0, 2, 3]
    assert d["unit_meta"]["unit_meta"]["name"] == "x''"
    assert d["unit_meta"]["unit_meta"]["unit_meta"] is None
    rebuilt = Affine.from_dict(d)
    assert rebuilt == meta
    assert rebuilt.unit_meta.unit_meta.name == "x''"
    assert Affine.from_dict({"name": "x"})._unit_meta is None


@pytest.mark.parametrize("class_name", ["Meta", "Affine", "NoSuchMeta"])
def test_affine_refuses_a_unit_meta_outside_scale(class_name):
    d = {"name": "x", "unit_meta": {"name": "x'", "class_name": class_name}}
    with pytest.raises(
        ValueError, match=exact("Given meta %s not found in Meta subclasses." % class_name)
    ):
        Affine.from_dict(d)
    with pytest.raises(KeyError):
        Affine.from_dict({"name": "x", "unit_meta": {"name": "x'"}})


def test_affine_unit_meta_by_snake_case_name():
    d = {"name": "x", "unit_meta": {"name": "x'", "class_name": "ring"}}
    assert type(Affine.from_dict(d).unit_meta) is Ring


def test_affine_to_dict_requires_a_plain_dict():
    class Odd(Nominal):
        def to_dict(self):
            return OrderedDict(super().to_dict())

    class OddAffine(Affine, Odd):
        pass

    with pytest.raises(TypeError, match=exact("Expected dict, got OrderedDict")):
        OddAffine("x").to_dict()


def test_affine_update_merges_gaps():
    meta = Affine("x")
    meta.extract(col([1, 3, 6]))
    assert meta.unit_meta.categories == [2, 3]
    meta.update_meta(col([10, 13]))  # gap 3 is known
    assert meta.unit_meta.categories == [2, 3]
    meta.update_meta(col([20, 21, 23]))  # gaps 1 and 2
    merged = meta.unit_meta.categories
    assert sorted(merged) == [1, 2, 3] and len(merged) == 3
    assert meta.categories == [1, 3, 6, 10, 13, 20, 21, 23]


def test_affine_update_does_not_see_gaps_across_batches():
    meta = Affine("x")
    meta.extract(col([1, 3]))
    meta.update_meta(col([2]))
    assert meta.unit_meta.categories == [2]


def test_affine_update_on_fresh_meta_equals_extract():
    df = col([6, 1, 3, 3])
    updated = Affine("x").update_meta(df)
    assert updated.unit_meta.categories == [0, 2, 3]
    assert updated == Affine("x").extract(df)


def test_affine_update_with_a_unit_meta_without_gaps():
    meta = Affine("x", categories=[1], nan_freq=0.0, num_rows=1, unit_meta=Scale("u"))
    meta.update_meta(col([5, 7]))
    assert meta.unit_meta.categories == [2]


def test_affine_sort_and_index():
    meta = Affine("x")
    empty = []
    assert meta.sort(empty) is empty
    assert meta.sort(pd.Series([3, 1, 2])) == [1, 2, 3]
    index = meta.create_index(col([2, 1, 2, None]))
    assert type(index) is pd.Index and index.name == "x"
    assert index.tolist()[:3] == [2, 1, 2] and np.isnan(index[3])


# --------------------------------------------------------------------------------------------
# Scale and Ring: precision and unit metas of their own class
# --------------------------------------------------------------------------------------------


def test_scale_precision_from_categories():
    meta = Scale("x")
    meta.extract(col([0, 2, 2, 5]))
    assert meta.categories == [0, 2, 5]
    assert meta.precision == 2
    assert meta.unit_meta.name == "x'"
    assert meta.unit_meta.categories == [0, 2, 3]
    assert meta.unit_meta.precision == 2


def test_precision_is_the_smallest_positive_gap_after_merging():
    meta = Scale("x")
    meta.extract(col([0, 5, 10]))  # gap 5
    meta.update_meta(col([0, 2, 3]))  # gaps 2 and 1
    assert sorted(meta.unit_meta.categories) == [1, 2, 5]
    assert meta.unit_meta.precision == 1
    assert Scale("s", categories=[0, 5, -1, 2, 3]).precision == 2


@pytest.mark.parametrize("categories", [[], [0], [-2, 0]])
def test_precision_without_positive_categories_raises(categories):
    meta = Scale("x", categories=categories)
    meta.precision = 4
    with pytest.raises(ValueError):
        _ = meta.precision


def test_stored_precision_holds_until_categories_exist():
    meta = Scale("x")
    with pytest.raises(ValueError):  # neither categories nor a stored precision
        _ = meta.precision
    meta.precision = 7
    assert meta.precision == 7
    d = meta.to_dict()
    assert 7 not in d.values()
    with pytest.raises(ValueError):  # the dictionary does not hold the stored precision
        _ = Scale.from_dict(d).precision
    meta.extract(col([1, 4]))
    assert meta.precision == 1


def test_generic_aliases_forward_to_the_class():
    meta = Affine("x")
    meta.extract(col([1, 2]))
    rebuilt = Affine[AType].from_dict(meta.to_dict())
    assert type(rebuilt) is Affine and (rebuilt.min, rebuilt.max) == (1, 2)
    intervals = Nominal[pd.IntervalDtype, ValueMeta]("i", categories=pd.interval_range(0, 2))
    assert type(intervals) is Nominal and len(intervals.categories) == 2


def test_unit_meta_is_of_the_metas_own_class():
    ring = Ring("x")
    ring.extract(col([1, 2]))
    assert type(ring.unit_meta) is Ring and type(ring.unit_meta.unit_meta) is Ring
    assert ring.unit_meta.unit_meta.name == "x''"

    class Money(Scale):
        pass

    money = Money("m")
    money.extract(col([1.0, 2.5], "m"))
    assert type(money.unit_meta) is Money and type(money.unit_meta.unit_meta) is Money
    assert Money.from_dict(money.to_dict()) == money


def test_scale_of_durations_compares_with_a_zero_duration():
    class Durations(Scale):
        dtype = "timedelta64[ns]"
        _precision = np.timedelta64(1, "ns")

    assert Durations("d").precision == np.timedelta64(1, "ns")
    meta = Durations("d")
    meta.extract(col(pd.to_timedelta(["1D", "3D", "3D", None]), "d"))
    assert meta.unit_meta.categories == [np.timedelta64(0, "ns"), np.timedelta64(2, "D")]
    assert meta.unit_meta.precision == np.timedelta64(2, "D")
    assert meta.precision == np.timedelta64(1, "D")


@pytest.mark.parametrize("cls", [Scale, Ring])
def test_extract_and_update_return_the_meta(cls):
    meta = cls("x")
    assert meta.extract(col([1, 2])) is meta
    assert meta.update_meta(col([3, 5])) is meta
    assert meta.num_rows == 4


def test_nominal_extract_and_update_with_unhashable_values():
    from vantelo.metadata.base import Nominal

    df = pd.DataFrame({"x": [[1, 2], {"a": 1}, [1, 2], None, "t"]})
    meta = Nominal("x").extract(df)
    assert meta.categories == [[1, 2], {"a": 1}, "t"]
    batch = pd.DataFrame({"x": [[1, 2], [3], "t", None]})
    meta.update_meta(batch)
    assert meta.categories == [[1, 2], {"a": 1}, "t", [3]]
    assert meta.num_rows == 9
    assert meta.nan_freq == pytest.approx(2 / 9)
