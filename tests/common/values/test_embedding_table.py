import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pytest  # noqa: E402
import tensorflow as tf  # noqa: E402

from vantelo.common.values import (  # noqa: E402
    CategoricalValue,
    ContinuousValue,
    DataFrameValue,
    SampledCategoricalValue,
)
from vantelo.common.values.embedding_table import EmbeddingTable  # noqa: E402


def container():
    values = [
        CategoricalValue("a", num_categories=3),
        ContinuousValue("x"),
        CategoricalValue("b", num_categories=6, similarity_based=True),
        SampledCategoricalValue("s", num_categories=2),
    ]
    return DataFrameValue(name="t", values={v.name: v for v in values})


def test_binding_moves_the_embeddings_into_one_table_and_keeps_the_stored_layout():
    df_value = container()
    before = {v.name: [w.copy() for w in v.get_weights()] for v in df_value.flat_values()}
    stored = df_value.to_dict()
    count = len(df_value.trainable_variables)
    df_value.value_groups()
    a, b, s = df_value["a"], df_value["b"], df_value["s"]
    assert a.embeddings_bound and b.embeddings_bound and not s.embeddings_bound
    # One table in place of the two plain values' variables.
    assert len(df_value.trainable_variables) == count - 1
    assert a.trainable_variables == [] and a.regularization_losses == []
    assert any(v is df_value._embedding_tables[0].table for v in df_value.regularization_losses)
    for value in df_value.flat_values():
        for got, expected in zip(value.get_weights(), before[value.name], strict=True):
            np.testing.assert_array_equal(got, expected)
    after = df_value.to_dict()
    for old, new in zip(stored["values"], after["values"], strict=True):
        assert [w.shape for w in old["weights"]] == [w.shape for w in new["weights"]]
    np.testing.assert_array_equal(np.asarray(b.embeddings_mu), before["b"][0])


def test_set_weights_of_a_bound_value_writes_its_block_only():
    df_value = container()
    df_value.value_groups()
    a, b = df_value["a"], df_value["b"]
    b_before = np.asarray(b.embeddings_mu).copy()
    embeddings = np.arange(16, dtype=np.float32).reshape(4, 4)
    a.set_weights([embeddings, np.array([0.1, 0.2, 0.3, 0.4], np.float32)])
    np.testing.assert_array_equal(np.asarray(a.embeddings_mu), embeddings)
    np.testing.assert_allclose(a.frequencies.numpy(), [0.1, 0.2, 0.3, 0.4])
    np.testing.assert_array_equal(np.asarray(b.embeddings_mu), b_before)
    lookup = a.unify_inputs(tf.constant([2, 0], dtype=tf.int64)).numpy()
    np.testing.assert_array_equal(lookup, embeddings[[2, 0]])
    with pytest.raises(ValueError, match="shape"):
        a.set_weights([np.zeros((3, 4), np.float32), np.zeros(4, np.float32)])


def test_a_rebuilt_container_binds_the_stored_embeddings():
    df_value = container()
    df_value.value_groups()
    df_value["a"].set_weights([np.full((4, 4), 0.5, np.float32), np.ones(4, np.float32)])
    rebuilt = DataFrameValue.from_dict(df_value.to_dict())
    rebuilt.value_groups()
    for name in ("a", "b"):
        np.testing.assert_array_equal(
            np.asarray(rebuilt[name].embeddings_mu), np.asarray(df_value[name].embeddings_mu)
        )


def test_a_value_is_bound_once_and_containers_sharing_it_train_its_table():
    df_value = container()
    df_value.value_groups()
    with pytest.raises(ValueError, match="'a'"):
        EmbeddingTable([df_value["a"]])
    with pytest.raises(ValueError, match="bound to a table already"):
        df_value["a"].bind_embeddings(df_value._embedding_tables[0], 0)
    # A container holding bound values (the sum of two, say) holds their table too.
    total = df_value + DataFrameValue(values={"z": ContinuousValue("z")})
    table = df_value._embedding_tables[0].table
    assert any(v is table for v in total.trainable_variables)
    assert total.value_groups().grouped_names == ["a", "x", "b", "z"]
