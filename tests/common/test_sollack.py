import datetime
import gzip
import hashlib
import io
import lzma
import os
import pickle
import struct
import tracemalloc
import zlib
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from vantelo.common import sollack
from vantelo.common.sollack import (
    Binary,
    BinaryDeserializeException,
    BinarySerializeException,
    BinaryType,
    CompressionType,
    DatasetBinary,
    ModelBinary,
)
from vantelo.config import ModelBuilderConfig, TessaroConfig

DATE = datetime.datetime(2021, 3, 5, 14, 7, 9)

MAGIC = {
    CompressionType.GZIP: b"\x1f\x8b",
    CompressionType.ZLIB: b"\x78\x9c",
    CompressionType.LZMA: b"\xfd\x37\x7a\x58\x5a\x00",
}


@pytest.fixture
def variables():
    """A variables dictionary holding the kinds of values our models store."""
    return {
        "name": "synthesizer",
        "global_step": np.int64(12),
        "config": {"capacity": 8, "clip": None, "rate": 1e-3, "flags": (True, False)},
        "weights": [np.arange(6, dtype=np.float32).reshape(2, 3), np.array([1.5])],
        "categories": [
            np.float64(0.5),
            np.bool_(True),
            np.str_("x"),
            pd.Timestamp("2020-01-02 03:04:05"),
            pd.Timedelta("1h"),
            pd.NaT,
            pd.Interval(0.0, 1.0, closed="left"),
            datetime.date(2020, 1, 1),
            float("nan"),
        ],
        "objects": np.array(["a", None, 3], dtype=object),
        "dates": np.array(["2020-01-01"], dtype="datetime64[ns]"),
        "mask": {1, 2},
        "frozen": frozenset({"a"}),
        "bytes": b"\x00\x01",
        "record": ModelBuilderConfig(bin_affine=True),
    }


def assert_same_variables(got, expected):
    assert list(got) == list(expected)
    for key, value in expected.items():
        if key in ("weights",):
            for a, b in zip(got[key], value, strict=True):
                np.testing.assert_array_equal(a, b)
                assert a.dtype == b.dtype
        elif key in ("objects", "dates"):
            np.testing.assert_array_equal(got[key], value)
            assert got[key].dtype == value.dtype
        elif key == "categories":
            assert repr(got[key]) == repr(value)
        else:
            assert got[key] == value
            assert type(got[key]) is type(value)


def write(binary):
    stream = io.BytesIO()
    binary.serialize(stream)
    return stream.getvalue()


def record_bytes(record):
    return pickle.dumps(record, protocol=4)


class TestRoundTrip:
    @pytest.mark.parametrize("compression", list(CompressionType))
    def test_variables_and_metadata_come_back(self, variables, compression):
        binary = ModelBinary.from_model_dict(
            variables,
            body_compression=compression,
            title="t",
            description="d",
            author="a",
            creation_date=DATE,
        )
        read = ModelBinary.from_file_or_path(io.BytesIO(write(binary)))
        assert (read.title, read.description, read.author, read.creation_date) == (
            "t",
            "d",
            "a",
            DATE,
        )
        assert read.body_compression is compression
        assert read.body == binary.body
        assert_same_variables(read.get_model_dict(), variables)

    @pytest.mark.parametrize("compression", list(MAGIC))
    def test_stored_body_is_compressed_with_its_codec(self, variables, compression):
        binary = ModelBinary.from_model_dict(variables, body_compression=compression)
        assert binary.body.startswith(MAGIC[compression])
        assert binary.get_body() == pickle.dumps(variables)

    def test_uncompressed_body_is_the_pickled_dictionary(self, variables):
        binary = ModelBinary.from_model_dict(variables)
        assert binary.body_compression is CompressionType.NONE
        assert binary.body == pickle.dumps(variables)

    def test_file_is_one_protocol_4_record_in_key_order(self):
        binary = ModelBinary.from_model_dict({"a": 1}, title="t", creation_date=DATE)
        data = write(binary)
        assert data[:2] == b"\x80\x04"
        record = pickle.loads(data)
        assert list(record) == ["meta_data", "body_type", "body_compression", "body", "body_sha256"]
        assert list(record["meta_data"]) == ["title", "description", "author", "creation_date"]
        assert record["body_type"] is BinaryType.MODEL
        # Enumeration members are stored by module path, class name and value.
        assert b"vantelo.common.sollack" in data and b"BinaryType" in data and b"model" in data

    def test_path_and_stream_read_alike(self, tmp_path, monkeypatch):
        data = write(ModelBinary.from_model_dict({"a": 1}, author="a", creation_date=DATE))
        path = tmp_path / "m.bin"
        path.write_bytes(data)
        opened = []
        real_open = open

        def tracking_open(*args, **kwargs):
            f = real_open(*args, **kwargs)
            opened.append(f)
            return f

        monkeypatch.setattr(sollack, "open", tracking_open, raising=False)
        from_path = ModelBinary.from_file_or_path(str(path))
        assert len(opened) == 1 and opened[0].closed

        stream = io.BytesIO(data)
        from_stream = ModelBinary.from_file_or_path(stream)
        assert not stream.closed and stream.tell() == len(data)
        assert vars(from_path) == vars(from_stream)

    def test_deserialize_reads_into_the_instance(self, variables):
        data = write(ModelBinary.from_model_dict(variables, title="t", creation_date=DATE))
        binary = ModelBinary()
        binary.deserialize(io.BytesIO(data))
        assert (binary.title, binary.creation_date) == ("t", DATE)
        assert_same_variables(binary.get_model_dict(), variables)

    def test_plain_binary_round_trips_through_binary(self):
        data = write(Binary(body=b"xyz", title="t"))
        assert pickle.loads(data)["body_type"] is None
        assert Binary.from_file_or_path(io.BytesIO(data)).get_body() == b"xyz"


