"""The example host's own pieces: the task runner and the log bridge."""
import logging
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import host
import orbin
from child_runs import outcomes_of_children
from orbin.instrumentation.instrumentation import LogLevel
from orbin.proto.status_proto import Status
from orbin.transport.http_client import HttpMethod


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



# A stop that lands in a post once the work is queued (as a signal's handler
# would, once the push returned: the profile hook raises it) still wakes the
# runner, idle without a limit: the work runs now, not at the next post.
# A stop that lands as work is posted reaches the poster, as in threading's
# own steps; the runner serves on, and runs that work once woken.
def test_a_stop_landing_as_work_is_posted_reaches_the_poster_and_the_runner_serves_on(runner):
    runner.call(lambda: None, timeout=10)
    ran = threading.Event()
    stopped = []

    def lands(frame, event, arg):
        if event == "c_return" and getattr(arg, "__name__", None) == "heappush":
            raise KeyboardInterrupt
    sys.setprofile(lands)
    try:
        runner.post(ran.set)
    except KeyboardInterrupt:
        stopped.append(True)
    finally:
        sys.setprofile(None)
    assert stopped
    assert runner.call(lambda: "serving", timeout=10) == "serving"
    assert ran.wait(10)

@pytest.mark.parametrize("post_endless", [
    lambda runner: runner.ScheduleWork(2**63 - 1, None, lambda: None),  # back-off "no limit"
    lambda runner: runner.post(lambda: None, float("inf")),
], ids=["native", "host"])
def test_runner_outlives_a_delay_longer_than_it_can_wait(runner, post_endless):
    # Posted from the runner's own thread, the timer is the next one it waits for.
    runner.call(lambda: post_endless(runner))
    assert runner.call(lambda: "still running", timeout=10) == "still running"
    assert runner.pending == 1


def test_system_exit_from_a_task_reaches_the_host_and_the_runner_goes_on(runner, caplog):
    ran = []
    with caplog.at_level(logging.ERROR, logger="host"):
        runner.post(lambda: sys.exit(3))
        # Not to another thread of the host's, such as an HTTP transfer.
        other = []
        transfer = threading.Thread(target=lambda: other.append(runner.call(lambda: "other")))
        transfer.start()
        transfer.join(10)
        assert other == ["other"]
        with pytest.raises(SystemExit) as exit_:
            runner.call(lambda: ran.append("after"), timeout=10)
    assert exit_.value.code == 3 and ran == ["after"]
    assert [r.getMessage() for r in caplog.records] == ["a task posted at the host failed"]
    assert runner.call(lambda: "still running", timeout=10) == "still running"


def _close_in_time(push_host):
    """What close() raised, or None; fails if it does not end in time."""
    outcome = []

    def close():
        try:
            push_host.close()
            outcome.append(None)
        except BaseException as error:  # handed to the test
            outcome.append(error)
    closer = threading.Thread(target=close, daemon=True)
    closer.start()
    closer.join(10)
    assert outcome, "close() did not return"
    return outcome[0]


def test_host_closes_after_a_task_with_an_endless_delay():
    push_host = host.PushHost()
    push_host.runner.ScheduleWork(2**63 - 1, None, lambda: None)
    assert _close_in_time(push_host) is None


def test_host_closes_and_passes_on_a_system_exit_no_call_received():
    push_host = host.PushHost()
    push_host.runner.post(lambda: sys.exit(4))
    error = _close_in_time(push_host)
    assert isinstance(error, SystemExit) and error.code == 4
    assert push_host.runner.pending == 0
    with pytest.raises(host.RunnerStopped):
        push_host.run(lambda manager: None)


def test_a_kept_exit_comes_before_runner_stopped_on_the_host_thread():
    push_host = host.PushHost()
    push_host.runner.post(lambda: sys.exit(9))
    push_host.runner.post(push_host.close)  # a later callback closes the road
    push_host.runner._thread.join(10)
    with pytest.raises(SystemExit) as exit_:
        push_host.run(lambda manager: None)
    assert exit_.value.code == 9
    with pytest.raises(host.RunnerStopped):
        push_host.run(lambda manager: None)


