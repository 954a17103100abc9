import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.base.meta import Meta
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.bool import Bool, IntegerBool

TYPE_MESSAGE = "Argument '%s' has incorrect type (expected %s, got %s)"


@pytest.fixture
def flags():
    """The texts 1, 0, x, 1: x is no number and counts as missing."""
    return pd.DataFrame({"flag": ["1", "0", "x", "1"]})


class TestConstruction:
    @pytest.mark.parametrize(
        "cls, kwargs, name, expected, got",
        [
            (Bool, {"name": "flag", "nan_freq": 0}, "nan_freq", "float", "int"),
            (IntegerBool, {"name": "flag", "num_rows": True}, "num_rows", "int", "bool"),
            (IntegerBool, {"name": "flag", "num_rows": np.int64(2)}, "num_rows", "int", "int64"),
            (Bool, {"name": None}, "name", "str", "NoneType"),
            (IntegerBool, {"name": 3}, "name", "str", "int"),
        ],
    )
    def test_exact_types(self, cls, kwargs, name, expected, got):
        with pytest.raises(TypeError) as info:
            cls(**kwargs)
        assert str(info.value) == TYPE_MESSAGE % (name, expected, got)

    def test_float_share_is_accepted(self):
        assert Bool("flag", nan_freq=0.0).nan_freq == 0.0

    def test_positional_order(self):
        unit = IntegerBool("flag'")
        meta = IntegerBool("flag", None, [np.int64(0)], 0.5, 4, unit)
        assert meta.categories == [0] and meta.nan_freq == 0.5
        assert meta.num_rows == 4 and meta.unit_meta is unit

    @pytest.mark.parametrize(
        "meta, text",
        [
            (Bool("flag"), "<Ordinal[bool]: Bool(name=flag)>"),
            (IntegerBool("flag"), "<Ring[int64]: IntegerBool(name=flag)>"),
        ],
    )
    def test_repr(self, meta, text):
        assert repr(meta) == text

    def test_before_extraction(self):
        meta = IntegerBool("flag")
        for prop in ("categories", "nan_freq", "unit_meta"):
            with pytest.raises(MetaNotExtractedError):
                getattr(meta, prop)
        assert meta.precision == 1


class TestBoolExtract:
    def test_categories_are_the_booleans_present(self):
        meta = Bool("flag").extract(pd.DataFrame({"flag": [True, False, None, True]}))
        assert meta.categories == [False, True]
        assert all(type(c) is np.bool_ for c in meta.categories)
        assert meta.nan_freq == 0.25 and meta.num_rows == 4
        assert (meta.min, meta.max) == (False, True)

    @pytest.mark.parametrize(
        "values, categories", [([True, True], [True]), ([None, None], []), ([], [])]
    )
    def test_fewer_values(self, values, categories):
        meta = Bool("flag").extract(pd.DataFrame({"flag": pd.Series(values, dtype=object)}))
        assert meta.categories == categories

    def test_update_adds_the_other_value(self):
        meta = Bool("flag").extract(pd.DataFrame({"flag": [True, True]}))
        meta.update_meta(pd.DataFrame({"flag": [False, None]}))
        assert meta.categories == [False, True]
        assert meta.num_rows == 4 and meta.nan_freq == 0.25


