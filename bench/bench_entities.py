"""Long tables of entities (patients, firms, routes, people over years): are generated entities
entities?

For each table the benchmark learns briefly, generates as many rows as the table holds and
prints, beside the table's own figures:

1. per column that the table's entities never vary: the share of generated entities (of two
   rows or more) that hold one value of it; and the column's shares over entities against the
   table's (the largest difference of a category's share, or of a quantile for numbers);
2. per column that never repeats within an entity of the table (a year, a visit number): the
   share of generated rows whose value another row of their entity shows too;
3. for the entity id: the model it got, the share of generated ids that are real ones, the rows
   per id, and how many of the table's ids (of three characters or more) the decoded model file
   holds in the parts of the id column (its metas, models and transformer).

Stand-ins: 500 patients with 1 to 7 visits (text ids "P01234"; gender, birth year and blood
group fixed per patient; the visit year and number never repeat; 5% of birth years missing),
a firm panel (6-digit firm codes `fcode` over 1987-1989, union status fixed per firm) and a
route panel (route numbers `id` over 1997-2000, distance fixed per route, fares that follow
it). Public panels, read from /work/data when present (skipped when absent): Wooldridge's
jtrain (`fcode`), wagepan (`nr`), airfare (`id`), the crime panel of North Carolina counties
(`county`), the Males wage panel (`nr`) and the travel-mode choices (`individual`).

``--entities-off`` learns with the entity rules switched off (ids as the landed code grouped
them, nothing mended), for a figure beside the current one.

``--timing-rows N`` times the synthesis of N rows with the rules of entities kept and without,
and prints the ratio.

Run: ``python bench/bench_entities.py [--steps 300] [--tables WORD ...] [--entities-off]
[--timing-rows N]``.
"""

import argparse
import io
import os
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

DATA = "/work/data"


