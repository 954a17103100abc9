"""A warning helper that swallows an immediately repeated warning."""

from functools import lru_cache
from typing import Any, Hashable

__all__ = ["warn_once"]


@lru_cache(maxsize=1)
def warn_once(logger: Any, msg: Hashable) -> None:
    logger.warning(msg)
