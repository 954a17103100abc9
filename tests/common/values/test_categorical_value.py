import inspect
import math

import numpy as np
import pytest
import tensorflow as tf

from vantelo.common.values import CategoricalValue, SampledCategoricalValue
from vantelo.common.values.categorical import compute_embedding_size
from vantelo.config import CategoricalConfig


def _initializer_kind(value, weights):
    """Tell "glorot-normal" from "orthogonal-small" by the initial values' statistics."""
    array = weights.numpy()
    if array.shape[0] >= array.shape[1]:
        gram = array.T @ array  # orthogonal columns: a multiple of the identity
        off_diagonal = gram - np.diag(np.diag(gram))
        if np.allclose(off_diagonal, 0.0, atol=1e-5):
            return "orthogonal-small"
    return "glorot-normal"


class StubGaussian:
    """Stands in for the Gaussian block: returns fixed functions of the embedding."""

    def __init__(self, mu=None, sigma=None, items=2):
        self.mu, self.sigma, self.items = mu, sigma, items

    def __call__(self, emb):
        mu = emb if self.mu is None else tf.fill(tf.shape(emb), self.mu)
        sigma = emb * 0.5 + 0.1 if self.sigma is None else tf.fill(tf.shape(emb), self.sigma)
        return (mu, sigma, sigma)[: self.items]


# --- compute_embedding_size ---------------------------------------------------------------


@pytest.mark.parametrize(
    "num_categories, expected",
    [(0, 0), (1, 1), (2, 2), (3, 2), (5, 3), (11, 4), (50, 7), (100, 9), (1000, 13)],
)
def test_embedding_size_with_similarity(num_categories, expected):
    assert compute_embedding_size(num_categories, similarity_based=True) == expected


@pytest.mark.parametrize("num_categories", [0, 1, 7, 1000])
def test_embedding_size_without_similarity_is_the_count(num_categories):
    size = compute_embedding_size(num_categories)
    assert size == num_categories and type(size) is int


@pytest.mark.parametrize("bad", [True, np.int64(3), 3.0])
def test_embedding_size_refuses_non_int(bad):
    with pytest.raises(TypeError, match="Argument 'num_categories' has incorrect type"):
        compute_embedding_size(bad, True)


# --- construction -------------------------------------------------------------------------


def test_plain_value_state():
    value = CategoricalValue("c", 5)
    assert value.name == "c"
    assert value.num_categories_with_nan == 6
    assert value.embedding_size == 6
    assert value.learned_input_size() == 6 and value.learned_output_size() == 6
    assert tuple(value.embeddings_mu.shape) == (6, 6)
    assert value.embedding_initialization == "orthogonal-small"
    assert _initializer_kind(value, value.embeddings_mu) == "orthogonal-small"
    assert value.frequencies.numpy().tolist() == [1.0] * 6
    assert value.frequencies.name == "c_frequencies"
    assert not value.frequencies.trainable and value.frequencies.dtype == "float32"
    assert value.loss_metric.name == "c-loss"
    assert value.dtype == tf.int64
    assert value.regularization_losses == [value.embeddings_mu]
    assert value.trainable_variables == [value.embeddings_mu]
    assert str(value).endswith("5-6")


def test_similarity_based_value_state():
    value = CategoricalValue("c", 10, similarity_based=True)
    assert value.embedding_size == 4
    assert tuple(value.embeddings_mu.shape) == (11, 4)
    assert value.embedding_initialization == "glorot-normal"
    assert str(value).endswith("10-4-similarity")


@pytest.mark.parametrize("similarity_based", [False, True])
def test_given_embedding_size_is_kept(similarity_based):
    value = CategoricalValue("c", 10, similarity_based=similarity_based, embedding_size=8)
    assert value.embedding_size == 8
    assert tuple(value.embeddings_mu.shape) == (11, 8)
    expected = "glorot-normal" if similarity_based else "orthogonal-small"
    assert value.embedding_initialization == expected


def test_default_config_is_shared_and_separate_per_class():
    default_plain = inspect.signature(CategoricalValue.__init__).parameters["config"].default
    default_sampled = (
        inspect.signature(SampledCategoricalValue.__init__.__wrapped__).parameters["config"].default
    )
    assert type(default_plain) is CategoricalConfig
    assert type(default_sampled) is CategoricalConfig
    assert default_plain is not default_sampled
    value = CategoricalValue("c", 2)
    assert value.weight == default_plain.categorical_weight
    assert value.temperature == default_plain.temperature


