"""Conditional sampling of rows that the learned rules between categories forbid: such target
cells are refused with a warning before any batch is drawn, and given rows of them are kept."""

import logging

import numpy as np
import pandas as pd
import pytest

from tests.complex.test_conditional import LOGGER, FakeSynthesizer
from vantelo.complex import ConditionalSampler
from vantelo.metadata.factory import MetaExtractor

# -- rows the learned rules forbid ---------------------------------------------------------------


def _household(n=40):
    """Husbands are men and wives women; children either; a trip's origin and destination
    are never the same town."""
    rel = np.array(["Husband", "Wife", "Child", "Child"] * (n // 4), dtype=object)
    sex = np.array(["M", "F", "M", "F"] * (n // 4), dtype=object)
    towns = np.array(["X", "Y", "Z", "Y"] * (n // 4), dtype=object)
    dest = np.array(["Y", "Z", "X", "X"] * (n // 4), dtype=object)
    return pd.DataFrame({"rel": rel, "sex": sex, "origin": towns, "dest": dest})


@pytest.fixture
def ruled():
    """A stand-in whose learned rules forbid a husband who is a woman, a wife who is a man
    and a trip to its own origin."""
    synth = FakeSynthesizer(df=_household(), limit=50)
    synth._unseen_pairs = [
        {
            "first": "rel",
            "second": "sex",
            "first_categories": ["Husband", "Wife"],
            "second_categories": ["F", "M"],
            "pairs": [[0, 0], [1, 1]],
            "changed": "second",
        }
    ]
    synth._never_equal = [{"first": "origin", "second": "dest", "changed": "second"}]
    return synth


_FORBIDDEN_CASES = [
    # (targets, rows generated, rows refused at once, the rule named)
    ({"rel": [("Husband", 1.0)], "sex": [("F", 1.0)]}, 0, 100, "'rel' and 'sex' together"),
    (
        {"rel": [("Husband", 0.5), ("Wife", 0.5)], "sex": [("F", 0.5), ("M", 0.5)]},
        50,
        50,
        "rel='Wife', sex='M'",
    ),
    ({"origin": [("Y", 1.0)], "dest": [("Y", 1.0)]}, 0, 100, "'origin' and 'dest' are never"),
    ({"sex": [("F", 1.0)], "rel": [("Child", 1.0)]}, 100, 0, None),
    ({"rel": [("Husband", 1.0)]}, 100, 0, None),
]


@pytest.mark.parametrize(
    "targets, generated, refused, named",
    _FORBIDDEN_CASES,
    ids=["husbands who are women", "half the cells", "never equal", "allowed", "one column"],
)
def test_rows_the_learned_rules_forbid_are_refused_before_sampling(
    ruled, caplog, targets, generated, refused, named
):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    out = ConditionalSampler(ruled).synthesize(100, explicit_marginals=targets, max_trials=None)
    assert len(out) == generated
    warned = [r.getMessage() for r in caplog.records if "learned rules" in r.getMessage()]
    if refused:
        (message,) = warned
        assert message.startswith("%d of the 100 rows asked for are not generated" % refused)
        assert named in message
    else:
        assert warned == []
    if not generated:
        assert ruled.calls == []  # not a single batch drawn


def test_given_rows_of_forbidden_cells_are_kept_and_no_more_are_sought(ruled, caplog):
    given = _household()
    given.loc[[0, 4, 8], "sex"] = "F"  # three husbands who are women (stray rows)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    out = ConditionalSampler(ruled).alter_distributions(
        given, 10, explicit_marginals={"rel": [("Husband", 1.0)], "sex": [("F", 1.0)]}
    )
    assert len(out) == 3 and ruled.calls == []
    assert any("7 of the 7 rows asked for" in r.getMessage() for r in caplog.records)


@pytest.mark.slow
def test_husbands_who_are_women_are_refused_by_a_trained_synthesizer(caplog):
    import tensorflow as tf

    from vantelo.complex.tessaro import TessaroSynthesizer
    from vantelo.config import TessaroConfig

    tf.random.set_seed(0)
    rng = np.random.default_rng(0)
    n = 600
    rel = rng.choice(["Husband", "Wife", "Child"], n, p=[0.4, 0.2, 0.4]).astype(object)
    sex = np.where(rel == "Husband", "M", np.where(rel == "Wife", "F", rng.choice(["M", "F"], n)))
    df = pd.DataFrame({"rel": rel, "sex": sex.astype(object), "age": rng.normal(40, 9, n)})
    config = TessaroConfig(capacity=16, num_layers=1, latent_size=4, batch_size=32)
    synth = TessaroSynthesizer(MetaExtractor.extract(df), config=config)
    synth.learn(df, num_iterations=10, verbose=0)
    batches = []
    real = synth.synthesize
    synth.synthesize = lambda **kwargs: batches.append(kwargs) or real(**kwargs)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    targets = {"rel": [("Husband", 1.0)], "sex": [("F", 1.0)]}
    out = ConditionalSampler(synth).synthesize(200, explicit_marginals=targets)
    assert len(out) == 0 and batches == []
    (message,) = [r.getMessage() for r in caplog.records]
    assert "200 of the 200 rows" in message and "rel='Husband', sex='F'" in message
