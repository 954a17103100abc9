"""The binary file in which a trained synthesizer (or a dataset) is stored.

A file holds one pickle stream (protocol 4) of a record dictionary::

    {"meta_data": {"title", "description", "author", "creation_date"},
     "body_type": BinaryType | None,
     "body_compression": CompressionType,
     "body": bytes | None,
     "body_sha256": str | None}

The body of a :class:`ModelBinary` is the pickled variables dictionary of a synthesizer,
compressed as "body_compression" names (gzip level 9, zlib level 6, xz preset 6 with a CRC-64
check, or not at all). "body_sha256" is the SHA-256 of the stored body in hex digits; reading
checks it before anything else is done with the body (files written before it existed have no
such key and are read without the check).

Opening a file never runs code from it: both the record and the body are read by the restricted
unpickler of :mod:`vantelo.common.safe_pickle`, which rebuilds only plain Python containers and
scalars, ``datetime`` values, numpy arrays, scalars and dtypes, pandas' scalar values
(``Timestamp``, ``Timedelta``, ``NaT``, ``NA``, ``Interval``), the two enumerations of this
module and the configuration records of :mod:`vantelo.config`; numpy values are rebuilt from
checked parts (a plain dtype, a shape and the bytes; object arrays from a list of scalars),
never by numpy's own unpickling. A compressed body is inflated in bounded steps up to
:func:`max_body_size`. Every failure to read a file raises :class:`BinaryDeserializeException`
carrying the error that caused it, and :meth:`ModelBinary.from_model_dict` refuses to write a
dictionary that could not be read back (checked as it is pickled, in one pass).
"""

from __future__ import annotations

import datetime
import gzip
import hashlib
import lzma
import os
import pickle
import zlib
from enum import Enum
from typing import IO, Any, Dict, List, Optional, Type, TypeVar, Union

from vantelo.common.safe_pickle import UnreadableValue, admit_global, checked_dumps
from vantelo.common.safe_pickle import safe_loads as _safe_loads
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
    "MAX_BODY_SIZE",
    "MAX_BODY_SIZE_ENV",
    "max_body_size",
]

# Protocol of the record stream; the body uses the interpreter's default protocol.
_RECORD_PROTOCOL = 4
_DATE_ID_FORMAT = "%m-%d-%Y-%H-%M-%S"
# Record key of the SHA-256 (hex digits) of the stored body; files written before it was
# added have none and are read without the check.
_CHECKSUM_KEY = "body_sha256"
_RECORD_KEYS = ("body_type", "body_compression", "body")
_META_TEXTS = ("title", "description", "author")


def _checksum(body: bytes) -> str:
    return hashlib.sha256(body).hexdigest()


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


# Records name the enumerations by this module's path.
admit_global(__name__, "BinaryType", lambda: BinaryType)
admit_global(__name__, "CompressionType", lambda: CompressionType)


class BinarySerializeException(Exception):
    """Base exception class for binary serializing errors"""


class BinaryDeserializeException(Exception):
    """Base exception class for binary deserializing errors"""


def _refusal(error: BaseException) -> BinaryDeserializeException:
    """The exception that reports ``error`` to the caller of the reader: ``error`` is its one
    argument and its cause."""
    exception = BinaryDeserializeException(error)
    exception.__cause__ = error
    return exception


# ------------------------------------------------------------------------------------ settings

#: The largest uncompressed body, in bytes, that reading a compressed model file inflates; a
#: body that would grow past it is refused. The environment variable named by
#: :data:`MAX_BODY_SIZE_ENV`, when set, takes its place.
MAX_BODY_SIZE = 4 * 1024**3
MAX_BODY_SIZE_ENV = "VANTELO_MAX_MODEL_BODY_SIZE"

# Output of one decompression step, and the memory the xz decoder may take for its dictionary
# (our writer's preset 6 needs about 9 MiB; the largest preset about 65 MiB).
_INFLATE_STEP = 16 * 1024**2
_LZMA_MEMORY_LIMIT = 1024**3


def max_body_size() -> int:
    """The size cap of an inflated body: :data:`MAX_BODY_SIZE_ENV` when set, else
    :data:`MAX_BODY_SIZE`.

    Raises:
        ValueError: when the environment variable is not a positive whole number of bytes.
    """
    text = os.environ.get(MAX_BODY_SIZE_ENV, "").strip()
    if not text:
        return MAX_BODY_SIZE
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        raise ValueError(
            "%s must be a positive whole number of bytes, got %.200r" % (MAX_BODY_SIZE_ENV, text)
        )
    return value


# --------------------------------------------------------------------------------- compression


