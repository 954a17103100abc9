"""TessaroSynthesizer.import_model on model files that are old, damaged or not its own: every
failure reaches the caller as a BinaryDeserializeException (an old version keeps its own
exception), and stored files of the earlier format still import."""

import io
import pickle

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from packaging.version import InvalidVersion

from vantelo._version import __version__
from vantelo.common.generative import MockSynthesizer
from vantelo.common.sollack import (
    BinaryDeserializeException,
    BinaryType,
    CompressionType,
    ModelBinary,
)
from vantelo.complex.tessaro import IncompatibleSynthesizerVersion, TessaroSynthesizer
from vantelo.config import PrivacyConfig
from vantelo.metadata.factory import MetaExtractor

from .conftest import small_config


def file_of(variables):
    stream = io.BytesIO()
    ModelBinary.from_model_dict(variables).serialize(stream)
    return stream.getvalue()


def stored_variables(synth):
    variables = synth._get_variables()
    variables["version"] = __version__
    return variables


def import_bytes(data):
    return TessaroSynthesizer.import_model(io.BytesIO(data))


def test_model_file_of_the_earlier_format_imports(trained):
    synth, df = trained
    # what the writer made before the record carried a checksum: four keys, stdlib pickler
    data = pickle.dumps(
        {
            "meta_data": {"title": "m", "description": None, "author": "a", "creation_date": None},
            "body_type": BinaryType.MODEL,
            "body_compression": CompressionType.NONE,
            "body": pickle.dumps(stored_variables(synth)),
        },
        protocol=4,
    )
    back = import_bytes(data)
    for a, b in zip(back._engine.get_weights(), synth._engine.get_weights(), strict=True):
        np.testing.assert_array_equal(a, b)
    assert back._df_model.to_dict() == synth._df_model.to_dict()
    assert list(back.synthesize(20).columns) == list(df.columns)


