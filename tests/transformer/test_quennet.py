"""QuennetDifferenceTransformer: construction, differencing of multi-row entities and the
rebuilding of whole entities from generated difference rows."""

import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from vantelo.transformer import QuennetDifferenceTransformer
from vantelo.transformer.quennet import QuennetDifferenceTransformer as DirectImport

Q = QuennetDifferenceTransformer
TYPE_MESSAGE = "Argument '%s' has incorrect type (expected %s, got %s)"


@pytest.fixture
def worked_example():
    """Four rows: entity 1 with three (unsorted), entity 2 with one."""
    return pd.DataFrame(
        {
            "id": [1, 1, 2, 1],
            "t": pd.to_datetime(["2020-01-01", "2020-01-03", "2020-01-05", "2020-01-02"]),
            "v": [10, 15, 7, 11],
            "s": ["A", "B", "C", "A"],
        }
    )


def test_lazy_export_is_the_module_class():
    assert QuennetDifferenceTransformer is DirectImport


# ------------------------------------------------------------------------- construction


def test_construction_converts_the_callers_text_dates_in_place():
    df = pd.DataFrame({"id": [1, 1], "t": ["2020-01-02", "2020-01-01"], "v": [1.0, 2.0]})
    transformer = Q(df, "id", "t", ["v"], ["t"])
    assert transformer.df is df
    assert pd.api.types.is_datetime64_any_dtype(df["t"])


@pytest.mark.parametrize("cast", [None, []])
def test_construction_without_date_columns_leaves_the_frame_alone(cast):
    df = pd.DataFrame({"id": [1, 1], "t": ["b", "a"], "v": [1.0, 2.0]})
    before = df.copy()
    Q(df, "id", "t", ["v"], cast)
    pd.testing.assert_frame_equal(df, before)


def test_failed_date_conversion_leaves_every_column_as_it_was():
    df = pd.DataFrame(
        {"id": [1, 1], "t": ["2020-01-01", "2020-01-02"], "bad": ["2020-01-01", "not a date"]}
    )
    before = df.copy()
    with pytest.raises((ValueError, TypeError)):
        Q(df, "id", "t", [], ["t", "bad"])
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "present, expected",
    [
        ([], "NUM_GROUP_ENTRIES"),
        (["NUM_GROUP_ENTRIES"], "NUM_GROUP_ENTRIES_1"),
        (["NUM_GROUP_ENTRIES", "NUM_GROUP_ENTRIES_1"], "NUM_GROUP_ENTRIES_2"),
        (["NUM_GROUP_ENTRIES_1"], "NUM_GROUP_ENTRIES"),
    ],
)
def test_count_and_id_columns_take_collision_free_names(present, expected):
    columns = {"id": [1, 1], "t": [1, 2]}
    columns.update({name: [0, 0] for name in present})
    columns.update({name.replace("NUM_GROUP_ENTRIES", "UNIQUE_ID"): [0, 0] for name in present})
    transformer = Q(pd.DataFrame(columns), "id", "t", [])
    assert transformer.category_column == expected
    assert transformer.unique_id_column == expected.replace("NUM_GROUP_ENTRIES", "UNIQUE_ID")


def test_difference_names_avoid_existing_columns():
    df = pd.DataFrame({"id": [1, 1], "t": [1, 2], "date": [1.0, 2.0], "date_diff": [3.0, 4.0]})
    transformer = Q(df, "id", "t", ["date", "date_diff"])
    assert transformer.continuous_columns_to_diff_map == {
        "date": "date_diff_1",
        "date_diff": "date_diff_diff",
    }
    assert transformer.diff_col_names == ["date_diff_1", "date_diff_diff"]


def test_get_safe_column_name_counts_from_the_desired_name():
    df = pd.DataFrame(columns=["x", "x_1", "x_2", "x_1_1"])
    assert Q.get_safe_column_name(df, "x") == "x_3"


