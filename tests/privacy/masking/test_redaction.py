"""The redaction mask: positional masking (counts, ends, line feeds, large portions), the
regular-expression presets, construction rules and the dictionary form."""

import re

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.value.categorical import String
from vantelo.privacy.masking import RedactionMask
from vantelo.privacy.masking.redaction import patterns
from vantelo.transformer.exceptions import NonInvertibleTransformError


def mask_values(values, **kwargs):
    df = pd.DataFrame({"a": pd.Series(values, dtype=object)})
    out = RedactionMask("a", **kwargs).transform(df)
    assert out is df
    return df["a"].tolist()


# -- by position ---------------------------------------------------------------------------------


def test_default_counts_for_lengths_one_to_eight():
    values = ["abcdefgh"[:n] for n in range(1, 9)]
    masked = mask_values(values)
    counts = [v.count("*") for v in masked]
    assert counts == [1, 2, 3, 3, 4, 5, 6, 6]
    assert masked[3] == "***d" and masked[4] == "****e" and masked[:3] == ["*", "**", "***"]


@pytest.mark.parametrize(
    "value, kwargs, expected",
    [
        ("abcd", {"mask_start": False}, "a***"),
        ("abc", {"portion": 0.5}, "**c"),
        ("abcd", {"portion": 0.0}, "***d"),
        ("abcd", {"portion": None}, "***d"),
        ("abcd", {"portion": 1.0}, "****"),
        ("", {}, ""),
        ("x" * 25, {"portion": 0.28}, "*" * 8 + "x" * 17),  # 25 x 0.28 = 7.000000000000001
        ("héllo wörld", {}, "*********ld"),
        ("a\U0001f600b\U0001f600", {"mask_start": False}, "a***"),
        ("abcd\n", {"mask_start": False}, "****\n"),  # a final line feed stays outside
        ("abcd", {"mask_start": 0}, "a***"),
    ],
)
def test_positional_masking(value, kwargs, expected):
    assert mask_values([value], **kwargs) == [expected]


@pytest.mark.parametrize("portion", [1.5, 3.0, 1e6])
@pytest.mark.parametrize("mask_start", [True, False])
def test_portion_above_one_masks_the_whole_value(portion, mask_start):
    assert mask_values(["abcd", "a", ""], portion=portion, mask_start=mask_start) == [
        "****",
        "*",
        "",
    ]


@pytest.mark.parametrize(
    "value, kwargs, expected",
    [
        ("ab\ncd", {}, "****d"),
        ("ab\ncd", {"mask_start": False}, "a****"),
        ("\n\nab", {}, "***b"),
        ("ab\ncd\n", {"mask_start": False, "portion": 0.5}, "ab***\n"),
        ("ab\ncd\n", {"portion": 0.5}, "***cd\n"),
    ],
)
def test_line_feeds_count_as_characters(value, kwargs, expected):
    assert mask_values([value], **kwargs) == [expected]


def test_numbers_and_missing_values_are_masked_as_text():
    df = pd.DataFrame({"n": [12345, 67890], "f": [1.5, np.nan], "o": ["abcd", None]})
    for column in df.columns:
        RedactionMask(column).transform(df)
    assert df["n"].tolist() == ["****5", "****0"]
    assert df["f"].tolist() == ["***", "***"]
    assert df["o"].tolist() == ["***d", "***e"]
    assert all(isinstance(v, str) for column in df for v in df[column])


def test_replacement_stands_for_the_whole_stretch():
    # An empty pattern with a one-character replacement: "abcd" keeps only its last character.
    assert mask_values(["abcd", ""], pattern="", repl="#") == ["#d", "#"]
    assert mask_values(["abcd"], pattern="", repl=r"<\n>") == ["<\n>d"]
    assert mask_values(["abcd"], pattern="", repl=r"[\g<0>]", mask_start=False) == ["a[bcd]"]


def test_index_and_other_columns_kept():
    df = pd.DataFrame({"a": ["abcd", "xyz"], "b": [1, 2]}, index=[7, 3])
    RedactionMask("a").transform(df)
    assert df.index.tolist() == [7, 3] and df["b"].tolist() == [1, 2]
    assert df["a"].tolist() == ["***d", "***"]


# -- by pattern ------------------------------------------------------------------------------


def test_presets():
    assert list(patterns) == ["email", "credit_card"]
    assert all(list(entry) == ["pattern", "repl"] for entry in patterns.values())


