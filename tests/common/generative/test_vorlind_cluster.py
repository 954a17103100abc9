import json
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest
from scipy.cluster.vq import whiten

from vantelo.common.generative.vorlind import Cluster


@pytest.fixture(autouse=True)
def _seeded_global_generator():
    # k-means draws its first centroids from numpy's global generator.
    state = np.random.get_state()
    np.random.seed(12)
    yield
    np.random.set_state(state)


@pytest.fixture
def pairs():
    """Four ids whose mean features form two well separated pairs (a, b) and (c, d), two rows
    each, plus a row without an id."""
    return pd.DataFrame(
        {
            "id": ["a", "a", "b", "b", "c", "c", "d", "d", None],
            "x": [0.0, 0.2, 0.1, 0.3, 10.0, 10.2, 10.1, 10.3, 500.0],
            "y": [1.0, 1.0, 1.2, 1.0, -5.0, -5.0, -5.2, -5.0, 500.0],
        }
    )


def _state_key():
    kind, keys, pos, has_gauss, cached = np.random.get_state()
    return kind, keys.tobytes(), pos, has_gauss, cached


def _fitted_single_cluster(n=20):
    """Every id in one cluster: codes 1, so code 0 holds ids 0 to n - 1."""
    df = pd.DataFrame({"id": np.arange(n), "x": np.arange(n, dtype=float)})
    return Cluster("id", ["x"], codes=1).fit(df)


# --- construction ---------------------------------------------------------------------------


def test_construction_drops_the_clustered_column_from_the_features():
    cluster = Cluster("id", ["x", "id", "y"])
    assert cluster.idx == "id" and cluster.features == ["x", "y"] and cluster.codes == 50
    assert cluster.book is None and cluster.catmap is None and cluster.custmap is None
    assert cluster._fitted is False
    assert Cluster("id", iter(("x",)), 3).features == ["x"]


def test_the_package_serves_the_class():
    from vantelo.common.generative import Cluster as served

    assert served is Cluster


@pytest.mark.parametrize(
    "call",
    [
        lambda: Cluster("id"),
        lambda: Cluster("id", ["x"], 2, 3),
        lambda: Cluster("id", ["x"]).fit(),
        lambda: Cluster("id", ["x"]).transform(pd.DataFrame(), 1),
        lambda: Cluster("id", ["x"]).sample(),
        lambda: Cluster("id", ["x"]).sample(1, 2, 3),
    ],
)
def test_operations_check_their_argument_counts(call):
    with pytest.raises(TypeError):
        call()


# --- fit --------------------------------------------------------------------------------------


def test_two_separated_pairs_share_a_code_each(pairs):
    cluster = Cluster("id", ["x", "y"], codes=2)
    assert cluster.fit(pairs) is cluster
    assert cluster._fitted and cluster.book.shape == (2, 2)
    assert list(cluster.custmap) == ["a", "b", "c", "d"]
    assert cluster.custmap["a"] == cluster.custmap["b"] != cluster.custmap["c"]
    assert cluster.custmap["c"] == cluster.custmap["d"]
    assert list(cluster.catmap) == [0, 1]
    assert cluster.catmap[cluster.custmap["a"]] == ["a", "b"]
    assert cluster.catmap[cluster.custmap["c"]] == ["c", "d"]
    frame = pairs.copy()
    assert cluster.transform(frame) is frame
    codes = frame["id"].tolist()
    assert codes[:8] == [cluster.custmap[v] for v in pairs["id"][:8]]
    assert np.isnan(codes[8])
    # Only the clustered column changes.
    pd.testing.assert_frame_equal(frame[["x", "y"]], pairs[["x", "y"]])


def test_codes_are_centroid_rows_and_each_value_is_in_one_list(pairs):
    cluster = Cluster("id", ["x", "y"], codes=2).fit(pairs)
    means = pairs.groupby("id")[["x", "y"]].mean().to_numpy()
    white = whiten(means)
    for row, value in zip(white, ["a", "b", "c", "d"], strict=True):
        distances = ((cluster.book - row) ** 2).sum(axis=1)
        assert cluster.custmap[value] == int(np.argmin(distances))
    members = [v for values in cluster.catmap.values() for v in values]
    assert sorted(members) == ["a", "b", "c", "d"] and len(members) == 4


