"""What both sequence synthesizers give back of a table's columns: every generated column in
the dtype the table gave it, in every role (constant, event, exogenous) and whether or not pad
rows fill short entities, also after a model file; columns in no role left out at construction
(with a log line), a sample column that nothing generates refused there; exogenous columns the
table holds constant."""

import io
import logging
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from tests.complex._sequences import fitted, tiny_config  # noqa: E402
from vantelo.complex import rastolin  # noqa: E402
from vantelo.complex.marbrook import EventSynthesizer  # noqa: E402
from vantelo.complex.oskavel import QuennetSynthesizer  # noqa: E402

CONST_COLS = ["c_int", "c_nint", "c_bool", "c_nbool", "c_cat", "c_date", "c_text", "c_float"]
EVENT_COLS = ["v_int", "v_nint", "v_bool", "v_cat", "v_float"]
EXOG_COLS = ["x_int", "x_float"]
TIME = {"regular": "step", "event": "when"}
CLASSES = {"regular": QuennetSynthesizer, "event": EventSynthesizer}


def typed_table(lengths, seed=0):
    """Entities 0, 1, ... of the given row counts, with constants of every kind (whole numbers,
    nullable whole numbers missing for one entity, booleans, nullable booleans, categories,
    dates, date texts, decimals), events of several kinds and whole-number and decimal
    exogenous columns; a step number and an event time."""
    rng = np.random.default_rng(seed)
    frames = []
    for e, n in enumerate(lengths):
        frames.append(
            pd.DataFrame(
                {
                    "id": e,
                    "step": np.arange(n),
                    "when": pd.Timestamp("2020-01-01") + pd.to_timedelta(3 * np.arange(n) + e, "D"),
                    "c_int": 10 + e,
                    "c_nint": pd.array([None if e == 2 else 100 + e] * n, dtype="Int64"),
                    "c_bool": bool(e % 2),
                    "c_nbool": pd.array([None if e == 1 else bool(e % 2)] * n, dtype="boolean"),
                    "c_cat": "abc"[e % 3],
                    "c_date": pd.Timestamp("1990-01-01") + pd.Timedelta(days=100 * e),
                    "c_text": "199%d-0%d-1%d" % (e, e % 9 + 1, e % 9),
                    "c_float": 0.5 + e,
                    "v_int": rng.integers(0, 9, n),
                    "v_nint": pd.array(rng.integers(0, 9, n), dtype="Int64"),
                    "v_bool": rng.random(n) < 0.5,
                    "v_cat": rng.choice(["p", "q"], n).astype(object),
                    "v_float": rng.normal(size=n),
                    "x_int": rng.integers(0, 5, n),
                    "x_float": rng.normal(size=n),
                }
            )
        )
    df = pd.concat(frames, ignore_index=True)
    df.loc[df["step"] == 1, "v_nint"] = pd.NA
    df["c_cat"] = df["c_cat"].astype("category")
    return df


def of_kind(kind, df):
    """``df`` with the time column of ``kind`` alone."""
    return df.drop(columns=[t for t in TIME.values() if t != TIME[kind]])


def construct(kind, df, **kwargs):
    settings = dict(event_cols=EVENT_COLS, const_cols=CONST_COLS, exog_cols=EXOG_COLS)
    settings.update(kwargs)
    return CLASSES[kind](df, "id", TIME[kind], config=tiny_config(), **settings)


def exogenous(kind, df, n, exog_cols=EXOG_COLS):
    """The first ``n`` rows of the exogenous columns, with the time for the regular kind."""
    columns = exog_cols + ([TIME[kind]] if kind == "regular" else [])
    return df[columns].iloc[:n].reset_index(drop=True)


def imported(synth):
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    return type(synth).import_model(buffer)


# -- dtypes ---------------------------------------------------------------------------------------

# Entities of one length need no pad rows; entities of several lengths are filled up with pad
# rows, which hold missing values in a column of whole numbers or booleans.
LENGTHS = {"same lengths": (4, 4, 4, 4, 4, 4), "pad rows": (3, 5, 4, 5, 2, 5)}


@pytest.fixture(
    scope="module",
    params=[(k, p) for k in CLASSES for p in LENGTHS],
    ids=lambda param: "%s, %s" % param,
)
def typed(request):
    kind, lengths = request.param
    df = of_kind(kind, typed_table(LENGTHS[lengths]))
    return kind, df, fitted(construct(kind, df))


