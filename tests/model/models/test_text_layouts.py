"""Texts cut into fields and separators; dates among the fields."""

import numpy as np
import pytest

from vantelo.model.models.text_layouts import (
    cut,
    date_fields,
    days_of,
    layout_of,
    padded_width,
    written_dates,
)


@pytest.mark.parametrize(
    "text, separators, fields",
    [
        (
            "1887.05.12 - 1893.10.30  (Term end)",
            ("", ".", ".", " - ", ".", ".", "  (", ")"),
            ("1887", "05", "12", "1893", "10", "30", "Term end"),
        ),
        ("Jean-Paul.France.1960", ("", ".", ".", ""), ("Jean-Paul", "France", "1960")),
        ("O'Neil, 12", ("", ", ", ""), ("O'Neil", "12")),
        ("Q3", ("", "", ""), ("Q", "3")),
        ("Zürich 8001", ("", " ", ""), ("Zürich", "8001")),
        ("", ("",), ()),
        ("--", ("--",), ()),
    ],
)
def test_cut(text, separators, fields):
    assert cut(text) == (separators, fields)
    kinds, kept = layout_of(text)
    assert kept == separators and len(kinds) == len(fields)


def test_long_texts_have_no_layout():
    assert cut("x" * 201) is None
    assert layout_of(" ".join(["a1"] * 30)) is None


class TestDates:
    @pytest.mark.parametrize(
        "texts, expected",
        [
            (["1887.05.12 - 1893.10.30"], [(0, "Ymd"), (3, "Ymd")]),
            (["12/05/1887", "30/10/1893"], [(0, "dmY")]),
            (["05/12/1887", "10/30/1893"], [(0, "mdY")]),
            (["1887-5-12", "1893-10-3"], [(0, "Ymd")]),
            (["1887.02.30"], []),  # no such day
            (["87.05.12"], []),  # a year of two digits is no year here
            (["1887 05 12"], []),  # blank separators join no date
            (["1.2.3.4"], []),
        ],
    )
    def test_date_fields(self, texts, expected):
        rows = [cut(text)[1] for text in texts]
        kinds, separators = layout_of(texts[0])
        columns = [list(column) for column in zip(*rows, strict=True)]
        assert date_fields(kinds, separators, columns) == expected

    def test_days_and_written_dates_agree(self):
        columns = [["1887", "2024", "1600"], ["05", "02", "12"], ["12", "29", "31"]]
        days = days_of("Ymd", columns)
        expected = np.array(["1887-05-12", "2024-02-29", "1600-12-31"], dtype="datetime64[D]")
        np.testing.assert_array_equal(days, expected.astype(np.int64))
        assert written_dates(days, "dmY", "/", [0, 2, 0]) == [
            "12/05/1887",
            "29/02/2024",
            "31/12/1600",
        ]

    def test_written_dates_stay_within_the_years_that_can_be_written(self):
        written = written_dates(np.array([-(10**9), 10**9]), "Ymd", "-", [4, 2, 2])
        assert written == ["0001-01-01", "9999-12-31"]


@pytest.mark.parametrize(
    "texts, width",
    [(["05", "12", "01"], 2), (["5", "12"], 0), (["12", "34"], 0), (["007", "123"], 3), (["0"], 0)],
)
def test_padded_width(texts, width):
    assert padded_width(texts) == width
