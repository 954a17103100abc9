"""Generated columns in the dtype and form of the fitted ones: whole numbers, decimals, grids,
dtypes of texts and categories, and the form stored with the transformer."""

from typing import Any

import numpy as np
import pandas as pd
import pytest

from vantelo.common.sollack import ModelBinary
from vantelo.metadata import MetaExtractor
from vantelo.model.factory import ModelFactory
from vantelo.transformer import DataFrameTransformer, Transformer
from vantelo.transformer.dtype_record import column_dtype_record, in_form_of


def build(df: pd.DataFrame) -> DataFrameTransformer:
    return DataFrameTransformer.from_meta(ModelFactory()(MetaExtractor.extract(df)))


# -- generated values in the form of the fitted columns ----------------------------------------

_form_rng = np.random.default_rng(7)
_whole = _form_rng.integers(0, 100, 200).astype(np.float64)
_whole[_form_rng.random(200) < 0.2] = np.nan
_nullable = pd.array(_form_rng.integers(-20, 60, 200), dtype="Int64")
_nullable[_form_rng.random(200) < 0.2] = pd.NA


# Columns of many decimals, and the float artefacts a table of coordinates holds (repeating
# decimals written out, 32-bit floats written in full), drawn apart from the other cases.
_decimals_rng = np.random.default_rng(11)
_coordinates = np.round(_decimals_rng.uniform(20, 60, 400), 8)
_ARTEFACTS = [54.013333333333335, 37.65888888888889, 33.4608001708984, 32.9359016418457]
_whole_and_halves = _decimals_rng.integers(0, 80, 400).astype(np.float64)
_whole_and_halves[:3] += 0.5


def _with(values, extra):
    """``values`` with its first values replaced by ``extra``."""
    values = np.array(values, dtype=np.float64)
    values[: len(extra)] = extra
    return values


def generated(df: pd.DataFrame, produce_nans: bool = True) -> Any:
    """The transformer fitted on ``df`` and what it gives back for engine output that lies off
    the fitted values and beyond their range: every float32 engine column stretched and
    shifted."""
    transformer = build(df).fit(df)
    out = transformer.transform(df)
    for column in out.columns:
        if out[column].dtype == np.float32:
            out[column] = (out[column] * 1.5 + 0.37).astype(np.float32)
    return transformer, transformer.inverse_transform(out, produce_nans=produce_nans)


@pytest.mark.parametrize(
    "values",
    [_whole, _form_rng.integers(-50, 50, 200), _nullable],
    ids=["float64 with missing values", "int64", "nullable Int64"],
)
def test_whole_numbers_come_back_whole_within_the_fitted_range(values):
    df = pd.DataFrame({"n": values})
    assert type(MetaExtractor.extract(df)["n"]).__name__ == "Integer"
    _, restored = generated(df)
    column = restored["n"]
    assert column.dtype == df["n"].dtype
    pd.testing.assert_series_equal(column.isna(), df["n"].isna())
    present = column.dropna().to_numpy(dtype=np.float64)
    np.testing.assert_array_equal(present, np.round(present))
    # stretched beyond the range, the values are held at its ends
    assert present.min() == df["n"].min() and present.max() == df["n"].max()


@pytest.mark.parametrize(
    ("values", "decimals"),
    [
        (np.round(_form_rng.normal(12, 3, 200), 1), 1),
        (np.round(_form_rng.normal(0, 1, 200), 2).astype(np.float32), 2),
        (np.where(np.arange(200) % 5 == 0, np.nan, np.round(_form_rng.gamma(2, 3, 200), 3)), 3),
        (np.round(_decimals_rng.uniform(-150, -70, 200), 8), 8),
        (_with(np.round(_decimals_rng.uniform(20, 60, 200), 7), _ARTEFACTS[:2]), 7),
    ],
    ids=[
        "one decimal",
        "two decimals in float32",
        "three decimals with missing values",
        "eight decimals",
        "seven decimals and float artefacts",
    ],
)
def test_numbers_come_back_with_the_decimals_the_column_shows(values, decimals):
    df = pd.DataFrame({"x": values})
    _, restored = generated(df)
    column = restored["x"]
    assert column.dtype == df["x"].dtype
    present = column.dropna().to_numpy()
    on_grid = np.round(present.astype(np.float64), decimals).astype(present.dtype)
    np.testing.assert_array_equal(present, on_grid)
    assert not np.array_equal(present, np.round(present, decimals - 1))


