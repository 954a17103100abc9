"""Column transformers: one module per kind of column.

The names are served from their modules on first use, so importing this package loads none of
them (the scalers bring in scikit-learn).
"""

from vantelo._lazy import lazy_exports

__all__ = [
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
    "NumberTextTransformer",
]

# name -> module that defines it, imported on first use.
_LAZY = {
    "DropColumnTransformer": "vantelo.transformer.child.hasklin",
    "DropConstantColumnTransformer": "vantelo.transformer.child.hasklin",
    "StandardScaler": "vantelo.transformer.child.morvaint",
    "NanTransformer": "vantelo.transformer.child.nan",
    "SpikeTransformer": "vantelo.transformer.child.spike",
    "CategoricalTransformer": "vantelo.transformer.child.categorical",
    "QuantileTransformer": "vantelo.transformer.child.quantile",
    "DateToNumericTransformer": "vantelo.transformer.child.date",
    "BusDateToNumericTransformer": "vantelo.transformer.child.date",
    "DateCategoricalTransformer": "vantelo.transformer.child.date",
    "DateTransformer": "vantelo.transformer.child.date",
    "NumberTextTransformer": "vantelo.transformer.child.number_text",
}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
