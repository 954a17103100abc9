import numpy as np
import pandas as pd
import pytest

from vantelo.metadata import Nominal
from vantelo.transformer import (
    FittingError,
    NonInvertibleTransformError,
    SequentialTransformer,
    Transformer,
    TransformerError,
    TransformerNotFitError,
    restore_on_failure,
)

# -- small transformers that show the protocol ---------------------------------------------------


class BaseTestAddConstant(Transformer):
    """Adds ``amount`` to its column in place; learns the column's mean at fit."""

    def __init__(self, name, amount=1.0):
        super().__init__(name=name)
        self.amount = amount
        self.mean = None
        self.fitted_on = None

    def fit(self, df):
        self.fitted_on = df[self.name].tolist()
        self.mean = float(df[self.name].mean())
        return super().fit(df)

    def transform(self, df, **kwargs):
        df[self.name] = df[self.name] + self.amount
        return df

    def inverse_transform(self, df, **kwargs):
        df[self.name] = df[self.name] - self.amount
        return df

    def _state(self):
        return {"mean": self.mean}

    def _load_state(self, state):
        self.mean = state.get("mean")


class BaseTestAddIndicator(Transformer):
    """Adds the column "<name>_flag" and removes it on the way back."""

    def transform(self, df, **kwargs):
        df[self.name + "_flag"] = 1
        return df

    def inverse_transform(self, df, **kwargs):
        df.drop(columns=self.name + "_flag", inplace=True)
        return df

    @property
    def out_columns(self):
        return [self.name, self.name + "_flag"]


class BaseTestFailing(Transformer):
    """Fails in every direction."""

    def fit(self, df):
        raise RuntimeError("fit failed")

    def transform(self, df, **kwargs):
        raise RuntimeError("transform failed")

    def inverse_transform(self, df, **kwargs):
        raise RuntimeError("inverse failed")


class BaseTestDropping(Transformer):
    """Returns a new frame without its column."""

    def transform(self, df, **kwargs):
        return df.drop(columns=self.name)

    @property
    def out_columns(self):
        return []


class BaseTestHidden(Transformer):
    """Keeps a setting under a name the dictionary form cannot find."""

    def __init__(self, name, secret=3):
        super().__init__(name=name)
        self._hidden = secret


class BaseTestWrapper(Transformer):
    """Holds an inner transformer, stored through the base's state."""

    def __init__(self, name):
        super().__init__(name=name)
        self._inner = BaseTestAddConstant(name, amount=5.0)

    def fit(self, df):
        self._inner.fit(df)
        return super().fit(df)


class BaseTestChain(SequentialTransformer):
    """A sequence that chooses its own children, like a column chain."""

    constructed = 0

    def __init__(self, name, amount=2.0):
        BaseTestChain.constructed += 1
        super().__init__(name, transformers=[BaseTestAddConstant(name, amount=amount)])


@pytest.fixture
def df():
    return pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": ["x", "y", "z"]})


# -- Transformer ----------------------------------------------------------------------------------


class TestTransformerProtocol:
    @pytest.mark.parametrize("make", [lambda: Transformer("a"), lambda: Transformer(name="a")])
    def test_name_positional_or_keyword(self, make):
        t = make()
        assert t.name == "a"
        assert t.is_fitted() is False

    def test_fit_returns_itself_and_needs_no_column(self):
        t = Transformer("a")
        assert t.fit(pd.DataFrame({"other": [1]})) is t
        assert t.is_fitted() is True

    def test_identity_operations_return_the_given_frame(self, df):
        t = Transformer("a")
        before = df.copy()
        assert t.transform(df, extra=1) is df
        assert t.inverse_transform(df, produce_nans=False) is df
        pd.testing.assert_frame_equal(df, before)

    def test_fit_transform_fits_then_transforms(self, df):
        t = BaseTestAddConstant("a")
        out = t.fit_transform(df)
        assert out is df and t.is_fitted()
        assert t.fitted_on == [1.0, 2.0, 3.0]
        assert df["a"].tolist() == [2.0, 3.0, 4.0]

    def test_columns_are_the_own_column(self):
        t = Transformer("a")
        assert t.in_columns == ["a"] and t.out_columns == ["a"]
        t.out_columns.append("z")
        assert t.out_columns == ["a"]

    def test_repr_and_str(self):
        assert repr(Transformer("a")) == "Transformer(name=a)"
        assert str(BaseTestAddIndicator("col")) == "BaseTestAddIndicator(name=col)"

    def test_from_meta_builds_the_called_class(self):
        t = BaseTestAddIndicator.from_meta(Nominal("amount"))
        assert type(t) is BaseTestAddIndicator and t.name == "amount"
        with pytest.raises(TypeError):
            Transformer.from_meta(Nominal("amount"), config=None)


