"""The model-file reader under crafted and damaged input.

Every case is read in a child interpreter, so that a reader that crashes the interpreter (a
crafted dtype can make numpy read file bytes as object pointers) fails the test instead of
ending the test run. The child reads each case, touches what it got (its text form, every
array's items), and reports one line per case: "ok" for a variables dictionary,
"refused" for a BinaryDeserializeException, or the type and text of any other error.
"""

import datetime
import gzip
import io
import lzma
import pickle
import random
import subprocess
import sys
import zlib

import numpy as np
import pandas as pd
import pytest
from numpy._core import multiarray

from vantelo.common.sollack import BinaryType, CompressionType, ModelBinary
from vantelo.config import ModelBuilderConfig

CHILD = r"""
import io, os, sys
import numpy as np
from vantelo.common.sollack import BinaryDeserializeException, CompressionType, ModelBinary

def touch(value, seen):
    if id(value) in seen:
        return
    seen.add(id(value))
    if isinstance(value, np.ndarray):
        value.tolist()
        value.copy()
    elif isinstance(value, dict):
        for k, v in value.items():
            touch(k, seen)
            touch(v, seen)
    elif isinstance(value, (list, tuple, set, frozenset)):
        for v in value:
            touch(v, seen)

def read(kind, data):
    if kind == "file":
        return ModelBinary.from_file_or_path(io.BytesIO(data)).get_model_dict()
    binary = ModelBinary(body_compression=CompressionType[kind.upper()])
    binary.body = data
    return binary.get_model_dict()

folder = sys.argv[1]
for entry in sorted(os.listdir(folder)):
    index, kind = entry.split(".")
    with open(os.path.join(folder, entry), "rb") as f:
        data = f.read()
    try:
        d = read(kind, data)
        repr(d)
        touch(d, set())
        outcome = "ok"
    except BinaryDeserializeException:
        outcome = "refused"
    except BaseException as error:
        outcome = "%s: %.200s" % (type(error).__name__, str(error).replace("\n", " "))
    print(index, outcome, flush=True)
"""


def run_in_child(folder, cases):
    """Read ``cases`` (name, kind, bytes) in a child interpreter.

    ``kind`` is "file" for a whole model file, or a compression name ("none", "zlib", ...) for
    a stored body. Returns the child's exit code, its stderr and name -> outcome of each case
    it got to.
    """
    folder.mkdir()
    for i, (_, kind, data) in enumerate(cases):
        (folder / ("%05d.%s" % (i, kind))).write_bytes(data)
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", CHILD, str(folder)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    outcomes = {}
    for line in proc.stdout.splitlines():
        index, outcome = line.split(" ", 1)
        outcomes[cases[int(index)][0]] = outcome
    return proc.returncode, proc.stderr, outcomes


def describe_run(returncode, stderr, outcomes, cases):
    missing = [name for name, _, _ in cases if name not in outcomes]
    return "exit code %s; first case not finished: %s; stderr tail: %s" % (
        returncode,
        missing[0] if missing else None,
        stderr[-2000:],
    )


def outcomes_of_a_sound_run(tmp_path, cases):
    """The outcomes of ``cases``, checked to have each read to its end as "ok" or "refused"
    in a child that did not crash."""
    returncode, stderr, outcomes = run_in_child(tmp_path / "cases", cases)
    assert returncode == 0, describe_run(returncode, stderr, outcomes, cases)
    assert len(outcomes) == len(cases)
    wrong = {
        name: outcome for name, outcome in outcomes.items() if outcome not in ("ok", "refused")
    }
    assert wrong == {}
    return outcomes


class Reduce:
    """Pickles as ``func(*args)``, then ``state`` set by BUILD, as numpy's values do."""

    def __init__(self, func, args, state=None):
        self.reduced = (func, args) if state is None else (func, args, state)

    def __reduce__(self):
        return self.reduced


def dtype_of(code, state):
    return Reduce(np.dtype, (code, False, True), state)


def plain_state(endian="<", elsize=-1, flags=0):
    return (3, endian, None, None, None, elsize, -1, flags)


def array_of(dtype, shape, raw, fortran=False, args=None):
    args = args or (np.ndarray, (0,), b"b")
    return Reduce(multiarray._reconstruct, args, (1, shape, dtype, fortran, raw))


