"""Links that the tabular synthesizer learns from real-table shapes, and the rows that keep
them: a link of engine columns with a stray row, many cities each in its state, county names
recurring across states (each once in a state; rare texts allowed back), airport cities
mostly seen once, whole-number codes and their names, a determining column with missing
cells, date texts drawn apart, and tables where nothing may be learned;
checked in generated rows, after a model file, through conditional sampling and imputation."""

import io

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tests.complex.conftest import make_synthesizer, small_config
from vantelo._version import __version__
from vantelo.common.sollack import BinaryDeserializeException, ModelBinary
from vantelo.complex.conditional import ConditionalSampler
from vantelo.complex.kerrowin import DataImputer
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.config import ModelBuilderConfig

pytestmark = pytest.mark.slow

SYLLABLES = ["ka", "ro", "mi", "ten", "vol", "sar", "bel", "dun", "ash", "or", "ley", "wick"]


def city_names(count, rng):
    names = set()
    while len(names) < count:
        names.add("".join(rng.choice(SYLLABLES, int(rng.integers(2, 4)))).capitalize())
    return sorted(names)


def species_frame(rng, n=2000, missing=0.0, strays=1):
    """37 species, each fixing one of 3 sizes but for ``strays`` rows; species missing at
    ``missing``."""
    species = ["sp%02d" % i for i in range(37)]
    size_of = {s: ("S", "M", "L")[i % 3] for i, s in enumerate(species)}
    drawn = rng.choice(species, n).astype(object)
    size = np.asarray([size_of[s] for s in drawn], dtype=object)
    size[:strays] = ["L" if v != "L" else "S" for v in size[:strays]]
    drawn[rng.random(n) < missing] = None
    df = pd.DataFrame({"species": drawn, "size": size, "mass": rng.normal(size=n).round(2)})
    return df, "species", "size"


def city_frame(rng, n=600):
    """100 cities in 600 rows, each in one of 20 states and in five rows or more, so that it
    may come back (cities drawn apart, states by the engine)."""
    cities = city_names(100, rng)
    state_of = {c: "ST%02d" % rng.integers(0, 20) for c in cities}
    drawn = np.asarray(cities * 5 + list(rng.choice(cities, n - 5 * len(cities))), dtype=object)
    rng.shuffle(drawn)
    df = pd.DataFrame(
        {"city": drawn, "state": [state_of[c] for c in drawn], "x": rng.normal(size=n)}
    )
    return df, "city", "state"


def airport_frame(rng, once=500, local=40, spread=80):
    """City names of airports in 20 states: ``once`` names seen once, ``local`` names of 2-3
    rows in one state, ``spread`` names of 2-3 rows in states drawn at random (a name in
    several states, as real place names recur): no link, but repeated names agree on their
    state far beyond chance (the cities drawn apart)."""
    names = city_names(once + local + spread, rng)
    states = ["ST%02d" % i for i in range(20)]
    rows = []
    for i, name in enumerate(names):
        if i < once:
            rows.append((name, states[int(rng.integers(0, 20))]))
        elif i < once + local:
            rows += [(name, states[int(rng.integers(0, 20))])] * int(rng.integers(2, 4))
        else:
            rows += [(name, str(s)) for s in rng.choice(states, int(rng.integers(2, 4)))]
    df = pd.DataFrame(rows, columns=["city", "state"]).sample(frac=1, random_state=0)
    df = df.reset_index(drop=True)
    df["lat"] = rng.normal(size=len(df)).round(4)
    return df, "city", "state"


# State codes with the gaps such codes have.
STATE_CODES = [1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25]
STATE_CODES += [26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 44]


def code_frame(rng, codes=40, years=12):
    """A state's whole-number code and its name over ``years`` years (the code, of more values
    than a histogram of numbers takes, learned as categories; both drawn apart)."""
    code = np.repeat(STATE_CODES[:codes], years)
    names = dict(zip(STATE_CODES, city_names(len(STATE_CODES), rng), strict=True))
    df = pd.DataFrame(
        {
            "fips": code,
            "state": np.asarray([names[c] for c in code], dtype=object),
            "year": np.tile(np.arange(2000, 2000 + years), codes),
            "x": rng.normal(size=len(code)).round(3),
        }
    )
    return df.sample(frac=1, random_state=0).reset_index(drop=True), "state", "fips"


