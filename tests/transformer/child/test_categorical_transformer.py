import logging

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata import Nominal
from vantelo.transformer import Transformer
from vantelo.transformer.child.categorical import CategoricalTransformer
from vantelo.transformer.exceptions import TransformerNotFitError


def encode(values, **kwargs):
    df = pd.DataFrame({"c": values})
    t = CategoricalTransformer("c", **kwargs).fit(df)
    return t, t.transform(df)


class TestEncoding:
    @pytest.mark.parametrize(
        "values, categories, codes",
        [
            (["b", "a", None, "b"], ["a", "b"], [2, 1, 0, 2]),
            ([3, 1, 2, 1], [1, 2, 3], [3, 1, 2, 1]),
            ([True, False, True], [False, True], [2, 1, 2]),
            ([2.5, np.nan, 1.5], [1.5, 2.5], [2, 0, 1]),
            ([1, "a", 1], [1, "a"], [1, 2, 1]),  # no mutual order: order of appearance
        ],
    )
    def test_codes_and_categories(self, values, categories, codes):
        t, df = encode(values)
        assert t.categories == categories and t.num_categories == len(categories)
        assert df["c"].tolist() == codes and df["c"].dtype == np.int64

    def test_transform_is_in_place_and_unseen_values_get_zero(self):
        t, _ = encode(["a", "b"])
        df = pd.DataFrame({"c": ["b", "z", None], "d": [1, 2, 3]})
        assert t.transform(df, extra=1) is df
        assert df["c"].tolist() == [2, 0, 0] and df["d"].tolist() == [1, 2, 3]

    def test_fit_leaves_the_frame(self):
        df = pd.DataFrame({"c": ["b", "a"]})
        CategoricalTransformer("c").fit(df)
        assert df["c"].tolist() == ["b", "a"]

    def test_refit_learns_anew(self):
        t, _ = encode(["a"])
        t.fit(pd.DataFrame({"c": ["x", "y"]}))
        assert t.categories == ["x", "y"]

    def test_all_missing_column_has_no_categories(self):
        t, df = encode([None, np.nan])
        assert t.categories == [] and df["c"].tolist() == [0, 0]


class TestInverse:
    @pytest.mark.parametrize(
        "values",
        [["b", "a", "b"], [3, 1, 2], [True, False], [2.5, 1.5], [1, "a"]],
    )
    def test_round_trip_keeps_values_and_dtype(self, values):
        original = pd.Series(values, name="c")
        t, df = encode(values)
        out = t.inverse_transform(df)
        assert out is df
        pd.testing.assert_series_equal(df["c"], original)

    def test_zero_missing_and_out_of_range_give_missing_values(self):
        t, _ = encode(["a", "b"])
        df = pd.DataFrame({"c": [0, 1, 2, 3, -1, np.nan]})
        t.inverse_transform(df)
        assert df["c"].iloc[1:3].tolist() == ["a", "b"]
        assert df["c"].iloc[[0, 3, 4, 5]].isna().all()

    def test_missing_rows_of_a_number_column_become_nan(self):
        t, _ = encode([1, 2])
        df = pd.DataFrame({"c": [0, 2]})
        t.inverse_transform(df)
        assert np.isnan(df["c"].iloc[0]) and df["c"].iloc[1] == 2

    def test_codes_that_are_not_whole_numbers_are_refused(self):
        t, _ = encode(["a", "b"])
        df = pd.DataFrame({"c": [1.0, 1.5]})
        with pytest.raises(ValueError, match="does not hold class indices"):
            t.inverse_transform(df)
        assert df["c"].tolist() == [1.0, 1.5]


class TestBeforeFit:
    @pytest.mark.parametrize("operation", ["transform", "inverse_transform"])
    def test_fails_and_leaves_the_frame(self, operation):
        df = pd.DataFrame({"c": [1, 2]})
        with pytest.raises(TransformerNotFitError, match="has not been fit"):
            getattr(CategoricalTransformer("c"), operation)(df)
        assert df["c"].tolist() == [1, 2]