@pytest.mark.parametrize(
    "kwargs, argument, expected",
    [
        (dict(name=None, num_categories=3), "name", "str"),
        (dict(name="c", num_categories=True), "num_categories", "int"),
        (dict(name="c", num_categories=np.int64(3)), "num_categories", "int"),
        (dict(name="c", num_categories=3, embedding_size=8.0), "embedding_size", "int"),
        (dict(name="c", num_categories=3, frequencies=(1.0,) * 4), "frequencies", "list"),
    ],
)
@pytest.mark.parametrize("cls", [CategoricalValue, SampledCategoricalValue])
def test_constructor_type_checks(cls, kwargs, argument, expected):
    with pytest.raises(
        TypeError, match=f"Argument '{argument}' has incorrect type \\(expected {expected}"
    ):
        cls(**kwargs)


def test_frequencies_of_the_wrong_length_are_refused():
    with pytest.raises(ValueError, match="expected 4"):
        CategoricalValue("c", 3, frequencies=[0.5, 0.5])


def test_learned_input_size_asserts_an_embedding_size():
    value = CategoricalValue("c", 3)
    value.embedding_size = None
    with pytest.raises(AssertionError):
        value.learned_input_size()


# --- inputs and outputs -------------------------------------------------------------------


def test_unify_inputs_looks_up_each_class_row():
    value = CategoricalValue("c", 3)
    xs = tf.constant([[0, 2], [3, 1]], dtype=tf.int64)
    emb = value.unify_inputs(xs)
    assert emb.shape == (2, 2, 4) and emb.dtype == tf.float32
    np.testing.assert_array_equal(emb.numpy()[0, 1], value.embeddings_mu.numpy()[2])


def test_output_signature_passes_rows_through():
    value = CategoricalValue("c", 3, embedding_size=5)
    for rows in (None, 32):
        spec = value.compute_output_signature(tf.TensorSpec(shape=(rows, 1), dtype=tf.int64))
        assert spec.shape.as_list() == [rows, 5] and spec.dtype == tf.float32


def test_pass_x_to_y_round_trips_through_argmax():
    value = CategoricalValue("c", 4)
    xs = tf.constant([0, 1, 2, 4, 3], dtype=tf.int64)
    logits = value.pass_x_to_y(xs, anything=1)
    assert logits.shape == (5, 5) and logits.dtype == tf.float32
    np.testing.assert_array_equal(logits.numpy()[2], np.float32([-1e20, -1e20, 0.0, -1e20, -1e20]))
    out = value.output_tensors(logits, sample=False)
    assert out.dtype == tf.int64
    assert out.numpy().tolist() == [1, 1, 2, 4, 3]


def test_sampling_never_returns_the_missing_class():
    tf.random.set_seed(1)
    value = CategoricalValue("c", 3)
    logits = tf.constant([[50.0, 0.0, 0.0, 0.0]] * 500)  # all mass on the missing class
    out = value.output_tensors(logits, unused=True).numpy()
    assert out.shape == (500,)
    assert out.min() >= 1 and out.max() <= 3


def test_output_tensors_flattens_steps():
    value = CategoricalValue("c", 5)
    logits = tf.random.normal((2, 3, 6))
    assert value.output_tensors(logits).shape == (6,)
    assert value.output_tensors(logits, sample=False).shape == (6,)


@pytest.mark.parametrize("temperature", [0.01, 4.0])
def test_sampling_follows_the_tempered_distribution_the_loss_trains(temperature):
    # Logits of class 1 and 2: 0 and 1. softmax gives 0.73 to class 2; the loss trains
    # softmax(logits / temperature), and generation must draw from that same distribution.
    tf.random.set_seed(7)
    value = CategoricalValue("c", 2, config=CategoricalConfig(temperature=temperature))
    logits = tf.constant([[0.0, 0.0, 1.0]] * 4000)
    share = float(np.mean(value.output_tensors(logits, sample=True).numpy() == 2))
    expected = 1.0 / (1.0 + math.exp(-1.0 / temperature))
    assert abs(share - expected) < 0.03
    assert abs(share - 1.0 / (1.0 + math.exp(-1.0))) > 0.15


