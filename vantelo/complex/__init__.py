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
    "ForeignKey",
    "MultiTableSynthesizer",
    "TwoTableDeepSynthesizer",
    "TwoTableSynthesizer",
    "StateSpaceSynthesizer",
    "QuennetSynthesizer",
    "QuennetDifferenceSynthesizer",
    "EventSynthesizer",
]

# name -> module that defines it, imported on first use.
_LAZY = {
    "TessaroSynthesizer": "vantelo.complex.tessaro",
    "IncompatibleSynthesizerVersion": "vantelo.complex.tessaro",
    "ConditionalSampler": "vantelo.complex.conditional",
    "DataImputer": "vantelo.complex.kerrowin",
    "ForeignKey": "vantelo.complex.dunmere",
    "MultiTableSynthesizer": "vantelo.complex.dunmere",
    "TwoTableDeepSynthesizer": "vantelo.complex.garnock",
    "TwoTableSynthesizer": "vantelo.complex.bellmoss",
    "StateSpaceSynthesizer": "vantelo.complex.rastolin",
    "QuennetSynthesizer": "vantelo.complex.oskavel",
    "QuennetDifferenceSynthesizer": "vantelo.complex.ivrendel",
    "EventSynthesizer": "vantelo.complex.marbrook",
}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
