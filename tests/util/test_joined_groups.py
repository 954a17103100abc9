"""Names joined into groups: each group is led by its earliest name, whatever order the joins
came in."""

import pytest

from vantelo.util.joined_groups import JoinedGroups


@pytest.mark.parametrize(
    "names, joins, groups, leaders",
    [
        # (names known first, joins, the groups of two or more, name -> leader)
        (["a", "b", "c", "d"], [("c", "d"), ("b", "d")], [["b", "c", "d"]], {"d": "b", "a": "a"}),
        (["a", "b", "c"], [("c", "a"), ("b", "c")], [["a", "b", "c"]], {"b": "a", "c": "a"}),
        ([], [("x", "y"), ("z", "y")], [["x", "y", "z"]], {"z": "x"}),
        (["a", "b"], [("a", "a")], [], {"a": "a", "b": "b"}),
    ],
    ids=["later names first", "joined backwards", "names joined as they come", "self"],
)
def test_groups_are_led_by_their_earliest_name(names, joins, groups, leaders):
    joined = JoinedGroups(names)
    for a, b in joins:
        joined.join(a, b)
    assert joined.groups() == groups
    assert {name: joined.root(name) for name in leaders} == leaders


def test_join_all_puts_a_list_in_one_group_and_knows_a_single_name():
    joined = JoinedGroups()
    joined.join_all(["p", "q", "r"])
    joined.join_all(["s"])
    joined.join_all([])
    assert joined.names == ["p", "q", "r", "s"]
    assert joined.groups() == [["p", "q", "r"]]
