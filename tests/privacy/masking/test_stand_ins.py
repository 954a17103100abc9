import datetime
import hashlib
import hmac

import numpy as np
import pandas as pd
import pytest

from vantelo.privacy.masking import HashingMask, IdentityMask, NanMask, TimeExtractionMask
from vantelo.transformer.base import Transformer
from vantelo.transformer.exceptions import NonInvertibleTransformError


@pytest.fixture
def frame():
    return pd.DataFrame(
        {
            "s": ["a", None, "a", "b"],
            "n": [1.5, np.nan, 1.5, 2.0],
            "d": pd.to_datetime(["2021-03-04 08:30", None, "2020-12-31 23:00", "2021-01-02 00:00"]),
        }
    )


# -- identity ----------------------------------------------------------------------------------


@pytest.mark.parametrize("label", ["s", 0, ("a", 1), 2.5])
def test_identity_takes_any_label_and_changes_nothing(frame, label):
    mask = IdentityMask(name=label)
    assert isinstance(mask, Transformer) and mask.name == label
    before = frame.copy()
    assert mask.fit(frame) is mask
    assert mask.transform(frame) is frame
    assert mask.inverse_transform(frame) is frame
    pd.testing.assert_frame_equal(frame, before)


def test_identity_dictionary():
    assert IdentityMask("s").to_dict() == {"__class__": "IdentityMask", "name": "s"}
    assert IdentityMask.from_dict({"name": 3, "other": 1}).name == 3
    assert repr(IdentityMask("s")) == 'IdentityMask(name="s")'
    with pytest.raises(KeyError):
        IdentityMask.from_dict({})


# -- hashing -----------------------------------------------------------------------------------


def test_hashing_gives_the_keyed_digest_of_each_text(frame):
    salt = b"k" * 32
    out = HashingMask("n", salt=salt).transform(frame)
    expected = hmac.new(salt, b"1.5", hashlib.sha256).hexdigest()
    assert out["n"].tolist()[0] == expected == out["n"].tolist()[2]
    assert out["n"].isna().tolist() == [False, True, False, False]
    assert out["n"].iloc[1] is None


def test_hashing_salts_differ_unless_given(frame):
    a, b = HashingMask("s"), HashingMask("s")
    assert len(a.salt) == 32 and a.salt != b.salt
    assert a.transform(frame.copy())["s"].iloc[0] != b.transform(frame.copy())["s"].iloc[0]
    rebuilt = HashingMask.from_dict(a.to_dict())
    assert list(a.to_dict()) == ["__class__", "name", "salt"]
    pd.testing.assert_frame_equal(rebuilt.transform(frame.copy()), a.transform(frame.copy()))


def test_hashing_accepts_a_text_salt(frame):
    assert HashingMask("s", salt="key").salt == b"key"
    with pytest.raises(TypeError, match="Argument 'salt' has incorrect type"):
        HashingMask("s", salt=5)


# -- missing values ----------------------------------------------------------------------------


def test_nan_mask_blanks_every_column_kind(frame):
    frame["t"] = pd.Series(["x", "y", None, "z"], dtype="string")
    for column in ("s", "n", "d", "t"):
        dtype = frame[column].dtype
        NanMask(column).transform(frame)
        assert frame[column].isna().all()
        if column in ("d", "t"):
            assert frame[column].dtype == dtype


def test_nan_mask_dictionary_and_names():
    assert NanMask.from_dict({"name": "s"}).to_dict() == {"__class__": "NanMask", "name": "s"}
    with pytest.raises(TypeError, match="Argument 'name'"):
        NanMask(None)


# -- time components ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "component, expected",
    [
        ("year", [2021, None, 2020, 2021]),
        ("month", [3, None, 12, 1]),
        ("day", [4, None, 31, 2]),
        ("hour", [8, None, 23, 0]),
        ("weekday", [3, None, 3, 5]),
        ("time", [datetime.time(8, 30), None, datetime.time(23), datetime.time(0)]),
    ],
)
def test_time_extraction_components(frame, component, expected):
    out = TimeExtractionMask("d", component).transform(frame)
    got = [None if pd.isna(v) else v for v in out["d"].tolist()]
    assert got == expected


def test_time_extraction_reads_texts_with_their_format():
    df = pd.DataFrame({"d": ["04/03/2021", "25/03/2021", None]})
    assert TimeExtractionMask("d", "month", "%d/%m/%Y").transform(df.copy())["d"].tolist()[:2] == [
        3,
        3,
    ]
    inferred = TimeExtractionMask("d", "day").transform(df.copy())
    assert inferred["d"].tolist()[:2] == [4, 25]


@pytest.mark.parametrize(
    "component, expected",
    [("year", [2022, 2021, None]), ("hour", [0, 23, None]), ("day", [1, 31, None])],
)
def test_time_extraction_of_date_time_objects_each_on_its_own_clock(component, expected):
    # Date-time objects, of several zones or of one, once failed: "Unable to infer date
    # format for column d."
    several = [
        pd.Timestamp("2022-01-01 00:30", tz="Europe/Berlin"),
        pd.Timestamp("2021-12-31 23:30", tz="UTC"),
        None,
    ]
    one = [pd.Timestamp("2022-01-01 00:30"), pd.Timestamp("2021-12-31 23:30"), None]
    for stamps in (several, one):
        df = pd.DataFrame({"d": pd.Series(stamps, dtype=object)})
        out = TimeExtractionMask("d", component).transform(df)
        assert [None if pd.isna(v) else v for v in out["d"].tolist()] == expected


def test_time_extraction_of_date_time_objects_beyond_2262():
    plus_two = datetime.timezone(datetime.timedelta(hours=2))
    stamps = [
        datetime.datetime(2500, 1, 1, 1, tzinfo=plus_two),
        pd.Timestamp("2021-01-01", tz="UTC"),
    ]
    df = pd.DataFrame({"d": pd.Series(stamps, dtype=object)})
    assert TimeExtractionMask("d", "year").transform(df.copy())["d"].tolist() == [2500, 2021]
    assert TimeExtractionMask("d", "hour").transform(df)["d"].tolist() == [1, 0]


def test_time_extraction_settings():
    with pytest.raises(ValueError, match="'minute'"):
        TimeExtractionMask("d", "minute")
    mask = TimeExtractionMask.from_dict({"name": "d"})
    assert list(mask.to_dict().items()) == [
        ("__class__", "TimeExtractionMask"),
        ("name", "d"),
        ("component", "year"),
        ("date_format", None),
    ]


# -- none of the three inverts -----------------------------------------------------------------


@pytest.mark.parametrize(
    "mask", [HashingMask("s"), NanMask("s"), TimeExtractionMask("d")], ids=repr
)
def test_not_invertible(frame, mask):
    before = frame.copy()
    with pytest.raises(NonInvertibleTransformError):
        mask.inverse_transform(frame)
    pd.testing.assert_frame_equal(frame, before)
