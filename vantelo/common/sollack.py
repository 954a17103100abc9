"""The binary file in which a trained synthesizer (or a dataset) is stored.

A file holds one pickle stream (protocol 4) of a record dictionary::

    {"meta_data": {"title", "description", "author", "creation_date"},
     "body_type": BinaryType | None,
     "body_compression": CompressionType,
     "body": bytes | None}

The body of a :class:`ModelBinary` is the pickled variables dictionary of a synthesizer,
compressed as "body_compression" names (gzip level 9, zlib level 6, xz preset 6 with a CRC-64
check, or not at all).

Opening a file never runs code from it: both the record and the body are read by a restricted
unpickler that rebuilds only plain Python containers and scalars, ``datetime`` values, numpy
arrays, scalars and dtypes, pandas' scalar values (``Timestamp``, ``Timedelta``, ``NaT``, ``NA``,
``Interval``), the two enumerations of this module and the configuration records of
:mod:`vantelo.config`. Any other class or function named in a file raises
:class:`BinaryDeserializeException`, and :meth:`ModelBinary.from_model_dict` refuses to write a
dictionary that could not be read back.
"""

from __future__ import annotations

import dataclasses
import datetime
import gzip
import importlib
import io
import lzma
import pickle
import zlib
from enum import Enum
from typing import IO, Any, Callable, Dict, Optional, Tuple, Type, TypeVar, Union

from vantelo.util.typecheck import check_arg, check_result

__all__ = [
    "BinaryType",
    "CompressionType",
    "BinarySerializeException",
    "BinaryDeserializeException",
    "Binary",
    "ModelBinary",
    "DatasetBinary",
    "BinaryTypeVar",
    "ModelBinaryTypeVar",
]

# Protocol of the record stream; the body uses the interpreter's default protocol.
_RECORD_PROTOCOL = 4
_DATE_ID_FORMAT = "%m-%d-%Y-%H-%M-%S"


class BinaryType(Enum):
    """The kind of content a binary holds."""

    MODEL = "model"
    DATASET = "dataset"


class CompressionType(Enum):
    """The compression applied to a binary's body."""

    ZLIB = "zlib"
    GZIP = "gzip"
    LZMA = "lzma"
    NONE = "none"


class BinarySerializeException(Exception):
    """Base exception class for binary serializing errors"""


class BinaryDeserializeException(Exception):
    """Base exception class for binary deserializing errors"""


class _RefusedGlobal(pickle.UnpicklingError):
    """A pickle stream names a class or function that a model file may not hold."""


# ----------------------------------------------------------------------------- safe unpickling


def _numpy_multiarray() -> Any:
    # numpy 2 keeps its internals in numpy._core; files written under numpy 1 name numpy.core.
    try:
        return importlib.import_module("numpy._core.multiarray")
    except ImportError:  # pragma: no cover - numpy 1
        return importlib.import_module("numpy.core.multiarray")


def _from(module: str, name: str) -> Callable[[], Any]:
    return lambda: getattr(importlib.import_module(module), name)


def _from_multiarray(name: str) -> Callable[[], Any]:
    return lambda: getattr(_numpy_multiarray(), name)


# (module, name) as written in a pickle stream -> how to get the object it stands for. Each
# entry is what one admitted value type needs to rebuild itself, nothing more.
_ADMITTED_GLOBALS: Dict[Tuple[str, str], Callable[[], Any]] = {
    # builtin containers and scalars without an opcode of their own
    **{("builtins", n): _from("builtins", n) for n in ("set", "frozenset", "complex", "bytearray")},
    ("builtins", "slice"): _from("builtins", "slice"),
    ("builtins", "range"): _from("builtins", "range"),
    # datetime values
    **{
        ("datetime", n): _from("datetime", n)
        for n in ("date", "time", "datetime", "timedelta", "timezone")
    },
    # numpy arrays, scalars and dtypes (under both the numpy 2 and the numpy 1 module path)
    ("numpy", "ndarray"): _from("numpy", "ndarray"),
    ("numpy", "dtype"): _from("numpy", "dtype"),
    ("numpy._core.multiarray", "_reconstruct"): _from_multiarray("_reconstruct"),
    ("numpy._core.multiarray", "scalar"): _from_multiarray("scalar"),
    ("numpy.core.multiarray", "_reconstruct"): _from_multiarray("_reconstruct"),
    ("numpy.core.multiarray", "scalar"): _from_multiarray("scalar"),
    # pandas scalar values
    ("pandas._libs.tslibs.timestamps", "_unpickle_timestamp"): _from(
        "pandas._libs.tslibs.timestamps", "_unpickle_timestamp"
    ),
    ("pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"): _from(
        "pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"
    ),
    ("pandas._libs.tslibs.nattype", "__nat_unpickle"): _from(
        "pandas._libs.tslibs.nattype", "__nat_unpickle"
    ),
    ("pandas._libs.missing", "NA"): _from("pandas._libs.missing", "NA"),
    ("pandas._libs.interval", "Interval"): _from("pandas._libs.interval", "Interval"),
    # the enumerations of the record
    (__name__, "BinaryType"): lambda: BinaryType,
    (__name__, "CompressionType"): lambda: CompressionType,
}