def _inflated(body: bytes, compression: CompressionType) -> bytes:
    """``body`` decompressed in bounded steps, refused once it grows past the size cap.

    Raises:
        BinaryDeserializeException: when the body is not one complete stream of its codec,
            has data after it, or inflates past :func:`max_body_size`.
    """
    cap = max_body_size()
    chunks: List[bytes] = []
    total = 0

    def add(chunk: bytes) -> None:
        nonlocal total
        total += len(chunk)
        if total > cap:
            raise _refusal(
                ValueError(
                    "The model body inflates to more than %d bytes, the most a model file may "
                    "hold (set %s to raise the limit)" % (cap, MAX_BODY_SIZE_ENV)
                )
            )
        chunks.append(chunk)

    try:
        if compression is CompressionType.LZMA:
            # FORMAT_AUTO: the xz container and the older lzma-alone format
            lz = lzma.LZMADecompressor(memlimit=_LZMA_MEMORY_LIMIT)
            add(lz.decompress(body, max_length=_INFLATE_STEP))
            while not lz.eof:
                if lz.needs_input:
                    raise EOFError("the compressed body is truncated")
                add(lz.decompress(b"", max_length=_INFLATE_STEP))
            rest = lz.unused_data
        else:
            # zlib reads the gzip container too (wbits 16 + 15) and checks its CRC and size
            z = zlib.decompressobj(31 if compression is CompressionType.GZIP else 15)
            data = body
            while not z.eof:
                chunk = z.decompress(data, _INFLATE_STEP)
                data = z.unconsumed_tail
                if not chunk and not data and not z.eof:
                    raise EOFError("the compressed body is truncated")
                add(chunk)
            rest = z.unused_data
        if rest:
            raise ValueError("%d bytes follow the compressed body" % len(rest))
        return chunks[0] if len(chunks) == 1 else b"".join(chunks)
    except BinaryDeserializeException:
        raise
    except Exception as error:
        raise _refusal(error) from error


# ------------------------------------------------------------------------------------ binaries


def _described(value: Any) -> str:
    """A stored value (any admitted value) as text of at most 200 characters for a message."""
    try:
        return str(value)[:200]
    except Exception:
        return "<%.100s>" % type(value).__name__


def _check_record(record: Dict[str, Any]) -> None:
    """Check the values of a binary record read from a file (its keys are there).

    Raises:
        TypeError: a value has the wrong type.
        ValueError: the body does not match its checksum.
    """
    body = record["body"]
    check_arg("body", body, bytes, optional=True)
    check_arg("body_compression", record["body_compression"], CompressionType)
    checksum = record.get(_CHECKSUM_KEY)
    if checksum is not None:
        check_arg(_CHECKSUM_KEY, checksum, str)
        if body is None or checksum != _checksum(body):
            raise ValueError(
                "The body of the binary file does not match its SHA-256 checksum: the file is "
                "damaged or was changed"
            )
    meta_data = record.get("meta_data")
    if meta_data is None:
        return
    check_arg("meta_data", meta_data, dict)
    for key in _META_TEXTS:
        check_arg(key, meta_data.get(key), str, optional=True)
    creation_date = meta_data.get("creation_date")
    if creation_date is not None and not isinstance(creation_date, datetime.date):
        raise TypeError(
            "Argument 'creation_date' has incorrect type (expected datetime, got %.200s)"
            % type(creation_date).__name__
        )


