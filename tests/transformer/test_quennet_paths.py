"""QuennetDifferenceTransformer path discovery: chaining generated category transitions into
the longest consistent path."""

from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vantelo.transformer.quennet import QuennetDifferenceTransformer as Q

SWITCH_LINE = (
    "The previous max path length was {} and the last iteration resulted in {} rows produced"
    " and max path length {} so switching to linear expansion instead."
)


def transitions(*pairs):
    """A transition frame and its mapping, one row per (from, to) pair; None: unmapped."""
    texts = [repr(pair) if pair is not None else "unmapped" for pair in pairs]
    known = [(pair, text) for pair, text in zip(pairs, texts, strict=True) if pair is not None]
    mapping = pd.DataFrame(
        {
            "s_1": [p[0] for p, _ in known],
            "s_2": [p[1] for p, _ in known],
            "s_diff": [t for _, t in known],
        }
    ).drop_duplicates()
    return pd.DataFrame({"s_diff": texts, "other": range(len(pairs))}), {"s": mapping}


def starting_frame(*pairs):
    df, mappings = transitions(*pairs)
    return Q.create_starting_df_for_path_discovery(
        Q.expand_category_edges_in_df(df, mappings), mappings
    )


class FrameJoin(Q):
    """Path discovery through the frame operations alone (the join that serves points other
    than row numbers), for comparison with the kernel."""

    @classmethod
    def join_df(cls, df_l, df_r, left="left", right="right", index="index"):
        df_l = df_l.rename(columns={right: "inner", index: "index_left"})
        df_r = df_r.rename(columns={left: "inner", index: "index_right"})
        return cls._join_frames(df_l, df_r)


def reference_join_df(df_l, df_r):
    """The join written with pandas, missing categories pairing with nothing."""
    df_l = df_l.rename(columns={"right": "inner", "index": "index_left"})
    df_r = df_r.rename(columns={"left": "inner", "index": "index_right"})
    lm, rm = df_l["inner"].isna(), df_r["inner"].isna()
    merged = pd.merge(df_l[~lm], df_r[~rm], on="inner", how="outer")
    merged = pd.concat([merged, df_l[lm], df_r[rm]], ignore_index=True).drop(columns="inner")
    index = []
    for a, b in zip(merged["index_left"], merged["index_right"], strict=True):
        a = a if isinstance(a, list) else [-1 if pd.isna(a) else a]
        b = b if isinstance(b, list) else [-1 if pd.isna(b) else b]
        index.append(a + b)
    merged["index"] = index
    merged = merged.drop(columns=["index_left", "index_right"])
    return merged[merged["index"].apply(lambda p: len(p) == len(set(p)))]


def test_a_to_b_to_c(capsys):
    df, mappings = transitions(("A", "B"), ("B", "C"))
    path = Q.get_valid_path(df, mappings)
    assert path.index.tolist() == [0, 1]
    assert list(path.columns) == ["s_diff", "other"]
    assert capsys.readouterr().out == SWITCH_LINE.format(3, 0, "nan") + "\nEnd of linear run too\n"


def test_a_single_transition(capsys):
    df, mappings = transitions(("A", "B"))
    assert Q.get_valid_path(df, mappings).index.tolist() == [0]
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == "End of linear run too"
    assert lines[0].startswith("The previous max path length was ")


def test_join_of_three_paths():
    start = starting_frame(("A", "B"), ("B", "C"))
    assert list(start.columns) == ["index", "left", "right"]
    joined = Q.join_df(start, start)
    assert list(joined.columns) == ["left", "right", "index"]
    assert joined["index"].tolist() == [[-1, 0], [0, 1], [1, -1]]
    assert joined["left"].tolist()[1:] == ["A", "B"] and pd.isna(joined["left"].iloc[0])
    assert joined["right"].tolist()[:2] == ["B", "C"] and pd.isna(joined["right"].iloc[2])
    pd.testing.assert_frame_equal(joined, reference_join_df(start, start), check_dtype=False)