# Module whose dataclass records (configurations, labels) may be stored as objects.
_RECORD_MODULE = "vantelo.config"


def _admitted(module: str, name: str) -> Any:
    """The object that ``module``/``name`` of a pickle stream stands for, if a model file may
    hold it.

    Raises:
        _RefusedGlobal: for anything else.
    """
    resolve = _ADMITTED_GLOBALS.get((module, name))
    if resolve is not None:
        return resolve()
    if module == _RECORD_MODULE and name.isidentifier():
        records = importlib.import_module(_RECORD_MODULE)
        obj = vars(records).get(name)
        if (
            isinstance(obj, type)
            and obj.__module__ == _RECORD_MODULE
            and dataclasses.is_dataclass(obj)
        ):
            return obj
    raise _RefusedGlobal("'%s.%s' is not allowed in a model file" % (module, name))


class _SafeUnpickler(pickle.Unpickler):
    """An unpickler that resolves only the globals a model file may name."""

    def find_class(self, module: str, name: str) -> Any:
        return _admitted(module, name)

    def persistent_load(self, pid: Any) -> Any:
        raise _RefusedGlobal("persistent references are not allowed in a model file")


def _safe_loads(b: bytes) -> Any:
    """Unpickle ``b`` with :class:`_SafeUnpickler`."""
    return _SafeUnpickler(io.BytesIO(b)).load()


# ------------------------------------------------------------------------------------ binaries

BinaryTypeVar = TypeVar("BinaryTypeVar", bound="Binary")
ModelBinaryTypeVar = TypeVar("ModelBinaryTypeVar", bound="ModelBinary")


class _Now:
    """Default of ``creation_date``: the local clock, read when the binary is built."""

    def __repr__(self) -> str:
        return "<now>"


_NOW: Any = _Now()


