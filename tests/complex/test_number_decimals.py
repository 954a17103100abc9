"""Generated numbers carry at most the decimals their column shows, whichever way they are made:
the engine's columns, orders rebuilt, conditional sampling, imputation, a stored model, and
the sequence synthesizers (the difference synthesizer's running sums among them)."""

import io
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import tensorflow as tf  # noqa: E402

from tests.complex._sequences import tiny_config  # noqa: E402
from vantelo.complex._tessaro import order_keeping  # noqa: E402
from vantelo.complex.conditional import ConditionalSampler  # noqa: E402
from vantelo.complex.ivrendel import QuennetDifferenceSynthesizer  # noqa: E402
from vantelo.complex.kerrowin import DataImputer  # noqa: E402
from vantelo.complex.marbrook import EventSynthesizer  # noqa: E402
from vantelo.complex.oskavel import QuennetSynthesizer  # noqa: E402
from vantelo.complex.tessaro import TessaroSynthesizer  # noqa: E402

from .conftest import make_synthesizer, small_config  # noqa: E402

N = 400
# The decimals each number column of the stand-in shows (more than six: coordinates, ratios).
SHOWN = {"lat": 7, "lon": 8, "start": 9, "end": 9, "price": 2}


def stand_in(n=N, seed=0):
    """Coordinates of 7 and 8 decimals (three latitudes, under 1%, are float artefacts such as
    54.013333333333335, as a table of airports holds), an order start <= end of 9 decimals,
    prices of 2 decimals, a category; missing values in three of the number columns."""
    rng = np.random.default_rng(seed)
    lat = np.round(rng.uniform(20.0, 60.0, n), 7)
    lat[:3] = [54.013333333333335, 37.65888888888889, 33.4608001708984]
    start = np.round(rng.gamma(2.0, 10.0, n), 9)
    df = pd.DataFrame(
        {
            "lat": lat,
            "lon": np.round(rng.uniform(-150.0, -70.0, n), 8),
            "start": start,
            "end": np.round(start + rng.gamma(2.0, 5.0, n), 9),
            "price": np.round(rng.gamma(2.0, 20.0, n), 2),
            "kind": rng.choice(["a", "b", "c"], n),
        }
    )
    for name in ("lat", "end", "price"):
        df.loc[rng.random(n) < 0.05, name] = np.nan
    return df.sample(frac=1, random_state=seed, ignore_index=True)


def beyond_shown(values, decimals, table_values=()):
    """The present values that need more than ``decimals`` decimals, leaving out values the
    table itself holds (cells given or kept as they were)."""
    present = pd.Series(values).dropna()
    present = present[~present.isin(list(table_values))].to_numpy(dtype=np.float64)
    return present[present != np.round(present, decimals)]


def check_decimals(out, df, columns=SHOWN):
    for name in columns:
        assert name in out.columns, name
        extra = beyond_shown(out[name], SHOWN[name], df[name].dropna())
        assert len(extra) == 0, (name, extra[:3])
        # and not fewer: the column's own decimals are used, not a coarser rounding
        present = out[name].dropna().to_numpy(dtype=np.float64)
        assert not np.array_equal(present, np.round(present, SHOWN[name] - 1)), name


@pytest.fixture(scope="module")
def learned():
    tf.random.set_seed(0)
    np.random.seed(0)
    df = stand_in()
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=10, verbose=0)
    return synth, df


def test_the_learned_orders_and_models_are_those_of_the_stand_in(learned):
    synth, _ = learned
    assert [(order["larger"], order["smaller"]) for order in synth._learned_orders] == [
        ("end", "start")
    ]
    assert type(synth._df_model["lat"]).__name__ == "KernelDensityEstimate"


def _synthesized(synth, df):
    return synth.synthesize(600)


def _stored(synth, df):
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    return TessaroSynthesizer.import_model(buffer).synthesize(600)


def _conditional(synth, df):
    sampler = ConditionalSampler(synth)
    return sampler.synthesize(
        300, explicit_marginals={"kind": [("a", 0.8), ("b", 0.1), ("c", 0.1)]}
    )


def _altered(synth, df):
    sampler = ConditionalSampler(synth)
    return sampler.alter_distributions(
        df,
        300,
        produce_nans=False,
        explicit_marginals={"kind": [("a", 0.1), ("b", 0.1), ("c", 0.8)]},
    )


