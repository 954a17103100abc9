"""Composite texts generated field by field: their layout, their fields (dates, numbers in
order, words of their field), what never comes back, dtypes and the stored state."""

import copy

import numpy as np
import pandas as pd
import pytest

from tests.model._layouts import COUNTRIES, LABEL, REASONS, TERM, labels, layout_share, terms
from vantelo.metadata.factory import MetaExtractor
from vantelo.model.base import Model
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.composite_text import CompositeTextModel
from vantelo.model.models.text import TextModel


def fitted(values, model_class=CompositeTextModel, dtype=object):
    df = pd.DataFrame({"x": pd.Series(values, dtype=object).astype(dtype)})
    meta = MetaExtractor.extract(df)["x"]
    return model_class(meta=meta).fit(df)


def drawn(model, n=2000, seed=0, **kwargs):
    np.random.seed(seed)
    return model.sample(n, **kwargs)["x"]


@pytest.fixture(scope="module")
def term_texts():
    return terms()


@pytest.fixture(scope="module")
def term_model(term_texts):
    return fitted(term_texts)


class TestLayoutKept:
    @pytest.mark.parametrize(
        "make, pattern", [(terms, TERM), (labels, LABEL)], ids=["terms", "labels"]
    )
    def test_share_of_texts_in_the_layout_is_kept(self, make, pattern):
        values = make()
        table = layout_share(values, pattern)
        assert table > 0.89
        assert layout_share(drawn(fitted(values)), pattern) >= 0.9 * table
        # Learned as a bag of words, hardly a text keeps the layout.
        assert layout_share(drawn(fitted(values, TextModel)), pattern) < 0.2 * table

    def test_dates_are_dates_in_order_within_the_range(self, term_texts, term_model):
        out = drawn(term_model).dropna()
        full = out[out.str.fullmatch(TERM)]
        start = pd.to_datetime(full.str.slice(0, 10), format="%Y.%m.%d")
        end = pd.to_datetime(full.str.slice(13, 23), format="%Y.%m.%d")
        assert (end >= start).all()
        table = term_texts[term_texts.str.fullmatch(TERM)]
        table_start = pd.to_datetime(table.str.slice(0, 10), format="%Y.%m.%d")
        assert start.between(table_start.min(), table_start.max()).all()
        gap = (end - start).dt.days
        assert gap.between(200, 12 * 365).mean() > 0.99

    def test_a_stray_row_does_not_undo_the_order(self):
        values = terms(n=1000)
        row = values[values.str.fullmatch(TERM)].index[0]
        start, rest = values[row].split(" - ")
        values[row] = "%s - %s%s" % (rest[:10], start, rest[10:])  # ends before it starts
        out = drawn(fitted(values)).dropna()
        full = out[out.str.fullmatch(TERM)]
        start = pd.to_datetime(full.str.slice(0, 10), format="%Y.%m.%d")
        end = pd.to_datetime(full.str.slice(13, 23), format="%Y.%m.%d")
        assert len(full) > 1500 and (end >= start).all()

    def test_fields_of_words_come_from_their_own_field(self, term_model):
        out = drawn(term_model).dropna()
        reasons = out.str.extract(r"\((.*)\)$")[0].dropna()
        assert set(reasons) <= set(REASONS)
        labels_out = drawn(fitted(labels()))
        countries = labels_out.str.split(".").str[1]
        assert countries.isin(COUNTRIES).mean() > 0.9

    def test_other_layouts_and_common_values_come_back_at_their_shares(
        self, term_texts, term_model
    ):
        out = drawn(term_model, n=4000)
        assert (out == "unknown").mean() == pytest.approx(
            (term_texts == "unknown").mean(), abs=0.01
        )
        in_office = r"\d{4}\.\d\d\.\d\d - "
        assert layout_share(out, in_office) == pytest.approx(
            layout_share(term_texts, in_office), abs=0.015
        )


