"""Value metas: the leaves of the meta tree, one per column, by measurement level.

``ValueMeta`` records the share of missing values; each level adds what is meaningful for its
kind of data: ``Nominal`` the categories, ``Ordinal`` their order, ``Affine`` the unit meta that
describes the gaps between values, ``Scale`` the precision; ``Ring`` is the level of plain
numbers.
"""

import json
from functools import cmp_to_key
from typing import Any, Dict, Generic, List, Optional, Sequence, Type, TypeVar, Union

import numpy as np
import pandas as pd

from vantelo.metadata.base.meta import Meta
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.util.typecheck import check_arg, check_result

__all__ = [
    "ValueMeta",
    "Nominal",
    "Ordinal",
    "Affine",
    "Scale",
    "Ring",
    "RTypes",
    "STypes",
    "ATypes",
    "OTypes",
    "NTypes",
    "DTypes",
    "RType",
    "SType",
    "AType",
    "OType",
    "NType",
    "DType",
    "ValueMetaType",
    "NominalType",
    "OrdinalType",
    "AffineType",
    "ScaleType",
    "RingType",
]

# Value-type families: every level admits the values of its own family.
RTypes = Union[np.int64, np.float64]
STypes = Union[np.timedelta64, RTypes]
ATypes = Union[np.datetime64, STypes]
OTypes = Union[str, np.bool_, ATypes]
NTypes = OTypes
DTypes = NTypes

RType = TypeVar("RType", bound=RTypes)
SType = TypeVar("SType", bound=STypes)
AType = TypeVar("AType", bound=ATypes)
OType = TypeVar("OType", bound=OTypes)
NType = TypeVar("NType", bound=NTypes)
DType = TypeVar("DType", bound=DTypes, covariant=True)

ValueMetaType = TypeVar("ValueMetaType", bound="ValueMeta[Any, Any]", covariant=True)
NominalType = TypeVar("NominalType", bound="Nominal[Any, Any]", covariant=True)
OrdinalType = TypeVar("OrdinalType", bound="Ordinal[Any]", covariant=True)
AffineType = TypeVar("AffineType", bound="Affine[Any]", covariant=True)
ScaleType = TypeVar("ScaleType", bound="Scale[Any]", covariant=True)
RingType = TypeVar("RingType", bound="Ring[Any]", covariant=True)


def _all_hashable(values: Sequence[Any]) -> bool:
    try:
        for value in values:
            hash(value)
    except TypeError:
        return False
    return True


def value_key(value: Any) -> str:
    """A text that tells apart values which cannot be hashed (lists, objects)."""
    try:
        return json.dumps(value, sort_keys=True, default=repr)
    except (TypeError, ValueError):
        return repr(value)


def distinct_values(values: Sequence[Any]) -> List[Any]:
    """The distinct ``values`` in order of first appearance, hashable or not: unhashable ones are
    compared by :func:`value_key`."""
    seen: Dict[Any, Any] = {}
    for value in values:
        try:
            key: Any = ("h", value, type(value)) if hash(value) is not None else None
        except TypeError:
            key = ("k", value_key(value))
        seen.setdefault(key, value)
    return list(seen.values())


def _check_value_meta_args(name: Any, nan_freq: Any, num_rows: Any) -> None:
    """The exact type checks shared by the value-meta constructors, in their order."""
    check_arg("name", name, str)
    check_arg("nan_freq", nan_freq, float, optional=True)
    check_arg("num_rows", num_rows, int, optional=True)


def _value_meta_repr(meta: "ValueMeta[Any, Any]", label: str) -> str:
    return "<%s[%s]: %s(name=%s)>" % (label, meta.dtype, type(meta).__name__, meta.name)