def test_a_value_lacking_a_feature_gets_the_mean_of_the_complete_values():
    df = pd.DataFrame(
        {
            "id": [1, 1, 2, 3, 4, 4],
            "x": [0.0, 2.0, 5.0, 9.0, 20.0, 22.0],
            "y": [1.0, 3.0, 7.0, 11.0, np.nan, np.nan],
        }
    )
    cluster = Cluster("id", ["x", "y"], codes=4).fit(df)
    # Profiles before whitening: (1, 2), (5, 7), (9, 11), (21, mean of 2, 7, 11).
    profiles = np.array([[1.0, 2.0], [5.0, 7.0], [9.0, 11.0], [21.0, 20.0 / 3.0]])
    white = whiten(profiles)
    assert sorted(cluster.custmap.values()) == [0, 1, 2, 3]
    for value, row in zip([1, 2, 3, 4], white, strict=True):
        np.testing.assert_allclose(cluster.book[cluster.custmap[value]], row)


def test_a_constant_feature_is_left_unscaled_and_does_not_separate(pairs):
    df = pairs.assign(c=7.0)
    cluster = Cluster("id", ["c", "x"], codes=2)
    with pytest.warns(RuntimeWarning, match="standard deviation zero"):
        cluster.fit(df)
    np.testing.assert_allclose(cluster.book[:, 0], 7.0)
    assert cluster.catmap[cluster.custmap["a"]] == ["a", "b"]
    assert cluster.catmap[cluster.custmap["c"]] == ["c", "d"]


def test_as_many_codes_as_values_give_each_value_its_own(pairs):
    cluster = Cluster("id", ["x", "y"], codes=4).fit(pairs)
    assert sorted(cluster.custmap.values()) == [0, 1, 2, 3]
    assert all(len(values) == 1 for values in cluster.catmap.values())


def test_rows_without_an_id_take_no_part_and_unseen_ids_become_missing(pairs):
    cluster = Cluster("id", ["x", "y"], codes=2).fit(pairs)
    # The row without an id has extreme features: had it counted, the pairs would differ.
    assert None not in cluster.custmap and len(cluster.custmap) == 4
    frame = pd.DataFrame({"id": ["a", None, "zz", "d", np.nan]})
    cluster.transform(frame)
    codes = frame["id"].tolist()
    assert codes[0] == cluster.custmap["a"] and codes[3] == cluster.custmap["d"]
    assert all(np.isnan(codes[i]) for i in (1, 2, 4))


def test_a_second_fit_keeps_the_first(pairs):
    cluster = Cluster("id", ["x", "y"], codes=2).fit(pairs)
    book, catmap, custmap = cluster.book, cluster.catmap, cluster.custmap
    other = pd.DataFrame({"id": ["p", "q"], "x": [1.0, 2.0], "y": [3.0, 4.0]})
    assert cluster.fit(other) is cluster
    assert cluster.book is book and cluster.catmap is catmap and cluster.custmap is custmap
    assert cluster.fit(pd.DataFrame()) is cluster


@pytest.mark.filterwarnings("ignore:Some columns have standard deviation zero")
@pytest.mark.parametrize(
    "ids, distinct",
    [
        (["a", "b", "c", "d", "e"], 5),  # fewer values than the default 50 codes
        (["a", "b", "c", "d", "e", "f"], 3),  # six values, three distinct profiles
        (["a"], 1),
    ],
)
def test_codes_are_capped_at_the_distinct_profiles(ids, distinct):
    x = [float(i % distinct) * 10 for i in range(len(ids))]
    cluster = Cluster("id", ["x"]).fit(pd.DataFrame({"id": ids, "x": x}))
    assert cluster.codes == 50
    assert len(cluster.catmap) == distinct and cluster.book.shape == (distinct, 1)
    for i, value in enumerate(ids):
        partner = ids[(i + distinct) % len(ids)]
        assert cluster.custmap[value] == cluster.custmap[partner]


