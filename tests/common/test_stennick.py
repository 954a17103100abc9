import importlib.util
import sys
import types

import keras
import numpy as np
import pytest
import tensorflow as tf
from dp_accounting import (
    GaussianDpEvent,
    NeighboringRelation,
    PoissonSampledDpEvent,
    SampledWithoutReplacementDpEvent,
)
from dp_accounting.rdp import RdpAccountant

from vantelo.common import stennick
from vantelo.common.optimizers import Optimizers
from vantelo.common.stennick import (
    RDP_ORDERS,
    WITHOUT_REPLACEMENT_ORDERS,
    DifferentialPrivacyCallback,
    PrivacyBudgetExhaustedError,
    get_history_privacy_budget,
    get_privacy_budget,
)

MISSING_MESSAGE = (
    "tensorflow_privacy is not installed. Please install vantelo with 'pip install vantelo[dp]' "
    "to get access to differential privacy features."
)


def reference_epsilon(events, delta):
    """ε of the public accountant for [(q, sigma, steps), ...] composed in order."""
    accountant = RdpAccountant(orders=list(RDP_ORDERS))
    for q, sigma, steps in events:
        accountant.compose(PoissonSampledDpEvent(q, GaussianDpEvent(sigma)), steps)
    return accountant.get_epsilon(delta)


def reference_without_replacement(noise_multiplier, steps, batch_size, data_size, delta):
    """ε of the public accountant for batches of distinct rows drawn afresh for every step, one
    row replaced: the clipped gradient then moves by twice the clip, so half the noise."""
    accountant = RdpAccountant(
        orders=list(WITHOUT_REPLACEMENT_ORDERS),
        neighboring_relation=NeighboringRelation.REPLACE_ONE,
    )
    event = GaussianDpEvent(noise_multiplier / 2)
    accountant.compose(SampledWithoutReplacementDpEvent(data_size, batch_size, event), steps)
    return accountant.get_epsilon(delta)


WOR = "without_replacement"


class FakeModel:
    """What the callback needs of a model: attributes it can write."""

    def __init__(self, optimizer=None, steps_per_execution=None):
        self.stop_training = False
        if optimizer is not None:
            self.optimizer = optimizer
        if steps_per_execution is not None:
            self.steps_per_execution = steps_per_execution


class FakePrivateOptimizer:
    def __init__(self, effective, noise_multiplier=None):
        self.effective = effective
        if noise_multiplier is not None:
            self.noise_multiplier = noise_multiplier

    def effective_noise_multiplier(self, batch_size):
        return self.effective


def make_callback(model=None, **kwargs):
    settings = dict(
        epsilon=10.0, noise_multiplier=1.1, delta=1e-5, batch_size=10, data_size=1000, verbose=0
    )
    settings.update(kwargs)
    callback = DifferentialPrivacyCallback(**settings)
    callback.set_model(model if model is not None else FakeModel())
    return callback


def run_batches(callback, count):
    for batch in range(count):
        callback.on_train_batch_end(batch)


# --- the orders -------------------------------------------------------------------------


def test_orders_are_the_599_fixed_orders():
    assert len(RDP_ORDERS) == 599
    assert RDP_ORDERS[0] == 1.1
    assert RDP_ORDERS[98] == 10.9
    assert RDP_ORDERS[99] == 12
    assert RDP_ORDERS[-1] == 511
    assert 11 not in RDP_ORDERS
    assert list(RDP_ORDERS[:99]) == [1 + x / 10 for x in range(1, 100)]


# --- the budget of one run ---------------------------------------------------------------


@pytest.mark.parametrize(
    "noise_multiplier, steps, batch_size, data_size, delta",
    [
        (1.1, 1000, 64, 10000, 1e-5),
        (0.7, 10, 256, 100, 1e-3),  # batch larger than the data: q = 1
        (2.0, 5000, 32, 60000, 1e-6),
        (0.8, 1, 16, 1000, None),  # default delta 1e-4
    ],
)
def test_budget_matches_the_public_accountant(
    noise_multiplier, steps, batch_size, data_size, delta
):
    q = min(batch_size / data_size, 1.0)
    target_delta = delta if delta else 1 / (10 * data_size)
    epsilon = get_privacy_budget(noise_multiplier, steps, batch_size, data_size, delta)
    assert type(epsilon) is float
    assert epsilon == pytest.approx(reference_epsilon([(q, noise_multiplier, steps)], target_delta))


