"""Scores of a classifier trained on one data set and tested on another."""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Sequence

import numpy as np
from sklearn import metrics as skm
from sklearn.base import ClassifierMixin

__all__ = ["CLASSIFICATION_METRICS", "CLASSIFICATION_PLOT_METRICS", "classifier_scores"]


class _Fitted:
    """What the metrics read of one fitted classifier on one test set."""

    def __init__(self, clf: Any, x_test: Any, y_test: Any) -> None:
        self.clf = clf
        self.y_test = np.asarray(y_test)
        self.x_test = x_test
        self._pred: Optional[np.ndarray] = None
        self._score: Optional[np.ndarray] = None

    @property
    def classes(self) -> np.ndarray:
        return np.asarray(self.clf.classes_)

    @property
    def y_pred(self) -> np.ndarray:
        if self._pred is None:
            self._pred = np.asarray(self.clf.predict(self.x_test))
        return self._pred

    def positive_score(self, metric: str) -> np.ndarray:
        """The score of the second (positive) class for each test row."""
        if len(self.classes) != 2:
            raise ValueError(
                f"Metric '{metric}' needs a binary target, the classifier learned "
                f"{len(self.classes)} classes"
            )
        if self._score is None:
            if hasattr(self.clf, "predict_proba"):
                self._score = np.asarray(self.clf.predict_proba(self.x_test))[:, 1]
            elif hasattr(self.clf, "decision_function"):
                self._score = np.asarray(self.clf.decision_function(self.x_test))
            else:
                raise ValueError(
                    f"Metric '{metric}' needs a classifier with predict_proba or decision_function"
                )
        return self._score

    @property
    def positive_label(self) -> Any:
        return self.classes[1]


def _roc_curve(f: _Fitted) -> tuple:
    fpr, tpr, thresholds = skm.roc_curve(
        f.y_test, f.positive_score("roc_curve"), pos_label=f.positive_label
    )
    # True-positive rates first: the plots label item 0 "TPR".
    return tpr, fpr, thresholds


def _pr_curve(f: _Fitted) -> tuple:
    precision, recall, thresholds = skm.precision_recall_curve(
        f.y_test, f.positive_score("pr_curve"), pos_label=f.positive_label
    )
    return precision, recall, thresholds


def _confusion_matrix(f: _Fitted) -> np.ndarray:
    labels = np.unique(np.concatenate([f.classes, np.unique(f.y_test)]))
    return skm.confusion_matrix(f.y_test, f.y_pred, labels=labels)


def _roc_auc(f: _Fitted) -> float:
    if len(f.classes) == 2:
        return float(skm.roc_auc_score(f.y_test == f.positive_label, f.positive_score("roc_auc")))
    if not hasattr(f.clf, "predict_proba"):
        raise ValueError("Metric 'roc_auc' over more than two classes needs predict_proba")
    proba = np.asarray(f.clf.predict_proba(f.x_test))
    return float(skm.roc_auc_score(f.y_test, proba, multi_class="ovr", labels=f.classes))


def _f1_score(f: _Fitted) -> float:
    if len(f.classes) == 2:
        return float(skm.f1_score(f.y_test, f.y_pred, pos_label=f.positive_label))
    return float(skm.f1_score(f.y_test, f.y_pred, average="macro"))


def _accuracy(f: _Fitted) -> float:
    return float(skm.accuracy_score(f.y_test, f.y_pred))


# Metrics that are drawn: each maps to what computes its value.
CLASSIFICATION_PLOT_METRICS: Dict[str, Callable[[_Fitted], Any]] = {
    "roc_curve": _roc_curve,
    "pr_curve": _pr_curve,
    "confusion_matrix": _confusion_matrix,
}

# Every metric that ``classifier_scores`` computes.
CLASSIFICATION_METRICS: Dict[str, Callable[[_Fitted], Any]] = {
    **CLASSIFICATION_PLOT_METRICS,
    "roc_auc": _roc_auc,
    "f1_score": _f1_score,
    "accuracy": _accuracy,
}


def classifier_scores(
    x_train: Any,
    y_train: Any,
    x_test: Any,
    y_test: Any,
    clf: ClassifierMixin,
    metrics: Optional[Sequence[str]] = None,
) -> Dict[str, Any]:
    """Fit ``clf`` on the training arrays and score it on the test arrays.

    Values: "roc_curve" (true-positive rates, false-positive rates, thresholds), "pr_curve"
    (precision, recall, thresholds), "confusion_matrix" (real classes as rows, predicted as
    columns, classes in sorted order), "roc_auc", "f1_score" (binary, or the macro mean over
    more classes) and "accuracy". The curves score the second of the classifier's sorted
    classes as the positive one.

    Args:
        x_train, y_train: training features and labels.
        x_test, y_test: test features and labels.
        clf: the classifier; it is fitted here.
        metrics: the names to compute (a name may repeat); None computes all of them.

    Returns:
        A new dictionary from metric name to value, one entry per distinct name.

    Raises:
        ValueError: an unknown metric name, or a curve asked of a target with other than two
            classes.
    """
    if metrics is None:
        names: List[str] = list(CLASSIFICATION_METRICS)
    elif isinstance(metrics, str):
        names = [metrics]
    else:
        names = list(metrics)
    unknown = [m for m in names if not isinstance(m, str) or m not in CLASSIFICATION_METRICS]
    if unknown:
        raise ValueError(
            "Unknown classification metrics: %s (known: %s)"
            % (", ".join(repr(m) for m in unknown), ", ".join(CLASSIFICATION_METRICS))
        )
    clf.fit(x_train, y_train)
    fitted = _Fitted(clf, x_test, y_test)
    scores: Dict[str, Any] = {}
    for name in names:
        if name not in scores:
            scores[name] = CLASSIFICATION_METRICS[name](fitted)
    return scores
