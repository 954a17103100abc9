"""What the masks promise, kept on small stand-ins of real tables and reached the way users
reach them, through ``MaskingFactory``: one case per promise."""

import numpy as np
import pandas as pd
import pytest

from vantelo.privacy.masking import MaskingFactory

DAY = pd.Timedelta(days=1)


def _masked(df: pd.DataFrame, config: dict) -> pd.DataFrame:
    return MaskingFactory().create_masks(df, config).fit(df).transform(df.copy())


def _printed_numbers(labels: pd.Series) -> set:
    return {float(n) for label in labels.unique() for n in label[1:-1].split(", ")}


def date_times_of_two_zones_fit_and_shift(caplog):
    # fit raised "Unable to infer date format for column t." though transform alone shifted.
    stamps = [
        pd.Timestamp("2021-03-27 10:00", tz="Europe/Berlin"),
        pd.Timestamp("2021-03-28 23:30", tz="UTC"),
        None,
    ]
    df = pd.DataFrame({"t": pd.Series(stamps, dtype=object), "n": [1, 2, 3]})
    out = _masked(df, {"tembrel": [{"name": "t"}]})
    for before, after in zip(stamps[:2], out["t"].iloc[:2], strict=True):
        assert str(after.tz) == str(before.tz) and after.time() == before.time()
        assert 0 <= (after.tz_localize(None) - before.tz_localize(None)).days <= 5
    assert pd.isna(out["t"].iloc[2])


def components_of_date_times_of_two_zones(caplog):
    stamps = [
        pd.Timestamp("2022-01-01 00:30", tz="Asia/Tokyo"),
        pd.Timestamp("2021-12-31", tz="UTC"),
    ]
    df = pd.DataFrame({"t": pd.Series(stamps, dtype=object)})
    out = _masked(df, {"time_extraction": [{"name": "t", "component": "year"}]})
    assert out["t"].tolist() == [2022, 2021]


def speed_labels_print_no_speed_of_a_row(caplog):
    # Edges on 100, 120, 130 and 140, each moved halfway to the next speed and rounded to
    # three figures, printed those speeds, which hundreds of rows held.
    speeds = np.concatenate([np.arange(50, 251), np.repeat([100, 120, 130, 140], 300)])
    df = pd.DataFrame({"speed": speeds.astype(float)})
    out = _masked(df, {"rounding": [{"name": "speed", "bins": 10}]})
    assert _printed_numbers(out["speed"]).isdisjoint(speeds.tolist())
    assert out["speed"].nunique() >= 5


def zeros_of_a_cost_column_keep_a_bin_of_their_own(caplog):
    # 97.9% zeros: every row was labelled "(-inf, inf)", without a word.
    costs = np.concatenate([np.zeros(9_790), np.linspace(36, 7_043_545, 210).round()])
    df = pd.DataFrame({"cost": costs})
    with caplog.at_level("WARNING", logger="vantelo.privacy.masking.rounding"):
        out = _masked(df, {"rounding": [{"name": "cost"}]})
    zero_labels = out["cost"][costs == 0].unique()
    assert len(zero_labels) == 1
    assert not out["cost"][costs > 0].isin(zero_labels).any()
    assert "Column 'cost' is rounded into 2 of the 20 bins asked" in caplog.text


def one_row_a_day_leaves_every_date_six_candidates(caplog):
    # The masked span less the day count was the last shift less the first; where it reached
    # 5, the first shift was 0 and every date followed (67 runs in 200).
    days = pd.Series(pd.date_range("2019-01-01", periods=4 * 365 + 1, freq="D"))
    df = pd.DataFrame({"d": days})
    firsts = set()
    for _ in range(40):
        out = _masked(df, {"tembrel": [{"name": "d"}]})
        relative = out["d"] - DAY * np.arange(len(days))  # the first date plus each shift
        assert relative.max() - relative.min() == pd.Timedelta(0), "six candidates stay"
        firsts.add((out["d"].iloc[0] - days.iloc[0]) // DAY)
    assert firsts <= set(range(6)) and len(firsts) >= 3


CASES = [
    date_times_of_two_zones_fit_and_shift,
    components_of_date_times_of_two_zones,
    speed_labels_print_no_speed_of_a_row,
    zeros_of_a_cost_column_keep_a_bin_of_their_own,
    one_row_a_day_leaves_every_date_six_candidates,
]


@pytest.mark.parametrize("case", CASES, ids=[case.__name__ for case in CASES])
def test_masks_keep_their_word(case, caplog):
    case(caplog)
