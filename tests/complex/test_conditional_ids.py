"""Ids of a conditional sampling and of an altered table: distinct keys stay distinct across
the batches, entity ids repeat as the table's and never meet a training or given id."""

import numpy as np
import pandas as pd
import pytest

from vantelo.complex import ConditionalSampler
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.rules import Column, Expression


@pytest.mark.slow
def test_ids_stay_distinct_across_the_batches_of_one_sampling():
    import tensorflow as tf

    from vantelo.complex.tessaro import TessaroSynthesizer
    from vantelo.config import TessaroConfig

    tf.random.set_seed(0)
    rng = np.random.default_rng(3)
    n = 200
    df = pd.DataFrame(
        {
            "id": np.arange(1, n + 1),
            "code": ["T%05d" % i for i in rng.choice(10**5, n, replace=False)],
            "plan": rng.choice(["a", "b"], n),
        }
    )
    config = TessaroConfig(capacity=16, num_layers=1, latent_size=4, batch_size=32)
    synth = TessaroSynthesizer(MetaExtractor.extract(df), config=config)
    synth.learn(df, num_iterations=1, verbose=0)
    sampler = ConditionalSampler(synth, synthesis_batch_size=100)
    out = sampler.synthesize(num_rows=600, explicit_marginals={"plan": [("a", 0.5), ("b", 0.5)]})
    assert len(out) == 600
    for column in ("id", "code"):
        assert out[column].is_unique and not out[column].isin(set(df[column])).any()
    altered = sampler.alter_distributions(
        df, num_rows=600, explicit_marginals={"plan": [("a", 0.9), ("b", 0.1)]}
    )
    assert altered["id"].is_unique and altered["code"].is_unique


def _repeat_pattern(ids):
    """Rows per id and the share of ids of one row, over the present ids."""
    counts = ids.dropna().value_counts()
    return counts.mean(), float((counts == 1).mean())


def check_entity_ids(ids, df, tolerance=0.15):
    """The present ``ids`` repeat about as the table's player ids do (one id in 150 of one
    row), none a table's id."""
    rows_per_id, single = _repeat_pattern(ids)
    table_rows_per_id, table_single = _repeat_pattern(df["player_id"])
    assert abs(rows_per_id - table_rows_per_id) <= tolerance * table_rows_per_id
    assert single <= table_single + 0.08
    assert not ids.isin(set(df["player_id"].dropna())).any()


@pytest.mark.slow
def test_entity_ids_of_one_sampling_repeat_as_the_tables(trained_on_entity_ids):
    # The rows that the targets keep of each batch used to keep their batch's ids: 2.5 rows
    # per id where the table has 4, one id in six of one row.
    synth, df = trained_on_entity_ids
    np.random.seed(0)
    sampler = ConditionalSampler(synth, synthesis_batch_size=200)
    out = sampler.synthesize(
        num_rows=600, explicit_marginals={"plan": [("basic", 0.5), ("pro", 0.5)]}
    )
    assert out.plan.value_counts().to_dict() == {"basic": 300, "pro": 300}
    check_entity_ids(out["player_id"], df)
    assert 0 < out["player_id"].isna().sum() < 60  # missing at about the table's share
    row_ids = out["row_id"].dropna()
    assert row_ids.is_unique and not row_ids.isin(set(df["row_id"].dropna())).any()


@pytest.mark.slow
def test_altered_rows_fill_and_generate_ids_apart_from_the_table(trained_on_entity_ids):
    # The row ids filled in the kept rows of each target used to start again for every
    # target, and to meet the ids of the generated rows.
    synth, df = trained_on_entity_ids
    np.random.seed(1)
    sampler = ConditionalSampler(synth)
    out = sampler.alter_distributions(
        df,
        1200,
        produce_nans=False,
        explicit_marginals={"plan": [("basic", 0.1), ("pro", 0.9)]},
    )
    assert out.notna().all().all() and out["row_id"].is_unique
    new = ~out["x"].isin(set(df["x"]))  # generated, not kept
    assert new.sum() > 500
    check_entity_ids(out.loc[new, "player_id"], df)
    kept = out.loc[~new].merge(df, on="x", suffixes=("", "_given"))
    filled = kept["player_id_given"].isna()
    assert filled.any() and not kept.loc[filled, "player_id"].isin(set(df["player_id"])).any()
    assert not kept.loc[filled, "player_id"].isin(set(out.loc[new, "player_id"])).any()


@pytest.mark.slow
def test_an_expression_on_the_entity_ids_keeps_what_it_wrote(trained_on_entity_ids):
    synth, _ = trained_on_entity_ids
    out = ConditionalSampler(synth).synthesize(
        num_rows=50,
        explicit_marginals={"plan": [("basic", 1.0)]},
        expression_rules=[Expression("player_id", Column("plan"))],
    )
    assert (out["player_id"] == "basic").all()
