"""Functional links of the tabular synthesizer: the native check of a link against a plain
reference, the one-pass search of the engine's groups against the pair-by-pair search it
replaced, when a column generated apart from the engine is taken to be linked, and generated
rows that keep those links, through model files too."""

import io
import logging
import math
from collections import Counter

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.complex.conftest import make_synthesizer, small_config
from vantelo._native.stats import functional_conflicts
from vantelo._version import __version__
from vantelo.common.sollack import BinaryDeserializeException, ModelBinary
from vantelo.complex._tessaro import link_search
from vantelo.complex._tessaro.link_counts import ShallowLink, links_from_stored
from vantelo.complex._tessaro.link_search import _functional_groups
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.config import PrivacyConfig

# -- the native check of a link -------------------------------------------------------------------


def reference_conflicts(determining, determined, max_conflicts):
    """Categories of ``determining`` met with a second value of ``determined``, in the order
    that second value is met, stopping after ``max_conflicts`` + 1; rows with a negative code
    on either side skipped."""
    first, found = {}, []
    for a, b in zip(determining, determined, strict=True):
        if a < 0 or b < 0:
            continue
        if a not in first:
            first[a] = b
        elif first[a] != b and a not in found:
            found.append(a)
            if len(found) > max_conflicts:
                break
    return found


@pytest.mark.parametrize(
    "determining, determined, max_conflicts",
    [
        ([], [], 0),
        ([0, 0, 1, 1, 2], [5, 5, 7, 7, 5], 0),
        ([0, 1, 0, 1, 2, 2], [1, 2, 3, 4, 5, 6], 0),
        ([0, 1, 0, 1, 2, 2], [1, 2, 3, 4, 5, 6], 1),
        ([0, 1, 0, 1, 2, 2], [1, 2, 3, 4, 5, 6], 10),
        ([0, 0, 0, 0], [1, 2, 3, 4], 3),
        ([0, -1, 0, -2, 1], [1, 1, -1, 9, 3], 0),
        ([3, 3, 3], [-5, 2**40, 2**40], 0),
    ],
)
def test_functional_conflicts_cases(determining, determined, max_conflicts):
    a = np.asarray(determining, dtype=np.int64)
    b = np.asarray(determined, dtype=np.int64)
    got = functional_conflicts(a, b, 4, max_conflicts)
    assert got.dtype == np.int64
    assert got.tolist() == reference_conflicts(determining, determined, max_conflicts)


@settings(max_examples=200, deadline=None)
@given(
    st.lists(st.tuples(st.integers(-2, 5), st.integers(-2, 4)), max_size=60),
    st.integers(0, 4),
)
def test_functional_conflicts_match_the_reference(rows, max_conflicts):
    a = np.asarray([r[0] for r in rows], dtype=np.int64)
    b = np.asarray([r[1] for r in rows], dtype=np.int64)
    got = functional_conflicts(a, b, 6, max_conflicts)
    assert got.tolist() == reference_conflicts(a.tolist(), b.tolist(), max_conflicts)


@pytest.mark.parametrize(
    "args, error, text",
    [
        (([0, 1], [0], 2, 0), ValueError, "same size"),
        (([0, 2], [0, 0], 2, 0), ValueError, "not below num_categories"),
        (([0], [0], -1, 0), ValueError, "num_categories"),
        (([0], [0], 1, -1), ValueError, "max_conflicts"),
        (([[0]], [[0]], 1, 0), ValueError, "one-dimensional"),
        (([0.5], [0], 1, 0), TypeError, "integers"),
        (([0], [0], True, 0), TypeError, "num_categories"),
        ((None, [0], 1, 0), TypeError, "determining"),
    ],
)
def test_functional_conflicts_refuses_bad_arguments(args, error, text):
    a, b, size, most = args
    a = a if a is None else np.asarray(a)
    with pytest.raises(error, match=text):
        functional_conflicts(a, np.asarray(b), size, most)


# -- the search of the engine's groups ------------------------------------------------------------


