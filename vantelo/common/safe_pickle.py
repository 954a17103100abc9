"""Pickle streams that are safe to read: the restricted reader of model files and the writer
that refuses what the reader would refuse.

:func:`safe_loads` is a pickle reader that rebuilds only plain Python containers and scalars,
``datetime`` values, numpy arrays, scalars and dtypes, pandas' scalar values (``Timestamp``,
``Timedelta``, ``NaT``, ``NA``, ``Interval``), the configuration records of
:mod:`vantelo.config` and the names admitted through :func:`admit_global` (the model file's
record types). numpy values are rebuilt here from checked parts (a plain dtype, a shape and the
bytes; object arrays from a list of scalars), never by numpy's own unpickling.

:func:`checked_dumps` pickles as :func:`pickle.dumps` does, in one pass, and refuses a value
that :func:`safe_loads` would refuse, without reading the whole stream back: every value that
is not a plain container or scalar is read back on its own (numpy values once per dtype).
"""

from __future__ import annotations

import dataclasses
import datetime
import importlib
import io
import math
import pickle
import re
import sys
from typing import IO, Any, Callable, Dict, Hashable, List, Optional, Set, Tuple

__all__ = ["UnreadableValue", "admit_global", "checked_dumps", "safe_loads"]


class _RefusedGlobal(pickle.UnpicklingError):
    """A pickle stream names a class or function that a model file may not hold."""


class _MalformedValue(pickle.UnpicklingError):
    """A pickle stream builds an admitted value from parts that do not make one."""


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
    # the enumerations of the model file's record join through admit_global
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


def safe_loads(b: bytes) -> Any:
    """Unpickle ``b`` with :class:`_SafeUnpickler`.

    Raises:
        pickle.UnpicklingError: the stream names or builds anything a model file may not
            hold; any error of a stream that is damaged or no pickle.
    """
    return _SafeUnpickler(io.BytesIO(b)).load()


def admit_global(module: str, name: str, resolve: Callable[[], Any]) -> None:
    """Admit the global ``module``/``name`` of a stream: ``resolve()`` gives what it stands
    for. The model file's own record types join the admitted names this way."""
    _ADMITTED_GLOBALS[(module, name)] = resolve


# ---------------------------------------------------------------------------- checked writing


class UnreadableValue(pickle.PicklingError):
    """A value pickles, but :func:`safe_loads` would refuse it; the reader's error is the
    cause."""


# numpy kinds whose values read back or not by their dtype alone (texts are checked one by
# one: a text may hold a code unit that the reader refuses; object arrays by their items).
_CHECKED_BY_DTYPE = frozenset("biufcmMS")


def _check_key(obj: Any) -> Optional[Hashable]:
    """The key under which one read-back of ``obj`` stands for every value of the same key (a
    numpy value of a plain dtype: its kind and dtype), or None when ``obj`` is read back on
    its own."""
    np = sys.modules.get("numpy")
    if np is None:
        return None
    if isinstance(obj, np.generic):
        if type(obj).__module__ != "numpy":
            return None  # a subclass pickles in its own way
        dtype = obj.dtype
        return ("scalar", dtype) if dtype.kind in _CHECKED_BY_DTYPE else None
    is_dtype = isinstance(obj, np.dtype)
    if is_dtype or type(obj) is np.ndarray:
        dtype = obj if is_dtype else obj.dtype
        if dtype.kind in _CHECKED_BY_DTYPE and dtype.fields is None and dtype.subdtype is None:
            return ("dtype" if is_dtype else "array", dtype)
    return None


class _CheckingPickler(pickle.Pickler):
    """The C pickler, asked back (:meth:`reducer_override`) for every value that is not a plain
    container or scalar (numpy values, dates, records, functions, classes, container
    subclasses...): such a value is pickled alone and read by :func:`safe_loads` before the
    stream goes on as :func:`pickle.dumps` writes it."""

    def __init__(self, file: IO[bytes], protocol: Optional[int]) -> None:
        super().__init__(file, protocol)
        self._protocol = protocol
        self._keys: Set[Hashable] = set()
        # Values read back, by id; kept here so that no id is used again by another value.
        self._read: Dict[int, Any] = {}

    def reducer_override(self, obj: Any) -> Any:
        key = _check_key(obj)
        if key is not None:
            if key in self._keys:
                return NotImplemented
        elif id(obj) in self._read:
            return NotImplemented
        try:
            data = pickle.dumps(obj, protocol=self._protocol)
        except Exception:
            return NotImplemented  # the pickler fails on it as it would anyway
        try:
            safe_loads(data)
        except Exception as error:
            raise UnreadableValue(str(error)) from error
        if key is not None:
            self._keys.add(key)
        else:
            self._read[id(obj)] = obj
        return NotImplemented


def checked_dumps(obj: Any, protocol: Optional[int] = None) -> bytes:
    """``pickle.dumps(obj, protocol)``, refused when :func:`safe_loads` could not read it.

    Raises:
        UnreadableValue: ``obj`` holds a value that a model file may not hold; the reader's
            error is the cause.
        pickle.PicklingError, AttributeError, TypeError, RecursionError: as ``pickle.dumps``
            raises them for what cannot be pickled.
    """
    stream = io.BytesIO()
    _CheckingPickler(stream, protocol).dump(obj)
    return stream.getvalue()
