"""Linkage-attack risk of synthetic tables.

Names are served from their modules on first use.
"""

from vantelo._lazy import lazy_exports

__all__ = ["LinkageAttack"]

# name -> module that defines it, imported on first use.
_LAZY = {"LinkageAttack": "vantelo.privacy.brisquel.brisquel"}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
