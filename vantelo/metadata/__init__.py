"""Metadata of tables: the meta tree, the value metas, the table meta and its extractor.

``MetaExtractor`` (from :mod:`vantelo.metadata.factory`) is served lazily, so that importing
this package does not load every value-meta module.
"""

from typing import Any

from vantelo._lazy import lazy_exports
from vantelo.metadata import _extractor_hook
from vantelo.metadata import base as _base
from vantelo.metadata.base import *  # noqa: F403 (the meta tree and value metas)
from vantelo.metadata.data_frame_meta import DataFrameMeta
from vantelo.metadata.exceptions import (
    ExtractionError,
    MetaNotExtractedError,
    UnknownDateFormatError,
)

__all__ = [
    "DataFrameMeta",
    "MetaExtractor",  # noqa: F405 (served lazily)
    "ExtractionError",
    "MetaNotExtractedError",
    "UnknownDateFormatError",
    *_base.__all__,
]

# Package-level name -> module that defines it, imported on first use.
_LAZY = {"MetaExtractor": "vantelo.metadata.factory"}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)


def _meta_extractor() -> Any:
    """The meta extractor class, read from its module at every use."""
    from vantelo.metadata.factory import MetaExtractor

    return MetaExtractor


# Value metas that extract their own children reach the extractor through this hook.
_extractor_hook.meta_extractor.set(_meta_extractor)