class TestTransformerDictionary:
    def test_layout(self):
        d = BaseTestAddConstant("a", amount=2.5).to_dict()
        assert list(d) == ["__class__", "name", "amount", "fitted", "state"]
        assert d["__class__"] == "BaseTestAddConstant"
        assert d["amount"] == 2.5 and d["fitted"] is False

    def test_round_trip_through_the_registry(self, df):
        t = BaseTestAddConstant("a", amount=2.5).fit(df)
        back = Transformer.from_dict(t.to_dict())
        assert type(back) is BaseTestAddConstant
        assert back.amount == 2.5 and back.mean == 2.0 and back.is_fitted()
        assert back.transform(df.copy())["a"].tolist() == [3.5, 4.5, 5.5]

    def test_unfitted_stays_unfitted(self):
        back = Transformer.from_dict(BaseTestAddConstant("a").to_dict())
        assert back.is_fitted() is False

    def test_nested_transformer_is_stored_with_its_state(self, df):
        t = BaseTestWrapper("a").fit(df)
        d = t.to_dict()
        assert d["state"]["_inner"]["__class__"] == "BaseTestAddConstant"
        back = Transformer.from_dict(d)
        assert back._inner is not t._inner
        assert back._inner.mean == 2.0 and back._inner.is_fitted()

    def test_setting_that_is_not_kept_is_refused(self):
        with pytest.raises(NotImplementedError, match="secret"):
            BaseTestHidden("a").to_dict()

    def test_unknown_class(self):
        with pytest.raises(ValueError, match="Given transformer Nope not found in Transformer"):
            Transformer.from_dict({"__class__": "Nope", "name": "a"})

    def test_class_outside_the_called_class(self):
        d = BaseTestAddConstant("a").to_dict()
        with pytest.raises(ValueError, match="not found in BaseTestAddIndicator subclasses"):
            BaseTestAddIndicator.from_dict(d)

    @pytest.mark.parametrize("d", [None, [("name", "a")], "a"])
    def test_dictionary_type_is_checked(self, d):
        with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
            Transformer.from_dict(d)

    def test_missing_name(self):
        with pytest.raises(KeyError):
            Transformer.from_dict({"__class__": "Transformer"})


# -- SequentialTransformer ------------------------------------------------------------------------


class TestSequentialConstruction:
    def test_children_kept_in_order_and_accessible(self):
        first, second = Transformer("a"), Transformer("b")
        given = [first, second]
        seq = SequentialTransformer("s", transformers=given)
        given.append(Transformer("c"))
        assert seq[0] is first and seq[1] is second and seq[-1] is second
        assert len(seq) == 2 and list(seq) == [first, second]
        assert seq.name == "s" and not seq.is_fitted()

    def test_no_children(self, df):
        seq = SequentialTransformer("s")
        assert len(seq) == 0 and seq.transform(df) is df

    @pytest.mark.parametrize(
        "transformers, message",
        [
            ((Transformer("a"),), "expected list, got tuple"),
            ([Transformer("a"), "b"], "expected Transformer, got str"),
        ],
    )
    def test_children_type_checked(self, transformers, message):
        with pytest.raises(TypeError, match=message):
            SequentialTransformer("s", transformers=transformers)

    def test_repr(self):
        seq = SequentialTransformer("s", transformers=[Transformer("a")])
        assert repr(seq) == "SequentialTransformer(name=s, transformers=[Transformer(name=a)])"


