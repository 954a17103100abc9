import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import vantelo
import vantelo._native
from vantelo._native.strings import keyed_hashes, zero_padded_ids


def reference(n, length, prefix, suffix):
    if length is None:
        return [f"{prefix}{i}{suffix}" for i in range(n)]
    return [f"{prefix}{str(i).zfill(length)}{suffix}" for i in range(n)]


@pytest.mark.parametrize(
    "n, length, prefix, suffix",
    [
        (0, 3, "", ""),
        (1, 3, "", ""),
        (12, 3, "id-", "-x"),
        (101, 2, "", ""),  # longer numbers are not cut
        (5, None, "p", ""),
        (5, 0, "", "s"),
        (3, 1, "ü", "€"),  # non-ASCII affixes survive the round trip
    ],
)
def test_zero_padded_ids_matches_python(n, length, prefix, suffix):
    assert zero_padded_ids(n, length, prefix, suffix) == reference(n, length, prefix, suffix)


@given(
    n=st.integers(0, 300),
    length=st.one_of(st.none(), st.integers(0, 8)),
    prefix=st.text(max_size=4),
    suffix=st.text(max_size=4),
)
def test_zero_padded_ids_matches_python_generated(n, length, prefix, suffix):
    assert zero_padded_ids(n, length, prefix, suffix) == reference(n, length, prefix, suffix)


def test_negative_count_is_refused():
    with pytest.raises(ValueError):
        zero_padded_ids(-1, 2, "", "")


def test_native_areas_import_as_modules():
    import vantelo._native.dates  # noqa: F401
    import vantelo._native.masking  # noqa: F401
    import vantelo._native.sequences  # noqa: F401
    import vantelo._native.stats  # noqa: F401

    assert vantelo._native.strings.zero_padded_ids is zero_padded_ids


def test_version_is_pep440_and_recent():
    from packaging.version import Version

    assert Version(vantelo.__version__) >= Version("2.8")


def test_package_root_serves_the_road_entry_points():
    from vantelo.metadata.data_frame_meta import DataFrameMeta
    from vantelo.metadata.factory import MetaExtractor

    assert vantelo.MetaExtractor is MetaExtractor
    assert vantelo.DataFrameMeta is DataFrameMeta
    with pytest.raises(AttributeError):
        vantelo.NoSuchThing  # noqa: B018


@pytest.mark.parametrize(
    "n, length",
    [(10**15, 3), (1, 10**12), (2, 2**62), (2**62, None)],
    ids=["many-ids", "long-id", "huge-length", "huge-count"],
)
def test_sizes_beyond_memory_are_refused_before_allocating(n, length):
    with pytest.raises(MemoryError, match="zero_padded_ids of %d ids" % n):
        zero_padded_ids(n, length, "", "")


@pytest.mark.parametrize(
    "args",
    [
        (True, 3),
        (2.0, 3),
        (None, 3),
        ("2", 3),
        (2, True),
        (2, 1.5),
        (2, "3"),
        (2, 3, b"id-"),
        (2, 3, "", b"-x"),
        (2, 3, None),
    ],
    ids=[
        "bool-n",
        "float-n",
        "none-n",
        "text-n",
        "bool-length",
        "float-length",
        "text-length",
        "bytes-prefix",
        "bytes-suffix",
        "none-prefix",
    ],
)
def test_arguments_of_the_wrong_type_are_refused(args):
    with pytest.raises(TypeError):
        zero_padded_ids(*args)


def test_counts_and_lengths_may_be_numpy_integers():
    assert zero_padded_ids(np.int64(12), np.uint8(3), "a", "") == reference(12, 3, "a", "")


def test_count_beyond_int64_is_refused():
    with pytest.raises(OverflowError):
        zero_padded_ids(2**63, 3)


# keyed_hashes: SipHash-2-4 of the texts' UTF-8 bytes

MASK64 = (1 << 64) - 1
TEST_KEY = bytes(range(16))


def rotl64(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK64


def sip_rounds(v, count):
    v0, v1, v2, v3 = v
    for _ in range(count):
        v0 = (v0 + v1) & MASK64
        v1 = rotl64(v1, 13) ^ v0
        v0 = rotl64(v0, 32)
        v2 = (v2 + v3) & MASK64
        v3 = rotl64(v3, 16) ^ v2
        v0 = (v0 + v3) & MASK64
        v3 = rotl64(v3, 21) ^ v0
        v2 = (v2 + v1) & MASK64
        v1 = rotl64(v1, 17) ^ v2
        v2 = rotl64(v2, 32)
    return [v0, v1, v2, v3]


def siphash24_reference(data, key):
    k0 = int.from_bytes(key[:8], "little")
    k1 = int.from_bytes(key[8:], "little")
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D]
    v += [k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]
    whole = len(data) - len(data) % 8
    words = [int.from_bytes(data[i : i + 8], "little") for i in range(0, whole, 8)]
    words.append(int.from_bytes(data[whole:], "little") | (len(data) & 0xFF) << 56)
    for m in words:
        v[3] ^= m
        v = sip_rounds(v, 2)
        v[0] ^= m
    v[2] ^= 0xFF
    v = sip_rounds(v, 4)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def hashes_reference(texts, key):
    return [siphash24_reference(t.encode("utf-8", "surrogatepass"), key) for t in texts]


