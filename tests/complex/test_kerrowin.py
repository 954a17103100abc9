"""Imputation of missing, masked and outlier cells with a synthesizer's reconstructions."""

import logging
import warnings

import numpy as np
import pandas as pd
import pytest

from vantelo.complex import DataImputer
from vantelo.complex.kerrowin import DataImputer as DirectImputer

LOGGER = "vantelo.complex.kerrowin"


class EchoSynthesizer:
    """Stands in for a trained synthesizer: reconstructs each row as given (missing numbers
    become ``fill``, missing texts "filled"), and records the rows it was given."""

    def __init__(self, fill=0.5):
        self._global_step = object()
        self.fill = fill
        self.encoded = []
        self.learned = []

    def __str__(self):
        return "Echo"

    def _encode_deterministic(self, df_encode, produce_nans=False):
        self.encoded.append((df_encode.copy(), produce_nans))
        out = df_encode.copy()
        for col in out.columns:
            if out[col].dtype == object:
                out[col] = out[col].where(out[col].notna(), "filled")
            elif out[col].dtype.kind == "f":
                out[col] = out[col].fillna(self.fill)
        return out

    def learn(self, **kwargs):
        self.learned.append(kwargs)

    def _get_losses(self, *args):
        assert not args
        return {"kl": 0.0}

    def _get_values(self):
        return self.values_result


class ShiftSynthesizer(EchoSynthesizer):
    """Reconstructs every number as itself plus 1000 (so a re-generated cell is visible)."""

    def _encode_deterministic(self, df_encode, produce_nans=False):
        self.encoded.append((df_encode.copy(), produce_nans))
        out = df_encode.copy()
        for col in out.columns:
            if out[col].dtype.kind in "if":
                out[col] = out[col] + 1000
        return out


@pytest.fixture
def echo():
    return EchoSynthesizer()


@pytest.fixture
def table():
    return pd.DataFrame(
        {
            "a": [1.0, np.nan, 3.0],
            "b": ["x", "y", None],
            "c": np.array([1, 2, 3], dtype=np.int64),
        },
        index=[10, 20, 30],
    )


def test_package_reexports_the_imputer():
    assert DataImputer is DirectImputer


def test_construction_and_forwarding(echo):
    imputer = DataImputer(echo)
    assert imputer.synthesizer is echo and imputer._global_step is echo._global_step
    assert repr(imputer) == "DataImputer(synthesizer=Echo)"
    assert DataImputer.fit is DataImputer.learn
    df = pd.DataFrame({"a": [1]})
    assert imputer.learn(df, 10) is None
    assert echo.learned == [dict(num_iterations=10, df_train=df, callbacks=None, verbose=1)]
    with pytest.raises(TypeError):
        imputer.learn(df, 10.0)
    with pytest.raises(TypeError):
        imputer.learn(df)
    assert imputer._get_losses({"x": 1}) == imputer._get_losses() == {"kl": 0.0}
    with pytest.raises(TypeError):
        imputer._get_losses(1)
    echo.values_result = "no"
    with pytest.raises(TypeError, match="Expected list, got str"):
        imputer._get_values()
    with pytest.raises(AttributeError):
        DataImputer(object())


# -- missing cells --------------------------------------------------------------------------------


def test_impute_nans_fills_only_missing_cells_of_their_rows(echo, table):
    before = table.copy()
    reports = []
    out = DataImputer(echo).impute_nans(table, progress_callback=reports.append)
    pd.testing.assert_frame_equal(table, before)
    assert reports == [0, 60, 73, 86, 100]
    ((encoded, produce_nans),) = echo.encoded
    assert list(encoded.index) == [20, 30] and produce_nans is False
    expected = before.copy()
    expected.loc[20, "a"] = 0.5
    expected.loc[30, "b"] = "filled"
    pd.testing.assert_frame_equal(out, expected)


def test_impute_nans_in_place_returns_the_callers_table(echo, table):
    out = DataImputer(echo).impute_nans(table, inplace=True)
    assert out is table and not table.isna().any().any()


