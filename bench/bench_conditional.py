"""Conditional synthesis and imputation with a trained tabular synthesizer.

The table (``--rows`` rows, default 20,000; :func:`make_table`) has "x" uniform in [0, 100), a
category "cat" whose shares depend on "x" (A grows with "x", C is rare), "y" a noisy linear
function of "x", a whole-number column "n" and 5% missing cells in "cat", "y" and "n".

The report prints:

- conditional synthesis: ``ConditionalSampler.synthesize(num_rows=2000, ...)`` to
  cat A/B 0.5/0.5 and x [0, 50)/[50, 100) 0.3/0.7 with a generic rule: rows per second beside
  plain ``synthesize`` of the same number of rows, the rows asked of the synthesizer, the
  wanted and obtained count of each cell, and whether the dtypes are those of ``synthesize``;
- ``alter_distributions`` of the table to cat A/B 0.5/0.5: rows kept from the table, rows
  generated and the time;
- a search that finds nothing (a rule no row meets, 100-row batches, no trial limit): the
  rows asked and the time until the share of useful rows falls below the floor;
- imputation: "x" blanked in 10% of the complete rows and filled by ``impute_nans``; the RMSE
  against the true values beside that of column-mean imputation, and the time.

Run: ``python bench/bench_conditional.py [--rows N] [--iterations N] [--seed N]``.
"""

import argparse
import os
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

MARGINALS = {
    "cat": [("A", 0.5), ("B", 0.5)],
    "x": [("[0.0, 50.0)", 0.3), ("[50.0, 100.0)", 0.7)],
}


