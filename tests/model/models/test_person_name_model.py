"""Tests of the name model: new names in the column's part and form, never a name found rarely
in the column, first names that follow a given gender, the column's dtype and missing share,
and the dictionary form, which holds no name."""

import re

import numpy as np
import pandas as pd
import pytest

from tests.model._names import FIRST, LAST
from vantelo.metadata.factory import MetaExtractor
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.person_names import PersonNameModel
from vantelo.util.name_tables import name_tables


def fitted(values, part=None, name="who", **kwargs):
    df = pd.DataFrame({name: values})
    meta = MetaExtractor.extract(df)[name]
    return PersonNameModel(meta=meta, part=part, **kwargs).fit(df), df


@pytest.fixture(autouse=True)
def seeded():
    np.random.seed(3)


class TestForm:
    @pytest.mark.parametrize(
        "values, part, pattern",
        [
            (FIRST, "first", r"^[A-Z][a-z'\-]+$"),
            ([n.upper() for n in LAST], "last", r"^[A-Z'\- ]+$"),
            (["%s %s" % p for p in zip(FIRST, LAST, strict=True)], "full", r"^\S+ \S+$"),
            (["%s, %s" % p for p in zip(LAST, FIRST, strict=True)], "full", r"^[^,]+, \S+$"),
            (
                ["%s, %s" % (s.upper(), f) for f, s in zip(FIRST, LAST, strict=True)],
                "full",
                r"^[A-Z'\- ]+, [A-Z][a-z]",  # the family name in capitals, the given not
            ),
            (["%s." % f[0] for f in FIRST], "first", r"^[A-Z]\.$"),  # initials stay initials
            (
                ["%s %s. %s" % (f, f[0], s) for f, s in zip(FIRST, LAST, strict=True)],
                "full",
                r"^\S+ [A-Z]\. \S+$",  # a middle initial in every name
            ),
            (
                # "AARONSON,L.H.": no space after the comma, the initials written as one word
                [
                    "%s,%s.%s." % (s.upper(), f[0], f[1].upper())
                    for f, s in zip(FIRST, LAST, strict=True)
                ],
                "full",
                r"^[A-Z'\- ]+,[A-Z]\.[A-Z]\.$",
            ),
        ],
    )
    def test_new_names_keep_the_columns_form(self, values, part, pattern):
        model, _ = fitted(values * 2, part=part)
        out = model.sample(300)["who"]
        assert out.map(lambda v: re.match(pattern, v) is not None).all(), out.head().tolist()

    @pytest.mark.parametrize(
        "values, check",
        [
            # Four players of 25 rows each: four new names of 25 rows each.
            ([name for name in LAST[:4] for _ in range(25)], lambda vc: (vc % 25 == 0).all()),
            # One row a person: (almost) every new name once.
            (LAST * 1, lambda vc: len(vc) > 80),
        ],
    )
    def test_new_names_repeat_as_the_columns_names_repeat(self, values, check):
        model, _ = fitted(values, part="last")
        counts = model.sample(100)["who"].value_counts()
        assert check(counts), counts.head()

    def test_the_part_is_read_from_the_values_when_not_given(self):
        model, _ = fitted(["%s %s" % p for p in zip(FIRST, LAST, strict=True)], name="x")
        assert model.part == "full"
        assert model.locales[0] == "en_US"


class TestNoRealName:
    def test_no_generated_name_is_one_found_rarely_in_the_column(self):
        # Common names of the generator's own tables, each once: every one must stay out.
        tables = name_tables()
        values = sorted(n.title() for n in tables.last["en_US"])[:400]
        model, _ = fitted(values, part="last", locales=["en_US"])
        out = model.sample(2000)["who"]
        assert not out.isin(set(values)).any()

    def test_full_names_are_refused_whatever_their_order(self):
        values = ["%s %s" % p for p in zip(FIRST, LAST, strict=True)]
        model, _ = fitted(values, part="full")
        assert model._known(["Smith, James", "JAMES SMITH"]).all()
        # Names the column never held: the filter answers "maybe" for about one in a hundred,
        # so only a rare few of them may be refused.
        unseen = ["%s %s" % (f, s) for f in ("Anna", "Oscar", "Vera", "Hugo") for s in LAST[5:]]
        assert model._known(unseen).sum() <= 6

    def test_names_common_in_the_column_may_come_back(self):
        model, _ = fitted(["Smith"] * 50 + LAST[1:], part="last", locales=["en_US"])
        assert not model._known(["Smith"])[0]
        assert model._known(["Johnson"])[0]

    def test_a_second_frame_keeps_the_first_frames_names_out(self):
        model, _ = fitted(FIRST, part="first")
        model.update_model(pd.DataFrame({"who": LAST}))
        assert model._known(["James", "Smith"]).all()


