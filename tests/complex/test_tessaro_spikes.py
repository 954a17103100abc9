"""TessaroSynthesizer: numbers whose values pile up on one point (a zero amount, a cap) keep the
share of that point and the spread of their other values."""

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

CAP = 100.0


def spiky_frame(n=1000, seed=0):
    """An amount that is 0 in about 80% of the rows (more often for segment "a") and log-normal
    otherwise, a score capped at ``CAP`` in about 30% of the rows, and a segment."""
    rng = np.random.default_rng(seed)
    segment = rng.choice(["a", "b"], n)
    zero = rng.random(n) < np.where(segment == "a", 0.9, 0.7)
    amount = np.where(zero, 0.0, np.exp(rng.normal(3.0, 0.6, n)).round(2))
    score = np.minimum(rng.normal(85.0, 30.0, n).round(1), CAP)
    return pd.DataFrame({"amount": amount, "score": score, "segment": segment.astype(object)})


@pytest.mark.slow
def test_spikes_keep_their_share_and_the_other_values_their_scale(synth_of, config_of):
    tf.random.set_seed(0)
    np.random.seed(0)
    df = spiky_frame()
    assert 0.75 < (df["amount"] == 0).mean() < 0.85
    assert 0.25 < (df["score"] == CAP).mean() < 0.35
    synth = synth_of(df, config_of(batch_size=64))
    synth.learn(df, num_iterations=300, verbose=0)
    out = synth.synthesize(2000)

    for column, spike in (("amount", 0.0), ("score", CAP)):
        real_share = (df[column] == spike).mean()
        share = (out[column] == spike).mean()
        assert abs(share - real_share) < 0.06, (column, share, real_share)

        others = out.loc[out[column] != spike, column]
        real_others = df.loc[df[column] != spike, column]
        assert len(others) > 0.5 * (1 - real_share) * len(out), column
        ratio = others.mean() / real_others.mean()
        assert 0.5 < ratio < 2.0, (column, others.mean(), real_others.mean())

    # The spike is learned with the rest of the row: zeros stay more frequent in segment "a".
    zero_share = (out["amount"] == 0).groupby(out["segment"]).mean()
    assert zero_share["a"] > zero_share["b"] + 0.05, zero_share.to_dict()
