"""The native date conversions against pandas: ``DateFormat.to_datetime`` must read texts as
``pd.to_datetime(format=...)`` does and ``DateFormat.strftime`` write dates as
``Series.dt.strftime``, for every format of the date table.

The reference is pandas itself, called value by value where an error has to be told apart from
a missing date.
"""

import random

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vantelo._native.dates import DateFormat, FormatTable
from vantelo.metadata.value.dateformat import DATE_FORMATS
from vantelo.transformer.child.date import strftime, to_datetime

NAT = np.iinfo(np.int64).min
LOWEST = NAT + 1
HIGHEST = np.iinfo(np.int64).max

# Instants that stress the calendar and the range: its ends, the epoch, leap days, month and
# year ends, the two-digit-year pivot, fractions at every digit.
EDGE_INSTANTS = [
    LOWEST,
    LOWEST + 999,
    HIGHEST,
    HIGHEST - 1_000_000_000,
    0,
    -1,
    1,
    pd.Timestamp("1677-09-21 00:12:44").value,
    pd.Timestamp("1900-02-28 23:59:59.999999").value,
    pd.Timestamp("1900-03-01").value,
    pd.Timestamp("1968-12-31 23:59:59").value,
    pd.Timestamp("1969-01-01").value,
    pd.Timestamp("1999-12-31 23:59:59.5").value,
    pd.Timestamp("2000-02-29 12:00:00").value,
    pd.Timestamp("2004-02-29 00:00:00.000001").value,
    pd.Timestamp("2020-01-05 10:20:30.123456789").value,
    pd.Timestamp("2068-12-31 23:59:59").value,
    pd.Timestamp("2069-01-01").value,
    pd.Timestamp("2100-02-28").value,
    pd.Timestamp("2262-04-11 23:47:16").value,
]


def program(date_format: str) -> DateFormat:
    return DateFormat(date_format)


def pandas_texts(ns: np.ndarray, date_format: str) -> pd.Series:
    return pd.Series(ns.view("M8[ns]")).dt.strftime(date_format)


def pandas_read(texts: list, date_format: str) -> np.ndarray:
    """pandas' reading in coerce mode, as int64 nanoseconds."""
    parsed = pd.to_datetime(pd.Series(texts, dtype=object), format=date_format, errors="coerce")
    return parsed.to_numpy().view(np.int64)


def pandas_fails(text: object, date_format: str) -> bool:
    """Whether pandas raises reading ``text`` alone in raise mode."""
    try:
        pd.to_datetime(pd.Series([text], dtype=object), format=date_format, errors="raise")
    except ValueError:
        return True
    return False


def variants(text: str) -> list:
    """Texts near a written date: white space, dropped zeros, other letter case, other
    fractions, leap seconds, impossible fields, stray characters."""
    out = [
        text,
        " " + text,
        text + " ",
        "\t" + text,
        text + "\n",
        text.replace(" ", "  "),
        text.replace(" ", "\t"),
        text.replace(" ", "T"),
        text.replace("-", "/"),
        text.replace("/", "-"),
        text.replace("0", "", 1),
        text.replace("-0", "-"),
        text.replace("/0", "/"),
        text.replace(":0", ":"),
        text.replace(" 0", " "),
        text.upper(),
        text.lower(),
        text + "Z",
        text + "+01:00",
        text + "0",
        text[:-1],
        text[1:],
        "-" + text,
        "+" + text,
        text.replace(":", ""),
        text.replace("-", ""),
    ]
    if "." in text:
        head, _, tail = text.rpartition(".")
        for digits in ("", "1", "12", "123456", "1234567", "123456789", "1234567891", "1" * 13):
            out.append(head + "." + digits)
        out.append(head + "." + tail + " ")
    for swap in ((":00", ":60"), (":00", ":61"), ("12", "13"), ("12", "24"), ("01", "00")):
        out.append(text.replace(*swap))
    return list(dict.fromkeys(out))


SPECIAL_TEXTS = ["", "NaT", "nat", "NAT", "nan", "NaN", "NAN", "null", "None", "Now", "TODAY"]


