import logging

import pytest

from vantelo.util.logging import warn_once


class RecordingLogger:
    """A logger stand-in that records its warnings; hashed by identity like real loggers."""

    def __init__(self):
        self.messages = []

    def warning(self, msg):
        self.messages.append(msg)


class FailingLogger:
    def __init__(self):
        self.calls = 0

    def warning(self, msg):
        self.calls += 1
        raise RuntimeError("handler down")


@pytest.fixture(autouse=True)
def fresh_memo():
    warn_once.cache_clear()
    yield
    warn_once.cache_clear()


def test_immediate_repeat_is_swallowed():
    log = RecordingLogger()
    warn_once(log, "x")
    warn_once(log, "x")
    assert log.messages == ["x"]


def test_only_the_last_call_is_remembered():
    log = RecordingLogger()
    for msg in ["x", "y", "x"]:
        warn_once(log, msg)
    assert log.messages == ["x", "y", "x"]


def test_other_logger_is_another_key():
    first, second = RecordingLogger(), RecordingLogger()
    warn_once(first, "x")
    warn_once(second, "x")
    assert first.messages == ["x"] and second.messages == ["x"]


def test_keyword_call_is_another_key():
    log = RecordingLogger()
    warn_once(log, "x")
    warn_once(logger=log, msg="x")
    assert log.messages == ["x", "x"]


def test_unhashable_message_fails_before_logging():
    log = RecordingLogger()
    warn_once(log, "x")
    with pytest.raises(TypeError):
        warn_once(log, ["x"])
    assert log.messages == ["x"]
    warn_once(log, "x")  # the stored key is still the first call
    assert log.messages == ["x"]


def test_failing_logger_is_not_remembered():
    log = FailingLogger()
    for _ in range(2):
        with pytest.raises(RuntimeError):
            warn_once(log, "x")
    assert log.calls == 2


def test_works_with_a_standard_logger(caplog):
    logger = logging.getLogger("vantelo.tests.warn_once")
    with caplog.at_level(logging.WARNING, logger=logger.name):
        warn_once(logger, "careful")
        warn_once(logger, "careful")
    assert [r.getMessage() for r in caplog.records] == ["careful"]
