"""Transformers: the column transformer bases, their exceptions, the column transformers and
the table transformer ``DataFrameTransformer``.

The bases and exceptions are imported at once; the column transformers and the table
transformer are served from their modules on first use.
"""

from vantelo._lazy import lazy_exports
from vantelo.transformer.base import SequentialTransformer, Transformer, restore_on_failure
from vantelo.transformer.exceptions import (
    FittingError,
    NonInvertibleTransformError,
    TransformerError,
    TransformerNotFitError,
)

__all__ = [
    "Transformer",
    "SequentialTransformer",
    "restore_on_failure",
    "TransformerError",
    "TransformerNotFitError",
    "FittingError",
    "NonInvertibleTransformError",
    "DataFrameTransformer",
    "DropColumnTransformer",
    "DropConstantColumnTransformer",
    "StandardScaler",
    "NanTransformer",
    "SpikeTransformer",
    "CategoricalTransformer",
    "QuantileTransformer",
    "DateToNumericTransformer",
    "BusDateToNumericTransformer",
    "DateCategoricalTransformer",
    "DateTransformer",
    "QuennetDifferenceTransformer",
]

_CHILD = "vantelo.transformer.child"

# name -> module that defines it, imported on first use.
_LAZY = {
    "DataFrameTransformer": "vantelo.transformer.data_frame",
    "DropColumnTransformer": _CHILD + ".hasklin",
    "DropConstantColumnTransformer": _CHILD + ".hasklin",
    "StandardScaler": _CHILD + ".morvaint",
    "NanTransformer": _CHILD + ".nan",
    "SpikeTransformer": _CHILD + ".spike",
    "CategoricalTransformer": _CHILD + ".categorical",
    "QuantileTransformer": _CHILD + ".quantile",
    "DateToNumericTransformer": _CHILD + ".date",
    "BusDateToNumericTransformer": _CHILD + ".date",
    "DateCategoricalTransformer": _CHILD + ".date",
    "DateTransformer": _CHILD + ".date",
    "QuennetDifferenceTransformer": "vantelo.transformer.quennet",
}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
