"""The meta extractor: infers and extracts the meta of every column of a table.

:class:`MetaExtractor` looks at each column once, by its dtype and, for columns of Python
objects, by the kind of values they hold (one vectorised scan), and picks the column meta a data
scientist would expect:

==============================================  ==============================================
column                                          meta
==============================================  ==============================================
booleans (with or without missing values)       ``Bool``
integers whose values are exactly 0 and 1       ``IntegerBool``
other integers                                  ``Integer``
floats, all whole numbers (integers with        ``IntegerBool`` for 0 and 1, else ``Integer``
missing values, as pandas holds them)
other floats                                    ``Float``
date-times                                      ``Horlan``
texts that all fit one known date format        ``Horlan`` with that format
time spans                                      ``TimeDelta``
ordered categoricals of texts                   ``OrderedString``
texts that are all JSON objects                 ``JSON``, with one meta per leaf
other texts, categories and anything else       ``String``
==============================================  ==============================================

Texts that look like numbers stay texts (codes such as "00123" are not numbers), and a text
column is a date column only when every value that is not missing fits the same date format of
the fixed format table (the native matcher decides). Plain categories and free text are both
``String`` metas: how a column is modelled (by its categories or as free text) is decided from
its number of categories when the models are built.

User annotations (metas the user built for a group of columns, such as an address) take the
columns they name: the annotation's own column when the frame holds it, else the columns of its
children. Association rules are validated and extracted over the finished table meta. Whole
numbers that, with a year or another counter, tell every row apart as the ids of entities do get
the counter's name on their meta (:mod:`vantelo.metadata.entity_columns`).
"""

import functools
import logging
import re
import types
from typing import Any, Callable, List, Optional, Sequence, Union

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype

from vantelo.metadata.base import Meta
from vantelo.metadata.data_frame_meta import DataFrameMeta
from vantelo.metadata.entity_columns import mark_entity_ids
from vantelo.metadata.exceptions import ExtractionError, UnknownDateFormatError
from vantelo.metadata.rules.association import Association
from vantelo.metadata.value.bool import Bool, IntegerBool
from vantelo.metadata.value.categorical import String
from vantelo.metadata.value.continuous import Integer
from vantelo.metadata.value.dateformat import (
    DATE_FORMATS,
    MISSING_VALUE_FORMATS,
    get_date_format,
)
from vantelo.metadata.value.ferrazin import JSON
from vantelo.metadata.value.horlan import Horlan, TimeDelta
from vantelo.metadata.value.numeric import Float
from vantelo.metadata.value.ordinal import OrderedString
from vantelo.util.typecheck import arg_type_error

__all__ = ["MetaExtractor"]

logger = logging.getLogger(__name__)

# Whole numbers beyond this magnitude are not exactly representable as floats.
_MAX_EXACT_FLOAT_INTEGER = 2.0**53

# Kinds of values (pandas' ``infer_dtype`` of an object column) and how they are described.
_NUMBER_KINDS = frozenset({"floating", "mixed-integer-float", "decimal"})
_DATE_KINDS = frozenset({"datetime", "datetime64", "date"})
_TIME_SPAN_KINDS = frozenset({"timedelta", "timedelta64"})

# Formats of the date values that are Python objects rather than texts.
_DATE_OBJECT_FORMAT = "%Y-%m-%d"
_DATETIME_OBJECT_FORMAT = "%Y-%m-%d %H:%M:%S"

# A format that starts with year, day, month ("%Y-%d-%m ...").
_YEAR_DAY_MONTH = re.compile(r"^(%[Yy])([-/])%d\2%m")


class _ClassOrInstanceMethod:
    """A method that runs on the instance it is reached through, or on a new instance built
    with no arguments when it is reached through the class."""

    def __init__(self, func: Callable[..., Any]) -> None:
        self.__func__ = func
        functools.update_wrapper(self, func)

    def __get__(self, obj: Any, objtype: Optional[type] = None) -> Callable[..., Any]:
        if obj is None:
            obj = objtype()  # type: ignore[misc]
        return types.MethodType(self.__func__, obj)


def _prefer_year_month_day(date_format: str, texts: pd.Series) -> str:
    """``date_format``, or its year-month-day form when it reads year, day, month and the texts
    fit the year-month-day form too.

    The format table lists year-day-month layouts before year-month-day ones, so ISO dates whose
    days are all 12 or less would otherwise be read with day and month swapped.
    """
    match = _YEAR_DAY_MONTH.match(date_format)
    if match is None:
        return date_format
    year, sep = match.groups()
    candidate = year + sep + "%m" + sep + "%d" + date_format[match.end() :]
    if candidate not in DATE_FORMATS:
        return date_format
    values = texts[~texts.isin(MISSING_VALUE_FORMATS)].astype(str)
    parsed = pd.to_datetime(values, format=candidate, errors="coerce")
    return candidate if bool(parsed.notna().all()) else date_format


