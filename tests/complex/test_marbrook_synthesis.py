"""The event synthesizer: generation of one entity, and model files.

The synthesizers here have fitted models and transformers and a built (untrained) engine:
generation runs its whole road without the cost of training."""

import io
import textwrap
from dataclasses import asdict

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tests.complex._sequences import (
    MODEL_KEYS,
    SCRIPT_STAND_INS,
    STORED_PARTS,
    drawn_entity_code,
    exported,
    exported_binary,
)
from tests.complex.test_marbrook import T0, events, tiny_config
from vantelo import __version__
from vantelo.common.sollack import BinaryDeserializeException, ModelBinary
from vantelo.complex.marbrook import EventSynthesizer
from vantelo.complex.oskavel import QuennetSynthesizer

HOUR = pd.Timedelta(hours=1)
MERCHANTS = ["m%02d" % i for i in range(12)]
STORES = ["s%d" % i for i in range(5)]


def shop_events(lengths=(3, 5, 7, 4, 6, 2), seed=0):
    """Users with event types, amounts (a few missing), a merchant per event, and per user a
    plan, a region and a store (constant), at irregular date-times."""
    rng = np.random.default_rng(seed)
    df = events(lengths, seed=seed)
    n = len(df)
    df["kind"] = rng.choice(["buy", "view", "refund"], size=n).astype(object)
    df["amount"] = df["amount"].where(rng.random(n) > 0.15)
    df["merchant"] = rng.choice(MERCHANTS, size=n).astype(object)
    df["score"] = rng.normal(size=n)
    users = sorted(df.user.unique())
    df["region"] = df.user.map({u: ("north", "south")[i % 2] for i, u in enumerate(users)})
    df["store"] = df.user.map({u: STORES[i % len(STORES)] for i, u in enumerate(users)})
    return df


def fitted(synth):
    """Fit the models and transformers on the training frame and build the engine."""
    synth._training_frame()
    synth._engine.build([synth.bs, synth.max_time_steps, None])
    return synth


@pytest.fixture(scope="module")
def shop():
    df = shop_events()
    synth = EventSynthesizer(
        df,
        "user",
        "when",
        event_cols=["kind", "amount", "merchant", "score"],
        const_cols=["plan", "region", "store"],
        sample_cols=["merchant", "store"],
        config=tiny_config(),
    )
    return fitted(synth)


@pytest.fixture(scope="module")
def exog():
    df = events((3, 4, 2))
    df["price"] = np.linspace(1.0, 2.0, len(df))
    df["region"] = "north"
    synth = EventSynthesizer(
        df,
        "user",
        "when",
        event_cols=["kind", "amount"],
        const_cols=["plan", "region"],
        exog_cols=["price"],
        config=tiny_config(),
    )
    return fitted(synth)


@pytest.fixture(scope="module")
def by_code():
    """The identifier column is a sample column: learned as cluster codes."""
    synth = EventSynthesizer(
        events((3, 5, 7, 4, 6, 2)),
        "user",
        "when",
        event_cols=["kind", "amount"],
        const_cols=["plan"],
        sample_cols=["user"],
        config=tiny_config(),
    )
    return fitted(synth)


def shop_const(synth, user="u1"):
    """The constant row of a user, sample columns as their codes."""
    store = synth.clusters["store"].custmap["s1"]
    return pd.DataFrame({"plan": ["gold"], "region": ["south"], "store": [store], "when_0": [T0]})


# -- the generated frame -------------------------------------------------------------------------


def test_random_entity_has_no_identifier_and_the_training_columns(shop):
    out = shop.synthesize(6)
    assert list(out.columns) == [c for c in shop.columns if c != "user"]
    assert list(out.index) == list(range(6))
    assert pd.api.types.is_datetime64_any_dtype(out["when"])
    for name in ("plan", "region", "store"):
        assert out[name].nunique(dropna=False) == 1  # repeated on every row
    assert set(out["store"]) <= set(STORES)
    assert set(out["merchant"].dropna()) <= set(MERCHANTS)


def test_named_entity_has_exactly_the_training_columns(shop):
    out = shop.synthesize(4, id="u1", df_const=shop_const(shop))
    assert list(out.columns) == shop.columns
    assert (out["user"] == "u1").all()
    # A constant sample column draws one value for the entity.
    assert out["store"].nunique() == 1 and out["store"].iloc[0] in STORES


