"""Generated children spread over generated parents as the table's children spread over its
parents: the share of childless parents and the skew of the counts follow the table."""

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantelo.complex.dunmere import (
    ForeignKey,
    MultiTableSynthesizer,
    codes_to_counted_keys,
    counts_per_code,
)
from vantelo.complex.garnock import TwoTableDeepSynthesizer
from vantelo.metadata.factory import MetaExtractor

from .conftest import small_config

N_PARENTS = 200


def skewed_tables():
    """200 parents, 30% of them childless, the others 1 to 6 children (about 490 in all)."""
    rng = np.random.default_rng(5)
    parents = pd.DataFrame(
        {
            "pk": np.arange(N_PARENTS),
            "seats": rng.integers(50, 300, N_PARENTS),
            "maker": rng.choice(["a", "b"], N_PARENTS).astype(object),
        }
    )
    counts = rng.integers(1, 7, N_PARENTS)
    counts[rng.permutation(N_PARENTS)[: int(0.3 * N_PARENTS)]] = 0
    owner = np.repeat(np.arange(N_PARENTS), counts)
    children = pd.DataFrame({"fk": owner, "distance": rng.gamma(2.0, 300.0, len(owner))})
    return parents, children


def childless_share(parents_out, children_out):
    return float((~parents_out["pk"].isin(set(children_out["fk"]))).mean())


def check_join(parents_out, children_out):
    assert parents_out["pk"].notna().all() and parents_out["pk"].is_unique
    joined = children_out.merge(parents_out[["pk"]], left_on="fk", right_on="pk", how="inner")
    assert len(joined) == len(children_out) > 0


class TestCountedKeys:
    def test_counts_group_training_parents_by_code_including_the_childless(self):
        counts = counts_per_code({"x": 0, "y": 0, "z": 1}, pd.Series(["x", "x", "z", "gone"]))
        assert sorted(counts[0].tolist()) == [0, 2] and counts[1].tolist() == [1]

    @pytest.mark.parametrize("num_children", [150, 350, 900])
    def test_children_fill_the_drawn_counts_and_childless_parents_stay_so(self, num_children):
        np.random.seed(0)
        parents = ["p%d" % i for i in range(100)]
        pool = np.array([0] * 30 + [5] * 70)
        codes = pd.Series(np.zeros(num_children, dtype=np.int64))
        keys, mask = codes_to_counted_keys(codes, {0: parents}, {0: pool})
        assert mask.all() and set(keys) <= set(parents)
        got = pd.Series(keys).value_counts().reindex(parents).fillna(0)
        # about 30% drew no child; those stay childless however many children come
        assert 0.15 < (got == 0).mean() < 0.45

    def test_huge_stored_counts_give_the_children_made_without_a_table_of_their_size(self):
        # Draws of 10**12 children each used to be laid out child by child before the few
        # children made were placed (a MemoryError, or tens of GiB for 10**9).
        np.random.seed(2)
        parents = ["p%d" % i for i in range(4)]
        pool = np.array([10**12, 0, 10**12])
        codes = pd.Series(np.zeros(30, dtype=np.int64))
        keys, mask = codes_to_counted_keys(codes, {0: parents}, {0: pool})
        assert mask.all() and set(keys) <= set(parents)

    def test_codes_without_parents_or_counts(self):
        np.random.seed(1)
        codes = pd.Series([0.0, 1.0, 2.0, np.nan, 0.5])
        catmap = {0: ["a"], 1: ["b", "c"], 2: []}
        keys, mask = codes_to_counted_keys(codes, catmap, {0: np.array([3])})
        assert mask.tolist() == [True, True, False, False, False]
        assert keys[0] == "a" and keys[1] in ("b", "c")


@pytest.mark.slow
def test_multi_table_children_per_parent_follow_the_table():
    np.random.seed(0)
    tf.random.set_seed(0)
    parents, children = skewed_tables()
    metas = {"p": MetaExtractor.extract(parents), "c": MetaExtractor.extract(children)}
    link = ForeignKey(metas["p"]["pk"], metas["c"]["fk"], codes=4)
    synth = MultiTableSynthesizer(metas, [link], config=small_config())
    synth.learn({"p": parents, "c": children}, num_iterations=20)
    out = synth.synthesize({"p": N_PARENTS, "c": len(children)})
    check_join(out["p"], out["c"])
    # uniform draws within a code leave about 0.11 childless
    assert abs(childless_share(out["p"], out["c"]) - 0.3) < 0.12


@pytest.mark.slow
def test_two_table_deep_children_per_parent_follow_the_table():
    np.random.seed(0)
    tf.random.set_seed(0)
    parents, children = skewed_tables()
    pair = (MetaExtractor.extract(parents), MetaExtractor.extract(children))
    synth = TwoTableDeepSynthesizer(pair, "pk", ["fk"], config=small_config())
    # Trained a little longer than the other tests: after 50 steps the share still ranged
    # from 0.20 to 0.33 between runs of one seed (threads sum in their own order).
    synth.learn((parents, children), num_iterations=120)
    df_1, df_2 = synth.synthesize((N_PARENTS, len(children)))
    check_join(df_1, df_2)
    # uniform draws within a code (4 parents a code here) leave about 0.19 childless
    assert abs(childless_share(df_1, df_2) - 0.3) < 0.09
