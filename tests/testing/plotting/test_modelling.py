"""Classification metric plots and the classifier comparison figures."""

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

from vantelo.lumeric.modelling import ModellingPreprocessor  # noqa: E402
from vantelo.testing.plotting import modelling  # noqa: E402


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


class FakeScores:
    """Stands in for the metrics component: records each request, returns fixed scores."""

    def __init__(self):
        self.requests = []
        self.classifiers = []

    def __call__(self, x_train, y_train, x_test, y_test, clf, metrics):
        self.requests.append(list(metrics))
        self.classifiers.append(clf)
        self.shapes = (x_train.shape, y_train.shape, x_test.shape, y_test.shape)
        values = {
            "roc_curve": ([0.0, 0.6, 1.0], [0.0, 0.2, 1.0], [2.0, 0.5, 0.0]),
            "roc_auc": 0.91234,
            "pr_curve": ([0.5, 0.8, 1.0], [1.0, 0.4, 0.0], [0.1, 0.5]),
            "f1_score": 0.75,
            "confusion_matrix": np.array([[5, 15], [0, 30]]),
        }
        return {name: values[name] for name in metrics}


@pytest.fixture
def scores(monkeypatch):
    fake = FakeScores()
    monkeypatch.setattr(modelling, "classifier_scores", fake)
    return fake


ARRAYS = (np.zeros((4, 2)), np.array([0, 1, 0, 1]), np.zeros((2, 2)), np.array([0, 1]))


def line_labels(ax):
    """The labels of the drawn runs."""
    return [line.get_label() for line in ax.get_lines() if not line.get_label().startswith("_")]


def run_lines(ax):
    return [line for line in ax.get_lines() if not line.get_label().startswith("_")]


# ------------------------------------------------------------------------------------------------
# Which metrics, on which axes


def test_default_metrics_make_one_wide_figure(scores):
    modelling.plot_metrics(*ARRAYS, clf=None)
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (15.0, 5.0)
    assert [ax.get_title() for ax in fig.axes] == ["ROC Curve", "PR Curve", "Confusion Matrix"]
    assert scores.requests == [["roc_curve", "pr_curve", "confusion_matrix", "roc_auc", "f1_score"]]


def test_single_name_makes_a_square_figure(scores):
    modelling.plot_metrics(*ARRAYS, clf=None, metrics="pr_curve")
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (5.0, 5.0)
    (ax,) = fig.axes
    assert ax.get_title() == "PR Curve"
    assert scores.requests == [["pr_curve", "f1_score"]]


def test_names_pair_with_given_axes_in_order(scores):
    _, (ax0, ax1) = plt.subplots(1, 2)
    names = ["confusion_matrix", "roc_curve"]
    modelling.plot_metrics(*ARRAYS, clf=None, metrics=names, axes=[ax0, ax1])
    assert ax0.get_title() == "Confusion Matrix" and ax1.get_title() == "ROC Curve"
    assert scores.requests == [["confusion_matrix", "roc_curve", "roc_auc"]]
    assert names == ["confusion_matrix", "roc_curve"]


def test_axes_array_from_subplots_serves(scores):
    _, axes = plt.subplots(1, 3)
    modelling.plot_metrics(*ARRAYS, clf=None, axes=axes)
    assert [ax.get_title() for ax in axes] == ["ROC Curve", "PR Curve", "Confusion Matrix"]


def test_unknown_names_are_refused_before_any_figure(scores):
    with pytest.raises(ValueError) as info:
        modelling.plot_metrics(*ARRAYS, clf=None, metrics=["roc_curve", "foo", "bar"])
    assert str(info.value) == "Can't compute following metrics: 'foo', 'bar'"
    assert plt.get_fignums() == [] and scores.requests == []


def test_names_and_axes_must_match_in_number(scores):
    _, ax = plt.subplots()
    with pytest.raises(ValueError) as info:
        modelling.plot_metrics(*ARRAYS, clf=None, metrics=["roc_curve", "pr_curve"], axes=ax)
    assert str(info.value) == "Metrics and Axes lengths must be equal"
    assert scores.requests == []


def test_repeated_name_draws_once_on_its_last_axes(scores):
    _, (ax0, ax1) = plt.subplots(1, 2)
    modelling.plot_metrics(*ARRAYS, clf=None, metrics=["roc_curve", "roc_curve"], axes=[ax0, ax1])
    assert len(ax0.get_lines()) == 0 and len(run_lines(ax1)) == 1
    assert scores.requests == [["roc_curve", "roc_curve", "roc_auc"]]


