"""The event synthesizer: construction, event preprocessing and the model split."""

import os
import warnings

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from vantelo.common.generative.vorlind import Cluster  # noqa: E402
from vantelo.complex.marbrook import EventSynthesizer  # noqa: E402
from vantelo.config import DeepStateConfig  # noqa: E402
from vantelo.metadata import DataFrameMeta  # noqa: E402
from vantelo.model import DataFrameModel  # noqa: E402

DAY = pd.Timedelta(days=1)
T0 = pd.Timestamp("2023-03-01 08:00")


def tiny_config(**kwargs):
    settings = dict(
        batch_size=2,
        max_time_steps=6,
        capacity=4,
        latent_size=2,
        id_capacity=4,
        num_id_layers=1,
        codes=3,
    )
    settings.update(kwargs)
    return DeepStateConfig(**settings)


def events(lengths=(3, 5, 8), seed=0, start=T0):
    """Users u0, u1, ... of the given event counts at irregular, increasing date-times: an event
    type, an amount and a plan constant per user."""
    rng = np.random.default_rng(seed)
    frames = []
    for entity, n in enumerate(lengths):
        hours = np.cumsum(rng.integers(1, 50, size=n))
        frames.append(
            pd.DataFrame(
                {
                    "user": "u%d" % entity,
                    "when": start + pd.to_timedelta(hours, unit="h"),
                    "kind": rng.choice(["buy", "view"], size=n).astype(object),
                    "amount": rng.normal(10.0, 2.0, size=n),
                    "plan": "gold" if entity % 2 else "basic",
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


def build(df=None, config=None, **kwargs):
    df = events() if df is None else df
    settings = dict(event_cols=["kind", "amount"], const_cols=["plan"])
    settings.update(kwargs)
    return EventSynthesizer(df, "user", "when", config=config or tiny_config(), **settings)


@pytest.fixture(scope="module")
def synth():
    return build()


@pytest.fixture
def prep(synth, monkeypatch):
    """The module's synthesizer with settings a test may change (restored afterwards)."""
    monkeypatch.setattr(synth, "clusters", {})
    monkeypatch.setattr(synth, "sample_cols", [])
    return synth


def block(frame, entity):
    return frame.xs(entity, level="user")


# -- construction -------------------------------------------------------------------------------


def test_constructed_synthesizer_is_ready_and_split_as_the_events_need(synth):
    assert list(synth.df_processed.columns) == [
        "user",
        "kind",
        "amount",
        "plan",
        "when_0",
        "when_diff",
    ]
    assert synth.df_processed.index.names == ["user", "_step"]
    assert [m.name for m in synth.df_model_id.children] == ["user"]
    assert [m.name for m in synth.df_model_const.children] == ["plan", "when_0"]
    assert [m.name for m in synth.df_model_calventh.children] == ["kind", "amount", "when_diff"]
    assert synth.df_model_exog.children == []
    assert synth.clusters == {} and synth.sample_cols == []
    assert synth.max_time_steps == 6  # the configured value, whatever W was


@pytest.mark.parametrize(
    "kwargs, name, expected",
    [
        (dict(id_idx=None), "id_idx", "str"),
        (dict(id_idx=b"user"), "id_idx", "str"),
        (dict(time_idx=1), "time_idx", "str"),
        (dict(event_cols=("kind",)), "event_cols", "list"),
        (dict(const_cols="plan"), "const_cols", "list"),
        (dict(exog_cols={"a": 1}), "exog_cols", "list"),
        (dict(sample_cols=("kind",)), "sample_cols", "list"),
        (dict(associations=()), "associations", "list"),
        # Tested in order: the first wrong argument is named.
        (dict(time_idx=None, event_cols=()), "time_idx", "str"),
    ],
)
def test_argument_types_are_refused_before_any_work(kwargs, name, expected):
    arguments = dict(df=None, id_idx="user", time_idx="when")
    arguments.update(kwargs)
    message = "Argument '%s' has incorrect type (expected %s" % (name, expected)
    with pytest.raises(TypeError, match=message.replace("(", r"\(")):
        EventSynthesizer(**arguments)


def test_empty_lists_are_accepted_and_the_callers_frame_is_unchanged():
    df = events((2, 3))
    before = df.copy()
    synth = build(df, event_cols=[], const_cols=[], exog_cols=[], sample_cols=[])
    pd.testing.assert_frame_equal(df, before)
    assert [m.name for m in synth.df_model_const.children] == ["when_0"]
    assert [m.name for m in synth.df_model_calventh.children] == ["when_diff"]


# -- preprocessing: windows -----------------------------------------------------------------------


def test_entities_are_cut_and_extended_to_the_window(prep):
    df = events((3, 5, 8))
    before = df.copy()
    out = prep.preprocess_df(df)
    pd.testing.assert_frame_equal(df, before)
    assert len(out) == 18
    assert list(out.index.get_level_values("_step")) == list(range(6)) * 3
    assert list(out.index.get_level_values("user")) == ["u0"] * 6 + ["u1"] * 6 + ["u2"] * 6
    # The 8-row user keeps its first six rows, in table order.
    long = block(out, "u2")
    rows = df[df.user == "u2"].iloc[:6]
    np.testing.assert_array_equal(long["amount"].to_numpy(), rows["amount"].to_numpy())
    assert (long["when_0"] == rows["when"].min()).all()
    # The 3-row user gains three pad rows: its id, plan and start; the rest missing.
    short = block(out, "u0")
    pad = short.iloc[3:]
    assert (pad["user"] == "u0").all() and (pad["plan"] == "basic").all()
    assert (pad["when_0"] == df.when[df.user == "u0"].min()).all()
    assert pad["kind"].isna().all() and pad["amount"].isna().all()
    assert pad["when_diff"].isna().all()
    assert pd.api.types.is_timedelta64_dtype(out["when_diff"].dtype)


def test_window_is_the_longest_entity_below_max_time_steps(prep):
    out = prep.preprocess_df(events((2, 4)))
    assert list(out.index.get_level_values("_step")) == [0, 1, 2, 3] * 2


def test_one_row_entity_has_a_missing_gap_and_its_time_as_start(prep):
    df = events((1, 3))
    out = prep.preprocess_df(df)
    first = block(out, "u0").iloc[0]
    assert pd.isna(first["when_diff"])
    assert first["when_0"] == df.when.iloc[0]


def test_rows_out_of_time_order_are_taken_in_time_order(prep):
    df = pd.DataFrame(
        {
            "user": ["a", "a", "a", "b"],
            "when": [T0 + 2 * DAY, T0, T0 + 5 * DAY, T0],
            "kind": ["x", "y", "z", "x"],
            "amount": [1.0, 2.0, 3.0, 4.0],
            "plan": "p",
        }
    )
    before = df.copy()
    out = block(prep.preprocess_df(df), "a")
    assert list(out["kind"]) == ["y", "x", "z"]
    assert list(out["when_diff"])[1:] == [2 * DAY, 3 * DAY]
    assert (out["when_0"] == T0).all()
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "constant_fill, plan, start_filled",
    [
        (True, ["gold", "gold", "gold", "gold"], True),
        (False, ["gold", "gold", None, None], False),
    ],
)
def test_fill_of_pad_rows(prep, monkeypatch, constant_fill, plan, start_filled):
    monkeypatch.setattr(prep, "constant_fill", constant_fill)
    df = pd.DataFrame(
        {
            # The plan of user a is missing in its first row and known in its second.
            "user": ["a", "a", "b", "b", "b", "b"],
            "when": [T0, T0 + DAY, T0, T0 + DAY, T0 + 2 * DAY, T0 + 3 * DAY],
            "kind": ["x", "y", "x", "y", "x", "y"],
            "amount": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
            "plan": [None, "gold", "p", "p", "p", "p"],
        }
    )
    out = block(prep.preprocess_df(df), "a")
    expected_plan = [None] + plan[1:]
    assert [None if pd.isna(v) else v for v in out["plan"]] == expected_plan
    assert list(out["user"]) == ["a"] * 4
    assert out["when_0"].iloc[2:].notna().all() == start_filled
    assert out["when_0"].iloc[2:].isna().all() != start_filled
    assert out[["kind", "amount", "when_diff"]].iloc[2:].isna().all().all()


def test_a_constant_missing_throughout_stays_missing(prep):
    df = events((1, 3))
    df["plan"] = df["plan"].where(df.user != "u0", None)
    out = block(prep.preprocess_df(df), "u0")
    assert out["plan"].isna().all()


def test_without_pad_every_entity_is_kept_whole_and_keeps_its_types(prep):
    df = events((3, 5, 8))
    df["count"] = np.arange(len(df))
    out = prep.preprocess_df(df, pad=False)
    assert len(out) == 16
    assert list(out.index.get_level_values("_step")) == [0, 1, 2, 0, 1, 2, 3, 4] + list(range(8))
    assert list(out.columns) == ["user", "kind", "amount", "plan", "count", "when_0", "when_diff"]
    assert out["count"].dtype == np.int64 and out["when_0"].dtype == df["when"].dtype
    np.testing.assert_array_equal(out["count"].to_numpy(), df["count"].to_numpy())


def test_no_row_with_an_identifier_is_refused(prep):
    df = events((2,)).iloc[:0]
    with pytest.raises(ValueError):
        prep.preprocess_df(df)


# -- preprocessing: time columns of numbers ------------------------------------------------------


@pytest.mark.parametrize(
    "times, gaps, kind",
    [
        ([10, 13, 12], [None, 2, 1], "integer"),
        ([1.5, 2.0, 4.25], [None, 0.5, 2.25], "float"),
    ],
)
def test_numeric_time_keeps_numeric_gaps(prep, times, gaps, kind):
    # A second, longer user makes user a a padded entity: its gaps stay numbers and the pad
    # rows' gaps are missing numbers, not durations.
    df = pd.DataFrame(
        {
            "user": ["a"] * 3 + ["b"] * 5,
            "when": times + [times[0]] * 5,
            "kind": "x",
            "amount": 1.0,
            "plan": "p",
        }
    )
    out = prep.preprocess_df(df)
    diff = out["when_diff"]
    assert not pd.api.types.is_timedelta64_dtype(diff.dtype)
    assert getattr(pd.api.types, "is_%s_dtype" % kind)(diff.dtype)
    values = [None if pd.isna(v) else v for v in block(out, "a")["when_diff"]]
    assert values == gaps + [None, None]
    assert (block(out, "a")["when_0"] == min(times)).all()


@pytest.mark.parametrize("integer_times", [False, True])
def test_the_time_bounds_are_learned_from_the_table_and_its_windows(integer_times):
    df = events((3, 9, 4))
    if integer_times:
        df["when"] = (df["when"] - T0) // pd.Timedelta(hours=1)
    synth = build(df)
    bounds = synth.time_bounds
    frame = synth.df_processed

    def number(value):
        return value.value if isinstance(value, (pd.Timestamp, pd.Timedelta)) else int(value)

    assert bounds["time"] == [number(df["when"].min()), number(df["when"].max())]
    assert bounds["start"] == [
        number(v) for v in df.groupby("user")["when"].min().agg(["min", "max"])
    ]
    # The gaps of the training windows (a user's later rows are cut at 6 steps).
    gaps = frame["when_diff"].dropna()
    assert bounds["gap"] == [number(gaps.min()), number(gaps.max())]
    assert all(type(v) is int for v in bounds["time"] + bounds["start"] + bounds["gap"])
    # Where the users start and end: from the first to the last of them.
    per_user = df.groupby("user")["when"]
    for name, ends in (("start_quantiles", per_user.min()), ("end_quantiles", per_user.max())):
        points = bounds[name]
        assert [points[0], points[-1]] == [number(ends.min()), number(ends.max())]
        assert len(points) == 21 and points == sorted(points)
        assert all(type(v) is int for v in points)
    assert bounds["resolution"] == (None if integer_times else pd.Timedelta(hours=1).value)


def test_a_time_column_of_text_is_refused(prep):
    df = events((2, 3))
    df["when"] = df["when"].astype(str)
    with pytest.raises(TypeError, match="time column 'when'"):
        prep.preprocess_df(df)


# -- preprocessing: sample columns ---------------------------------------------------------------


def merchants_frame(seed=0):
    rng = np.random.default_rng(seed)
    df = events((3, 5, 8), seed=seed)
    n = len(df)
    df["merchant"] = rng.choice(["m%d" % i for i in range(6)], size=n).astype(object)
    df["score"] = rng.normal(size=n)
    df["gappy"] = np.where(rng.random(n) < 0.3, np.nan, 1.0)
    df["count"] = rng.integers(0, 5, size=n)
    return df


def test_cluster_features_and_codes(prep):
    prep.sample_cols = ["merchant", "score"]
    df = merchants_frame()
    out = prep.preprocess_df(df)
    assert list(prep.clusters) == ["merchant", "score"]
    # float64 columns without missing values; a sample column is not a feature of its own.
    assert prep.clusters["merchant"].features == ["amount", "score"]
    assert prep.clusters["score"].features == ["amount"]
    assert prep.clusters["merchant"].codes == 3
    codes = out["merchant"]
    pad = out.index.get_level_values("_step") >= 3
    pad &= out.index.get_level_values("user") == "u0"
    assert codes[pad].isna().all()
    custmap = prep.clusters["merchant"].custmap
    real = out.loc[~pad, "merchant"]
    assert set(real.dropna()) <= set(custmap.values())


def test_clusters_are_fitted_on_all_rows_before_the_cut(prep):
    prep.sample_cols = ["merchant"]
    df = merchants_frame()
    # A merchant that only the cut rows (7th and 8th of user u2) hold.
    rows = df.index[df.user == "u2"][6:]
    df.loc[rows, "merchant"] = "only_cut"
    prep.preprocess_df(df)
    assert "only_cut" in prep.clusters["merchant"].custmap


def test_a_later_call_replaces_the_clusters_of_the_sample_columns(prep):
    prep.sample_cols = ["merchant"]
    prep.preprocess_df(merchants_frame(0))
    first = prep.clusters["merchant"]
    # An entry of another name stays, fitted as it was.
    kept = Cluster("kind", ["f"], codes=1).fit(pd.DataFrame({"kind": ["buy"], "f": [1.0]}))
    prep.clusters["kind"] = kept
    df = merchants_frame(1)
    df["merchant"] = df["merchant"].str.upper()
    prep.preprocess_df(df)
    assert prep.clusters["merchant"] is not first
    assert set(prep.clusters["merchant"].custmap) == set(df["merchant"])
    assert prep.clusters["kind"] is kept and kept.custmap == {"buy": 0}  # not refitted


def test_no_sample_columns_leave_the_clusters_empty(prep):
    out = prep.preprocess_df(merchants_frame())
    assert prep.clusters == {}
    assert out["merchant"].iloc[0] in {"m%d" % i for i in range(6)}


# -- preprocessing against the plain per-entity road ----------------------------------------------


def reference_preprocess(df, synth, pad):
    """Per entity with pandas' groupby.apply, for date-time times: the rows in time order
    (stable, missing times last), start and gaps, the first W rows, pad rows of the id and,
    with constant_fill, the first present constants and start."""
    start, gap = synth.time_idx + "_0", synth.time_idx + "_diff"
    sizes = df.groupby(synth.id_idx).size()
    W = int(min(sizes.max(), synth.max_time_steps))

    def process(g):
        g = g.sort_values(synth.time_idx, kind="stable", na_position="last")
        g[start] = g[synth.time_idx].min()
        g[gap] = g[synth.time_idx].diff()
        g = g.drop(columns=[synth.time_idx])
        if not pad or len(g) == W:
            return g
        if len(g) > W:
            return g.iloc[:W]
        new = pd.DataFrame(index=range(len(g), W), columns=g.columns)
        new[synth.id_idx] = g[synth.id_idx].unique()[0]
        if synth.constant_fill:
            for c in synth.const_cols + [start]:
                u = g[c].unique()
                new[c] = u[1] if len(u) >= 2 and pd.isna(u[0]) else u[0]
        return pd.concat([g, new])

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return df.groupby(synth.id_idx).apply(
            lambda g: process(g).reset_index(drop=True).rename_axis("_step")
        )


def cells(frame):
    return [[None if pd.isna(v) else v for v in frame[c].astype(object)] for c in frame.columns]


@st.composite
def event_tables(draw):
    lengths = draw(st.lists(st.integers(1, 7), min_size=1, max_size=4))
    rows = []
    for entity, n in enumerate(lengths):
        for _ in range(n):
            hours = draw(st.one_of(st.none(), st.integers(0, 500)))
            rows.append(
                {
                    "user": "e%d" % entity,
                    "when": pd.NaT if hours is None else T0 + pd.Timedelta(hours=hours),
                    "kind": draw(st.sampled_from(["x", "y", None])),
                    "amount": draw(st.floats(-5, 5)),
                    "plan": draw(st.sampled_from(["p", "q", None])),
                }
            )
    df = pd.DataFrame(rows)
    order = draw(st.permutations(range(len(df))))
    return df.iloc[list(order)].reset_index(drop=True)


@settings(
    max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    df=event_tables(),
    max_time_steps=st.integers(1, 8),
    constant_fill=st.booleans(),
    pad=st.booleans(),
)
def test_windows_match_the_per_entity_road(prep, df, max_time_steps, constant_fill, pad):
    prep.max_time_steps, prep.constant_fill = max_time_steps, constant_fill
    try:
        ours = prep.preprocess_df(df, pad=pad)
        theirs = reference_preprocess(df, prep, pad)
    finally:
        prep.max_time_steps, prep.constant_fill = 6, True
    assert list(ours.columns) == list(theirs.columns)
    assert list(ours.index) == list(theirs.index)
    assert cells(ours) == cells(theirs)


# -- model split ---------------------------------------------------------------------------------


def names(part):
    return [m.name for m in part.children]


@pytest.fixture
def split(synth, monkeypatch):
    def run(**lists):
        for key, value in lists.items():
            monkeypatch.setattr(synth, key, value)
        return synth._split_df_model(synth.df_model)

    return run


def test_split_parts_and_shared_models(synth, split):
    parts = split()
    assert len(parts) == 4
    assert [type(p) for p in parts] == [DataFrameModel] * 4
    assert [p.meta.name for p in parts] == ["id", "const", "calventh", "exogenous"]
    assert names(parts[1]) == list(parts[1].meta.keys())
    ids, const, calventh, exog = parts
    assert names(ids) == ["user"]
    assert names(const) == ["plan", "when_0"]
    assert names(calventh) == ["kind", "amount", "when_diff"]
    assert names(exog) == []
    assert const["plan"] is synth.df_model["plan"]
    assert calventh["when_diff"] is synth.df_model["when_diff"]
    assert list(synth.df_model.keys()) == ["user", "kind", "amount", "plan", "when_0", "when_diff"]


@pytest.mark.parametrize(
    "lists, expected",
    [
        (dict(const_cols=[], event_cols=[]), (["when_0"], ["when_diff"], [])),
        (
            dict(exog_cols=["amount"], event_cols=["kind"]),
            (["plan", "when_0"], ["kind", "when_diff"], ["amount"]),
        ),
        # A derived column named in a list stands once, at its place in the list.
        (
            dict(const_cols=["when_0", "plan"], event_cols=["when_diff", "kind"]),
            (["when_0", "plan"], ["when_diff", "kind"], []),
        ),
        # A column in two lists, or the identifier in a list, is in each of those parts.
        (
            dict(const_cols=["plan", "user"], event_cols=["kind"], exog_cols=["kind"]),
            (["plan", "user", "when_0"], ["kind", "when_diff"], ["kind"]),
        ),
    ],
)
def test_split_cases(synth, split, lists, expected):
    _, const, calventh, exog = split(**lists)
    assert (names(const), names(calventh), names(exog)) == expected
    for part in (const, calventh, exog):
        for name in names(part):
            assert part[name] is synth.df_model[name]
    assert names(split(**lists)[1]) == expected[0]  # a second call gives the same parts


def test_split_of_a_model_tree_without_the_start_column(synth, split):
    df_model = DataFrameModel(DataFrameMeta(name="df"))
    df_model.update({k: synth.df_model[k] for k in ["user", "kind", "amount", "plan", "when_diff"]})
    with pytest.raises(KeyError, match="when_0"):
        synth._split_df_model(df_model)
    with pytest.raises(KeyError, match="missing"):
        split(event_cols=["missing"])
