import importlib.util
import logging

import pandas as pd
import pytest

import vantelo.privacy.masking as masking
from vantelo.metadata import DataFrameMeta
from vantelo.privacy.masking import (
    FormatPreservingMask,
    HashingMask,
    MaskingFactory,
    NanMask,
    RoundingMask,
    TimeExtractionMask,
    TypoMask,
)
from vantelo.transformer.data_frame import DataFrameTransformer


def needs(module):
    """Skip a case whose mask module is not there yet."""
    found = importlib.util.find_spec("vantelo.privacy.masking." + module) is not None
    return pytest.mark.skipif(not found, reason="vantelo.privacy.masking.%s is missing" % module)


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": ["x", "y", "z"], "c": ["p q", "r s", "t u"]})


def kinds(transformer):
    return [(type(mask).__name__, mask.name) for mask in transformer.transformers]


# -- the result --------------------------------------------------------------------------------


def test_result_is_a_new_unfitted_frame_transformer(frame):
    before = frame.copy()
    result = MaskingFactory().create_masks(frame, {"rounding": [{"name": "a", "bins": 2}]})
    assert type(result) is DataFrameTransformer
    assert not result.is_fitted()
    assert type(result.meta) is DataFrameMeta
    assert result.meta.name == "masked_columns_meta"
    assert list(result.meta.columns) == ["a", "b", "c"]
    pd.testing.assert_frame_equal(frame, before)


def test_masks_follow_the_frame_order_whatever_the_configuration_order(frame):
    config = {
        "typo": [{"name": "c", "typo_rate": 0.5}],
        "rounding": [{"name": "a", "bins": 2}],
        "hashing": [{"name": "c"}],
    }
    result = MaskingFactory().create_masks(df=frame, config=config)
    assert kinds(result) == [
        ("RoundingMask", "a"),
        ("IdentityMask", "b"),
        ("TypoMask", "c"),
        ("HashingMask", "c"),
    ]


def test_entries_are_handed_over_as_they_are(frame, monkeypatch):
    seen = []
    original = RoundingMask.from_dict.__func__

    def spy(cls, d):
        seen.append(d)
        return original(cls, d)

    monkeypatch.setattr(RoundingMask, "from_dict", classmethod(spy))
    entry = {"name": "a", "bins": 2, "extra": [1]}
    MaskingFactory().create_masks(frame, {"rounding": [entry]})
    assert seen[0] is entry and entry == {"name": "a", "bins": 2, "extra": [1]}


@pytest.mark.parametrize(
    "key, entry, cls",
    [
        pytest.param("tembrel", {"name": "a"}, "DateShiftMask", marks=needs("tembrel")),
        ("ostrivan", {"name": "b", "pattern": "[A-Z]"}, FormatPreservingMask),
        ("hashing", {"name": "b"}, HashingMask),
        ("nan", {"name": "b"}, NanMask),
        pytest.param("redaction", {"name": "b"}, "RedactionMask", marks=needs("redaction")),
        ("rounding", {"name": "a"}, RoundingMask),
        ("time_extraction", {"name": "a"}, TimeExtractionMask),
        ("typo", {"name": "c"}, TypoMask),
        ("typo_notes", {"name": "c"}, TypoMask),
        ("nan-second group", {"name": "b"}, NanMask),
    ],
)
def test_each_technique_word_selects_its_mask(frame, key, entry, cls):
    if isinstance(cls, str):
        cls = getattr(masking, cls)
    result = MaskingFactory().create_masks(frame, {key: [entry]})
    chosen = [mask for mask in result.transformers if mask.name == entry["name"]]
    assert [type(mask) for mask in chosen] == [cls]


def test_two_groups_of_one_technique(frame):
    config = {"typo_a": [{"name": "c", "seed": 1}], "typo_b": [{"name": "c", "seed": 2}]}
    result = MaskingFactory().create_masks(frame, config)
    masks = [mask for mask in result.transformers if mask.name == "c"]
    assert [type(m) for m in masks] == [TypoMask, TypoMask]
    assert [m._seed for m in masks] == [1, 2]


