"""The regular time-series synthesizer: windows, model split, synthesis and model files."""

import io
from dataclasses import asdict

import numpy as np
import pandas as pd
import pytest

from tests.complex._sequences import (
    build,
    drawn_entity_code,
    exported,
    exported_binary,
    sequences,
    tiny_config,
)
from vantelo import __version__
from vantelo.complex.oskavel import QuennetSynthesizer


def windowing(max_time_steps=3, constant_fill=True, const_cols=(), random_windows=0):
    """An object with just what the windowing reads."""
    synth = QuennetSynthesizer.__new__(QuennetSynthesizer)
    synth.id_idx = "id"
    synth.max_time_steps = max_time_steps
    synth.constant_fill = constant_fill
    synth.const_cols = list(const_cols)
    synth.random_windows = random_windows
    return synth


@pytest.fixture(scope="module")
def learned():
    synth = build()
    synth.learn(1, 3)
    return synth


def exogenous(n, index=None):
    return pd.DataFrame(
        {"price": np.linspace(-1, 1, n), "date": pd.date_range("2022-02-01", periods=n)},
        index=index,
    )


# -- construction and windows -------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, name",
    [
        (dict(random_windows=True), "random_windows"),
        (dict(random_windows=None), "random_windows"),
        (dict(id_idx=None), "id_idx"),
        (dict(event_cols=("value",)), "event_cols"),
        (dict(associations=()), "associations"),
    ],
)
def test_argument_types(kwargs, name):
    arguments = dict(df=sequences(), id_idx="id", time_idx="date")
    arguments.update(kwargs)
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        QuennetSynthesizer(**arguments)


def test_negative_random_windows_is_refused():
    with pytest.raises(ValueError, match="'random_windows' must not be negative"):
        QuennetSynthesizer(sequences(), "id", "date", ["value"], random_windows=-1)


def test_windows_of_entities_shorter_than_max_time_steps():
    df = pd.DataFrame({"id": [1, 1, 1, 2, 3, 3], "t": range(6), "c": [5, 5, 5, None, 6, 6]})
    result = windowing(max_time_steps=10, const_cols=["c"]).preprocess_df(df)
    assert list(result.columns) == ["id", "t", "c"]
    assert result.index.names == ["id", "_step"]
    assert result.index.get_level_values("_step").tolist() == [0, 1, 2] * 3
    assert result["id"].tolist() == [1, 1, 1, 2, 2, 2, 3, 3, 3]
    assert result["t"].isna().tolist() == [False] * 4 + [True, True, False, False, True]
    assert result["c"].tolist()[-1] == 6  # filled from the entity's constant
    assert result["c"].isna().tolist()[3:6] == [True] * 3  # missing throughout


@pytest.mark.parametrize(
    "values, expected",
    [
        ([None, 5.0], 5.0),  # a missing first value: the next present one
        ([None, None], None),  # missing throughout
        ([4.0, 5.0], 4.0),  # two present values: the first
    ],
)
def test_constant_fill_value(values, expected):
    df = pd.DataFrame({"id": [1, 1, 2, 2, 2], "c": values + [0.0, 0.0, 0.0]})
    result = windowing(max_time_steps=3, const_cols=["c"]).preprocess_df(df)
    filled = result["c"].iloc[2]
    assert (pd.isna(filled) and expected is None) or filled == expected
    plain = windowing(max_time_steps=3, const_cols=["c"], constant_fill=False).preprocess_df(df)
    assert pd.isna(plain["c"].iloc[2])


def test_random_window_can_end_on_the_last_row():
    # An entity of L + 1 rows: offsets 0 and 1 both occur.
    df = pd.DataFrame({"id": [1] * 4 + [2] * 3, "t": range(7)})
    np.random.seed(0)
    result = windowing(max_time_steps=3, random_windows=40).preprocess_df(df)
    starts = result.loc[1]["t"].to_numpy()[::3]
    assert set(starts.tolist()) == {0, 1}
    assert result.loc[2]["t"].tolist() == [4, 5, 6] * 40


