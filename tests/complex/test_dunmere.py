"""Foreign keys and the multi-table synthesizer: links, dependency rounds, clustering, key
resolution, learning and generation."""

import logging
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vantelo.complex import dunmere
from vantelo.complex.dunmere import (
    CIRCULAR_DEPENDENCY_MESSAGE,
    ForeignKey,
    MultiTableSynthesizer,
    codes_to_keys,
)
from vantelo.config import TessaroConfig
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.continuous import Integer
from vantelo.model.models import Histogram
from vantelo.model.models.identifier import IdentifierModel

from .conftest import small_config


class FakeSynthesizer:
    """Stands in for the tabular synthesizer: records its calls, encodes a row by its column
    "z" and generates the frame set on ``output``."""

    def __init__(self, df_meta, type_overrides=None, config=None):
        self.df_meta = df_meta
        self.type_overrides = type_overrides
        self.given_config = config
        self.config = SimpleNamespace(latent_size=1)
        self.learned = []
        self.output = None

    def learn(self, df_train, num_iterations=None):
        self.learned.append((df_train.copy(), num_iterations))

    def _encode(self, df):
        z = df["z"].to_numpy(dtype=float) if "z" in df else np.zeros(len(df))
        return pd.DataFrame({"m_0": z, "s_0": np.ones(len(df))})

    def synthesize(self, num_rows, produce_nans=True):
        self.produce_nans = produce_nans
        return self.output.head(num_rows).copy()


@pytest.fixture
def fake(monkeypatch):
    monkeypatch.setattr(dunmere, "TessaroSynthesizer", FakeSynthesizer)


def meta_of(df):
    return MetaExtractor.extract(df)


def key_meta(name, n):
    return meta_of(pd.DataFrame({name: np.arange(n)}))[name]


# -- ForeignKey -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "num_keys, kwargs, expected",
    [(12, {}, 12), (12, {"codes": 5}, 5), (12, {"codes": 12}, 12), (80, {"codes": 60}, 60)],
)
def test_codes_are_bounded_by_the_parent_keys(num_keys, kwargs, expected):
    link = ForeignKey(key_meta("id", num_keys), key_meta("customer_id", 3), **kwargs)
    assert link.codes == expected
    assert link.catmap == {}


@pytest.mark.parametrize("codes", [5.0, True, np.int64(5), None, "5"])
def test_codes_must_be_exactly_an_int(codes):
    with pytest.raises(TypeError, match="Argument 'codes' has incorrect type"):
        ForeignKey(key_meta("id", 3), key_meta("customer_id", 3), codes=codes)


def test_text_form_and_key_names():
    pk, fk = key_meta("id", 12), key_meta("customer_id", 3)
    link = ForeignKey(pk, fk)
    assert repr(link) == "ForeignKey(id<->customer_id)"
    assert (link.primary_key, link.foreign_key) == ("id", "customer_id")
    assert link.primary_meta is pk and link.foreign_meta is fk


def two_groups(n=20):
    """Latent means of two well-apart groups: rows 0..n-1 near 0, rows n..2n-1 near 100."""
    rng = np.random.default_rng(1)
    return np.concatenate([rng.normal(0, 1, n), rng.normal(100, 1, n)])[:, None]


@pytest.fixture
def clustered():
    link = ForeignKey(key_meta("id", 40), key_meta("customer_id", 3), codes=2)
    link.cluster(two_groups(), list(range(40)))
    return link


def test_cluster_maps_every_label_to_a_codebook_row(clustered):
    assert set(clustered.map) == set(range(40))
    assert clustered._book.shape == (2, 1)
    low, high = clustered.map[0], clustered.map[39]
    assert low != high
    assert all(clustered.map[i] == low for i in range(20))
    assert all(clustered.map[i] == high for i in range(20, 40))


def test_a_repeated_label_keeps_the_code_of_its_last_row():
    link = ForeignKey(key_meta("id", 40), key_meta("customer_id", 3), codes=2)
    labels = list(range(40))
    labels[39] = 0  # key 0 again, in the far group
    link.cluster(two_groups(), labels)
    assert link.map[0] == link.map[38] != link.map[1]