def edge_texts(date_format: str) -> list:
    ns = np.array(EDGE_INSTANTS, dtype=np.int64)
    written = pandas_texts(ns, date_format).tolist()
    texts = []
    for text in written:
        texts.extend(variants(text))
    texts.extend(SPECIAL_TEXTS)
    # Dates just outside the range and impossible days, in the format's own layout.
    for stamp in ("1677-09-21 00:12:43", "2262-04-11 23:47:17", "2021-02-28", "2020-02-29"):
        texts.extend(variants(pd.Timestamp(stamp).strftime(date_format)))
    for text in list(texts):
        texts.append(text.replace("28", "29").replace("29", "30"))
    return list(dict.fromkeys(texts))


class TestReadingAgainstPandas:
    @pytest.mark.parametrize("date_format", DATE_FORMATS)
    def test_edge_texts_coerce(self, date_format):
        texts = edge_texts(date_format)
        ns, failed_at, undecided = program(date_format).to_datetime(texts, True)
        assert not undecided
        np.testing.assert_array_equal(ns, pandas_read(texts, date_format))
        failing = [i for i, text in enumerate(texts) if pandas_fails(text, date_format)]
        assert failed_at == (failing[0] if failing else -1)

    @pytest.mark.parametrize("date_format", DATE_FORMATS[::7])
    def test_raise_mode_stops_at_the_first_failing_text(self, date_format):
        texts = edge_texts(date_format)
        failing = [i for i, text in enumerate(texts) if pandas_fails(text, date_format)]
        assert failing, "the edge texts include failures"
        _, failed_at, undecided = program(date_format).to_datetime(texts, False)
        assert not undecided
        assert failed_at == failing[0]
        good = [text for text in texts if not pandas_fails(text, date_format)]
        ns, failed_at, _ = program(date_format).to_datetime(good, False)
        assert failed_at == -1
        np.testing.assert_array_equal(ns, pandas_read(good, date_format))

    @pytest.mark.parametrize(
        "text, expected",
        [
            # pandas' ISO parser reads any number of fraction digits, and none at all.
            ("2020-01-05 10:20:30.", "2020-01-05 10:20:30"),
            ("2020-01-05 10:20:30.1234567891234", "2020-01-05 10:20:30.123456789"),
            # Its strptime rules read two spaces, and let second 60 roll over.
            ("2020-01-05  10:20:30.5", "2020-01-05 10:20:30.5"),
            ("2020-12-31 23:59:60.5", "2021-01-01 00:00:00.5"),
            # The ends of the range; the instant equal to NaT reads as NaT, without an error.
            ("1677-09-21 00:12:43.145224193", "1677-09-21 00:12:43.145224193"),
            ("1677-09-21 00:12:43.145224192", None),
            ("2262-04-11 23:47:16.854775807", "2262-04-11 23:47:16.854775807"),
        ],
    )
    def test_iso_parser_cases(self, text, expected):
        ns, failed_at, _ = program("%Y-%m-%d %H:%M:%S.%f").to_datetime([text], False)
        assert failed_at == -1
        assert ns[0] == (NAT if expected is None else pd.Timestamp(expected).value)

    @pytest.mark.parametrize(
        "text", ["2262-04-11 23:47:16.854775808", "1677-09-21 00:12:43.145224191", "-2020-01-05"]
    )
    def test_out_of_range_fails(self, text):
        _, failed_at, _ = program("%Y-%m-%d %H:%M:%S.%f").to_datetime([text], False)
        assert failed_at == 0

    @pytest.mark.parametrize(
        "values", [["2020-01-05", "é"], ["now"], ["today"], ["2020-01-05", 5], [b"2020-01-05"]]
    )
    def test_values_only_pandas_reads_are_left_undecided(self, values):
        _, _, undecided = program("%Y-%m-%d").to_datetime(values, True)
        assert undecided

    def test_missing_objects_read_as_nat(self):
        values = np.array([None, np.nan, float("nan"), "2020-01-05"], dtype=object)
        ns, failed_at, undecided = program("%Y-%m-%d").to_datetime(values, False)
        assert (failed_at, undecided) == (-1, False)
        assert ns.tolist() == [NAT, NAT, NAT, pd.Timestamp("2020-01-05").value]

    def test_long_column_read_in_parallel(self):
        rng = np.random.default_rng(3)
        ns = rng.integers(LOWEST, HIGHEST, 200_000)
        ns[::11] = NAT
        texts = pandas_texts(ns, "%d/%b/%Y %H:%M:%S.%f").to_numpy().copy()
        texts[5] = "31/Feb/2020 00:00:00.0"
        got, failed_at, undecided = program("%d/%b/%Y %H:%M:%S.%f").to_datetime(texts, True)
        assert (failed_at, undecided) == (5, False)
        want = pandas_read(texts.tolist(), "%d/%b/%Y %H:%M:%S.%f")
        np.testing.assert_array_equal(got, want)


