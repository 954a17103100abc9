import datetime
import io
import math
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from vantelo._native.strings import keyed_hashes
from vantelo.common.sollack import CompressionType, ModelBinary
from vantelo.util import value_filter
from vantelo.util.value_filter import ValueFilter, value_texts

ODD_TEXTS = ["", "a", "a\x00", "\x00", "é", "日本", "\ud800", "x\udfffy", "a" * 17, " a", "A"]


def design_rate(num_bits, num_hashes, n):
    return (1 - math.exp(-num_hashes * n / num_bits)) ** num_hashes


class TestNoFalseNegatives:
    @pytest.mark.parametrize(
        "texts",
        [
            ODD_TEXTS,
            ["v%d" % i for i in range(20_000)],
            ["same"] * 50 + ["other"],
        ],
        ids=["odd-texts", "many", "duplicates"],
    )
    def test_every_built_text_is_contained(self, texts):
        built = ValueFilter.from_texts(texts)
        assert built.contains(texts).all()

    def test_integer_values_are_found_in_any_numeric_form(self):
        train = np.array([5, 17, -3, 123456789012], dtype=np.int64)
        built = ValueFilter.from_texts(value_texts(train))
        candidates = [5.0, np.int32(17), -3, np.float32(-3.0), 123456789012.0]
        assert built.contains(value_texts(candidates)).all()
        assert built.contains(value_texts(pd.Series([17, None, 5]))).all()  # float64 with NaN

    def test_a_saturated_filter_still_finds_every_value(self):
        texts = ["s%d" % i for i in range(2000)]
        built = ValueFilter.from_texts(texts, max_bytes=8)
        assert built.contains(texts).all()

    def test_an_empty_filter_contains_nothing(self):
        empty = ValueFilter.from_texts([])
        assert empty.num_values == 0
        assert not empty.contains(ODD_TEXTS).any()
        assert empty.contains([]).shape == (0,)


class TestFalsePositives:
    def test_rate_is_near_the_design_figure(self):
        built = ValueFilter.from_texts(["in-%d" % i for i in range(20_000)], bits_per_value=10)
        rate = built.contains(["out-%d" % i for i in range(20_000)]).mean()
        d = built.to_dict()
        expected = design_rate(d["num_bits"], d["num_hashes"], 20_000)  # about 0.8%
        assert rate < 0.03
        assert expected / 3 < rate < expected * 3

    def test_answers_are_one_per_text_in_order(self):
        built = ValueFilter.from_texts(["in-%d" % i for i in range(1000)])
        mixed = ["out-%d" % i for i in range(200_000)] + ["in-7"] + ["out-x"] * 3
        answers = built.contains(mixed)
        assert answers.dtype == np.bool_ and answers.shape == (len(mixed),)
        assert answers[200_000]
        assert answers.mean() < 0.03