OBJECT = np.dtype("O")
HIDDEN_OBJECT = dtype_of("V8", (3, "|", None, ("a",), {"a": (OBJECT, 0)}, 8, 1, 0))
OBJECT_WITHOUT_FLAGS = dtype_of("O8", (3, "|", None, None, None, -1, -1, 0))
POINTER = b"\x41" * 8


def self_referencing_array():
    array = Reduce(None, None)
    array.reduced = (
        multiarray._reconstruct,
        (np.ndarray, (0,), b"b"),
        (1, (1,), OBJECT, False, [array]),
    )
    return array


def inner(obj):
    """The opcodes of ``obj``'s protocol 4 pickle, without the protocol, frame and stop."""
    data = pickle.dumps(obj, protocol=4)
    start = 11 if data[2] == 0x95 else 2
    return data[start:-1]


def text(s):
    raw = s.encode()
    return b"\x8c" + bytes([len(raw)]) + raw


def stack_global(module, name):
    return text(module) + text(name) + b"\x93"


def body_of(value):
    return pickle.dumps({"name": "synthesizer", "value": value}, protocol=4)


def file_with_body_type(value):
    return pickle.dumps(
        {
            "meta_data": {},
            "body_type": value,
            "body_compression": CompressionType.NONE,
            "body": b"",
        },
        protocol=4,
    )


def duplicated_pending_array():
    """An array whose REDUCE result is copied (DUP) before its state is read."""
    reconstruct = stack_global("numpy._core.multiarray", "_reconstruct")
    ndarray = stack_global("numpy", "ndarray")
    state = inner((1, (1,), np.dtype("f8"), False, bytes(8)))
    return (
        b"\x80\x04}"
        + text("value")
        + b"]"
        + reconstruct
        + ndarray
        + b"K\x00\x85C\x01b\x87R2"
        + state
        + b"baas."
    )


def array_state_set_twice():
    reconstruct = stack_global("numpy._core.multiarray", "_reconstruct")
    ndarray = stack_global("numpy", "ndarray")
    state = inner((1, (1,), np.dtype("f8"), False, bytes(8)))
    bad = inner((1, (1,), np.dtype("O"), False, POINTER))
    return (
        b"\x80\x04}"
        + text("value")
        + reconstruct
        + ndarray
        + b"K\x00\x85C\x01b\x87R"
        + state
        + b"b"
        + bad
        + b"bs."
    )


