"""The table transformer: chains per column, round trips, workers, sums and the dictionary form."""

import json
from typing import Any, List

import numpy as np
import pandas as pd
import pytest

from vantelo.common.sollack import ModelBinary
from vantelo.config import MetaTransformerConfig, StandardScalerTransformerConfig
from vantelo.metadata import DataFrameMeta, MetaExtractor
from vantelo.metadata.value import BusHorlan
from vantelo.model.factory import ModelFactory
from vantelo.transformer import DataFrameTransformer, SequentialTransformer, Transformer
from vantelo.transformer.child.date import DateTransformer
from vantelo.transformer.exceptions import TransformerNotFitError
from vantelo.util.pendrick import get_pendrick


def build(df: pd.DataFrame, config: Any = None) -> DataFrameTransformer:
    return DataFrameTransformer.from_meta(ModelFactory()(MetaExtractor.extract(df)), config=config)


def assert_same_values(original: pd.DataFrame, restored: pd.DataFrame) -> None:
    """Equal columns, order, row labels and dtypes; numbers to float32 precision."""
    assert list(restored.columns) == list(original.columns)
    pd.testing.assert_index_equal(restored.index, original.index)
    for column in original.columns:
        left, right = original[column], restored[column]
        assert right.dtype == left.dtype, column
        if left.dtype.kind in "fm":
            a = left.to_numpy(dtype=np.float64, na_value=np.nan)
            b = right.to_numpy(dtype=np.float64, na_value=np.nan)
            if left.dtype.kind == "m":
                a, b = a[~np.isnat(left.to_numpy())], b[~np.isnat(left.to_numpy())]
            np.testing.assert_array_equal(np.isnan(a), np.isnan(b), err_msg=str(column))
            scale = np.nanmax(np.abs(a)) if np.isfinite(a).any() else 1.0
            np.testing.assert_allclose(b, a, rtol=1e-6, atol=1e-6 * scale, err_msg=str(column))
        else:
            pd.testing.assert_series_equal(right, left, check_exact=True)


def chain(transformer: Transformer) -> List[str]:
    """Class names of a column's chain, a date chain's children in brackets."""
    if isinstance(transformer, DateTransformer):
        return ["DateTransformer[%s]" % ",".join(type(c).__name__ for c in transformer)]
    if isinstance(transformer, SequentialTransformer):
        return [name for child in transformer for name in chain(child)]
    return [type(transformer).__name__]


@pytest.fixture
def mixed() -> pd.DataFrame:
    """Dates (text with missing values, date-only, date-times), booleans, categories, numbers
    with missing values, constants and time spans, on row labels that are not 0..n-1."""
    rng = np.random.default_rng(0)
    n = 60
    order = rng.permutation(n)
    df = pd.DataFrame(
        {
            "date_text": pd.date_range("2020-01-01", periods=n, freq="37h").strftime(
                "%Y-%m-%d %H:%M:%S"
            ),
            "day": pd.date_range("2021-03-01", periods=n, freq="D")[order].strftime("%d/%m/%Y"),
            "stamp": pd.date_range("2019-05-01", periods=n, freq="5h")[order],
            "flag": rng.integers(0, 2, n).astype(bool),
            "flag_nan": pd.Series(rng.integers(0, 2, n).astype(bool), dtype=object),
            "color": rng.choice(["red", "green", "blue"], n).astype(object),
            "cat": pd.Categorical(rng.choice(["a", "b"], n)),
            "amount": rng.normal(100, 20, n),
            "count": rng.integers(0, 1000, n),
            "const": 7.0,
            "const_text": "x",
            "empty": np.nan,
            "span": pd.to_timedelta(rng.integers(1, 500, n), unit="m"),
        },
        index=pd.RangeIndex(10, 10 + n),
    )
    df.loc[[13, 17], "amount"] = np.nan
    df.loc[15, "color"] = np.nan
    df.loc[[12, 19], "flag_nan"] = np.nan
    df.loc[14, "date_text"] = np.nan
    df.loc[11, "const"] = np.nan
    return df


