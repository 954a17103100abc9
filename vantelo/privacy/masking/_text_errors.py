"""What the typo and whitespace masks share: a share of a text column's rows, drawn from the
mask's own generator, each changed by one error of the ``typo`` package.

The errors of ``typo`` draw from the interpreter's ``random`` module, which its ``StrErrer``
re-seeds for every value; the masks put ``random``'s state back after every value, so that
masking leaves the caller's random streams as it found them.
"""

from __future__ import annotations

import logging
import random
from typing import Any, Dict, Optional

import numpy as np
import pandas as pd
from typo import StrErrer

from vantelo.transformer.base import Transformer
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["MAX_ATTEMPTS", "as_float", "TextErrorMask"]

# How many errors are tried on one value before it is kept as it is: some texts (an empty one,
# a lone punctuation mark, tabs only) cannot be changed by any of the errors.
MAX_ATTEMPTS = 100


def as_float(name: str, value: Any) -> float:
    """``value`` converted to a float: anything with a real value (an int, a float, a numpy
    number, a bool) is accepted; texts and other objects are not.

    Raises:
        TypeError: "Argument '<name>' has incorrect type (expected float, got <type>)".
    """
    kind = type(value)
    if isinstance(value, (str, bytes, bytearray)) or not (
        hasattr(kind, "__float__") or hasattr(kind, "__index__")
    ):
        raise arg_type_error(name, float, value)
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        raise arg_type_error(name, float, value) from None


class TextErrorMask(Transformer):
    """Base of the masks that put errors into a share of a text column.

    A subclass names its rate attribute, its dictionary form and :meth:`_attempt`, one error
    applied to the value held by a ``StrErrer``.
    """

    # Attribute holding the share of rows to change.
    _rate_attribute = "rate"

    def __init__(self, name: str, rate: float, seed: Optional[int]) -> None:
        check_arg("name", name, str)
        rate = as_float(self._rate_attribute, rate)
        check_arg("seed", seed, int, optional=True)
        super().__init__(name)
        setattr(self, self._rate_attribute, rate)
        self._seed = seed
        self._random_number_generator = np.random.default_rng(seed)

    def __repr__(self) -> str:
        return '%s(name="%s")' % (type(self).__name__, self.name)

    # -- one value --------------------------------------------------------------------------

    def _attempt(self, errer: StrErrer) -> str:
        """One error applied to the text ``errer`` holds; returns the text after it."""
        raise NotImplementedError

    def _changed(self, string: str) -> Optional[str]:
        """The first result of :meth:`_attempt` that differs from ``string``, or None when
        :data:`MAX_ATTEMPTS` errors left it as it is."""
        state = random.getstate()
        try:
            errer = StrErrer(string, self._seed)
            for _ in range(MAX_ATTEMPTS):
                result = self._attempt(errer)
                if result != string:
                    return result
            return None
        finally:
            random.setstate(state)

    def _changed_or_kept(self, string: str) -> str:
        check_arg("string", string, str)
        changed = self._changed(string)
        return string if changed is None else changed

    # -- protocol ---------------------------------------------------------------------------

    def fit(self, df: Any) -> TextErrorMask:
        """Learns nothing; returns the mask."""
        super().fit(df)
        return self

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Change a share of the column's values in place and return ``df``.

        The rows are drawn first, then every drawn value gets one error; the column is written
        once, after all new values are known, so a failure leaves ``df`` as it was. A value that
        no error changes is kept (one warning per call tells how many).

        Raises:
            ValueError: "<name> must be a string column, it contains non-string values." when
                a value is not exactly a str (missing values included).
            KeyError: when ``df`` has no such column.
        """
        column = df[self.name]
        if not all(type(value) is str for value in column.tolist()):
            raise ValueError(
                "%s must be a string column, it contains non-string values." % (self.name,)
            )
        size = int(len(df) * getattr(self, self._rate_attribute))
        rows = self._random_number_generator.choice(
            df.loc[:, self.name].index, size=size, replace=False
        )
        kept = 0

        def change(string: str) -> str:
            nonlocal kept
            check_arg("string", string, str)
            changed = self._changed(string)
            if changed is None:
                kept += 1
                return string
            return changed

        values = df.loc[rows, self.name].map(change, na_action="ignore")
        if kept:
            logging.getLogger(type(self).__module__).warning(
                "%d value(s) of column %r could not be changed in %d attempts and were kept",
                kept,
                self.name,
                MAX_ATTEMPTS,
            )
        df.loc[rows, self.name] = values.to_numpy()
        return df

    # -- dictionary form --------------------------------------------------------------------

    def _settings(self) -> Dict[str, Any]:
        """The name, the rate under its own key and the seed."""
        return {
            "name": self.name,
            self._rate_attribute: getattr(self, self._rate_attribute),
            "seed": self._seed,
        }