class TestSequentialProtocol:
    def test_fit_sees_the_previous_childs_output_and_leaves_the_frame(self, df):
        first, second = BaseTestAddConstant("a", 1.0), BaseTestAddConstant("a", 10.0)
        before = df.copy()
        seq = SequentialTransformer("s", transformers=[first, second])
        assert seq.fit(df) is seq
        assert first.fitted_on == [1.0, 2.0, 3.0]
        assert second.fitted_on == [2.0, 3.0, 4.0]
        assert seq.is_fitted() and first.is_fitted() and second.is_fitted()
        pd.testing.assert_frame_equal(df, before)

    def test_fit_on_a_frame_without_the_children_columns_still_reports_them(self):
        seq = SequentialTransformer("s", transformers=[BaseTestAddConstant("a")])
        with pytest.raises(KeyError):
            seq.fit(pd.DataFrame({"b": [1]}))
        assert not seq.is_fitted()

    def test_transform_and_inverse_orders(self, df):
        calls = []

        class Recorder(Transformer):
            def transform(self, df, **kwargs):
                calls.append(("t", self.name, kwargs))
                return df

            def inverse_transform(self, df, **kwargs):
                calls.append(("i", self.name, kwargs))
                return df

        seq = SequentialTransformer("s", transformers=[Recorder("a"), Recorder("b")])
        assert seq.transform(df, k=1) is df
        assert seq.inverse_transform(df) is df
        assert calls == [
            ("t", "a", {"k": 1}),
            ("t", "b", {"k": 1}),
            ("i", "b", {}),
            ("i", "a", {}),
        ]

    def test_each_child_works_on_the_previous_result(self, df):
        seq = SequentialTransformer(
            "s", transformers=[BaseTestDropping("b"), BaseTestAddConstant("a")]
        ).fit(df)
        out = seq.transform(df)
        assert out is not df and list(out.columns) == ["a"]
        assert list(df.columns) == ["a", "b"]

    def test_fit_transform_fits_and_transforms_in_one_pass(self, df):
        first, second = BaseTestAddConstant("a", 1.0), BaseTestAddIndicator("a")
        seq = SequentialTransformer("s", transformers=[first, second])
        out = seq.fit_transform(df)
        assert out is df and seq.is_fitted()
        assert first.fitted_on == [1.0, 2.0, 3.0]
        assert list(df.columns) == ["a", "b", "a_flag"]
        assert df["a"].tolist() == [2.0, 3.0, 4.0]

    def test_round_trip(self, df):
        before = df.copy()
        seq = SequentialTransformer(
            "s", transformers=[BaseTestAddConstant("a", 3.0), BaseTestAddIndicator("a")]
        ).fit(df)
        seq.inverse_transform(seq.transform(df))
        pd.testing.assert_frame_equal(df, before)


class TestSequentialColumns:
    def test_columns_follow_the_children(self):
        seq = SequentialTransformer(
            "s",
            transformers=[
                BaseTestAddIndicator("a"),
                BaseTestAddConstant("a"),
                BaseTestDropping("c"),
                BaseTestAddConstant("a_flag"),
            ],
        )
        assert seq.in_columns == ["a", "c"]
        assert seq.out_columns == ["a", "a_flag"]


class TestSequentialLeavesNoHalfChangedFrame:
    @pytest.mark.parametrize("operation", ["transform", "fit_transform"])
    def test_forward_failure_restores_the_frame(self, df, operation):
        df["a"] = df["a"].astype(np.float32)
        before = df.copy()
        seq = SequentialTransformer(
            "s",
            transformers=[
                BaseTestAddConstant("a"),
                BaseTestAddIndicator("a"),
                BaseTestFailing("a"),
            ],
        )
        with pytest.raises(RuntimeError):
            getattr(seq, operation)(df)
        pd.testing.assert_frame_equal(df, before)

    def test_inverse_failure_restores_dropped_columns_in_their_place(self):
        df = pd.DataFrame({"a": [2.0, 3.0], "a_flag": [1, 1], "z": ["p", "q"]})
        before = df.copy()
        seq = SequentialTransformer(
            "s",
            transformers=[
                BaseTestFailing("a"),
                BaseTestAddConstant("a"),
                BaseTestAddIndicator("a"),
            ],
        )
        with pytest.raises(RuntimeError, match="inverse failed"):
            seq.inverse_transform(df)
        pd.testing.assert_frame_equal(df, before)