# --- loss ---------------------------------------------------------------------------------


def _reference_loss(logits, xs, frequencies, weight, temperature, weighting=True, missing=False):
    scaled = logits / temperature
    log_softmax = scaled - np.log(np.exp(scaled).sum(axis=-1, keepdims=True))
    cross_entropy = -log_softmax[np.arange(len(xs)), xs]
    class_weight = 1.0
    if weighting:
        class_weight = 1.0 / np.sqrt(np.maximum(np.asarray(frequencies)[xs], 1e-6))
    observed = np.ones(len(xs)) if missing else (xs != 0)
    return weight * cross_entropy * observed * class_weight


def test_loss_is_zero_on_missing_rows_whatever_the_logits():
    value = CategoricalValue("c", 3)
    xs = tf.constant([0, 0, 0], dtype=tf.int64)
    logits = tf.constant([[5.0, -3.0, 2.0, 9.0], [0.0, 0.0, 0.0, 0.0], [-9.0, 9.0, 1.0, 2.0]])
    assert value.loss(logits, xs).numpy().tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "frequencies, weight, temperature, weighting, missing",
    [
        (None, 3.5, 1.0, True, False),
        ([0.1, 0.25, 0.0, 0.65], 1.0, 1.0, True, False),
        ([0.1, 0.25, 0.0, 0.65], 2.0, 2.0, True, False),
        ([0.1, 0.25, 0.0, 0.65], 0.0, 1.0, True, False),
        ([0.1, 0.25, 0.0, 0.65], 2.0, 1.0, False, False),
        ([0.1, 0.25, 0.0, 0.65], 2.0, 2.0, False, True),
        ([0.1, 0.25, 0.0, 0.65], 1.0, 1.0, True, True),
    ],
)
def test_loss_matches_weighted_tempered_cross_entropy(
    frequencies, weight, temperature, weighting, missing
):
    config = CategoricalConfig(
        categorical_weight=weight, temperature=temperature, frequency_weighting=weighting
    )
    value = CategoricalValue("c", 3, frequencies=frequencies, config=config, learn_missing=missing)
    xs = np.array([0, 1, 2, 3, 2], dtype=np.int64)
    logits = np.array(
        [
            [1.0, 2.0, 3.0, 4.0],
            [0.5, -1.0, 2.0, 0.0],
            [3.0, 1.0, 1.0, -2.0],
            [0.0, 0.0, 0.0, 0.0],
            [-1.0, 4.0, 0.5, 2.0],
        ],
        dtype=np.float32,
    )
    loss = value.loss(tf.constant(logits), tf.constant(xs)).numpy()
    expected = _reference_loss(
        logits, xs, frequencies or [1.0] * 4, weight, temperature, weighting, missing
    )
    assert loss.shape == (5,)
    np.testing.assert_allclose(loss, expected, rtol=1e-5, atol=1e-6)


def test_class_weights_follow_the_assigned_frequencies():
    config = CategoricalConfig(categorical_weight=1.0, frequency_weighting=True)
    value = CategoricalValue("c", 3, config=config)
    xs = tf.constant([1, 2, 3], dtype=tf.int64)
    logits = tf.zeros((3, 4))
    before = value.loss(logits, xs).numpy()
    value.frequencies.assign([0.1, 0.25, 0.0, 0.65])
    after = value.loss(logits, xs).numpy()
    np.testing.assert_allclose(
        after / before, [2.0, 1000.0, 1.0 / math.sqrt(0.65)], rtol=1e-5, atol=1e-6
    )


def test_loss_reduced_mean_averages_the_fed_losses():
    value = CategoricalValue("c", 2)
    value.loss_metric.update_state(tf.constant([1.0, 2.0, 6.0]))
    assert float(value.loss_reduced_mean()) == pytest.approx(3.0)


# --- configuration ------------------------------------------------------------------------


