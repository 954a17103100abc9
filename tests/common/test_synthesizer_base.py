import io

import numpy as np
import pytest
import tensorflow as tf

from vantelo import __version__
from vantelo.common.sollack import CompressionType, ModelBinary
from vantelo.common.synthesizer import Synthesizer
from vantelo.metadata.data_frame_meta import DataFrameMeta


class Text(str):
    pass


@pytest.fixture
def synth():
    return Synthesizer("s")


def exported(synthesizer, **kwargs):
    stream = io.BytesIO()
    synthesizer.export_model(stream, **kwargs)
    return ModelBinary.from_file_or_path(io.BytesIO(stream.getvalue()))


class TestConstruction:
    def test_variables_of_a_new_synthesizer(self, synth):
        variables = synth._get_variables()
        assert variables == {"name": "s", "global_step": 0}
        assert list(variables) == ["name", "global_step"]
        assert type(variables["global_step"]) is np.int64

    def test_step_is_a_non_trainable_int64_variable_and_the_summary_step(self, synth):
        step = synth._global_step
        assert step.dtype == tf.int64 and not step.trainable
        assert tf.summary.experimental.get_step() is step

    @pytest.mark.parametrize("name", [None, b"s", Text("s"), 1])
    def test_name_must_be_exactly_str(self, name):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            Synthesizer(name)

    def test_df_meta_property(self, synth):
        with pytest.raises(AttributeError, match="df_meta is not set"):
            _ = synth.df_meta
        assert not hasattr(synth, "df_meta")
        meta = DataFrameMeta(name="t")
        synth.df_meta = meta
        assert synth.df_meta is meta
        synth.df_meta = None
        with pytest.raises(AttributeError, match="df_meta is not set"):
            _ = synth.df_meta


class TestDeclaredOperations:
    @pytest.mark.parametrize(
        "call",
        [
            lambda s: s.learn(None, 10),
            lambda s: s.learn(None, None),
            lambda s: s.synthesize(5),
            lambda s: s._get_values(),
            lambda s: s._get_all_values(),
            lambda s: s._get_data_feed_dict(None),
            lambda s: s._get_losses(),
            lambda s: s._get_losses({}),
            lambda s: Synthesizer.import_model(io.BytesIO()),
        ],
    )
    def test_not_implemented(self, synth, call):
        with pytest.raises(NotImplementedError):
            call(synth)

    @pytest.mark.parametrize(
        "call, name",
        [
            (lambda s: s.learn(None, 2.5), "num_iterations"),
            (lambda s: s.learn(None, True), "num_iterations"),
            (lambda s: s.synthesize(True), "num_rows"),
            (lambda s: s.synthesize(5.0), "num_rows"),
            (lambda s: s._get_losses([]), "data"),
        ],
    )
    def test_arguments_are_tested_first(self, synth, call, name):
        with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
            call(synth)

    def test_learn_requires_num_iterations(self, synth):
        with pytest.raises(TypeError, match="num_iterations"):
            synth.learn(None)

    @pytest.mark.parametrize("values", [[], ["v"], None])
    def test_all_values_passes_a_list_or_none(self, values):
        class Values(Synthesizer):
            def _get_values(self):
                return values

        assert Values("v")._get_all_values() is values

    def test_all_values_refuses_other_results(self):
        class Values(Synthesizer):
            def _get_values(self):
                return ("v",)

        with pytest.raises(TypeError, match="Expected list, got tuple"):
            Values("v")._get_all_values()

    def test_logging_prints_two_lines(self, capsys):
        assert Synthesizer._logging(None, 3, {"a": 0.5, "b": 12}) is False
        assert capsys.readouterr().out == "\niteration: 3\na=5.00e-01, b=1.20e+01\n"

    def test_logging_of_nothing_prints_an_empty_line(self, capsys):
        Synthesizer._logging(None, 0, {})
        assert capsys.readouterr().out == "\niteration: 0\n\n"


class TestSetVariables:
    def test_restores_the_step_and_registers_it(self, synth):
        other = Synthesizer("other")
        synth._set_variables({"name": "s", "global_step": np.int64(12)})
        assert synth._global_step.numpy() == 12
        assert synth._get_variables()["global_step"] == 12
        assert tf.summary.experimental.get_step() is synth._global_step
        assert other._global_step.numpy() == 0

    @pytest.mark.parametrize(
        "variables, error",
        [
            ({"name": "other", "global_step": 12}, AssertionError),
            ({"global_step": 12}, KeyError),
            ({"name": "s"}, KeyError),
        ],
    )
    def test_refused_variables_leave_the_step(self, synth, variables, error):
        synth._global_step.assign(4)
        with pytest.raises(error):
            synth._set_variables(variables)
        assert synth._global_step.numpy() == 4

    def test_variables_must_be_a_dict(self, synth):
        with pytest.raises(TypeError, match="Argument 'variables' has incorrect type"):
            synth._set_variables([("name", "s")])


class TestExport:
    def test_default_author_and_stored_dictionary(self, synth):
        synth._global_step.assign(7)
        binary = exported(synth, title="t")
        assert binary.title == "t"
        assert binary.author == "SDK-v" + __version__
        assert binary.description is None
        assert binary.body_compression is CompressionType.NONE
        d = binary.get_model_dict()
        assert d == {"name": "s", "global_step": 7, "version": __version__}
        assert list(d) == ["name", "global_step", "version"]

    def test_most_derived_variables_are_exported_with_version_last(self):
        class Derived(Synthesizer):
            def _get_variables(self):
                variables = super()._get_variables()
                variables.update(extra=[1, 2], version="0.1")
                return variables

        d = exported(Derived("d"), title="t", description="x", author="me").get_model_dict()
        assert d == {"name": "d", "global_step": 0, "extra": [1, 2], "version": __version__}

    def test_exported_variables_restore(self, synth):
        synth._global_step.assign(9)
        restored = Synthesizer("s")
        restored._set_variables(exported(synth, title="t").get_model_dict())
        assert restored._global_step.numpy() == 9

    @pytest.mark.parametrize(
        "kwargs, name",
        [
            ({"title": None}, "title"),
            ({"title": Text("t")}, "title"),
            ({"title": "t", "description": 1}, "description"),
            ({"title": "t", "author": b"a"}, "author"),
        ],
    )
    def test_wrong_types_write_nothing(self, synth, kwargs, name):
        stream = io.BytesIO()
        with pytest.raises(TypeError, match="Argument '%s'" % name):
            synth.export_model(stream, **kwargs)
        assert stream.getvalue() == b""