class TestWritingAgainstPandas:
    @pytest.mark.parametrize("date_format", DATE_FORMATS)
    def test_edge_and_random_instants(self, date_format):
        rng = np.random.default_rng(len(date_format))
        ns = np.concatenate(
            [np.array(EDGE_INSTANTS + [NAT], dtype=np.int64), rng.integers(LOWEST, HIGHEST, 300)]
        )
        got = program(date_format).strftime(ns)
        want = pandas_texts(ns, date_format).to_numpy()
        assert got.dtype == object
        assert [type(v) for v in got] == [type(v) for v in want]
        assert pd.Series(got).equals(pd.Series(want))

    @pytest.mark.parametrize("date_format", ["%Y-%m-%d", "%d/%b/%y", "%Y-%m-%d %H:%M:%S"])
    def test_long_columns_shared_and_parallel(self, date_format):
        rng = np.random.default_rng(5)
        ns = rng.integers(
            pd.Timestamp("2000-01-01").value, pd.Timestamp("2001-01-01").value, 70_000
        )
        ns[::13] = NAT
        got = program(date_format).strftime(ns)
        assert pd.Series(got).equals(pandas_texts(ns, date_format))

    @pytest.mark.parametrize("date_format", ["%Y%%%m", "date: %d.%m.%Y  at %H:%M", "%H", ""])
    def test_formats_beyond_the_table(self, date_format):
        ns = np.array(EDGE_INSTANTS, dtype=np.int64)
        assert pd.Series(program(date_format).strftime(ns)).equals(pandas_texts(ns, date_format))

    @pytest.mark.parametrize("date_format", ["%y%y", "%A %j", "%Y\x00"])
    def test_formats_the_kernel_does_not_write_go_to_pandas(self, date_format):
        sr = pd.Series(np.array(EDGE_INSTANTS, dtype=np.int64).view("M8[ns]"))
        pd.testing.assert_series_equal(strftime(sr, date_format), sr.dt.strftime(date_format))

    def test_nul_in_format_is_refused(self):
        with pytest.raises(ValueError):
            program("%Y\x00").strftime(np.array([0], dtype=np.int64))


# -- generated texts -----------------------------------------------------------------------------

# Pieces a directive's place may hold: numbers of one to four digits (some out of range), month
# names in any case, white space, signs, fractions of every length, and stray characters.
PIECES = (
    [str(i) for i in range(0, 62)]
    + ["%02d" % i for i in range(0, 32)]
    + ["000", "123", "1999", "2020", "0001", "1677", "2262", "9999", "68", "69"]
    + ["jan", "Feb", "MAR", "sEp", "dec", "Dez", "ja"]
    + [" ", "  ", "\t", " \n", "", "-", "+", "T", "Z", ".", ":", "/", "x", "é"[:0]]
    + ["1" * k for k in range(1, 20)]
)