class Delegate:
    """A request delegate of the runner's thread that records its completion."""

    def __init__(self, runner):
        self.runner = runner
        self.completions = []

    def ShouldCancelRequest(self):
        return False

    def IsOnline(self):
        return True

    def OnRequestDataRequested(self, size):
        return size, bytes(size)

    def OnResponseComplete(self, status):
        assert self.runner.on_runner_thread()
        self.completions.append(status)


def post(address, body_size):
    return types.SimpleNamespace(
        http_method=HttpMethod.POST, url="http://%s:%d/" % address, headers=[],
        has_body_data_sender=True, has_async_data_reader=False, request_body_size=body_size,
        max_idle_seconds=3600)


def record_thread_failures(monkeypatch):
    """The exceptions that end threads from now on (pytest sets its own hook
    once the fixtures are made)."""
    failures = []
    monkeypatch.setattr(threading, "excepthook", failures.append)
    return failures


def test_host_closes_at_once_while_the_server_takes_no_request(silent_peers, monkeypatch):
    thread_failures = record_thread_failures(monkeypatch)
    push_host = host.PushHost(http_timeout=3600)
    delegates = [Delegate(push_host.runner) for _ in range(2)]
    # Native code starts transfers on the runner's thread: one stays
    # connecting, the other sending a body the server never reads.
    for delegate, address, size in zip(delegates, (
            silent_peers.not_accepting(), silent_peers.not_reading()), (1, 64 << 20)):
        push_host.runner.call(lambda: push_host.http.Execute(post(address, size), delegate))
    time.sleep(0.3)  # under way
    assert _close_in_time(push_host) is None
    assert [d.completions for d in delegates] == [[Status.CANCELLED]] * 2
    assert thread_failures == []


def test_a_transfer_whose_runner_stopped_ends_quietly(silent_peers, monkeypatch):
    thread_failures = record_thread_failures(monkeypatch)
    push_host = host.PushHost(http_timeout=3600)
    address, heard = silent_peers.not_answering()
    delegate = Delegate(push_host.runner)
    push_host.runner.call(lambda: push_host.http.Execute(post(address, 1), delegate))
    assert heard.wait(10)
    push_host.runner.shutdown()
    push_host.http.close()
    assert push_host.http.wait(10)
    assert delegate.completions == [] and thread_failures == []


@pytest.mark.parametrize("native, python", [
    (LogLevel.kFine, logging.DEBUG), (LogLevel.kInfo, logging.INFO),
    (LogLevel.kError, logging.ERROR)])
def test_native_lines_reach_python_logging_at_their_level(caplog, native, python):
    provider = host.LoggingProvider(logging.getLogger("orbin.test"))
    with caplog.at_level(logging.DEBUG, logger="orbin.test"):
        provider.Log(native, b"[1:main] file.cc:3:Run line\n")
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (python, "[1:main] file.cc:3:Run line")]


def test_message_class_gives_one_class_per_name():
    event_class = host.message_class("orbin.TraceEvent")
    assert host.message_class("orbin.TraceEvent") is event_class
    event = event_class()
    assert isinstance(event, host.message_class("orbin.TraceEvent"))
    # A nested message is an instance of its own name's class too.
    assert isinstance(event.location, host.message_class("orbin.TraceLocation"))
    event.location.CopyFrom(host.message_class("orbin.TraceLocation")(line=3))
    assert event.location.line == 3


TRACE_EVENT_FILE = "apps/vessa/orbin/proto/trace_event.proto"

# Classes newer than the ones message_class gave first; each makes the
# runtime use its own class for nested fields and parse results from then on.
NEWER_CLASSES = {
    "a host's own generated module imported after orbin": (
        "from apps.vessa.orbin.proto import trace_event_pb2\n"
        "newer = trace_event_pb2.TraceEvent"),
    "MessageFactory().GetPrototype": (
        "from google.protobuf import descriptor_pool, message_factory\n"
        "newer = message_factory.MessageFactory(descriptor_pool.Default()).GetPrototype(\n"
        "    descriptor_pool.Default().FindMessageTypeByName('orbin.TraceEvent'))"),
}


