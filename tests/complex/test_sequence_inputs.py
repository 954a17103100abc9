"""Bad input to the sequence synthesizers: a clear error naming the column, before any work,
and the caller's frame unchanged."""

import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from tests.complex.test_marbrook import build, events, tiny_config  # noqa: E402
from vantelo.complex.marbrook import EventSynthesizer  # noqa: E402
from vantelo.complex.oskavel import QuennetSynthesizer  # noqa: E402


def constant_varies(df):
    df.loc[df.index[1], "plan"] = "silver"  # the first user's second row


def constant_missing_once(df):
    df.loc[df.index[1], "plan"] = None  # missing is no second value


def mixed_ids(kind):
    def alter(df):
        ids = df["user"].astype(object)
        ids[ids == "u1"] = kind
        df["user"] = ids

    return alter


@pytest.mark.parametrize("cls", [EventSynthesizer, QuennetSynthesizer])
@pytest.mark.parametrize(
    "alter, error, match",
    [
        (constant_varies, ValueError, r"constant column 'plan' is not constant per entity: "),
        (mixed_ids(7), TypeError, r"identifier column 'user' holds values of several types"),
        (mixed_ids(1.5), TypeError, r"several types \(float, str\)"),
        (mixed_ids(True), TypeError, r"several types \(bool, str\)"),
        (constant_missing_once, None, None),
    ],
)
def test_bad_tables_are_refused_at_construction(cls, alter, error, match):
    df = events((3, 4, 2))
    alter(df)
    before = df.copy()
    roles = dict(event_cols=["kind", "amount"], const_cols=["plan"], config=tiny_config())
    if error is None:
        cls(df, "user", "when", **roles)
    else:
        with pytest.raises(error, match=match):
            cls(df, "user", "when", **roles)
    pd.testing.assert_frame_equal(df, before)


@pytest.fixture(scope="module")
def synth():
    synth = build(events((3, 4, 2)))
    synth._training_frame()
    synth._engine.build([synth.bs, synth.max_time_steps, None])
    return synth


@pytest.mark.parametrize(
    "frame, match",
    [
        (dict(kind=["buy", "view"]), r"holds 2 rows: one row per generated step is needed, 3"),
        (dict(kind=["buy"] * 4), r"holds 4 rows: one row per generated step is needed, 3"),
        (
            dict(kind=["buy", "sell", None]),
            r"column 'kind' that are none of its categories: \['sell'\]",
        ),
        (
            dict(kind=["buy"] * 3, price=[1.0] * 3),
            r"no event columns of this synthesizer: \['price'\]",
        ),
    ],
)
def test_an_overwrite_frame_that_does_not_fit_is_refused(synth, frame, match):
    df_overwrite = pd.DataFrame(frame)
    before = df_overwrite.copy()
    with pytest.raises(ValueError, match=match):
        synth.synthesize(3, df_overwrite=df_overwrite)
    pd.testing.assert_frame_equal(df_overwrite, before)


def test_an_overwrite_frame_that_fits_is_imposed(synth):
    df_overwrite = pd.DataFrame({"kind": ["view", None, "view"], "amount": [1.0, 2.0, np.nan]})
    before = df_overwrite.copy()
    out = synth.synthesize(3, df_overwrite=df_overwrite)
    assert out["kind"].tolist()[::2] == ["view", "view"]
    pd.testing.assert_frame_equal(df_overwrite, before)