def test_get_config_round_trip():
    config = CategoricalConfig(categorical_weight=2.0, temperature=0.5)
    value = CategoricalValue("c", 3, True, 5, [0.1, 0.2, 0.3, 0.4], config)
    d = value.get_config()
    assert type(d) is dict
    assert d == {
        "name": "c",
        "num_categories": 3,
        "similarity_based": True,
        "embedding_size": 5,
        "frequencies": pytest.approx([0.1, 0.2, 0.3, 0.4]),
        "config": {"categorical_weight": 2.0, "temperature": 0.5, "frequency_weighting": False},
        "learn_missing": False,
        "logit_bias": None,
    }
    snapshot = {k: (dict(v) if isinstance(v, dict) else v) for k, v in d.items()}
    rebuilt = CategoricalValue.from_config(d)
    assert d == snapshot  # the caller's dictionary is not changed
    assert type(rebuilt) is CategoricalValue
    assert rebuilt.get_config() == d
    assert (rebuilt.weight, rebuilt.temperature) == (2.0, 0.5)


def test_get_config_captures_assigned_frequencies():
    value = CategoricalValue("c", 1)
    value.frequencies.assign([0.25, 0.75])
    assert value.get_config()["frequencies"] == [0.25, 0.75]
    assert CategoricalValue.from_config(value.get_config()).frequencies.numpy().tolist() == [
        0.25,
        0.75,
    ]


def test_from_config_of_a_sampled_value_builds_a_sampled_value():
    value = SampledCategoricalValue("s", 4, embedding_size=3)
    rebuilt = SampledCategoricalValue.from_config(value.get_config())
    assert type(rebuilt) is SampledCategoricalValue
    assert hasattr(rebuilt, "gaussian") and rebuilt.get_config() == value.get_config()


@pytest.mark.parametrize(
    "d, error, match",
    [
        (None, TypeError, "argument after \\*\\* must be a mapping, not NoneType"),
        (
            {"name": "c", "num_categories": 2, "config": None},
            TypeError,
            "argument after \\*\\* must be a mapping, not NoneType",
        ),
        ({"name": "c", "num_categories": 2}, KeyError, "config"),
        ({"name": "c", "num_categories": 2, "config": {}, "other": 1}, TypeError, "other"),
    ],
)
def test_from_config_failures(d, error, match):
    with pytest.raises(error, match=match):
        CategoricalValue.from_config(d)


# --- sampled categorical value ------------------------------------------------------------


def test_sampled_value_state():
    value = SampledCategoricalValue("s", 5)
    assert value.embedding_size == 6
    assert tuple(value.embeddings_mu.shape) == tuple(value.embeddings_sigma.shape) == (6, 6)
    assert _initializer_kind(value, value.embeddings_sigma) == "orthogonal-small"
    assert (value.gaussian.input_size, value.gaussian.output_size) == (6, 6)
    assert value.regularization_losses == [value.embeddings_mu] + list(
        value.gaussian.regularization_losses
    )
    trainable = {id(v) for v in value.trainable_variables}
    assert {id(v) for v in value.gaussian.trainable_variables} <= trainable
    assert id(value.embeddings_sigma) in trainable


def test_sampled_similarity_value_state():
    value = SampledCategoricalValue("s", 10, similarity_based=True)
    assert value.embedding_size == 4
    assert tuple(value.embeddings_sigma.shape) == (11, 4)
    assert _initializer_kind(value, value.embeddings_sigma) == "glorot-normal"


def test_sampled_inputs_are_new_samples_each_call():
    value = SampledCategoricalValue("s", 3)
    xs = tf.constant([[1, 2, 3], [0, 1, 1]], dtype=tf.int64)
    first, second = value.unify_inputs(xs), value.unify_inputs(xs=xs)
    assert first.shape == second.shape == (2, 3, 4)
    assert not np.allclose(first.numpy(), second.numpy())


def test_zero_sigma_gives_the_mean_and_a_floored_variance():
    value = SampledCategoricalValue("s", 3)
    value.gaussian = StubGaussian(sigma=0.0)
    xs = tf.constant([1, 2], dtype=tf.int64)
    np.testing.assert_array_equal(
        value.unify_inputs(xs).numpy(), tf.nn.embedding_lookup(value.embeddings_mu, xs).numpy()
    )
    mu = tf.nn.embedding_lookup(value.embeddings_mu, xs).numpy()
    row_sums = (-np.log(1e-6) + mu**2 + 1e-6 - 1.0).sum(axis=-1)
    np.testing.assert_allclose(
        value.kl_loss(xs).numpy(), [0.5 * row_sums.mean()] * 2, rtol=1e-5, atol=1e-6
    )