def test_default_delta_replaces_none_and_zero():
    explicit = get_privacy_budget(1.1, 100, 10, 1000, 0.0001)
    assert get_privacy_budget(1.1, 100, 10, 1000, None) == explicit
    assert get_privacy_budget(1.1, 100, 10, 1000, 0.0) == explicit


def test_sampling_probability_is_capped_at_one():
    assert get_privacy_budget(1.1, 5, 256, 100, 1e-5) == get_privacy_budget(1.1, 5, 100, 100, 1e-5)


def test_budget_grows_with_steps_and_is_a_python_float():
    values = [get_privacy_budget(1.1, steps, 10, 1000, 1e-5) for steps in (0, 1, 10, 100)]
    assert values[0] == 0.0
    assert all(type(value) is float for value in values)
    assert values == sorted(values) and values[1] > 0
    # Without noise nothing is private.
    assert get_privacy_budget(0, 1, 10, 1000, 1e-5) == float("inf")
    # The numeric noise multiplier of a numpy scalar or an int is converted.
    assert get_privacy_budget(np.float32(1.1), 10, 10, 1000, 1e-5) == pytest.approx(values[2])


@pytest.mark.parametrize(
    "args, message",
    [
        (
            (1.1, True, 10, 1000, 1e-5),
            "Argument 'steps' has incorrect type (expected int, got bool)",
        ),
        (
            (1.1, 10, np.int64(10), 1000, 1e-5),
            "Argument 'batch_size' has incorrect type (expected int, got int64)",
        ),
        (
            (1.1, 10, 10, 1000.0, 1e-5),
            "Argument 'data_size' has incorrect type (expected int, got float)",
        ),
        ((1.1, 10, 10, 1000, 1), "Argument 'delta' has incorrect type (expected float, got int)"),
    ],
)
def test_budget_refuses_wrong_types(args, message):
    with pytest.raises(TypeError) as info:
        get_privacy_budget(*args)
    assert str(info.value) == message


def test_budget_errors_of_values():
    with pytest.raises(TypeError):
        get_privacy_budget(None, 10, 10, 1000, 1e-5)
    with pytest.raises(ZeroDivisionError):
        get_privacy_budget(1.1, 10, 10, 0, None)
    with pytest.raises(ZeroDivisionError):
        get_privacy_budget(1.1, 10, 10, 0, 1e-5)
    with pytest.raises(ValueError):
        get_privacy_budget(1.1, -1, 10, 1000, 1e-5)
    with pytest.raises(ValueError):  # the accountant refuses a negative noise
        get_privacy_budget(-1.0, 10, 10, 1000, 1e-5)


def test_history_budget_composes_the_segments():
    history = [
        {"sampling_probability": 0.01, "noise_multiplier": 1.1, "steps": 30},
        {"sampling_probability": 0.02, "noise_multiplier": 1.1, "steps": 20},
    ]
    expected = reference_epsilon([(0.01, 1.1, 30), (0.02, 1.1, 20)], 1e-5)
    assert get_history_privacy_budget(history, 1e-5) == pytest.approx(expected)
    assert get_history_privacy_budget([], 1e-5) == 0.0
    with pytest.raises(ValueError):
        get_history_privacy_budget([{"steps": 3}], 1e-5)


# --- batches of distinct rows drawn without replacement ---------------------------------


def test_without_replacement_orders_are_a_subset_of_the_orders():
    assert set(WITHOUT_REPLACEMENT_ORDERS) <= set(RDP_ORDERS)
    assert list(WITHOUT_REPLACEMENT_ORDERS) == sorted(WITHOUT_REPLACEMENT_ORDERS)
    assert WITHOUT_REPLACEMENT_ORDERS[0] == 1.1 and WITHOUT_REPLACEMENT_ORDERS[-1] == 511


@pytest.mark.parametrize(
    "noise_multiplier, steps, batch_size, data_size, delta",
    [
        (1.1, 100, 64, 1000, 1e-5),
        (2.0, 1, 16, 200, None),  # default delta 1 / 2000
        (1.0, 10, 100, 100, 1e-3),  # the whole table in every batch
    ],
)
def test_without_replacement_budget_matches_the_public_accountant(
    noise_multiplier, steps, batch_size, data_size, delta
):
    epsilon = get_privacy_budget(
        noise_multiplier, steps, batch_size, data_size, delta, sampling=WOR
    )
    target_delta = delta if delta else 1 / (10 * data_size)
    expected = reference_without_replacement(
        noise_multiplier, steps, batch_size, data_size, target_delta
    )
    assert type(epsilon) is float and epsilon == pytest.approx(expected)
    # Replacing a row is accounted at twice the clip: more than the same noise alone gives.
    assert epsilon > reference_without_replacement(
        2 * noise_multiplier, steps, batch_size, data_size, target_delta
    )


