"""Differential-privacy accounting for private training.

Every step of a differentially private optimizer (each microbatch's gradient clipped to a norm
bound, Gaussian noise added, one batch of rows per step) spends part of a privacy budget ε for a
fixed δ. The budget is worked out with the Rényi differential-privacy (RDP) accountant of the
``dp_accounting`` package, for the way the batches are really drawn:

- ``"poisson"`` (the default of :func:`get_privacy_budget` and of the callback): every row joins
  a step's batch on its own with probability q = batch size / rows. Neighbouring tables differ
  by one added or removed row; the accountant's Poisson-subsampled Gaussian mechanism, over
  :data:`RDP_ORDERS`.
- ``"without_replacement"``: every step's batch is a fresh, uniformly drawn set of exactly
  batch-size distinct rows (what the tabular synthesizer feeds its private engine).
  Neighbouring tables have the same number of rows and differ in one row (one row replaced).
  Replacing a row changes its microbatch's clipped gradient by up to twice the clipping norm,
  so the noise is accounted at half the noise multiplier. The accountant's
  sampled-without-replacement Gaussian mechanism is costly at high orders, so it is evaluated
  at a subset of :data:`RDP_ORDERS` (:data:`WITHOUT_REPLACEMENT_ORDERS`): fewer orders can
  only give a larger ε, never a smaller one.

ε is what the private optimizer's steps spend, nothing more: statistics taken from the table
outside those steps (metadata, column models fitted on the raw column, scalings) are not
covered by it.

The RDP of one step depends only on the sampling and the noise multiplier and is costly to
compute (about a second), so it is computed once per setting and cached; the RDP of ``n`` steps
is ``n`` times it (RDP composes additively), and converting it into ε is cheap.

The accountant is optional: without ``dp_accounting`` this module still loads and
:class:`DifferentialPrivacyCallback` can be built, but computing a budget raises a ValueError.

Budget history. A model may be trained by several ``fit`` calls, possibly on other frames. The
privacy spent by all of them adds up, so :class:`DifferentialPrivacyCallback` accounts for a
*history*: a list of segments, plain builtins that are safe to store in a model file:
``{"sampling_probability": q, "noise_multiplier": σ, "steps": n}`` for Poisson-sampled steps,
``{"sampling": "without_replacement", "batch_size": m, "data_size": N, "noise_multiplier": σ,
"steps": n}`` for steps on batches drawn without replacement. The owner of the trained model
keeps one list, hands it to the callback of every fit, and stores it with the model; the
callback updates it in place after every batch, so the record stays right even when training
ends with an error.

The callback never lets a step cross the budget: a run is refused before its first step when
that step would already exceed it, and training stops after the last step whose successor
would exceed it, so the reported ε never exceeds the budget.
"""

import functools
import logging
from typing import Any, Dict, List, Optional, Sequence, Tuple

import keras
import numpy as np

from vantelo.common import privacy_settings
from vantelo.util.typecheck import check_arg

try:
    from dp_accounting import (
        GaussianDpEvent,
        NeighboringRelation,
        PoissonSampledDpEvent,
        SampledWithoutReplacementDpEvent,
    )
    from dp_accounting.rdp import RdpAccountant, compute_epsilon
except ImportError:
    _HAS_ACCOUNTANT = False
else:
    _HAS_ACCOUNTANT = True

__all__ = [
    "RDP_ORDERS",
    "WITHOUT_REPLACEMENT_ORDERS",
    "SAMPLING_POISSON",
    "SAMPLING_WITHOUT_REPLACEMENT",
    "DifferentialPrivacyCallback",
    "PrivacyBudgetExhaustedError",
    "get_privacy_budget",
    "get_history_privacy_budget",
]

logger = logging.getLogger(__name__)

# The orders of the accountant: 1.1, 1.2, ..., 10.9, then 12, 13, ..., 511 (599 in all).
RDP_ORDERS: Tuple[float, ...] = tuple([1 + x / 10.0 for x in range(1, 100)] + list(range(12, 512)))

