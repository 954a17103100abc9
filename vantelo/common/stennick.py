"""Differential-privacy accounting for private training.

Every step of a differentially private optimizer (each microbatch's gradient clipped to a norm
bound, Gaussian noise added, one batch of rows per step) spends part of a privacy budget ε for a
fixed δ. The budget is worked out with the Rényi differential-privacy (RDP) accountant of the
``dp_accounting`` package for the Poisson-sampled Gaussian mechanism, over :data:`RDP_ORDERS`.

The RDP of one step depends only on the sampling probability q and the noise multiplier σ and
is costly to compute (about a second), so it is computed once per (q, σ) and cached; the RDP of
``n`` steps is ``n`` times it (RDP composes additively), and converting it into ε is cheap.

The accountant is optional: without ``dp_accounting`` this module still loads and
:class:`DifferentialPrivacyCallback` can be built, but computing a budget raises a ValueError.

Budget history. A model may be trained by several ``fit`` calls, possibly on other frames. The
privacy spent by all of them adds up, so :class:`DifferentialPrivacyCallback` accounts for a
*history*: a list of segments ``{"sampling_probability": q, "noise_multiplier": σ, "steps": n}``
(plain builtins, safe to store in a model file). The owner of the trained model keeps one list,
hands it to the callback of every fit, and stores it with the model; the callback updates it in
place after every batch, so the record stays right even when training ends with an error.
"""

import functools
import logging
from typing import Any, Dict, List, Optional, Sequence, Tuple

import keras
import numpy as np

from vantelo.util.typecheck import check_arg

try:
    from dp_accounting import GaussianDpEvent, PoissonSampledDpEvent
    from dp_accounting.rdp import RdpAccountant, compute_epsilon
except ImportError:
    _HAS_ACCOUNTANT = False
else:
    _HAS_ACCOUNTANT = True

__all__ = [
    "RDP_ORDERS",
    "DifferentialPrivacyCallback",
    "PrivacyBudgetExhaustedError",
    "get_privacy_budget",
    "get_history_privacy_budget",
]

logger = logging.getLogger(__name__)

# The orders of the accountant: 1.1, 1.2, ..., 10.9, then 12, 13, ..., 511 (599 in all).
RDP_ORDERS: Tuple[float, ...] = tuple([1 + x / 10.0 for x in range(1, 100)] + list(range(12, 512)))

_MISSING_ACCOUNTANT_MESSAGE = (
    "tensorflow_privacy is not installed. Please install vantelo with 'pip install vantelo[dp]' "
    "to get access to differential privacy features."
)

# Keys of one segment of a budget history.
_Q = "sampling_probability"
_SIGMA = "noise_multiplier"
_STEPS = "steps"


class PrivacyBudgetExhaustedError(RuntimeError):
    """Training was asked to continue although the privacy budget is already spent."""


def _require_accountant() -> None:
    if not _HAS_ACCOUNTANT:
        raise ValueError(_MISSING_ACCOUNTANT_MESSAGE)


@functools.lru_cache(maxsize=64)
def _one_step_rdp(sampling_probability: float, noise_multiplier: float) -> np.ndarray:
    """The RDP of one step of the Poisson-sampled Gaussian mechanism at every order (cached,
    read-only)."""
    accountant = RdpAccountant(orders=list(RDP_ORDERS))
    accountant.compose(
        PoissonSampledDpEvent(sampling_probability, GaussianDpEvent(noise_multiplier))
    )
    rdp = accountant.rdp
    rdp.setflags(write=False)
    return rdp


def _steps_rdp(sampling_probability: float, noise_multiplier: float, steps: int) -> np.ndarray:
    """The RDP of ``steps`` steps; no step spends nothing (also when one step is infinite)."""
    if steps == 0:
        return np.zeros(len(RDP_ORDERS))
    return steps * _one_step_rdp(sampling_probability, noise_multiplier)


def _epsilon(rdp: np.ndarray, delta: float) -> float:
    """ε at ``delta`` for the RDP values over :data:`RDP_ORDERS`, as a Python float."""
    epsilon, _ = compute_epsilon(RDP_ORDERS, rdp, delta)
    return float(epsilon)


def _default_delta(delta: Optional[float], data_size: int) -> float:
    """``delta`` unless it is None or 0.0, else 1 / (10 · ``data_size``)."""
    return delta if delta else 1 / (10 * data_size)


def _sampling_probability(batch_size: int, data_size: int) -> float:
    """The share of the rows in one batch, at most 1."""
    return min(batch_size / data_size, 1.0)


