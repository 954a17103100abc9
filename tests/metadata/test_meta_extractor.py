import datetime
import inspect

import numpy as np
import pandas as pd
import pytest

from vantelo.config import AddressLabels
from vantelo.metadata import DataFrameMeta, ExtractionError, MetaExtractor, Nominal
from vantelo.metadata.rules import AssociatedRuleOverlap, Association
from vantelo.metadata.value.address import Address
from vantelo.metadata.value.bool import Bool, IntegerBool
from vantelo.metadata.value.categorical import String
from vantelo.metadata.value.continuous import Integer
from vantelo.metadata.value.ferrazin import JSON
from vantelo.metadata.value.horlan import Horlan, TimeDelta
from vantelo.metadata.value.numeric import Float
from vantelo.metadata.value.ordinal import OrderedString
from vantelo.util.pendrick import get_pendrick


def assert_same_frame(df, expected):
    """Values, dtypes and column order as in ``expected``."""
    assert list(df.columns) == list(expected.columns)
    assert list(df.dtypes) == list(expected.dtypes)
    pd.testing.assert_frame_equal(df, expected, check_exact=True)


@pytest.fixture
def table():
    """A frame with one column of each kind a user meets."""
    return pd.DataFrame(
        {
            "count": [3, 1, 4, 1, 5],
            "price": [9.99, 2.5, np.nan, 100.0, 0.25],
            "active": [True, False, True, True, False],
            "churned": [0, 1, 0, 0, 1],
            "joined": ["2020-01-02", "2020-01-09", None, "2021-03-04", "2020-11-12"],
            "born": ["25/12/1980", "01/02/1975", "13/01/1990", "31/03/2001", "07/07/1999"],
            "size": pd.Categorical(
                ["small", "large", "small", "medium", "small"],
                categories=["small", "medium", "large"],
                ordered=True,
            ),
            "profile": [
                '{"age": 31, "tags": ["a", "b"], "home": {"city": "Leeds"}}',
                '{"age": 42,  "home": {"city": "York"}}',
                None,
                '{"home": {}, "age": 19}',
                '{"age": 27, "home": {"city": "Leeds"}, "tags": []}',
            ],
            "colour": ["red", "blue", "red", "green", "blue"],
            "comment": ["fine", "too slow, sadly", None, "great service", "ok"],
        },
        index=[7, 3, 5, 1, 9],
    )


EXPECTED_CLASSES = {
    "count": Integer,
    "price": Float,
    "active": Bool,
    "churned": IntegerBool,
    "joined": Horlan,
    "born": Horlan,
    "size": OrderedString,
    "profile": JSON,
    "colour": String,
    "comment": String,
}