@pytest.mark.parametrize(
    ("values", "decimals"),
    [
        (np.round(_decimals_rng.normal(0, 1, 400), 2), 2),
        (_coordinates, 8),
        (np.round(_decimals_rng.normal(0, 1, 400), 12), 12),
        (_with(_coordinates, _ARTEFACTS), 8),
        (_with(_coordinates, _ARTEFACTS * 3), None),
        (_with(_coordinates[:99], _ARTEFACTS[:1]), None),
        (_whole_and_halves, 1),
        (_decimals_rng.normal(0, 1, 400), None),
    ],
    ids=[
        "two decimals",
        "eight decimals",
        "twelve decimals",
        "eight decimals with 1% artefacts",
        "eight decimals with 3% artefacts",
        "an artefact among 99 values",
        "whole numbers and a few halves",
        "full precision",
    ],
)
def test_the_decimals_a_column_shows_are_recorded(values, decimals):
    """The fewest decimals that write every value, up to 12; a stray value in a hundred that
    needs more than 12 (a float artefact) does not count, one that needs fewer does."""
    assert column_dtype_record(pd.Series(values)).get("decimals") == decimals


def test_numbers_of_full_precision_are_not_rounded():
    df = pd.DataFrame({"x": _form_rng.normal(0, 1, 200)})
    _, restored = generated(df)
    present = restored["x"].to_numpy()
    assert not np.array_equal(present, np.round(present, 6))


@pytest.mark.parametrize(
    "values",
    [
        pd.array(["low", "mid", None, "high"] * 50, dtype="string"),
        pd.Categorical(["b", "a", "a", None] * 50, categories=["c", "b", "a"], ordered=True),
        pd.Series(pd.date_range("2021-03-26", periods=200, freq="77min", tz="Europe/Berlin")),
        pd.Series([True, False, None, True] * 50, dtype=object),
    ],
    ids=["string", "ordered category with an unused one", "zoned dates", "objects"],
)
def test_columns_come_back_in_their_dtype(values):
    df = pd.DataFrame({"c": values})
    transformer = build(df)
    restored = transformer.inverse_transform(transformer.fit_transform(df))
    pd.testing.assert_series_equal(restored["c"], df["c"])


def test_objects_stay_objects_when_no_value_is_missing():
    df = pd.DataFrame({"b": pd.Series([True, False, None, True] * 50, dtype=object)})
    transformer = build(df)
    out = transformer.fit_transform(df)
    out["b"] = np.where(np.arange(200) % 2 == 0, 1, 2)  # classes only, no missing value
    restored = transformer.inverse_transform(out)["b"]
    assert restored.dtype == object
    assert {type(v) for v in restored} == {bool}


def test_the_form_of_numbers_is_stored_with_the_transformer():
    df = pd.DataFrame({"n": _whole, "x": np.round(_form_rng.normal(12, 3, 200), 1)})
    transformer, restored = generated(df)
    stored = ModelBinary.from_model_dict({"df_transformer": transformer.to_dict()})
    rebuilt = Transformer.from_dict(stored.get_model_dict()["df_transformer"])
    out = transformer.transform(df)
    for column in out.columns:
        if out[column].dtype == np.float32:
            out[column] = (out[column] * 1.5 + 0.37).astype(np.float32)
    pd.testing.assert_frame_equal(rebuilt.inverse_transform(out), restored)


def test_a_transformer_stored_without_the_form_of_numbers_loads_and_keeps_precision():
    df = pd.DataFrame({"x": np.round(_form_rng.normal(12, 3, 200), 1)})
    transformer = build(df).fit(df)
    d = transformer.to_dict()
    d["state"]["dtypes"] = [[c, {"dtype": r["dtype"]}] for c, r in d["state"]["dtypes"]]
    rebuilt = DataFrameTransformer.from_dict(d)
    out = transformer.transform(df)
    out["x"] = (out["x"] * 1.5 + 0.37).astype(np.float32)
    present = rebuilt.inverse_transform(out)["x"].to_numpy()
    assert present.dtype == np.float64
    assert not np.array_equal(present, np.round(present, 1))