CRAFTED = [
    ("structured dtype hiding an object field, in an array", "none",
     body_of(array_of(HIDDEN_OBJECT, (1,), POINTER))),
    ("structured dtype hiding an object field, in a scalar", "none",
     body_of(Reduce(multiarray.scalar, (HIDDEN_OBJECT, POINTER)))),
    ("structured dtype hiding an object field, as the record's body type", "file",
     file_with_body_type(array_of(HIDDEN_OBJECT, (1,), POINTER))),
    ("structured dtype hiding an object field, as a dtype value", "none",
     body_of(HIDDEN_OBJECT)),
    ("object dtype whose flags deny its objects, in an array", "none",
     body_of(array_of(OBJECT_WITHOUT_FLAGS, (1,), POINTER))),
    ("object dtype whose flags deny its objects, as the record's body type", "file",
     file_with_body_type(array_of(OBJECT_WITHOUT_FLAGS, (1,), POINTER))),
    ("structured dtype with its object flags", "none",
     body_of(array_of(dtype_of("V8", (3, "|", None, ("a",), {"a": (OBJECT, 0)}, 8, 1, 63)),
                      (1,), POINTER))),
    ("structured dtype of plain fields", "none",
     body_of(array_of(dtype_of("V8", (3, "|", None, ("a",), {"a": (np.dtype("f8"), 0)}, 8, 1, 0)),
                      (1,), bytes(8)))),
    ("void dtype", "none", body_of(array_of(dtype_of("V8", (3, "|", None, None, None, 8, 1, 0)),
                                            (1,), bytes(8)))),
    ("sub-array dtype", "none",
     body_of(dtype_of("V16", (3, "|", (np.dtype("f8"), (2,)), None, None, 16, 8, 0)))),
    ("sub-array dtype of objects", "none",
     body_of(array_of(dtype_of("V8", (3, "|", (OBJECT, (1,)), None, None, 8, 8, 0)),
                      (1,), POINTER))),
    ("dtype metadata", "none", body_of(dtype_of("f8", (4, "<", None, None, None, -1, -1, 0,
                                                       {"k": 1})))),
    ("unknown type code", "none", body_of(dtype_of("T", plain_state()))),
    ("type code with a size of its own", "none", body_of(dtype_of("f3", plain_state()))),
    ("unknown byte order", "none", body_of(dtype_of("f8", plain_state(endian="x")))),
    ("date dtype of an unknown unit", "none",
     body_of(dtype_of("M8", (4, "<", None, None, None, -1, -1, 0, (None, (b"xs", 1, 1, 1)))))),
    ("date dtype without its unit", "none", body_of(dtype_of("M8", plain_state()))),
    ("date unit multiple out of range", "none",
     body_of(dtype_of("m8", (4, "<", None, None, None, -1, -1, 0, (None, (b"s", 2**40, 1, 1)))))),
    ("text dtype of size zero", "none", body_of(dtype_of("U0", plain_state(elsize=0)))),
    ("text dtype of a size that is no multiple of four", "none",
     body_of(dtype_of("U1", plain_state(elsize=6)))),
    ("object array from bytes", "none", body_of(array_of(OBJECT, (1,), POINTER))),
    ("object array holding a list", "none", body_of(array_of(OBJECT, (1,), [[1, 2]]))),
    ("object array holding a dict", "none", body_of(array_of(OBJECT, (1,), [{"a": 1}]))),
    ("object array with too few items", "none", body_of(array_of(OBJECT, (3,), [1]))),
    ("array of a huge shape", "none", body_of(array_of(np.dtype("f8"), (2**40,), bytes(8)))),
    ("array whose sizes multiply past memory", "none",
     body_of(array_of(np.dtype("f8"), (2**40, 2**40, 0, 2**40), b""))),
    ("array of a negative size", "none", body_of(array_of(np.dtype("f8"), (-1,), bytes(8)))),
    ("array of 65 dimensions", "none", body_of(array_of(np.dtype("f8"), (1,) * 65, bytes(8)))),
    ("array shape that is no tuple", "none", body_of(array_of(np.dtype("f8"), [1], bytes(8)))),
    ("array with too few bytes", "none", body_of(array_of(np.dtype("f8"), (2,), bytes(8)))),
    ("array with too many bytes", "none", body_of(array_of(np.dtype("f8"), (1,), bytes(16)))),
    ("array whose memory order is text", "none",
     body_of(array_of(np.dtype("f8"), (1,), bytes(8), fortran="F"))),
    ("array of another class", "none",
     body_of(array_of(np.dtype("f8"), (1,), bytes(8), args=(datetime.date, (0,), b"b")))),
    ("array with a dtype that is no dtype", "none", body_of(array_of("f8", (1,), bytes(8)))),
    ("array of an unknown state version", "none",
     body_of(Reduce(multiarray._reconstruct, (np.ndarray, (0,), b"b"),
                    (7, (1,), np.dtype("f8"), False, bytes(8))))),
    ("array without its state", "none",
     body_of(Reduce(multiarray._reconstruct, (np.ndarray, (0,), b"b")))),
    ("dtype without its state", "none", body_of(Reduce(np.dtype, ("f8", False, True)))),
    ("array used before its state is read", "none", body_of(self_referencing_array())),
    ("array copied before its state is read", "none", duplicated_pending_array()),
    ("array state set twice", "none", array_state_set_twice()),
    ("text beyond U+10FFFF, in an array", "none",
     body_of(array_of(np.dtype("<U2"), (1,), b"\xff\xff\xff\xff" * 2))),
    ("text beyond U+10FFFF, in a scalar", "none",
     body_of(Reduce(multiarray.scalar, (np.dtype("<U1"), b"\x00\x00\x11\x00")))),
    ("scalar with too few bytes", "none", body_of(Reduce(multiarray.scalar, (np.dtype("f8"), b"1")))),
    ("scalar of the object dtype", "none", body_of(Reduce(multiarray.scalar, (OBJECT, POINTER)))),
    ("scalar of a plain structured dtype", "none",
     body_of(Reduce(multiarray.scalar, (dtype_of("V8", (3, "|", None, ("a",),
                                                         {"a": (np.dtype("f8"), 0)}, 8, 1, 0)),
                                        bytes(8))))),
    ("numpy 1 path to a hidden object field", "none",
     body_of(array_of(HIDDEN_OBJECT, (1,), POINTER)).replace(
         b"numpy._core.multiarray", b"numpy.core.multiarray")),
]  # fmt: skip


