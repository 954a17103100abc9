from collections import OrderedDict

import numpy as np
import pytest
import tensorflow as tf

from vantelo.common.transformations import (
    DenseTransformation,
    ModulationTransformation,
    Transformation,
)


class Scaling(Transformation):
    """A block with one variable, registered for regularisation."""

    def __init__(self, name, input_size, output_size, dtype=tf.float32):
        super().__init__(name=name, input_size=input_size, output_size=output_size, dtype=dtype)
        self.factor = self.add_regularization_weights(
            self.add_weight(name="factor", shape=(input_size, output_size), trainable=True)
        )
        self.built = True

    def call(self, inputs):
        return tf.matmul(inputs, self.factor)


class ScalingChild(Scaling):
    pass


class NameSubclass(str):
    pass


@pytest.fixture
def block():
    return Scaling("scaling", 3, 2)


@pytest.mark.parametrize(
    "name, got", [(None, "NoneType"), (NameSubclass("x"), "NameSubclass"), (3, "int")]
)
def test_constructor_refuses_a_name_that_is_not_exactly_a_string(name, got):
    with pytest.raises(TypeError) as info:
        Scaling(name, 3, 2)
    assert str(info.value) == (f"Argument 'name' has incorrect type (expected str, got {got})")


@pytest.mark.parametrize("input_shape", [(4, 3), (4, 7, 3), (2, 4, 7, 3), None])
def test_output_shape_is_any_rows_by_output_size(block, input_shape):
    assert block.compute_output_shape(input_shape) == [None, 2]


def test_dictionary_holds_class_name_config_and_weights_in_order(block):
    d = block.to_dict()
    assert list(d) == ["class_name", "config", "weights"]
    assert d["class_name"] == "Scaling"
    assert d["config"]["name"] == "scaling"
    assert (d["config"]["input_size"], d["config"]["output_size"]) == (3, 2)
    assert "trainable" not in d["config"]
    assert len(d["weights"]) == 1
    np.testing.assert_array_equal(d["weights"][0], block.factor.numpy())


@pytest.mark.parametrize("rebuild", ["from_dict", "build_from_registry"])
def test_rebuilt_block_has_the_stored_weights_and_is_trainable(block, rebuild):
    block.trainable = False
    d = block.to_dict()
    rebuilt = getattr(Scaling if rebuild == "from_dict" else Transformation, rebuild)(d)
    assert type(rebuilt) is Scaling
    assert rebuilt is not block
    assert rebuilt.trainable
    np.testing.assert_array_equal(rebuilt.factor.numpy(), block.factor.numpy())
    assert rebuilt.regularization_losses == [rebuilt.factor]


@pytest.mark.parametrize("rebuild", ["from_dict", "build_from_registry"])
def test_empty_weights_keep_the_constructor_weights(block, rebuild, monkeypatch):
    d = {**block.to_dict(), "weights": []}

    def refuse(self, weights):
        raise AssertionError("set_weights must not be called")

    monkeypatch.setattr(Scaling, "set_weights", refuse)
    rebuilt = getattr(Scaling if rebuild == "from_dict" else Transformation, rebuild)(d)
    assert rebuilt.factor.shape == (3, 2)


def test_from_config_and_class_builds_with_fresh_weights(block):
    rebuilt = Transformation.from_config_and_class(
        {"class_name": "Scaling", "config": block.get_config()}
    )
    assert type(rebuilt) is Scaling
    assert not np.array_equal(rebuilt.factor.numpy(), block.factor.numpy())


def test_from_dict_refuses_the_dictionary_of_another_class():
    d = ModulationTransformation("m", 2, 3).to_dict()
    with pytest.raises(ValueError) as info:
        DenseTransformation.from_dict(d)
    assert str(info.value) == (
        "Dictionary for class ModulationTransformation was given when trying to create "
        "DenseTransformation."
    )


@pytest.mark.parametrize("cls, stored", [(ScalingChild, "Scaling"), (Scaling, "ScalingChild")])
def test_from_dict_accepts_only_its_very_class(cls, stored, block):
    with pytest.raises(ValueError, match=f"^Dictionary for class {stored} was given"):
        cls.from_dict({**block.to_dict(), "class_name": stored})


@pytest.mark.parametrize("operation", ["from_dict", "from_config_and_class", "build_from_registry"])
@pytest.mark.parametrize("d, got", [(None, "NoneType"), (OrderedDict(), "OrderedDict")])
def test_dictionary_operations_refuse_what_is_not_exactly_a_dict(operation, d, got):
    owner = Scaling if operation == "from_dict" else Transformation
    with pytest.raises(TypeError) as info:
        getattr(owner, operation)(d)
    assert str(info.value) == f"Argument 'd' has incorrect type (expected dict, got {got})"


@pytest.mark.parametrize("operation", ["from_dict", "build_from_registry"])
@pytest.mark.parametrize("missing", ["class_name", "config", "weights"])
def test_missing_entry_fails_with_a_key_error_naming_it(block, operation, missing):
    d = block.to_dict()
    del d[missing]
    owner = Scaling if operation == "from_dict" else Transformation
    with pytest.raises(KeyError) as info:
        getattr(owner, operation)(d)
    assert info.value.args == (missing,)


@pytest.mark.parametrize("operation", ["from_dict", "build_from_registry"])
def test_weights_that_do_not_fit_fail(block, operation):
    owner = Scaling if operation == "from_dict" else Transformation
    wrong_count = {**block.to_dict(), "weights": block.get_weights() * 2}
    wrong_shape = {**block.to_dict(), "weights": [np.zeros((2, 3), np.float32)]}
    for d in (wrong_count, wrong_shape):
        with pytest.raises(ValueError):
            getattr(owner, operation)(d)
    with pytest.raises(TypeError):
        getattr(owner, operation)({**block.to_dict(), "weights": None})


def test_registry_holds_every_block_class_but_the_base():
    registry = Transformation.get_registry()
    assert registry["DenseTransformation"] is DenseTransformation
    assert registry["ModulationTransformation"] is ModulationTransformation
    assert registry["Scaling"] is Scaling and registry["ScalingChild"] is ScalingChild
    assert "Transformation" not in registry
    assert all(name == cls.__name__ for name, cls in registry.items())
    with pytest.raises(KeyError) as info:
        Transformation.build_from_registry(
            {"class_name": "Transformation", "config": {}, "weights": []}
        )
    assert info.value.args == ("Transformation",)


def test_registry_finds_a_class_defined_after_an_earlier_call():
    assert "LateComerTransformation" not in Transformation.get_registry()

    class LateComerTransformation(Scaling):
        pass

    assert Transformation.get_registry()["LateComerTransformation"] is LateComerTransformation
    d = LateComerTransformation("late", 2, 2).to_dict()
    assert type(Transformation.build_from_registry(d)) is LateComerTransformation


def test_registration_of_lists_tuples_and_single_variables(block):
    a = block.add_weight(name="a", shape=(1,))
    b = block.add_weight(name="b", shape=(1,))
    pair = [a, b]
    assert block.add_regularization_weights(pair) is pair
    assert block.regularization_losses[1:] == [a, b]
    both = (a, b)
    assert block.add_regularization_weights(both) is both
    assert block.regularization_losses[-1] is both
    assert block.add_regularization_weights(a) is a
    assert len(block.regularization_losses) == 5
    block.regularization_losses.append(b)
    assert len(block.regularization_losses) == 6