def test_synthesis_leaves_the_synthesizer_and_the_callers_frames(shop):
    const = shop_const(shop)
    overwrite = pd.DataFrame({"kind": ["buy", None, "view"]})
    before = const.copy(), overwrite.copy()
    clusters = {k: dict(v.custmap) for k, v in shop.clusters.items()}
    shop.synthesize(3, id="u2", df_const=const, df_overwrite=overwrite)
    pd.testing.assert_frame_equal(const, before[0])
    pd.testing.assert_frame_equal(overwrite, before[1])  # no NaN columns added
    assert {k: v.custmap for k, v in shop.clusters.items()} == clusters


@pytest.mark.parametrize(
    "kwargs, name",
    [
        (dict(n=True), "n"),
        (dict(n=np.int64(3)), "n"),
        (dict(n=None), "n"),
        (dict(n=3, expression_rules=()), "expression_rules"),
    ],
)
def test_argument_types(shop, kwargs, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        shop.synthesize(**kwargs)


def test_too_many_arguments_name_synthesize(shop):
    with pytest.raises(TypeError, match="synthesize"):
        shop.synthesize(1, True, None, None, None, None, None, None, False, "extra")


def test_expression_rules_run_in_order_after_the_selection(shop):
    class Set:
        def __init__(self, value):
            self.value = value

        def apply(self, df):
            assert "user" not in df.columns
            return df.assign(kind=self.value)

    out = shop.synthesize(2, expression_rules=[Set("a"), Set("b")])
    assert out["kind"].tolist() == ["b", "b"]
    assert list(shop.synthesize(2, expression_rules=[]).columns) == list(out.columns)


def test_missing_constant_frame_names_the_constant_columns(exog):
    message = (
        "df_const is None but df_value_const.learned_input_size != 0. Ensure that df_const is "
        "supplied with the column names ['plan', 'region', 'when_0']"
    )
    with pytest.raises(ValueError) as info:
        exog.synthesize(3, id="u0", df_exogenous=pd.DataFrame({"price": [1.0, 2.0, 3.0]}))
    assert str(info.value) == message


def test_missing_exogenous_frame_is_refused(exog):
    with pytest.raises(ValueError) as info:
        exog.synthesize(3)
    assert str(info.value) == (
        "Exogenous variables used to train the model must also be provided during synthesis."
    )


def test_exogenous_rows_belong_to_the_steps_by_position(exog):
    df_exogenous = pd.DataFrame({"price": [1.5, 1.25, 1.75]}, index=[10, 11, 12])
    out = exog.synthesize(3, df_exogenous=df_exogenous)
    assert out["price"].tolist() == [1.5, 1.25, 1.75]
    assert list(out.columns) == [c for c in exog.columns if c != "user"]


def test_entity_code_noise_covers_every_latent_dimension(shop, monkeypatch):
    latent = shop.config.latent_size
    z = drawn_entity_code(shop, monkeypatch, id="u1", df_const=shop_const(shop))
    assert z.shape == (latent,)
    assert len(set(z.tolist())) == latent  # one draw per dimension, not one for all


# -- identifiers learned as cluster codes ---------------------------------------------------------


def test_identifier_in_a_sample_column(by_code, monkeypatch):
    seen = []
    transform = by_code.df_transformer_id.transform

    def spy(df, **kwargs):
        seen.append(df["user"].tolist())
        return transform(df, **kwargs)

    monkeypatch.setattr(by_code.df_transformer_id, "transform", spy)
    const = pd.DataFrame({"plan": ["gold"], "when_0": [T0]})
    out = by_code.synthesize(3, id="u3", df_const=const)
    assert seen == [[by_code.clusters["user"].custmap["u3"]]]
    assert out["user"].tolist() == ["u3"] * 3
    with pytest.raises(KeyError):
        by_code.synthesize(3, id="nobody", df_const=const)


# -- imposed values -------------------------------------------------------------------------------


def test_overwrite_mask_covers_every_unit(shop):
    calventh = shop._engine.df_value_calventh
    sizes = dict(calventh.output_sizes())
    assert "amount_nan" in sizes  # a child value of the amount: its missing indicator
    width = calventh.learned_output_size()
    offsets, start = {}, 0
    for name, size in calventh.output_sizes():
        offsets[name] = (start, start + size)
        start += size

    def units(mask, name):
        a, b = offsets[name]
        return set(mask[a:b])

    only_kind = shop._overwrite_mask({"kind"})
    assert len(only_kind) == width
    assert units(only_kind, "kind") == {True}
    for name in ("amount", "amount_nan", "merchant", "when_diff"):
        assert units(only_kind, name) == {False}
    with_amount = shop._overwrite_mask({"kind", "amount"})
    assert units(with_amount, "amount") == units(with_amount, "amount_nan") == {True}
    assert units(with_amount, "when_diff") == {False}


def test_partly_supplied_overwrite_imposes_whole_children_only(shop, monkeypatch):
    captured = {}
    synthesize = shop._engine.synthesize

    def spy(**kwargs):
        captured.update(kwargs)
        return synthesize(**kwargs)

    monkeypatch.setattr(shop._engine, "synthesize", spy)
    overwrite = pd.DataFrame({"kind": ["refund"] * 5})
    out = shop.synthesize(5, df_overwrite=overwrite)
    assert out["kind"].tolist() == ["refund"] * 5
    mask = captured["mask"].numpy()
    assert mask.dtype == bool and mask.shape == (
        shop._engine.df_value_calventh.learned_output_size(),
    )
    assert captured["x_overwrite"].shape[0] == 5


@pytest.mark.parametrize("impute", [False, True])
def test_missing_imposed_values(shop, impute):
    tf.random.set_seed(1)
    overwrite = pd.DataFrame(
        {"kind": ["buy", None, "buy", None], "amount": [8.0, None, 12.0, None]}
    )
    out = shop.synthesize(4, df_overwrite=overwrite, impute=impute, produce_nans=False)
    assert out["kind"].iloc[[0, 2]].tolist() == ["buy", "buy"]
    np.testing.assert_allclose(out["amount"].iloc[[0, 2]].to_numpy(float), [8.0, 12.0], rtol=1e-4)
    gaps = out[["kind", "amount"]].iloc[[1, 3]]
    if impute:
        assert gaps.notna().all().all()  # generated
    else:
        assert gaps.isna().all().all()  # the missing values are imposed


# -- event time ----------------------------------------------------------------------------------


def frame(start, gaps, start_col="when_0", gap_col="when_diff"):
    return pd.DataFrame({start_col: [start] + [None] * (len(gaps) - 1), gap_col: gaps})


@pytest.mark.parametrize(
    "start, gaps, expected",
    [
        # S+g0, S+g0+g1, S+g0+g1+g2; a missing gap counts as 0.
        (T0, [HOUR, 2 * HOUR, 3 * HOUR], [T0 + HOUR, T0 + 3 * HOUR, T0 + 6 * HOUR]),
        (T0, [pd.NaT, 2 * HOUR, pd.NaT], [T0, T0 + 2 * HOUR, T0 + 2 * HOUR]),
        (str(T0), [HOUR, -HOUR], [T0 + HOUR, T0]),  # a date-time start is read as one
    ],
)
def test_time_is_start_plus_running_gaps(shop, start, gaps, expected):
    df = frame(start, pd.Series(gaps, dtype="timedelta64[ns]"))
    assert shop._rebuild_time(df).tolist() == expected


@pytest.mark.parametrize(
    "start, gaps, dtype, expected, kind",
    [
        (10, [None, 3, -1], "Int64", [10, 13, 12], "int64"),
        (np.int64(5), [2, 2, 2], "int64", [7, 9, 11], "int64"),
        (1.5, [np.nan, 0.25, 0.5], "float64", [1.5, 1.75, 2.25], "float64"),
    ],
)
def test_numeric_time_stays_numeric(shop, start, gaps, dtype, expected, kind):
    df = frame(start, pd.Series(gaps, dtype=dtype))
    time = shop._rebuild_time(df)
    assert str(time.dtype) == kind
    assert time.tolist() == expected


@pytest.fixture(scope="module")
def counted():
    """Integer time steps."""
    df = events((3, 5, 4))
    df["when"] = np.concatenate([[0, 2, 7], [1, 3, 4, 9, 12], [5, 6, 10, 20]])
    return fitted(
        EventSynthesizer(
            df,
            "user",
            "when",
            event_cols=["kind", "amount"],
            const_cols=["plan"],
            config=tiny_config(),
        )
    )


def test_integer_time_steps_generate_integer_times(counted):
    assert pd.api.types.is_integer_dtype(counted.df_processed["when_diff"].dtype)
    out = counted.synthesize(5)
    assert out["when"].dtype == np.int64


def test_assertion_on_the_table_meta_holds_without_assertions(run_python):
    script = SCRIPT_STAND_INS + textwrap.dedent(
        """
        import numpy as np
        import pandas as pd
        from vantelo.complex.marbrook import EventSynthesizer
        synth = EventSynthesizer.__new__(EventSynthesizer)

        class Value:
            name = "t_0"

        class Engine:
            def sample_id(self, bs):
                return None
            def synthesize(self, **kwargs):
                return {"t_diff": np.zeros(2), "t_0": np.zeros(1)}
            class df_value_const:
                @staticmethod
                def flat_values():
                    return [Value()]

        synth.config = Config()
        synth._engine = Engine()
        synth._df_meta = Meta()
        synth.df_transformer_calventh = Part(["t_diff"])
        synth.df_transformer_const = Part(["t_0"])
        synth.id_idx, synth.time_idx, synth.columns = "id", "t", ["id", "t"]
        synth.const_cols = synth.exog_cols = synth.sample_cols = []
        synth.clusters = {}
        try:
            synth.synthesize(2)
        except AssertionError:
            print("refused")
        """
    )
    result = run_python(script, "-O", timeout=300)
    assert result.stdout.strip() == "refused", result.stderr


# -- model files ---------------------------------------------------------------------------------


def model_dict(synth):
    return exported_binary(synth).get_model_dict()


def same(a, b):
    """Deep equality of model-dictionary content (arrays compared by value)."""
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b, strict=True))
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
    if isinstance(a, float) and np.isnan(a):
        return isinstance(b, float) and np.isnan(b)
    return a == b


