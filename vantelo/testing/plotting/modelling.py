"""Plots of how well a classifier trained on one data set separates the classes of another.

``plot_metrics`` draws ROC curves, precision-recall curves and confusion matrices from arrays;
``plot_metrics_from_df`` does the same from data frames; ``plot_classification_metrics`` and
``plot_classification_metrics_test`` compare two training sets or two test sets in one figure.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import seaborn as sns
from matplotlib.axes import Axes
from sklearn.base import ClassifierMixin, clone

from quellmark.metrics.modelling_metrics import CLASSIFICATION_PLOT_METRICS, classifier_scores
from vantelo.lumeric.modelling import ModellingPreprocessor
from vantelo.util.typecheck import ARG_TYPE_MESSAGE, check_arg

__all__ = [
    "plot_classification_metrics",
    "plot_classification_metrics_test",
    "plot_metrics",
    "plot_metrics_from_df",
]

# The most rows a preprocessor of one drawing call is fitted on.
_MAX_FIT_ROWS = 20000

# The metrics component gives the true-positive rates first and the false-positive rates
# second; the ROC panel draws them in that order, labelled so.
_ROC_X_LABEL = "TPR"
_ROC_Y_LABEL = "FPR"


def _check_metrics_axes(
    metrics: Union[str, List[str], None] = None,
    axes: Union[Axes, Sequence[Axes], None] = None,
) -> Tuple[List[str], Dict[str, Axes]]:
    """The metric names to draw and the axes of each, one axes per name in order.

    Raises:
        ValueError: a name is not a drawable metric, or names and axes differ in number.
    """
    if isinstance(metrics, str):
        metrics = [metrics]
    if metrics is None:
        metrics = list(CLASSIFICATION_PLOT_METRICS.keys())

    unknown = [m for m in metrics if m not in CLASSIFICATION_PLOT_METRICS]
    if len(unknown) > 0:
        raise ValueError("Can't compute following metrics: '{}'".format("', '".join(unknown)))

    if isinstance(axes, Axes):
        axes = [axes]
    elif axes is None:
        _, axes = plt.subplots(1, len(metrics), figsize=(5 * len(metrics), 5))
        if len(metrics) == 1:
            axes = [axes]

    if len(metrics) != len(axes):
        raise ValueError("Metrics and Axes lengths must be equal")

    axes_dict = {metric: ax for metric, ax in zip(metrics, axes, strict=False)}
    return metrics, axes_dict


def _draw_curve(ax: Axes, x: Any, y: Any, label: str, title: str, xlabel: str, ylabel: str) -> None:
    """One labelled curve on ``ax``, with the legend at the lower right."""
    ax.plot(x, y, label=label)
    ax.legend(loc="lower right")
    ax.set_title(title)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)


def plot_metrics(
    x_train: np.ndarray,
    y_train: np.ndarray,
    x_test: np.ndarray,
    y_test: np.ndarray,
    clf: ClassifierMixin,
    metrics: Union[str, List[str], None] = None,
    axes: Union[Axes, Sequence[Axes], None] = None,
    name: Optional[str] = None,
) -> None:
    """Train ``clf`` on the training arrays and draw its metrics on the test arrays.

    Args:
        x_train, y_train, x_test, y_test: features and labels of the two sets.
        clf: the classifier, fitted by the metrics component.
        metrics: "roc_curve", "pr_curve", "confusion_matrix", a list of them, or None for all.
        axes: one axes per metric, in order; None makes a new figure of one row.
        name: the run's name in the curve labels and the matrix title.

    Raises:
        TypeError: ``name`` is not None or exactly a str, or ``metrics`` not None, a str or a
            list.
        ValueError: an unknown metric name, or metrics and axes differ in number.
    """
    check_arg("name", name, str, optional=True)
    if metrics is not None and not isinstance(metrics, (str, list)):
        raise TypeError(ARG_TYPE_MESSAGE % ("metrics", "str, list or None", type(metrics).__name__))
    metrics, axes_dict = _check_metrics_axes(metrics, axes)

    metrics_to_compute = metrics.copy()
    if "roc_curve" in metrics:
        metrics_to_compute.append("roc_auc")
    if "pr_curve" in metrics:
        metrics_to_compute.append("f1_score")

    scores = classifier_scores(x_train, y_train, x_test, y_test, clf, metrics_to_compute)
    prefix = f"{name} - " if name is not None else ""

    if "roc_curve" in metrics:
        tpr, fpr, _ = scores["roc_curve"]
        label = f"{prefix}AUC={scores['roc_auc']:.3f}"
        _draw_curve(
            axes_dict["roc_curve"], tpr, fpr, label, "ROC Curve", _ROC_X_LABEL, _ROC_Y_LABEL
        )

    if "pr_curve" in metrics:
        precision, recall, _ = scores["pr_curve"]
        label = f"{prefix}F1={scores['f1_score']:.3f}"
        _draw_curve(
            axes_dict["pr_curve"], recall, precision, label, "PR Curve", "Recall", "Precision"
        )

    if "confusion_matrix" in metrics:
        ax = axes_dict["confusion_matrix"]
        cm = scores["confusion_matrix"]
        cm_norm = cm / np.sum(cm)
        annot = _get_cm_annot(cm, cm_norm)
        sns.heatmap(
            cm_norm,
            annot=annot,
            fmt="",
            vmin=0,
            vmax=1,
            annot_kws={"size": 14},
            cbar=False,
            ax=ax,
        )
        plt_title = "Confusion Matrix"
        if name:
            plt_title += f" - {name}"
        ax.set_title(plt_title)
        ax.set_xlabel("Predicted")
        ax.set_ylabel("Real")


def _get_cm_annot(cm: np.ndarray, cm_norm: Optional[np.ndarray] = None) -> List[List[str]]:
    """The text of every cell of a confusion matrix: its count, then its share in percent."""
    if cm_norm is None:
        cm_norm = cm / np.sum(cm)
    cm_annot = []
    for i in range(len(cm)):
        row = []
        for j in range(len(cm[i])):
            row.append(f"{cm[i, j]}\n({cm_norm[i, j] * 100:.2f}%)")
        cm_annot.append(row)
    return cm_annot


def plot_metrics_from_df(
    df_train: pd.DataFrame,
    df_test: pd.DataFrame,
    target: str,
    clf: ClassifierMixin,
    preprocessor: Optional[ModellingPreprocessor] = None,
    metrics: Union[str, List[str], None] = None,
    axes: Union[Axes, Sequence[Axes], None] = None,
    name: Optional[str] = None,
) -> None:
    """Encode a training and a test frame, then draw ``plot_metrics`` of ``clf`` on them.

    Args:
        df_train, df_test: frames holding the target and the feature columns.
        target: the name of the target column.
        clf: the classifier, passed on unchanged.
        preprocessor: a fitted preprocessor; None fits one on (at most 20000 sampled rows of)
            both frames together.
        metrics, axes, name: passed to ``plot_metrics``.

    Raises:
        TypeError: ``target`` is not exactly a str, ``name`` not None or exactly a str.
    """
    check_arg("target", target, str)
    check_arg("name", name, str, optional=True)

    if preprocessor is None:
        df = pd.concat((df_train, df_test), ignore_index=True)
        if len(df) > _MAX_FIT_ROWS:
            df = df.sample(_MAX_FIT_ROWS)
        preprocessor = ModellingPreprocessor(target=target)
        preprocessor.fit(df)

    df_train_pre = preprocessor.transform(df_train)
    df_test_pre = preprocessor.transform(df_test)

    x_labels = [c for c in df_train_pre.columns if c != target]
    x_train = df_train_pre[x_labels].to_numpy()
    y_train = df_train_pre[target].to_numpy()
    x_test = df_test_pre[x_labels].to_numpy()
    y_test = df_test_pre[target].to_numpy()

    plot_metrics(x_train, y_train, x_test, y_test, clf=clf, metrics=metrics, axes=axes, name=name)


def _set_names(names: Optional[tuple], defaults: Tuple[str, str]) -> Tuple[Any, Any]:
    if names is None or len(names) == 0:
        return defaults
    return names[0], names[1]


def _comparison_axes() -> Tuple[List[Axes], List[Axes]]:
    _, ax = plt.subplots(2, 2, figsize=(12, 12))
    return [ax[0, 0], ax[0, 1], ax[1, 0]], [ax[0, 0], ax[0, 1], ax[1, 1]]


def plot_classification_metrics(
    target: str,
    df_train1: pd.DataFrame,
    df_train2: pd.DataFrame,
    df_test: pd.DataFrame,
    clf: ClassifierMixin,
    names: Optional[tuple] = None,
) -> None:
    """Compare a classifier trained on two training sets, scored on one test set, in one 2 x 2
    figure: both ROC curves, both precision-recall curves, and each set's confusion matrix.

    Each training set trains its own clone of ``clf``; ``clf`` itself is never fitted.

    Raises:
        TypeError: ``target`` is not exactly a str, ``names`` not None or exactly a tuple.
    """
    check_arg("target", target, str)
    check_arg("names", names, tuple, optional=True)
    name1, name2 = _set_names(names, ("Train Set 1", "Train Set 2"))

    preprocessor = ModellingPreprocessor(target=target)
    preprocessor.fit(pd.concat((df_train1, df_train2, df_test), ignore_index=True))

    axes1, axes2 = _comparison_axes()
    plot_metrics_from_df(
        df_train1,
        df_test,
        target,
        clf=clone(clf),
        preprocessor=preprocessor,
        axes=axes1,
        name=name1,
    )
    plot_metrics_from_df(
        df_train2,
        df_test,
        target,
        clf=clone(clf),
        preprocessor=preprocessor,
        axes=axes2,
        name=name2,
    )


def plot_classification_metrics_test(
    target: str,
    df_train: pd.DataFrame,
    df_test1: pd.DataFrame,
    df_test2: pd.DataFrame,
    clf: ClassifierMixin,
    names: Optional[tuple] = None,
) -> None:
    """Compare a classifier trained on one training set, scored on two test sets, in one
    2 x 2 figure laid out as in ``plot_classification_metrics``.

    One clone of ``clf`` serves both runs; ``clf`` itself is never fitted.

    Raises:
        TypeError: ``target`` is not exactly a str, ``names`` not None or exactly a tuple.
    """
    check_arg("target", target, str)
    check_arg("names", names, tuple, optional=True)
    name1, name2 = _set_names(names, ("Test Set 1", "Test Set 2"))

    preprocessor = ModellingPreprocessor(target=target)
    preprocessor.fit(pd.concat((df_train, df_test1, df_test2), ignore_index=True))
    clf = clone(clf)

    axes1, axes2 = _comparison_axes()
    plot_metrics_from_df(
        df_train,
        df_test1,
        target,
        clf=clf,
        preprocessor=preprocessor,
        axes=axes1,
        name=name1,
    )
    plot_metrics_from_df(
        df_train,
        df_test2,
        target,
        clf=clf,
        preprocessor=preprocessor,
        axes=axes2,
        name=name2,
    )