def test_catmap_lists_labels_in_row_order_and_skips_empty_codes(clustered):
    low, high = clustered.map[0], clustered.map[39]
    clustered.learn_catmap(np.array([[101.0], [1.0], [99.0], [-1.0]]), ["a", "b", "c", "d"])
    assert clustered.catmap == {high: ["a", "c"], low: ["b", "d"]}
    clustered.learn_catmap(np.array([[100.0], [98.0]]), ["x", "y"])
    assert clustered.catmap == {high: ["x", "y"]}


def test_catmap_before_cluster_fails():
    link = ForeignKey(key_meta("id", 4), key_meta("customer_id", 3))
    with pytest.raises(AttributeError):
        link.learn_catmap(np.zeros((2, 1)), [1, 2])


@pytest.mark.parametrize(
    "generated, expected_group",
    [
        # a lone parent, nearer the group at 0: its own spread is zero, which left it unscaled
        ([[40.0]], "low"),
        # the same parent among others keeps its code
        ([[40.0], [0.0], [100.0]], "low"),
        ([[60.0]], "high"),
    ],
)
def test_generated_parents_are_scaled_by_the_training_spread(clustered, generated, expected_group):
    code = clustered.map[0] if expected_group == "low" else clustered.map[39]
    clustered.learn_catmap(np.array(generated), list(range(len(generated))))
    assert 0 in clustered.catmap[code]


# -- key resolution ---------------------------------------------------------------------------


def test_codes_become_keys_of_their_cluster_and_unknown_codes_none():
    catmap = {0: [1, "a"], 2: [7]}
    codes = pd.Series([0.0, 2.0, 1.0, np.nan, 0.0, 5.0, 2.5, -1.0] * 50)
    keys, mask = codes_to_keys(codes, catmap)
    expected_mask = np.array([True, True, False, False, True, False, False, False] * 50)
    np.testing.assert_array_equal(mask, expected_mask)
    assert all(k is None for k in keys[~mask])
    zeros = [k for k, c in zip(keys, codes, strict=True) if c == 0.0]
    # the keys themselves come back, not converted to one type
    assert {type(k) for k in zeros} == {int, str}
    assert set(zeros) == {1, "a"}
    assert all(k == 7 for k, c in zip(keys, codes, strict=True) if c == 2.0)


def test_key_draw_follows_numpy_global_state_and_is_uniform():
    catmap = {0: ["p", "q", "q"], 1: ["r"]}
    codes = pd.Series(np.zeros(30_000, dtype=np.int64))
    np.random.seed(3)
    first, _ = codes_to_keys(codes, catmap)
    np.random.seed(3)
    second, _ = codes_to_keys(codes, catmap)
    np.testing.assert_array_equal(first, second)
    # a key listed twice is twice as likely
    share_q = np.mean(first == "q")
    assert 0.63 < share_q < 0.70


@pytest.mark.parametrize(
    "codes", [pd.Series([0, 1, pd.NA], dtype="Int64"), pd.Series([], dtype=float)]
)
def test_nullable_and_empty_codes(codes):
    keys, mask = codes_to_keys(codes, {0: ["k"]})
    assert list(mask) == [c is not pd.NA and c == 0 for c in codes]


def test_no_generated_parent_gives_no_keys():
    keys, mask = codes_to_keys(pd.Series([0, 1]), {})
    assert not mask.any()


# -- construction and dependency rounds -------------------------------------------------------


def schema(names, links):
    """Metas of tables ``names`` (each with an "id" key and a "z" column) and ``ForeignKey``s
    for ``links`` of (child, parent): the child gets a "<parent>_id" column."""
    frames = {}
    for name in names:
        frames[name] = pd.DataFrame({"id": np.arange(6), "z": np.arange(6.0)})
    for child, parent in links:
        frames[child][parent.lower() + "_id"] = np.arange(6) % 3
    metas = {name: meta_of(df) for name, df in frames.items()}
    keys = [
        ForeignKey(metas[parent]["id"], metas[child][parent.lower() + "_id"])
        for child, parent in links
    ]
    return metas, keys, frames


