"""vantelo: synthetic data from pandas tables, with a native core."""

from vantelo._lazy import lazy_exports
from vantelo._version import __version__

__all__ = ["__version__", "DataFrameMeta", "MetaExtractor", "TessaroSynthesizer"]

# Public names served from their modules on first use, so `import vantelo` stays light.
_LAZY = {
    "DataFrameMeta": "vantelo.metadata.data_frame_meta",
    "MetaExtractor": "vantelo.metadata.factory",
    "TessaroSynthesizer": "vantelo.complex.tessaro",
}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
