"""Conditional generation to target marginals, and reshaping a given table towards them."""

import logging
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from vantelo.common.values import (
    CategoricalValue,
    ContinuousValue,
    DateValue,
    DecomposedContinuousValue,
    SampledCategoricalValue,
)
from vantelo.complex import ConditionalSampler, DataImputer
from vantelo.complex.conditional import ConditionalSampler as DirectSampler
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.rules import Column, Equals, Expression, GreaterThan, Value
from vantelo.model.wenmoor import DataFrameModel

DICT_MESSAGE = (
    "Type of explicit_marginal argument has changed in v1.5 from Dict[str, Dict[str, float]] "
    "to Dict[str, List[Tuple[Union[str, int, float], float]]], see docs for more info."
)
LOGGER = "vantelo.complex.conditional"


def _value(cls, name):
    value = cls.__new__(cls)
    value.name = name
    return value


def source_table(n=40):
    """Categories alternating A, B (C every tenth row), whole numbers, a text date."""
    cat = np.where(np.arange(n) % 2 == 0, "A", "B").astype(object)
    cat[np.arange(n) % 10 == 9] = "C"
    return pd.DataFrame(
        {
            "cat": cat,
            "k": np.arange(n, dtype=np.int64),
            "x": np.linspace(0.0, 99.0, n),
            "day": pd.date_range("2021-01-01", periods=n, freq="D").strftime("%Y-%m-%d"),
        }
    ).astype({"day": object})


class FakeSynthesizer:
    """Stands in for a trained synthesizer: each batch repeats the source rows in order.

    Records the row counts asked for; ``cap`` limits the rows a batch really returns (so that
    big requests stay cheap); refuses counts below 1 as the real one does; ``limit`` fails a
    loop that would not end, after that many batches.
    """

    def __init__(self, df=None, values=None, cap=None, limit=None):
        self.source = source_table() if df is None else df
        self.df_meta = MetaExtractor.extract(self.source)
        self._df_model = DataFrameModel(self.df_meta)
        self._global_step = object()
        values = values if values is not None else []
        self._engine = types.SimpleNamespace(df_value=types.SimpleNamespace(values=lambda: values))
        self.cap = cap
        self.limit = limit
        self.calls = []
        self.learned = []
        self.encoded = []

    def __str__(self):
        return "FakeSynthesizer()"

    def synthesize(self, num_rows, produce_nans=True):
        if num_rows <= 0:
            raise ValueError(f"Given 'num_rows' must be greater than zero, given '{num_rows}'.")
        self.calls.append((num_rows, produce_nans))
        if self.limit is not None and len(self.calls) > self.limit:
            raise AssertionError(f"the sampling loop did not end after {self.limit} batches")
        n = num_rows if self.cap is None else min(num_rows, self.cap)
        return self.source.iloc[np.arange(n) % len(self.source)].reset_index(drop=True)

    def learn(self, **kwargs):
        self.learned.append(kwargs)
        return "ignored"

    def _get_losses(self, *args, **kwargs):
        assert not args and not kwargs
        return {"loss": 1.0}

    def _get_values(self):
        return self.values_result

    def _encode_deterministic(self, df_encode, produce_nans=False):
        self.encoded.append(df_encode.copy())
        return df_encode.fillna({"x": -1.0, "cat": "Z"})


@pytest.fixture
def fake():
    return FakeSynthesizer()


NEVER = Equals(Column("cat"), Value("nope"))
IS_A = Equals(Column("cat"), Value("A"))
ANY = GreaterThan(Column("k"), Value(-1))


# -- construction, forwarding ---------------------------------------------------------------------


def test_package_reexports_the_sampler():
    assert ConditionalSampler is DirectSampler


def test_construction_takes_over_the_synthesizer_and_its_step(fake):
    sampler = ConditionalSampler(fake, 1, None)
    assert sampler.synthesizer is fake
    assert sampler._global_step is fake._global_step
    assert sampler._min_sampled_ratio == 1.0 and type(sampler._min_sampled_ratio) is float
    assert sampler._synthesis_batch_size is None
    assert sampler._name == "conditional"
    assert repr(sampler) == "ConditionalSampler(synthesizer=FakeSynthesizer())"
    with pytest.raises(AttributeError, match="df_meta is not set"):
        _ = sampler.df_meta
    assert ConditionalSampler.fit is ConditionalSampler.learn
    assert ConditionalSampler.sample is ConditionalSampler.synthesize