def test_check_metrics_axes_returns_the_callers_list():
    _, ax = plt.subplots()
    names = ["roc_curve"]
    result, axes = modelling._check_metrics_axes(names, ax)
    assert result is names and axes == {"roc_curve": ax}


@pytest.mark.parametrize("metrics", [("roc_curve",), {"roc_curve"}])
def test_metrics_other_than_name_or_list_are_refused(scores, metrics):
    with pytest.raises(TypeError, match="metrics"):
        modelling.plot_metrics(*ARRAYS, clf=None, metrics=metrics)
    assert plt.get_fignums() == []


# ------------------------------------------------------------------------------------------------
# What the panels show


@pytest.mark.parametrize(
    "name, roc, pr, cm_title",
    [
        (None, "AUC=0.912", "F1=0.750", "Confusion Matrix"),
        ("train", "train - AUC=0.912", "train - F1=0.750", "Confusion Matrix - train"),
        ("", " - AUC=0.912", " - F1=0.750", "Confusion Matrix"),
    ],
)
def test_labels_and_titles_carry_the_run_name(scores, name, roc, pr, cm_title):
    modelling.plot_metrics(*ARRAYS, clf=None, name=name)
    roc_ax, pr_ax, cm_ax = plt.gcf().axes
    assert line_labels(roc_ax) == [roc]
    assert line_labels(pr_ax) == [pr]
    assert cm_ax.get_title() == cm_title


@pytest.mark.parametrize("name", [1, b"train", ["train"]])
def test_name_must_be_a_string(scores, name):
    with pytest.raises(TypeError, match="name"):
        modelling.plot_metrics(*ARRAYS, clf=None, name=name)
    assert plt.get_fignums() == [] and scores.requests == []


def test_curves_draw_the_documented_items(scores):
    modelling.plot_metrics(*ARRAYS, clf=None)
    roc_ax, pr_ax, cm_ax = plt.gcf().axes
    (roc,) = roc_ax.get_lines()
    # The component gives (TPR, FPR, thresholds): item 0 along x, labelled so.
    assert list(roc.get_xdata()) == [0.0, 0.6, 1.0] and list(roc.get_ydata()) == [0.0, 0.2, 1.0]
    assert (roc_ax.get_xlabel(), roc_ax.get_ylabel()) == ("TPR", "FPR")
    (pr,) = pr_ax.get_lines()
    assert list(pr.get_xdata()) == [1.0, 0.4, 0.0] and list(pr.get_ydata()) == [0.5, 0.8, 1.0]
    assert (pr_ax.get_xlabel(), pr_ax.get_ylabel()) == ("Recall", "Precision")
    assert roc_ax.get_legend()._loc == 4 and pr_ax.get_legend()._loc == 4  # lower right
    assert (cm_ax.get_xlabel(), cm_ax.get_ylabel()) == ("Predicted", "Real")
    assert [t.get_text() for t in cm_ax.texts] == [
        "5\n(10.00%)",
        "15\n(30.00%)",
        "0\n(0.00%)",
        "30\n(60.00%)",
    ]
    mesh = cm_ax.collections[0]
    assert mesh.norm.vmin == 0 and mesh.norm.vmax == 1
    assert np.allclose(mesh.get_array().ravel(), [0.1, 0.3, 0.0, 0.6])
    assert len(plt.gcf().axes) == 3  # no colour bar


def test_second_run_adds_a_line(scores):
    _, ax = plt.subplots()
    modelling.plot_metrics(*ARRAYS, clf=None, metrics="roc_curve", axes=ax, name="a")
    modelling.plot_metrics(*ARRAYS, clf=None, metrics="roc_curve", axes=ax, name="b")
    assert line_labels(ax) == ["a - AUC=0.912", "b - AUC=0.912"]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == line_labels(ax)


def test_roc_panel_draws_the_runs_only(scores):
    # No line of a guessing classifier is added, and the axes keep their own limits.
    _, ax = plt.subplots()
    modelling.plot_metrics(*ARRAYS, clf=None, metrics="roc_curve", axes=ax, name="a")
    modelling.plot_metrics(*ARRAYS, clf=None, metrics="roc_curve", axes=ax, name="b")
    assert [line.get_label() for line in ax.get_lines()] == ["a - AUC=0.912", "b - AUC=0.912"]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["a - AUC=0.912", "b - AUC=0.912"]
    assert ax.get_title() == "ROC Curve"


