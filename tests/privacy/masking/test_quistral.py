import logging
import random

import numpy as np
import pandas as pd
import pytest

from vantelo.privacy.masking import TypoMask
from vantelo.privacy.masking.quistral import TYPO_KINDS


def words(n):
    return pd.DataFrame({"t": ["hello world %d" % i for i in range(n)], "k": np.arange(n)})


def changed(before, after):
    return int((before["t"] != after["t"]).sum())


# -- how many rows change ----------------------------------------------------------------------


def test_every_changed_value_differs_and_others_keep_their_values():
    df = words(50)
    out = TypoMask("t", 0.5, seed=2).transform(df.copy())
    differs = out["t"] != df["t"]
    assert differs.sum() == 25
    assert all(type(v) is str for v in out["t"])
    assert out.loc[~differs, "t"].tolist() == df.loc[~differs, "t"].tolist()


@pytest.mark.parametrize("rows, rate, expected", [(1, 1.5, 1), (5, -0.1, 0)])
def test_a_share_outside_the_unit_interval_that_truncates_inside(rows, rate, expected):
    df = words(rows)
    assert changed(df, TypoMask("t", rate).transform(df.copy())) == expected


def test_transform_works_in_place_and_ignores_keywords():
    df = words(10)
    mask = TypoMask("t", 1.0)
    assert mask.fit(df) is mask
    assert mask.transform(df, anything=1) is df


# -- the column check --------------------------------------------------------------------------


class Text(str):
    pass


@pytest.mark.parametrize("odd", [None, np.nan, pd.NA, 3, Text("x")])
def test_a_value_that_is_not_exactly_a_str_is_refused_before_any_draw(odd):
    df = pd.DataFrame({"t": pd.Series(["a", "b", odd], dtype=object)})
    mask = TypoMask("t", 0, seed=3)
    state = mask._random_number_generator.bit_generator.state
    with pytest.raises(ValueError) as info:
        mask.transform(df)
    assert str(info.value) == "t must be a string column, it contains non-string values."
    assert mask._random_number_generator.bit_generator.state == state


def test_empty_strings_pass_the_check():
    df = pd.DataFrame({"t": ["", "ab cd"]})
    TypoMask("t", 0).transform(df)


def test_missing_column():
    with pytest.raises(KeyError):
        TypoMask("t").transform(pd.DataFrame({"u": ["a"]}))


# -- values no typo can change -----------------------------------------------------------------


def test_values_no_typo_changes_are_kept_with_one_warning(caplog):
    # Old behaviour: the retry looped for ever on an empty string.
    df = pd.DataFrame({"t": ["", "\t\n\r", "hello"]})
    with caplog.at_level(logging.WARNING, logger="vantelo.privacy.masking"):
        out = TypoMask("t", 1.0, seed=5).transform(df)
    assert out["t"].tolist()[:2] == ["", "\t\n\r"]
    assert out["t"].iloc[2] != "hello"
    records = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(records) == 1
    message = records[0].getMessage()
    assert "2 value(s)" in message and "'t'" in message
    assert "\t\n\r" not in message


def test_the_retry_on_an_empty_string_ends(run_python):
    code = (
        "import pandas as pd\n"
        "from vantelo.privacy.masking import TypoMask\n"
        "df = pd.DataFrame({'t': ['']})\n"
        "print(repr(TypoMask('t', 1.0, seed=1).transform(df)['t'].iloc[0]))\n"
        "print(repr(TypoMask('t')._generate_typo('')))\n"
    )
    result = run_python(code, timeout=90)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["''", "''"]


# -- randomness --------------------------------------------------------------------------------


def test_one_seed_gives_one_result_and_a_stream_that_moves_on():
    df = words(40)
    first = TypoMask("t", 0.25, seed=11)
    again = TypoMask("t", 0.25, seed=11)
    a = first.transform(df.copy())
    pd.testing.assert_frame_equal(a, again.transform(df.copy()))
    rebuilt = TypoMask.from_dict(first.to_dict())
    pd.testing.assert_frame_equal(a, rebuilt.transform(df.copy()))
    second = first.transform(df.copy())
    assert not (second["t"] != df["t"]).equals(a["t"] != df["t"])


def test_generate_typo_changes_one_value():
    mask = TypoMask("t", seed=3)
    assert mask._generate_typo("keyboard") != "keyboard"
    with pytest.raises(TypeError, match="Argument 'string' has incorrect type"):
        mask._generate_typo(b"keyboard")


def test_the_kinds_are_operations_of_the_errer():
    from typo import StrErrer

    state = random.getstate()
    try:
        errer = StrErrer("aabb cc", 0)
        for kind in TYPO_KINDS:
            assert type(getattr(errer, kind)().result) is str
    finally:
        random.setstate(state)


# -- construction and dictionaries -------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, argument",
    [
        ({"name": None}, "name"),
        ({"name": 1}, "name"),
        ({"name": "t", "seed": True}, "seed"),
        ({"name": "t", "seed": 1.0}, "seed"),
        ({"name": "t", "typo_rate": "0.5"}, "typo_rate"),
        ({"name": "t", "typo_rate": None}, "typo_rate"),
    ],
)
def test_argument_types(kwargs, argument):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % argument):
        TypoMask(**kwargs)


@pytest.mark.parametrize("rate, held", [(1, 1.0), (np.float32(0.5), 0.5), (True, 1.0)])
def test_the_rate_is_held_as_a_float(rate, held):
    mask = TypoMask("t", rate)
    assert type(mask.typo_rate) is float and mask.typo_rate == held


def test_to_dict_keys_in_order():
    assert list(TypoMask("col").to_dict().items()) == [
        ("__class__", "TypoMask"),
        ("name", "col"),
        ("typo_rate", 0.1),
        ("seed", None),
    ]


class LoudTypoMask(TypoMask):
    pass


def test_a_subclass_prints_and_stores_its_own_name():
    mask = LoudTypoMask.from_dict({"name": "c", "typo_rate": 0.3, "seed": 4, "__class__": "X"})
    assert type(mask) is LoudTypoMask
    assert repr(mask) == 'LoudTypoMask(name="c")'
    assert mask.to_dict()["__class__"] == "LoudTypoMask"
    assert (mask.typo_rate, mask._seed) == (0.3, 4)


@pytest.mark.parametrize("stored, rate", [(0, 0.0), (0.0, 0.0), (None, 0.1), ("absent", 0.1)])
def test_from_dict_keeps_a_stored_rate_of_zero(stored, rate):
    entry = {"name": "c"}
    if stored != "absent":
        entry["typo_rate"] = stored
    assert TypoMask.from_dict(entry).typo_rate == rate


def test_from_dict_without_a_name():
    with pytest.raises(ValueError) as info:
        TypoMask.from_dict({"typo_rate": 0.5})
    assert str(info.value) == (
        "Config for TypoMask doesn't have the property `name`. "
        "Provided config: `{'typo_rate': 0.5}`."
    )