class Binary:
    """A binary file's content: metadata, the kind of content and a (compressed) body.

    Args:
        body: the uncompressed body, or None for a binary without body.
        body_compression: the compression applied to ``body``.
        title: title of the stored model or dataset.
        description: its description.
        author: its author.
        creation_date: its creation date; by default the local time at which the binary is
            built.

    Raises:
        TypeError: when ``body`` is not exactly bytes, or ``title``, ``description`` or
            ``author`` not exactly str (each may be None).
    """

    binary_type: Optional[BinaryType] = None

    def __init__(
        self,
        body: Optional[bytes] = None,
        body_compression: CompressionType = CompressionType.NONE,
        title: Optional[str] = None,
        description: Optional[str] = None,
        author: Optional[str] = None,
        creation_date: Optional[datetime.datetime] = _NOW,
    ) -> None:
        check_arg("body", body, bytes, optional=True)
        check_arg("title", title, str, optional=True)
        check_arg("description", description, str, optional=True)
        check_arg("author", author, str, optional=True)
        if creation_date is _NOW:
            creation_date = datetime.datetime.now()
        self.body_compression = body_compression
        self.body = body
        self.title = title
        self.description = description
        self.author = author
        self.creation_date = creation_date
        if body is not None:
            self._set_body(body)

    def __repr__(self) -> str:
        return "%s(title=%r, author=%r, creation_date=%r, body_compression=%s)" % (
            type(self).__name__,
            self.title,
            self.author,
            self.creation_date,
            self.body_compression,
        )

    # -- writing ------------------------------------------------------------------------------

    def _record(self) -> Dict[str, Any]:
        return {
            "meta_data": {
                "title": self.title,
                "description": self.description,
                "author": self.author,
                "creation_date": self.creation_date,
            },
            "body_type": self.binary_type,
            "body_compression": self.body_compression,
            "body": self.body,
        }

    def serialize(self, fp: IO[bytes]) -> None:
        """Write the binary to the writable binary stream ``fp`` with one ``write`` call; the
        stream is not flushed, closed or repositioned.

        Raises:
            BinarySerializeException: when the record cannot be pickled; nothing is written.
        """
        try:
            data = pickle.dumps(self._record(), protocol=_RECORD_PROTOCOL)
        except Exception as error:
            raise BinarySerializeException(error) from error
        fp.write(data)

    def _set_body(self, body: bytes) -> None:
        """Store ``body`` compressed as :attr:`body_compression` names."""
        check_arg("body", body, bytes)
        compression = self.body_compression
        if compression is CompressionType.GZIP:
            body = gzip.compress(body, compresslevel=9)
        elif compression is CompressionType.ZLIB:
            body = zlib.compress(body, 6)
        elif compression is CompressionType.LZMA:
            body = lzma.compress(body, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset=6)
        self.body = body

    # -- reading ------------------------------------------------------------------------------

    @classmethod
    def _unpickle_bytes(cls, b: bytes) -> Any:
        """The binary record pickled in ``b``, checked to hold this class's kind of content.

        Raises:
            TypeError: when ``b`` is not exactly bytes.
            BinaryDeserializeException: when ``b`` cannot be unpickled, names anything a model
                file may not hold, or holds another kind of content.
        """
        check_arg("b", b, bytes)
        try:
            record = _safe_loads(b)
        except Exception as error:
            raise BinaryDeserializeException(error) from error
        stored_type = record["body_type"]
        if stored_type is not cls.binary_type:
            raise BinaryDeserializeException(
                ValueError(
                    "Attempted to deserialize a binary file of type %s. Expected type %s."
                    % (stored_type, cls.binary_type)
                )
            )
        return record

    def deserialize(self, fp: IO[bytes]) -> None:
        """Read a binary from the readable binary stream ``fp`` into this object.

        Raises:
            BinaryDeserializeException: see :meth:`_unpickle_bytes`.
            TypeError: when the stored body is not exactly bytes.
        """
        record = self._unpickle_bytes(fp.read())
        body = record["body"]
        check_arg("body", body, bytes)
        self.body = body
        self.body_compression = record["body_compression"]
        meta_data = record.get("meta_data")
        if meta_data:
            self.title = meta_data.get("title")
            self.description = meta_data.get("description")
            self.author = meta_data.get("author")
            self.creation_date = meta_data.get("creation_date")

    @classmethod
    def from_file_or_path(cls: Type[BinaryTypeVar], fp: Union[str, IO[bytes]]) -> BinaryTypeVar:
        """A new binary read from the path ``fp`` (a text) or the readable binary stream ``fp``.

        A file opened for a path is closed again; a stream is left open at its end.

        Raises:
            OSError: when the path cannot be opened.
            BinaryDeserializeException: see :meth:`_unpickle_bytes`.
            TypeError: when a stored value has the wrong type.
        """
        if isinstance(fp, str):
            with open(fp, "rb") as f:
                b = f.read()
        else:
            b = fp.read()
        record = cls._unpickle_bytes(b)
        meta_data = record.get("meta_data", {})
        body = record["body"]
        check_arg("body", body, bytes, optional=True)
        binary = cls(
            body=None,
            body_compression=record["body_compression"],
            title=meta_data.get("title"),
            description=meta_data.get("description"),
            author=meta_data.get("author"),
            creation_date=meta_data.get("creation_date"),
        )
        binary.body = body  # stored compressed already
        return binary

    def get_body(self) -> bytes:
        """The uncompressed body.

        Raises:
            AssertionError: when the binary has no body.
        """
        body = self.body
        if not isinstance(body, bytes):
            raise AssertionError()
        compression = self.body_compression
        if compression is CompressionType.GZIP:
            return gzip.decompress(body)
        if compression is CompressionType.ZLIB:
            return zlib.decompress(body)
        if compression is CompressionType.LZMA:
            return lzma.decompress(body)
        return body

    def get_id(self) -> str:
        """The author and the creation date as one text, e.g. "a_03-05-2021-14-07-09"."""
        return "%s_%s" % (self.author, self.creation_date.strftime(_DATE_ID_FORMAT))


class ModelBinary(Binary):
    """A binary whose body is a synthesizer's variables dictionary."""

    binary_type = BinaryType.MODEL

    @classmethod
    def from_model_dict(
        cls: Type[ModelBinaryTypeVar],
        d: Dict[str, Any],
        body_compression: CompressionType = CompressionType.NONE,
        title: Optional[str] = None,
        description: Optional[str] = None,
        author: Optional[str] = None,
        creation_date: Optional[datetime.datetime] = _NOW,
    ) -> ModelBinaryTypeVar:
        """A new binary holding the variables dictionary ``d``.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or ``title``, ``description`` or
                ``author`` not exactly str (each may be None).
            pickle.PicklingError: when ``d`` holds a value that cannot be pickled, or one that
                a model file may not hold (it could not be read back).
        """
        check_arg("d", d, dict)
        check_arg("title", title, str, optional=True)
        check_arg("description", description, str, optional=True)
        check_arg("author", author, str, optional=True)
        body = pickle.dumps(d)
        try:
            _safe_loads(body)
        except Exception as error:
            raise pickle.PicklingError(
                "The variables dictionary cannot be stored in a model file: %s" % error
            ) from error
        return cls(
            body=body,
            body_compression=body_compression,
            title=title,
            description=description,
            author=author,
            creation_date=creation_date,
        )

    def get_model_dict(self) -> Dict[str, Any]:
        """The variables dictionary of the body.

        Raises:
            AssertionError: when the binary has no body.
            BinaryDeserializeException: when the body names anything a model file may not hold.
            TypeError: "Expected dict, got ..." when the body is not a dictionary.
        """
        body = self.get_body()
        try:
            d = _safe_loads(body)
        except _RefusedGlobal as error:
            raise BinaryDeserializeException(error) from error
        return check_result(d, dict)


class DatasetBinary(Binary):
    """A binary that holds a dataset."""

    binary_type = BinaryType.DATASET
