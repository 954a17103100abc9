"""Column groups in the table model: updating with further rows, default models of a JSON
column's leaves, the row count of a sample, and the missing values of groups whose columns are
partly given by the conditions."""

import json

import numpy as np
import pandas as pd
import pytest
from faker import Faker

from vantelo.config import (
    AddressLabels,
    AddressModelConfig,
    BankLabels,
    CompanyLabels,
    PersonLabels,
)
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.address import Address
from vantelo.metadata.value.bank import Bank
from vantelo.metadata.value.categorical import GroupedString
from vantelo.metadata.value.company import Company
from vantelo.metadata.value.person import Person
from vantelo.model.factory import ModelFactory
from vantelo.model.models import AddressModel, Histogram
from vantelo.model.wenmoor import DataFrameModel

N = 40


@pytest.fixture(autouse=True)
def _seeded():
    np.random.seed(7)
    Faker.seed(7)


def frame(n=N, offset=0):
    """A table holding one column group of every kind (and a JSON column of two leaves)."""
    i = np.arange(offset, offset + n)
    return pd.DataFrame(
        {
            "x": np.linspace(0.0, 1.0, n),
            "addr": np.where(i % 2 == 0, "1|High St|York|YO1 7HH", "2|Mill Ln|Leeds|LS1 4AP"),
            "first": np.where(i % 2 == 0, "Ann", "Bob"),
            "gender": np.where(i % 2 == 0, "F", "M"),
            "pcountry": np.where(i % 4 < 2, "GB", "FR"),
            "cname": np.where(i % 2 == 0, "Acme", "Bolt"),
            "csuffix": np.where(i % 3 == 0, "Ltd", "plc"),
            "ccountry": np.where(i % 4 < 2, "United States", "France"),
            "bic": ["ABCD"] * n,
            "sort": np.where(i % 2 == 0, "123456", "654321"),
            "g1": np.where(i % 2 == 0, "a", "b"),
            "g2": np.where(i % 3 == 0, "c", "d"),
            "js": [json.dumps({"a": int(k % 3), "b": "t%d" % (k % 2)}) for k in i],
        }
    ).astype({"addr": object, "first": object, "gender": object, "pcountry": object})


GROUPS = {
    "address": lambda: Address(
        "address_group",
        labels=AddressLabels(house_number="hn", street="street", city="city", postcode="pc"),
        locales="en_GB",
    ),
    "person": lambda: Person(
        "person", labels=PersonLabels(firstname="first", gender="gender", country="pcountry")
    ),
    "company by locale": lambda: Company(
        "company", labels=CompanyLabels(name="cname", suffix="csuffix"), locales="en_US"
    ),
    "company by country": lambda: Company(
        "company", labels=CompanyLabels(name="cname", suffix="csuffix", country="ccountry")
    ),
    "bank": lambda: Bank("bank", labels=BankLabels(bic="bic", sort_code="sort")),
    "grouped string": lambda: GroupedString("grp", labels=["g1", "g2"]),
}


def address_frame(df):
    """``df`` with its address column named after the address annotation."""
    return df.rename(columns={"addr": "address_group"})


@pytest.mark.parametrize("kind", list(GROUPS))
def test_update_model_of_every_group(kind):
    df, batch = frame(), frame(10, offset=N)
    if kind == "address":
        df, batch = address_frame(df), address_frame(batch)
    group = GROUPS[kind]()
    model = ModelFactory()(MetaExtractor.extract(df, annotations=[group]))
    model.fit(df)
    before = batch.copy()

    assert model.update_model(batch) is model
    pd.testing.assert_frame_equal(batch, before)
    assert model.meta.num_rows == N + 10
    group_model = model[group.name]
    assert group_model.num_rows == N + 10
    assert all(child.num_rows == N + 10 for child in group_model.meta.children)
    out = model.sample(conditions=frame(25))  # a company by country follows the countries
    assert len(out) == 25 and set(out.columns) == set(df.columns)


def test_update_model_of_an_address_weighs_its_shares():
    meta = Address("addr", labels=AddressLabels(street="street", country="country"))
    df = pd.DataFrame(
        {"addr": ["High St|United Kingdom"] * 30 + ["Rue X|France"] * 10}, dtype=object
    )
    MetaExtractor.extract(df, annotations=[meta])
    model = AddressModel(meta).fit(df)
    assert model._country_probabilities == {"United Kingdom": 0.75, "France": 0.25}

    batch = pd.DataFrame({"addr": [None] * 20 + ["Calle Y|Spain"] * 20}, dtype=object)
    before = batch.copy()
    assert model.update_model(batch) is model
    pd.testing.assert_frame_equal(batch, before)
    assert meta.num_rows == 80
    assert model._row_nan_freq == pytest.approx(20 / 80)
    assert model._nan_freqs == {"street": pytest.approx(0.25), "country": pytest.approx(0.25)}
    assert model._country_probabilities == pytest.approx(
        {"United Kingdom": 0.5, "France": 1 / 6, "Spain": 1 / 3}
    )
    # The new country has a generator: its rows get addresses of their own.
    assert "Spain" in model.country_to_provider_map
    out = model.sample(conditions=pd.DataFrame({"country": ["Spain"] * 5}), produce_nans=False)
    assert out["street"].notna().all()


