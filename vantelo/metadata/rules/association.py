"""Association rules: bind the categories of several columns of one table.

An :class:`Association` learns which combinations of the categories of its columns, and of the
missing-or-present state of further columns, occur together in a table. It keeps them as its
binding mask, a dense int32 array with one axis per bound column, which the learning engines
respect when they generate rows:

* one axis per entry of ``associations``, in list order, with one position per category of the
  column's meta, in the meta's category order (no position for a missing value or a value
  outside the categories);
* then one axis of two positions per entry of ``nan_associations``, in list order: 0 when the
  value is present, 1 when it is missing;
* an entry is 1 when at least one row of the table showed that combination, else 0.

The mask is dense, so its size is the product of the axis lengths. :data:`MAX_BINDING_MASK_CELLS`
caps it: a rule whose mask would hold more cells is refused with a ``ValueError`` naming its
columns before anything is allocated.
"""

from __future__ import annotations

from collections import Counter
from typing import (
    TYPE_CHECKING,
    Any,
    ContextManager,
    Dict,
    List,
    Optional,
    Protocol,
    Sequence,
    Type,
    TypeVar,
)

import numpy as np
import pandas as pd

from vantelo.metadata.rules.exceptions import AssociatedRuleOverlap
from vantelo.util.typecheck import check_arg

if TYPE_CHECKING:
    from vantelo.metadata.base.pellicor import Nominal

__all__ = ["Association", "MAX_BINDING_MASK_CELLS"]

#: Largest number of cells a binding mask may hold (int32 cells: 400 MB at the limit). Every
#: column of ``associations`` multiplies the mask by its number of categories and every column
#: of ``nan_associations`` doubles it, so a few wide columns reach the limit quickly.
MAX_BINDING_MASK_CELLS = 10**8

NAN_NOTICE = (
    "The following columns have no NaNs so no nan_association rules are being applied to them: "
)

_OVERLAP_MESSAGE = (
    "Cannot associated a column with its nan counterpart, we currently don't support the "
    "functionality where we associate a column A with B such that A_nan and B are also associated"
)

AssociationType = TypeVar("AssociationType", bound="Association")


class _TableMeta(Protocol):
    """What a rule reads of the table meta it is extracted over (a ``DataFrameMeta``, which
    holds the rules and so sits above them): the column metas by name and ``unfold``."""

    def __getitem__(self, name: str) -> Any: ...

    def unfold(self, df: pd.DataFrame) -> ContextManager[Any]: ...


class _CategoryIndex(dict):
    """Category -> position + 1 of the category; any other value answers 0 (not stored)."""

    def __missing__(self, key: Any) -> int:
        return 0


def _create_categories_to_idx(association_metas: List[Nominal]) -> Dict[str, Dict[Any, int]]:
    """Number the categories of each meta from 1, keyed by the meta's name.

    Index 0 stands for a missing value or a value outside the categories. A later meta with the
    same name replaces an earlier one.

    Raises:
        TypeError: ``association_metas`` is not exactly a list.
    """
    check_arg("association_metas", association_metas, list)
    categories_to_idx: Dict[str, Dict[Any, int]] = {}
    for meta in association_metas:
        lookup = _CategoryIndex()
        for position, category in enumerate(meta.categories):
            lookup[category] = position + 1
        categories_to_idx[meta.name] = lookup
    return categories_to_idx


def _category_indices(column: pd.Series, lookup: Dict[Any, int]) -> np.ndarray:
    """The lookup's index of every value of ``column``; missing values give 0."""
    values = column.to_numpy(dtype=object)
    missing = pd.isna(values)
    return np.fromiter(
        (
            0 if is_missing else lookup.get(value, 0)
            for value, is_missing in zip(values, missing, strict=True)
        ),
        dtype=np.intp,
        count=len(values),
    )


def _repeated(names: Sequence[str]) -> List[str]:
    """Every occurrence, in order, of the names that occur more than once."""
    counts = Counter(names)
    return [name for name in names if counts[name] > 1]


