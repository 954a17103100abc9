"""Package utilities: subclass discovery, the warn-once helper, the example table and helpers
shared by several subsystems.

The plotting helper ``axes_grid`` is reached here too; it is imported on first use so that
importing this package (which every meta does) does not load the plotting library.
"""

from vantelo._lazy import lazy_exports
from vantelo.util.logging import warn_once
from vantelo.util.subclasses import get_all_subclasses

__all__ = ["get_all_subclasses", "warn_once", "axes_grid", "get_postcode_key_from_df"]

# Package-level names served lazily: name -> module that defines it.
_LAZY = {
    "axes_grid": "vantelo.util.plotting",
    "get_postcode_key_from_df": "vantelo.util.postcode",
}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