@pytest.mark.parametrize(
    "length, expected",
    [(0, 0x726FDB47DD0E0E31), (1, 0x74F839C593DC67FD), (8, 0x93F5F5799A932462)]
    + [(15, 0xA129CA6149BE45E5), (63, 0x958A324CEB064572)],
)
def test_reference_gives_the_published_siphash_outputs(length, expected):
    assert siphash24_reference(bytes(range(length)), TEST_KEY) == expected


@pytest.mark.parametrize(
    "text",
    [
        "",
        "\x00",
        "a\x00b",
        "\x00" * 9,
        "é",
        "日本語テキスト",
        "\U0001f600 emoji",
        "\ud800",  # lone surrogates: encoded as "surrogatepass" does
        "x\udfffy\ud83d",
        "\ud83d\ude00",  # a surrogate pair stays two code points, not one emoji
        "a" * 7,
        "b" * 8,
        "c" * 9,
        "d" * 15,
        "e" * 16,
        "f" * 17,
        "ü" * 4,  # 8 bytes in 4 characters
        "long text " * 1000,
    ],
    ids=lambda text: ascii(text[:12]) + ("-%d" % len(text) if len(text) > 12 else ""),
)
def test_keyed_hashes_match_the_reference(text):
    got = keyed_hashes([text], TEST_KEY)
    assert got.dtype == np.uint64 and got.shape == (1,)
    assert got.tolist() == hashes_reference([text], TEST_KEY)


def test_text_of_control_bytes_hashes_as_the_published_message():
    text = "".join(map(chr, range(16)))  # ASCII: its UTF-8 is the bytes 00 .. 0f
    assert keyed_hashes([text[:15]], TEST_KEY).tolist() == [0xA129CA6149BE45E5]


def test_many_texts_keep_their_order_across_chunks():
    texts = ["t%d" % i for i in range(5000)] + ["ü%d\ud800" % i for i in range(50)]
    assert keyed_hashes(texts, TEST_KEY).tolist() == hashes_reference(texts, TEST_KEY)


@pytest.mark.parametrize(
    "texts",
    [("a", "b\x00", "ß"), np.array(["a", "b\x00", "ß"], dtype=object), np.array(["a", "ß"])],
    ids=["tuple", "object-array", "unicode-array"],
)
def test_sequences_other_than_lists_hash_alike(texts):
    assert keyed_hashes(texts, TEST_KEY).tolist() == hashes_reference(list(texts), TEST_KEY)


def test_empty_input_gives_an_empty_uint64_array():
    got = keyed_hashes([], TEST_KEY)
    assert got.dtype == np.uint64 and got.shape == (0,)


def test_hash_depends_on_the_key():
    other = bytes(range(1, 17))
    assert keyed_hashes(["value"], TEST_KEY)[0] != keyed_hashes(["value"], other)[0]


@given(
    texts=st.lists(st.text(alphabet=st.characters(exclude_categories=()), max_size=40)),
    key=st.binary(min_size=16, max_size=16),
)
def test_keyed_hashes_match_the_reference_generated(texts, key):
    assert keyed_hashes(texts, key).tolist() == hashes_reference(texts, key)


@pytest.mark.parametrize("size", [0, 1, 15, 17, 32])
def test_key_of_another_length_is_refused(size):
    with pytest.raises(ValueError, match="^key must be 16 bytes, got %d$" % size):
        keyed_hashes(["a"], bytes(size))


@pytest.mark.parametrize("key", [bytearray(16), "k" * 16, None, list(range(16))])
def test_key_that_is_not_bytes_is_refused(key):
    with pytest.raises(TypeError, match="key must be bytes"):
        keyed_hashes(["a"], key)


@pytest.mark.parametrize(
    "texts, message",
    [
        (["a", None], r"texts\[1\] must be a str, not NoneType"),
        (["a", "b", 3], r"texts\[2\] must be a str, not int"),
        ([b"a"], r"texts\[0\] must be a str, not bytes"),
        (["t"] * 3000 + [1.5], r"texts\[3000\] must be a str, not float"),
        (np.array([1, 2]), r"texts\[0\] must be a str, not numpy.int64"),
        ("abc", "texts must be a sequence of values, not str"),
        (None, "texts must be a sequence of values, not NoneType"),
    ],
    ids=["none", "int", "bytes", "past-first-chunk", "int-array", "bare-text", "no-texts"],
)
def test_texts_that_are_not_str_are_refused(texts, message):
    with pytest.raises(TypeError, match=message):
        keyed_hashes(texts, TEST_KEY)
