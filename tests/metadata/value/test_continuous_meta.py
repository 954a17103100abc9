import gc

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.base import Meta, Scale
from vantelo.metadata.value.continuous import Integer
from vantelo.util import get_all_subclasses


@pytest.fixture(autouse=True)
def drop_test_classes():
    # A full collection takes a tenth of a second once TensorFlow is loaded: it runs only
    # after a test that made a Meta subclass (the registry is built from the live ones).
    before = get_all_subclasses(Meta)
    yield
    if get_all_subclasses(Meta) - before:
        gc.collect()


def col(values, name="n"):
    return pd.DataFrame({name: values})


def test_integer_is_a_scale_of_int64():
    assert issubclass(Integer, Scale)
    assert Integer.dtype == "int64" and Integer.pd_dtype == "Int64"
    assert repr(Integer("n")) == "<Scale[int64]: Integer(name=n)>"
    assert Integer("n").precision == 1


@pytest.mark.parametrize(
    "values, gaps",
    [
        ([2020, 2021, 2021, 2019], [0, 1]),
        ([2020.0, np.nan, 2021.0, 2021.0, 2019.0], [0, 1]),
        (pd.array([2020, None, 2021, 2019], dtype="Int64"), [1]),
        (pd.Series([2020, None, 2021, 2019], dtype=object), [1]),
    ],
)
def test_extract_whole_numbers_with_or_without_missing(values, gaps):
    meta = Integer("n").extract(col(values))
    assert meta.categories == [2019, 2020, 2021]
    assert all(type(c) is np.int64 for c in meta.categories)
    assert meta.unit_meta.categories == gaps
    assert type(meta.unit_meta) is Integer and meta.unit_meta.name == "n'"
    assert meta.unit_meta.precision == 1
    assert meta.min == 2019 and meta.max == 2021


def test_day_child_of_a_date_column():
    days = pd.Series(pd.to_datetime(["2020-04-20", None, "2020-04-23"])).dt.day
    meta = Integer("d_day").extract(pd.DataFrame({"d_day": days}))
    assert days.dtype == np.float64
    assert meta.categories == [20, 23]
    assert meta.unit_meta.categories == [3]
    assert meta.nan_freq == pytest.approx(1 / 3)


@pytest.mark.parametrize("values", [[1.0, 1.5], [1.0, np.inf]])
def test_values_that_are_not_whole_numbers_are_refused(values):
    meta = Integer("n")
    with pytest.raises(ValueError, match="not whole numbers"):
        meta.extract(col(values))
    assert meta._categories is None and meta._nan_freq is None and meta._unit_meta is None
    meta.extract(col([1, 2]))
    with pytest.raises(ValueError, match="not whole numbers"):
        meta.update_meta(col(values))
    assert meta.categories == [1, 2] and meta.num_rows == 2


INT64 = np.iinfo(np.int64)


@pytest.mark.parametrize(
    "values, low, high",
    [
        (np.array([1, 2**63], dtype=np.uint64), 1, 2**63),
        (pd.array([3, None, 2**64 - 1], dtype="UInt64"), 3, 2**64 - 1),
        (pd.Series([2**63 + 5, 7, None], dtype=object), 7, 2**63 + 5),
        (pd.Series([-(2**63) - 1, 0], dtype=object), -(2**63) - 1, 0),
        ([1.0, 2.0**63, np.nan], 1, 2**63),
        ([-(2.0**64), 0.0], -(2**64), 0),
    ],
    ids=["uint64", "nullable", "python ints", "below", "floats", "floats below"],
)
def test_whole_numbers_beyond_int64_are_refused_with_the_range(values, low, high):
    meta = Integer("n")
    message = (
        r"^Column 'n' holds whole numbers from %d to %d, outside the range of 64-bit integers "
        r"\(%d to %d\)" % (low, high, INT64.min, INT64.max)
    )
    with pytest.raises(ValueError, match=message):
        meta.extract(col(values))
    assert meta._categories is None and meta._unit_meta is None
    meta.extract(col([1, 2]))
    with pytest.raises(ValueError, match=message):
        meta.update_meta(col(values))
    assert meta.categories == [1, 2] and meta.num_rows == 2


@pytest.mark.parametrize(
    "values",
    [
        np.array([0, INT64.max], dtype=np.uint64),
        pd.Series([INT64.min, np.int64(INT64.max)], dtype=object),
        [-(2.0**63), 0.0],
    ],
    ids=["uint64", "objects", "floats"],
)
def test_whole_numbers_at_the_ends_of_int64_are_kept_exactly(values):
    meta = Integer("n").extract(col(values))
    assert [int(c) for c in meta.categories] == sorted(int(v) for v in values)


def test_gaps_beyond_float_precision_are_exact():
    values = [0, 2**60 + 1, 2**61 + 3]
    meta = Integer("n").extract(col(values))
    assert [int(g) for g in meta.unit_meta.categories] == [2**60 + 1, 2**60 + 2]


def test_update_merges_values_and_gaps():
    meta = Integer("n").extract(col([1, 3]))
    meta.update_meta(col([10.0, np.nan, 11.0]))
    assert meta.categories == [1, 3, 10, 11]
    assert sorted(meta.unit_meta.categories) == [1, 2]
    assert meta.unit_meta.precision == 1
    assert meta.num_rows == 5 and meta.nan_freq == pytest.approx(1 / 5)


def test_cluster_code_meta_form():
    unit = Integer("diff_fk", categories=np.array([0, 1], dtype=np.int64))
    meta = Integer("fk", categories=np.arange(50, dtype=np.int64), unit_meta=unit, nan_freq=0.0)
    assert meta.categories == list(range(50))
    assert meta.unit_meta is unit and meta.nan_freq == 0.0
    assert meta.min == 0 and meta.max == 49
    assert unit.precision == 1
    rebuilt = Meta.from_name_and_dict("integer", meta.to_dict())
    assert type(rebuilt) is Integer and type(rebuilt.unit_meta) is Integer
    assert rebuilt.categories == meta.categories


def test_dictionary_round_trip_after_extraction():
    meta = Integer("n").extract(col([5.0, np.nan, 1.0]))
    rebuilt = Scale.from_name_and_dict("Integer", meta.to_dict())
    assert rebuilt == meta
    assert rebuilt.unit_meta.unit_meta.name == "n''"
