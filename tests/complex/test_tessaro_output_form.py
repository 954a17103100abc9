"""Generated tables come back in the form of the learned one: dtypes, whole numbers within the
range, decimals, dates at their resolution and in their time zone, texts and categories, on the
engine's columns and on the columns sampled outside it."""

import io
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import tensorflow as tf  # noqa: E402

from vantelo.complex.tessaro import TessaroSynthesizer  # noqa: E402
from vantelo.metadata.factory import MetaExtractor  # noqa: E402
from vantelo.metadata.value.continuous import Integer  # noqa: E402

pytestmark = pytest.mark.slow

N = 300
ZONE = "Europe/Berlin"


def table(n: int = N, seed: int = 0) -> pd.DataFrame:
    """Every kind of column whose form has to survive, on a few hundred rows; "code" and
    "shelf" have more categories than the square root of the rows (sampled outside the
    engine), of letters only (codes of letters and digits would be repeating entity ids)."""
    rng = np.random.default_rng(seed)
    letters = ["%s%s" % (a, b) for a in "abcdefgh" for b in "xyzwv"]
    whole = rng.integers(0, 100, n).astype(np.float64)
    whole[rng.random(n) < 0.2] = np.nan
    nullable = pd.array(rng.integers(5, 60, n), dtype="Int64")
    nullable[rng.random(n) < 0.2] = pd.NA
    day = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 800, n), unit="D")
    minute = pd.Timestamp("2021-06-01") + pd.to_timedelta(rng.integers(0, 90_000, n), unit="min")
    zoned = pd.Timestamp("2021-01-01", tz=ZONE) + pd.to_timedelta(
        rng.integers(0, 20_000_000, n), unit="s"
    )
    midnight = (
        pd.Timestamp("2021-01-01", tz=ZONE) + pd.to_timedelta(rng.integers(0, 400, n), unit="D")
    ).normalize()
    flag = pd.Series(rng.choice(np.array([True, False, None], dtype=object), n), dtype=object)
    return pd.DataFrame(
        {
            "whole": whole,
            "count": rng.integers(0, 50, n),
            "nullable": nullable,
            "price": np.round(rng.normal(12.0, 3.0, n), 1),
            "day": day,
            "minute": minute,
            "zoned": zoned,
            "midnight": midnight,
            "label": pd.array(rng.choice(["low", "mid", "high"], n), dtype="string"),
            "flag": flag,
            "kind": pd.Categorical(rng.choice(["x", "y", "z"], n), categories=["z", "y", "x", "w"]),
            "code": pd.array(["c" + letters[i] for i in rng.integers(0, 40, n)], dtype="string"),
            "shelf": pd.Categorical(
                ["s" + letters[i] for i in rng.integers(0, 40, n)],
                categories=["s" + text for text in letters[:41]],
            ),
        }
    )


# Zoned dates are learned in a table of their own, so that the other columns are checked even
# where zoned dates cannot be learned.
ZONED = ["zoned", "midnight", "price"]


def learn(df: pd.DataFrame):
    """``df``, its synthesizer learned briefly, and 300 generated rows."""
    tf.random.set_seed(0)
    np.random.seed(0)
    synth = TessaroSynthesizer(df_meta=MetaExtractor.extract(df))
    synth.learn(df, num_iterations=50, verbose=0)
    return df, synth, synth.synthesize(300)


@pytest.fixture(scope="module")
def learned():
    """The table without zoned dates, learned."""
    return learn(table().drop(columns=["zoned", "midnight"]))


@pytest.fixture(scope="module")
def learned_zoned():
    """Zoned dates (any second; local midnights) and a number, learned."""
    return learn(table()[ZONED])


def test_the_whole_number_column_is_seen_as_integers():
    assert isinstance(MetaExtractor.extract(table())["whole"], Integer)


def test_every_column_comes_back_in_its_dtype(learned):
    df, _, out = learned
    assert list(out.columns) == list(df.columns)
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    for column in ("kind", "shelf"):
        assert list(out[column].cat.categories) == list(df[column].cat.categories)


def test_zoned_dates_come_back_in_their_zone(learned_zoned):
    df, _, out = learned_zoned
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    assert str(out["zoned"].dt.tz) == ZONE


def test_without_missing_values_the_dtypes_stay(learned):
    df, synth, _ = learned
    out = synth.synthesize(200, produce_nans=False)
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    assert set(out["flag"].dropna()) <= {True, False}


@pytest.mark.parametrize("column", ["whole", "count", "nullable"])
def test_whole_numbers_within_the_learned_range(learned, column):
    df, _, out = learned
    values = out[column].dropna().to_numpy(dtype=np.float64)
    assert len(values) > 0
    np.testing.assert_array_equal(values, np.round(values))
    assert values.min() >= df[column].min() and values.max() <= df[column].max()


