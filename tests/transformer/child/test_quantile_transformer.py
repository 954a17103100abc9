import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from vantelo.config import QuantileTransformerConfig
from vantelo.metadata import Affine
from vantelo.transformer import Transformer
from vantelo.transformer.child.quantile import QuantileTransformer
from vantelo.transformer.exceptions import FittingError, TransformerNotFitError


@pytest.fixture
def values():
    return np.random.default_rng(0).exponential(scale=3.0, size=400)


def frame(values):
    return pd.DataFrame({"q": values, "other": np.arange(len(values))})


class TestMapping:
    def test_normal_output(self, values):
        t = QuantileTransformer("q")
        df = frame(values)
        assert t.fit(df) is t and t.is_fitted()
        out = t.transform(df, extra=True)
        assert out is df and df["q"].dtype == np.float32
        assert abs(float(df["q"].median())) < 0.05
        assert stats.kstest(df["q"], "norm").pvalue > 0.05
        assert df["other"].tolist() == list(range(len(values)))

    def test_uniform_output(self, values):
        config = QuantileTransformerConfig(output_distribution="uniform")
        df = frame(values)
        QuantileTransformer("q", config).fit(df).transform(df)
        assert df["q"].min() >= 0.0 and df["q"].max() <= 1.0

    def test_monotone(self, values):
        t = QuantileTransformer("q").fit(frame(values))
        grid = np.linspace(0, 10, 50)
        mapped = t.transform(frame(grid))["q"].to_numpy()
        assert (np.diff(mapped) >= 0).all()

    def test_round_trip_and_missing_values(self, values):
        with_missing = np.append(values, np.nan)
        t = QuantileTransformer("q").fit(frame(with_missing))
        df = frame(with_missing)
        t.inverse_transform(t.transform(df))
        assert np.isnan(df["q"].iloc[-1])
        np.testing.assert_allclose(df["q"].iloc[:-1], values, rtol=1e-4, atol=1e-4)

    def test_fit_leaves_the_frame_and_few_values_need_no_warning(self):
        df = frame([1.0, 2.0, 4.0])
        before = df.copy()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            t = QuantileTransformer("q").fit(df)
        pd.testing.assert_frame_equal(df, before)
        assert t._transformer.n_quantiles_ == 3


class TestFailures:
    @pytest.mark.parametrize("operation", ["transform", "inverse_transform"])
    def test_before_fit_fails_and_leaves_the_frame(self, operation):
        df = frame([1.0, 2.0])
        with pytest.raises(TransformerNotFitError, match='QuantileTransformer\\(name="q"'):
            getattr(QuantileTransformer("q"), operation)(df)
        assert df["q"].tolist() == [1.0, 2.0]

    def test_all_missing_column(self):
        t = QuantileTransformer("q")
        with pytest.raises(FittingError, match="holds no value"):
            t.fit(frame([np.nan, np.nan]))
        assert not t.is_fitted()

    def test_failed_refit_keeps_the_earlier_fit(self, values):
        t = QuantileTransformer("q").fit(frame(values))
        before = t.transform(frame([1.0]))["q"].tolist()
        with pytest.raises(ValueError):
            t.fit(frame([1.0, np.inf]))
        assert t.transform(frame([1.0]))["q"].tolist() == before

    @pytest.mark.parametrize(
        "config",
        [
            QuantileTransformerConfig(output_distribution="gamma"),
            QuantileTransformerConfig(n_quantiles=0),
        ],
    )
    def test_settings_are_checked(self, config):
        with pytest.raises(ValueError):
            QuantileTransformer("q", config)

    def test_name_must_be_a_str(self):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            QuantileTransformer(None)


class TestForm:
    def test_repr_and_from_meta(self):
        t = QuantileTransformer.from_meta(Affine("q"), config=QuantileTransformerConfig(10))
        assert type(t) is QuantileTransformer
        assert (
            repr(t) == 'QuantileTransformer(name="q", n_quantiles=10, output_distribution="normal")'
        )
        assert t.out_columns == ["q"]

    def test_dictionary_round_trip_transforms_identically(self, values):
        config = QuantileTransformerConfig(n_quantiles=50)
        t = QuantileTransformer("q", config).fit(frame(values))
        d = t.to_dict()
        assert d["config"] == {
            "n_quantiles": 50,
            "output_distribution": "normal",
            "subsample": 100_000,
        }
        assert len(d["state"]["quantiles"]) == 50
        back = Transformer.from_dict(d)
        assert type(back) is QuantileTransformer and back.is_fitted()
        probe = np.append(np.linspace(-1, 15, 30), np.nan)
        pd.testing.assert_frame_equal(back.transform(frame(probe)), t.transform(frame(probe)))
        generated = np.linspace(-3, 3, 20)
        pd.testing.assert_frame_equal(
            back.inverse_transform(frame(generated)), t.inverse_transform(frame(generated))
        )

    def test_unfitted_round_trip(self):
        back = Transformer.from_dict(QuantileTransformer("q").to_dict())
        assert not back.is_fitted() and back._transformer is None


