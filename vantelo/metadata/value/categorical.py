"""Metas of categorical text columns."""

from vantelo.metadata.base import Nominal, ValueMeta

__all__ = ["String"]


class String(Nominal[str, ValueMeta]):
    """The meta of a text column: its categories are the column's distinct texts, sorted when
    they compare (first-appearance order otherwise), and its share of missing values.

    Values are kept as the column holds them (``dtype`` "object"): nothing is converted to text,
    so the categories of a text column are plain ``str`` values.
    """

    dtype: str = "object"
    pd_dtype: str = "object"
