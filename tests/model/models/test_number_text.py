"""The model of numbers written as text, on its own: fitted and sampled outside an engine."""

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.factory import MetaExtractor
from vantelo.model.base import Model
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.number_text import NumberTextModel


def amounts(n=400, seed=0, dtype=object, missing=None):
    rng = np.random.default_rng(seed)
    texts = [f"{v:,.2f}" for v in np.exp(rng.normal(7.0, 0.8, n))]
    values = pd.Series(texts, dtype=object)
    values[: n // 10] = missing
    values[n // 10 : n // 10 + n // 20] = "."
    return pd.DataFrame({"amount": values.astype(dtype)})


def fitted(df):
    meta = MetaExtractor.extract(df)["amount"]
    return NumberTextModel(meta=meta).fit(df)


class TestSampling:
    def test_texts_are_new_numbers_in_the_form_and_range(self):
        df = amounts()
        np.random.seed(0)
        drawn = fitted(df).sample(2000, produce_nans=False)["amount"]
        table = df["amount"][df["amount"].str.contains(r"\d", na=False)]
        numbers = pd.to_numeric(drawn.str.replace(",", ""), errors="raise")
        low, high = (pd.to_numeric(table.str.replace(",", "")).agg(f) for f in ("min", "max"))
        assert numbers.between(low, high).all()
        assert drawn.str.fullmatch(r"\d{1,3}(,\d{3})*\.\d\d").all()
        assert drawn.isin(set(table)).mean() < 0.05  # chance meetings, no copies

    @pytest.mark.parametrize("missing", [None, np.nan])
    def test_missing_values_and_markers_come_back_at_their_share_and_form(self, missing):
        df = amounts(missing=missing)
        np.random.seed(1)
        drawn = fitted(df).sample(4000)["amount"]
        assert drawn.isna().mean() == pytest.approx(0.1, abs=0.02)
        assert (drawn == ".").mean() == pytest.approx(0.05, abs=0.015)
        gaps = drawn[drawn.isna()]
        assert all((value is None) == (missing is None) for value in gaps)

    @pytest.mark.parametrize("dtype", ["string", "category"])
    def test_dtype_comes_back(self, dtype):
        df = amounts(dtype=dtype)
        drawn = fitted(df).sample(50)["amount"]
        assert drawn.dtype.name == dtype

    def test_unfitted_model_refuses_to_sample(self):
        meta = MetaExtractor.extract(amounts())["amount"]
        with pytest.raises(ModelNotFittedError):
            NumberTextModel(meta=meta).sample(3)

    def test_texts_that_are_no_numbers_are_refused_at_fit(self):
        df = pd.DataFrame({"amount": ["1.5", "2.5", "lots"]})
        meta = MetaExtractor.extract(df)["amount"]
        with pytest.raises(ValueError, match="no numbers"):
            NumberTextModel(meta=meta).fit(df)


class TestStoredForm:
    def test_dictionary_holds_no_training_text_and_rebuilds(self):
        df = amounts()
        model = fitted(df)
        d = model.to_dict()
        texts = set(df["amount"].dropna()) - {"."}
        assert not any(("'%s'" % text) in repr(d) for text in texts)
        rebuilt = Model.from_dict_with_class_name(d)
        assert rebuilt.form == model.form
        np.random.seed(2)
        assert rebuilt.sample(20)["amount"].notna().any()

    @pytest.mark.parametrize(
        "change, error",
        [
            (dict(form={"decimal": "."}), ValueError),
            (dict(low=float("nan")), ValueError),
            (dict(low=1e9), ValueError),  # above the largest
            (dict(quantiles=[1.0] * 3), ValueError),
            (dict(quantiles="1,2"), TypeError),
            (dict(marker_shares={"John Smith": 0.1}), ValueError),
            (dict(marker_shares={".": 2.0}), ValueError),
            (dict(column_dtype="int64"), ValueError),
            (dict(missing="0"), ValueError),
        ],
    )
    def test_crafted_state_is_refused(self, change, error):
        d = fitted(amounts()).to_dict()
        d.update(change)
        with pytest.raises(error):
            NumberTextModel.from_dict(d)

    def test_partial_state_is_refused(self):
        d = fitted(amounts()).to_dict()
        del d["quantiles"]
        with pytest.raises(ValueError, match="lacks learned state"):
            NumberTextModel.from_dict(d)