def _is_zero_one(values: pd.Series) -> bool:
    """Whether the non-missing numbers ``values`` are exactly the two values 0 and 1."""
    if len(values) == 0:
        return False
    is_zero = (values == 0).to_numpy(dtype=bool)
    is_one = (values == 1).to_numpy(dtype=bool)
    return bool((is_zero | is_one).all() and is_zero.any() and is_one.any())


class MetaExtractor:
    """Builds the extracted table meta of a data frame, one column meta per column.

    ``extract`` can be called on the class (``MetaExtractor.extract(df)``) or on an extractor
    (``MetaExtractor().extract(df)``); the module description lists the inference rules.
    """

    #: The name of the table metas that :meth:`extract` returns.
    table_name: str = "df_meta"

    def __init__(self) -> None:
        pass

    @_ClassOrInstanceMethod
    def extract(
        self,
        df: Union[pd.DataFrame, pd.Series],
        annotations: Optional[Union[Meta, List[Meta]]] = None,
        associations: Optional[List[Association]] = None,
    ) -> DataFrameMeta:
        """Infer and extract the meta of every column of ``df``.

        The caller's frame is never changed.

        Args:
            df: the table (a series is taken as a table of one column).
            annotations: a meta, or a list of metas, that the user built for groups of columns;
                each takes the columns it names instead of the inferred metas.
            associations: association rules binding categories of the table's columns.

        Returns:
            The extracted table meta: its children are the column metas in column order (an
            annotation at the place of its first column), ``columns`` the frame's columns,
            ``annotations`` the annotations' names and ``associations`` the extracted rules.

        Raises:
            TypeError: for a ``df`` that is not a frame or series, annotations that are not
                metas, or associations that are not exactly a list of rules.
            ExtractionError: for column names that are not unique texts, an annotation naming
                columns the frame lacks, or two annotations claiming the same column.
            AssociatedRuleOverlap: when two rules bind the same column.
        """
        df = self._as_frame(df)
        annotation_metas = self._check_annotations(annotations)
        rules = self._check_associations(associations)

        claimed = self._claim_columns(annotation_metas, df.columns)
        children: List[Meta] = []
        for name in df.columns:
            annotation = claimed.get(name)
            if annotation is None:
                meta = self.infer_meta(df[name])
                logger.debug("Column %r is described by %r.", name, meta)
                children.append(meta)
            elif all(child is not annotation for child in children):
                children.append(annotation)

        df_meta = DataFrameMeta(
            name=self.table_name,
            children=children,
            annotations=[meta.name for meta in annotation_metas],
            associations=rules,
            columns=df.columns,
        )
        df_meta.extract(df)
        mark_entity_ids(df_meta, df)
        return df_meta

    # ----------------------------------------------------------------------------------------
    # Arguments
    # ----------------------------------------------------------------------------------------

    @staticmethod
    def _as_frame(df: Any) -> pd.DataFrame:
        if isinstance(df, pd.Series):
            df = df.to_frame(name=str(df.name))
        if not isinstance(df, pd.DataFrame):
            raise arg_type_error("df", pd.DataFrame, df)
        columns = df.columns
        if isinstance(columns, pd.MultiIndex):
            raise ExtractionError("Columns with several levels cannot be extracted; flatten them.")
        not_text = [name for name in columns if type(name) is not str]
        if not_text:
            raise ExtractionError(
                "Column names must be texts; got %s." % ", ".join(repr(n) for n in not_text[:5])
            )
        if not columns.is_unique:
            repeated = sorted(set(columns[columns.duplicated()]))
            raise ExtractionError("Column names must be unique; repeated: %s." % repeated)
        return df

    @staticmethod
    def _check_annotations(annotations: Any) -> List[Meta]:
        if annotations is None:
            return []
        if isinstance(annotations, Meta):
            return [annotations]
        if type(annotations) is not list:
            raise arg_type_error("annotations", list, annotations)
        for annotation in annotations:
            if not isinstance(annotation, Meta):
                raise TypeError(
                    "Annotations must be metas, got %.200s" % (type(annotation).__name__,)
                )
        return list(annotations)

    @staticmethod
    def _check_associations(associations: Any) -> List[Association]:
        if associations is None:
            return []
        if type(associations) is not list:
            raise arg_type_error("associations", list, associations)
        for rule in associations:
            if not isinstance(rule, Association):
                raise TypeError(
                    "Associations must be Association rules, got %.200s" % (type(rule).__name__,)
                )
        Association._validate_association_rules(associations)
        return list(associations)

    @staticmethod
    def _claim_columns(annotations: Sequence[Meta], columns: pd.Index) -> dict:
        """Column name -> the annotation that takes it."""
        claimed: dict = {}
        for annotation in annotations:
            if annotation.name in columns:
                names = [annotation.name]
            else:
                names = list(annotation.keys())
                missing = [name for name in names if name not in columns]
                if not names or missing:
                    raise ExtractionError(
                        "Annotation '%s' names columns that the frame does not hold: %s."
                        % (annotation.name, missing or [annotation.name])
                    )
            for name in names:
                if name in claimed:
                    raise ExtractionError(
                        "Column '%s' is named by the annotations '%s' and '%s'."
                        % (name, claimed[name].name, annotation.name)
                    )
                claimed[name] = annotation
        return claimed

    # ----------------------------------------------------------------------------------------
    # Inference
    # ----------------------------------------------------------------------------------------

    def infer_meta(self, sr: pd.Series) -> Meta:
        """A new, unextracted column meta for the column ``sr``, named after it (see the module
        description for the rules)."""
        name = str(sr.name)
        dtype = sr.dtype
        if isinstance(dtype, pd.CategoricalDtype):
            if dtype.ordered and infer_dtype(dtype.categories, skipna=True) == "string":
                return OrderedString(name)
            return String(name)
        kind = dtype.kind
        if kind == "b":
            return Bool(name)
        if kind == "M":
            return Horlan(name)
        if kind == "m":
            return TimeDelta(name)
        if kind in "iu":
            return self._integer_meta(name, sr.dropna())
        if kind == "f":
            return self._number_meta(name, sr.dropna())
        return self._object_meta(name, sr)

    def _integer_meta(self, name: str, values: pd.Series) -> Meta:
        return IntegerBool(name) if _is_zero_one(values) else Integer(name)

    def _number_meta(self, name: str, values: pd.Series) -> Meta:
        """``Integer`` (or ``IntegerBool``) when every value is a whole number, else ``Float``."""
        numbers = values.to_numpy(dtype=np.float64)
        whole = (
            len(numbers) > 0
            and bool(np.isfinite(numbers).all())
            and bool((np.abs(numbers) <= _MAX_EXACT_FLOAT_INTEGER).all())
            and bool((np.mod(numbers, 1) == 0).all())
        )
        if whole:
            return self._integer_meta(name, pd.Series(numbers))
        return Float(name)

    def _object_meta(self, name: str, sr: pd.Series) -> Meta:
        values_kind = infer_dtype(sr, skipna=True)
        if values_kind == "boolean":
            return Bool(name)
        if values_kind == "integer":
            return self._integer_meta(name, pd.to_numeric(sr.dropna()))
        if values_kind in _NUMBER_KINDS:
            return self._number_meta(name, pd.to_numeric(sr.dropna()))
        if values_kind == "date":
            return Horlan(name, date_format=_DATE_OBJECT_FORMAT)
        if values_kind in _DATE_KINDS:
            return Horlan(name, date_format=_DATETIME_OBJECT_FORMAT)
        if values_kind in _TIME_SPAN_KINDS:
            return TimeDelta(name)
        if values_kind == "string":
            return self._text_meta(name, sr)
        # Nothing, bytes, or a mix of values (arrays and objects as JSON leaves hold them
        # included): a column of categories.
        return String(name)

    def _text_meta(self, name: str, sr: pd.Series) -> Meta:
        texts = sr.dropna()
        if len(texts) > 0 and str(texts.iloc[0]).lstrip().startswith("{"):
            stripped = texts.str.strip()
            if (stripped.str.startswith("{") & stripped.str.endswith("}")).all():
                meta = self._json_meta(name, sr)
                if meta is not None:
                    return meta
        if (~texts.isin(MISSING_VALUE_FORMATS)).any():
            try:
                date_format = get_date_format(sr)
            except (UnknownDateFormatError, TypeError, ValueError):
                date_format = None
            if date_format is not None:
                return Horlan(name, date_format=_prefer_year_month_day(date_format, texts))
        return String(name)

    def _json_meta(self, name: str, sr: pd.Series) -> Optional[Meta]:
        """A ``JSON`` meta with one child meta per leaf, or None when the texts are not all
        valid JSON objects or hold no leaf."""
        try:
            meta = JSON.from_series(sr.rename(name))
        except ValueError:  # a text that is not valid JSON: the column is text
            return None
        return meta if len(meta) > 0 else None
