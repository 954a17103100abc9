import matplotlib

matplotlib.use("Agg")

from collections import OrderedDict  # noqa: E402
from typing import Generic, MutableMapping, TypeVar  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from vantelo.metadata.base.meta import Meta  # noqa: E402
from vantelo.metadata.base.pellicor import Nominal, Ordinal  # noqa: E402
from vantelo.model import ContinuousModel, DiscreteModel, Model  # noqa: E402
from vantelo.model.exceptions import ModelNotFittedError  # noqa: E402

T = TypeVar("T")


class ConstantModel(DiscreteModel[Nominal, str]):
    """Generates one value, with optional missing values."""

    def __init__(self, meta, value="x", width=None):
        super().__init__(meta=meta)
        self.value = value
        self.width = width

    def sample(self, n, produce_nans=True, conditions=None):
        sr = pd.Series([self.value] * n, name=self.name, dtype=object)
        if produce_nans:
            sr = self.add_nans(sr, self.nan_freq)
        return sr.to_frame()


class WeightedModel(ConstantModel):
    def get_weights(self):
        return {"weights": [1, 2]}


class RangeModel(ContinuousModel[Ordinal, T], Generic[T]):
    def sample(self, n, produce_nans=True, conditions=None):
        if not self.fitted:
            raise ModelNotFittedError
        return pd.DataFrame({self.name: np.arange(n)})


@pytest.fixture
def meta():
    return Nominal("colour", categories=["blue", "red"], nan_freq=0.25, num_rows=4)


class TestConstruction:
    def test_abstract_base_cannot_be_built(self, meta):
        with pytest.raises(TypeError):
            Model(meta=meta)

    def test_meta_and_properties_come_from_the_meta(self, meta):
        model = ConstantModel(meta)
        assert model.meta is meta and model._meta is meta
        assert model.name == "colour"
        assert model.num_rows == 4
        assert model.nan_freq == 0.25
        assert model.dtype == meta.dtype
        assert model.categories == ["blue", "red"]
        assert not model.fitted

    def test_nan_freq_is_none_before_extraction(self):
        model = ConstantModel(Nominal("c"))
        assert model.nan_freq is None

    def test_nan_freq_is_none_for_a_meta_without_share(self):
        model = ConstantModel(Meta("group"))
        assert model.nan_freq is None

    def test_continuous_model_reads_range_from_meta(self):
        meta = Ordinal("n", categories=[1, 5, 9])
        model = RangeModel(meta)
        assert (model.min, model.max) == (1, 9)

    def test_base_combines_with_a_mutable_mapping(self, meta):
        class Holder(Model[Meta], MutableMapping[str, Model]):
            def __init__(self, meta):
                super().__init__(meta=meta)
                self._d = {}

            def __getitem__(self, k):
                return self._d[k]

            def __setitem__(self, k, v):
                self._d[k] = v

            def __delitem__(self, k):
                del self._d[k]

            def __iter__(self):
                return iter(self._d)

            def __len__(self):
                return len(self._d)

            def sample(self, n, produce_nans=True, conditions=None):
                return pd.DataFrame(index=range(n))

        holder = Holder(Meta("t"))
        holder.update({"a": ConstantModel(meta)})
        assert list(holder) == ["a"] and holder.name == "t"


class TestFitAndUpdate:
    def test_fit_marks_fitted_and_returns_the_model(self, meta):
        model = RangeModel(Ordinal("n", categories=[0]))
        with pytest.raises(ModelNotFittedError):
            model.sample(2)
        assert model.fit(df=pd.DataFrame({"n": [0]})) is model
        assert model.fitted
        assert list(model.sample(3)["n"]) == [0, 1, 2]

    def test_update_model_brings_the_meta_up_to_date(self):
        meta = Nominal("c")
        df = pd.DataFrame({"c": ["a", "b", None, "a"]})
        meta.extract(df)
        model = ConstantModel(meta)
        assert model.update_model(pd.DataFrame({"c": ["z", None]})) is model
        assert model.fitted
        assert meta.num_rows == 6
        assert "z" in meta.categories
        assert meta.nan_freq == pytest.approx(2 / 6)


class TestAddNans:
    @pytest.mark.parametrize("share", [None, 0.0, float("nan")])
    def test_no_share_leaves_values_but_returns_a_copy(self, share):
        sr = pd.Series([1, 2, 3], name="a")
        out = ConstantModel(Nominal("a")).add_nans(sr, share)
        pd.testing.assert_series_equal(out, sr)
        assert out is not sr

    def test_share_one_makes_every_value_missing(self):
        sr = pd.Series([1, 2, 3], index=[5, 6, 7], name="a")
        out = ConstantModel(Nominal("a")).add_nans(sr, 1.0)
        assert out.isna().all()
        assert list(out.index) == [5, 6, 7] and out.name == "a"
        assert sr.notna().all()

    def test_share_is_respected_and_reproducible(self):
        sr = pd.Series(np.arange(20_000))
        model = ConstantModel(Nominal("a"))
        np.random.seed(3)
        first = model.add_nans(sr, 0.3)
        np.random.seed(3)
        second = model.add_nans(sr, 0.3)
        pd.testing.assert_series_equal(first, second)
        assert first.isna().mean() == pytest.approx(0.3, abs=0.02)

    def test_dates_get_missing_times(self):
        sr = pd.Series(pd.to_datetime(["2020-01-01", "2020-01-02"]))
        out = ConstantModel(Nominal("a")).add_nans(sr, 1.0)
        assert out.dtype == sr.dtype and out.isna().all()