# (constructor settings, method called then with its extra arguments, error, message part)
BAD_ARGUMENTS = [
    ({"min_sampled_ratio": "0.1"}, None, {}, TypeError, "min_sampled_ratio"),
    ({"min_sampled_ratio": None}, None, {}, TypeError, "min_sampled_ratio"),
    ({"min_sampled_ratio": True}, None, {}, TypeError, "got bool"),
    ({"min_sampled_ratio": np.True_}, None, {}, TypeError, "got bool"),
    ({"min_sampled_ratio": -1}, None, {}, ValueError, r"'min_sampled_ratio'.*\[0, 1\]"),
    ({"min_sampled_ratio": -0.01}, None, {}, ValueError, "given '-0.01'"),
    ({"min_sampled_ratio": 1.5}, None, {}, ValueError, "given '1.5'"),
    ({"min_sampled_ratio": float("nan")}, None, {}, ValueError, "given 'nan'"),
    ({"min_sampled_ratio": float("inf")}, None, {}, ValueError, "given 'inf'"),
    ({"synthesis_batch_size": 65536.0}, None, {}, TypeError, "synthesis_batch_size"),
    ({"synthesis_batch_size": True}, None, {}, TypeError, "got bool"),
    ({"synthesis_batch_size": np.int64(8)}, None, {}, TypeError, "got int64"),
    (
        {"synthesis_batch_size": -5},
        None,
        {},
        ValueError,
        "'synthesis_batch_size' must be zero or greater, or None, given '-5'",
    ),
    ({}, "synthesize", {"max_trials": -1}, ValueError, "'max_trials'.*given '-1'"),
    ({}, "alter_distributions", {"max_trials": -1}, ValueError, "'max_trials'"),
    ({}, "loop", {"max_trials": -1}, ValueError, "'max_trials'"),
]


def _case_id(case):
    settings, method, kwargs, _, _ = case
    return "-".join([method or "init"] + [f"{k}={v!r}" for k, v in {**settings, **kwargs}.items()])


@pytest.mark.parametrize(
    "settings, method, kwargs, error, match", BAD_ARGUMENTS, ids=map(_case_id, BAD_ARGUMENTS)
)
def test_bad_arguments_are_refused_before_any_work(fake, settings, method, kwargs, error, match):
    reports = []
    with pytest.raises(error, match=match):
        sampler = ConditionalSampler(fake, **settings)
        if method == "synthesize":
            sampler.synthesize(10, progress_callback=reports.append, **kwargs)
        elif method == "alter_distributions":
            sampler.alter_distributions(
                source_table(), 10, progress_callback=reports.append, **kwargs
            )
        elif method == "loop":
            sampler._synthesize_from_joint_counts(
                [(IS_A, 5)], produce_nans=True, progress_callback=reports.append, **kwargs
            )
    assert fake.calls == [] and reports == []


@pytest.mark.parametrize(
    "settings",
    [
        {"min_sampled_ratio": 1},
        {"min_sampled_ratio": 0},
        {"synthesis_batch_size": 1},
        {"synthesis_batch_size": 0},
    ],
)
def test_the_edge_settings_are_accepted(fake, settings):
    out = ConditionalSampler(fake, **settings).synthesize(3, max_trials=None)
    assert len(out) == 3


def test_column_lists_follow_the_engine_values():
    values = [
        _value(DateValue, "day"),
        _value(CategoricalValue, "cat"),
        _value(DecomposedContinuousValue, "dec"),
        _value(SampledCategoricalValue, "many"),
        _value(ContinuousValue, "x"),
    ]
    sampler = ConditionalSampler(FakeSynthesizer(values=values))
    assert sampler._date_columns == ["day"]
    assert sampler._date_fmt == {"day": "%Y-%m-%d"}
    assert sampler._categorical_columns == ["cat", "many"]
    assert sampler._continuous_columns == ["x"]


def test_learn_forwards_by_keyword(fake):
    sampler = ConditionalSampler(fake)
    df = fake.source
    assert sampler.learn(df, 10) is None
    assert fake.learned == [dict(num_iterations=10, df_train=df, callbacks=None, verbose=1)]
    with pytest.raises(TypeError):
        sampler.learn(df, 10.0)
    with pytest.raises(TypeError):
        sampler.learn(df, 10, verbose=True)
    with pytest.raises(TypeError):
        sampler.learn(df)


