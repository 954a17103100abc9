import hashlib
import pickle
import random
import re

import numpy as np
import pandas as pd
import pytest
import rstr

from vantelo.metadata.value.categorical import FormattedString
from vantelo.privacy.masking import FormatPreservingMask
from vantelo.privacy.masking.ostrivan import MAX_DRAWS

CODE = r"[A-Z]{3}"


def first_draw(seed, value, pattern):
    """The pseudonym of a value that collides with nothing: the first expansion of the pattern
    from a Mersenne Twister seeded with the mask seed plus the value's digest."""
    digest = int.from_bytes(hashlib.sha256(value.encode("utf-8")).digest(), "big")
    return rstr.Xeger(random.Random(seed + digest)).xeger(pattern)


@pytest.fixture
def codes():
    return pd.DataFrame({"c": ["ann", "bob", None, "ann", "cy"], "k": [1, 2, 3, 4, 5]})


# -- pseudonyms --------------------------------------------------------------------------------


def test_pseudonyms_follow_seed_digest_and_pattern(codes):
    mask = FormatPreservingMask("c", CODE, seed=42)
    out = mask.transform(codes.copy())
    assert out["c"].tolist()[:2] == [first_draw(42, "ann", CODE), first_draw(42, "bob", CODE)]
    assert out["c"].iloc[0] == out["c"].iloc[3]
    assert out["c"].isna().tolist() == [False, False, True, False, False]
    assert all(re.fullmatch(CODE, v) for v in out["c"].dropna())
    assert list(mask.mapping) == ["ann", "bob", "cy"]


@pytest.mark.parametrize("seed", [0, -5, 2**80])
def test_order_of_values_does_not_matter(seed):
    values = ["v%d" % i for i in range(30)]
    a = FormatPreservingMask("c", r"\d{8}", seed=seed)
    b = FormatPreservingMask("c", r"\d{8}", seed=seed)
    a.fit(pd.DataFrame({"c": values}))
    b.fit(pd.DataFrame({"c": values[::-1]}))
    assert a.mapping == b.mapping


def test_different_seeds_give_different_pseudonyms():
    df = pd.DataFrame({"c": ["v%d" % i for i in range(20)]})
    a = FormatPreservingMask("c", r"\d{8}", seed=1).transform(df.copy())
    b = FormatPreservingMask("c", r"\d{8}", seed=2).transform(df.copy())
    assert (a["c"] != b["c"]).all()


def test_pseudonyms_are_equal_in_two_processes(run_python, monkeypatch):
    code = (
        "import pandas as pd\n"
        "from vantelo.privacy.masking import FormatPreservingMask\n"
        "df = pd.DataFrame({'c': ['alpha', 'beta', 'gamma', 'delta']})\n"
        "m = FormatPreservingMask('c', r'[A-Z]\\d{3}(-[a-z]{2}|_[0-9])?', seed=77)\n"
        "print(' '.join(m.fit(df).transform(df)['c']))\n"
    )
    outputs = []
    for hash_seed in ("1", "2"):
        monkeypatch.setenv("PYTHONHASHSEED", hash_seed)
        result = run_python(code)
        assert result.returncode == 0, result.stderr
        outputs.append(result.stdout)
    assert outputs[0] == outputs[1]
    mask = FormatPreservingMask("c", r"[A-Z]\d{3}(-[a-z]{2}|_[0-9])?", seed=77)
    df = pd.DataFrame({"c": ["alpha", "beta", "gamma", "delta"]})
    assert outputs[0].split() == mask.transform(df)["c"].tolist()


def test_random_and_numpy_states_are_left_as_found(codes):
    random.seed(3)
    np.random.seed(3)
    expected = (random.random(), np.random.random())
    random.seed(3)
    np.random.seed(3)
    FormatPreservingMask("c", CODE).fit(codes).transform(codes.copy())
    assert (random.random(), np.random.random()) == expected


# -- no two values share a pseudonym -----------------------------------------------------------