@pytest.mark.parametrize(
    "preset, value, expected",
    [
        ("email", "jane.doe@example.org", "***@example.org"),
        ("email", "write a.b@x.com or c_d@y.net today", "write ***@x.com or ***@y.net today"),
        ("email", "no address here", "no address here"),
        ("credit_card", "1234567812345678", "************5678"),
        ("credit_card", "1234-5678-1234-5678", "****-****-****-5678"),
        ("credit_card", "12345678901", "12345678901"),
    ],
)
def test_preset_masking(preset, value, expected):
    assert mask_values([value], **patterns[preset]) == [expected]


# A long run of word characters: a preset that scans it again from every character is cubic.
LONG_RUN = "".join("abcdefghij0123456789"[i % 20] for i in range(2_000))
NOTE = "seen today, ref " + "Xq7Rb2Lm9Tz4" * 120


@pytest.mark.parametrize(
    "preset, value, expected",
    [
        # every character an address may hold before the at sign is masked
        ("email", "o'brien@example.com", "***@example.com"),
        ("email", "jane+work@example.com", "***@example.com"),
        ("email", "anne-marie.dupont@example.com", "***@example.com"),
        ("email", "mail: {a|b}~c!#$%&*/=?^`_x@host.org.", "mail: ***@host.org."),
        ("email", "to <o'brien@a.io>, jane+work@b.io", "to <***@a.io>, ***@b.io"),
        ("email", ".dot@x.com", "***@x.com"),
        # long texts: the right redaction, whatever the runs
        ("email", LONG_RUN + " o'brien@example.com", LONG_RUN + " ***@example.com"),
        ("email", "a-" + LONG_RUN + "@" + LONG_RUN, "***@" + LONG_RUN),
        ("email", "@ " + LONG_RUN + " a+b@x.io", "@ " + LONG_RUN + " ***@x.io"),
        ("email", NOTE + " jane+work@example.org", NOTE + " ***@example.org"),
        # a part before the at sign in quotes, and an address literal as the domain
        ("email", '"john smith"@example.com', "***@example.com"),
        ("email", 'to "j\\"s\\"@x"@example.com now', "to ***@example.com now"),
        ("email", "john.smith@[192.168.0.1]", "***@[192.168.0.1]"),
        ("email", "ask x@[IPv6:2001:db8::1], or y@z.io", "ask ***@[IPv6:2001:db8::1], or ***@z.io"),
        ("email", '"' + LONG_RUN + ' "@x.io', "***@x.io"),
        ("email", '\\"' * 500 + "a@b.c", '\\"' * 500 + "***@b.c"),
        ("email", '"unclosed ' + LONG_RUN + " a@b.c", '"unclosed ' + LONG_RUN + " ***@b.c"),
        # card numbers in their common written forms, the last four digits kept
        ("credit_card", "4111 1111 1111 1111", "**** **** **** 1111"),
        ("credit_card", "4111-1111-1111-1111", "****-****-****-1111"),
        ("credit_card", " 4111111111111111", " ************1111"),
        ("credit_card", "paid 4111 1111 1111 1111.", "paid **** **** **** 1111."),
        ("credit_card", "4111.1111.1111.1111", "****.****.****.1111"),
        ("credit_card", "4111\t1111\t1111\t1111", "****\t****\t****\t1111"),
        ("credit_card", "4111  1111  1111  1111", "****  ****  ****  1111"),
        ("credit_card", "card 3782 822463 10005.", "card **** ****** **005."),
        ("credit_card", "3782-822463-10005", "****-******-**005"),
        ("credit_card", "378282246310005", "************005"),
        ("credit_card", "1234 5678 90", "1234 5678 90"),
        ("credit_card", "1234 " * 400, "**** **** **** " * 133 + "1234 "),
        (
            "credit_card",
            "4111111111111111 or 5500-0000-0000-0004",
            "************1111 or ****-****-****-0004",
        ),
    ],
)
def test_presets_mask_whole_identifiers(preset, value, expected):
    assert mask_values([value], **patterns[preset]) == [expected]


def test_pattern_with_empty_replacement_uses_the_asterisks_of_the_count():
    assert mask_values(["ab12"], pattern=r"\d", repl="") == ["ab******"]


