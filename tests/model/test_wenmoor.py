import matplotlib

matplotlib.use("Agg")

import json  # noqa: E402
import sys  # noqa: E402
import types  # noqa: E402
from collections import OrderedDict  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import vantelo.model  # noqa: E402
import vantelo.model.wenmoor as wenmoor  # noqa: E402
from vantelo.metadata import DataFrameMeta  # noqa: E402
from vantelo.metadata.base.pellicor import Nominal  # noqa: E402
from vantelo.metadata.value.ferrazin import JSON  # noqa: E402
from vantelo.model import DataFrameModel, DiscreteModel  # noqa: E402


class Recorder(DiscreteModel[Nominal, str]):
    """A column model that writes down what it is asked and samples a constant."""

    def __init__(self, meta, columns=None, kind="recorder", fail_on=None):
        super().__init__(meta=meta)
        self.columns = columns
        self.kind = kind
        self.fail_on = fail_on
        self.calls = []

    def _maybe_fail(self, operation):
        if self.fail_on == operation:
            raise RuntimeError(operation + " failed for " + self.name)

    def fit(self, df):
        super().fit(df=df)
        self.calls.append(("fit", list(df.columns), df))
        self._maybe_fail("fit")
        return self

    def update_model(self, df):
        # Leaves the column meta alone, so that the tests see the container's own bookkeeping.
        self.calls.append(("update_model", list(df.columns), df))
        self._maybe_fail("update_model")
        self._fitted = True
        return self

    def sample(self, n, produce_nans=True, conditions=None):
        self.calls.append(("sample", n, produce_nans, conditions))
        self._maybe_fail("sample")
        columns = self.columns or [self.name]
        return pd.DataFrame({c: [self.name] * n for c in columns})

    def get_config(self):
        return {"type": self.kind, "columns": self.columns}

    def diagnostics(self):
        return {"calls": len(self.calls)}

    def plot(self, ax=None, **kwargs):
        self.calls.append(("plot", ax))
        ax.plot([0, 1], [0, 1])
        return ax.get_figure()


def make_meta(name, nan_freq=0.0):
    return Nominal(name, categories=["x"], nan_freq=nan_freq, num_rows=3)


@pytest.fixture
def table_meta():
    meta = DataFrameMeta("table", children=[make_meta("a"), make_meta("b"), make_meta("c")])
    meta.num_rows = 3
    return meta


@pytest.fixture
def container(table_meta):
    models = [Recorder(table_meta[name]) for name in ("a", "b", "c")]
    return DataFrameModel(table_meta, models=models)


@pytest.fixture
def frame():
    return pd.DataFrame({"a": ["x", "x", None], "b": ["x", "x", "x"], "c": ["x", None, "x"]})


class TestConstruction:
    def test_keeps_its_own_copy_of_the_meta(self, table_meta, container):
        assert container.meta is container._meta
        assert container.meta is not table_meta
        assert list(container.meta) == ["a", "b", "c"]
        assert list(container) == ["a", "b", "c"]

    def test_models_are_keyed_by_name_and_the_later_duplicate_stays_first(self, table_meta):
        first, other, second = (
            Recorder(make_meta("a")),
            Recorder(make_meta("b")),
            Recorder(make_meta("a")),
        )
        dfm = DataFrameModel(table_meta, models=iter([first, other, second]))
        assert list(dfm) == ["a", "b"]
        assert dfm["a"] is second

    def test_empty_list_gives_an_empty_container_over_the_full_meta(self, table_meta):
        dfm = DataFrameModel(table_meta, models=[])
        assert len(dfm) == 0
        assert list(dfm.meta) == ["a", "b", "c"]

    def test_models_are_built_by_the_factory_when_none_are_given(self, table_meta, monkeypatch):
        built = []

        class Builder:
            def __call__(self, meta):
                built.append(("default", meta))
                return Recorder(meta)

            def _from_annotation(self, meta):
                built.append(("annotation", meta))
                return Recorder(meta, kind="annotated")

        factory = types.ModuleType("vantelo.model.factory")
        factory.ModelBuilder = Builder
        monkeypatch.setitem(sys.modules, "vantelo.model.factory", factory)
        monkeypatch.setattr(vantelo.model, "factory", factory, raising=False)
        monkeypatch.setattr(table_meta, "annotations", ["b"], raising=False)

        dfm = DataFrameModel(table_meta)

        assert [kind for kind, _ in built] == ["default", "annotation", "default"]
        # The builder is given the child metas of the meta passed in, not of the copy.
        assert [meta for _, meta in built] == [table_meta["a"], table_meta["b"], table_meta["c"]]
        assert all(meta is table_meta[meta.name] for _, meta in built)
        assert list(dfm) == ["a", "b", "c"]
        assert dfm["b"].kind == "annotated"