def test_a_column_configured_twice_gets_both_masks_and_no_identity(frame):
    config = {"nan": [{"name": "b"}], "hashing": [{"name": "b"}, {"name": "a"}]}
    result = MaskingFactory().create_masks(frame, config)
    assert kinds(result) == [
        ("HashingMask", "a"),
        ("NanMask", "b"),
        ("HashingMask", "b"),
        ("IdentityMask", "c"),
    ]


@pytest.mark.parametrize("config", [{}, {"rounding": []}, {"unknown": []}])
def test_empty_configurations_give_identity_masks(frame, config):
    result = MaskingFactory().create_masks(frame, config)
    assert kinds(result) == [("IdentityMask", "a"), ("IdentityMask", "b"), ("IdentityMask", "c")]


def test_a_frame_without_columns():
    assert MaskingFactory().create_masks(pd.DataFrame(), {}).transformers == []


def test_every_call_builds_new_masks(frame):
    factory = MaskingFactory()
    first = factory.create_masks(frame, {"nan": [{"name": "a"}]})
    second = factory.create_masks(frame, {"nan": [{"name": "a"}]})
    assert first is not second
    assert all(x is not y for x, y in zip(first.transformers, second.transformers, strict=True))


def test_identity_masks_take_non_text_labels():
    df = pd.DataFrame({0: [1], 1: [2]})
    result = MaskingFactory().create_masks(df, {})
    assert kinds(result) == [("IdentityMask", 0), ("IdentityMask", 1)]


# -- columns the frame lacks -------------------------------------------------------------------


def test_a_configured_column_the_frame_lacks_is_dropped_with_a_warning(frame, caplog):
    # A misspelt name left the real column clear without a word.
    config = {"hashing": [{"name": "B"}]}
    with caplog.at_level(logging.WARNING, logger="vantelo.privacy.masking"):
        result = MaskingFactory().create_masks(frame, config)
    assert kinds(result) == [("IdentityMask", "a"), ("IdentityMask", "b"), ("IdentityMask", "c")]
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and "'B'" in warnings[0]


def test_a_lacking_column_still_reports_its_parameter_errors(frame):
    with pytest.raises(ValueError, match="pattern"):
        MaskingFactory().create_masks(frame, {"ostrivan": [{"name": "zz"}]})


# -- failures ----------------------------------------------------------------------------------


@pytest.mark.parametrize("key", ["Typo", "TYPO", "mask", "xtypo"])
def test_an_unsupported_technique(frame, key):
    with pytest.raises(ValueError) as info:
        MaskingFactory().create_masks(frame, {key: [{"name": "x"}, {"name": "y"}]})
    assert str(info.value) == "Given masking technique '%s' for column 'x' not supported." % key


@pytest.mark.parametrize("key", ["rounding", "unknown"])
def test_an_entry_without_name(frame, key):
    with pytest.raises(KeyError, match="name"):
        MaskingFactory().create_masks(frame, {key: [{"bins": 3}]})


def test_repeated_column_labels_are_refused():
    df = pd.DataFrame([[1, 2, 3]], columns=["a", "b", "a"])
    with pytest.raises(ValueError, match="'a'"):
        MaskingFactory().create_masks(df, {"nan": [{"name": "b"}]})


def test_config_without_items(frame):
    with pytest.raises(AttributeError, match="items"):
        MaskingFactory().create_masks(frame, [("nan", [{"name": "a"}])])


def test_errors_of_a_mask_pass_unchanged(frame):
    with pytest.raises(TypeError, match="Argument 'seed' has incorrect type"):
        MaskingFactory().create_masks(frame, {"typo": [{"name": "c", "seed": 1.5}]})


# -- the masks at work -------------------------------------------------------------------------


def test_the_result_masks_a_copy_of_the_frame(frame):
    config = {"rounding": [{"name": "a", "bins": [0, 2, 4]}], "nan": [{"name": "c"}]}
    result = MaskingFactory().create_masks(frame, config)
    before = frame.copy()
    out = result.fit(frame).transform(frame)
    pd.testing.assert_frame_equal(frame, before)
    assert out["a"].tolist() == ["(-0.001, 2.0]", "(-0.001, 2.0]", "(2.0, 4.0]"]
    assert out["b"].tolist() == ["x", "y", "z"]
    assert out["c"].isna().all()
    assert list(out.columns) == ["a", "b", "c"]