class ValueMeta(Meta[ValueMetaType], Generic[DType, ValueMetaType]):
    """The meta of one column of a data frame: records the share of missing values.

    Args:
        name: the column's name.
        children: child metas (a value meta usually has none).
        nan_freq: the share of missing cells, 0 to 1; None until extracted.
        num_rows: the number of rows seen; None until extracted.

    Raises:
        TypeError: when ``name`` is not exactly a str, ``nan_freq`` not None or exactly a float,
            or ``num_rows`` not None or exactly an int.
    """

    dtype: str = "object"
    pd_dtype: str = "object"

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMetaType]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
    ) -> None:
        _check_value_meta_args(name, nan_freq, num_rows)
        super().__init__(name=name, children=children, num_rows=num_rows)
        self._nan_freq: Optional[float] = nan_freq

    @property
    def nan_freq(self) -> float:
        """The share of missing cells of the column among the rows seen.

        Raises:
            MetaNotExtractedError: before extraction.
        """
        if self._nan_freq is None:
            raise MetaNotExtractedError(
                "Meta for "
                + str(self.name)
                + " has not been extracted. Please call meta.extract()."
            )
        return self._nan_freq

    @nan_freq.setter
    def nan_freq(self, value_to_set: Optional[float]) -> None:
        if isinstance(value_to_set, np.float64):
            value_to_set = float(value_to_set)
        self._nan_freq = value_to_set

    def extract(self: ValueMetaType, df: pd.DataFrame) -> ValueMetaType:
        """Take the share of missing cells of the column (unless it is set) and extract the tree.

        Returns:
            The meta itself.
        """
        if self._nan_freq is None:
            num_rows = len(df)
            if num_rows > 0:
                self.nan_freq = int(df[self.name].isna().sum()) / num_rows
            else:
                self.nan_freq = 0.0
        super().extract(df)
        return self

    def update_meta(self: ValueMetaType, df: pd.DataFrame) -> ValueMetaType:
        """Fold a further batch into the row count and the share of missing cells.

        A meta that was never extracted is extracted from the batch instead.

        Returns:
            The meta itself.
        """
        try:
            prev_num_rows = self.num_rows
            prev_nan_freq = self.nan_freq
            # Counted before the tree is updated, so that a batch without the column changes
            # nothing.
            num_nans = int(df[self.name].isna().sum())
            super().update_meta(df)
            num_rows = self.num_rows
            if num_rows == 0:
                # Nothing seen at all: no share to divide; the previous one stands.
                self.nan_freq = prev_nan_freq
            elif prev_nan_freq > 0 and prev_num_rows is not None:
                self.nan_freq = (num_nans + prev_nan_freq * prev_num_rows) / num_rows
            else:
                # A share without a row count carries no weight: the batch decides.
                self.nan_freq = num_nans / num_rows
        except MetaNotExtractedError:
            self.extract(df)
        return self

    def to_dict(self) -> Dict[str, Any]:
        """The dictionary of :class:`Meta` followed by "nan_freq" (None before extraction)."""
        d = super().to_dict()
        d["nan_freq"] = self._nan_freq
        return d

    @classmethod
    def from_dict(cls: Type[ValueMetaType], d: Dict[str, Any]) -> ValueMetaType:
        """A new meta of this class from a dictionary written by :meth:`to_dict`.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or a stored value has the wrong type.
            KeyError: when ``d`` has no "name".
        """
        check_arg("d", d, dict)
        name = d["name"]
        num_rows = d.get("num_rows")
        nan_freq = d.get("nan_freq")
        children = ValueMeta.children_from_dict(d)
        return cls(name=name, children=children, num_rows=num_rows, nan_freq=nan_freq)

    def __repr__(self) -> str:
        return _value_meta_repr(self, "Generic")


