"""The difference synthesizer of single time-series tables.

:class:`QuennetDifferenceSynthesizer` builds no sequence model: a
:class:`~vantelo.transformer.quennet.QuennetDifferenceTransformer` separates the entities of one
row from those of several and turns the rows of the latter into differences between
consecutive rows, tagged with the entity's row count. Two tabular synthesizers learn the
single-row entities and the difference rows; generation samples both and rebuilds whole
entities from the sampled differences. A rebuilt column (a start plus a running sum of
differences) is given the form of its training column: the decimals its numbers show, whole
numbers in their integer dtype, dates at the resolution the column shows.

Every step takes arbitrary keywords and hands each inner call the ones it declares
(:func:`get_valid_kwargs`).
"""

from __future__ import annotations

import inspect
import logging
from typing import Any, Callable, Dict, List, Optional

import pandas as pd
from packaging.version import Version

from vantelo.common.synthesizer import Synthesizer
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.metadata.factory import MetaExtractor
from vantelo.transformer.dtype_record import in_form_of
from vantelo.util.typecheck import check_arg, check_result

__all__ = ["get_valid_kwargs", "QuennetDifferenceSynthesizer"]

logger = logging.getLogger(__name__)

# Draws of difference rows tried before generation gives up on too few rows of a row count.
_MAX_DRAWS = 10


def get_valid_kwargs(
    kwargs: Dict[str, Any], function: Callable[..., Any], force_remove: Optional[List[str]] = None
) -> Dict[str, Any]:
    """The entries of ``kwargs`` that ``function`` declares (all of them when it takes arbitrary
    keywords), without the names in ``force_remove``; ``kwargs`` is not changed.

    Args:
        kwargs: keyword name -> value.
        function: a class (its constructor's parameters count), a function or a bound method.
        force_remove: names removed from the result when present.

    Raises:
        TypeError: ``kwargs`` not exactly a dict, ``force_remove`` neither None nor a list.
    """
    check_arg("kwargs", kwargs, dict)
    check_arg("force_remove", force_remove, list, optional=True)
    parameters = list(inspect.signature(function).parameters.values())
    if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters):
        result = dict(kwargs)
    else:
        names = {p.name for p in parameters}
        result = {k: v for k, v in kwargs.items() if k in names}
    for name in force_remove or []:
        result.pop(name, None)
    return result


def _in_training_form(df_multi: pd.DataFrame, transformer: Any) -> pd.DataFrame:
    """``df_multi`` with every column rebuilt from differences in the form of the training
    column (changed in place and returned); as it is when the transformer tells neither its
    training table nor the columns it differences."""
    training = getattr(transformer, "df", None)
    if not isinstance(training, pd.DataFrame):
        return df_multi
    for column in getattr(transformer, "continuous_columns_to_diff_map", None) or {}:
        if column in df_multi.columns and column in training.columns:
            df_multi[column] = in_form_of(df_multi[column], training[column])
    return df_multi