@pytest.mark.parametrize("inplace", [False, True])
@pytest.mark.parametrize("labels", [[7, 7, 7], [20, 10, 20]], ids=["one-label", "two-labels"])
def test_repeated_row_labels_are_matched_by_position(echo, table, labels, inplace):
    # Used to fail inside pandas: "Reindexing only valid with uniquely valued Index objects".
    table.index = labels
    before = table.copy()
    out = DataImputer(echo).impute_nans(table, inplace=inplace)
    expected = before.copy()
    expected.iloc[1, 0], expected.iloc[2, 1] = 0.5, "filled"
    pd.testing.assert_frame_equal(out, expected)
    assert (out is table) == inplace
    pd.testing.assert_frame_equal(table, expected if inplace else before)
    masked = DataImputer(ShiftSynthesizer()).impute_mask(before, _mask_of()(before))
    assert masked["c"].tolist() == [1, 2, 1003] and list(masked.index) == labels


@pytest.mark.parametrize("inplace", [False, True])
def test_a_table_without_nans_is_returned_with_a_warning(echo, caplog, inplace):
    df = pd.DataFrame({"a": [1.0, 2.0]})
    reports = []
    out = DataImputer(echo).impute_nans(df, inplace=inplace, progress_callback=reports.append)
    assert reports == [0] and echo.encoded == []
    assert (out is df) == inplace
    pd.testing.assert_frame_equal(out, df)
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages == ["Given df doesn't contain NaNs. Returning it as it is."]
    assert [r.levelno for r in caplog.records if r.name == LOGGER] == [logging.WARNING]


def test_progress_of_seven_columns(echo):
    df = pd.DataFrame({f"c{i}": [1.0, np.nan] for i in range(7)})
    reports = []
    DataImputer(echo).impute_nans(df, progress_callback=reports.append)
    assert reports == [0, 60, 65, 71, 77, 82, 88, 94, 100]


# -- masked cells ---------------------------------------------------------------------------------


def test_impute_mask_size_mismatch_changes_nothing(echo, table):
    before = table.copy()
    mask = pd.DataFrame(np.ones((2, 2), dtype=bool))
    with pytest.raises(ValueError) as info:
        DataImputer(echo).impute_mask(table[["a", "b"]], mask, inplace=True)
    assert str(info.value) == (
        "Given dataframe and mask must have same size, given df.size=6 and mask.size=4"
    )
    pd.testing.assert_frame_equal(table, before)


@pytest.mark.parametrize(
    "make_mask, named",
    [
        (lambda m: m.rename(columns={"c": "z"}), "'c'"),
        (lambda m: m.rename(index={30: 99}), "30"),
    ],
)
def test_a_mask_that_does_not_cover_df_is_refused_before_any_write(echo, table, make_mask, named):
    mask = pd.DataFrame(True, index=table.index, columns=table.columns)
    before = table.copy()
    with pytest.raises(ValueError, match=named):
        DataImputer(ShiftSynthesizer()).impute_mask(table, make_mask(mask), inplace=True)
    pd.testing.assert_frame_equal(table, before)


def _mask_of(**columns):
    """A mask over the ``table`` fixture: "a" and "b" all false, "c" as given or false."""
    base = {"a": [False, False, False], "b": [False, False, False], "c": [False, False, True]}
    base.update(columns)
    return lambda df: pd.DataFrame(base, index=df.index)


# (case, what is called on the imputer with the ``table`` fixture, error, message part)
BAD_INPUTS = [
    (
        "texts read back from a file",
        lambda imp, df: imp.impute_mask(df, _mask_of()(df).astype(str), inplace=True),
        TypeError,
        r"must hold booleans \(dtype bool or boolean\), given the columns 'a' \(object\), "
        r"'b' \(object\), 'c' \(object\)$",
    ),
    (
        "zeros and ones",
        lambda imp, df: imp.impute_mask(df, _mask_of()(df).astype(int), inplace=True),
        TypeError,
        r"'a' \(int64\), 'b' \(int64\), 'c' \(int64\)",
    ),
    (
        "one float column among booleans",
        lambda imp, df: imp.impute_mask(df, _mask_of(c=[0.0, 0.0, 1.0])(df), inplace=True),
        TypeError,
        r"given the columns 'c' \(float64\)$",
    ),
    (
        "booleans held as objects",
        lambda imp, df: imp.impute_mask(
            df, _mask_of(b=np.array([True, False, False], dtype=object))(df), inplace=True
        ),
        TypeError,
        r"given the columns 'b' \(object\)$",
    ),
    (
        "categories",
        lambda imp, df: imp.impute_mask(
            df, _mask_of(a=pd.Categorical([True, False, True]))(df), inplace=True
        ),
        TypeError,
        r"'a' \(category\)",
    ),
    (
        "nullable booleans with a missing cell",
        lambda imp, df: imp.impute_mask(
            df, _mask_of(c=pd.array([True, None, False], dtype="boolean"))(df), inplace=True
        ),
        ValueError,
        "mask has missing cells in the columns 'c'",
    ),
    (
        "a mask that is no frame",
        lambda imp, df: imp.impute_mask(df, np.ones(df.shape, dtype=bool)),
        TypeError,
        "mask must be a pandas DataFrame",
    ),
    (
        "repeated row labels and a mask of other labels",
        lambda imp, df: imp.impute_mask(df.set_axis([10, 10, 30]), _mask_of()(df)),
        ValueError,
        "repeats row labels, so their cells cannot be matched by label",
    ),
    (
        "a bool percentile",
        lambda imp, df: imp.impute_outliers(df, True, inplace=True),
        TypeError,
        "outliers_percentile.*got bool",
    ),
]


