"""Generation of the state-space model without missing values (``produce_nans`` false)."""

import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pytest  # noqa: E402
import tensorflow as tf  # noqa: E402

from tests.common.generative.test_vorlind_model import (  # noqa: E402
    SERIES,
    Parts,
    built,
    eagerly,
    make_table,
    small_config,
)

INDICATOR = "value_nan"


@pytest.fixture(scope="module")
def gappy_parts():
    """A categorical and a numeric time-series column, both with missing values; the
    generating logits lean hard towards missing, so that any leak of a missing value shows."""
    df = make_table(12, 5)
    rng = np.random.default_rng(4)
    df["kind"] = rng.choice(["a", "b", "c"], len(df)).astype(object)
    df.loc[rng.random(len(df)) < 0.3, "kind"] = None
    df.loc[rng.random(len(df)) < 0.3, "value"] = np.nan
    parts = Parts(df, 5, small_config(), series=SERIES + ["kind"])
    series = parts.values["series"]
    kind = series["kind"]
    assert kind.learn_missing
    kind.set_logit_bias([40.0] + [0.0] * kind.num_categories)
    indicator = series[INDICATOR]
    assert indicator.num_categories == 2
    indicator.set_logit_bias([0.0, 0.0, 40.0])  # index 2: missing
    return parts


class recorded_feedback:
    """Eager generation, recording the codes of the decoding fed from step to step."""

    def __init__(self, model):
        self.model, self.codes = model, []

    def __enter__(self):
        self.eager = eagerly().__enter__()
        series = self.model.df_value_calventh
        unify = series.unify_inputs

        def recording(xs):
            self.codes.append({k: np.asarray(xs[k]) for k in ("kind", INDICATOR)})
            return unify(xs)

        object.__setattr__(series, "unify_inputs", recording)
        return self

    def __exit__(self, *exc):
        object.__delattr__(self.model.df_value_calventh, "unify_inputs")
        self.eager.__exit__(*exc)


def generated(model, parts, produce_nans, **kwargs):
    return model.synthesize(
        5,
        model.sample_id(),
        parts.unified("exog"),
        None,
        None,
        None,
        False,
        None,
        produce_nans=produce_nans,
        **kwargs,
    )


@pytest.mark.parametrize("eager", [False, True])
@pytest.mark.parametrize("produce_nans", [True, False])
def test_missing_values_are_generated_only_with_produce_nans(gappy_parts, eager, produce_nans):
    m = built(gappy_parts)
    tf.random.set_seed(0)
    if eager:
        with recorded_feedback(m) as feedback:
            out = generated(m, gappy_parts, produce_nans)
        assert feedback.codes, "no step was fed"
        fed_kind = np.concatenate([c["kind"].ravel() for c in feedback.codes])
        fed_indicator = np.concatenate([c[INDICATOR].ravel() for c in feedback.codes])
    else:
        out = generated(m, gappy_parts, produce_nans)
        assert m._generation_functions, "generation ran eagerly"
        fed_kind = fed_indicator = None
    kind, indicator = out["kind"].numpy().ravel(), out[INDICATOR].numpy().ravel()
    if produce_nans:
        # The leaning logits make every value missing.
        assert (kind == 0).all() and (indicator == 2).all()
        if eager:
            assert (fed_kind == 0).all() and (fed_indicator == 2).all()
    else:
        assert set(kind) <= {1, 2, 3} and (indicator == 1).all()
        if eager:
            # The steps are fed from what was generated, not from missing values.
            assert set(fed_kind) <= {1, 2, 3} and (fed_indicator == 1).all()


def test_each_setting_of_produce_nans_has_its_own_traced_graph(gappy_parts):
    m = built(gappy_parts)
    for produce_nans in (False, True, False):
        out = generated(m, gappy_parts, produce_nans)
        assert bool((out["kind"].numpy() == 0).all()) is produce_nans
    assert len(m._generation_functions) == 2


def test_a_unit_forced_from_a_missing_value_stays_missing(gappy_parts):
    m = built(gappy_parts)
    width = m.df_value_calventh.learned_output_size()
    x_overwrite = tf.fill((5, width), np.float32(np.nan))
    out = m.synthesize(
        5,
        m.sample_id(),
        gappy_parts.unified("exog"),
        None,
        x_overwrite,
        tf.ones((1, 1, width), dtype=tf.bool),
        False,
        None,
        produce_nans=False,
    )
    assert (out["kind"].numpy() == 0).all() and (out[INDICATOR].numpy() == 0).all()
    assert np.isnan(out["value"].numpy()).all()


def test_produce_nans_is_a_keyword_beyond_the_eight_arguments(gappy_parts):
    m = built(gappy_parts)
    with pytest.raises(TypeError, match=r"takes exactly 9 positional arguments \(10 given\)"):
        m.synthesize(
            5, m.sample_id(), gappy_parts.unified("exog"), None, None, None, False, None, False
        )
