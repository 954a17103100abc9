"""How faithfully the variational engine learns a table with known structure.

The table: two correlated Gaussians ``a`` and ``b`` (correlation 0.8), a category ``cat`` that
depends on ``a`` ("high" above 1.2, else "yes" with probability sigmoid(2a), else "no"), a
skewed positive column ``skew`` (log-normal) and 5% missing values in every column. It goes the
road of the tabular synthesizer: table meta, column models, engine values (``ValueExtractor``),
table transformer, networks from the registry and optimizer from ``Optimizers`` as the default
``TessaroConfig`` names them, the engine trained on a shuffled endless dataset of batches, then
rows drawn from the prior and transformed back.

Scores (the targets in brackets):

- KS distance of every numeric column's present values to the original's (< 0.1);
- total variation distance of the category, its missing value counted as a category (< 0.1);
- the correlation of ``a`` and ``b`` (within 0.1 of the original's);
- the missing share of every column, and the mean of ``a`` per category (the dependence).

For comparison the same scores of *independent* sampling (each column drawn from its own
marginal): perfect marginals, no correlation and no dependence.

Run: ``python bench/bench_engine_fidelity.py [--rows N] [--steps N] [--seed N]``.
"""

import argparse
import os
import time
from dataclasses import replace
from typing import Dict, Tuple

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import tensorflow as tf  # noqa: E402
from scipy import stats  # noqa: E402

from vantelo.common.generative import TessaroEngine  # noqa: E402
from vantelo.common.module import module_registry  # noqa: E402
from vantelo.common.optimizers import Optimizers  # noqa: E402
from vantelo.common.values import CategoricalValue, ValueExtractor  # noqa: E402
from vantelo.config import TessaroConfig  # noqa: E402
from vantelo.metadata.factory import MetaExtractor  # noqa: E402
from vantelo.model.factory import ModelFactory  # noqa: E402
from vantelo.transformer import DataFrameTransformer  # noqa: E402

NUMERIC = ("a", "b", "skew")
CATEGORICAL = ("cat",)


def make_table(n: int, seed: int = 0) -> pd.DataFrame:
    """The table of known structure (see the module description)."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = 0.8 * a + 0.6 * rng.normal(size=n)
    cat = np.where(rng.random(n) < 1.0 / (1.0 + np.exp(-2.0 * a)), "yes", "no")
    cat = np.where(a > 1.2, "high", cat).astype(object)
    skew = rng.lognormal(0.0, 0.75, size=n)
    df = pd.DataFrame({"a": a, "b": b, "cat": cat, "skew": skew})
    for column in df.columns:
        df.loc[rng.random(n) < 0.05, column] = None if column in CATEGORICAL else np.nan
    return df


def network_keywords(config: TessaroConfig) -> Dict[str, object]:
    """The encoder's keywords, as the synthesizer builds them."""
    keywords = {
        "name": "encoder",
        "input_size": config.capacity,
        "depths": config.residual_depths,
        "layer_sizes": [config.capacity] * config.num_layers if config.num_layers else None,
        "output_size": None if config.num_layers else config.capacity,
        "activation": config.activation,
        "batch_norm": config.batch_norm,
    }
    return {k: v for k, v in keywords.items() if v is not None}


