"""Annotated groups of columns (companies, people, bank details, addresses, grouped strings)
learned and synthesized end to end by the tabular synthesizer: the output has the table's
columns in order, their dtypes and their missing values at the learned shares."""

import io
import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from faker.providers.company.en_US import Provider as CompanyUS
from faker.providers.company.fr_FR import Provider as CompanyFR

from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.config import (
    AddressLabels,
    AddressModelConfig,
    BankLabels,
    CompanyLabels,
    PersonLabels,
    TessaroConfig,
)
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.address import Address
from vantelo.metadata.value.bank import Bank
from vantelo.metadata.value.categorical import GroupedString
from vantelo.metadata.value.company import Company
from vantelo.metadata.value.person import Person
from vantelo.model.factory import ModelFactory
from vantelo.model.models import AddressModel, CompanyModel, Histogram

N = 100
ROWS = 400
SUFFIXES = {
    "United States": set(CompanyUS.company_suffixes),
    "France": set(CompanyFR.company_suffixes),
}


def tiny_config():
    return TessaroConfig(capacity=8, num_layers=1, latent_size=2, batch_size=16)


def blank_rows(df, rng, columns, share):
    df.loc[rng.random(len(df)) < share, columns] = None


def company_table(num_names, by_country):
    """Names and legal forms (10% of rows without a company, and with many names 10% more
    without a legal form), and in country mode the company's country. A company of few names
    has one legal form per name: few distinct rows, which the engine learns."""
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"x": rng.normal(size=N)})
    df["cname"] = rng.choice(["Acme%d" % i for i in range(num_names)], N).astype(object)
    if num_names < 10:
        df["csuffix"] = np.where(df["cname"] == "Acme0", "Ltd", "plc").astype(object)
    else:
        df["csuffix"] = rng.choice(["Ltd", "plc"], N).astype(object)
    labels = CompanyLabels(name="cname", suffix="csuffix")
    locales = "en_US"
    if by_country:
        df["ccountry"] = rng.choice(["United States", "France"], N).astype(object)
        labels = CompanyLabels(name="cname", suffix="csuffix", country="ccountry")
        locales = None
    blank_rows(df, rng, ["cname", "csuffix"], 0.1)
    if num_names >= 10:
        blank_rows(df, rng, ["csuffix"], 0.1)
    return df, [Company("company", labels=labels, locales=locales)]


def person_table(by_country):
    """Titles, genders, names and e-mails; 10% of rows without a person. By country, every
    row has a person: a missing person is missing in all its columns, its country included,
    which the engine would have to learn together with the gender."""
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"x": rng.normal(size=N)})
    df["title"] = rng.choice(["Mr", "Mrs", "Ms"], N).astype(object)
    df["gender"] = np.where(df["title"] == "Mr", "M", "F").astype(object)
    df["first"] = rng.choice(["Ann", "Bob"], N).astype(object)
    df["last"] = rng.choice(["Lee", "Ray"], N).astype(object)
    df["mail"] = [
        f"{a}.{b}@example.com".lower() for a, b in zip(df["first"], df["last"], strict=True)
    ]
    labels = dict(title="title", gender="gender", firstname="first", lastname="last", email="mail")
    if by_country:
        df["pcountry"] = rng.choice(["GB", "FR"], N).astype(object)
        labels["country"] = "pcountry"
    else:
        blank_rows(df, rng, list(labels.values()), 0.1)
    return df, [Person("person", labels=PersonLabels(**labels))]


def bank_table():
    """Bank codes, sort codes and account numbers; 15% of rows without any."""
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"x": rng.normal(size=N)})
    df["bic"] = rng.choice(["ABCD", "EFGH"], N).astype(object)
    df["sort"] = rng.choice(["123456", "654321"], N).astype(object)
    df["account"] = rng.choice(["12345678", "87654321"], N).astype(object)
    blank_rows(df, rng, ["bic", "sort", "account"], 0.15)
    labels = BankLabels(bic="bic", sort_code="sort", account="account")
    return df, [Bank("bank", labels=labels)]


