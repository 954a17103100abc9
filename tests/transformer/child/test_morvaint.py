import math

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from vantelo.config import StandardScalerTransformerConfig
from vantelo.metadata import Affine
from vantelo.transformer import Transformer
from vantelo.transformer.child.morvaint import StandardScaler

NOISY = StandardScalerTransformerConfig(noise=0.05)


def frame(values):
    return pd.DataFrame({"a": pd.Series(values, dtype=float), "other": range(len(values))})


def fitted_sample(monkeypatch, values):
    """The sample the scaler is fitted on, caught at the scikit-learn scaler's fit."""
    seen = {}
    from sklearn.preprocessing import StandardScaler as SkScaler

    original = SkScaler.fit

    def spy(self, X, *args, **kwargs):
        seen["sample"] = np.sort(np.asarray(X)[:, 0]).tolist()
        return original(self, X, *args, **kwargs)

    monkeypatch.setattr(SkScaler, "fit", spy)
    StandardScaler("a").fit(frame(values))
    return seen["sample"]


class TestConstruction:
    def test_default_repr(self):
        assert repr(StandardScaler("a")) == (
            'StandardScaler(name="a", with_mean=True, with_std="True", noise=None)'
        )

    def test_repr_of_settings_and_subclass(self):
        class MyScaler(StandardScaler):
            pass

        config = StandardScalerTransformerConfig(with_mean=False, with_std=False, noise=0.5)
        assert repr(MyScaler("x", config)) == (
            'MyScaler(name="x", with_mean=False, with_std="False", noise=0.5)'
        )

    @pytest.mark.parametrize("name", [None, 3, np.str_("a")])
    def test_name_must_be_exactly_a_str(self, name):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            StandardScaler(name)

    def test_each_scaler_gets_its_own_default_record_and_the_given_one_is_kept(self):
        config = StandardScalerTransformerConfig(noise=0.1)
        scaler = StandardScaler("a", config=config)
        assert scaler.noise == 0.1 and config == StandardScalerTransformerConfig(noise=0.1)

    def test_from_meta(self):
        scaler = StandardScaler.from_meta(Affine("a"))
        assert type(scaler) is StandardScaler and repr(scaler) == repr(StandardScaler("a"))
        assert StandardScaler.from_meta(Affine("a"), config=NOISY).noise == 0.05

    def test_out_columns_is_the_own_column(self):
        assert StandardScaler("a").out_columns == ["a"]


class TestFit:
    def test_capped_sample_worked_example(self):
        df = frame([0] * 7 + [1, 2, 3])
        before = df.copy()
        scaler = StandardScaler("a")
        assert scaler.fit(df) is scaler and scaler.is_fitted()
        assert scaler._transformer.mean_[0] == pytest.approx(1.0)
        assert scaler._transformer.scale_[0] == pytest.approx(math.sqrt(4 / 3))
        pd.testing.assert_frame_equal(df, before)

    @pytest.mark.parametrize(
        "values, sample",
        [
            ([0] * 7 + [1, 2, 3], [0, 0, 0, 1, 2, 3]),
            ([4, 4, 1, 2], [1, 2, 4, 4]),  # exactly half the rows: full count
            ([5, 5, np.nan, np.nan], [5, 5]),  # missing rows count in n
        ],
    )
    def test_sample(self, monkeypatch, values, sample):
        assert fitted_sample(monkeypatch, values) == sample

    @pytest.mark.parametrize("values", [[5, 5, 5, 5], [np.nan, np.nan]])
    def test_empty_sample_fails_and_leaves_it_unfitted(self, values):
        scaler = StandardScaler("a")
        with pytest.raises(ValueError):
            scaler.fit(frame(values))
        assert not scaler.is_fitted()

    def test_failed_refit_keeps_the_earlier_fit(self):
        scaler = StandardScaler("a").fit(frame([0, 1, 2, 3]))
        with pytest.raises(ValueError):
            scaler.fit(frame([-5, -5, -5]))
        assert scaler._nonnegative is True
        out = scaler.transform(frame([1.5]))
        assert out["a"].tolist() == [0.0]

    @pytest.mark.parametrize(
        "values, expected",
        [([0, 1.5, np.nan], True), ([-0.1, 3], False), ([np.nan, np.nan, 1, 2], True)],
    )
    def test_nonnegative(self, values, expected):
        scaler = StandardScaler("a").fit(frame(values))
        assert scaler._nonnegative is expected

    def test_missing_column(self):
        with pytest.raises(KeyError):
            StandardScaler("zz").fit(frame([1, 2]))

    def test_text_column(self):
        with pytest.raises((TypeError, ValueError)):
            StandardScaler("a").fit(pd.DataFrame({"a": ["x", "y"]}))

    def test_noise_is_drawn_from_the_global_generator(self):
        df = frame([0, 1, 2, 3, 4])
        np.random.seed(3)
        first = StandardScaler("a", NOISY).fit(df)._transformer.mean_[0]
        np.random.seed(3)
        second = StandardScaler("a", NOISY).fit(df)._transformer.mean_[0]
        assert first == second and first != pytest.approx(2.0, abs=1e-12)


