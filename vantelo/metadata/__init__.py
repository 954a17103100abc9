"""Metadata of tables: the meta tree, the value metas, the table meta and its extractor.

``MetaExtractor`` (from :mod:`vantelo.metadata.factory`) is served lazily, so that importing
this package does not load every value-meta module.
"""

from vantelo._lazy import lazy_exports
from vantelo.metadata.base import (
    Affine,
    AffineType,
    AType,
    ATypes,
    DType,
    DTypes,
    Meta,
    MetaType,
    MetaTypeArg,
    Nominal,
    NominalType,
    NType,
    NTypes,
    Ordinal,
    OrdinalType,
    OType,
    OTypes,
    Ring,
    RingType,
    RType,
    RTypes,
    Scale,
    ScaleType,
    SType,
    STypes,
    ValueMeta,
    ValueMetaType,
)
from vantelo.metadata.data_frame_meta import DataFrameMeta
from vantelo.metadata.exceptions import (
    ExtractionError,
    MetaNotExtractedError,
    UnknownDateFormatError,
)

__all__ = [
    "DataFrameMeta",
    "MetaExtractor",
    "ExtractionError",
    "MetaNotExtractedError",
    "UnknownDateFormatError",
    "Meta",
    "MetaType",
    "MetaTypeArg",
    "ValueMeta",
    "Nominal",
    "Ordinal",
    "Affine",
    "Scale",
    "Ring",
    "RTypes",
    "STypes",
    "ATypes",
    "OTypes",
    "NTypes",
    "DTypes",
    "RType",
    "SType",
    "AType",
    "OType",
    "NType",
    "DType",
    "ValueMetaType",
    "NominalType",
    "OrdinalType",
    "AffineType",
    "ScaleType",
    "RingType",
]

# Package-level name -> module that defines it, imported on first use.
_LAZY = {"MetaExtractor": "vantelo.metadata.factory"}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
