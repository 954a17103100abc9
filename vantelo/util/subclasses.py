"""Discovery of the loaded subclasses of a class, for registries built from live classes."""

from typing import Set, Type, TypeVar

__all__ = ["get_all_subclasses"]

C = TypeVar("C")


def get_all_subclasses(cls: "Type[C]") -> "Set[Type[C]]":
    """Recursively get all subclasses"""
    subclasses = set(cls.__subclasses__())
    for sc in set(subclasses):
        subclasses = subclasses.union(get_all_subclasses(sc))
    return subclasses