def test_update_model_of_an_address_without_its_columns_changes_nothing():
    meta = Address("addr", labels=AddressLabels(street="street", city="city"))
    df = pd.DataFrame({"addr": ["High St|York", "Mill Ln|Leeds"] * 5}, dtype=object)
    MetaExtractor.extract(df, annotations=[meta])
    model = AddressModel(meta).fit(df)
    shares = dict(model._nan_freqs)
    with pytest.raises(KeyError):
        model.update_model(pd.DataFrame({"street": ["High St"]}))
    assert meta.num_rows == 10 and model._nan_freqs == shares


def test_update_model_of_a_company_by_country_learns_new_countries():
    df = frame()
    company = GROUPS["company by country"]()
    model = ModelFactory()(MetaExtractor.extract(df, annotations=[company]))
    model.fit(df)
    company_model = model["company"]
    assert set(company_model.country_provider_map) == {"United States", "France"}
    hidden = company_model.hidden_model_country
    assert isinstance(hidden, Histogram)
    assert hidden.probabilities == pytest.approx({"France": 0.5, "United States": 0.5})

    batch = frame(20)
    batch["ccountry"] = "Germany"
    model.update_model(batch)
    assert list(company_model.country_provider_map) == ["United States", "France", "Germany"]
    assert hidden.probabilities == pytest.approx(
        {"France": 1 / 3, "Germany": 1 / 3, "United States": 1 / 3}
    )
    names = company_model.sample(
        produce_nans=False, conditions=pd.DataFrame({"ccountry": ["Germany"] * 4})
    )
    assert names["cname"].notna().all()

    # Without its country column nothing is updated.
    with pytest.raises(AssertionError, match="ccountry column not found"):
        model.update_model(batch.drop(columns="ccountry"))
    assert company_model.num_rows == N + 20


def test_default_models_of_a_json_column_with_several_leaves():
    df = frame()[["x", "js"]]
    meta = MetaExtractor.extract(df)
    assert list(meta["js"].keys()) == ["js.a", "js.b"]
    model = DataFrameModel(meta)
    assert list(model) == ["x", "js.a", "js.b"]
    assert all(isinstance(model[name], Histogram) for name in ("js.a", "js.b"))
    model.fit(df.copy())
    out = model.sample(12)
    assert list(out.columns) == ["x", "js"]
    leaves = [json.loads(text) for text in out["js"]]
    assert all(set(leaf) == {"a", "b"} for leaf in leaves)


def test_sample_takes_the_rows_of_the_conditions_by_default():
    df = frame()[["x", "g1"]]
    model = DataFrameModel(MetaExtractor.extract(df)).fit(df)
    assert len(model.sample(conditions=pd.DataFrame(index=range(7)))) == 7
    with pytest.raises(ValueError, match=r"^One of 'n' or 'conditions' must not be None\.$"):
        model.sample()


def test_addresses_with_given_postcodes_are_missing_at_the_learned_share():
    meta = Address("addr", labels=AddressLabels(street="street", postcode="pc"), locales="en_GB")
    rows = ["High St|YO1 7HH", "Mill Ln|LS1 4AP", None, None, "Park Rd|BA1 1LZ"] * 40
    df = pd.DataFrame({"addr": rows}, dtype=object)
    MetaExtractor.extract(df, annotations=[meta])
    config = AddressModelConfig(learn_postcodes=True)
    model = AddressModel(meta, config=config).fit(df)
    assert model._row_nan_freq == pytest.approx(0.4)

    # The postcodes come as the engine made them: missing where the address is.
    given = pd.DataFrame({"pc": ["YO1 7HH", None, "LS1 4AP", None, "BA1 1LZ"] * 200}, dtype=object)
    out = model.sample(conditions=given)
    whole = out.isna().all(axis=1)
    assert abs(whole.mean() - 0.4) < 0.05
    assert out.loc[whole, "street"].map(lambda v: v is None).all()
    joined = DataFrameModel(MetaExtractor.extract(df, annotations=[meta]), models=[model])
    assert abs(joined.sample(conditions=given)["addr"].isna().mean() - 0.4) < 0.05
    # Postcodes were missing only with the whole address: so they are in every generated row,
    # also when the engine makes more of them missing than it learned.
    more = pd.DataFrame({"pc": ["YO1 7HH", None, None, None, "BA1 1LZ"] * 200}, dtype=object)
    out = model.sample(conditions=more)
    assert (out["pc"].isna() == out.isna().all(axis=1)).all()