def reference_groups(df_pre, names):
    """The pair-by-pair search, written plainly: a column determines another when each of
    its values comes with one value of the other and unrelated columns would show that with
    a chance of e^-20 at most (the product over its values of the chance that their rows
    all draw one value of the other); tables of under 1,000 rows allow no stray row."""

    def determines(codes_a, codes_b):
        seen = {}
        for x, y in zip(codes_a.tolist(), codes_b.tolist(), strict=True):
            if seen.setdefault(x, y) != y:
                return False
        rows_a = Counter(codes_a.tolist())
        rows_b = Counter(codes_b.tolist())
        total = sum(rows_b.values())
        log_chance = 0.0
        for k in rows_a.values():
            if k >= 2:
                log_chance += math.log(sum((c / total) ** k for c in rows_b.values()))
        return log_chance <= -20.0

    codes = {name: df_pre[name].to_numpy(dtype=np.int64) for name in names}
    parent = {name: name for name in names}

    def root(name):
        while parent[name] != name:
            name = parent[name]
        return name

    counts = {name: len(np.unique(codes[name])) for name in names}
    for i, a in enumerate(names):
        for b in names[i + 1 :]:
            if counts[a] < 2 or counts[b] < 2 or root(a) == root(b):
                continue
            linked = False
            for x, y in ((a, b), (b, a)):
                if determines(codes[x], codes[y]):
                    linked = True
            if linked:
                parent[root(b)] = root(a)
    groups = {}
    for name in names:
        groups.setdefault(root(name), []).append(name)
    return [group for group in groups.values() if len(group) > 1]