def test_losses_ignore_the_data_and_values_are_checked(fake):
    sampler = ConditionalSampler(fake)
    assert sampler._get_losses({"a": 1}) == sampler._get_losses() == {"loss": 1.0}
    with pytest.raises(TypeError):
        sampler._get_losses(1)
    fake.values_result = None
    assert sampler._get_values() is None
    fake.values_result = (1,)
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        sampler._get_values()


# -- batch sizes ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "missing, ratio, batch_size, expected",
    [
        (1000, 1.01, 65536, 990),
        (1, 1.01, 65536, 1),
        (200000, 1.01, 65536, 65536),
        (500, 0.25, 65536, 2000),
        (500, 1 / 1000, 65536, 65536),
        (2_000_000, 1.01, None, 1_000_000),
        # Rows taken for overlapping rules push the ratio past 2: still one row is asked for.
        (1, 2.5, 65536, 1),
    ],
)
def test_batch_size(missing, ratio, batch_size, expected):
    fake = FakeSynthesizer(cap=10)
    sampler = ConditionalSampler(fake, synthesis_batch_size=batch_size)
    counter = [missing]
    sampler._synthesize_and_filter(counter, [NEVER], ratio, 1_000_000, False, None, None)
    assert fake.calls == [(expected, False)]


def test_rules_take_what_they_lack_in_batch_order(fake):
    sampler = ConditionalSampler(fake)
    counter, rules = [3, 0, 100], [IS_A, NEVER, Equals(Column("cat"), Value("C"))]
    taken, counter_out, rules_out, ratio = sampler._synthesize_and_filter(
        counter, rules, 1.0, 1_000_000, True, None, None
    )
    assert counter_out is counter and rules_out is rules
    # 103 rows asked: the first 3 A's, then every C (one in ten rows).
    assert len(fake.calls) == 1 and fake.calls[0][0] == 103
    assert list(taken.cat) == ["A"] * 3 + ["C"] * 10
    assert list(taken.k[:3]) == [0, 2, 4]
    assert counter == [0, 0, 90]
    assert ratio == pytest.approx(13 / 103)


def test_overlapping_rules_can_take_one_row_twice(fake):
    sampler = ConditionalSampler(fake)
    counter = [1, 1]
    taken, _, _, ratio = sampler._synthesize_and_filter(
        counter, [IS_A, GreaterThan(Column("k"), Value(-1))], 1.01, 1_000_000, True, None, None
    )
    assert fake.calls[0][0] == 2
    assert list(taken.k) == [0, 0]
    assert ratio == 1.0


def test_expressions_run_before_the_generic_filters(fake):
    sampler = ConditionalSampler(fake)
    counter = [5]
    taken, *_ = sampler._synthesize_and_filter(
        counter,
        [GreaterThan(Column("k"), Value(-1))],
        1.0,
        1_000_000,
        True,
        [Expression("cat", Value("D"))],
        [Equals(Column("cat"), Value("D"))],
    )
    assert len(taken) == 5 and set(taken.cat) == {"D"}


def test_a_fruitless_filter_sets_the_ratio_to_one_over_the_batch(fake):
    sampler = ConditionalSampler(fake)
    _, counter, _, ratio = sampler._synthesize_and_filter(
        [10], [IS_A], 1.0, 1_000_000, True, None, [NEVER]
    )
    assert counter == [10] and ratio == 1 / 10


# -- the sampling loop ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "missing, batch_size, batches",
    [
        # One fruitless batch of more than 1,000 rows is below the floor 0.001.
        (1012, 65536, [1002]),
        # 1,000 fruitless rows give exactly 0.001: one more batch.
        (1010, 65536, [1000, 65536]),
        (1010, 1000, [1000, 1000]),
        # Small batches add up: the loop ends once the fruitless rows pass 1,000.
        (100, 100, [99] + [100] * 10),
        (1, 1, [1] * 1001),
    ],
)
def test_fruitless_rows_add_up_until_the_share_falls_below_the_floor(missing, batch_size, batches):
    fake = FakeSynthesizer(cap=10, limit=len(batches))
    sampler = ConditionalSampler(fake, synthesis_batch_size=batch_size)
    reports = []
    out = sampler._synthesize_from_joint_counts(
        [(NEVER, missing)], produce_nans=True, max_trials=None, progress_callback=reports.append
    )
    assert [n for n, _ in fake.calls] == batches
    assert reports[-1] == 100
    assert len(out) == 0 and list(out.columns) == list(fake.source.columns)