def test_a_cycle_never_repeats_a_row():
    df, mappings = transitions(("A", "B"), ("B", "A"), ("A", "B"))
    path = Q.get_valid_path(df, mappings)
    assert path.index.is_unique


def test_make_element_a_list():
    assert Q.make_element_a_list(3) == [3]
    item = [3, 4]
    assert Q.make_element_a_list(item) is item


def test_a_self_loop_ends_the_exponential_strategy_at_once(capsys):
    start = starting_frame(("A", "A"))
    assert Q.join_df(start, start).empty
    assert Q.iteratively_discover_paths_exponential(start) is start
    assert capsys.readouterr().out == (
        "The previous max path length was 0 and the last iteration resulted in 0 rows produced"
        " and max path length nan so returning the previous iteration instead.\n"
    )


def test_exponential_strategy_goes_on_at_an_equal_maximum(capsys):
    start = starting_frame(("A", "B"), ("C", "D"))
    # Both joins give paths of length 2 then 3 ... until no row survives.
    result = Q.iteratively_discover_paths_exponential(start, max_path_order=3)
    assert not result.empty
    assert capsys.readouterr().out.count("\n") <= 1


def test_linear_strategy_runs_all_iterations_on_empty_joins(capsys):
    # Empty joins alternate with the starting paths joined to nothing: no maximum repeats.
    start = starting_frame(("A", "A"))
    result = Q.iteratively_discover_paths_linear(start, max_path_length=3)
    assert result.empty
    assert capsys.readouterr().out == ""


def test_linear_strategy_stops_when_the_maximum_stays(capsys):
    start = starting_frame(("A", "B"), ("B", "C"))
    Q.iteratively_discover_paths_linear(start, start, max_path_length=10)
    out = capsys.readouterr().out
    assert out.startswith("The previous max path length was 3 and this did not change")
    assert out.endswith("so the loop will stop early.\n")


def test_combined_strategy_returns_at_most_ten_equal_paths():
    pairs = [("A", "B")] * 15 + [("B", "C")] * 15
    result = Q.iteratively_discover_paths_combined(starting_frame(*pairs))
    lengths = result["index"].apply(len)
    assert 0 < len(result) <= 10
    assert lengths.nunique() == 1


@pytest.mark.parametrize(
    "strategy, argument",
    [
        (Q.iteratively_discover_paths_linear, "max_path_length"),
        (Q.iteratively_discover_paths_exponential, "max_path_order"),
        (Q.iteratively_discover_paths_combined, "max_path_iterations"),
    ],
)
def test_no_iterations_return_the_input(strategy, argument):
    start = starting_frame(("A", "B"))
    assert strategy(start, **{argument: 0}) is start


@pytest.mark.parametrize("mappings", [{}, {"a": None, "b": None}])
def test_one_mapping_only(mappings):
    with pytest.raises(AssertionError) as error:
        Q.create_starting_df_for_path_discovery(pd.DataFrame(), mappings)
    assert str(error.value) == (
        "Currently consistent paths created via only 1 category are supported, but multiple"
        " categories with potential paths are present in the current dataset: '"
        + str(mappings.keys())
        + "'."
    )


def test_two_mappings_fail_after_expansion():
    df, mappings = transitions(("A", "B"))
    second = mappings["s"].rename(columns=lambda c: c.replace("s", "u"))
    df["u_diff"] = df["s_diff"]
    with pytest.raises(AssertionError, match="dict_keys\\(\\['s', 'u'\\]\\)"):
        Q.get_valid_path(df, {"s": mappings["s"], "u": second})


def test_retrieval_marks_the_callers_paths():
    df, _ = transitions(("A", "B"), ("B", "C"))
    paths = pd.DataFrame({"index": [[1], [-1, 0, 1], [0, 1]]})
    rows = Q.retrieve_longest_path(df, paths)
    assert rows.index.tolist() == [0, 1]
    assert paths["path_length"].tolist() == [1, 3, 2]
    assert paths["index"].iloc[1] == [0, 1]


