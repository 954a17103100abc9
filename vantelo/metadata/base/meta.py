"""The meta tree: named nodes of extracted metadata for a table, a column or a derived column.

A :class:`Meta` is a read-only mapping from child names to child metas. It extracts itself
over a data frame (reshaping the frame for its children through two hooks), updates itself
with further batches, and converts to and from a plain dictionary; dictionaries are turned
back into metas of the right class through a registry built from the live subclasses.
"""

import re
from contextlib import contextmanager
from typing import (
    Any,
    Dict,
    Generic,
    Iterator,
    List,
    Mapping,
    Optional,
    Sequence,
    Type,
    TypeVar,
    cast,
)

import pandas as pd

from vantelo.util import get_all_subclasses
from vantelo.util.typecheck import check_arg, check_result

__all__ = ["Meta", "MetaType", "MetaTypeArg"]

MetaType = TypeVar("MetaType", bound="Meta", covariant=True)
MetaTypeArg = TypeVar("MetaTypeArg", bound="Meta")

# An underscore between an ASCII letter and an immediately following ASCII capital.
_SNAKE_CASE_PAIR = re.compile("([a-zA-Z])([A-Z])")


def _snake_case(name: str) -> str:
    return _SNAKE_CASE_PAIR.sub(r"\1_\2", name).lower()


def _restore_after_error(error: BaseException, restore: Any, df: pd.DataFrame) -> None:
    """Run ``restore(df)`` after ``error`` ended a block; a failure of the restore is attached to
    ``error`` as a note, so that the caller still sees the block's own exception."""
    try:
        restore(df)
    except Exception as restore_error:  # the block's error is the one to report
        if hasattr(error, "add_note"):
            error.add_note("Restoring the frame failed as well: %r" % (restore_error,))