def test_a_fruitless_search_ends_without_a_trial_limit(fake, caplog):
    # 100-row batches, never a match and no trial limit: this used to run forever.
    fake.limit = 1000
    sampler = ConditionalSampler(fake, synthesis_batch_size=100)
    out = sampler.synthesize(50, generic_rules=[NEVER], max_trials=None)
    assert len(out) == 0 and list(out.columns) == list(fake.source.columns)
    assert "Synthesis stopped after" not in caplog.text


class LateHitSynthesizer(FakeSynthesizer):
    """Every batch misses "cat" C, except the batches numbered in ``hits`` (from 0)."""

    def __init__(self, hits, **kwargs):
        super().__init__(**kwargs)
        self.hits = hits

    def synthesize(self, num_rows, produce_nans=True):
        batch = super().synthesize(num_rows, produce_nans).assign(cat="A")
        if len(self.calls) - 1 in self.hits:
            batch.loc[0, "cat"] = "C"
        return batch


def test_a_useful_batch_starts_the_fruitless_count_again():
    # 99 + 9 * 100 fruitless rows, then a row; then 1,100 fruitless rows end the loop.
    fake = LateHitSynthesizer(hits={9}, limit=21)
    sampler = ConditionalSampler(fake, synthesis_batch_size=100)
    out = sampler._synthesize_from_joint_counts(
        [(Equals(Column("cat"), Value("C")), 100)], produce_nans=True, max_trials=None
    )
    assert list(out.cat) == ["C"]
    assert [n for n, _ in fake.calls] == [99] + [100] * 20


def test_small_batches_that_keep_giving_rows_run_until_the_count_is_met():
    # One C in every 10-row batch: a share of 0.1, far above the floor.
    fake = FakeSynthesizer(limit=100)
    sampler = ConditionalSampler(fake, synthesis_batch_size=10)
    out = sampler.synthesize(30, explicit_marginals={"cat": [("C", 1.0)]}, max_trials=None)
    assert len(out) == 30 and set(out.cat) == {"C"}


def test_warnings_and_debug_lines(fake, caplog):
    sampler = ConditionalSampler(fake, min_sampled_ratio=0.0)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    sampler._synthesize_from_joint_counts([(NEVER, 3)], produce_nans=True, max_trials=6)
    records = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    debug = ("DEBUG", "Loop finished, n_added=0, n_missing=3")
    stalled = ("WARNING", "Synthesis after 3 trials wasn't able to generate any samples.")
    assert records == [
        debug,
        debug,
        debug,
        stalled,
        debug,
        stalled,
        debug,
        ("WARNING", "Synthesis stopped after 6 trials being able to generate 0 samples."),
    ]


def test_too_many_rows_warns_with_the_limit(fake, caplog, monkeypatch):
    sampler = ConditionalSampler(fake)
    monkeypatch.setattr(
        sampler, "_synthesize_and_filter", lambda c, r, *a: (fake.source.iloc[:0], [0], r, 1.0)
    )
    sampler._synthesize_from_joint_counts([(IS_A, 20_000_001)], produce_nans=True)
    assert (
        "Given total number of rows to generate is limited to 20000000, will generate less "
        "samples than asked for." in caplog.messages
    )


def test_a_request_met_by_the_last_allowed_trial_still_warns(fake, caplog):
    sampler = ConditionalSampler(fake)
    reports = []
    out = sampler._synthesize_from_joint_counts(
        [(ANY, 4)], produce_nans=True, max_trials=1, progress_callback=reports.append
    )
    assert len(out) == 4
    assert reports == [100]
    assert "Synthesis stopped after 1 trials being able to generate 4 samples." in caplog.messages


