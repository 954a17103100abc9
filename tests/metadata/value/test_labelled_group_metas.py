import pandas as pd
import pytest

from vantelo.config import BankLabels, CompanyLabels
from vantelo.metadata.base import Meta
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.bank import Bank
from vantelo.metadata.value.categorical import String
from vantelo.metadata.value.company import Company


@pytest.fixture
def companies():
    return pd.DataFrame(
        {
            "co": ["Acme", "Beta", None, "Acme"],
            "sfx": ["Ltd", "GmbH", None, None],
            "cty": ["UK", "DE", None, "UK"],
            "other": [1, 2, 3, 4],
        }
    )


def _company(**kwargs):
    return Company(
        "company", labels=CompanyLabels(name="co", suffix="sfx", country="cty"), **kwargs
    )


def test_group_learns_joined_rows_and_wholly_missing_share(companies):
    before = companies.copy()
    meta = _company().extract(companies)
    pd.testing.assert_frame_equal(companies, before)
    assert meta.categories == ["Acme|<NA>|UK", "Acme|Ltd|UK", "Beta|GmbH|DE"]
    assert meta.nan_freq == 0.25
    assert {child.name: child.nan_freq for child in meta.children} == {
        "co": 0.25, "sfx": 0.5, "cty": 0.25
    }  # fmt: skip
    assert meta.column_keys == ["co", "sfx", "cty"]
    assert meta.params == {"name": "co", "suffix": "sfx", "country": "cty"}
    assert meta.labels == CompanyLabels(name="co", suffix="sfx", country="cty")


def test_the_group_is_given_in_its_columns(companies):
    meta = _company()
    df_meta = MetaExtractor.extract(companies, annotations=[meta])
    assert list(df_meta) == ["company", "other"]
    assert df_meta["company"] is meta and meta.num_rows == 4
    frame = companies.copy()
    with df_meta.unfold(frame) as unfolded:
        assert list(unfolded.columns) == ["co", "sfx", "cty", "other"]
    df_meta.revert_df_from_children(frame)
    assert list(frame.columns) == ["co", "sfx", "cty", "other"]


def test_update_adds_rows(companies):
    meta = _company().extract(companies)
    meta.update_meta(pd.DataFrame({"co": ["Gamma"], "sfx": ["SA"], "cty": ["FR"]}))
    assert meta.num_rows == 5 and "Gamma|SA|FR" in meta.categories


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"labels": CompanyLabels()}, ValueError, "At least one of labels"),
        ({"labels": CompanyLabels(name="a", suffix="a")}, ValueError, "different columns"),
        ({"labels": CompanyLabels(name="company")}, ValueError, "can't be equal"),
        ({"labels": BankLabels(bic="b")}, TypeError, "Argument 'labels'"),
        ({"labels": CompanyLabels(name=3)}, TypeError, "Argument 'name'"),
        ({"labels": CompanyLabels(name="a"), "children": [String("b")]}, ValueError, "must be"),
        ({"labels": CompanyLabels(name="a"), "locales": ["xx_XX"]}, ValueError, "not supported"),
        ({"labels": CompanyLabels(name="a"), "locales": {"de_DE"}}, TypeError, "'locales'"),
    ],
)
def test_construction_refusals(kwargs, error, match):
    with pytest.raises(error, match=match):
        Company("company", **kwargs)


def test_locales_are_kept_as_a_list():
    assert _company(locales="de_DE").locales == ["de_DE"]
    assert _company(locales=("de_DE", "fr_FR")).locales == ["de_DE", "fr_FR"]
    assert _company().locales is None


@pytest.mark.parametrize(
    "meta",
    [
        Company("company", labels=CompanyLabels(full_name="f"), locales=["nl_NL"]),
        Bank("bank", labels=BankLabels(bic="b", account="a")),
    ],
)
def test_dictionary_round_trip(meta):
    frame = pd.DataFrame({c: ["x", None] for c in meta.column_keys})
    meta.extract(frame)
    d = meta.to_dict()
    rebuilt = Meta.from_name_and_dict(d["class_name"], d)
    assert type(rebuilt) is type(meta) and rebuilt == meta


def test_bank_categories_are_none_before_extraction():
    meta = Bank("bank", labels=BankLabels(sort_code="s"))
    assert meta.categories is None
    meta.extract(pd.DataFrame({"s": ["123456", "654321"]}))
    assert meta.categories == ["123456", "654321"]
    assert meta.labels == BankLabels(sort_code="s")