@pytest.mark.parametrize("column", ["whole", "nullable"])
def test_missing_numbers_stay_missing(learned, column):
    _, _, out = learned
    assert 0 < out[column].isna().mean() < 0.6


def test_numbers_keep_their_decimals(learned):
    _, _, out = learned
    values = out["price"].dropna().to_numpy()
    np.testing.assert_array_equal(values, np.round(values, 1))
    assert not np.array_equal(values, np.round(values))


@pytest.mark.parametrize(("column", "unit"), [("day", "D"), ("minute", "min")])
def test_dates_come_at_the_resolution_the_table_shows(learned, column, unit):
    _, _, out = learned
    dates = out[column].dropna()
    assert len(dates) > 0
    pd.testing.assert_series_equal(dates.dt.floor(unit), dates)


def test_zoned_dates_of_whole_days_come_at_local_midnight(learned_zoned):
    _, _, out = learned_zoned
    dates = out["midnight"].dropna()
    assert len(dates) > 0
    pd.testing.assert_series_equal(dates.dt.floor("D"), dates)
    assert (dates.dt.hour == 0).all()


@pytest.mark.parametrize("column", ["zoned", "midnight"])
def test_zoned_dates_stay_near_the_learned_range(learned_zoned, column):
    df, _, out = learned_zoned
    span = df[column].max() - df[column].min()
    assert out[column].min() >= df[column].min() - span
    assert out[column].max() <= df[column].max() + span


@pytest.mark.parametrize("column", ["label", "code", "kind", "shelf"])
def test_texts_and_categories_are_the_learned_ones(learned, column):
    df, _, out = learned
    assert set(out[column].dropna()) <= set(df[column].dropna())


def test_an_object_column_of_truth_values_keeps_objects(learned):
    _, _, out = learned
    present = out["flag"].dropna()
    assert {type(v) for v in present} == {bool}
    assert out["flag"].isna().any()


@pytest.mark.parametrize("fixture", ["learned", "learned_zoned"])
def test_a_stored_synthesizer_generates_the_same_form(request, fixture):
    df, synth, _ = request.getfixturevalue(fixture)
    stream = io.BytesIO()
    synth.export_model(stream, title="form")
    stream.seek(0)
    out = TessaroSynthesizer.import_model(stream).synthesize(200)
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    values = out["price"].dropna().to_numpy()
    np.testing.assert_array_equal(values, np.round(values, 1))
    dates = out["day" if "day" in out else "midnight"]
    pd.testing.assert_series_equal(dates.dt.floor("D"), dates)


# -- regular dates, generated by an enumeration apart from the engine ----------------------------


def regular_dates(n: int = 120) -> pd.DataFrame:
    """One date a day in three forms: zoned, text in a day-first format (objects and pandas
    strings), and a number beside them."""
    days = pd.date_range("2023-03-20", periods=n, freq="D")
    return pd.DataFrame(
        {
            "zoned_day": days.tz_localize(ZONE),
            "text_day": pd.Series(days.strftime("%d/%m/%Y"), dtype=object),
            "string_day": pd.array(days.strftime("%Y-%m-%d"), dtype="string"),
            "price": np.round(np.random.default_rng(1).normal(12.0, 3.0, n), 1),
        }
    )


@pytest.fixture(scope="module")
def learned_regular():
    return learn(regular_dates())


def test_regular_dates_are_generated_as_an_enumeration(learned_regular):
    _, synth, _ = learned_regular
    shallow = dict(synth._df_model_shallow.items())
    assert {"zoned_day", "text_day", "string_day"} <= set(shallow)
    assert all(type(shallow[n]).__name__ == "Enumeration" for n in ("zoned_day", "text_day"))


def test_regular_dates_come_back_in_their_zone_and_text_format(learned_regular):
    df, _, out = learned_regular
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    # The zone's clock counts the days on, across the change to summer time (2023-03-26).
    assert (out["zoned_day"] == out["zoned_day"].dt.normalize()).all()
    np.testing.assert_array_equal(out["zoned_day"][:120], df["zoned_day"])
    assert out["text_day"][:120].tolist() == df["text_day"].tolist()
    assert out["string_day"][:120].tolist() == df["string_day"].tolist()
    assert (
        pd.to_datetime(out["text_day"], format="%d/%m/%Y")
        .diff()
        .dropna()
        .eq(pd.Timedelta(days=1))
        .all()
    )


def test_a_stored_synthesizer_keeps_the_form_of_regular_dates(learned_regular):
    df, synth, _ = learned_regular
    stream = io.BytesIO()
    synth.export_model(stream, title="regular dates")
    stream.seek(0)
    out = TessaroSynthesizer.import_model(stream).synthesize(50)
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    assert out["text_day"].tolist() == df["text_day"][:50].tolist()