class TestCreationDate:
    def test_default_date_is_read_when_the_binary_is_built(self, monkeypatch):
        class FakeDateTime(datetime.datetime):
            reading = DATE

            @classmethod
            def now(cls, tz=None):
                return cls.reading

        monkeypatch.setattr(sollack.datetime, "datetime", FakeDateTime)
        first = Binary()
        FakeDateTime.reading = DATE + datetime.timedelta(hours=1)
        second = ModelBinary.from_model_dict({})
        assert first.creation_date == DATE
        assert second.creation_date == DATE + datetime.timedelta(hours=1)

    def test_explicit_none_date_is_kept(self):
        assert Binary(creation_date=None).creation_date is None

    @pytest.mark.parametrize(
        "author, expected", [("a", "a_03-05-2021-14-07-09"), (None, "None_03-05-2021-14-07-09")]
    )
    def test_get_id(self, author, expected):
        assert Binary(author=author, creation_date=DATE).get_id() == expected


class TestReadingFailures:
    def test_dataset_read_as_model_names_both_types(self):
        data = write(DatasetBinary(body=b"x"))
        with pytest.raises(BinaryDeserializeException) as info:
            ModelBinary.from_file_or_path(io.BytesIO(data))
        (error,) = info.value.args
        assert type(error) is ValueError
        assert str(error) == (
            "Attempted to deserialize a binary file of type BinaryType.DATASET. "
            "Expected type BinaryType.MODEL."
        )

    def test_model_read_as_plain_binary_expects_none(self):
        data = write(ModelBinary.from_model_dict({}))
        with pytest.raises(BinaryDeserializeException) as info:
            Binary.from_file_or_path(io.BytesIO(data))
        assert str(info.value.args[0]) == (
            "Attempted to deserialize a binary file of type BinaryType.MODEL. Expected type None."
        )

    @pytest.mark.parametrize(
        "data",
        [b"", b"not a pickle", write(Binary(creation_date=DATE))[:-5]],
        ids=["empty", "not a pickle", "truncated"],
    )
    def test_empty_corrupt_or_truncated_file(self, data):
        with pytest.raises(BinaryDeserializeException):
            ModelBinary.from_file_or_path(io.BytesIO(data))

    def test_text_stream_is_refused(self):
        with pytest.raises(TypeError) as info:
            ModelBinary.from_file_or_path(io.StringIO("abc"))
        assert str(info.value) == "Argument 'b' has incorrect type (expected bytes, got str)"

    def test_missing_path(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            ModelBinary.from_file_or_path(str(tmp_path / "absent.bin"))

    def test_record_without_metadata(self):
        data = record_bytes(
            {"body_type": BinaryType.MODEL, "body_compression": CompressionType.NONE, "body": b""}
        )
        read = ModelBinary.from_file_or_path(io.BytesIO(data))
        assert (read.title, read.description, read.author, read.creation_date) == (None,) * 4
        binary = ModelBinary(title="kept", author="me", creation_date=DATE)
        binary.deserialize(io.BytesIO(data))
        assert (binary.title, binary.author, binary.creation_date) == ("kept", "me", DATE)

    @pytest.mark.parametrize("missing", ["body_type", "body", "body_compression"])
    def test_record_missing_a_key_is_refused_naming_the_key(self, missing):
        record = {"body_type": None, "body_compression": CompressionType.NONE, "body": None}
        del record[missing]
        with pytest.raises(BinaryDeserializeException) as info:
            Binary.from_file_or_path(io.BytesIO(record_bytes(record)))
        assert type(info.value.__cause__) is KeyError
        assert info.value.args == (info.value.__cause__,)
        assert info.value.__cause__.args == (missing,)

    def test_binary_without_body(self):
        data = write(ModelBinary())
        assert pickle.loads(data)["body"] is None
        read = ModelBinary.from_file_or_path(io.BytesIO(data))
        assert read.body is None
        with pytest.raises(AssertionError):
            read.get_body()
        with pytest.raises(BinaryDeserializeException) as info:
            read.get_model_dict()
        assert type(info.value.__cause__) is AssertionError
        with pytest.raises(BinaryDeserializeException) as info:
            ModelBinary().deserialize(io.BytesIO(data))
        assert type(info.value.__cause__) is TypeError
        assert "Argument 'body'" in str(info.value)

    def test_body_that_is_not_a_dictionary(self):
        binary = ModelBinary(body=pickle.dumps([1, 2]))
        with pytest.raises(BinaryDeserializeException) as info:
            binary.get_model_dict()
        assert type(info.value.__cause__) is TypeError
        assert str(info.value) == "Expected dict, got list"


class TestArguments:
    def test_ordered_dict_is_refused(self):
        with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
            ModelBinary.from_model_dict(OrderedDict(a=1))

    def test_title_is_tested_before_pickling(self):
        class Unpicklable:
            def __reduce__(self):
                raise AssertionError("pickled")

        with pytest.raises(TypeError) as info:
            ModelBinary.from_model_dict({"x": Unpicklable()}, title=3)
        assert str(info.value) == "Argument 'title' has incorrect type (expected str, got int)"

    @pytest.mark.parametrize(
        "kwargs, name",
        [
            ({"body": "text"}, "body"),
            ({"body": bytearray(b"x")}, "body"),
            ({"title": 1, "author": 2}, "title"),
            ({"description": b"d", "author": 2}, "description"),
            ({"author": 2}, "author"),
        ],
    )
    def test_constructor_tests_in_order(self, kwargs, name):
        with pytest.raises(TypeError, match="Argument '%s'" % name):
            Binary(**kwargs)

    def test_unknown_compression_stores_the_body_unchanged(self):
        binary = Binary(body=b"abc", body_compression="gzip")
        assert binary.body == b"abc" and binary.get_body() == b"abc"

    def test_unpicklable_record_raises_serialize_exception(self):
        binary = Binary(creation_date=lambda: None)
        stream = io.BytesIO()
        with pytest.raises(BinarySerializeException):
            binary.serialize(stream)
        assert stream.getvalue() == b""

    def test_unpicklable_variables_propagate(self):
        with pytest.raises((pickle.PicklingError, AttributeError)):
            ModelBinary.from_model_dict({"f": lambda: None})


class RunsCode:
    """Pickles as a call of ``func`` with ``args``: what a hostile file would hold."""

    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


def hostile_payloads(marker):
    command = "touch %s" % marker
    code = "open(%r, 'w').close()" % str(marker)
    import builtins
    import subprocess

    return [
        RunsCode(os.system, command),
        RunsCode(builtins.exec, code),
        RunsCode(builtins.eval, code),
        RunsCode(subprocess.call, ["touch", str(marker)]),
    ]


def raw_global(module, name):
    """A protocol 2 stream that calls ``module.name()`` (no arguments)."""
    return b"\x80\x02c" + module.encode() + b"\n" + name.encode() + b"\n)R."


class TestHostileFiles:
    def test_payloads_are_live_under_a_plain_unpickler(self, tmp_path):
        marker = tmp_path / "ran"
        pickle.loads(pickle.dumps(hostile_payloads(marker)[0]))
        assert marker.exists()

    @pytest.mark.parametrize("index", range(4))
    def test_record_that_would_run_code_is_refused(self, tmp_path, index):
        marker = tmp_path / "ran"
        payload = hostile_payloads(marker)[index]
        data = record_bytes(
            {
                "meta_data": {"title": payload},
                "body_type": BinaryType.MODEL,
                "body_compression": CompressionType.NONE,
                "body": b"",
            }
        )
        with pytest.raises(BinaryDeserializeException, match="is not allowed in a model file"):
            ModelBinary.from_file_or_path(io.BytesIO(data))
        with pytest.raises(BinaryDeserializeException):
            ModelBinary().deserialize(io.BytesIO(data))
        assert not marker.exists()

    @pytest.mark.parametrize("compression", list(CompressionType))
    @pytest.mark.parametrize("index", range(4))
    def test_body_that_would_run_code_is_refused(self, tmp_path, index, compression):
        marker = tmp_path / "ran"
        body = pickle.dumps({"name": "synthesizer", "x": hostile_payloads(marker)[index]})
        # A well-formed file around a hostile body: the record itself reads.
        data = write(ModelBinary(body=body, body_compression=compression))
        binary = ModelBinary.from_file_or_path(io.BytesIO(data))
        with pytest.raises(BinaryDeserializeException, match="is not allowed in a model file"):
            binary.get_model_dict()
        assert not marker.exists()

    @pytest.mark.parametrize(
        "module, name",
        [
            ("os", "system"),
            ("posix", "system"),
            ("builtins", "getattr"),
            ("builtins", "__import__"),
            ("builtins", "open"),
            ("copyreg", "_reconstructor"),
            ("numpy", "load"),
            ("numpy.testing", "rundocs"),
            ("pandas", "read_pickle"),
            ("vantelo.config", "dataclass"),
            ("vantelo.config", "ModelBuilderConfig.__init__"),
            ("vantelo.common.sollack", "_safe_loads"),
            ("vantelo.common.sollack", "pickle"),
            ("vantelo.common.synthesizer", "Synthesizer"),
        ],
    )
    def test_globals_outside_the_admitted_set_are_refused(self, module, name):
        with pytest.raises(BinaryDeserializeException) as info:
            ModelBinary(body=raw_global(module, name)).get_model_dict()
        assert "'%s.%s' is not allowed in a model file" % (module, name) in str(info.value)

    def test_persistent_references_are_refused(self):
        with pytest.raises(BinaryDeserializeException):
            ModelBinary(body=b"\x80\x02X\x01\x00\x00\x00aQ.").get_model_dict()

    def test_writing_refuses_what_could_not_be_read_back(self):
        from collections import Counter

        with pytest.raises(pickle.PicklingError, match="cannot be stored in a model file"):
            ModelBinary.from_model_dict({"counts": Counter("aab")})

    def test_numpy_1_module_paths_are_read(self):
        body = pickle.dumps({"w": np.arange(3), "s": np.float32(2)}, protocol=3)
        old = body.replace(b"numpy._core.multiarray", b"numpy.core.multiarray")
        assert old != body
        d = ModelBinary(body=old).get_model_dict()
        np.testing.assert_array_equal(d["w"], np.arange(3))
        assert d["s"] == np.float32(2) and type(d["s"]) is np.float32


class TestStoredModels:
    @pytest.fixture
    def frame(self):
        rng = np.random.default_rng(0)
        n = 120
        return pd.DataFrame(
            {
                "day": pd.date_range("2020-01-01", periods=n, freq="D"),
                "wait": pd.to_timedelta(rng.integers(0, 48, n), unit="h"),
                "flag": rng.random(n) > 0.5,
                "count": rng.integers(0, 4, n),
                "amount": np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)),
                "kind": rng.choice(["x", "y", None], n),
            }
        )

    @pytest.mark.parametrize("bin_affine", [False, True])
    def test_table_model_dictionaries_are_readable(self, frame, bin_affine):
        from vantelo.metadata.factory import MetaExtractor
        from vantelo.model.factory import ModelFactory
        from vantelo.model.wenmoor import DataFrameModel

        meta = MetaExtractor.extract(frame)
        model = ModelFactory(config=ModelBuilderConfig(bin_affine=bin_affine))(meta)
        model.fit(df=frame)
        variables = {"df_meta": meta.to_dict(), "df_model": model.to_dict()}
        stream = io.BytesIO()
        ModelBinary.from_model_dict(variables, body_compression=CompressionType.ZLIB).serialize(
            stream
        )
        d = ModelBinary.from_file_or_path(io.BytesIO(stream.getvalue())).get_model_dict()
        assert repr(d) == repr(variables)
        rebuilt = DataFrameModel.from_dict(d["df_model"])
        assert list(rebuilt.sample(n=5).columns) == list(frame.columns)


