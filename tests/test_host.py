"""The example host's own pieces: the task runner and the log bridge."""
import logging
import threading

import pytest

import host
from orbin.instrumentation.instrumentation import LogLevel


@pytest.fixture
def runner():
    running = host.TaskRunner()
    yield running
    running.shutdown()


def test_runner_runs_work_on_its_thread_in_time_order(runner):
    ran = []
    done = threading.Event()
    runner.post(lambda: (ran.append("late"), done.set()), 0.05)
    runner.ScheduleWork(0, None, lambda: ran.append(("native", runner.on_runner_thread())))
    runner.post(lambda: ran.append("soon"))
    assert done.wait(10)
    assert ran == [("native", True), "soon", "late"]


def test_runner_call_returns_results_and_raises_errors(runner):
    assert runner.call(lambda: threading.current_thread().name) == "orbin-tasks"
    with pytest.raises(KeyError):
        runner.call(lambda: {}["missing"])
    assert runner.call(lambda: runner.call(lambda: 7)) == 7  # from its own thread


def test_runner_logs_a_failing_task_and_carries_on(runner, caplog):
    with caplog.at_level(logging.ERROR, logger="host"):
        runner.post(lambda: {}["missing"])
        assert runner.call(lambda: "still running") == "still running"
    assert [r.getMessage() for r in caplog.records] == ["a task posted at the host failed"]


def test_runner_drops_pending_work_when_shut_down():
    runner = host.TaskRunner()
    ran = []
    runner.post(lambda: ran.append(1), 60)
    assert runner.pending == 1
    runner.shutdown()
    assert runner.pending == 0 and ran == []
    runner.post(lambda: ran.append(2))
    with pytest.raises(host.RunnerStopped):
        runner.call(lambda: ran.append(3))
    assert ran == []


@pytest.mark.parametrize("native, python", [
    (LogLevel.kFine, logging.DEBUG), (LogLevel.kInfo, logging.INFO),
    (LogLevel.kError, logging.ERROR)])
def test_native_lines_reach_python_logging_at_their_level(caplog, native, python):
    provider = host.LoggingProvider(logging.getLogger("orbin.test"))
    with caplog.at_level(logging.DEBUG, logger="orbin.test"):
        provider.Log(native, b"[1:main] file.cc:3:Run line\n")
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (python, "[1:main] file.cc:3:Run line")]
