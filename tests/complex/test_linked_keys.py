"""Generated parent keys of linked tables are new and distinct, so that every generated child key
joins exactly one generated parent row, whatever the keys look like."""

import numpy as np
import pandas as pd
import pytest

from vantelo.complex.bellmoss import TwoTableSynthesizer
from vantelo.complex.dunmere import ForeignKey, MultiTableSynthesizer
from vantelo.complex.garnock import TwoTableDeepSynthesizer
from vantelo.metadata.factory import MetaExtractor

from .conftest import small_config

N_PARENTS, N_CHILDREN = 60, 180


def parent_keys(kind, rng):
    if kind == "text":
        return np.array(["N%d%s" % (i, "AB"[i % 2]) for i in rng.permutation(900)[:N_PARENTS]])
    if kind == "ordered integer":
        return np.arange(1, N_PARENTS + 1) * 3
    return rng.choice(10**6, N_PARENTS, replace=False)  # scattered integers


def linked_tables(kind):
    rng = np.random.default_rng(11)
    keys = parent_keys(kind, rng)
    parents = pd.DataFrame({"pk": keys, "seats": rng.integers(50, 300, N_PARENTS)})
    owner = rng.integers(0, N_PARENTS, N_CHILDREN)
    children = pd.DataFrame({"fk": keys[owner], "distance": rng.gamma(2.0, 300.0, N_CHILDREN)})
    return parents, children


def check_join(parents_out, children_out, parents_in):
    assert parents_out["pk"].notna().all() and parents_out["pk"].is_unique
    assert not parents_out["pk"].isin(set(parents_in["pk"])).any()
    joined = children_out.merge(parents_out, left_on="fk", right_on="pk", how="inner")
    assert len(joined) == len(children_out) > 0


KINDS = ["text", "ordered integer", "scattered integer"]


@pytest.mark.slow
@pytest.mark.parametrize("kind", KINDS)
def test_multi_table_parent_keys_are_new_and_join_once(kind):
    parents, children = linked_tables(kind)
    metas = {"p": MetaExtractor.extract(parents), "c": MetaExtractor.extract(children)}
    link = ForeignKey(metas["p"]["pk"], metas["c"]["fk"], codes=4)
    synth = MultiTableSynthesizer(metas, [link], config=small_config())
    synth.learn({"p": parents, "c": children}, num_iterations=10)
    out = synth.synthesize({"p": N_PARENTS, "c": N_CHILDREN})
    check_join(out["p"], out["c"], parents)


@pytest.mark.slow
@pytest.mark.parametrize("kind", KINDS)
def test_two_table_deep_parent_keys_are_new_and_join_once(kind):
    parents, children = linked_tables(kind)
    metas = (MetaExtractor.extract(parents), MetaExtractor.extract(children))
    synth = TwoTableDeepSynthesizer(metas, "pk", ["fk"], config=small_config())
    synth.learn((parents, children), num_iterations=10)
    parents_out, children_out = synth.synthesize((N_PARENTS, N_CHILDREN))
    check_join(parents_out, children_out, parents)


@pytest.mark.slow
@pytest.mark.parametrize("kind", KINDS)
def test_two_table_counts_parent_keys_are_new_and_join_once(kind):
    parents, children = linked_tables(kind)
    metas = (MetaExtractor.extract(parents), MetaExtractor.extract(children))
    synth = TwoTableSynthesizer(metas, ("pk", None), relation={"pk": "fk"})
    synth.learn((parents, children), num_iterations=10)
    parents_out, children_out = synth.synthesize(N_PARENTS)
    check_join(parents_out, children_out, parents)
