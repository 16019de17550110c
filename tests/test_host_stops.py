"""Where a stop goes in a process that runs the example client and host:
whatever handles a signal in the host stays in charge, the stop reaches the
host's code as it would without them, and their work stays whole."""
import contextlib
import importlib.machinery
import os
import queue
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import http_client
import push_service
from test_http_client import CHILD_TRANSFERS

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
MODULES = os.path.join(ROOT, os.environ.get("ORBIN_BUILD_DIR", "build"), "python")
PATHS = [EXAMPLES, MODULES]

UNDER_GEVENT = textwrap.dedent("""
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a suite may ignore it
    from gevent import monkey
    monkey.patch_all()
    import gevent, os, sys, time
    sys.path[:0] = %r
""")


# A host's own SIGINT handler under gevent, set before or after a client and
# a runner are made and have worked: gevent's (kept in its loop, where
# signal.getsignal does not see it) or Python's; or none, when Python's
# default raises KeyboardInterrupt in the main greenlet. The client and the
# runner set none of their own.
HANDLERS = UNDER_GEVENT % PATHS + textwrap.dedent("""
    import host, http_client
    KIND, WHEN = sys.argv[1:3]
    heard = []

    def handler(*args):
        heard.append("host's")

    def set_handler():
        if KIND == "gevent":
            gevent.signal_handler(signal.SIGINT, handler)
        elif KIND == "python":
            signal.signal(signal.SIGINT, handler)

    if WHEN == "before":
        set_handler()
    runner = host.TaskRunner()
    client = http_client.HttpClient(timeout=5, dispatcher=runner.call,
                                    is_owner_thread=runner.on_runner_thread)
    runner.call(lambda: None, timeout=10)
    if WHEN == "after":
        set_handler()
    try:
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(100):
            if heard:
                break
            gevent.sleep(0.02)
        outcome = "went on"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    expected = handler if KIND == "python" else signal.default_int_handler
    print(outcome, heard, signal.getsignal(signal.SIGINT) is expected)
    client.close()
    runner.shutdown()
""")


@pytest.mark.parametrize("kind, when, expected", [
    ("gevent", "before", "went on [\"host's\"] True"),
    ("gevent", "after", "went on [\"host's\"] True"),
    ("python", "before", "went on [\"host's\"] True"),
    ("python", "after", "went on [\"host's\"] True"),
    ("default", "-", "KeyboardInterrupt [] True"),
])
def test_a_hosts_interrupt_handler_stays_in_charge_under_gevent(kind, when, expected):
    pytest.importorskip("gevent")
    result = subprocess.run([sys.executable, "-c", HANDLERS, kind, when], capture_output=True,
                            text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, expected + "\n"), result.stderr[-1000:]


# A host script that sits beside its copies of the client and the host, as
# the README has a client program copy them, and computes without waiting:
# a Ctrl-C stops the computation, as it would without them.
COMPUTING = UNDER_GEVENT % [MODULES] + textwrap.dedent("""
    import host, http_client
    runner = host.TaskRunner()
    client = http_client.HttpClient(timeout=5, dispatcher=runner.call,
                                    is_owner_thread=runner.on_runner_thread)
    runner.call(lambda: None, timeout=10)
    deadline = time.monotonic() + 20
    try:
        print("computing", flush=True)  # the Ctrl-C may come once it is said
        while time.monotonic() < deadline:
            sum(i * i for i in range(1000))
        print("computed on")
    except KeyboardInterrupt:
        print("interrupted")
""")


def test_a_host_script_beside_its_copies_of_the_client_is_interrupted_as_it_computes(
        tmp_path):
    pytest.importorskip("gevent")
    for name in ("http_client.py", "host.py"):
        shutil.copy(os.path.join(EXAMPLES, name), tmp_path / name)
    script = tmp_path / "client_program.py"
    script.write_text(COMPUTING)
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        assert child.stdout.readline() == "computing\n", child.stderr.read()[-1000:]
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, out) == (0, "interrupted\n"), err[-1000:]