def test_without_replacement_edge_values():
    assert get_privacy_budget(1.1, 0, 16, 200, 1e-5, sampling=WOR) == 0.0
    assert get_privacy_budget(0.0, 1, 16, 200, 1e-5, sampling=WOR) == float("inf")


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((1.1, 10, 17, 16, 1e-5, WOR), ValueError, "batch size 17, 16 rows"),
        ((1.1, 10, 0, 16, 1e-5, WOR), ValueError, "at least 1"),
        ((-1.0, 10, 4, 16, 1e-5, WOR), ValueError, "must not be negative"),
        ((1.1, 10, 4, 16, 1e-5, "shuffled"), ValueError, "'poisson' or 'without_replacement'"),
        ((1.1, 10, 4, 16, 1e-5, None), TypeError, "Argument 'sampling'"),
    ],
)
def test_without_replacement_refuses_impossible_settings(args, error, message):
    with pytest.raises(error, match=message):
        get_privacy_budget(*args)


def test_history_of_both_kinds_composes_and_warns(caplog):
    history = [
        {"sampling_probability": 0.08, "noise_multiplier": 1.1, "steps": 5},
        {
            "sampling": WOR,
            "batch_size": 16,
            "data_size": 200,
            "noise_multiplier": 1.1,
            "steps": 5,
        },
    ]
    alone = get_history_privacy_budget(history[1:], 1e-5)
    assert alone == pytest.approx(reference_without_replacement(1.1, 5, 16, 200, 1e-5))
    assert not caplog.records
    with caplog.at_level("WARNING", logger="vantelo.common.stennick"):
        both = get_history_privacy_budget(history, 1e-5)
    assert both > alone
    assert "mixes Poisson-sampled steps" in caplog.text


@pytest.mark.parametrize(
    "segment",
    [
        {"sampling": WOR, "batch_size": 17, "data_size": 16, "noise_multiplier": 1.0, "steps": 1},
        {"sampling": WOR, "batch_size": True, "data_size": 16, "noise_multiplier": 1.0, "steps": 1},
        {"sampling": WOR, "batch_size": 4, "noise_multiplier": 1.0, "steps": 1},
        {"sampling": "x", "batch_size": 4, "data_size": 16, "noise_multiplier": 1.0, "steps": 1},
        {"sampling": WOR, "batch_size": 4, "data_size": 16, "noise_multiplier": 1.0, "steps": -1},
    ],
)
def test_malformed_without_replacement_segments_are_refused(segment):
    with pytest.raises(ValueError):
        get_history_privacy_budget([segment], 1e-5)
    with pytest.raises(ValueError):
        make_callback(history=[segment])


# --- the callback ------------------------------------------------------------------------


def test_callback_state_after_construction_and_one_batch():
    model = FakeModel()
    callback = make_callback(model)
    assert callback.steps == 0 and callback.steps_taken == 0 and callback.history == []
    assert not hasattr(model, "epsilon")
    callback.on_train_batch_end(0)
    assert callback.steps == 1
    assert type(model.epsilon) is float
    assert model.epsilon == get_privacy_budget(1.1, 1, 10, 1000, 1e-5)
    assert callback.history == [{"sampling_probability": 0.01, "noise_multiplier": 1.1, "steps": 1}]
    assert not model.stop_training


def test_callback_stops_when_the_budget_is_reached_exactly(capsys):
    budget = get_privacy_budget(1.1, 3, 10, 1000, 1e-5)
    model = FakeModel()
    callback = make_callback(model, epsilon=budget, verbose=1)
    run_batches(callback, 2)
    assert not model.stop_training
    first = get_privacy_budget(1.1, 1, 10, 1000, 1e-5)
    second = get_privacy_budget(1.1, 2, 10, 1000, 1e-5)
    callback.on_train_batch_end(2)
    assert model.stop_training
    assert model.epsilon == budget
    assert capsys.readouterr().out == (
        "epsilon: %.3f < %.3f " % (first, budget)
        + "epsilon: %.3f < %.3f " % (second, budget)
        + "Exceeded differential privacy budget, finishing training. "
    )