# The orders at which steps on batches drawn without replacement are accounted: the fractional
# orders, every integer order up to 64, then a few higher ones (the bound's cost grows with the
# square of the order up to 256). A subset of RDP_ORDERS.
WITHOUT_REPLACEMENT_ORDERS: Tuple[float, ...] = tuple(
    [order for order in RDP_ORDERS if order < 11]
    + list(range(12, 65))
    + [72, 80, 96, 128, 192, 256, 384, 511]
)
_SUBSET_INDEX = np.array([RDP_ORDERS.index(order) for order in WITHOUT_REPLACEMENT_ORDERS])

# How the rows of a step's batch are drawn.
SAMPLING_POISSON = "poisson"
SAMPLING_WITHOUT_REPLACEMENT = "without_replacement"
_SAMPLINGS = (SAMPLING_POISSON, SAMPLING_WITHOUT_REPLACEMENT)

_MISSING_ACCOUNTANT_MESSAGE = (
    "tensorflow_privacy is not installed. Please install vantelo with 'pip install vantelo[dp]' "
    "to get access to differential privacy features."
)

# Keys of one segment of a budget history.
_Q = "sampling_probability"
_SIGMA = "noise_multiplier"
_STEPS = "steps"
_SAMPLING = "sampling"
_BATCH = "batch_size"
_DATA = "data_size"
_POISSON_KEYS = frozenset({_Q, _SIGMA, _STEPS})
_WITHOUT_REPLACEMENT_KEYS = frozenset({_SAMPLING, _BATCH, _DATA, _SIGMA, _STEPS})


class PrivacyBudgetExhaustedError(RuntimeError):
    """Training was asked to continue although the privacy budget is already spent."""


def _require_accountant() -> None:
    if not _HAS_ACCOUNTANT:
        raise ValueError(_MISSING_ACCOUNTANT_MESSAGE)


@functools.lru_cache(maxsize=64)
def _one_step_rdp(sampling_probability: float, noise_multiplier: float) -> np.ndarray:
    """The RDP of one step of the Poisson-sampled Gaussian mechanism at every order of
    :data:`RDP_ORDERS` (cached, read-only)."""
    accountant = RdpAccountant(orders=list(RDP_ORDERS))
    accountant.compose(
        PoissonSampledDpEvent(sampling_probability, GaussianDpEvent(noise_multiplier))
    )
    rdp = accountant.rdp
    rdp.setflags(write=False)
    return rdp


@functools.lru_cache(maxsize=64)
def _one_step_rdp_without_replacement(
    batch_size: int, data_size: int, noise_multiplier: float
) -> np.ndarray:
    """The RDP of one step on a batch of ``batch_size`` distinct rows drawn uniformly from
    ``data_size`` rows, with noise of ``noise_multiplier`` times the clipping norm, at the orders
    of :data:`WITHOUT_REPLACEMENT_ORDERS` (one row replaced; cached, read-only)."""
    if noise_multiplier == 0:
        rdp = np.full(len(WITHOUT_REPLACEMENT_ORDERS), np.inf)
    else:
        accountant = RdpAccountant(
            orders=list(WITHOUT_REPLACEMENT_ORDERS),
            neighboring_relation=NeighboringRelation.REPLACE_ONE,
        )
        # Replacing a row moves its clipped gradient by up to twice the clipping norm.
        accountant.compose(
            SampledWithoutReplacementDpEvent(
                data_size, batch_size, GaussianDpEvent(noise_multiplier / 2.0)
            )
        )
        rdp = np.array(accountant.rdp, dtype=np.float64)
    rdp.setflags(write=False)
    return rdp


def _is_without_replacement(segment: Dict[str, Any]) -> bool:
    return segment.get(_SAMPLING) == SAMPLING_WITHOUT_REPLACEMENT


def _orders_of(segments: Sequence[Dict[str, Any]]) -> Tuple[float, ...]:
    """The orders at which ``segments`` are composed: the subset of the without-replacement
    accounting as soon as one segment is of that kind, else all of :data:`RDP_ORDERS`."""
    if any(_is_without_replacement(segment) for segment in segments):
        return WITHOUT_REPLACEMENT_ORDERS
    return RDP_ORDERS