@pytest.fixture(scope="module")
def crafted_outcomes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("crafted") / "cases"
    returncode, stderr, outcomes = run_in_child(folder, CRAFTED)
    return returncode, stderr, outcomes


@pytest.mark.parametrize("name", [name for name, _, _ in CRAFTED])
def test_crafted_numpy_values_are_refused(crafted_outcomes, name):
    returncode, stderr, outcomes = crafted_outcomes
    assert name in outcomes, "the reader did not get through: " + describe_run(
        returncode, stderr, outcomes, CRAFTED
    )
    assert outcomes[name] == "refused"


def test_valid_values_read_in_the_child(tmp_path):
    # The harness itself: a sound file reads as "ok", so "refused" above means something.
    variables = {"a": np.arange(3.0), "o": np.array(["a", None], dtype=object), "d": OBJECT}
    binary = ModelBinary.from_model_dict(variables)
    stream = io.BytesIO()
    binary.serialize(stream)
    cases = [("file", "file", stream.getvalue()), ("body", "none", binary.body)]
    returncode, stderr, outcomes = run_in_child(tmp_path / "cases", cases)
    assert returncode == 0, stderr
    assert outcomes == {"file": "ok", "body": "ok"}


# -- random mutations of sound model files -----------------------------------------------------


def seed_variables():
    """A variables dictionary with the kinds of values that models store."""
    rng = np.random.default_rng(0)
    return {
        "name": "synthesizer",
        "global_step": np.int64(7),
        "config": {"capacity": 8, "rate": 1e-3, "flags": (True, False), "none": None},
        "weights": [rng.normal(size=(3, 4)).astype(np.float32), np.asfortranarray(np.eye(3))],
        "codes": np.array(["ab", "c"], dtype="<U2"),
        "raw": np.array([b"x", b"yz"]),
        "days": np.array(["2020-01-01", "NaT"], dtype="datetime64[D]"),
        "waits": np.array([1, 2], dtype="timedelta64[s]"),
        "objects": np.array(["a", None, 3, 2.5], dtype=object),
        "dtype": np.dtype(">i4"),
        "scalars": [np.float64(0.5), np.bool_(True), np.str_("x"), np.datetime64("2021-01-01")],
        "pandas": [pd.Timestamp("2020-01-02 03:04:05"), pd.Timedelta("1h"), pd.NaT, pd.NA,
                   pd.Interval(0.0, 1.0, closed="left")],
        "dates": [datetime.date(2020, 1, 1), datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)],
        "sets": [{1, 2}, frozenset({"a"}), bytearray(b"ab"), 1 + 2j],
        "record": ModelBuilderConfig(bin_affine=True),
    }  # fmt: skip


def seed_cases():
    """(name, kind, bytes): whole files with and without checksum, and stored bodies."""
    variables = seed_variables()
    body = pickle.dumps(variables)
    cases = []
    for compression in CompressionType:
        binary = ModelBinary.from_model_dict(variables, body_compression=compression, title="t")
        stream = io.BytesIO()
        binary.serialize(stream)
        cases.append(("file %s" % compression.name, "file", stream.getvalue()))
        cases.append(("body %s" % compression.name, compression.value, binary.body))
    legacy = {
        "meta_data": {"title": "t", "description": None, "author": "a", "creation_date": None},
        "body_type": BinaryType.MODEL,
        "body_compression": CompressionType.NONE,
        "body": body,
    }
    cases.append(("file without checksum", "file", pickle.dumps(legacy, protocol=4)))
    return cases