def _is_path(fp: Any) -> bool:
    """Whether ``fp`` names a file (a text or an ``os.PathLike``) rather than being a stream."""
    return isinstance(fp, (str, os.PathLike))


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
            _CHECKSUM_KEY: _checksum(self.body) if isinstance(self.body, bytes) else None,
        }

    def serialize(self, fp: Union[str, os.PathLike[str], IO[bytes]]) -> None:
        """Write the binary to the writable binary stream ``fp`` with one ``write`` call; the
        stream is not flushed, closed or repositioned. A path (a text or an ``os.PathLike``)
        names a file that is created or replaced, and closed again.

        Raises:
            BinarySerializeException: when the record cannot be pickled, or its compression is
                no :class:`CompressionType` (the file could not be read back); nothing is
                written (an existing file at the path is left as it was).
            OSError: when the path cannot be opened for writing.
        """
        try:
            if type(self.body_compression) is not CompressionType:
                raise ValueError(
                    "body_compression must be a CompressionType, got %.200r"
                    % (self.body_compression,)
                )
            data = pickle.dumps(self._record(), protocol=_RECORD_PROTOCOL)
        except Exception as error:
            raise BinarySerializeException(error) from error
        if _is_path(fp):
            with open(fp, "wb") as f:
                f.write(data)
        else:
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

        The record must be a dictionary with "body_type", "body_compression" (a
        :class:`CompressionType`) and "body" (bytes or None); a "meta_data" dictionary, when
        present, holds texts or None and a date. When the record carries the body's SHA-256,
        the body must match it.

        Raises:
            TypeError: when ``b`` is not exactly bytes.
            BinaryDeserializeException: when ``b`` cannot be unpickled, names anything a model
                file may not hold, holds another kind of content, is not a record of the form
                above, or its body does not match its checksum; the error that made the read
                fail is its argument and its cause.
        """
        check_arg("b", b, bytes)
        try:
            record = _safe_loads(b)
            check_result(record, dict)
            for key in _RECORD_KEYS:
                if key not in record:
                    raise KeyError(key)
        except Exception as error:
            raise _refusal(error) from error
        stored_type = record["body_type"]
        if stored_type is not cls.binary_type:
            raise _refusal(
                ValueError(
                    "Attempted to deserialize a binary file of type %s. Expected type %s."
                    % (_described(stored_type), cls.binary_type)
                )
            )
        try:
            _check_record(record)
        except Exception as error:
            raise _refusal(error) from error
        return record

    def deserialize(self, fp: IO[bytes]) -> None:
        """Read a binary from the readable binary stream ``fp`` into this object; the object is
        changed only when the whole file reads.

        Raises:
            BinaryDeserializeException: see :meth:`_unpickle_bytes`; also when the stored body
                is None (carrying the type error naming ``body``).
        """
        record = self._unpickle_bytes(fp.read())
        body = record["body"]
        try:
            check_arg("body", body, bytes)
        except TypeError as error:
            raise _refusal(error) from error
        self.body = body
        self.body_compression = record["body_compression"]
        meta_data = record.get("meta_data")
        if meta_data:
            self.title = meta_data.get("title")
            self.description = meta_data.get("description")
            self.author = meta_data.get("author")
            self.creation_date = meta_data.get("creation_date")

    @classmethod
    def from_file_or_path(
        cls: Type[BinaryTypeVar], fp: Union[str, os.PathLike[str], IO[bytes]]
    ) -> BinaryTypeVar:
        """A new binary read from the path ``fp`` (a text or an ``os.PathLike`` such as a
        ``pathlib.Path``) or the readable binary stream ``fp``.

        A file opened for a path is closed again; a stream is left open at its end.

        Raises:
            OSError: when the path cannot be opened.
            TypeError: when the stream yields something other than bytes.
            BinaryDeserializeException: see :meth:`_unpickle_bytes`.
        """
        if _is_path(fp):
            with open(fp, "rb") as f:
                b = f.read()
        else:
            b = fp.read()
        record = cls._unpickle_bytes(b)
        meta_data = record.get("meta_data") or {}
        binary = cls(
            body=None,
            body_compression=record["body_compression"],
            title=meta_data.get("title"),
            description=meta_data.get("description"),
            author=meta_data.get("author"),
            creation_date=meta_data.get("creation_date"),
        )
        binary.body = record["body"]  # stored compressed already
        return binary

    def get_body(self) -> bytes:
        """The uncompressed body.

        A compressed body is inflated in bounded steps and refused once it grows past
        :func:`max_body_size`.

        Raises:
            AssertionError: when the binary has no body.
            BinaryDeserializeException: when the body is not valid for its codec, is followed
                by other data, or inflates past the size cap.
        """
        body = self.body
        if not isinstance(body, bytes):
            raise AssertionError()
        compression = self.body_compression
        if compression in (CompressionType.GZIP, CompressionType.ZLIB, CompressionType.LZMA):
            return _inflated(body, compression)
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
        # Pickled once, each value that is not a plain container or scalar read back on its
        # own as it is written: no second pass over the whole body.
        try:
            body = checked_dumps(d)
        except UnreadableValue as error:
            raise pickle.PicklingError(
                "The variables dictionary cannot be stored in a model file: %s" % error
            ) from error.__cause__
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
            BinaryDeserializeException: when the binary has no body, the body cannot be
                decompressed or unpickled, names anything a model file may not hold, or is not
                a dictionary (the type error "Expected dict, got ..."); the error that made
                the read fail is its argument and its cause.
        """
        try:
            d = _safe_loads(self.get_body())
            return check_result(d, dict)
        except BinaryDeserializeException:
            raise
        except Exception as error:
            raise _refusal(error) from error


class DatasetBinary(Binary):
    """A binary that holds a dataset."""

    binary_type = BinaryType.DATASET
