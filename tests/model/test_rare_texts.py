"""Texts that a column of categories shows too rarely: left out of the column's histogram, or
the column learned as free text; their rows learned as rows of the kept texts."""

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.categorical import String
from vantelo.model.factory import ModelFactory
from vantelo.model.models import Histogram, IdentifierModel
from vantelo.model.models.text import TextModel
from vantelo.model.rare_texts import (
    kept_text_models,
    text_category_model,
    with_rare_texts_redrawn,
)


def _rare(count, start=0):
    """``count`` texts of two words, each of them once."""
    return ["rare %d" % i for i in range(start, start + count)]


def _notes_and_blanks():
    return ["t%d u%d v w" % (i, i) for i in range(700)] + [""] * 300


_CASES = [
    # (values, the rule's count, model, texts it draws among: None for every text)
    (["red", "blue", "green"] * 5, 5, Histogram, None),
    (["red"] * 30 + ["blue"] * 20 + _rare(3), 5, Histogram, ["blue", "red"]),
    (["red"] * 5 + ["blue"] * 5 + ["green"] * 4, 5, Histogram, ["blue", "red"]),
    (["red"] * 10 + _rare(12), 5, TextModel, None),
    (_notes_and_blanks(), 5, TextModel, None),
    (_rare(40), 5, TextModel, None),
    (["red"] * 30 + _rare(3), 1, Histogram, None),
    (["red"] * 10 + _rare(12), 2, TextModel, None),
    (["%05d" % (i * 37) for i in range(60)] * 2, 5, IdentifierModel, None),
    (["%05d" % (i * 37) for i in range(60)] + ["00000"] * 10, 5, TextModel, None),
]
_IDS = [
    "every text seen often",
    "a few rare texts",
    "seen as often as the rule asks",
    "rare texts in most rows",
    "mostly distinct notes and blanks",
    "every text seen once",
    "every text may come back",
    "a rule of two",
    "codes of one word seen twice",
    "codes of one word, one of them common",
]


@pytest.mark.parametrize("values, least, model_class, drawn", _CASES, ids=_IDS)
def test_texts_seen_too_rarely_never_come_back(values, least, model_class, drawn):
    df = pd.DataFrame({"word": values, "n": np.arange(len(values)) % 3})
    df_meta = MetaExtractor.extract(df)
    df_model = ModelFactory()(df_meta)
    assert type(df_model["word"]) is Histogram  # the factory's own choice: all the texts
    changed = kept_text_models(df_model, set(), least)
    model = df_model["word"]
    assert type(model) is model_class
    assert changed == (
        [] if drawn is None and model_class is Histogram else [("word", model_class.__name__)]
    )
    # The caller's meta keeps every text; a histogram of fewer texts has a copy of its own,
    # which the table model holds too.
    assert df_meta["word"].categories == sorted(set(values))
    assert df_model.meta["word"] is model.meta
    if drawn is None:
        assert model.meta is df_meta["word"]
    else:
        assert model.categories == drawn and model.meta is not df_meta["word"]
    np.random.seed(0)
    sample = df_model.fit(df).sample(2000)["word"].dropna()
    counts = df["word"].value_counts()
    assert not sample.isin(counts[counts < least].index).any()
    if model_class is Histogram:
        assert sample.isin(counts[counts >= least].index).all()
    if model_class is IdentifierModel:
        # New codes in the column's form (a digit longer, where asked for many more than the
        # table holds).
        assert sample.str.fullmatch(r"\d{5,6}").all()


def test_models_the_caller_chose_and_metas_without_counts_keep_their_texts():
    df = pd.DataFrame({"word": ["red"] * 30 + _rare(3), "other": ["red"] * 30 + _rare(3)})
    df_meta = MetaExtractor.extract(df)
    df_model = ModelFactory()(df_meta)
    assert kept_text_models(df_model, {"word"}, 5) == [("other", "Histogram")]
    assert df_model["word"].categories == sorted(set(df["word"]))
    meta = String.from_dict(df_meta["word"].to_dict())
    assert meta.category_counts is None and text_category_model(meta, 5) is None


def test_rows_of_rare_texts_are_learned_as_rows_of_the_kept_texts():
    n = 1000
    words = np.array(["red"] * 600 + ["blue"] * 300 + _rare(60) + [None] * 40, dtype=object)
    df = pd.DataFrame({"word": words, "other": _rare(n), "x": np.arange(float(n))})
    df_model = ModelFactory()(MetaExtractor.extract(df))
    kept_text_models(df_model, {"other"}, 5)
    before = df.copy(deep=True)
    np.random.seed(1)
    out = with_rare_texts_redrawn(df_model, df)
    pd.testing.assert_frame_equal(df, before)
    # Missing values stay; the rare texts become the kept ones, at about their shares.
    pd.testing.assert_series_equal(out["word"].isna(), df["word"].isna())
    assert out["word"].dropna().isin(["red", "blue"]).all()
    moved = df["word"].isin(_rare(60))
    assert 20 <= (out.loc[moved, "word"] == "red").sum() <= 55
    assert (out.loc[~moved, "word"].fillna("-") == df.loc[~moved, "word"].fillna("-")).all()
    # Columns of other models are shared as they are; a frame without rare texts comes back.
    assert out["x"] is df["x"] or out["x"].equals(df["x"])
    pd.testing.assert_series_equal(out["other"], df["other"])
    assert with_rare_texts_redrawn(df_model, out) is out


def test_rare_texts_keep_a_string_column_its_dtype():
    df = pd.DataFrame({"word": pd.array(["red"] * 30 + _rare(3), dtype="string")})
    df_model = ModelFactory()(MetaExtractor.extract(df))
    kept_text_models(df_model, set(), 5)
    out = with_rare_texts_redrawn(df_model, df)
    assert out["word"].dtype == df["word"].dtype and out["word"].isin(["red"]).all()