def test_export_with_defaults(exog):
    binary = exported_binary(exog)
    assert binary.title == "EventSynthesizer"
    assert binary.description is None
    assert binary.author == "SDK-v" + __version__
    # Without sample columns the dictionary holds the sequence entries and the time bounds.
    assert list(binary.get_model_dict()) == MODEL_KEYS + ["time_bounds", "version"]


@pytest.mark.parametrize(
    "kwargs, name",
    [
        (dict(title=None), "title"),
        (dict(author=5), "author"),
        (dict(description=b""), "description"),
    ],
)
def test_export_argument_types(exog, kwargs, name):
    buffer = io.BytesIO()
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        exog.export_model(buffer, **kwargs)
    assert buffer.getvalue() == b""


def test_round_trip_with_sample_columns(shop):
    variables = model_dict(shop)
    assert list(variables) == MODEL_KEYS + ["clusters", "time_bounds", "version"]
    assert list(variables["clusters"]) == ["merchant", "store"]
    restored = EventSynthesizer.import_model(io.BytesIO(exported(shop)))
    assert type(restored) is EventSynthesizer
    for name in ("id_idx", "time_idx", "event_cols", "const_cols", "exog_cols", "sample_cols"):
        assert getattr(restored, name) == getattr(shop, name)
    assert restored.columns == shop.columns
    assert asdict(restored.config) == asdict(shop.config) and restored.config is not shop.config
    for part in ("df_model_id", "df_model_const", "df_model_calventh", "df_model_exog"):
        assert list(getattr(restored, part)) == list(getattr(shop, part))
    assert list(restored.df_model_const)[-1] == "when_0"
    assert list(restored.df_model_calventh)[-1] == "when_diff"
    for a, b in zip(restored._engine.get_weights(), shop._engine.get_weights(), strict=True):
        np.testing.assert_array_equal(a, b)
    again = restored._get_variables()
    original = shop._get_variables()
    for key in [*STORED_PARTS, "clusters", "time_bounds"]:
        assert same(again[key], original[key]), key
    for name, cluster in shop.clusters.items():
        other = restored.clusters[name]
        assert other.custmap == cluster.custmap and other.catmap == cluster.catmap
        np.testing.assert_array_equal(other.book, cluster.book)
    # The imported synthesizer generates, its sample columns mapped back to values.
    out = restored.synthesize(5)
    assert set(out["merchant"].dropna()) <= set(MERCHANTS)
    assert set(out["store"]) <= set(STORES)


