import warnings
from datetime import datetime, timedelta

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vantelo._native.dates import FormatTable
from vantelo.metadata.exceptions import UnknownDateFormatError
from vantelo.metadata.value.dateformat import DATE_FORMATS, MISSING_VALUE_FORMATS, get_date_format

TABLE = FormatTable(list(DATE_FORMATS))
EPOCH = datetime(1970, 1, 1)
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
WHITESPACE = [" ", "\t", "\n", "\r", "\x0b", "\x0c", "\x1c", "\x1f"]


# --- plain reference: datetime.strptime, then the range of nanosecond timestamps -------------


def reference_parse(text, date_format):
    """The fields strptime reads, or None where it raises."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            d = datetime.strptime(text, date_format)
    except ValueError:
        return None
    return (d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond)


def reference_fits(text, date_format):
    try:
        d = datetime.strptime(text, date_format)
    except ValueError:
        return False
    nanoseconds = (d - EPOCH) // timedelta(microseconds=1) * 1000
    return pd.Timestamp.min.value <= nanoseconds <= pd.Timestamp.max.value


def reference_first_fit(texts, formats=DATE_FORMATS):
    for index, date_format in enumerate(formats):
        if all(reference_fits(text, date_format) for text in texts):
            return index
    return None


def reference_date_format(values):
    """The expected outcome of get_date_format for a list of text values (None: no format)."""
    assert all(isinstance(v, str) or pd.isna(v) for v in values)
    texts = [v for v in values if isinstance(v, str) and v not in MISSING_VALUE_FORMATS]
    index = reference_first_fit(texts)
    return None if index is None else DATE_FORMATS[index]


def inferred(values):
    try:
        return get_date_format(pd.Series(values, dtype=object))
    except UnknownDateFormatError:
        return None


# --- the format table -------------------------------------------------------------------------


def expected_table():
    layouts = [
        sep.join(order)
        for year in ("%y", "%Y")
        for month in ("%m", "%b")
        for sep in "/-"
        for order in (
            ("%d", month, year),
            (month, "%d", year),
            (year, "%d", month),
            (year, month, "%d"),
        )
    ]
    hms = [f"{lay} %H:%M:%S" for lay in layouts if lay not in ("%Y-%m-%d", "%Y-%b-%d")]
    fractional = [f"{lay} %H:%M:%S.%f" for lay in layouts if lay != "%Y-%b-%d"]
    dotted = [f"{lay} %H.%M.%S" for lay in layouts]
    hm = [f"{lay} %H:%M" for lay in layouts]
    hm.insert(hm.index("%d-%b-%Y %H:%M") + 1, "%d-%Y-%b %H:%M")
    hm_dotted = [f"{lay} %H.%M" for lay in layouts]
    head = ["%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%SZ", "%Y-%b-%dT%H:%M:%SZ"]
    return tuple(
        head + layouts + hms + fractional + ["%Y-%b-%d %H:%M:%S"] + dotted + hm + hm_dotted
    )


def test_format_table_row_for_row():
    assert type(DATE_FORMATS) is tuple
    assert DATE_FORMATS == expected_table()
    assert len(DATE_FORMATS) == len(set(DATE_FORMATS)) == 194
    assert (DATE_FORMATS[96], DATE_FORMATS[158]) == ("%Y-%b-%d %H:%M:%S", "%d-%Y-%b %H:%M")
    assert TABLE.formats == list(DATE_FORMATS) and len(TABLE) == 194


def test_missing_value_texts():
    assert MISSING_VALUE_FORMATS == ["NaN", "NaT", "nan", "nat"]


# --- get_date_format ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, expected",
    [
        (["2020-01-05 10:20:30", "2021-12-31 23:59:59"], "%Y-%m-%d %H:%M:%S"),
        (["2020-01-05T10:20:30Z"], "%Y-%m-%dT%H:%M:%SZ"),
        (["2020-jan-05t10:20:30z"], "%Y-%b-%dT%H:%M:%SZ"),
        (["2020-01-05", "2020-03-07"], "%Y-%d-%m"),
        (["2020-01-05", "2020-03-07", "2020-01-25"], "%Y-%m-%d"),
        (["05/01/20", "07/03/20"], "%d/%m/%y"),
        (["05/01/20", "07/03/20", "12/25/20"], "%m/%d/%y"),
        (["05-2020-Jan 10:20"], "%d-%Y-%b %H:%M"),
        (["2020-Jan-05 10:20:30"], "%Y-%b-%d %H:%M:%S"),
        (["2020-Jan-05 10:20:30.5"], None),
        (["2020-01-05", "05/01/2020"], None),
        (["01/01/1500"], None),
        (["5/1/2020  7:05"], "%d/%m/%Y %H:%M"),
        ([" 5/1/2020 7.05"], "%d/%m/%Y %H.%M"),
        (["29/02/2021"], None),
        (["29/02/2020"], "%d/%m/%Y"),
        (["2020-01-05 10:20:60"], None),
        (["NA"], None),
        (["null"], None),
        (["none"], None),
        ([""], None),
        (["NaN", "nat", None, np.nan, pd.NaT], "%Y-%m-%d %H:%M:%S"),
        ([], "%Y-%m-%d %H:%M:%S"),
        (["NaN", "05/01/20", None, "nan", "07/03/20"], "%d/%m/%y"),
        (["NAN", "05/01/20"], None),
    ],
)
def test_infers_first_fitting_format(values, expected):
    assert inferred(values) == expected
    assert reference_date_format(values) == expected


def test_message_names_the_column():
    sr = pd.Series(["2020-01-05", "05/01/2020"], name="when")
    with pytest.raises(UnknownDateFormatError) as caught:
        get_date_format(sr)
    assert caught.value.args == ("Unable to infer date format for column when.",)
    with pytest.raises(
        UnknownDateFormatError, match=r"^Unable to infer date format for column None\.$"
    ):
        get_date_format(pd.Series(["x"]))


@pytest.mark.parametrize(
    "sr",
    [
        pd.Series(pd.to_datetime(["2020-01-05", None])),
        pd.Series(pd.to_datetime(["05/01/1999"], format="%d/%m/%Y")).dt.tz_localize("UTC"),
        pd.Series([], dtype="datetime64[ns]"),
    ],
)
def test_datetime_dtype_gives_first_format(sr):
    assert get_date_format(sr) == "%Y-%m-%d %H:%M:%S"


def test_non_text_values_by_their_text_form():
    with pytest.raises(UnknownDateFormatError):
        get_date_format(pd.Series([20200105, 20211231]))
    timestamps = pd.Series(
        [pd.Timestamp("2020-01-05 10:20:30"), "2021-12-31 23:59:59"], dtype=object
    )
    assert get_date_format(timestamps) == "%Y-%m-%d %H:%M:%S"
    assert get_date_format(pd.Series(["05/01/20", "nan", pd.NA], dtype="string")) == "%d/%m/%y"
    assert get_date_format(pd.Series(["05/01/20", None], dtype="category")) == "%d/%m/%y"


def test_missing_value_texts_dropped_by_label():
    # A label shared with a missing-value text takes every row of that label along.
    sr = pd.Series(["garbage", "NaN", "05/01/20"], index=[0, 0, 1])
    assert get_date_format(sr) == "%d/%m/%y"


@pytest.mark.parametrize(
    "values",
    [["2020-01-05", "2020-03-07", None, "NaN"], ["2020-01-05", "05/01/2020"], [1, "x", None]],
)
def test_series_not_changed(values):
    sr = pd.Series(values, index=[5, 3, 9, 1][: len(values)], name="c", dtype=object)
    before = sr.copy()
    try:
        get_date_format(sr)
    except UnknownDateFormatError:
        pass
    pd.testing.assert_series_equal(sr, before)


class TextForm:
    """A value whose text form raises ``error``, counting the attempts."""

    def __init__(self, error):
        self.error = error
        self.calls = 0

    def __str__(self):
        self.calls += 1
        raise self.error


@pytest.mark.parametrize(
    "before, error, raised",
    [
        # A TypeError where a format reaches the value ends the search.
        ([], TypeError("no text"), UnknownDateFormatError),
        (["2020-01-05"], TypeError("no text"), UnknownDateFormatError),
        # A ValueError rejects every format that reaches it.
        (["2020-01-05"], ValueError("no text"), UnknownDateFormatError),
        # Other errors reach the caller once a format gets that far ...
        ([], RuntimeError("boom"), RuntimeError),
        (["2020-01-05"], RuntimeError("boom"), RuntimeError),
        # ... even when the values before it are out of the timestamp range (checked later),
        (["01/01/1500"], RuntimeError("boom"), RuntimeError),
        # but not when every format fails on an earlier value.
        (["garbage"], RuntimeError("boom"), UnknownDateFormatError),
    ],
)
def test_failing_text_form(before, error, raised):
    value = TextForm(error)
    with pytest.raises(raised) as caught:
        get_date_format(pd.Series([*before, value], dtype=object))
    if raised is RuntimeError:
        assert caught.value is error
    else:
        assert caught.value.__cause__ is None and caught.value.__suppress_context__
    assert value.calls <= 1


@pytest.mark.parametrize(
    "values, expected",
    [
        # Unicode digits and white space are strptime's own business.
        (["2020-01-05", "\uff12\uff10\uff12\uff10-01-07"], "%Y-%d-%m"),
        (["2020-01-05\u00a010:20:30"], "%Y-%m-%d %H:%M:%S"),
        (["2020-01-25", "\uff12\uff10\uff12\uff10-01-07"], "%Y-%m-%d"),
        (["05/01/2020", "\u00e9"], None),
        (["\u0661\u0665/01/1500"], None),
    ],
)
def test_non_ascii_texts(values, expected):
    assert inferred(values) == expected
    assert reference_date_format(values) == expected


# --- the kernel against the reference -------------------------------------------------------

EDGE_TEXTS = [
    "2020-01-05 10:20:30",
    "2020-1-5 1:2:3",
    "2020-01-05 \t\n\x0b\x0c\r\x1c\x1f10:20:30",
    "2020-01-05  10:20:30",
    "2020-01-0510:20:30",
    "2020-01-05 10:20:30 ",
    " 2020-01-05 10:20:30",
    "2020-01-05 24:00:00",
    "2020-01-05 10:60:00",
    "2020-01-05 10:20:60",
    "2020-01-05 10:20:61",
    "2020-01-05 10:20:62",
    "2020-02-29 00:00:00",
    "2021-02-29 00:00:00",
    "1900-02-29 00:00:00",
    "2000-02-29 00:00:00",
    "2020-04-31",
    "2020-00-10",
    "2020-13-10",
    "0000-01-01",
    "9999-12-31 23:59:59",
    "1677-09-21 00:12:43.145224",
    "1677-09-21 00:12:43.145225",
    "1677-09-21 00:12:44",
    "1677-09-21 00:12:43",
    "2262-04-11 23:47:16.854775",
    "2262-04-11 23:47:16.854776",
    "2262-04-11 23:47:16",
    "2262-04-11 23:47:17",
    "2262-04-12",
    "1677-09-22",
    "2020-01-05 10:20:30.1234567",
    "2020-01-05 10:20:30.",
    "2020-01-05 10:20:30.000001",
    "2020-01-05 10:20:30.5",
    " 5/01/20",
    "  5/01/20",
    " 05/01/20",
    "5/ 1/20",
    "05/ 1/20",
    "05/1 /20",
    "31/12/68",
    "31/12/69",
    "01/01/00",
    "01/01/99",
    "12/25/20",
    "25/12/20",
    "32/01/20",
    "00/01/20",
    "05/01/2020",
    "05/01/020",
    "05/01/20200",
    "05-jan-2020",
    "05-JAN-2020",
    "05-Jan-2020",
    "05-Jna-2020",
    "05-January-2020",
    "2020-Jan-05T10:20:30Z",
    "2020-jan-05t10:20:30z",
    "2020-01-05T10:20:30Z",
    "2020-01-05T10:20:30",
    "2020-01-05t10:20:30zz",
    "05-2020-Jan 10:20",
    "2020-Jan-05 10:20:30",
    "2020-Jan-05 10:20:30.5",
    "2020-Jan-05 10.20",
    "2020/05/Jan 10.20.30",
    "20/05/Jan 1.2.3",
    "1.2",
    "",
    " ",
    "NaN",
    "20200105",
    "2020-01-05\x00",
    "2020-01-05 10:20:30\u00e9",
    "\uff12\uff10\uff12\uff10-01-05",
]


def assert_kernel_matches(text):
    for index, date_format in enumerate(DATE_FORMATS):
        if not text.isascii():
            assert TABLE.fits(index, text) is None
            with pytest.raises(ValueError):
                TABLE.parse(index, text)
            continue
        assert TABLE.parse(index, text) == reference_parse(text, date_format), (text, date_format)
        assert TABLE.fits(index, text) is reference_fits(text, date_format), (text, date_format)


@pytest.mark.parametrize("text", EDGE_TEXTS)
def test_kernel_per_string_and_format(text):
    assert_kernel_matches(text)


def field_values():
    near_bounds = st.sampled_from(
        [
            (1677, 9, 21, 0, 12, 43, 145224),
            (1677, 9, 21, 0, 12, 43, 145225),
            (2262, 4, 11, 23, 47, 16, 854775),
            (2262, 4, 11, 23, 47, 16, 854776),
            (1677, 9, 20, 23, 59, 59, 999999),
            (2262, 4, 12, 0, 0, 0, 0),
        ]
    )
    # Mostly years a timestamp holds, some around its bounds and anywhere strptime reads.
    year = st.one_of(
        st.integers(1950, 2070),
        st.integers(1678, 2261),
        st.integers(1950, 2070),
        st.integers(0, 9999),
        st.integers(1670, 1680),
        st.integers(2255, 2270),
    )
    free = st.tuples(
        year,
        st.integers(1, 12),
        st.integers(1, 31),
        st.integers(0, 24),
        st.integers(0, 60),
        st.integers(0, 61),
        st.integers(0, 999999),
    )
    return st.one_of(free, near_bounds)


@st.composite
def rendered(draw, date_format, fields):
    """``fields`` written in ``date_format``, with the liberties strptime takes."""
    year, month, day, hour, minute, second, microsecond = fields

    def number(value, space=False):
        forms = ["%02d" % value]
        if value < 10:
            forms.append(str(value))
            if space:
                forms.append(" %d" % value)
        return draw(st.sampled_from(forms))

    out = []
    i = 0
    while i < len(date_format):
        c = date_format[i]
        if c == " ":
            out.append("".join(draw(st.lists(st.sampled_from(WHITESPACE), min_size=1, max_size=3))))
        elif c != "%":
            out.append(draw(st.sampled_from([c.lower(), c.upper()])))
        else:
            i += 1
            d = date_format[i]
            if d == "d":
                out.append(number(day, space=True))
            elif d == "m":
                out.append(number(month))
            elif d == "b":
                name = MONTHS[month - 1]
                out.append(
                    draw(st.sampled_from([name, name.lower(), name.upper(), name.swapcase()]))
                )
            elif d == "y":
                out.append("%02d" % (year % 100))
            elif d == "Y":
                out.append("%04d" % year)
            elif d == "H":
                out.append(number(hour))
            elif d == "M":
                out.append(number(minute))
            elif d == "S":
                out.append(number(second))
            elif d == "f":
                out.append(("%06d" % microsecond)[: draw(st.integers(1, 6))])
        i += 1
    return "".join(out)


MUTATION_CHARS = list("0123456789/-:.TtZzJjaNn ") + ["\t", "\u00e9", "\u00a0", "\uff12"]


@st.composite
def mutated(draw, text):
    kind = draw(st.sampled_from(["none", "none", "insert", "delete", "replace", "append"]))
    if kind == "none" or (not text and kind in ("delete", "replace")):
        return text
    if kind == "append":
        return text + draw(st.text(st.sampled_from(MUTATION_CHARS), min_size=1, max_size=3))
    position = draw(st.integers(0, len(text) - (kind != "insert")))
    char = draw(st.sampled_from(MUTATION_CHARS))
    if kind == "insert":
        return text[:position] + char + text[position:]
    if kind == "delete":
        return text[:position] + text[position + 1 :]
    return text[:position] + char + text[position + 1 :]


@st.composite
def date_texts(draw):
    date_format = draw(st.sampled_from(DATE_FORMATS))
    return draw(mutated(draw(rendered(date_format, draw(field_values())))))


@settings(max_examples=300, deadline=None)
@given(date_texts())
def test_kernel_matches_strptime_on_generated_texts(text):
    assert_kernel_matches(text)


PACKED_FORMATS = [
    "%d%m%Y",
    "%m%d%y",
    "%H%M%S",
    "%Y%m%d%H%M%S%f",
    "%d%b%y",
    "%b%d",
    "%H%M",
    "%S.%f%d",
    "%d %m",
    "%f%S",
    # Both forms of a field: strptime keeps the one read last.
    "%m %b",
    "%b%m",
    "%y%Y",
    "%Y %y",
]
PACKED = FormatTable(PACKED_FORMATS)


@settings(max_examples=300, deadline=None)
@given(
    st.lists(
        st.sampled_from([*"0123456789 ", "jan", "JaN", "Dec", "feb", ".", "\t"]), max_size=10
    ).map("".join)
)
def test_kernel_backtracks_like_the_regex(text):
    # Adjacent fields make the regex backtrack between their one- and two-digit readings.
    for index, date_format in enumerate(PACKED_FORMATS):
        assert PACKED.parse(index, text) == reference_parse(text, date_format), (text, date_format)


@st.composite
def columns(draw):
    """A few texts in one format of the table, some mutated, some from another format, and
    some missing entries."""
    date_format = draw(st.sampled_from(DATE_FORMATS))
    n = draw(st.integers(1, 5))
    texts = [draw(rendered(date_format, draw(field_values()))) for _ in range(n)]
    if draw(st.booleans()):
        position = draw(st.integers(0, n - 1))
        texts[position] = draw(mutated(texts[position]))
    if draw(st.integers(0, 4)) == 0:
        other = draw(st.sampled_from(DATE_FORMATS))
        texts.append(draw(rendered(other, draw(field_values()))))
    if draw(st.booleans()):
        texts.insert(draw(st.integers(0, len(texts))), draw(st.sampled_from([None, "NaN", "nat"])))
    return texts


@settings(max_examples=300, deadline=None)
@given(columns())
def test_inference_matches_reference(values):
    assert inferred(values) == reference_date_format(values)
    texts = [v for v in values if v is not None and v not in MISSING_VALUE_FORMATS]
    if all(t.isascii() for t in texts):
        assert TABLE.first_fit(texts) == reference_first_fit(texts)


def test_kernel_search_reports_undecided_texts():
    texts = ["2020-01-05", "2020-\u00e9", "2020-01-25"]
    assert TABLE.search(texts) == ([DATE_FORMATS.index("%Y-%m-%d")], [1])
    with pytest.raises(ValueError):
        TABLE.first_fit(texts)
    assert TABLE.search(["x", "\u00e9"]) == ([], [])  # stops once no format is left
    assert TABLE.first_fit([]) == 0
    assert TABLE.first_fit(("05/01/20", "07/03/20")) == DATE_FORMATS.index("%d/%m/%y")


@pytest.mark.parametrize(
    "bad, error",
    [
        (["%Y-%j"], ValueError),
        (["%d %d"], ValueError),
        (["%Y%"], ValueError),
        (["%Y-\u00e9"], ValueError),
        ([1], TypeError),
    ],
)
def test_kernel_refuses_unsupported_formats(bad, error):
    with pytest.raises(error):
        FormatTable(bad)


def test_kernel_argument_errors():
    with pytest.raises(TypeError):
        TABLE.search(["2020-01-05", 5])
    with pytest.raises(IndexError):
        TABLE.fits(194, "2020-01-05")
    with pytest.raises(IndexError):
        TABLE.parse(-1, "2020-01-05")