def test_progress_reports_each_trial(fake):
    sampler = ConditionalSampler(fake)
    reports = []
    out = sampler.synthesize(
        100, explicit_marginals={"cat": [("A", 1.0)]}, progress_callback=reports.append
    )
    # 99 rows give 50 A's; the next 99 rows give the other 50.
    assert [n for n, _ in fake.calls] == [99, 99]
    assert reports == [0, 50, 100, 100]
    assert len(out) == 100 and set(out.cat) == {"A"}
    assert list(out.index) == list(range(100))
    assert sorted(out.k) != list(out.k)  # shuffled


@pytest.mark.parametrize("joint_counts", [[], [(IS_A, 0)], [(IS_A, -3), (NEVER, 0)]])
def test_nothing_wanted_runs_no_trial(fake, joint_counts):
    sampler = ConditionalSampler(fake)
    reports = []
    out = sampler._synthesize_from_joint_counts(
        joint_counts, produce_nans=True, progress_callback=reports.append
    )
    assert fake.calls == [] and reports == [100]
    assert len(out) == 0 and list(out.columns) == list(fake.source.columns)


def test_collected_rows_keep_their_dtypes(fake):
    sampler = ConditionalSampler(fake)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = sampler.synthesize(30, explicit_marginals={"cat": [("A", 0.5), ("B", 0.5)]})
    assert len(out) == 30
    pd.testing.assert_series_equal(out.dtypes, fake.source.dtypes)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"joint_counts": ((IS_A, 1),)},
        {"joint_counts": [(IS_A, 1)], "max_trials": 20.0},
        {"joint_counts": [(IS_A, 1)], "generic_rules": IS_A},
        {"joint_counts": [(IS_A, 1)], "expression_rules": ()},
    ],
)
def test_loop_refuses_bad_argument_types(fake, kwargs):
    with pytest.raises(TypeError):
        ConditionalSampler(fake)._synthesize_from_joint_counts(produce_nans=True, **kwargs)
    assert fake.calls == []


# -- generation to target marginals --------------------------------------------------------------


@pytest.fixture
def captured(fake, monkeypatch):
    """The sampler with its loop replaced by a recorder of the arguments it gets."""
    sampler = ConditionalSampler(fake)
    calls = []

    def loop(joint_counts, **kwargs):
        calls.append((joint_counts, kwargs))
        return "result"

    monkeypatch.setattr(sampler, "_synthesize_from_joint_counts", loop)
    return sampler, calls


@pytest.mark.parametrize(
    "num_rows, marginals, counts",
    [
        (100, {"cat": [("A", 1 / 3), ("B", 1 / 3), ("C", 1 / 3)]}, [33, 33, 33]),
        (5, {"cat": [("A", 0.5), ("B", 0.5)]}, [2, 2]),
        (-5, {"cat": [("A", 0.5), ("B", 0.5)]}, [-2, -2]),
        (7, None, [7]),
        (7, {}, [7]),
        (7, {"cat": []}, [7]),
    ],
)
def test_counts_are_rounded_shares_of_num_rows(captured, num_rows, marginals, counts):
    sampler, calls = captured
    assert sampler.synthesize(num_rows, explicit_marginals=marginals, max_trials=None) == "result"
    ((joint_counts, kwargs),) = calls
    assert type(joint_counts) is list
    assert [count for _, count in joint_counts] == counts
    assert kwargs == dict(
        produce_nans=True,
        expression_rules=None,
        generic_rules=None,
        progress_callback=None,
        max_trials=None,
    )


def test_a_dict_marginal_is_refused_after_the_report_zero(captured):
    sampler, calls = captured
    reports = []

    class Sub(dict):
        pass

    for marginal in ({"A": 1.0}, Sub(A=1.0)):
        reports.clear()
        with pytest.raises(TypeError) as info:
            sampler.synthesize(
                10, explicit_marginals={"cat": marginal}, progress_callback=reports.append
            )
        assert str(info.value) == DICT_MESSAGE
        assert reports == [0]
    assert calls == []


@pytest.mark.parametrize(
    "kwargs",
    [
        {"num_rows": 100.0},
        {"num_rows": None},
        {"num_rows": 10, "max_trials": 20.0},
        {"num_rows": 10, "explicit_marginals": type("D", (dict,), {})()},
        {"num_rows": 10, "generic_rules": (IS_A,)},
    ],
)
def test_fixed_types_are_checked_before_reporting(captured, kwargs):
    sampler, calls = captured
    reports = []
    with pytest.raises(TypeError, match="has incorrect type"):
        sampler.synthesize(progress_callback=reports.append, **kwargs)
    assert reports == [] and calls == []