@pytest.mark.parametrize(
    "kwargs, name, expected, given",
    [
        ({"columns_to_diff": ("v",)}, "columns_to_diff", "list", "tuple"),
        ({"primary_id_column": 1}, "primary_id_column", "str", "int"),
        ({"primary_quennet_column": None}, "primary_quennet_column", "str", "NoneType"),
        (
            {"columns_to_cast_to_quennet_datatypes": ("t",)},
            "columns_to_cast_to_quennet_datatypes",
            "list",
            "tuple",
        ),
    ],
)
def test_wrong_argument_types_are_refused_before_anything_happens(kwargs, name, expected, given):
    df = pd.DataFrame({"id": [1, 1], "t": ["2020-01-01", "2020-01-02"], "v": [1, 2]})
    before = df.copy()
    arguments = {
        "df": df,
        "primary_id_column": "id",
        "primary_quennet_column": "t",
        "columns_to_diff": ["v"],
        "columns_to_cast_to_quennet_datatypes": ["t"],
    }
    arguments.update(kwargs)
    with pytest.raises(TypeError) as error:
        Q(**arguments)
    assert str(error.value) == TYPE_MESSAGE % (name, expected, given)
    pd.testing.assert_frame_equal(df, before)


def test_missing_column_assertion_lists_every_verified_name():
    df = pd.DataFrame({"id": [1], "t": [1]})
    with pytest.raises(AssertionError) as error:
        Q(df, "id", "t", ["absent"])
    message = str(error.value)
    head, tail = "One of the columns '", "' does not exist in the dataframe '%s'." % df.columns
    assert message.startswith(head) and message.endswith(tail)
    # a set's text order depends on how it was built: compare the names, not their order
    names = message[len(head) : -len(tail)]
    assert names.startswith("{") and names.endswith("}")
    assert set(n.strip().strip("'") for n in names[1:-1].split(",")) == {"id", "t", "absent"}


def test_empty_columns_to_diff():
    transformer = Q(pd.DataFrame({"id": [1, 1], "t": [1, 2]}), "id", "t", [])
    assert transformer.continuous_columns_to_diff == []
    assert transformer.categorical_columns_to_diff == []
    assert transformer.continuous_columns_to_diff_map == {}
    assert transformer.categorical_columns_to_diff_map == {}
    assert transformer.diff_col_names == []
    assert transformer.categorical_column_mappings == {}
    assert len(transformer.df_multi_entry_per_group_diff) == 2


ASSERTION_SCRIPTS = {
    "missing column": (
        "Q(pd.DataFrame({'id': [1], 't': [1]}), 'id', 't', ['absent'])",
        "One of the columns '",
    ),
    "count of zero": (
        "q = Q(pd.DataFrame({'id': [1, 1], 't': [1, 2], 'v': [1.0, 2.0]}), 'id', 't', ['v'])\n"
        "q.postprocess_quennet_difference_method(q.df_multi_entry_per_group_diff, {2: 0})",
        "Cannot have a negative category count value",
    ),
    "two mappings": (
        "Q.create_starting_df_for_path_discovery(pd.DataFrame(), {'a': 1, 'b': 2})",
        "Currently consistent paths created via only 1 category",
    ),
}


@pytest.fixture(scope="module")
def optimised_assertions(tmp_path_factory):
    """What each assertion script prints in one child interpreter run with -O (started
    outside the checkout, so that it imports the installed package)."""
    code = "import pandas as pd\nfrom vantelo.transformer.quennet import QuennetDifferenceTransformer as Q\n"
    for name, (script, _) in ASSERTION_SCRIPTS.items():
        code += "try:\n"
        code += "".join("    " + line + "\n" for line in script.splitlines())
        code += "    print(%r, 'no error')\n" % name
        code += "except AssertionError as error:\n"
        code += "    print(%r, 'raised:', error)\n" % name
    result = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-O", "-c", code],
        capture_output=True,
        text=True,
        cwd=tmp_path_factory.mktemp("optimised"),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout.splitlines()


@pytest.mark.parametrize("name", ASSERTION_SCRIPTS)
def test_assertions_hold_with_optimisation_on(optimised_assertions, name):
    message = ASSERTION_SCRIPTS[name][1]
    lines = [line for line in optimised_assertions if line.startswith(name + " ")]
    assert lines and lines[0].startswith(name + " raised: " + message), optimised_assertions


# ------------------------------------------------------------------------ differencing


