"""The linkage-attack assessment: set-up, binning, vulnerable key groups and attacks."""

import warnings

import numpy as np
import pandas as pd
import pytest

from quellmark.metrics import EarthMoversDistanceBinned
from vantelo.common.check import SDKCheck
from vantelo.privacy.brisquel import LinkageAttack

FIELDS = ["attack_values", "k_dist", "original_values", "t_attack", "t_orig"]


@pytest.fixture
def abc():
    return pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"], "c": [0.5, 1.5, 2.5], "d": 1})


def spread_frame(extra=None):
    """100 background rows in group "big" (values 0..99 in s), plus the given small groups."""
    rows = [{"k": "big", "s": float(v)} for v in range(100)]
    for key, values in (extra or {}).items():
        rows += [{"k": key, "s": v} for v in values]
    return pd.DataFrame(rows)


# --- construction -----------------------------------------------------------------------------


def test_thresholds_are_held_as_floats(abc):
    la = LinkageAttack(abc, 1, np.int64(2), 3)
    assert (la.t_closeness, la.k_distance, la.max_n_vulnerable) == (1.0, 2.0, 3.0)
    assert type(la.max_n_vulnerable) is float


@pytest.mark.parametrize("position", [1, 2, 3])
@pytest.mark.parametrize("bad", ["3", [1.0], None])
def test_a_threshold_that_is_no_number_raises_type_error(abc, position, bad):
    args = [abc, 0.1, 0.1, 3.0]
    args[position] = bad
    with pytest.raises(TypeError):
        LinkageAttack(*args)


@pytest.mark.parametrize("name", ["key_columns", "sensitive_columns"])
def test_column_lists_must_be_lists(abc, name):
    with pytest.raises(TypeError) as error:
        LinkageAttack(abc, 0.1, 0.1, 3, **{name: ("a",)})
    assert str(error.value) == (f"Argument '{name}' has incorrect type (expected list, got tuple)")


def assign(la, name, value):
    setattr(la, name, value)


@pytest.mark.parametrize(
    "build, message",
    [
        (
            lambda df: LinkageAttack(df, 0.1, 0.1, 3, ["zz"], ["c"]),
            "Key columns must be in DataFrame.",
        ),
        (
            lambda df: assign(LinkageAttack(df, 0.1, 0.1, 3, ["a"], ["c"]), "key_columns", ["c"]),
            "Key columns can't also be sensitive columns.",
        ),
        (
            lambda df: LinkageAttack(df, 0.1, 0.1, 3, ["a"], ["zz"]),
            "Sensitive columns must be in DataFrame.",
        ),
        (
            lambda df: LinkageAttack(df, 0.1, 0.1, 3, ["a"], ["a"]),
            "Sensitive columns can't also be key columns.",
        ),
        # The key list is tested first, and membership before overlap.
        (
            lambda df: LinkageAttack(df, 0.1, 0.1, 3, ["zz"], ["zz"]),
            "Key columns must be in DataFrame.",
        ),
        (
            lambda df: assign(
                LinkageAttack(df, 0.1, 0.1, 3, ["a"], ["c"]), "sensitive_columns", ["zz", "a"]
            ),
            "Sensitive columns must be in DataFrame.",
        ),
    ],
)
def test_setter_messages(abc, build, message):
    with pytest.raises(ValueError) as error:
        build(abc)
    assert str(error.value) == message


def test_a_failed_assignment_keeps_the_old_list(abc):
    la = LinkageAttack(abc, 0.1, 0.1, 3, ["a", "b"], ["c"])
    with pytest.raises(ValueError):
        la.key_columns = ["a", "c"]
    with pytest.raises(ValueError):
        la.sensitive_columns = ["nope"]
    assert la.key_columns == ["a", "b"] and la.sensitive_columns == ["c"]
    la.key_columns = None
    la.sensitive_columns = []
    assert la.key_columns == [] and la.sensitive_columns == [] and la.columns == []


def test_the_lists_handed_out_and_in_are_copies(abc):
    keys = ["a", "b"]
    la = LinkageAttack(abc, 0.1, 0.1, 3, keys, ["c"])
    keys.append("c")
    la.key_columns.append("d")
    la.sensitive_columns.append("d")
    la.columns.append("d")
    assert la.key_columns == ["a", "b"] and la.sensitive_columns == ["c"]