class TestSizing:
    @pytest.mark.parametrize(
        "n, bits_per_value, max_bytes, num_bits, num_hashes",
        [
            (0, 10, 1 << 20, 64, 1),
            (1, 10, 1 << 20, 64, 16),  # 44 hashes would be best: capped
            (3, 10, 1 << 20, 64, 15),
            (1000, 10, 1 << 20, 10_000, 7),
            (1001, 3, 1 << 20, 3008, 2),  # rounded up to whole bytes
            (1000, 10, 100, 800, 1),  # the byte cap
            (20_000, 10, 8, 64, 1),
        ],
    )
    def test_bits_and_hashes(self, n, bits_per_value, max_bytes, num_bits, num_hashes):
        texts = ["t%d" % i for i in range(n)]
        d = ValueFilter.from_texts(texts, bits_per_value, max_bytes).to_dict()
        assert (d["num_bits"], d["num_hashes"], d["num_values"]) == (num_bits, num_hashes, n)
        assert len(d["bits"]) == num_bits // 8 <= max_bytes

    def test_byte_cap_holds_for_many_values(self):
        texts = ["t%d" % i for i in range(50_000)]
        built = ValueFilter.from_texts(texts, max_bytes=1000)
        assert len(built.to_dict()["bits"]) == 1000
        assert built.contains(texts).all()

    def test_distinct_texts_are_counted(self):
        assert ValueFilter.from_texts(["a", "b", "a", "", ""]).num_values == 3

    def test_key_is_drawn_from_secrets(self, monkeypatch):
        drawn = []

        def token_bytes(size):
            drawn.append(size)
            return b"K" * size

        monkeypatch.setattr(value_filter.secrets, "token_bytes", token_bytes)
        assert ValueFilter.from_texts(["a"]).to_dict()["key"] == b"K" * 16
        assert drawn == [16]

    def test_each_filter_has_its_own_key(self):
        first = ValueFilter.from_texts(["a"]).to_dict()
        second = ValueFilter.from_texts(["a"]).to_dict()
        assert first["key"] != second["key"]

    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            ({"bits_per_value": 0}, ValueError, "bits_per_value must be at least 1"),
            ({"bits_per_value": True}, TypeError, "Argument 'bits_per_value'"),
            ({"bits_per_value": 1.5}, TypeError, "Argument 'bits_per_value'"),
            ({"max_bytes": 7}, ValueError, "max_bytes must be at least 8, got 7"),
            ({"max_bytes": np.int64(8)}, TypeError, "Argument 'max_bytes'"),
            ({"texts": ["a", 1]}, TypeError, r"texts\[1\] must be a str, not int"),
            ({"texts": "abc"}, TypeError, "texts must be a sequence"),
        ],
    )
    def test_bad_arguments_are_refused(self, kwargs, error, message):
        kwargs = {"texts": ["a"], **kwargs}
        with pytest.raises(error, match=message):
            ValueFilter.from_texts(**kwargs)

    def test_contains_refuses_a_text_that_is_not_str(self):
        with pytest.raises(TypeError, match=r"texts\[2\] must be a str, not NoneType"):
            ValueFilter.from_texts(["a"]).contains(["a", "b", None])


def reference_positions(text, key, num_bits, num_hashes):
    (h,) = keyed_hashes([text], key).tolist()
    h1, h2 = h & 0xFFFFFFFF, (h >> 32) | 1
    return [(h1 + i * h2) % num_bits for i in range(num_hashes)]