@st.composite
def texts_near(draw, date_format: str) -> str:
    """A text that follows ``date_format`` piece by piece, each piece drawn at random: the
    directive's own kind of value most of the time, anything from PIECES otherwise."""
    out = []
    i = 0
    while i < len(date_format):
        c = date_format[i]
        if c == "%" and i + 1 < len(date_format):
            d = date_format[i + 1]
            i += 2
            if draw(st.integers(0, 4)) == 0:
                out.append(draw(st.sampled_from(PIECES)))
                continue
            if d == "Y":
                out.append("%04d" % draw(st.integers(1600, 2300)))
            elif d == "y":
                out.append("%02d" % draw(st.integers(0, 99)))
            elif d == "b":
                month = draw(st.sampled_from(["jan", "feb", "mar", "apr", "may", "jun", "jul"]))
                out.append(draw(st.sampled_from([month, month.upper(), month.title()])))
            elif d == "f":
                out.append("".join(draw(st.lists(st.sampled_from("0123456789"), max_size=12))))
            else:
                width = draw(st.sampled_from(["%d", "%02d"]))
                out.append(width % draw(st.integers(0, 62)))
            continue
        i += 1
        if c == " " and draw(st.booleans()):
            out.append(draw(st.sampled_from(["  ", "\t", "T", "", " \x0b"])))
        else:
            out.append(c)
    if draw(st.integers(0, 6)) == 0:
        out.insert(draw(st.integers(0, len(out))), draw(st.sampled_from(PIECES)))
    return "".join(out)


@st.composite
def format_and_texts(draw, formats=DATE_FORMATS):
    date_format = draw(st.sampled_from(formats))
    texts = draw(st.lists(texts_near(date_format), min_size=1, max_size=30))
    return date_format, texts


# ISO-like formats beyond the table, to hold the ISO parser to pandas' in general.
OTHER_ISO_FORMATS = ("%Y", "%Y-%m", "%Y%m%d", "%Y-%m-%dT%H:%M:%S", "%Y.%m.%d %H", "%Y %m %d")


class TestGenerated:
    @settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(format_and_texts())
    def test_reading_table_formats(self, case):
        date_format, texts = case
        ns, _, undecided = program(date_format).to_datetime(texts, True)
        assert not undecided
        np.testing.assert_array_equal(ns, pandas_read(texts, date_format))

    @settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(format_and_texts(OTHER_ISO_FORMATS))
    def test_reading_other_iso_formats(self, case):
        date_format, texts = case
        ns, _, undecided = program(date_format).to_datetime(texts, True)
        assert not undecided
        np.testing.assert_array_equal(ns, pandas_read(texts, date_format))

    @settings(max_examples=150, deadline=None)
    @given(
        st.sampled_from(DATE_FORMATS),
        st.lists(st.integers(LOWEST, HIGHEST) | st.just(NAT), min_size=1, max_size=40),
    )
    def test_writing(self, date_format, values):
        ns = np.array(values, dtype=np.int64)
        got = program(date_format).strftime(ns)
        assert pd.Series(got).equals(pandas_texts(ns, date_format))

    @settings(max_examples=100, deadline=None)
    @given(st.sampled_from(DATE_FORMATS), st.lists(st.integers(LOWEST, HIGHEST), max_size=20))
    def test_written_texts_read_back(self, date_format, values):
        ns = np.array(values, dtype=np.int64)
        texts = pandas_texts(ns, date_format).tolist()
        got, failed_at, _ = program(date_format).to_datetime(texts, True)
        want = pandas_read(texts, date_format)
        np.testing.assert_array_equal(got, want)
        # Written texts only fail where the format drops what kept them in range.
        failing = [i for i, text in enumerate(texts) if pandas_fails(text, date_format)]
        assert failed_at == (failing[0] if failing else -1)


# -- the wrappers the transformers call ----------------------------------------------------------