@pytest.mark.parametrize("how", ["random entity", "named entity", "from a model file"])
def test_generated_columns_come_in_the_table_dtypes(typed, how):
    kind, df, synth = typed
    ex = exogenous(kind, df, 4)
    if how == "random entity":
        out = synth.synthesize(4, df_exogenous=ex)
    elif how == "named entity":
        df_const = df[CONST_COLS].iloc[:1].reset_index(drop=True)
        if kind == "event":
            df_const["when_0"] = df["when"].iloc[0]
        out = synth.synthesize(4, id=0, df_const=df_const, df_exogenous=ex)
    else:
        out = imported(synth).synthesize(4, df_exogenous=ex)
    assert len(out) == 4
    wrong = {c: (str(df[c].dtype), str(out[c].dtype)) for c in out if out[c].dtype != df[c].dtype}
    assert wrong == {}
    for name in CONST_COLS:
        assert out[name].nunique(dropna=False) == 1, name  # one value on every row


# -- columns in no role -----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def with_idle_columns():
    """A table with columns that no role names: a free text, a number and a category."""
    df = typed_table((3, 4, 4, 2))
    rng = np.random.default_rng(1)
    df.insert(3, "note", ["note %d" % i for i in range(len(df))])
    df["score"] = rng.normal(size=len(df))
    df["union"] = rng.choice(["yes", "no"], len(df)).astype(object)
    return df


@pytest.mark.parametrize("kind", list(CLASSES))
def test_columns_in_no_role_are_left_out_at_construction(with_idle_columns, kind, caplog):
    df = of_kind(kind, with_idle_columns)
    before = df.copy()
    roles = dict(event_cols=["v_float", "v_cat"], const_cols=["c_int"], exog_cols=["x_float"])
    with caplog.at_level(logging.WARNING, logger="vantelo.complex.rastolin"):
        synth = construct(kind, df, **roles)
    idle = [c for c in df.columns if c not in {"id", TIME[kind], *sum(roles.values(), [])}]
    assert "note" in idle and "union" in idle
    assert [r.getMessage() for r in caplog.records if "no role" in r.getMessage()] == [
        "Columns %s have no role (identifier, time, event, constant, exogenous or sample "
        "column): they are left out, neither learned nor generated" % idle
    ]
    assert synth.columns == [c for c in df.columns if c not in idle]
    for name in idle:
        assert name not in synth.df_processed.columns and name not in list(synth.df_meta)
    pd.testing.assert_frame_equal(df, before)

    fitted(synth)
    for generator in (synth, imported(synth)):
        out = generator.synthesize(3, df_exogenous=exogenous(kind, df, 3, ["x_float"]))
        assert list(out.columns) == [c for c in synth.columns if c != "id"]


def test_a_file_that_names_columns_in_no_role_generates_without_them(
    with_idle_columns, monkeypatch
):
    # A synthesizer built as before such columns were left out: they stand in its columns,
    # its table meta and its model tree.
    df = of_kind("regular", with_idle_columns)
    with monkeypatch.context() as patched:
        patched.setattr(rastolin, "columns_in_no_role", lambda columns, roles: [])
        old = fitted(construct("regular", df, event_cols=["v_float"], const_cols=[], exog_cols=[]))
    assert "note" in old.columns and "note" in list(old.df_meta)
    out = imported(old).synthesize(3, df_exogenous=df[["step"]].iloc[:3])
    assert list(out.columns) == ["step", "v_float"]


def test_a_sample_column_that_nothing_generates_is_refused():
    df = of_kind("event", typed_table((3, 4, 4)))
    with pytest.raises(ValueError, match=r"The sample columns \['c_text'\] have no role"):
        construct("event", df, event_cols=["v_float"], const_cols=[], sample_cols=["c_text"])


# -- exogenous columns ------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", list(CLASSES))
def test_an_exogenous_column_the_table_holds_constant_generates(kind):
    # Its transformer drops it (no pad row leaves it missing), so the engine reads no
    # exogenous input for it; its values still come from the frame given.
    df = typed_table((4, 4, 4, 4))[["id", TIME[kind], "v_float"]]
    df["x_flat"] = "no"
    synth = fitted(construct(kind, df, event_cols=["v_float"], const_cols=[], exog_cols=["x_flat"]))
    out = synth.synthesize(3, df_exogenous=exogenous(kind, df, 3, ["x_flat"]))
    assert out["x_flat"].tolist() == ["no"] * 3