def test_import_without_sample_columns_and_empty_lists():
    df = events((2, 3))
    synth = fitted(
        EventSynthesizer(
            df, "user", "when", event_cols=["kind", "amount", "plan"], config=tiny_config()
        )
    )
    variables = model_dict(synth)
    assert variables["const_cols"] is None and variables["sample_cols"] is None
    assert variables["exog_cols"] is None
    restored = EventSynthesizer._from_dict(variables)
    assert restored.const_cols == [] and restored.sample_cols == [] and restored.exog_cols == []
    assert not hasattr(restored, "df_processed")
    assert list(restored.synthesize(3).columns) == ["when", "kind", "amount", "plan"]


def test_a_file_without_its_clusters_is_refused(shop):
    """Without its clusters the sample columns' codes cannot be mapped back to values: the
    file is refused when read, not when generating."""
    variables = model_dict(shop)
    del variables["clusters"]
    with pytest.raises(BinaryDeserializeException, match="not those of its sample columns"):
        EventSynthesizer._from_dict(variables)


def test_a_file_without_time_bounds_rebuilds_the_times_unbounded(shop):
    """Times of the table are on whole hours; a model file written before the bounds were
    kept generates times as the engine gives them."""
    variables = model_dict(shop)
    assert variables["time_bounds"]["resolution"] == HOUR.value
    bounded = EventSynthesizer._from_dict(dict(variables))
    del variables["time_bounds"]
    older = EventSynthesizer._from_dict(variables)
    assert older.time_bounds is None
    tf.random.set_seed(3)
    times = {name: s.synthesize(12)["when"] for name, s in (("new", bounded), ("old", older))}
    assert (times["new"].dt.floor("h") == times["new"]).all()
    assert (times["new"] <= pd.Timestamp(bounded.time_bounds["time"][1])).all()
    assert (times["old"].dt.floor("h") != times["old"]).any()
    assert "time_bounds" not in older._get_variables()