def compressed(body, compression):
    """``body`` compressed as the writer compresses it."""
    if compression is CompressionType.GZIP:
        return gzip.compress(body, compresslevel=9)
    if compression is CompressionType.ZLIB:
        return zlib.compress(body, 6)
    if compression is CompressionType.LZMA:
        return lzma.compress(body, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset=6)
    return body


def legacy_file(variables, compression=CompressionType.NONE):
    """A model file as written before the record carried a checksum: four keys, made by the
    standard pickler."""
    return record_bytes(
        {
            "meta_data": {"title": "t", "description": None, "author": "a", "creation_date": DATE},
            "body_type": BinaryType.MODEL,
            "body_compression": compression,
            "body": compressed(pickle.dumps(variables), compression),
        }
    )


def read_model_dict(data):
    return ModelBinary.from_file_or_path(io.BytesIO(data)).get_model_dict()


def sample_array(dtype, shape, order="C"):
    """An array of ``dtype`` and ``shape`` with distinct values."""
    dtype = np.dtype(dtype)
    n = int(np.prod(shape))
    if dtype.kind in "Mm":
        flat = np.arange(n, dtype="i8").view(dtype)
    elif dtype.kind in "SU":
        flat = np.array([str(i) for i in range(n)], dtype=dtype)
    elif dtype.kind == "b":
        flat = np.arange(n) % 2 == 0
    else:
        flat = np.arange(n).astype(dtype)
    return np.asarray(flat.reshape(shape), order=order)


