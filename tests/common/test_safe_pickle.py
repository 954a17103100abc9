"""The checked writer of model-file bodies: it writes what pickle.dumps writes, and refuses
exactly what the restricted reader refuses, in one pass."""

import collections
import datetime
import pickle
import zoneinfo

import numpy as np
import pandas as pd
import pytest

from vantelo.common.safe_pickle import UnreadableValue, checked_dumps, safe_loads
from vantelo.config import ModelBuilderConfig


def object_array(*items):
    array = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        array[i] = item
    return array


PARIS = zoneinfo.ZoneInfo("Europe/Paris")

# (value, whether the reader reads it)
CASES = {
    "plain values": (
        {"a": [1, 2.5, "x", b"y", None, True, (1,), {2}, frozenset([3]), 2**70]},
        True,
    ),
    "numpy scalars": ([np.float64(1), np.int8(2), np.bool_(True), np.str_("ab")], True),
    "dates and durations": (
        [np.datetime64("2020-01-01"), np.timedelta64(3, "s"), np.datetime64("NaT")],
        True,
    ),
    "arrays": (
        [np.arange(3), np.zeros((2, 3), order="F"), np.array(["ab"]), np.arange(4)[::2]],
        True,
    ),
    "object array of scalars": (object_array("a", None, np.float64(2), pd.Timestamp("2020")), True),
    "pandas scalars": (
        [pd.Timestamp("2020"), pd.Timedelta(3), pd.NaT, pd.NA, pd.Interval(0, 1)],
        True,
    ),
    "fixed offset": (pd.Timestamp("2020", tz=datetime.timezone.utc), True),
    "record": (ModelBuilderConfig(bin_affine=True), True),
    "bytearray, range, slice": ([bytearray(b"a"), range(3), slice(1, 2)], True),
    "object array holding a list": (object_array([1, 2]), False),
    "structured array": (np.zeros(2, dtype=[("a", "i4")]), False),
    "void scalar": (np.void(b"ab"), False),
    "array subclass": (np.ma.array([1, 2]), False),
    "empty bytes after bytes": ([np.bytes_(b"ab"), np.bytes_(b"")], False),
    "named zone after none": ([pd.Timestamp("2020"), pd.Timestamp("2020", tz=PARIS)], False),
    "date-time in a named zone": (datetime.datetime(2020, 1, 1, tzinfo=PARIS), False),
    "counter deep inside": ([[{"x": (collections.Counter("ab"),)}]], False),
    "ordered dict": (collections.OrderedDict(a=1), False),
    "class": (int, False),
    "function": (len, False),
    "frame": (pd.Series([1]), False),
}


@pytest.mark.parametrize("value, readable", list(CASES.values()), ids=list(CASES))
def test_writer_agrees_with_the_reader(value, readable):
    expected = pickle.dumps(value)
    try:
        safe_loads(expected)
        reads = True
    except pickle.UnpicklingError:
        reads = False
    assert reads is readable
    if readable:
        assert checked_dumps(value) == expected
    else:
        with pytest.raises(UnreadableValue) as info:
            checked_dumps(value)
        assert isinstance(info.value.__cause__, pickle.UnpicklingError)


def test_what_cannot_be_pickled_fails_as_pickle_fails():
    with pytest.raises((pickle.PicklingError, AttributeError)) as info:
        checked_dumps({"f": lambda: None})
    assert type(info.value) is not UnreadableValue


def test_many_values_of_one_dtype_are_written_as_pickle_writes_them():
    values = {"categories": [np.float64(i) / 7 for i in range(5000)], "w": np.ones((3, 3))}
    assert checked_dumps(values) == pickle.dumps(values)
    assert checked_dumps(values, protocol=3) == pickle.dumps(values, protocol=3)


def ints(count, start=0):
    """``count`` distinct BININT pushes."""
    return b"".join(b"J" + (start + i).to_bytes(4, "little") for i in range(count))


def reused_bytes(arrays):
    """``arrays`` equal arrays whose bytes the stream names once and takes again from the memo:
    the stream holds one array's bytes, the arrays built from it many."""
    array = np.arange(10_000, dtype=np.float64)
    data = pickle.dumps([array.copy() for _ in range(arrays)], protocol=3)
    raw = array.tobytes()
    stored = b"B" + len(raw).to_bytes(4, "little") + raw
    first = data.index(stored)
    after = first + len(stored)
    assert data[after : after + 1] == b"q"  # BINPUT of the first bytes
    get = b"h" + data[after + 1 : after + 2]
    return data[:after] + data[after:].replace(stored, get)


def sets_of_one_list(calls):
    """One stored list of 100,000 distinct ints handed to ``calls`` set() calls."""
    stream = b"cbuiltins\nset\nq\x00" + b"](" + ints(100_000) + b"eq\x01" + b"("
    stream += b"h\x00h\x01\x85R" * calls
    return stream + b"l."


# stream -> the start of the reader's refusal. Each builds far more than its bytes.
CRAFTED = {
    "list by batches": (
        b"]" + (b"(" + b"N" * 1000 + b"e") * 1001 + b".",
        "a list of more than 1000000 items",
    ),
    "list by single appends": (b"]" + b"Na" * 1_000_001 + b".", "a list of more than"),
    "set": (b"\x8f(" + ints(1_000_001) + b"\x90.", "a set of more than"),
    "tuple": (b"(" + b"N" * 1_000_001 + b"t.", "a tuple of more than"),
    "many empty lists": (b"(" + b"]" * 700_000 + b"l.", "a model file may build at most"),
    "one list in many sets": (sets_of_one_list(60), "a model file may build at most"),
    "array bytes reused": (reused_bytes(3), "the arrays of a model file may hold no more bytes"),
    "dict": (
        b"}(" + b"".join(b"J" + i.to_bytes(4, "little") + b"N" for i in range(1_000_001)) + b"u.",
        "a dict of more than",
    ),
}


@pytest.mark.parametrize("stream, refusal", list(CRAFTED.values()), ids=list(CRAFTED))
def test_reader_refuses_a_stream_once_it_builds_past_its_bounds(stream, refusal):
    with pytest.raises(pickle.UnpicklingError) as info:
        safe_loads(stream)
    assert str(info.value).startswith(refusal), info.value


@pytest.mark.parametrize(
    "value",
    [
        [None] * 1_000_000,
        {i: None for i in range(1_000_000)},
        [np.arange(10_000, dtype=np.float64) for _ in range(3)],
    ],
    ids=["list at the bound", "dict at the bound", "arrays of their own bytes"],
)
def test_values_within_the_bounds_are_read(value):
    data = pickle.dumps(value)
    back = safe_loads(data)
    assert len(back) == len(value)