def get_privacy_budget(
    noise_multiplier: float,
    steps: int,
    batch_size: int,
    data_size: int,
    delta: Optional[float] = None,
) -> float:
    """The privacy budget ε spent by ``steps`` private steps.

    Args:
        noise_multiplier: ratio of the noise's standard deviation to the clipping norm.
        steps: number of private training steps (batches).
        batch_size: rows per batch.
        data_size: rows of the training data.
        delta: δ of the (ε, δ) guarantee; None or 0.0 selects 1 / (10 · ``data_size``).

    Returns:
        ε as a Python float (infinite for a noise multiplier of 0).

    Raises:
        TypeError: ``noise_multiplier`` is not a real number; ``steps``, ``batch_size`` or
            ``data_size`` is not exactly an int; ``delta`` is neither exactly a float nor None.
        ValueError: the accountant is not installed; ``steps`` is negative; the accountant
            refuses the values (a sampling probability or noise multiplier below 0).
        ZeroDivisionError: ``data_size`` is 0.
    """
    noise_multiplier = float(noise_multiplier)
    check_arg("steps", steps, int)
    check_arg("batch_size", batch_size, int)
    check_arg("data_size", data_size, int)
    check_arg("delta", delta, float, optional=True)
    _require_accountant()
    if steps < 0:
        raise ValueError("The number of steps must not be negative (got %d)" % steps)
    target_delta = _default_delta(delta, data_size)
    q = _sampling_probability(batch_size, data_size)
    return _epsilon(_steps_rdp(q, noise_multiplier, steps), target_delta)


def _history_rdp(history: Sequence[Dict[str, Any]]) -> np.ndarray:
    rdp = np.zeros(len(RDP_ORDERS))
    for segment in history:
        rdp = rdp + _steps_rdp(segment[_Q], segment[_SIGMA], segment[_STEPS])
    return rdp


def _check_history(history: Any) -> None:
    check_arg("history", history, list)
    for segment in history:
        if type(segment) is not dict or set(segment) != {_Q, _SIGMA, _STEPS}:
            raise ValueError(
                "A privacy history holds dictionaries with the keys %r, %r and %r (got %r)"
                % (_Q, _SIGMA, _STEPS, segment)
            )
        if type(segment[_STEPS]) is not int or segment[_STEPS] < 0:
            raise ValueError("The steps of a privacy history segment must be an int >= 0")


def get_history_privacy_budget(history: List[Dict[str, Any]], delta: float) -> float:
    """The privacy budget ε spent by all the segments of a budget history, at ``delta``.

    Args:
        history: segments as :class:`DifferentialPrivacyCallback` records them.
        delta: δ of the (ε, δ) guarantee.

    Raises:
        TypeError: ``history`` is not exactly a list or ``delta`` not exactly a float.
        ValueError: the accountant is not installed, or a segment is malformed.
    """
    _check_history(history)
    check_arg("delta", delta, float)
    _require_accountant()
    return _epsilon(_history_rdp(history), delta)


