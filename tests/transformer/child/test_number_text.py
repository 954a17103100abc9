"""Numbers written as text in the table transformer: the chain they get, the round trip, the
form, range and missing rows of generated numbers, their dtypes, and the stored state."""

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata import MetaExtractor
from vantelo.model.factory import ModelFactory
from vantelo.transformer import DataFrameTransformer, Transformer
from vantelo.transformer.child.nan import NanTransformer
from vantelo.transformer.child.number_text import NumberTextTransformer
from vantelo.transformer.child.spike import SpikeTransformer
from vantelo.transformer.exceptions import TransformerNotFitError


def prices(n=200, seed=0, dtype=object):
    """Prices in fives written with two decimals, a tenth of them "0.00"; a missing value and a
    blank in some rows; beside a number."""
    rng = np.random.default_rng(seed)
    values = ["%.2f" % v for v in rng.integers(1, 400, n) * 5.0]
    values[: n // 10] = ["0.00"] * (n // 10)
    values[n // 10] = "1995.00"
    values[-6:] = [None, None, None, "", "", "."]
    return pd.DataFrame(
        {"price": pd.Series(values, dtype=object).astype(dtype), "x": rng.normal(size=n)}
    )


def table_transformer(df):
    model = ModelFactory()(MetaExtractor.extract(df))
    return DataFrameTransformer.from_meta(model).fit(df)


def chain_steps(transformer, name="price"):
    child = next(c for c in transformer.transformers if c.name == name)
    return [type(step) for step in getattr(child, "transformers", [child])]


class TestChain:
    def test_texts_are_read_then_learned_as_a_number_with_missing_rows_and_spikes(self):
        steps = chain_steps(table_transformer(prices()))
        assert steps[:3] == [NumberTextTransformer, NanTransformer, SpikeTransformer]

    def test_engine_columns_are_numbers(self):
        df = prices()
        out = table_transformer(df).transform(df)
        assert out["price"].dtype.kind == "f"
        assert out["price_nan"].tolist()[-6:] == [2] * 6  # missing values and blanks


class TestRoundTrip:
    @pytest.mark.parametrize("dtype", [object, "string", "category"])
    def test_inverse_of_transform_gives_the_texts_back_in_their_dtype(self, dtype):
        np.random.seed(0)
        df = prices(dtype=dtype)
        transformer = table_transformer(df)
        back = transformer.inverse_transform(transformer.transform(df), produce_nans=True)
        present = df["price"].notna() & ~df["price"].isin(["", "."])
        texts, given = back["price"].astype(object), df["price"].astype(object)
        assert (texts[present] == given[present]).all()
        assert back["price"].dtype.name == pd.Series(df["price"]).dtype.name

    def test_category_dtype_is_recorded_without_the_texts(self):
        df = prices(dtype="category")
        dtypes = dict(table_transformer(df).to_dict()["state"]["dtypes"])
        assert dtypes["price"] == {"dtype": "category", "categories": None, "ordered": False}


class TestGeneratedNumbers:
    def frame_of_numbers(self, values):
        numbers = pd.Series(values, dtype=np.float64)
        return pd.DataFrame({"price": numbers})

    def test_numbers_come_back_on_the_grid_within_the_range_in_the_form(self):
        transformer = NumberTextTransformer("price").fit(prices())
        out = transformer.inverse_transform(self.frame_of_numbers([-50.0, 12.4, 13.0, 1e6]))
        assert out["price"].tolist() == ["0.00", "10.00", "15.00", "1995.00"]

    def test_missing_rows_come_back_as_the_column_wrote_them(self):
        np.random.seed(0)
        transformer = NumberTextTransformer("price").fit(prices())
        out = transformer.inverse_transform(self.frame_of_numbers([np.nan] * 6000))["price"]
        assert out.isna().mean() == pytest.approx(0.5, abs=0.03)
        assert (out == "").mean() == pytest.approx(1 / 3, abs=0.03)
        assert (out == ".").mean() == pytest.approx(1 / 6, abs=0.02)

    def test_texts_that_are_no_numbers_read_as_missing(self):
        transformer = NumberTextTransformer("price").fit(prices())
        out = transformer.transform(pd.DataFrame({"price": ["5.00", "n/a", "abc", None]}))
        np.testing.assert_array_equal(out["price"], [5.0, np.nan, np.nan, np.nan])

    def test_a_column_that_is_no_numbers_is_refused_at_fit(self):
        with pytest.raises(ValueError, match="no numbers"):
            NumberTextTransformer("price").fit(pd.DataFrame({"price": ["1.5", "a lot"]}))

    def test_unfitted_transformer_refuses(self):
        with pytest.raises(TransformerNotFitError):
            NumberTextTransformer("price").transform(pd.DataFrame({"price": ["1"]}))


class TestStoredState:
    def test_dictionary_rebuilds_the_fitted_transformer(self):
        transformer = NumberTextTransformer("price").fit(prices())
        rebuilt = Transformer.from_dict(transformer.to_dict())
        frame = pd.DataFrame({"price": [12.4, 3000.0]})
        assert rebuilt.inverse_transform(frame.copy())["price"].tolist() == ["10.00", "1995.00"]

    @pytest.mark.parametrize(
        "change, error",
        [
            (dict(form={"decimal": "."}), ValueError),
            (dict(low=float("inf")), ValueError),
            (dict(low=5000.0), ValueError),
            (dict(step=-5.0), ValueError),
            (dict(step=5), TypeError),
            (dict(missing_count=-1), ValueError),
            (dict(marker_counts={"Jane Doe": 3}), ValueError),
            (dict(marker_counts={".": 2.5}), TypeError),
        ],
    )
    def test_crafted_state_is_refused(self, change, error):
        d = NumberTextTransformer("price").fit(prices()).to_dict()
        d["state"] = dict(d["state"], **change)
        with pytest.raises(error):
            Transformer.from_dict(d)