class TestGivenCategories:
    def test_kept_by_fit(self, caplog):
        with caplog.at_level(logging.WARNING):
            t, df = encode(["b", "x"], categories=["b", "a"])
        assert t.categories == ["b", "a"]
        assert df["c"].tolist() == [1, 0]
        assert "outside its 2 categories" in caplog.text

    @pytest.mark.parametrize(
        "categories, error",
        [(("a",), TypeError), (["a", "a"], ValueError), (["a", None], ValueError)],
    )
    def test_checked(self, categories, error):
        with pytest.raises(error):
            CategoricalTransformer("c", categories=categories)

    def test_from_meta_uses_extracted_categories(self):
        t = CategoricalTransformer.from_meta(Nominal("c", categories=["x", "y"]))
        assert t.name == "c" and t.categories == ["x", "y"]
        df = pd.DataFrame({"c": ["y"]})
        assert t.fit(df).transform(df)["c"].tolist() == [2]

    def test_from_meta_without_categories_learns_at_fit(self):
        t = CategoricalTransformer.from_meta(Nominal("c"))
        assert t.categories is None
        t.fit(pd.DataFrame({"c": ["q"]}))
        assert t.categories == ["q"]


class TestForm:
    @pytest.mark.parametrize("name", [None, 1])
    def test_name_must_be_a_str(self, name):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            CategoricalTransformer(name)

    def test_repr_and_columns(self):
        t = CategoricalTransformer("c")
        assert repr(t) == 'CategoricalTransformer(name="c")'
        assert t.in_columns == ["c"] and t.out_columns == ["c"]

    @pytest.mark.parametrize("kwargs", [{}, {"categories": ["b", "a"]}])
    def test_dictionary_round_trip(self, kwargs):
        t, _ = encode(["a", "b", None], **kwargs)
        back = Transformer.from_dict(t.to_dict())
        assert type(back) is CategoricalTransformer and back.is_fitted()
        assert back.categories == t.categories
        df = pd.DataFrame({"c": ["b", "a", None]})
        assert back.transform(df.copy())["c"].tolist() == t.transform(df.copy())["c"].tolist()

    def test_unfitted_round_trip(self):
        back = Transformer.from_dict(CategoricalTransformer("c").to_dict())
        assert back.categories is None and not back.is_fitted()


class TestKeyedForm:
    """The keyed form gives the plain transformer's codes and holds no category."""

    @pytest.mark.parametrize(
        "values, probe",
        [
            (["PAT001", "PAT007", None, "PAT003"], ["PAT007", "PAT999", None, "PAT001"]),
            ([308, 309, 310], [310, 308, 311, 309]),
            (np.array([5, 7, 9], dtype=np.int64), [9.0, 7, 8]),
        ],
    )
    def test_codes_are_those_of_the_plain_transformer(self, values, probe):
        from vantelo.transformer.child.categorical import KeyedCategoricalTransformer

        plain = CategoricalTransformer("c").fit(pd.DataFrame({"c": values}))
        keyed = Transformer.from_dict(KeyedCategoricalTransformer.of(plain).to_dict())
        assert type(keyed) is KeyedCategoricalTransformer and keyed.is_fitted()
        expected = plain.transform(pd.DataFrame({"c": probe}))["c"].tolist()
        assert keyed.transform(pd.DataFrame({"c": probe}))["c"].tolist() == expected
        stored = keyed.to_dict()
        leaves = [*stored["digests"], *stored.values()]
        assert not any(v in leaves or str(v) in map(str, leaves) for v in plain.categories)
        assert keyed.inverse_transform(pd.DataFrame({"c": [1, 2]}))["c"].isna().all()

    @pytest.mark.parametrize(
        "key, digests, match",
        [(b"short", [1], "16 bytes"), (bytes(16), ["a"], "64-bit"), (bytes(16), [2**64], "64-bit")],
    )
    def test_bad_stored_forms_are_refused(self, key, digests, match):
        from vantelo.transformer.child.categorical import KeyedCategoricalTransformer

        with pytest.raises(ValueError, match=match):
            KeyedCategoricalTransformer("c", key, digests)