def test_example_rounds_and_order(fake):
    metas, keys, _ = schema("CABD", [("C", "A"), ("C", "B"), ("D", "C")])
    synth = MultiTableSynthesizer(metas, keys)
    assert synth.dependencies == {"C": ["A", "B"], "D": ["C"]}
    assert synth.rounds == [["A", "B"], ["C"], ["D"]]
    assert synth.order == ["A", "B", "C", "D"]
    assert list(synth.df_metas) == list(synth._synthesizers) == list("CABD")
    assert synth.foreign_keys is keys
    assert synth.df_metas["C"].foreign_keys == keys[:2]
    assert synth.df_metas["C"].primary_keys == [keys[2]]
    assert synth.df_metas["A"].primary_keys == [keys[0]]


@pytest.mark.parametrize("names", ["ABC", "CBA", "BCA"])
def test_chain_rounds_whatever_the_order(fake, names):
    metas, keys, _ = schema(names, [("C", "B"), ("B", "A")])
    synth = MultiTableSynthesizer(metas, keys)
    assert synth.rounds == [["A"], ["B"], ["C"]]


def test_no_links_and_no_tables(fake):
    metas, _, _ = schema("BA", [])
    synth = MultiTableSynthesizer(metas, [])
    assert synth.rounds == [["B", "A"]] and synth.dependencies == {}
    empty = MultiTableSynthesizer({}, [])
    assert empty.rounds == [[]] and empty.order == [] and empty._synthesizers == {}


@pytest.mark.parametrize("links", [[("A", "A")], [("A", "B"), ("B", "A")]])
def test_circular_links_are_refused(fake, links):
    metas, keys, _ = schema("AB", links)
    with pytest.raises(ValueError, match="^" + CIRCULAR_DEPENDENCY_MESSAGE + "$"):
        MultiTableSynthesizer(metas, keys)


def test_two_links_between_the_same_tables(fake):
    frames = {
        "A": pd.DataFrame({"id": np.arange(6)}),
        "B": pd.DataFrame({"x_id": np.arange(6) % 2, "y_id": np.arange(6) % 3}),
    }
    metas = {name: meta_of(df) for name, df in frames.items()}
    keys = [ForeignKey(metas["A"]["id"], metas["B"][c]) for c in ("x_id", "y_id")]
    synth = MultiTableSynthesizer(metas, keys)
    assert synth.dependencies == {"B": ["A"]}
    assert synth.df_metas["A"].primary_keys == keys
    assert all(
        getattr(synth.df_metas["B"][c], "learn_as_categories", False) for c in ("x_id", "y_id")
    )


def test_cluster_code_meta_replaces_the_foreign_key_in_the_copy_only(fake):
    metas, keys, _ = schema("AB", [("B", "A")])
    original = metas["B"]["a_id"]
    synth = MultiTableSynthesizer(metas, keys)
    code_meta = synth.df_metas["B"]["a_id"]
    assert type(code_meta) is Integer and code_meta.name == "a_id"
    # the categories are kept as given: an int64 array
    assert code_meta._categories.dtype == np.int64
    np.testing.assert_array_equal(code_meta.categories, np.arange(keys[0].codes))
    assert code_meta.unit_meta.name == "diff_a_id"
    np.testing.assert_array_equal(code_meta.unit_meta.categories, [0, 1])
    assert code_meta.unit_meta._categories.dtype == np.int64
    assert code_meta.nan_freq == 0.0 and type(code_meta.nan_freq) is float
    assert metas["B"]["a_id"] is original
    assert not hasattr(metas["B"], "foreign_keys")
    # the caller's column metas carry the table's name
    assert original.df_name == "B" and metas["A"]["id"].df_name == "A"
    assert synth._synthesizers["B"].df_meta is synth.df_metas["B"]