@pytest.mark.parametrize(
    "call, error, match", [c[1:] for c in BAD_INPUTS], ids=[c[0] for c in BAD_INPUTS]
)
def test_bad_inputs_are_refused_and_change_nothing(table, call, error, match):
    synth = ShiftSynthesizer()
    before = table.copy()
    with pytest.raises(error, match=match):
        call(DataImputer(synth), table)
    assert synth.encoded == []
    pd.testing.assert_frame_equal(table, before)


@pytest.mark.parametrize("dtype", [bool, "boolean"])
def test_a_boolean_mask_marks_exactly_its_true_cells(dtype):
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]})
    mask = pd.DataFrame({"a": [False, False, True], "b": [True, False, False]}).astype(dtype)
    out = DataImputer(ShiftSynthesizer()).impute_mask(df, mask)
    assert list(out.a) == [1.0, 2.0, 1003.0] and list(out.b) == [1004.0, 5.0, 6.0]


def test_a_mask_read_back_as_texts_is_refused_but_parsed_booleans_work(tmp_path):
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(30, 7)), columns=list("abcdefg"))
    mask = pd.DataFrame(rng.random((30, 7)) < 0.1, columns=df.columns)
    mask.to_csv(tmp_path / "mask.csv", index=False)
    texts = pd.read_csv(tmp_path / "mask.csv", dtype=str)
    before = df.copy()
    with pytest.raises(TypeError, match="'a' \\(object\\)"):
        DataImputer(ShiftSynthesizer()).impute_mask(df, texts, inplace=True)
    pd.testing.assert_frame_equal(df, before)
    parsed = pd.read_csv(tmp_path / "mask.csv")
    out = DataImputer(ShiftSynthesizer()).impute_mask(df, parsed)
    changed = (out != df).to_numpy()
    np.testing.assert_array_equal(changed, mask.to_numpy())


def test_a_transposed_mask_is_read_by_labels():
    df = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}, index=["a", "b"])
    mask = pd.DataFrame({"a": [False, True], "b": [False, False]}, index=["a", "b"]).T
    out = DataImputer(ShiftSynthesizer()).impute_mask(df, mask)
    # mask.T marks cell (row "a", column "b").
    assert out.loc["a", "b"] == 1003.0
    assert out.drop(index="a").equals(df.drop(index="a"))
    assert out.loc["a", "a"] == 1.0


def test_a_mask_without_true_cells_reports_100_only(echo, table):
    reports = []
    mask = pd.DataFrame(False, index=table.index, columns=table.columns)
    out = DataImputer(echo).impute_mask(table, mask, progress_callback=reports.append)
    assert reports == [100] and echo.encoded == [] and out is not table
    pd.testing.assert_frame_equal(out, table)


def test_one_marked_cell_encodes_its_whole_row_and_changes_only_it():
    synth = ShiftSynthesizer()
    df = pd.DataFrame({"a": [1.0, 2.0], "b": [5, 6], "t": ["p", "q"]})
    mask = pd.DataFrame(False, index=df.index, columns=df.columns)
    mask.loc[1, "b"] = True
    out = DataImputer(synth).impute_mask(df, mask, produce_nans=False)
    ((encoded, produce_nans),) = synth.encoded
    pd.testing.assert_frame_equal(encoded, df.loc[[1]])
    assert produce_nans is False
    assert out.b.dtype == np.int64
    assert list(out.b) == [5, 1006] and list(out.a) == [1.0, 2.0]