def test_a_column_named_categories_can_be_clustered(pairs):
    df = pairs.rename(columns={"id": "categories"})
    cluster = Cluster("categories", ["x", "y", "categories"], codes=2).fit(df)
    assert cluster.features == ["x", "y"]
    assert sorted(cluster.catmap.values()) == [["a", "b"], ["c", "d"]]
    cluster.transform(df)
    assert df["categories"].tolist()[:2] == [cluster.custmap["a"]] * 2


def test_without_features_every_value_shares_one_code():
    df = pd.DataFrame({"id": [3, 1, 2, 1]})
    cluster = Cluster("id", []).fit(df)
    assert cluster.custmap == {1: 0, 2: 0, 3: 0} and cluster.catmap == {0: [1, 2, 3]}


@pytest.mark.parametrize(
    "frame, codes, error, match",
    [
        (pd.DataFrame({"id": ["a"], "x": [1.0]}), 0, ValueError, "at least 1"),
        (pd.DataFrame({"id": ["a"], "x": [1.0]}), -2, ValueError, "at least 1"),
        (pd.DataFrame({"id": ["a"], "x": [1.0]}), 2.5, ValueError, "whole number"),
        (pd.DataFrame({"id": ["a"], "x": [1.0]}), "3", TypeError, "got str"),
        (pd.DataFrame({"id": ["a"], "x": [1.0]}), True, TypeError, "got bool"),
        (pd.DataFrame({"id": [None], "x": [1.0]}), 2, ValueError, "no value to cluster"),
        (
            pd.DataFrame({"id": ["a", "b"], "x": [1.0, np.nan], "y": [np.nan, 2.0]}),
            2,
            ValueError,
            "has a mean of every feature",
        ),
        (pd.DataFrame({"id": ["a", "b"], "x": [1.0, np.inf]}), 2, ValueError, "not finite"),
        (pd.DataFrame({"id": ["a"], "z": [1.0]}), 2, KeyError, "x"),
        (pd.DataFrame({"x": [1.0]}), 2, KeyError, "id"),
    ],
)
def test_a_failed_fit_raises_and_changes_nothing(frame, codes, error, match):
    cluster = Cluster("id", ["x", "y"] if "y" in frame else ["x"], codes=codes)
    with pytest.raises(error, match=match):
        cluster.fit(frame)
    assert cluster._fitted is False
    assert cluster.book is None and cluster.catmap is None and cluster.custmap is None


def test_whole_float_codes_are_accepted(pairs):
    assert len(Cluster("id", ["x", "y"], codes=2.0).fit(pairs).catmap) == 2


# --- transform and sample before fit ------------------------------------------------------


def test_an_unfitted_cluster_refuses_rows_and_codes():
    cluster = Cluster("id", ["x"])
    with pytest.raises(TypeError, match="not fitted"):
        cluster.transform(pd.DataFrame({"id": ["a"]}))
    empty = pd.DataFrame({"id": pd.Series([], dtype=object)})
    assert cluster.transform(empty) is empty
    with pytest.raises(TypeError, match="not fitted"):
        cluster.sample(0)
    with pytest.raises(KeyError):
        cluster.transform(pd.DataFrame({"other": [1]}))


def test_sampling_an_unknown_code_raises_key_error(pairs):
    cluster = Cluster("id", ["x", "y"], codes=2).fit(pairs)
    with pytest.raises(KeyError):
        cluster.sample(7)


# --- sample -----------------------------------------------------------------------------------


@pytest.mark.parametrize("missing", [None, np.nan, pd.NaT, pd.NA, float("nan")])
@pytest.mark.parametrize("fitted", [True, False])
def test_a_missing_code_comes_back_and_draws_nothing(missing, fitted):
    cluster = _fitted_single_cluster() if fitted else Cluster("id", ["x"])
    before = _state_key()
    assert cluster.sample(missing) is missing
    assert cluster.sample(missing, seed=3) is missing
    assert _state_key() == before