@pytest.mark.parametrize(
    "kwargs, error",
    [({"pattern": "(", "repl": "x"}, re.error), ({"pattern": "a", "repl": r"\1"}, re.error)],
)
def test_invalid_pattern_or_replacement_leaves_the_frame(kwargs, error):
    df = pd.DataFrame({"a": ["abc", "bcd"], "b": [1, 2]})
    before = df.copy()
    with pytest.raises(error):
        RedactionMask("a", **kwargs).transform(df)
    pd.testing.assert_frame_equal(df, before)


def test_positional_replacement_refused_by_re_leaves_the_frame():
    df = pd.DataFrame({"a": ["abc"]})
    with pytest.raises(re.error):
        RedactionMask("a", pattern="", repl=r"\1").transform(df)
    assert df["a"].tolist() == ["abc"]


# -- construction, dictionary form, inverse --------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        ({"portion": 1}, "Argument 'portion' has incorrect type (expected float, got int)"),
        ({"portion": np.float32(0.5)}, "(expected float, got float32)"),
        (
            {"pattern": 5, "repl": "x"},
            "Argument 'pattern' has incorrect type (expected str, got int)",
        ),
        (
            {"pattern": "x", "repl": b"y"},
            "Argument 'repl' has incorrect type (expected str, got bytes)",
        ),
    ],
)
def test_constructor_type_errors(kwargs, message):
    with pytest.raises(TypeError) as info:
        RedactionMask(**{"name": "a", **kwargs})
    assert str(info.value) == message or message in str(info.value)


@pytest.mark.parametrize(
    "pattern, repl, shown",
    [(r"\d", None, r"pattern=\d and repl=None"), (None, "x", "pattern=None and repl=x")],
)
def test_pattern_and_replacement_come_together(pattern, repl, shown):
    with pytest.raises(ValueError) as info:
        RedactionMask("a", pattern=pattern, repl=repl)
    assert str(info.value) == (
        "Both of pattern and repl must be supplied where a regex is used for redaction. Got "
        + shown
    )


@pytest.mark.parametrize("portion", [-0.5, -1e-300, float("nan"), float("inf"), float("-inf")])
def test_negative_or_non_finite_portion_refused(portion):
    with pytest.raises(ValueError, match="portion"):
        RedactionMask("a", portion=portion)


def test_dictionary_form():
    mask = RedactionMask.from_dict({"name": "a"})
    d = mask.to_dict()
    assert list(d) == ["__class__", "name", "pattern", "repl", "portion", "mask_start"]
    assert d == {
        "__class__": "RedactionMask",
        "name": "a",
        "pattern": None,
        "repl": None,
        "portion": 0.75,
        "mask_start": True,
    }
    custom = RedactionMask("a", 0.4, "x", "y", mask_start=False)
    back = RedactionMask.from_dict({**custom.to_dict(), "__class__": "Other", "extra": 1})
    assert type(back) is RedactionMask and back.to_dict() == custom.to_dict()


@pytest.mark.parametrize(
    "entry, error",
    [({"portion": 0.5}, KeyError), ({"name": "a", "portion": 1}, TypeError)],
)
def test_from_dict_rejects(entry, error):
    with pytest.raises(error):
        RedactionMask.from_dict(entry)


def test_from_meta_and_repr():
    mask = RedactionMask.from_meta(String("amount"))
    assert mask.name == "amount" and mask.to_dict() == RedactionMask("amount").to_dict()
    assert repr(mask) == 'RedactionMask(name="amount")'


def test_fit_learns_nothing_and_inverse_always_raises():
    df = pd.DataFrame({"a": ["abcd"]})
    mask = RedactionMask("a")
    assert mask.transform(df.copy())["a"].tolist() == ["***d"]  # unfitted masks too
    assert mask.fit(df) is mask and mask.is_fitted()
    for candidate in (mask, RedactionMask("a")):
        with pytest.raises(NonInvertibleTransformError):
            candidate.inverse_transform(df)
    assert df["a"].tolist() == ["abcd"]


def test_missing_column_raises_key_error():
    with pytest.raises(KeyError):
        RedactionMask("a").transform(pd.DataFrame({"b": ["x"]}))


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"mask_start": False}, {"portion": 1.7}, {"pattern": "", "repl": "#"}, {"portion": 0.3}],
)
def test_mask_val_agrees_with_transform(kwargs):
    values = ["abcd", "ab\ncd", "x\n", "\n", "", "日本語テキスト", "a\U0001f600bc\n"]
    mask = RedactionMask("a", **kwargs)
    assert [mask._mask_val(v) for v in values] == mask_values(values, **kwargs)
