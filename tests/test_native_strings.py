import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import vantelo
import vantelo._native
from vantelo._native.strings import zero_padded_ids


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
