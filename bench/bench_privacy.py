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
- the same scores of the non-private synthesizer with the same steps, the alternative, and the
  ratio of each setting's total variation to the alternative's.

Private training is noisy: with ``--repeats N`` every setting learns N times (seeds ``--seed``,
``--seed`` + 1, ...) and the row gives the median of each score, with the range of the rare
share and of the total variation.

Settings whose first step already spends more than the budget are refused by ``learn``; the
run prints the refusal, which names the settings that would fit.

The noise multiplier is set twice (the optimizer's ``noise_multiplier`` and the privacy
record's): the accounting takes the lower of the two.

Run: ``python bench/bench_privacy.py [--rows N] [--steps N] [--synth-rows N] [--threads N]
[--seed N] [--repeats N] [--learning-rate X] [--only EPS,SIGMA,BATCH] [--quick]``
(``--quick``: only the default settings and one per budget; ``--only``: the non-private run and
one setting).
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
    df: pd.DataFrame,
    setting: Optional[Tuple[float, float, int]],
    steps: int,
    synth_rows: int,
    learning_rate: float,
) -> Dict[str, object]:
    from vantelo import MetaExtractor, TessaroSynthesizer
    from vantelo.config import PrivacyConfig, TessaroConfig

    if setting is None:
        config = TessaroConfig(learning_rate=learning_rate)
    else:
        epsilon, noise, batch = setting
        config = TessaroConfig(
            stennick=True,
            batch_size=batch,
            learning_rate=learning_rate,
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


def repeated(
    df: pd.DataFrame, setting: Optional[Tuple[float, float, int]], args: argparse.Namespace
) -> Dict[str, object]:
    """The medians of the scores of ``args.repeats`` runs, with the ranges of the rare share
    and the total variation; a refusal as it comes."""
    import tensorflow as tf

    results = []
    for repeat in range(args.repeats):
        tf.random.set_seed(args.seed + repeat)
        np.random.seed(args.seed + repeat)
        result = run(df, setting, args.steps, args.synth_rows, args.learning_rate)
        if "refused" in result:
            return result
        results.append(result)
    summary: Dict[str, object] = {
        key: float(np.median([r[key] for r in results]))
        for key in ("rare", "tv", "ks_x", "ks_y", "sd_x", "steps", "seconds")
    }
    epsilons = [r["epsilon"] for r in results]
    summary["epsilon"] = None if epsilons[0] is None else float(np.median(epsilons))
    for key in ("rare", "tv"):
        summary[key + "_range"] = (min(r[key] for r in results), max(r[key] for r in results))
    return summary


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--synth-rows", type=int, default=10_000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--learning-rate", type=float, default=3e-3)
    parser.add_argument("--only", type=str, default=None, help='one setting, "eps,sigma,batch"')
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()

    import tensorflow as tf

    tf.config.threading.set_intra_op_parallelism_threads(args.threads)
    tf.config.threading.set_inter_op_parallelism_threads(args.threads)

    df = make_table(args.rows, args.seed)
    table = scores(df, df)
    print(
        "table: %d rows, rare share %.3f; %d steps asked, %d rows generated per setting, "
        "median of %d runs, learning rate %g"
        % (len(df), table["rare"], args.steps, args.synth_rows, args.repeats, args.learning_rate)
    )
    print(
        "%-18s %6s %11s %6s %6s %5s %6s %6s %6s %5s %6s %13s %13s"
        % (
            "eps, sigma, batch",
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
            "rare range",
            "TV range",
        )
    )
    alternative = None
    settings = QUICK if args.quick else SETTINGS
    if args.only:
        epsilon, noise, batch = args.only.split(",")
        settings = [None, (float(epsilon), float(noise), int(batch))]
    for setting in settings:
        result = repeated(df, setting, args)
        name = "not private" if setting is None else "%g, %g, %d" % setting
        if "refused" in result:
            print("%-18s refused: %s" % (name, result["refused"]))
            continue
        if setting is None:
            alternative = result
        tv_ratio = result["tv"] / alternative["tv"] if alternative and alternative["tv"] else 0.0
        print(
            "%-18s %6s %5d/%-5d %6.0f %6.3f %5.2f %6.3f %6.3f %6.3f %5.2f %6.1f %6.3f-%.3f %6.3f-%.3f"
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
                *result["rare_range"],
                *result["tv_range"],
            ),
            flush=True,
        )


if __name__ == "__main__":
    main()