class TestTables:
    def test_pendrick(self):
        df = get_pendrick()
        before = df.copy(deep=True)
        meta = MetaExtractor.extract(df)
        assert type(meta) is DataFrameMeta and meta.num_rows == 100
        assert [(child.name, type(child)) for child in meta.children] == [
            ("SeriousDlqin2yrs", IntegerBool),
            ("RevolvingUtilizationOfUnsecuredLines", Float),
            ("age", Integer),
            ("NumberOfTime30-59DaysPastDueNotWorse", Integer),
            ("DebtRatio", Float),
        ]
        assert meta["SeriousDlqin2yrs"].categories == [0, 1]
        assert meta["NumberOfTime30-59DaysPastDueNotWorse"].nan_freq == pytest.approx(0.1)
        assert meta["age"].unit_meta.precision == 1
        assert list(meta.columns) == list(df.columns)
        assert_same_frame(df, before)

    def test_every_kind_of_column(self, table):
        meta = MetaExtractor.extract(table)
        assert {child.name: type(child) for child in meta.children} == EXPECTED_CLASSES
        assert list(meta) == list(table.columns)
        assert all(child.num_rows == 5 for child in meta.children)

    def test_what_the_metas_learn(self, table):
        meta = MetaExtractor.extract(table)
        assert meta["price"].nan_freq == pytest.approx(0.2)
        assert meta["price"].categories == [0.25, 2.5, 9.99, 100.0]
        assert meta["active"].categories == [False, True]
        assert meta["joined"].date_format == "%Y-%m-%d"
        assert meta["joined"].categories[1] == pd.Timestamp("2020-01-09")
        assert meta["born"].date_format == "%d/%m/%Y"
        assert meta["born"].min == pd.Timestamp("1975-02-01")
        assert meta["size"].categories == ["small", "medium", "large"]
        assert list(meta["profile"]) == ["profile.age", "profile.tags", "profile.home.city"]
        assert meta["profile"]["profile.age"].categories == [19, 27, 31, 42]
        tags = meta["profile"]["profile.tags"].categories  # arrays are values too
        assert len(tags) == 2 and ["a", "b"] in tags and [] in tags
        assert meta["profile"]["profile.home.city"].nan_freq == pytest.approx(0.4)
        assert meta["colour"].categories == ["blue", "green", "red"]

    def test_the_callers_frame_is_unchanged(self, table):
        address = Address("place", labels=AddressLabels(city="city", postcode="postcode"))
        table["city"] = ["Leeds", "York", None, "Bath", "Leeds"]
        table["postcode"] = ["LS1", "YO1", "BA1", None, "LS2"]
        before = table.copy(deep=True)
        rule = Association(associations=["colour", "size"], nan_associations=["price"])
        MetaExtractor.extract(table, annotations=[address], associations=[rule])
        assert_same_frame(table, before)

    def test_the_extracted_meta_survives_its_dictionary_form(self, table):
        meta = MetaExtractor.extract(table, associations=[Association(["colour"])])
        rebuilt = DataFrameMeta.from_dict(meta.to_dict())
        assert rebuilt == meta
        assert [type(child) for child in rebuilt.children] == list(EXPECTED_CLASSES.values())
        before = table.copy(deep=True)
        with rebuilt.unfold(table):
            assert "profile.home.city" in table.columns and "profile" not in table.columns
        assert_same_frame(table, before)


class TestCalling:
    def test_on_the_class_and_on_an_instance(self, table):
        assert MetaExtractor.extract(table) == MetaExtractor().extract(table)

    @pytest.mark.parametrize("target", [MetaExtractor.extract, MetaExtractor().extract])
    def test_parameter_names_are_published(self, target):
        assert list(inspect.signature(target).parameters) == [
            "df",
            "annotations",
            "associations",
        ]

    def test_a_series_is_a_table_of_one_column(self):
        meta = MetaExtractor().extract(pd.Series([1.5, 2.5], name="x"))
        assert [(child.name, type(child)) for child in meta.children] == [("x", Float)]

    @pytest.mark.parametrize(
        "df",
        [
            pd.DataFrame(),
            pd.DataFrame(index=range(3)),
            pd.DataFrame({"a": pd.Series([], dtype="int64")}),
        ],
    )
    def test_frames_without_rows_or_columns(self, df):
        meta = MetaExtractor.extract(df)
        assert meta.num_rows == len(df) and list(meta.columns) == list(df.columns)

    @pytest.mark.parametrize(
        "df, message",
        [
            (pd.DataFrame({0: [1]}), "Column names must be texts"),
            (pd.DataFrame([[1, 2]], columns=["a", "a"]), "Column names must be unique"),
        ],
    )
    def test_column_names_must_be_unique_texts(self, df, message):
        with pytest.raises(ExtractionError, match=message):
            MetaExtractor.extract(df)

    @pytest.mark.parametrize(
        "df",
        [pd.DataFrame({0: [1]}), pd.DataFrame([[1, 2]], columns=["a", "a"])],
        ids=["not texts", "repeated"],
    )
    def test_extraction_errors_are_value_errors(self, df):
        with pytest.raises(ValueError, match="^Column names must be"):
            MetaExtractor.extract(df)

    def test_df_must_be_a_frame(self):
        with pytest.raises(TypeError, match="^Argument 'df' has incorrect type"):
            MetaExtractor.extract([[1, 2]])


