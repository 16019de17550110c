"""A gevent host: greenlets that wait inside the module's calls into Python
(a provider's Log doing cooperative I/O) while other greenlets call in."""
import contextlib
import ctypes
import functools
import os
import signal
import subprocess
import sys

import pytest

import orbin
from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from orbin.instrumentation.logging import Logger

import host_objects
from host_objects import CountingThroughAHelper, build_a_manager


@pytest.fixture
def gevent():
    if hasattr(ctypes.CDLL(None), "__asan_init"):
        pytest.skip("greenlet copies stacks with their red zones, which the address "
                    "sanitizer reports")
    gevent = pytest.importorskip("gevent")
    import gevent.queue
    return gevent


class Sleeping(InstrumentationProvider):
    """Waits cooperatively in its first line, as a provider writing to a
    socket does, then hands each line to the pure base."""

    def __init__(self, gevent, seconds):
        super().__init__()
        self.gevent, self.seconds, self.lines = gevent, seconds, []

    def Log(self, log_level, line):
        self.lines.append(line)
        if len(self.lines) == 1:
            self.gevent.sleep(self.seconds)


def test_jobs_a_dispatcher_runs_after_two_waits_inside_overrides_run_each_body_once(gevent):
    queue = gevent.queue.Queue()

    def dispatch():
        for job in iter(queue.get, None):
            job()
    dispatcher = gevent.spawn(dispatch)
    # Two waits inside overrides that native code called end in the order
    # they began: one in a job of the dispatcher, one in a greenlet of its
    # own.
    queue.put(lambda: InstrumentationProvider.Log(Sleeping(gevent, 0.01), LogLevel.kInfo, b"x"))
    gevent.sleep(0)
    gevent.spawn(InstrumentationProvider.Log, Sleeping(gevent, 0.02), LogLevel.kInfo,
                 b"x").join()
    provider = CountingThroughAHelper()
    for _ in range(60):
        queue.put(functools.partial(provider.Log, LogLevel.kInfo, b"x"))
    queue.put(None)
    dispatcher.join()
    assert provider.runs == ["body", "base"] * 60


@pytest.mark.parametrize("stop", ["kill", "Timeout"])
def test_a_stop_thrown_into_a_greenlet_waiting_inside_log_ends_its_call(gevent, capfd, stop):
    provider = Sleeping(gevent, 10)
    outcome = []

    def build():
        try:
            with gevent.Timeout(0.05 if stop == "Timeout" else None):
                build_a_manager()
            outcome.append("built")
        except gevent.Timeout:
            outcome.append("timed out")

    Logger.Initialize(provider)
    try:
        worker = gevent.spawn(build)
        gevent.sleep(0.01)
        assert len(provider.lines) == 1  # waiting in its first line
        if stop == "kill":
            worker.kill(block=True, timeout=5)
        else:
            worker.join(timeout=5)
    finally:
        Logger.Initialize(None)
    assert worker.dead
    # The native step went on to its end before the stop left the call; its
    # lines went to standard error from the stop on, as the provider could
    # wait again at each.
    written = capfd.readouterr().err.splitlines()
    counting = CountingThroughAHelper()
    Logger.Initialize(counting)
    try:
        build_a_manager()
    finally:
        Logger.Initialize(None)
    assert len(provider.lines) == 1 and len(written) == counting.runs.count("body") - 1
    assert outcome == ([] if stop == "kill" else ["timed out"])
    assert "could not deliver" not in "\n".join(written)


def spawned_under_a_host_tracer(gevent, work):
    import greenlet
    with host_objects.a_host_tracer_chaining_the_hook(greenlet):
        gevent.spawn(work).join()


@pytest.mark.parametrize("start_and_wait", [
    lambda gevent, work: gevent.spawn(work).join(),
    lambda gevent, work: gevent.spawn(lambda: gevent.spawn(work).join()).join(),
    lambda gevent, work: gevent.spawn(lambda: gevent.sleep(0) or work()).join(),
    spawned_under_a_host_tracer,
], ids=["spawned", "spawned by a greenlet it spawned", "spawned and waiting first",
        "spawned under a host tracer"])
def test_lines_a_worker_of_a_providers_log_logs_go_to_standard_error(gevent, capfd,
                                                                     start_and_wait):
    """A greenlet that the provider's Log spawns, and joins, is the provider's
    own work: handing its lines to the provider again spawned a worker for
    each, without end."""
    expected, provider, written = host_objects.build_handing_each_line_to_a_worker(
        functools.partial(start_and_wait, gevent), capfd)
    assert provider.calls == len(expected) and provider.lines == expected
    assert sorted(written.encode().splitlines()) == sorted(expected * len(expected))


