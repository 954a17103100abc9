"""Ordinary tables learned briefly: generation never fails, learned orders hold, and no text
seen fewer than five times comes back, neither from the synthesizer nor from its model file."""

import io

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tests.complex.conftest import make_synthesizer, small_config
from vantelo.common.sollack import ModelBinary
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.config import ModelBuilderConfig
from vantelo.metadata.factory import MetaExtractor
from vantelo.model.models import Histogram

RARE = 5  # the default min_value_count


def _orders_of_dates_and_tied_numbers(n=2000, dates_first=True):
    """d1 <= d2 (dates) and t_lo <= t_hi (whole numbers equal in half the rows)."""
    rng = np.random.default_rng(1)
    d1 = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 300, n), unit="D")
    d2 = d1 + pd.to_timedelta(rng.integers(0, 60, n), unit="D")
    lo = rng.integers(0, 100, n)
    hi = lo + np.where(rng.random(n) < 0.5, 0, rng.integers(1, 30, n))
    dates = {"d1": d1, "d2": d2}
    numbers = {"t_lo": lo, "t_hi": hi}
    return pd.DataFrame({**dates, **numbers} if dates_first else {**numbers, **dates})


def _notes_and_blanks():
    """700 texts, each once, and 300 blanks."""
    rng = np.random.default_rng(2)
    notes = np.array(["t%d u%d v w" % (i, i) for i in range(700)] + [""] * 300, dtype=object)
    rng.shuffle(notes)
    return pd.DataFrame({"note": notes, "x": rng.normal(size=1000)})


def _categories_with_rare_texts():
    """A colour the engine learns (a few rare ones, missing values, tied to x), and a city
    of many categories drawn apart, 30 of them once each."""
    rng = np.random.default_rng(3)
    n = 1000
    colour = rng.choice(["red", "green", "blue"], n).astype(object)
    colour[:4] = ["Zed Q.", "Ann X.", "Ann X.", "Bo"]
    city = np.array(["city%d" % i for i in rng.integers(0, 60, n)], dtype=object)
    city[10:40] = ["lone%d" % i for i in range(30)]
    df = pd.DataFrame({"colour": colour, "city": city, "x": rng.normal(size=n)})
    df.loc[df["colour"] == "red", "x"] += 2.0
    df.loc[rng.random(n) < 0.1, "colour"] = None
    return df


CASES = {
    "a date order beside a tied number order": _orders_of_dates_and_tied_numbers,
    "a tied number order beside a date order": lambda: _orders_of_dates_and_tied_numbers(
        dates_first=False
    ),
    "mostly distinct texts and blanks": _notes_and_blanks,
    "categories with rare texts": _categories_with_rare_texts,
}


def _rare_texts(df):
    rare = set()
    for name in df.columns:
        if df[name].dtype == object:
            counts = df[name].value_counts()
            rare |= set(counts[counts < RARE].index)
    return rare


def _texts_in(value, found):
    """Every text anywhere in a model file's variables."""
    if isinstance(value, dict):
        for key, item in value.items():
            _texts_in(key, found)
            _texts_in(item, found)
    elif isinstance(value, (list, tuple, set)):
        for item in value:
            _texts_in(item, found)
    elif isinstance(value, str):
        found.add(value)
    return found


@pytest.fixture(scope="module", params=list(CASES))
def learned(request):
    df = CASES[request.param]()
    tf.random.set_seed(4)
    np.random.seed(4)
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=20, verbose=0)
    return synth, df


def _checked(out, synth, df):
    assert list(out.columns) == list(df.columns)
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    for order in synth._learned_orders:
        larger, smaller = out[order["larger"]], out[order["smaller"]]
        both = larger.notna() & smaller.notna()
        assert (larger[both] >= smaller[both]).all(), order["larger"]
    rare = _rare_texts(df)
    for name in df.columns:
        if df[name].dtype == object:
            assert not out[name].isin(rare).any(), name
            share = out[name].isna().mean() - df[name].isna().mean()
            assert abs(share) < 0.04, name


def test_generated_rows_keep_the_orders_and_give_no_rare_text_back(learned):
    synth, df = learned
    _checked(synth.synthesize(1500), synth, df)


def test_the_model_file_holds_no_rare_text_and_generates_as_well(learned):
    synth, df = learned
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    variables = ModelBinary.from_file_or_path(buffer).get_model_dict()
    assert not _texts_in(variables, set()) & _rare_texts(df)
    buffer.seek(0)
    _checked(TessaroSynthesizer.import_model(buffer).synthesize(800), synth, df)


@pytest.mark.parametrize("how", ["default", "override", "no generated values"])
def test_rare_texts_come_back_only_where_the_user_lets_them(how):
    df = _categories_with_rare_texts()
    meta = MetaExtractor.extract(df)
    overrides = [Histogram(meta["colour"])] if how == "override" else None
    settings = ModelBuilderConfig(generate_identifiers=how != "no generated values")
    synth = TessaroSynthesizer(meta, small_config(model_builder_config=settings), overrides)
    drawn = set(synth._df_model["colour"].categories)
    if how == "default":
        assert drawn == {"red", "green", "blue"}
    else:
        assert drawn == set(df["colour"].dropna())
    # The caller's meta is left as it was.
    assert set(meta["colour"].categories) == set(df["colour"].dropna())