PLAIN_DTYPES = [
    "?",
    "i1",
    "u1",
    "<i2",
    ">i4",
    "<u8",
    "f2",
    "<f4",
    ">f8",
    np.longdouble,
    "c8",
    ">c16",
    np.clongdouble,
    "<M8[ns]",
    ">M8[D]",
    "M8",
    "<m8[3s]",
    "S3",
    "<U5",
    ">U2",
]


class TestStoredFilesStillRead:
    @pytest.mark.parametrize("compression", list(CompressionType))
    def test_file_without_checksum_reads(self, variables, compression):
        data = legacy_file(variables, compression)
        assert "body_sha256" not in pickle.loads(data)
        binary = ModelBinary.from_file_or_path(io.BytesIO(data))
        assert (binary.title, binary.author, binary.creation_date) == ("t", "a", DATE)
        assert_same_variables(binary.get_model_dict(), variables)
        target = ModelBinary()
        target.deserialize(io.BytesIO(data))
        assert_same_variables(target.get_model_dict(), variables)

    @pytest.mark.parametrize("dtype", PLAIN_DTYPES, ids=str)
    @pytest.mark.parametrize(
        "shape, order", [((), "C"), ((0, 3), "C"), ((4,), "C"), ((2, 3), "C"), ((2, 3), "F")]
    )
    def test_arrays_dtypes_and_scalars_of_plain_dtypes(self, dtype, shape, order):
        array = sample_array(dtype, shape, order)
        scalar = sample_array(dtype, (2,))[1]
        variables = {"a": array, "dtype": array.dtype, "scalar": scalar, "again": array.dtype}
        d = read_model_dict(legacy_file(variables))
        assert d["dtype"] == array.dtype and d["again"] is d["dtype"]
        got = d["a"]
        # arrays come back in the machine's byte order, as numpy's own unpickling gives them
        native = array.dtype.newbyteorder("=")
        assert type(got) is np.ndarray and got.dtype == native and got.shape == shape
        np.testing.assert_array_equal(got, array)
        assert got.flags.writeable and got.flags.f_contiguous == array.flags.f_contiguous
        assert type(d["scalar"]) is type(scalar) and d["scalar"].dtype == scalar.dtype
        assert d["scalar"] == scalar or (np.isnat(scalar) and np.isnat(d["scalar"]))

    def test_object_arrays_of_scalars(self):
        grid = np.array(
            [["a", None, 3], [np.float64(2.5), pd.Timestamp("2020-01-02"), pd.NaT]],
            dtype=object,
            order="F",
        )
        d = read_model_dict(legacy_file({"grid": grid, "empty": np.array([], dtype=object)}))
        assert d["grid"].dtype == object and d["grid"].shape == (2, 3)
        assert d["grid"].flags.f_contiguous
        assert [[repr(v) for v in row] for row in d["grid"].tolist()] == [
            [repr(v) for v in row] for row in grid.tolist()
        ]
        assert d["empty"].dtype == object and d["empty"].shape == (0,)

    def test_object_array_holding_a_container_is_not_written(self):
        holder = np.empty(1, dtype=object)
        holder[0] = [1, 2]
        with pytest.raises(pickle.PicklingError, match="cannot be stored in a model file"):
            ModelBinary.from_model_dict({"holder": holder})