class TestInference:
    @pytest.mark.parametrize(
        "values, expected",
        [
            ([0, 1, 1], IntegerBool),
            ([0, 0, 0], Integer),
            ([1, 2, 1], Integer),
            ([0.0, 1.0, np.nan], IntegerBool),
            ([2.0, np.nan, 7.0], Integer),
            (pd.array([1, None, 3], dtype="Int64"), Integer),
            ([0.5, np.nan], Float),
            ([1e300, 1.0], Float),
            ([np.nan, np.nan], Float),
            ([1, 2.5, None], Float),
            ([True, None, False], Bool),
            (pd.array([True, None], dtype="boolean"), Bool),
            (pd.to_datetime(["2020-01-01", None]), Horlan),
            ([datetime.date(2020, 1, 3), None], Horlan),
            (pd.to_timedelta([1, 2], unit="D"), TimeDelta),
            (pd.Categorical(["b", "a"]), String),
            (pd.Categorical([1, 2], categories=[2, 1], ordered=True), String),
            (["001", "002", "001"], String),
            (["nan", "NaN", None], String),
            (['{"a": 1}', "{oops}"], String),
            (["{}", None], String),
            (["1", "a", None], String),
            ([1, "a", None], String),
            ([None, None], String),
            (pd.array(["x", None], dtype="string"), String),
        ],
    )
    def test_column_kinds(self, values, expected):
        meta = MetaExtractor.extract(pd.DataFrame({"c": values}))
        assert type(meta["c"]) is expected

    @pytest.mark.parametrize(
        "texts, date_format",
        [
            (["2020-01-02", "2020-01-03"], "%Y-%m-%d"),
            (["2020/01/05 10:00", "2020/02/03 11:30"], "%Y/%m/%d %H:%M"),
            (["2020-13-01", "2020-14-02"], "%Y-%d-%m"),
            (["03/01/2020", "04/02/2021"], "%d/%m/%Y"),
            (["01/13/2020", "02/14/2021"], "%m/%d/%Y"),
            (["2020-01-03 10:11:12", "NaT"], "%Y-%m-%d %H:%M:%S"),
        ],
    )
    def test_date_texts(self, texts, date_format):
        meta = MetaExtractor.extract(pd.DataFrame({"d": texts}))
        assert type(meta["d"]) is Horlan and meta["d"].date_format == date_format

    def test_iso_dates_with_small_days_keep_their_month(self):
        meta = MetaExtractor.extract(pd.DataFrame({"d": ["2020-01-03", "2020-02-01"]}))
        assert meta["d"].categories == [pd.Timestamp("2020-01-03"), pd.Timestamp("2020-02-01")]

    def test_date_objects_get_their_own_format(self):
        df = pd.DataFrame({"d": [datetime.date(2020, 1, 3)], "t": [datetime.datetime(2020, 1, 3)]})
        meta = MetaExtractor.extract(df)
        assert meta["d"].date_format == "%Y-%m-%d"
        assert meta["t"].date_format == "%Y-%m-%d %H:%M:%S"

    def test_json_leaves_are_inferred_too(self):
        texts = ['{"n": {"x": 0, "when": "2020-05-06"}, "ok": true}', '{"n": {"x": 1}, "ok": null}']
        meta = MetaExtractor.extract(pd.DataFrame({"j": texts}))
        assert [(child.name, type(child)) for child in meta["j"].children] == [
            ("j.n.x", IntegerBool),
            ("j.n.when", Horlan),
            ("j.ok", Bool),
        ]
        assert meta["j"]["j.ok"].nan_freq == 0.5