class Association:
    """A rule binding the categories of several columns, and the missing state of others.

    Args:
        associations: names of the categorical columns to bind (each needs a ``Nominal`` column
            meta); their order is the order of the first axes of the mask. None for none.
        nan_associations: names of the columns whose missing-or-present state joins the rule;
            the trailing axes of the mask. None for none.
        binding_mask: a mask computed earlier, or None until :meth:`extract` computes it.

    Raises:
        TypeError: a list argument is neither exactly a list nor None.
        AssociatedRuleOverlap: a column is named in both lists.
    """

    def __init__(
        self,
        associations: Optional[List[str]] = None,
        nan_associations: Optional[List[str]] = None,
        binding_mask: Optional[np.ndarray] = None,
    ) -> None:
        check_arg("associations", associations, list, optional=True)
        check_arg("nan_associations", nan_associations, list, optional=True)
        self.associations: List[str] = associations if associations is not None else []
        self.nan_associations: List[str] = nan_associations if nan_associations is not None else []
        if any(name in self.nan_associations for name in self.associations):
            raise AssociatedRuleOverlap(_OVERLAP_MESSAGE)
        self.binding_mask = binding_mask

    def __repr__(self) -> str:
        return (
            "Association(associations=" + str(self.associations)
            + ", nan_associations=" + str(self.nan_associations) + ")"
        )  # fmt: skip

    def extract(self, df: pd.DataFrame, df_meta: _TableMeta) -> Association:
        """Compute the binding mask from a table and its extracted meta; no-op once computed.

        Columns of ``nan_associations`` whose meta reports no missing values are dropped from
        the rule (a notice line names them). The table is read in its child form, inside the
        table meta's ``unfold``, and is restored afterwards.

        Args:
            df: the table.
            df_meta: the extracted meta of that table.

        Returns:
            The rule itself.

        Raises:
            ValueError: the mask would hold more than ``MAX_BINDING_MASK_CELLS`` cells.
            KeyError: a named column has no meta, or the table lacks it.
            MetaNotExtractedError: a column meta was not extracted.
        """
        if self.binding_mask is not None:
            return self

        allowable_nan_associations = [
            name for name in self.nan_associations if df_meta[name].nan_freq > 0
        ]
        if len(allowable_nan_associations) < len(self.nan_associations):
            kept = set(allowable_nan_associations)
            columns_with_no_nans = list(
                dict.fromkeys(name for name in self.nan_associations if name not in kept)
            )
            print(NAN_NOTICE + str(columns_with_no_nans))
        self.nan_associations = allowable_nan_associations

        association_metas = [df_meta[name] for name in self.associations]
        shape = tuple(len(meta.categories) for meta in association_metas) + (2,) * len(
            self.nan_associations
        )
        self._check_mask_size(shape)
        categories_to_idx = _create_categories_to_idx(association_metas)

        # Everything the count needs is read inside the block, as plain integer arrays.
        with df_meta.unfold(df):
            num_rows = len(df)
            category_indices = [
                _category_indices(df[name], categories_to_idx[meta.name])
                for name, meta in zip(self.associations, association_metas, strict=True)
            ]
            missing_flags = [df[name].isna().to_numpy(dtype=bool) for name in self.nan_associations]

        # Rows with a missing or unknown value in a bound column contribute nothing: the mask
        # has no position for them.
        counted = np.ones(num_rows, dtype=bool)
        for indices in category_indices:
            counted &= indices > 0
        mask = np.zeros(shape, dtype=np.int32)
        if counted.any():
            position = tuple(indices[counted] - 1 for indices in category_indices) + tuple(
                flags[counted].astype(np.intp) for flags in missing_flags
            )
            mask[position] = 1
        self.binding_mask = mask
        return self

    def _check_mask_size(self, shape: Sequence[int]) -> None:
        cells = 1
        for length in shape:
            cells *= length
        if cells <= MAX_BINDING_MASK_CELLS:
            return
        bound = ", ".join(
            "%r (%d categories)" % (name, length)
            for name, length in zip(self.associations, shape, strict=False)
        )
        message = "The binding mask of the association of the columns [%s]" % bound
        if self.nan_associations:
            message += " and the missing state of the columns %s" % (self.nan_associations,)
        message += (
            " would hold %d cells, more than the limit of %d cells; bind fewer columns or "
            "columns with fewer categories" % (cells, MAX_BINDING_MASK_CELLS)
        )
        raise ValueError(message)

    @staticmethod
    def _validate_association_rules(association_rules: list) -> None:
        """Check that the rules can be applied together.

        No column may be bound by more than one rule, and no column's missing state either;
        the two are checked each on its own.

        Raises:
            TypeError: ``association_rules`` is not exactly a list.
            AssociatedRuleOverlap: a column is bound twice (the first repeated one is named).
        """
        check_arg("association_rules", association_rules, list)
        associated_names = [name for rule in association_rules for name in rule.associations]
        associated_nans = [name for rule in association_rules for name in rule.nan_associations]
        for names in (associated_names, associated_nans):
            repeated_elements = _repeated(names)
            if repeated_elements:
                raise AssociatedRuleOverlap(
                    "Column "
                    + str(repeated_elements[0])
                    + " occurs in more than one association which is currently not supported"
                )
        return None

    def to_dict(self) -> Dict[str, Any]:
        """The rule as a plain dictionary; the mask as nested lists of ints (or None)."""
        binding_mask = None
        if self.binding_mask is not None:
            binding_mask = np.asarray(self.binding_mask).tolist()
        return {
            "associations": self.associations,
            "nan_associations": self.nan_associations,
            "binding_mask": binding_mask,
        }

    @classmethod
    def from_dict(cls: Type[AssociationType], d: dict) -> AssociationType:
        """Rebuild a rule from :meth:`to_dict` output.

        Raises:
            TypeError: ``d`` is not exactly a dict, or holds lists of the wrong type.
            KeyError: "binding_mask" is absent.
            AssociatedRuleOverlap: a column is named in both lists.
        """
        check_arg("d", d, dict)
        associations = d.get("associations")
        nan_associations = d.get("nan_associations")
        binding_mask = d["binding_mask"]
        if binding_mask is not None:
            binding_mask = np.array(binding_mask)
        return cls(
            associations=associations,
            nan_associations=nan_associations,
            binding_mask=binding_mask,
        )