def _segment_step_rdp(segment: Dict[str, Any], orders: Tuple[float, ...]) -> np.ndarray:
    """The RDP of one step of ``segment`` at ``orders`` (one of the two order lists)."""
    if _is_without_replacement(segment):
        return _one_step_rdp_without_replacement(
            segment[_BATCH], segment[_DATA], float(segment[_SIGMA])
        )
    rdp = _one_step_rdp(segment[_Q], segment[_SIGMA])
    return rdp if orders is RDP_ORDERS else rdp[_SUBSET_INDEX]


def _segment_rdp(segment: Dict[str, Any], orders: Tuple[float, ...]) -> np.ndarray:
    """The RDP of all the steps of ``segment``; no step spends nothing (also when one step is
    infinite)."""
    if segment[_STEPS] == 0:
        return np.zeros(len(orders))
    return segment[_STEPS] * _segment_step_rdp(segment, orders)


def _epsilon(rdp: np.ndarray, delta: float, orders: Tuple[float, ...] = RDP_ORDERS) -> float:
    """ε at ``delta`` for the RDP values over ``orders``, as a Python float."""
    epsilon, _ = compute_epsilon(orders, rdp, delta)
    return float(epsilon)


def _default_delta(delta: Optional[float], data_size: int) -> float:
    """``delta`` unless it is None or 0.0, else 1 / (10 · ``data_size``)."""
    return delta if delta else 1 / (10 * data_size)


def _sampling_probability(batch_size: int, data_size: int) -> float:
    """The share of the rows in one batch, at most 1."""
    return min(batch_size / data_size, 1.0)


def _check_sampling(sampling: Any) -> None:
    check_arg("sampling", sampling, str)
    if sampling not in _SAMPLINGS:
        raise ValueError(
            "The sampling of the batches is %r or %r (got %r)"
            % (SAMPLING_POISSON, SAMPLING_WITHOUT_REPLACEMENT, sampling)
        )


def _check_without_replacement(batch_size: int, data_size: int, noise_multiplier: float) -> None:
    """Refuse settings that batches drawn without replacement cannot have."""
    if batch_size < 1:
        raise ValueError("The batch size must be at least 1 (got %d)" % batch_size)
    if batch_size > data_size:
        raise ValueError(
            "A batch drawn without replacement cannot hold more rows than the data: batch size "
            "%d, %d rows" % (batch_size, data_size)
        )
    if not noise_multiplier >= 0:
        raise ValueError("The noise multiplier must not be negative (got %r)" % noise_multiplier)


def _new_segment(
    sampling: str, batch_size: int, data_size: int, noise_multiplier: float
) -> Dict[str, Any]:
    if sampling == SAMPLING_WITHOUT_REPLACEMENT:
        return {
            _SAMPLING: SAMPLING_WITHOUT_REPLACEMENT,
            _BATCH: batch_size,
            _DATA: data_size,
            _SIGMA: noise_multiplier,
            _STEPS: 0,
        }
    return {
        _Q: _sampling_probability(batch_size, data_size),
        _SIGMA: noise_multiplier,
        _STEPS: 0,
    }


