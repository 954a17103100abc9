"""Tests of the free-text model: no training text comes back whole, no rare word is learned,
shares and word counts are kept, the dictionary form holds no rare text, and degenerate
columns still sample."""

from collections import Counter
from typing import Any, Iterator, List

import numpy as np
import pandas as pd
import pytest

from vantelo.common.sollack import ModelBinary
from vantelo.metadata.value.categorical import String
from vantelo.model.base import Model
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.text import TextModel

COMMON_WORDS = (
    "patient stable today follow up next week pain reduced called back no change in "
    "medication seen by doctor wound healing well advised rest fluids reported mild fever "
    "sleeping better"
).split()
NAMES = ["Okonkwo", "Vasquez", "Lindqvist", "Haddad", "Brannigan"]


def _folded(text: str) -> str:
    return " ".join(text.split()).rstrip(".").rstrip().casefold()


def _texts(sr: pd.Series) -> List[str]:
    return [v for v in sr.tolist() if isinstance(v, str)]


@pytest.fixture(scope="module")
def notes() -> pd.DataFrame:
    """400 notes: "n/a" about 8%, missing about 5%, the rest sentences of common words, with a
    name or a number in single rows."""
    rng = np.random.default_rng(7)
    rows: List[Any] = []
    for i in range(400):
        r = rng.random()
        if r < 0.08:
            rows.append("n/a")
            continue
        if r < 0.13:
            rows.append(None)
            continue
        words = list(rng.choice(COMMON_WORDS, size=int(rng.integers(2, 9))))
        if i % 25 == 0:
            words.insert(1, NAMES[(i // 25) % len(NAMES)] + str(i))
        if i % 31 == 0:
            words.append(str(4000 + i))
        text = " ".join(words)
        rows.append(text[0].upper() + text[1:] + ".")
    return pd.DataFrame({"note": rows})


@pytest.fixture(scope="module")
def fitted(notes: pd.DataFrame) -> TextModel:
    return TextModel(String("note").extract(notes)).fit(notes)


def rare_texts(df: pd.DataFrame, min_count: int = 5) -> set:
    counts = Counter(_texts(df["note"]))
    return {text for text, count in counts.items() if count < min_count}


def rare_words(df: pd.DataFrame, min_count: int = 5) -> set:
    rows: Counter = Counter()
    for text in _texts(df["note"]):
        rows.update(set(text.split()))
    return {word for word, count in rows.items() if count < min_count}


def strings_in(value: Any) -> Iterator[str]:
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for key, item in value.items():
            yield from strings_in(key)
            yield from strings_in(item)
    elif isinstance(value, (list, tuple)):
        for item in value:
            yield from strings_in(item)


class TestNoTrainingTextComesBack:
    def test_generated_texts_never_match_a_rare_training_text(self, notes, fitted):
        np.random.seed(0)
        sample = _texts(fitted.sample(5000, produce_nans=False)["note"])
        rare = rare_texts(notes)
        assert not set(sample) & rare
        assert not {_folded(t) for t in sample} & {_folded(t) for t in rare}

    def test_no_rare_word_is_learned_or_generated(self, notes, fitted):
        rare = rare_words(notes)
        assert any(word.startswith(tuple(NAMES)) for word in rare)
        weights = fitted.get_weights()
        assert not set(weights["vocabulary"]) & rare
        assert all(count >= 5 for _, _, count in weights["transitions"])
        np.random.seed(1)
        sample = _texts(fitted.sample(5000, produce_nans=False)["note"])
        generated_words = {word for text in sample for word in text.split()}
        assert not generated_words & rare

    def test_model_whose_every_draw_is_a_training_text_still_ends(self):
        # "ok" and "ok ok" are both rare, and the word model can make nothing else: the filter
        # rejects every draw, so words must be appended.
        df = pd.DataFrame({"note": ["ok"] * 4 + ["ok ok"] * 4})
        model = TextModel(String("note").extract(df)).fit(df)
        np.random.seed(2)
        sample = _texts(model.sample(300, produce_nans=False)["note"])
        assert len(sample) == 300
        assert not {_folded(t) for t in sample} & {"ok", "ok ok"}

    def test_common_values_come_back_whole_at_their_share(self, notes, fitted):
        present = notes["note"].dropna()
        share = float((present == "n/a").mean())
        assert fitted.get_weights()["common_values"] == pytest.approx({"n/a": share})
        np.random.seed(3)
        sample = fitted.sample(8000, produce_nans=False)["note"]
        assert float((sample == "n/a").mean()) == pytest.approx(share, abs=0.015)


class TestShapeOfGeneratedText:
    def test_word_count_distribution_is_kept(self, notes, fitted):
        rare = rare_texts(notes)
        real = Counter(len(t.split()) for t in _texts(notes["note"]) if t in rare)
        np.random.seed(4)
        sample = _texts(fitted.sample(6000, produce_nans=False)["note"])
        made = Counter(len(t.split()) for t in sample if t != "n/a")
        lengths = set(real) | set(made)
        real_total, made_total = sum(real.values()), sum(made.values())
        distance = 0.5 * sum(abs(real[k] / real_total - made[k] / made_total) for k in lengths)
        assert distance < 0.08

    def test_capital_and_full_stop_habits_are_kept(self):
        # The capitalised first words and the words carrying the full stop are all rare, so
        # only the learned habit can put a capital and a full stop on generated texts.
        rng = np.random.default_rng(9)
        rows = [
            "Opener%d %s closing%d." % (i, " ".join(rng.choice(COMMON_WORDS, size=4)), i)
            for i in range(200)
        ]
        df = pd.DataFrame({"note": rows})
        model = TextModel(String("note").extract(df)).fit(df)
        assert all(w.islower() for w in model.get_weights()["vocabulary"])
        np.random.seed(5)
        sample = _texts(model.sample(1000, produce_nans=False)["note"])
        assert all(t[0].isupper() and t.endswith(".") for t in sample)

    def test_texts_end_only_with_words_that_ended_a_training_text(self):
        # Place names joined by "&" or "upon": the joining words never end a name.
        rng = np.random.default_rng(11)
        places = ["Barrow", "Furness", "Berwick", "Tweed", "Stoke", "Trent", "Ashton", "Lyne"]
        rows = [
            " ".join(
                [
                    str(rng.choice(places)),
                    str(rng.choice(["&", "upon", "and"])),
                    str(rng.choice(places)),
                ]
            )
            if rng.random() < 0.5
            else " ".join(rng.choice(places, size=int(rng.integers(1, 3))))
            for _ in range(400)
        ]
        df = pd.DataFrame({"name": rows})
        model = TextModel(String("name").extract(df)).fit(df)
        np.random.seed(12)
        sample = _texts(model.sample(2000, produce_nans=False)["name"])
        assert not any(t.split()[-1] in ("&", "upon", "and") for t in sample)
        # a file written before last words were counted still samples, as it did
        d = model.to_dict()
        d.pop("last_counts")
        older = _texts(TextModel.from_dict(d).sample(2000, produce_nans=False)["name"])
        assert any(t.split()[-1] in ("&", "upon", "and") for t in older)

    def test_missing_share_is_kept_and_can_be_switched_off(self, notes, fitted):
        share = float(notes["note"].isna().mean())
        np.random.seed(6)
        with_nans = fitted.sample(8000)
        assert float(with_nans["note"].isna().mean()) == pytest.approx(share, abs=0.012)
        assert not fitted.sample(2000, produce_nans=False)["note"].isna().any()

    def test_frame_is_named_and_indexed_like_the_model(self, fitted):
        out = fitted.sample(7)
        assert list(out.columns) == ["note"]
        assert list(out.index) == list(range(7))
        assert fitted.sample(0).shape == (0, 1)

    def test_string_dtype_comes_back(self, notes):
        df = notes.astype({"note": "string"})
        model = TextModel(String("note").extract(df)).fit(df)
        assert model.sample(20)["note"].dtype == "string"

    def test_fit_leaves_the_frame_unchanged(self, notes):
        before = notes.copy()
        TextModel(String("note").extract(notes)).fit(notes)
        pd.testing.assert_frame_equal(notes, before)


class TestRepeatability:
    def test_same_seed_same_sample(self, fitted):
        np.random.seed(11)
        first = fitted.sample(500)
        np.random.seed(11)
        second = fitted.sample(500)
        np.random.seed(12)
        third = fitted.sample(500)
        pd.testing.assert_frame_equal(first, second)
        assert not first.equals(third)


class TestDictionaryForm:
    def test_round_trip_samples_the_same_and_stores_no_rare_text(self, notes, fitted):
        d = fitted.to_dict()
        stored = set(strings_in(d))
        assert not stored & rare_texts(notes)
        assert not {word for s in stored for word in s.split()} & rare_words(notes)
        assert d["meta"]["categories"] == ["n/a"]
        stored_file = ModelBinary.from_model_dict(d)
        rebuilt = Model.from_dict_with_class_name(stored_file.get_model_dict())
        assert type(rebuilt) is TextModel and rebuilt.min_count == 5
        np.random.seed(21)
        expected = fitted.sample(1000)
        np.random.seed(21)
        pd.testing.assert_frame_equal(rebuilt.sample(1000), expected)

    def test_dict_without_learned_state_gives_unfitted_model(self, notes):
        model = TextModel(String("note").extract(notes), min_count=3)
        rebuilt = Model.from_dict_with_class_name(model.to_dict())
        assert type(rebuilt) is TextModel and rebuilt.min_count == 3
        assert not rebuilt.fitted
        with pytest.raises(ModelNotFittedError):
            rebuilt.sample(3)

    @pytest.mark.parametrize(
        "change, error",
        [
            (lambda d: d.pop("vocabulary"), ValueError),
            (lambda d: d.update(generated_share="0.9"), TypeError),
            (lambda d: d.update(generated_share=1.5), ValueError),
            (lambda d: d.update(common_values={"n/a": 1}), TypeError),
            (lambda d: d.update(unigram_counts=d["unigram_counts"][:-1]), ValueError),
            (lambda d: d.update(first_counts=[True] * len(d["first_counts"])), TypeError),
            (lambda d: d.update(transitions=[[0, 10_000, 5]]), ValueError),
            (lambda d: d.update(transitions=[[0, 1]]), ValueError),
            (lambda d: d.update(token_counts=[[3, -1]]), ValueError),
            (lambda d: d.update(token_counts=[[10**9, 1]]), ValueError),
            # Beyond what a fit can produce: a text of 10**6 words, a word of 101 letters,
            # more rows of counts than a fit keeps, a vocabulary word no fit keeps.
            (lambda d: d.update(token_counts=[[10**6, 1]]), ValueError),
            (lambda d: d.update(token_counts=[[10_001, 1]]), ValueError),
            (lambda d: d.update(word_lengths=[[101, 1]]), ValueError),
            (lambda d: d.update(token_counts=[[i, 1] for i in range(1, 202)]), ValueError),
            (lambda d: d.update(word_lengths=[[i, 1] for i in range(1, 52)]), ValueError),
            (lambda d: d.update(vocabulary=["x" * 101] + d["vocabulary"][1:]), ValueError),
            (lambda d: d.update(vocabulary=["two words"] + d["vocabulary"][1:]), ValueError),
            (lambda d: d.update(column_dtype="category"), ValueError),
            (lambda d: d.update(value_filter={}), ValueError),
            (lambda d: d.update(last_counts=d["last_counts"][:-1]), ValueError),
            (lambda d: d.update(last_counts=[-1] * len(d["last_counts"])), ValueError),
        ],
    )
    def test_malformed_state_is_refused(self, fitted, change, error):
        d = fitted.to_dict()
        change(d)
        with pytest.raises(error):
            TextModel.from_dict(d)

    def test_fit_stores_no_more_than_a_file_may_ask(self):
        # Rare texts of 12,000 words, and a 150-letter token in many rows: the fit counts
        # them as 10,000 words and a word of 100 letters, keeps no such token, and reads
        # itself back.
        long_token = "q" * 150
        texts = [
            text + " n%d" % i
            for i in range(4)
            for text in ("alpha beta " * 6_000, long_token + " alpha beta", "alpha gamma")
        ]
        column = pd.DataFrame({"note": texts})
        model = TextModel(String("note").extract(column), min_count=2).fit(column)
        d = model.to_dict()
        assert max(value for value, _ in d["token_counts"]) == 10_000
        assert max(value for value, _ in d["word_lengths"]) == 100
        assert long_token not in d["vocabulary"]
        assert TextModel.from_dict(d).fitted


class TestDegenerateColumns:
    @pytest.mark.parametrize(
        "values",
        [
            pytest.param(["w%d x%d y%d" % (i, i, i) for i in range(60)], id="every-word-unique"),
            pytest.param([None] * 10, id="all-missing"),
            pytest.param(["same"] * 10, id="all-common"),
            pytest.param([""] * 3 + ["  "] * 2 + ["unusual"], id="empty-texts"),
            pytest.param([17, 17, 17, 17, 17, 3.5, 8], id="numbers"),
        ],
    )
    def test_samples_without_returning_rare_values(self, values):
        df = pd.DataFrame({"note": values})
        model = TextModel(String("note").extract(df)).fit(df)
        np.random.seed(8)
        sample = model.sample(300, produce_nans=False)["note"]
        assert len(sample) == 300 and not sample.isna().any()
        counts = Counter(str(v) for v in values if v is not None)
        rare = {_folded(t) for t, c in counts.items() if c < 5}
        assert not {_folded(t) for t in sample} & rare
        words = {w for t, c in counts.items() if c < 5 for w in t.split()}
        assert not {w for t in sample for w in t.split()} & words

    def test_update_fits_an_unfitted_model_and_keeps_a_fitted_one(self, notes):
        head, middle, tail = notes.iloc[:100], notes.iloc[100:300], notes.iloc[300:]
        model = TextModel(String("note").extract(head))
        model.update_model(middle)
        learned = model.get_weights()
        assert learned["vocabulary"] and model.fitted and model.num_rows == 300
        model.update_model(tail)
        assert model.num_rows == 400
        assert model.get_weights() == learned

    def test_unfitted_model_refuses_to_sample(self, notes):
        with pytest.raises(ModelNotFittedError):
            TextModel(String("note").extract(notes)).sample(5)


class TestArguments:
    @pytest.mark.parametrize(
        "min_count, error",
        [
            (0, ValueError),
            (-3, ValueError),
            (True, TypeError),
            (5.0, TypeError),
            ("5", TypeError),
            (np.int64(5), TypeError),
            (None, TypeError),
        ],
    )
    def test_bad_min_count_is_refused(self, min_count, error):
        with pytest.raises(error, match="min_count"):
            TextModel(String("note"), min_count=min_count)

    @pytest.mark.parametrize("n, error", [(-1, ValueError), (2.0, TypeError), (True, TypeError)])
    def test_bad_n_is_refused(self, fitted, n, error):
        with pytest.raises(error, match="'n'"):
            fitted.sample(n)


def test_a_later_fit_keeps_the_earlier_frames_rare_texts_out():
    import pickle

    rng = np.random.default_rng(9)
    words = ["w%s%s" % (a, b) for a in "abcde" for b in "uvwxyz"]
    first = pd.DataFrame({"note": [" ".join(rng.choice(words, 2)) for _ in range(300)]})
    second = pd.DataFrame({"note": [" ".join(rng.choice(words, 2)) for _ in range(300)]})
    counts = first["note"].value_counts()
    rare_first = set(counts[counts < 5].index)
    model = TextModel(meta=String("note").extract(first)).fit(first).fit(second)
    rebuilt = Model.from_dict_with_class_name(pickle.loads(pickle.dumps(model.to_dict())))
    for fitted in (model, rebuilt):
        out = fitted.sample(2000, produce_nans=False)["note"]
        assert not out.isin(rare_first).any()