@pytest.mark.parametrize(
    "column, new_value, dtype",
    [
        (np.array([1, 2], dtype=np.int64), 7.0, np.int64),  # whole float fits an int column
        (np.array([1, 2], dtype=np.int64), 7.5, np.float64),  # upcast once
        (np.array([1.0, 2.0]), 7, np.float64),
        (np.array([True, False]), True, bool),
        (np.array([1, 2], dtype=np.int64), "seven", object),
        (pd.Categorical(["u", "v"]), "v", "category"),
        (pd.Categorical(["u", "v"]), "w", object),
    ],
)
def test_written_cells_keep_the_column_dtype_where_they_fit(column, new_value, dtype):
    class Constant(EchoSynthesizer):
        def _encode_deterministic(self, df_encode, produce_nans=False):
            return pd.DataFrame({"v": [new_value] * len(df_encode)}, index=df_encode.index)

    df = pd.DataFrame({"v": column})
    mask = pd.DataFrame({"v": [False, True]})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = DataImputer(Constant()).impute_mask(df, mask)
    assert out.v.dtype == (pd.CategoricalDtype(["u", "v"]) if dtype == "category" else dtype)
    assert out.v.iloc[1] == new_value and out.v.iloc[0] == df.v.iloc[0]


# -- outliers -----------------------------------------------------------------------------------


def test_outliers_of_1_to_100_are_marked_and_regenerated():
    synth = ShiftSynthesizer()
    df = pd.DataFrame({"v": np.arange(1.0, 101.0)})
    reports = []
    out = DataImputer(synth).impute_outliers(df, progress_callback=reports.append)
    assert reports == [0, 60, 100]
    ((encoded, produce_nans),) = synth.encoded
    assert produce_nans is False
    assert list(encoded.index) == [0, 1, 2, 97, 98, 99]
    assert list(encoded.v) == pytest.approx([3.475] * 3 + [97.525] * 3)
    changed = out.v != df.v
    assert list(out.index[changed]) == [0, 1, 2, 97, 98, 99]


def test_outliers_are_clipped_to_the_bounds(echo):
    df = pd.DataFrame({"v": [1.0, 2.0, 3.0, 4.0, 100.0]})
    out = DataImputer(echo).impute_outliers(df)
    assert list(out.v) == pytest.approx([1.1, 2.0, 3.0, 4.0, 90.4])
    assert list(df.v) == [1.0, 2.0, 3.0, 4.0, 100.0]


def test_percentile_zero_marks_nothing(echo):
    df = pd.DataFrame({"v": [1.0, 5.0, 100.0], "t": ["a", "b", "c"]})
    reports = []
    out = DataImputer(echo).impute_outliers(df, 0, progress_callback=reports.append)
    assert reports == [0, 100] and echo.encoded == []
    pd.testing.assert_frame_equal(out, df)


def test_a_missing_value_does_not_hide_the_outliers(echo):
    df = pd.DataFrame({"v": [np.nan, 1.0, 2.0, 3.0, 4.0, 100.0]})
    out = DataImputer(echo).impute_outliers(df)
    ((encoded, _),) = echo.encoded
    assert list(encoded.index) == [1, 5]
    assert np.isnan(out.v[0])  # not marked: stays missing
    assert out.v[5] < 100.0 and out.v[1] > 1.0


def test_integer_columns_keep_their_dtype_and_clip_to_whole_numbers(echo):
    df = pd.DataFrame({"n": np.array([1, 2, 3, 4, 100], dtype=np.int64)})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = DataImputer(echo).impute_outliers(df, inplace=True)
    assert out is df
    assert out.n.dtype == np.int64
    # Bounds 1.1 and 90.4: whole numbers within them are 2 and 90.
    assert list(out.n) == [2, 2, 3, 4, 90]


@pytest.mark.parametrize("percentile", [-0.1, 1.5, 2.5, float("nan")])
def test_a_percentile_outside_0_to_1_is_refused_before_reporting(echo, percentile):
    df = pd.DataFrame({"v": [1.0, 2.0, 3.0]})
    reports = []
    with pytest.raises(ValueError, match="outliers_percentile"):
        DataImputer(echo).impute_outliers(df, percentile, progress_callback=reports.append)
    assert reports == []