class TestBitLayout:
    """The stored bits are a format: bit p is bit p % 8 of byte p // 8, set by double hashing."""

    @pytest.mark.parametrize("n, bits_per_value", [(1, 10), (300, 10), (5000, 3)])
    def test_bits_are_those_of_plain_double_hashing(self, monkeypatch, n, bits_per_value):
        key = bytes(range(100, 116))
        monkeypatch.setattr(value_filter.secrets, "token_bytes", lambda size: key)
        texts = ["t%d" % i for i in range(n)] + ["\ud800", ""]
        d = ValueFilter.from_texts(texts, bits_per_value).to_dict()
        expected = bytearray(d["num_bits"] // 8)
        for text in texts:
            for p in reference_positions(text, key, d["num_bits"], d["num_hashes"]):
                expected[p // 8] |= 1 << (p % 8)
        assert d["bits"] == bytes(expected)

    def test_answers_are_those_of_plain_bit_tests(self):
        rng = np.random.default_rng(3)
        d = {
            "key": bytes(range(16)),
            "bits": rng.integers(0, 256, 1000, dtype=np.uint8).tobytes(),
            "num_bits": 7999,  # not a whole number of bytes: positions wrap below the last bit
            "num_hashes": 3,
            "num_values": 1,
        }
        probes = ["p%d" % i for i in range(3000)]
        expected = [
            all(d["bits"][p // 8] >> (p % 8) & 1 for p in reference_positions(t, d["key"], 7999, 3))
            for t in probes
        ]
        assert ValueFilter.from_dict(d).contains(probes).tolist() == expected


@pytest.fixture
def built():
    return ValueFilter.from_texts(["in-%d" % i for i in range(500)] + ODD_TEXTS)


PROBES = ["in-%d" % i for i in range(500)] + ["out-%d" % i for i in range(5000)] + ODD_TEXTS


class TestDictRoundTrip:
    def test_dict_holds_only_bytes_and_ints(self, built):
        d = built.to_dict()
        assert list(d) == ["key", "bits", "num_bits", "num_hashes", "num_values"]
        assert [type(v) for v in d.values()] == [bytes, bytes, int, int, int]
        assert len(d["key"]) == 16

    def test_round_trip_gives_the_same_answers(self, built):
        restored = ValueFilter.from_dict(built.to_dict())
        np.testing.assert_array_equal(restored.contains(PROBES), built.contains(PROBES))
        assert restored.to_dict() == built.to_dict()
        assert restored.num_values == built.num_values

    def test_stored_bits_longer_than_needed_are_accepted(self, built):
        d = built.to_dict()
        d["bits"] += bytes(8)
        restored = ValueFilter.from_dict(d)
        np.testing.assert_array_equal(restored.contains(PROBES), built.contains(PROBES))

    @pytest.mark.parametrize("compression", [CompressionType.NONE, CompressionType.GZIP])
    def test_dict_survives_the_model_file_reader(self, built, compression):
        binary = ModelBinary.from_model_dict(
            {"value_filter": built.to_dict()}, body_compression=compression
        )
        stream = io.BytesIO()
        binary.serialize(stream)
        read = ModelBinary.from_file_or_path(io.BytesIO(stream.getvalue())).get_model_dict()
        assert read["value_filter"] == built.to_dict()
        assert [type(v) for v in read["value_filter"].values()] == [bytes, bytes, int, int, int]
        restored = ValueFilter.from_dict(read["value_filter"])
        np.testing.assert_array_equal(restored.contains(PROBES), built.contains(PROBES))

    @pytest.mark.parametrize(
        "change, message",
        [
            ({"key": None}, "missing 'key'"),
            ({"bits": None, "num_bits": None}, "missing 'bits', 'num_bits'"),
            ({"extra": 1}, "unknown entries 'extra'"),
            ({"key": bytes(15)}, "'key' must be 16 bytes, got 15"),
            ({"key": bytes(17)}, "'key' must be 16 bytes, got 17"),
            ({"key": bytearray(16)}, "'key' must be bytes, got bytearray"),
            ({"key": "k" * 16}, "'key' must be bytes, got str"),
            ({"bits": [0] * 8}, "'bits' must be bytes, got list"),
            ({"bits": bytes(7)}, "'bits' holds 56 bits, fewer than num_bits=64"),
            ({"num_bits": 63, "bits": bytes(8)}, "'num_bits' must be at least 64, got 63"),
            ({"num_bits": True}, "'num_bits' must be int, got bool"),
            ({"num_bits": np.int64(64)}, "'num_bits' must be int, got int64"),
            ({"num_bits": 64.0}, "'num_bits' must be int, got float"),
            ({"num_hashes": 0}, "'num_hashes' must be between 1 and 32, got 0"),
            ({"num_hashes": 33}, "'num_hashes' must be between 1 and 32, got 33"),
            ({"num_hashes": None}, "missing 'num_hashes'"),
            ({"num_values": -1}, "'num_values' must not be negative, got -1"),
            ({"num_values": "3"}, "'num_values' must be int, got str"),
        ],
    )
    def test_bad_dicts_are_refused(self, change, message):
        d = {"key": bytes(16), "bits": bytes(8), "num_bits": 64, "num_hashes": 3, "num_values": 2}
        d.update(change)
        d = {k: v for k, v in d.items() if v is not None}
        kept = dict(d)
        with pytest.raises(ValueError, match=message):
            ValueFilter.from_dict(d)
        assert d == kept

    def test_edges_of_the_accepted_ranges(self):
        d = {"key": bytes(16), "bits": bytes(8), "num_bits": 64, "num_hashes": 32, "num_values": 0}
        assert not ValueFilter.from_dict(d).contains(["a", ""]).any()
        full = ValueFilter.from_dict({**d, "bits": b"\xff" * 8, "num_hashes": 1})
        assert full.contains(["a", ""]).all()

    @pytest.mark.parametrize("d", [None, OrderedDict(), [("key", bytes(16))]])
    def test_argument_that_is_not_a_dict_is_refused(self, d):
        with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
            ValueFilter.from_dict(d)


class Sub(str):
    def __str__(self):
        return "other"


class TestValueTexts:
    @pytest.mark.parametrize(
        "values, expected",
        [
            (["b", "", "a\x00"], ["b", "", "a\x00"]),
            (np.array(["x", "yz"]), ["x", "yz"]),
            (pd.Series(["a", None, "b", np.nan]), ["a", "b"]),
            (np.array([3, -12, 0], dtype=np.int64), ["3", "-12", "0"]),
            (np.array([2**64 - 1], dtype=np.uint64), ["18446744073709551615"]),
            (pd.Series([1.0, np.nan, 12.0, -0.0]), ["1", "12", "0"]),
            (
                np.array([0.5, 1e20, np.inf, -np.inf]),
                ["0.5", "100000000000000000000", "inf", "-inf"],
            ),
            (np.array([0.1, 2.0], dtype=np.float32), ["0.1", "2"]),
            (np.array([True, False]), ["True", "False"]),
            ([True, np.bool_(False), 1], ["True", "False", "1"]),
            ([None, np.nan, pd.NaT, pd.NA, np.datetime64("NaT"), float("nan")], []),
            (pd.Series([1, None], dtype="Int64"), ["1"]),
            (pd.Series(["s", None], dtype="string"), ["s"]),
            (pd.Categorical(["c", None, "c"]), ["c", "c"]),
            (
                pd.Series(pd.to_datetime(["2020-01-02", None])),
                ["2020-01-02 00:00:00"],
            ),
            (np.array(["2020-01-02", "NaT"], dtype="datetime64[D]"), ["2020-01-02 00:00:00"]),
            (
                ["a", 7, np.int16(-2), 2.0, 2.5, np.float32(0.1), 2**70, None, np.nan],
                ["a", "7", "-2", "2", "2.5", "0.1", "1180591620717411303424"],
            ),
            (
                [np.str_("n"), Sub("s"), datetime.date(2020, 1, 2), b"b", (1, 2)],
                ["n", "s", "2020-01-02", "b'b'", "(1, 2)"],
            ),
            (np.array(["a", 1.0, None], dtype=object), ["a", "1"]),
            ([], []),
            (np.array([], dtype=np.float64), []),
        ],
        ids=[
            "str-list",
            "str-array",
            "str-series-with-missing",
            "int64",
            "uint64",
            "whole-floats",
            "other-floats",
            "float32",
            "bool-array",
            "bool-list",
            "all-missing",
            "nullable-int",
            "string-dtype",
            "categorical",
            "date-series",
            "date-array",
            "mixed-numbers",
            "mixed-objects",
            "object-array",
            "empty-list",
            "empty-array",
        ],
    )
    def test_forms(self, values, expected):
        got = value_texts(values)
        assert got == expected
        assert all(type(t) is str for t in got)

    def test_dates_read_alike_from_any_container(self):
        dates = pd.Series(pd.to_datetime(["2021-03-04 05:06:07"]))
        as_array = dates.to_numpy().astype("datetime64[s]")
        assert value_texts(dates) == value_texts(as_array) == value_texts(list(as_array))

    def test_input_is_not_changed(self):
        values = pd.Series(["a", None, 3.0], dtype=object)
        value_texts(values)
        pd.testing.assert_series_equal(values, pd.Series(["a", None, 3.0], dtype=object))

    @pytest.mark.parametrize("values", ["abc", None, 5, {"a": 1}, {1, 2}, pd.DataFrame({"a": [1]})])
    def test_non_sequences_are_refused(self, values):
        with pytest.raises(TypeError, match="Argument 'values' has incorrect type"):
            value_texts(values)

    def test_arrays_of_more_dimensions_are_refused(self):
        with pytest.raises(ValueError, match="one-dimensional, got 2"):
            value_texts(np.zeros((2, 2)))