def address_table(by_country):
    """Addresses in one column ("|" between the parts); 10% missing."""
    rng = np.random.default_rng(4)
    df = pd.DataFrame({"x": rng.normal(size=N)})
    labels = dict(house_number="hn", street="street", city="city", postcode="pc")
    if by_country:
        parts = [
            ["1", "High St", "York", "YO1 7HH", "United Kingdom"],
            ["2", "Rue X", "Paris", "75001", "France"],
        ]
        labels["country"] = "country"
    else:
        parts = [["1", "High St", "York", "YO1 7HH"], ["2", "Mill Ln", "Leeds", "LS1 4AP"]]
    df["addr"] = ["|".join(parts[i]) for i in rng.integers(0, len(parts), N)]
    blank_rows(df, rng, ["addr"], 0.1)
    locales = None if by_country else "en_GB"
    return df, [Address("addr", labels=AddressLabels(**labels), locales=locales)]


def grouped_table(num_categories):
    """Two text columns learned together; 10% of the first missing."""
    rng = np.random.default_rng(5)
    df = pd.DataFrame({"x": rng.normal(size=N)})
    df["g1"] = rng.choice(["a%d" % i for i in range(num_categories)], N).astype(object)
    df["g2"] = np.where(df["g1"].str.len() > 2, "long", "short").astype(object)
    blank_rows(df, rng, ["g1"], 0.1)
    return df, [GroupedString("grp", labels=["g1", "g2"])]


CASES = {
    # name: (table, shallow models, deep models)
    "company, few names": (lambda: company_table(2, False), [], ["x", "company"]),
    "company, many names": (lambda: company_table(60, False), ["company"], ["x"]),
    "company by country, few names": (
        lambda: company_table(2, True),
        [],
        ["x", "company"],
    ),
    "company by country, many names": (
        lambda: company_table(60, True),
        ["company"],
        ["x", "ccountry"],
    ),
    "person": (lambda: person_table(False), ["person"], ["x", "gender"]),
    "person by country": (lambda: person_table(True), ["person"], ["x", "gender", "pcountry"]),
    "bank": (bank_table, ["bank"], ["x"]),
    "address": (lambda: address_table(False), ["addr"], ["x"]),
    "address by country": (lambda: address_table(True), ["addr"], ["x"]),
    "grouped string, few categories": (lambda: grouped_table(2), [], ["x", "grp"]),
    "grouped string, many categories": (lambda: grouped_table(40), ["grp"], ["x"]),
}


def learned(df, annotations, type_overrides=None):
    np.random.seed(0)
    tf.random.set_seed(0)
    meta = MetaExtractor.extract(df, annotations=annotations)
    if type_overrides is not None:
        type_overrides = type_overrides(meta)
    synth = TessaroSynthesizer(meta, tiny_config(), type_overrides=type_overrides)
    synth.learn(df, num_iterations=1, verbose=0)
    return synth


def assert_like(out, df, rows, tolerance=0.08):
    """The table's columns in order and their dtypes, rows 0 to rows - 1, and each column's
    share of missing values near the learned one."""
    assert list(out.columns) == list(df.columns)
    assert list(out.index) == list(range(rows))
    for column in df.columns:
        assert out[column].dtype == df[column].dtype, column
        share = out[column].isna().mean()
        assert abs(share - df[column].isna().mean()) < tolerance, (column, share)


@pytest.fixture(scope="module")
def learned_case():
    """``learned_case(case)``: the case's table, a copy of it taken before learning, and the
    synthesizer learned on it. Learned once per case: every training traces the engine anew,
    and the tests only read the synthesizer and generate from it."""
    cache = {}

    def learn(case):
        if case not in cache:
            df, annotations = CASES[case][0]()
            original = df.copy()
            cache[case] = (df, original, learned(df, annotations))
        return cache[case]

    return learn


@pytest.mark.slow
@pytest.mark.parametrize("case", list(CASES))
def test_groups_learn_and_synthesize(learned_case, case):
    _, shallow, deep = CASES[case]
    df, original, synth = learned_case(case)
    assert list(synth._df_model_shallow) == shallow
    assert list(synth._df_model_deep) == deep

    out = synth.synthesize(ROWS)
    pd.testing.assert_frame_equal(df, original)
    assert_like(out, df, ROWS)
    if "company" in case and "company" in deep:
        # Learned by the engine: the rows are companies of the table.
        for column in ("cname", "csuffix"):
            assert set(out[column].dropna()) <= set(df[column].dropna())