@pytest.mark.parametrize("sigma", [1.0, -1.0])
def test_standard_normal_embeddings_have_no_kl(sigma):
    value = SampledCategoricalValue("s", 3)
    value.gaussian = StubGaussian(mu=0.0, sigma=sigma)
    xs = tf.constant([1, 2, 3, 0], dtype=tf.int64)
    np.testing.assert_allclose(value.kl_loss(xs).numpy(), [0.0] * 4, atol=1e-6)


def test_kl_loss_is_the_masked_half_mean_row_sum():
    value = SampledCategoricalValue("s", 3)
    value.gaussian = StubGaussian()
    xs = tf.constant([0, 2, 3], dtype=tf.int64)
    emb = tf.nn.embedding_lookup(value.embeddings_mu, xs).numpy()
    cov = np.maximum((emb * 0.5 + 0.1) ** 2, 1e-6)
    row_sums = (-np.log(cov) + emb**2 + cov - 1.0).sum(axis=-1)  # s0, s2, s3
    expected = row_sums.sum() / 6
    np.testing.assert_allclose(
        value.kl_loss(xs).numpy(), [0.0, expected, expected], rtol=1e-5, atol=1e-6
    )


def test_missing_rows_carry_no_sampled_loss():
    value = SampledCategoricalValue("s", 3)
    xs = tf.zeros((4,), dtype=tf.int64)
    assert value.kl_loss(xs).numpy().tolist() == [0.0] * 4
    assert value.loss(tf.random.normal((4, 4)), xs).numpy().tolist() == [0.0] * 4


def test_sampled_loss_adds_the_unweighted_kl_term():
    config = CategoricalConfig(categorical_weight=0.0, temperature=3.0)
    value = SampledCategoricalValue("s", 3, config=config)
    xs = tf.constant([1, 2, 0], dtype=tf.int64)
    logits = tf.random.normal((3, 4))
    np.testing.assert_allclose(value.loss(logits, xs).numpy(), value.kl_loss(xs).numpy())
    plain = CategoricalValue(
        "p", 3, config=CategoricalConfig(categorical_weight=2.0, temperature=3.0)
    )
    value.weight = 2.0
    expected = plain.loss(logits, xs).numpy() + value.kl_loss(xs).numpy()
    np.testing.assert_allclose(value.loss(y=logits, xs=xs).numpy(), expected, rtol=1e-5, atol=1e-6)


def test_sampled_config_equals_the_plain_config():
    args = dict(num_categories=4, similarity_based=True, frequencies=[0.2] * 5)
    sampled = SampledCategoricalValue("c", **args).get_config()
    plain = CategoricalValue("c", **args).get_config()
    assert sampled == plain


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda v: SampledCategoricalValue("s"),
            "__init__() takes at least 3 positional arguments (2 given)",
        ),
        (
            lambda v: SampledCategoricalValue("s", 2, False, None, None, None, False, None, 1),
            "__init__() takes at most 9 positional arguments (10 given)",
        ),
        (
            lambda v: v.unify_inputs(),
            "unify_inputs() takes exactly 2 positional arguments (1 given)",
        ),
        (lambda v: v.kl_loss(1, 2), "kl_loss() takes exactly 2 positional arguments (3 given)"),
        (lambda v: v.loss(1), "loss() takes exactly 3 positional arguments (2 given)"),
    ],
)
def test_sampled_arity_messages(call, message):
    value = SampledCategoricalValue("s", 2)
    with pytest.raises(TypeError) as info:
        call(value)
    assert str(info.value) == message


