"""Package utilities: subclass discovery, the warn-once helper, the example table and helpers
shared by several subsystems.

The plotting helper ``axes_grid`` is reached here too; it is imported on first use so that
importing this package (which every meta does) does not load the plotting library.
"""

from importlib import import_module
from typing import Any

from vantelo.util.logging import warn_once
from vantelo.util.subclasses import get_all_subclasses

__all__ = ["get_all_subclasses", "warn_once", "axes_grid"]

# Package-level names served lazily: name -> module that defines it.
_LAZY = {"axes_grid": "vantelo.util.plotting"}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(import_module(module), name)
    globals()[name] = value
    return value