def get_privacy_budget(
    noise_multiplier: float,
    steps: int,
    batch_size: int,
    data_size: int,
    delta: Optional[float] = None,
    sampling: str = SAMPLING_POISSON,
) -> float:
    """The privacy budget ε spent by ``steps`` private steps.

    Args:
        noise_multiplier: ratio of the noise's standard deviation to the clipping norm.
        steps: number of private training steps (batches).
        batch_size: rows per batch.
        data_size: rows of the training data.
        delta: δ of the (ε, δ) guarantee; None or 0.0 selects 1 / (10 · ``data_size``).
        sampling: how each step's batch is drawn: ``"poisson"`` (each row on its own with
            probability ``batch_size / data_size``, at most 1) or ``"without_replacement"``
            (exactly ``batch_size`` distinct rows, drawn afresh for every step; one row
            replaced, see the module description).

    Returns:
        ε as a Python float (infinite for a noise multiplier of 0).

    Raises:
        TypeError: ``noise_multiplier`` is not a real number; ``steps``, ``batch_size`` or
            ``data_size`` is not exactly an int; ``delta`` is neither exactly a float nor None;
            ``sampling`` is not exactly a str.
        ValueError: the accountant is not installed; ``steps`` is negative; ``sampling`` is
            unknown; without replacement, a batch of fewer than 1 or of more rows than the data;
            the accountant refuses the values (a sampling probability or noise multiplier below
            0).
        ZeroDivisionError: ``data_size`` is 0.
    """
    noise_multiplier = float(noise_multiplier)
    check_arg("steps", steps, int)
    check_arg("batch_size", batch_size, int)
    check_arg("data_size", data_size, int)
    check_arg("delta", delta, float, optional=True)
    _check_sampling(sampling)
    _require_accountant()
    if steps < 0:
        raise ValueError("The number of steps must not be negative (got %d)" % steps)
    target_delta = _default_delta(delta, data_size)
    if sampling == SAMPLING_WITHOUT_REPLACEMENT:
        _check_without_replacement(batch_size, data_size, noise_multiplier)
    segment = _new_segment(sampling, batch_size, data_size, noise_multiplier)
    segment[_STEPS] = steps
    orders = _orders_of([segment])
    return _epsilon(_segment_rdp(segment, orders), target_delta, orders)


def _history_rdp(
    history: Sequence[Dict[str, Any]], orders: Tuple[float, ...] = RDP_ORDERS
) -> np.ndarray:
    rdp = np.zeros(len(orders))
    for segment in history:
        rdp = rdp + _segment_rdp(segment, orders)
    return rdp


def _check_history(history: Any) -> None:
    check_arg("history", history, list)
    for segment in history:
        keys = set(segment) if type(segment) is dict else None
        if keys == _WITHOUT_REPLACEMENT_KEYS and _is_without_replacement(segment):
            batch, data = segment[_BATCH], segment[_DATA]
            if type(batch) is not int or type(data) is not int or not 1 <= batch <= data:
                raise ValueError(
                    "A privacy history segment without replacement holds a batch size and a "
                    "data size, ints with 1 <= batch size <= data size (got %r)" % (segment,)
                )
        elif keys != _POISSON_KEYS:
            raise ValueError(
                "A privacy history holds dictionaries with the keys %r, %r and %r, or %r, %r, "
                "%r, %r and %r (got %r)"
                % (_Q, _SIGMA, _STEPS, _SAMPLING, _BATCH, _DATA, _SIGMA, _STEPS, segment)
            )
        if type(segment[_STEPS]) is not int or segment[_STEPS] < 0:
            raise ValueError("The steps of a privacy history segment must be an int >= 0")


def _warn_if_mixed(history: Sequence[Dict[str, Any]]) -> None:
    kinds = {_is_without_replacement(segment) for segment in history if segment[_STEPS]}
    if len(kinds) > 1:
        logger.warning(
            "The privacy history mixes Poisson-sampled steps (one row added or removed) with "
            "steps on batches drawn without replacement (one row replaced); their budgets are "
            "added up, which is only an estimate across the two kinds of neighbouring tables."
        )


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
    _warn_if_mixed(history)
    orders = _orders_of(history)
    return _epsilon(_history_rdp(history, orders), delta, orders)


