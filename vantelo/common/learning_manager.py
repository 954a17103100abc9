"""Training callbacks that report an engine's progress and end open-ended training.

Both managers watch one entry of the training logs (the engines log "total_loss"), average it
with the other numeric entries over each epoch (an array entry, such as an unreduced loss per
entity and step, counts as its mean) and print summaries by level: 0 nothing, 1 one
short line per epoch with the step, the epoch mean of the watched entry, the time elapsed and,
when the number of steps is known, an estimate of the time left::

    step 500/2000: total_loss 1.234, elapsed 0:00:12, left 0:00:36

2 lists every entry's epoch mean below that line, and prints one line per step with all of the
step's entries as well. A listing gives "name=value" entries in exponent notation, e.g.
``total_loss=1.25e-01, kl_loss=3.10e-02``. Time is measured with :func:`time.monotonic`.

:class:`LearningManager` ends training once the watched value has not improved by at least
``min_delta`` for ``patience`` epochs in a row (an epoch's value is its mean over its steps, so
one noisy step neither stops nor rescues training). :class:`SimpleManager` trains for the
steps it is told and reports progress towards them.
"""

import logging
import math
import time
from typing import Any, Dict, List, Optional

import keras
import numpy as np

from vantelo.util.typecheck import exact_types

__all__ = ["LearningManager", "SimpleManager"]

logger = logging.getLogger(__name__)


def _scalar(value: Any) -> Optional[float]:
    """A log entry as a float: a number as it is, an array of numbers (e.g. an unreduced
    (batch, steps) loss tensor) as its mean; None when it is neither, or an empty array."""
    try:
        return float(value)
    except (TypeError, ValueError):
        pass
    try:
        array = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        return None
    if array.size == 0:
        return None
    return float(array.mean())


def _format_logs(values: Dict[str, float]) -> str:
    return ", ".join("%s=%.2e" % (name, value) for name, value in values.items())


def _format_duration(seconds: float) -> str:
    """``seconds`` rounded to whole seconds as "h:mm:ss"."""
    minutes, secs = divmod(max(0, round(seconds)), 60)
    hours, minutes = divmod(minutes, 60)
    return "%d:%02d:%02d" % (hours, minutes, secs)


class _Manager(keras.callbacks.Callback):
    """Shared part: the watched entry, the verbosity, step counting and epoch means."""

    def __init__(self, monitor: str, verbose: int) -> None:
        super().__init__()
        self.monitor = monitor
        self.verbose = verbose
        self.step = 0
        self._sums: Dict[str, float] = {}
        self._counts: Dict[str, int] = {}
        self._warned_missing = False
        self._started = 0.0
        self._first_step_done: Optional[float] = None

    def on_train_begin(self, logs: Optional[Dict[str, Any]] = None) -> None:
        self.step = 0
        self._warned_missing = False
        self._started = time.monotonic()
        self._first_step_done = None

    def on_epoch_begin(self, epoch: int, logs: Optional[Dict[str, Any]] = None) -> None:
        self._sums = {}
        self._counts = {}
        self._epoch_start = self.step

    def on_train_batch_end(self, batch: int, logs: Optional[Dict[str, Any]] = None) -> None:
        # ``batch`` is the index in the epoch of the last step taken: one call may follow
        # several steps when the model runs more than one step per execution.
        start = getattr(self, "_epoch_start", None)
        if start is not None and type(batch) is int and start + batch + 1 > self.step:
            self.step = start + batch + 1
        else:
            self.step += 1
        if self._first_step_done is None:
            self._first_step_done = time.monotonic()
        values = self._numbers(logs)
        for name, value in values.items():
            self._sums[name] = self._sums.get(name, 0.0) + value
            self._counts[name] = self._counts.get(name, 0) + 1
        if self.verbose >= 2:
            print("step %d: %s" % (self.step, _format_logs(values)))

    @staticmethod
    def _numbers(logs: Optional[Dict[str, Any]]) -> Dict[str, float]:
        numbers = {}
        for name, value in (logs or {}).items():
            number = _scalar(value)
            if number is not None:
                numbers[name] = number
        return numbers

    def _epoch_means(self, logs: Optional[Dict[str, Any]]) -> Dict[str, float]:
        """The epoch's mean of every numeric entry; the epoch logs for an epoch without steps."""
        if not self._counts:
            return self._numbers(logs)
        return {name: self._sums[name] / self._counts[name] for name in self._sums}

    def _seconds_left(self, now: float, steps: int) -> float:
        """The time the remaining steps of ``steps`` will take at the pace so far. The pace is
        taken after the first step, which also builds the training function, when there is a
        later step to measure."""
        if self.step >= steps:
            return 0.0
        if self.step > 1 and self._first_step_done is not None:
            pace = (now - self._first_step_done) / (self.step - 1)
        else:
            pace = (now - self._started) / max(1, self.step)
        return pace * (steps - self.step)

    def _summary(self, head: str, means: Dict[str, float], steps: Optional[int]) -> str:
        """The epoch line after ``head``: the watched mean, the time elapsed, the time left when
        ``steps`` is known, and at level 2 a second line listing every entry's mean."""
        now = time.monotonic()
        parts = []
        value = means.get(self.monitor)
        if value is not None:
            parts.append("%s %.4g" % (self.monitor, value))
        parts.append("elapsed " + _format_duration(now - self._started))
        if steps is not None:
            parts.append("left " + _format_duration(self._seconds_left(now, steps)))
        line = "%s: %s" % (head, ", ".join(parts))
        if self.verbose >= 2 and means:
            line += "\n  " + _format_logs(means)
        return line

    def _watched(self, means: Dict[str, float]) -> Optional[float]:
        value = means.get(self.monitor)
        if value is None and not self._warned_missing:
            self._warned_missing = True
            logger.warning(
                "The training logs have no entry '%s' (they have: %s).",
                self.monitor,
                ", ".join(means) or "none",
            )
        return value