def train_engine(
    df: pd.DataFrame, config: TessaroConfig, steps: int
) -> Tuple[TessaroEngine, DataFrameTransformer, float]:
    """Build and train an engine on ``df`` the synthesizer's way; returns the engine, the
    fitted transformer and the seconds per training step."""
    df_meta = MetaExtractor.extract(df)
    df_model = ModelFactory(config=config.model_builder_config)(df_meta)
    df_value = ValueExtractor.extract(df_model=df_model, config=config.value_factory_config)
    transformer = DataFrameTransformer.from_meta(df_model, config=config.meta_transformer_config)
    keywords = network_keywords(config)
    encoder = module_registry[config.network](**keywords)
    keywords.update(name="decoder", input_size=config.latent_size)
    decoder = module_registry[config.network](**keywords)
    engine = TessaroEngine(
        name="vae",
        df_value=df_value,
        encoder=encoder,
        decoder=decoder,
        beta=config.beta,
        weight_decay=config.weight_decay,
    )
    optimizer = Optimizers.optimizer(config.optimizer)(
        name="optimizer", learning_rate=config.learning_rate, clipnorm=config.clip_gradients
    )
    transformer.fit(df)
    df_pre = transformer.transform(df)[transformer.out_columns]
    engine.compile(optimizer=optimizer, jit_compile=config.jit_compile)
    for value in df_value.values():
        if isinstance(value, CategoricalValue):
            shares = df_pre[value.name].value_counts(normalize=True)
            shares = shares.reindex(range(value.num_categories_with_nan), fill_value=0.0)
            value.frequencies.assign(shares.tolist())
    dataset = (
        tf.data.Dataset.from_tensor_slices({c: df_pre[c].to_numpy() for c in df_pre.columns})
        .shuffle(len(df_pre))
        .repeat()
        .batch(1)
        .batch(config.batch_size)
        .prefetch(2)
    )
    epochs = max(1, (steps + 49) // 50)
    start = time.perf_counter()
    engine.fit(dataset, steps_per_epoch=50, epochs=epochs, verbose=0)
    per_step = (time.perf_counter() - start) / (epochs * 50)
    return engine, transformer, per_step


def synthesize(engine: TessaroEngine, transformer: DataFrameTransformer, n: int) -> pd.DataFrame:
    """``n`` rows drawn from the prior, in the table's columns."""
    output = engine.synthesize(tf.constant(n, dtype=tf.int64), association_rules=[])
    frame = pd.DataFrame({name: tensor.numpy() for name, tensor in output.items()})
    return transformer.inverse_transform(frame, produce_nans=True, inplace=True)


def independent_sample(df: pd.DataFrame, n: int, seed: int) -> pd.DataFrame:
    """Each column drawn from its own marginal: the baseline without any dependence."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({c: df[c].to_numpy()[rng.integers(0, len(df), size=n)] for c in df.columns})


def scores(real: pd.DataFrame, synth: pd.DataFrame) -> Dict[str, float]:
    """The fidelity scores of ``synth`` against ``real`` (see the module description)."""
    result: Dict[str, float] = {}
    for column in NUMERIC:
        present_real = real[column].dropna().astype(float)
        present_synth = synth[column].dropna().astype(float)
        result["ks_" + column] = float(stats.ks_2samp(present_real, present_synth).statistic)
    for column in CATEGORICAL:
        shares_real = real[column].fillna("<missing>").value_counts(normalize=True)
        shares_synth = synth[column].fillna("<missing>").value_counts(normalize=True)
        index = shares_real.index.union(shares_synth.index)
        difference = shares_real.reindex(index, fill_value=0.0) - shares_synth.reindex(
            index, fill_value=0.0
        )
        result["tv_" + column] = float(0.5 * np.abs(difference).sum())
    result["corr_real"] = float(real["a"].corr(real["b"]))
    result["corr_synth"] = float(synth["a"].astype(float).corr(synth["b"].astype(float)))
    result["corr_error"] = abs(result["corr_real"] - result["corr_synth"])
    for column in real.columns:
        result["missing_error_" + column] = abs(
            float(real[column].isna().mean()) - float(synth[column].isna().mean())
        )
    means_real = real.groupby("cat")["a"].mean()
    means_synth = synth.groupby("cat")["a"].mean().reindex(means_real.index)
    result["dependence_error"] = float(np.nanmax(np.abs(means_real - means_synth)))
    return result


def passed(result: Dict[str, float]) -> bool:
    """Whether the scores meet the targets."""
    return (
        all(result["ks_" + c] < 0.1 for c in NUMERIC)
        and all(result["tv_" + c] < 0.1 for c in CATEGORICAL)
        and result["corr_error"] < 0.1
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=5000)
    parser.add_argument("--steps", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--network", default=None, help="network name (default: the config's)")
    args = parser.parse_args()
    tf.random.set_seed(args.seed)
    config = TessaroConfig()
    if args.network is not None:
        config = replace(config, network=args.network)
    real = make_table(args.rows, seed=args.seed)
    engine, transformer, per_step = train_engine(real, config, args.steps)
    synth = synthesize(engine, transformer, args.rows)
    baseline = independent_sample(real, args.rows, seed=args.seed + 1)
    engine_scores, baseline_scores = scores(real, synth), scores(real, baseline)
    print(
        "rows %d, steps %d, network %s, %.2f ms per step"
        % (args.rows, args.steps, config.network, per_step * 1e3)
    )
    print("%-24s %10s %12s" % ("score", "engine", "independent"))
    for name, value in engine_scores.items():
        print("%-24s %10.3f %12.3f" % (name, value, baseline_scores[name]))
    print("engine meets the targets: %s" % ("yes" if passed(engine_scores) else "NO"))


if __name__ == "__main__":
    main()
