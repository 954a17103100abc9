"""Annotated groups of columns (person, company, bank, address) through the model factory and
the table model: fitted, sampled, exported and rebuilt without a refit."""

import pickle
import random
import unicodedata

import numpy as np
import pandas as pd
import pytest
from faker.providers.person.en_GB import Provider as NamesGB
from faker.providers.person.fr_FR import Provider as NamesFR

from vantelo.config import AddressLabels, BankLabels, CompanyLabels, PersonLabels
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.address import Address
from vantelo.metadata.value.bank import Bank
from vantelo.metadata.value.company import Company
from vantelo.metadata.value.person import Person
from vantelo.model.factory import ModelFactory
from vantelo.model.models import AddressModel, BankModel, CompanyModel, Histogram, PersonModel
from vantelo.model.wenmoor import DataFrameModel

FEMALE = {"GB": set(NamesGB.first_names_female), "FR": set(NamesFR.first_names_female)}
MALE = {"GB": set(NamesGB.first_names_male), "FR": set(NamesFR.first_names_male)}


@pytest.fixture(autouse=True)
def seeded():
    np.random.seed(11)
    random.seed(11)


@pytest.fixture
def table():
    n = 12
    return pd.DataFrame(
        {
            "colour": ["red", "blue", "green"] * 4,
            "title": ["Mrs", "Mr"] * 6,
            "gender": ["F", "M"] * 6,
            "first": ["Ann", "Bob", "Cat", "Dan", "Eve", "Fay"] * 2,
            "last": ["Lee", "Ray", "Fox", "Day", "Kim", "Roe"] * 2,
            "mail": ["ann.lee@x.co"] * n,
            "country": ["GB", "FR", "GB"] * 4,
            "employer": ["Acme Ltd", "Bolt plc", "Core Ltd", "Dune plc"] * 3,
            "bic": ["ABCD", "EFGH", "IJKL"] * 4,
            "sort_code": ["123456", "654321", "111111"] * 4,
            "account": ["12345678", "87654321", "11112222"] * 4,
            "street": ["High Street", "Mill Lane", "Park Road"] * 4,
            "city": ["York", "Leeds", "Bath"] * 4,
            "postcode": ["YO1 7HH", "LS1 4AP", "BA1 1LZ"] * 4,
        }
    )


@pytest.fixture
def annotations():
    return [
        Person(
            "person",
            labels=PersonLabels(
                gender="gender",
                title="title",
                firstname="first",
                lastname="last",
                email="mail",
                country="country",
            ),
        ),  # fmt: skip
        Company("company", labels=CompanyLabels(full_name="employer"), locales="en_US"),
        Bank("bank", labels=BankLabels(bic="bic", sort_code="sort_code", account="account")),
        Address(
            "address",
            labels=AddressLabels(street="street", city="city", postcode="postcode"),
            locales="en_GB",
        ),
    ]


def check_rows(out, df, n):
    assert len(out) == n
    assert set(out.columns) == set(df.columns)
    people = out[out["gender"].notna()]
    assert len(people) > 0
    for _, row in people.iterrows():
        country = row["country"]
        names = FEMALE if row["gender"] == "F" else MALE
        if country in names:
            assert row["first"] in names[country]
        # E-mail addresses spell the names in ASCII: accents dropped.
        first = unicodedata.normalize("NFKD", row["first"]).encode("ascii", "ignore").decode()
        assert row["mail"].split("@")[0].startswith(first.replace(" ", "").lower())
    present = out["bic"].dropna()
    assert present.str.fullmatch(r"[A-Z]{4}").all()
    assert out["sort_code"].dropna().str.fullmatch(r"\d{6}").all()
    assert out["account"].dropna().str.fullmatch(r"\d{8}").all()
    assert out["colour"].dropna().isin(["red", "blue", "green"]).all()


def test_factory_builds_the_group_models_and_they_round_trip(table, annotations):
    original = table.copy(deep=True)
    df_meta = MetaExtractor.extract(table, annotations=annotations)
    df_model = ModelFactory()(df_meta)
    kinds = {name: type(model) for name, model in df_model.items()}
    assert kinds["person"] is PersonModel
    assert kinds["company"] is CompanyModel
    assert kinds["bank"] is BankModel
    assert kinds["address"] is AddressModel
    assert kinds["colour"] is Histogram

    df_model.fit(table)
    pd.testing.assert_frame_equal(table, original)
    check_rows(df_model.sample(30), table, 30)

    rebuilt = DataFrameModel.from_dict(pickle.loads(pickle.dumps(df_model.to_dict())))
    assert {name: type(model) for name, model in rebuilt.items()} == kinds
    check_rows(rebuilt.sample(25), table, 25)
