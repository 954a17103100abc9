"""Which columns of a table count as categorical and which as continuous."""

from __future__ import annotations

from typing import List, Tuple

import numpy as np

from vantelo.metadata.base import Affine, Meta, Nominal, Scale, ValueMeta
from vantelo.metadata.data_frame_meta import DataFrameMeta
from vantelo.util.typecheck import arg_type_error

__all__ = ["categorical_or_continuous_values"]


def _is_numeric_scale(meta: Meta) -> bool:
    try:
        return np.dtype(meta.dtype).kind in "iuf"
    except TypeError:
        return False


def categorical_or_continuous_values(
    df_meta: DataFrameMeta,
) -> Tuple[List[ValueMeta], List[ValueMeta]]:
    """Split the column metas of a table meta into categorical and continuous ones.

    Continuous: numeric scales (integers, floats). Categorical: nominal and ordinal metas that
    are not affine (texts, booleans, ordered texts). Neither: dates and time spans, metas that
    split into columns of their own (addresses, persons, banks, ...), and the table's entity
    and time columns.

    Args:
        df_meta: the table meta.

    Returns:
        The pair (categorical metas, continuous metas), each in the table meta's order.

    Raises:
        TypeError: ``df_meta`` is not a :class:`DataFrameMeta`.
    """
    if not isinstance(df_meta, DataFrameMeta):
        raise arg_type_error("df_meta", DataFrameMeta, df_meta)
    skipped = {name for name in (df_meta.id_index, df_meta.time_index) if name is not None}
    categorical: List[ValueMeta] = []
    continuous: List[ValueMeta] = []
    for meta in df_meta.children:
        if meta.name in skipped or len(meta) > 0:
            continue
        if isinstance(meta, Scale):
            if _is_numeric_scale(meta):
                continuous.append(meta)
        elif isinstance(meta, Nominal) and not isinstance(meta, Affine):
            categorical.append(meta)
    return categorical, continuous
