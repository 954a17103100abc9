"""Joining what the engine and the shallow models generate into the table's columns.

The frame of the table's columns taken from the shallow models' frame where it holds a column
and from the engine's frame otherwise, and the joined columns whose leaves were generated one
by one (a JSON column's leaves, some by the engine, some by the shallow models) joined back.
"""

from __future__ import annotations

from typing import Any

import pandas as pd

from vantelo.metadata import DataFrameMeta


def joined(df_deep: pd.DataFrame, df_shallow: pd.DataFrame, columns: Any) -> pd.DataFrame:
    """The frame of ``columns``, in order, from the shallow frame where it holds a column, else
    from the deep frame; both hold the same rows. The columns are taken without copying.

    Raises:
        KeyError: for a name that neither frame holds.
    """
    if not df_deep.index.equals(df_shallow.index):
        df_deep, df_shallow = df_deep.align(df_shallow, join="outer", axis=0)
    shallow = set(df_shallow.columns)
    picked = {}
    for name in columns:
        picked[name] = df_shallow[name] if name in shallow else df_deep[name]
    return pd.DataFrame(picked, index=df_deep.index, columns=list(columns), copy=False)


def with_joined_columns(
    synth: Any, df_deep: pd.DataFrame, df_sampled: pd.DataFrame, columns: Any
) -> pd.DataFrame:
    """``df_sampled`` with the table's joined columns whose leaves were generated one by one
    (a JSON column's leaves, some by the engine, some by the shallow models) joined up."""
    produced = set(df_deep.columns) | set(df_sampled.columns)
    joined = {}
    for name in columns:
        if name in produced or type(name) is not str:
            continue
        meta = synth.df_meta.get(name)
        if meta is None or not DataFrameMeta._unfolds(meta):
            continue
        keys = list(meta.keys())
        if not keys or not all(key in produced for key in keys):
            continue
        parts = pd.DataFrame(
            {key: df_sampled[key] if key in df_sampled.columns else df_deep[key] for key in keys},
            index=df_deep.index,
        )
        meta.revert_df_from_children(parts)
        joined[name] = parts[name]
    if not joined:
        return df_sampled
    return pd.concat([df_sampled, pd.DataFrame(joined, index=df_sampled.index)], axis=1)
