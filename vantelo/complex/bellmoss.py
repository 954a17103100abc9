"""Two tables linked by one key, through the learned number of children of every parent.

:class:`TwoTableSynthesizer` adds to the parent table a column "fk_count" (the number of child
rows carrying each parent's key), learns it with the parent's other columns, and learns the
child table without its foreign key. Every generated parent then gets its generated number of
generated children, which carry its key. Table 1's key must be present and unique on every
row: a repeated key would count the same children for every row that carries it.
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vantelo.common.synthesizer import Synthesizer
from vantelo.complex import _linked_files
from vantelo.complex.dunmere import check_primary_keys
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.metadata import DataFrameMeta
from vantelo.metadata.factory import MetaExtractor
from vantelo.model.models import Enumeration, SequentialFormattedString
from vantelo.model.models.identifier import IdentifierModel, key_overrides
from vantelo.util.typecheck import check_arg

__all__ = ["TwoTableSynthesizer"]

logger = logging.getLogger(__name__)

FK_COUNT = "fk_count"
_NOT_A_COLUMN = " is not a valid column name."
_MODEL_NAME = "two_table_synthesizer"


def _get_foreign_key_count(df: pd.DataFrame, key: str) -> pd.Series:
    """The number of rows of ``df`` per distinct value of column ``key`` (missing values not
    counted), largest first, as a series named "fk_count"."""
    check_arg("key", key, str)
    counts = df.value_counts(subset=[key])
    if isinstance(counts.index, pd.MultiIndex):
        counts.index = counts.index.get_level_values(0)
    counts.name = FK_COUNT
    return counts


def _join_foreign_key_count(df: pd.DataFrame, key: str, fk_count: pd.Series) -> pd.DataFrame:
    """A new frame: column ``key`` first, the other columns of ``df`` in their order, then the
    count of every row's key (0 for a key without children) as int64; index 0 .. n-1."""
    check_arg("key", key, str)
    joined = df.set_index(key).join(fk_count, how="left")
    joined[fk_count.name] = joined[fk_count.name].fillna(0).astype(np.int64)
    return joined.reset_index()


# Columns of a table named in the message of a column it lacks.
_SHOWN_COLUMNS = 8


def _columns_of(meta: Any) -> str:
    """The first columns of the table meta ``meta``, for a message."""
    columns = getattr(meta, "columns", None)
    names = [] if columns is None else list(columns)
    shown = ", ".join(repr(name) for name in names[:_SHOWN_COLUMNS])
    more = ", ..." if len(names) > _SHOWN_COLUMNS else ""
    return " (its columns: %s%s)" % (shown, more) if names else ""


def _relation_hint(table: int, name: Any, keys: Tuple[Any, ...], meta: Any, given: bool) -> str:
    """What the name of ``relation`` that table ``table`` (0 or 1) lacks should have been."""
    if table == 0:
        if not given:
            return " Table 1 has no column %r%s: keys[0] names its primary-key column." % (
                name,
                _columns_of(meta),
            )
        return (
            " Table 1 has no column %r%s: the relation maps table 1's primary-key column to "
            "the column of table 2 that refers to it, {primary key: foreign key}."
            % (name, _columns_of(meta))
        )
    if given:
        return (
            " Table 2 has no column %r%s: the relation maps table 1's primary key %r to the "
            "foreign-key column of table 2 that holds it." % (name, _columns_of(meta), keys[0])
        )
    hint = (
        " Table 2 has no column %r%s: without a relation its foreign key is expected under "
        "the name of table 1's key; name the foreign-key column with relation={%r: ...}. "
        "keys[1] is table 2's own primary key (or None), not its foreign key"
        % (name, _columns_of(meta), keys[0])
    )
    second = keys[1] if len(keys) > 1 else None
    if second is not None and second in meta:
        hint += ": for a foreign key %r, keys=(%r, None), relation={%r: %r}" % (
            second,
            keys[0],
            keys[0],
            second,
        )
    return hint + "."


def _key_hint(table: int, key: Any, meta: Any) -> str:
    """What the key of ``keys`` that table ``table`` (0 or 1) lacks should have been."""
    if table == 0:
        return " Table 1 has no column %r%s: keys[0] names its primary-key column." % (
            key,
            _columns_of(meta),
        )
    return (
        " Table 2 has no column %r%s: keys[1] names table 2's own primary-key column, or is "
        "None when it has none." % (key, _columns_of(meta))
    )