def test_ten_thousand_values_get_distinct_pseudonyms_and_invert():
    # Old behaviour: 41 collisions under this pattern, and wrong originals on the way back.
    df = pd.DataFrame({"c": ["id-%05d" % i for i in range(10_000)]})
    mask = FormatPreservingMask("c", r"\d{6}", seed=2024)
    masked = mask.fit(df).transform(df.copy())
    assert masked["c"].nunique() == 10_000
    assert all(re.fullmatch(r"\d{6}", v) for v in masked["c"])
    restored = mask.inverse_transform(masked.copy())
    assert restored["c"].tolist() == df["c"].tolist()


def test_a_value_whose_draw_is_taken_draws_again_from_its_generator():
    taken = first_draw(9, "mine", CODE)
    mask = FormatPreservingMask("c", CODE, seed=9, mapping={"theirs": taken})
    pseudonym = mask._generate_random_string("mine")
    expander = rstr.Xeger(
        random.Random(9 + int.from_bytes(hashlib.sha256(b"mine").digest(), "big"))
    )
    draws = [expander.xeger(CODE) for _ in range(5)]
    assert draws[0] == taken
    assert pseudonym == next(d for d in draws if d != taken)
    # Values that collide with nothing keep their first draw.
    assert mask._generate_random_string("other") == first_draw(9, "other", CODE)


def test_a_pattern_too_narrow_for_the_column(codes):
    before = codes.copy()
    mask = FormatPreservingMask("c", "[xy]", seed=1)
    with pytest.raises(ValueError) as info:
        mask.transform(codes)
    message = str(info.value)
    assert "'c'" in message and "'[xy]'" in message and str(MAX_DRAWS) in message
    assert "cy" not in message
    pd.testing.assert_frame_equal(codes, before)
    assert sorted(mask.mapping.values()) == ["x", "y"]


# -- the mapping -------------------------------------------------------------------------------


def test_a_supplied_mapping_is_adopted_and_grows(codes):
    mapping = {"ann": "not a code"}
    mask = FormatPreservingMask("c", CODE, mapping=mapping)
    assert mask.mapping is mapping
    out = mask.fit(codes).transform(codes.copy())
    assert out["c"].iloc[0] == "not a code"
    assert list(mapping) == ["ann", "bob", "cy"]
    assert mask.to_dict()["mapping"] is mapping


def test_an_empty_mapping_is_replaced(codes):
    mapping = {}
    mask = FormatPreservingMask("c", CODE, mapping=mapping).fit(codes)
    assert mapping == {} and len(mask.mapping) == 3


def test_a_mapping_entry_that_is_not_a_str():
    mask = FormatPreservingMask("c", CODE, mapping={"a": 5, "b": None})
    with pytest.raises(TypeError) as info:
        mask._generate_random_string("a")
    assert str(info.value) == "Expected unicode, got int"
    out = mask.transform(pd.DataFrame({"c": ["b"]}))
    assert out["c"].isna().all()


def test_fit_adds_no_entry_for_missing_cells(codes):
    mask = FormatPreservingMask("c", CODE).fit(codes)
    assert list(mask.mapping) == ["ann", "bob", "cy"]


def test_fit_on_numbers_then_transform_refuses_them():
    df = pd.DataFrame({"c": [1, 2, 1]})
    mask = FormatPreservingMask("c", CODE).fit(df)
    assert list(mask.mapping) == ["1", "2"]
    with pytest.raises(TypeError, match="Argument 'val' has incorrect type"):
        mask.transform(df)
    assert df["c"].tolist() == [1, 2, 1]


def test_inverse_of_unknown_values_is_missing(codes):
    mask = FormatPreservingMask("c", CODE)
    back = mask.inverse_transform(pd.DataFrame({"c": ["ZZZ", None]}))
    assert back["c"].isna().all()


def test_a_string_column_keeps_its_dtype(codes):
    df = codes.astype({"c": "string"})
    mask = FormatPreservingMask("c", CODE, seed=1)
    out = mask.transform(df)
    assert out["c"].dtype == "string"
    back = mask.inverse_transform(out)
    assert back["c"].dtype == "string"
    assert back["c"].tolist()[:2] == ["ann", "bob"] and back["c"].isna().iloc[2]


# -- construction and dictionaries -------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, argument",
    [
        ({"name": None, "pattern": CODE}, "name"),
        ({"name": "c", "pattern": None}, "pattern"),
        ({"name": "c", "pattern": CODE, "seed": True}, "seed"),
        ({"name": "c", "pattern": CODE, "seed": 1.0}, "seed"),
        ({"name": "c", "pattern": CODE, "mapping": [("a", "b")]}, "mapping"),
    ],
)
def test_argument_types(kwargs, argument):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % argument):
        FormatPreservingMask(**kwargs)