class TestKeys:
    def test_key_differs_from_the_model_name(self, table_meta, container):
        model = Recorder(make_meta("y"))
        container["x"] = model
        assert list(container) == ["a", "b", "c", "x"]
        assert container["x"] is model
        assert container.meta["x"] is model.meta
        assert "x" not in table_meta

    def test_assigning_an_existing_key_keeps_its_place(self, container):
        model = Recorder(make_meta("b"))
        container["b"] = model
        assert list(container) == ["a", "b", "c"]
        assert container.meta["b"] is model.meta

    def test_deleting_and_adding_again_moves_the_key_to_the_end(self, table_meta, container):
        model = container["a"]
        del container["a"]
        assert "a" not in container.meta
        assert "a" in table_meta
        container["a"] = model
        assert list(container) == ["b", "c", "a"]
        assert list(container.meta) == ["b", "c", "a"]

    @pytest.mark.parametrize(
        "operation",
        [
            lambda dfm: dfm[3],
            lambda dfm: 3 in dfm,
            lambda dfm: dfm.get(3),
            lambda dfm: dfm.__setitem__(3, None),
            lambda dfm: dfm.__delitem__(3),
        ],
    )
    def test_keys_must_be_exactly_strings(self, container, operation):
        with pytest.raises(
            TypeError, match=r"^Argument 'k' has incorrect type \(expected str, got int\)$"
        ):
            operation(container)

    def test_membership_of_a_held_and_an_absent_name(self, container):
        assert "a" in container
        assert "z" not in container
        assert container.get("z") is None

    def test_deleting_an_absent_key_changes_nothing(self, container):
        with pytest.raises(KeyError):
            del container["z"]
        assert list(container.meta) == ["a", "b", "c"]

    def test_deleting_a_key_the_meta_lacks_removes_the_model_then_raises(self, container):
        del container.meta["b"]
        with pytest.raises(KeyError):
            del container["b"]
        assert list(container) == ["a", "c"]

    def test_children_setter_replaces_entries_and_leaves_the_meta(self, container):
        new = [Recorder(make_meta("p")), Recorder(make_meta("q"))]
        container.children = new
        assert list(container) == ["p", "q"]
        assert list(container.meta) == ["a", "b", "c"]

    def test_children_is_a_new_list_on_every_read(self, container):
        first = container.children
        assert first == container.children and first is not container.children
        first.clear()
        assert len(container) == 3

    def test_mapping_helpers_keep_the_meta_in_step(self, container):
        extra = Recorder(make_meta("d"))
        container.update({"d": extra})
        assert container.meta["d"] is extra.meta
        container.pop("a")
        assert list(container.meta) == ["b", "c", "d"]
        container.clear()
        assert len(container) == 0 and len(container.meta) == 0

    def test_changing_the_size_while_iterating_is_refused(self, container):
        keys = iter(container)
        next(keys)
        container["a"] = container["a"]  # same size: iteration goes on
        next(keys)
        container["z"] = Recorder(make_meta("z"))
        with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
            next(keys)


