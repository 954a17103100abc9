import datetime
import io
import os
import pickle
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
from vantelo.config import ModelBuilderConfig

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
        assert list(record) == ["meta_data", "body_type", "body_compression", "body"]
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

    @pytest.mark.parametrize("data", [b"", b"not a pickle", write(Binary())[:-5]])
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
    def test_record_missing_a_key_fails_with_key_error(self, missing):
        record = {"body_type": None, "body_compression": CompressionType.NONE, "body": None}
        del record[missing]
        with pytest.raises(KeyError):
            Binary.from_file_or_path(io.BytesIO(record_bytes(record)))

    def test_binary_without_body(self):
        data = write(ModelBinary())
        assert pickle.loads(data)["body"] is None
        read = ModelBinary.from_file_or_path(io.BytesIO(data))
        assert read.body is None
        with pytest.raises(AssertionError):
            read.get_body()
        with pytest.raises(TypeError, match="Argument 'body'"):
            ModelBinary().deserialize(io.BytesIO(data))

    def test_body_that_is_not_a_dictionary(self):
        binary = ModelBinary(body=pickle.dumps([1, 2]))
        with pytest.raises(TypeError) as info:
            binary.get_model_dict()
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
