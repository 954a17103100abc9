"""Fitting a generated entity's start and gaps into the table's time range, and the learned
quantiles of the starts and ends it draws from."""

import numpy as np
import pandas as pd
import pytest

from vantelo.complex._event_times import fitted_steps, value_quantiles

HOUR = pd.Timedelta(hours=1)
MINUTE = pd.Timedelta(minutes=1)
T0 = pd.Timestamp("2023-05-01")
T1 = T0 + 100 * HOUR
MINUTE_NS = MINUTE.value
# Daily whole numbers 0 to 9, every gap 1.
DAYS = {"time": [0, 9], "start": [0, 0], "gap": [1, 1], "resolution": None}


def stamps(*offsets):
    """Quantiles (21 points) running evenly through the given hour offsets from T0."""
    points = np.interp(np.linspace(0, 1, 21), np.linspace(0, 1, len(offsets)), offsets)
    return [(T0 + h * HOUR).value for h in points]


def bounds(shortest=2 * HOUR, resolution=MINUTE_NS, first=T0, last=T1, starts=None, ends=None):
    return {
        "time": [first.value, last.value],
        "start": [first.value, last.value],
        "gap": [shortest.value, (50 * HOUR).value],
        "start_quantiles": starts,
        "end_quantiles": ends,
        "resolution": resolution,
    }


def hours(*values):
    return pd.Series([None if v is None else v * HOUR for v in values], dtype="timedelta64[ns]")


def times(start, gaps):
    return start + gaps.fillna(pd.Timedelta(0)).cumsum()


@pytest.fixture(autouse=True)
def seeded():
    """New starts and ends are drawn from numpy's global generator."""
    np.random.seed(0)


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
    "start, gaps",
    [
        (T1 - 10 * HOUR, hours(None, 20, 30)),  # runs 40 hours past the end
        (T1, hours(5, 5, 5)),  # the first gap counts too (the first time is the start plus it)
        (T1, hours(None, 50, 50)),  # exactly the whole range: only the first time is left
    ],
)
def test_an_entity_running_past_the_end_keeps_its_gaps_and_starts_early_enough(start, gaps):
    span = gaps.fillna(pd.Timedelta(0)).sum()
    for _ in range(20):
        new_start, new_gaps = fitted_steps(start, gaps, bounds())
        pd.testing.assert_series_equal(new_gaps, gaps)
        assert T0 <= new_start <= T1 - span
        assert (new_start - T0) % MINUTE == pd.Timedelta(0)  # on the table's whole minutes
        assert times(new_start, new_gaps).max() <= T1


@pytest.mark.parametrize(
    "shortest, gaps, first_gap",
    [
        # 150 hours of gaps for a range of 100: shortened towards the 2-hour gap.
        (2 * HOUR, hours(None, 50, 50, 50), pd.NaT),
        # 45 gaps of 3 hours: 90 hours at the shortest gap still fit.
        (2 * HOUR, hours(None, *([3] * 45)), pd.NaT),
        # The gap before the first event stays as it is; only the later ones are shortened.
        (2 * HOUR, hours(10, 50, 50), 10 * HOUR),
        # A table with gaps of 0: a positive gap still never becomes 0.
        (pd.Timedelta(0), hours(None, *([1] * 150)), pd.NaT),
    ],
)
def test_an_entity_longer_than_the_range_gets_shorter_gaps_never_below_the_shortest(
    shortest, gaps, first_gap
):
    start = T0 + 5 * HOUR
    new_start, new_gaps = fitted_steps(start, gaps, bounds(shortest=shortest))
    rebuilt = times(new_start, new_gaps)
    assert new_start == start  # room enough after it at the shortest gap
    assert rebuilt.max() <= T1 and rebuilt.min() >= T0
    present = new_gaps.iloc[1:].dropna()
    assert (present >= max(shortest, MINUTE)).all(), present
    # Whole minutes, the resolution of the table's times.
    assert (present % MINUTE == pd.Timedelta(0)).all()
    assert new_gaps.isna().tolist() == gaps.isna().tolist()
    assert new_gaps.iloc[0] is first_gap or new_gaps.iloc[0] == first_gap
    # The order of the gaps is kept: longer stays longer.
    assert present.is_monotonic_increasing == gaps.iloc[1:].is_monotonic_increasing