class TestIntegerBoolExtract:
    def test_texts_that_are_no_numbers_count_as_missing(self, flags):
        meta = IntegerBool("flag")
        assert meta.extract(flags) is meta
        assert meta.categories == [0, 1]
        assert all(type(c) is np.int64 for c in meta.categories)
        assert meta.nan_freq == 0.25 and meta.num_rows == 4
        unit = meta.unit_meta
        assert type(unit) is IntegerBool and unit.name == "flag'"
        assert unit.categories == [0, 1]  # sorted 0, 1, 1: gaps 1 and 0
        assert unit.unit_meta.name == "flag''"
        assert meta.precision == 1

    def test_caller_frame_is_unchanged(self, flags):
        before = flags.copy()
        IntegerBool("flag").extract(flags).update_meta(flags)
        pd.testing.assert_frame_equal(flags, before)

    def test_frame_without_rows(self):
        meta = IntegerBool("flag").extract(pd.DataFrame({"flag": pd.Series([], dtype=object)}))
        assert meta.categories == [] and meta.unit_meta.categories == []
        assert meta.nan_freq == 0.0 and meta.num_rows == 0

    @pytest.mark.parametrize("rows, unit_categories", [(3, [0]), (1, [])])
    def test_only_zeros(self, rows, unit_categories):
        meta = IntegerBool("flag").extract(pd.DataFrame({"flag": [0] * rows}))
        assert meta.categories == [0]
        assert meta.unit_meta.categories == unit_categories
        with pytest.raises(ValueError):
            _ = meta.precision

    def test_second_extract_keeps_categories_and_share_and_takes_the_new_gaps(self, flags):
        meta = IntegerBool("flag").extract(flags)
        unit = meta.unit_meta
        meta.extract(pd.DataFrame({"flag": [5, 7, 9]}))
        assert meta.categories == [0, 1] and meta.nan_freq == 0.25
        assert meta.num_rows == 3
        # The affine extraction gives the unit meta the gaps of the frame at hand, also when
        # the unit meta is already there: the same object, with the new frame's gaps.
        assert meta.unit_meta is unit
        assert unit.categories == [2] and unit.precision == 2

    def test_extract_gives_a_given_unit_meta_the_gaps(self, flags):
        given = IntegerBool("steps", categories=[np.int64(5)])
        meta = IntegerBool("flag", unit_meta=given).extract(flags)
        assert meta.unit_meta is given and given.name == "steps"
        assert given.categories == [0, 1]

    def test_frame_without_the_column(self):
        with pytest.raises(KeyError):
            IntegerBool("flag").extract(pd.DataFrame({"other": [1]}))


class TestIntegerBoolUpdate:
    def test_update_reads_the_batch_as_extract_does(self, flags):
        meta = IntegerBool("flag").extract(flags)
        assert meta.update_meta(pd.DataFrame({"flag": ["n/a", "1", "0", None]})) is meta
        assert meta.categories == [0, 1]
        assert meta.num_rows == 8
        assert meta.nan_freq == pytest.approx((1 + 2) / 8)

    def test_update_of_a_fresh_meta_equals_extract(self, flags):
        updated = IntegerBool("flag").update_meta(flags)
        extracted = IntegerBool("flag").extract(flags)
        assert updated.to_dict() == extracted.to_dict()

    def test_update_adds_new_values_and_gaps(self):
        meta = IntegerBool("flag").extract(pd.DataFrame({"flag": [0, 0, 1]}))
        meta.update_meta(pd.DataFrame({"flag": ["3", "1", "?"]}))
        assert meta.categories == [0, 1, 3]
        assert sorted(meta.unit_meta.categories) == [0, 1, 2]
        assert meta.nan_freq == pytest.approx(1 / 6)


class TestDictionaryForm:
    def test_unextracted(self):
        assert IntegerBool("paid").to_dict() == {
            "name": "paid",
            "class_name": "IntegerBool",
            "num_rows": None,
            "children": None,
            "nan_freq": None,
            "categories": None,
            "unit_meta": None,
        }

    def test_integer_bool_round_trip(self, flags):
        meta = IntegerBool("paid").extract(flags.rename(columns={"flag": "paid"}))
        d = meta.to_dict()
        assert list(d) == [
            "name", "class_name", "num_rows", "children", "nan_freq", "categories", "unit_meta"
        ]  # fmt: skip
        assert d["unit_meta"]["name"] == "paid'"
        assert d["unit_meta"]["unit_meta"]["name"] == "paid''"
        assert d["unit_meta"]["unit_meta"]["categories"] is None
        rebuilt = Meta.from_name_and_dict("IntegerBool", d)
        assert type(rebuilt) is IntegerBool and type(rebuilt.unit_meta) is IntegerBool
        assert rebuilt.to_dict() == d

    def test_bool_round_trip(self):
        meta = Bool("flag").extract(pd.DataFrame({"flag": [True, False]}))
        d = meta.to_dict()
        assert list(d) == ["name", "class_name", "num_rows", "children", "nan_freq", "categories"]
        assert d["class_name"] == "Bool"
        rebuilt = Meta.from_name_and_dict("bool", d)
        assert type(rebuilt) is Bool and rebuilt.categories == [False, True]

    @pytest.mark.parametrize(
        "key, cls", [("Bool", Bool), ("bool", Bool), ("IntegerBool", IntegerBool),
                     ("integer_bool", IntegerBool)]
    )  # fmt: skip
    def test_registry(self, key, cls):
        assert Meta.get_registry()[key] is cls