def test_argument_types():
    df, mappings = transitions(("A", "B"))
    with pytest.raises(TypeError, match="'categorical_column_mappings'.*expected dict"):
        Q.get_valid_path(df, OrderedDict(mappings))
    start = starting_frame(("A", "B"))
    with pytest.raises(TypeError, match="'left'.*expected str, got int"):
        Q.join_df(start, start, left=1)


def test_missing_columns_raise_key_error():
    start = starting_frame(("A", "B"))
    with pytest.raises(KeyError):
        Q.join_df(start, start.drop(columns="left"))
    with pytest.raises(KeyError):
        Q.expand_category_edges_in_df(pd.DataFrame({"x": [1]}), transitions(("A", "B"))[1])


def test_missing_categories_never_chain():
    # Two rows whose transitions the mapping lacks: neither end nor start is known, so no path
    # may join them.
    start = starting_frame(None, None)
    joined = Q.join_df(start, start)
    assert joined["index"].tolist() == [[0, -1], [1, -1], [-1, 0], [-1, 1]]
    df, mappings = transitions(None, None, ("A", "B"))
    path = Q.get_valid_path(df, mappings)
    assert len(path) == 1


def test_no_transition_at_all_is_an_error():
    df, mappings = transitions(("A", "B"))
    with pytest.raises((ValueError, KeyError, IndexError)):
        Q.get_valid_path(df.iloc[:0], mappings)


category = st.one_of(st.none(), st.sampled_from("ABCD"))


# Both sides mark a missing category as None or NaN, as pandas happens to keep it.
@pytest.mark.filterwarnings("ignore:Mismatched null-like values")
@settings(max_examples=120, deadline=None)
@given(st.lists(st.tuples(category, category), min_size=1, max_size=12))
def test_join_df_matches_the_pandas_join(pairs):
    start = pd.DataFrame(
        {
            "index": range(len(pairs)),
            "left": pd.Series([a for a, _ in pairs], dtype=object),
            "right": pd.Series([b for _, b in pairs], dtype=object),
        }
    )
    first = Q.join_df(start, start)
    pd.testing.assert_frame_equal(first, reference_join_df(start, start), check_dtype=False)
    second = Q.join_df(first, start)
    pd.testing.assert_frame_equal(second, reference_join_df(first, start), check_dtype=False)
    for points in second["index"]:
        assert len(points) == len(set(points))


@pytest.mark.filterwarnings("ignore:Mismatched null-like values")
@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(category, category), min_size=1, max_size=30))
def test_combined_strategy_on_the_kernel_matches_the_frame_route(pairs):
    start = pd.DataFrame(
        {
            "index": range(len(pairs)),
            "left": pd.Series([a for a, _ in pairs], dtype=object),
            "right": pd.Series([b for _, b in pairs], dtype=object),
        }
    )
    native = Q.iteratively_discover_paths_combined(start)
    frames = FrameJoin.iteratively_discover_paths_combined(start)
    assert native.index.tolist() == frames.index.tolist()
    assert native["index"].tolist() == [[int(p) for p in path] for path in frames["index"]]
    pd.testing.assert_frame_equal(
        native[["left", "right"]], frames[["left", "right"]], check_dtype=False
    )


def test_get_valid_path_on_a_larger_table(capsys):
    rng = np.random.default_rng(3)
    categories = list("ABCDEFGH")
    pairs = [tuple(rng.choice(categories, 2)) for _ in range(300)]
    df, mappings = transitions(*pairs)
    path = Q.get_valid_path(df, mappings)
    # Consecutive rows chain: each starts where the previous one ended.
    chained = [pairs[i] for i in path.index]
    assert all(a[1] == b[0] for a, b in zip(chained, chained[1:], strict=False))
    assert path.index.is_unique
    frames = FrameJoin.get_valid_path(df, mappings)
    assert path.index.tolist() == frames.index.tolist()
