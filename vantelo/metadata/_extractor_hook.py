"""The way from a value meta down to the meta extractor that sits above it.

The meta extractor (:mod:`vantelo.metadata.factory`) imports the value metas to build the metas
of a table's columns. A value meta whose children are columns of their own (``JSON``: one child
per leaf) needs the extractor in turn; it asks this hook instead of importing the extractor, and
the ``vantelo.metadata`` package, which every value meta's import loads first, sets the hook's
source. So the imports go one way.
"""

from vantelo.util.late_source import LateSource

__all__ = ["meta_extractor"]

#: The meta extractor class; ``meta_extractor.set(source)`` sets where it comes from.
meta_extractor = LateSource("No meta extractor is set: the vantelo.metadata package sets it.")
