"""Path discovery of the difference transformer: chaining category transitions into paths.

:class:`QuennetPathDiscovery` holds the class methods with which
:class:`~vantelo.transformer.quennet.QuennetDifferenceTransformer` (which inherits them) chains
generated category transitions (rows of "from" and "to" categories) into the longest consistent
path: joining paths that end where others start, in a linear, an exponential or a combined
strategy, on the join kernel of ``vantelo._native.sequences`` where the points are row numbers
and with frame operations otherwise.
"""

from __future__ import annotations

from typing import Any, List, Tuple

import numpy as np
import pandas as pd

from vantelo._native import sequences as _kernels
from vantelo.util.typecheck import check_arg

__all__ = ["QuennetPathDiscovery"]

# Stands for the missing side of a path that found no partner in a join.
_FILLER = -1
# Paths the combined strategy carries from one iteration to the next.
_CARRIED_PATHS = 10


class _Paths:
    """A frame of paths for the join kernel: start and end category codes, and the points."""

    __slots__ = ("left", "right", "offsets", "points", "labels")

    def __init__(self, left, right, offsets, points, labels=None):
        self.left = left
        self.right = right
        self.offsets = offsets
        self.points = points
        self.labels = labels

    def __len__(self) -> int:
        return len(self.left)


def _key_codes(*columns: np.ndarray) -> Tuple[List[np.ndarray], np.ndarray]:
    """Codes of the join keys of several columns, ascending where the keys can be sorted
    (-1 for a missing key), and the keys themselves."""
    joined = np.concatenate([np.asarray(column, dtype=object) for column in columns])
    try:
        codes, uniques = pd.factorize(joined, sort=True)
    except TypeError:  # keys of kinds that do not sort together: in order of appearance
        codes, uniques = pd.factorize(joined)
    codes = codes.astype(np.int64, copy=False)
    parts, start = [], 0
    for column in columns:
        parts.append(codes[start : start + len(column)])
        start += len(column)
    return parts, np.asarray(uniques, dtype=object)