# -- round trips -------------------------------------------------------------------------------


@pytest.mark.parametrize("frame", ["pendrick", "mixed"])
def test_inverse_of_transform_gives_back_the_frame(frame, mixed):
    df = get_pendrick() if frame == "pendrick" else mixed
    given = df.copy()
    transformer = build(df).fit(df)
    pd.testing.assert_frame_equal(df, given)

    transformed = transformer.transform(df)
    pd.testing.assert_frame_equal(df, given)
    assert list(transformed.columns) == transformer.out_columns
    pd.testing.assert_index_equal(transformed.index, df.index)
    for column in transformed.columns:
        assert transformed[column].dtype in (np.float32, np.int64), column

    engine_output = transformed.copy()
    restored = transformer.inverse_transform(engine_output)
    pd.testing.assert_frame_equal(engine_output, transformed)
    assert_same_values(df, restored)


def test_inplace_changes_the_given_frame_into_the_result(mixed):
    transformer = build(mixed).fit(mixed)
    expected = transformer.transform(mixed)
    frame = mixed.copy()
    result = transformer.transform(frame, inplace=True)
    assert result is frame
    pd.testing.assert_frame_equal(frame, expected)

    back = transformer.inverse_transform(frame, inplace=True)
    assert back is frame
    assert_same_values(mixed, frame)


def test_fit_transform_equals_fit_then_transform(mixed):
    separate = build(mixed).fit(mixed).transform(mixed)
    given = mixed.copy()
    together = build(mixed).fit_transform(mixed)
    pd.testing.assert_frame_equal(together, separate)
    pd.testing.assert_frame_equal(mixed, given)


def test_dates_survive_ten_years_in_a_date_only_format():
    days = pd.date_range("2010-01-01", "2019-12-31", freq="D")
    df = pd.DataFrame({"d": days.strftime("%Y-%m-%d")})
    transformer = build(df, MetaTransformerConfig(continuous_only_dates=True))
    restored = transformer.inverse_transform(transformer.fit_transform(df))
    pd.testing.assert_frame_equal(restored, df)


def test_business_dates_round_trip_within_working_hours():
    days = pd.bdate_range("2024-01-01", periods=40) + pd.to_timedelta(
        np.arange(40) % 8 + 9, unit="h"
    )
    df = pd.DataFrame({"b": days.strftime("%Y-%m-%d %H:%M:%S")})
    meta = DataFrameMeta("t", children=[BusHorlan("b", hours_min=9, hours_max=17)]).extract(df)
    transformer = DataFrameTransformer.from_meta(meta)
    assert chain(transformer[0]) == [
        "DateTransformer[DateCategoricalTransformer,BusDateToNumericTransformer,StandardScaler]"
    ]
    restored = transformer.inverse_transform(transformer.fit_transform(df))
    pd.testing.assert_frame_equal(restored, df)


def test_json_column_is_split_for_its_leaves_and_joined_back():
    rng = np.random.default_rng(1)
    leaves = [{"a": float(rng.normal()), "b": str(rng.choice(["u", "v"]))} for _ in range(30)]
    df = pd.DataFrame({"id": np.arange(30), "j": [json.dumps(leaf) for leaf in leaves]})
    transformer = build(df)
    transformed = transformer.fit_transform(df)
    assert list(transformed.columns) == ["id", "j.a", "j.b"]
    restored = transformer.inverse_transform(transformed)
    assert list(restored.columns) == ["id", "j"]
    back = [json.loads(text) for text in restored["j"]]
    assert [leaf["b"] for leaf in back] == [leaf["b"] for leaf in leaves]
    np.testing.assert_allclose([leaf["a"] for leaf in back], [leaf["a"] for leaf in leaves], 1e-6)


# -- the chain of each kind of column ----------------------------------------------------------