@pytest.mark.parametrize(
    "lengths, random_windows, windows",
    [
        ((2, 3), 3, 3),  # shorter than L: three identical filled copies
        ((3, 3), 2, 2),  # exactly L: copies
        ((5, 3), 1, 1),  # one window at a random offset
        ((5, 3), 0, 1),  # the first rows
    ],
)
def test_window_counts(lengths, random_windows, windows):
    ids = np.repeat([1, 2], lengths)
    df = pd.DataFrame({"id": ids, "t": np.arange(len(ids))})
    result = windowing(max_time_steps=3, random_windows=random_windows).preprocess_df(df)
    assert len(result) == 2 * windows * 3
    blocks = result.loc[1]["t"].to_numpy().reshape(windows, 3)
    if lengths[0] <= 3:
        for block in blocks:
            np.testing.assert_array_equal(block, blocks[0])
    if random_windows == 0:
        assert blocks[0].tolist() == [0, 1, 2]


def test_windows_keep_table_order_drop_missing_ids_and_leave_the_table_alone():
    df = pd.DataFrame({"id": [2, 1, None, 2, 1], "t": [9, 3, 0, 1, 2]})
    before = df.copy()
    result = windowing(max_time_steps=2).preprocess_df(df)
    pd.testing.assert_frame_equal(df, before)
    assert result.index.get_level_values("id").tolist() == [1, 1, 2, 2]
    assert result["t"].tolist() == [3, 2, 9, 1]


def test_whole_entities_without_pad():
    df = pd.DataFrame({"id": [1] * 5 + [2], "t": range(6)})
    result = windowing(max_time_steps=3).preprocess_df(df, pad=False)
    assert result.index.get_level_values("_step").tolist() == [0, 1, 2, 3, 4, 0]
    assert result["t"].tolist() == list(range(6))


def test_table_without_entities():
    with pytest.raises(ValueError, match="empty sequence"):
        windowing().preprocess_df(pd.DataFrame({"id": [None, None], "t": [1, 2]}))


# -- model split --------------------------------------------------------------------------------


def test_split_puts_the_time_column_last_among_the_exogenous(learned):
    parts = learned._split_df_model(learned.df_model)
    assert [p.meta.name for p in parts] == ["id", "const", "calventh", "exogenous"]
    assert [list(p) for p in parts] == [["id"], ["const"], ["value", "cat"], ["price", "date"]]
    assert parts[3]["date"] is learned.df_model["date"]


def test_time_column_listed_as_exogenous_stands_once(learned):
    learned_exog = learned.exog_cols
    try:
        learned.exog_cols = ["date", "price"]
        parts = learned._split_df_model(learned.df_model)
        assert list(parts[3]) == ["date", "price"]
        learned.exog_cols = []
        assert list(learned._split_df_model(learned.df_model)[3]) == ["date"]
    finally:
        learned.exog_cols = learned_exog


# -- synthesis ----------------------------------------------------------------------------------


def test_synthesis_of_a_random_entity(learned):
    out = learned.synthesize(5, df_exogenous=exogenous(5))
    assert list(out.columns) == ["date", "value", "cat", "const", "price"]
    assert len(out) == 5 and out["const"].nunique(dropna=False) == 1
    np.testing.assert_allclose(out["price"], np.linspace(-1, 1, 5))


def test_synthesis_of_a_named_entity(learned):
    out = learned.synthesize(
        4, id=7, df_const=pd.DataFrame({"const": ["x"]}), df_exogenous=exogenous(4)
    )
    assert list(out.columns) == ["id", "date", "value", "cat", "const", "price"]
    assert out["id"].tolist() == [7] * 4