def test_columns_and_df_orig(abc):
    la = LinkageAttack(abc, 0.1, 0.1, 3, ["b", "a"], ["c"])
    assert la.columns == ["b", "a", "c"]
    first = la.df_orig
    assert list(first.columns) == ["b", "a", "c"]
    pd.testing.assert_frame_equal(first, abc[["b", "a", "c"]])
    first.loc[0, "c"] = 99.0
    assert la.df_orig is not first and abc.loc[0, "c"] == 0.5
    empty = LinkageAttack(abc, 0.1, 0.1, 3).df_orig
    assert empty.shape == (3, 0) and list(empty.index) == [0, 1, 2]


def test_the_original_frame_is_held_not_copied(abc):
    la = LinkageAttack(abc, 0.1, 0.1, 3, ["a"], ["c"])
    abc.loc[1, "c"] = 7.0
    assert la.df_orig.loc[1, "c"] == 7.0


@pytest.mark.parametrize("position", [1, 2, 3])
def test_a_nan_threshold_is_refused_at_construction(abc, position):
    args = [abc, 0.1, 0.1, 3.0]
    args[position] = np.float32("nan")
    with pytest.raises(ValueError, match="NaN"):
        LinkageAttack(*args, key_columns=["b"], sensitive_columns=["c"])


@pytest.mark.parametrize("threshold", ["t_closeness", "k_distance", "max_n_vulnerable"])
def test_a_nan_threshold_assigned_later_is_refused_by_get_attacks(threshold):
    # With t_closeness NaN nothing would be vulnerable and the call would report no risk; with
    # k_distance NaN every distance would pass.
    df = spread_frame({"small": [500.0, 500.0]})
    la = LinkageAttack(df, 0.5, 0.5, 3, ["k"], ["s"])
    setattr(la, threshold, float("nan"))
    with pytest.raises(ValueError, match=threshold):
        la.get_attacks(df)
    if threshold != "k_distance":
        with pytest.raises(ValueError, match=threshold):
            la.get_vulnerable(df)


def test_get_vulnerable_without_the_size_limit_ignores_max_n_vulnerable():
    df = spread_frame({"small": [500.0, 500.0]})
    la = LinkageAttack(df, 0.5, 0.5, 3, ["k"], ["s"])
    la.max_n_vulnerable = float("nan")
    vulnerable, _ = la.get_vulnerable(df, limit_n=False)
    assert list(vulnerable.index) == ["small"]


# --- quantile points --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n_bins, points",
    [
        (25, [k / 25 for k in range(26)]),
        (3, [0, 0.333, 0.667, 1]),
        (6, [0, 0.167, 0.333, 0.5, 0.667, 0.833, 1]),
        (16, [0, 0.062] + [None] * 15),
        (80, [0, 0.012] + [None] * 79),
        (2, [0, 0.5, 1]),
    ],
)
def test_quantile_points(n_bins, points):
    # The quantiles of 0..1000 are the points times 1000.
    df = pd.DataFrame({"x": np.arange(1001), "s": 0.0})
    la = LinkageAttack(df, 0.1, 0.1, 3, ["x"], ["s"])
    edges = la.get_quantiles(df, n_bins)["x"] / 1000
    assert len(edges) == n_bins + 1
    for got, expected in zip(edges, points, strict=True):
        if expected is not None:
            assert got == pytest.approx(expected, abs=1e-12)


# --- binning ----------------------------------------------------------------------------------


def key_frame(**columns):
    n = max(len(v) for v in columns.values())
    return pd.DataFrame({**columns, "s": np.zeros(n)})