# The options of a child's road to the push service at sys.argv[1].
ROAD_OPTIONS = textwrap.dedent("""
    from orbin.invalidations.push_notification_manager import PushNotificationManagerOptions
    options = PushNotificationManagerOptions()
    for field in ("ostrel_stream_base_uri", "ostrel_connection_base_uri",
                  "device_checkin_base_uri", "device_registration_base_uri", "quadrel_base_uri"):
        setattr(options, field, sys.argv[1])
    options.exponential_backoff_start_ms = 100
    options.exponential_backoff_limit_ms = 1000
    options.exponential_backoff_multiplier = 2
""")


# A gevent host with a road to a push service (in the test's process: a stop
# never lands in the service), waiting as a host waits. "once": its SIGTERM
# handler raises SystemExit (the shape most hosts write), and the host exits
# with its code, the example's code in no traceback. "storm": a host that
# carries on handles its signals as gevent's users do, in a greenlet of
# their own, and the road never notices them.
TERMINATED = UNDER_GEVENT % PATHS + ROAD_OPTIONS + textwrap.dedent("""
    import threading
    import host
    ended = threading.Event()
    if sys.argv[2] == "once":
        signal.signal(signal.SIGTERM, lambda *args: sys.exit(143))
    else:
        gevent.signal_handler(signal.SIGTERM, lambda: say("stopped"))
        gevent.signal_handler(signal.SIGINT, ended.set)

    def say(line):  # one write: the runner's thread says things too
        sys.stdout.write(line + "\\n")
        sys.stdout.flush()

    def on_connection(status, auth_data):
        if status.name == "SUCCESS":
            say("connected")

    def on_notification(topic, change):
        say("change %d" % change)

    push_host = host.PushHost(http_timeout=10)
    push_host.start(options, on_connection, on_notification, lambda status: None)
    ended.wait()
    say("running %s" % push_host.runner.call(lambda: True, timeout=10))
    push_host.close()
""")


