"""Linked-table synthesizers on schemas whose parents give the engine little or nothing to learn:
lookup tables of many-category columns, one-column and one-row parents, two parents of one
child. Every schema learns and generates, keys resolve, columns keep their dtypes."""

import numpy as np
import pandas as pd
import pytest

from vantelo.complex.bellmoss import TwoTableSynthesizer
from vantelo.complex.dunmere import ForeignKey, MultiTableSynthesizer
from vantelo.complex.garnock import TwoTableDeepSynthesizer
from vantelo.metadata.factory import MetaExtractor

from .conftest import small_config

NUM_CHILDREN = 300
ITERATIONS = 10


def lookup_parent(rng):
    # 16 rows, both columns with more categories than the square root of the rows
    return pd.DataFrame(
        {"carrier": ["C%02d" % i for i in range(16)], "name": ["Air %d" % i for i in range(16)]}
    )


def ordinary_parent(rng):
    return pd.DataFrame(
        {"pid": np.arange(40, dtype=np.int64), "seats": rng.integers(50, 300, 40).astype(np.int64)}
    )


def one_column_parent(rng):
    return pd.DataFrame({"pid": np.arange(30, dtype=np.int64)})


def one_row_parent(rng):
    return pd.DataFrame({"pid": np.array([7], dtype=np.int64), "size": [3.5]})


def children_of(rng, parent, key):
    return pd.DataFrame(
        {
            key: rng.choice(parent[key].to_numpy(), NUM_CHILDREN),
            "distance": rng.random(NUM_CHILDREN) * 1000.0,
            "delay": rng.integers(0, 60, NUM_CHILDREN).astype(np.int64),
        }
    )


def two_table_schema(make_parent, key):
    def build(rng):
        parent = make_parent(rng)
        return {"parent": parent, "child": children_of(rng, parent, key)}, [
            ("parent", key, "child", key)
        ]

    return build


def three_table_schema(rng):
    airlines = lookup_parent(rng)
    aircraft = pd.DataFrame(
        {"tail": np.arange(40, dtype=np.int64), "seats": rng.integers(50, 300, 40)}
    )
    flights = children_of(rng, airlines, "carrier")
    flights["tail"] = rng.choice(aircraft["tail"].to_numpy(), NUM_CHILDREN)
    tables = {"airlines": airlines, "aircraft": aircraft, "flights": flights}
    links = [("airlines", "carrier", "flights", "carrier"), ("aircraft", "tail", "flights", "tail")]
    return tables, links


SCHEMAS = {
    "ordinary parent": two_table_schema(ordinary_parent, "pid"),
    "lookup parent of many-category columns": two_table_schema(lookup_parent, "carrier"),
    "parent of one column": two_table_schema(one_column_parent, "pid"),
    "parent of one row": two_table_schema(one_row_parent, "pid"),
    "lookup -> child <- parent": three_table_schema,
}
TWO_TABLE_SCHEMAS = [name for name in SCHEMAS if "->" not in name]


def assert_keys_resolve(child, key, parent, primary_key):
    parent_keys = parent[primary_key]
    assert parent_keys.is_unique
    assert child[key].notna().all()
    assert child[key].isin(parent_keys).all()


def assert_dtypes(generated, table):
    assert dict(generated.dtypes) == dict(table.dtypes)


@pytest.mark.parametrize("schema", list(SCHEMAS), ids=list(SCHEMAS))
def test_multi_table_learns_and_generates(schema):
    np.random.seed(0)
    tables, links = SCHEMAS[schema](np.random.default_rng(0))
    metas = {name: MetaExtractor.extract(df) for name, df in tables.items()}
    keys = [ForeignKey(metas[p][pk], metas[c][fk]) for p, pk, c, fk in links]
    synth = MultiTableSynthesizer(metas, keys, config=small_config())
    synth.learn(tables, num_iterations=ITERATIONS)
    out = synth.synthesize({name: max(1, len(df)) for name, df in tables.items()})
    for name, df in tables.items():
        assert_dtypes(out[name], df)
    for parent, primary_key, child, key in links:
        assert len(out[child]) > 0
        assert_keys_resolve(out[child], key, out[parent], primary_key)


@pytest.mark.parametrize("schema", TWO_TABLE_SCHEMAS, ids=TWO_TABLE_SCHEMAS)
def test_two_table_deep_learns_and_generates(schema):
    np.random.seed(0)
    tables, [(_, primary_key, _, key)] = SCHEMAS[schema](np.random.default_rng(0))
    parent, child = tables["parent"], tables["child"]
    metas = (MetaExtractor.extract(parent), MetaExtractor.extract(child))
    synth = TwoTableDeepSynthesizer(metas, primary_key, [key], config=small_config())
    synth.learn((parent, child), num_iterations=ITERATIONS)
    out_parent, out_child = synth.synthesize((len(parent), 200))
    assert len(out_child) > 0
    assert_keys_resolve(out_child, key, out_parent, primary_key)
    assert_dtypes(out_parent, parent)
    assert_dtypes(out_child, child)


@pytest.mark.parametrize("schema", TWO_TABLE_SCHEMAS, ids=TWO_TABLE_SCHEMAS)
def test_two_table_learns_and_generates(schema):
    np.random.seed(0)
    tables, [(_, primary_key, _, key)] = SCHEMAS[schema](np.random.default_rng(0))
    parent, child = tables["parent"], tables["child"]
    metas = (MetaExtractor.extract(parent), MetaExtractor.extract(child))
    synth = TwoTableSynthesizer(metas, (primary_key, None))
    synth.learn((parent, child), num_iterations=ITERATIONS)
    out_parent, out_child = synth.synthesize(len(parent))
    assert_keys_resolve(out_child, key, out_parent, primary_key)
    assert_dtypes(out_parent, parent)
    assert_dtypes(out_child[list(child.columns)], child)


def test_two_table_without_children_keeps_the_learned_dtypes():
    np.random.seed(0)
    parent = pd.DataFrame({"pid": np.arange(20, dtype=np.int64), "size": np.linspace(1, 2, 20)})
    # one parent has children: nearly every generated parent draws none
    child = pd.DataFrame(
        {
            "pid": np.zeros(3, dtype=np.int64),
            "distance": [1.5, 2.5, 3.5],
            "delay": np.array([1, 2, 3], dtype=np.int64),
        }
    )
    metas = (MetaExtractor.extract(parent), MetaExtractor.extract(child))
    synth = TwoTableSynthesizer(metas, ("pid", None))
    synth.learn((parent, child), num_iterations=ITERATIONS)
    synth._synthesizers[0].synthesize = lambda num_rows, produce_nans=True: parent.assign(
        fk_count=np.zeros(len(parent), dtype=np.int64)
    ).iloc[:num_rows]
    _, out_child = synth.synthesize(5)
    assert len(out_child) == 0
    assert dict(out_child[list(child.columns)].dtypes) == dict(child.dtypes)