def random_codes(seed):
    """Columns of few categories, some functions of earlier ones (links), some far from 0 or
    spread wide (codes that are not 0 to k - 1), one constant now and then."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 400))
    columns = {}
    for i in range(int(rng.integers(1, 9))):
        kind = rng.integers(0, 5)
        if kind == 0 and columns:
            source = columns[list(columns)[int(rng.integers(0, len(columns)))]]
            _, classes = np.unique(source, return_inverse=True)
            values = rng.integers(0, int(rng.integers(1, 6)), int(classes.max()) + 1)[classes]
        elif kind == 1:
            values = rng.integers(0, int(rng.integers(1, 40)), n) * 10**12 - 7
        elif kind == 2:
            values = np.full(n, 3)
        else:
            values = rng.integers(-3, int(rng.integers(-2, 12)), n)
        columns["c%d" % i] = values.astype(np.int64)
    return pd.DataFrame(columns)


@pytest.mark.parametrize("seed", range(60))
def test_one_pass_search_finds_the_reference_groups(seed):
    df = random_codes(seed)
    assert len(df) < 1000
    names = list(df.columns)
    assert _functional_groups(df, names) == reference_groups(df, names)


# -- when a column generated apart is linked ------------------------------------------------------


def letters(i):
    """A code of letters for ``i`` (0 "aa", 1 "ab", ...)."""
    return chr(97 + i // 26 % 26) + chr(97 + i % 26)


def code_number(code):
    """The number a code of :func:`letters` after one leading letter stands for."""
    return (ord(code[-2]) - 97) * 26 + ord(code[-1]) - 97


# Words of the notes, each in many notes, so that the notes are free text.
_NOTE_WORDS = "on in by over field road hill river wood farm town lake".split()


def species_table(n=2000, num_species=60, seed=0, strays=0, size_missing=0.1):
    """Species that each fix one of 3 sizes (engine), a code and its label (80 of each, one
    label per code), a free text that fixes the size too, and a number; sizes missing at
    ``size_missing``, ``strays`` rows whose size is another. Species and codes are of letters
    (codes of letters and digits would be repeating entity ids, generated anew)."""
    rng = np.random.default_rng(seed)
    species = ["sp" + letters(i) for i in range(num_species)]
    size_of = {s: ("S", "M", "L")[i % 3] for i, s in enumerate(species)}
    drawn = rng.choice(species, n)
    codes = rng.integers(0, 80, n)
    size = np.asarray([size_of[s] for s in drawn], dtype=object)
    for row in range(strays):
        size[row] = "L" if size[row] != "L" else "S"
    size[rng.random(n) < size_missing] = None
    df = pd.DataFrame(
        {
            "species": drawn.astype(object),
            "size": size,
            "code": ["K" + letters(c) for c in codes],
            "label": ["label %d" % c for c in codes],
            "note": [
                "a %s seen %s the %s near %s" % (s, *words)
                for s, words in zip(drawn, rng.choice(_NOTE_WORDS, (n, 3)), strict=True)
            ],
            "x": rng.normal(size=n).round(3),
        }
    )
    return df, size_of


def found_links(df, config=None):
    synth = make_synthesizer(df, config=config)
    return {link.column: link.given for link in link_search.find_shallow_links(synth, df)}


def test_species_and_code_label_are_linked_not_the_free_text():
    df, _ = species_table()
    # The text of the note fixes the size too, but is generated anew: never linked.
    assert found_links(df) == {"species": ["size"], "label": ["code"]}


def link_of(df, column):
    synth = make_synthesizer(df)
    found = {link.column: link for link in link_search.find_shallow_links(synth, df)}
    return found.get(column)


def counted_pairs(link):
    """The (given value, drawn value) pairs that a link of one given column counts."""
    given = [link.given_categories[0][c] if c >= 0 else None for c in link.given_codes[0]]
    drawn = [link.categories[c] if c >= 0 else None for c in link.codes]
    return set(zip(given, drawn, strict=True))


@pytest.mark.parametrize(
    "change, linked, strays_counted",
    [
        # 300 species over 2,000 rows, under 10 rows a species: unrelated columns would show
        # such a link with a chance far below e^-20, so it is learned.
        (dict(num_species=300), True, False),
        # One stray row in 2,000 does not undo the link, and is not counted as a rule.
        (dict(strays=1, size_missing=0.0), True, False),
        # 5% of stray rows undo the link, but the species still depend clearly on the size:
        # they are drawn given it, by the table's counts, strays and all.
        (dict(strays=100), True, True),
        # Missing sizes are left out of the check.
        (dict(size_missing=0.4), True, False),
        # A table too small to tell: 27 species over 30 rows, the few species seen twice with
        # one size each (a zero of chance), are drawn by their histogram alone.
        (dict(n=30, num_species=27, size_missing=0.0), False, None),
    ],
)
def test_when_a_species_is_linked_to_its_size(change, linked, strays_counted):
    df, size_of = species_table(**change)
    link = link_of(df, "species")
    assert (link is not None) is linked
    if link is None:
        return
    assert link.given == ["size"]
    pairs = counted_pairs(link)
    stray = {(size, sp) for sp, size in zip(df["species"], df["size"], strict=True)}
    stray = {(size, sp) for size, sp in stray if size is not None and size != size_of[sp]}
    assert bool(stray & pairs) is strays_counted


def test_independent_columns_are_not_linked():
    df, _ = species_table()
    rng = np.random.default_rng(5)
    df["size"] = rng.choice(["S", "M", "L"], len(df)).astype(object)
    df["label"] = rng.permutation(df["label"].to_numpy())
    assert found_links(df) == {}


def test_no_link_with_a_nearly_constant_column():
    df, _ = species_table(size_missing=0.0)
    rng = np.random.default_rng(1)
    df["size"] = np.where(rng.random(len(df)) < 0.002, "L", "M").astype(object)
    assert "species" not in found_links(df)


@pytest.mark.parametrize(
    "num_labels, expected",
    [
        # Both have more categories than the square root of the rows: the label follows the
        # code, whose categories give it.
        (50, {"label": ["code"]}),
        # 40 labels are the engine's: the code is drawn given the generated label.
        (40, {"code": ["label"]}),
    ],
)
def test_a_label_that_codes_share(num_labels, expected):
    df, _ = species_table()
    df["label"] = ["label %d" % (code_number(code) % num_labels) for code in df["code"]]
    df = df.drop(columns=["species", "note"])
    assert found_links(df) == expected


def test_a_column_of_many_categories_that_an_engine_column_fixes_where_present():
    # The kind (engine) fixes the detail where it is given; elsewhere the detail takes any of
    # 100 values.
    rng = np.random.default_rng(0)
    n = 2000
    kind = rng.choice(["a", "b", "c"], n).astype(object)
    detail = np.asarray(["detail of %s" % k for k in kind], dtype=object)
    unknown = rng.random(n) < 0.7
    kind[unknown] = None
    detail[unknown] = ["other %d" % i for i in rng.integers(0, 100, int(unknown.sum()))]
    df = pd.DataFrame({"kind": kind, "detail": detail, "x": rng.normal(size=n)})
    assert found_links(df) == {"detail": ["kind"]}


def test_no_links_under_differential_privacy():
    df, _ = species_table()
    config = small_config(stennick=True, privacy_config=PrivacyConfig(epsilon=10.0, delta=1e-4))
    assert found_links(df, config) == {}


# -- generated rows keep the links ------------------------------------------------------------------


def agreement(out, size_of):
    both = out["species"].notna() & out["size"].notna()
    sizes = (out["species"][both].map(size_of) == out["size"][both]).mean()
    pair = out["code"].notna() & out["label"].notna()
    labels = ("label " + out["code"][pair].map(code_number).astype(str)) == out["label"][pair]
    return sizes, labels.mean()


@pytest.fixture(scope="module")
def learned_species():
    tf.random.set_seed(3)
    np.random.seed(3)
    df, size_of = species_table()
    df["species"] = df["species"].astype("string")
    df.loc[df.index[::25], "species"] = pd.NA
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=50, verbose=0)
    return synth, df, size_of


@pytest.mark.slow
def test_generated_rows_keep_the_links(learned_species):
    synth, df, size_of = learned_species
    out = synth.synthesize(3000)
    sizes, labels = agreement(out, size_of)
    assert sizes >= 0.99 and labels == 1.0
    # The drawn columns keep their form and their missing shares.
    assert out["species"].dtype == df["species"].dtype
    for name in ("species", "size"):
        assert abs(out[name].isna().mean() - df[name].isna().mean()) < 0.03
    complete = synth.synthesize(1000, produce_nans=False)
    assert not complete[["species", "size", "code", "label"]].isna().any().any()
    assert agreement(complete, size_of)[0] >= 0.99


@pytest.mark.slow
def test_links_survive_a_model_file(learned_species):
    synth, _, size_of = learned_species
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    back = TessaroSynthesizer.import_model(buffer)
    assert [link.to_dict() for link in back._shallow_links] == [
        link.to_dict() for link in synth._shallow_links
    ]
    sizes, labels = agreement(back.synthesize(2000), size_of)
    assert sizes >= 0.99 and labels == 1.0


@pytest.mark.slow
def test_model_file_without_links_still_loads(learned_species):
    synth, df, _ = learned_species
    variables = synth._get_variables()
    del variables["learned_shallow_links"]
    back = TessaroSynthesizer._from_dict(variables)
    assert back._shallow_links == []
    assert list(back.synthesize(20).columns) == list(df.columns)


@pytest.mark.slow
def test_log_names_the_columns_drawn_given_their_links(caplog):
    df, _ = species_table(n=600, num_species=40)
    df = df.drop(columns=["code", "label"])
    synth = make_synthesizer(df)
    with caplog.at_level(logging.INFO, logger="vantelo.complex.tessaro"):
        synth.learn(df, num_iterations=1, verbose=0)
    messages = [r.getMessage() for r in caplog.records]
    linked = [m for m in messages if "drawn given the columns they are linked with" in m]
    # The species seen fewer than five times are left out of the column's categories.
    kept = int((df["species"].value_counts() >= 5).sum())
    assert len(linked) == 1 and "'species' (%d categories" % kept in linked[0]
    assert "given 'size')" in linked[0]
    independent = [m for m in messages if "independently" in m]
    assert all("'species'" not in m for m in independent)


def stored_link(**change):
    d = {
        "column": "species",
        "given": ["size"],
        "given_categories": [["S", "M"]],
        "categories": ["a", "b", "c"],
        "given_codes": [[0, 1, 1, -1]],
        "codes": [0, 1, 2, -1],
        "counts": [3, 1, 2, 5],
    }
    d.update(change)
    return d


@pytest.mark.parametrize(
    "change, error",
    [
        (dict(codes=[0, 1, 3, -1]), ValueError),
        (dict(given_codes=[[0, 1, 1, -2]]), ValueError),
        (dict(counts=[3, 1, 0, 5]), ValueError),
        (dict(counts=[3, 1, 2]), ValueError),
        (dict(given=[]), ValueError),
        (dict(given_codes=[[0, 1, 1, -1]], given=["size", "other"]), ValueError),
        (dict(codes=[0, 1, True, -1]), TypeError),
        (dict(categories=("a", "b", "c")), TypeError),
    ],
)
def test_a_malformed_stored_link_is_refused(change, error):
    with pytest.raises(error):
        ShallowLink.from_dict(stored_link(**change))


def _sharing_codes():
    codes = [0, 1, 2, -1]
    return [stored_link(codes=codes), stored_link(column="genus", codes=codes)]


def _codes_also_given():
    link = stored_link()
    link["given_codes"] = [link["codes"]]
    return [link]


def _given_categories_shared():
    categories = ["S", "M"]
    return [
        stored_link(given_categories=[categories]),
        stored_link(column="genus", given_categories=[categories]),
    ]


@pytest.mark.parametrize(
    "stored",
    [_sharing_codes, _codes_also_given, _given_categories_shared],
    ids=lambda f: f.__name__,
)
def test_stored_links_that_share_a_list_are_refused(stored):
    # A file of a few bytes can hand a long list to every link: each link rebuilt its own copy.
    with pytest.raises(ValueError, match="share a list"):
        links_from_stored(stored(), "learned_shallow_links")


def test_stored_links_of_equal_lists_are_read():
    links = links_from_stored([stored_link(), stored_link(column="genus")], "learned_shallow_links")
    assert [link.to_dict() for link in links] == [stored_link(), stored_link(column="genus")]


def test_a_stored_link_draws_by_its_counts():
    link = ShallowLink.from_dict(stored_link())
    assert ShallowLink.from_dict(link.to_dict()).to_dict() == stored_link()
    np.random.seed(0)
    given = np.asarray([1] * 3000 + [-1] * 1000 + [0] * 10 + [-2] * 5, dtype=np.int64)
    rows, codes = link.draw([given], produce_nans=True)
    drawn = dict(zip(rows.tolist(), codes.tolist(), strict=True))
    # "M" gives "b" or "c" by their counts 1 : 2, a missing size a missing value, "S" an "a";
    # a value the counts do not know keeps its row undrawn.
    share_c = np.mean([drawn[r] == 2 for r in range(3000)])
    assert abs(share_c - 2 / 3) < 0.04 and {drawn[r] for r in range(3000)} == {1, 2}
    assert {drawn[r] for r in range(3000, 4000)} == {-1}
    assert {drawn[r] for r in range(4000, 4010)} == {0}
    assert len(rows) == 4010
    rows, codes = link.draw([given], produce_nans=False)
    assert -1 not in codes.tolist() and len(rows) == 3010


def test_a_model_file_with_a_malformed_link_is_refused(trained):
    synth, _ = trained
    variables = synth._get_variables()
    variables["learned_shallow_links"] = [stored_link(counts=[0, 0, 0, 0])]
    variables["version"] = __version__
    stream = io.BytesIO()
    ModelBinary.from_model_dict(variables).serialize(stream)
    stream.seek(0)
    with pytest.raises(BinaryDeserializeException):
        TessaroSynthesizer.import_model(stream)


def test_a_stored_link_draws_any_member_and_finds_the_rows_that_break_it():
    link = ShallowLink.from_dict(stored_link())
    np.random.seed(1)
    # Given the drawn column ("a", "b", "c", missing, unknown), the size: "a" only with "S",
    # "b" and "c" only with "M"; a missing or unknown value draws nothing.
    drawn_codes = np.asarray([0] * 50 + [1] * 50 + [2] * 50 + [-1] * 5 + [-2] * 5)
    rows, codes = link.draw_member(0, {1: drawn_codes}, produce_nans=False)
    drawn = dict(zip(rows.tolist(), codes.tolist(), strict=True))
    assert {drawn[r] for r in range(50)} == {0} and {drawn[r] for r in range(50, 150)} == {1}
    assert all(r not in drawn for r in range(155, 160))
    sizes = np.asarray([0, 0, 1, 1, -1, 1, -2])
    values = np.asarray([0, 1, 2, 0, 0, -1, 0])
    assert link.breaks([sizes, values]).tolist() == [False, True, False, True, False, False, True]


def test_a_column_drawn_apart_is_drawn_given_its_links_and_its_strongest_tie():
    # A car model fixes its maker; its class too but in 5% of rows, and a colour is unrelated.
    rng = np.random.default_rng(2)
    n = 2000
    models = ["model %02d" % i for i in range(60)]
    drawn = rng.choice(models, n)
    kind = np.asarray([("small", "large", "van", "sport")[i % 4] for i in range(60)])
    classes = kind[[int(m[-2:]) for m in drawn]]
    noisy = rng.random(n) < 0.05
    classes[noisy] = rng.choice(kind[:4], int(noisy.sum()))
    df = pd.DataFrame(
        {
            "model": drawn.astype(object),
            "maker": ["maker %d" % (int(m[-2:]) % 12) for m in drawn],
            "class": classes.astype(object),
            "colour": rng.choice(["red", "blue", "grey"], n).astype(object),
        }
    )
    assert found_links(df) == {"model": ["maker", "class"]}


def coded(values):
    codes, distinct = pd.factorize(pd.Series(values, dtype=object))
    return link_search.Coded(codes, len(distinct), list(distinct))


def repeated_names(rng, once=500, local=40, spread=80, states=20):
    """(name, state) rows: names seen once, names of 2-3 rows in one state, names of 2-3 rows
    in states drawn at random."""
    rows = []
    for i in range(once + local + spread):
        if i < once:
            rows.append(("n%d" % i, int(rng.integers(0, states))))
        elif i < once + local:
            rows += [("n%d" % i, int(rng.integers(0, states)))] * int(rng.integers(2, 4))
        else:
            rows += [("n%d" % i, int(s)) for s in rng.integers(0, states, rng.integers(2, 4))]
    return [r[0] for r in rows], [r[1] for r in rows]


def shuffled(names, states, rng):
    return names, list(rng.permutation(states))


@pytest.mark.parametrize(
    "make, tied",
    [
        # No link, a tie below the strong one, but far beyond chance.
        (lambda rng: repeated_names(rng), True),
        # The same names with their states shuffled.
        (lambda rng: shuffled(*repeated_names(rng), rng), False),
        # A few repeated names, all agreeing: no more than chance would give now and then.
        (lambda rng: repeated_names(rng, once=60, local=8, spread=0, states=3), False),
        # Each name in every state once: nothing the table never shows.
        (lambda rng: (["n%d" % (i // 4) for i in range(400)], [i % 4 for i in range(400)]), False),
    ],
)
def test_a_column_drawn_apart_is_tied_where_repeated_values_agree_beyond_chance(make, tied):
    names, states = make(np.random.default_rng(4))
    agreement = link_search._Agreement(coded(names), coded(states))
    assert agreement.tie() < link_search._MIN_TIE
    engine = {"state": coded(states)}
    assert link_search._strongest_tie(coded(names), engine) == ("state" if tied else None)


def test_links_stay_where_a_weak_tie_beside_them_would_make_too_many_combinations():
    # Each of 200 aircraft types has its mass and engines; a type is in its home state in 30%
    # of its 20 rows, else anywhere: a tie beyond chance, but of too many (type, state) pairs.
    rng = np.random.default_rng(6)
    types = np.repeat(np.arange(200), 20)
    home = rng.integers(0, 50, 200)
    state = np.where(rng.random(len(types)) < 0.3, home[types], rng.integers(0, 50, len(types)))
    df = pd.DataFrame(
        {
            "atype": ["type %03d" % t for t in types],
            "mass": ["mass %d" % (t % 5) for t in types],
            "engines": ["%d engines" % (t % 3 + 1) for t in types],
            "state": ["state %02d" % s for s in state],
        }
    )
    agreement = link_search._Agreement(coded(df["atype"]), coded(df["state"]))
    assert agreement.tie() < link_search._MIN_TIE
    assert agreement.log_chance_of_agreement() <= link_search._MAX_LOG_CHANCE
    assert found_links(df) == {"atype": ["mass", "engines"]}


def test_a_given_column_is_drawn_by_the_drawn_column_where_the_others_miss_the_combination():
    # A state's name drawn given its code and the year; a cell missing the code beside a
    # given name and year that the table shows together only without a code.
    link = ShallowLink.from_dict(
        {
            "column": "state",
            "given": ["fips", "year"],
            "given_categories": [[1, 2], [2001, 2002]],
            "categories": ["Avren", "Belmor"],
            # (1, 2001, Avren), (2, 2001, Belmor), (2, 2002, Belmor), (-, 2002, Avren)
            "given_codes": [[0, 1, 1, -1], [0, 0, 1, 1]],
            "codes": [0, 1, 1, 0],
            "counts": [1, 1, 1, 1],
        }
    )
    np.random.seed(0)
    names = np.asarray([1, 0] * 20)
    rows, codes = link.draw_member(0, {1: np.ones(40, dtype=np.int64), 2: names}, False)
    # Avren in 2002 takes Avren's code, not the code the year 2002 shows elsewhere.
    assert sorted(rows.tolist()) == list(range(40))
    assert (codes == names[rows]).all()
