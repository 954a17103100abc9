"""The difference synthesizer and its keyword routing."""

import textwrap

import numpy as np
import pandas as pd
import pytest

from vantelo.complex.ivrendel import QuennetDifferenceSynthesizer, get_valid_kwargs
from vantelo.config import TessaroConfig


def small_config():
    return TessaroConfig(capacity=8, num_layers=1, latent_size=2, batch_size=16)


class FakeTransformer:
    """The attributes of a difference transformer that the synthesizer reads."""

    primary_id_column = "id"
    category_column = "NUM_GROUP_ENTRIES"

    def __init__(self, single, multi, category_counts=None, rows=10):
        self.df_1_entry_per_group = single
        self.df_multi_entry_per_group_diff = multi
        self.category_counts = category_counts
        self.df = pd.DataFrame({"x": range(rows)})
        self.requests = []

    def postprocess_quennet_difference_method(self, df_synth, counts):
        self.requests.append((len(df_synth), counts))
        return pd.DataFrame({"UNIQUE_ID": [1]})

    def __str__(self):
        return "FakeTransformer()"


def single_rows(n=20):
    rng = np.random.default_rng(0)
    return pd.DataFrame({"id": np.arange(n), "amount": rng.normal(size=n)})


def multi_rows(n=40):
    rng = np.random.default_rng(1)
    return pd.DataFrame(
        {
            "id": np.repeat(np.arange(n // 2), 2),
            "NUM_GROUP_ENTRIES": 2,
            "amount_diff": rng.normal(size=n),
        }
    )


# -- keyword routing ----------------------------------------------------------------------------


def declares_a_and_c(a=None, c=None):
    pass


def takes_anything(a=None, **rest):
    pass


class Target:
    def __init__(self, a, c=None):
        pass

    def method(self, a, d=None):
        pass


@pytest.mark.parametrize(
    "function, force_remove, expected",
    [
        (declares_a_and_c, None, {"a": 1}),
        (takes_anything, None, {"a": 1, "b": 2}),
        (takes_anything, ["a", "z"], {"b": 2}),
        (declares_a_and_c, [], {"a": 1}),
        (Target, None, {"a": 1}),  # a class: its constructor's parameters
        (Target(1).method, None, {"a": 1}),
    ],
)
def test_keywords_routed(function, force_remove, expected):
    kwargs = {"a": 1, "b": 2}
    result = get_valid_kwargs(kwargs, function, force_remove=force_remove)
    assert result == expected
    assert kwargs == {"a": 1, "b": 2}
    assert result is not kwargs


def test_routing_argument_types():
    class Mapping(dict):
        pass

    with pytest.raises(TypeError, match="Argument 'kwargs' has incorrect type"):
        get_valid_kwargs(Mapping(a=1), declares_a_and_c)
    with pytest.raises(TypeError, match="Argument 'force_remove' has incorrect type"):
        get_valid_kwargs({}, declares_a_and_c, force_remove=("a",))


def test_routing_to_the_package_targets():
    from vantelo.complex.tessaro import TessaroSynthesizer
    from vantelo.metadata.factory import MetaExtractor

    kwargs = {"config": 1, "type_overrides": 2, "associations": 3, "num_iterations": 4}
    assert get_valid_kwargs(kwargs, TessaroSynthesizer) == {"config": 1, "type_overrides": 2}
    assert get_valid_kwargs(kwargs, MetaExtractor.extract, force_remove=["config"]) == {
        "associations": 3
    }


@pytest.mark.parametrize(
    "kwargs, name, expected",
    [
        (dict(primary_id_column=1), "primary_id_column", "str"),
        (dict(primary_quennet_column=None), "primary_quennet_column", "str"),
        (dict(columns_to_diff=("spend",)), "columns_to_diff", "list"),
        (
            dict(columns_to_cast_to_quennet_datatypes="when"),
            "columns_to_cast_to_quennet_datatypes",
            "list",
        ),
        # The first wrong argument is named.
        (dict(primary_quennet_column=2, columns_to_diff=None), "primary_quennet_column", "str"),
    ],
)
def test_from_df_tests_its_arguments_before_any_work(kwargs, name, expected):
    df = pd.DataFrame({"visitor": [1, 1], "when": ["2024-01-01", "2024-01-02"], "spend": [1.0, 2]})
    before = df.copy()
    arguments = dict(
        primary_id_column="visitor", primary_quennet_column="when", columns_to_diff=["spend"]
    )
    arguments.update(kwargs)
    with pytest.raises(
        TypeError, match=r"Argument '%s' has incorrect type \(expected %s" % (name, expected)
    ):
        QuennetDifferenceSynthesizer.from_df(df, **arguments)
    pd.testing.assert_frame_equal(df, before)


# -- state, printed lines, assertions -----------------------------------------------------------


def test_fresh_synthesizer(capsys):
    synth = QuennetDifferenceSynthesizer(FakeTransformer(single_rows(), multi_rows()))
    assert synth._name == "quennet_difference_synthesizer"
    assert repr(synth) == (
        "QuennetDifferenceSynthesizer(time_diff_transformer=FakeTransformer(), "
        "df_meta_single_row=None, df_meta_multi_row=None, synth_single_row=None, "
        "synth_multi_row=None, )"
    )
    with pytest.raises(AssertionError) as error:
        synth.learn()
    assert (
        str(error.value) == "Synthesizer has not been extracted. Call .extract() before .learn()."
    )
    with pytest.raises(AssertionError) as error:
        synth.synthesize()
    assert str(error.value) == (
        "Synthesizer has not been trained. Call .learn() before .synthesize()."
    )
    assert QuennetDifferenceSynthesizer.fit is QuennetDifferenceSynthesizer.learn
    assert QuennetDifferenceSynthesizer.sample is QuennetDifferenceSynthesizer.synthesize


def test_only_multi_row_entities(capsys):
    transformer = FakeTransformer(single_rows(0), multi_rows(), category_counts={2: 3})
    synth = QuennetDifferenceSynthesizer(transformer)
    synth.extract(config=small_config())
    assert capsys.readouterr().out == (
        "Note: No records with just 1 row exist in original data so no records with 1 row will "
        "be produced\n"
    )
    assert synth.synth_single_row is None and synth.df_meta_single_row is None
    synth.learn(num_iterations=2, verbose=0)
    assert capsys.readouterr().out.splitlines()[0] == "Training multi-row synthesizer"
    synth.synthesize(num_rows=50)
    assert transformer.requests == [(50, {2: 3})]  # 5 x the 10 training rows


def test_only_single_row_entities():
    transformer = FakeTransformer(single_rows(), multi_rows(0))
    synth = QuennetDifferenceSynthesizer(transformer)
    with pytest.raises(AssertionError) as error:
        synth.extract()
    assert str(error.value) == (
        "No id in the 'id' column has more than 1 record associated with it, so this data is "
        "not real quennet data and this synthesizer should not be used on it."
    )
    assert synth.synth_single_row is not None and synth.synth_multi_row is None
    with pytest.raises(AssertionError):
        synth.learn()


def test_keywords_reach_both_synthesizers(capsys, monkeypatch):
    transformer = FakeTransformer(single_rows(), multi_rows(), category_counts={2: 2})
    synth = QuennetDifferenceSynthesizer(transformer)
    config = small_config()
    synth.extract(config=config, num_iterations=3)
    assert synth.synth_single_row.config is config and synth.synth_multi_row.config is config
    seen = []
    for part in (synth.synth_single_row, synth.synth_multi_row):
        monkeypatch.setattr(
            part,
            "learn",
            lambda df, num_iterations=None, verbose=1, callbacks=None, df_train=None: seen.append(
                num_iterations
            ),
        )
    synth.learn(num_iterations=3, produce_nans=False)
    assert capsys.readouterr().out.splitlines() == [
        "Training single-row synthesizer",
        "Training multi-row synthesizer",
    ]
    assert seen == [3, 3]


def test_synthesis_stacks_rebuilt_entities_over_single_rows(monkeypatch):
    transformer = FakeTransformer(single_rows(), multi_rows(), category_counts={2: 2})
    synth = QuennetDifferenceSynthesizer(transformer)
    synth.extract(config=small_config())
    calls = []

    def fake(name):
        def synthesize(num_rows, produce_nans=True, progress_callback=None):
            calls.append((name, num_rows, produce_nans))
            if name == "single":
                return pd.DataFrame({"id": range(num_rows), "amount": 0.0})
            return pd.DataFrame({"NUM_GROUP_ENTRIES": [2] * num_rows})

        return synthesize

    monkeypatch.setattr(synth.synth_single_row, "synthesize", fake("single"))
    monkeypatch.setattr(synth.synth_multi_row, "synthesize", fake("multi"))
    out = synth.synthesize(produce_nans=False)
    assert calls == [("single", 20, False), ("multi", 50, False)]
    assert list(out.columns) == ["UNIQUE_ID", "id", "amount"]
    assert len(out) == 21
    calls.clear()
    synth.synthesize(num_rows=3, multi_row_category_counts={2: 1})
    assert calls[0] == ("single", 3, True)
    assert transformer.requests[-1][1] == {2: 1}
    for bad in (dict(num_rows=True), dict(num_rows=2.0), dict(multi_row_category_counts=[])):
        with pytest.raises(TypeError, match="has incorrect type"):
            synth.synthesize(**bad)


def test_difference_rows_are_drawn_again_until_enough(monkeypatch):
    # Each draw gives 50 rows of which 5 have two rows per entity; 4 entities need 12.
    transformer = FakeTransformer(single_rows(0), multi_rows(), category_counts={2: 4})
    synth = QuennetDifferenceSynthesizer(transformer)
    synth.extract(config=small_config())
    draws = []

    def synthesize(num_rows, produce_nans=True, progress_callback=None):
        draws.append(num_rows)
        return pd.DataFrame({"NUM_GROUP_ENTRIES": [2] * 5 + [3] * (num_rows - 5)})

    monkeypatch.setattr(synth.synth_multi_row, "synthesize", synthesize)
    synth.synthesize()
    assert draws == [50, 50, 50]
    assert transformer.requests[-1] == (150, {2: 4})

    draws.clear()
    with pytest.raises(ValueError) as error:
        synth.synthesize(multi_row_category_counts={2: 100})
    assert len(draws) == 10
    assert str(error.value).endswith("synthetic records are available. Please synthesize more.")


def test_model_files_are_not_supported():
    synth = QuennetDifferenceSynthesizer(FakeTransformer(single_rows(), multi_rows()))
    with pytest.raises(NotImplementedError):
        synth.export_model()
    with pytest.raises(TypeError):
        synth.export_model(open(__file__, "rb"), "title")
    with pytest.raises(NotImplementedError):
        QuennetDifferenceSynthesizer.import_model()
    with pytest.raises(NotImplementedError):
        QuennetDifferenceSynthesizer.check_model_dict_compatibility()
    with pytest.raises(TypeError, match="Argument 'variables' has incorrect type"):
        QuennetDifferenceSynthesizer._from_dict([])
    with pytest.raises(NotImplementedError):
        QuennetDifferenceSynthesizer._from_dict({})


def test_state_checks_hold_without_assertions(run_python):
    script = textwrap.dedent(
        """
        import pandas as pd
        from vantelo.complex.ivrendel import QuennetDifferenceSynthesizer

        class T:
            primary_id_column = "id"
            df_1_entry_per_group = pd.DataFrame()
            df_multi_entry_per_group_diff = pd.DataFrame()

        # Built without the base constructor, so that the child needs no TensorFlow.
        synth = QuennetDifferenceSynthesizer.__new__(QuennetDifferenceSynthesizer)
        synth.time_diff_transformer = T()
        synth.df_single_row = T.df_1_entry_per_group
        synth.df_multi_row_diff = T.df_multi_entry_per_group_diff
        synth.synth_single_row = synth.synth_multi_row = None
        for step in (synth.extract, synth.learn, synth.synthesize):
            try:
                step()
            except AssertionError:
                print("refused")
        """
    )
    result = run_python(script, "-O")
    lines = result.stdout.splitlines()
    assert [line for line in lines if line == "refused"] == ["refused"] * 3, result.stderr


# -- end to end ---------------------------------------------------------------------------------


@pytest.mark.slow
def test_from_df_on_a_visits_table(capsys):
    rng = np.random.default_rng(3)
    rows = []
    for visitor, count in enumerate([1, 1, 2, 2, 2, 3, 3, 1, 2, 3] * 3, start=100):
        start = pd.Timestamp("2024-01-01") + pd.Timedelta(days=int(rng.integers(0, 30)))
        for k in range(count):
            rows.append(
                {
                    "visitor": visitor,
                    "when": start + pd.Timedelta(days=k),
                    "spend": float(rng.normal(20, 5)),
                }
            )
    df = pd.DataFrame(rows)
    before = df.copy()
    synth = QuennetDifferenceSynthesizer.from_df(
        df,
        "visitor",
        "when",
        ["when", "spend"],
        config=small_config(),
        num_iterations=20,
        verbose=0,
    )
    pd.testing.assert_frame_equal(df, before)
    counts = synth.time_diff_transformer.category_counts
    assert counts == {2: 12, 3: 9}
    out = synth.synthesize()
    unique_id = synth.time_diff_transformer.unique_id_column
    rebuilt = out[out[unique_id].notna()]
    assert sorted(rebuilt[unique_id].unique().tolist()) == list(range(1, 22))
    assert rebuilt.groupby(unique_id).size().value_counts().to_dict() == {2: 12, 3: 9}
    assert len(out) - len(rebuilt) == 9  # the single-row entities
