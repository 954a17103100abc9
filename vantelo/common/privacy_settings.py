"""Settings that fit a differential-privacy budget, for a refusal to say what would train.

When one private step already spends more than the budget, the caller is told which noise
multiplier (at its batch size) or which batch size (at its noise multiplier) would let one
step, or a short training of :data:`USABLE_STEPS` steps, keep within it.

The search accounts as :mod:`vantelo.common.stennick` does (the same sampling and neighbouring
tables) but at a small set of orders (:data:`QUICK_ORDERS`), so that it takes about a tenth of a
second per setting. Fewer orders can only give a larger ε: a setting found here keeps within
the budget under the full accounting too, and may be a little more than needed.

Noise multipliers are searched on a ladder of round values (1, 1.25, 1.5, 2, 2.5, 3, 4, 5, 6,
8 times a power of ten) up to :data:`LARGEST_NOISE_MULTIPLIER`; batch sizes among all sizes
from 1 to the current one.
"""

import functools
from typing import Optional, Tuple

# Steps of a short training that gives a usable model on a small table.
USABLE_STEPS = 1000

# The orders of the quick accounting: a subset of what the full accounting uses, enough to find
# the best order of budgets from about 0.01 to 100 within a few percent.
QUICK_ORDERS: Tuple[float, ...] = tuple(
    [1 + x / 2.0 for x in range(1, 20)] + list(range(12, 21)) + [24, 28, 32, 40, 48, 64, 96, 128]
)

LARGEST_NOISE_MULTIPLIER = 1000.0

_LADDER: Tuple[float, ...] = tuple(
    round(mantissa * 10**exponent, 6)
    for exponent in range(0, 3)
    for mantissa in (1, 1.25, 1.5, 2, 2.5, 3, 4, 5, 6, 8)
) + (LARGEST_NOISE_MULTIPLIER,)


@functools.lru_cache(maxsize=256)
def _one_step_rdp(
    without_replacement: bool, batch_size: int, data_size: int, noise_multiplier: float
) -> Tuple[float, ...]:
    """The RDP of one step at :data:`QUICK_ORDERS` (see :mod:`vantelo.common.stennick` for the
    two samplings)."""
    from dp_accounting import (
        GaussianDpEvent,
        NeighboringRelation,
        PoissonSampledDpEvent,
        SampledWithoutReplacementDpEvent,
    )
    from dp_accounting.rdp import RdpAccountant

    if without_replacement:
        accountant = RdpAccountant(
            orders=list(QUICK_ORDERS), neighboring_relation=NeighboringRelation.REPLACE_ONE
        )
        # Replacing a row moves its clipped gradient by up to twice the clipping norm.
        accountant.compose(
            SampledWithoutReplacementDpEvent(
                data_size, batch_size, GaussianDpEvent(noise_multiplier / 2.0)
            )
        )
    else:
        accountant = RdpAccountant(orders=list(QUICK_ORDERS))
        accountant.compose(
            PoissonSampledDpEvent(
                min(batch_size / data_size, 1.0), GaussianDpEvent(noise_multiplier)
            )
        )
    return tuple(float(value) for value in accountant.rdp)


def steps_fit(
    budget: float,
    steps: int,
    batch_size: int,
    data_size: int,
    noise_multiplier: float,
    delta: float,
    without_replacement: bool,
) -> bool:
    """Whether ``steps`` private steps of these settings keep ε within ``budget`` (quick
    accounting: true only where the full accounting agrees)."""
    from dp_accounting.rdp import compute_epsilon

    rdp = _one_step_rdp(without_replacement, batch_size, data_size, float(noise_multiplier))
    epsilon, _ = compute_epsilon(QUICK_ORDERS, [steps * value for value in rdp], delta)
    return bool(epsilon <= budget)


def fitting_noise_multiplier(
    budget: float,
    steps: int,
    batch_size: int,
    data_size: int,
    noise_multiplier: float,
    delta: float,
    without_replacement: bool,
) -> Optional[float]:
    """The smallest round noise multiplier above ``noise_multiplier`` with which ``steps``
    steps at ``batch_size`` keep within ``budget``; None when even the largest does not."""
    ladder = [value for value in _LADDER if value > noise_multiplier]

    def fits(value: float) -> bool:
        return steps_fit(budget, steps, batch_size, data_size, value, delta, without_replacement)

    if not ladder or not fits(ladder[-1]):
        return None
    low, high = -1, len(ladder) - 1  # ladder[high] fits; ladder[low] does not (or is none)
    while high - low > 1:
        middle = (low + high) // 2
        if fits(ladder[middle]):
            high = middle
        else:
            low = middle
    return ladder[high]


def fitting_batch_size(
    budget: float,
    batch_size: int,
    data_size: int,
    noise_multiplier: float,
    delta: float,
    without_replacement: bool,
) -> Optional[int]:
    """The largest batch size below ``batch_size`` with which one step at
    ``noise_multiplier`` keeps within ``budget``; None when not even a batch of one row does."""

    def fits(size: int) -> bool:
        return steps_fit(budget, 1, size, data_size, noise_multiplier, delta, without_replacement)

    if batch_size <= 1 or not fits(1):
        return None
    low, high = 1, batch_size  # a batch of ``low`` rows fits, one of ``high`` does not
    while high - low > 1:
        middle = (low + high) // 2
        if fits(middle):
            low = middle
        else:
            high = middle
    return low