def test_sampled_unexpected_keyword_keeps_the_interpreter_message():
    value = SampledCategoricalValue("s", 2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'ids'"):
        value.unify_inputs(ids=tf.constant([1], dtype=tf.int64))


@pytest.mark.parametrize(
    "items, message",
    [(3, "too many values to unpack \\(expected 2\\)"), (1, "need more than 1 value to unpack")],
)
def test_gaussian_must_return_a_pair(items, message):
    value = SampledCategoricalValue("s", 2)
    value.gaussian = StubGaussian(items=items)
    with pytest.raises(ValueError, match=message):
        value.unify_inputs(tf.constant([1], dtype=tf.int64))


# --- missing values and generation offsets ------------------------------------------------


@pytest.mark.parametrize(
    "learn_missing, produce_nans, sample, may_be_missing",
    [
        (True, True, True, True),
        (True, True, False, True),
        (True, False, True, False),
        (True, False, False, False),
        (False, True, True, False),
        (False, True, False, False),
    ],
)
def test_missing_class_is_generated_only_when_learned_and_wanted(
    learn_missing, produce_nans, sample, may_be_missing
):
    tf.random.set_seed(3)
    value = CategoricalValue("c", 2, learn_missing=learn_missing)
    # Most of the mass on the missing class 0.
    logits = tf.constant([[3.0, 0.0, 1.0]] * 2000)
    codes = value.output_tensors(logits, sample=sample, produce_nans=produce_nans).numpy()
    share_missing = float(np.mean(codes == 0))
    if may_be_missing:
        assert share_missing > 0.6
    else:
        assert share_missing == 0.0 and set(codes) <= {1, 2}


@pytest.mark.parametrize(
    "learn_missing, produce_nans", [(False, True), (True, True), (True, False)]
)
@pytest.mark.parametrize("sample", [True, False])
@pytest.mark.parametrize("cls", [CategoricalValue, SampledCategoricalValue])
def test_unknown_logits_decode_as_the_missing_class(cls, sample, learn_missing, produce_nans):
    # A unit forced from a missing value reaches the value as NaN: its row decodes as missing
    # (class 0), never as a class beyond the categories; the other rows decode as usual.
    value = cls("c", 3, learn_missing=learn_missing)
    nan = float("nan")
    logits = tf.constant(
        [[nan, nan, nan, nan], [-50.0, -50.0, 50.0, -50.0], [0.0, nan, 1.0, 0.0]] * 50
    )
    codes = value.output_tensors(logits, sample=sample, produce_nans=produce_nans).numpy()
    assert codes.tolist() == [0, 2, 0] * 50
    steps = value.output_tensors(tf.reshape(logits, (50, 3, 4)), sample=sample).numpy()
    assert steps.tolist() == [0, 2, 0] * 50


def test_missing_rows_count_in_the_loss_when_learned():
    xs = tf.constant([0, 1], dtype=tf.int64)
    logits = tf.constant([[0.0, 1.0, 2.0], [0.0, 1.0, 2.0]])
    learned = CategoricalValue("c", 2, learn_missing=True).loss(logits, xs).numpy()
    ignored = CategoricalValue("c", 2).loss(logits, xs).numpy()
    assert learned[0] > 0 and ignored[0] == 0 and learned[1] == pytest.approx(ignored[1])


def test_logit_bias_moves_generation_and_round_trips():
    tf.random.set_seed(4)
    value = CategoricalValue("c", 2)
    logits = tf.zeros((4000, 3))
    value.set_logit_bias([0.0, math.log(3.0), 0.0])
    share = float(np.mean(value.output_tensors(logits).numpy() == 1))
    assert abs(share - 0.75) < 0.03
    rebuilt = CategoricalValue.from_config(value.get_config())
    assert rebuilt.logit_bias == pytest.approx([0.0, math.log(3.0), 0.0])
    # Training does not see the offsets.
    xs = tf.constant([1, 2], dtype=tf.int64)
    plain = CategoricalValue("c", 2).loss(tf.zeros((2, 3)), xs).numpy()
    np.testing.assert_allclose(value.loss(tf.zeros((2, 3)), xs).numpy(), plain)


@pytest.mark.parametrize(
    "bias, error",
    [([0.0, 1.0], ValueError), ([0.0, float("nan"), 1.0], ValueError), ((0.0,), TypeError)],
)
def test_logit_bias_is_checked(bias, error):
    with pytest.raises(error):
        CategoricalValue("c", 2).set_logit_bias(bias)


def test_values_stored_before_keep_their_behaviour():
    # A dictionary written before missing values, offsets and the weighting switch existed.
    stored = {
        "name": "c",
        "num_categories": 2,
        "similarity_based": False,
        "embedding_size": 3,
        "frequencies": [0.2, 0.5, 0.3],
        "config": {"categorical_weight": 3.5, "temperature": 1.0},
    }
    value = CategoricalValue.from_config(stored)
    assert value.learn_missing is False and value.logit_bias is None
    assert value.frequency_weighting is True
    codes = value.output_tensors(tf.constant([[9.0, 0.0, 0.0]] * 50)).numpy()
    assert 0 not in codes
