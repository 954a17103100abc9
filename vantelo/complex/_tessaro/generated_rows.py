"""The rows of one synthesis put together from the engine's columns: the columns drawn apart
sampled beside them in the training frame's dtypes, joined columns joined up, and every learned
link and rule kept."""

from __future__ import annotations

from typing import Any

import pandas as pd

from vantelo.complex._tessaro import column_join, entity_keeping, frame_checks, links, table_rules


def assembled(
    synth: Any, df_deep: pd.DataFrame, num_rows: int, produce_nans: bool, columns: Any
) -> pd.DataFrame:
    """The ``num_rows`` generated rows of ``synth`` from the engine's decoded rows
    ``df_deep``, with the table meta's ``columns`` in their order."""
    df_sampled = synth._df_model_shallow.sample(
        n=num_rows, produce_nans=produce_nans, conditions=df_deep
    )
    df_sampled = links.with_shallow_links(synth, df_deep, df_sampled, produce_nans)
    df_sampled = frame_checks.in_learned_dtypes(synth, df_sampled)
    # The leaves of a joined column (a JSON column's, some by the engine, some drawn apart)
    # joined up.
    df_sampled = column_join.with_joined_columns(synth, df_deep, df_sampled, columns)
    df_synth = column_join.joined(df_deep, df_sampled, columns)
    df_synth = links.kept(synth, df_synth)
    df_synth = table_rules.kept(synth, df_synth, produce_nans)
    return entity_keeping.kept(synth, df_synth, produce_nans)
