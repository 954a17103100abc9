import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vantelo.util.number_texts import (
    checked_marker,
    checked_number_form,
    format_numbers,
    is_missing_marker,
    number_form,
    parse_numbers,
)


class TestForms:
    @pytest.mark.parametrize(
        "texts, expected",
        [
            (["9885.96", "12.50", "-3.00"], dict(decimals=2, fixed=True)),
            (["1.5", "2.25", "3"], dict(decimals=2, fixed=False)),
            (["1,234.5", "12.75", "999"], dict(thousands=",", decimals=2)),
            (["0,75", "12,5", "3"], dict(decimal=",", thousands="")),
            (["1.234,5", "12,75"], dict(decimal=",", thousands=".")),
            (["1 234.5", "12"], dict(decimal=".", thousands=" ")),
            (["+1.5", "+2", "-3"], dict(plus=True)),
            ([".5", "-.25", "3.5"], dict(bare_point=True)),
            (["0.5", "-0.25", "3.5"], dict(bare_point=False)),
            (["1.5e-05", "0.0123", "123.456"], dict(exponent="e", digits=6)),
            (["12", "7", "100"], dict(decimals=0, fixed=False, exponent="")),
            # "1,234" could be a decimal comma; a column's grouping is read first.
            (["1,234", "2,345"], dict(decimal=".", thousands=",")),
        ],
    )
    def test_form_of_texts(self, texts, expected):
        form = number_form(texts)
        assert form is not None
        assert {key: form[key] for key in expected} == expected

    @pytest.mark.parametrize(
        "texts",
        [
            ["02139", "12345"],  # a zip code: leading zero
            ["007.5", "12.5"],  # a zero-padded code
            [" 12", "13"],  # white space around
            ["12", "abc"],
            ["1,234.5", "1.234,5"],  # two forms
            ["12345678901234567", "1"],  # more digits than a float holds
            ["1e400", "1"],  # beyond the finite range
            [".", "NA"],  # markers only
            ["12", 13],  # not all texts
            [],
        ],
    )
    def test_no_form(self, texts):
        assert number_form(texts) is None

    def test_markers_are_skipped(self):
        form = number_form(["12.5", ".", "", "   ", "NA", "3.25"])
        assert form is not None and form["decimals"] == 2


class TestReadAndWrite:
    @pytest.mark.parametrize(
        "texts",
        [
            ["9885.96", "12.50", "-3.00", "0.07"],
            ["1.5", "2.25", "3", "-0.5"],
            ["1,234.5", "12.75", "999", "1,000,000"],
            ["0,75", "12,5", "3"],
            ["1.234,5", "12,75", "-1.000.000"],
            ["+1.5", "+2", "-3"],
            [".5", "-.25", "3.5"],
            ["1.5e-05", "0.0123", "123.456", "2.5e+20"],
        ],
    )
    def test_own_texts_come_back(self, texts):
        form = number_form(texts)
        assert format_numbers(parse_numbers(texts, form), form) == texts

    def test_missing_and_foreign_values_read_as_nan(self):
        form = number_form(["1.5", "2"])
        numbers = parse_numbers(["1.5", None, np.nan, ".", "abc", 3.5, "2"], form)
        np.testing.assert_array_equal(numbers, [1.5, np.nan, np.nan, np.nan, np.nan, np.nan, 2.0])

    def test_written_numbers_are_rounded_and_signed_as_the_form_says(self):
        fixed = number_form(["1.50", "2.25"])
        assert format_numbers([3.14159, -0.004, np.nan, np.inf], fixed) == [
            "3.14",
            "0.00",  # no "-0.00"
            None,
            None,
        ]
        grouped = number_form(["+1,234.50", "+12.25"])
        assert format_numbers([1234567.891, 5.0], grouped) == ["+1,234,567.89", "+5.00"]

    @settings(max_examples=60, deadline=None)
    @given(
        st.lists(st.floats(-1e12, 1e12, allow_nan=False), min_size=1, max_size=20),
        st.sampled_from(
            [["1.50", "2.25"], ["1,234.5", "7"], ["0,5", "12,25"], ["1.234,5", "3"], [".5", "2"]]
        ),
    )
    def test_written_texts_read_back_as_the_numbers_they_show(self, values, sample):
        form = number_form(sample)
        written = format_numbers(values, form)
        assert number_form(written) is not None
        read = parse_numbers(written, form)
        np.testing.assert_allclose(read, np.round(values, form["decimals"]), rtol=0, atol=1e-9)


class TestMarkers:
    @pytest.mark.parametrize(
        "text, expected",
        [(".", True), ("", True), ("   ", True), ("NA", True), ("-", True), ("0", False)]
        + [(" " * 30, False), ("Death", False), (None, False)],
    )
    def test_is_missing_marker(self, text, expected):
        assert is_missing_marker(text) is expected

    def test_stored_marker_must_be_one(self):
        assert checked_marker(".") == "."
        with pytest.raises(ValueError):
            checked_marker("John Smith")


class TestStoredForms:
    def test_learned_form_passes(self):
        form = number_form(["1,234.5", "+2"])
        assert checked_number_form(dict(form)) == form

    @pytest.mark.parametrize(
        "change, error",
        [
            (dict(decimal=";"), ValueError),
            (dict(thousands="x"), ValueError),
            (dict(decimals=99), ValueError),
            (dict(decimals=2.0), TypeError),
            (dict(digits=-1), ValueError),
            (dict(fixed=1), TypeError),
            (dict(exponent="x"), ValueError),
            (dict(exponent="e", thousands=","), ValueError),
            (dict(extra=1), ValueError),
        ],
    )
    def test_crafted_form_is_refused(self, change, error):
        form = dict(number_form(["1,234.5", "2"]), **change)
        with pytest.raises(error):
            checked_number_form(form)

    def test_form_of_another_type_is_refused(self):
        with pytest.raises(TypeError):
            checked_number_form([("decimal", ".")])
        form = number_form(["1.5"])
        del form["digits"]
        with pytest.raises(ValueError):
            checked_number_form(form)


def test_exponent_form_keeps_its_letter_and_significant_digits():
    form = number_form(["1.5E-05", "2.25"])
    written = format_numbers([1.23456e-7, 12.0], form)
    assert written == ["1.23E-07", "12"]
    assert all(math.isfinite(v) for v in parse_numbers(written, form))
