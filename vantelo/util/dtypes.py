"""Column dtypes as plain records, stored with fitted models and transformers."""

from typing import Any, Dict

import pandas as pd

__all__ = ["dtype_record", "dtype_of"]


def dtype_record(dtype: Any) -> Dict[str, Any]:
    """A plain description of a column dtype: "dtype" (its text), with "categories" and
    "ordered" for a categorical one."""
    if isinstance(dtype, pd.CategoricalDtype):
        return {
            "dtype": "category",
            "categories": list(dtype.categories),
            "ordered": bool(dtype.ordered),
        }
    return {"dtype": str(dtype)}


def dtype_of(record: Dict[str, Any]) -> Any:
    """The dtype a record of :func:`dtype_record` describes.

    Raises:
        KeyError: an entry is missing.
        TypeError, ValueError: the text names no dtype.
    """
    if record["dtype"] == "category":
        return pd.CategoricalDtype(record["categories"], ordered=record["ordered"])
    return pd.api.types.pandas_dtype(record["dtype"])
