"""vantelo: synthetic data from pandas tables, with a native core."""

from vantelo._version import __version__

__all__ = ["__version__"]