def test_to_dict_keys_and_drawn_seed(codes):
    mask = FormatPreservingMask("c", CODE)
    stored = mask.to_dict()
    assert list(stored) == ["__class__", "name", "pattern", "seed", "mapping"]
    assert stored["__class__"] == "FormatPreservingMask"
    assert type(stored["seed"]) is int and 0 <= stored["seed"] < 2**64
    out = mask.transform(codes.copy())
    rebuilt = FormatPreservingMask.from_dict({k: v for k, v in stored.items() if k != "mapping"})
    pd.testing.assert_frame_equal(rebuilt.transform(codes.copy()), out)


def test_from_dict_entries():
    mask = FormatPreservingMask.from_dict({"name": "c", "pattern": CODE})
    assert mask.mapping == {} and type(mask._seed) is int
    with pytest.raises(ValueError) as info:
        FormatPreservingMask.from_dict({"name": "c"})
    assert str(info.value) == (
        "Config for FormatPreservingMask doesn't have the property `pattern`. "
        "Provided config: `{'name': 'c'}`."
    )
    with pytest.raises(KeyError):
        FormatPreservingMask.from_dict({"pattern": CODE})
    with pytest.raises(TypeError, match="Argument 'seed'"):
        FormatPreservingMask.from_dict({"name": "c", "pattern": CODE, "seed": 3.0})


def test_from_meta():
    mask = FormatPreservingMask.from_meta(FormattedString("c", pattern=CODE))
    assert (mask.name, mask.pattern, mask.mapping) == ("c", CODE, {})
    assert repr(mask) == 'FormatPreservingMask(name="c")'
    with pytest.raises(ValueError) as info:
        FormatPreservingMask.from_meta(FormattedString("c"))
    assert str(info.value) == "Meta doesn't have the property `pattern` defined."


def test_missing_column():
    with pytest.raises(KeyError):
        FormatPreservingMask("c", CODE).fit(pd.DataFrame({"d": ["a"]}))


# -- patterns the expansion cannot honour ------------------------------------------------------


@pytest.mark.parametrize(
    "pattern, construct",
    [
        (r"(?=X)[A-Z]{3}", "holds a look-ahead"),
        (r"(?!A)[A-Z]{3}", "holds a negative look-ahead"),
        (r"[A-Z](?<=Q)\d", "holds a look-behind"),
        (r"[A-Z](?<!Q)\d", "holds a negative look-behind"),
        (r"(\d)?-\1", "holds a back-reference to group 1"),
        (r"(?:(\d)|x)\1", "holds a back-reference to group 1"),
        (r"(\d)?(?(1)a|b)", "holds a conditional group"),
        (r"[A-Z]{2}^\d", "holds the anchor '^' after text"),
        (r"\d\A\d", "holds the anchor '\\A' after text"),
        (r"[A-Z]$\d", "holds the anchor '$' before text"),
        (r"a\Z\d?", "holds the anchor '\\Z' before text"),
        (r"[^\s\S]", "holds a character class that no character matches"),
        (r"[^\x00-\U0010ffff]", "holds a character class that no character matches"),
        (r"[^\x00-\u024f]{2}", "holds a negated character class that leaves none of the"),
        (r"[a-z]{4294967294}", "gives pseudonyms of up to 4294967294 characters, more than"),
        (r"a{200000}", "gives pseudonyms of up to 200000 characters, more than the 10000"),
        (r"(?:[a-z]{100}){101}", "gives pseudonyms of up to 10100 characters"),
        (r"(\d{5000})\1x", "gives pseudonyms of up to 10001 characters"),
        (r"(?:x|y+){101}", "gives pseudonyms of up to 10100 characters"),
        (r"a\bb", "gave no pseudonym that matches it"),
    ],
)
def test_a_pattern_that_cannot_be_honoured_is_refused(codes, pattern, construct):
    before = codes.copy()
    mask = FormatPreservingMask("c", pattern, seed=1)
    with pytest.raises(ValueError) as info:
        mask.transform(codes)
    message = str(info.value)
    assert construct in message and "'c'" in message and pattern in message
    pd.testing.assert_frame_equal(codes, before)
    assert mask.mapping == {}
    with pytest.raises(ValueError, match="^Column 'c': the pattern"):
        mask.fit(codes)
    assert mask.mapping == {}