def test_worked_example(worked_example):
    transformer = Q(worked_example, "id", "t", ["t", "v", "s"])
    assert transformer.continuous_columns_to_diff == ["t", "v"]
    assert transformer.categorical_columns_to_diff == ["s"]
    assert transformer.category_column == "NUM_GROUP_ENTRIES"

    augmented = transformer.df_augmented
    assert augmented.index.tolist() == [0, 1, 2, 3]
    assert augmented["id"].tolist() == [1, 1, 1, 2]
    assert augmented["v"].tolist() == [10, 11, 15, 7]
    assert augmented["NUM_GROUP_ENTRIES"].tolist() == [3, 3, 3, 1]
    assert augmented["NUM_GROUP_ENTRIES"].dtype == np.int64

    single = transformer.df_1_entry_per_group
    assert list(single.columns) == ["id", "t", "v", "s"]
    assert single.index.tolist() == [3]

    diff = transformer.df_multi_entry_per_group_diff
    assert list(diff.columns) == ["id", "NUM_GROUP_ENTRIES", "t_diff", "v_diff", "s_diff"]
    assert diff.index.tolist() == [1, 2]
    assert diff["t_diff"].tolist() == [pd.Timedelta(days=1)] * 2
    assert diff["v_diff"].tolist() == [1.0, 4.0]
    assert diff["s_diff"].tolist() == ["('A', 'A')", "('A', 'B')"]

    mapping = transformer.categorical_column_mappings["s"]
    assert list(mapping.columns) == ["s_1", "s_2", "s_diff"]
    assert mapping.index.tolist() == [1, 2]
    assert mapping.to_numpy().tolist() == [["A", "A", "('A', 'A')"], ["A", "B", "('A', 'B')"]]
    assert transformer.category_counts == {3: 1}


def test_equal_times_keep_their_order_within_an_entity():
    df = pd.DataFrame({"id": [2, 1, 1, 1], "t": [5, 1, 1, 0], "s": ["x", "b", "a", "c"]})
    transformer = Q(df, "id", "t", ["s"])
    assert transformer.df_augmented["s"].tolist() == ["c", "b", "a", "x"]


def test_a_table_of_single_row_entities():
    df = pd.DataFrame({"id": [1, 2], "t": [1, 2], "v": [1.0, 2.0], "s": ["a", "b"]})
    transformer = Q(df, "id", "t", ["v", "s"])
    assert len(transformer.df_1_entry_per_group) == 2
    diff = transformer.df_multi_entry_per_group_diff
    assert diff.empty and list(diff.columns) == ["id", "t", "NUM_GROUP_ENTRIES", "v_diff", "s_diff"]
    mapping = transformer.categorical_column_mappings["s"]
    assert mapping.empty and list(mapping.columns) == ["s_1", "s_2", "s_diff"]
    assert transformer.category_counts == {}


def test_missing_continuous_value_drops_its_row_and_the_next():
    df = pd.DataFrame(
        {"id": [1] * 4, "t": [1, 2, 3, 4], "v": [1.0, np.nan, 3.0, 5.0], "s": list("abcd")}
    )
    transformer = Q(df, "id", "t", ["v", "s"])
    assert transformer.df_multi_entry_per_group_diff.index.tolist() == [3]
    # The mapping is built before the filter.
    assert transformer.categorical_column_mappings["s"]["s_diff"].tolist() == [
        "('a', 'b')",
        "('b', 'c')",
        "('c', 'd')",
    ]


def test_only_categorical_columns_keep_every_row():
    df = pd.DataFrame({"id": [1, 1, 2, 2], "t": [1, 2, 1, 2], "s": ["A", np.nan, "B", "B"]})
    transformer = Q(df, "id", "t", ["s"])
    assert transformer.df_multi_entry_per_group_diff["s_diff"].tolist() == [
        "(None, 'A')",
        "('A', nan)",
        "(None, 'B')",
        "('B', 'B')",
    ]
    assert transformer.categorical_column_mappings["s"]["s_diff"].tolist() == ["('B', 'B')"]


def test_rows_without_identifier_start_afresh():
    # The rows with a missing id follow entity 1; they must not continue its transitions.
    df = pd.DataFrame(
        {"id": [1.0, 1.0, np.nan, np.nan], "t": [1, 2, 3, 4], "s": ["A", "B", "C", "D"]}
    )
    transformer = Q(df, "id", "t", ["s"])
    diff = transformer.df_multi_entry_per_group_diff
    assert diff["s_diff"].tolist() == ["(None, 'A')", "('A', 'B')", "(None, 'C')", "(None, 'D')"]
    assert transformer.categorical_column_mappings["s"]["s_diff"].tolist() == ["('A', 'B')"]
    assert transformer.category_counts == {2.0: 1}