class Nominal(ValueMeta[NType, ValueMetaType]):
    """The meta of a column of names without quantity (labels, codes): records the distinct
    categories in a fixed order (positions in it serve as category codes).

    Args:
        name: the column's name.
        children: child metas.
        categories: the categories, stored as given; None until extracted.
        nan_freq: the share of missing cells; None until extracted.
        num_rows: the number of rows seen; None until extracted.

    Raises:
        TypeError: for a wrongly typed ``name``, ``nan_freq`` or ``num_rows``.
    """

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMetaType]] = None,
        categories: Optional[Sequence[NType]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
    ) -> None:
        _check_value_meta_args(name, nan_freq, num_rows)
        super().__init__(name=name, children=children, num_rows=num_rows, nan_freq=nan_freq)
        self._categories: Optional[Sequence[NType]] = categories

    @property
    def categories(self) -> List[NType]:
        """A new list of the categories.

        Raises:
            MetaNotExtractedError: while no categories are set.
        """
        if self._categories is None:
            raise MetaNotExtractedError("Meta '" + str(self.name) + "' hasn't been extracted yet.")
        return list(self._categories)

    @categories.setter
    def categories(self, categories: Optional[Sequence[NType]]) -> None:
        self._categories = categories

    def _column_values(self, df: pd.DataFrame) -> List[Any]:
        """The distinct non-missing values of the column, in order of first appearance,
        converted to the meta's dtype. Values that cannot be hashed (lists and objects, as JSON
        leaves hold them) are told apart by their text form and kept as they are."""
        values = df[self.name].dropna()
        try:
            distinct = values.unique()
        except TypeError:
            return distinct_values(values.tolist())
        return list(np.array(distinct, dtype=self.dtype))

    def _sort_categories_if_possible(self) -> None:
        try:
            self.categories = sorted(self.categories)
        except TypeError:
            pass  # values without a mutual order keep the order they have

    def extract(self: NominalType, df: pd.DataFrame) -> NominalType:
        """Read the categories from the column (unless they are set), sorted when the values
        compare, then extract the missing share and the tree.

        Returns:
            The meta itself.
        """
        if self._categories is None:
            self.categories = self._column_values(df)
            self._sort_categories_if_possible()
        super().extract(df)
        return self

    def update_meta(self: NominalType, df: pd.DataFrame) -> NominalType:
        """Update the share and row count, and add the batch's new values to the categories.

        Returns:
            The meta itself.

        Raises:
            MetaNotExtractedError: when the categories were never set.
        """
        super().update_meta(df)
        new_values = self._column_values(df)
        current = self.categories
        if not (_all_hashable(current) and _all_hashable(new_values)):
            self.categories = distinct_values(current + new_values)
            return self
        known = set(current)
        if all(value in known for value in new_values):
            return self
        # Deduplicated union in a stable order: the known categories keep their positions and
        # the new values follow; of two equal values the batch's one survives.
        survivors: Dict[Any, Any] = {}
        for value in new_values + current:
            survivors.setdefault(value, value)
        self.categories = [survivors[value] for value in dict.fromkeys(current + new_values)]
        self._sort_categories_if_possible()
        return self

    def create_index(self, df: pd.DataFrame) -> pd.CategoricalIndex:
        """An unordered categorical index over the column with the meta's categories; values
        that are not categories become missing entries."""
        return pd.CategoricalIndex(df[self.name], categories=self.categories)

    def to_dict(self) -> Dict[str, Any]:
        """The dictionary of :class:`ValueMeta` followed by "categories" (None while unset)."""
        d = super().to_dict()
        d["categories"] = list(self._categories) if self._categories is not None else None
        return d

    @classmethod
    def from_dict(cls: Type[NominalType], d: Dict[str, Any]) -> NominalType:
        """A new meta of this class from a dictionary written by :meth:`to_dict`.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or a stored value has the wrong type.
            KeyError: when ``d`` has no "name".
        """
        check_arg("d", d, dict)
        name = d["name"]
        num_rows = d.get("num_rows")
        nan_freq = d.get("nan_freq")
        categories = d.get("categories")
        children = ValueMeta.children_from_dict(d)
        return cls(
            name=name,
            children=children,
            num_rows=num_rows,
            nan_freq=nan_freq,
            categories=categories,
        )

    def __repr__(self) -> str:
        return _value_meta_repr(self, "Nominal")


class Ordinal(Nominal[OType, ValueMeta]):
    """The meta of a categorical column whose values rank on a relative scale: keeps the
    categories in rank order (first the minimum, last the maximum).

    ``min`` and ``max`` are accepted for compatibility and ignored: the minimum and maximum are
    always read from the categories.

    Raises:
        TypeError: for a wrongly typed ``name``, ``nan_freq`` or ``num_rows``.
    """

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[OType]] = None,
        nan_freq: Optional[float] = None,
        min: Optional[OType] = None,
        max: Optional[OType] = None,
        num_rows: Optional[int] = None,
    ) -> None:
        _check_value_meta_args(name, nan_freq, num_rows)
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
        )

    def extract(self: OrdinalType, df: pd.DataFrame) -> OrdinalType:
        """Extract as a :class:`Nominal`, then rank the categories with :meth:`sort`.

        Returns:
            The meta itself.
        """
        super().extract(df)
        self.categories = self.sort(self.categories)
        return self

    def update_meta(self: OrdinalType, df: pd.DataFrame) -> OrdinalType:
        """Update as a :class:`Nominal`, then rank the categories with :meth:`sort`.

        Returns:
            The meta itself.
        """
        super().update_meta(df)
        self.categories = self.sort(self.categories)
        return self

    @property
    def min(self) -> Optional[OType]:
        """The first (lowest) category, or None without categories.

        Raises:
            MetaNotExtractedError: while no categories are set.
        """
        categories = self.categories
        return categories[0] if len(categories) > 0 else None

    @property
    def max(self) -> Optional[OType]:
        """The last (highest) category, or None without categories.

        Raises:
            MetaNotExtractedError: while no categories are set.
        """
        categories = self.categories
        return categories[-1] if len(categories) > 0 else None

    def less_than(self, x: OType, y: OType) -> bool:
        """Whether ``x`` ranks below ``y``; subclasses replace the ranking rule here."""
        return x < y

    def _predicate(self, x: OType, y: OType) -> int:
        """1 when ``x`` ranks below ``y``, 0 when they are equal, else -1."""
        if self.less_than(x, y):
            return 1
        elif x == y:
            return 0
        return -1

    def sort(self, sr: Sequence[OType]) -> List[OType]:
        """A new list of the values of ``sr`` in ascending rank (stable); ``sr`` itself when it
        is empty."""
        if len(sr) == 0:
            return sr  # type: ignore[return-value]
        return sorted(sr, key=cmp_to_key(self._predicate), reverse=True)

    def __repr__(self) -> str:
        return _value_meta_repr(self, "Ordinal")


