"""What differential privacy costs the tabular synthesizer: the settings that train a usable
model for a budget of 1 to 10, measured.

The table (generated, ``--rows`` rows, default 10,000) has a category of four values with a
rare one (50%, 30%, 18.2%, 1.8%), a normal number whose mean depends on the category, and a
skewed (gamma) number. For each setting (budget ε, noise multiplier σ, batch size) the
synthesizer learns ``--steps`` private steps (default 2,000; fewer when the budget ends
training), then generates ``--synth-rows`` rows (default 10,000). One row per setting:

- ε spent and the private steps run (of those asked), learning seconds;
- the rare category's share, generated beside the table's, and their ratio;
- the total variation distance of the category's shares (missing counted as a category);
- the Kolmogorov-Smirnov distance of each number, and the generated standard deviation of the
  normal number over the table's;
- the same scores of the non-private synthesizer with the same steps, the alternative.

Settings whose first step already spends more than the budget are refused by ``learn``; the
run prints the refusal, which names the settings that would fit.

The noise multiplier is set twice (the optimizer's ``noise_multiplier`` and the privacy
record's): the accounting takes the lower of the two.

Run: ``python bench/bench_privacy.py [--rows N] [--steps N] [--synth-rows N] [--threads N]
[--seed N] [--quick]`` (``--quick``: only the default settings and one per budget).
"""

import argparse
import os
import time
from typing import Dict, List, Optional, Tuple

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy.stats import ks_2samp  # noqa: E402

# (budget ε, noise multiplier, batch size); None for the non-private run.
SETTINGS: List[Optional[Tuple[float, float, int]]] = [
    None,
    (1.0, 1.0, 64),  # the defaults: refused
    (10.0, 1.0, 64),  # the defaults at a budget of 10
    (1.0, 4.0, 64),
    (1.0, 6.0, 64),
    (3.0, 2.0, 64),
    (3.0, 3.0, 64),
    (10.0, 2.0, 64),
    (10.0, 2.0, 128),
]
QUICK = [None, (1.0, 1.0, 64), (10.0, 1.0, 64), (1.0, 4.0, 64), (3.0, 3.0, 64), (10.0, 2.0, 64)]

SHARES = {"a": 0.5, "b": 0.3, "c": 0.182, "rare": 0.018}
RARE = "rare"


def make_table(n: int, seed: int = 0) -> pd.DataFrame:
    """The benchmark table (see the module description)."""
    rng = np.random.default_rng(seed)
    kind = rng.choice(list(SHARES), n, p=list(SHARES.values()))
    shift = pd.Series(kind).map({"a": 0.0, "b": 5.0, "c": -5.0, RARE: 15.0}).to_numpy()
    return pd.DataFrame(
        {
            "kind": kind.astype(object),
            "x": (rng.normal(50.0, 10.0, n) + shift).round(2),
            "y": rng.gamma(2.0, 3.0, n).round(1),
        }
    )


def scores(df: pd.DataFrame, out: pd.DataFrame) -> Dict[str, float]:
    table = df["kind"].value_counts(normalize=True, dropna=False)
    generated = out["kind"].value_counts(normalize=True, dropna=False)
    categories = table.index.union(generated.index)
    tv = 0.5 * float(
        (table.reindex(categories, fill_value=0) - generated.reindex(categories, fill_value=0))
        .abs()
        .sum()
    )
    return {
        "rare": float(generated.get(RARE, 0.0)),
        "tv": tv,
        "ks_x": float(ks_2samp(df["x"].dropna(), out["x"].dropna()).statistic),
        "ks_y": float(ks_2samp(df["y"].dropna(), out["y"].dropna()).statistic),
        "sd_x": float(out["x"].std() / df["x"].std()),
    }


def run(
    df: pd.DataFrame, setting: Optional[Tuple[float, float, int]], steps: int, synth_rows: int
) -> Dict[str, object]:
    from vantelo import MetaExtractor, TessaroSynthesizer
    from vantelo.config import PrivacyConfig, TessaroConfig

    if setting is None:
        config = TessaroConfig()
    else:
        epsilon, noise, batch = setting
        config = TessaroConfig(
            stennick=True,
            batch_size=batch,
            noise_multiplier=noise,
            privacy_config=PrivacyConfig(epsilon=epsilon, noise_multiplier=noise),
        )
    synth = TessaroSynthesizer(df_meta=MetaExtractor.extract(df), config=config)
    started = time.perf_counter()
    try:
        synth.learn(df, num_iterations=steps, verbose=0)
    except ValueError as error:
        return {"refused": str(error)}
    seconds = time.perf_counter() - started
    out = synth.synthesize(num_rows=synth_rows)
    result: Dict[str, object] = dict(scores(df, out))
    result.update(
        steps=int(synth.optimizer.iterations.numpy()),
        epsilon=synth.epsilon,
        seconds=seconds,
    )
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--synth-rows", type=int, default=10_000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()

    import tensorflow as tf

    tf.config.threading.set_intra_op_parallelism_threads(args.threads)
    tf.config.threading.set_inter_op_parallelism_threads(args.threads)
    tf.random.set_seed(args.seed)
    np.random.seed(args.seed)

    df = make_table(args.rows, args.seed)
    table = scores(df, df)
    print(
        "table: %d rows, rare share %.3f; %d steps asked, %d rows generated per setting"
        % (len(df), table["rare"], args.steps, args.synth_rows)
    )
    header = (
        "%-22s %8s %11s %7s %7s %7s %6s %6s %6s %6s %7s"
        % (
            "setting (eps, sigma, b)",
            "eps",
            "steps",
            "sec",
            "rare",
            "ratio",
            "TV",
            "KS x",
            "KS y",
            "sd x",
            "TV/alt",
        )
    )
    print(header)
    alternative = None
    for setting in QUICK if args.quick else SETTINGS:
        result = run(df, setting, args.steps, args.synth_rows)
        name = "not private" if setting is None else "%g, %g, %d" % setting
        if "refused" in result:
            print("%-22s refused: %s" % (name, result["refused"]))
            continue
        if setting is None:
            alternative = result
        tv_ratio = result["tv"] / alternative["tv"] if alternative and alternative["tv"] else 0.0
        print(
            "%-22s %8s %5d/%-5d %7.1f %7.3f %7.2f %6.3f %6.3f %6.3f %6.2f %7.1f"
            % (
                name,
                "-" if result["epsilon"] is None else "%.3f" % result["epsilon"],
                result["steps"],
                args.steps,
                result["seconds"],
                result["rare"],
                result["rare"] / table["rare"],
                result["tv"],
                result["ks_x"],
                result["ks_y"],
                result["sd_x"],
                tv_ratio,
            ),
            flush=True,
        )


if __name__ == "__main__":
    main()