class TestPairs:
    def test_no_generated_row_names_a_rare_person_by_first_and_last_name(self):
        # Common first names (20 rows each) and common last names (5 rows each), every pair
        # once: the names may come back, a pair of them naming a real person may not.
        df = pd.DataFrame(
            {
                "first": [FIRST[i % 5] for i in range(100)],
                "last": [LAST[(i // 5) % 20] for i in range(100)],
            }
        )
        meta = MetaExtractor.extract(df)["last"]
        model = PersonNameModel(meta=meta, part="last", first_name_column="first").fit(df)
        joined = df.iloc[:50].reset_index(drop=True)  # generated rows that met real pairs
        model.settle_joined(joined)
        real = set(zip(df["first"], df["last"], strict=True))
        assert not any(pair in real for pair in zip(joined["first"], joined["last"], strict=True))
        rebuilt = PersonNameModel.from_dict(model.to_dict())
        again = df.iloc[:50].reset_index(drop=True)
        rebuilt.settle_joined(again)
        assert not any(pair in real for pair in zip(again["first"], again["last"], strict=True))


class TestGender:
    def test_first_names_follow_the_given_gender(self):
        model, _ = fitted(FIRST, part="first", gender_column="sex", locales=["en_US"])
        tables = name_tables()
        conditions = pd.DataFrame({"sex": ["F"] * 200 + ["M"] * 200})
        out = model.sample(400, conditions=conditions)["who"].str.casefold()
        assert out[:200].isin(tables.female["en_US"]).all()
        assert out[200:].isin(tables.male["en_US"]).all()

    def test_repeating_names_repeat_within_each_given_gender(self):
        values = [name for name in FIRST[:4] for _ in range(25)]
        model, _ = fitted(values, part="first", gender_column="sex", locales=["en_US"])
        out = model.sample(100, conditions=pd.DataFrame({"sex": ["F", "M"] * 50}))["who"]
        assert (out.value_counts() % 25 == 0).all()
        assert out[::2].str.casefold().isin(name_tables().female["en_US"]).all()

    def test_without_a_gender_column_the_share_of_female_names_is_kept(self):
        female = sorted(name_tables().female["en_US"] - name_tables().male["en_US"])[:40]
        model, _ = fitted([n.title() for n in female], part="first", locales=["en_US"])
        out = model.sample(200)["who"].str.casefold()
        assert out.isin(name_tables().female["en_US"]).all()


class TestColumn:
    @pytest.mark.parametrize("dtype", ["object", "string", "category"])
    def test_dtype_and_missing_share_come_back(self, dtype):
        values = pd.Series((LAST + [None] * 5) * 4, dtype=dtype)
        model, _ = fitted(values, part="last")
        out = model.sample(2000)["who"]
        assert str(out.dtype) == dtype
        assert 0.12 < out.isna().mean() < 0.28

    def test_unfitted_and_bad_arguments_are_refused(self):
        meta = MetaExtractor.extract(pd.DataFrame({"who": LAST}))["who"]
        with pytest.raises(ModelNotFittedError):
            PersonNameModel(meta=meta).sample(3)
        with pytest.raises(ValueError):
            PersonNameModel(meta=meta, part="middle")
        with pytest.raises(ValueError):
            PersonNameModel(meta=meta, locales=[])

    @pytest.mark.parametrize("locales", [["xx_XX"], ["en_US", "Narnia"], ["fr_FR", "de_XX"]])
    def test_locales_without_names_of_people_are_refused(self, locales):
        # A locale that no generator has left the rows no names at sample time.
        meta = MetaExtractor.extract(pd.DataFrame({"who": LAST}))["who"]
        with pytest.raises(ValueError, match="locales without names of people: '%s'" % locales[-1]):
            PersonNameModel(meta=meta, locales=locales)

    def test_the_same_seed_gives_the_same_names(self):
        model, _ = fitted(LAST, part="last")
        np.random.seed(11)
        first = model.sample(50)["who"].tolist()
        np.random.seed(11)
        assert model.sample(50)["who"].tolist() == first


class TestDictionary:
    def test_the_dictionary_holds_no_name_and_samples_at_once(self):
        values = ["Zebulon Quackenbush", "Ottoline Featherstonehaugh"] + [
            "%s %s" % p for p in zip(FIRST, LAST, strict=True)
        ]
        model, _ = fitted(values, part="full")
        d = model.to_dict()
        assert "Quackenbush" not in repr(d) and "Featherstonehaugh" not in repr(d)
        rebuilt = PersonNameModel.from_dict(d)
        out = rebuilt.sample(100)["who"]
        assert len(out) == 100 and not out.isin(values).any()

    def test_a_stored_model_of_unknown_locales_is_refused(self):
        model, _ = fitted(LAST, part="last")
        with pytest.raises(ValueError, match="'xx_XX'"):
            PersonNameModel.from_dict({**model.to_dict(), "locales": ["xx_XX"]})

    def test_a_form_stored_before_commas_and_joined_initials_were_learned_loads(self):
        model, _ = fitted(["%s, %s" % p for p in zip(LAST, FIRST, strict=True)], part="full")
        d = model.to_dict()
        d["form"] = {k: v for k, v in d["form"].items() if k not in ("comma", "initials_joined")}
        out = PersonNameModel.from_dict(d).sample(50)["who"]
        assert out.str.match(r"^[^,]+, \S+$").all()

    @pytest.mark.parametrize(
        "change",
        [
            {"order": "sideways"},
            {"female_share": 1.5},
            {"case": 3},
            {"comma": ";"},
            {"initials_joined": "yes"},
            # Counts beyond integers failed with OverflowError at sample time.
            {"repeat_counts": [[1, 10**400]]},
            {"repeat_counts": [[2**31 + 1, 1]]},
            {"repeat_counts": [[i, 1] for i in range(1, 202)]},
        ],
    )
    def test_a_crafted_form_is_refused(self, change):
        model, _ = fitted(LAST, part="last")
        d = model.to_dict()
        d["form"] = {**d["form"], **change}
        with pytest.raises((TypeError, ValueError)):
            PersonNameModel.from_dict(d)