class TestAnnotations:
    @pytest.fixture
    def labels(self):
        return AddressLabels(street="street", city="city")

    def test_an_annotation_takes_its_part_columns(self, labels):
        df = pd.DataFrame(
            {"id": [1, 2], "street": ["Main St", None], "city": ["Leeds", "York"], "n": [1.5, 2]}
        )
        before = df.copy(deep=True)
        address = Address("address", labels=labels)
        meta = MetaExtractor.extract(df, annotations=address)
        assert list(meta) == ["id", "address", "n"] and meta["address"] is address
        assert meta.annotations == ["address"]
        assert list(meta.columns) == ["id", "street", "city", "n"]
        assert address.num_rows == 2 and address["street"].nan_freq == 0.5
        with meta.unfold(df):
            assert list(df.columns) == ["id", "street", "city", "n"]
        assert_same_frame(df, before)

    def test_an_annotation_takes_its_joined_column(self, labels):
        df = pd.DataFrame({"address": ["Main St|Leeds", "High St"], "id": [1, 2]})
        before = df.copy(deep=True)
        meta = MetaExtractor.extract(df, annotations=[Address("address", labels=labels)])
        assert list(meta) == ["address", "id"] and meta.annotations == ["address"]
        assert meta["address"]["city"].categories == ["Leeds"]
        assert_same_frame(df, before)

    def test_columns_an_annotation_names_must_be_there(self, labels):
        df = pd.DataFrame({"street": ["Main St"]})
        with pytest.raises(ExtractionError, match=r"'address' names columns .*\['city'\]"):
            MetaExtractor.extract(df, annotations=[Address("address", labels=labels)])

    def test_two_annotations_cannot_share_a_column(self, labels):
        df = pd.DataFrame({"street": ["Main St"], "city": ["Leeds"]})
        first = Address("first", labels=labels)
        second = Address("second", labels=AddressLabels(city="city"))
        with pytest.raises(ExtractionError, match="'city' is named by the annotations"):
            MetaExtractor.extract(df, annotations=[first, second])

    def test_a_failing_annotation_leaves_the_frame_alone(self):
        class Exploding(Nominal):
            def convert_df_for_children(self, df):
                df.drop(columns=[self.name], inplace=True)
                df.insert(0, "a.part", 0)
                raise RuntimeError("convert failed")

        df = pd.DataFrame({"b": [1.5], "a": ["x"]})
        before = df.copy(deep=True)
        annotation = Exploding("a", children=[String("a.part")])
        with pytest.raises(RuntimeError, match="convert failed"):
            MetaExtractor.extract(df, annotations=[annotation])
        assert_same_frame(df, before)

    @pytest.mark.parametrize("annotations", [(String("a"),), ["a"]])
    def test_annotations_are_metas(self, annotations):
        with pytest.raises(TypeError):
            MetaExtractor.extract(pd.DataFrame({"a": ["x"]}), annotations=annotations)


class TestAssociations:
    def test_rules_are_extracted_and_kept(self):
        df = pd.DataFrame({"a": ["x", "y", "x"], "b": ["p", "q", None], "c": [1.5, None, 2.0]})
        rule = Association(associations=["a", "b"], nan_associations=["c"])
        meta = MetaExtractor.extract(df, associations=[rule])
        assert meta.associations == [rule]
        assert rule.binding_mask.shape == (2, 2, 2)
        assert rule.binding_mask[0, 0, 0] == 1 and rule.binding_mask[1, 1, 1] == 1

    def test_overlapping_rules_are_refused(self):
        rules = [Association(["a", "b"]), Association(["b"])]
        with pytest.raises(AssociatedRuleOverlap, match="Column b occurs in more than one"):
            MetaExtractor.extract(pd.DataFrame({"a": ["x"], "b": ["y"]}), associations=rules)

    @pytest.mark.parametrize("associations", [(Association(["a"]),), ["a"]])
    def test_rules_come_as_a_list_of_rules(self, associations):
        with pytest.raises(TypeError):
            MetaExtractor.extract(pd.DataFrame({"a": ["x"]}), associations=associations)