INTERESTING_BYTES = [0x00, 0xFF, 0x7F, 0x80, 0x01] + list(b"Rb\x81\x93h\x94(tse2a.N")
INTERESTING_WORDS = [0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 2**62, 2**63 - 1]


def mutated(data, rng):
    """``data`` with one to three random changes."""
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        if not data:
            break
        at = rng.randrange(len(data))
        choice = rng.randrange(7)
        if choice == 0:
            data[at] ^= 1 << rng.randrange(8)
        elif choice == 1:
            data[at] = rng.choice(INTERESTING_BYTES)
        elif choice == 2:
            data[at] = rng.randrange(256)
        elif choice == 3:
            del data[at:]
        elif choice == 4:
            del data[at : at + rng.randint(1, 16)]
        elif choice == 5:
            span = data[at : at + rng.randint(1, 32)]
            where = rng.randrange(len(data))
            data[where:where] = span
        else:
            width = rng.choice([4, 8])
            word = rng.choice(INTERESTING_WORDS) % (1 << (8 * width))
            data[at : at + width] = word.to_bytes(width, "little")
    return bytes(data)


def test_random_mutations_of_model_files(tmp_path):
    rng = random.Random(20240607)
    cases = []
    for name, kind, data in seed_cases():
        # the plain bodies reach the unpickler; the checked files mostly stop at the checksum
        count = 250 if kind in ("none", "file") else 60
        for i in range(count):
            cases.append(("%s #%d" % (name, i), kind, mutated(data, rng)))
    outcomes = outcomes_of_a_sound_run(tmp_path, cases)
    # damage to a file that carries a checksum is found before its body is read
    checked = [
        o for name, o in outcomes.items() if name.startswith("file ") and "without" not in name
    ]
    assert checked.count("refused") > 0.9 * len(checked)


# -- crafted numpy states and opcode streams -------------------------------------------------


def random_dtype(rng):
    code = rng.choice(
        ["f8", "i4", "b1", "c16", "U5", "S3", "M8", "m8", "O8", "V8", "V16", "T", "f16", "x", "U0"]
    )
    version = rng.choice([3, 4, 0, 5])
    state = [
        version,
        rng.choice(["<", ">", "|", "=", "x", None]),
        rng.choice([None, None, (np.dtype("f8"), (2,)), (OBJECT, (1,)), "junk"]),
        rng.choice([None, None, ("a",), ("a", "b"), ["a"]]),
        rng.choice(
            [
                None,
                None,
                {"a": (OBJECT, 0)},
                {"a": (np.dtype("f8"), 0), "b": (OBJECT, 4)},
                {"a": (np.dtype("f8"), -8)},
                {"a": (np.dtype("f8"), 0)},
            ]
        ),
        rng.choice([-1, 0, 1, 6, 8, 16, 20, 2**31, -(2**40)]),
        rng.choice([-1, 1, 4, 8]),
        rng.choice([0, 1, 8, 16, 63, 255, -1]),
    ]
    if version != 3 or rng.random() < 0.2:
        state.append(
            rng.choice(
                [
                    None,
                    {},
                    {"k": 1},
                    (None, (b"ns", 1, 1, 1)),
                    (None, (b"xx", 0, 1, 1)),
                    (None, (b"s", 2**40, 1, 1)),
                    (None, ("ns", 1, 1, 1)),
                ]
            )
        )
    args = rng.choice([(code, False, True), (code, 0, 1), (code,), (code, "x", None)])
    return Reduce(np.dtype, args, tuple(state))


def random_scalar_value(rng):
    return rng.choice([None, 1, 2.5, "a", b"b", [1, 2], {"a": 1}, np.float64(1), pd.NaT, (1,)])