def test_string_dtype_columns_are_continuous_and_fail_to_difference():
    df = pd.DataFrame({"id": [1, 1], "t": [1, 2], "s": pd.array(["a", "b"], dtype="string")})
    with pytest.raises(TypeError):
        Q(df, "id", "t", ["s"])


def test_no_columns_to_difference_keeps_the_multi_row_table():
    df = pd.DataFrame({"id": [1, 1, 2], "t": [1, 2, 3], "v": [1, 2, 3]})
    transformer = Q(df, "id", "t", [])
    diff = transformer.df_multi_entry_per_group_diff
    assert list(diff.columns) == ["id", "t", "v", "NUM_GROUP_ENTRIES"]
    assert diff.index.tolist() == [0, 1]


def test_transitions_of_mixed_values_are_written_as_repr():
    values = ["it's", 'a "b"', 1, 1.0, None, float("nan"), "x\\y", "é\n"]
    df = pd.DataFrame({"id": [1] * len(values), "t": range(len(values)), "s": values})
    transformer = Q(df, "id", "t", ["s"])
    earlier = [None, *values[:-1]]
    assert transformer.df_multi_entry_per_group_diff["s_diff"].tolist() == [
        repr((a, b)) for a, b in zip(earlier, values, strict=True)
    ]


# ------------------------------------------------------------------------- rebuilding


def difference_rows(counts, value=1.0, transition="('A', 'B')"):
    """Generated rows of the difference layout of `source_transformer`: per row count k, n rows."""
    rows = []
    for k, n in counts.items():
        rows += [{"id": 0, "NUM_GROUP_ENTRIES": k, "v_diff": value, "s_diff": transition}] * n
    return pd.DataFrame(rows)


@pytest.fixture
def source_transformer():
    """Entities of 2, 3, 4 and 5 rows; v rises by 1 a row from 10 * the row count."""
    rows = []
    entity = 0
    for k in (2, 2, 3, 4, 5):
        entity += 1
        for step in range(k):
            rows.append({"id": entity, "t": step, "v": 10.0 * k + step, "s": "AB"[step % 2]})
    return Q(pd.DataFrame(rows), "id", "t", ["v", "s"])


def test_rebuild_counts_and_layout(source_transformer):
    synth = difference_rows({2: 9, 4: 5})
    working = source_transformer._construct_vectors_of_identical_shape_to_allow_vectorized_operations_for_performance_enhancements(
        synth, pd.DataFrame({"UNIQUE_ID": [1, 2, 3, 4]}), {2: 3, 4: 1}
    )
    assert len(working) == 14
    assert working["UNIQUE_ID"].tolist() == [1] * 3 + [2] * 3 + [3] * 3 + [4] * 5
    out = source_transformer.postprocess_quennet_difference_method(synth, {2: 3, 4: 1})
    assert len(out) == 10
    assert out.index.tolist() == list(range(10))
    assert out["UNIQUE_ID"].tolist() == [1, 1, 2, 2, 3, 3, 4, 4, 4, 4]
    assert list(out.columns) == ["UNIQUE_ID", "id", "s", "v"]


def test_rebuild_ignores_rows_of_other_row_counts(source_transformer):
    synth = difference_rows({3: 4, 5: 12, 2: 7}).sample(frac=1, random_state=0)
    out = source_transformer.postprocess_quennet_difference_method(synth, {5: 2})
    assert len(out) == 10
    assert out["UNIQUE_ID"].tolist() == [1] * 5 + [2] * 5


def test_rebuild_in_descending_order_starts_each_entity_from_its_own_row_count(
    source_transformer,
):
    synth = pd.concat([difference_rows({2: 9}, 1.0), difference_rows({4: 5}, 2.0)])
    out = source_transformer.postprocess_quennet_difference_method(synth, {4: 1, 2: 3})
    assert out["UNIQUE_ID"].tolist() == [1, 1, 1, 1, 2, 2, 3, 3, 4, 4]
    start_2 = np.mean([20, 21, 20, 21])  # all rows of the 2-row entities
    start_4 = np.mean([40, 41, 42, 43])
    assert (
        out["v"].tolist()
        == [start_4 + 2 * j for j in range(1, 5)] + [start_2 + j for j in (1, 2)] * 3
    )


