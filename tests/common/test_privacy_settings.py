"""The settings that fit a privacy budget: what they name keeps within it under the full
accounting, and is no more than a step of the ladder above what is needed."""

import pytest

pytest.importorskip("dp_accounting")

from vantelo.common import privacy_settings  # noqa: E402
from vantelo.common.privacy_settings import (  # noqa: E402
    fitting_batch_size,
    fitting_noise_multiplier,
)
from vantelo.common.stennick import get_privacy_budget  # noqa: E402

WOR = "without_replacement"
ROWS = 10_000
DELTA = 1e-5


def spent(noise, steps, batch, sampling):
    return get_privacy_budget(noise, steps, batch, ROWS, DELTA, sampling=sampling)


def ladder_below(value):
    return max(step for step in privacy_settings._LADDER if step < value)


@pytest.mark.parametrize(
    "budget, steps, batch, sampling, expected",
    [
        (1.0, 1, 64, WOR, 2.0),
        (1.0, 1000, 64, WOR, 4.0),
        (10.0, 1000, 256, WOR, 2.5),
        (1.0, 1000, 64, "poisson", None),  # found, not fixed here
    ],
)
def test_the_noise_multiplier_found_fits_and_one_below_does_not(
    budget, steps, batch, sampling, expected
):
    wor = sampling == WOR
    noise = fitting_noise_multiplier(budget, steps, batch, ROWS, 1.0, DELTA, wor)
    if expected is not None:
        assert noise == expected
    assert spent(noise, steps, batch, sampling) <= budget
    below = ladder_below(noise)
    if below > 1.0:
        assert spent(below, steps, batch, sampling) > budget


def test_a_budget_no_noise_multiplier_reaches_finds_none():
    assert fitting_noise_multiplier(1e-9, 1, 64, ROWS, 1.0, DELTA, True) is None
    # The ladder starts above the noise multiplier already in use.
    assert fitting_noise_multiplier(1.0, 1, 64, ROWS, 1000.0, DELTA, True) is None


@pytest.mark.parametrize("budget, noise", [(3.0, 1.0), (0.5, 2.0)])
def test_the_batch_size_found_is_the_largest_that_fits(budget, noise):
    batch = fitting_batch_size(budget, 64, ROWS, noise, DELTA, True)
    assert 1 <= batch < 64
    assert spent(noise, 1, batch, WOR) <= budget
    assert spent(noise, 1, batch + 1, WOR) > budget


def test_no_batch_size_fits_where_one_row_costs_too_much():
    # One row of 10,000 at noise multiplier 1 already spends about 2.25.
    assert fitting_batch_size(1.0, 64, ROWS, 1.0, DELTA, True) is None
    assert fitting_batch_size(1.0, 1, ROWS, 1.0, DELTA, True) is None
