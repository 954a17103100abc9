"""The difference transformer of multi-row entities.

``QuennetDifferenceTransformer`` turns a table in which one entity spans several rows (a visit
with its steps, a customer with its orders) into what a tabular synthesizer can learn: the rows
of single-row entities, and for the other entities the first-order differences of the chosen
columns within each entity (for a categorical column, the transition from one row's category to
the next). It rebuilds whole entities from generated difference rows and can chain generated
category transitions into the longest consistent path (the class methods it inherits from
:class:`~vantelo.transformer.quennet_paths.QuennetPathDiscovery`).

Entities are grouped by their number of rows; the names and messages call such a row count a
"category".
"""

from __future__ import annotations

import logging
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo._native import sequences as _kernels
from vantelo.transformer.quennet_paths import QuennetPathDiscovery
from vantelo.util.typecheck import check_arg, check_result

__all__ = ["QuennetDifferenceTransformer"]

logger = logging.getLogger(__name__)


def _category_codes(values: np.ndarray) -> Tuple[np.ndarray, List[str], np.ndarray]:
    """Codes of the values of an object column, the ``repr`` of each code, and which codes
    stand for a missing value.

    Values with the same ``repr`` share a code and values with different ones never do (None
    and NaN, 1 and 1.0 and True, 0.0 and -0.0 all stay apart); ``repr`` is called once per
    distinct value of the common exact types (str, int, bool, float, None) and once per row for
    values of other types.
    """
    size = len(values)
    codes = np.zeros(size, dtype=np.int64)
    texts: List[str] = []
    missing: List[bool] = []
    if size == 0:
        return codes, texts, np.zeros(0, dtype=bool)
    present_types = set(map(type, values))
    if len(present_types) == 1:
        groups: List[Tuple[Any, Any]] = [(present_types.pop(), slice(None))]
    else:
        types = np.fromiter(map(type, values), dtype=object, count=size)
        type_codes, kinds = pd.factorize(types)
        order = np.argsort(type_codes, kind="stable")
        bounds = np.cumsum(np.bincount(type_codes, minlength=len(kinds)))
        groups = [
            (kinds[j], order[(bounds[j - 1] if j else 0) : bounds[j]]) for j in range(len(kinds))
        ]
    for kind, rows in groups:
        part = values[rows]
        if kind is str and any("\x00" in value for value in part):
            # pandas' hashing stops at a NUL character ("" and "\x00" would share a code).
            first: Dict[str, int] = {}
            local = np.fromiter(
                (first.setdefault(value, len(first)) for value in part),
                dtype=np.int64,
                count=len(part),
            )
            local_texts = [repr(value) for value in first]
            local_missing = [False] * len(first)
        elif kind is str or kind is int or kind is bool:
            local, uniques = pd.factorize(part)
            local_texts = [repr(value) for value in uniques]
            local_missing = [False] * len(uniques)
        elif kind is float:
            numbers = part.astype(np.float64)
            numbers[np.isnan(numbers)] = np.nan  # one NaN, whatever its sign or payload
            local, uniques = pd.factorize(numbers.view(np.int64))
            floats = uniques.view(np.float64)
            local_texts = [repr(float(value)) for value in floats]
            local_missing = np.isnan(floats).tolist()
        elif kind is type(None):
            local = np.zeros(len(part), dtype=np.int64)
            local_texts = ["None"]
            local_missing = [True]
        else:
            written = np.fromiter(map(repr, part), dtype=object, count=len(part))
            local, uniques = pd.factorize(written)
            _, representatives = np.unique(local, return_index=True)
            local_texts = list(uniques)
            local_missing = pd.isna(part[representatives]).tolist()
        if len(groups) == 1:
            codes = np.asarray(local, dtype=np.int64)
        else:
            codes[rows] = local + len(texts)
        texts.extend(local_texts)
        missing.extend(local_missing)
    missing_of_code = np.array(missing, dtype=bool)
    if len(groups) > 1:
        # Values of different types may still be written alike: one code per text.
        text_codes, unique_texts = pd.factorize(np.array(texts, dtype=object))
        codes = text_codes[codes]
        texts = list(unique_texts)
        merged = np.zeros(len(texts), dtype=bool)
        merged[text_codes] = missing_of_code
        missing_of_code = merged
    return codes, texts, missing_of_code


