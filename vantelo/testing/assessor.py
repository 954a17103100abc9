"""The base of the assessors that judge generated data against the data it was learned from."""

from __future__ import annotations

from vantelo.metadata.data_frame_meta import DataFrameMeta
from vantelo.util.typecheck import check_arg

__all__ = ["Assessor"]


class Assessor:
    """Holds the table meta of the data an assessor compares.

    Subclasses prepare their own frames and call this constructor last, with the table meta they
    work with, as the keyword ``df_meta``.

    Args:
        df_meta: the table meta of the original (and the generated) data.

    Raises:
        TypeError: when ``df_meta`` is not exactly a ``DataFrameMeta``.
    """

    def __init__(self, *, df_meta: DataFrameMeta) -> None:
        check_arg("df_meta", df_meta, DataFrameMeta)
        self.df_meta = df_meta