def test_which_key_columns_get_edges():
    rng = np.random.default_rng(0)
    df = key_frame(
        f26=np.resize(rng.normal(size=26), 200),
        f25=np.resize(rng.normal(size=25), 200),
        i100=np.resize(np.arange(-50, 50), 200),
        u100=np.resize(np.arange(100, dtype=np.uint32), 200),
        flag=np.resize([True, False], 200),
        gone=np.full(200, np.nan),
        text=np.resize([f"t{i}" for i in range(60)], 200),
    )
    keys = ["f26", "f25", "i100", "u100", "flag", "gone", "text"]
    la = LinkageAttack(df, 0.1, 0.1, 3, keys, ["s"])
    before = df.copy()
    quantiles = la.get_quantiles(df, 25)
    # Unsigned integers keep their exact values, however many there are.
    assert list(quantiles) == ["f26", "i100"]
    assert quantiles["f26"][0] == df["f26"].min() and quantiles["f26"][-1] == df["f26"].max()
    assert quantiles["i100"].dtype == float and np.all(np.diff(quantiles["i100"]) > 0)
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "dtype, binned",
    [
        ("int8", True),
        ("int64", True),
        ("Int64", True),
        ("float32", True),
        ("Float64", True),
        ("uint8", False),
        ("uint16", False),
        ("uint64", False),
        ("UInt16", False),
    ],
)
def test_only_float_and_signed_integer_keys_are_binned(dtype, binned):
    df = key_frame(k=np.resize(np.arange(100), 200))
    df["k"] = df["k"].astype(dtype)
    quantiles = LinkageAttack(df, 0.1, 0.1, 3, ["k"], ["s"]).get_quantiles(df, 25)
    assert ("k" in quantiles) is binned


def test_repeated_quantiles_are_dropped():
    df = key_frame(x=[0.0] * 50 + list(np.linspace(1, 2, 30)))
    la = LinkageAttack(df, 0.1, 0.1, 3, ["x"], ["s"])
    edges = la.get_quantiles(df, 25)["x"]
    assert edges[0] == 0.0 and np.all(np.diff(edges) > 0)


@pytest.mark.parametrize(
    "n_bins, error",
    [(True, TypeError), (2.0, TypeError), (None, TypeError), (0, ZeroDivisionError)],
)
def test_n_bins_must_be_a_whole_number(n_bins, error):
    df = key_frame(x=np.arange(11.0))
    la = LinkageAttack(df, 0.1, 0.1, 3, ["x"], ["s"])
    with pytest.raises(error) as raised:
        la.get_quantiles(df, n_bins)
    if error is TypeError:
        assert str(raised.value).startswith("Argument 'n_bins' has incorrect type (expected int")


@pytest.mark.parametrize("call", ["get_quantiles", "get_attacks"])
def test_a_negative_n_bins_is_refused(call):
    df = key_frame(x=np.arange(11.0))
    la = LinkageAttack(df, 0.1, 0.1, 3, ["x"], ["s"])
    with pytest.raises(ValueError, match="n_bins"):
        getattr(la, call)(df, -3)


def test_bin_df_labels_and_mid_points():
    df = pd.DataFrame({"x": np.arange(11.0)})
    la = LinkageAttack(df, 0.1, 0.1, 3, ["x"])
    quantiles = la.get_quantiles(df, 2)
    np.testing.assert_array_equal(quantiles["x"], [0.0, 5.0, 10.0])
    cut = pd.cut(df["x"], bins=quantiles["x"], include_lowest=True)
    assert [str(c) for c in cut.cat.categories] == ["(-0.001, 5.0]", "(5.0, 10.0]"]

    other = pd.DataFrame({"x": [0.0, 5.0, 5.5, 10.0, 11.0, -1.0, np.nan], "y": list("abcdefg")})
    y_before = other["y"].copy()
    out = LinkageAttack.bin_df(df=other, quantiles=quantiles)
    assert out is other
    column = other["x"]
    assert isinstance(column.dtype, pd.CategoricalDtype) and column.cat.ordered
    assert list(column.cat.categories) == [2.4995, 7.5]
    assert column.tolist()[:4] == [2.4995, 2.4995, 7.5, 7.5]
    assert column.isna().tolist() == [False] * 4 + [True] * 3
    pd.testing.assert_series_equal(other["y"], y_before)


def test_bin_df_with_no_entries_changes_nothing(abc):
    before = abc.copy()
    assert LinkageAttack.bin_df(abc, {}) is abc
    pd.testing.assert_frame_equal(abc, before)
    with pytest.raises(TypeError, match="Argument 'quantiles' has incorrect type"):
        LinkageAttack.bin_df(abc, None)