class TestRestoreOnFailure:
    def test_success_keeps_the_changes(self, df):
        with restore_on_failure(df, ["a"]):
            df["a"] = 0.0
        assert df["a"].tolist() == [0.0, 0.0, 0.0]

    def test_values_dtypes_order_and_added_columns(self):
        df = pd.DataFrame(
            {"a": np.array([1, 2], dtype=np.int32), "b": ["x", None], "c": [1.5, 2.5]}
        )
        before = df.copy()
        with pytest.raises(ValueError):
            with restore_on_failure(df):
                df["a"] = df["a"] * 2.5
                df.drop(columns="b", inplace=True)
                df["new"] = 1
                df["b"] = "other"
                raise ValueError
        pd.testing.assert_frame_equal(df, before)

    def test_in_place_changes_of_values_are_undone(self, df):
        before = df.copy()
        with pytest.raises(KeyError):
            with restore_on_failure(df, ["a"]):
                df.replace({"a": {2.0: np.nan}}, inplace=True)
                df.iloc[0, 0] = -1.0
                raise KeyError("x")
        pd.testing.assert_frame_equal(df, before)


class TestSequentialDictionary:
    def test_round_trip_rebuilds_children_and_state(self, df):
        seq = SequentialTransformer(
            "s", transformers=[BaseTestAddConstant("a", 3.0), BaseTestAddIndicator("a")]
        ).fit(df)
        d = seq.to_dict()
        assert d["__class__"] == "SequentialTransformer"
        assert [c["__class__"] for c in d["transformers"]] == [
            "BaseTestAddConstant",
            "BaseTestAddIndicator",
        ]
        back = Transformer.from_dict(d)
        assert type(back) is SequentialTransformer and back.is_fitted()
        assert back[0].mean == 2.0 and back[0].amount == 3.0 and back[0].is_fitted()
        assert back.out_columns == seq.out_columns
        pd.testing.assert_frame_equal(back.transform(df.copy()), seq.transform(df.copy()))

    def test_subclass_comes_back_without_running_its_constructor(self, df):
        chain = BaseTestChain("a", amount=4.0).fit(df)
        constructed = BaseTestChain.constructed
        back = Transformer.from_dict(chain.to_dict())
        assert BaseTestChain.constructed == constructed
        assert type(back) is BaseTestChain and len(back) == 1
        assert back[0].amount == 4.0 and back[0].mean == 2.0

    def test_children_type_checked(self):
        with pytest.raises(TypeError, match="Argument 'transformers'"):
            SequentialTransformer.from_dict({"name": "s", "transformers": "nope"})


# -- exceptions -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "error", [TransformerNotFitError, FittingError, NonInvertibleTransformError]
)
def test_exceptions_raise_bare_or_with_a_message(error):
    assert issubclass(error, TransformerError)
    with pytest.raises(error):
        raise error
    with pytest.raises(error, match="^x is not invertible.$"):
        raise error("x is not invertible.")


def test_stored_masks_are_found_in_a_fresh_interpreter(run_python):
    # The masking package serves its classes lazily; rebuilding a stored mask by class name
    # must still find it without the caller importing the mask's module first.
    code = (
        "from vantelo.transformer.base import Transformer\n"
        "for name in ('RoundingMask', 'DateShiftMask', 'TypoMask', 'NanMask'):\n"
        "    print(Transformer.get_transformer_class(name).__name__)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["RoundingMask", "DateShiftMask", "TypoMask", "NanMask"]