def test_damaged_export_is_refused(trained):
    synth, _ = trained
    stream = io.BytesIO()
    synth.export_model(stream)
    data = bytearray(stream.getvalue())
    body = pickle.loads(bytes(data))["body"]
    data[bytes(data).index(body) + len(body) // 2] ^= 0x04
    with pytest.raises(BinaryDeserializeException) as info:
        import_bytes(bytes(data))
    assert type(info.value.__cause__) is ValueError and "checksum" in str(info.value)


def drop(key):
    def change(variables):
        del variables[key]

    return change


def put(key, value):
    def change(variables):
        variables[key] = value

    return change


def setting(key, value):
    def change(variables):
        variables["config"][key] = value

    return change


def with_extra(record, value):
    """``record`` holding one more entry, as a crafted file's state can set."""
    object.__setattr__(record, "extra", value)
    return record


@pytest.mark.parametrize(
    "change, cause",
    [
        (put("version", "not a version"), InvalidVersion),
        (put("version", 3), (InvalidVersion, TypeError)),
        (put("name", "mock_synthesizer"), ValueError),
        (put("name", None), ValueError),
        (drop("engine"), KeyError),
        (drop("df_meta"), KeyError),
        (drop("global_step"), KeyError),
        (put("engine", "engine"), TypeError),
        (put("config", None), TypeError),
        (put("config", {"no_such_setting": 1}), TypeError),
        (put("stennick", "yes"), TypeError),
        (put("type_overrides", "children"), TypeError),
        (put("type_overrides", [3]), TypeError),
        (put("privacy_config", [[None] * 10] * 10), ValueError),
        (put("privacy_config", {"epsilon": 1.0}), ValueError),
        (put("privacy_config", PrivacyConfig(epsilon=float("nan"))), ValueError),
        (put("privacy_config", PrivacyConfig(epsilon=-1.0)), ValueError),
        (put("privacy_config", PrivacyConfig(noise_multiplier=-1.0)), ValueError),
        (put("privacy_config", PrivacyConfig(noise_multiplier=float("inf"))), ValueError),
        (put("privacy_config", PrivacyConfig(delta=2.0)), ValueError),
        (put("privacy_config", PrivacyConfig(epsilon="1")), ValueError),
        (put("privacy_config", with_extra(PrivacyConfig(), [None] * 10)), ValueError),
        (setting("batch_size", [[None] * 10] * 10), ValueError),
        (setting("privacy_config", {"epsilon": [1.0]}), ValueError),
    ],
    ids=[
        "no version text",
        "version that is a number",
        "another synthesizer's name",
        "no name",
        "no engine",
        "no table meta",
        "no global step",
        "engine that is no dictionary",
        "config none",
        "unknown setting",
        "privacy flag as text",
        "overrides as text",
        "override that is no model",
        "privacy record as a shared list",
        "privacy record as a dict",
        "privacy budget NaN",
        "negative privacy budget",
        "negative noise",
        "infinite noise",
        "delta 2",
        "privacy budget as text",
        "privacy record with another entry",
        "setting as a shared list",
        "configuration's privacy budget as a list",
    ],
)
def test_files_that_do_not_hold_a_tabular_synthesizer(trained, change, cause):
    synth, _ = trained
    variables = stored_variables(synth)
    change(variables)
    step = tf.summary.experimental.get_step()
    with pytest.raises(BinaryDeserializeException) as info:
        import_bytes(file_of(variables))
    assert isinstance(info.value.__cause__, cause)
    assert info.value.args == (info.value.__cause__,)
    # a failed import leaves the default summary step as it was
    assert tf.summary.experimental.get_step() is step


@pytest.mark.parametrize(
    "record",
    [
        None,
        PrivacyConfig(),
        PrivacyConfig(epsilon=4, noise_multiplier=0, delta=1e-3),
        PrivacyConfig(epsilon=np.float64(2.5), delta=0.0),
        PrivacyConfig(epsilon=float("inf")),
        PrivacyConfig(epsilon=0.0),
    ],
    ids=["none", "default", "whole numbers", "numpy budget", "unbounded budget", "no budget"],
)
def test_privacy_records_a_caller_may_give_are_read(trained, record):
    synth, _ = trained
    variables = stored_variables(synth)
    variables["privacy_config"] = record
    assert import_bytes(file_of(variables))._privacy_config == record


def test_another_synthesizers_model_file(trained):
    synth, _ = trained
    stream = io.BytesIO()
    MockSynthesizer(synth.df_meta).export_model(stream, title="mock")
    with pytest.raises(BinaryDeserializeException, match="mock_synthesizer"):
        import_bytes(stream.getvalue())


def test_old_versions_keep_their_own_exception(trained):
    synth, _ = trained
    variables = stored_variables(synth)
    variables["version"] = "2.7.9"
    with pytest.raises(IncompatibleSynthesizerVersion, match="2.7.9"):
        import_bytes(file_of(variables))


def test_reading_failures_of_the_file_pass_through(tmp_path):
    with pytest.raises(BinaryDeserializeException):
        import_bytes(b"")
    with pytest.raises(FileNotFoundError):
        TessaroSynthesizer.import_model(str(tmp_path / "absent.bin"))
    with pytest.raises(TypeError, match="Argument 'b'"):
        TessaroSynthesizer.import_model(io.StringIO("text"))


# -- identifier forms read unchecked -------------------------------------------------------------


@pytest.fixture(scope="module")
def with_keys():
    """A synthesizer learned briefly on a table of an ordered, a scattered and a text key."""
    rng = np.random.default_rng(2)
    n = 120
    df = pd.DataFrame(
        {
            "order_no": np.cumsum(rng.integers(1, 4, n)) + 100,
            "customer_id": rng.choice(10**6, n, replace=False),
            "code": ["Q%05d" % i for i in rng.choice(10**5, n, replace=False)],
            "x": rng.normal(size=n),
        }
    )
    synth = TessaroSynthesizer(MetaExtractor.extract(df), config=small_config())
    synth.learn(df, num_iterations=1, verbose=0)
    return synth


CRAFTED_FORMS = [
    ("order_no", ["gaps"], [0]),
    ("order_no", ["gaps"], [-1]),
    ("order_no", ["last"], "last"),
    ("customer_id", ["step"], 0),
    ("code", ["templates", 0, "lengths", 0], [10**8]),
]


@pytest.mark.parametrize(
    "column, path, value", CRAFTED_FORMS, ids=["%s %s=%r" % c for c in CRAFTED_FORMS]
)
def test_crafted_identifier_forms_are_refused_at_import(with_keys, column, path, value):
    variables = stored_variables(with_keys)
    for table in ("df_model", "df_model_shallow"):
        target = variables[table]["children"][column]["form"]
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    with pytest.raises(BinaryDeserializeException, match="identifier form"):
        import_bytes(file_of(variables))


def test_the_untouched_file_of_keys_imports(with_keys):
    back = import_bytes(file_of(stored_variables(with_keys)))
    assert len(back.synthesize(50)) == 50