class DifferentialPrivacyCallback(keras.callbacks.Callback):
    """Training callback that accounts for the privacy budget after every batch, writes the
    spent ε onto the model as ``epsilon`` and ends training before a step would cross the
    budget ``epsilon``.

    Every batch is one private step of ``batch_size`` rows out of ``data_size``, drawn as
    ``sampling`` says (see :func:`get_privacy_budget`); the caller feeds batches drawn that way.
    The spent ε covers the steps of earlier training runs recorded in ``history`` as well as
    this callback's, and never exceeds the budget:

    - at the start of a run, a budget that the run's first step (or first call of the training
      function, which may run several steps) would already exceed is refused: with a ValueError
      giving the cost of one step when nothing was spent yet, else with
      :class:`PrivacyBudgetExhaustedError`; no private step is taken;
    - after every batch, training stops when the spent ε reaches the budget or when the next
      call's steps would exceed it;
    - before every batch, a call whose steps would exceed the budget (training that went on
      although it was stopped) fails with :class:`PrivacyBudgetExhaustedError` before it runs.

    When the model's optimizer is a private optimizer of :mod:`vantelo.common.optimizers`,
    the steps are accounted with the noise it really adds whenever that is lower than
    ``noise_multiplier``: with Poisson sampling its effective noise multiplier for this batch
    size, without replacement its noise multiplier (the replacement of a row is already
    accounted at twice the clipping norm, whatever the microbatches).

    Args:
        epsilon: the wanted budget; no step is taken that would make the spent ε exceed it.
        noise_multiplier: ratio of the noise's standard deviation to the clipping norm.
        delta: δ of the guarantee; None selects 1 / (10 · ``data_size``).
        batch_size: rows per training batch.
        data_size: rows of the frame trained on.
        verbose: print the budget after every batch when true.
        history: the budget history of the model's earlier training runs; this list itself is
            updated in place after every batch. None starts a new, empty history.
        sampling: how the batches are drawn, ``"poisson"`` or ``"without_replacement"``.

    Raises:
        TypeError, ValueError: ``history`` is not a list of well-formed segments, or
            ``sampling`` is not one of the two texts.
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
        sampling: str = SAMPLING_POISSON,
    ) -> None:
        super().__init__()
        if history is None:
            history = []
        _check_history(history)
        _check_sampling(sampling)
        self.max_desired_epsilon = epsilon
        self.noise_multiplier = noise_multiplier
        self.delta = delta
        self.batch_size = batch_size
        self.data_size = data_size
        self.steps = 0
        self._verbose = verbose
        self.history = history
        self.sampling = sampling
        self._segment: Optional[Dict[str, Any]] = None
        self._orders: Tuple[float, ...] = RDP_ORDERS
        self._earlier_rdp: Optional[np.ndarray] = None
        self._step_rdp: Optional[np.ndarray] = None
        self._target_delta: Optional[float] = None
        self._batch_begin: Optional[int] = None
        # What would have fitted the budget, once check_budget refused it as too small.
        self.fitting_settings: Optional[Dict[str, Any]] = None

    @property
    def steps_taken(self) -> int:
        """Private steps of every training run in the history, this callback's included."""
        return sum(segment[_STEPS] for segment in self.history)

    def _accounting_noise_multiplier(self, optimizer: Any = None) -> float:
        """The noise multiplier the steps are accounted with: the configured one, or the
        private optimizer's (``optimizer``, else the model's) when that is lower."""
        noise_multiplier = float(self.noise_multiplier)
        if optimizer is None:
            optimizer = getattr(self.model, "optimizer", None)
        effective = getattr(optimizer, "effective_noise_multiplier", None)
        if callable(effective):
            raw = getattr(optimizer, "noise_multiplier", None)
            if self.sampling == SAMPLING_WITHOUT_REPLACEMENT and type(raw) in (int, float):
                actual = float(raw)
            else:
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

    def _prepare(self, optimizer: Any = None) -> None:
        """Check the settings and fix the segment of the history this run's steps go to: the
        last one when it has the same sampling and noise, else a new one (added to the history
        with the first step)."""
        noise_multiplier = self._accounting_noise_multiplier(optimizer)
        # The same checks, messages and errors as the budget of a single run.
        get_privacy_budget(
            noise_multiplier, 0, self.batch_size, self.data_size, self.delta, self.sampling
        )
        self._target_delta = _default_delta(self.delta, self.data_size)
        segment = _new_segment(self.sampling, self.batch_size, self.data_size, noise_multiplier)
        last = self.history[-1] if self.history else None
        same = last is not None and all(
            last.get(key) == value for key, value in segment.items() if key != _STEPS
        )
        if same and set(last) == set(segment):
            self._segment = last
            earlier = self.history[:-1]
        else:
            self._segment = segment
            earlier = self.history
        _warn_if_mixed(list(earlier) + [dict(segment, steps=1)])
        self._orders = _orders_of(list(earlier) + [segment])
        self._earlier_rdp = _history_rdp(earlier, self._orders)
        self._step_rdp = _segment_step_rdp(segment, self._orders)

    def _epsilon_after(self, more: int) -> float:
        """ε spent once ``more`` further steps are taken."""
        steps = self._segment[_STEPS] + more
        if steps == 0:
            rdp = self._earlier_rdp
        else:
            rdp = self._earlier_rdp + steps * self._step_rdp
        return _epsilon(rdp, self._target_delta, self._orders)

    def _current_epsilon(self) -> float:
        return self._epsilon_after(0)

    def _steps_per_call(self) -> int:
        """Steps the model takes per call of its training function."""
        steps = getattr(self.model, "steps_per_execution", 1)
        return steps if type(steps) is int and steps >= 1 else 1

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

    def check_budget(self, steps: int = 1, optimizer: Any = None) -> float:
        """Fix the accounting and make sure that ``steps`` further steps keep within the budget;
        returns the ε they would leave spent. Nothing is recorded.

        Args:
            steps: the steps about to be taken (at least 1).
            optimizer: the optimizer that will take them; None consults the model's.

        Raises:
            TypeError: ``steps`` is not exactly an int.
            ValueError: ``steps`` is below 1; nothing was spent yet and the steps would exceed
                the budget (the message gives the cost of one step); the settings are refused
                (see :func:`get_privacy_budget`).
            PrivacyBudgetExhaustedError: the earlier steps leave no room for ``steps`` more.
        """
        check_arg("steps", steps, int)
        if steps < 1:
            raise ValueError("The steps to check must be at least 1 (got %d)" % steps)
        self._prepare(optimizer)
        budget = self.max_desired_epsilon
        spent = self._current_epsilon()
        after = self._epsilon_after(steps)
        if spent < budget and after <= budget:
            return after
        if self.steps_taken == 0:
            one = self._epsilon_after(1)
            message = (
                "The differential privacy budget epsilon %.3f is too small: one private training "
                "step already spends epsilon %.3f (a batch of %d of %d rows, noise multiplier "
                "%.4g, delta %.3g)"
                % (
                    budget,
                    one,
                    self.batch_size,
                    self.data_size,
                    self._segment[_SIGMA],
                    self._target_delta,
                )
            )
            if steps > 1 and one <= budget:
                message += ", and the %d steps of one training call spend %.3f" % (steps, after)
            raise ValueError(
                message + "; raise the budget or the noise multiplier, or train on smaller "
                "batches of more rows." + self._fitting_settings_text(max(steps, 1))
            )
        raise PrivacyBudgetExhaustedError(
            "The differential privacy budget is spent: epsilon %.3f after %d private training "
            "steps, and %d more would spend %.3f > %.3f; training further would spend more."
            % (spent, self.steps_taken, steps, after, budget)
        )

    def _fitting_settings_text(self, steps: int) -> str:
        """What would fit the budget, for the refusal of :meth:`check_budget`: the noise
        multiplier and the batch size that let ``steps`` steps keep within it, and the noise
        multiplier for a short training; also kept as :attr:`fitting_settings`."""
        budget = float(self.max_desired_epsilon)
        arguments = (self.batch_size, self.data_size)
        noise = float(self._segment[_SIGMA])
        delta = self._target_delta
        wor = self.sampling == SAMPLING_WITHOUT_REPLACEMENT
        one_step = privacy_settings.fitting_noise_multiplier(
            budget, steps, *arguments, noise, delta, wor
        )
        batch = None
        if steps == 1:
            batch = privacy_settings.fitting_batch_size(budget, *arguments, noise, delta, wor)
        usable = privacy_settings.USABLE_STEPS
        training = privacy_settings.fitting_noise_multiplier(
            budget, usable, *arguments, noise, delta, wor
        )
        self.fitting_settings = {
            "noise_multiplier": one_step,
            "batch_size": batch,
            "usable_noise_multiplier": training,
            "usable_steps": usable,
        }
        what = "One step fits" if steps == 1 else "The %d steps of one call fit" % steps
        if one_step is None:
            text = " No noise multiplier up to %g makes %s fit at this batch size" % (
                privacy_settings.LARGEST_NOISE_MULTIPLIER,
                "one step" if steps == 1 else "them",
            )
        else:
            text = " %s with a noise multiplier of %g at this batch size" % (what, one_step)
        if batch is not None:
            text += ", or with a batch size of %d at this noise multiplier" % batch
        elif steps == 1:
            text += "; no batch size makes it fit at this noise multiplier"
        if training is not None:
            text += "; %d steps, a short training, fit with a noise multiplier of %g" % (
                usable,
                training,
            )
        return text + "."

    def steps_within_budget(self, limit: int, optimizer: Any = None) -> int:
        """The most further steps, at most ``limit``, that keep the spent ε within the budget
        (0 when not one more fits). Nothing is recorded.

        Args:
            limit: the steps planned.
            optimizer: the optimizer that will take them; None consults the model's.

        Raises:
            TypeError: ``limit`` is not exactly an int.
            ValueError: the settings are refused (see :func:`get_privacy_budget`).
        """
        check_arg("limit", limit, int)
        self._prepare(optimizer)
        budget = self.max_desired_epsilon
        if limit <= 0 or self._epsilon_after(1) > budget:
            return 0
        if self._epsilon_after(limit) <= budget:
            return limit
        low, high = 1, limit  # ε after ``low`` steps fits, after ``high`` it does not
        while high - low > 1:
            middle = (low + high) // 2
            if self._epsilon_after(middle) <= budget:
                low = middle
            else:
                high = middle
        return low

    def on_train_begin(self, logs: Optional[Dict[str, Any]] = None) -> None:
        """Fix the accounting of this run; refuse to train when the first call's steps would
        cross the budget.

        Raises:
            ValueError: nothing was spent yet and the first steps would exceed the budget.
            PrivacyBudgetExhaustedError: the earlier steps leave no room for more.
        """
        try:
            self.check_budget(self._steps_per_call())
        except (ValueError, PrivacyBudgetExhaustedError):
            if self._segment is not None:
                self.model.epsilon = self._current_epsilon()
            self.model.stop_training = True
            raise

    def on_train_batch_begin(self, batch: int, logs: Optional[Dict[str, Any]] = None) -> None:
        """Remember the index of the run's first step of this call, and refuse a call whose
        steps would cross the budget.

        Raises:
            PrivacyBudgetExhaustedError: the coming steps would make ε exceed the budget.
        """
        self._batch_begin = batch if type(batch) is int else None
        if self._segment is None:
            self._prepare()
        coming = self._steps_per_call()
        after = self._epsilon_after(coming)
        if after > self.max_desired_epsilon:
            self.model.stop_training = True
            raise PrivacyBudgetExhaustedError(
                "The next %d private training steps would spend epsilon %.3f > %.3f; they are "
                "not taken." % (coming, after, self.max_desired_epsilon)
            )

    def on_train_batch_end(self, batch: int, logs: Optional[Dict[str, Any]] = None) -> None:
        """Count the batch, write the spent ε onto the model, and stop training when the budget
        is reached or the next call's steps would exceed it."""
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
        budget = self.max_desired_epsilon
        if epsilon >= budget or self._epsilon_after(self._steps_per_call()) > budget:
            self.model.stop_training = True
            if self._verbose:
                print("Exceeded differential privacy budget, finishing training. ", end="")
        elif self._verbose:
            print(
                "epsilon: " + format(epsilon, ".3f") + " < " + format(budget, ".3f") + " ",
                end="",
            )
