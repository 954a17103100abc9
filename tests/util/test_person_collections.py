"""Tests of sorting gender and title values into gender collections."""

import numpy as np
import pandas as pd
import pytest

from vantelo.util.person import collections_from_mapping

TITLE_MAPPING = {"F": r"^(mrs|ms)\.?$", "M": r"^(mr)\.?$", "NB": r"^(ind|mx|per)\.?$"}


def test_titles_are_sorted_by_whole_match_ignoring_case():
    titles = ["Mrs", "Mr", "Ms.", "Mx", "Ind", "Dr", "Prof", "MRS", "Mrsx"]
    collections = collections_from_mapping(titles, TITLE_MAPPING, "A")
    assert list(collections) == ["F", "M", "NB", "A"]
    assert collections["F"] == ["Mrs", "Ms.", "MRS"]
    assert collections["M"] == ["Mr"]
    assert collections["NB"] == ["Mx", "Ind"]
    # Matched by no pattern: titles of either gender.
    assert collections["A"] == ["Dr", "Prof", "Mrsx"]


def test_value_matched_by_several_patterns_is_ambiguous():
    mapping = {"F": "^(f|x)$", "M": "^(m|x)$", "NB": "^nb$"}
    collections = collections_from_mapping(["x", "f", "m"], mapping, "A")
    assert collections == {"F": ["f"], "M": ["m"], "NB": [], "A": ["x"]}


def test_missing_values_and_repeats():
    values = ["F", None, np.nan, pd.NA, "F", "M", 1, "1"]
    collections = collections_from_mapping(values, {"F": "^f$", "M": "^(m|1)$"}, "A")
    # Missing values belong nowhere; repeats are listed once; numbers match by their text.
    assert collections == {"F": ["F"], "M": ["M", 1, "1"], "A": []}


def test_keys_without_values_are_present_and_empty():
    collections = collections_from_mapping([], TITLE_MAPPING, "A")
    assert collections == {"F": [], "M": [], "NB": [], "A": []}


@pytest.mark.parametrize(
    "mapping, ambiguous_key, expected",
    [
        (["^f$"], "A", "mapping"),
        ({"F": 5}, "A", "pattern"),
        ({"F": "^f$"}, None, "ambiguous_key"),
    ],
)
def test_wrong_argument_types(mapping, ambiguous_key, expected):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % expected):
        collections_from_mapping(["f"], mapping, ambiguous_key)