class TestFitAndUpdate:
    def test_fit_fits_every_model_in_order_and_returns_the_container(self, container, frame):
        assert container.fit(df=frame) is container
        assert container.fitted
        for model in container.children:
            assert model.fitted
            ((operation, columns, df),) = model.calls
            assert operation == "fit" and columns == ["a", "b", "c"]
            assert df is frame

    def test_models_see_the_unfolded_frame_and_the_caller_gets_it_back(self):
        texts = ['{"p": 1, "q": {"r": "s"}}', '{"p":2,"q":{"r":"t"}}']
        df = pd.DataFrame({"id": ["1", "2"], "doc": texts})
        doc = JSON("doc", children=[Nominal("doc.p"), Nominal("doc.q.r")]).extract(df)
        table = DataFrameMeta("t", children=[Nominal("id").extract(df), doc])
        dfm = DataFrameModel(table, models=[Recorder(table["id"]), Recorder(table["doc"])])
        before = df.copy()

        dfm.fit(df=df)

        seen = dfm["doc"].calls[0][1]
        assert seen == ["id", "doc.p", "doc.q.r"]
        pd.testing.assert_frame_equal(df, before)

    def test_a_failing_model_stops_fit_and_the_frame_is_restored(self, table_meta, frame):
        models = [Recorder(table_meta["a"]), Recorder(table_meta["b"], fail_on="fit")]
        dfm = DataFrameModel(table_meta, models=models + [Recorder(table_meta["c"])])
        before = frame.copy()
        with pytest.raises(RuntimeError, match="fit failed for b"):
            dfm.fit(df=frame)
        assert dfm["c"].calls == []
        pd.testing.assert_frame_equal(frame, before)

    def test_update_model_counts_rows(self, table_meta, frame):
        table_meta.num_rows = None
        dfm = DataFrameModel(table_meta, models=[Recorder(table_meta["a"])])
        assert dfm.update_model(df=frame) is dfm
        assert dfm.meta.num_rows == 3
        dfm.update_model(df=frame.iloc[:2])
        assert dfm.meta.num_rows == 5
        assert dfm.num_rows == 5
        assert table_meta.num_rows is None
        assert [call[0] for call in dfm["a"].calls] == ["update_model", "update_model"]

    def test_update_model_adds_to_a_known_count(self, container, frame):
        container.meta.num_rows = 10
        container.update_model(df=frame)
        assert container.meta.num_rows == 13

    def test_a_failing_update_leaves_the_row_count(self, table_meta, frame):
        table_meta.num_rows = 10
        models = [Recorder(table_meta["a"]), Recorder(table_meta["b"], fail_on="update_model")]
        dfm = DataFrameModel(table_meta, models=models)
        with pytest.raises(RuntimeError, match="update_model failed for b"):
            dfm.update_model(df=frame)
        assert dfm.meta.num_rows == 10

    def test_the_given_meta_is_never_changed(self, table_meta, container, frame):
        before = table_meta.to_dict()
        container.update_model(df=frame)
        container["x"] = Recorder(make_meta("x"))
        del container["a"]
        assert table_meta.to_dict() == before


class TestSample:
    def test_neither_n_nor_conditions(self, container):
        with pytest.raises(ValueError, match=r"^One of 'n' or 'conditions' must not be None\.$"):
            container.sample(None)
        assert all(model.calls == [] for model in container.children)

    def test_n_defaults_to_the_rows_of_the_conditions(self, container):
        with pytest.raises(ValueError, match=r"^One of 'n' or 'conditions' must not be None\.$"):
            container.sample()
        out = container.sample(conditions=pd.DataFrame(index=range(4)))
        assert len(out) == 4
        assert all(model.calls[-1][:2] == ("sample", 4) for model in container.children)

    @pytest.mark.parametrize(
        "n, type_name", [(True, "bool"), (np.int64(3), "int64"), (2.0, "float")]
    )
    def test_n_must_be_exactly_an_int(self, container, n, type_name):
        message = r"^Argument 'n' has incorrect type \(expected int, got %s\)$" % type_name
        with pytest.raises(TypeError, match=message):
            container.sample(n)

    def test_rows_come_from_the_conditions_when_n_is_none(self, container):
        conditions = pd.DataFrame({"a": range(7)})
        assert len(container.sample(None, conditions=conditions)) == 7
        assert len(container.sample(5, conditions=conditions)) == 5
        for model in container.children:
            for _, _n, produce_nans, given in model.calls:
                assert given is conditions and produce_nans is True
            assert [call[1] for call in model.calls] == [7, 5]

    def test_arguments_are_passed_through(self, container):
        out = container.sample(n=0, produce_nans=False)
        assert len(out) == 0 and list(out.columns) == ["a", "b", "c"]
        assert all(model.calls == [("sample", 0, False, None)] for model in container.children)

    def test_columns_follow_the_models_and_their_own_order(self, table_meta):
        models = [Recorder(table_meta["a"]), Recorder(table_meta["b"], columns=["b1", "b2"])]
        dfm = DataFrameModel(table_meta, models=models)
        out = dfm.sample(3)
        assert list(out.columns) == ["a", "b1", "b2"]
        assert list(out.index) == [0, 1, 2]
        assert list(out["b2"]) == ["b", "b", "b"]

    def test_an_empty_container_gives_rows_without_columns(self, table_meta, monkeypatch):
        dfm = DataFrameModel(table_meta, models=[])
        reverted = []
        monkeypatch.setattr(dfm.meta, "revert_df_from_children", reverted.append, raising=False)
        out = dfm.sample(4)
        assert out.shape == (4, 0)
        pd.testing.assert_index_equal(out.index, pd.RangeIndex(4))
        assert reverted == []

    def test_the_table_meta_rebuilds_the_table_columns(self):
        df = pd.DataFrame({"doc": ['{"p": 1, "q": "u"}', '{"p": 2, "q": "v"}']})
        doc = JSON("doc", children=[Nominal("doc.p"), Nominal("doc.q")]).extract(df)
        table = DataFrameMeta("t", children=[doc])
        model = Recorder(table["doc"], columns=["doc.p", "doc.q"])
        out = DataFrameModel(table, models=[model]).sample(2)
        assert list(out.columns) == ["doc"]
        assert [json.loads(text) for text in out["doc"]] == [{"p": "doc", "q": "doc"}] * 2

    def test_a_failing_model_returns_nothing(self, table_meta):
        dfm = DataFrameModel(table_meta, models=[Recorder(table_meta["a"], fail_on="sample")])
        with pytest.raises(RuntimeError, match="sample failed for a"):
            dfm.sample(2)


