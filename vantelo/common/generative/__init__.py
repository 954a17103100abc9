"""Generative engines and stand-in synthesizers.

Names are served from their modules on first use, so that importing this package does not
load TensorFlow.
"""

from vantelo._lazy import lazy_exports

__all__ = ["MockSynthesizer", "TessaroEngine", "DeepStateSpaceModel", "Cluster"]

# name -> module that defines it, imported on first use.
_LAZY = {
    "MockSynthesizer": "vantelo.common.generative.mock",
    "TessaroEngine": "vantelo.common.generative.engine",
    "DeepStateSpaceModel": "vantelo.common.generative.vorlind",
    "Cluster": "vantelo.common.generative.vorlind",
}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