@pytest.mark.parametrize(
    "stored, name",
    [
        ([("time", [0, 1])], "time_bounds"),
        ({"gap": (0, 1)}, "gap"),
        ({"start": [0, "1"]}, "start"),
        ({"resolution": 1.0}, "resolution"),
    ],
)
def test_stored_time_bounds_of_the_wrong_form_are_refused(shop, stored, name):
    variables = model_dict(shop)
    variables["time_bounds"] = stored
    with pytest.raises(TypeError, match=name):
        EventSynthesizer._from_dict(variables)


@pytest.mark.parametrize("version", ["2.7", "1.0", None], ids=["2.7", "1.0", "none"])
def test_files_of_any_version_are_read(exog, version):
    # Files of older versions, or without one, were refused before.
    variables = model_dict(exog)
    if version is None:
        del variables["version"]
    else:
        variables["version"] = version
    buffer = io.BytesIO()
    ModelBinary.from_model_dict(variables, title="EventSynthesizer").serialize(buffer)
    restored = EventSynthesizer.import_model(io.BytesIO(buffer.getvalue()))
    assert type(restored) is EventSynthesizer and restored.event_cols == exog.event_cols


def test_import_through_a_subclass_gives_the_event_synthesizer(exog):
    class Derived(EventSynthesizer):
        pass

    restored = Derived.import_model(io.BytesIO(exported(exog)))
    assert type(restored) is EventSynthesizer
    assert type(Derived._from_dict(restored._get_variables())) is EventSynthesizer


@pytest.mark.parametrize("stored", [[("merchant", {})], "clusters"])
def test_stored_clusters_other_than_a_dict_are_refused(shop, stored):
    variables = model_dict(shop)
    variables["clusters"] = stored
    with pytest.raises(TypeError, match="Argument 'clusters' has incorrect type"):
        EventSynthesizer._from_dict(variables)


def test_from_dict_refuses_other_than_a_dict():
    with pytest.raises(TypeError, match="Argument 'variables' has incorrect type"):
        EventSynthesizer._from_dict([("name", "statespace_synthesizer")])


def test_model_files_of_the_other_sequence_synthesizer():
    regular = pd.DataFrame(
        {
            "id": np.repeat([0, 1], 3),
            "date": list(pd.date_range("2022-01-01", periods=3)) * 2,
            "value": np.arange(6.0),
            "const": "x",
        }
    )
    quennet = QuennetSynthesizer(
        regular, "id", "date", event_cols=["value"], const_cols=["const"], config=tiny_config()
    )
    fitted(quennet)
    buffer = io.BytesIO()
    quennet.export_model(buffer)
    with pytest.raises(BinaryDeserializeException, match="KeyError: 'date_0'"):
        EventSynthesizer.import_model(io.BytesIO(buffer.getvalue()))

    event = fitted(
        EventSynthesizer(events((2, 3)), "user", "when", event_cols=["kind"], config=tiny_config())
    )
    with pytest.raises(BinaryDeserializeException, match=r"does not write: \[.time_bounds.\]"):
        QuennetSynthesizer.import_model(io.BytesIO(exported(event)))