def body_offset(data, binary):
    offset = data.index(binary.body)
    assert data.find(binary.body, offset + 1) == -1
    return offset


class TestChecksum:
    @pytest.mark.parametrize("compression", list(CompressionType))
    def test_record_holds_the_sha256_of_the_stored_body(self, variables, compression):
        binary = ModelBinary.from_model_dict(variables, body_compression=compression)
        record = pickle.loads(write(binary))
        assert record["body_sha256"] == hashlib.sha256(binary.body).hexdigest()
        assert pickle.loads(write(ModelBinary()))["body_sha256"] is None

    def test_every_single_bit_flip_of_the_body_is_refused(self):
        variables = {"name": "synthesizer", "w": np.arange(4.0), "rate": 0.5, "label": "abc"}
        binary = ModelBinary.from_model_dict(variables)
        data = write(binary)
        start = body_offset(data, binary)
        for i in range(len(binary.body)):
            damaged = bytearray(data)
            damaged[start + i] ^= 1 << (i % 8)
            with pytest.raises(BinaryDeserializeException) as info:
                ModelBinary.from_file_or_path(io.BytesIO(bytes(damaged)))
            assert type(info.value.__cause__) is ValueError
            assert "checksum" in str(info.value)

    def test_damaged_file_leaves_the_binary_as_it_was(self):
        binary = ModelBinary.from_model_dict({"a": 1}, title="new")
        data = bytearray(write(binary))
        data[body_offset(bytes(data), binary) + 3] ^= 0x10
        target = ModelBinary(body=b"old", title="old")
        before = dict(vars(target))
        with pytest.raises(BinaryDeserializeException):
            target.deserialize(io.BytesIO(bytes(data)))
        assert vars(target) == before

    @pytest.mark.parametrize(
        "body, checksum, cause",
        [
            (b"abc", 5, TypeError),
            (b"abc", b"not text", TypeError),
            (None, hashlib.sha256(b"").hexdigest(), ValueError),
            (b"abc", hashlib.sha256(b"abd").hexdigest(), ValueError),
        ],
    )
    def test_checksums_that_do_not_fit_the_body(self, body, checksum, cause):
        record = {
            "body_type": BinaryType.MODEL,
            "body_compression": CompressionType.NONE,
            "body": body,
            "body_sha256": checksum,
        }
        with pytest.raises(BinaryDeserializeException) as info:
            ModelBinary.from_file_or_path(io.BytesIO(record_bytes(record)))
        assert type(info.value.__cause__) is cause