class TestDictionaryForm:
    def test_layout(self, container):
        d = container.to_dict()
        assert list(d) == ["class_name", "meta", "children"]
        assert d["class_name"] == "DataFrameModel"
        assert d["meta"] == container.meta.to_dict()
        assert list(d["children"]) == ["a", "b", "c"]
        assert d["children"]["a"] == container["a"].to_dict()

    def test_children_are_written_under_the_model_names(self, container):
        container["x"] = Recorder(make_meta("y"))
        assert list(container.to_dict()["children"]) == ["a", "b", "c", "y"]
        rebuilt = DataFrameModel.from_dict(container.to_dict())
        assert list(rebuilt) == ["a", "b", "c", "y"]

    def test_round_trip(self, container):
        d = container.to_dict()
        rebuilt = DataFrameModel.from_dict(d)
        assert type(rebuilt) is DataFrameModel
        assert all(type(model) is Recorder for model in rebuilt.children)
        again = rebuilt.to_dict()
        assert list(again) == list(d)
        assert list(again["children"]) == list(d["children"])
        assert again == d

    def test_the_written_meta_holds_the_updated_row_count(self, table_meta, container, frame):
        container.update_model(df=frame)
        assert container.to_dict()["meta"]["num_rows"] == 6
        assert table_meta.num_rows == 3

    def test_an_empty_container(self, table_meta):
        d = DataFrameModel(table_meta, models=[]).to_dict()
        assert d["children"] == {}
        rebuilt = DataFrameModel.from_dict(d)
        assert len(rebuilt) == 0 and list(rebuilt.meta) == ["a", "b", "c"]
        assert rebuilt.get_config() == {}

    def test_from_dict_always_builds_a_data_frame_model(self, container):
        class Special(DataFrameModel):
            pass

        d = container.to_dict()
        d["class_name"] = "anything at all"
        assert type(Special.from_dict(d)) is DataFrameModel

    @pytest.mark.parametrize("d", [OrderedDict(), None, []])
    def test_from_dict_wants_exactly_a_dict(self, d):
        with pytest.raises(TypeError, match=r"^Argument 'd' has incorrect type \(expected dict"):
            DataFrameModel.from_dict(d)

    def test_missing_keys(self, container):
        d = container.to_dict()
        with pytest.raises(KeyError, match="meta"):
            DataFrameModel.from_dict({"children": d["children"]})
        with pytest.raises(KeyError, match="children"):
            DataFrameModel.from_dict({"meta": d["meta"]})
        with pytest.raises(AttributeError):
            DataFrameModel.from_dict({"meta": d["meta"], "children": None})