@pytest.mark.parametrize("under", ["gevent's tracers", "a host tracer"])
def test_greenlets_others_spawn_while_a_log_waits_for_its_worker_log_to_the_provider(
        gevent, capfd, under):
    """Builds in greenlets spawned beside a build whose lines wait for their
    workers: by the main greenlet, and by a greenlet the main one spawned,
    while the first waits. Each line of each build reaches the provider."""
    import greenlet
    provider = host_objects.HandingToAWorker(
        lambda work: gevent.spawn(lambda: gevent.sleep(0.001) or work()).join())
    provider.write = provider.lines.append
    expected = host_objects.lines_of_a_build()
    Logger.Initialize(provider)
    try:
        with (host_objects.a_host_tracer_chaining_the_hook(greenlet) if under == "a host tracer"
              else contextlib.nullcontext()):
            first = gevent.spawn(build_a_manager)
            gevent.sleep(0)
            assert provider.calls == 1  # waiting for its worker
            builds = [gevent.spawn(build_a_manager),
                      gevent.spawn(lambda: gevent.spawn(build_a_manager).join())]
            gevent.joinall([first] + builds, raise_error=True)
    finally:
        Logger.Initialize(None)
    assert sorted(provider.lines) == sorted(expected * 3) and provider.calls == len(expected) * 3
    assert capfd.readouterr().err == ""


def test_a_worker_a_providers_log_leaves_running_logs_to_it_once_that_log_returned(gevent,
                                                                                 capfd):
    import gevent.event
    expected = host_objects.lines_of_a_build()
    handed, resume = gevent.event.Event(), gevent.event.Event()

    def work():
        build_a_manager()  # while the Log that spawned it waits for it
        handed.set()
        resume.wait()
        build_a_manager()  # once that Log returned

    class SpawningAWorkerOnce(InstrumentationProvider):
        worker, lines = None, []

        def Log(self, log_level, line):
            if self.worker is None:
                self.worker = gevent.spawn(work)
                handed.wait()
            self.lines.append(line)

    capfd.readouterr()
    provider = SpawningAWorkerOnce()
    Logger.Initialize(provider)
    try:
        build_a_manager()
        resume.set()
        provider.worker.join()
    finally:
        Logger.Initialize(None)
    assert provider.worker.dead and provider.lines == expected * 2
    assert sorted(capfd.readouterr().err.encode().splitlines()) == sorted(expected)


WORKERS_WITH_EITHER_MODULE_FIRST = r"""
import os, sys
sys.path[:0] = %(paths)r
import gevent, greenlet
import windows.volumes
import host_objects
from orbin.instrumentation.logging import Logger

class Capture:  # build_handing_each_line_to_a_worker's capfd: what went to stderr is not read
    def readouterr(self):
        return Capture()
    err = ""

if sys.argv[1] == "windows.volumes":
    windows.volumes.FindVolumeID(os.stat("/"))  # its copy follows the thread's switches
Logger.Initialize(None)

def under_a_host_tracer(work):
    with host_objects.a_host_tracer_chaining_the_hook(greenlet):
        greenlet.greenlet(work).switch()

for start_and_wait in (lambda work: gevent.spawn(work).join(),
                       lambda work: greenlet.greenlet(work).switch(), under_a_host_tracer):
    expected, provider, _ = host_objects.build_handing_each_line_to_a_worker(
        start_and_wait, Capture())
    print(provider.calls == len(expected), end=" ")
"""


@pytest.mark.parametrize("first", ["orbin", "windows.volumes"])
def test_a_providers_worker_is_told_whichever_module_follows_the_switches(gevent, first):
    """The module whose copy of the boundary follows the thread's switches is
    the first to make a call on it; orbin's copy, which hands lines over,
    still tells a worker spawned, started, or started under a host tracer
    (it read nothing of greenlet, and spawned workers recursed)."""
    pytest.importorskip("windows.volumes")
    tests = os.path.dirname(os.path.abspath(__file__))
    script = WORKERS_WITH_EITHER_MODULE_FIRST % {"paths": [
        os.path.join(os.path.dirname(tests), "host"), os.path.dirname(orbin.__file__), tests]}
    result = subprocess.run([sys.executable, "-c", script, first], capture_output=True,
                            text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "True True True "), result.stderr[-2000:]


INTERRUPTED_WHILE_A_REQUEST_WAITS = r"""
from gevent import monkey
monkey.patch_all()
import sys, time
import gevent
sys.path[:0] = %(paths)r
from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from orbin.instrumentation.logging import Logger
from host_objects import build_a_manager

class Waiting(InstrumentationProvider):
    def Log(self, log_level, line):
        gevent.sleep(8)

class Busy(InstrumentationProvider):
    announced = False
    def Log(self, log_level, line):
        if not self.announced:
            self.announced = True
            print("waiting", flush=True)
        for _ in range(20000):
            pass

request = gevent.spawn(InstrumentationProvider.Log, Waiting(), LogLevel.kInfo, b"request")
gevent.sleep(0)
busy = Busy()
Logger.Initialize(busy)
deadline = time.monotonic() + 5
try:
    while time.monotonic() < deadline:
        build_a_manager()  # native code logs: the signal lands in the provider's Log
    print("ran to its end")
except KeyboardInterrupt:
    print("interrupted while the request", "ended" if request.dead else "waits")
"""


def test_an_interrupt_reaches_the_main_greenlet_while_a_request_waits(gevent):
    """The signal lands in the main greenlet's provider, which native code
    calls, while another greenlet waits inside a call of its own."""
    script = INTERRUPTED_WHILE_A_REQUEST_WAITS % {
        "paths": [os.path.dirname(orbin.__file__), os.path.dirname(os.path.abspath(__file__))]}
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "waiting\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert out == "interrupted while the request waits\n", err[-2000:]