N = 40
_rng = np.random.default_rng(3)
_numbers = _rng.normal(size=N)
_with_nan = np.where(np.arange(N) % 7 == 0, np.nan, _numbers)
_dates = pd.Series(pd.date_range("2022-01-01", periods=N, freq="29h")[_rng.permutation(N)])
_date_text = _dates.dt.strftime("%Y-%m-%d %H:%M:%S")
_order = pd.Index(_rng.permutation(N) + 100)
_spiky = np.where(np.arange(N) % 2 == 0, 0.0, _numbers)


@pytest.mark.parametrize(
    "values, config, expected",
    [
        (_numbers, None, ["StandardScaler"]),
        (_with_nan, None, ["NanTransformer", "StandardScaler"]),
        (_with_nan, {"quantile": True}, ["NanTransformer", "QuantileTransformer"]),
        (np.arange(N) * 3 % 17 * 1.5 + _numbers, None, ["StandardScaler"]),
        (_spiky, None, ["SpikeTransformer", "StandardScaler"]),
        (
            np.where(np.arange(N) % 7 == 0, np.nan, _spiky),
            {"quantile": True},
            ["NanTransformer", "SpikeTransformer", "QuantileTransformer"],
        ),
        (
            np.where(np.arange(N) % 3 == 0, 1000, np.arange(N) ** 2),
            None,
            ["SpikeTransformer", "StandardScaler"],
        ),
        (np.arange(N) % 4, None, ["CategoricalTransformer"]),
        (np.arange(N) % 2 == 0, None, ["CategoricalTransformer"]),
        (np.arange(N) % 2, None, ["CategoricalTransformer"]),
        (np.where(np.arange(N) % 3 == 0, "a", "b"), None, ["CategoricalTransformer"]),
        (
            pd.Categorical(np.array(["a", "b", None, "b"] * (N // 4), dtype=object)),
            None,
            ["CategoricalTransformer"],
        ),
        (
            _date_text,
            None,
            ["DateTransformer[DateCategoricalTransformer,DateToNumericTransformer,StandardScaler]"],
        ),
        (
            _date_text.mask(np.arange(N) % 9 == 0),
            None,
            [
                "NanTransformer",
                "DateTransformer[DateCategoricalTransformer,DateToNumericTransformer,StandardScaler]",
            ],
        ),
        (
            _dates,
            MetaTransformerConfig(continuous_only_dates=True, quantile=True),
            ["DateTransformer[DateToNumericTransformer,QuantileTransformer]"],
        ),
        (
            pd.Series(pd.date_range("2022-01-01", periods=4).repeat(10)).dt.strftime("%Y-%m-%d"),
            None,
            ["DateTransformer[DateCategoricalTransformer,DateToNumericTransformer,StandardScaler]"],
        ),
        (
            pd.to_timedelta(np.arange(N) ** 2, unit="s"),
            None,
            ["TimeDeltaTransformer", "StandardScaler"],
        ),
        (
            pd.to_timedelta(np.where(np.arange(N) % 2 == 0, 0, np.arange(N) ** 2), unit="s"),
            None,
            ["TimeDeltaTransformer", "StandardScaler"],
        ),
        (np.full(N, 5.0), None, ["DropConstantColumnTransformer"]),
        (np.full(N, "same"), None, ["DropConstantColumnTransformer"]),
        (
            np.where(np.arange(N) % 5 == 0, np.nan, 2.5),
            None,
            ["NanTransformer", "DropConstantColumnTransformer"],
        ),
        (pd.Series(["2020-01-01"] * N), None, ["DropConstantColumnTransformer"]),
        (np.full(N, np.nan), None, ["DropConstantColumnTransformer"]),
    ],
    ids=[
        "float",
        "float-nan",
        "float-nan-quantile",
        "float-repeats",
        "float-spike",
        "float-spike-nan-quantile",
        "integer-spike",
        "few-integers",
        "bool",
        "integer-bool",
        "text",
        "category-nan",
        "date-text",
        "date-text-nan",
        "datetime-continuous-only",
        "few-dates",
        "time-span",
        "time-span-repeats",
        "constant-number",
        "constant-text",
        "constant-with-nan",
        "constant-date",
        "all-missing",
    ],
)
def test_chain_follows_the_kind_of_column(values, config, expected):
    df = pd.DataFrame({"c": values, "other": _numbers})
    transformer = build(df, config)
    assert [child.name for child in transformer] == ["c", "other"]
    assert chain(transformer[0]) == expected

    # Every chain fits (no scaler ever sees a constant) and inverts what it transforms.
    transformed = transformer.fit_transform(df)
    restored = transformer.inverse_transform(transformed)
    assert_same_values(df, restored)


def test_constant_columns_leave_the_engine_and_come_back():
    df = pd.DataFrame({"x": _numbers, "k": 3, "t": "a", "d": "2021-05-05"})
    transformer = build(df)
    assert transformer.out_columns == ["x"]
    transformed = transformer.fit_transform(df)
    assert list(transformed.columns) == ["x"]
    assert_same_values(df, transformer.inverse_transform(transformed))


def test_groups_split_into_child_columns_pass_through():
    # Bank details are generated outside the engine: their columns pass through.
    from vantelo.config import BankLabels
    from vantelo.metadata.value.bank import Bank

    df = pd.DataFrame({"x": _numbers, "a": np.where(_numbers > 0, "p", "q"), "b": "r"})
    bank = Bank("ab", labels=BankLabels(bic="a", sort_code="b"))
    meta = MetaExtractor.extract(df, annotations=[bank])
    transformer = DataFrameTransformer.from_meta(ModelFactory()(meta))
    assert [child.name for child in transformer] == ["x"]
    transformed = transformer.fit_transform(df)
    assert list(transformed.columns) == ["x", "a", "b"]
    pd.testing.assert_frame_equal(transformer.inverse_transform(transformed), df, rtol=1e-5)


def _group_of_ab(kind: str) -> Any:
    from vantelo.config import CompanyLabels
    from vantelo.metadata.value.categorical import GroupedString
    from vantelo.metadata.value.company import Company

    if kind == "grouped string":
        return GroupedString("ab", labels=["a", "b"])
    return Company("ab", labels=CompanyLabels(name="a", suffix="b"), locales="en_US")


def _group_frame(dtype: Any) -> pd.DataFrame:
    """Two text columns of few categories: every fifth row missing in both, some further
    cells missing in one."""
    a = pd.Series(np.where(_numbers > 0, "p", "q"), dtype=object)
    b = pd.Series(np.where(np.arange(N) % 3 == 0, "Ltd", "plc"), dtype=object)
    a[::5] = None
    b[::5] = None
    b[1::7] = None
    return pd.DataFrame({"x": _numbers, "a": a.astype(dtype), "b": b.astype(dtype)})


@pytest.mark.parametrize("kind", ["grouped string", "company"])
@pytest.mark.parametrize("dtype", [object, "string"])
def test_groups_learned_whole_are_joined_and_split_back(kind, dtype):
    df = _group_frame(dtype)
    original = df.copy()
    meta = MetaExtractor.extract(df, annotations=[_group_of_ab(kind)])
    transformer = DataFrameTransformer.from_meta(ModelFactory()(meta))
    assert [chain(c) for c in transformer] == [["StandardScaler"], ["CategoricalTransformer"]]
    assert transformer.out_columns == ["x", "ab"]

    transformed = transformer.fit_transform(df)
    pd.testing.assert_frame_equal(df, original)  # the caller's frame is not changed
    codes = transformed["ab"].to_numpy()
    assert codes.dtype == np.int64
    assert (codes[::5] == 0).all() and (codes[1::5] > 0).all()  # 0: the missing row

    # The engine's columns alone come back as the group's columns, in their dtypes and with
    # their missing values; copies of the columns that passed through are replaced.
    for engine_columns in (transformed[["x", "ab"]], transformed):
        restored = transformer.inverse_transform(engine_columns.copy())
        assert_same_values(df, restored)


_every_other = np.arange(N) % 2 == 0
_with_missing = pd.Series(_every_other, dtype=object).where(np.arange(N) % 4 != 1, None)


@pytest.mark.parametrize(
    "a, b",
    [
        (np.arange(N) % 2, np.where(np.arange(N) % 4 == 0, np.nan, 0.25)),
        # Booleans are read back from their texts, not cast ("False" is true to astype(bool)).
        (_every_other, ~_every_other),
        (pd.array(_every_other, dtype="boolean"), np.arange(N) % 3),
        (_with_missing, np.where(np.arange(N) % 4 == 0, "yes", "no").astype(object)),
    ],
    ids=["numbers", "booleans", "nullable-booleans", "booleans-among-missing"],
)
def test_a_grouped_string_of_numbers_or_booleans_gives_them_back(a, b):
    from vantelo.metadata.value.categorical import GroupedString

    df = pd.DataFrame({"x": _numbers, "a": a, "b": b})
    meta = MetaExtractor.extract(df, annotations=[GroupedString("ab", labels=["a", "b"])])
    transformer = DataFrameTransformer.from_meta(ModelFactory()(meta))
    transformed = transformer.fit_transform(df)
    assert_same_values(df, transformer.inverse_transform(transformed[["x", "ab"]].copy()))


def test_a_company_whose_values_hold_the_separator_passes_through():
    df = _group_frame(object)
    df.loc[1, "a"] = "p|q"
    meta = MetaExtractor.extract(df, annotations=[_group_of_ab("company")])
    transformer = DataFrameTransformer.from_meta(ModelFactory()(meta))
    assert [child.name for child in transformer] == ["x"]


def test_groups_learned_whole_in_the_dictionary_form():
    df = _group_frame(object)
    meta = MetaExtractor.extract(df, annotations=[_group_of_ab("grouped string")])
    transformer = DataFrameTransformer.from_meta(ModelFactory()(meta))
    transformed = transformer.fit_transform(df)
    stored = ModelBinary.from_model_dict({"df_transformer": transformer.to_dict()})
    rebuilt = Transformer.from_dict(stored.get_model_dict()["df_transformer"])
    assert_same_values(df, rebuilt.inverse_transform(transformed[["x", "ab"]].copy()))


def test_table_meta_gets_the_default_models():
    df = pd.DataFrame({"x": _with_nan, "c": np.where(_numbers > 0, "p", "q")})
    meta = MetaExtractor.extract(df)
    from_meta = DataFrameTransformer.from_meta(meta)
    from_model = DataFrameTransformer.from_meta(ModelFactory()(meta))
    assert [chain(c) for c in from_meta] == [chain(c) for c in from_model]


def test_metas_not_extracted_yet_learn_at_fit():
    from vantelo.metadata.value import Float, Horlan, String

    df = pd.DataFrame(
        {"x": _with_nan, "c": np.where(_numbers > 0, "p", "q"), "d": _date_text.to_numpy()},
        index=_order,
    )
    meta = DataFrameMeta(
        "t", children=[Float("x"), String("c"), Horlan("d", date_format="%Y-%m-%d %H:%M:%S")]
    )
    transformer = DataFrameTransformer.from_meta(meta)
    assert [chain(c)[0] for c in transformer] == [
        "StandardScaler",
        "CategoricalTransformer",
        "DateTransformer[DateCategoricalTransformer,DateToNumericTransformer,StandardScaler]",
    ]
    restored = transformer.inverse_transform(transformer.fit_transform(df))
    assert_same_values(df, restored)


def test_continuous_only_dates_is_read_when_the_transformer_is_built():
    df = pd.DataFrame({"d": _date_text})
    config = MetaTransformerConfig()
    before = build(df, config)
    config.continuous_only_dates = True
    after = build(df, config)
    assert before.out_columns == ["d", "d_hour", "d_dow", "d_day", "d_month"]
    assert after.out_columns == ["d"]


@pytest.mark.parametrize(
    "config, error",
    [
        ("quantile", TypeError),
        (MetaTransformerConfig(quantile=1), TypeError),
        ({"bad": 1}, TypeError),
    ],
)
def test_bad_settings_are_refused(config, error):
    with pytest.raises(error):
        build(pd.DataFrame({"x": _numbers}), config)


def test_config_rebuilt_from_its_dictionary():
    import dataclasses

    config = MetaTransformerConfig(quantile=True, continuous_only_dates=True)
    rebuilt = MetaTransformerConfig(**dataclasses.asdict(config))
    assert rebuilt == config
    df = pd.DataFrame({"x": _numbers})
    assert chain(build(df, dataclasses.asdict(config))[0]) == ["QuantileTransformer"]


def test_from_meta_refuses_what_is_no_table():
    with pytest.raises(TypeError):
        DataFrameTransformer.from_meta(pd.DataFrame({"x": [1.0]}))


# -- workers -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "config",
    [
        None,
        MetaTransformerConfig(
            morvaint_transformer_config=StandardScalerTransformerConfig(noise=0.1)
        ),
    ],
    ids=["plain", "noisy-scaler"],
)
def test_workers_give_the_same_result(mixed, config):
    results = []
    for workers in (None, 1, 3):
        np.random.seed(7)
        transformer = build(mixed, config)
        transformed = transformer.fit_transform(mixed, max_workers=workers)
        again = transformer.transform(mixed, max_workers=workers)
        restored = transformer.inverse_transform(transformed, max_workers=workers)
        if config is None:
            pd.testing.assert_frame_equal(again, transformed)
        results.append((transformed, again, restored))
    for run in results[1:]:
        for frame, expected in zip(run, results[0], strict=True):
            pd.testing.assert_frame_equal(frame, expected)


@pytest.mark.parametrize("workers, error", [(0, ValueError), (1.0, TypeError), (True, TypeError)])
def test_bad_worker_counts_are_refused(workers, error):
    df = pd.DataFrame({"x": _numbers})
    transformer = build(df).fit(df)
    with pytest.raises(error):
        transformer.transform(df, max_workers=workers)


# -- sums, iteration and columns ---------------------------------------------------------------


def test_sum_shares_the_children_and_fitting_it_fits_the_parts(mixed):
    left_df, right_df = mixed[["amount", "color"]], mixed[["stamp", "flag"]]
    left, right = build(left_df), build(right_df)
    total = left + right
    assert list(total) == list(left) + list(right)
    assert all(a is b for a, b in zip(total, list(left) + list(right), strict=True))
    assert total.out_columns == left.out_columns + right.out_columns
    assert total.in_columns == ["amount", "color", "stamp", "flag"]
    for child in total:
        assert child.in_columns and child.out_columns

    transformed = total.fit_transform(mixed)
    assert left.is_fitted() and right.is_fitted()
    pd.testing.assert_frame_equal(
        left.transform(left_df), transformed[left.out_columns], check_like=False
    )
    restored = right.inverse_transform(transformed[right.out_columns])
    assert_same_values(right_df, restored)


def test_fitted_flag_is_writable(mixed):
    part = build(mixed[["amount"]])
    total = part + build(mixed[["color"]])
    total.fit(mixed)
    fresh = DataFrameTransformer(meta=part.meta, transformers=list(part))
    with pytest.raises(TransformerNotFitError):
        fresh.transform(mixed)
    fresh._fitted = True
    amount = mixed[["amount"]]
    pd.testing.assert_frame_equal(fresh.transform(amount), part.transform(amount))


class _Suffix(Transformer):
    """Appends a text to its column; removes it on the way back."""

    def __init__(self, name: Any, suffix: str = "!") -> None:
        super().__init__(name)
        self.suffix = suffix

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        df[self.name] = df[self.name] + self.suffix
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        df[self.name] = df[self.name].str[: -len(self.suffix)]
        return df


def test_children_of_one_column_run_in_their_order():
    df = pd.DataFrame({0: ["a", "b"], "x": ["c", "d"], "y": ["e", "f"]})
    children = [_Suffix(0, "1"), _Suffix(0, "2"), Transformer("x"), _Suffix("y")]
    meta = DataFrameMeta("masked_columns_meta", columns=df.columns)
    transformer = DataFrameTransformer(meta=meta, transformers=children)
    assert transformer.out_columns == [0, "x", "y"]
    for workers in (None, 1):
        transformed = transformer.fit_transform(df, max_workers=workers)
        assert transformed.to_dict("list") == {
            0: ["a12", "b12"],
            "x": ["c", "d"],
            "y": ["e!", "f!"],
        }
        pd.testing.assert_frame_equal(transformer.inverse_transform(transformed), df)


# -- spikes ------------------------------------------------------------------------------------


@pytest.fixture
def spikes() -> pd.DataFrame:
    """An amount that is 0 in about 60% of rows (some missing), a whole-number score capped at
    100 in about 30% and a measurement of distinct values, on row labels that are not 0..n-1."""
    rng = np.random.default_rng(5)
    n = 200
    amount = np.where(rng.random(n) < 0.6, 0.0, np.exp(rng.normal(3.0, 0.5, n)).round(2))
    amount[rng.random(n) < 0.1] = np.nan
    score = np.minimum(rng.integers(0, 140, n), 100)
    return pd.DataFrame(
        {"amount": amount, "score": score, "size": rng.normal(size=n)},
        index=pd.RangeIndex(50, 50 + n),
    )


def test_spikes_reach_the_engine_as_classes_and_come_back_exactly(spikes):
    transformer = build(spikes)
    assert transformer.out_columns == [
        "amount",
        "amount_nan",
        "amount_spike",
        "score",
        "score_spike",
        "size",
    ]
    transformed = transformer.fit_transform(spikes)
    zero, missing = spikes["amount"] == 0, spikes["amount"].isna()
    capped = spikes["score"] == 100
    assert (transformed["amount_spike"] == np.where(zero, 2, 1)).all()
    assert (transformed["amount_nan"] == np.where(missing, 2, 1)).all()
    assert (transformed["score_spike"] == np.where(capped, 2, 1)).all()
    # The continuous part learns the other values only.
    assert transformed["amount"].isna().equals(zero | missing)
    assert transformed["score"].isna().equals(capped)
    assert transformed.loc[~capped, "score"].std() == pytest.approx(1.0, rel=0.05)

    restored = transformer.inverse_transform(transformed)
    assert_same_values(spikes, restored)
    assert (restored.loc[zero, "amount"] == 0.0).all()
    assert (restored.loc[capped, "score"] == 100).all()


@pytest.mark.parametrize("produce_nans", [True, False])
def test_generated_spike_classes_write_the_spikes(spikes, produce_nans):
    transformer = build(spikes)
    generated = transformer.fit_transform(spikes)
    rows = generated.index[:6]
    generated.loc[rows, "amount"] = np.float32(0.5)
    generated.loc[rows, "amount_spike"] = [2, 2, 1, 1, 3, 4]  # 3, 4: classes left unused
    generated.loc[rows, "amount_nan"] = [1, 2, 1, 2, 1, 1]
    restored = transformer.inverse_transform(generated, produce_nans=produce_nans)
    amount = restored.loc[rows, "amount"].to_numpy()
    regular = amount[2]  # the scaler's inverse of 0.5
    assert regular > 0 and np.isfinite(regular)
    if produce_nans:
        expected = [0.0, np.nan, regular, np.nan, regular, regular]
    else:
        expected = [0.0, 0.0, regular, regular, regular, regular]
    np.testing.assert_array_equal(amount, expected)
    assert restored["score"].dtype == spikes["score"].dtype


def test_stored_spikes_transform_and_invert_identically(spikes):
    transformer = build(spikes)
    transformed = transformer.fit_transform(spikes)
    stored = ModelBinary.from_model_dict({"df_transformer": transformer.to_dict()})
    rebuilt = Transformer.from_dict(stored.get_model_dict()["df_transformer"])
    assert rebuilt.out_columns == transformer.out_columns
    assert {"amount_spike", "score_spike"} <= set(rebuilt.out_columns)
    pd.testing.assert_frame_equal(rebuilt.transform(spikes), transformed)
    pd.testing.assert_frame_equal(
        rebuilt.inverse_transform(transformed), transformer.inverse_transform(transformed)
    )


# -- errors ------------------------------------------------------------------------------------


@pytest.mark.parametrize("inplace", [False, True])
def test_errors_leave_the_frame_unchanged(mixed, inplace):
    transformer = build(mixed).fit(mixed)
    missing = mixed.drop(columns="color")
    given = missing.copy()
    with pytest.raises(KeyError):
        transformer.transform(missing, inplace=inplace)
    pd.testing.assert_frame_equal(missing, given)

    output = transformer.transform(mixed).drop(columns="amount")
    given = output.copy()
    with pytest.raises(KeyError):
        transformer.inverse_transform(output, inplace=inplace)
    pd.testing.assert_frame_equal(output, given)


def test_unfitted_transformer_refuses_before_touching_the_frame(mixed):
    transformer = build(mixed)
    given = mixed.copy()
    with pytest.raises(TransformerNotFitError, match="has not been fit"):
        transformer.transform(mixed, inplace=True)
    with pytest.raises(TransformerNotFitError):
        transformer.inverse_transform(mixed, inplace=True)
    pd.testing.assert_frame_equal(mixed, given)


@pytest.mark.parametrize(
    "frame, error",
    [({"x": [1.0]}, TypeError), (pd.DataFrame([[1.0, 2.0]], columns=["x", "x"]), ValueError)],
)
def test_frames_that_cannot_be_read_are_refused(frame, error):
    df = pd.DataFrame({"x": _numbers})
    transformer = build(df).fit(df)
    with pytest.raises(error):
        transformer.transform(frame)


def test_constructor_checks_its_arguments():
    with pytest.raises(TypeError):
        DataFrameTransformer(meta={"name": "t"})
    with pytest.raises(TypeError):
        DataFrameTransformer(meta=DataFrameMeta("t"), transformers=(Transformer("x"),))


# -- dictionary form ---------------------------------------------------------------------------


def test_dictionary_gives_a_transformer_that_transforms_identically(mixed):
    transformer = build(mixed)
    transformed = transformer.fit_transform(mixed)
    stored = ModelBinary.from_model_dict({"df_transformer": transformer.to_dict()})
    rebuilt = Transformer.from_dict(stored.get_model_dict()["df_transformer"])
    assert type(rebuilt) is DataFrameTransformer
    assert rebuilt.is_fitted()
    assert rebuilt.out_columns == transformer.out_columns
    assert rebuilt.in_columns == transformer.in_columns
    pd.testing.assert_frame_equal(rebuilt.transform(mixed), transformed)
    pd.testing.assert_frame_equal(
        rebuilt.inverse_transform(transformed), transformer.inverse_transform(transformed)
    )


def test_unfitted_dictionary_stays_unfitted():
    df = pd.DataFrame({"x": _numbers})
    rebuilt = DataFrameTransformer.from_dict(build(df).to_dict())
    assert not rebuilt.is_fitted()
    rebuilt.fit(df)
    assert rebuilt.transform(df)["x"].dtype == np.float32