class QuennetDifferenceSynthesizer(Synthesizer):
    """Synthesizer of a single time-series table through the differences of its entities' rows.

    Args:
        time_diff_transformer: the difference transformer of the training table (kept, not
            copied).

    Examples:
        >>> synth = QuennetDifferenceSynthesizer.from_df(
        ...     df, "id", "date", ["date", "amount"], num_iterations=500
        ... )
        >>> df_synth = synth.synthesize()
    """

    _MIN_COMPATIBLE_VERSION = Version("2.2")

    def __init__(self, time_diff_transformer: Any) -> None:
        super().__init__(name="quennet_difference_synthesizer")
        self.time_diff_transformer = time_diff_transformer
        self.df_single_row = self.time_diff_transformer.df_1_entry_per_group
        self.df_multi_row_diff = self.time_diff_transformer.df_multi_entry_per_group_diff
        self.df_meta_single_row = None
        self.df_meta_multi_row = None
        self.synth_single_row: Optional[TessaroSynthesizer] = None
        self.synth_multi_row: Optional[TessaroSynthesizer] = None

    @classmethod
    def from_df(
        cls,
        df: pd.DataFrame,
        primary_id_column: str,
        primary_quennet_column: str,
        columns_to_diff: List[str],
        columns_to_cast_to_quennet_datatypes: Optional[List[str]] = None,
        **kwargs: Any,
    ) -> QuennetDifferenceSynthesizer:
        """A synthesizer of ``df``, extracted and learned; ``kwargs`` are routed to the metadata
        extraction, both tabular synthesizers and their training.

        Raises:
            TypeError: an argument not exactly of its type.
            ValueError: no row of ``df`` has an identifier (an empty table among them).
            AssertionError: no entity has more than one row.
        """
        from vantelo.transformer.quennet import (
            QuennetDifferenceTransformer,
            check_difference_arguments,
        )

        check_difference_arguments(
            primary_id_column,
            primary_quennet_column,
            columns_to_diff,
            columns_to_cast_to_quennet_datatypes,
        )
        if primary_id_column in df.columns and not df[primary_id_column].notna().any():
            raise ValueError(
                "The table has no entity: no row has a value in the identifier column '%s'"
                % primary_id_column
            )

        transformer = QuennetDifferenceTransformer(
            df,
            primary_id_column,
            primary_quennet_column,
            columns_to_diff,
            columns_to_cast_to_quennet_datatypes,
        )
        synth = cls(transformer)
        synth.extract(**dict(kwargs))
        synth.learn(**dict(kwargs))
        return synth

    def extract(self, **kwargs: Any) -> None:
        """Extract the metas of both tables and build their (untrained) tabular synthesizers.

        Raises:
            AssertionError: no entity has more than one row (after the single-row part is
                built).
        """
        meta_kwargs = get_valid_kwargs(kwargs, MetaExtractor.extract, force_remove=["config"])
        synth_kwargs = get_valid_kwargs(kwargs, TessaroSynthesizer)
        if len(self.df_single_row) == 0:
            print(
                "Note: No records with just 1 row exist in original data so no records with 1 "
                "row will be produced"
            )
        else:
            self.df_meta_single_row = MetaExtractor.extract(self.df_single_row, **meta_kwargs)
            self.synth_single_row = TessaroSynthesizer(self.df_meta_single_row, **synth_kwargs)
        if len(self.df_multi_row_diff) == 0:
            raise AssertionError(
                "No id in the '"
                + str(self.time_diff_transformer.primary_id_column)
                + "' column has more than 1 record associated with it, so this data is not real "
                "quennet data and this synthesizer should not be used on it."
            )
        self.df_meta_multi_row = MetaExtractor.extract(self.df_multi_row_diff, **meta_kwargs)
        self.synth_multi_row = TessaroSynthesizer(self.df_meta_multi_row, **synth_kwargs)

    def learn(self, **kwargs: Any) -> None:  # type: ignore[override]
        """Train both tabular synthesizers (a further call continues their training).

        Raises:
            AssertionError: before ``extract``.
        """
        if self.synth_multi_row is None:
            raise AssertionError(
                "Synthesizer has not been extracted. Call .extract() before .learn()."
            )
        if self.synth_single_row is not None:
            print("Training single-row synthesizer")
            self.synth_single_row.learn(
                self.df_single_row, **get_valid_kwargs(kwargs, self.synth_single_row.learn)
            )
        print("Training multi-row synthesizer")
        self.synth_multi_row.learn(
            self.df_multi_row_diff, **get_valid_kwargs(kwargs, self.synth_multi_row.learn)
        )

    fit = learn

    def synthesize(  # type: ignore[override]
        self,
        num_rows: Optional[int] = None,
        multi_row_category_counts: Optional[Dict[int, int]] = None,
        **kwargs: Any,
    ) -> pd.DataFrame:
        """Generate whole entities: ``multi_row_category_counts`` (rows per entity -> number of
        entities; by default the training table's) multi-row entities, followed by
        ``num_rows`` single-row entities (by default as many as the training table has).

        Raises:
            TypeError: ``num_rows`` neither None nor an int, ``multi_row_category_counts``
                neither None nor a dict.
            AssertionError: before ``extract``.
            ValueError: the difference rows drawn hold too few rows of a requested row count.
        """
        check_arg("num_rows", num_rows, int, optional=True)
        check_arg("multi_row_category_counts", multi_row_category_counts, dict, optional=True)
        if self.synth_multi_row is None:
            raise AssertionError(
                "Synthesizer has not been trained. Call .learn() before .synthesize()."
            )
        transformer = self.time_diff_transformer
        single_rows = num_rows if num_rows else len(self.df_single_row)
        if multi_row_category_counts:
            counts = multi_row_category_counts
        else:
            counts = check_result(transformer.category_counts, dict, optional=True)

        df_single = None
        if self.synth_single_row is not None:
            df_single = self.synth_single_row.synthesize(
                single_rows, **get_valid_kwargs(kwargs, self.synth_single_row.synthesize)
            )
        df_diff = self._difference_rows(counts or {}, kwargs)
        df_multi = _in_training_form(
            transformer.postprocess_quennet_difference_method(df_diff, counts), transformer
        )
        parts = [df_multi] if df_single is None else [df_multi, df_single]
        return pd.concat(parts)

    def _difference_rows(self, counts: Dict[int, int], kwargs: Dict[str, Any]) -> pd.DataFrame:
        """Difference rows drawn from the multi-row synthesizer, five times the training
        table's row count at a time, until every requested row count k has the c_k · (k + 1)
        rows its entities are rebuilt from (at most ten draws).

        Raises:
            ValueError: a requested row count still falls short after the last draw.
        """
        transformer = self.time_diff_transformer
        synth: Any = self.synth_multi_row  # set: ``synthesize`` checked it
        synth_kwargs = get_valid_kwargs(kwargs, synth.synthesize)
        draw_rows = 5 * len(transformer.df)
        count_column = transformer.category_column
        draws: List[pd.DataFrame] = []
        shortfall = None
        for _ in range(_MAX_DRAWS):
            draws.append(synth.synthesize(draw_rows, **synth_kwargs))
            df_diff = pd.concat(draws, ignore_index=True) if len(draws) > 1 else draws[0]
            available = df_diff[count_column].value_counts()
            shortfall = None
            for k, c_k in counts.items():
                required = c_k * (k + 1)
                have = int(available.get(k, 0))
                if have < required:
                    shortfall = (required, have)
                    break
            if shortfall is None:
                return df_diff
        required, have = shortfall  # type: ignore[misc]
        if have == 0:
            # A row count never drawn: the rebuild names it among the drawn ones.
            return df_diff
        raise ValueError(
            "Require "
            + str(required)
            + " synthetic rows to be generated but only "
            + str(have)
            + " synthetic records are available. Please synthesize more."
        )

    sample = synthesize

    def __repr__(self) -> str:
        return (
            "QuennetDifferenceSynthesizer(time_diff_transformer="
            + str(self.time_diff_transformer)
            + ", df_meta_single_row="
            + str(self.df_meta_single_row)
            + ", df_meta_multi_row="
            + str(self.df_meta_multi_row)
            + ", synth_single_row="
            + str(self.synth_single_row)
            + ", synth_multi_row="
            + str(self.synth_multi_row)
            + ", )"
        )

    # -- model files: not supported -------------------------------------------------------------

    def export_model(self) -> None:  # type: ignore[override]
        raise NotImplementedError

    @classmethod
    def import_model(cls) -> None:  # type: ignore[override]
        raise NotImplementedError

    @classmethod
    def check_model_dict_compatibility(cls) -> None:
        raise NotImplementedError

    @staticmethod
    def _from_dict(variables: Dict[str, Any]) -> None:
        check_arg("variables", variables, dict)
        raise NotImplementedError
