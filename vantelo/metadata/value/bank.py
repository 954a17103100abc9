"""The meta of the columns that describe bank accounts: bank code, sort code, account."""

from typing import List, Optional

from vantelo.config import BankLabels
from vantelo.metadata.value.labelled import LabelledGroup

__all__ = ["Bank"]


class Bank(LabelledGroup):
    """The meta of a group of bank-account columns, each named by a field of
    :class:`BankLabels` ("bic", "sort_code", "account").

    Its categories are None until extracted (rather than an error): a bank model reports that as
    not fitted.

    Args:
        name: the group's name; it must differ from every column of the group.
        children: the metas of the group's columns; None builds one ``String`` per column.
        categories: the joined rows' categories; None until extracted.
        nan_freq: the share of rows whose every column is missing; None until extracted.
        num_rows: the number of rows seen; None until extracted.
        labels: the columns of the account parts.

    Raises:
        TypeError, ValueError: as :class:`LabelledGroup` does.
    """

    labels_class = BankLabels

    @property
    def categories(self) -> Optional[List[str]]:  # type: ignore[override]
        """A new list of the categories, or None before extraction."""
        if self._categories is None:
            return None
        return list(self._categories)

    @categories.setter
    def categories(self, categories: Optional[List[str]]) -> None:
        self._categories = categories