class Meta(Mapping[str, MetaType], Generic[MetaType]):
    """Base class for meta information that describes a dataset.

    A meta is a named node of a tree: a table meta holds its column metas as children, a column
    meta is a leaf, and a meta that spreads its column over derived columns holds the metas of
    those. Iterating over a meta yields its child names.

    Args:
        name: the descriptive name (for a column meta, the column name).
        children: the child metas, keyed by their names in the given order (a later child with an
            existing name replaces the earlier one at its position).
        num_rows: the number of rows seen by extraction; None until extracted.

    Raises:
        TypeError: when ``name`` is not exactly a str or ``num_rows`` not None or exactly an int.
    """

    class_name: str = "Meta"

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[MetaType]] = None,
        num_rows: Optional[int] = None,
    ) -> None:
        check_arg("name", name, str)
        check_arg("num_rows", num_rows, int, optional=True)
        self.name = name
        self.num_rows = num_rows
        self._children: Dict[str, MetaType] = {}
        if children is not None:
            for child in children:
                self._children[child.name] = child

    @property
    def children(self) -> List[MetaType]:
        """A new list of the child metas, in the order of the mapping."""
        return [self[k] for k in self]

    def __getitem__(self, k: str) -> MetaType:
        check_arg("k", k, str)
        return self._children[k]

    def __iter__(self) -> Iterator[str]:
        return iter(self._children)

    def __len__(self) -> int:
        return len(self._children)

    def __repr__(self) -> str:
        return "%s(name=%s)" % (type(self).__name__, self.name)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Meta):
            return False
        return self._comparable_attributes() == other._comparable_attributes()

    def __ne__(self, other: object) -> bool:
        return not self == other

    def _comparable_attributes(self) -> Dict[str, Any]:
        return {
            key: value
            for key, value in vars(self).items()
            if not key.startswith("__") and value is not self
        }

    # ----------------------------------------------------------------------------------------
    # Extraction over a frame
    # ----------------------------------------------------------------------------------------

    def extract(self: MetaTypeArg, df: pd.DataFrame) -> MetaTypeArg:
        """Extract the children from ``df`` (converted for them inside :meth:`unfold`) and set
        ``num_rows`` to the frame's row count.

        Returns:
            The meta itself.
        """
        with self.unfold(df) as df_children:
            for child in self.children:
                child.extract(df_children)
        self.num_rows = len(df)
        return self

    def update_meta(self: MetaTypeArg, df: pd.DataFrame) -> MetaTypeArg:
        """Update the children with a further batch ``df`` and add its rows to ``num_rows``.

        Returns:
            The meta itself.
        """
        with self.unfold(df) as df_children:
            for child in self.children:
                child.update_meta(df_children)
        if self.num_rows is None:
            self.num_rows = len(df)
        else:
            self.num_rows = self.num_rows + len(df)
        return self

    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        """Expand ``df`` in place so that it holds the columns of the children.

        The base does nothing. An override must either succeed or leave ``df`` as it found it.
        """

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        """Collapse ``df`` in place from the children's columns back to the meta's own columns.

        The base does nothing. An override must undo :meth:`convert_df_for_children`.
        """

    @contextmanager
    def unfold(self, df: pd.DataFrame) -> Iterator[pd.DataFrame]:
        """Context in which ``df`` (the caller's frame itself) is converted for the children.

        On entry :meth:`convert_df_for_children` runs; when the block ends, normally or by an
        exception, :meth:`revert_df_from_children` restores the frame. An exception of the block
        is re-raised after the restore.
        """
        self.convert_df_for_children(df)
        try:
            yield df
        except BaseException as error:
            _restore_after_error(error, self.revert_df_from_children, df)
            raise
        self.revert_df_from_children(df)

    @contextmanager
    def fold(self, df: pd.DataFrame) -> Iterator[pd.DataFrame]:
        """The mirror of :meth:`unfold`: ``df`` is reverted from the children's columns on entry
        and converted for them again when the block ends, normally or by an exception."""
        self.revert_df_from_children(df)
        try:
            yield df
        except BaseException as error:
            _restore_after_error(error, self.convert_df_for_children, df)
            raise
        self.convert_df_for_children(df)

    def diagnostics(self) -> Dict[str, Any]:
        """A reduced dictionary of the meta for reports: :meth:`to_dict` with "class_name" moved
        to "meta_type" (last) and without "name", "categories" and "unit_meta" (top level only).

        Raises:
            KeyError: when the dictionary has no "class_name".
            TypeError: "Expected dict, got <type>" when the dictionary is not a plain dict.
        """
        d = self.to_dict()
        d["meta_type"] = d.pop("class_name")
        for key in ("name", "categories", "unit_meta"):
            d.pop(key, None)
        return check_result(d, dict)

    # ----------------------------------------------------------------------------------------
    # Dictionary form and registry
    # ----------------------------------------------------------------------------------------

    def to_dict(self) -> Dict[str, Any]:
        """The meta as a plain dictionary: "name", "class_name", "num_rows" and "children" (each
        child's own dictionary under its name, or None without children)."""
        d: Dict[str, Any] = {
            "name": self.name,
            "class_name": type(self).__name__,
            "num_rows": self.num_rows,
        }
        if len(self.children) > 0:
            d["children"] = {child.name: child.to_dict() for child in self.children}
        else:
            d["children"] = None
        return d

    @classmethod
    def from_dict(cls: Type[MetaTypeArg], d: Dict[str, Any]) -> MetaTypeArg:
        """A new meta of this class from a dictionary written by :meth:`to_dict`.

        Raises:
            TypeError: when ``d`` is not exactly a dict.
            KeyError: when ``d`` has no "name".
        """
        check_arg("d", d, dict)
        name = d["name"]
        num_rows = d.get("num_rows")
        children = cls.children_from_dict(d)
        return cls(name=name, num_rows=num_rows, children=children)

    @classmethod
    def children_from_dict(cls, d: Dict[str, Any]) -> Optional[List["Meta"]]:
        """The child metas stored under "children" of ``d``, each rebuilt as the class its own
        dictionary names; None when there is no such entry or it is None.

        Raises:
            TypeError: when ``d`` is not exactly a dict.
            KeyError: when a child dictionary has no "class_name".
            ValueError: when a child's class is not a loaded meta class.
        """
        check_arg("d", d, dict)
        children_dicts = d.get("children")
        if children_dicts is None:
            return None
        children = []
        for child_dict in children_dicts.values():
            class_name = child_dict["class_name"]
            children.append(Meta.from_name_and_dict(class_name, child_dict))
        return children

    @classmethod
    def from_name_and_dict(
        cls: Type[MetaTypeArg], class_name: str, d: Dict[str, Any]
    ) -> MetaTypeArg:
        """A new meta of the class named ``class_name`` (its name or snake-case name, among this
        class and its subclasses), rebuilt from ``d`` by that class's ``from_dict``.

        Raises:
            TypeError: when ``class_name`` is not exactly a str or ``d`` not exactly a dict.
            ValueError: "Given meta <class_name> not found in Meta subclasses."
        """
        check_arg("class_name", class_name, str)
        check_arg("d", d, dict)
        registry = cls.get_registry()
        if class_name not in registry:
            raise ValueError("Given meta " + class_name + " not found in Meta subclasses.")
        return cast(MetaTypeArg, registry[class_name].from_dict(d))

    @classmethod
    def get_registry(cls) -> Dict[str, Type["Meta"]]:
        """A new dictionary of this class and all its loaded subclasses, each under its class
        name and under its snake-case name (``TimeDeltaDay`` and ``time_delta_day``)."""
        classes = get_all_subclasses(cls).union({cls})
        registry: Dict[str, Type[Meta]] = {sc.__name__: sc for sc in classes}
        snake_cased = {_snake_case(name): sc for name, sc in registry.items()}
        registry.update(snake_cased)
        return registry
