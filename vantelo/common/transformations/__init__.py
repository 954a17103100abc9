"""Layer blocks of the deep engine.

The blocks are served lazily, so that importing this package does not load TensorFlow.
"""

from vantelo._lazy import lazy_exports

__all__ = [
    "Transformation",
    "GaussianTransformation",
    "GaussianEncoder",
    "BatchNorm",
    "DenseTransformation",
    "ModulationTransformation",
    "NetworkTransformation",
    "MlpTransformation",
    "ResnetTransformation",
]

_LAZY = {
    "Transformation": "vantelo.common.transformations.transformation",
    "GaussianTransformation": "vantelo.common.transformations.gaussian",
    "GaussianEncoder": "vantelo.common.transformations.gaussian_encoder",
    "BatchNorm": "vantelo.common.transformations.batch_norm",
    "DenseTransformation": "vantelo.common.transformations.dense",
    "ModulationTransformation": "vantelo.common.transformations.modulation",
    "NetworkTransformation": "vantelo.common.transformations.networks",
    "MlpTransformation": "vantelo.common.transformations.networks",
    "ResnetTransformation": "vantelo.common.transformations.networks",
}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