class TestRandomGenerator:
    def test_generator_follows_the_global_seed(self, meta):
        np.random.seed(11)
        first = ConstantModel(meta)._rng.choice(["a", "b", "c"], size=10)
        np.random.seed(11)
        second = ConstantModel(meta)._rng.choice(["a", "b", "c"], size=10)
        assert list(first) == list(second)

    def test_generator_is_kept_and_can_be_replaced(self, meta):
        model = ConstantModel(meta)
        assert model._rng is model._rng
        rng = np.random.default_rng(0)
        model._rng = rng
        assert model._rng is rng


class TestDictionaryForm:
    def test_layout(self, meta):
        d = WeightedModel(meta, value="v", width=3).to_dict()
        assert list(d) == ["class_name", "meta", "value", "width", "weights"]
        assert d["class_name"] == "WeightedModel"
        assert d["meta"] == meta.to_dict()
        assert (d["value"], d["width"], d["weights"]) == ("v", 3, [1, 2])

    def test_round_trip_rebuilds_class_meta_and_settings(self, meta):
        model = ConstantModel(meta, value="v", width=3)
        rebuilt = ConstantModel.from_dict(model.to_dict())
        assert type(rebuilt) is ConstantModel
        assert type(rebuilt.meta) is Nominal
        assert rebuilt.meta.to_dict() == meta.to_dict()
        assert (rebuilt.value, rebuilt.width) == ("v", 3)

    def test_missing_settings_take_constructor_defaults(self, meta):
        rebuilt = ConstantModel.from_dict({"meta": meta.to_dict()})
        assert (rebuilt.value, rebuilt.width) == ("x", None)

    def test_from_dict_refuses_a_dict_subclass(self, meta):
        with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
            ConstantModel.from_dict(OrderedDict(meta=meta.to_dict()))

    def test_from_dict_without_meta(self):
        with pytest.raises(KeyError, match="meta"):
            ConstantModel.from_dict({"class_name": "ConstantModel"})

    @pytest.mark.parametrize("class_name", ["ConstantModel", "constant_model", "RangeModel"])
    def test_dispatch_by_class_name(self, meta, class_name):
        d = ConstantModel(meta, value="q").to_dict()
        d["class_name"] = class_name
        if class_name == "RangeModel":
            d.pop("value")
        rebuilt = Model.from_dict_with_class_name(d)
        expected = RangeModel if class_name == "RangeModel" else ConstantModel
        assert type(rebuilt) is expected

    def test_from_dict_of_an_abstract_base_dispatches(self, meta):
        rebuilt = DiscreteModel.from_dict(WeightedModel(meta).to_dict())
        assert type(rebuilt) is WeightedModel

    def test_dispatch_only_below_the_called_class(self, meta):
        d = RangeModel(Ordinal("n", categories=[1])).to_dict()
        with pytest.raises(
            ValueError, match="Given model RangeModel not found in Model subclasses."
        ):
            DiscreteModel.from_dict_with_class_name(d)

    @pytest.mark.parametrize(
        "d, error",
        [
            ({"class_name": "NoSuchModel", "meta": {}}, ValueError),
            ({"class_name": "DiscreteModel", "meta": {}}, ValueError),
            ({"meta": {}}, KeyError),
            ([("class_name", "ConstantModel")], TypeError),
        ],
    )
    def test_dispatch_errors(self, d, error):
        with pytest.raises(error):
            Model.from_dict_with_class_name(d)


class TestSummaries:
    def test_get_config_has_type_and_settings_but_no_name(self, meta):
        config = ConstantModel(meta, value="v", width=2).get_config()
        assert config == {"type": "ConstantModel", "value": "v", "width": 2}

    def test_diagnostics_is_a_new_dictionary(self, meta):
        model = ConstantModel(meta)
        first = model.diagnostics()
        assert first == {
            "class_name": "ConstantModel",
            "fitted": False,
            "num_rows": 4,
            "nan_freq": 0.25,
        }
        first["is_deep"] = True
        assert "is_deep" not in model.diagnostics()

    def test_default_plot_draws_a_note(self, meta):
        fig, ax = plt.subplots()
        try:
            assert ConstantModel(meta).plot(ax) is fig
            assert [t.get_text() for t in ax.texts] == ["No plot for ConstantModel"]
        finally:
            plt.close(fig)

    def test_repr(self, meta):
        assert repr(ConstantModel(meta)) == "ConstantModel(name='colour')"