def test_rebuild_adds_running_sums_to_the_start_value(source_transformer):
    synth = difference_rows({3: 4})
    synth["v_diff"] = [100.0, 1.0, 2.0, 3.0]  # the start row's difference is replaced
    out = source_transformer.postprocess_quennet_difference_method(synth, {3: 1})
    start = np.mean([30, 31, 32])
    assert out["v"].tolist() == [start + 1, start + 3, start + 6]


def test_rebuilt_category_is_where_the_rows_transition_starts(source_transformer):
    synth = difference_rows({2: 3})
    synth["s_diff"] = ["('A', 'B')", "('B', 'A')", "('Z', 'Q')"]
    out = source_transformer.postprocess_quennet_difference_method(synth, {2: 1})
    assert out["s"].iloc[0] == "B"
    assert pd.isna(out["s"].iloc[1])  # a transition the mapping does not hold


def test_rebuild_of_date_times():
    df = pd.DataFrame(
        {
            "id": [1, 1, 2, 2],
            "t": pd.to_datetime(["2020-01-01", "2020-01-03", "2020-01-05", "2020-01-07"]),
        }
    )
    transformer = Q(df, "id", "t", ["t"])
    synth = pd.DataFrame(
        {"id": [0] * 3, "NUM_GROUP_ENTRIES": [2] * 3, "t_diff": [pd.Timedelta(days=1)] * 3}
    )
    out = transformer.postprocess_quennet_difference_method(synth, {2: 1})
    start = pd.Timestamp("2020-01-04")  # the mean of all four dates
    assert out["t"].tolist() == [start + pd.Timedelta(days=1), start + pd.Timedelta(days=2)]


@pytest.mark.parametrize("call", [(), (None,), ({},)], ids=["omitted", "None", "empty"])
def test_rebuild_defaults_to_the_source_counts(source_transformer, call):
    synth = difference_rows({2: 6, 3: 4, 4: 5, 5: 6})
    out = source_transformer.postprocess_quennet_difference_method(synth, *call)
    assert source_transformer.category_counts == {2: 2, 3: 1, 4: 1, 5: 1}
    assert out.groupby("UNIQUE_ID").size().tolist() == [2, 2, 3, 4, 5]


@pytest.mark.parametrize(
    "counts, message",
    [
        (
            {2: 0},
            "Cannot have a negative category count value but one category count value was < 0: '{2: 0}'",
        ),
        (
            {2: -1},
            "Cannot have a negative category count value but one category count value was < 0: '{2: -1}'",
        ),
        (
            {7: 1},
            "One of the inputted desired categories '[7]' does not exist in thesynthetic dataset's categories '[2]'.",
        ),
        (
            {2: 4},
            "Require 12 synthetic rows to be generated but only 11 synthetic records are available. Please synthesize more.",
        ),
    ],
)
def test_rebuild_refusals(source_transformer, counts, message):
    synth = difference_rows({2: 11})
    before = synth.copy()
    with pytest.raises(AssertionError) as error:
        source_transformer.postprocess_quennet_difference_method(synth, counts)
    assert str(error.value) == message
    pd.testing.assert_frame_equal(synth, before)


def test_exactly_enough_rows_are_all_used(source_transformer):
    synth = difference_rows({2: 12})
    out = source_transformer.postprocess_quennet_difference_method(synth, {2: 4})
    assert len(out) == 8


def test_rebuild_argument_types(source_transformer):
    synth = difference_rows({2: 3})
    with pytest.raises(TypeError) as error:
        source_transformer.postprocess_quennet_difference_method(synth, [(2, 1)])
    assert str(error.value) == TYPE_MESSAGE % ("desired_category_counts", "dict", "list")
    with pytest.raises(TypeError, match="expected dict, got NoneType"):
        source_transformer._verify_there_is_enough_synthetic_data_to_recombine_desired_structures(
            synth, None
        )
    with pytest.raises(TypeError, match="'id_column_name'"):
        source_transformer._get_indexes_of_first_row_of_each_unique_id(synth, 1)
    source_transformer.category_counts = [(2, 1)]
    with pytest.raises(TypeError) as error:
        source_transformer.postprocess_quennet_difference_method(synth)
    assert str(error.value) == "Expected dict, got list"