@pytest.mark.parametrize(
    "pattern, length",
    [
        (r"[^\x00-\x7f]{3}", 3),
        (r"[^\x00-\x7f\w]{2}", 2),
        (r"(\d{5000})\1", 10_000),
        (r"a{10000}", 10_000),
    ],
)
def test_patterns_at_the_edges_of_what_pseudonyms_hold(pattern, length):
    out = FormatPreservingMask("c", pattern, seed=2).transform(pd.DataFrame({"c": ["v"]}))
    pseudonym = out["c"].iloc[0]
    assert len(pseudonym) == length and re.fullmatch(pattern, pseudonym)


@pytest.mark.parametrize(
    "pattern",
    [
        CODE,
        r"[A-Z]\d{3}(-[a-z]{2}|_[0-9])?",
        r"\w+@\w{2,5}\.(com|org)",
        r".{0,5}x*y+",
        r"(ab|c)\1[0-9]{2}",
        r"(?P<y>\d\d)-(?P=y)",
        r"x(^a|b)[a-z]{3}",
        r"^\d{4}$",
        r"\A[a-c]+\Z",
        r"(?m)[a-z]{2}\n^b$",
        r"\b\w{3}\b",
        r"(?:ab)+?c{2,}?",
        r"\s\S\D[^q]",
        r"(?>ab|c)d*+",
        r"(?i)AbC\d{2}|",
        r"(|^x)y\d{2}",
    ],
)
def test_patterns_that_work_keep_their_pseudonyms(pattern):
    values = ["v%d" % i for i in range(40)]
    mask = FormatPreservingMask("c", pattern, seed=11)
    out = mask.transform(pd.DataFrame({"c": values}))
    # The pseudonyms of the random-string library's expansion, drawn again while taken.
    expected = {}
    for value in values:
        digest = int.from_bytes(hashlib.sha256(value.encode("utf-8")).digest(), "big")
        expander = rstr.Xeger(random.Random(11 + digest))
        pseudonym = expander.xeger(pattern)
        while pseudonym in expected.values():
            pseudonym = expander.xeger(pattern)
        expected[value] = pseudonym
    assert mask.mapping == expected
    assert all(re.fullmatch(pattern, p) for p in out["c"])


def test_every_pseudonym_matches_a_case_blind_negated_class():
    # The expansion ignores the case-blind flag, so a draw may hold the excluded letter's other
    # case: such a draw is drawn again.
    df = pd.DataFrame({"c": ["v%d" % i for i in range(300)]})
    out = FormatPreservingMask("c", r"(?i)[^a]{2}", seed=5).transform(df)
    assert all(re.fullmatch(r"(?i)[^a]{2}", p) for p in out["c"])


def test_negated_classes_give_the_same_pseudonyms_in_every_process(run_python, monkeypatch):
    code = (
        "import pandas as pd\n"
        "from vantelo.privacy.masking import FormatPreservingMask\n"
        "df = pd.DataFrame({'c': ['alpha', 'beta', 'gamma']})\n"
        "m = FormatPreservingMask('c', r'[^ab]{6}\\W{4}', seed=3)\n"
        "print(repr(list(m.transform(df)['c'])))\n"
    )
    outputs = []
    for hash_seed in ("1", "2", "3"):
        monkeypatch.setenv("PYTHONHASHSEED", hash_seed)
        result = run_python(code)
        assert result.returncode == 0, result.stderr
        outputs.append(result.stdout)
    assert outputs[0] == outputs[1] == outputs[2]


def test_a_used_mask_pickles_and_goes_on_with_the_same_pseudonyms(codes):
    mask = FormatPreservingMask("c", CODE, seed=4)
    mask.transform(codes.copy())
    copy = pickle.loads(pickle.dumps(mask))
    more = pd.DataFrame({"c": ["dee", "eve"]})
    assert copy.transform(more.copy())["c"].tolist() == mask.transform(more.copy())["c"].tolist()