def test_a_text_percentile_is_a_type_error(echo):
    with pytest.raises(TypeError):
        DataImputer(echo).impute_outliers(pd.DataFrame({"v": [1.0]}), "0.1")


def test_non_numeric_columns_are_left_alone(echo):
    df = pd.DataFrame(
        {
            "u": np.array([1, 2, 3, 4, 100], dtype=np.uint8),
            "b": [True, False, True, True, False],
            "d": pd.date_range("2020-01-01", periods=5),
            "v": [1.0, 2.0, 3.0, 4.0, 100.0],
        }
    )
    out = DataImputer(echo).impute_outliers(df)
    pd.testing.assert_frame_equal(out.drop(columns="v"), df.drop(columns="v"))


# -- end to end ---------------------------------------------------------------------------------


@pytest.mark.slow
def test_impute_nans_with_a_trained_synthesizer():
    import tensorflow as tf

    from vantelo.complex.tessaro import TessaroSynthesizer
    from vantelo.config import TessaroConfig
    from vantelo.metadata.factory import MetaExtractor

    tf.random.set_seed(0)
    rng = np.random.default_rng(1)
    n = 300
    x = rng.uniform(0.0, 100.0, n)
    df = pd.DataFrame(
        {
            "cat": np.where(x > 50, "A", "B").astype(object),
            "x": x,
            "n": rng.integers(0, 5, n),
        }
    )
    config = TessaroConfig(capacity=16, num_layers=1, latent_size=4, batch_size=32)
    synth = TessaroSynthesizer(MetaExtractor.extract(df), config=config)
    synth.learn(df, num_iterations=30, verbose=0)
    holed = df.copy()
    holed.loc[rng.random(n) < 0.1, "x"] = np.nan
    holed.loc[rng.random(n) < 0.1, "cat"] = None
    out = DataImputer(synth).impute_nans(holed)
    assert not out.isna().any().any()
    present = holed.notna()
    assert out[present].equals(holed[present])
    assert out.n.dtype == df.n.dtype


def test_imputed_key_cells_are_ids_no_other_row_holds():
    import tensorflow as tf

    from vantelo.complex.tessaro import TessaroSynthesizer
    from vantelo.config import TessaroConfig
    from vantelo.metadata.factory import MetaExtractor

    tf.random.set_seed(0)
    rng = np.random.default_rng(2)
    ids = rng.permutation(1000)
    n = 300
    df = pd.DataFrame({"ticket_id": ids[:n], "x": rng.normal(size=n)})
    config = TessaroConfig(capacity=16, num_layers=1, latent_size=4, batch_size=32)
    synth = TessaroSynthesizer(MetaExtractor.extract(df), config=config)
    synth.learn(df, num_iterations=1, verbose=0)
    # another frame of ids in the same range, a third of them missing
    other = pd.DataFrame({"ticket_id": ids[n : 2 * n].astype(np.float64), "x": rng.normal(size=n)})
    holes = rng.random(n) < 0.3
    other.loc[holes, "ticket_id"] = np.nan
    out = DataImputer(synth).impute_nans(other)
    assert out["ticket_id"].notna().all() and out["ticket_id"].is_unique
    assert not out.loc[holes, "ticket_id"].isin(set(df["ticket_id"])).any()


@pytest.mark.slow
def test_filled_entity_ids_repeat_as_the_tables_and_meet_no_given_row(trained_on_entity_ids):
    # The filled ids used to be the cells' share of ids drawn for every imputed row: 1.5
    # filled cells per id where the table has 4.
    synth, df = trained_on_entity_ids
    np.random.seed(2)
    rng = np.random.default_rng(2)
    holed = df.copy()
    holes = (rng.random(len(df)) < 0.25) & df["player_id"].notna().to_numpy()
    holed.loc[holes, "player_id"] = None
    holed.loc[rng.random(len(df)) < 0.3, "x"] = np.nan
    out = DataImputer(synth).impute_nans(holed)
    filled = out.loc[holed["player_id"].isna(), "player_id"]
    assert filled.notna().all()
    assert not filled.isin(set(df["player_id"].dropna())).any()
    counts = filled.value_counts()
    table_counts = df["player_id"].value_counts()
    assert abs(counts.mean() - table_counts.mean()) <= 0.25 * table_counts.mean()
    assert (counts == 1).mean() <= (table_counts == 1).mean() + 0.15
    given = holed.notna()
    assert out[given].equals(holed[given])
