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

Opening a file never runs code from it: both the record and the body are read by a restricted
unpickler that rebuilds only plain Python containers and scalars, ``datetime`` values, numpy
arrays, scalars and dtypes, pandas' scalar values (``Timestamp``, ``Timedelta``, ``NaT``, ``NA``,
``Interval``), the two enumerations of this module and the configuration records of
:mod:`vantelo.config`. numpy values are rebuilt here from checked parts (a plain dtype, a shape
and the bytes; object arrays from a list of scalars), never by numpy's own unpickling. A
compressed body is inflated in bounded steps up to :func:`max_body_size`. Every failure to read
a file raises :class:`BinaryDeserializeException` carrying the error that caused it, and
:meth:`ModelBinary.from_model_dict` refuses to write a dictionary that could not be read back.
"""

from __future__ import annotations

import dataclasses
import datetime
import gzip
import hashlib
import importlib
import io
import lzma
import math
import os
import pickle
import re
import zlib
from enum import Enum
from typing import IO, Any, Callable, Dict, List, Optional, Tuple, Type, TypeVar, Union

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


class _RefusedGlobal(pickle.UnpicklingError):
    """A pickle stream names a class or function that a model file may not hold."""


class _MalformedValue(pickle.UnpicklingError):
    """A pickle stream builds an admitted value from parts that do not make one."""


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


# ----------------------------------------------------------------------------- safe unpickling


def _from(module: str, name: str) -> Callable[[], Any]:
    return lambda: getattr(importlib.import_module(module), name)


class _NumpyName:
    """Stands in a stream being read for one of numpy's pickling names. Arrays, dtypes and
    scalars are rebuilt here from checked parts; numpy's own unpickling functions never see a
    model file's bytes (a crafted dtype can make them read bytes as object pointers)."""

    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return "<numpy %s>" % self.name


_NP_DTYPE = _NumpyName("dtype")
_NP_NDARRAY = _NumpyName("ndarray")
_NP_RECONSTRUCT = _NumpyName("_reconstruct")
_NP_SCALAR = _NumpyName("scalar")