@pytest.mark.parametrize(
    "start, gaps, stored, shortest",
    [
        # 60 gaps of at least 2 hours cannot fit into 100 hours.
        (T0 + 10 * HOUR, hours(None, *([3] * 60)), bounds(), 2 * HOUR),
        # A first gap of 60 hours leaves no room for 50 gaps of 2 hours.
        (T0, hours(60, *([2] * 50)), bounds(), 2 * HOUR),
        # Days 0 to 9, every gap 1: eleven to forty days do not fit.
        *[
            (0, pd.Series([None] + [1] * (n - 1), dtype="Int64"), DAYS, 1)
            for n in (11, 12, 15, 20, 40)
        ],
    ],
)
def test_more_events_than_fit_at_the_shortest_gap_run_past_the_last_time(
    start, gaps, stored, shortest
):
    new_start, new_gaps = fitted_steps(start, gaps, stored)
    first, last = (
        pd.Timestamp(v) if isinstance(start, pd.Timestamp) else v for v in stored["time"]
    )
    assert new_start == first
    assert (new_gaps.iloc[1:] == shortest).all()
    # The first gap is left as it came.
    assert pd.isna(new_gaps.iloc[0]) == pd.isna(gaps.iloc[0])
    assert pd.isna(gaps.iloc[0]) or new_gaps.iloc[0] == gaps.iloc[0]
    rebuilt = new_start + new_gaps.fillna(0 * shortest).cumsum()
    assert rebuilt.is_unique and rebuilt.is_monotonic_increasing
    assert rebuilt.max() > last


def shares_on_the_edges(fits):
    starts = pd.Series([start for start, _ in fits])
    ends = pd.Series([times(start, gaps).max() for start, gaps in fits])
    return starts, ends, float((starts == T0).mean()), float((ends == T1).mean())


@pytest.mark.parametrize("learned", [True, False], ids=["quantiles", "ranges only"])
def test_moved_entities_start_and_end_as_learned_not_on_the_first_or_last_time(learned):
    """Entities of 60 hours generated late, and of 150 hours: the table's entities start in
    its first 20 hours and end in its last 20."""
    stored = bounds(
        starts=stamps(0, 20) if learned else None, ends=stamps(80, 100) if learned else None
    )
    rng = np.random.default_rng(1)
    late = [
        fitted_steps(T0 + h * HOUR, hours(None, 30, 30), stored) for h in rng.uniform(41, 90, 300)
    ]
    long = [
        fitted_steps(T0 + h * HOUR, hours(None, 50, 50, 50), stored)
        for h in rng.uniform(0, 20, 300)
    ]
    for fits in (late, long):
        starts, ends, on_first, on_last = shares_on_the_edges(fits)
        assert on_first <= 0.01 and on_last <= 0.01, (on_first, on_last)
        assert starts.min() >= T0 and ends.max() <= T1
    late_starts = shares_on_the_edges(late)[0]
    long_ends = shares_on_the_edges(long)[1]
    if learned:
        # Within the learned starts and ends, spread over them.
        assert late_starts.max() <= T0 + 20 * HOUR and late_starts.median() > T0 + 5 * HOUR
        assert long_ends.min() >= T0 + 80 * HOUR and long_ends.median() < T1 - 5 * HOUR
    else:
        # Without learned quantiles (an older model file): evenly where the entity fits.
        assert late_starts.median() > T0 + 10 * HOUR
        assert long_ends.median() < T1 - 10 * HOUR


def test_zoned_and_numeric_times_are_fitted_in_their_kind():
    zoned = T1.tz_localize("Europe/Berlin")
    zoned_bounds = bounds(first=T0.tz_localize("Europe/Berlin"), last=zoned)
    new_start, _ = fitted_steps(zoned, hours(None, 10), zoned_bounds)
    assert str(new_start.tz) == "Europe/Berlin"
    assert T0.tz_localize("Europe/Berlin") <= new_start <= zoned - 10 * HOUR

    numeric = {"time": [0, 100], "start": [0, 100], "gap": [2, 50], "resolution": None}
    gaps = pd.Series([None, 60, 60, 60], dtype="Int64")
    new_start, new_gaps = fitted_steps(90, gaps, numeric)
    assert new_start == 90 and type(new_start) is int
    assert str(new_gaps.dtype) == "Int64" and 90 + new_gaps.iloc[1:].sum() <= 100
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


@pytest.mark.parametrize(
    "values, expected_ends, kind",
    [
        (pd.Series([3, None, 1, 10], dtype="Int64"), [1, 10], int),
        (pd.Series([0.5, 2.0, np.nan]), [0.5, 2.0], float),
        (
            pd.Series(pd.to_datetime(["2023-01-01", "2023-03-01"])),
            [1672531200 * 10**9, 1677628800 * 10**9],
            int,
        ),
        # Zoned date-times as UTC nanoseconds.
        (
            pd.Series(pd.to_datetime(["2023-01-01 01:00", "2023-01-02 01:00"])).dt.tz_localize(
                "Europe/Berlin"
            ),
            [1672531200 * 10**9, 1672617600 * 10**9],
            int,
        ),
    ],
)
def test_quantiles_run_from_the_least_to_the_greatest_value(values, expected_ends, kind):
    points = value_quantiles(values)
    assert len(points) == 21 and [points[0], points[-1]] == expected_ends
    assert all(type(p) is kind for p in points) and points == sorted(points)


def test_no_quantiles_without_a_value():
    assert value_quantiles(pd.Series([None, None], dtype="float64")) is None