def test_callback_budget_line_has_three_decimals(monkeypatch, capsys):
    monkeypatch.setattr(stennick, "_epsilon", lambda *args: 0.12345)
    callback = make_callback(epsilon=1, verbose=True)
    callback.on_train_batch_end(0)
    assert capsys.readouterr().out == "epsilon: 0.123 < 1.000 "


def test_silent_callback_still_writes_and_stops(capsys):
    model = FakeModel()
    callback = make_callback(model, epsilon=get_privacy_budget(1.1, 2, 10, 1000, 1e-5))
    run_batches(callback, 2)
    assert model.stop_training and model.epsilon > 0
    assert capsys.readouterr().out == ""


def test_callback_keeps_counting_across_runs_of_the_same_history():
    history = []
    first = make_callback(history=history)
    run_batches(first, 5)
    model = FakeModel()
    second = make_callback(model, history=history)
    second.on_train_begin()
    run_batches(second, 3)
    assert second.steps == 3 and second.steps_taken == 8
    assert history == [{"sampling_probability": 0.01, "noise_multiplier": 1.1, "steps": 8}]
    assert model.epsilon == get_privacy_budget(1.1, 8, 10, 1000, 1e-5)


def test_runs_on_frames_of_other_sizes_are_accounted_segment_by_segment():
    history = []
    run_batches(make_callback(history=history, data_size=1000), 4)
    model = FakeModel()
    later = make_callback(model, history=history, data_size=500)
    run_batches(later, 6)
    assert [segment["steps"] for segment in history] == [4, 6]
    expected = reference_epsilon([(0.01, 1.1, 4), (0.02, 1.1, 6)], 1e-5)
    assert model.epsilon == pytest.approx(expected)
    # More than either run alone would report.
    assert model.epsilon > get_privacy_budget(1.1, 10, 10, 1000, 1e-5)


def test_spent_budget_refuses_a_new_run():
    history = [{"sampling_probability": 0.01, "noise_multiplier": 1.1, "steps": 50}]
    spent = get_privacy_budget(1.1, 50, 10, 1000, 1e-5)
    model = FakeModel()
    callback = make_callback(model, epsilon=spent, history=history)
    assert callback.budget_spent
    with pytest.raises(PrivacyBudgetExhaustedError):
        callback.on_train_begin()
    assert model.stop_training and model.epsilon == spent
    assert history[0]["steps"] == 50


def test_accounting_uses_the_optimizer_noise_when_it_is_lower():
    model = FakeModel(FakePrivateOptimizer(0.9))
    callback = make_callback(model, noise_multiplier=1.1)
    callback.on_train_batch_end(0)
    assert model.epsilon == get_privacy_budget(0.9, 1, 10, 1000, 1e-5)
    # More noise than configured: the configured multiplier stays.
    model = FakeModel(FakePrivateOptimizer(2.0))
    callback = make_callback(model, noise_multiplier=1.1)
    callback.on_train_batch_end(0)
    assert model.epsilon == get_privacy_budget(1.1, 1, 10, 1000, 1e-5)


def test_callback_with_wrong_types_fails_at_the_first_batch():
    callback = make_callback(delta=1)
    with pytest.raises(TypeError, match="Argument 'delta'"):
        callback.on_train_batch_end(0)


def test_callback_refuses_a_malformed_history():
    with pytest.raises(TypeError):
        make_callback(history=({"steps": 1},))
    with pytest.raises(ValueError):
        make_callback(history=[{"sampling_probability": 0.1, "noise_multiplier": 1.0}])


# --- no step past the budget ------------------------------------------------------------


def budget_between(steps, sampling="poisson"):
    """A budget that ``steps`` steps keep within and one more step exceeds."""
    low = get_privacy_budget(1.1, steps, 10, 1000, 1e-5, sampling=sampling)
    high = get_privacy_budget(1.1, steps + 1, 10, 1000, 1e-5, sampling=sampling)
    return (low + high) / 2


@pytest.mark.parametrize("sampling", ["poisson", WOR])
def test_callback_stops_after_the_last_step_that_fits(sampling, capsys):
    model = FakeModel()
    budget = budget_between(3, sampling)
    callback = make_callback(model, epsilon=budget, sampling=sampling, verbose=1)
    callback.on_train_begin()
    run_batches(callback, 2)
    assert not model.stop_training
    callback.on_train_batch_end(2)
    assert model.stop_training and callback.steps == 3
    assert model.epsilon == get_privacy_budget(1.1, 3, 10, 1000, 1e-5, sampling=sampling)
    assert model.epsilon <= budget
    assert capsys.readouterr().out.endswith(
        "Exceeded differential privacy budget, finishing training. "
    )
    # A step after the stop is refused before it runs.
    with pytest.raises(PrivacyBudgetExhaustedError):
        callback.on_train_batch_begin(3)
    assert callback.steps == 3 and callback.history[0]["steps"] == 3


