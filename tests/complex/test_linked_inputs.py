"""Degenerate input of the linked-table synthesizers: too few cluster codes, a parent table of
one row, and parent keys that are repeated or missing."""

import numpy as np
import pandas as pd
import pytest

from vantelo.complex.bellmoss import TwoTableSynthesizer
from vantelo.complex.dunmere import ForeignKey, MultiTableSynthesizer
from vantelo.complex.garnock import TwoTableDeepSynthesizer
from vantelo.metadata.factory import MetaExtractor

from .conftest import small_config

N_PARENTS = 15


def tables(n_parents=N_PARENTS, n_children=60, seed=3):
    rng = np.random.default_rng(seed)
    parents = pd.DataFrame({"pk": np.arange(n_parents), "seats": rng.integers(50, 300, n_parents)})
    children = pd.DataFrame(
        {"fk": rng.integers(0, n_parents, n_children), "d": rng.gamma(2.0, 300.0, n_children)}
    )
    return parents, children


def build(kind, parents, children):
    """A linked synthesizer of ``kind`` and ``(learn, generate)`` that drive it."""
    if kind == "multi table":
        metas = {"p": MetaExtractor.extract(parents), "c": MetaExtractor.extract(children)}
        link = ForeignKey(metas["p"]["pk"], metas["c"]["fk"], codes=3)
        synth = MultiTableSynthesizer(metas, [link], config=small_config())

        def generate(n_parents, n_children):
            out = synth.synthesize({"p": n_parents, "c": n_children})
            return out["p"], out["c"]

        return synth, lambda p, c: synth.learn({"p": p, "c": c}, num_iterations=2), generate
    metas = (MetaExtractor.extract(parents), MetaExtractor.extract(children))
    if kind == "two table deep":
        synth = TwoTableDeepSynthesizer(metas, "pk", ["fk"], config=small_config())
        return (
            synth,
            lambda p, c: synth.learn((p, c), num_iterations=2, verbose=0),
            lambda n_parents, n_children: synth.synthesize((n_parents, n_children)),
        )
    synth = TwoTableSynthesizer(metas, ("pk", None), relation={"pk": "fk"})
    return (
        synth,
        lambda p, c: synth.learn((p, c), num_iterations=2, verbose=0),
        lambda n_parents, n_children: synth.synthesize(n_parents),
    )


KINDS = ["multi table", "two table deep", "two table counts"]


# -- cluster codes ------------------------------------------------------------------------------


def empty_parent_meta():
    parents, _ = tables()
    return MetaExtractor.extract(parents.iloc[:0])["pk"]


@pytest.mark.parametrize(
    "pk_meta, codes, message",
    [
        (None, 0, "Argument 'codes' must be at least 1, got 0"),
        (None, -3, "Argument 'codes' must be at least 1, got -3"),
        (empty_parent_meta, 50, "The primary key 'pk' holds no key .*at least one row"),
    ],
    ids=["no codes", "negative codes", "parent of no rows"],
)
def test_foreign_key_refuses_too_few_codes(pk_meta, codes, message):
    parents, children = tables()
    pk = pk_meta() if pk_meta else MetaExtractor.extract(parents)["pk"]
    with pytest.raises(ValueError, match=message):
        ForeignKey(pk, MetaExtractor.extract(children)["fk"], codes=codes)


# -- one parent ---------------------------------------------------------------------------------


@pytest.mark.slow
@pytest.mark.parametrize("kind", KINDS)
def test_one_parent_row_takes_every_child(kind):
    parents, children = tables(n_parents=1, n_children=30)
    _, learn, generate = build(kind, parents, children)
    learn(parents, children)
    parents_out, children_out = generate(1, 30)
    assert len(parents_out) == 1 and len(children_out) > 0
    assert (children_out["fk"] == parents_out["pk"].iloc[0]).all()


# -- parent keys --------------------------------------------------------------------------------


def repeated_keys(parents):
    """Every parent row eight times, as in a table joined to something else by mistake."""
    return pd.concat([parents] * 8, ignore_index=True)


def missing_keys(parents):
    parents = parents.astype({"pk": float})
    parents.loc[[2, 7], "pk"] = np.nan
    return parents


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "spoil, message",
    [
        (
            repeated_keys,
            r"The primary key 'pk' of table (1|'p') repeats 15 keys \(0, 1, 2, 3, 4, \.\.\.\): "
            "every parent row needs a key of its own",
        ),
        (
            missing_keys,
            "The primary key 'pk' of table (1|'p') has 2 missing values: every parent row "
            "needs a key of its own",
        ),
    ],
    ids=["repeated", "missing"],
)
def test_parent_keys_must_be_present_and_unique(kind, spoil, message):
    parents, children = tables()
    parents = spoil(parents)
    parents_before, children_before = parents.copy(), children.copy()
    _, learn, _ = build(kind, parents, children)
    with pytest.raises(ValueError, match=message):
        learn(parents, children)
    pd.testing.assert_frame_equal(parents, parents_before)
    pd.testing.assert_frame_equal(children, children_before)


def test_one_repeated_key_is_named():
    parents, children = tables()
    parents.loc[4, "pk"] = 9
    _, learn, _ = build("two table counts", parents, children)
    with pytest.raises(ValueError, match=r"repeats 1 key \(9\):"):
        learn(parents, children)
