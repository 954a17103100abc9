"""Binaries written to and read from paths: texts, ``pathlib.Path`` and other ``os.PathLike``."""

import io
import pathlib

import pytest

from vantelo.common.sollack import BinarySerializeException, CompressionType, ModelBinary


class PathLikeName:
    """An ``os.PathLike`` that is neither a text nor a ``pathlib`` path."""

    def __init__(self, path):
        self.path = str(path)

    def __fspath__(self):
        return self.path


PATH_FORMS = [str, pathlib.Path, PathLikeName]


def binary():
    return ModelBinary.from_model_dict({"a": 1, "b": [2.5, "x"]}, title="t", author="me")


@pytest.mark.parametrize("form", PATH_FORMS, ids=lambda form: form.__name__)
def test_written_to_and_read_from_a_path(tmp_path, form):
    path = form(tmp_path / "model.bin")
    stream = io.BytesIO()
    written = binary()
    written.serialize(stream)
    written.serialize(path)
    assert (tmp_path / "model.bin").read_bytes() == stream.getvalue()
    read = ModelBinary.from_file_or_path(path)
    assert read.get_model_dict() == {"a": 1, "b": [2.5, "x"]}
    assert (read.title, read.author) == ("t", "me")


@pytest.mark.parametrize("form", PATH_FORMS, ids=lambda form: form.__name__)
def test_a_failed_write_leaves_the_file_at_the_path(tmp_path, form):
    (tmp_path / "model.bin").write_bytes(b"earlier")
    broken = binary()
    broken.body_compression = "gzip"  # no CompressionType: the file could not be read back
    with pytest.raises(BinarySerializeException):
        broken.serialize(form(tmp_path / "model.bin"))
    assert (tmp_path / "model.bin").read_bytes() == b"earlier"


def test_a_missing_directory_is_the_file_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        binary().serialize(tmp_path / "absent" / "model.bin")
    with pytest.raises(FileNotFoundError):
        ModelBinary.from_file_or_path(tmp_path / "absent.bin")


def test_compressed_body_through_a_path(tmp_path):
    path = tmp_path / "model.bin"
    ModelBinary.from_model_dict({"k": "v"}, body_compression=CompressionType.LZMA).serialize(path)
    assert ModelBinary.from_file_or_path(path).get_model_dict() == {"k": "v"}
