"""What a row holds together: the fidelity section of columns missing together and numbers
pinned by a category.

For each table, the relations it keeps in every row are found here by a plain reference that
knows nothing of the library (:func:`relations`):

- two columns missing in exactly the same rows (a wage and its log);
- a column missing exactly under some values of a column of at most 12 values (no wage out of
  the labour force; an occupation missing when the work class is missing or "Never-worked");
- a number holding its commonest value (at least 20 rows) exactly under some values of such
  a column (terminal time 0 for the car; hours 0 out of the labour force);
- a 0/1 flag marking a range of a number (``top10`` exactly for ``rank`` 1-10).

Each table is learned by ``TessaroSynthesizer`` (``--within-iterations`` steps), as many rows
are generated with the learned rules of these kinds set aside (the engine's rows, as the code
before these rules gave them) and the same rows are then kept in every learned rule, as
``synthesize`` returns them; the report prints per relation the share of rows that keep it in
the table, in the engine's rows and in the rows kept, with PASS where the rows kept keep it in
at least 99.5%, and the missing share of the follower in the three.
Tables: stand-ins of public tables (a labour-force survey, a census extract, travel modes as
texts and as whole numbers, ranked schools) and public tables read from ``/work/data`` (or
``--data``) when present, skipped when absent.

Run alone as ``python bench/bench_fidelity.py --within-rows only`` (see ``--help``).
"""

import math
import os
import sys
import time
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

TARGET = 0.995
# The public tables read when present: file (under the data directory), rows kept at most.
PUBLIC = (
    ("r/wooldridge__mroz.csv", None),
    ("r/sampleSelection__Mroz87.csv", None),
    ("r/AER__PSID1976.csv", None),
    ("r/Ecdat__Mroz.csv", None),
    ("r/AER__TravelMode.csv", None),
    ("r/wooldridge__lawsch85.csv", None),
    ("r/COUNT__mdvis.csv", None),
    ("r/causaldata__close_elections_lmb.csv", 6000),
    ("r/survival__flchain.csv", 4000),
    ("r/mosaicData__HELPmiss.csv", None),
    ("r/vcdExtra__Donner.csv", None),
    ("r/carData__Freedman.csv", None),
    ("r/dslabs__polls_us_election_2016.csv", None),
    ("r/wooldridge__school93_98.csv", 5000),
    ("r/Stat2Data__MathPlacement.csv", None),
    ("adult.csv", 8000),
)
_MOST_VALUES = 12
_MOST_RELATIONS = 8


# -- stand-ins ---------------------------------------------------------------------------------


