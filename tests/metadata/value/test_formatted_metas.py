"""Tests of the text metas that carry more than categories: ``FormattedString`` (a pattern) and
``GroupedString`` (several label columns joined into one)."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st

from vantelo.metadata.base import Meta, Nominal, ValueMeta
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.categorical import FormattedString, GroupedString, String

# -- FormattedString ----------------------------------------------------------------------------


class TestFormattedString:
    def test_is_a_string_meta_that_keeps_its_pattern_through_extraction(self):
        meta = FormattedString("code", pattern=r"[A-Z]{3}-\d{4}")
        assert isinstance(meta, String) and isinstance(meta, Nominal)
        meta.extract(pd.DataFrame({"code": ["ABC-1234", None, "XYZ-0001", "ABC-1234"]}))
        assert meta.pattern == r"[A-Z]{3}-\d{4}"
        assert meta.categories == ["ABC-1234", "XYZ-0001"]
        assert meta.nan_freq == 0.25 and meta.num_rows == 4

    def test_pattern_defaults_to_none(self):
        assert FormattedString("code").pattern is None

    @pytest.mark.parametrize("pattern", [3, b"[a-z]", ["a"]])
    def test_pattern_must_be_a_str(self, pattern):
        with pytest.raises(TypeError, match="Argument 'pattern' has incorrect type"):
            FormattedString("code", pattern=pattern)

    def test_unextracted_meta_raises_on_categories(self):
        with pytest.raises(MetaNotExtractedError):
            _ = FormattedString("code", pattern="a").categories

    @pytest.mark.parametrize("pattern", [r"ID\d{3}", None])
    def test_round_trip_through_the_registry(self, pattern):
        meta = FormattedString("code", pattern=pattern)
        meta.extract(pd.DataFrame({"code": ["ID001", "ID002", None]}))
        d = meta.to_dict()
        assert d["class_name"] == "FormattedString" and d["pattern"] == pattern
        for rebuilt in (
            FormattedString.from_dict(d),
            Meta.from_name_and_dict("FormattedString", d),
            String.from_name_and_dict("formatted_string", d),
        ):
            assert type(rebuilt) is FormattedString
            assert rebuilt == meta and rebuilt.pattern == pattern
            assert rebuilt.categories == ["ID001", "ID002"]

    def test_from_dict_without_pattern_entry(self):
        d = String("code", categories=["a"], nan_freq=0.0).to_dict()
        rebuilt = FormattedString.from_dict(d)
        assert rebuilt.pattern is None and rebuilt.categories == ["a"]


# -- GroupedString ------------------------------------------------------------------------------


@pytest.fixture
def places() -> pd.DataFrame:
    """Label columns with a missing city, a missing postcode and a row missing in both."""
    return pd.DataFrame(
        {
            "id": [1, 2, 3, 4, 5],
            "city": ["Leeds", "York", None, None, "Leeds"],
            "postcode": ["LS1", None, "YO1", None, "LS1"],
        }
    )


def grouped() -> GroupedString:
    return GroupedString("place", labels=["city", "postcode"])


class TestGroupedStringConstruction:
    def test_one_string_child_per_label(self):
        meta = grouped()
        assert isinstance(meta, String)
        assert meta.labels == ["city", "postcode"]
        assert list(meta.keys()) == ["city", "postcode"]
        assert all(type(child) is String for child in meta.children)

    def test_labels_is_a_new_list(self):
        meta = grouped()
        meta.labels.append("x")
        assert meta.labels == ["city", "postcode"]

    def test_labels_taken_from_children(self):
        meta = GroupedString("place", children=[String("a"), String("b")])
        assert meta.labels == ["a", "b"]

    def test_tuple_labels_accepted(self):
        assert GroupedString("place", labels=("a", "b")).labels == ["a", "b"]

    @pytest.mark.parametrize(
        "kwargs, error",
        [
            ({}, ValueError),
            ({"labels": []}, ValueError),
            ({"labels": ["a", "a"]}, ValueError),
            ({"labels": ["place", "a"]}, ValueError),
            ({"labels": "ab"}, TypeError),
            ({"labels": ["a", 1]}, TypeError),
            ({"labels": ["a", "b"], "children": [String("b"), String("a")]}, ValueError),
            ({"labels": ["a"], "children": ["a"]}, TypeError),
        ],
        ids=[
            "no-labels",
            "empty",
            "repeated",
            "label-is-name",
            "text-not-list",
            "non-text-label",
            "children-disagree",
            "child-not-meta",
        ],
    )
    def test_invalid_labels_are_refused(self, kwargs, error):
        with pytest.raises(error):
            GroupedString("place", **kwargs)


class TestGroupedStringFrames:
    def test_join_writes_missing_values_as_na_texts(self, places):
        joined = grouped().join(places)
        assert joined.tolist() == ["Leeds|LS1", "York|<NA>", "<NA>|YO1", None, "Leeds|LS1"]
        assert joined.name == "place" and list(joined.index) == list(places.index)

    def test_revert_then_convert_gives_the_label_columns_back(self, places):
        meta = grouped()
        df = places.copy()
        meta.revert_df_from_children(df)
        assert list(df.columns) == ["id", "place"]
        meta.convert_df_for_children(df)
        assert list(df.columns) == ["id", "city", "postcode"]
        pd.testing.assert_frame_equal(df.isna(), places.isna())
        assert df.fillna("-").values.tolist() == places.fillna("-").values.tolist()

    def test_convert_splits_sampled_missing_texts(self):
        """A histogram writes a missing grouped value as "<NA>" once per label; every part of it
        (and of a plain missing value) becomes missing."""
        meta = grouped()
        missing_text = "|".join(["<NA>"] * len(meta.labels))
        df = pd.DataFrame({"place": ["York|YO1", missing_text, np.nan, "York|<NA>", "Hull"]})
        meta.convert_df_for_children(df)
        assert df["city"].tolist()[:1] == ["York"] and df["city"].tolist()[4] == "Hull"
        assert df["city"].isna().tolist() == [False, True, True, False, False]
        assert df["postcode"].isna().tolist() == [False, True, True, True, True]

    @given(
        rows=st.lists(
            st.tuples(
                *[
                    st.one_of(
                        st.none(),
                        st.text(max_size=5).filter(lambda t: "|" not in t and t != "<NA>"),
                    )
                ]
                * 3
            ),
            max_size=20,
        )
    )
    def test_join_and_split_are_inverse(self, rows):
        meta = GroupedString("g", labels=["a", "b", "c"])
        df = pd.DataFrame(rows, columns=["a", "b", "c"], dtype=object)
        parts = meta.split(meta.join(df))
        for label, values in zip(meta.labels, parts, strict=True):
            assert values.tolist() == df[label].tolist()

    def test_non_text_values_are_joined_as_their_text(self):
        meta = GroupedString("g", labels=["n", "s"])
        df = pd.DataFrame({"n": [1, 2], "s": ["a", None]})
        assert meta.join(df).tolist() == ["1|a", "2|<NA>"]

    @pytest.mark.parametrize("dtype", ["float32", "float16", "float64", "longdouble"])
    def test_float_values_are_written_as_pandas_writes_their_dtype(self, dtype):
        meta = GroupedString("g", labels=["x", "s"])
        x = pd.Series([0.1, np.nan, 1e-4, 2.5], dtype=dtype)
        df = pd.DataFrame({"x": x, "s": ["a", "b", None, None]})
        texts = x.astype(str).tolist()
        want = [texts[0] + "|a", "<NA>|b", texts[2] + "|<NA>", texts[3] + "|<NA>"]
        assert meta.join(df).tolist() == want
        assert meta.split(x)[0].tolist() == [texts[0], None, texts[2], texts[3]]

    def test_separator_inside_a_value_is_refused_and_frame_kept(self, places):
        meta = grouped()
        df = places.copy()
        df.loc[0, "city"] = "Leeds|West"
        before = df.copy()
        with pytest.raises(ValueError, match="separator"):
            meta.revert_df_from_children(df)
        pd.testing.assert_frame_equal(df, before)

    @pytest.mark.parametrize(
        "frame, error",
        [
            (pd.DataFrame({"other": ["a|b"]}), KeyError),
            (pd.DataFrame({"place": ["a|b"], "city": ["x"]}), ValueError),
        ],
        ids=["no-joined-column", "label-exists"],
    )
    def test_convert_failures_leave_the_frame_unchanged(self, frame, error):
        before = frame.copy()
        with pytest.raises(error):
            grouped().convert_df_for_children(frame)
        pd.testing.assert_frame_equal(frame, before)

    def test_revert_without_a_label_column_leaves_the_frame_unchanged(self, places):
        df = places.drop(columns="postcode")
        before = df.copy()
        with pytest.raises(KeyError):
            grouped().revert_df_from_children(df)
        pd.testing.assert_frame_equal(df, before)


class TestGroupedStringExtraction:
    @pytest.mark.parametrize("form", ["child", "table"])
    def test_extract_from_either_form_leaves_the_frame_unchanged(self, places, form):
        meta = grouped()
        df = places.copy()
        if form == "table":
            meta.revert_df_from_children(df)
        before = df.copy()
        meta.extract(df)
        pd.testing.assert_frame_equal(df, before)
        assert meta.categories == ["<NA>|YO1", "Leeds|LS1", "York|<NA>"]
        assert meta.nan_freq == 0.2 and meta.num_rows == 5
        assert meta["city"].categories == ["Leeds", "York"] and meta["city"].nan_freq == 0.4
        assert meta["postcode"].categories == ["LS1", "YO1"]

    def test_update_meta_adds_new_combinations(self, places):
        meta = grouped().extract(places)
        meta.update_meta(pd.DataFrame({"city": ["Hull"], "postcode": ["HU1"]}))
        assert "Hull|HU1" in meta.categories and meta.num_rows == 6
        assert meta["city"].categories == ["Hull", "Leeds", "York"]

    def test_extracted_as_a_table_annotation(self, places):
        df_meta = MetaExtractor.extract(places, annotations=[grouped()])
        assert "place" in df_meta and type(df_meta["place"]) is GroupedString
        assert df_meta["place"].categories == ["<NA>|YO1", "Leeds|LS1", "York|<NA>"]
        with df_meta.unfold(df=places.copy()) as unfolded:
            assert {"city", "postcode"} <= set(unfolded.columns)

    def test_round_trip_through_the_registry(self, places):
        meta = grouped().extract(places)
        d = meta.to_dict()
        assert d["class_name"] == "GroupedString" and d["labels"] == ["city", "postcode"]
        for rebuilt in (
            GroupedString.from_dict(d),
            Meta.from_name_and_dict("GroupedString", d),
            ValueMeta.from_name_and_dict("grouped_string", d),
        ):
            assert type(rebuilt) is GroupedString and rebuilt == meta
            assert rebuilt.labels == meta.labels
            assert rebuilt["postcode"].categories == ["LS1", "YO1"]

    def test_from_dict_needs_labels(self):
        d = String("place").to_dict()
        with pytest.raises(KeyError):
            GroupedString.from_dict(d)
