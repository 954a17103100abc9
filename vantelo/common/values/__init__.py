"""Engine values: the per-column encodings, output decodings and losses of the deep engine.

The values are served lazily, so that importing this package does not load TensorFlow.
"""

from vantelo._lazy import lazy_exports

__all__ = [
    "Value",
    "CategoricalValue",
    "SampledCategoricalValue",
    "ContinuousValue",
    "DecomposedContinuousValue",
    "DataFrameValue",
    "ContinuousGroupValue",
    "DateValue",
    "ValueExtractor",
]

_LAZY = {
    "Value": "vantelo.common.values.value",
    "CategoricalValue": "vantelo.common.values.categorical",
    "SampledCategoricalValue": "vantelo.common.values.categorical",
    "ContinuousValue": "vantelo.common.values.continuous",
    "DecomposedContinuousValue": "vantelo.common.values.trellach",
    "DataFrameValue": "vantelo.common.values.data_frame_value",
    "ContinuousGroupValue": "vantelo.common.values.data_frame_value",
    "DateValue": "vantelo.common.values.data_frame_value",
    "ValueExtractor": "vantelo.common.values.value_extractor",
}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
