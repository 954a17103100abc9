"""The deep-engine layer: synthesizer base, model files, engines, values and layer blocks.

Names are served from their modules on first use, so that importing this package (or one of
its modules) does not load TensorFlow unless that module needs it.
"""

from vantelo._lazy import lazy_exports

__all__ = [
    "Synthesizer",
    "Binary",
    "BinaryType",
    "CompressionType",
    "ModelBinary",
    "DatasetBinary",
    "BinarySerializeException",
    "BinaryDeserializeException",
    "DifferentialPrivacyCallback",
]

_SOLLACK = "vantelo.common.sollack"

# name -> module that defines it, imported on first use.
_LAZY = {
    "Synthesizer": "vantelo.common.synthesizer",
    "Binary": _SOLLACK,
    "BinaryType": _SOLLACK,
    "CompressionType": _SOLLACK,
    "ModelBinary": _SOLLACK,
    "DatasetBinary": _SOLLACK,
    "BinarySerializeException": _SOLLACK,
    "BinaryDeserializeException": _SOLLACK,
    "DifferentialPrivacyCallback": "vantelo.common.stennick",
}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