def test_bin_df_labels_small_edges_by_significant_digits():
    df = pd.DataFrame({"x": [0.00012345, 0.00023456, 0.0005]})
    LinkageAttack.bin_df(df, {"x": np.array([0.00012345, 0.00023456, 0.0005])})
    # Edges 0.000123, 0.000235, 0.0005; the lowest lowered by 0.001.
    np.testing.assert_allclose(
        df["x"].cat.categories, [(0.000123 - 0.001 + 0.000235) / 2, (0.000235 + 0.0005) / 2]
    )


def test_a_failing_bin_df_leaves_the_frame_unchanged():
    df = pd.DataFrame({"x": np.arange(11.0)})
    before = df.copy()
    with pytest.raises(KeyError):
        LinkageAttack.bin_df(df, {"x": np.array([0.0, 5.0, 10.0]), "missing": np.array([0.0, 1.0])})
    pd.testing.assert_frame_equal(df, before)


# --- vulnerable key groups --------------------------------------------------------------------


@pytest.mark.parametrize("size, vulnerable", [(1, True), (3, True), (4, False)])
def test_the_size_limit(size, vulnerable):
    df = spread_frame({"small": [99.0] * size})
    la = LinkageAttack(df, 0.5, 0.5, 3, ["k"], ["s"])
    frame, t = la.get_vulnerable(df)
    assert list(frame.index) == (["small"] if vulnerable else [])
    assert list(t.index) == list(frame.index)
    unlimited, _ = la.get_vulnerable(df, limit_n=False)
    assert list(unlimited.index) == ["small"]


def test_the_vulnerable_frame_and_t_table():
    df = spread_frame({"small": [99.0, np.nan, 98.0]})
    la = LinkageAttack(df, 0.5, 0.5, 3, ["k"], ["s"])
    before = df.copy()
    frame, t = la.get_vulnerable(df=df, limit_n=True)
    assert frame.index.name == "k" and list(frame.columns) == ["s"]
    cell = frame.loc["small", "s"]
    assert cell[0] == 99.0 and np.isnan(cell[1]) and cell[2] == 98.0
    assert list(t.columns) == ["s"] and t.loc["small", "s"] > 0.5
    pd.testing.assert_frame_equal(df, before)
    assert la.key_columns == ["k"] and la.sensitive_columns == ["s"]


def test_t_equal_to_the_threshold_does_not_count():
    df = spread_frame({"small": [90.0, 95.0]})
    la = LinkageAttack(df, 0.0, 0.5, 3, ["k"], ["s"])
    t = la.get_vulnerable(df)[1].loc["small", "s"]
    la.t_closeness = t
    assert la.get_vulnerable(df)[0].empty
    la.t_closeness = np.nextafter(t, -np.inf)
    assert list(la.get_vulnerable(df)[0].index) == ["small"]


def test_a_constant_column_never_makes_a_group_vulnerable():
    df = pd.DataFrame({"k": ["a"] * 5 + ["b"], "s": 4.0})
    la = LinkageAttack(df, -1.0, 0.5, 3, ["k"], ["s"])
    frame, t = la.get_vulnerable(df)
    assert frame.empty


def test_two_t_values_and_a_missing_cell():
    df = spread_frame({"both": [99.0, 99.0], "one": [99.0, 98.0]})
    df["s2"] = df["s"].where(df["k"] != "one", 50.0)
    la = LinkageAttack(df, 0.5, 0.5, 3, ["k"], ["s", "s2"])
    frame, t = la.get_vulnerable(df)
    assert list(frame.index) == ["both", "one"]
    assert list(t.columns) == ["s", "s2"] and t.columns.name == "sensitive_col"
    assert t.loc["both"].notna().all()
    assert t.loc["one", "s"] > 0.5 and np.isnan(t.loc["one", "s2"])


def test_rows_with_a_missing_key_form_a_group_of_their_own():
    # They used to belong to no group, so the rows whose key was left blank were never assessed.
    df = spread_frame()
    df = pd.concat([df, pd.DataFrame({"k": [None, np.nan], "s": [99.0, 99.0]})], ignore_index=True)
    df["k2"] = "x"
    la = LinkageAttack(df, 0.1, 0.5, 3, ["k2", "k"], ["s"])
    frame, t = la.get_vulnerable(df)
    assert len(frame) == 1 and frame.index[0][0] == "x" and pd.isna(frame.index[0][1])
    assert frame["s"].iloc[0] == [99.0, 99.0]