@pytest.fixture
def no_cap_setting(monkeypatch):
    monkeypatch.delenv(sollack.MAX_BODY_SIZE_ENV, raising=False)


def binary_with_stored_body(stored, compression):
    binary = ModelBinary(body_compression=compression)
    binary.body = stored
    return binary


COMPRESSIONS = [CompressionType.GZIP, CompressionType.ZLIB, CompressionType.LZMA]


class TestDecompressionCap:
    def test_default_cap_suits_real_models(self, no_cap_setting):
        assert sollack.MAX_BODY_SIZE == 4 * 1024**3
        assert sollack.max_body_size() == sollack.MAX_BODY_SIZE

    @pytest.mark.parametrize("compression", COMPRESSIONS)
    def test_body_at_the_cap_reads_and_one_byte_more_is_refused(
        self, monkeypatch, variables, compression
    ):
        size = len(pickle.dumps(variables))
        data = write(ModelBinary.from_model_dict(variables, body_compression=compression))
        monkeypatch.setenv(sollack.MAX_BODY_SIZE_ENV, str(size))
        assert_same_variables(read_model_dict(data), variables)
        monkeypatch.setenv(sollack.MAX_BODY_SIZE_ENV, str(size - 1))
        with pytest.raises(BinaryDeserializeException) as info:
            read_model_dict(data)
        assert type(info.value.__cause__) is ValueError
        assert "inflates to more than %d bytes" % (size - 1) in str(info.value)
        assert sollack.MAX_BODY_SIZE_ENV in str(info.value)

    def test_module_setting_caps_without_the_environment(self, monkeypatch, no_cap_setting):
        body = bytes(5000)
        binary = binary_with_stored_body(zlib.compress(body), CompressionType.ZLIB)
        monkeypatch.setattr(sollack, "MAX_BODY_SIZE", 4999)
        with pytest.raises(BinaryDeserializeException, match="more than 4999 bytes"):
            binary.get_body()
        monkeypatch.setattr(sollack, "MAX_BODY_SIZE", 5000)
        assert binary.get_body() == body

    @pytest.mark.parametrize("compression", COMPRESSIONS)
    def test_bomb_is_refused_without_being_inflated(self, monkeypatch, compression):
        zeros = bytes(16 * 1024**2)
        # (xz at a low preset: the decoder's own dictionary stays small next to the bomb)
        bomb = lzma.compress(zeros, preset=0) if compression is CompressionType.LZMA else None
        bomb = bomb or compressed(zeros, compression)
        assert len(bomb) < 100_000
        binary = binary_with_stored_body(bomb, compression)
        monkeypatch.setenv(sollack.MAX_BODY_SIZE_ENV, str(64 * 1024))
        monkeypatch.setattr(sollack, "_INFLATE_STEP", 64 * 1024)
        tracemalloc.start()
        try:
            with pytest.raises(BinaryDeserializeException, match="inflates to more than"):
                binary.get_model_dict()
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert peak < 4 * 1024**2

    @pytest.mark.parametrize("setting", ["lots", "0", "-5", "1.5"])
    def test_setting_that_is_no_size(self, monkeypatch, setting):
        monkeypatch.setenv(sollack.MAX_BODY_SIZE_ENV, setting)
        with pytest.raises(ValueError, match=sollack.MAX_BODY_SIZE_ENV):
            sollack.max_body_size()
        binary = binary_with_stored_body(zlib.compress(b"x"), CompressionType.ZLIB)
        with pytest.raises(BinaryDeserializeException) as info:
            binary.get_model_dict()
        assert type(info.value.__cause__) is ValueError


