"""vantelo: synthetic data from pandas tables, with a native core."""

from importlib import import_module
from typing import Any, List

from vantelo._version import __version__

__all__ = ["__version__", "DataFrameMeta", "MetaExtractor"]

# Public names served from their modules on first use, so `import vantelo` stays light.
_LAZY = {
    "DataFrameMeta": "vantelo.metadata.data_frame_meta",
    "MetaExtractor": "vantelo.metadata.factory",
}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(__all__))
