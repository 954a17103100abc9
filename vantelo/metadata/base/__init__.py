"""The meta tree and the value metas by measurement level."""

from vantelo.metadata.base import meta as _meta
from vantelo.metadata.base import pellicor as _pellicor
from vantelo.metadata.base.meta import *  # noqa: F403 (the meta tree node and its type variables)
from vantelo.metadata.base.pellicor import *  # noqa: F403 (the value metas and type families)

__all__ = [*_meta.__all__, *_pellicor.__all__]

del _meta, _pellicor