def test_codes_resolve_to_values_of_their_cluster(pairs):
    cluster = Cluster("id", ["x", "y"], codes=2).fit(pairs)
    code = cluster.custmap["c"]
    for x in (code, float(code), np.int64(code), np.float32(code)):
        assert cluster.sample(x) in ("c", "d")
        assert cluster.sample(x, seed=1) in ("c", "d")


def test_unseeded_draws_are_uniform_over_the_cluster():
    cluster = _fitted_single_cluster(4)
    draws = [cluster.sample(0) for _ in range(4000)]
    counts = np.bincount(draws, minlength=4)
    assert counts.sum() == 4000 and (np.abs(counts - 1000) < 120).all()


def test_unseeded_draws_follow_the_global_generator():
    cluster = _fitted_single_cluster()
    np.random.seed(5)
    first = [cluster.sample(0) for _ in range(10)]
    np.random.seed(5)
    assert [cluster.sample(0) for _ in range(10)] == first


SEEDS = [
    0,
    7,
    2**32 - 1,
    2**32,
    2**70,
    -1,
    -(2**40),
    1.5,
    -0.25,
    "customer-17",
    "",
    "é\u2603",
    ("a", 1),
    b"raw",
    pd.Timestamp("2021-03-04"),
    True,
]


@pytest.mark.parametrize("seed", SEEDS, ids=[repr(s) for s in SEEDS])
def test_a_seed_of_any_kind_gives_a_repeatable_draw_and_leaves_the_global_state(seed):
    cluster = _fitted_single_cluster()
    before = _state_key()
    first = cluster.sample(0, seed=seed)
    assert first in cluster.catmap[0]
    assert all(cluster.sample(0, seed=seed) == first for _ in range(5))
    assert _state_key() == before


def test_integer_seeds_in_range_are_used_as_they_are():
    cluster = _fitted_single_cluster()
    for seed in (0, 1, 99, 2**31, 2**32 - 1):
        expected = int(np.random.RandomState(seed).choice(20))
        assert cluster.sample(0, seed=seed) == expected


@pytest.mark.parametrize(
    "equal",
    [
        (5, np.int64(5), 5.0, np.float64(5.0), np.uint32(5)),
        (2**40, np.int64(2**40), float(2**40)),
        (-3, np.int16(-3), -3.0),
        (2.5, np.float64(2.5)),
        ("id-1", np.str_("id-1")),
    ],
)
def test_equal_seeds_of_other_types_give_equal_draws(equal):
    cluster = _fitted_single_cluster(1000)
    draws = {cluster.sample(0, seed=seed) for seed in equal}
    assert len(draws) == 1


def test_different_seeds_spread_over_the_cluster():
    cluster = _fitted_single_cluster()
    draws = {cluster.sample(0, seed="entity-%d" % i) for i in range(60)}
    assert len(draws) > 10


def test_string_seeds_give_the_same_draws_in_every_process(run_python):
    seeds = ["alice", "bob", "entity-42", "", "ü"]
    code = (
        "import json\n"
        "import numpy as np\n"
        "import pandas as pd\n"
        "from vantelo.common.generative.vorlind import Cluster\n"
        "df = pd.DataFrame({'id': np.arange(50), 'x': np.arange(50.0)})\n"
        "cluster = Cluster('id', ['x'], codes=1).fit(df)\n"
        "print(json.dumps([cluster.sample(0, seed=s) for s in %r]))\n" % (seeds,)
    )
    # Each interpreter hashes strings with its own random key; both start at once.
    with ThreadPoolExecutor(max_workers=2) as pool:
        runs = list(pool.map(lambda _: run_python(code), range(2)))
    results = []
    for run in runs:
        assert run.returncode == 0, run.stderr
        results.append(json.loads(run.stdout.strip().splitlines()[-1]))
    cluster = _fitted_single_cluster(50)
    assert results[0] == results[1] == [cluster.sample(0, seed=s) for s in seeds]


def test_sampling_does_not_warn():
    cluster = _fitted_single_cluster()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cluster.sample(0, seed="x")
        cluster.sample(0)