def county_frame(rng, independent=False):
    """320 county names in 5 states, each (county, state) in one row, 90 names in 2-4 states
    (the counties drawn apart, 4% of them missing); with ``independent``, the states are
    drawn at random instead."""
    names = city_names(320, rng)
    rows = []
    for i, name in enumerate(names):
        recurring = int(rng.integers(2, 5)) if i < 90 else 1
        states = rng.choice(list("ABCDE"), recurring, replace=False)
        rows += [(name, str(state)) for state in states]
    df = pd.DataFrame(rows, columns=["county", "state"]).sample(frac=1, random_state=0)
    df = df.reset_index(drop=True)
    if independent:
        df["state"] = rng.choice(list("ABCDE"), len(df)).astype(object)
    else:
        df.loc[rng.random(len(df)) < 0.04, "county"] = None
    df["pop"] = rng.lognormal(10, 1, len(df)).round()
    return df, "county", "state"


def crossed_frame(rng):
    """Each of 40 plates (drawn apart) crossed once with each of 6 samples: no pair the
    table lacks, so nothing to keep."""
    plates = ["plate %02d" % i for i in range(40)]
    df = pd.DataFrame([(p, s) for p in plates for s in "ABCDEF"], columns=["plate", "sample"])
    df = df.sample(frac=1, random_state=0).reset_index(drop=True)
    df["x"] = rng.normal(size=len(df))
    return df, "plate", "sample"


def independent_frame(rng, n=2000):
    df, _, _ = species_frame(rng, n=n)
    df["size"] = rng.choice(["S", "M", "L"], n).astype(object)
    return df, "species", "size"


def chance_frame(rng, n=40):
    """30 species over 40 rows, each species seen twice with one size: a link by chance."""
    species = ["sp%02d" % (i % 30) for i in range(n)]
    size = [("S", "M", "L")[int(rng.integers(0, 3))] for _ in range(30)]
    df = pd.DataFrame(
        {"species": species, "size": [size[i % 30] for i in range(n)], "x": rng.normal(size=n)}
    )
    return df, "species", "size"


# Texts seen fewer than five times may come back: the county names are each in a few rows.
RARE_TEXTS_BACK = ModelBuilderConfig(min_value_count=1)

CASES = {
    # kind of link learned: "engine" (two engine columns), "apart" (a column drawn apart
    # given another column), "tied" (drawn apart given the column it depends on, without a
    # link: every pair of the table may come back), None (nothing may be learned); the model
    # factory's settings
    "stray row": (lambda rng: species_frame(rng), "engine", None),
    "missing determining cells": (lambda rng: species_frame(rng, missing=0.05), "engine", None),
    "cities and states": (city_frame, "apart", None),
    "county names recurring across states": (county_frame, "apart", RARE_TEXTS_BACK),
    "cities mostly seen once, repeated names mostly in one state": (
        airport_frame,
        "tied",
        RARE_TEXTS_BACK,
    ),
    "a whole-number code and its name": (code_frame, "apart", None),
    "a whole-number code of few values and its name": (
        lambda rng: code_frame(rng, codes=15, years=10),
        "apart",
        None,
    ),
    "independent columns": (independent_frame, None, None),
    "independent county names and states": (
        lambda rng: county_frame(rng, True),
        None,
        RARE_TEXTS_BACK,
    ),
    "each value crossed once with each other": (crossed_frame, None, None),
    "chance zero on few rows": (chance_frame, None, RARE_TEXTS_BACK),
}


@pytest.fixture(scope="module", params=list(CASES))
def learned(request):
    make, kind, settings = CASES[request.param]
    rng = np.random.default_rng(7)
    df, a, b = make(rng)
    tf.random.set_seed(7)
    np.random.seed(7)
    config = None if settings is None else small_config(model_builder_config=settings)
    synth = make_synthesizer(df, config)
    synth.learn(df, num_iterations=20, verbose=0)
    return synth, df, a, b, kind


def table_pairs(df, a, b, kind="apart"):
    both = df[a].notna() & df[b].notna()
    pairs = pd.Series(list(zip(df[a][both], df[b][both], strict=True)))
    counts = pairs.value_counts()
    if kind == "tied":
        return set(counts.index)
    # A pair of a single row beside a commoner one of its value is a stray row of a link.
    commonest = {}
    for (x, _), count in counts.items():
        commonest[x] = max(commonest.get(x, 0), count)
    return {(x, y) for (x, y), count in counts.items() if count > 1 or commonest[x] == 1}


