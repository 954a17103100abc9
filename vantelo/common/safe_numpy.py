"""numpy values of a pickle stream rebuilt from checked parts, for the restricted reader of
:mod:`vantelo.common.safe_pickle`: dtypes from a type code, byte order, size and date unit,
scalars from a dtype and their bytes, arrays from a plain dtype, a shape and the bytes (object
arrays from a list of scalars). numpy's own unpickling never sees a stream's bytes (a crafted
dtype can make it read bytes as object pointers)."""

from __future__ import annotations

import datetime
import importlib
import math
import pickle
import re
from typing import Any, Optional, Tuple


class MalformedValue(pickle.UnpicklingError):
    """A pickle stream builds an admitted value from parts that do not make one."""


class NumpyName:
    """Stands in a stream being read for one of numpy's pickling names. Arrays, dtypes and
    scalars are rebuilt here from checked parts; numpy's own unpickling functions never see a
    model file's bytes (a crafted dtype can make them read bytes as object pointers)."""

    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return "<numpy %s>" % self.name


NP_DTYPE = NumpyName("dtype")
NP_NDARRAY = NumpyName("ndarray")
NP_RECONSTRUCT = NumpyName("_reconstruct")
NP_SCALAR = NumpyName("scalar")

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


def malformed(message: str, *values: Any) -> MalformedValue:
    return MalformedValue(message % values if values else message)


def _is_int(value: Any) -> bool:
    return type(value) is int


def _no_metadata(value: Any) -> bool:
    return value is None or (type(value) is dict and not value)


def _checked_dtype(dtype: Any, allow_object: bool) -> Any:
    """``dtype`` itself when it is a plain dtype (or the object dtype, if allowed)."""
    np = _numpy()
    if not isinstance(dtype, np.dtype):
        raise malformed("expected a numpy dtype, got %.100s", type(dtype).__name__)
    plain = dtype.kind in _PLAIN_KINDS and not dtype.hasobject
    if (
        dtype.fields is not None
        or dtype.subdtype is not None
        or not (plain or (allow_object and dtype.kind == "O"))
    ):
        raise malformed("the dtype %.100s is not allowed here", dtype)
    return dtype


def numpy_dtype(args: Any, state: Any) -> Any:
    """A dtype rebuilt from the arguments and the state that numpy pickles for it.

    Only the type code, byte order, item size and date unit are taken from the stream; the
    dtype is made afresh from them, so no flag or field of the stream reaches numpy.
    """
    np = _numpy()
    if type(args) is not tuple or len(args) != 3:
        raise malformed("a dtype is stored as a type code and two flags")
    code, align, copy = args
    if type(code) is not str or not _DTYPE_CODE.fullmatch(code):
        raise malformed(
            "the dtype %.50r is not allowed in a model file: only booleans, numbers, dates, "
            "durations, bytes, text and objects",
            code,
        )
    if type(align) not in (bool, int) or type(copy) not in (bool, int):
        raise malformed("the flags of a dtype are not booleans")
    if (
        type(state) is not tuple
        or len(state) not in (8, 9)
        or not (_is_int(state[0]) and state[0] == len(state) - 5)
    ):
        raise malformed("the state of a dtype has an unknown form")
    _, endian, subarray, names, fields, elsize, alignment, flags = state[:8]
    extra = state[8] if len(state) == 9 else None
    if type(endian) is not str or endian not in ("<", ">", "|", "="):
        raise malformed("unknown byte order %.20r", endian)
    if subarray is not None or names is not None or fields is not None:
        raise malformed("structured and sub-array dtypes are not allowed in a model file")
    if not (_is_int(elsize) and _is_int(alignment) and _is_int(flags)):
        raise malformed("the sizes of a dtype are not integers")
    order = endian if endian in ("<", ">") else ""
    kind = code[0]
    if kind in "Mm":
        if type(extra) is not tuple or len(extra) != 2 or not _no_metadata(extra[0]):
            raise malformed("a date dtype without its unit")
        unit_info = extra[1]
        if type(unit_info) is not tuple or len(unit_info) != 4:
            raise malformed("a date dtype without its unit")
        unit, num, den, events = unit_info
        if type(unit) is not bytes or unit.decode("ascii", "replace") not in _DATETIME_UNITS:
            raise malformed("unknown date unit %.20r", unit)
        if not (_is_int(num) and 1 <= num < 2**31 and (den, events) == (1, 1)):
            raise malformed("a date unit multiple out of range")
        text = unit.decode("ascii")
        spec = "" if text == "generic" else "[%d%s]" % (num, text)
        dtype = np.dtype("%s%s8%s" % (order, kind, spec))
    else:
        if not _no_metadata(extra):
            raise malformed("dtype metadata is not allowed in a model file")
        if kind == "S":
            if elsize < 1:
                raise malformed("a bytes dtype of size %d", elsize)
            dtype = np.dtype("S%d" % elsize)
        elif kind == "U":
            if elsize < 4 or elsize % 4:
                raise malformed("a text dtype of size %d", elsize)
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
        raise malformed("text with a character beyond U+10FFFF")


def numpy_scalar(args: Any) -> Any:
    """A numpy scalar from its dtype and its bytes."""
    np = _numpy()
    if type(args) is not tuple or len(args) != 2:
        raise malformed("a numpy scalar is stored as a dtype and its bytes")
    dtype, data = args
    dtype = _checked_dtype(dtype, allow_object=False)
    if type(data) is not bytes or len(data) != dtype.itemsize:
        raise malformed("a numpy scalar of dtype %s needs %d bytes", dtype, dtype.itemsize)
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


def numpy_array(args: Any, state: Any) -> Any:
    """An array rebuilt from the arguments and the state that numpy pickles for it: a plain
    dtype, a shape and the bytes, or the object dtype, a shape and a list of scalars."""
    np = _numpy()
    if type(args) is not tuple or len(args) != 3 or args[0] is not NP_NDARRAY:
        raise malformed("only plain numpy arrays may be stored in a model file")
    if type(args[1]) is not tuple or type(args[2]) is not bytes:
        raise malformed("an array is stored with a base shape and a type code")
    if type(state) is not tuple or len(state) not in (4, 5):
        raise malformed("the state of an array has an unknown form")
    if len(state) == 5:
        if not (_is_int(state[0]) and state[0] == 1):
            raise malformed("the state of an array has an unknown version")
        state = state[1:]
    shape, dtype, fortran, raw = state
    if (
        type(shape) is not tuple
        or len(shape) > _MAX_DIMS
        or not all(_is_int(n) and n >= 0 for n in shape)
    ):
        raise malformed("an array shape must be a tuple of at most %d sizes", _MAX_DIMS)
    if not (type(fortran) is bool or (_is_int(fortran) and fortran in (0, 1))):
        raise malformed("an array's memory order is not a boolean")
    dtype = _checked_dtype(dtype, allow_object=True)
    count = math.prod(shape)
    order = "F" if fortran else "C"
    if dtype.kind == "O":
        if type(raw) is not list or len(raw) != count:
            raise malformed("an object array of %d items is stored with another item count", count)
        allowed = _object_element_types()
        for item in raw:
            if not isinstance(item, allowed):
                raise malformed(
                    "an object array may hold only scalars, not %.100s", type(item).__name__
                )
        # The items are listed in row-major order whatever the array's memory order.
        flat = np.empty(count, dtype=object)
        for i, item in enumerate(raw):
            flat[i] = item
        return np.asarray(flat.reshape(shape), order=order)
    if type(raw) not in (bytes, bytearray) or len(raw) != count * dtype.itemsize:
        raise malformed(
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