def test_a_constant_generated_missing_stays_missing(learned, monkeypatch):
    decoded = learned._decoded

    def missing_constant(*args, **kwargs):
        steps, constants = decoded(*args, **kwargs)
        return steps, constants.assign(const=[None])

    monkeypatch.setattr(learned, "_decoded", missing_constant)
    out = learned.synthesize(3, df_exogenous=exogenous(3))
    assert out["const"].isna().all()


def test_exogenous_rows_belong_to_the_steps_by_position(learned):
    dated = exogenous(4, index=pd.date_range("2030-01-01", periods=4))
    out = learned.synthesize(4, df_exogenous=dated)
    np.testing.assert_allclose(out["price"], dated["price"].to_numpy())
    assert out["date"].tolist() == dated["date"].tolist()


def test_errors_of_synthesis(learned):
    with pytest.raises(ValueError) as error:
        learned.synthesize(3, id=1)  # the constant error wins over the exogenous one
    assert str(error.value) == (
        "df_const is None but df_value_const.learned_input_size != 0. Ensure that df_const "
        "is supplied with the column names ['const']"
    )
    with pytest.raises(ValueError) as error:
        learned.synthesize(3)
    assert str(error.value) == (
        "Regular QuennetSynthesis requires the column specified by `time_idx` to be passed in "
        "as an exogneous variable. Please provide this column and the exogenous variables used "
        "to train the model in `df_exogenous`."
    )
    for n in (True, 3.0, np.int64(3)):
        with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
            learned.synthesize(n, df_exogenous=exogenous(3))
    with pytest.raises(TypeError, match="Argument 'expression_rules'"):
        learned.synthesize(3, df_exogenous=exogenous(3), expression_rules=())


def test_entity_code_noise_covers_every_latent_dimension(learned, monkeypatch):
    latent = learned.config.latent_size
    z = drawn_entity_code(
        learned,
        monkeypatch,
        id=1,
        df_const=pd.DataFrame({"const": ["x"]}),
        df_exogenous=exogenous(2),
    )
    assert z.shape == (latent,)
    assert len(set(z.tolist())) == latent  # one draw per dimension, not one for all


def test_expression_rules_and_ignored_overwrite(learned):
    class Upper:
        def apply(self, df):
            return df.assign(cat="Z")

    out = learned.synthesize(
        3, df_exogenous=exogenous(3), expression_rules=[Upper()], df_overwrite=pd.DataFrame()
    )
    assert out["cat"].tolist() == ["Z"] * 3


def test_synthesis_leaves_the_callers_frames(learned):
    ex = exogenous(3)
    const = pd.DataFrame({"const": ["y"]})
    before = ex.copy(), const.copy()
    learned.synthesize(3, id=2, df_const=const, df_exogenous=ex)
    pd.testing.assert_frame_equal(ex, before[0])
    pd.testing.assert_frame_equal(const, before[1])


# -- model files --------------------------------------------------------------------------------


def test_export_with_defaults(learned):
    binary = exported_binary(learned)
    assert binary.title == "QuennetSynthesizer"
    assert binary.description is None
    assert binary.author == "SDK-v" + __version__


@pytest.mark.parametrize(
    "kwargs, name", [(dict(title=None), "title"), (dict(description=3), "description")]
)
def test_export_argument_types(learned, kwargs, name):
    buffer = io.BytesIO()
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        learned.export_model(buffer, **kwargs)
    assert buffer.getvalue() == b""


def test_export_then_import(learned, tmp_path):
    path = tmp_path / "model.bin"
    with open(path, "wb") as fp:
        learned.export_model(fp)
    restored = QuennetSynthesizer.import_model(str(path))
    assert type(restored) is QuennetSynthesizer
    for name in ("id_idx", "time_idx", "event_cols", "const_cols", "exog_cols", "columns"):
        assert getattr(restored, name) == getattr(learned, name)
    assert asdict(restored.config) == asdict(learned.config)
    assert restored.config is not learned.config
    assert [list(p) for p in (restored.df_model_id, restored.df_model_exog)] == [
        ["id"],
        ["price", "date"],
    ]
    for a, b in zip(restored._engine.get_weights(), learned._engine.get_weights(), strict=True):
        np.testing.assert_array_equal(a, b)
    out = restored.synthesize(4, df_exogenous=exogenous(4))
    assert list(out.columns) == ["date", "value", "cat", "const", "price"]
    assert not hasattr(restored, "df_processed")
    with pytest.raises(ValueError, match="holds no training table"):
        restored.learn(1, 1)


