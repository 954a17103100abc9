"""The two-table synthesizer: child counts per parent, the relation, learning and generation."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vantelo.complex import bellmoss
from vantelo.complex.bellmoss import (
    TwoTableSynthesizer,
    _get_foreign_key_count,
    _join_foreign_key_count,
)
from vantelo.metadata.factory import MetaExtractor
from vantelo.model.models import Enumeration

from .conftest import small_config


class FakeSynthesizer:
    """Stands in for the tabular synthesizer: records its calls and generates with
    ``generate(n)``."""

    def __init__(self, df_meta, type_overrides=None, config=None):
        self.df_meta = df_meta
        self.type_overrides = type_overrides
        self.inits = []
        self.learned = []
        self.calls = []
        self.generate = None
        self._df_model_shallow = {}

    def _init_engine(self, df_meta, type_overrides=None):
        self.inits.append(df_meta)
        self.df_meta = df_meta

    def learn(self, df_train, num_iterations=None, callbacks=None, verbose=1):
        self.learned.append((df_train.copy(), num_iterations, callbacks, verbose))

    def synthesize(self, num_rows, produce_nans=True):
        self.calls.append((num_rows, produce_nans))
        return self.generate(num_rows)


@pytest.fixture
def fake(monkeypatch):
    monkeypatch.setattr(bellmoss, "TessaroSynthesizer", FakeSynthesizer)


def customers_and_orders():
    customers = pd.DataFrame({"score": [1.0, 2.0, 3.0, 4.0], "cid": [10, 11, 12, 13]})
    orders = pd.DataFrame(
        {
            "oid": np.arange(7),
            "cid": [10, 10, 12, 99, np.nan, 10, 12],
            "amount": np.arange(7.0),
        }
    )
    return customers, orders


def metas():
    customers, orders = customers_and_orders()
    return MetaExtractor.extract(customers), MetaExtractor.extract(orders)


# -- counts per key ---------------------------------------------------------------------------


def test_counts_per_key_leave_out_missing_keys():
    _, orders = customers_and_orders()
    counts = _get_foreign_key_count(orders, "cid")
    assert counts.name == "fk_count"
    assert counts.to_dict() == {10.0: 3, 12.0: 2, 99.0: 1}
    assert counts.iloc[0] == 3  # largest first


def test_joined_counts_key_first_count_last_zero_for_childless():
    customers, orders = customers_and_orders()
    customers = pd.concat([customers, customers.iloc[[0]]], ignore_index=True)  # duplicate 10
    customers.index = [5, 6, 7, 8, 9]
    joined = _join_foreign_key_count(customers, "cid", _get_foreign_key_count(orders, "cid"))
    assert list(joined.columns) == ["cid", "score", "fk_count"]
    assert joined["fk_count"].dtype == np.int64
    assert joined["fk_count"].tolist() == [3, 0, 2, 0, 3]  # the orphan key 99 is dropped
    assert joined.index.tolist() == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("function", [_get_foreign_key_count, _join_foreign_key_count])
def test_key_must_be_a_str(function):
    customers, _ = customers_and_orders()
    args = (customers, 1) if function is _get_foreign_key_count else (customers, 1, None)
    with pytest.raises(TypeError, match="Argument 'key'"):
        function(*args)


def test_relation_keeps_orphans_and_missing_keys_in_table_2(fake):
    customers, orders = customers_and_orders()
    before = (customers.copy(), orders.copy())
    synth = TwoTableSynthesizer(metas(), ("cid", "oid"))
    df_1, df_2 = synth._build_relation((customers, orders))
    assert df_1["fk_count"].tolist() == [3, 0, 2, 0]
    assert list(df_2.columns) == ["oid", "amount"] and len(df_2) == 7
    pd.testing.assert_frame_equal(customers, before[0])
    pd.testing.assert_frame_equal(orders, before[1])


# -- construction -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "keys, relation, name, explanation",
    [
        (("x", None), None, "x", "Table 1 has no column 'x' ('score', 'cid'): keys[0] names"),
        (("cid", None), {"x": "cid"}, "x", "Table 1 has no column 'x' ('score', 'cid'): the rel"),
        (("cid", None), {"cid": "y"}, "y", "Table 2 has no column 'y' ('oid', 'cid', 'amount')"),
        (("cid", "z"), None, "z", "Table 2 has no column 'z' ('oid', 'cid', 'amount'): keys[1]"),
    ],
)
def test_unknown_columns_are_refused_saying_what_is_expected(
    fake, keys, relation, name, explanation
):
    with pytest.raises(ValueError) as error:
        TwoTableSynthesizer(metas(), keys, relation)
    message = str(error.value).replace("its columns: ", "")
    assert message.startswith(name + " is not a valid column name. ")
    assert explanation in message


def test_a_foreign_key_given_as_table_2s_key_is_explained(fake):
    customers, orders = customers_and_orders()
    orders = orders.rename(columns={"cid": "customer"})
    df_metas = (MetaExtractor.extract(customers), MetaExtractor.extract(orders))
    with pytest.raises(ValueError) as error:
        TwoTableSynthesizer(df_metas, ("cid", "customer"))
    message = str(error.value)
    assert message.startswith("cid is not a valid column name. Table 2 has no column 'cid'")
    assert "keys=('cid', None), relation={'cid': 'customer'}" in message
    synth = TwoTableSynthesizer(df_metas, keys=("cid", None), relation={"cid": "customer"})
    assert synth._foreign_key == "customer"


@pytest.mark.parametrize("relation", [{}, {"cid": "cid", "score": "amount"}])
def test_relation_of_other_than_one_entry_is_refused(fake, relation):
    with pytest.raises(ValueError):
        TwoTableSynthesizer(metas(), ("cid", None), relation)


@pytest.mark.parametrize(
    "args, name",
    [
        (([None, None], ("cid", None)), "df_metas"),
        (((None, None), ["cid", None]), "keys"),
        (((None, None), ("cid", None), [("cid", "cid")]), "relation"),
    ],
)
def test_argument_types(fake, args, name):
    with pytest.raises(TypeError, match="Argument '%s'" % name):
        TwoTableSynthesizer(*args)


def test_default_relation_and_text_form(fake):
    df_metas = metas()
    synth = TwoTableSynthesizer(df_metas, ("cid", None))
    assert synth.relation == {"cid": "cid"}
    assert repr(synth) == "TwoTableSynthesizer(df_metas=%s, keys=('cid', None), relation=%s)" % (
        str(df_metas),
        "{'cid': 'cid'}",
    )
    given = {"cid": "cid"}
    assert TwoTableSynthesizer(df_metas, ("cid", None), given).relation is given


# -- learning ---------------------------------------------------------------------------------


def test_callbacks_that_are_not_a_list_are_refused_before_any_rebuild(fake):
    synth = TwoTableSynthesizer(metas(), ("cid", None))
    with pytest.raises(TypeError, match="Argument 'callbacks'"):
        synth.learn(customers_and_orders(), callbacks=(object(),))
    assert synth._synthesizers[0].inits == []


def test_learn_rebuilds_both_tables_on_fresh_metas(fake):
    synth = TwoTableSynthesizer(metas(), ("cid", "oid"))
    callbacks = []
    synth.fit(customers_and_orders(), num_iterations=3, callbacks=callbacks, verbose=0)
    first, second = synth._synthesizers
    assert list(first.inits[0].columns) == ["cid", "score", "fk_count"]
    assert list(second.inits[0].columns) == ["oid", "amount"]
    df, iterations, given_callbacks, verbose = first.learned[0]
    assert (iterations, verbose) == (3, 0) and given_callbacks is callbacks
    assert second.learned[0][2] is callbacks


# -- generation -------------------------------------------------------------------------------


def enumeration(name, n=10):
    meta = MetaExtractor.extract(pd.DataFrame({name: np.arange(n)}))[name]
    return Enumeration(meta=meta).fit(pd.DataFrame({name: np.arange(n)}))


@pytest.fixture
def generating(fake):
    """A learned-looking synthesizer: table 1 generates ``counts``, table 2 numbers "line" and
    "oid" from 0 in every call and draws "amount"."""
    synth = TwoTableSynthesizer(metas(), ("cid", "oid"))
    first, second = synth._synthesizers

    def set_counts(counts, dtype=None):
        def generate(n):
            return pd.DataFrame(
                {
                    "cid": np.arange(100, 100 + n),
                    "score": np.zeros(n),
                    "fk_count": pd.Series(counts[:n], dtype=dtype),
                }
            )

        first.generate = generate

    def generate_children(n):
        return pd.DataFrame({"oid": np.arange(n), "line": np.arange(n), "amount": np.ones(n)})

    second.generate = generate_children
    second.df_meta = MetaExtractor.extract(generate_children(3))
    draws = []
    oid_model = enumeration("oid")
    original_sample = oid_model.sample

    def recording_sample(n, produce_nans=True, conditions=None):
        draws.append((n, produce_nans))
        return original_sample(n, produce_nans=produce_nans)

    oid_model.sample = recording_sample
    second._df_model_shallow = {"oid": oid_model, "line": enumeration("line")}
    return SimpleNamespace(synth=synth, set_counts=set_counts, draws=draws)


@pytest.mark.parametrize(
    "counts, dtype",
    [([2, 0, -1, np.nan, 3], "float64"), ([2, 0, 0, pd.NA, 3], "Int64"), ([2, 0, 0, 0, 3], None)],
)
def test_every_parent_gets_its_count_of_children_in_one_call(generating, counts, dtype):
    generating.set_counts(counts, dtype)
    df_1, df_2 = generating.synth.synthesize(5, produce_nans=False)
    assert "fk_count" not in df_1 and len(df_1) == 5
    assert df_2["cid"].tolist() == [100, 100, 104, 104, 104]
    assert list(df_2.columns) == ["oid", "line", "amount", "cid"]
    second = generating.synth._synthesizers[1]
    assert second.calls == [(5, False)] and type(second.calls[0][0]) is int
    # counting columns restart at every parent, the table's own key runs over the whole table
    assert df_2["line"].tolist() == [0, 1, 0, 1, 2]
    assert df_2["oid"].tolist() == [0, 1, 2, 3, 4]
    assert generating.draws == [(5, False)]
    assert df_2.index.tolist() == list(range(5))


def test_no_positive_count_gives_an_empty_table_2(generating):
    generating.set_counts([0, -2, np.nan])
    df_1, df_2 = generating.synth.sample(3)
    assert len(df_1) == 3 and len(df_2) == 0
    assert list(df_2.columns) == ["oid", "line", "amount", "cid"]
    assert generating.synth._synthesizers[1].calls == []


def test_num_rows_must_be_an_int(generating):
    with pytest.raises(TypeError, match="Argument 'num_rows'"):
        generating.synth.synthesize(5.0)


# -- end to end -------------------------------------------------------------------------------


@pytest.mark.slow
def test_learns_and_synthesizes_parents_with_their_children():
    rng = np.random.default_rng(6)
    customers = pd.DataFrame({"cid": np.arange(80), "score": rng.normal(0, 1, 80).round(2)})
    per_customer = rng.integers(0, 4, 80)
    orders = pd.DataFrame(
        {
            "cid": np.repeat(customers["cid"].to_numpy(), per_customer),
            "amount": rng.normal(10, 2, per_customer.sum()).round(2),
        }
    )
    metas_ = (MetaExtractor.extract(customers), MetaExtractor.extract(orders))
    synth = TwoTableSynthesizer(metas_, ("cid", None))
    for inner in synth._synthesizers:
        inner.config = small_config()
    synth.learn((customers, orders), num_iterations=20, verbose=0)
    df_1, df_2 = synth.synthesize(50)
    assert len(df_1) == 50 and "fk_count" not in df_1
    assert df_2["cid"].isin(df_1["cid"]).all()
    assert list(df_2.columns) == ["amount", "cid"]
