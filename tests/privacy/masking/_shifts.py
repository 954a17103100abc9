"""Helpers of the date-shift tests: shifts in whole days, the order of every pair of dates,
and columns of dates."""

import numpy as np
import pandas as pd

DAY = pd.Timedelta(days=1)


def shifts_in_days(before: pd.Series, after: pd.Series) -> pd.Series:
    delta = after - before
    assert (delta.dropna() % DAY == pd.Timedelta(0)).all(), "shifts are whole days"
    return delta // DAY


def times_in_one_year(count: int) -> pd.Series:
    seconds = np.random.default_rng(3).integers(0, 365 * 86_400, count)
    return pd.Series(pd.Timestamp("2021-01-01") + pd.to_timedelta(seconds, unit="s"))


def daily(count: int) -> pd.Series:
    return pd.Series(pd.date_range("2021-01-01", periods=count, freq="D"))


def assert_order_of_every_pair_kept(before: pd.Series, after: pd.Series) -> None:
    """Earlier stays strictly earlier (a whole day apart stays a whole day apart), equal stays
    equal."""
    present = before.notna().to_numpy()
    b, a = before.to_numpy()[present], after.to_numpy()[present]
    order = np.argsort(b, kind="stable")
    gaps_before, gaps_after = np.diff(b[order]), np.diff(a[order])
    zero, day = np.timedelta64(0), np.timedelta64(1, "D")
    assert ((gaps_before == zero) == (gaps_after == zero)).all(), "equal dates stay equal"
    assert (gaps_after[gaps_before > zero] > zero).all(), "earlier dates stay earlier"
    assert (gaps_after[gaps_before >= day] >= day).all(), "a day apart stays a day apart"
