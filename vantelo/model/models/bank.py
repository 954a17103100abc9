"""The bank model: bank codes, sort codes and account numbers cut from fake British IBANs."""

from typing import Any, Dict, Optional, Sequence

import numpy as np
import pandas as pd
from faker import Faker

from vantelo.config import BankLabels
from vantelo.metadata.value.bank import Bank
from vantelo.model.base import DiscreteModel
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.util.typecheck import check_arg, check_result

__all__ = ["BankModel"]

# Where the parts of a United Kingdom IBAN stand: "GB", two check digits, the four-letter bank
# code, the six-digit sort code and the eight-digit account number.
_BIC = slice(4, 8)
_SORT_CODE = slice(8, 14)
_ACCOUNT = slice(14, None)


class BankModel(DiscreteModel[Bank, str]):
    """The model of a bank-account column group.

    Nothing is learned from the data: every sample cuts one fresh fake United Kingdom IBAN per
    row into the labelled columns, then blanks cells at the meta's share of missing values.

    Args:
        meta: the ``Bank`` meta of the group.
    """

    def __init__(self, meta: Bank) -> None:
        super().__init__(meta=meta)

    @property
    def categories(self) -> Sequence[str]:
        """The meta's categories.

        Raises:
            ModelNotFittedError: when the meta holds none.
        """
        categories = self._meta.categories
        if categories is None:
            raise ModelNotFittedError()
        return categories  # type: ignore[no-any-return]

    @property
    def labels(self) -> BankLabels:
        """The meta's labels record."""
        return self._meta.labels  # type: ignore[no-any-return]

    @property
    def params(self) -> Dict[str, str]:
        """The meta's params: label -> column name.

        Raises:
            TypeError: "Expected dict, got <type>" when they are neither a dict nor None.
        """
        return check_result(self._meta.params, dict, optional=True)  # type: ignore[no-any-return]

    def sample(
        self, n: int, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None
    ) -> pd.DataFrame:
        """Generate ``n`` rows of bank details; ``conditions`` is not used.

        Returns:
            A new frame with the index 0 to n-1 and a column (of str) for each label that names
            one, in the order bic, sort code, account; blanked cells hold NaN.

        Raises:
            TypeError: when ``n`` is not exactly an int.
        """
        check_arg("n", n, int)
        fake = Faker(locale="en_GB")
        ibans = [fake.iban() for _ in range(n)]
        df = pd.DataFrame(index=range(len(ibans)))
        labels = self.labels
        for column, part in ((labels.bic, _BIC), (labels.sort_code, _SORT_CODE)):
            if column is not None:
                df[column] = [str(iban[part]) for iban in ibans]
        if labels.account is not None:
            df[labels.account] = [str(iban[_ACCOUNT]) for iban in ibans]

        nan_freq = self.nan_freq
        if produce_nans and nan_freq is not None and nan_freq > 0:
            for column in self.params.values():  # type: ignore[union-attr]
                if column is None:
                    continue
                blank = np.random.binomial(1, p=nan_freq, size=n) == 1
                df.loc[blank, column] = np.nan

        self._meta.revert_df_from_children(df)
        return df

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "BankModel":
        """A model of this class rebuilt from its dictionary (only "meta" is read).

        Raises:
            TypeError: when ``d`` is not exactly a dict.
            KeyError: when ``d`` has no "meta".
        """
        check_arg("d", d, dict)
        meta = Bank.from_dict(d["meta"])
        return cls(meta=meta)