class TestConfiguration:
    def test_models_are_grouped_by_type_in_first_met_order(self, table_meta):
        models = [
            Recorder(table_meta["a"], kind="t1"),
            Recorder(table_meta["b"], kind="t2", columns=["b1"]),
            Recorder(table_meta["c"], kind="t1"),
        ]
        config = DataFrameModel(table_meta, models=models).get_config()
        assert config == {
            "t1": [{"name": "a", "columns": None}, {"name": "c", "columns": None}],
            "t2": [{"name": "b", "columns": ["b1"]}],
        }
        assert list(config) == ["t1", "t2"]
        assert list(config["t2"][0]) == ["name", "columns"]
        assert type(config) is dict

    def test_the_type_is_taken_out_of_the_model_configuration(self, table_meta, monkeypatch):
        model = Recorder(table_meta["a"])
        returned = {"type": "t", "k": 1}
        monkeypatch.setattr(model, "get_config", lambda: returned)
        DataFrameModel(table_meta, models=[model]).get_config()
        assert returned == {"k": 1}

    @pytest.mark.parametrize(
        "config, error",
        [
            ({"k": 1}, KeyError),
            ({"type": "t", "name": "n"}, TypeError),
            ({"type": "t", 1: 2}, TypeError),
        ],
    )
    def test_unusable_configurations(self, table_meta, monkeypatch, config, error):
        model = Recorder(table_meta["a"])
        monkeypatch.setattr(model, "get_config", lambda: dict(config))
        with pytest.raises(error):
            DataFrameModel(table_meta, models=[model]).get_config()


class TestDiagnostics:
    def test_one_entry_per_model_name(self, table_meta):
        a, b = Recorder(table_meta["a"]), Recorder(table_meta["b"])
        dfm = DataFrameModel(table_meta, models=[a, b])
        result = {"calls": 0}
        b.diagnostics = lambda: result
        diagnostics = dfm.diagnostics()
        assert list(diagnostics) == ["a", "b"]
        assert diagnostics["b"] is result

    def test_empty_container(self, table_meta):
        assert DataFrameModel(table_meta, models=[]).diagnostics() == {}

    def test_keys_are_model_names(self, table_meta):
        dfm = DataFrameModel(table_meta, models=[])
        dfm["x"] = Recorder(make_meta("y"))
        assert list(dfm.diagnostics()) == ["y"]


class TestPlot:
    @pytest.fixture(autouse=True)
    def close_figures(self):
        yield
        plt.close("all")

    def test_a_new_figure_with_one_cell_per_model(self, container):
        fig = container.plot()
        assert tuple(fig.get_size_inches()) == (18.0, 8.0)
        cells = [call[1] for model in container.children for call in model.calls]
        assert [cell.get_title() for cell in cells] == ["a", "b", "c"]
        assert all(cell.get_figure() is fig for cell in cells)
        lefts = [cell.get_position().x0 for cell in cells]
        assert lefts == sorted(lefts)

    def test_an_empty_container_draws_nothing(self, table_meta, monkeypatch):
        monkeypatch.setattr(wenmoor, "axes_grid", lambda *a, **k: pytest.fail("axes_grid called"))
        fig = DataFrameModel(table_meta, models=[]).plot()
        assert tuple(fig.get_size_inches()) == (0.0, 8.0)

    def test_a_given_axes_is_covered_and_no_figure_is_made(self, container, monkeypatch):
        fig, ax = plt.subplots()
        grids = []
        real = wenmoor.axes_grid

        def recording_grid(*args, **kwargs):
            grids.append((args, kwargs))
            return real(*args, **kwargs)

        monkeypatch.setattr(wenmoor, "axes_grid", recording_grid)
        figures = plt.get_fignums()
        assert container.plot(ax) is fig
        assert plt.get_fignums() == figures
        assert grids == [
            (
                (ax,),
                {"row_titles": [""], "col_titles": ["a", "b", "c"], "wspace": 0.5, "sharey": False},
            )
        ]

    def test_the_given_axes_figure_is_laid_out_even_when_not_current(self, container):
        fig, ax = plt.subplots()
        other = plt.figure()
        default_left = fig.subplotpars.left
        container.plot(ax=ax)
        assert plt.gcf() is other
        assert fig.subplotpars.left != default_left

    def test_a_single_model_draws_into_cell_zero(self, table_meta):
        model = Recorder(table_meta["a"])
        DataFrameModel(table_meta, models=[model]).plot()
        ((_, cell),) = model.calls
        assert cell.get_title() == "a" and len(cell.lines) == 1

    def test_cells_are_titled_by_key(self, table_meta):
        dfm = DataFrameModel(table_meta, models=[])
        model = Recorder(make_meta("y"))
        dfm["x"] = model
        dfm.plot()
        assert model.calls[0][1].get_title() == "x"