def test_nothing_vulnerable_gives_empty_results():
    df = spread_frame()
    la = LinkageAttack(df, 0.5, 0.5, 3, ["k"], ["s"])
    frame, t = la.get_vulnerable(df)
    assert len(frame) == 0 and list(frame.columns) == ["s"]
    pd.testing.assert_frame_equal(t, pd.DataFrame())
    frame, t = la.get_vulnerable(df.iloc[:0])
    assert len(frame) == 0 and t.shape == (0, 0)


def test_a_sensitive_column_without_values_makes_nothing_apart():
    # A column left entirely missing (by a synthesizer, say) used to stop the call with numpy's
    # "supplied range of [nan, nan] is not finite".
    df = spread_frame({"small": [99.0, 99.0]})
    df["gone"] = np.nan
    la = LinkageAttack(df, 0.5, 0.5, 3, ["k"], ["gone", "s"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        frame, t = la.get_vulnerable(df)
    assert list(frame.index) == ["small"] and list(t.columns) == ["s"]


def test_a_group_without_values_in_a_column_is_not_apart_there():
    df = spread_frame({"small": [np.nan, np.nan]})
    la = LinkageAttack(df, 0.0, 0.5, 3, ["k"], ["s"])
    assert la.get_vulnerable(df)[0].empty


def test_no_key_columns_fails_in_the_grouping():
    df = spread_frame()
    with pytest.raises(ValueError):
        LinkageAttack(df, 0.5, 0.5, 3, [], ["s"]).get_vulnerable(df)


def reference_vulnerable(la, df, limit_n):
    """Each group's t value, one histogram and one metric call at a time."""
    records = []
    for key, group in df.groupby(la.key_columns, observed=True):
        if len(group) == 0 or (limit_n and len(group) > la.max_n_vulnerable):
            continue
        for col in la.sensitive_columns:
            low, high = np.nanmin(df[col]), np.nanmax(df[col])
            counts, edges = np.histogram(df[col], bins="auto", range=(low, high))
            group_counts = np.histogram(group[col], bins=edges)[0]
            metric = EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=edges)
            distance = metric(group_counts, counts)
            norm = (high - low) / 2
            if norm > 0 and distance / norm > la.t_closeness:
                records.append({"sensitive_col": col, "t": distance / norm, "key": key})
    return records


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("limit_n", [True, False])
def test_t_values_equal_one_metric_call_per_group(seed, limit_n):
    rng = np.random.default_rng(seed)
    n = 400
    df = pd.DataFrame(
        {
            "x": rng.normal(0, 1, n),
            "c": rng.choice(["p", "q", "r"], n),
            "f": rng.lognormal(1, 1, n),
            "i": rng.integers(0, 7, n),  # whole numbers: numpy's bins are then at least 1 wide
        }
    )
    df.loc[rng.random(n) < 0.1, "f"] = np.nan
    la = LinkageAttack(df, 0.2, 0.5, 3, ["x", "c"], ["f", "i"])
    binned = la.bin_df(la.df_orig, la.get_quantiles(la.df_orig, 25))
    frame, t = la.get_vulnerable(binned, limit_n=limit_n)
    expected = reference_vulnerable(la, binned, limit_n)
    assert expected
    got = {(tuple(key), col): value for key, row in t.iterrows() for col, value in row.items()}
    got = {k: v for k, v in got.items() if pd.notna(v)}
    assert got == {(tuple(r["key"]), r["sensitive_col"]): r["t"] for r in expected}
    regrouped = (
        binned.groupby(["x", "c"], observed=True)
        .filter(lambda g: tuple(g[["x", "c"]].iloc[0]) in {k for k, _ in got})
        .groupby(["x", "c"], observed=True)
        .agg(list)
    )
    pd.testing.assert_frame_equal(frame, regrouped)


# --- attacks ----------------------------------------------------------------------------------


def attack_frames():
    """Original and synthetic frames over keys k (and k2), sensitive a and b.

    Group "g1" stands apart in a (and b) in both frames, group "g2" in b only."""
    background = {"k": ["big"] * 100, "a": np.arange(100.0), "b": np.arange(100.0)[::-1]}
    orig = pd.DataFrame(background)
    small = pd.DataFrame(
        {"k": ["g1", "g1", "g2", "g2"], "a": [99.0, 98.0, 50.0, 49.0], "b": [50.0, 51.0, 0.0, 1.0]}
    )
    orig = pd.concat([orig, small], ignore_index=True)
    return orig, orig.copy()


def test_the_two_row_layout():
    orig, synthetic = attack_frames()
    la = LinkageAttack(orig, 0.6, 0.5, 3, ["k"], ["a", "b"])
    before_orig, before_syn = orig.copy(), synthetic.copy()
    result = la.get_attacks(synthetic)
    pd.testing.assert_frame_equal(orig, before_orig)
    pd.testing.assert_frame_equal(synthetic, before_syn)
    assert list(result.index) == ["g1", "g2"] and result.index.name == "k"
    assert not isinstance(result.index, pd.MultiIndex)
    assert list(result.columns) == [("a", f) for f in FIELDS] + [("b", f) for f in FIELDS]
    assert result.columns.names == ["sensitive_column", None]
    assert result.loc["g1", ("a", "original_values")] == [99.0, 98.0]
    assert result.loc["g1", ("a", "k_dist")] == 0.0
    assert result.loc["g2", ("a",)].isna().all() and result.loc["g1", ("b",)].isna().all()
    assert result.loc["g2", ("b", "t_orig")] == result.loc["g2", ("b", "t_attack")] > 0.6


def test_a_record_only_where_the_original_stands_apart():
    # g1 stands apart only in a in the original; in the synthetic frame also in b.
    orig, synthetic = attack_frames()
    synthetic.loc[synthetic["k"] == "g1", "b"] = [0.0, 1.0]
    orig.loc[orig["k"] == "g2", "b"] = [50.0, 51.0]
    la = LinkageAttack(orig, 0.6, 10.0, 3, ["k"], ["a", "b"])
    result = la.get_attacks(synthetic)
    assert list(result.index) == ["g1"] and list(result.columns.levels[0]) == ["a"]


def test_k_equal_to_k_distance_is_an_attack():
    orig, synthetic = attack_frames()
    synthetic.loc[synthetic["k"] == "g1", "a"] = [97.0, 95.0]
    la = LinkageAttack(orig, 0.6, np.inf, 3, ["k"], ["a"])
    k = la.get_attacks(synthetic).loc["g1", ("a", "k_dist")]
    assert k > 0
    la.k_distance = k
    assert la.get_attacks(synthetic).loc["g1", ("a", "k_dist")] == k
    la.k_distance = np.nextafter(k, -np.inf)
    assert la.get_attacks(synthetic) is None


def test_missing_values_are_kept_in_the_value_lists():
    orig, synthetic = attack_frames()
    orig.loc[orig["k"] == "g1", "a"] = [99.0, np.nan]
    synthetic.loc[synthetic["k"] == "g1", "a"] = [np.nan, 98.0]
    la = LinkageAttack(orig, 0.6, 0.5, 3, ["k"], ["a"])
    result = la.get_attacks(synthetic)
    original, attack = (
        result.loc["g1", ("a", "original_values")],
        result.loc["g1", ("a", "attack_values")],
    )
    assert original[0] == 99.0 and np.isnan(original[1])
    assert np.isnan(attack[0]) and attack[1] == 98.0


@pytest.mark.parametrize(
    "case", ["no vulnerable original", "synthetic not apart", "no synthetic rows"]
)
def test_cases_without_attacks(case):
    orig, synthetic = attack_frames()
    la = LinkageAttack(orig, 0.6, 0.5, 3, ["k"], ["a", "b"])
    if case == "no vulnerable original":
        la.max_n_vulnerable = 1
    elif case == "synthetic not apart":
        synthetic = synthetic[synthetic["k"] == "big"].copy()
        synthetic.loc[:3, "k"] = ["g1", "g1", "g2", "g2"]
    else:
        synthetic = synthetic[synthetic["k"] == "big"]
    assert la.get_attacks(synthetic) is None


def test_two_key_columns_index_the_result_by_both():
    orig, synthetic = attack_frames()
    orig["k2"] = 1
    synthetic["k2"] = 1
    la = LinkageAttack(orig, 0.6, 0.5, 3, ["k", "k2"], ["a", "b"])
    result = la.get_attacks(synthetic)
    assert result.index.names == ["k", "k2"] and list(result.index) == [("g1", 1), ("g2", 1)]


def test_numeric_keys_are_binned_at_the_synthetic_edges():
    rng = np.random.default_rng(5)
    orig = pd.DataFrame({"x": rng.uniform(0, 100, 300), "s": rng.normal(0, 1, 300)})
    orig.loc[0, "x"] = 1000.0  # outside every synthetic edge: belongs to no group
    orig.loc[0, "s"] = 50.0
    synthetic = orig.iloc[1:].copy()
    la = LinkageAttack(orig, 0.1, 0.5, 20, ["x"], ["s"])
    binned = la.bin_df(df=la.df_orig, quantiles=la.get_quantiles(synthetic, 30))
    assert np.isnan(binned.loc[0, "x"]) and binned["x"].iloc[1:].notna().all()
    result = la.get_attacks(synthetic, n_bins=30)
    original_values = [] if result is None else result[("s", "original_values")].dropna()
    assert all(50.0 not in values for values in original_values)


def test_a_synthetic_column_without_values_gives_no_attack_on_it():
    # Used to stop the call: the synthetic frame's bounds of "b" are NaN.
    orig, synthetic = attack_frames()
    synthetic["b"] = np.nan
    la = LinkageAttack(orig, 0.6, 0.5, 3, ["k"], ["a", "b"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = la.get_attacks(synthetic)
    assert list(result.index) == ["g1"] and list(result.columns.levels[0]) == ["a"]


def test_a_synthetic_frame_lacking_a_column_raises_key_error():
    orig, synthetic = attack_frames()
    la = LinkageAttack(orig, 0.6, 0.5, 3, ["k"], ["a", "b"])
    with pytest.raises(KeyError):
        la.get_attacks(synthetic.drop(columns="b"))
    with pytest.raises(TypeError, match="Argument 'n_bins' has incorrect type"):
        la.get_attacks(synthetic, n_bins=25.0)


# --- end to end -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def people():
    rng = np.random.default_rng(2024)
    n = 5000
    orig = pd.DataFrame(
        {
            "age": rng.integers(18, 90, n),
            "district": rng.choice([f"D{i:02d}" for i in range(40)], n),
            "sex": rng.choice(["F", "M"], n),
            "income": rng.lognormal(10.3, 0.4, n),
            "risk": rng.normal(0.0, 1.0, n),
        }
    )
    planted = []
    start = 0
    for g in range(20):
        size = 2 + g % 2
        rows = list(range(start, start + size))
        start += size
        orig.loc[rows, "district"] = f"Z{g:02d}"
        orig.loc[rows, "age"] = 20 + 3 * g
        orig.loc[rows, "sex"] = "F" if g % 3 else "M"
        orig.loc[rows, "income"] = 2_000_000.0 + 10_000.0 * np.arange(size)
        planted.append((f"Z{g:02d}", orig.loc[rows, "income"].tolist()))
    return orig, planted


def attacked_districts(result):
    if result is None or "income" not in result.columns.get_level_values(0):
        return {}
    income = result["income"].dropna(how="all")
    return {key[1]: row for key, row in income.iterrows() if str(key[1]).startswith("Z")}


def test_a_leaky_synthetic_frame_reveals_every_planted_group(people):
    orig, planted = people
    rng = np.random.default_rng(1)
    leaky = orig.copy()
    leaky["income"] *= 1 + rng.normal(0, 0.001, len(leaky))
    leaky["risk"] += rng.normal(0, 0.01, len(leaky))
    la = LinkageAttack(orig, 0.3, 0.05, 3, ["age", "district", "sex"], ["income", "risk"])
    found = attacked_districts(la.get_attacks(leaky))
    assert set(found) == {district for district, _ in planted}
    for district, incomes in planted:
        row = found[district]
        assert row["original_values"] == incomes
        assert row["t_orig"] > 0.3 and row["t_attack"] > 0.3 and row["k_dist"] <= 0.05


def test_a_shuffled_synthetic_frame_reveals_no_planted_group(people):
    orig, _ = people
    rng = np.random.default_rng(2)
    shuffled = pd.DataFrame({c: rng.permutation(orig[c].to_numpy()) for c in orig.columns})
    la = LinkageAttack(orig, 0.3, 0.05, 3, ["age", "district", "sex"], ["income", "risk"])
    assert attacked_districts(la.get_attacks(shuffled)) == {}
