"""Pickle streams that are safe to read: the restricted reader of model files and the writer
that refuses what the reader would refuse.

:func:`safe_loads` is a pickle reader that rebuilds only plain Python containers and scalars,
``datetime`` values, numpy arrays, scalars and dtypes, pandas' scalar values (``Timestamp``,
``Timedelta``, ``NaT``, ``NA``, ``Interval``), the configuration records of
:mod:`vantelo.config` and the names admitted through :func:`admit_global` (the model file's
record types). numpy values are rebuilt here from checked parts (a plain dtype, a shape and the
bytes; object arrays from a list of scalars), never by numpy's own unpickling. What a stream
may build is bounded while it is read, so that a small (or well compressed) stream cannot make
the reader build more than it holds: at most :data:`MAX_VALUES` values (each opcode carried out
and each item an admitted call makes counts one, a container several), at most
:data:`MAX_ITEMS` items in one container, and no more bytes of arrays than the stream's own
length (a stream names the bytes of each array once; taking them again through the memo is how
a crafted one would multiply them).

:func:`checked_dumps` pickles as :func:`pickle.dumps` does, in one pass, and refuses a value
that :func:`safe_loads` would refuse, without reading the whole stream back: every value that
is not a plain container or scalar is read back on its own (numpy values once per dtype).
"""

from __future__ import annotations

import dataclasses
import datetime
import importlib
import io
import pickle
import sys
from typing import IO, Any, Callable, Dict, Hashable, List, Optional, Set, Tuple

from vantelo.common.safe_numpy import (
    NP_DTYPE,
    NP_NDARRAY,
    NP_RECONSTRUCT,
    NP_SCALAR,
    NumpyName,
    malformed,
    numpy_array,
    numpy_dtype,
    numpy_scalar,
)

__all__ = [
    "MAX_ITEMS",
    "MAX_VALUES",
    "UnreadableValue",
    "admit_global",
    "checked_dumps",
    "safe_loads",
]

#: The most values one stream may build: every opcode carried out (a value pushed, taken from
#: the memo, put in the memo or in a container) and every item that an admitted call makes from
#: its arguments counts one, a new container (which takes several slots of memory)
#: :data:`_CONTAINER_WEIGHT`. A model file of a table of some hundred columns builds tens of
#: thousands.
MAX_VALUES = 5_000_000
#: The most items one list, dict, set, tuple or object array of a stream may hold.
MAX_ITEMS = 1_000_000
_CONTAINER_WEIGHT = 8


class _RefusedGlobal(pickle.UnpicklingError):
    """A pickle stream names a class or function that a model file may not hold."""


class _TooLarge(pickle.UnpicklingError):
    """A pickle stream builds more than a stream of its size may (see :data:`MAX_VALUES`)."""


def _too_many_items(kind: str, size: int) -> _TooLarge:
    return _TooLarge(
        "a %s of more than %d items is not allowed in a model file (this one reaches %d)"
        % (kind, MAX_ITEMS, size)
    )


def _size(container: Any) -> int:
    try:
        return len(container)
    except TypeError:
        return 0


def _from(module: str, name: str) -> Callable[[], Any]:
    return lambda: getattr(importlib.import_module(module), name)


class _Pending:
    """A dtype or an array read up to its call: it is built when its state (the BUILD that the
    pickler writes right after) is read."""

    __slots__ = ("name", "args", "memo_keys", "done")

    def __init__(self, name: NumpyName, args: Tuple[Any, ...]) -> None:
        self.name = name
        self.args = args
        self.memo_keys: List[Any] = []
        self.done = False

    def build(self, state: Any) -> Any:
        if self.name is NP_DTYPE:
            return numpy_dtype(self.args, state)
        return numpy_array(self.args, state)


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
            raise malformed("a numpy %s is used before its state is read", value.name.name)
        return value


def _items_of(value: Any) -> Any:
    if type(value) not in (list, tuple, set, frozenset):
        raise malformed("a set is stored as a list of its items, not %.100s", type(value).__name__)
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
    raise malformed("a bytearray is stored as its bytes")


