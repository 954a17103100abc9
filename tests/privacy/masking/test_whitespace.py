import logging

import numpy as np
import pandas as pd
import pytest

from vantelo.privacy.masking import WhitespaceMask


def sentences(n):
    return pd.DataFrame({"t": ["the quick fox %d" % i for i in range(n)], "k": np.arange(n)})


def changed(before, after):
    return int((before["t"] != after["t"]).sum())


# -- how many rows change ----------------------------------------------------------------------


def test_changes_are_spacing_changes_only():
    df = sentences(30)
    out = WhitespaceMask("t", 1.0, seed=2).transform(df.copy())
    for before, after in zip(df["t"], out["t"], strict=True):
        assert after != before
        assert after.replace(" ", "") == before.replace(" ", "")
        assert abs(after.count(" ") - before.count(" ")) == 1


@pytest.mark.parametrize("odd", [None, np.nan, 1.5])
def test_a_value_that_is_not_exactly_a_str_is_refused(odd):
    df = pd.DataFrame({"t": pd.Series(["a b", odd], dtype=object)})
    with pytest.raises(ValueError) as info:
        WhitespaceMask("t", 0).transform(df)
    assert str(info.value) == "t must be a string column, it contains non-string values."
    assert df["t"].tolist()[0] == "a b"


# -- texts without a space ---------------------------------------------------------------------


def test_a_text_without_a_space_takes_no_kind_draw():
    df = pd.DataFrame({"t": ["word", "", "tab\tseparated", "x"]})
    mask = WhitespaceMask("t", 1.0, seed=9)
    out = mask.transform(df.copy())
    reference = np.random.default_rng(9)
    reference.choice(df.index, size=4, replace=False)
    assert mask._random_number_generator.bit_generator.state == reference.bit_generator.state
    assert out["t"].tolist()[0].replace(" ", "") == "word"
    assert out["t"].tolist()[0] != "word"
    assert " " in out["t"].tolist()[2]


def test_texts_no_spacing_change_can_alter_are_kept_with_one_warning(caplog):
    # Old behaviour: the retry looped for ever on "" and on tab-only text.
    df = pd.DataFrame({"t": ["", "\t\t", "a b"]})
    with caplog.at_level(logging.WARNING, logger="vantelo.privacy.masking"):
        out = WhitespaceMask("t", 1.0, seed=3).transform(df)
    assert out["t"].tolist()[:2] == ["", "\t\t"]
    assert out["t"].iloc[2] != "a b"
    records = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(records) == 1
    assert "2 value(s)" in records[0].getMessage()


def test_the_retry_on_tab_only_text_ends(run_python):
    code = (
        "import pandas as pd\n"
        "from vantelo.privacy.masking import WhitespaceMask\n"
        "df = pd.DataFrame({'t': ['\\t\\t', '']})\n"
        "print(WhitespaceMask('t', 1.0, seed=1).transform(df)['t'].tolist() == ['\\t\\t', ''])\n"
        "print(WhitespaceMask('t')._modify_whitespace('') == '')\n"
    )
    result = run_python(code, timeout=90)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]


# -- randomness --------------------------------------------------------------------------------


def test_one_seed_gives_one_result():
    df = sentences(40)
    a = WhitespaceMask("t", 0.25, seed=11).transform(df.copy())
    b = WhitespaceMask.from_dict(WhitespaceMask("t", 0.25, seed=11).to_dict()).transform(df.copy())
    pd.testing.assert_frame_equal(a, b)


def test_modify_whitespace_type():
    with pytest.raises(TypeError, match="Argument 'string' has incorrect type"):
        WhitespaceMask("t")._modify_whitespace(None)


# -- construction and dictionaries -------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, argument",
    [
        ({"name": None}, "name"),
        ({"name": "t", "seed": False}, "seed"),
        ({"name": "t", "seed": 2.0}, "seed"),
        ({"name": "t", "whitespace_rate": "high"}, "whitespace_rate"),
    ],
)
def test_argument_types(kwargs, argument):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % argument):
        WhitespaceMask(**kwargs)


def test_dictionary_form_and_round_trip():
    mask = WhitespaceMask("col")
    stored = mask.to_dict()
    assert list(stored.items()) == [("name", "col"), ("whitespace_rate", 0.1), ("seed", None)]
    rebuilt = WhitespaceMask.from_dict(stored)
    assert (rebuilt.name, rebuilt.whitespace_rate, rebuilt._seed) == ("col", 0.1, None)
    assert repr(rebuilt) == 'WhitespaceMask(name="col")'


def test_from_dict_keeps_a_rate_of_zero():
    assert WhitespaceMask.from_dict({"name": "c", "whitespace_rate": 0}).whitespace_rate == 0.0


@pytest.mark.parametrize(
    "d, message",
    [
        (None, "argument after \\*\\* must be a mapping, not NoneType"),
        ({"name": "c", "__class__": "WhitespaceMask"}, "__class__"),
        ({"whitespace_rate": 0.5}, "name"),
    ],
)
def test_from_dict_failures(d, message):
    with pytest.raises(TypeError, match=message):
        WhitespaceMask.from_dict(d)


def test_from_dict_accepts_pairs():
    assert WhitespaceMask.from_dict([("name", "c"), ("seed", 3)])._seed == 3
