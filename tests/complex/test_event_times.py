"""Fitting a generated entity's start and gaps into the table's time range."""

import pandas as pd
import pytest

from vantelo.complex._event_times import fitted_steps

HOUR = pd.Timedelta(hours=1)
T0 = pd.Timestamp("2023-05-01")
T1 = T0 + 100 * HOUR
MINUTE_NS = 60 * 10**9


def bounds(shortest=2 * HOUR, resolution=MINUTE_NS, first=T0, last=T1):
    return {
        "time": [first.value, last.value],
        "start": [first.value, last.value],
        "gap": [shortest.value, (50 * HOUR).value],
        "resolution": resolution,
    }


def hours(*values):
    return pd.Series([None if v is None else v * HOUR for v in values], dtype="timedelta64[ns]")


def times(start, gaps):
    return start + gaps.fillna(pd.Timedelta(0)).cumsum()


@pytest.mark.parametrize(
    "start, gaps",
    [
        (T0, hours(None, 10, 20)),  # well inside
        (T1 - 30 * HOUR, hours(None, 10, 20)),  # ends on the last time exactly
    ],
)
def test_an_entity_inside_the_range_is_left_alone(start, gaps):
    assert fitted_steps(start, gaps, bounds()) is None


@pytest.mark.parametrize(
    "start, gaps, expected_start",
    [
        # Runs 40 hours past the end: starts 40 hours earlier, its gaps kept.
        (T1 - 10 * HOUR, hours(None, 20, 30), T1 - 50 * HOUR),
        # The first gap counts too (the first time is the start plus it).
        (T1, hours(5, 5, 5), T1 - 15 * HOUR),
        # Exactly the whole range.
        (T1, hours(None, 50, 50), T0),
    ],
)
def test_an_entity_running_past_the_end_starts_earlier(start, gaps, expected_start):
    new_start, new_gaps = fitted_steps(start, gaps, bounds())
    assert new_start == expected_start
    pd.testing.assert_series_equal(new_gaps, gaps)
    assert times(new_start, new_gaps).max() <= T1


@pytest.mark.parametrize(
    "gaps, shortest, least_gap",
    [
        # 150 hours of gaps for a range of 100: shortened towards the 2-hour gap.
        (hours(None, 50, 50, 50), 2 * HOUR, 2 * HOUR),
        # 60 gaps of at least 2 hours cannot fit into 100 hours: shortened evenly.
        (hours(None, *([3] * 60)), 2 * HOUR, pd.Timedelta(minutes=100)),
        # The gap before the first event goes first: the others then fit as they are.
        (hours(10, 50, 50), 2 * HOUR, 50 * HOUR),
        (hours(60, *([2] * 50)), 2 * HOUR, 2 * HOUR),
    ],
)
def test_an_entity_longer_than_the_range_gets_shorter_gaps(gaps, shortest, least_gap):
    new_start, new_gaps = fitted_steps(T0 + 10 * HOUR, gaps, bounds(shortest=shortest))
    rebuilt = times(new_start, new_gaps)
    assert new_start == T0
    assert rebuilt.max() <= T1 and rebuilt.min() >= T0
    present = new_gaps.iloc[1:].dropna()
    assert (present >= least_gap).all(), present
    # Whole minutes, the resolution of the table's times.
    assert (present % pd.Timedelta(minutes=1) == pd.Timedelta(0)).all()
    assert new_gaps.isna().tolist() == gaps.isna().tolist()
    assert new_gaps.iloc[0] is pd.NaT or new_gaps.iloc[0] == pd.Timedelta(0)
    # The order of the gaps is kept: longer stays longer.
    assert present.is_monotonic_increasing == gaps.iloc[1:].is_monotonic_increasing


def test_zoned_and_numeric_times_are_fitted_in_their_kind():
    zoned = T1.tz_localize("Europe/Berlin")
    zoned_bounds = bounds(first=T0.tz_localize("Europe/Berlin"), last=zoned)
    new_start, _ = fitted_steps(zoned, hours(None, 10), zoned_bounds)
    assert new_start == zoned - 10 * HOUR and str(new_start.tz) == "Europe/Berlin"

    numeric = {"time": [0, 100], "start": [0, 100], "gap": [2, 50], "resolution": None}
    gaps = pd.Series([None, 60, 60, 60], dtype="Int64")
    new_start, new_gaps = fitted_steps(90, gaps, numeric)
    assert new_start == 0 and type(new_start) is int
    assert str(new_gaps.dtype) == "Int64" and new_gaps.iloc[1:].sum() <= 100
    assert (new_gaps.iloc[1:] >= 2).all()


@pytest.mark.parametrize(
    "start, stored",
    [
        (pd.NaT, bounds()),  # nothing to fit
        (T1 + 10 * HOUR, {**bounds(), "time": None}),  # no range learned
    ],
)
def test_nothing_to_fit_into(start, stored):
    assert fitted_steps(start, hours(None, 10), stored) is None
