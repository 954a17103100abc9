"""Classifier scores on a test set."""

import numpy as np
import pytest
from sklearn import metrics as skm
from sklearn.linear_model import LogisticRegression
from sklearn.svm import LinearSVC

from quellmark.metrics.modelling_metrics import (
    CLASSIFICATION_METRICS,
    CLASSIFICATION_PLOT_METRICS,
    classifier_scores,
)


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 3))
    y = (x[:, 0] + rng.normal(scale=0.8, size=300) > 0).astype(int)
    return x[:200], y[:200], x[200:], y[200:]


def test_plot_metric_names_in_order():
    assert list(CLASSIFICATION_PLOT_METRICS) == ["roc_curve", "pr_curve", "confusion_matrix"]


def test_scores_match_scikit_learn(data):
    x_train, y_train, x_test, y_test = data
    clf = LogisticRegression()
    scores = classifier_scores(x_train, y_train, x_test, y_test, clf, None)
    assert set(scores) == set(CLASSIFICATION_METRICS)
    proba = clf.predict_proba(x_test)[:, 1]
    pred = clf.predict(x_test)
    fpr, tpr, thresholds = skm.roc_curve(y_test, proba)
    tpr_got, fpr_got, thresholds_got = scores["roc_curve"]
    assert np.array_equal(tpr_got, tpr) and np.array_equal(fpr_got, fpr)
    assert np.array_equal(thresholds_got, thresholds)
    precision, recall, _ = skm.precision_recall_curve(y_test, proba)
    assert np.array_equal(scores["pr_curve"][0], precision)
    assert np.array_equal(scores["pr_curve"][1], recall)
    assert scores["roc_auc"] == pytest.approx(skm.roc_auc_score(y_test, proba))
    assert scores["f1_score"] == pytest.approx(skm.f1_score(y_test, pred))
    assert scores["accuracy"] == pytest.approx(skm.accuracy_score(y_test, pred))
    cm = scores["confusion_matrix"]
    # Real classes as rows.
    assert cm[1].sum() == (y_test == 1).sum() and cm[:, 1].sum() == (pred == 1).sum()


def test_only_requested_names_and_repeats_once(data):
    scores = classifier_scores(*data, LogisticRegression(), ["pr_curve", "f1_score", "pr_curve"])
    assert list(scores) == ["pr_curve", "f1_score"]


def test_text_labels_and_decision_function(data):
    x_train, y_train, x_test, y_test = data
    labels = np.array(["neg", "pos"])
    scores = classifier_scores(
        x_train, labels[y_train], x_test, labels[y_test], LinearSVC(), ["roc_curve", "roc_auc"]
    )
    tpr, fpr, _ = scores["roc_curve"]
    assert tpr[-1] == 1.0 and fpr[-1] == 1.0
    assert 0.5 < scores["roc_auc"] <= 1.0


def test_unknown_names_refused_before_fitting(data):
    clf = LogisticRegression()
    with pytest.raises(ValueError, match="'foo'"):
        classifier_scores(*data, clf, ["roc_curve", "foo"])
    assert not hasattr(clf, "coef_")


def test_curves_need_two_classes():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(90, 2))
    y = np.repeat([0, 1, 2], 30)
    scores = classifier_scores(x, y, x, y, LogisticRegression(), ["confusion_matrix", "f1_score"])
    assert scores["confusion_matrix"].shape == (3, 3)
    for name in ("roc_curve", "pr_curve"):
        with pytest.raises(ValueError, match="binary"):
            classifier_scores(x, y, x, y, LogisticRegression(), [name])


def test_confusion_matrix_has_classes_missing_from_test(data):
    x_train, y_train, x_test, y_test = data
    keep = y_test == 0
    cm = classifier_scores(
        x_train, y_train, x_test[keep], y_test[keep], LogisticRegression(), ["confusion_matrix"]
    )["confusion_matrix"]
    assert cm.shape == (2, 2) and cm[1].sum() == 0