@pytest.mark.parametrize("newer_classes", sorted(NEWER_CLASSES))
def test_message_class_gives_the_class_the_runtime_uses_now(tmp_path, newer_classes):
    protoc = shutil.which("protoc")
    if protoc is None:
        pytest.skip("protoc is not installed")
    schemas = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "schemas")
    subprocess.run([protoc, "-I", schemas, "--python_out", str(tmp_path), TRACE_EVENT_FILE],
                   check=True)
    paths = [str(tmp_path), os.path.dirname(host.__file__), os.path.dirname(orbin.__file__)]
    script = "import sys\nsys.path[:0] = %r\n" % paths + textwrap.dedent("""
        import host
        first = host.message_class("orbin.TraceEvent"), host.message_class("orbin.TraceLocation")
        %s
        event = host.message_class("orbin.TraceEvent")()
        location = host.message_class("orbin.TraceLocation")
        parsed = host.message_class("orbin.TraceEvent").FromString(
            newer(location=location(line=3)).SerializePartialToString())
        print(host.message_class("orbin.TraceEvent") is newer,
              isinstance(event.location, location), isinstance(parsed.location, location))
    """) % NEWER_CLASSES[newer_classes]
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "True"]


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PATHS = [os.path.join(ROOT, "examples"),
         os.path.join(ROOT, os.environ.get("ORBIN_BUILD_DIR", "build"), "python")]

# A task runner under gevent's patching is a greenlet: a Ctrl-C that lands
# in a task ends that task, the main greenlet gets it, and the runner runs
# on; one that lands in the runner's own steps (as it takes a task off its
# heap, or as its loop begins) ends the runner, as gevent's own greenlets
# end, and the main greenlet gets it too. Either way the host closes quietly.
INTERRUPTED_RUNNER_UNDER_GEVENT = textwrap.dedent("""
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a suite may ignore it
    from gevent import monkey
    monkey.patch_all()
    import heapq, os, sys, time, types
    sys.path[:0] = %r
    import threading
    import host
    ran = []
    interrupt = lambda: os.kill(os.getpid(), signal.SIGINT)
    if sys.argv[1] == "in_a_task":
        first = lambda: (ran.append("first"), interrupt())
    elif sys.argv[1] == "as_it_begins":
        first = lambda: ran.append("first")
        serve = host.TaskRunner._serve
        waiting = threading.Event()  # the main greenlet waits, ready for it
        host.TaskRunner._serve = lambda self: (waiting.wait(10), interrupt(), serve(self))[2]
    else:
        first = lambda: ran.append("first")
        def taking(heap, interrupted=[]):
            taken = heapq.heappop(heap)
            if taken[2] is first and not interrupted:
                interrupted.append(taken)
                interrupt()
            return taken
        host.heapq = types.SimpleNamespace(heappush=heapq.heappush, heappop=taking)
    runner = host.TaskRunner()
    runner.post(first, 0.05)
    runner.post(lambda: ran.append("after"), 0.06)
    try:
        if sys.argv[1] == "as_it_begins":
            waiting.set()
        time.sleep(20)
        print("went on")
    except KeyboardInterrupt:
        time.sleep(0.1)
        try:
            running = runner.call(lambda: "running", timeout=5)
        except host.RunnerStopped:
            running = "stopped"
        print("interrupted", ran, running)
    runner.shutdown()
""") % PATHS


@pytest.mark.parametrize("where", ["in_a_task", "taking_a_task", "as_it_begins"])
def test_an_interrupt_in_the_runners_greenlet_reaches_the_main_greenlet(where):
    pytest.importorskip("gevent")
    # The interrupt lands at one point each run: a few runs, as its siblings make.
    outcomes = outcomes_of_children([INTERRUPTED_RUNNER_UNDER_GEVENT, where], count=5)
    expected = {"in_a_task": "['first', 'after'] running", "taking_a_task": "[] stopped",
                "as_it_begins": "[] stopped"}[where]
    assert outcomes == [(0, "interrupted %s\n" % expected, "")] * 5