def broken_share(out, df, a, b, kind="apart"):
    both = out[a].notna() & out[b].notna()
    pairs = table_pairs(df, a, b, kind)
    kept = [pair in pairs for pair in zip(out[a][both], out[b][both], strict=True)]
    return 1.0 - float(np.mean(kept)) if kept else 0.0


def test_learned_links(learned):
    synth, df, a, b, kind = learned
    engine = {(link.given[0], link.column) for link in synth._engine_links}
    apart = {(link.column, tuple(link.given)) for link in synth._shallow_links}
    if kind == "engine":
        assert engine == {(a, b)} and apart == set()
        # The stray row is no combination the learned counts name.
        stray = (df[a].iloc[0], df[b].iloc[0])
        (link,) = synth._engine_links
        counted = {
            (link.given_categories[0][g], link.categories[c])
            for g, c in zip(link.given_codes[0], link.codes, strict=True)
            if g >= 0 and c >= 0
        }
        assert pd.isna(stray[0]) or stray not in counted
        bound = [rule.associations for rule in synth._learned_associations]
        assert bound == ([[a, b]] if df[a].notna().all() else [])
    elif kind in ("apart", "tied"):
        assert apart == {(a, (b,))} and engine == set()
    else:
        assert engine == set() and apart == set() and synth._learned_associations == []


def exported_and_read(synth):
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    return TessaroSynthesizer.import_model(buffer)


def test_generated_rows_keep_the_links(learned):
    synth, df, a, b, kind = learned
    if kind is None:
        return
    for model in (synth, exported_and_read(synth)):
        out = model.synthesize(2000)
        assert broken_share(out, df, a, b, kind) <= 0.001
        for name in (a, b):
            assert abs(out[name].isna().mean() - df[name].isna().mean()) < 0.03


def test_conditionally_sampled_rows_keep_the_links(learned):
    synth, df, a, b, kind = learned
    if kind is None:
        return
    common = df[b].value_counts().index[:2]
    targets = {b: [(common[0], 0.5), (common[1], 0.5)]}
    out = ConditionalSampler(synth).synthesize(400, explicit_marginals=targets)
    assert len(out) > 0 and broken_share(out, df, a, b, kind) <= 0.001