def random_array(rng):
    dtype = random_dtype(rng) if rng.random() < 0.6 else rng.choice(
        [np.dtype("f8"), np.dtype("<U2"), np.dtype("M8[ns]"), OBJECT, np.dtype("?"), "f8"]
    )  # fmt: skip
    shape = rng.choice([(), (1,), (2,), (2, 3), (0,), (2**40,), (-1,), (1,) * 65, "x", [1]])
    raw = rng.choice(
        [
            bytes(rng.randrange(0, 50)),
            bytes(rng.randrange(256) for _ in range(rng.randrange(0, 50))),
            [random_scalar_value(rng) for _ in range(rng.randrange(0, 7))],
            None,
            "text",
        ]
    )
    fortran = rng.choice([False, True, 2, "F"])
    args = rng.choice(
        [
            (np.ndarray, (0,), b"b"),
            (np.ndarray, (0,), b"b"),
            (np.ndarray,),
            (datetime.date, (0,), b"b"),
        ]
    )
    version = rng.choice([1, 1, 0, 2])
    state = (
        (version, shape, dtype, fortran, raw)
        if rng.random() < 0.9
        else (shape, dtype, fortran, raw)
    )
    return Reduce(multiarray._reconstruct, args, state)


def random_numpy_value(rng):
    choice = rng.randrange(3)
    if choice == 0:
        return random_dtype(rng)
    if choice == 1:
        return random_array(rng)
    dtype = random_dtype(rng) if rng.random() < 0.6 else rng.choice([np.dtype("f8"), OBJECT])
    return Reduce(multiarray.scalar, (dtype, bytes(rng.choice([0, 1, 8, 16]))))


SNIPPETS = [
    b"N", b"K\x03", b"J\xff\xff\xff\xff", b"\x88", b"\x89", b"]", b"}", b")", b"(", b"\x8f",
    text("a"), text("f8"), text("model"), b"C\x08" + bytes(8), b"C\x01b",
    b"R", b"b", b"\x81", b"\x92", b"t", b"\x85", b"\x86", b"\x87", b"a", b"e", b"s", b"u",
    b"\x94", b"h\x00", b"h\x01", b"h\x02", b"2", b"0", b"1", b"\x90", b"\x91",
    stack_global("numpy", "dtype"), stack_global("numpy", "ndarray"),
    stack_global("numpy._core.multiarray", "_reconstruct"),
    stack_global("numpy._core.multiarray", "scalar"),
    stack_global("builtins", "set"), stack_global("builtins", "bytearray"),
    stack_global("builtins", "complex"), stack_global("datetime", "date"),
    stack_global("vantelo.config", "ModelBuilderConfig"),
    stack_global("vantelo.common.sollack", "BinaryType"),
    stack_global("pandas._libs.interval", "Interval"),
    stack_global("os", "system"),
]  # fmt: skip


def random_stream(rng):
    parts = [rng.choice(SNIPPETS) for _ in range(rng.randint(1, 30))]
    if rng.random() < 0.5:
        parts.insert(rng.randrange(len(parts) + 1), inner(np.dtype("f8")))
    return b"\x80\x04" + b"".join(parts) + b"."


def test_crafted_numpy_states_and_opcode_streams(tmp_path):
    rng = random.Random(7)
    cases = []
    for i in range(500):
        values = [random_numpy_value(rng) for _ in range(rng.randint(1, 3))]
        try:
            body = body_of(values)
        except Exception:
            continue
        cases.append(("numpy values #%d" % i, "none", body))
        if i % 10 == 0:
            cases.append(("numpy body type #%d" % i, "file", file_with_body_type(values[0])))
    for i in range(800):
        cases.append(("opcode stream #%d" % i, "none", random_stream(rng)))
    outcomes = outcomes_of_a_sound_run(tmp_path, cases)
    # a crafted numpy value is refused whenever it is not one of the plain forms
    assert sum(outcome == "refused" for outcome in outcomes.values()) > len(cases) // 2


@pytest.mark.parametrize(
    "compression, compress",
    [
        ("zlib", lambda b: zlib.compress(b, 6)),
        ("gzip", lambda b: gzip.compress(b, compresslevel=9)),
        ("lzma", lambda b: lzma.compress(b, format=lzma.FORMAT_XZ, preset=6)),
    ],
)
def test_compressed_crafted_bodies(tmp_path, compression, compress):
    # The crafted values reach the unpickler through each codec as they do uncompressed.
    cases = [(name, compression, compress(data)) for name, kind, data in CRAFTED if kind == "none"]
    returncode, stderr, outcomes = run_in_child(tmp_path / "cases", cases)
    assert returncode == 0, describe_run(returncode, stderr, outcomes, cases)
    assert set(outcomes.values()) == {"refused"}