def make_table(n: int, seed: int = 0) -> pd.DataFrame:
    """``n`` rows: "x", "cat" depending on it, "y" = 3x + noise, "n"; 5% missing cells."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 100.0, n)
    share_a = 0.1 + 0.7 * x / 100.0
    u = rng.random(n)
    cat = np.where(u < share_a, "A", np.where(u < 0.95, "B", "C")).astype(object)
    df = pd.DataFrame(
        {
            "x": x,
            "cat": cat,
            "y": 3.0 * x + rng.normal(0.0, 10.0, n),
            "n": rng.integers(0, 10, n).astype(float),
        }
    )
    for col in ("cat", "y", "n"):
        df.loc[rng.random(n) < 0.05, col] = None if col == "cat" else np.nan
    return df


def cell_counts(df: pd.DataFrame) -> dict:
    low = df["x"] < 50.0
    return {
        (cat, side): int(((df["cat"] == cat) & (low if side == "low" else ~low)).sum())
        for cat in ("A", "B")
        for side in ("low", "high")
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--iterations", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    import tensorflow as tf

    from vantelo import MetaExtractor, TessaroSynthesizer
    from vantelo.complex import ConditionalSampler, DataImputer
    from vantelo.metadata.rules import Column, LowerThan, Value

    np.random.seed(args.seed)
    tf.random.set_seed(args.seed)
    df = make_table(args.rows, args.seed)
    print("table: %d rows x %d columns" % df.shape)

    start = time.perf_counter()
    synth = TessaroSynthesizer(MetaExtractor.extract(df))
    synth.learn(df, num_iterations=args.iterations, verbose=0)
    print("learning (%d steps): %.1f s" % (args.iterations, time.perf_counter() - start))

    # -- conditional synthesis ------------------------------------------------------------------
    num_rows = 2000
    synth.synthesize(num_rows=10)  # warm-up: the first call builds the generation graph
    start = time.perf_counter()
    plain = synth.synthesize(num_rows=num_rows)
    plain_time = time.perf_counter() - start

    asked = []
    original = synth.synthesize

    def counting_synthesize(num_rows, produce_nans=True, **kwargs):
        asked.append(num_rows)
        return original(num_rows=num_rows, produce_nans=produce_nans, **kwargs)

    synth.synthesize = counting_synthesize
    sampler = ConditionalSampler(synth)
    generic_rules = [LowerThan(Column("n"), Value(8.0), inclusive=True)]
    start = time.perf_counter()
    out = sampler.synthesize(
        num_rows=num_rows, explicit_marginals=MARGINALS, generic_rules=generic_rules
    )
    cond_time = time.perf_counter() - start
    del synth.synthesize

    print()
    print("conditional synthesis of %d rows" % num_rows)
    print("  %-30s %12.0f rows/s" % ("plain synthesize", num_rows / plain_time))
    print("  %-30s %12.0f rows/s" % ("ConditionalSampler.synthesize", len(out) / cond_time))
    print(
        "  ratio (conditional / plain): %.3f" % ((len(out) / cond_time) / (num_rows / plain_time))
    )
    print("  rows asked of the synthesizer: %d in %d batches" % (sum(asked), len(asked)))
    obtained = cell_counts(out)
    shares = {"A": 0.5, "B": 0.5, "low": 0.3, "high": 0.7}
    all_met = True
    for (cat, side), got in obtained.items():
        wanted = round(num_rows * shares[cat] * shares[side])
        all_met &= got == wanted
        print("  cell cat=%s x %-4s wanted %5d got %5d" % (cat, side, wanted, got))
    print("  every cell met: %s" % all_met)
    print("  generic rule n <= 8 holds: %s" % bool((out["n"] <= 8.0).all()))
    print("  dtypes as synthesize: %s" % out.dtypes.equals(plain.dtypes))

    # -- altering the table ---------------------------------------------------------------------
    start = time.perf_counter()
    altered = sampler.alter_distributions(
        df, num_rows=num_rows, explicit_marginals={"cat": MARGINALS["cat"]}
    )
    alter_time = time.perf_counter() - start
    kept = altered.merge(df.drop_duplicates(), how="inner").shape[0]
    print()
    print("alter_distributions to cat A/B 0.5/0.5, %d rows: %.2f s" % (num_rows, alter_time))
    print("  cat counts: %s" % altered["cat"].value_counts().to_dict())
    print("  rows kept from the table: %d, generated: %d" % (kept, len(altered) - kept))

    # -- a search that finds nothing -------------------------------------------------------------
    asked.clear()
    synth.synthesize = counting_synthesize
    small = ConditionalSampler(synth, synthesis_batch_size=100)
    start = time.perf_counter()
    found = small.synthesize(
        num_rows=100,
        generic_rules=[LowerThan(Column("x"), Value(-1.0), inclusive=True)],
        max_trials=None,
    )
    fruitless_time = time.perf_counter() - start
    del synth.synthesize
    print()
    print(
        "fruitless search (x <= -1), batches of 100 rows, no trial limit: %.2f s" % fruitless_time
    )
    print("  rows found: %d; rows asked: %d in %d batches" % (len(found), sum(asked), len(asked)))

    # -- imputation -----------------------------------------------------------------------------
    rng = np.random.default_rng(args.seed + 1)
    complete = df.dropna().reset_index(drop=True)
    blank = rng.random(len(complete)) < 0.10
    holed = complete.copy()
    holed.loc[blank, "x"] = np.nan
    truth = complete.loc[blank, "x"].to_numpy()
    start = time.perf_counter()
    imputed = DataImputer(synth).impute_nans(holed)
    impute_time = time.perf_counter() - start
    rmse = float(np.sqrt(np.mean((imputed.loc[blank, "x"].to_numpy() - truth) ** 2)))
    mean_value = holed["x"].mean()
    rmse_mean = float(np.sqrt(np.mean((mean_value - truth) ** 2)))
    print()
    print(
        'imputation of "x" (%d of %d rows blanked): %.2f s' % (blank.sum(), len(holed), impute_time)
    )
    print("  %-28s RMSE %8.3f" % ("DataImputer.impute_nans", rmse))
    print("  %-28s RMSE %8.3f" % ("column mean", rmse_mean))
    print("  ratio (imputer / mean): %.3f" % (rmse / rmse_mean))
    print("  other cells unchanged: %s" % imputed.drop(columns="x").equals(holed.drop(columns="x")))


if __name__ == "__main__":
    main()
