import pickle
import re

import numpy as np
import pandas as pd
import pytest
from faker import Faker

from vantelo.config import AddressLabels, AddressModelConfig
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.address import Address
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.address import AddressModel
from vantelo.model.models.postcode import PostcodeModel
from vantelo.model.wenmoor import DataFrameModel

LABELS = AddressLabels(
    house_number="number", street="street", city="city", postcode="pc", country="country"
)
GB_POSTCODE = re.compile(r"[A-Z]{1,2}\d[A-Z\d]? \d[A-Z]{2}")
FR_POSTCODE = re.compile(r"\d{5}")


@pytest.fixture(autouse=True)
def _seeded():
    np.random.seed(2)
    Faker.seed(2)


@pytest.fixture
def training():
    rows = 40
    return pd.DataFrame(
        {
            "number": ["1", "22", None, "5"] * (rows // 4),
            "street": ["High St", "Low Rd", None, "Rue X"] * (rows // 4),
            "city": ["London", "Leeds", None, "Paris"] * (rows // 4),
            "pc": ["EC2A 4DP", "LS1 1AA", None, "75008"] * (rows // 4),
            "country": ["UK", "UK", None, "France"] * (rows // 4),
        }
    )


def _fitted(training, labels=LABELS, **config):
    meta = Address("address", labels=labels)
    MetaExtractor.extract(training, annotations=[meta])
    return AddressModel(meta, config=AddressModelConfig(**config)).fit(training)


def test_parts_follow_each_rows_country(training):
    model = _fitted(training)
    conditions = pd.DataFrame({"country": ["UK", "France", "UK", None, "Atlantis"]})
    out = model.sample(produce_nans=False, conditions=conditions)
    assert list(out.columns) == ["number", "street", "city", "pc", "country"]
    assert out["country"].tolist()[:3] == ["UK", "France", "UK"]
    assert GB_POSTCODE.fullmatch(out.loc[0, "pc"]) and GB_POSTCODE.fullmatch(out.loc[2, "pc"])
    assert FR_POSTCODE.fullmatch(out.loc[1, "pc"])
    # a missing or unknown country still gets an address, in the default locale
    assert out.iloc[3:][["number", "street", "city", "pc"]].notna().all().all()


def test_countries_are_drawn_by_their_learned_shares(training):
    out = _fitted(training).sample(300, produce_nans=False)
    shares = out["country"].value_counts(normalize=True)
    assert set(shares.index) == {"UK", "France"}
    assert shares["UK"] == pytest.approx(2 / 3, abs=0.08)


def test_missing_values_at_the_learned_shares(training):
    out = _fitted(training).sample(600)
    whole_rows = out.isna().all(axis=1).mean()
    assert whole_rows == pytest.approx(0.25, abs=0.06)
    assert out.isna().mean().between(0.18, 0.32).all()


def test_locale_mode_without_country(training):
    labels = AddressLabels(street="street", city="city", postcode="pc")
    meta = Address("address", labels=labels, locales=["de_DE"])
    model = AddressModel(meta)
    assert model.locales == ["de_DE"] and model.postcode_model is None
    out = model.fit(training).sample(20, produce_nans=False)
    assert all(re.fullmatch(r"\d{5}", pc) for pc in out["pc"])
    default = AddressModel(Address("address", labels=labels))
    assert default.locales == ["en_GB"]


def test_countries_must_be_learned_before_they_are_drawn():
    with pytest.raises(ModelNotFittedError):
        AddressModel(Address("address", labels=LABELS)).sample(3)


def test_learned_postcodes_are_fuzzed_from_conditions(training):
    model = _fitted(training, learn_postcodes=True, postcode_level=1)
    assert isinstance(model.postcode_model, PostcodeModel)
    assert model.postcode_model.meta is model.meta["pc"]
    assert set(model.postcode_model.categories) == {"EC2A 4DP", "LS1 1AA", "75008"}
    conditions = pd.DataFrame(
        {"pc": ["EC2A 4DP", "75008", None], "country": ["UK", "France", "UK"]}
    )
    out = model.sample(conditions=conditions)
    assert out.loc[0, "pc"].startswith("EC2A ")
    assert out.loc[1, "pc"].startswith("750")
    assert pd.isna(out.loc[2, "pc"])
    assert out["country"].tolist() == ["UK", "France", "UK"]


def test_learned_postcodes_by_locale(training):
    labels = AddressLabels(city="city", postcode="pc")
    uk = training[training["country"] == "UK"]
    meta = Address("address", labels=labels, locales=["en_GB"])
    MetaExtractor.extract(uk, annotations=[meta])
    model = AddressModel(meta, config=AddressModelConfig(learn_postcodes=True)).fit(uk)
    out = model.sample(50, produce_nans=False)
    assert set(out["pc"].str.extract(r"^([A-Z]+)")[0]) <= {"EC", "LS"}


def test_inside_the_table_model_with_a_joined_address_column():
    df = pd.DataFrame(
        {"address": ["1|High St|London", "2|Low Rd|Leeds", "3|Mill Ln|York"], "x": [1, 2, 3]}
    )
    meta = Address("address", labels=AddressLabels(house_number="n", street="s", city="c"))
    df_meta = MetaExtractor.extract(df, annotations=[meta])
    df_model = DataFrameModel(df_meta, models=[AddressModel(df_meta["address"])])
    df_model.fit(df)
    out = df_model.sample(4)
    assert list(out.columns) == ["address"]
    assert all(len(text.split("|")) == 3 for text in out["address"])


def test_rebuilt_model_samples_without_refit(training):
    model = _fitted(training, learn_postcodes=True)
    d = model.to_dict()
    pickle.dumps(d)
    assert d["config"] == {"address_locale": "en_GB", "learn_postcodes": True, "postcode_level": 0}
    assert "country_to_provider_map" not in d
    rebuilt = AddressModel.from_dict(d)
    assert rebuilt.postcode_model.probabilities == model.postcode_model.probabilities
    assert set(rebuilt.country_to_provider_map) == {"UK", "France"}
    out = rebuilt.sample(conditions=pd.DataFrame({"country": ["France"], "pc": ["75008"]}))
    assert out.loc[0, "pc"].startswith("75")


def test_n_and_conditions(training):
    model = _fitted(training)
    with pytest.raises(ValueError, match="One of 'n' or 'conditions'"):
        model.sample()
    with pytest.raises(TypeError, match="Argument 'n'"):
        model.sample(np.int64(2))
    assert len(model.sample(conditions=pd.DataFrame({"country": ["UK"] * 3}))) == 3