class Affine(Ordinal[AType], Generic[AType]):
    """
    Affine meta.

    Affine describes data that can live in an affine space, where
    there is a notion of relative distance between points. Here, only
    the operation of subtraction is permitted between data points. Addition
    of points is not valid, however relative differences can be added to points.
    e.g Given two dates, they can be subtracted to get a relative time delta, but
    it makes no sense to add them.

    Attributes:

    """

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[AType]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        unit_meta: Optional["Scale[Any]"] = None,
    ) -> None:
        _check_value_meta_args(name, nan_freq, num_rows)
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
        )
        self._unit_meta: Optional[Scale[Any]] = unit_meta

    def _gaps(self, df: pd.DataFrame, unit_dtype: str) -> List[Any]:
        """The distinct gaps between consecutive sorted non-missing values of the column,
        ascending, as elements of ``unit_dtype``."""
        col_data = df[self.name].dropna().astype(self.dtype)
        if col_data.dtype.kind == "i" and len(col_data) > 1:
            # In whole numbers: pandas' diff would go through floats, which round gaps beyond
            # 2**53. A span beyond the int64 range would wrap round, and keeps that path.
            ordered = np.sort(col_data.to_numpy())
            if int(ordered[-1]) - int(ordered[0]) <= np.iinfo(np.int64).max:
                return list(np.array(np.unique(np.diff(ordered)), dtype=unit_dtype))
        gaps = col_data.sort_values().diff().dropna().sort_values().unique()
        return list(np.array(gaps, dtype=unit_dtype))

    def extract(self: AffineType, df: pd.DataFrame) -> AffineType:
        """Create the unit meta if there is none, give it the gaps of ``df`` as categories, then
        extract as an :class:`Ordinal`.

        Returns:
            The meta itself.
        """
        if self._unit_meta is None:
            self._unit_meta = self._create_unit_meta()
        gaps = self._gaps(df, self._unit_meta.dtype)
        self._unit_meta.categories = gaps
        super().extract(df)
        return self

    def update_meta(self: AffineType, df: pd.DataFrame) -> AffineType:
        """Merge the gaps of the batch into the unit meta's categories, then update as an
        :class:`Ordinal`. Gaps across two batches are not considered.

        Returns:
            The meta itself.
        """
        if self._unit_meta is None:
            self._unit_meta = self._create_unit_meta()
        new_unit_meta_cats = self._gaps(df, self._unit_meta.dtype)
        try:
            cur_unit_meta_cats = self._unit_meta.categories
        except MetaNotExtractedError:
            cur_unit_meta_cats = []
        known = set(cur_unit_meta_cats)
        if not all(gap in known for gap in new_unit_meta_cats):
            # Deduplicated union, known gaps first (of equal gaps the known one survives).
            self._unit_meta.categories = list(
                dict.fromkeys(cur_unit_meta_cats + new_unit_meta_cats)
            )
        super().update_meta(df)
        return self

    def _create_unit_meta(self) -> "Scale[Any]":
        """A new two-level unit meta: a :class:`Scale` named ``name'`` holding a :class:`Scale`
        named ``name''``."""
        inner = Scale(str(self.name) + "''")
        return Scale(str(self.name) + "'", unit_meta=inner)

    @property
    def unit_meta(self) -> "Scale[Any]":
        """The meta of the gaps between consecutive values (the object itself, not a copy).

        Raises:
            MetaNotExtractedError: while there is no unit meta.
        """
        if self._unit_meta is None:
            raise MetaNotExtractedError
        return self._unit_meta

    def __repr__(self) -> str:
        return _value_meta_repr(self, "Affine")

    def sort(self, sr: Sequence[AType]) -> List[AType]:
        """A new list of the values of ``sr`` in ascending natural order; ``sr`` itself when it
        is empty."""
        if len(sr) == 0:
            return sr  # type: ignore[return-value]
        return list(np.sort(sr))

    def create_index(self, df: pd.DataFrame) -> pd.Index:
        """A plain index over the column: every row in order, duplicates and missing included."""
        return pd.Index(df[self.name])

    def to_dict(self) -> Dict[str, Any]:
        """The dictionary of :class:`Nominal` followed by "unit_meta" (the unit meta's own
        dictionary, or None)."""
        d = check_result(super().to_dict(), dict)
        d["unit_meta"] = self._unit_meta.to_dict() if self._unit_meta is not None else None
        return d

    @classmethod
    def from_dict(cls: Type[AffineType], d: Dict[str, Any]) -> AffineType:
        """A new meta of this class from a dictionary written by :meth:`to_dict`; the unit meta
        is rebuilt as the :class:`Scale` class its dictionary names.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or a stored value has the wrong type.
            KeyError: when ``d`` has no "name" or the unit meta's dictionary no "class_name".
            ValueError: when the unit meta's class is not a :class:`Scale`.
        """
        check_arg("d", d, dict)
        name = d["name"]
        num_rows = d.get("num_rows")
        nan_freq = d.get("nan_freq")
        categories = d.get("categories")
        children = ValueMeta.children_from_dict(d)
        d_unit = d.get("unit_meta")
        unit_meta = None
        if d_unit is not None:
            unit_meta = Scale.from_name_and_dict(d_unit["class_name"], d_unit)
        return cls(
            name=name,
            children=children,
            num_rows=num_rows,
            nan_freq=nan_freq,
            categories=categories,
            unit_meta=unit_meta,
        )