def _timestamp(*args: Any) -> Any:
    # A stored time zone is a fixed offset (datetime.timezone), never a name to look up.
    if len(args) >= 3 and args[2] is not None and type(args[2]) is not datetime.timezone:
        raise malformed("a time stamp's time zone must be a fixed offset")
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
    ("numpy", "ndarray"): lambda: NP_NDARRAY,
    ("numpy", "dtype"): lambda: NP_DTYPE,
    ("numpy._core.multiarray", "_reconstruct"): lambda: NP_RECONSTRUCT,
    ("numpy._core.multiarray", "scalar"): lambda: NP_SCALAR,
    ("numpy.core.multiarray", "_reconstruct"): lambda: NP_RECONSTRUCT,
    ("numpy.core.multiarray", "scalar"): lambda: NP_SCALAR,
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
        raise malformed("the arguments of a new object are not a tuple and a dict")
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

    def __init__(self, file: IO[bytes], size: int) -> None:
        super().__init__(file)
        self.memo = _Memo()
        self._pending: List[_Pending] = []
        # ids of what find_class handed out: the only objects that REDUCE may call
        self._callables: set = set()  # type: ignore[type-arg]
        # What the stream may still build: values (see MAX_VALUES), and bytes of arrays, no
        # more than the stream's ``size``.
        self._values_left = MAX_VALUES
        self._bytes_left = size

    def _spend_values(self, count: int) -> None:
        self._values_left -= count
        if self._values_left < 0:
            raise _TooLarge(
                "a model file may build at most %d values (containers, their items and "
                "scalars); this one builds more" % MAX_VALUES
            )

    def _spend_bytes(self, count: int) -> None:
        self._bytes_left -= count
        if self._bytes_left < 0:
            raise _TooLarge(
                "the arrays of a model file may hold no more bytes than the file's stream; "
                "this one reuses bytes to build more"
            )

    def _check_growth(self, container: Any, added: int, kind: str) -> None:
        """Refuse, before it is made, a container of more than MAX_ITEMS items."""
        size = _size(container) + added
        if size > MAX_ITEMS:
            raise _too_many_items(kind, size)

    # The items of a container opcode lie on the stack above the last mark; the container it
    # grows lies below that mark.
    def load_append(self) -> None:
        self._check_growth(self.stack[-2], 1, "list")
        super().load_append()

    def load_appends(self) -> None:
        self._check_growth(self.metastack[-1][-1], len(self.stack), "list")
        super().load_appends()

    def load_setitem(self) -> None:
        self._check_growth(self.stack[-3], 1, "dict")
        super().load_setitem()

    def load_setitems(self) -> None:
        self._check_growth(self.metastack[-1][-1], len(self.stack) // 2, "dict")
        super().load_setitems()

    def load_additems(self) -> None:
        self._check_growth(self.metastack[-1][-1], len(self.stack), "set")
        super().load_additems()

    def _check_marked(self, kind: str, per_item: int = 1) -> None:
        self._check_growth((), len(self.stack) // per_item, kind)

    def load_list(self) -> None:
        self._check_marked("list")
        super().load_list()

    def load_tuple(self) -> None:
        self._check_marked("tuple")
        super().load_tuple()

    def load_dict(self) -> None:
        self._check_marked("dict", per_item=2)
        super().load_dict()

    def load_frozenset(self) -> None:
        self._check_marked("frozenset")
        super().load_frozenset()

    for _name in (
        "append", "appends", "setitem", "setitems", "additems", "list", "tuple", "dict",
        "frozenset",
    ):  # fmt: skip
        dispatch[getattr(pickle, _name.upper())[0]] = locals()["load_" + _name]
    del _name

    def _charge_call(self, func: Any, args: Tuple[Any, ...]) -> None:
        """Count what an admitted call makes from its arguments before it is made: a set of
        a stored list's items, a bytearray of stored bytes (the memo can hand the same list
        or bytes to many calls)."""
        if func is _set or func is _frozenset:
            items = args[0] if args else ()
            self._check_growth(items, 0, "set")
            self._spend_values(_size(items))
        elif func is _bytearray and args and type(args[0]) in (bytes, str):
            self._spend_bytes(len(args[0]))

    def _charge_array(self, state: Any) -> None:
        """Count an array's items or bytes before it is built from ``state``."""
        raw = state[-1] if type(state) is tuple and state else None
        if type(raw) is list:
            self._check_growth(raw, 0, "object array")
            self._spend_values(len(raw))
        elif type(raw) in (bytes, bytearray):
            self._spend_bytes(len(raw))

    def find_class(self, module: str, name: str) -> Any:
        obj = _admitted(module, name)
        self._callables.add(id(obj))
        return obj

    def persistent_load(self, pid: Any) -> Any:
        raise _RefusedGlobal("persistent references are not allowed in a model file")

    def load(self) -> Any:
        value = super().load()
        if not all(pending.done for pending in self._pending):
            raise malformed("a numpy value is stored without its state")
        return value

    def load_reduce(self) -> None:
        stack = self.stack
        args = stack.pop()
        func = stack[-1]
        if type(args) is not tuple:
            raise malformed("the arguments of a call are not a tuple")
        if func is NP_DTYPE or func is NP_RECONSTRUCT:
            pending = _Pending(func, args)
            self._pending.append(pending)
            stack[-1] = pending
        elif func is NP_SCALAR:
            stack[-1] = numpy_scalar(args)
        elif id(func) in self._callables and callable(func) and type(func) is not NumpyName:
            self._charge_call(func, args)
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
            if inst.name is NP_RECONSTRUCT:
                self._charge_array(state)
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
                raise malformed("the state of a record is not a dict of its fields")
            inst.__dict__.update(state)
        else:
            raise _RefusedGlobal(
                "setting the state of a %.100s is not allowed in a model file" % type(inst).__name__
            )

    dispatch[pickle.BUILD[0]] = load_build

    def load_dup(self) -> None:
        if type(self.stack[-1]) is _Pending:
            raise malformed("a numpy value is copied before its state is read")
        self.append(self.stack[-1])

    dispatch[pickle.DUP[0]] = load_dup

    for _opcode in ("INST", "OBJ", "EXT1", "EXT2", "EXT4", "NEXT_BUFFER", "READONLY_BUFFER"):
        dispatch[getattr(pickle, _opcode)[0]] = _refused_opcode(_opcode)
    del _opcode


# Opcodes that make a container (a mark starts a new stack: a list too).
_CONTAINER_OPCODES = frozenset(
    getattr(pickle, name)[0]
    for name in (
        "MARK", "EMPTY_LIST", "EMPTY_DICT", "EMPTY_SET", "LIST", "DICT", "TUPLE", "TUPLE1",
        "TUPLE2", "TUPLE3", "FROZENSET",
    )
)  # fmt: skip


def _counted(load: Callable[[Any], None], weight: int) -> Callable[[Any], None]:
    """``load`` once the stream's count of values allows ``weight`` more."""

    def step(self: Any) -> None:
        self._values_left -= weight
        if self._values_left < 0:
            self._spend_values(0)  # raises
        load(self)

    return step


# Every opcode counts against the stream's values as it is carried out.
_SafeUnpickler.dispatch = {
    code: _counted(load, _CONTAINER_WEIGHT if code in _CONTAINER_OPCODES else 1)
    for code, load in _SafeUnpickler.dispatch.items()
}


def safe_loads(b: bytes) -> Any:
    """Unpickle ``b`` with :class:`_SafeUnpickler`.

    Raises:
        pickle.UnpicklingError: the stream names or builds anything a model file may not
            hold; any error of a stream that is damaged or no pickle.
    """
    return _SafeUnpickler(io.BytesIO(b), len(b)).load()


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