# Type codes that numpy writes for the dtypes a model file may hold: booleans, integers,
# floats, complex numbers, dates, durations, fixed-width bytes and text, and the object dtype
# (whose arrays are rebuilt from a list of scalars). No structured or void dtypes.
_DTYPE_CODE = re.compile(r"b1|[iu][1248]|f(?:2|4|8|12|16)|c(?:8|16|24|32)|[Mm]8|O[48]|[SU]\d{1,10}")
_PLAIN_KINDS = frozenset("biufcmMSU")
_DATETIME_UNITS = frozenset(
    ["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "generic"]
)
_MAX_UNICODE = 0x10FFFF
_MAX_DIMS = 64


_NUMPY: Any = None
_OBJECT_ELEMENT_TYPES: Optional[Tuple[type, ...]] = None


def _numpy() -> Any:
    """numpy, imported on first use (this module loads without it)."""
    global _NUMPY
    if _NUMPY is None:
        _NUMPY = importlib.import_module("numpy")
    return _NUMPY


def _malformed(message: str, *values: Any) -> _MalformedValue:
    return _MalformedValue(message % values if values else message)


def _is_int(value: Any) -> bool:
    return type(value) is int


def _no_metadata(value: Any) -> bool:
    return value is None or (type(value) is dict and not value)


def _checked_dtype(dtype: Any, allow_object: bool) -> Any:
    """``dtype`` itself when it is a plain dtype (or the object dtype, if allowed)."""
    np = _numpy()
    if not isinstance(dtype, np.dtype):
        raise _malformed("expected a numpy dtype, got %.100s", type(dtype).__name__)
    plain = dtype.kind in _PLAIN_KINDS and not dtype.hasobject
    if (
        dtype.fields is not None
        or dtype.subdtype is not None
        or not (plain or (allow_object and dtype.kind == "O"))
    ):
        raise _malformed("the dtype %.100s is not allowed here", dtype)
    return dtype


def _numpy_dtype(args: Any, state: Any) -> Any:
    """A dtype rebuilt from the arguments and the state that numpy pickles for it.

    Only the type code, byte order, item size and date unit are taken from the stream; the
    dtype is made afresh from them, so no flag or field of the stream reaches numpy.
    """
    np = _numpy()
    if type(args) is not tuple or len(args) != 3:
        raise _malformed("a dtype is stored as a type code and two flags")
    code, align, copy = args
    if type(code) is not str or not _DTYPE_CODE.fullmatch(code):
        raise _malformed(
            "the dtype %.50r is not allowed in a model file: only booleans, numbers, dates, "
            "durations, bytes, text and objects",
            code,
        )
    if type(align) not in (bool, int) or type(copy) not in (bool, int):
        raise _malformed("the flags of a dtype are not booleans")
    if (
        type(state) is not tuple
        or len(state) not in (8, 9)
        or not (_is_int(state[0]) and state[0] == len(state) - 5)
    ):
        raise _malformed("the state of a dtype has an unknown form")
    _, endian, subarray, names, fields, elsize, alignment, flags = state[:8]
    extra = state[8] if len(state) == 9 else None
    if type(endian) is not str or endian not in ("<", ">", "|", "="):
        raise _malformed("unknown byte order %.20r", endian)
    if subarray is not None or names is not None or fields is not None:
        raise _malformed("structured and sub-array dtypes are not allowed in a model file")
    if not (_is_int(elsize) and _is_int(alignment) and _is_int(flags)):
        raise _malformed("the sizes of a dtype are not integers")
    order = endian if endian in ("<", ">") else ""
    kind = code[0]
    if kind in "Mm":
        if type(extra) is not tuple or len(extra) != 2 or not _no_metadata(extra[0]):
            raise _malformed("a date dtype without its unit")
        unit_info = extra[1]
        if type(unit_info) is not tuple or len(unit_info) != 4:
            raise _malformed("a date dtype without its unit")
        unit, num, den, events = unit_info
        if type(unit) is not bytes or unit.decode("ascii", "replace") not in _DATETIME_UNITS:
            raise _malformed("unknown date unit %.20r", unit)
        if not (_is_int(num) and 1 <= num < 2**31 and (den, events) == (1, 1)):
            raise _malformed("a date unit multiple out of range")
        text = unit.decode("ascii")
        spec = "" if text == "generic" else "[%d%s]" % (num, text)
        dtype = np.dtype("%s%s8%s" % (order, kind, spec))
    else:
        if not _no_metadata(extra):
            raise _malformed("dtype metadata is not allowed in a model file")
        if kind == "S":
            if elsize < 1:
                raise _malformed("a bytes dtype of size %d", elsize)
            dtype = np.dtype("S%d" % elsize)
        elif kind == "U":
            if elsize < 4 or elsize % 4:
                raise _malformed("a text dtype of size %d", elsize)
            dtype = np.dtype("%sU%d" % (order, elsize // 4))
        elif kind == "O":
            dtype = np.dtype(object)
        else:
            dtype = np.dtype(order + code)
    return _checked_dtype(dtype, allow_object=True)


def _check_text_units(raw: Any, dtype: Any) -> None:
    """Refuse text data holding a code unit beyond U+10FFFF (numpy would make broken str)."""
    if dtype.kind != "U" or not len(raw):
        return
    np = _numpy()
    order = dtype.byteorder if dtype.byteorder in ("<", ">") else "="
    units = np.frombuffer(raw, dtype=np.dtype(np.uint32).newbyteorder(order))
    if int(units.max()) > _MAX_UNICODE:
        raise _malformed("text with a character beyond U+10FFFF")


def _numpy_scalar(args: Any) -> Any:
    """A numpy scalar from its dtype and its bytes."""
    np = _numpy()
    if type(args) is not tuple or len(args) != 2:
        raise _malformed("a numpy scalar is stored as a dtype and its bytes")
    dtype, data = args
    dtype = _checked_dtype(dtype, allow_object=False)
    if type(data) is not bytes or len(data) != dtype.itemsize:
        raise _malformed("a numpy scalar of dtype %s needs %d bytes", dtype, dtype.itemsize)
    _check_text_units(data, dtype)
    return np.frombuffer(data, dtype=dtype, count=1)[0]


def _object_element_types() -> Tuple[type, ...]:
    """The scalar types an object array of a model file may hold."""
    global _OBJECT_ELEMENT_TYPES
    if _OBJECT_ELEMENT_TYPES is None:
        np = _numpy()
        pd = importlib.import_module("pandas")
        _OBJECT_ELEMENT_TYPES = (
            type(None),
            bool,
            int,
            float,
            complex,
            str,
            bytes,
            np.generic,
            datetime.date,
            datetime.time,
            datetime.timedelta,
            type(pd.NaT),
            type(pd.NA),
            pd.Interval,
        )
    return _OBJECT_ELEMENT_TYPES


def _numpy_array(args: Any, state: Any) -> Any:
    """An array rebuilt from the arguments and the state that numpy pickles for it: a plain
    dtype, a shape and the bytes, or the object dtype, a shape and a list of scalars."""
    np = _numpy()
    if type(args) is not tuple or len(args) != 3 or args[0] is not _NP_NDARRAY:
        raise _malformed("only plain numpy arrays may be stored in a model file")
    if type(args[1]) is not tuple or type(args[2]) is not bytes:
        raise _malformed("an array is stored with a base shape and a type code")
    if type(state) is not tuple or len(state) not in (4, 5):
        raise _malformed("the state of an array has an unknown form")
    if len(state) == 5:
        if not (_is_int(state[0]) and state[0] == 1):
            raise _malformed("the state of an array has an unknown version")
        state = state[1:]
    shape, dtype, fortran, raw = state
    if (
        type(shape) is not tuple
        or len(shape) > _MAX_DIMS
        or not all(_is_int(n) and n >= 0 for n in shape)
    ):
        raise _malformed("an array shape must be a tuple of at most %d sizes", _MAX_DIMS)
    if not (type(fortran) is bool or (_is_int(fortran) and fortran in (0, 1))):
        raise _malformed("an array's memory order is not a boolean")
    dtype = _checked_dtype(dtype, allow_object=True)
    count = math.prod(shape)
    order = "F" if fortran else "C"
    if dtype.kind == "O":
        if type(raw) is not list or len(raw) != count:
            raise _malformed("an object array of %d items is stored with another item count", count)
        allowed = _object_element_types()
        for item in raw:
            if not isinstance(item, allowed):
                raise _malformed(
                    "an object array may hold only scalars, not %.100s", type(item).__name__
                )
        # The items are listed in row-major order whatever the array's memory order.
        flat = np.empty(count, dtype=object)
        for i, item in enumerate(raw):
            flat[i] = item
        return np.asarray(flat.reshape(shape), order=order)
    if type(raw) not in (bytes, bytearray) or len(raw) != count * dtype.itemsize:
        raise _malformed(
            "an array of shape %.100s and dtype %s needs %d bytes",
            shape,
            dtype,
            count * dtype.itemsize,
        )
    if not count:
        return np.empty(shape, dtype=dtype.newbyteorder("="), order=order)
    _check_text_units(raw, dtype)
    flat = np.frombuffer(raw, dtype=dtype, count=count).reshape(shape, order=order)
    # As numpy's own unpickling does, the array comes back in the machine's byte order.
    return flat.astype(dtype.newbyteorder("="), order="K")


class _Pending:
    """A dtype or an array read up to its call: it is built when its state (the BUILD that the
    pickler writes right after) is read."""

    __slots__ = ("name", "args", "memo_keys", "done")

    def __init__(self, name: _NumpyName, args: Tuple[Any, ...]) -> None:
        self.name = name
        self.args = args
        self.memo_keys: List[Any] = []
        self.done = False

    def build(self, state: Any) -> Any:
        if self.name is _NP_DTYPE:
            return _numpy_dtype(self.args, state)
        return _numpy_array(self.args, state)


class _Memo(dict):  # type: ignore[type-arg]
    """The unpickler's memo: remembers where a pending value is kept, and refuses to hand one
    out before it is built."""

    def __setitem__(self, key: Any, value: Any) -> None:
        if type(value) is _Pending:
            value.memo_keys.append(key)
        dict.__setitem__(self, key, value)

    def __getitem__(self, key: Any) -> Any:
        value = dict.__getitem__(self, key)
        if type(value) is _Pending:
            raise _malformed("a numpy %s is used before its state is read", value.name.name)
        return value


def _items_of(value: Any) -> Any:
    if type(value) not in (list, tuple, set, frozenset):
        raise _malformed("a set is stored as a list of its items, not %.100s", type(value).__name__)
    return value


def _set(items: Any = ()) -> set:  # type: ignore[type-arg]
    return set(_items_of(items))


def _frozenset(items: Any = ()) -> frozenset:  # type: ignore[type-arg]
    return frozenset(_items_of(items))


def _bytearray(*args: Any) -> bytearray:
    if not args:
        return bytearray()
    if len(args) == 1 and type(args[0]) is bytes:
        return bytearray(args[0])
    if len(args) == 2 and type(args[0]) is str and args[1] in ("latin-1", "latin1"):  # protocol 2
        return bytearray(args[0], "latin-1")
    raise _malformed("a bytearray is stored as its bytes")


def _timestamp(*args: Any) -> Any:
    # A stored time zone is a fixed offset (datetime.timezone), never a name to look up.
    if len(args) >= 3 and args[2] is not None and type(args[2]) is not datetime.timezone:
        raise _malformed("a time stamp's time zone must be a fixed offset")
    unpickle = importlib.import_module("pandas._libs.tslibs.timestamps")._unpickle_timestamp
    return unpickle(*args)


# (module, name) as written in a pickle stream -> how to get the object it stands for. Each
# entry is what one admitted value type needs to rebuild itself, nothing more; where the call
# could be made with harmful arguments, the entry is a function here that checks them first.
_ADMITTED_GLOBALS: Dict[Tuple[str, str], Callable[[], Any]] = {
    # builtin containers and scalars without an opcode of their own
    ("builtins", "set"): lambda: _set,
    ("builtins", "frozenset"): lambda: _frozenset,
    ("builtins", "bytearray"): lambda: _bytearray,
    ("builtins", "complex"): lambda: complex,
    ("builtins", "slice"): lambda: slice,
    ("builtins", "range"): lambda: range,
    # datetime values
    **{
        ("datetime", n): _from("datetime", n)
        for n in ("date", "time", "datetime", "timedelta", "timezone")
    },
    # numpy arrays, scalars and dtypes (under both the numpy 2 and the numpy 1 module path)
    ("numpy", "ndarray"): lambda: _NP_NDARRAY,
    ("numpy", "dtype"): lambda: _NP_DTYPE,
    ("numpy._core.multiarray", "_reconstruct"): lambda: _NP_RECONSTRUCT,
    ("numpy._core.multiarray", "scalar"): lambda: _NP_SCALAR,
    ("numpy.core.multiarray", "_reconstruct"): lambda: _NP_RECONSTRUCT,
    ("numpy.core.multiarray", "scalar"): lambda: _NP_SCALAR,
    # pandas scalar values
    ("pandas._libs.tslibs.timestamps", "_unpickle_timestamp"): lambda: _timestamp,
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


def _is_record(cls: Any) -> bool:
    """Whether ``cls`` is one of the dataclass records of :data:`_RECORD_MODULE`."""
    if not isinstance(cls, type) or cls.__module__ != _RECORD_MODULE:
        return False
    records = importlib.import_module(_RECORD_MODULE)
    return vars(records).get(cls.__name__) is cls and dataclasses.is_dataclass(cls)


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
        obj = vars(importlib.import_module(_RECORD_MODULE)).get(name)
        if _is_record(obj):
            return obj
    raise _RefusedGlobal("'%s.%s' is not allowed in a model file" % (module, name))


def _new_object(cls: Any, args: Any, kwargs: Any) -> Any:
    """What the NEWOBJ opcodes make: complex numbers and records, nothing else."""
    if type(args) is not tuple or type(kwargs) is not dict:
        raise _malformed("the arguments of a new object are not a tuple and a dict")
    if cls is complex and not kwargs and all(type(a) in (int, float) for a in args):
        return complex(*args)
    if _is_record(cls) and not args and not kwargs:
        return cls.__new__(cls)
    raise _RefusedGlobal(
        "making a new %.100s is not allowed in a model file" % getattr(cls, "__name__", cls)
    )


def _refused_opcode(name: str) -> Callable[[Any], None]:
    def load(self: Any) -> None:
        raise _RefusedGlobal("the pickle opcode %s is not allowed in a model file" % name)

    return load


class _SafeUnpickler(pickle._Unpickler):  # type: ignore[name-defined,misc]
    """An unpickler that resolves only the globals a model file may name, calls only what
    they stand for, and rebuilds numpy values from checked parts.

    It is the pure-Python unpickler with some opcodes replaced: REDUCE calls only admitted
    callables, NEWOBJ makes only complex numbers and records, BUILD sets the state only of a
    pending numpy value or a record; class instantiation of old protocols, extension codes and
    out-of-band buffers are refused.
    """

    dispatch = dict(pickle._Unpickler.dispatch)  # type: ignore[attr-defined]

    def __init__(self, file: IO[bytes]) -> None:
        super().__init__(file)
        self.memo = _Memo()
        self._pending: List[_Pending] = []
        # ids of what find_class handed out: the only objects that REDUCE may call
        self._callables: set = set()  # type: ignore[type-arg]

    def find_class(self, module: str, name: str) -> Any:
        obj = _admitted(module, name)
        self._callables.add(id(obj))
        return obj

    def persistent_load(self, pid: Any) -> Any:
        raise _RefusedGlobal("persistent references are not allowed in a model file")

    def load(self) -> Any:
        value = super().load()
        if not all(pending.done for pending in self._pending):
            raise _malformed("a numpy value is stored without its state")
        return value

    def load_reduce(self) -> None:
        stack = self.stack
        args = stack.pop()
        func = stack[-1]
        if type(args) is not tuple:
            raise _malformed("the arguments of a call are not a tuple")
        if func is _NP_DTYPE or func is _NP_RECONSTRUCT:
            pending = _Pending(func, args)
            self._pending.append(pending)
            stack[-1] = pending
        elif func is _NP_SCALAR:
            stack[-1] = _numpy_scalar(args)
        elif id(func) in self._callables and callable(func) and type(func) is not _NumpyName:
            stack[-1] = func(*args)
        else:
            raise _RefusedGlobal(
                "calling a %.100s is not allowed in a model file" % type(func).__name__
            )

    dispatch[pickle.REDUCE[0]] = load_reduce

    def load_newobj(self) -> None:
        args = self.stack.pop()
        cls = self.stack.pop()
        self.append(_new_object(cls, args, {}))

    dispatch[pickle.NEWOBJ[0]] = load_newobj

    def load_newobj_ex(self) -> None:
        kwargs = self.stack.pop()
        args = self.stack.pop()
        cls = self.stack.pop()
        self.append(_new_object(cls, args, kwargs))

    dispatch[pickle.NEWOBJ_EX[0]] = load_newobj_ex

    def load_build(self) -> None:
        stack = self.stack
        state = stack.pop()
        inst = stack[-1]
        if type(inst) is _Pending:
            value = inst.build(state)
            inst.done = True
            stack[-1] = value
            for key in inst.memo_keys:
                if dict.get(self.memo, key) is inst:
                    dict.__setitem__(self.memo, key, value)
        elif _is_record(type(inst)):
            if type(state) is not dict or not all(
                type(k) is str and not k.startswith("__") for k in state
            ):
                raise _malformed("the state of a record is not a dict of its fields")
            inst.__dict__.update(state)
        else:
            raise _RefusedGlobal(
                "setting the state of a %.100s is not allowed in a model file" % type(inst).__name__
            )

    dispatch[pickle.BUILD[0]] = load_build

    def load_dup(self) -> None:
        if type(self.stack[-1]) is _Pending:
            raise _malformed("a numpy value is copied before its state is read")
        self.append(self.stack[-1])

    dispatch[pickle.DUP[0]] = load_dup

    for _opcode in ("INST", "OBJ", "EXT1", "EXT2", "EXT4", "NEXT_BUFFER", "READONLY_BUFFER"):
        dispatch[getattr(pickle, _opcode)[0]] = _refused_opcode(_opcode)
    del _opcode


def _safe_loads(b: bytes) -> Any:
    """Unpickle ``b`` with :class:`_SafeUnpickler`."""
    return _SafeUnpickler(io.BytesIO(b)).load()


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

    def serialize(self, fp: IO[bytes]) -> None:
        """Write the binary to the writable binary stream ``fp`` with one ``write`` call; the
        stream is not flushed, closed or repositioned.

        Raises:
            BinarySerializeException: when the record cannot be pickled, or its compression is
                no :class:`CompressionType` (the file could not be read back); nothing is
                written.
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
    def from_file_or_path(cls: Type[BinaryTypeVar], fp: Union[str, IO[bytes]]) -> BinaryTypeVar:
        """A new binary read from the path ``fp`` (a text) or the readable binary stream ``fp``.

        A file opened for a path is closed again; a stream is left open at its end.

        Raises:
            OSError: when the path cannot be opened.
            TypeError: when the stream yields something other than bytes.
            BinaryDeserializeException: see :meth:`_unpickle_bytes`.
        """
        if isinstance(fp, str):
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