def test_negative_num_rows_gives_an_empty_frame(fake):
    out = ConditionalSampler(fake).synthesize(-5, explicit_marginals={"cat": [("A", 1.0)]})
    assert fake.calls == []
    assert len(out) == 0 and list(out.columns) == list(fake.source.columns)


def test_generic_rules_filter_the_generated_rows(fake):
    out = ConditionalSampler(fake).synthesize(
        10, generic_rules=[GreaterThan(Column("k"), Value(30))]
    )
    assert len(out) == 10 and (out.k > 30).all()


@pytest.mark.parametrize(
    "column, bins, values_of",
    [
        (
            "x",
            [pd.Interval(0, 50, closed="left"), pd.Interval(50, 100, closed="left")],
            lambda out: out.x,
        ),
        ("x", [pd.Interval(-np.inf, 50.0), "(50.0, inf)"], lambda out: out.x),
        (
            "day",
            [
                pd.Interval(pd.Timestamp("2021-01-01"), pd.Timestamp("2021-01-21"), "left"),
                pd.Interval(pd.Timestamp("2021-01-21"), pd.Timestamp("2021-02-10"), "left"),
            ],
            lambda out: pd.to_datetime(out.day),
        ),
    ],
)
def test_bins_given_as_intervals_get_their_shares(fake, column, bins, values_of):
    marginals = {column: [(bins[0], 0.25), (bins[1], 0.75)]}
    sampler = ConditionalSampler(fake)
    out = sampler.synthesize(20, explicit_marginals=marginals, max_trials=None)
    altered = sampler.alter_distributions(fake.source, 20, explicit_marginals=marginals)
    for rows in (out, altered):
        in_first = values_of(rows).map(lambda value: value in bins[0])
        assert len(rows) == 20 and in_first.sum() == 5


# -- altering a given table ----------------------------------------------------------------------


@pytest.fixture
def given():
    df = source_table(20)
    df.loc[[0, 2], "x"] = np.nan
    return df


def test_original_rows_that_suffice_are_kept(fake, given):
    before = given.copy()
    reports = []
    out = ConditionalSampler(fake).alter_distributions(
        given,
        10,
        explicit_marginals={"cat": [("A", 0.5), ("B", 0.5)]},
        progress_callback=reports.append,
    )
    pd.testing.assert_frame_equal(given, before)
    assert fake.calls == [] and reports == [0]
    assert sorted(out.cat) == ["A"] * 5 + ["B"] * 5
    assert list(out.index) == list(range(10))
    merged = out.merge(given, how="left", indicator=True)
    assert (merged["_merge"] == "both").all()


def test_what_the_table_lacks_is_generated(fake, given):
    out = ConditionalSampler(fake).alter_distributions(
        given, 20, explicit_marginals={"cat": [("A", 0.5), ("C", 0.5)]}
    )
    # 10 A's of the table; 2 C's of the table and 8 generated.
    assert sorted(out.cat) == ["A"] * 10 + ["C"] * 10
    ((n, _),) = fake.calls[:1]
    assert n == round(8 / 1.01)


def test_produce_nans_false_imputes_only_the_kept_rows(fake, given):
    # Two of the ten A rows miss "x"; one A row is kept.
    for _ in range(5):
        fake.encoded.clear()
        out = ConditionalSampler(fake).alter_distributions(
            given, 1, produce_nans=False, explicit_marginals={"cat": [("A", 1.0)]}
        )
        assert len(out) == 1 and out.x.notna().all()
        encoded = [k for rows in fake.encoded for k in rows.k]
        assert set(encoded) <= set(out.k)
    assert given.x.isna().sum() == 2


@pytest.mark.parametrize("produce_nans", [False, True])
def test_a_table_with_repeated_row_labels_is_altered(fake, given, produce_nans):
    # Imputing its kept rows used to fail: "Reindexing only valid with uniquely valued Index".
    given.index = [0] * 10 + [1] * 10
    before = given.copy()
    out = ConditionalSampler(fake).alter_distributions(given, 20, produce_nans=produce_nans)
    pd.testing.assert_frame_equal(given, before)
    assert list(out.index) == list(range(20)) and sorted(out.k) == list(range(20))
    assert out.x.isna().sum() == (0 if not produce_nans else 2)