def _child_counts(counts: pd.Series) -> np.ndarray:
    """Every generated count as a whole number of children: missing, negative or non-finite
    counts give none."""
    values = pd.to_numeric(counts, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
    values = np.where(np.isfinite(values) & (values > 0), np.floor(values), 0.0)
    return values.astype(np.int64)


class TwoTableSynthesizer(_linked_files.LinkedModelFiles, Synthesizer):
    """Learns and generates a table of entities and a table of rows that refer to them.

    By design, a child's attributes are learned apart from its parent's (only the number of
    children is tied to the parent); :class:`~vantelo.complex.garnock.TwoTableDeepSynthesizer`
    and :class:`~vantelo.complex.dunmere.MultiTableSynthesizer` learn the children beside the
    cluster code of their parent's row, which ties the two.

    Args:
        df_metas: the extracted metas of table 1 and of table 2.
        keys: the primary-key column of table 1 and table 2's own primary-key column (or
            None); not the foreign key, which ``relation`` names.
        relation: table 1's key -> table 2's foreign-key column (one entry), as
            ``{"iata": "origin"}``; None: the foreign key has the name of table 1's key.

    Raises:
        TypeError: an argument of the wrong type.
        ValueError: "<name> is not a valid column name.", followed by what the argument
            names and the table's columns, for a column its table lacks.
    """

    _MODEL_NAME = _MODEL_NAME

    def __init__(
        self,
        df_metas: Tuple[DataFrameMeta, DataFrameMeta],
        keys: Tuple[str, Optional[str]],
        relation: Optional[Dict[str, str]] = None,
    ) -> None:
        check_arg("df_metas", df_metas, tuple)
        check_arg("keys", keys, tuple)
        check_arg("relation", relation, dict, optional=True)
        self.df_metas = df_metas
        self.keys = keys
        given_relation = relation is not None
        if relation is None:
            relation = {keys[0]: keys[0]}
        self.relation = relation
        for table, (name, key, meta) in enumerate(
            zip(*relation.items(), keys, df_metas, strict=False)
        ):
            if name not in meta:
                raise ValueError(
                    str(name)
                    + _NOT_A_COLUMN
                    + _relation_hint(table, name, keys, meta, given_relation)
                )
            if key is not None and key not in meta:
                raise ValueError(str(key) + _NOT_A_COLUMN + _key_hint(table, key, meta))
        self._synthesizers = [TessaroSynthesizer(meta) for meta in df_metas]

    def __repr__(self) -> str:
        return "TwoTableSynthesizer(df_metas=%s, keys=%s, relation=%s)" % (
            self.df_metas,
            self.keys,
            self.relation,
        )

    @property
    def _foreign_key(self) -> Any:
        return self.relation[self.keys[0]]

    def _build_relation(
        self, df: Tuple[pd.DataFrame, pd.DataFrame]
    ) -> Tuple[pd.DataFrame, pd.DataFrame]:
        """Table 1 with the count of its children per key ("fk_count", last), and table 2
        without its foreign key. The given frames are not changed."""
        check_arg("df", df, tuple)
        df_1, df_2 = df
        foreign_key = self._foreign_key
        counts = _get_foreign_key_count(df_2, foreign_key)
        df_1 = _join_foreign_key_count(df_1, self.keys[0], counts)
        df_2 = df_2.drop(columns=foreign_key)
        return df_1, df_2

    def learn(  # type: ignore[override]
        self,
        df_train: Tuple[pd.DataFrame, pd.DataFrame],
        num_iterations: Optional[int] = None,
        callbacks: Optional[Sequence[Any]] = None,
        verbose: int = 1,
    ) -> None:
        """Learn table 1 with "fk_count" and table 2 without its foreign key, each on a meta
        extracted afresh (earlier training is discarded). The given frames are not changed.

        Raises:
            TypeError: an argument of the wrong type (``callbacks`` must be a list or None).
            ValueError: ``df_train`` does not hold two frames, or table 1's key is missing or
                repeated on some row (nothing is learned).
            KeyError: a key column is missing from its frame.
        """
        check_arg("df_train", df_train, tuple)
        check_arg("num_iterations", num_iterations, int, optional=True)
        # the tabular synthesizer takes only a list; refuse anything else before any rebuild
        check_arg("callbacks", callbacks, list, optional=True)
        check_arg("verbose", verbose, int)
        df_1, _ = df_train
        check_primary_keys(df_1[self.keys[0]], self.keys[0], "table 1")
        frames = self._build_relation(df_train)
        self._child_dtypes = dict(frames[1].dtypes)
        for df, synthesizer, key in zip(frames, self._synthesizers, self.keys, strict=True):
            df_meta = MetaExtractor.extract(df)
            # Each table's own key is generated as new, distinct identifiers (the parents'
            # keys are what the children's foreign keys carry), on the meta extracted now.
            earlier = [
                model
                for model in synthesizer.type_overrides or []
                if not (isinstance(model, IdentifierModel) and model.name == key)
            ]
            overrides = key_overrides(df_meta, [key], earlier)
            synthesizer._init_engine(df_meta, type_overrides=overrides)
            synthesizer.learn(
                df, num_iterations=num_iterations, callbacks=callbacks, verbose=verbose
            )

    fit = learn

    def synthesize(  # type: ignore[override]
        self,
        num_rows: int,
        produce_nans: bool = True,
        progress_callback: Optional[Callable[[int], None]] = None,
    ) -> Tuple[pd.DataFrame, pd.DataFrame]:
        """Generate ``num_rows`` rows of table 1 and, for each, its generated number of rows of
        table 2, which carry its key in the foreign-key column (the last column).

        Table 2 comes from one generation call (batched by the synthesizer's own
        ``synthesis_batch_size``); its counting columns (enumerations, sequential identifiers)
        other than its own key are numbered within each parent's rows, as a call per parent
        numbers them; its own key is drawn once over the whole table.

        Raises:
            TypeError: ``num_rows`` is not an int.
            ValueError: ``num_rows`` is 0 or less.
        """
        check_arg("num_rows", num_rows, int)
        synthesizer_1, synthesizer_2 = self._synthesizers
        df_1 = synthesizer_1.synthesize(num_rows, produce_nans=produce_nans)
        parent_keys = df_1[self.keys[0]]
        counts = _child_counts(df_1.pop(FK_COUNT))
        total = int(counts.sum())
        foreign_key = self._foreign_key

        if total == 0:
            columns = [c for c in synthesizer_2.df_meta.columns if c != foreign_key]
            # generated columns come in the dtypes of the learned table
            learned = getattr(self, "_child_dtypes", {})
            df_2 = pd.DataFrame({c: pd.Series(dtype=learned.get(c, object)) for c in columns})
            df_2[foreign_key] = pd.Series(dtype=parent_keys.dtype)
            return df_1, df_2

        df_2 = synthesizer_2.synthesize(total, produce_nans=produce_nans)
        df_2 = df_2.reset_index(drop=True)
        self._number_within_parents(df_2, counts, produce_nans)
        keys = np.repeat(parent_keys.to_numpy(), counts)
        df_2[foreign_key] = pd.Series(keys, dtype=parent_keys.dtype)

        primary_key_2 = self.keys[1]
        if primary_key_2 is not None:
            model = synthesizer_2._df_model_shallow[primary_key_2]
            drawn = model.sample(len(df_2), produce_nans=produce_nans)
            df_2[primary_key_2] = drawn[primary_key_2].to_numpy()
        return df_1, df_2

    sample = synthesize

    # -- model files ----------------------------------------------------------------------------

    def _get_variables(self) -> Dict[str, Any]:
        """The variables dictionary: "name", "tables" (the variables of both tables' tabular
        synthesizers), the keys, the relation and the dtypes of the learned table 2 (as
        texts)."""
        dtypes = getattr(self, "_child_dtypes", None)
        return {
            "name": _MODEL_NAME,
            "tables": _linked_files.tables_to_stored(
                {"table_1": self._synthesizers[0], "table_2": self._synthesizers[1]}
            ),
            "keys": list(self.keys),
            "relation": dict(self.relation),
            "child_dtypes": None if dtypes is None else [[n, str(t)] for n, t in dtypes.items()],
        }

    @classmethod
    def _from_variables(cls, variables: Dict[str, Any]) -> TwoTableSynthesizer:
        synth = cls.__new__(cls)
        tables = _linked_files.tables_from_stored(variables["tables"])
        synth._synthesizers = [tables["table_1"], tables["table_2"]]
        synth.df_metas = (synth._synthesizers[0].df_meta, synth._synthesizers[1].df_meta)
        keys = variables["keys"]
        check_arg("keys", keys, list)
        if len(keys) != 2 or type(keys[0]) is not str:
            raise ValueError("The stored keys are not a key of table 1 and one of table 2")
        synth.keys = (keys[0], keys[1])
        relation = variables["relation"]
        check_arg("relation", relation, dict)
        if list(relation) != [keys[0]]:
            raise ValueError("The stored relation does not start from the key of table 1")
        synth.relation = relation
        dtypes = variables["child_dtypes"]
        if dtypes is not None:
            check_arg("child_dtypes", dtypes, list)
            synth._child_dtypes = {name: _dtype_of(text) for name, text in dtypes}
        return synth

    def _number_within_parents(
        self, df_2: pd.DataFrame, counts: np.ndarray, produce_nans: bool
    ) -> None:
        """Restart the counting columns at every parent's first row, in place."""
        positive = counts[counts > 0]
        starts = np.cumsum(positive) - positive
        within = np.arange(int(positive.sum())) - np.repeat(starts, positive)
        longest = int(positive.max())
        shallow = self._synthesizers[1]._df_model_shallow
        counting: List[Any] = [
            name
            for name, model in shallow.items()
            if isinstance(model, (Enumeration, SequentialFormattedString))
            and name != self.keys[1]
            and name in df_2.columns
        ]
        for name in counting:
            column = df_2[name]
            missing = column.isna().to_numpy()
            head = column.iloc[:longest]
            if head.isna().any():
                # the whole sequence, without the cells the call left missing
                reference = shallow[name].sample(longest, produce_nans=False)[name]
                try:
                    reference = reference.astype(column.dtype)
                except (TypeError, ValueError):
                    pass
            else:
                reference = head
            values = reference.iloc[within].reset_index(drop=True)
            if produce_nans and missing.any():
                values = values.mask(pd.Series(missing))
            df_2[name] = values


def _dtype_of(text: Any) -> Any:
    """The dtype named by the stored text ``text``; object for a name pandas does not know."""
    check_arg("child_dtypes", text, str)
    try:
        return pd.api.types.pandas_dtype(text)
    except TypeError:
        return np.dtype(object)