class TestWrappers:
    def test_to_datetime_keeps_index_and_name(self):
        sr = pd.Series(["05/01/2020", None, "bad"], index=[7, 3, 9], name="when")
        got = to_datetime(sr, "%d/%m/%Y", errors="coerce")
        pd.testing.assert_series_equal(got, pd.to_datetime(sr, format="%d/%m/%Y", errors="coerce"))

    def test_raise_mode_raises_pandas_error(self):
        sr = pd.Series(["05/01/2020", "31/02/2020"], name="when")
        with pytest.raises(ValueError) as ours:
            to_datetime(sr, "%d/%m/%Y", errors="raise")
        with pytest.raises(ValueError) as theirs:
            pd.to_datetime(sr, format="%d/%m/%Y", errors="raise")
        assert str(ours.value) == str(theirs.value)
        assert type(ours.value) is type(theirs.value)

    @pytest.mark.parametrize(
        "values, date_format",
        [
            (["05/01/2020", "0٥/01/2020"], "%d/%m/%Y"),  # a non-ASCII digit: pandas decides
            (["2020-01-05", 20200105], "%Y-%m-%d"),
            (["2020-01-05", "x"], "%j/%Y"),  # a directive the kernel does not know
            ([pd.Timestamp("2020-01-05"), "2020-01-06"], "%Y-%m-%d"),
        ],
    )
    def test_fallbacks_give_pandas_result(self, values, date_format):
        sr = pd.Series(values, dtype=object)
        pd.testing.assert_series_equal(
            to_datetime(sr, date_format, errors="coerce"),
            pd.to_datetime(sr, format=date_format, errors="coerce"),
        )

    def test_strftime_keeps_index_and_name(self):
        sr = pd.Series(pd.to_datetime(["2020-01-05", None]), index=[4, 2], name="when")
        pd.testing.assert_series_equal(strftime(sr, "%d/%b/%y"), sr.dt.strftime("%d/%b/%y"))

    def test_strftime_of_other_resolution_goes_to_pandas(self):
        sr = pd.Series(pd.to_datetime(["2020-01-05"]).astype("M8[s]"))
        pd.testing.assert_series_equal(strftime(sr, "%Y"), sr.dt.strftime("%Y"))


def test_shuffled_table_round_trip():
    """Every table format, one column of dates each: written and read back by the kernel as
    pandas does."""
    rng = random.Random(11)
    for date_format in DATE_FORMATS:
        ns = np.array([rng.randrange(LOWEST, HIGHEST) for _ in range(50)], dtype=np.int64)
        texts = strftime(pd.Series(ns.view("M8[ns]")), date_format)
        pd.testing.assert_series_equal(
            to_datetime(texts, date_format, errors="raise"),
            pd.to_datetime(texts, format=date_format, errors="raise"),
        )


# -- passes that stop early ------------------------------------------------------------------------


class TestPassesThatStop:
    """A pass stops at a value only pandas reads, or at the first failing text without coerce;
    what it did not read is NaT, never whatever the new array's memory held."""

    @pytest.mark.parametrize(
        "values, coerce, failed_at, undecided",
        [
            (["2020-01-05", 5, "2020-01-06", "2020-01-07"], True, -1, True),
            (["2020-01-05", "é", "2020-01-06", "2020-01-07"], False, -1, True),
            (["2020-01-05", "now", "2020-01-06", "2020-01-07"], True, -1, True),
            (["2020-01-05", "bad", "2020-01-06", "2020-01-07"], False, 1, False),
        ],
        ids=["object", "non-ascii", "now", "failure"],
    )
    def test_values_after_the_stop_are_nat(self, values, coerce, failed_at, undecided):
        ns, got_failed_at, got_undecided = program("%Y-%m-%d").to_datetime(values, coerce)
        assert (got_failed_at, got_undecided) == (failed_at, undecided)
        assert ns.tolist() == [pd.Timestamp("2020-01-05").value, NAT, NAT, NAT]

    @pytest.mark.parametrize("stop", [5, 150_001])
    def test_long_column_stopped_in_one_range(self, stop):
        texts = pandas_texts(np.arange(200_000, dtype=np.int64) * 86_400 * 10**9, "%Y-%m-%d")
        values = texts.to_numpy().copy()
        values[stop] = 20200105
        ns, _, undecided = program("%Y-%m-%d").to_datetime(values, True)
        want = pandas_read(texts.tolist(), "%Y-%m-%d")
        assert undecided
        np.testing.assert_array_equal(ns[:stop], want[:stop])
        # The other ranges are read whole; the stopped one is NaT from the stop on.
        assert ((ns == want) | (ns == NAT)).all()
        assert ns[stop] == NAT