class TestTransform:
    def test_standardises_in_place_as_float32(self):
        scaler = StandardScaler("a").fit(frame([0] * 7 + [1, 2, 3]))
        df = frame([1.0, 3.0, np.nan])
        out = scaler.transform(df, produce_nans=True)
        assert out is df and df["a"].dtype == np.float32
        expected = [0.0, 2 / math.sqrt(4 / 3)]
        assert df["a"].tolist()[:2] == pytest.approx(expected, rel=1e-6)
        assert np.isnan(df["a"].iloc[2])
        assert df["other"].tolist() == [0, 1, 2]

    @pytest.mark.parametrize("noise", [None, 0])
    def test_no_noise_draws_nothing(self, noise):
        scaler = StandardScaler("a", StandardScalerTransformerConfig(noise=noise))
        scaler.fit(frame([0, 1, 2, 3]))
        np.random.seed(1)
        state = np.random.get_state()[1].copy()
        first = scaler.transform(frame([0.5, 2.5]))["a"].tolist()
        assert (np.random.get_state()[1] == state).all()
        assert scaler.transform(frame([0.5, 2.5]))["a"].tolist() == first

    def test_noise_is_added_to_every_row(self):
        scaler = StandardScaler("a", StandardScalerTransformerConfig(noise=1.0))
        scaler.fit(frame([0, 1, 2, 3]))
        plain = StandardScaler("a").fit(frame([0, 1, 2, 3]))
        values = [0.5] * 50 + [np.nan]
        noisy = scaler.transform(frame(values))["a"]
        clean = plain.transform(frame(values))["a"]
        assert np.isnan(noisy.iloc[-1])
        assert (noisy.iloc[:-1] != clean.iloc[:-1]).all()

    @pytest.mark.parametrize("operation", ["transform", "inverse_transform"])
    def test_before_fit_fails_and_leaves_the_frame(self, operation):
        scaler = StandardScaler("a", StandardScalerTransformerConfig(noise=1.0))
        df = frame([1.0, 2.0])
        before = df.copy()
        with pytest.raises(NotFittedError):
            getattr(scaler, operation)(df)
        pd.testing.assert_frame_equal(df, before)

    def test_infinite_value_fails_and_leaves_the_frame(self):
        scaler = StandardScaler("a", NOISY).fit(frame([0, 1, 2]))
        df = frame([1.0, np.inf])
        before = df.copy()
        with pytest.raises(ValueError):
            scaler.transform(df)
        pd.testing.assert_frame_equal(df, before)


class TestInverse:
    @pytest.mark.parametrize(
        "noise, values, expected",
        [
            (None, [-0.3, 0.0, 0.2], [0.0, 0.0, 0.2]),
            (0.05, [-0.3, 0.0, 0.19, 0.2, 0.5], [0.0, 0.0, 0.0, 0.2, 0.5]),
        ],
    )
    def test_small_values_of_a_nonnegative_column(self, noise, values, expected):
        config = StandardScalerTransformerConfig(with_mean=False, with_std=False, noise=noise)
        scaler = StandardScaler("a", config).fit(frame([0, 1, 2]))
        df = frame(values + [np.nan])
        out = scaler.inverse_transform(df)
        assert out is df and df["a"].dtype == np.float32
        assert df["a"].tolist()[:-1] == pytest.approx(expected)
        assert np.isnan(df["a"].iloc[-1])

    def test_column_with_negatives_keeps_them(self):
        config = StandardScalerTransformerConfig(with_mean=False, with_std=False)
        scaler = StandardScaler("a", config).fit(frame([-1, 1, 2]))
        assert scaler.inverse_transform(frame([-0.3]))["a"].tolist() == pytest.approx([-0.3])

    def test_round_trip(self):
        values = [0.0, 1.0, 2.5, 10.0, np.nan]
        scaler = StandardScaler("a").fit(frame(values))
        df = frame(values)
        scaler.inverse_transform(scaler.transform(df))
        np.testing.assert_allclose(df["a"], values, rtol=1e-6, atol=1e-7)


class TestDictionary:
    @pytest.mark.parametrize("with_mean, with_std", [(True, True), (False, True), (True, False)])
    def test_round_trip_transforms_identically(self, with_mean, with_std):
        config = StandardScalerTransformerConfig(with_mean=with_mean, with_std=with_std)
        scaler = StandardScaler("a", config).fit(frame([0, 1, 2, 7, np.nan]))
        back = Transformer.from_dict(scaler.to_dict())
        assert type(back) is StandardScaler and back.is_fitted()
        assert repr(back) == repr(scaler) and back._nonnegative is True
        values = [-1.0, 0.5, 3.0, np.nan]
        pd.testing.assert_frame_equal(
            back.transform(frame(values)), scaler.transform(frame(values))
        )
        pd.testing.assert_frame_equal(
            back.inverse_transform(frame(values)), scaler.inverse_transform(frame(values))
        )

    def test_unfitted_round_trip(self):
        back = Transformer.from_dict(StandardScaler("a", NOISY).to_dict())
        assert back.noise == 0.05 and not back.is_fitted()
        with pytest.raises(NotFittedError):
            back.transform(frame([1.0]))

    def test_dictionary_holds_plain_values(self):
        d = StandardScaler("a").fit(frame([0, 1, 2])).to_dict()
        assert d["config"] == {"with_mean": True, "with_std": True, "noise": None}
        assert d["state"]["mean"] == [1.0] and type(d["state"]["mean"][0]) is float