class Child:
    """A child process whose lines the test reads as they come."""

    def __init__(self, arguments):
        self.process = subprocess.Popen([sys.executable, "-c", *arguments],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = queue.Queue()
        self.changes = set()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def wait_for(self, wanted, timeout=20):
        """Reads lines until one is `wanted`, noting each change heard."""
        deadline = time.monotonic() + timeout
        while not (callable(wanted) and wanted()):
            line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            if line is None:
                raise AssertionError("the child ended: " + self.process.stderr.read()[-1000:])
            if line.startswith("change "):
                self.changes.add(int(line.split()[1]))
            if line == wanted:
                return

    def wait_for_road(self, service):
        """Waits until the child has started a road and its stream is open."""
        self.wait_for("started")
        service.wait_until(lambda s: s.open_streams > 0, 15.0)

    def end(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


def heard_all(child, changes, timeout=30):
    """Waits until the child has heard every one of `changes`, or the
    timeout; the test then names those it has not. The road acknowledges
    queued messages newest first, and hands each to the host only once its
    acknowledgement is answered: neither the last change sent nor every
    message acknowledged means that the host has heard them all, and a
    host that ends its road sooner is owed none of those still in flight."""
    with contextlib.suppress(queue.Empty):
        child.wait_for(lambda: changes <= child.changes, timeout)


@pytest.fixture
def service():
    with push_service.PushService() as service:
        yield service


def test_a_sigterm_handlers_exit_under_gevent_ends_the_host_with_its_code(service):
    pytest.importorskip("gevent")
    child = Child([TERMINATED, service.base_url, "once"])
    try:
        child.wait_for("connected")
        for version in range(20):
            service.send("Vessa", version=version)
        child.wait_for(lambda: len(child.changes) >= 5)
        child.process.send_signal(signal.SIGTERM)  # while the road delivers
        _, err = child.process.communicate(timeout=30)
    finally:
        child.end()
    assert child.process.returncode == 143, err[-2000:]
    assert "Traceback" not in err, err[-2000:]


def test_a_gevent_host_that_survives_a_storm_of_sigterms_keeps_a_road_that_delivers(service):
    pytest.importorskip("gevent")
    child = Child([TERMINATED, service.base_url, "storm"])
    try:
        child.wait_for("connected")
        version = 0
        for _ in range(15):
            for _ in range(3):
                service.send("Vessa", version=version)
                version += 1
            time.sleep(random.uniform(0.001, 0.02))
            child.process.send_signal(signal.SIGTERM)
            child.wait_for("stopped")
        heard_all(child, set(range(1, version + 1)))
        acknowledged = service.wait_until(
            lambda s: all(notification.acked for notification in s.notifications), 30.0)
        child.process.send_signal(signal.SIGINT)
        child.wait_for("running True")
        out, err = child.process.communicate(timeout=30)
    finally:
        child.end()
    assert child.process.returncode == 0, err[-2000:]
    assert acknowledged
    missing = set(range(1, version + 1)) - child.changes
    assert not missing, sorted(missing)[:20]


# eventlet's patching: the client and the host refuse to start, and say why.
UNDER_EVENTLET = textwrap.dedent("""
    import eventlet
    eventlet.monkey_patch()
    import sys
    sys.path[:0] = %r
    import host, http_client
    for make in (lambda: http_client.HttpClient(timeout=5), host.TaskRunner, host.PushHost):
        try:
            make()
            print("made")
        except RuntimeError as error:
            print("refused" if "eventlet" in str(error) else error)
""") % PATHS


def test_the_client_and_host_refuse_to_start_under_eventlet():
    pytest.importorskip("eventlet")
    result = subprocess.run([sys.executable, "-c", UNDER_EVENTLET], capture_output=True,
                            text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "refused\n" * 3), result.stderr[-1000:]


@pytest.mark.parametrize("name", ["gevent.monkey", "eventlet.patcher"])
def test_a_framework_module_another_thread_still_imports_is_not_looked_into(monkeypatch, name):
    half = types.ModuleType(name)  # none of its functions defined yet
    half.__spec__ = importlib.machinery.ModuleSpec(name, None)
    half.__spec__._initializing = True
    monkeypatch.setitem(sys.modules, name, half)
    http_client.HttpClient(timeout=5, run_in_background=True).close()
    http_client.refuse_eventlet()
    thread = threading.Thread(target=http_client.park_if_exiting, daemon=True)
    assert http_client.start_unless_exiting(thread, parks_at_exit=True)
    thread.join(10)
    assert not thread.is_alive()


# A second Ctrl-C, or a SIGTERM handler's SystemExit, as the client's exit
# hook waits for the transfers it cancelled, or as the host's hook drops its
# managers (raised there, as the signal would): each hook still runs every
# step, and nothing is reported.
EXIT_HOOK_INTERRUPTED = textwrap.dedent("""
    import atexit, sys
    sys.path[:0] = %r
    import host, http_client
    STOP = {"KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit}[sys.argv[1]]
    waits = []

    def stopped_once(wait):
        def once(*args):
            waits.append(args)
            if len(waits) == 1:
                raise STOP
            return wait(*args)
        return once

    if sys.argv[2] == "client":
        http_client._wait_for_library_calls = stopped_once(http_client._wait_for_library_calls)
    else:
        host.PushHost._drop_manager_at_exit = stopped_once(host.PushHost._drop_manager_at_exit)
        push_host = host.PushHost()
    closed = []
    http_client._IdleConnections.close = lambda self, *deadline: closed.append(self)
    client = http_client.HttpClient(timeout=5)
    atexit.register(lambda: print(len(waits), len(closed) >= 1, http_client._exit_begun))
""") % PATHS


@pytest.mark.parametrize("hook", ["client", "host"])
@pytest.mark.parametrize("stop", ["KeyboardInterrupt", "SystemExit"])
def test_a_second_interrupt_does_not_cut_the_clients_exit_hook_short(stop, hook):
    result = subprocess.run([sys.executable, "-c", EXIT_HOOK_INTERRUPTED, stop, hook],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "2 True True\n", "")


# Under gevent, transfers that fail at once on many of the client's system
# threads log a warning each (logging's locks are gevent's there): every one
# completes, and every line is written.
FAILING_BURSTS = UNDER_GEVENT % PATHS + CHILD_TRANSFERS + textwrap.dedent("""
    import logging, socket
    import http_client
    logging.basicConfig(level=logging.WARNING, format="%(message)s", stream=sys.stdout)
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    url = "http://127.0.0.1:%d/" % closed.getsockname()[1]
    closed.close()  # nothing listens there: each connect is refused at once
    completions = []
    completed = lambda status: completions.append(status.name)
    client = http_client.HttpClient(timeout=5, run_in_background=True)
    for _ in range(5):
        for _ in range(16):
            get(client, url)
        if not client.wait(20):
            break
    gevent.sleep(0.1)  # the lines handed to the hub's thread
    print(len(completions), set(completions), flush=True)
    client.close()
""")


def test_transfers_failing_at_once_on_many_threads_log_and_complete_under_gevent():
    pytest.importorskip("gevent")
    result = subprocess.run([sys.executable, "-c", FAILING_BURSTS], capture_output=True,
                            text=True, timeout=120)
    lines = result.stdout.splitlines()
    assert result.returncode == 0, result.stderr[-1000:]
    assert lines[-1] == "80 {'NETWORK_TRANSPORT_ERROR'}", result.stderr[-1000:]
    assert sum(line.endswith("failed: ConnectionRefusedError") for line in lines) == 80


# A gevent host whose road callbacks log, as hosts' callbacks do, while its
# main greenlet logs too: logging's locks are gevent's after patch_all(), and
# the road's callbacks must not leave the main greenlet waiting on one for
# good. The child says how many notifications it saw; a hang is the fault.
LOGGING_CALLBACKS = UNDER_GEVENT % PATHS + textwrap.dedent("""
    import logging
    import host
    from orbin.invalidations.push_notification_manager import PushNotificationManagerOptions
    logging.basicConfig(level=logging.INFO, format="%(message)s", stream=open(os.devnull, "w"))
    log = logging.getLogger("host-app")
    seen = []

    subscriptions = []

    def on_subscribed(status):
        log.info("subscribed: %s", status.name)

    def on_notification(topic, change):
        for _ in range(20):
            log.info("change %d", change)
        seen.append(change)
        if len(seen) == 1:  # the manager's operations from a callback
            push_host.run(lambda manager: manager.SubscribeToMyVessa(
                "token", "subscriber", on_subscribed))
            subscriptions.append("asked")

    options = PushNotificationManagerOptions()
    for field in ("ostrel_stream_base_uri", "ostrel_connection_base_uri",
                  "device_checkin_base_uri", "device_registration_base_uri", "quadrel_base_uri"):
        setattr(options, field, sys.argv[1])
    with host.PushHost(http_timeout=10) as push_host:
        push_host.start(options, lambda *args: None, on_notification, lambda status: None)
        print("started", flush=True)
        deadline = time.monotonic() + 30
        while (len(seen) < 100 or not subscriptions) and time.monotonic() < deadline:
            log.info("main greenlet, %d seen", len(seen))
            gevent.sleep(0)
        push_host.run(lambda manager: log.info("in the host's code beside the manager"))
        print("seen", len(seen), subscriptions, flush=True)
""")


def test_a_gevent_hosts_road_callbacks_may_log_beside_its_main_greenlet(service):
    pytest.importorskip("gevent")
    child = Child([LOGGING_CALLBACKS, service.base_url])
    try:
        child.wait_for_road(service)
        for version in range(100):
            service.send("Vessa", version=version + 1)
        child.wait_for("seen 100 ['asked']", timeout=30)
        _, err = child.process.communicate(timeout=30)
    finally:
        child.end()
    assert child.process.returncode == 0, err[-1000:]


# Under gevent a road callback runs in a greenlet of the hub's thread: a stop
# it raises reaches the main greenlet at once, once, and the road goes on; a
# close() from it returns at once and the runner stops once the transfers
# are done.
CALLBACK_ENDS = UNDER_GEVENT % PATHS + textwrap.dedent("""
    import host
    from orbin.invalidations.push_notification_manager import PushNotificationManagerOptions
    END = sys.argv[2]
    seen = []

    def on_notification(topic, change):
        seen.append(change)
        if len(seen) > 1:
            return
        if END == "close":
            push_host.close()
            print("closed, runner running:", push_host.runner._running(), flush=True)
        else:
            raise {"SystemExit": SystemExit(3), "KeyboardInterrupt": KeyboardInterrupt()}[END]

    options = PushNotificationManagerOptions()
    for field in ("ostrel_stream_base_uri", "ostrel_connection_base_uri",
                  "device_checkin_base_uri", "device_registration_base_uri", "quadrel_base_uri"):
        setattr(options, field, sys.argv[1])
    push_host = host.PushHost(http_timeout=10)
    push_host.start(options, lambda *args: None, on_notification, lambda status: None)
    print("started", flush=True)
    heard = []
    try:
        while not seen:
            gevent.sleep(0.01)
        if END != "close":
            gevent.sleep(60)  # where a stop handed to the main greenlet lands
    except (SystemExit, KeyboardInterrupt) as stop:
        heard.append(type(stop).__name__)
    if END == "close":
        while push_host.runner._running():
            gevent.sleep(0.01)
        print("runner stopped", flush=True)
    else:
        print("heard", heard, flush=True)
        while len(seen) < 5:
            gevent.sleep(0.01)
        push_host.close()
        print("seen", len(seen), flush=True)
""")


@pytest.mark.parametrize("end", ["SystemExit", "KeyboardInterrupt", "close"])
def test_a_gevent_hosts_callback_that_stops_or_closes_ends_where_the_host_sees_it(service, end):
    pytest.importorskip("gevent")
    child = Child([CALLBACK_ENDS, service.base_url, end])
    try:
        child.wait_for_road(service)
        service.send("Vessa", version=1)
        if end == "close":
            child.wait_for("closed, runner running: True")
            child.wait_for("runner stopped")
        else:
            child.wait_for("heard ['%s']" % end)
            for version in range(2, 6):
                service.send("Vessa", version=version)
            child.wait_for("seen 5")
        _, err = child.process.communicate(timeout=30)
    finally:
        child.end()
    assert child.process.returncode == 0, err[-1000:]


# The same failures while the main greenlet computes and lets the hub run
# only once it is done: the transfers, greenlets, wait for it, then every
# one completes and its line is written.
FAILING_UNHEARD = UNDER_GEVENT % PATHS + CHILD_TRANSFERS + textwrap.dedent("""
    import logging, socket
    import http_client
    logging.basicConfig(level=logging.WARNING, format="%(message)s", stream=sys.stdout)
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    url = "http://127.0.0.1:%d/" % closed.getsockname()[1]
    closed.close()
    completions = []
    completed = lambda status: completions.append(status.name)
    client = http_client.HttpClient(timeout=5, run_in_background=True)
    for _ in range(16):
        get(client, url)
    deadline = time.monotonic() + 0.5
    while time.monotonic() < deadline:
        pass  # computes: the hub never runs
    print(len(completions), client.wait(30), len(completions), flush=True)
""")


def test_a_gevent_hosts_transfers_wait_for_a_main_greenlet_that_computes_then_log_each_failure():
    pytest.importorskip("gevent")
    result = subprocess.run([sys.executable, "-c", FAILING_UNHEARD],
                            capture_output=True, text=True, timeout=120)
    lines = result.stdout.splitlines()
    assert (result.returncode, lines[-1:]) == (0, ["0 True 16"]), result.stderr[-1000:]
    assert sum(line.endswith("failed: ConnectionRefusedError") for line in lines) == 16


# A gevent host under a storm of signals (Ctrl-C, SIGTERM) while its road
# callbacks run, that it handles as gevent's users do, in greenlets of
# their own, waiting meanwhile for the signal that ends it: the road never
# notices them, and delivers every notification.
STORMED = UNDER_GEVENT % PATHS + ROAD_OPTIONS + textwrap.dedent("""
    import threading
    import host
    heard, done = [], threading.Event()
    for number in (signal.SIGINT, signal.SIGTERM):
        gevent.signal_handler(number, heard.append, number)
    gevent.signal_handler(signal.SIGUSR1, done.set)

    def on_notification(topic, change):
        sys.stdout.write("change %d\\n" % change)
        sys.stdout.flush()

    push_host = host.PushHost(http_timeout=10)
    push_host.start(options, lambda *args: None, on_notification, lambda status: None)
    print("started", flush=True)
    done.wait()
    print("running", push_host.runner.call(lambda: True, timeout=10), flush=True)
    push_host.close()
""")


@pytest.mark.parametrize("stop", ["SIGINT", "SIGTERM"])
def test_a_gevent_hosts_road_goes_on_through_a_storm_of_stops_landing_in_its_callbacks(
        service, stop):
    pytest.importorskip("gevent")
    child = Child([STORMED, service.base_url])
    try:
        child.wait_for_road(service)
        version = 0
        for _ in range(400):
            for _ in range(3):
                version += 1
                service.send("Vessa", version=version)
            child.process.send_signal(getattr(signal, stop))
            time.sleep(random.uniform(0.0005, 0.003))
        heard_all(child, set(range(2, version + 2)))  # heard as changes one higher
        acknowledged = service.wait_until(
            lambda s: all(notification.acked for notification in s.notifications), 30.0)
        child.process.send_signal(signal.SIGUSR1)
        child.wait_for("running True")
        _, err = child.process.communicate(timeout=30)
    finally:
        child.end()
    assert child.process.returncode == 0, err[-2000:]
    assert acknowledged
    missing = set(range(2, version + 2)) - child.changes
    assert not missing, sorted(missing)[:20]


# Under gevent a road callback whose greenlet is ended by the host's way of
# ending greenlets (a kill, gevent's Timeout) has ended, as the callback of a
# greenlet does: no thread of the client or the runner hears of it, the road
# goes on on the same stream, and nothing is reported. A function given to
# `run` that a Timeout ends raises it to run's caller.
CALLBACK_KILLED = UNDER_GEVENT % PATHS + ROAD_OPTIONS + textwrap.dedent("""
    import host
    END = sys.argv[2]
    seen = []

    def on_notification(topic, change):
        seen.append(change)
        if len(seen) == 1 and END == "kill":
            gevent.spawn(gevent.getcurrent().kill)
            gevent.sleep(10)
        elif len(seen) == 1:
            with gevent.Timeout(0.01):
                gevent.sleep(10)

    def times_out(manager):
        with gevent.Timeout(0.01):
            gevent.sleep(10)

    push_host = host.PushHost(http_timeout=10)
    push_host.start(options, lambda *args: None, on_notification, lambda status: None)
    print("started", flush=True)
    while len(seen) < 5:
        gevent.sleep(0.01)
    try:
        push_host.run(times_out)
    except gevent.Timeout:
        print("run raised Timeout", flush=True)
    push_host.close()
""")


@pytest.mark.parametrize("end", ["kill", "Timeout"])
def test_a_gevent_hosts_callback_ended_as_greenlets_are_ends_quietly(service, end):
    pytest.importorskip("gevent")
    child = Child([CALLBACK_KILLED, service.base_url, end])
    try:
        child.wait_for_road(service)
        for version in range(5):
            service.send("Vessa", version=version)
        child.wait_for("run raised Timeout")
        _, err = child.process.communicate(timeout=30)
    finally:
        child.end()
    assert (child.process.returncode, service.streams_opened) == (0, 1), err[-2000:]
    assert "Traceback" not in err, err[-2000:]


# Under gevent a road callback that raises a stop once the host's main
# greenlet has ended, as the exit's hooks wait for the road: the exit goes on
# through every hook (the client's, that keeps threads out of the C library
# as the process ends, among them) and ends quietly with the host's code, as
# on threads, where the runner keeps such a stop.
STOP_AT_EXIT = UNDER_GEVENT % PATHS + ROAD_OPTIONS + textwrap.dedent("""
    import atexit
    import host, http_client
    began = []

    def on_notification(topic, change):
        began.append(change)
        if len(began) == 1:
            gevent.sleep(0.1)  # the main greenlet ends meanwhile
            raise {"SystemExit": SystemExit(5), "KeyboardInterrupt": KeyboardInterrupt()}[sys.argv[2]]

    atexit.register(lambda: print("the client's hook ran:", http_client._exit_begun, flush=True))
    push_host = host.PushHost(http_timeout=10)
    push_host.start(options, lambda *args: None, on_notification, lambda status: None)
    print("started", flush=True)
    while not began:
        gevent.sleep(0.005)
""")


@pytest.mark.parametrize("stop", ["SystemExit", "KeyboardInterrupt"])
def test_a_gevent_hosts_callback_that_stops_as_the_host_exits_leaves_the_exit_whole(
        service, stop):
    pytest.importorskip("gevent")
    child = Child([STOP_AT_EXIT, service.base_url, stop])
    try:
        child.wait_for_road(service)
        service.send("Vessa", version=1)
        child.wait_for("the client's hook ran: True")
        _, err = child.process.communicate(timeout=30)
    finally:
        child.end()
    assert child.process.returncode == 0, err[-2000:]
    assert "Traceback" not in err, err[-2000:]


# A gevent host written as gevent's users write one, against the push
# service, with a real hub and no polling of its own: its main greenlet waits
# without a timeout for what the road's callbacks bring (a gevent Event and
# Queue, threading's patched Event, or gevent.wait() until a callback
# closes the road); the callbacks, the native lines (install_logging) and
# the main greenlet all log, through a handler that does cooperative I/O,
# to a file, or through a QueueHandler and its QueueListener; a callback
# calls the manager directly, as on threads. Every notification arrives,
# and every line logged reaches the handler's end.
SHAPES = UNDER_GEVENT % PATHS + ROAD_OPTIONS + textwrap.dedent("""
    import logging, logging.handlers, queue, threading
    import gevent.event, gevent.queue
    import host
    SHAPE, COUNT, LOG_FILE = sys.argv[2], int(sys.argv[3]), sys.argv[4]
    log = logging.getLogger("host-app")
    handed, written = [0], []

    class Cooperative(logging.Handler):
        def emit(self, record):
            gevent.sleep(0)  # as a handler that writes to a socket
            written.append(record.getMessage())

    if SHAPE == "queue_listener":
        listener = logging.handlers.QueueListener(queue.Queue(), Cooperative())
        handler = logging.handlers.QueueHandler(listener.queue)
        listener.start()
    elif SHAPE == "file":
        handler = logging.FileHandler(LOG_FILE)
    else:
        handler = Cooperative()

    def handing(record):
        handed[0] += 1
        return True
    handler.addFilter(handing)
    logging.getLogger().addHandler(handler)
    logging.getLogger().setLevel(logging.INFO)
    host.install_logging(logging.INFO)

    connected, done, answered = gevent.event.Event(), threading.Event(), gevent.event.Event()
    changes, seen, subscribed = gevent.queue.Queue(), [], []

    def on_connection(status, auth_data):
        log.info("connection: %s", status.name)
        if status.name == "SUCCESS":
            connected.set()

    def on_notification(topic, change):
        log.info("change %d", change)
        seen.append(change)
        changes.put(change)
        if SHAPE == "manager_direct" and len(seen) == 1:
            push_host.manager.SubscribeToMyVessa(
                "token", "subscriber", lambda status: (subscribed.append(status.name),
                                                       answered.set()))
        if len(seen) == COUNT:
            if SHAPE == "gevent_wait":
                push_host.close()
            done.set()

    push_host = host.PushHost(http_timeout=10)
    push_host.start(options, on_connection, on_notification, lambda status: None)
    if SHAPE == "gevent_wait":
        print("started", flush=True)
        gevent.wait()  # serves the road until a callback closed it
    else:
        connected.wait()
        print("started", flush=True)
        if SHAPE == "threading_event":
            done.wait()
        else:
            for _ in range(COUNT):
                log.info("main greenlet heard %d", changes.get())
        if SHAPE == "manager_direct":
            answered.wait()
        push_host.close()
    if SHAPE == "queue_listener":
        listener.stop()
    if SHAPE == "file":
        handler.close()
        with open(LOG_FILE) as lines:
            written = lines.readlines()
    print("seen", len(seen), "lost lines", handed[0] - len(written), subscribed, flush=True)
""")


@pytest.mark.parametrize("shape", ["event_and_queue", "threading_event", "gevent_wait",
                                   "manager_direct", "queue_listener", "file"])
def test_a_gevent_host_that_waits_and_logs_as_gevents_users_write_it_is_served(
        service, tmp_path, shape):
    pytest.importorskip("gevent")
    subscribed = ["SUCCESS"] if shape == "manager_direct" else []
    child = Child([SHAPES, service.base_url, shape, "20", str(tmp_path / "log")])
    try:
        child.wait_for_road(service)
        for version in range(20):
            service.send("Vessa", version=version)
        child.wait_for("seen 20 lost lines 0 %r" % subscribed, timeout=60)
        _, err = child.process.communicate(timeout=60)
    finally:
        child.end()
    assert child.process.returncode == 0, err[-2000:]
    assert "Traceback" not in err and "Logging error" not in err, err[-2000:]


# A standalone client under gevent, with no dispatcher: its request
# delegates, called in its greenlets, log through a QueueHandler while the
# main greenlet logs too, and the main greenlet waits for the transfers
# without a timeout. Every delegate completes and every line gets through.
LOGGING_DELEGATES = UNDER_GEVENT % PATHS + CHILD_TRANSFERS + textwrap.dedent("""
    import logging, logging.handlers, queue
    import http_client
    log = logging.getLogger("host-app")
    written = []

    class Writing(logging.Handler):
        def emit(self, record):
            written.append(record.getMessage())

    listener = logging.handlers.QueueListener(queue.Queue(), Writing())
    logging.getLogger().addHandler(logging.handlers.QueueHandler(listener.queue))
    logging.getLogger().setLevel(logging.INFO)
    listener.start()
    completions = []

    class Logging(Delegate):
        def OnResponseCodeReceived(self, code):
            log.info("code %d", code)

    def completed(status):
        log.info("completed: %s", status.name)
        completions.append(status.name)

    client = http_client.HttpClient(timeout=10, run_in_background=True)
    for number in range(20):
        get(client, sys.argv[1], Logging())
        log.info("main greenlet asked %d", number)
    client.wait()
    client.close()
    listener.stop()
    print(len(completions), len(written), flush=True)
""")


def test_a_standalone_clients_delegates_may_log_beside_the_main_greenlet_under_gevent(service):
    pytest.importorskip("gevent")
    result = subprocess.run([sys.executable, "-c", LOGGING_DELEGATES, service.base_url + "/"],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "20 60\n"), result.stderr[-2000:]
    assert "Traceback" not in result.stderr, result.stderr[-2000:]
