"""Privacy masks: column transformers that mask one column each, and the factory that builds
them from a masking configuration.

Names are served from their modules on first use, so that importing this package does not load
every mask and its dependencies.
"""

from vantelo._lazy import lazy_exports

__all__ = [
    "MaskingFactory",
    "DateShiftMask",
    "FormatPreservingMask",
    "RoundingMask",
    "RedactionMask",
    "TypoMask",
    "WhitespaceMask",
    "IdentityMask",
    "HashingMask",
    "NanMask",
    "TimeExtractionMask",
]

# name -> module that defines it, imported on first use.
_LAZY = {
    "MaskingFactory": "vantelo.privacy.masking.haverlyn",
    "DateShiftMask": "vantelo.privacy.masking.tembrel",
    "FormatPreservingMask": "vantelo.privacy.masking.ostrivan",
    "RoundingMask": "vantelo.privacy.masking.rounding",
    "RedactionMask": "vantelo.privacy.masking.redaction",
    "TypoMask": "vantelo.privacy.masking.quistral",
    "WhitespaceMask": "vantelo.privacy.masking.whitespace",
    "IdentityMask": "vantelo.privacy.masking.identity",
    "HashingMask": "vantelo.privacy.masking.hashing",
    "NanMask": "vantelo.privacy.masking.nan",
    "TimeExtractionMask": "vantelo.privacy.masking.time_extraction",
}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
