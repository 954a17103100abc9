"""The date-shift mask keeping order: one shift per entity (or for the column), spread over the
bounds, so that the masked dates of a table of known spacing keep every candidate, and the
order of every pair of dates kept."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.privacy.masking._shifts import (
    DAY,
    assert_order_of_every_pair_kept,
    daily,
    shifts_in_days,
    times_in_one_year,
)
from vantelo.privacy.masking import DateShiftMask


@pytest.mark.parametrize(
    "values, upper, lower, entities",
    [
        (daily(365), None, None, None),
        (times_in_one_year(10_000), None, None, None),
        (times_in_one_year(10_000), 30, 30, None),
        (pd.concat([daily(120)] * 3, ignore_index=True), 30, 30, None),  # each date 3 times
        (pd.concat([daily(200)] * 40, ignore_index=True), 10, 10, np.repeat(np.arange(40), 200)),
        (times_in_one_year(2_000).dt.strftime("%d/%m/%Y %H:%M:%S"), None, None, None),
    ],
    ids=[
        "365 daily dates",
        "10000 times in a year",
        "10000 times, bounds -30..30",
        "repeated dates",
        "40 entities of 200 daily dates",
        "day-first text",
    ],
)
def test_order_kept_by_one_shift_per_entity(values, upper, lower, entities):
    # Shifts that varied from date to date showed in the gaps between the masked dates.
    df = pd.DataFrame({"d": values, "who": entities if entities is not None else 0})
    kwargs = {"entity_col": "who", "maintain_order": False} if entities is not None else {}
    if df["d"].dtype == object:
        kwargs["date_format"] = "%d/%m/%Y %H:%M:%S"
    before = pd.to_datetime(df["d"], format=kwargs.get("date_format"))
    mask = DateShiftMask("d", upper_bound=upper, lower_bound=lower, **kwargs)
    mask.transform(df)
    low, high = -mask.lower_bound, mask.upper_bound
    shifts = shifts_in_days(before, df["d"])
    assert shifts.between(low, high).all()
    assert (shifts.groupby(df["who"]).nunique() == 1).all()
    for who in np.unique(df["who"]):
        rows = (df["who"] == who).to_numpy()
        assert_order_of_every_pair_kept(before[rows], df["d"][rows])
    if entities is not None:  # entities draw on their own
        assert shifts.groupby(df["who"]).first().nunique() > 1


@pytest.mark.parametrize(
    "upper, lower, entity", [(None, None, False), (30, 30, False), (None, None, True)]
)
def test_order_keeping_shifts_spread_evenly_over_the_bounds(upper, lower, entity):
    # Once stuck at the upper bound, the masked column less that bound gave the table back.
    # Each value's share of the draws (60 runs of 50 entities, or 600 runs of a column) lies
    # within five standard errors of its due share.
    dates = pd.Series(pd.date_range("2021-01-01", periods=50, freq="D"))
    mask = DateShiftMask("d", upper_bound=upper, lower_bound=lower)
    if entity:
        mask = DateShiftMask("d", upper_bound=upper, lower_bound=lower, entity_col="who")
    frame = pd.DataFrame({"d": dates, "who": np.arange(50) if entity else 0})
    runs = 60 if entity else 600
    shifts = []
    for _ in range(runs):
        out = mask.transform(frame.copy())
        shifts.append(shifts_in_days(dates, out["d"]).to_numpy()[:: 1 if entity else 50])
    shifts = np.concatenate(shifts)
    choices = mask.upper_bound + mask.lower_bound + 1
    counts = np.bincount(shifts + mask.lower_bound, minlength=choices)
    share, due = counts / shifts.size, 1 / choices
    assert counts.size == choices
    assert np.abs(share - due).max() <= 5 * np.sqrt(due * (1 - due) / shifts.size)


@pytest.mark.parametrize(
    "freq, periods, kwargs",
    [
        ("D", 4 * 365 + 1, {}),
        ("7D", 200, {}),
        ("D", 400, {"upper_bound": 3, "lower_bound": 3}),
        ("12h", 600, {}),
        ("D", 300, {"entity_col": "who"}),
    ],
    ids=["daily, four years", "weekly", "daily, -3..3", "twice a day", "daily, per entity"],
)
def test_a_regular_table_keeps_every_candidate_of_each_date(freq, periods, kwargs):
    # One row a day over four years: the masked span less the day count was the last shift
    # less the first, and where it reached 5 the first shift was 0 and every date followed
    # (67 runs in 200). Knowing the spacing, an attacker reads every difference of shifts off
    # the masked gaps: the shifts' spread r leaves each date (bounds' width + 1 - r)
    # candidates. Here it leaves them all, and the first shift takes every value.
    original = pd.Series(pd.date_range("2019-01-01", periods=periods, freq=freq))
    step = original.iloc[1] - original.iloc[0]
    mask = DateShiftMask("d", **kwargs)
    choices = mask.upper_bound + mask.lower_bound + 1
    firsts = set()
    for _ in range(60):
        df = pd.DataFrame({"d": original.copy(), "who": 0})
        mask.transform(df)
        masked = df["d"]
        spread = (masked - step * np.arange(periods)).agg(["min", "max"])
        assert masked.iloc[-1] - masked.iloc[0] == original.iloc[-1] - original.iloc[0]
        assert (spread["max"] - spread["min"]) // DAY == 0, "every candidate stays"
        firsts.add((masked.iloc[0] - original.iloc[0]) // DAY)
    assert len(firsts) >= choices - 2  # 60 draws miss three of six values once in 10**16 runs


@settings(max_examples=150, deadline=None)
@given(
    hours=st.lists(st.one_of(st.none(), st.integers(0, 24 * 40)), max_size=30),
    entities=st.integers(1, 3),
    bounds=st.tuples(st.integers(-3, 6), st.integers(0, 9)),
)
def test_order_of_every_pair_kept_with_ties_gaps_and_missing_values(hours, entities, bounds):
    # Hours apart, days apart, equal and missing, per entity or for the whole column.
    lower, width = bounds
    upper = width - lower
    values = pd.Series(
        [
            pd.NaT if h is None else pd.Timestamp("2021-01-01") + pd.Timedelta(hours=h)
            for h in hours
        ],
        dtype="datetime64[ns]",
    )
    who = np.arange(len(values)) % entities
    df = pd.DataFrame({"d": values, "who": who})
    kwargs = {"entity_col": "who"} if entities > 1 else {}
    DateShiftMask("d", upper_bound=upper, lower_bound=lower, **kwargs).transform(df)
    assert df["d"].isna().equals(values.isna())
    assert shifts_in_days(values, df["d"]).dropna().between(-lower, upper).all()
    for entity in range(entities):
        rows = who == entity
        assert_order_of_every_pair_kept(values[rows], df["d"][rows])