def test_import_through_a_subclass_gives_the_regular_synthesizer(learned):
    class Derived(QuennetSynthesizer):
        pass

    restored = Derived.import_model(io.BytesIO(exported(learned)))
    assert type(restored) is QuennetSynthesizer
    assert type(Derived._from_dict(restored._get_variables())) is QuennetSynthesizer


def test_from_dict_refuses_a_list():
    with pytest.raises(TypeError, match="Argument 'variables' has incorrect type"):
        QuennetSynthesizer._from_dict([])


# -- end to end ---------------------------------------------------------------------------------


def visits(entities=40, steps=20, seed=1):
    """Daily steps, a seasonal value and a category as events, a constant per entity and an
    exogenous price."""
    rng = np.random.default_rng(seed)
    frames = []
    for entity in range(entities):
        t = np.arange(steps)
        phase = rng.uniform(0, 2 * np.pi)
        frames.append(
            pd.DataFrame(
                {
                    "id": entity,
                    "day": pd.date_range("2023-01-01", periods=steps, freq="D"),
                    "sales": 10 + 3 * np.sin(2 * np.pi * t / 7 + phase) + rng.normal(0, 0.3, steps),
                    "channel": rng.choice(["web", "shop", "phone"], steps, p=[0.6, 0.3, 0.1]),
                    "region": rng.choice(["north", "south"]),
                    "price": rng.normal(5, 1, steps).round(2),
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


@pytest.mark.slow
def test_end_to_end():
    from scipy.stats import ks_2samp

    df = visits(entities=30, steps=14)
    config = tiny_config(
        batch_size=16, max_time_steps=10, capacity=16, latent_size=4, id_capacity=16
    )
    before_df, before_config = df.copy(), asdict(config)
    synth = QuennetSynthesizer(
        df,
        "id",
        "day",
        event_cols=["sales", "channel"],
        const_cols=["region"],
        exog_cols=["price"],
        config=config,
        random_windows=2,
    )
    synth.learn(epochs=2, steps_per_epoch=60)
    pd.testing.assert_frame_equal(df, before_df)
    assert asdict(config) == before_config

    n = 10
    generated = []
    for entity in range(6):
        ex = df[df["id"] == entity][["price", "day"]].iloc[:n].reset_index(drop=True)
        out = synth.synthesize(n, df_exogenous=ex)
        assert list(out.columns) == ["day", "sales", "channel", "region", "price"]
        assert len(out) == n and out["region"].nunique(dropna=False) == 1
        generated.append(out)
    pooled = pd.concat(generated, ignore_index=True)
    sales = pooled["sales"].dropna()
    assert len(sales) > n * 3
    assert ks_2samp(sales, df["sales"]).statistic < 0.5
    shares = pooled["channel"].value_counts(normalize=True)
    truth = df["channel"].value_counts(normalize=True)
    tvd = 0.5 * shares.reindex(truth.index, fill_value=0).sub(truth).abs().sum()
    assert tvd < 0.4

    buffer = io.BytesIO()
    synth.export_model(buffer)
    restored = QuennetSynthesizer.import_model(io.BytesIO(buffer.getvalue()))
    ex = df[df["id"] == 0][["price", "day"]].iloc[:n].reset_index(drop=True)
    out = restored.synthesize(n, df_exogenous=ex)
    assert len(out) == n and out["region"].nunique(dropna=False) == 1