def patients(seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    n_patients = 500
    visits = rng.integers(1, 8, n_patients)
    ids = np.array(["P%05d" % i for i in rng.choice(10**5, n_patients, replace=False)])
    gender = rng.choice(["F", "M"], n_patients)
    born = rng.integers(1930, 2000, n_patients).astype(float)
    born[rng.random(n_patients) < 0.05] = np.nan
    blood = rng.choice(["A", "B", "AB", "O"], n_patients, p=[0.4, 0.1, 0.05, 0.45])
    rows = []
    for i in range(n_patients):
        first = rng.integers(2005, 2015)
        years = first + np.sort(rng.choice(8, visits[i], replace=False))
        for k, year in enumerate(years):
            rows.append(
                {
                    "patient": ids[i],
                    "gender": gender[i],
                    "born": born[i],
                    "blood": blood[i],
                    "visit": k + 1,
                    "year": int(year),
                    "pressure": round(
                        float(
                            rng.normal(
                                120 + (year - born[i]) / 3 if born[i] == born[i] else 130, 12
                            )
                        ),
                        1,
                    ),
                    "diagnosis": rng.choice(["flu", "check-up", "injury", "other"]),
                }
            )
    return pd.DataFrame(rows).sample(frac=1, random_state=seed, ignore_index=True)


def firms(seed: int = 1) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    n = 160
    codes = rng.choice(np.arange(410000, 420000), n, replace=False)
    union = rng.random(n) < 0.2
    size = rng.lognormal(4, 1, n)
    rows = []
    for i in range(n):
        for year in (1987, 1988, 1989):
            rows.append(
                {
                    "year": year,
                    "fcode": int(codes[i]),
                    "employ": int(size[i] * rng.lognormal(0, 0.1)),
                    "union": int(union[i]),
                    "sales": round(float(size[i] * 3e5 * rng.lognormal(0, 0.2)), -3),
                }
            )
    return pd.DataFrame(rows)


def routes(seed: int = 2) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    n = 400
    dist = rng.integers(100, 2800, n)
    rows = []
    for i in range(n):
        for year in (1997, 1998, 1999, 2000):
            rows.append(
                {
                    "year": year,
                    "id": i + 1,
                    "dist": int(dist[i]),
                    "passen": int(rng.lognormal(6, 0.8)),
                    "fare": int(60 + dist[i] * 0.08 * rng.lognormal(0, 0.1)),
                }
            )
    return pd.DataFrame(rows)


def _read(path: str, columns=None) -> pd.DataFrame:
    df = pd.read_csv(path)
    if "rownames" in df.columns:
        df = df.drop(columns="rownames")
    return df if columns is None else df[columns]


def public_tables() -> dict:
    found = {}
    wanted = {
        "jtrain (fcode)": ("r/wooldridge__jtrain.csv", None),
        "wagepan (nr)": (
            "r/wooldridge__wagepan.csv",
            [
                "nr",
                "year",
                "black",
                "hisp",
                "educ",
                "exper",
                "married",
                "union",
                "hours",
                "lwage",
                "d81",
                "d82",
                "d83",
                "d84",
                "d85",
                "d86",
                "d87",
            ],
        ),
        "airfare (id)": ("r/wooldridge__airfare.csv", None),
        "crime panel (county)": ("Crime.csv", None),
        "Males (nr)": ("Males.csv", None),
        "TravelMode (individual)": ("r/AER__TravelMode.csv", None),
    }
    for title, (path, columns) in wanted.items():
        full = os.path.join(DATA, path)
        if os.path.exists(full):
            found[title] = _read(full, columns)
    return found


def entity_of(title: str, df: pd.DataFrame) -> str:
    """The entity column: the name in brackets of a public table's title, or the stand-in's."""
    if "(" in title:
        return title[title.index("(") + 1 : title.index(")")]
    return {"patients": "patient", "firms": "fcode", "routes": "id"}[title.split()[-1]]


def _codes(sr: pd.Series) -> np.ndarray:
    return pd.factorize(sr, use_na_sentinel=False)[0]


def constant_shares(df: pd.DataFrame, entity: str) -> dict:
    """Per column, the share of entities of two rows or more holding one value of it."""
    present = df[df[entity].notna()]
    sizes = present.groupby(entity, sort=False)[entity].transform("size")
    multi = present[sizes.to_numpy() > 1]
    if len(multi) == 0:
        return {}
    ids = _codes(multi[entity])
    shares = {}
    for name in df.columns:
        if name == entity:
            continue
        codes = _codes(multi[name])
        frame = pd.DataFrame({"e": ids, "v": codes})
        shares[name] = float((frame.groupby("e")["v"].nunique() == 1).mean())
    return shares


def repeat_shares(df: pd.DataFrame, entity: str) -> dict:
    """Per column, the share of rows whose present value another row of their entity shows."""
    present = df[df[entity].notna()]
    shares = {}
    for name in df.columns:
        if name == entity:
            continue
        sub = present[present[name].notna()]
        if len(sub) == 0:
            continue
        dup = sub.duplicated([entity, name], keep=False)
        shares[name] = float(dup.mean())
    return shares


def entity_margin(df: pd.DataFrame, entity: str, name: str) -> pd.Series:
    """The column's values over entities (one value per entity: its first row's)."""
    return df[df[entity].notna()].drop_duplicates(entity)[name]


def margin_gap(a: pd.Series, b: pd.Series) -> float:
    """The largest difference of a category's share; for numbers of more than 30 values, of a
    quantile (5% to 95%) over the spread of the table's."""
    if a.dtype.kind in "if" and b.dtype.kind in "if" and a.nunique() > 30:
        qs = np.linspace(0.05, 0.95, 19)
        spread = float(a.quantile(0.95) - a.quantile(0.05)) or 1.0
        return float(np.abs(a.quantile(qs).to_numpy() - b.quantile(qs).to_numpy()).max()) / spread
    sa = a.astype(str).value_counts(normalize=True)
    sb = b.astype(str).value_counts(normalize=True)
    return float(sa.sub(sb, fill_value=0).abs().max())


def _column_texts(obj, name, out: set) -> set:
    """The numbers and texts the model file holds for the column ``name``: in every part that
    names it (its metas, models, transformers and their entries under its name)."""
    if isinstance(obj, dict):
        for key, value in obj.items():
            if key == name or (isinstance(value, dict) and value.get("name") == name):
                _stored_texts(value, out)
            else:
                _column_texts(value, name, out)
    elif isinstance(obj, (list, tuple)):
        for value in obj:
            _column_texts(value, name, out)
    return out


def _stored_texts(obj, out: set) -> set:
    if isinstance(obj, dict):
        for key, value in obj.items():
            _stored_texts(key, out)
            _stored_texts(value, out)
    elif isinstance(obj, (list, tuple)):
        for value in obj:
            _stored_texts(value, out)
    elif isinstance(obj, np.ndarray) and obj.dtype.kind in "iuf":
        for value in obj.ravel().tolist():
            _stored_texts(value, out)
    elif isinstance(obj, (str, int, np.integer)) and not isinstance(obj, bool):
        out.add(str(obj))
    elif isinstance(obj, (float, np.floating)) and float(obj).is_integer():
        out.add(str(int(obj)))
    return out


def timed(synth, rows: int) -> None:
    """Synthesis of ``rows`` rows with the rules of entities kept and without."""
    from vantelo.complex._tessaro import table_rules

    kept = {a: getattr(synth, a) for a in getattr(table_rules, "ENTITY_ATTRIBUTES", ())}
    seconds = {}
    for on in (True, False):
        for attribute, rules in kept.items():
            setattr(synth, attribute, rules if on else [])
        t0 = time.perf_counter()
        synth.synthesize(rows)
        seconds[on] = time.perf_counter() - t0
    for attribute, rules in kept.items():
        setattr(synth, attribute, rules)
    print(
        "  synthesize %d rows: %.1f s with the rules of entities, %.1f s without (ratio %.2f)"
        % (rows, seconds[True], seconds[False], seconds[True] / seconds[False])
    )


def report(
    title: str, df: pd.DataFrame, steps: int, entities_off: bool, timing_rows: int = 0
) -> None:
    from vantelo import MetaExtractor, TessaroSynthesizer
    from vantelo.common.sollack import ModelBinary

    entity = entity_of(title, df)
    t0 = time.perf_counter()
    synth = TessaroSynthesizer(MetaExtractor.extract(df))
    synth.learn(df, num_iterations=steps, verbose=0)
    if entities_off:
        from vantelo.complex._tessaro import table_rules

        for attribute in getattr(table_rules, "ENTITY_ATTRIBUTES", ()):
            setattr(synth, attribute, [])
    learn_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    out = synth.synthesize(len(df))
    synth_s = time.perf_counter() - t0
    model = type(synth._df_model[entity]).__name__
    print(
        "%s: %d rows x %d columns, entity %r (%s); learn %.1f s, synthesize %.1f s"
        % (title, len(df), df.shape[1], entity, model, learn_s, synth_s)
    )
    table_constant = constant_shares(df, entity)
    out_constant = constant_shares(out, entity)
    constant = [n for n, s in table_constant.items() if s >= 0.99]
    if constant:
        print(
            "  1. constant within an entity: generated share (table) ; gap of shares over "
            "entities, over rows"
        )
        for name in constant:
            gap = margin_gap(entity_margin(df, entity, name), entity_margin(out, entity, name))
            rows_gap = margin_gap(df[name], out[name])
            print(
                "     %-12s %6.1f%% (%5.1f%%) ; %.3f, %.3f"
                % (
                    str(name)[:12],
                    100 * out_constant.get(name, float("nan")),
                    100 * table_constant[name],
                    gap,
                    rows_gap,
                )
            )
    table_repeat = repeat_shares(df, entity)
    out_repeat = repeat_shares(out, entity)
    counters = [
        n
        for n, s in table_repeat.items()
        if s == 0
        and df[n].nunique() <= max(50, df[entity].value_counts().max())
        and df[n].nunique() < df[entity].nunique()
    ]
    if counters:
        print("  2. never repeating within an entity: rows repeating, generated (table)")
        for name in counters:
            print(
                "     %-12s %6.1f%% (%5.1f%%)"
                % (
                    str(name)[:12],
                    100 * out_repeat.get(name, float("nan")),
                    100 * table_repeat[name],
                )
            )
    if timing_rows:
        timed(synth, timing_rows)
    real = out[entity].dropna().isin(set(df[entity].dropna())).mean()
    rows_per_id = out[entity].notna().sum() / max(out[entity].nunique(), 1)
    table_rows = df[entity].notna().sum() / df[entity].nunique()
    buf = io.BytesIO()
    synth.export_model(buf, title="bench")
    stored = _column_texts(
        ModelBinary.from_file_or_path(io.BytesIO(buf.getvalue())).get_model_dict(), entity, set()
    )
    # Ids of three characters or more: a form's small counts and bounds meet shorter ones.
    keys = {str(v) for v in df[entity].dropna().unique() if len(str(v)) >= 3}
    print(
        "  3. ids: %.1f%% real, %.2f rows per id (table %.2f), %d of %d ids (of 3+ "
        "characters) in the model file's parts of the column"
        % (100 * real, rows_per_id, table_rows, len(keys & stored), len(keys))
    )


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--tables", nargs="*", default=[])
    parser.add_argument("--entities-off", action="store_true")
    parser.add_argument("--timing-rows", type=int, default=0)
    args = parser.parse_args()
    np.random.seed(0)
    tables = {
        "stand-in patients": patients(),
        "stand-in firms": firms(),
        "stand-in routes": routes(),
        **public_tables(),
    }
    for title, df in tables.items():
        if args.tables and not any(word in title for word in args.tables):
            continue
        report(title, df, args.steps, args.entities_off, args.timing_rows)


if __name__ == "__main__":
    main()