def labour(n: int = 2000, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    in_lf = (rng.random(n) < 0.57).astype(np.int64)
    wage = np.where(in_lf == 1, np.exp(rng.normal(1.2, 0.6, n)).round(4), np.nan)
    return pd.DataFrame(
        {
            "in_lf": in_lf,
            "hours": np.where(in_lf == 1, rng.integers(100, 3000, n), 0).astype(np.int64),
            "age": rng.integers(30, 61, n).astype(np.int64),
            "educ": rng.choice([8, 10, 12, 14, 16], n).astype(np.int64),
            "wage": wage,
            "lwage": np.log(wage),
            "kids": rng.integers(0, 4, n).astype(np.int64),
        }
    )


def census(n: int = 4000, seed: int = 1) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    workclass = rng.choice(
        ["Private", "Self-emp", "Gov", "Never-worked", "?"], n, p=[0.68, 0.12, 0.12, 0.02, 0.06]
    ).astype(object)
    workclass[workclass == "?"] = None
    occupation = rng.choice(["Sales", "Craft", "Clerical", "Exec", "Service"], n).astype(object)
    occupation[(workclass == "Never-worked") | pd.isna(workclass)] = None
    employer = rng.choice(["E%s%s" % (a, b) for a in "abcdefgh" for b in "pqrstuvw"], n)
    employer = employer.astype(object)
    employer[pd.isna(workclass)] = None
    return pd.DataFrame(
        {
            "workclass": workclass,
            "occupation": occupation,
            "employer": employer,
            "sex": rng.choice(["Male", "Female"], n).astype(object),
            "age": rng.integers(18, 80, n).astype(np.int64),
        }
    )


def travel(n: int = 2000, seed: int = 2, codes: bool = False) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    names = np.asarray(["air", "train", "bus", "car"], dtype=object)
    mode = rng.integers(0, 4, n)
    return pd.DataFrame(
        {
            "mode": (mode + 1).astype(np.int64) if codes else names[mode],
            "wait": np.where(mode == 3, 0, rng.integers(5, 100, n)).astype(np.int64),
            "vcost": rng.integers(2, 180, n).astype(np.int64),
            "income": rng.gamma(3.0, 12.0, n).round(1),
        }
    )


def ranks(n: int = 1000, seed: int = 3) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    rank = (rng.permutation(n) + 1).astype(np.int64)
    return pd.DataFrame(
        {
            "rank": rank,
            "salary": (60_000 - 30 * rank + rng.normal(0, 4000, n)).round(0),
            "top10": (rank <= 100).astype(np.int64),
            "r101_250": ((rank > 100) & (rank <= 250)).astype(np.int64),
        }
    )


STAND_INS = (
    ("labour force (stand-in)", labour),
    ("census extract (stand-in)", census),
    ("travel modes (stand-in)", travel),
    ("travel modes as whole numbers (stand-in)", lambda: travel(codes=True)),
    ("ranked schools (stand-in)", ranks),
)


# -- the reference -----------------------------------------------------------------------------


def _few_values(series: pd.Series) -> bool:
    return series.nunique(dropna=False) <= _MOST_VALUES and series.nunique() >= 2


def _number(series: pd.Series) -> bool:
    return (
        pd.api.types.is_numeric_dtype(series.dtype)
        and not pd.api.types.is_bool_dtype(series.dtype)
        and series.nunique() > _MOST_VALUES
    )


def _key(series: pd.Series) -> pd.Series:
    return series.astype(object).where(series.notna(), "<missing>").astype(str)


class Relation:
    """A relation the table keeps in every row, and the share of a frame's rows keeping it."""

    def __init__(self, text: str, follower: str, keeps) -> None:
        self.text, self.follower, self.keeps = text, follower, keeps

    def share(self, frame: pd.DataFrame) -> float:
        kept = self.keeps(frame)
        return float(kept.mean()) if len(kept) else float("nan")


def _split(condition: pd.Series, follows: pd.Series) -> Optional[Tuple[set, set]]:
    """The values of ``condition`` under which ``follows`` always holds and never holds, when
    those two cover every value and neither is empty."""
    table = pd.crosstab(_key(condition), follows)
    if True not in table.columns or False not in table.columns:
        return None
    always = set(table.index[table[False] == 0])
    never = set(table.index[table[True] == 0])
    if not always or not never or always | never != set(table.index):
        return None
    return always, never


def _under(condition: str, always: set, never: set, follows) -> Any:
    def keeps(frame: pd.DataFrame) -> pd.Series:
        values = _key(frame[condition])
        seen = values.isin(always | never)
        return (values[seen].isin(always)) == follows(frame)[seen]

    return keeps


def relations(df: pd.DataFrame) -> List[Relation]:
    """The relations of the kinds of the module that ``df`` keeps in every row (at most
    ``_MOST_RELATIONS``)."""
    found: List[Relation] = []
    missing = [c for c in df.columns if 0 < df[c].isna().sum() < len(df)]
    for i, a in enumerate(missing):
        for b in missing[i + 1 :]:
            if (df[a].isna() == df[b].isna()).all():
                found.append(
                    Relation(
                        "%r missing exactly when %r is" % (b, a),
                        b,
                        lambda f, a=a, b=b: f[a].isna() == f[b].isna(),
                    )
                )
    conditions = [c for c in df.columns if _few_values(df[c])]
    for c in conditions:
        for b in missing:
            if b == c:
                continue
            split = _split(df[c], df[b].isna())
            if split:
                found.append(
                    Relation(
                        "%r missing exactly when %r in %s" % (b, c, sorted(split[0])),
                        b,
                        _under(c, *split, lambda f, b=b: f[b].isna()),
                    )
                )
    for b in [c for c in df.columns if _number(df[c])]:
        counts = df[b].value_counts()
        value = counts.index[0].item() if hasattr(counts.index[0], "item") else counts.index[0]
        for c in conditions if counts.iloc[0] >= 20 else []:
            split = _split(df[c][df[b].notna()], (df[b] == value)[df[b].notna()])
            if split:
                found.append(
                    Relation(
                        "%r == %r exactly when %r in %s" % (b, value, c, sorted(split[0])),
                        b,
                        _under(
                            c,
                            *split,
                            lambda f, b=b, v=value: pd.Series(f[b] == v, index=f.index),
                        ),
                    )
                )
        for c in conditions:
            if set(df[c].dropna().unique()) != {0, 1}:
                continue
            marked, rest = df[b][df[c] == 1].dropna(), df[b][df[c] == 0].dropna()
            # A flag whose other rows hold one value marks that value (see above).
            if marked.nunique() < 2 or rest.nunique() < 2:
                continue
            low, high = marked.min(), marked.max()
            if rest.between(low, high).any():
                continue
            below, above = rest[rest < low], rest[rest > high]
            cut_low = (low + below.max()) / 2 if len(below) else -math.inf
            cut_high = (high + above.min()) / 2 if len(above) else math.inf

            def keeps(f, b=b, c=c, lo=cut_low, hi=cut_high):
                known = f[b].notna() & f[c].notna()
                inside = (f[b] > lo) & (f[b] < hi)
                return (f[c][known] == 1) == inside[known]

            found.append(
                Relation("%r == 1 exactly when %r in [%g, %g]" % (c, b, low, high), b, keeps)
            )
    return found[:_MOST_RELATIONS]


# -- learning and the report -------------------------------------------------------------------


def add_arguments(parser: Any) -> None:
    """The options of this section on the fidelity benchmark's ``parser``."""
    parser.add_argument(
        "--within-rows",
        choices=("yes", "no", "only"),
        default="yes",
        help="the section of what a row holds together; 'only' runs it alone",
    )
    parser.add_argument("--within-iterations", type=int, default=300)
    parser.add_argument("--data", default="/work/data", help="where the public tables are")


def run_alone(args: Any, jsonable: Any) -> int:
    """Run the section alone (``--within-rows only``), writing ``--json`` if given."""
    import json

    found = run(args.data, args.within_iterations, args.seed)
    if args.json:
        with open(args.json, "w") as fp:
            json.dump(jsonable({"within_rows": found}), fp, indent=1)
    return 0


def _learned(df: pd.DataFrame, iterations: int, seed: int) -> Any:
    import tensorflow as tf

    from vantelo import MetaExtractor, TessaroSynthesizer

    tf.random.set_seed(seed)
    np.random.seed(seed)
    synth = TessaroSynthesizer(df_meta=MetaExtractor.extract(df))
    synth.learn(df, num_iterations=iterations, verbose=0)
    return synth


def _engine_rows(synth: Any, rows: int) -> pd.DataFrame:
    """Rows generated with the learned rules of these kinds set aside."""
    kept = {a: getattr(synth, a, []) for a in ("_missing_together", "_pinned_numbers")}
    try:
        for attribute in kept:
            setattr(synth, attribute, [])
        return synth.synthesize(rows)
    finally:
        for attribute, rules in kept.items():
            setattr(synth, attribute, rules)


def _kept(synth: Any, engine: pd.DataFrame) -> pd.DataFrame:
    """The engine's rows as the synthesizer returns them with every learned rule kept (the
    same rows, so that the two differ by the keeping alone)."""
    from vantelo.complex._tessaro import table_rules

    return table_rules.kept(synth, engine.copy(deep=True))


def _tables(data: str) -> List[Tuple[str, Any]]:
    tables: List[Tuple[str, Any]] = list(STAND_INS)
    for name, most in PUBLIC:
        path = os.path.join(data, name)
        if not os.path.exists(path):
            print("  %s: not present, skipped" % path)
            continue

        def read(path=path, most=most):
            df = pd.read_csv(path)
            df = df.drop(columns=[c for c in df.columns if c in ("rownames", "Unnamed: 0")])
            if most is not None and len(df) > most:
                df = df.sample(most, random_state=0).reset_index(drop=True)
            return df

        tables.append((os.path.basename(path), read))
    return tables


def run(data: str, iterations: int, seed: int) -> List[Dict[str, Any]]:
    """Learn each table, print its section, return every figure."""
    print()
    print("== within rows: missing together, numbers pinned by a category ==")
    print("   (share of rows keeping each relation: table, engine with these rules set aside,")
    print("    rows returned; target >= %.1f%%; missing share of the follower)" % (100 * TARGET))
    results: List[Dict[str, Any]] = []
    for title, make in _tables(data):
        df = make()
        found = relations(df)
        if not found:
            print("\n-- %s %s: no relation of these kinds" % (title, df.shape))
            continue
        started = time.perf_counter()
        try:
            synth = _learned(df, iterations, seed)
            engine = _engine_rows(synth, len(df))
            returned = _kept(synth, engine)
        except Exception as exc:  # noqa: BLE001 - the report goes on
            print("\n-- %s: ERROR %s: %s" % (title, type(exc).__name__, exc))
            results.append({"table": title, "error": str(exc)})
            continue
        seconds = time.perf_counter() - started
        learned = len(synth._missing_together) + len(synth._pinned_numbers)
        print("\n-- %s %s: %d rules learned, %.0f s" % (title, df.shape, learned, seconds))
        print(
            "%-62s %7s %7s %7s %5s  %s"
            % ("relation", "table", "engine", "kept", "", "missing: table, engine, kept")
        )
        for relation in found:
            figures = [relation.share(frame) for frame in (df, engine, returned)]
            ok = figures[2] >= TARGET
            shares = [frame[relation.follower].isna().mean() for frame in (df, engine, returned)]
            print(
                "%-62s %7.4f %7.4f %7.4f %5s  %.3f, %.3f, %.3f"
                % (relation.text[:62], *figures, "PASS" if ok else "MISS", *shares)
            )
            results.append(
                {
                    "table": title,
                    "relation": relation.text,
                    "table_share": figures[0],
                    "engine_share": figures[1],
                    "kept_share": figures[2],
                    "pass": ok,
                    "missing_share": shares,
                }
            )
        sys.stdout.flush()
    passed = sum(1 for r in results if r.get("pass"))
    print(
        "\n-- within rows: %d PASS, %d MISS"
        % (passed, len([r for r in results if "pass" in r]) - passed)
    )
    return results