def opcodes(*parts):
    """A protocol 4 stream of raw opcode bytes (the parts), ended by STOP."""
    return b"\x80\x04" + b"".join(parts) + b"."


def text(s):
    """SHORT_BINUNICODE of ``s``."""
    raw = s.encode()
    return b"\x8c" + bytes([len(raw)]) + raw


def stack_global(module, name):
    return text(module) + text(name) + b"\x93"


VALID_BODY = pickle.dumps({"name": "synthesizer", "w": np.arange(3.0), "k": ["a", "b"]})

BROKEN_COMPRESSED = [
    ("truncated", CompressionType.ZLIB, zlib.compress(VALID_BODY)[:-6]),
    ("garbage", CompressionType.ZLIB, b"\x78\x9c not deflate data"),
    ("trailing data", CompressionType.ZLIB, zlib.compress(VALID_BODY) + b"extra"),
    ("truncated", CompressionType.GZIP, gzip.compress(VALID_BODY)[:-10]),
    ("bad crc", CompressionType.GZIP, gzip.compress(VALID_BODY)[:-8] + bytes(8)),
    ("not gzip", CompressionType.GZIP, b"plain bytes"),
    ("second member", CompressionType.GZIP, gzip.compress(VALID_BODY) * 2),
    ("truncated", CompressionType.LZMA, lzma.compress(VALID_BODY)[:-12]),
    ("garbage", CompressionType.LZMA, b"\xfd7zXZ\x00 not xz data"),
    ("trailing data", CompressionType.LZMA, lzma.compress(VALID_BODY) + b"extra"),
]


def in_dict(*parts):
    """A protocol 4 stream of the dictionary {"k": <the value the opcode parts make>}."""
    return b"\x80\x04}" + text("k") + b"".join(parts) + b"s."


DATE_ARGS = b"M\xe4\x07K\x01K\x01"  # 2020, 1, 1