def test_callback_looks_ahead_a_whole_call_of_several_steps():
    model = FakeModel(steps_per_execution=3)
    callback = make_callback(model, epsilon=budget_between(5))
    callback.on_train_begin()
    callback.on_train_batch_begin(0)
    callback.on_train_batch_end(2)
    # Three more steps would give six: the run ends after three.
    assert callback.steps == 3 and model.stop_training
    assert model.epsilon <= budget_between(5)


@pytest.mark.parametrize("sampling", ["poisson", WOR])
def test_budget_below_one_step_is_refused_at_the_start(sampling):
    one_step = get_privacy_budget(1.1, 1, 10, 1000, 1e-5, sampling=sampling)
    model = FakeModel()
    callback = make_callback(model, epsilon=one_step / 2, sampling=sampling)
    with pytest.raises(ValueError) as info:
        callback.on_train_begin()
    assert "one private training step already spends epsilon %.3f" % one_step in str(info.value)
    assert model.stop_training and callback.history == [] and callback.steps == 0
    # The refusal names the noise multiplier that would let one step, and a short training, fit.
    fitting = callback.fitting_settings
    for noise, steps in (
        (fitting["noise_multiplier"], 1),
        (fitting["usable_noise_multiplier"], fitting["usable_steps"]),
    ):
        assert "noise multiplier of %g" % noise in str(info.value)
        assert get_privacy_budget(noise, steps, 10, 1000, 1e-5, sampling=sampling) <= one_step / 2


def test_no_room_for_another_step_refuses_a_new_run():
    history = [{"sampling_probability": 0.01, "noise_multiplier": 1.1, "steps": 3}]
    model = FakeModel()
    callback = make_callback(model, epsilon=budget_between(3), history=history)
    assert not callback.budget_spent
    with pytest.raises(PrivacyBudgetExhaustedError):
        callback.on_train_begin()
    assert model.stop_training and history[0]["steps"] == 3


@pytest.mark.parametrize(
    "earlier, limit, expected",
    [(0, 20, 7), (0, 5, 5), (2, 20, 5), (7, 20, 0), (0, 0, 0)],
)
def test_steps_within_budget(earlier, limit, expected):
    history = []
    if earlier:
        history.append({"sampling_probability": 0.01, "noise_multiplier": 1.1, "steps": earlier})
    callback = make_callback(epsilon=budget_between(7), history=history)
    assert callback.steps_within_budget(limit) == expected
    assert callback.steps_taken == earlier  # nothing recorded


def test_without_replacement_accounts_the_optimizers_own_noise():
    # Replacing a row is already accounted at twice the clip, whatever the microbatches: the
    # optimizer's multiplier counts, not the half it gives for adding or removing a row.
    optimizer = FakePrivateOptimizer(0.45, noise_multiplier=0.9)
    model = FakeModel(optimizer)
    callback = make_callback(model, noise_multiplier=1.1, sampling=WOR)
    callback.on_train_batch_end(0)
    assert callback.history == [
        {"sampling": WOR, "batch_size": 10, "data_size": 1000, "noise_multiplier": 0.9, "steps": 1}
    ]
    assert model.epsilon == get_privacy_budget(0.9, 1, 10, 1000, 1e-5, sampling=WOR)
    poisson = FakeModel(optimizer)
    make_callback(poisson, noise_multiplier=1.1).on_train_batch_end(0)
    assert poisson.epsilon == get_privacy_budget(0.45, 1, 10, 1000, 1e-5)


def test_a_run_of_the_other_sampling_starts_a_new_segment():
    history = []
    run_batches(make_callback(history=history), 2)
    later = make_callback(history=history, sampling=WOR)
    run_batches(later, 3)
    assert [segment["steps"] for segment in history] == [2, 3]
    assert history[1]["sampling"] == WOR
    assert later.steps_taken == 5


# --- without the accountant --------------------------------------------------------------