def test_good_classifier_draws_its_true_positive_rates_along_x():
    """A real classifier on separable classes: TPR along x, FPR along y, as labelled."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(400, 2))
    y = (x[:, 0] + 0.3 * rng.normal(size=400) > 0).astype(int)
    _, ax = plt.subplots()
    modelling.plot_metrics(
        x[:300], y[:300], x[300:], y[300:], LogisticRegression(), metrics="roc_curve", axes=ax
    )
    (roc,) = ax.get_lines()
    tpr, fpr = np.asarray(roc.get_xdata()), np.asarray(roc.get_ydata())
    assert np.all(np.diff(fpr) >= 0) and fpr[0] == 0.0 and fpr[-1] == 1.0
    assert np.all(tpr >= fpr) and np.mean(tpr - fpr) > 0.3
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("TPR", "FPR")


def test_comparison_figure_roc_panel_draws_the_items_in_order(scores, frames):
    df_train, df_test = frames(40), frames(20)
    modelling.plot_classification_metrics("y", df_train, df_train, df_test, LogisticRegression())
    roc_ax = plt.gcf().axes[0]
    lines = roc_ax.get_lines()
    assert len(lines) == 2
    for line in lines:
        assert list(line.get_xdata()) == [0.0, 0.6, 1.0]  # the true-positive rates
        assert list(line.get_ydata()) == [0.0, 0.2, 1.0]


def test_cm_annotation_without_shares():
    assert modelling._get_cm_annot(np.array([[5, 15], [0, 30]])) == [
        ["5\n(10.00%)", "15\n(30.00%)"],
        ["0\n(0.00%)", "30\n(60.00%)"],
    ]


def test_cm_annotation_with_given_shares():
    cm = np.array([[42]])
    assert modelling._get_cm_annot(cm, np.array([[0.12345]])) == [["42\n(12.35%)"]]


# ------------------------------------------------------------------------------------------------
# From data frames


@pytest.fixture
def frames():
    rng = np.random.default_rng(3)

    def make(n):
        x = rng.normal(size=n)
        return pd.DataFrame(
            {"x": x, "c": rng.choice(list("ab"), n), 7: rng.normal(size=n), "y": (x > 0) * 1}
        )

    return make


@pytest.fixture
def fits(monkeypatch):
    """The number of rows of every preprocessor fit."""
    seen = []
    real_fit = ModellingPreprocessor.fit

    def fit(self, df):
        seen.append(len(df))
        return real_fit(self, df)

    monkeypatch.setattr(ModellingPreprocessor, "fit", fit)
    return seen


@pytest.mark.parametrize("n_test, fitted", [(1000, 20000), (1001, 20000), (10, 19010)])
def test_own_preprocessor_fits_at_most_20000_rows(scores, fits, frames, n_test, fitted):
    modelling.plot_metrics_from_df(
        frames(19000), frames(n_test), "y", clf=None, metrics="roc_curve"
    )
    assert fits == [fitted]
    (x_train, y_train, x_test, y_test) = scores.shapes
    assert x_train == (19000, 4) and y_train == (19000,) and x_test == (n_test, 4)


def test_given_preprocessor_is_not_refitted(scores, fits, frames):
    df_train, df_test = frames(30), frames(20)
    preprocessor = ModellingPreprocessor(target="y").fit(df_train)
    fits.clear()
    modelling.plot_metrics_from_df(
        df_train, df_test, "y", clf=None, preprocessor=preprocessor, metrics="roc_curve"
    )
    assert fits == []


def test_integer_label_is_a_feature(scores, frames):
    df = frames(20)
    df = df[[7, "y"]]
    modelling.plot_metrics_from_df(df, df, "y", clf=None, metrics="roc_curve")
    assert scores.shapes[0] == (20, 1)


@pytest.mark.parametrize("kwargs, name", [({"target": None}, "target"), ({"name": 3}, "name")])
def test_from_df_argument_types(scores, frames, kwargs, name):
    args = {"df_train": frames(5), "df_test": frames(5), "target": "y", "clf": None, **kwargs}
    with pytest.raises(TypeError, match=name):
        modelling.plot_metrics_from_df(**args)
    assert scores.requests == []


# ------------------------------------------------------------------------------------------------
# Comparison figures


@pytest.mark.parametrize(
    "names, expected", [(None, None), ((), None), (("a", "b", "c"), ("a", "b"))]
)
@pytest.mark.parametrize(
    "plot, defaults",
    [
        (modelling.plot_classification_metrics, ("Train Set 1", "Train Set 2")),
        (modelling.plot_classification_metrics_test, ("Test Set 1", "Test Set 2")),
    ],
)
def test_comparison_layout_and_names(scores, frames, plot, defaults, names, expected):
    first, second = expected or defaults
    plot("y", frames(20), frames(20), frames(20), LogisticRegression(), names)
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (12.0, 12.0)
    roc_ax, pr_ax, cm1_ax, cm2_ax = fig.axes
    assert line_labels(roc_ax) == [f"{first} - AUC=0.912", f"{second} - AUC=0.912"]
    assert line_labels(pr_ax) == [f"{first} - F1=0.750", f"{second} - F1=0.750"]
    assert cm1_ax.get_title() == f"Confusion Matrix - {first}"
    assert cm2_ax.get_title() == f"Confusion Matrix - {second}"


@pytest.mark.parametrize(
    "plot", [modelling.plot_classification_metrics, modelling.plot_classification_metrics_test]
)
@pytest.mark.parametrize(
    "target, names, error",
    [(None, None, TypeError), ("y", ["a", "b"], TypeError), ("y", ("a",), IndexError)],
)
def test_comparison_argument_errors(scores, fits, frames, plot, target, names, error):
    with pytest.raises(error):
        plot(target, frames(5), frames(5), frames(5), LogisticRegression(), names)
    assert fits == [] and plt.get_fignums() == []


def test_train_comparison_fits_one_preprocessor_and_two_clones(scores, fits, frames):
    clf = LogisticRegression(C=0.5)
    modelling.plot_classification_metrics("y", frames(20), frames(30), frames(40), clf)
    assert fits == [90]
    first, second = scores.classifiers
    assert first is not second and clf not in (first, second)
    assert first.get_params() == second.get_params() == clf.get_params()


def test_test_comparison_shares_one_clone(scores, fits, frames):
    clf = LogisticRegression(C=0.5)
    modelling.plot_classification_metrics_test("y", frames(20), frames(30), frames(40), clf)
    assert fits == [90]
    first, second = scores.classifiers
    assert first is second and first is not clf


def test_classification_metrics_end_to_end():
    rng = np.random.default_rng(4)
    n = 4000
    x = rng.normal(size=n)
    kind = rng.choice(list("abc"), n)
    y = ((x + (kind == "a") + rng.normal(scale=0.7, size=n)) > 0.5).astype(int)
    df = pd.DataFrame({"x": x, "kind": kind, "flag": rng.random(n) > 0.5, "y": y})
    df_orig, df_test = df.iloc[:3000], df.iloc[3000:]
    # Generated training rows: resampled original rows with noisy numbers.
    df_synth = df_orig.sample(3000, replace=True, random_state=0).reset_index(drop=True)
    df_synth["x"] += rng.normal(scale=0.3, size=3000)
    before = [d.copy() for d in (df_orig, df_synth, df_test)]
    clf = LogisticRegression()

    modelling.plot_classification_metrics("y", df_orig, df_synth, df_test, clf)

    roc_ax, pr_ax, cm1_ax, cm2_ax = plt.gcf().axes
    assert len(run_lines(roc_ax)) == 2 and len(pr_ax.get_lines()) == 2
    for ax in (roc_ax, pr_ax):
        assert line_labels(ax)[0].startswith("Train Set 1 - ")
        assert line_labels(ax)[1].startswith("Train Set 2 - ")
    auc = float(line_labels(roc_ax)[0].rsplit("=", 1)[1])
    assert auc > 0.8
    for ax in (cm1_ax, cm2_ax):
        assert len(ax.collections) == 1 and len(ax.texts) == 4
        counts = [int(t.get_text().split("\n")[0]) for t in ax.texts]
        assert sum(counts) == len(df_test)
    assert not hasattr(clf, "coef_")
    for frame, copy in zip((df_orig, df_synth, df_test), before, strict=True):
        pd.testing.assert_frame_equal(frame, copy)