class TestNothingRareComesBack:
    def test_no_rare_text_nor_rare_field_value(self):
        values = labels()
        model = fitted(values)
        out = drawn(model, n=3000)
        assert not out.isin(set(values)).any()
        names = set(values.str.split(".").str[0])
        assert not out.str.split(".").str[0].isin(names).any()

    def test_texts_of_a_key_are_distinct(self):
        out = drawn(fitted(labels()), n=3000)
        assert not out.duplicated().any()

    def test_stored_state_holds_no_rare_value(self):
        values = labels()
        stored = repr(fitted(values).to_dict())
        assert not any("'%s'" % text in stored for text in values)
        assert not any("'%s'" % name in stored for name in values.str.split(".").str[0])
        assert "'France'" in stored  # a common value of its field


class TestForms:
    @pytest.mark.parametrize("missing", [None, np.nan])
    def test_missing_values_come_back_at_their_share_and_form(self, term_texts, missing):
        values = term_texts.copy()
        values[::10] = missing
        out = drawn(fitted(values), n=3000)
        assert out.isna().mean() == pytest.approx(0.1, abs=0.02)
        assert all((value is None) == (missing is None) for value in out[out.isna()])
        assert out.notna().sum() > 0 and not drawn(fitted(values), produce_nans=False).isna().any()

    @pytest.mark.parametrize("dtype", ["string", "category"])
    def test_dtype_comes_back(self, term_texts, dtype):
        assert drawn(fitted(term_texts, dtype=dtype), n=50).dtype.name == dtype

    def test_unfitted_model_refuses_to_sample(self):
        meta = MetaExtractor.extract(pd.DataFrame({"x": terms()}))["x"]
        with pytest.raises(ModelNotFittedError):
            CompositeTextModel(meta=meta).sample(3)

    def test_texts_without_a_layout_are_refused_at_fit(self):
        with pytest.raises(ValueError, match="no texts that share a layout"):
            fitted(["a", "b", "c"])


def _first(d, kind):
    layout = d["layouts"][0]
    return next(field for field in layout["fields"] if field["kind"] == kind), layout


class TestStoredState:
    def test_dictionary_rebuilds_the_model(self, term_model):
        rebuilt = Model.from_dict_with_class_name(term_model.to_dict())
        assert layout_share(drawn(rebuilt), TERM) > 0.85

    def test_changing_the_dictionary_leaves_the_model_as_it_is(self):
        model = fitted(terms())
        model.to_dict()["layouts"][0]["slots"][0]["quantiles"][:] = []
        assert layout_share(drawn(model), TERM) > 0.85

    @pytest.mark.parametrize(
        "change",
        [
            lambda d: d["layouts"][0]["separators"].append("x"),
            lambda d: d["layouts"][0].update(share=1.5),
            lambda d: d["layouts"][0]["slots"][0].update(low=-1e12),
            lambda d: d["layouts"][0]["slots"][1].update(gap_of=1),
            lambda d: d["layouts"][0]["slots"][0]["quantiles"].reverse(),
            lambda d: d["layouts"][0].update(correlation=[[1.0, 2.0], [2.0, 1.0]]),
            lambda d: d["layouts"][0].update(correlation=[[1.0]]),
            lambda d: _first(d, "date")[0].update(order="Ydm"),
            lambda d: _first(d, "date")[0].update(widths=[4, 2]),
            lambda d: _first(d, "date")[0].update(slot=7),
            lambda d: _first(d, "token")[0].update(common={"Death": 2.0}),
            lambda d: _first(d, "token")[0].update(generated_share=0.5),  # without a form
            lambda d: d["layouts"].extend([d["layouts"][0]] * 8),
            lambda d: d["layouts"][0]["fields"].append({"kind": "picture"}),
            lambda d: d.update(common_values={"unknown": 0.9}, layouts=d["layouts"] * 2),
            lambda d: d.update(column_dtype="int8"),
        ],
    )
    def test_crafted_state_is_refused(self, term_model, change):
        d = copy.deepcopy(term_model.to_dict())
        change(d)
        with pytest.raises((ValueError, TypeError)):
            CompositeTextModel.from_dict(d)

    def test_crafted_token_form_is_refused(self):
        d = copy.deepcopy(fitted(labels()).to_dict())
        field = d["layouts"][0]["fields"][0]
        field["form"]["templates"][0]["lengths"] = [[10**6]]
        with pytest.raises(ValueError):
            CompositeTextModel.from_dict(d)