class LearningManager(_Manager):
    """Ends training once ``monitor`` has not improved by at least ``min_delta`` for
    ``patience`` epochs in a row, and prints summaries at levels 1 and 2.

    Args:
        monitor: the watched entry of the training logs.
        min_delta: the smallest decrease of the epoch mean that counts as an improvement.
        patience: epochs without improvement after which training ends.
        verbose: 0 (or less) prints nothing, 1 epoch lines (step, watched mean, time elapsed),
            2 (or more) every entry's mean and step lines too.

    Raises:
        TypeError: an argument is not exactly of its type.
        ValueError: ``min_delta`` or ``patience`` is negative.
    """

    @exact_types
    def __init__(
        self,
        monitor: str = "total_loss",
        min_delta: float = 1e-4,
        patience: int = 10,
        verbose: int = 0,
    ) -> None:
        if not min_delta >= 0:
            raise ValueError("min_delta must not be negative (got %r)" % min_delta)
        if patience < 0:
            raise ValueError("patience must not be negative (got %d)" % patience)
        super().__init__(monitor, verbose)
        self.min_delta = min_delta
        self.patience = patience
        self.best = math.inf
        self.wait = 0
        self.stopped_epoch: Optional[int] = None
        self.history: List[float] = []

    def on_train_begin(self, logs: Optional[Dict[str, Any]] = None) -> None:
        super().on_train_begin(logs)
        self.best = math.inf
        self.wait = 0
        self.stopped_epoch = None
        self.history = []

    def on_epoch_end(self, epoch: int, logs: Optional[Dict[str, Any]] = None) -> None:
        means = self._epoch_means(logs)
        if self.verbose >= 1:
            print(self._summary("epoch %d (step %d)" % (epoch + 1, self.step), means, None))
        value = self._watched(means)
        if value is None:
            return
        self.history.append(value)
        if value < self.best - self.min_delta:
            self.best = value
            self.wait = 0
            return
        self.wait += 1
        if self.wait >= self.patience:
            self.stopped_epoch = epoch
            self.model.stop_training = True
            if self.verbose >= 1:
                print(
                    "%s has not improved by %.2e for %d epochs (best %.2e); training ends "
                    "after epoch %d."
                    % (self.monitor, self.min_delta, self.wait, self.best, epoch + 1)
                )


class SimpleManager(_Manager):
    """Reports progress over ``steps`` training steps: at level 1 one line per epoch with the
    watched mean, the time elapsed and the time left, at level 2 every entry's mean and one line
    per step as well.

    Args:
        monitor: the watched entry of the training logs.
        steps: the number of steps of the coming training run.
        verbose: 0 (or less) prints nothing, 1 epoch lines, 2 (or more) listings and step lines
            too.

    Raises:
        TypeError: an argument is not exactly of its type.
        ValueError: ``steps`` is negative.
    """

    @exact_types
    def __init__(self, monitor: str = "total_loss", steps: int = 0, verbose: int = 0) -> None:
        if steps < 0:
            raise ValueError("steps must not be negative (got %d)" % steps)
        super().__init__(monitor, verbose)
        self.steps = steps
        self.last_value: Optional[float] = None

    @property
    def progress(self) -> int:
        """Steps taken as a percentage of ``steps`` (at most 100)."""
        if self.steps == 0:
            return 100
        return min(100, (100 * self.step) // self.steps)

    def on_epoch_end(self, epoch: int, logs: Optional[Dict[str, Any]] = None) -> None:
        means = self._epoch_means(logs)
        value = self._watched(means)
        if value is not None:
            self.last_value = value
        if self.verbose >= 1:
            print(self._summary("step %d/%d" % (self.step, self.steps), means, self.steps))