# -- numbers that lie on a grid (prices in steps of 5, decades, halves) --------------------------

_grid_cases = [
    (3 + 5 * _form_rng.integers(0, 400, 200), 5, 3),
    (
        np.where(np.arange(200) % 7 == 0, np.nan, 1000.0 + 10 * _form_rng.integers(0, 300, 200)),
        10,
        None,
    ),
    (pd.array(3 * _form_rng.integers(-30, 300, 200), dtype="Int64"), 3, None),
    (0.5 * _form_rng.integers(0, 60, 200), 0.5, 0.0),
    ((0.25 * _form_rng.integers(-40, 40, 200)).astype(np.float32), 0.25, None),
]


def _without_grids(transformer: DataFrameTransformer) -> DataFrameTransformer:
    d = transformer.to_dict()
    d["state"]["dtypes"] = [
        [c, {k: v for k, v in r.items() if k != "step"}] for c, r in d["state"]["dtypes"]
    ]
    return DataFrameTransformer.from_dict(d)


@pytest.mark.parametrize(
    ("values", "step", "lowest"),
    _grid_cases,
    ids=[
        "int64 in fives from 3",
        "tens with missing values",
        "nullable threes",
        "halves",
        "quarters in float32",
    ],
)
def test_numbers_on_a_grid_come_back_on_it(values, step, lowest):
    df = pd.DataFrame({"n": values})
    transformer, restored = generated(df)
    column = restored["n"]
    assert column.dtype == df["n"].dtype
    pd.testing.assert_series_equal(column.isna(), df["n"].isna())
    low = df["n"].min() if lowest is None else lowest
    present = column.dropna().to_numpy(dtype=np.float64)
    multiples = (present - low) / step
    np.testing.assert_allclose(multiples, np.round(multiples), atol=1e-9)
    # the same engine output read without the grid lies off it
    out = transformer.transform(df)
    out["n"] = (out["n"] * 1.5 + 0.37).astype(np.float32)
    loose = _without_grids(transformer).inverse_transform(out)["n"].dropna()
    loose_multiples = (loose.to_numpy(dtype=np.float64) - low) / step
    assert not np.allclose(loose_multiples, np.round(loose_multiples))


@pytest.mark.parametrize(
    "values",
    [
        np.array([0, 10, 20, 30, 40, 50, 60, 70, 80] * 20),  # nine values: could be chance
        _form_rng.integers(0, 1000, 200),  # no shared step
        np.round(_form_rng.normal(12, 3, 200), 2),
    ],
    ids=["too few values", "whole numbers", "two decimals"],
)
def test_columns_without_a_grid_record_none(values):
    transformer = build(pd.DataFrame({"n": values}))
    transformer.fit(pd.DataFrame({"n": values}))
    assert "step" not in dict(transformer.to_dict()["state"]["dtypes"])["n"]


_WHOLE_GRID = pd.DataFrame({"n": 3 + 5 * _form_rng.integers(0, 400, 200)})
_DECIMAL_GRID = pd.DataFrame({"n": 1.5 + 0.5 * _form_rng.integers(0, 400, 200)})


def _stored_record(df: pd.DataFrame, **changes: Any) -> dict:
    """The transformer dictionary of ``df`` with ``changes`` made to the record of "n" (a
    value of None takes the entry out)."""
    d = build(df).fit(df).to_dict()
    records = dict(d["state"]["dtypes"])
    record = {**records["n"], **changes}
    d["state"]["dtypes"] = [["n", {k: v for k, v in record.items() if v is not None}]]
    return d


