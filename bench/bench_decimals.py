"""Decimals of generated numbers, and codes of things kept as categories, on stand-ins and real
tables.

For each table the tabular synthesizer learns briefly and generates as many rows as the table
has; per float column the report prints the decimals the column's values show (read from their
texts: the most any value shows, or past a stray 1% of float artefacts when some show more than
12), the decimals the table transformer recorded, the share of the table's values written with more
(its strays: float artefacts such as 54.013333333333335), the share of generated values written
with more, and the most decimals of a generated value. Run it with the library of another
checkout on the path to compare. For the species stand-in it also prints how the
species column was modelled, the share of generated species that the table never shows and the
share of generated rows whose size the species never has.

The stand-ins: coordinates of 7 and 8 decimals with under 1% float artefacts, ratios of 9
decimals, prices of 2 (missing values in each); 400 species codes "sp000".."sp399" over 8,000
rows (20 rows each) with the one size each species has.

Targets: no generated value with more decimals than its column shows; species drawn from the
table's, each with its own size (0% of rows with a size the species never has).

Run: ``python bench/bench_decimals.py [--steps N] [CSV ...]``: each CSV path is read with pandas
and reported as a real table (the airports of a flights export, say: ``lat`` and ``lon``).
"""

import argparse
import logging
import os
import warnings

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vantelo import MetaExtractor, TessaroSynthesizer  # noqa: E402


def coordinates(n=3000, seed=0):
    rng = np.random.default_rng(seed)
    lat = np.round(rng.uniform(20.0, 60.0, n), 7)
    artefacts = [54.013333333333335, 37.65888888888889, 33.4608001708984, 32.9359016418457]
    lat[rng.choice(n, 20, replace=False)] = rng.choice(artefacts, 20)
    df = pd.DataFrame(
        {
            "lat": lat,
            "lon": np.round(rng.uniform(-150.0, -70.0, n), 8),
            "ratio": np.round(rng.random(n), 9),
            "price": np.round(rng.gamma(2.0, 20.0, n), 2),
            "kind": rng.choice(["a", "b", "c"], n),
        }
    )
    for name in ("lat", "ratio", "price"):
        df.loc[rng.random(n) < 0.05, name] = np.nan
    return df


def species(n=8000, seed=0):
    rng = np.random.default_rng(seed)
    codes = np.repeat(["sp%03d" % i for i in range(400)], n // 400)
    rng.shuffle(codes)
    size_of = {"sp%03d" % i: ("small", "medium", "large", "huge")[i % 4] for i in range(400)}
    return pd.DataFrame(
        {
            "species": codes,
            "size": [size_of[c] for c in codes],
            "weight": rng.normal(10.0, 2.0, n).round(2),
        }
    )


def decimals_of(values):
    """The decimals each value's shortest text shows (exponent texts counted out)."""
    shown = []
    for value in values:
        mantissa, _, exponent = repr(float(value)).partition("e")
        fraction = mantissa.partition(".")[2].rstrip("0")
        shown.append(max(len(fraction) - int(exponent or 0), 0))
    return np.array(shown, dtype=np.int64)


def learned(df, steps):
    synth = TessaroSynthesizer(df_meta=MetaExtractor.extract(df))
    synth.learn(df, num_iterations=steps, verbose=0)
    return synth, synth.synthesize(len(df))


def shown_by(table):
    """The decimals a column's values show, read from their texts: the most any value shows
    when that is at most 12, else (float artefacts, or full precision) the most that 99% of
    them show; None when even those need more than 12 (full precision)."""
    most = int(table.max())
    if most <= 12:
        return most
    shown = int(np.quantile(table, 0.99, method="higher"))
    return shown if shown <= 12 else None


def report_decimals(title, df, synth, out):
    """Per float column: the decimals its values show (the bench's own reading of their
    texts), the decimals the transformer recorded, and the shares of the table's and of the
    generated values written with more ("full": a column of full precision)."""
    records = dict(synth._df_transformer.to_dict()["state"]["dtypes"])
    print("\n%s (%d rows)" % (title, len(df)))
    print(
        "  %-12s %6s %9s %11s %15s %6s"
        % ("column", "shown", "recorded", "table more", "generated more", "most")
    )
    for name in df.columns:
        if df[name].dtype.kind != "f" or name not in out.columns:
            continue
        recorded = records.get(name, {}).get("decimals")
        table = decimals_of(df[name].dropna())
        made = decimals_of(pd.to_numeric(out[name], errors="coerce").dropna())
        shown = shown_by(table) if len(table) else None
        if shown is None:
            shares = "%11s %15s" % ("-", "-")
        else:
            shares = "%10.2f%% %14.2f%%" % (
                100.0 * (table > shown).mean(),
                100.0 * (made > shown).mean() if len(made) else 0.0,
            )
        print(
            "  %-12s %6s %9s %s %6d"
            % (
                name[:12],
                "full" if shown is None else shown,
                "-" if recorded is None else recorded,
                shares,
                made.max() if len(made) else -1,
            )
        )


def report_species(df, synth, out):
    size_of = dict(zip(df["species"], df["size"], strict=True))
    unseen = ~out["species"].isin(size_of)
    wrong = unseen | (out["size"] != out["species"].map(size_of))
    print("\nspecies codes (%d rows, %d species)" % (len(df), len(size_of)))
    print("  species modelled by      %s" % type(synth._df_model["species"]).__name__)
    print("  species not in the table %6.2f%%  (target 0%%)" % (100.0 * unseen.mean()))
    print("  size the species lacks   %6.2f%%  (target 0%%)" % (100.0 * wrong.mean()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("tables", nargs="*", help="CSV files of real tables")
    args = parser.parse_args()
    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore")
    df = coordinates()
    report_decimals("coordinates stand-in", df, *learned(df, args.steps))
    df = species()
    report_species(df, *learned(df, args.steps))
    for path in args.tables:
        df = pd.read_csv(path)
        report_decimals(os.path.basename(path), df, *learned(df, args.steps))


if __name__ == "__main__":
    main()