def test_imputed_rows_keep_the_links_and_the_given_cells(learned):
    synth, df, a, b, kind = learned
    if kind is None:
        return
    holes = df.copy()
    holes.loc[holes.index[::3], a] = None
    holes.loc[holes.index[1::3], b] = None
    filled = DataImputer(synth).impute_nans(holes)
    assert not filled[[a, b]].isna().any().any()
    for name in (a, b):
        given = holes[name].notna()
        assert (filled.loc[given, name] == holes.loc[given, name]).all()
    assert broken_share(filled.iloc[: 2 * (len(df) // 3)], df, a, b, kind) <= 0.001


@pytest.mark.parametrize(
    "texts, dtype",
    [
        (pd.date_range("1992-04-01", periods=15).strftime("%Y-%m-%d"), object),
        (pd.date_range("1992-04-01", periods=15).strftime("%d/%m/%Y"), "string"),
    ],
)
def test_date_texts_drawn_apart_keep_their_form(texts, dtype):
    rng = np.random.default_rng(0)
    dates = pd.Series(rng.choice(list(texts), 63)).astype(dtype)
    dates[:4] = None
    df = pd.DataFrame({"day": dates, "x": rng.normal(size=63)})
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=5, verbose=0)
    assert "day" in dict(synth._df_model_shallow.items())
    holes = df.copy()
    holes.loc[holes.index[4:20], "day"] = None
    filled = DataImputer(synth).impute_nans(holes)
    for out in (synth.synthesize(200), exported_and_read(synth).synthesize(200), filled):
        assert out["day"].dtype == df["day"].dtype
        assert set(out["day"].dropna()) <= set(texts)
    assert synth.synthesize(400)["day"].isna().any()


def crafted(synth, change):
    variables = synth._get_variables()
    change(variables)
    variables["version"] = __version__
    stream = io.BytesIO()
    ModelBinary.from_model_dict(variables).serialize(stream)
    stream.seek(0)
    return stream


@pytest.fixture(scope="module")
def learned_cities():
    rng = np.random.default_rng(3)
    df, _, _ = city_frame(rng)
    df["ref"] = ["R%05d" % i for i in range(len(df))]
    df["note"] = ["seen near the %s road on day %d" % (c, i) for i, c in enumerate(df["city"])]
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=2, verbose=0)
    assert [link.column for link in synth._shallow_links] == ["city"]
    return synth


def renamed(entry, key, value):
    entry = dict(entry)
    entry[key] = value
    return entry


@pytest.mark.parametrize(
    "change",
    [
        # The drawn column is a key, free text, an engine column, or no column.
        lambda v: v.update(
            learned_shallow_links=[renamed(v["learned_shallow_links"][0], "column", "ref")]
        ),
        lambda v: v.update(
            learned_shallow_links=[renamed(v["learned_shallow_links"][0], "column", "note")]
        ),
        lambda v: v.update(
            learned_shallow_links=[renamed(v["learned_shallow_links"][0], "column", "state")]
        ),
        lambda v: v.update(
            learned_shallow_links=[renamed(v["learned_shallow_links"][0], "column", "gone")]
        ),
        # It is drawn given a key or a number.
        lambda v: v.update(
            learned_shallow_links=[renamed(v["learned_shallow_links"][0], "given", ["ref"])]
        ),
        lambda v: v.update(
            learned_shallow_links=[renamed(v["learned_shallow_links"][0], "given", ["x"])]
        ),
        # It names cities the column's model does not hold.
        lambda v: v.update(
            learned_shallow_links=[
                renamed(
                    v["learned_shallow_links"][0],
                    "categories",
                    ["Nowhere"] + v["learned_shallow_links"][0]["categories"][1:],
                )
            ]
        ),
        # One link twice.
        lambda v: v.update(learned_shallow_links=v["learned_shallow_links"] * 2),
        # A link of engine columns naming a column drawn apart.
        lambda v: v.update(
            learned_engine_links=[renamed(v["learned_shallow_links"][0], "given", ["x"])]
        ),
    ],
)
def test_a_model_file_with_links_its_models_cannot_keep_is_refused(learned_cities, change):
    with pytest.raises(BinaryDeserializeException):
        TessaroSynthesizer.import_model(crafted(learned_cities, change))


def test_a_model_file_with_its_own_links_is_read(learned_cities):
    back = TessaroSynthesizer.import_model(crafted(learned_cities, lambda v: None))
    assert [link.to_dict() for link in back._shallow_links] == [
        link.to_dict() for link in learned_cities._shallow_links
    ]


@pytest.fixture(scope="module")
def learned_codes():
    df, _, _ = code_frame(np.random.default_rng(3))
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=2, verbose=0)
    assert [(link.column, link.given) for link in synth._shallow_links] == [("state", ["fips"])]
    return synth


def as_number(v):
    """The code modelled as a number again, its link left as learned."""
    meta = v["df_model"]["children"]["fips"]["meta"]
    entry = {"class_name": "KernelDensityEstimate", "meta": meta, "kernel": None}
    v["df_model"]["children"]["fips"] = entry
    v["df_model_shallow"]["children"]["fips"] = entry


def given_codes(v, codes):
    link = v["learned_shallow_links"][0]
    v["learned_shallow_links"] = [renamed(link, "given_categories", [codes(link)])]


@pytest.mark.parametrize(
    "change",
    [
        as_number,
        # A code the column never holds (3 is none), and the codes as texts.
        lambda v: given_codes(v, lambda link: [3] + link["given_categories"][0][1:]),
        lambda v: given_codes(v, lambda link: [str(c) for c in link["given_categories"][0]]),
    ],
)
def test_a_model_file_with_a_code_link_its_models_cannot_keep_is_refused(learned_codes, change):
    with pytest.raises(BinaryDeserializeException):
        TessaroSynthesizer.import_model(crafted(learned_codes, change))
    back = TessaroSynthesizer.import_model(crafted(learned_codes, lambda v: None))
    out = back.synthesize(500)
    assert out["fips"].dtype == np.int64
