import numpy as np
import pytest

from vantelo.util.pendrick import csv_string, get_pendrick

HEADER = (
    ",SeriousDlqin2yrs,RevolvingUtilizationOfUnsecuredLines,age,"
    "NumberOfTime30-59DaysPastDueNotWorse,DebtRatio"
)
PAST_DUE = "NumberOfTime30-59DaysPastDueNotWorse"


@pytest.fixture
def df():
    return get_pendrick()


def data_lines():
    return csv_string.split("\n")[2:-2]


def test_text_layout():
    assert csv_string.isascii()
    assert len(csv_string) == 3755
    lines = csv_string.split("\n")
    assert lines[0] == "" and lines[-1] == "" and lines[-2] == ""
    assert lines[1] == HEADER
    assert lines[2:5] == [
        "1,1,0.7661266090000001,45,2,0.8029821290000001",
        "2,0,0.9571510190000001,40,,0.12187620099999999",
        "3,0,0.65818014,38,1,0.085113375",
    ]
    assert len(data_lines()) == 100
    for line in data_lines():
        fields = line.split(",")
        assert len(fields) == 6
        assert '"' not in line
        for text in (fields[2], fields[5]):
            assert "." in text
            assert len(text.split(".")[1]) <= 19
    assert "0.9999998999999999" in [line.split(",")[2] for line in data_lines()]


def test_frame_shape_index_and_dtypes(df):
    assert df.shape == (100, 5)
    assert list(df.columns) == HEADER.split(",")[1:]
    assert df.index.name is None
    assert df.index.dtype == np.int64
    assert list(df.index) == list(range(1, 101))
    assert df.dtypes.astype(str).to_dict() == {
        "SeriousDlqin2yrs": "int64",
        "RevolvingUtilizationOfUnsecuredLines": "float64",
        "age": "int64",
        PAST_DUE: "float64",
        "DebtRatio": "float64",
    }


def test_column_contents(df):
    target = df["SeriousDlqin2yrs"]
    assert target.value_counts().to_dict() == {0: 93, 1: 7}
    assert list(df.index[target == 1]) == [1, 14, 22, 26, 52, 75, 89]

    revolving = df["RevolvingUtilizationOfUnsecuredLines"]
    assert revolving.min() == 0.0
    assert revolving.max() == pytest.approx(0.9999998999999999, abs=1e-15)
    assert (revolving == 0.0).sum() == 3

    age = df["age"]
    assert age.min() == 24 and age.max() == 83
    assert age.duplicated().any()

    past_due = df[PAST_DUE]
    assert past_due.isna().sum() == 10
    assert list(df.index[past_due.isna()]) == [2, 4, 33, 39, 46, 48, 58, 61, 63, 69]
    assert past_due.value_counts().to_dict() == {0.0: 74, 1.0: 9, 2.0: 5, 3.0: 2}

    debt = df["DebtRatio"]
    assert debt.min() == 0.0 and debt.max() == 15466.0
    assert (debt == 0.0).sum() == 1
    assert (debt > 1).sum() == 20

    others = df.drop(columns=[PAST_DUE])
    assert others.isna().sum().sum() == 0


def test_each_call_returns_an_independent_frame():
    first, second = get_pendrick(), get_pendrick()
    assert first is not second
    assert first.equals(second)
    first.loc[1, "age"] = 0
    first["extra"] = 1
    assert second.loc[1, "age"] == 45
    assert "extra" not in get_pendrick().columns
