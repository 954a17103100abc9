"""Names joined into groups, one pair or list at a time (a disjoint-set forest).

Each group is led by the first of its names in the order they were given or first joined,
so that the leader of a group stays the same whatever order its names were joined in.
"""

from __future__ import annotations

from typing import Dict, Hashable, Iterable, List

__all__ = ["JoinedGroups"]


class JoinedGroups:
    """Groups of hashable names; ``names`` are known from the start, others join as they
    are named."""

    def __init__(self, names: Iterable[Hashable] = ()) -> None:
        self._parent: Dict[Hashable, Hashable] = {}
        self._rank: Dict[Hashable, int] = {}
        for name in names:
            self.add(name)

    def add(self, name: Hashable) -> None:
        """Know ``name``, alone in its group unless known already."""
        if name not in self._parent:
            self._parent[name] = name
            self._rank[name] = len(self._rank)

    @property
    def names(self) -> List[Hashable]:
        """Every name known, in the order it became known."""
        return list(self._parent)

    def root(self, name: Hashable) -> Hashable:
        """The leader of the group of ``name`` (a known name)."""
        while self._parent[name] != name:
            name = self._parent[name]
        return name

    def join(self, a: Hashable, b: Hashable) -> None:
        """Put ``a`` and ``b`` (known or not) in one group, led by the earlier leader."""
        self.add(a)
        self.add(b)
        ra, rb = self.root(a), self.root(b)
        if ra != rb:
            first, second = (ra, rb) if self._rank[ra] <= self._rank[rb] else (rb, ra)
            self._parent[second] = first

    def join_all(self, group: Iterable[Hashable]) -> None:
        """Put every name of ``group`` in one group."""
        names = list(group)
        for name in names[1:]:
            self.join(names[0], name)
        if names:
            self.add(names[0])

    def groups(self) -> List[List[Hashable]]:
        """The groups of two names or more, each in the order its names became known."""
        found: Dict[Hashable, List[Hashable]] = {}
        for name in self._parent:
            found.setdefault(self.root(name), []).append(name)
        return [group for group in found.values() if len(group) > 1]