BROKEN_PICKLES = [
    ("empty", b""),
    ("truncated", VALID_BODY[:-1]),
    ("cut in the middle", VALID_BODY[: len(VALID_BODY) // 2]),
    ("not a pickle", b"\x00\x01 plain bytes"),
    ("unknown protocol", b"\x80\x09N."),
    ("not a dictionary", pickle.dumps([1, 2])),
    ("unregistered EXT1", in_dict(b"\x82\x07")),
    ("unregistered EXT2", in_dict(b"\x83\x07\x01")),
    ("unregistered EXT4", in_dict(b"\x84\x07\x01\x00\x00")),
    ("memo value not found", in_dict(b"h\x05")),
    ("huge BINBYTES8 length", in_dict(b"\x8e" + struct.pack("<Q", 2**62) + b"abc")),
    ("huge BINUNICODE8 length", in_dict(b"\x8d" + struct.pack("<Q", 2**62) + b"abc")),
    (
        "bytearray of a huge size",
        in_dict(
            stack_global("builtins", "bytearray"), b"\x8a\x08", struct.pack("<q", 2**62), b"\x85R"
        ),
    ),
    (
        "set of a range",
        in_dict(
            stack_global("builtins", "set"), stack_global("builtins", "range"), b"K\x05\x85R\x85R"
        ),
    ),
    ("new frozenset", in_dict(stack_global("builtins", "frozenset"), b"]\x85\x81")),
    ("new date", in_dict(stack_global("datetime", "date"), DATE_ARGS, b"\x87\x81")),
    ("INST opcode", in_dict(b"(", DATE_ARGS, b"idatetime\ndate\n")),
    ("OBJ opcode", in_dict(b"(", stack_global("datetime", "date"), DATE_ARGS, b"o")),
    ("calling a value", in_dict(text("abc"), b")R")),
    ("calling NA", in_dict(stack_global("pandas._libs.missing", "NA"), b")R")),
    ("call arguments that are no tuple", in_dict(stack_global("datetime", "date"), b"]R")),
    ("out-of-band buffer", in_dict(b"\x97")),
    ("read-only buffer", in_dict(b"C\x03abc\x98")),
    (
        "time stamp with a named zone",
        in_dict(
            stack_global("pandas._libs.tslibs.timestamps", "_unpickle_timestamp"),
            b"(K\x00N",
            text("Europe/Paris"),
            b"K\ntR",
        ),
    ),
]


class TestDecodingFailures:
    @pytest.mark.parametrize(
        "stored, compression",
        [(stored, compression) for _, compression, stored in BROKEN_COMPRESSED],
        ids=["%s %s" % (compression.name, name) for name, compression, _ in BROKEN_COMPRESSED],
    )
    def test_bodies_not_valid_for_their_codec(self, stored, compression):
        binary = binary_with_stored_body(stored, compression)
        with pytest.raises(BinaryDeserializeException) as info:
            binary.get_model_dict()
        assert info.value.__cause__ is not None
        assert info.value.args == (info.value.__cause__,)
        data = write(binary)
        with pytest.raises(BinaryDeserializeException):
            read_model_dict(data)

    @pytest.mark.parametrize(
        "body", [body for _, body in BROKEN_PICKLES], ids=[name for name, _ in BROKEN_PICKLES]
    )
    def test_bodies_that_are_no_variables_dictionary(self, body):
        with pytest.raises(BinaryDeserializeException) as info:
            ModelBinary(body=body).get_model_dict()
        assert info.value.__cause__ is not None
        assert info.value.args == (info.value.__cause__,)

    @pytest.mark.parametrize(
        "change",
        [
            {"record": [1, 2]},
            {"body_compression": "gzip"},
            {"body_compression": None},
            {"body_compression": BinaryType.MODEL},
            {"body": "text"},
            {"body": bytearray(b"x")},
            {"meta_data": ["title"]},
            {"meta_data": {"title": 3}},
            {"meta_data": {"author": b"me"}},
            {"meta_data": {"creation_date": "2021-03-05"}},
        ],
        ids=repr,
    )
    def test_records_of_the_wrong_form(self, change):
        record = {
            "meta_data": {"title": "t"},
            "body_type": BinaryType.MODEL,
            "body_compression": CompressionType.NONE,
            "body": pickle.dumps({"a": 1}),
        }
        record = change["record"] if "record" in change else {**record, **change}
        data = record_bytes(record)
        with pytest.raises(BinaryDeserializeException) as info:
            ModelBinary.from_file_or_path(io.BytesIO(data))
        assert type(info.value.__cause__) is TypeError
        target = ModelBinary(body=b"old", title="old")
        before = dict(vars(target))
        with pytest.raises(BinaryDeserializeException):
            target.deserialize(io.BytesIO(data))
        assert vars(target) == before

    def test_metadata_none_reads_as_no_metadata(self):
        data = record_bytes(
            {
                "meta_data": None,
                "body_type": BinaryType.MODEL,
                "body_compression": CompressionType.NONE,
                "body": pickle.dumps({"a": 1}),
            }
        )
        read = ModelBinary.from_file_or_path(io.BytesIO(data))
        assert (read.title, read.creation_date) == (None, None)
        assert read.get_model_dict() == {"a": 1}

    def test_writing_a_compression_that_is_no_member_is_refused(self):
        binary = Binary(body=b"abc", body_compression="gzip")
        stream = io.BytesIO()
        with pytest.raises(BinarySerializeException) as info:
            binary.serialize(stream)
        assert type(info.value.__cause__) is ValueError
        assert stream.getvalue() == b""


class TestStateChangesOfHostileFiles:
    def test_record_class_attributes_are_not_set(self, monkeypatch):
        monkeypatch.setattr(TessaroConfig, "learning_rate", TessaroConfig.learning_rate)
        default = TessaroConfig().learning_rate
        body = opcodes(
            stack_global("vantelo.config", "TessaroConfig"),
            b"N}" + text("learning_rate") + b"K\x05s\x86b",
        )
        with pytest.raises(BinaryDeserializeException, match="is not allowed in a model file"):
            ModelBinary(body=body).get_model_dict()
        assert TessaroConfig().learning_rate == default

    def test_enumeration_members_are_not_changed(self):
        body = opcodes(
            stack_global(sollack.__name__, "BinaryType"),
            text("model") + b"\x85R}" + text("_value_") + text("x") + b"sb",
        )
        try:
            with pytest.raises(BinaryDeserializeException, match="is not allowed"):
                ModelBinary(body=body).get_model_dict()
            assert BinaryType.MODEL.value == "model"
        finally:
            BinaryType.MODEL._value_ = "model"

    def test_record_state_sets_only_fields(self):
        body = opcodes(
            stack_global("vantelo.config", "ModelBuilderConfig"),
            b")\x81}" + text("__class__") + stack_global("datetime", "date") + b"sb",
        )
        with pytest.raises(BinaryDeserializeException):
            ModelBinary(body=body).get_model_dict()