class Scale(Affine[SType], Generic[SType]):
    """
    Scale meta.

    Scale describes data that can live in a vector space. Data points
    can be reached through linear combinations of other points,
    and points can also be multiplied by scalars.

    This describes pretty much most continuous types.

    Attributes:
    """

    _precision: Optional[SType]

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[SType]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        unit_meta: Optional["Scale[Any]"] = None,
    ) -> None:
        _check_value_meta_args(name, nan_freq, num_rows)
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            unit_meta=unit_meta,
        )

    def extract(self: ScaleType, df: pd.DataFrame) -> ScaleType:
        """Extract as an :class:`Affine`.

        Returns:
            The meta itself.
        """
        super().extract(df)
        return self

    def update_meta(self: ScaleType, df: pd.DataFrame) -> ScaleType:
        """Update as an :class:`Affine`.

        Returns:
            The meta itself.
        """
        super().update_meta(df)
        return self

    def _create_unit_meta(self) -> "Scale[Any]":
        """A new two-level unit meta of the meta's own class: ``name'`` holding ``name''``."""
        meta_class = type(self)
        inner = meta_class(str(self.name) + "''")
        return meta_class(str(self.name) + "'", unit_meta=inner)

    def __repr__(self) -> str:
        return _value_meta_repr(self, "Scale")

    @property
    def precision(self) -> SType:
        """The smallest positive category; without categories, the stored precision.

        Raises:
            ValueError: when no category is positive, or without categories and precision.
        """
        categories = self._categories
        if categories is not None:
            zero = np.array(0, dtype=self.dtype)
            positive = [category for category in categories if category > zero]
            if len(positive) == 0:
                raise ValueError
            # The smallest, whatever the order the categories are stored in.
            return min(positive)
        precision = getattr(self, "_precision", None)
        if precision is None:
            raise ValueError
        return precision

    @precision.setter
    def precision(self, x: Optional[SType]) -> None:
        self._precision = x


class Ring(Scale[RType], Generic[RType]):
    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[RType]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        unit_meta: Optional["Ring[Any]"] = None,
    ) -> None:
        _check_value_meta_args(name, nan_freq, num_rows)
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            unit_meta=unit_meta,
        )

    def extract(self: RingType, df: pd.DataFrame) -> RingType:
        """Extract as a :class:`Scale`.

        Returns:
            The meta itself.
        """
        super().extract(df)
        return self

    def update_meta(self: RingType, df: pd.DataFrame) -> RingType:
        """Update as a :class:`Scale`.

        Returns:
            The meta itself.
        """
        super().update_meta(df)
        return self

    def __repr__(self) -> str:
        return _value_meta_repr(self, "Ring")
