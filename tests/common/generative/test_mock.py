import io

import numpy as np
import pandas as pd
import pytest

from vantelo import __version__
from vantelo.common.generative import MockSynthesizer
from vantelo.common.sollack import ModelBinary
from vantelo.metadata.data_frame_meta import DataFrameMeta


@pytest.fixture
def meta():
    return DataFrameMeta(name="t", columns=["a", "b"])


class Recording(MockSynthesizer):
    """Records what reaches the processing hooks."""

    def postprocess(self, df):
        self.drawn = df
        return df


class Fixed(MockSynthesizer):
    """Returns a fixed frame from postprocess, whatever was drawn."""

    result = pd.DataFrame(
        {"a": [np.nan, 2.0, np.nan], "b": [np.nan] * 3, "c": [None, "x", None]},
        index=[4, 1, 4],
    )

    def postprocess(self, df):
        return self.result.copy()


class TestConstruction:
    def test_placeholder_row_until_learned(self, meta):
        mock = Recording(meta)
        out = mock.synthesize(3)
        expected = pd.DataFrame({"a": [1.0] * 3, "b": [1.0] * 3}, index=[0, 0, 0])
        pd.testing.assert_frame_equal(mock.drawn, expected)
        pd.testing.assert_frame_equal(out, expected)
        assert mock.df_meta is meta

    @pytest.mark.parametrize("kwargs", [{"name": "x"}, {"other": 1}])
    def test_keywords_are_refused(self, meta, kwargs):
        with pytest.raises(TypeError):
            MockSynthesizer(meta, **kwargs)

    def test_meta_without_columns_or_none(self):
        with pytest.raises(TypeError):
            MockSynthesizer(DataFrameMeta(name="t"))
        with pytest.raises(AttributeError):
            MockSynthesizer(None)

    def test_base_state_and_undeclared_operations(self, meta):
        mock = MockSynthesizer(meta)
        assert mock._get_variables() == {"name": "mock_synthesizer", "global_step": 0}
        for call in (
            lambda: MockSynthesizer.import_model(io.BytesIO()),
            lambda: mock._get_losses(),
            lambda: mock._get_values(),
        ):
            with pytest.raises(NotImplementedError):
                call()

    def test_export_holds_only_the_base_entries(self, meta):
        stream = io.BytesIO()
        MockSynthesizer(meta).export_model(stream, title="mock")
        d = ModelBinary.from_file_or_path(io.BytesIO(stream.getvalue())).get_model_dict()
        assert d == {"name": "mock_synthesizer", "global_step": 0, "version": __version__}


class TestLearn:
    def test_keeps_the_preprocessed_frame_by_reference(self, meta):
        class Tagged(MockSynthesizer):
            def preprocess(self, df):
                self.seen = df
                return df.assign(tag=1)

        df = pd.DataFrame({"a": [1, 2]})
        mock = Tagged(meta)
        mock.learn(df, num_iterations=None, callback=lambda *a: True, callback_freq=5)
        assert mock.seen is df and list(mock._df.columns) == ["a", "tag"]
        assert mock._global_step.numpy() == 0

    def test_default_hooks_return_the_frame_unchanged(self, meta):
        df = pd.DataFrame({"a": [5.0], "b": ["x"]})
        mock = MockSynthesizer(meta)
        mock.learn(df, 10)
        assert mock._df is df
        pd.testing.assert_frame_equal(mock.synthesize(2), df.iloc[[0, 0]])

    def test_second_learn_replaces_the_frame(self, meta):
        mock = MockSynthesizer(meta)
        mock.learn(pd.DataFrame({"a": [1, 2, 3]}), 1)
        mock.learn(pd.DataFrame({"a": [7, 8]}, index=[10, 11]), 1)
        out = mock.synthesize(50)
        assert set(out["a"]) <= {7, 8} and set(out.index) <= {10, 11}

    @pytest.mark.parametrize(
        "kwargs, name",
        [
            ({"num_iterations": 1.0}, "num_iterations"),
            ({"num_iterations": True}, "num_iterations"),
            ({"num_iterations": 1, "callback_freq": None}, "callback_freq"),
        ],
    )
    def test_refused_arguments_keep_the_frame(self, meta, kwargs, name):
        mock = MockSynthesizer(meta)
        before = mock._df
        with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
            mock.learn(pd.DataFrame({"a": [1]}), **kwargs)
        assert mock._df is before

    def test_num_iterations_is_required(self, meta):
        with pytest.raises(TypeError):
            MockSynthesizer(meta).learn(pd.DataFrame({"a": [1]}))


class TestSynthesize:
    @pytest.mark.parametrize("num_rows", [0, -5])
    def test_non_positive_rows(self, meta, num_rows):
        with pytest.raises(ValueError) as info:
            MockSynthesizer(meta).synthesize(num_rows)
        assert str(info.value) == "num_rows must be greater than zero, not %d." % num_rows

    def test_num_rows_must_be_exactly_int(self, meta):
        with pytest.raises(TypeError, match="Argument 'num_rows' has incorrect type"):
            MockSynthesizer(meta).synthesize(True)

    def test_without_nans_fills_from_above_then_below(self, meta):
        out = Fixed(meta).synthesize(3, produce_nans=False)
        assert out["a"].tolist() == [2.0, 2.0, 2.0]
        assert out["b"].isna().all()
        assert out["c"].tolist() == ["x", "x", "x"] and out["c"].dtype == object
        assert out.index.tolist() == [4, 1, 4]

    def test_with_nans_returns_postprocessed_rows_unchanged(self, meta):
        pd.testing.assert_frame_equal(Fixed(meta).synthesize(3), Fixed.result)

    def test_draws_from_numpy_global_state_and_keeps_labels(self, meta):
        mock = MockSynthesizer(meta)
        df = pd.DataFrame({"a": range(10)}, index=list("abcdefghij"))
        mock.learn(df, 1)
        np.random.seed(3)
        first = mock.synthesize(20)
        np.random.seed(3)
        second = mock.synthesize(20)
        pd.testing.assert_frame_equal(first, second)
        assert (first["a"].to_numpy() == df.loc[first.index, "a"].to_numpy()).all()
        assert mock._df is df

    def test_frame_without_rows_cannot_be_drawn_from(self, meta):
        mock = MockSynthesizer(meta)
        mock.learn(pd.DataFrame({"a": []}), 1)
        with pytest.raises(ValueError):
            mock.synthesize(1)