class TestStoredQuantiles:
    """A stored transformer keeps at most 512 quantiles: points of the curve, not the values."""

    @pytest.fixture(scope="class")
    def many(self):
        # 3,000 distinct values, rounded to cents: ties where a value repeats.
        return np.round(np.random.default_rng(1).gamma(2.0, 10.0, size=3000), 2)

    @pytest.mark.parametrize("n_quantiles, stored", [(1000, 512), (512, 512), (300, 300)])
    def test_the_stored_curve_is_capped(self, many, n_quantiles, stored):
        config = QuantileTransformerConfig(n_quantiles=n_quantiles)
        t = QuantileTransformer("q", config).fit(frame(many))
        state = t.to_dict()["state"]
        quantiles, references = state["quantiles"], state["references"]
        assert len(quantiles) == len(references) == stored
        assert quantiles[0] == many.min() and quantiles[-1] == many.max()
        assert references[0] == 0.0 and references[-1] == 1.0
        assert np.all(np.diff(quantiles) >= 0) and np.all(np.diff(references) > 0)
        if n_quantiles > 512:
            # Interpolated between learned quantiles: few stored points are values of rows.
            exact = np.isin(quantiles, np.unique(many)).sum()
            assert exact < 0.1 * stored, exact

    def test_the_capped_curve_maps_as_the_learned_one(self, many):
        capped = QuantileTransformer("q").fit(frame(many))
        assert len(capped._transformer.quantiles_) == 512
        uncapped = QuantileTransformer("q", QuantileTransformerConfig(n_quantiles=1000))
        uncapped.fit(frame(many))
        learned = uncapped._transformer
        assert learned.n_quantiles_ == 512  # the fit itself keeps the capped curve
        from sklearn.preprocessing import QuantileTransformer as Full

        full = Full(n_quantiles=1000, output_distribution="normal").fit(many.reshape(-1, 1))
        generated = np.random.default_rng(2).normal(size=20_000)
        before = full.inverse_transform(generated.reshape(-1, 1))[:, 0]
        after = capped.inverse_transform(frame(generated))["q"].to_numpy()
        assert stats.ks_2samp(before, after).pvalue > 0.05
        # Value by value alike but in the sparse tail, where learned quantiles lie far apart.
        assert np.quantile(np.abs(before - after), 0.99) < 0.01 * (many.max() - many.min())
        assert after.min() >= many.min() and after.max() <= many.max()
        back = Transformer.from_dict(capped.to_dict())
        pd.testing.assert_frame_equal(
            back.inverse_transform(frame(generated)), capped.inverse_transform(frame(generated))
        )

    def test_a_column_mostly_one_value_keeps_its_curve_exactly(self):
        # 97% zeros: the runs of equal quantiles shrink to their ends, the tail keeps every
        # learned point, and the curve maps as the uncapped one.
        rng = np.random.default_rng(4)
        values = np.where(rng.random(30_000) < 0.97, 0.0, rng.lognormal(3.0, 1.0, 30_000))
        config = QuantileTransformerConfig(n_quantiles=1000)
        capped = QuantileTransformer("q", config).fit(frame(values))
        assert len(capped.to_dict()["state"]["quantiles"]) < 512
        from sklearn.preprocessing import QuantileTransformer as Full

        full = Full(n_quantiles=1000, output_distribution="normal", subsample=10**9)
        full.fit(values.reshape(-1, 1))
        np.testing.assert_allclose(
            capped.transform(frame(values))["q"].to_numpy(), full.transform(values[:, None])[:, 0]
        )
        generated = np.random.default_rng(5).normal(size=5000)
        np.testing.assert_allclose(
            capped.inverse_transform(frame(generated))["q"].to_numpy(),
            full.inverse_transform(generated[:, None])[:, 0],
        )

    def test_a_read_file_of_more_quantiles_is_stored_with_the_cap(self, many):
        t = QuantileTransformer("q").fit(frame(many))
        d = t.to_dict()
        d["state"] = {
            "quantiles": np.quantile(many, np.linspace(0, 1, 1000)).tolist(),
            "references": np.linspace(0, 1, 1000).tolist(),
        }
        back = Transformer.from_dict(d)
        assert len(back._transformer.quantiles_) == 1000  # an earlier file reads as it is
        assert len(back.to_dict()["state"]["quantiles"]) == 512