class DifferentialPrivacyCallback(keras.callbacks.Callback):
    """Training callback that accounts for the privacy budget after every batch, writes the
    spent ε onto the model as ``epsilon`` and stops training once it reaches ``epsilon``.

    Every batch is one private step at the sampling probability ``batch_size / data_size``
    (at most 1). The spent ε covers the steps of earlier training runs recorded in
    ``history`` as well as this callback's; a run whose budget is already spent is refused at
    its start with :class:`PrivacyBudgetExhaustedError`, before any private step.

    When the model's optimizer is a private optimizer of :mod:`vantelo.common.optimizers`,
    the steps are accounted with the noise it really adds (its effective noise multiplier for
    this batch size) whenever that is lower than ``noise_multiplier``.

    Args:
        epsilon: the wanted budget; training stops once the spent ε reaches it.
        noise_multiplier: ratio of the noise's standard deviation to the clipping norm.
        delta: δ of the guarantee; None selects 1 / (10 · ``data_size``).
        batch_size: rows per training batch.
        data_size: rows of the frame trained on.
        verbose: print the budget after every batch when true.
        history: the budget history of the model's earlier training runs; this list itself is
            updated in place after every batch. None starts a new, empty history.

    Raises:
        TypeError, ValueError: ``history`` is not a list of well-formed segments.
    """

    def __init__(
        self,
        epsilon: float,
        noise_multiplier: float,
        delta: Optional[float],
        batch_size: int,
        data_size: int,
        verbose: Any = True,
        history: Optional[List[Dict[str, Any]]] = None,
    ) -> None:
        super().__init__()
        if history is None:
            history = []
        _check_history(history)
        self.max_desired_epsilon = epsilon
        self.noise_multiplier = noise_multiplier
        self.delta = delta
        self.batch_size = batch_size
        self.data_size = data_size
        self.steps = 0
        self._verbose = verbose
        self.history = history
        self._segment: Optional[Dict[str, Any]] = None
        self._earlier_rdp: Optional[np.ndarray] = None
        self._step_rdp: Optional[np.ndarray] = None
        self._target_delta: Optional[float] = None
        self._batch_begin: Optional[int] = None

    @property
    def steps_taken(self) -> int:
        """Private steps of every training run in the history, this callback's included."""
        return sum(segment[_STEPS] for segment in self.history)

    def _accounting_noise_multiplier(self) -> float:
        """The noise multiplier the steps are accounted with: the configured one, or the
        private optimizer's effective one when that is lower."""
        noise_multiplier = float(self.noise_multiplier)
        optimizer = getattr(self.model, "optimizer", None)
        effective = getattr(optimizer, "effective_noise_multiplier", None)
        if callable(effective):
            actual = float(effective(self.batch_size))
            if actual < noise_multiplier:
                logger.warning(
                    "The optimizer adds noise of an effective multiplier %.4g, less than the "
                    "configured %.4g; the privacy budget is accounted with %.4g.",
                    actual,
                    noise_multiplier,
                    actual,
                )
                noise_multiplier = actual
        elif isinstance(optimizer, keras.optimizers.Optimizer):
            logger.warning(
                "The model's optimizer %s is not private; the reported epsilon assumes noise of "
                "multiplier %.4g that it does not add.",
                type(optimizer).__name__,
                noise_multiplier,
            )
        return noise_multiplier

    def _prepare(self) -> None:
        """Check the settings and fix the segment of the history this run's steps go to: the
        last one when it has the same sampling probability and noise, else a new one (added
        to the history with the first step)."""
        noise_multiplier = self._accounting_noise_multiplier()
        # The same checks, messages and errors as the budget of a single run.
        get_privacy_budget(noise_multiplier, 0, self.batch_size, self.data_size, self.delta)
        q = _sampling_probability(self.batch_size, self.data_size)
        self._target_delta = _default_delta(self.delta, self.data_size)
        last = self.history[-1] if self.history else None
        if last is not None and last[_Q] == q and last[_SIGMA] == noise_multiplier:
            self._segment = last
            self._earlier_rdp = _history_rdp(self.history[:-1])
        else:
            self._segment = {_Q: q, _SIGMA: noise_multiplier, _STEPS: 0}
            self._earlier_rdp = _history_rdp(self.history)
        self._step_rdp = _one_step_rdp(q, noise_multiplier)

    def _current_epsilon(self) -> float:
        steps = self._segment[_STEPS]
        if steps == 0:
            rdp = self._earlier_rdp
        else:
            rdp = self._earlier_rdp + steps * self._step_rdp
        return _epsilon(rdp, self._target_delta)

    @property
    def spent_epsilon(self) -> float:
        """ε spent by every step recorded in the history so far (needs the model set when the
        model's optimizer should be consulted)."""
        if self._segment is None:
            self._prepare()
        return self._current_epsilon()

    @property
    def budget_spent(self) -> bool:
        """Whether the spent ε has reached the wanted budget."""
        return self.spent_epsilon >= self.max_desired_epsilon

    def on_train_begin(self, logs: Optional[Dict[str, Any]] = None) -> None:
        """Fix the accounting of this run; refuse to train when the budget is already spent.

        Raises:
            PrivacyBudgetExhaustedError: the earlier steps have spent the wanted budget.
        """
        self._prepare()
        epsilon = self._current_epsilon()
        if epsilon >= self.max_desired_epsilon:
            self.model.epsilon = epsilon
            self.model.stop_training = True
            raise PrivacyBudgetExhaustedError(
                "The differential privacy budget is spent: epsilon %.3f >= %.3f after %d private "
                "training steps; training further would spend more."
                % (epsilon, self.max_desired_epsilon, self.steps_taken)
            )

    def on_train_batch_begin(self, batch: int, logs: Optional[Dict[str, Any]] = None) -> None:
        """Remember the index of the run's first step of this call."""
        self._batch_begin = batch if type(batch) is int else None

    def on_train_batch_end(self, batch: int, logs: Optional[Dict[str, Any]] = None) -> None:
        """Count the batch, write the spent ε onto the model and stop at the budget."""
        if self._segment is None:
            self._prepare()
        if not any(segment is self._segment for segment in self.history[-1:]):
            self.history.append(self._segment)
        taken = 1
        if self._batch_begin is not None and batch >= self._batch_begin:
            # Several steps per call when the model runs more than one step per execution.
            taken = batch - self._batch_begin + 1
        self._batch_begin = None
        self.steps += taken
        self._segment[_STEPS] += taken
        epsilon = self._current_epsilon()
        self.model.epsilon = epsilon
        if epsilon >= self.max_desired_epsilon:
            self.model.stop_training = True
            if self._verbose:
                print("Exceeded differential privacy budget, finishing training. ", end="")
        elif self._verbose:
            print(
                "epsilon: "
                + format(epsilon, ".3f")
                + " < "
                + format(self.max_desired_epsilon, ".3f")
                + " ",
                end="",
            )