def test_overrides_go_to_the_tables_that_have_their_column_and_config_is_shared(fake):
    metas, keys, _ = schema("AB", [("B", "A")])
    z = SimpleNamespace(name="z")
    fk = SimpleNamespace(name="a_id")
    nowhere = SimpleNamespace(name="nowhere")
    synth = MultiTableSynthesizer(metas, keys, type_overrides=[nowhere, z, fk])
    # the parent's key is generated as new identifiers, after the given overrides
    first, key_model = synth._synthesizers["A"].type_overrides
    assert first is z
    assert type(key_model) is IdentifierModel and key_model.name == keys[0].primary_key
    assert synth._synthesizers["B"].type_overrides == [z, fk]
    configs = {id(s.given_config) for s in synth._synthesizers.values()}
    assert len(configs) == 1
    assert type(synth._synthesizers["A"].given_config) is TessaroConfig
    given = TessaroConfig()
    synth = MultiTableSynthesizer(metas, keys, config=given)
    assert all(s.given_config is given for s in synth._synthesizers.values())


@pytest.mark.parametrize(
    "args, name",
    [
        (({"A": None}.items(), []), "df_metas"),
        (({}, ()), "foreign_keys"),
        (({}, [], ()), "type_overrides"),
    ],
)
def test_argument_types(fake, args, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        MultiTableSynthesizer(*args)


def test_factory_and_split_learn_the_codes_as_categories():
    """On a 1,000-row child, 50 codes: more than the density threshold of 10 categories and
    than the square root of the rows, still a histogram learned by the engine."""
    rng = np.random.default_rng(0)
    parents = pd.DataFrame({"id": np.arange(200), "z": rng.normal(size=200)})
    child = pd.DataFrame({"p_id": rng.integers(0, 200, 1000), "amount": rng.normal(size=1000)})
    metas = {"P": meta_of(parents), "C": meta_of(child)}
    link = ForeignKey(metas["P"]["id"], metas["C"]["p_id"])
    synth = MultiTableSynthesizer(metas, [link], config=small_config())
    inner = synth._synthesizers["C"]
    assert isinstance(inner._df_model["p_id"], Histogram)
    assert "p_id" in inner._df_model_deep and "p_id" not in inner._df_model_shallow
    value = next(v for v in inner._engine.df_value.values() if v.name == "p_id")
    assert value.learn_missing


# -- learning and generation (test doubles) ---------------------------------------------------


def three_levels():
    """A -> B -> C: A's keys 0..39 in two groups of "z"; B points at A, C at B."""
    a = pd.DataFrame({"id": np.arange(40), "z": two_groups()[:, 0]})
    b = pd.DataFrame({"id": np.arange(100, 140), "a_id": np.arange(40), "z": two_groups()[:, 0]})
    b.loc[0, "a_id"] = 999  # no such parent
    c = pd.DataFrame({"b_id": np.arange(100, 140), "z": np.zeros(40)})
    frames = {"A": a, "B": b, "C": c}
    metas = {name: meta_of(df) for name, df in frames.items()}
    links = [
        ForeignKey(metas["A"]["id"], metas["B"]["a_id"], codes=2),
        ForeignKey(metas["B"]["id"], metas["C"]["b_id"], codes=2),
    ]
    return metas, links, frames


def test_learning_replaces_keys_by_codes_on_copies(fake):
    metas, links, frames = three_levels()
    synth = MultiTableSynthesizer(metas, links)
    given = dict(frames)
    before = {name: df.copy() for name, df in frames.items()}
    synth.learn(given, num_iterations=100)
    assert given == frames  # same entries
    for name, df in frames.items():
        pd.testing.assert_frame_equal(df, before[name])
    learned_a, iterations = synth._synthesizers["A"].learned[0]
    assert iterations == 100
    pd.testing.assert_frame_equal(learned_a, frames["A"])
    learned_b = synth._synthesizers["B"].learned[0][0]
    assert np.isnan(learned_b["a_id"].iloc[0])  # key without a parent row
    expected = [links[0].map[k] for k in frames["B"]["a_id"].iloc[1:]]
    assert learned_b["a_id"].iloc[1:].tolist() == expected
    assert set(links[1].map) == set(frames["B"]["id"])


def test_default_iterations_and_missing_table(fake):
    metas, links, frames = three_levels()
    synth = MultiTableSynthesizer(metas, links)
    with pytest.raises(KeyError, match="C"):
        synth.learn({"A": frames["A"], "B": frames["B"], "extra": None})
    assert synth._synthesizers["A"].learned[0][1] is None
    assert hasattr(links[1], "map")


@pytest.mark.parametrize(
    "dfs, num_iterations, name", [([], None, "dfs"), ({}, 1.0, "num_iterations")]
)
def test_learn_argument_types(fake, dfs, num_iterations, name):
    metas, links, _ = three_levels()
    synth = MultiTableSynthesizer(metas, links)
    with pytest.raises(TypeError, match="Argument '%s'" % name):
        synth.learn(dfs, num_iterations=num_iterations)


def test_every_key_resolves_to_a_returned_parent_row(fake, caplog):
    """A middle-table row dropped for want of a parent is never a grandchild's parent."""
    metas, links, frames = three_levels()
    synth = MultiTableSynthesizer(metas, links)
    synth.learn(frames)
    a_low = links[0].map[1]
    b_code = links[1].map[100]  # B rows of "z" near 0
    synth._synthesizers["A"].output = pd.DataFrame({"id": [7, 8], "z": [0.5, 0.2]})
    # row 0 of B gets a code no generated A row carries: it is dropped, and its key 55 with it
    synth._synthesizers["B"].output = pd.DataFrame(
        {"id": [55, 56, 57], "a_id": [1 - a_low, a_low, a_low], "z": [0.0, 0.1, -0.1]}
    )
    synth._synthesizers["C"].output = pd.DataFrame({"b_id": [b_code] * 300, "z": np.zeros(300)})
    with caplog.at_level(logging.WARNING, logger="vantelo.complex.dunmere"):
        out = synth.synthesize({"C": 300, "B": 3, "A": 2, "unused": 1}, produce_nans=False)
    assert list(out) == ["A", "B", "C"]
    assert out["B"]["id"].tolist() == [56, 57]
    assert out["B"]["a_id"].isin([7, 8]).all()
    assert out["B"].index.tolist() == [0, 1]
    assert len(out["C"]) == 300 and set(out["C"]["b_id"]) == {56, 57}
    assert "'B': 2 of 3 generated rows kept" in caplog.text
    assert synth._synthesizers["C"].produce_nans is False
    # a parent that is nobody's child comes back exactly as generated
    pd.testing.assert_frame_equal(out["A"], synth._synthesizers["A"].output)


def test_synthesize_argument_type_and_missing_count(fake):
    metas, links, frames = three_levels()
    synth = MultiTableSynthesizer(metas, links)
    with pytest.raises(TypeError, match="Argument 'num_rows'"):
        synth.synthesize(None)
    synth.learn(frames)
    synth._synthesizers["A"].output = frames["A"]
    with pytest.raises(KeyError, match="B"):
        synth.synthesize({"A": 5})


# -- end to end -------------------------------------------------------------------------------


@pytest.mark.slow
def test_learns_and_synthesizes_linked_tables():
    rng = np.random.default_rng(5)
    n_c, n_o = 120, 360
    customers = pd.DataFrame(
        {"customer_id": np.arange(n_c), "income": rng.normal(50.0, 10.0, n_c).round(2)}
    )
    owner = rng.integers(0, n_c, n_o)
    orders = pd.DataFrame(
        {
            "order_id": np.arange(n_o),
            "customer_id": owner,
            "amount": (customers["income"].to_numpy()[owner] + rng.normal(0, 5, n_o)).round(2),
        }
    )
    frames = {"customers": customers, "orders": orders}
    before = {name: df.copy() for name, df in frames.items()}
    metas = {name: meta_of(df) for name, df in frames.items()}
    meta_columns = {name: dict(meta.items()) for name, meta in metas.items()}
    link = ForeignKey(metas["customers"]["customer_id"], metas["orders"]["customer_id"], codes=8)
    synth = MultiTableSynthesizer(metas, [link], config=small_config())
    synth.learn(frames, num_iterations=20)
    out = synth.synthesize({"customers": 100, "orders": 300})
    assert len(out["customers"]) == 100
    assert 0 < len(out["orders"]) <= 300
    assert out["orders"]["customer_id"].isin(out["customers"]["customer_id"]).all()
    for name, df in frames.items():
        pd.testing.assert_frame_equal(df, before[name])
        assert dict(metas[name].items()) == meta_columns[name]
