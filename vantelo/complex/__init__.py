"""Synthesizers built on the deep engines: the tabular synthesizer and those that drive it.

Names are served from their modules on first use, so that importing this package does not
load TensorFlow.
"""

from vantelo._lazy import lazy_exports

__all__ = [
    "TessaroSynthesizer",
    "IncompatibleSynthesizerVersion",
    "ConditionalSampler",
    "DataImputer",
]

# name -> module that defines it, imported on first use.
_LAZY = {
    "TessaroSynthesizer": "vantelo.complex.tessaro",
    "IncompatibleSynthesizerVersion": "vantelo.complex.tessaro",
    "ConditionalSampler": "vantelo.complex.conditional",
    "DataImputer": "vantelo.complex.kerrowin",
}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
