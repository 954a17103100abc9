"""The linkage-attack assessment reads keys and sensitive values of every dtype: missing key
values, nullable numbers, unsigned numbers and numbers written as text (both kept exact), text
sensitive values, and refuses what it cannot read with an error naming the column."""

import numpy as np
import pandas as pd
import pytest

from vantelo.privacy.brisquel import LinkageAttack

RICH = [900000.0, 950000.0, 880000.0, 910000.0, 990000.0, 970000.0]


def people(zip_of_rich, shift_rich_ages=0):
    """400 ordinary rows plus three pairs of rare high earners sharing a zip value."""
    rng = np.random.default_rng(0)
    df = pd.DataFrame(
        {
            "age": rng.integers(20, 70, 400),
            "zip": rng.choice(["A", "B", "C", "D"], 400).astype(object),
            "income": rng.normal(40000, 5000, 400),
        }
    )
    rich = pd.DataFrame({"age": [44, 44, 51, 51, 60, 60], "zip": [zip_of_rich] * 6, "income": RICH})
    rich["age"] += shift_rich_ages
    return pd.concat([df, rich.astype({"zip": object})], ignore_index=True)


def attacked_rich_groups(orig, synthetic, sensitive="income"):
    la = LinkageAttack(orig, 0.2, 0.8, 3, ["age", "zip"], [sensitive])
    before_orig, before_synthetic = orig.copy(), synthetic.copy()
    result = la.get_attacks(synthetic)
    pd.testing.assert_frame_equal(orig, before_orig)
    pd.testing.assert_frame_equal(synthetic, before_synthetic)
    if result is None:
        return 0
    values = result[(sensitive, "original_values")].dropna()
    return sum(any(v in RICH or v == "HIV" for v in cell) for cell in values)


@pytest.mark.parametrize("missing", [None, np.nan, pd.NA], ids=["None", "nan", "NA"])
def test_an_exact_copy_leaks_the_rich_whose_zip_is_missing_as_when_it_is_a_text(missing):
    # Rows with a missing key used to belong to no group: the copy was reported safe (None).
    as_text = attacked_rich_groups(people("unknown"), people("unknown"))
    assert as_text == 3
    assert attacked_rich_groups(people(missing), people(missing)) == as_text


def test_a_missing_key_in_a_binned_column_is_a_group_but_a_value_outside_the_edges_is_not():
    orig = people("unknown")
    orig.loc[orig.index[-6:-4], "age"] = np.nan  # float column, two rich without an age
    assert attacked_rich_groups(orig, orig.copy()) == 3
    outside = people("A").astype({"age": float})
    outside.loc[outside.index[-6:], "age"] = 500.0  # beyond every synthetic edge
    synthetic = outside.copy()
    synthetic.loc[synthetic.index[-6:], "age"] = 60.0
    assert attacked_rich_groups(outside, synthetic) == 0


@pytest.mark.parametrize(
    "dtype, attacks",
    [
        ("int64", 1),
        ("Int64", 1),
        ("float64", 1),
        ("int16", 1),
        # Unsigned integers and texts keep their exact values: 45 is not 44.
        ("uint8", 0),
        ("UInt16", 0),
        ("str", 0),
    ],
)
def test_ages_off_by_one_year_are_matched_only_where_the_key_is_binned(dtype, attacks):
    orig = people("unknown").astype({"age": dtype})
    synthetic = people("unknown", shift_rich_ages=1).astype({"age": dtype})
    assert attacked_rich_groups(orig, synthetic) == attacks


def zip_people(n_zips, dtype):
    """Ten ordinary earners in each of ``n_zips`` zip codes and two rich ones in one more."""
    rng = np.random.default_rng(1)
    zips = list(np.repeat(np.arange(94100, 94100 + n_zips), 10)) + [94100 + n_zips] * 2
    income = list(rng.normal(40000, 5000, 10 * n_zips)) + RICH[:2]
    df = pd.DataFrame({"zip": zips, "income": income})
    if dtype != "int64":
        df["zip"] = df["zip"].astype(str).astype(dtype)
    return df


def rich_zips_attacked(orig, synthetic):
    result = LinkageAttack(orig, 0.2, 0.8, 3, ["zip"], ["income"]).get_attacks(synthetic)
    return 0 if result is None else len(result)