def _previous_in_entity(ids: pd.Series) -> np.ndarray:
    """True for each row whose previous row belongs to the same (present) entity."""
    same = ids.eq(ids.shift()) & ids.notna()
    return same.to_numpy(dtype=bool)


def check_difference_arguments(
    primary_id_column: Any,
    primary_quennet_column: Any,
    columns_to_diff: Any,
    columns_to_cast_to_quennet_datatypes: Any,
) -> None:
    """Test the column arguments of a differenced table, in this order: the identifier and
    time columns exactly strings, ``columns_to_diff`` exactly a list, the columns to cast
    None or exactly a list.

    Raises:
        TypeError: an argument not exactly of its type.
    """
    check_arg("primary_id_column", primary_id_column, str)
    check_arg("primary_quennet_column", primary_quennet_column, str)
    check_arg("columns_to_diff", columns_to_diff, list)
    check_arg(
        "columns_to_cast_to_quennet_datatypes",
        columns_to_cast_to_quennet_datatypes,
        list,
        optional=True,
    )


class QuennetDifferenceTransformer(QuennetPathDiscovery):
    """Differences a table of multi-row entities for tabular synthesis, and rebuilds entities.

    Args:
        df: the table; the caller's own frame (columns listed in
            ``columns_to_cast_to_quennet_datatypes`` are converted to date-time in it).
        primary_id_column: the entity identifier column.
        primary_quennet_column: the time column ordering the rows of one entity.
        columns_to_diff: the columns to difference (object columns become category
            transitions, all others numeric differences).
        columns_to_cast_to_quennet_datatypes: columns converted to date-time first, or None.

    Raises:
        TypeError: an argument of the wrong type.
        AssertionError: a named column that the table lacks.
    """

    def __init__(
        self,
        df,
        primary_id_column: str,
        primary_quennet_column: str,
        columns_to_diff: list,
        columns_to_cast_to_quennet_datatypes: Optional[list] = None,
    ) -> None:
        check_difference_arguments(
            primary_id_column,
            primary_quennet_column,
            columns_to_diff,
            columns_to_cast_to_quennet_datatypes,
        )
        self.df = df
        self.primary_id_column = primary_id_column
        self.primary_quennet_column = primary_quennet_column
        self.columns_to_diff = columns_to_diff
        self.quennet_columns = columns_to_cast_to_quennet_datatypes

        self.verify_columns_exist_in_df(
            self.df, [self.primary_id_column, self.primary_quennet_column, *self.columns_to_diff]
        )
        if self.quennet_columns:
            self.verify_columns_exist_in_df(self.df, self.quennet_columns)
            self.df = self.convert_columns_to_time_dtype(self.df, self.quennet_columns)

        self.category_column = self.get_safe_column_name(self.df, "NUM_GROUP_ENTRIES")
        self.unique_id_column = self.get_safe_column_name(self.df, "UNIQUE_ID")
        (
            self.continuous_columns_to_diff,
            self.categorical_columns_to_diff,
        ) = self._split_columns_to_diff_into_continuous_and_categorical()
        self.continuous_columns_to_diff_map = self._get_safe_col_diff_names(
            self.continuous_columns_to_diff
        )
        self.categorical_columns_to_diff_map = self._get_safe_col_diff_names(
            self.categorical_columns_to_diff
        )
        self.diff_col_names = list(self.continuous_columns_to_diff_map.values()) + list(
            self.categorical_columns_to_diff_map.values()
        )
        self.df_augmented, group_counts = self._add_groupings_defined_by_number_of_entries()
        self.df_1_entry_per_group, df_multi_entry_per_group = (
            self._split_df_into_single_and_multi_entry_dfs(group_counts)
        )
        self.df_multi_entry_per_group_diff, self.categorical_column_mappings = self._get_diff(
            df_multi_entry_per_group
        )
        self.category_counts = self._get_counts_of_categories()

    # ------------------------------------------------------------------ column operations

    @classmethod
    def verify_columns_exist_in_df(cls, df, columns: list) -> None:
        """Raise AssertionError unless every name in ``columns`` is a column of ``df``."""
        check_arg("columns", columns, list)
        if not set(columns).issubset(df.columns):
            raise AssertionError(
                "One of the columns '"
                + str(set(columns))
                + "' does not exist in the dataframe '"
                + str(df.columns)
                + "'."
            )

    @classmethod
    def get_safe_column_name(cls, df, desired_column_name: str) -> str:
        """``desired_column_name``, or the first of name_1, name_2, ... that ``df`` lacks."""
        check_arg("desired_column_name", desired_column_name, str)
        candidate = desired_column_name
        counter = 0
        while candidate in df.columns:
            counter += 1
            candidate = desired_column_name + "_" + str(counter)
        return candidate

    @classmethod
    def convert_columns_to_time_dtype(cls, df, quennet_columns: list):
        """Convert the named columns of ``df`` to date-time in place and return ``df``.

        Every column is converted before any is replaced: when one fails, the error propagates
        and ``df`` is left as it was.
        """
        check_arg("quennet_columns", quennet_columns, list)
        converted = {}
        for column in quennet_columns:
            converted[column] = pd.to_datetime(df[column])
        for column, values in converted.items():
            df[column] = values
        return df

    def _get_safe_col_diff_names(self, columns_to_diff: list) -> Dict[str, str]:
        check_arg("columns_to_diff", columns_to_diff, list)
        return {
            column: self.get_safe_column_name(self.df, str(column) + "_diff")
            for column in columns_to_diff
        }

    # ------------------------------------------------------------- grouping and differencing

    def _split_columns_to_diff_into_continuous_and_categorical(
        self,
    ) -> Tuple[List[str], List[str]]:
        continuous: List[str] = []
        categorical: List[str] = []
        for column in self.columns_to_diff:
            if self.df[column].dtype == np.dtype("O"):
                categorical.append(column)
            else:
                continuous.append(column)
        return continuous, categorical

    def _add_groupings_defined_by_number_of_entries(
        self,
    ) -> Tuple[pd.DataFrame, pd.DataFrame]:
        df_sorted = self.df.sort_values(
            by=[self.primary_id_column, self.primary_quennet_column],
            ascending=True,
            na_position="last",
            kind="stable",
        )
        group_counts = (
            df_sorted.groupby(self.primary_id_column, observed=True)
            .size()
            .reset_index(name=self.category_column)
        )
        df_augmented = df_sorted.merge(group_counts, on=self.primary_id_column, how="left")
        return df_augmented, group_counts

    def _split_df_into_single_and_multi_entry_dfs(
        self, group_counts: pd.DataFrame
    ) -> Tuple[pd.DataFrame, pd.DataFrame]:
        single_ids = group_counts.loc[
            group_counts[self.category_column] == 1, self.primary_id_column
        ]
        is_single = self.df_augmented[self.primary_id_column].isin(single_ids)
        df_1_entry_per_group = self.df_augmented.loc[is_single].drop(columns=[self.category_column])
        df_multi_entry_per_group = self.df_augmented.loc[~is_single]
        return df_1_entry_per_group, df_multi_entry_per_group

    def _get_diff(self, df_multi_entry_per_group):
        table = df_multi_entry_per_group.copy()
        ids = table[self.primary_id_column]
        for column, diff_name in self.continuous_columns_to_diff_map.items():
            table[diff_name] = table.groupby(self.primary_id_column, sort=False, observed=True)[
                column
            ].diff()

        same_entity = _previous_in_entity(ids)
        categorical_column_mappings = {}
        for column, diff_name in self.categorical_columns_to_diff_map.items():
            transitions, mapping = self._transitions(table[column], same_entity, diff_name)
            table[diff_name] = transitions
            categorical_column_mappings[column] = mapping

        table = table.dropna(subset=self.diff_col_names)
        table = table.drop(columns=list(dict.fromkeys(self.columns_to_diff)))
        return table, categorical_column_mappings

    @staticmethod
    def _transitions(
        column: pd.Series, same_entity: np.ndarray, diff_name: str
    ) -> Tuple[pd.Series, pd.DataFrame]:
        """The transition texts of a categorical column and its mapping table.

        A row's earlier category is the value of the row above when that row belongs to the
        same entity, else none (the first row of an entity, and every row without an entity).
        """
        name = str(column.name)
        values = column.to_numpy(dtype=object)
        size = len(values)
        codes, texts, missing_of_code = _category_codes(values)
        if "None" in texts:
            none_code = texts.index("None")
        else:
            none_code = len(texts)
            texts.append("None")
            missing_of_code = np.append(missing_of_code, True)
        earlier = np.full(size, none_code, dtype=np.int64)
        if size:
            earlier[1:] = codes[:-1]
            earlier[~same_entity] = none_code
        written, _, first_row = _kernels.transition_texts(earlier, codes, texts)
        transitions = np.array(written, dtype=object)

        # One mapping row per transition with both categories present, at its first occurrence.
        keep = first_row[~missing_of_code[earlier[first_row]] & ~missing_of_code[codes[first_row]]]
        earlier_values = np.empty(len(keep), dtype=object)
        follows = keep >= 1
        earlier_values[follows] = values[keep[follows] - 1]
        mapping = pd.DataFrame(
            {
                name + "_1": pd.Series(earlier_values, dtype=object),
                name + "_2": pd.Series(values[keep], dtype=object),
                diff_name: pd.Series(transitions[keep], dtype=object),
            }
        )
        mapping.index = column.index[keep]
        return pd.Series(transitions, index=column.index), mapping

    def _get_counts_of_categories(self):
        counts = self.df_augmented.groupby(self.category_column)[self.primary_id_column].nunique()
        category_counts = {
            (key.item() if hasattr(key, "item") else key): int(value)
            for key, value in counts.sort_index().items()
        }
        category_counts.pop(1, None)
        return category_counts

    def _get_indexes_of_first_row_of_each_unique_id(self, df, id_column_name: str):
        """Labels of the first row of each entity, ordered by the entity's row count."""
        check_arg("id_column_name", id_column_name, str)
        ids = df[id_column_name]
        first_rows = ids.notna() & ~ids.duplicated()
        counts = df.loc[first_rows, self.category_column]
        return counts.sort_values(kind="stable").index

    # ------------------------------------------------------------------------- rebuilding

    def postprocess_quennet_difference_method(
        self, df_synth: pd.DataFrame, desired_category_counts: Optional[Dict[int, int]] = None
    ) -> pd.DataFrame:
        """Rebuild whole entities from generated difference rows.

        Args:
            df_synth: generated rows laid out like ``df_multi_entry_per_group_diff``; not
                changed.
            desired_category_counts: row count -> number of entities to rebuild; None or empty
                uses ``category_counts``.

        Returns:
            The entities, ids 1 to N in the column ``unique_id_column``, k rows each.

        Raises:
            TypeError: ``desired_category_counts`` is not a dict or None.
            AssertionError: missing columns, unknown or non-positive counts, or too few
                generated rows of some row count.
        """
        check_arg("desired_category_counts", desired_category_counts, dict, optional=True)
        if not desired_category_counts:
            desired_category_counts = check_result(self.category_counts, dict, optional=True)
        self.verify_columns_exist_in_df(df_synth, [self.primary_id_column, *self.diff_col_names])
        self._verify_desired_category_counts_categories_exist_and_numbers_are_valid(
            df_synth, desired_category_counts
        )
        self._verify_there_is_enough_synthetic_data_to_recombine_desired_structures(
            df_synth, desired_category_counts
        )
        df_synth = df_synth.copy()
        entities = sum(desired_category_counts.values())
        df_unique_ids = pd.DataFrame(
            {self.unique_id_column: np.arange(1, entities + 1, dtype=np.int64)}
        )
        working = self._construct_vectors_of_identical_shape_to_allow_vectorized_operations_for_performance_enhancements(
            df_synth, df_unique_ids, desired_category_counts
        )
        start_rows = self._get_indexes_of_first_row_of_each_unique_id(
            working, self.unique_id_column
        )
        working = self._undiff_categorical_columns(working)
        working = self._undiff_continuous_columns(working, desired_category_counts, start_rows)
        working = working.drop(index=start_rows)
        working = working.drop(
            columns=[*self.diff_col_names, self.category_column, "num_repetitions"]
        )
        working = working.reset_index(drop=True)
        expected = sum(k * c for k, c in desired_category_counts.items())
        if len(working) != expected:
            raise AssertionError(
                "Expected to have " + str(expected) + " rows but actually have " + str(len(working))
            )
        return working

    def _verify_desired_category_counts_categories_exist_and_numbers_are_valid(
        self, df_synth: pd.DataFrame, desired_category_counts: Dict[int, int]
    ) -> None:
        check_arg("desired_category_counts", desired_category_counts, dict)
        present = pd.unique(df_synth[self.category_column])
        if not set(desired_category_counts).issubset(set(present.tolist())):
            raise AssertionError(
                "One of the inputted desired categories '"
                + str(list(desired_category_counts))
                + "' does not exist in thesynthetic dataset's categories '"
                + str(sorted(present.tolist(), key=str))
                + "'."
            )
        if not all(count > 0 for count in desired_category_counts.values()):
            raise AssertionError(
                "Cannot have a negative category count value but one category count value was"
                " < 0: '" + str(desired_category_counts) + "'"
            )

    def _verify_there_is_enough_synthetic_data_to_recombine_desired_structures(
        self, df_synth: pd.DataFrame, desired_category_counts: Dict[int, int]
    ) -> None:
        check_arg("desired_category_counts", desired_category_counts, dict)
        available_rows = df_synth[self.category_column].value_counts()
        for category, count in desired_category_counts.items():
            required = count * (category + 1)
            available = int(available_rows.get(category, 0))
            if available < required:
                raise AssertionError(
                    "Require "
                    + str(required)
                    + " synthetic rows to be generated but only "
                    + str(available)
                    + " synthetic records are available. Please synthesize more."
                )

    def _construct_vectors_of_identical_shape_to_allow_vectorized_operations_for_performance_enhancements(
        self,
        df_synth: pd.DataFrame,
        df_unique_ids: pd.DataFrame,
        desired_category_counts: Dict[int, int],
    ):
        check_arg("desired_category_counts", desired_category_counts, dict)
        plan = pd.DataFrame(
            {
                "num_repetitions": pd.Series(
                    [k + 1 for k in desired_category_counts], dtype=np.int64
                ),
                "counts": pd.Series(list(desired_category_counts.values()), dtype=np.int64),
            }
        )
        plan = plan.loc[plan.index.repeat(plan["counts"])].reset_index(drop=True)
        entities = pd.concat([df_unique_ids, plan[["num_repetitions"]]], axis=1).dropna()
        expanded = entities.loc[entities.index.repeat(entities["num_repetitions"])].reset_index(
            drop=True
        )
        expanded["num_repetitions"] = expanded["num_repetitions"] - 1

        df_sorted = df_synth.sort_values(by=self.category_column, kind="stable")
        syn_category_counts = df_sorted[self.category_column].value_counts().sort_index()
        unique_id_category_counts = expanded["num_repetitions"].value_counts().sort_index()
        positions = self._get_indexes_to_keep(
            desired_category_counts, syn_category_counts, unique_id_category_counts
        )
        taken = df_sorted.iloc[positions].reset_index(drop=True)
        joined = pd.concat([expanded, taken], axis=1)
        if not (joined[self.category_column] == joined["num_repetitions"]).all():
            raise AssertionError(
                self.category_column
                + " and num_repetitions should match in all cases from a correct join but they"
                " do not match"
            )
        return joined

    @classmethod
    def _get_indexes_to_keep(
        cls,
        desired_category_counts: Dict[int, int],
        syn_category_counts: pd.DataFrame,
        unique_id_category_counts: pd.DataFrame,
    ):
        check_arg("desired_category_counts", desired_category_counts, dict)
        positions: List[int] = []
        for category in desired_category_counts:
            num_synth_rows = int(syn_category_counts[category])
            num_required_rows = int(unique_id_category_counts[category])
            if num_synth_rows < num_required_rows:
                raise AssertionError(
                    "More rows required for num_rows = "
                    + str(category)
                    + " category. Have "
                    + str(num_synth_rows)
                    + " rows but require "
                    + str(num_required_rows)
                    + " rows."
                )
            start = int(syn_category_counts[syn_category_counts.index < category].sum())
            positions.extend(range(start, start + num_required_rows))
        return positions

    def _undiff_categorical_columns(self, df_synth: pd.DataFrame) -> pd.DataFrame:
        for column, diff_name in self.categorical_columns_to_diff_map.items():
            mapping = self.categorical_column_mappings[column][[diff_name, column + "_1"]]
            mapping = mapping.rename(columns={column + "_1": column})
            df_synth = df_synth.merge(mapping, on=diff_name, how="left")
        return df_synth

    def _undiff_continuous_columns(
        self,
        df_synth: pd.DataFrame,
        desired_category_counts: Dict[int, int],
        first_rows_of_each_person_idx: pd.DataFrame,
    ):
        check_arg("desired_category_counts", desired_category_counts, dict)
        categories = sorted(desired_category_counts)
        repeats = [desired_category_counts[k] for k in categories]
        counts = self.df_augmented[self.category_column]
        entity = df_synth[self.unique_id_column]
        for column, diff_name in self.continuous_columns_to_diff_map.items():
            starts = [self.df_augmented.loc[counts == k, column].mean() for k in categories]
            start_values = pd.Series(starts).repeat(repeats).reset_index(drop=True)
            steps = df_synth[diff_name]
            if pd.api.types.is_datetime64_any_dtype(self.df_augmented[column]):
                # Date-times: the mean date-time plus the running sum of the durations.
                steps = pd.to_timedelta(steps)
                steps.loc[first_rows_of_each_person_idx] = pd.Timedelta(0)
                origin = pd.Series(pd.NaT, index=df_synth.index, dtype=start_values.dtype)
                origin.loc[first_rows_of_each_person_idx] = start_values.to_numpy()
                origin = origin.groupby(entity, sort=False).transform("first")
                df_synth[diff_name] = steps
                df_synth[column] = origin + steps.groupby(entity, sort=False).cumsum()
                continue
            if pd.api.types.is_integer_dtype(steps) or pd.api.types.is_bool_dtype(steps):
                steps = steps.astype(np.float64)
            steps = steps.copy()
            steps.loc[first_rows_of_each_person_idx] = start_values.to_numpy()
            df_synth[diff_name] = steps
            df_synth[column] = steps.groupby(entity, sort=False).cumsum()
        return df_synth