def load_stennick_copy(monkeypatch, replacement):
    monkeypatch.setitem(sys.modules, "dp_accounting", replacement)
    monkeypatch.delitem(sys.modules, "dp_accounting.rdp", raising=False)
    spec = importlib.util.spec_from_file_location("stennick_copy", stennick.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_module_loads_without_the_accountant(monkeypatch):
    module = load_stennick_copy(monkeypatch, None)
    with pytest.raises(ValueError) as info:
        module.get_privacy_budget(1.1, 10, 10, 1000, 1e-5)
    assert str(info.value) == MISSING_MESSAGE
    callback = module.DifferentialPrivacyCallback(1.0, 1.1, None, 10, 1000)
    callback.set_model(FakeModel())
    with pytest.raises(ValueError) as info:
        callback.on_train_batch_end(0)
    assert str(info.value) == MISSING_MESSAGE


def test_other_import_errors_of_the_accountant_propagate(monkeypatch):
    class Broken(types.ModuleType):
        def __getattr__(self, name):
            raise RuntimeError("broken install")

    with pytest.raises(RuntimeError, match="broken install"):
        load_stennick_copy(monkeypatch, Broken("dp_accounting"))


# --- in a Keras training run -------------------------------------------------------------


class RowLossModel(keras.Model):
    """A one-layer regression trained through the private optimizer's row-loss step."""

    def __init__(self):
        super().__init__()
        self.dense = keras.layers.Dense(1)

    def call(self, x):
        return self.dense(x)

    def train_step(self, data):
        x, y = data
        with tf.GradientTape() as tape:
            rows = tf.reduce_sum(tf.square(self(x) - y), axis=1)
        self.optimizer.minimize_rows(rows, self.trainable_variables, tape=tape)
        return {"total_loss": tf.reduce_mean(rows)}


@pytest.fixture
def dataset():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(40, 3)).astype("float32")
    y = (x @ np.array([[1.0], [-2.0], [0.5]], dtype="float32")).astype("float32")
    return tf.data.Dataset.from_tensor_slices((x, y)).repeat().batch(8)


def private_model(steps_per_execution=1):
    model = RowLossModel()
    optimizer = Optimizers.optimizer_privacy("adam")(
        name="optimizer",
        learning_rate=0.01,
        noise_multiplier=1.1,
        num_microbatches=None,
        l2_norm_clip=1.0,
    )
    model.compile(optimizer=optimizer, jit_compile=False, steps_per_execution=steps_per_execution)
    return model


def test_fit_runs_are_accounted_together_and_stop_at_the_budget(dataset):
    model = private_model()
    history = []
    settings = dict(epsilon=50.0, noise_multiplier=1.1, delta=1e-5, batch_size=8, data_size=40)
    model.fit(
        dataset,
        steps_per_epoch=3,
        epochs=2,
        verbose=0,
        callbacks=[DifferentialPrivacyCallback(verbose=0, history=history, **settings)],
    )
    assert model.epsilon == get_privacy_budget(1.1, 6, 8, 40, 1e-5)
    budget = get_privacy_budget(1.1, 10, 8, 40, 1e-5)
    settings["epsilon"] = budget
    callback = DifferentialPrivacyCallback(verbose=0, history=history, **settings)
    model.fit(dataset, steps_per_epoch=3, epochs=5, verbose=0, callbacks=[callback])
    # Four more steps reach the budget of ten; the run ends there.
    assert callback.steps == 4 and callback.steps_taken == 10
    assert int(model.optimizer.iterations.numpy()) == 10
    assert model.epsilon == budget
    with pytest.raises(PrivacyBudgetExhaustedError):
        model.fit(
            dataset,
            steps_per_epoch=3,
            epochs=1,
            verbose=0,
            callbacks=[DifferentialPrivacyCallback(verbose=0, history=history, **settings)],
        )
    assert int(model.optimizer.iterations.numpy()) == 10


@pytest.mark.parametrize("steps_per_execution", [1, 2])
def test_fit_stops_before_the_step_that_would_cross_the_budget(dataset, steps_per_execution):
    model = private_model(steps_per_execution)
    low = get_privacy_budget(1.1, 4, 8, 40, 1e-5)
    budget = (low + get_privacy_budget(1.1, 5, 8, 40, 1e-5)) / 2
    callback = DifferentialPrivacyCallback(
        epsilon=budget, noise_multiplier=1.1, delta=1e-5, batch_size=8, data_size=40, verbose=0
    )
    model.fit(dataset, steps_per_epoch=10, epochs=1, verbose=0, callbacks=[callback])
    assert int(model.optimizer.iterations.numpy()) == 4
    assert model.epsilon == low and model.epsilon <= budget