@pytest.mark.parametrize(
    "n_zips, orig_dtype, synthetic_dtype",
    [
        (40, object, object),  # the texts were binned as numbers: reported safe
        (40, "category", "category"),
        (40, "string", "string"),
        (40, object, "int64"),  # failed inside pandas: '<' between float and str
        (40, "category", "int64"),
        (20, object, "int64"),  # never matched: reported safe
        (20, "int64", object),
        (20, "int64", "category"),
        (20, "int64", "int64"),
    ],
)
def test_an_exact_copy_leaks_the_rich_zip_whatever_the_key_dtypes(
    n_zips, orig_dtype, synthetic_dtype
):
    orig, synthetic = zip_people(n_zips, orig_dtype), zip_people(n_zips, synthetic_dtype)
    before = synthetic.copy()
    assert rich_zips_attacked(orig, synthetic) == 1
    pd.testing.assert_frame_equal(synthetic, before)


def test_numbers_against_their_texts_are_judged_in_the_original_form():
    # 40 integer zips are binned: the rich pair shares a bin with a zip of ten rows.
    as_numbers = rich_zips_attacked(zip_people(40, "int64"), zip_people(40, "int64"))
    assert rich_zips_attacked(zip_people(40, "int64"), zip_people(40, object)) == as_numbers


def test_texts_that_are_no_numbers_against_numbers_are_refused():
    synthetic = zip_people(20, object)
    synthetic.loc[3, "zip"] = "n/a"
    with pytest.raises(ValueError, match="Key column 'zip' holds numbers .* 'n/a' is no number"):
        rich_zips_attacked(zip_people(20, "int64"), synthetic)


def test_codes_written_with_leading_zeros_stay_categories():
    orig = people("unknown")
    orig["age"] = orig["age"].map(lambda a: f"{a:03d}")
    synthetic = people("unknown", shift_rich_ages=1)
    synthetic["age"] = synthetic["age"].map(lambda a: f"{a:03d}")
    assert attacked_rich_groups(orig, synthetic) == 0  # "045" is not "044"


@pytest.mark.parametrize("dtype", [object, "string", "category"])
def test_a_text_sensitive_column_is_compared_by_its_categories(dtype):
    # Used to fail inside pandas: "could not convert string to float: 'HIV'".
    orig = people("unknown")
    orig["dx"] = np.where(orig["income"] > 500000, "HIV", "flu")
    orig = orig.astype({"dx": dtype})
    assert attacked_rich_groups(orig, orig.copy(), "dx") == 3
    shuffled = orig.copy()
    shuffled["dx"] = "flu"
    assert attacked_rich_groups(orig, shuffled.astype({"dx": dtype}), "dx") == 0


def test_text_t_values_are_the_share_distance():
    df = pd.DataFrame({"k": ["big"] * 8 + ["small"] * 2, "s": ["a"] * 8 + ["b", "a"]})
    la = LinkageAttack(df, 0.3, 0.5, 3, ["k"], ["s"])
    frame, t = la.get_vulnerable(df)
    # shares of b: 0.5 in the group, 0.1 overall: half the summed difference is 0.4
    assert list(frame.index) == ["small"] and t.loc["small", "s"] == pytest.approx(0.4)


@pytest.mark.parametrize(
    "keys, sensitive",
    [(["age", "zip", "zip"], ["income"]), (["age", "zip"], ["income", "income"])],
    ids=["key-twice", "sensitive-twice"],
)
def test_a_column_listed_twice_counts_once(keys, sensitive):
    # Used to fail inside pandas: "'DataFrame' object has no attribute 'dtype'".
    orig = people("unknown")
    la = LinkageAttack(orig, 0.2, 0.8, 3, keys, sensitive)
    assert la.columns == ["age", "zip", "income"]
    assert la.get_attacks(orig.copy()).shape == (3, 5)


@pytest.mark.parametrize("frame", ["original", "synthetic"])
@pytest.mark.parametrize("infinity", [np.inf, -np.inf])
def test_an_infinite_sensitive_value_is_refused_naming_the_column(frame, infinity):
    # Used to fail inside numpy: "supplied range of [...] is not finite".
    orig, synthetic = people("unknown"), people("unknown")
    (orig if frame == "original" else synthetic).loc[5, "income"] = infinity
    la = LinkageAttack(orig, 0.2, 0.8, 3, ["age", "zip"], ["income"])
    message = f"Sensitive column 'income' holds infinite values in the {frame} frame"
    with pytest.raises(ValueError, match=message):
        la.get_attacks(synthetic)
    if frame == "original":
        with pytest.raises(ValueError, match="Sensitive column 'income' holds infinite"):
            la.get_vulnerable(orig)
