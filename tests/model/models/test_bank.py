import re

import numpy as np
import pandas as pd
import pytest

from vantelo.config import BankLabels
from vantelo.metadata.value.bank import Bank
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.bank import BankModel

ALL_LABELS = BankLabels(bic="bic", sort_code="sort_code", account="account")


def _meta(labels=ALL_LABELS, nan_freq=None, categories=None):
    meta = Bank("bank", labels=labels, categories=categories)
    meta.nan_freq = nan_freq
    return meta


@pytest.fixture
def fitted_meta():
    df = pd.DataFrame(
        {
            "bic": ["NWBK", "BARC", None, "HSBC"],
            "sort_code": ["601613", "200000", None, "400515"],
            "account": ["31926819", "12345678", None, None],
        }
    )
    return Bank("bank", labels=ALL_LABELS).extract(df)


def test_columns_are_cut_from_uk_ibans():
    df = BankModel(_meta()).sample(50)
    assert list(df.columns) == ["bic", "sort_code", "account"]
    assert list(df.index) == list(range(50))
    assert all(re.fullmatch("[A-Z]{4}", v) for v in df["bic"])
    assert all(re.fullmatch("[0-9]{6}", v) for v in df["sort_code"])
    assert all(re.fullmatch("[0-9]{8}", v) for v in df["account"])
    assert df.notna().all().all()


@pytest.mark.parametrize(
    "labels, columns, pattern",
    [
        (BankLabels(sort_code="sc"), ["sc"], "[0-9]{6}"),
        (BankLabels(account="acc"), ["acc"], "[0-9]{8}"),
        (BankLabels(bic="code"), ["code"], "[A-Z]{4}"),
        (BankLabels(account="acc", bic="code"), ["code", "acc"], None),
    ],
)
def test_only_labelled_columns_in_fixed_order(labels, columns, pattern):
    df = BankModel(_meta(labels)).sample(7)
    assert list(df.columns) == columns
    if pattern:
        assert all(re.fullmatch(pattern, v) for v in df[columns[0]])


def test_zero_rows_keeps_the_columns():
    df = BankModel(_meta()).sample(0)
    assert df.shape == (0, 3)
    assert list(df.columns) == ["bic", "sort_code", "account"]


def test_extracted_meta_share_blanks_cells(fitted_meta):
    model = BankModel(fitted_meta)
    assert model.nan_freq == 0.25  # one row without any bank value
    np.random.seed(3)
    df = model.sample(400)
    shares = df.isna().mean()
    assert all(0.15 < share < 0.35 for share in shares)
    # each column is drawn on its own
    assert not (df["bic"].isna() == df["account"].isna()).all()


@pytest.mark.parametrize("nan_freq, produce_nans", [(0.5, False), (None, True), (0.0, True)])
def test_no_blank_cells(nan_freq, produce_nans):
    df = BankModel(_meta(nan_freq=nan_freq)).sample(100, produce_nans=produce_nans)
    assert df.notna().all().all()


def test_every_cell_blank_at_share_one():
    df = BankModel(_meta(nan_freq=1.0)).sample(20)
    assert df.isna().all().all()
    assert all(v is np.nan or np.isnan(v) for v in df["bic"])


def test_a_none_value_in_params_is_skipped():
    meta = _meta(BankLabels(bic="bic"), nan_freq=1.0)
    meta._params = {"bic": "bic", "account": None}
    df = BankModel(meta).sample(5)
    assert list(df.columns) == ["bic"] and df["bic"].isna().all()


@pytest.mark.parametrize("n", [True, np.int64(3), None, 2.0])
def test_n_must_be_exactly_an_int(n):
    with pytest.raises(TypeError, match="Argument 'n' has incorrect type \\(expected int"):
        BankModel(_meta()).sample(n)


def test_conditions_are_ignored():
    model = BankModel(_meta())
    conditions = pd.DataFrame({"bic": ["XXXX"] * 4, "x": range(4)}, index=[9, 8, 7, 6])
    df = model.sample(4, conditions=conditions)
    assert list(df.index) == [0, 1, 2, 3]
    assert list(df.columns) == ["bic", "sort_code", "account"]
    assert (df["bic"] != "XXXX").all()


def test_params_must_be_a_dict():
    meta = _meta()
    meta._params = [("bic", "bic")]
    with pytest.raises(TypeError, match="Expected dict, got list"):
        _ = BankModel(meta).params


def test_categories_before_and_after_extraction(fitted_meta):
    with pytest.raises(ModelNotFittedError):
        _ = BankModel(_meta()).categories
    assert BankModel(fitted_meta).categories == fitted_meta.categories
    assert len(fitted_meta.categories) == 3  # the joined rows with a value


def test_labels_are_the_meta_record():
    assert BankModel(_meta()).labels == ALL_LABELS


def test_dictionary_round_trip_samples_again(fitted_meta):
    class MyBank(BankModel):
        pass

    model = MyBank(fitted_meta)
    d = model.to_dict()
    assert d["class_name"] == "MyBank"
    rebuilt = MyBank.from_dict(d)
    assert type(rebuilt) is MyBank
    assert rebuilt.meta == fitted_meta
    assert rebuilt.sample(3).shape == (3, 3)


@pytest.mark.parametrize(
    "d, error", [({}, KeyError), (None, TypeError), ([("meta", {})], TypeError)]
)
def test_from_dict_refuses(d, error):
    with pytest.raises(error):
        BankModel.from_dict(d)