@pytest.mark.slow
def test_companies_follow_the_generated_countries(learned_case):
    df, _, synth = learned_case("company by country, many names")
    out = synth.synthesize(ROWS)
    assert set(out["ccountry"].dropna()) <= {"United States", "France"}
    rows = out[out["csuffix"].notna() & out["ccountry"].notna()]
    assert len(rows) > 0
    for suffix, country in zip(rows["csuffix"], rows["ccountry"], strict=True):
        assert suffix in SUFFIXES[country], (suffix, country)
    # Generated names, not the table's.
    assert not set(out["cname"].dropna()) <= set(df["cname"].dropna())


@pytest.mark.slow
def test_addresses_with_learned_postcodes():
    df, annotations = address_table(False)

    def postcodes(meta):
        config = AddressModelConfig(learn_postcodes=True)
        return [AddressModel(meta["addr"], config=config)]

    synth = learned(df, annotations, type_overrides=postcodes)
    assert list(synth._df_model_deep) == ["x", "pc"]
    out = synth.synthesize(ROWS)
    assert_like(out, df, ROWS)
    parts = out["addr"].dropna().str.split("|")
    assert (parts.str.len() == 4).all()
    # Postcodes keep the area of a learned one.
    assert parts.str[3].str.match(r"^(YO|LS)\d").all()


@pytest.mark.slow
def test_groups_round_trip_a_model_file():
    company, company_meta = company_table(60, True)
    people, person_meta = person_table(False)
    df = pd.concat(
        [company, people.drop(columns="x").set_axis(people.index), bank_table()[0][["bic"]]],
        axis=1,
    )
    df["mail"] = df["mail"].astype("string")
    annotations = company_meta + person_meta + [Bank("bank", labels=BankLabels(bic="bic"))]
    synth = learned(df, annotations)
    assert_like(synth.synthesize(ROWS), df, ROWS)

    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    rebuilt = TessaroSynthesizer.import_model(buffer)
    out = rebuilt.synthesize(ROWS)
    assert_like(out, df, ROWS)
    assert out["mail"].dtype == "string"
    present = out["mail"].dropna()
    assert present.map(lambda mail: re.fullmatch(r"[^@\s]+@[^@\s]+", mail) is not None).all()


# -- the split of the table model (no training) -----------------------------------------------


def table_model(df, annotations):
    return ModelFactory()(MetaExtractor.extract(df, annotations=annotations))


def test_a_company_of_few_companies_is_learned_by_the_engine():
    df, annotations = company_table(2, False)
    model = table_model(df, annotations)
    shallow, deep = TessaroSynthesizer._split_df_model(model)
    assert list(shallow) == [] and list(deep) == ["x", "company"]
    assert deep["company"] is model["company"]
    assert deep.meta.annotations == ["company"]


def test_a_company_by_country_of_many_companies_has_its_countries_learned():
    df, annotations = company_table(60, True)
    model = table_model(df, annotations)
    company = model["company"]
    assert isinstance(company, CompanyModel)
    assert isinstance(company.hidden_model_country, Histogram)
    shallow, deep = TessaroSynthesizer._split_df_model(model)
    assert list(shallow) == ["company"] and list(deep) == ["x", "ccountry"]
    assert deep["ccountry"] is company.hidden_model_country
    assert deep.meta["ccountry"] is company.meta["ccountry"]
    assert shallow.meta.annotations == ["company"] and deep.meta.annotations == []


def test_a_company_whose_values_hold_the_separator_stays_shallow():
    # Its joined rows could not be split back into the columns.
    df, annotations = company_table(2, False)
    df.loc[df["cname"].notna(), "cname"] = "A|B"
    shallow, deep = TessaroSynthesizer._split_df_model(table_model(df, annotations))
    assert list(shallow) == ["company"] and list(deep) == ["x"]


def test_a_company_by_locale_adds_nothing_deep():
    df, annotations = company_table(60, False)
    model = table_model(df, annotations)
    assert model["company"].hidden_model_country is None
    shallow, deep = TessaroSynthesizer._split_df_model(model)
    assert list(shallow) == ["company"] and list(deep) == ["x"]