def test_rebuild_needs_the_difference_columns(source_transformer):
    synth = difference_rows({2: 3}).drop(columns="v_diff")
    with pytest.raises(AssertionError, match="^One of the columns '"):
        source_transformer.postprocess_quennet_difference_method(synth, {2: 1})


def test_get_indexes_to_keep_reports_a_shortfall():
    with pytest.raises(AssertionError) as error:
        Q._get_indexes_to_keep({3: 1}, pd.Series({2: 5, 3: 2}), pd.Series({3: 4}))
    assert str(error.value) == (
        "More rows required for num_rows = 3 category. Have 2 rows but require 4 rows."
    )
    assert Q._get_indexes_to_keep({3: 1}, pd.Series({2: 5, 3: 6}), pd.Series({3: 4})) == [
        5,
        6,
        7,
        8,
    ]


def visits(entities, dates_as_text, seed=0):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(1, 7, entities)
    ids = np.repeat(np.arange(1, entities + 1), lengths)
    days = rng.integers(0, 30, len(ids))
    dates = pd.Timestamp("2021-01-01") + pd.to_timedelta(days, unit="D")
    df = pd.DataFrame(
        {
            "id": ids,
            "date": dates.strftime("%Y-%m-%d") if dates_as_text else dates,
            "amount": rng.gamma(2.0, 50.0, len(ids)).round(2),
            "ward": rng.choice(["A&E", "x-ray", "it's", "ward 7"], len(ids)).astype(object),
        }
    )
    return df.sample(frac=1, random_state=seed).reset_index(drop=True)


@pytest.mark.parametrize("dates_as_text", [False, True], ids=["datetime", "text"])
def test_visits_round_trip(dates_as_text):
    df = visits(2000, dates_as_text)
    before = df.copy()
    cast = ["date"] if dates_as_text else None
    transformer = Q(df, "id", "date", ["date", "amount", "ward"], cast)
    if dates_as_text:
        before["date"] = pd.to_datetime(before["date"])  # the documented conversion
    pd.testing.assert_frame_equal(df, before)

    training = df.groupby("id").size().value_counts().sort_index()
    expected_counts = {int(k): int(c) for k, c in training.items() if k >= 2}
    assert transformer.category_counts == expected_counts

    diff = transformer.df_multi_entry_per_group_diff
    synth = diff.sample(n=5 * len(df), replace=True, random_state=1).reset_index(drop=True)
    synth_before = synth.copy()
    out = transformer.postprocess_quennet_difference_method(synth)
    pd.testing.assert_frame_equal(synth, synth_before)

    assert len(out) == sum(k * c for k, c in expected_counts.items())
    ids = out[transformer.unique_id_column]
    assert ids.is_monotonic_increasing
    assert ids.unique().tolist() == list(range(1, sum(expected_counts.values()) + 1))
    sizes = ids.groupby(ids).size().value_counts().sort_index()
    assert {int(k): int(c) for k, c in sizes.items()} == expected_counts
    assert list(out.columns) == [transformer.unique_id_column, "id", "ward", "date", "amount"]
    assert pd.api.types.is_datetime64_any_dtype(out["date"])
    assert set(out["ward"].dropna()) <= {"A&E", "x-ray", "it's", "ward 7"}


def test_rows_given_to_the_wrong_entity_are_caught(source_transformer):
    class WrongRows(Q):
        @classmethod
        def _get_indexes_to_keep(cls, desired, synth_counts, entity_counts):
            return list(range(sum(int(n) for n in entity_counts)))  # ignores the row counts

    source_transformer.__class__ = WrongRows
    synth = difference_rows({2: 3, 3: 4})
    with pytest.raises(AssertionError) as error:
        source_transformer.postprocess_quennet_difference_method(synth, {3: 1})
    assert str(error.value) == (
        "NUM_GROUP_ENTRIES and num_repetitions should match in all cases from a correct join but"
        " they do not match"
    )


def test_a_result_of_the_wrong_length_is_caught(source_transformer):
    class LosesARow(Q):
        def _undiff_categorical_columns(self, df_synth):
            return super()._undiff_categorical_columns(df_synth).iloc[:-1]

    source_transformer.__class__ = LosesARow
    with pytest.raises(AssertionError) as error:
        source_transformer.postprocess_quennet_difference_method(difference_rows({2: 3}), {2: 1})
    assert str(error.value) == "Expected to have 2 rows but actually have 1"