@pytest.mark.parametrize(
    ("df", "changes", "refusal"),
    [
        # A step of 1e-320 put generated values on a grid of infinities.
        (_DECIMAL_GRID, {"step": 1e-320}, "grid step 1e-320 that is not positive"),
        (_DECIMAL_GRID, {"step": 0.1}, "not positive, finite and coarser than its decimals"),
        (_DECIMAL_GRID, {"step": 0.75}, "no whole number of units of its decimals"),
        (_DECIMAL_GRID, {"step": 1e6}, "wider than its range"),
        (_WHOLE_GRID, {"step": -5}, "not positive"),
        (_WHOLE_GRID, {"step": 0}, "not positive"),
        (_WHOLE_GRID, {"step": float("nan")}, "not positive"),
        (_WHOLE_GRID, {"step": float("inf")}, "not positive"),
        (_WHOLE_GRID, {"step": "5"}, "not positive"),
        (_WHOLE_GRID, {"step": 2.0**60}, "not positive"),
        (_WHOLE_GRID, {"step": 2.5}, "no whole number of units"),
        (_WHOLE_GRID, {"step": 10**400}, "grid step a whole number of 1329 bits"),
        # Decimals beyond a few hundred round every value to NaN; negative ones to hundreds.
        (_DECIMAL_GRID, {"decimals": 400}, "decimals 400, not a whole number from 0 to 12"),
        (_DECIMAL_GRID, {"decimals": -2}, "decimals -2"),
        (_DECIMAL_GRID, {"decimals": True}, "decimals True"),
        (_WHOLE_GRID, {"min": 10**6}, "a smallest value above its largest"),
        (_WHOLE_GRID, {"max": float("nan")}, "range bound nan"),
        (_WHOLE_GRID, {"dtype": None}, "no dictionary of a dtype"),
    ],
)
def test_a_stored_record_that_no_fit_writes_is_refused(df, changes, refusal):
    with pytest.raises(ValueError, match="dtype record of column 'n' holds|no dictionary") as err:
        DataFrameTransformer.from_dict(_stored_record(df, **changes))
    assert refusal in str(err.value)


@pytest.mark.parametrize(("values", "step", "lowest"), _grid_cases)
def test_the_records_a_fit_writes_are_read_back(values, step, lowest):
    df = pd.DataFrame({"n": values})
    transformer = build(df).fit(df)
    rebuilt = DataFrameTransformer.from_dict(transformer.to_dict())
    assert rebuilt.to_dict()["state"] == transformer.to_dict()["state"]
    assert dict(transformer.to_dict()["state"]["dtypes"])["n"]["step"] == pytest.approx(step)


# -- values rebuilt from generated ones in the form of a training column -------------------------

_days = pd.Series(
    pd.Timestamp("2020-01-01") + pd.to_timedelta(_decimals_rng.integers(0, 90, 50), "D")
)


@pytest.mark.parametrize(
    ("fitted", "rebuilt", "expected"),
    [
        (
            pd.Series([1.25, 2.5, 3.75]),
            pd.Series([1.2345678, 12.3456789, np.nan]),
            pd.Series([1.23, 12.35, np.nan]),
        ),
        # whole numbers whole, in their dtype, beyond the training range as well
        (pd.Series([1, 5, 9]), pd.Series([0.6, 14.2, -3.4]), pd.Series([1, 14, -3])),
        (pd.Series([1, 5, 9]), pd.Series([0.6, np.nan]), pd.Series([1.0, np.nan])),
        # dates of whole days: at midnight
        (
            _days,
            pd.Series(pd.to_datetime(["2020-02-03 06:51:25.7", "2020-02-05 17:00:00.0"])),
            pd.Series(pd.to_datetime(["2020-02-03", "2020-02-06"])),
        ),
        # full precision and texts stay as they are
        (pd.Series(_decimals_rng.normal(size=50)), pd.Series([0.1234567891234]), None),
        (pd.Series(["a", "b"]), pd.Series(["x"]), None),
    ],
    ids=["decimals", "whole numbers", "whole numbers and missing", "days", "precise", "texts"],
)
def test_rebuilt_values_take_the_form_of_their_training_column(fitted, rebuilt, expected):
    result = in_form_of(rebuilt.copy(), fitted)
    pd.testing.assert_series_equal(result, rebuilt if expected is None else expected)