# -- arguments -------------------------------------------------------------------------------------


class TestArguments:
    @pytest.mark.parametrize("method", ["search", "first_fit"])
    @pytest.mark.parametrize("values", ["2020-01-05", b"2020-01-05", None, 5])
    def test_table_passes_refuse_what_is_not_a_sequence_of_texts(self, method, values):
        with pytest.raises(TypeError, match="values"):
            getattr(FormatTable(["%Y-%m-%d", "%Y"]), method)(values)

    @pytest.mark.parametrize(
        "build",
        [
            lambda: FormatTable("%Y"),
            lambda: FormatTable([b"%Y"]),
            lambda: FormatTable(["%Y", None]),
            lambda: FormatTable(None),
            lambda: DateFormat(b"%Y"),
        ],
        ids=["bare-text", "bytes-format", "none-format", "none", "bytes-date-format"],
    )
    def test_formats_must_be_texts(self, build):
        with pytest.raises(TypeError):
            build()

    @pytest.mark.parametrize("index", [True, 1.0, None, "1"])
    def test_format_index_must_be_an_int(self, index):
        table = FormatTable(["%Y-%m-%d", "%Y"])
        with pytest.raises(TypeError, match="index"):
            table.fits(index, "2020")
        with pytest.raises(TypeError, match="index"):
            table.parse(index, "2020")

    def test_format_index_of_numpy_integers(self):
        table = FormatTable(["%Y-%m-%d", "%Y"])
        assert table.fits(np.int64(1), "2020") is True
        assert table.parse(np.uint8(1), "2020") == (2020, 1, 1, 0, 0, 0, 0)

    @pytest.mark.parametrize("coerce", [None, 1, 0, "yes"])
    def test_coerce_must_be_a_bool(self, coerce):
        with pytest.raises(TypeError, match="coerce"):
            program("%Y").to_datetime(["2020"], coerce)

    @pytest.mark.parametrize(
        "values", [None, "2020", b"2020", 5, np.array([["2020"]], dtype=object)]
    )
    def test_to_datetime_refuses_what_is_not_a_sequence(self, values):
        with pytest.raises(TypeError, match="values"):
            program("%Y").to_datetime(values, True)

    def test_strftime_refuses_unsigned_values_it_would_wrap(self):
        values = np.array([0, np.iinfo(np.int64).max + 1], dtype=np.uint64)
        with pytest.raises(OverflowError, match="int64"):
            program("%Y").strftime(values)
        with pytest.raises(OverflowError, match="int64"):
            program("%Y").strftime([2**63])  # numpy reads it as uint64

    @pytest.mark.parametrize(
        "values",
        [
            np.array([0, 10**18, HIGHEST], dtype=np.uint64),
            np.array([0, 10**18, HIGHEST], dtype=np.int64).view("M8[ns]"),
            [0, 10**18, HIGHEST],
            np.array([0, 10**9, 2**31 - 1], dtype=np.int32),
        ],
        ids=["uint64", "datetime64-ns", "list", "int32"],
    )
    def test_strftime_converts_integers_exactly(self, values):
        ns = (
            np.asarray(values).astype(np.int64)
            if np.asarray(values).dtype.kind != "M"
            else (np.asarray(values).view(np.int64))
        )
        got = program("%Y-%m-%d %H:%M:%S.%f").strftime(values)
        assert pd.Series(got).equals(pandas_texts(ns, "%Y-%m-%d %H:%M:%S.%f"))

    @pytest.mark.parametrize(
        "values",
        [
            None,
            "0",
            np.array([1.5e18]),
            np.array([True]),
            np.array([10**9], dtype="M8[s]"),
            np.array([1], dtype="m8[ns]"),
            [None],
            np.array(["0"], dtype=object),
        ],
        ids=["none", "text", "float", "bool", "datetime64-s", "timedelta", "none-item", "object"],
    )
    def test_strftime_refuses_what_is_not_integer_nanoseconds(self, values):
        with pytest.raises(TypeError, match="values"):
            program("%Y").strftime(values)