def test_produce_nans_true_keeps_missing_values(fake, given, monkeypatch):
    monkeypatch.setattr(DataImputer, "impute_nans", lambda *a, **k: pytest.fail("imputed"))
    out = ConditionalSampler(fake).alter_distributions(
        given, 10, explicit_marginals={"cat": [("A", 1.0)]}
    )
    assert out.x.isna().sum() == 2


@pytest.mark.parametrize("num_rows", [0, -3])
def test_a_count_of_zero_or_less_keeps_no_row(fake, given, num_rows):
    out = ConditionalSampler(fake).alter_distributions(
        given, num_rows, explicit_marginals={"cat": [("A", 0.5), ("B", 0.5)]}
    )
    assert fake.calls == []
    assert len(out) == 0
    pd.testing.assert_series_equal(out.dtypes, given.dtypes)


def test_alter_refuses_a_dict_marginal_after_the_report_zero(fake, given):
    reports = []
    with pytest.raises(TypeError) as info:
        ConditionalSampler(fake).alter_distributions(
            given, 4, explicit_marginals={"cat": {"A": 1.0}}, progress_callback=reports.append
        )
    assert str(info.value) == DICT_MESSAGE and reports == [0]


# -- end to end on a tiny trained synthesizer --------------------------------------------------------


@pytest.fixture(scope="module")
def trained_small():
    """A synthesizer learned briefly on 300 rows: "cat" shares depend on "x" in [0, 100)."""
    import tensorflow as tf

    from vantelo.complex.tessaro import TessaroSynthesizer
    from vantelo.config import TessaroConfig

    tf.random.set_seed(0)
    rng = np.random.default_rng(0)
    n = 300
    x = rng.uniform(0.0, 100.0, n)
    cat = np.where(rng.random(n) < x / 100.0, "A", "B").astype(object)
    df = pd.DataFrame({"cat": cat, "x": x, "n": rng.integers(0, 5, n)})
    config = TessaroConfig(capacity=16, num_layers=1, latent_size=4, batch_size=32)
    synth = TessaroSynthesizer(MetaExtractor.extract(df), config=config)
    synth.learn(df, num_iterations=30, verbose=0)
    return synth, df


@pytest.mark.slow
def test_end_to_end_meets_the_targets(trained_small):
    synth, df = trained_small
    sampler = ConditionalSampler(synth)
    marginals = {
        "cat": [("A", 0.5), ("B", 0.5)],
        "x": [("[0.0, 50.0)", 0.3), ("[50.0, 100.0)", 0.7)],
    }
    out = sampler.synthesize(
        num_rows=60,
        explicit_marginals=marginals,
        generic_rules=[GreaterThan(Column("x"), Value(1.0))],
        max_trials=None,
    )
    assert len(out) == 60
    assert (out.x > 1.0).all()
    low = out.x < 50
    for cat, share in (("A", 0.5), ("B", 0.5)):
        assert ((out.cat == cat) & low).sum() == round(60 * share * 0.3)
        assert ((out.cat == cat) & ~low).sum() == round(60 * share * 0.7)
    reference = synth.synthesize(num_rows=5)
    pd.testing.assert_series_equal(out.dtypes, reference.dtypes)

    altered = sampler.alter_distributions(df, 40, explicit_marginals={"cat": marginals["cat"]})
    assert sorted(altered.cat) == ["A"] * 20 + ["B"] * 20


@pytest.mark.slow
def test_a_fruitless_search_ends_with_a_trained_synthesizer(trained, monkeypatch):
    synth, df = trained
    real = synth.synthesize
    batches = []

    def guarded(num_rows, produce_nans=True):
        batches.append(num_rows)
        if len(batches) > 100:
            raise AssertionError("the sampling loop did not end")
        return real(num_rows=num_rows, produce_nans=produce_nans)

    monkeypatch.setattr(synth, "synthesize", guarded)
    sampler = ConditionalSampler(synth, synthesis_batch_size=50)
    out = sampler.synthesize(
        20, generic_rules=[GreaterThan(Column("age"), Value(1e9))], max_trials=None
    )
    assert len(out) == 0 and list(out.columns) == list(df.columns)
    # 20 rows, then 50-row batches until more than 1,000 rows gave nothing.
    assert sum(batches) > 1000 and max(batches) == 50