def _take(values: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """values[rows], NaN where rows is -1 (the values' dtype widened as pandas widens it)."""
    return pd.api.extensions.take(values, rows, allow_fill=True)


def _take_codes(codes: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """codes[rows], -1 where rows is -1."""
    out = np.full(len(rows), -1, dtype=np.int64)
    present = rows >= 0
    out[present] = codes[rows[present]]
    return out


class QuennetPathDiscovery:
    """The path discovery of the difference transformer, as class methods (see the module
    description); a subclass that replaces ``join_df`` or ``make_element_a_list`` is served by
    the frame operations, with its own methods."""

    @classmethod
    def expand_category_edges_in_df(cls, df, categorical_column_mappings: dict):
        check_arg("categorical_column_mappings", categorical_column_mappings, dict)
        current = df.copy()
        for mapping in categorical_column_mappings.values():
            current = current.merge(mapping, on=mapping.columns[2], how="left")
        return current

    @classmethod
    def create_starting_df_for_path_discovery(cls, df_expanded, categorical_column_mappings):
        if len(categorical_column_mappings) != 1:
            raise AssertionError(
                "Currently consistent paths created via only 1 category are supported, but"
                " multiple categories with potential paths are present in the current dataset: '"
                + str(categorical_column_mappings.keys())
                + "'."
            )
        column = list(categorical_column_mappings.keys())[0]
        start = df_expanded[[column + "_1", column + "_2"]].reset_index()
        return start.rename(
            columns={start.columns[0]: "index", column + "_1": "left", column + "_2": "right"}
        )

    @classmethod
    def make_element_a_list(cls, item):
        if isinstance(item, list):
            return item
        return [item]

    @classmethod
    def join_df(cls, df_l, df_r, left: str = "left", right: str = "right", index: str = "index"):
        """Append to every path of ``df_l`` each path of ``df_r`` that starts where it ends.

        A full outer join on the end category of the left paths and the start category of the
        right paths; a missing category matches nothing. The filler -1 stands for a side without
        a partner, and rows whose point list holds a value twice are dropped.
        """
        check_arg("left", left, str)
        check_arg("right", right, str)
        check_arg("index", index, str)
        df_l = df_l.rename(columns={right: "inner", index: "index_left"}, errors="raise")
        df_r = df_r.rename(columns={left: "inner", index: "index_right"}, errors="raise")
        if cls.make_element_a_list.__func__ is QuennetPathDiscovery.make_element_a_list.__func__:
            try:
                left_offsets, left_points = _kernels.flatten_points(
                    df_l["index_left"].tolist(), _FILLER
                )
                right_offsets, right_points = _kernels.flatten_points(
                    df_r["index_right"].tolist(), _FILLER
                )
            except ValueError:
                pass  # points that are not row numbers: the frame route below
            else:
                (left_key, right_key), _ = _key_codes(
                    df_l["inner"].to_numpy(), df_r["inner"].to_numpy()
                )
                joined = _kernels.join_paths(
                    left_key,
                    left_offsets,
                    left_points,
                    right_key,
                    right_offsets,
                    right_points,
                    _FILLER,
                )
                return cls._joined_frame(df_l, df_r, joined)
        return cls._join_frames(df_l, df_r)

    @classmethod
    def _joined_frame(cls, df_l, df_r, joined):
        """The result frame of a kernel join: the other columns of both sides, then "index"."""
        position, left_rows, right_rows, offsets, points = joined
        left_columns = [c for c in df_l.columns if c not in ("inner", "index_left")]
        right_columns = [c for c in df_r.columns if c not in ("inner", "index_right")]
        shared = set(left_columns) & set(right_columns)
        data = {}
        for c in left_columns:
            name = str(c) + "_x" if c in shared else c
            data[name] = _take(df_l[c].to_numpy(), left_rows)
        for c in right_columns:
            name = str(c) + "_y" if c in shared else c
            data[name] = _take(df_r[c].to_numpy(), right_rows)
        data["index"] = _kernels.point_lists(offsets, points)
        return pd.DataFrame(data, index=pd.Index(position, dtype=np.int64))

    @classmethod
    def _join_frames(cls, df_l, df_r):
        """The join done with frame operations, for points the kernel does not hold."""
        left_missing = df_l["inner"].isna()
        right_missing = df_r["inner"].isna()
        merged = pd.merge(df_l[~left_missing], df_r[~right_missing], on="inner", how="outer")
        # Missing categories pair with nothing: their paths follow unpaired, the left ones first.
        merged = pd.concat(
            [merged, df_l[left_missing], df_r[right_missing]], ignore_index=True
        ).drop(columns="inner")
        for column in ("index_left", "index_right"):
            merged[column] = merged[column].where(merged[column].notna(), _FILLER)
            merged[column] = merged[column].apply(cls.make_element_a_list)
        merged["index"] = merged["index_left"] + merged["index_right"]
        merged = merged.drop(columns=["index_left", "index_right"])
        unique = merged["index"].apply(lambda points: len(points) == len(set(points)))
        return merged[unique.astype(bool)]

    @staticmethod
    def _max_path_length(df, index: str):
        if len(df) == 0:
            return float("nan")
        return int(df[index].apply(len).max())

    @classmethod
    def iteratively_discover_paths_linear(
        cls, df, df_start=None, max_path_length=10, index="index"
    ):
        if df_start is None:
            df_start = df
        current_max = 0
        for _ in range(max_path_length):
            df = cls.join_df(df, df_start)
            new_max = cls._max_path_length(df, index)
            if current_max == new_max:
                print(
                    "The previous max path length was "
                    + str(current_max)
                    + " and this did not change in the last iteration which means we have"
                    " reached the longest length possible so the loop will stop early."
                )
                break
            current_max = new_max
        return df

    @classmethod
    def iteratively_discover_paths_exponential(cls, df_start, max_path_order=10, index="index"):
        df = df_start
        current_max = 0
        for _ in range(max_path_order):
            new_df = cls.join_df(df, df)
            rows = len(new_df)
            new_max = cls._max_path_length(new_df, index)
            if rows == 0 or new_max < current_max:
                print(
                    "The previous max path length was "
                    + str(current_max)
                    + " and the last iteration resulted in "
                    + str(rows)
                    + " rows produced and max path length "
                    + str(new_max)
                    + " so returning the previous iteration instead."
                )
                return df
            df = new_df
            current_max = new_max
        return df

    @classmethod
    def _switch_line(cls, current_max, rows, new_max) -> str:
        return (
            "The previous max path length was "
            + str(current_max)
            + " and the last iteration resulted in "
            + str(rows)
            + " rows produced and max path length "
            + str(new_max)
            + " so switching to linear expansion instead."
        )

    @classmethod
    def iteratively_discover_paths_combined(cls, df_start, max_path_iterations=100, index="index"):
        if (
            cls.join_df.__func__ is QuennetPathDiscovery.join_df.__func__
            and cls.make_element_a_list.__func__
            is QuennetPathDiscovery.make_element_a_list.__func__
            and index == "index"
            and max_path_iterations >= 1
            and list(df_start.columns) == ["index", "left", "right"]
        ):
            try:
                return cls._discover_paths_combined_native(df_start, max_path_iterations)
            except ValueError:
                pass  # points that are not row numbers: the frame route below
        df_left = df_right = df_start
        current_max: Any = 0
        switched_to_linear = False
        for _ in range(max_path_iterations):
            new_df = cls.join_df(df_left, df_right)
            rows = len(new_df)
            new_max = cls._max_path_length(new_df, index)
            if rows == 0 or new_max <= current_max:
                if switched_to_linear:
                    print("End of linear run too")
                    break
                print(cls._switch_line(current_max, rows, new_max))
                df_right = df_start
                switched_to_linear = True
            new_df = new_df.copy()
            new_df["path_length"] = new_df[index].apply(len)
            longest = new_df[new_df["path_length"] == new_df["path_length"].max()]
            df_left = longest.drop(columns="path_length").head(_CARRIED_PATHS)
            if not switched_to_linear:
                df_right = df_left
            current_max = new_max
        return df_left

    @classmethod
    def _discover_paths_combined_native(cls, df_start, max_path_iterations):
        """The combined strategy on the join kernel: only the carried paths become frames."""
        offsets, points = _kernels.flatten_points(df_start["index"].tolist(), _FILLER)
        (left_key, right_key), categories = _key_codes(
            df_start["left"].to_numpy(), df_start["right"].to_numpy()
        )
        start = _Paths(left_key, right_key, offsets, points)
        paths_left = paths_right = start
        current_max: Any = 0
        switched_to_linear = False
        for _ in range(max_path_iterations):
            rows, longest, kept = _kernels.join_paths_longest(
                paths_left.right,
                paths_left.offsets,
                paths_left.points,
                paths_right.left,
                paths_right.offsets,
                paths_right.points,
                _FILLER,
                _CARRIED_PATHS,
            )
            new_max = longest if rows else float("nan")
            right_used = paths_right
            if rows == 0 or new_max <= current_max:
                if switched_to_linear:
                    print("End of linear run too")
                    break
                print(cls._switch_line(current_max, rows, new_max))
                paths_right = start
                switched_to_linear = True
            position, left_rows, right_rows, kept_offsets, kept_points = kept
            paths_left = _Paths(
                _take_codes(paths_left.left, left_rows),
                _take_codes(right_used.right, right_rows),
                kept_offsets,
                kept_points,
                position,
            )
            if not switched_to_linear:
                paths_right = paths_left
            current_max = new_max
        return pd.DataFrame(
            {
                "left": _take(categories, paths_left.left),
                "right": _take(categories, paths_left.right),
                "index": _kernels.point_lists(paths_left.offsets, paths_left.points),
            },
            index=pd.Index(paths_left.labels, dtype=np.int64),
        )

    @classmethod
    def retrieve_longest_path(cls, df_original, df_paths, index="index"):
        df_paths["path_length"] = df_paths[index].apply(len)
        best = int(np.argmax(df_paths["path_length"].to_numpy()))
        path = df_paths[index].iloc[best]
        if _FILLER in path:
            path.remove(_FILLER)
        return df_original.iloc[[int(point) for point in path]]

    @classmethod
    def get_valid_path(cls, df, categorical_column_mappings: dict):
        df_expanded = cls.expand_category_edges_in_df(df, categorical_column_mappings)
        df_start = cls.create_starting_df_for_path_discovery(
            df_expanded, categorical_column_mappings
        )
        df_paths = cls.iteratively_discover_paths_combined(df_start)
        return cls.retrieve_longest_path(df, df_paths)