def _imputed(synth, df):
    rng = np.random.default_rng(1)
    holes = df.copy()
    for name in SHOWN:
        holes.loc[rng.random(len(df)) < 0.3, name] = np.nan
    filled = DataImputer(synth).impute_nans(holes)
    return filled[holes[list(SHOWN)].isna().any(axis=1)]


@pytest.mark.parametrize(
    "generate",
    [_synthesized, _stored, _conditional, _altered, _imputed],
    ids=["synthesize", "imported model", "conditional sampling", "altered table", "imputation"],
)
def test_generated_numbers_carry_at_most_the_decimals_shown(learned, generate):
    synth, df = learned
    check_decimals(generate(synth, df), df)


def test_rows_whose_order_is_rebuilt_keep_the_decimals(learned):
    synth, df = learned
    orders = synth._learned_orders
    synth._learned_orders = []
    try:
        engine_rows = synth.synthesize(1000)
    finally:
        synth._learned_orders = orders
    broken = engine_rows["end"] < engine_rows["start"]
    assert broken.sum() > 0
    out = order_keeping.kept(synth, engine_rows.copy(deep=True))
    assert not (out["end"] < out["start"]).any()
    check_decimals(out[broken], df, ["end"])


# -- sequences -------------------------------------------------------------------------------------


def entities(count=12, rows=6, seed=0):
    """Entities of daily rows: coordinates of 7 decimals, prices of 2 (a few missing), a
    constant size of 3 decimals."""
    rng = np.random.default_rng(seed)
    frames = [
        pd.DataFrame(
            {
                "id": "E%02d" % k,
                "t": pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(rows), unit="D"),
                "lat": np.round(rng.uniform(20.0, 60.0, rows), 7),
                "price": np.round(rng.gamma(2.0, 20.0, rows), 2),
                "size": np.round(rng.uniform(1.0, 2.0), 3),
            }
        )
        for k in range(count)
    ]
    df = pd.concat(frames, ignore_index=True)
    df.loc[rng.random(len(df)) < 0.1, "price"] = np.nan
    return df


@pytest.mark.parametrize("kind", [QuennetSynthesizer, EventSynthesizer])
def test_sequence_numbers_carry_at_most_the_decimals_shown(kind):
    tf.random.set_seed(0)
    df = entities()
    synth = kind(
        df, "id", "t", event_cols=["lat", "price"], const_cols=["size"], config=tiny_config()
    )
    synth.learn(epochs=1, steps_per_epoch=2)
    if kind is QuennetSynthesizer:
        out = synth.synthesize(6, df_exogenous=pd.DataFrame({"t": df["t"].iloc[:6]}))
    else:
        out = synth.synthesize(6)
    for name, decimals in (("lat", 7), ("price", 2), ("size", 3)):
        assert len(beyond_shown(out[name], decimals)) == 0, name


def test_running_sums_of_the_difference_synthesizer_keep_the_form_of_their_columns():
    """The rebuilt columns start from a mean and add up generated differences: they come back
    with the decimals of their column, whole numbers as whole numbers of its dtype, dates
    at midnight as the table's are."""
    tf.random.set_seed(0)
    rng = np.random.default_rng(2)
    frames = []
    for k in range(40):
        n = int(rng.integers(1, 4))
        frames.append(
            pd.DataFrame(
                {
                    "id": k,
                    "date": pd.Timestamp("2020-01-01")
                    + pd.to_timedelta(np.sort(rng.integers(0, 300, n)), unit="D"),
                    "amount": np.round(rng.gamma(2.0, 20.0, n), 2),
                    "lat": np.round(rng.uniform(20.0, 60.0, n), 7),
                    "visits": rng.integers(0, 9, n),
                }
            )
        )
    df = pd.concat(frames, ignore_index=True)
    synth = QuennetDifferenceSynthesizer.from_df(
        df,
        "id",
        "date",
        ["date", "amount", "lat", "visits"],
        config=small_config(),
        num_iterations=2,
        verbose=0,
    )
    out = synth.synthesize()
    for name, decimals in (("amount", 2), ("lat", 7), ("visits", 0)):
        assert len(beyond_shown(out[name], decimals)) == 0, name
    assert out["visits"].dtype == np.int64
    assert (out["date"] == out["date"].dt.normalize()).all()
