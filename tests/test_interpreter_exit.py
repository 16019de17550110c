"""The host's interpreter ending, or starting the module where it cannot run:
each case runs in a fresh Python process."""
import contextlib
import os
import shutil
import ssl
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import loopback_tls
import push_service
import volume_trees

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# `make test-asan` points this at the sanitizer build.
BUILD = os.environ.get("ORBIN_BUILD_DIR", "build")
PATHS = [os.path.join(ROOT, BUILD, "python"), os.path.join(ROOT, "examples")]

# Request delegates whose operations Python calls through native code, as
# the bridge does: get(client, url) offers the client a GET of url.
NATIVE_DELEGATES = textwrap.dedent("""
    import functools, threading, types
    from orbin.transport.http_client import HttpMethod
    from orbin.transport.http_delegate import HttpDelegate
    chunk_arrived = threading.Event()

    class Delegate(HttpDelegate):
        def OnResponseCodeReceived(self, code):
            sum(range(200))
        def OnResponseHeaderReceived(self, key, value):
            pass
        def OnResponseDataChunkReceived(self, buffer):
            chunk_arrived.set()
        def FlushReceivedDataChunksAsync(self, callback):
            callback()
        def OnResponseComplete(self, status):
            pass
        def IsOnline(self):
            return True

    class ThroughNativeCode:
        def __init__(self, delegate):
            self._delegate = delegate
        def __getattr__(self, name):
            return functools.partial(getattr(HttpDelegate, name), self._delegate)

    def get(client, url):
        context = types.SimpleNamespace(
            http_method=HttpMethod.GET, url=url, headers=[], has_body_data_sender=False,
            has_async_data_reader=False, request_body_size=-1, max_idle_seconds=-2**63)
        client.Execute(context, ThroughNativeCode(Delegate()))
""")


def script_on(paths, body):
    """A script that finds its modules on `paths` and has NATIVE_DELEGATES."""
    return "import sys\nsys.path[:0] = %r\n" % paths + NATIVE_DELEGATES + textwrap.dedent(body)


# Daemon threads busy crossing between native code and Python (trampolines,
# log lines, background transfers from a server that trickles its answer)
# when the main thread returns and the interpreter finalises.
BUSY_AT_EXIT = script_on(PATHS, """
    import socket, time
    import http_client
    from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel

    class Provider(InstrumentationProvider):
        def Log(self, level, line):
            sum(range(200))

    def delegate_calls():
        delegate = Delegate()
        while True:
            HttpDelegate.OnResponseCodeReceived(delegate, 200)

    def log_lines():
        provider = Provider()
        while True:
            InstrumentationProvider.Log(provider, LogLevel.kInfo, b"line")

    def trickle(listener):
        while True:
            connection, _ = listener.accept()
            for byte in b"HTTP/1.1 200 OK\\r\\nContent-Length: 100\\r\\n\\r\\n" + b"x" * 100:
                connection.send(bytes([byte]))
                time.sleep(0.001)

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    threading.Thread(target=trickle, args=(listener,), daemon=True).start()
    client = http_client.HttpClient(run_in_background=True)
    for _ in range(2):
        get(client, "http://127.0.0.1:%d/" % listener.getsockname()[1])
    threading.Thread(target=delegate_calls, daemon=True).start()
    threading.Thread(target=log_lines, daemon=True).start()
    time.sleep(0.05)
""")


def run_many(script, runs, at_once=8, prefix=(), arguments=lambda slot: (), env=None):
    """Runs `script` in `runs` fresh processes, `at_once` at a time, each
    command line starting with `prefix` and ending with arguments(slot)
    (slot: its place among those running at once), in the environment with
    `env` added; returns the failed ones."""
    failures = []
    env = None if env is None else {**os.environ, **env}
    for start in range(0, runs, at_once):
        processes = [subprocess.Popen([*prefix, sys.executable, "-c", script, *arguments(slot)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                     for slot in range(min(at_once, runs - start))]
        for process in processes:
            _, err = process.communicate(timeout=60)
            if process.returncode != 0:
                failures.append((process.returncode, err.decode(errors="replace")[-300:]))
    return failures


def test_exiting_with_native_calls_in_flight_on_other_threads_ends_cleanly():
    # One bad exit in ten runs would still fail this almost surely.
    assert run_many(BUSY_AT_EXIT, runs=30) == []


# Greenlets parked inside the module's calls when the interpreter finalises,
# on the main thread and on a daemon thread, while another daemon thread
# switches greenlets in and out of calls and drops some parked until exit
# begins: greenlet throws GreenletExit into those it can still run. The
# switching thread then waits for good rather than being ended by the
# finalising interpreter: greenlet (2.0) frees the state of a thread that
# ran greenlets when the thread ends, through the interpreter's pending
# calls, and one that ends in the last step of finalisation reaches them
# freed (a crash in greenlet's clean-up, 1 run in some thousands on two
# loaded cores).
PARKED_AT_EXIT = script_on(PATHS, """
    import time
    import greenlet
    from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel

    class Parking(InstrumentationProvider):
        def __init__(self, hub):
            super().__init__()
            self.hub = hub
        def Log(self, level, line):
            try:
                self.hub.switch()
            except greenlet.GreenletExit:
                if RAISES:
                    raise ValueError("the provider failed as it was thrown out")
                raise

    def park(count):
        provider = Parking(greenlet.getcurrent())
        parked = [greenlet.greenlet(
            lambda: InstrumentationProvider.Log(provider, LogLevel.kInfo, b"x"))
            for _ in range(count)]
        for worker in parked:
            worker.switch()
        return parked

    exiting, waiting_for_good = threading.Event(), threading.Event()

    def switching():
        while not exiting.is_set():
            for worker in park(5):
                worker.switch()
            park(5)  # dropped: each is thrown GreenletExit
        waiting_for_good.set()
        never = threading.Lock()
        never.acquire()
        never.acquire()

    def stop_switching():
        exiting.set()
        waiting_for_good.wait()

    kept = park(20)
    threading.Thread(target=lambda: (park(20), time.sleep(60)), daemon=True).start()
    threading.Thread(target=switching, daemon=True).start()
    threading._register_atexit(stop_switching)
    time.sleep(0.05)
""")


@pytest.mark.parametrize("raises", [False, True], ids=["quiet", "raising"])
def test_exiting_with_greenlets_parked_inside_calls_ends_cleanly(raises):
    pytest.importorskip("greenlet")
    assert run_many("RAISES = %r\n" % raises + PARKED_AT_EXIT, runs=40) == []


# Imports `module` in a subinterpreter, after the main interpreter did when
# `main_first`; then imports it again in the main interpreter.
SUBINTERPRETER_IMPORT = textwrap.dedent("""
    import importlib, sys
    import _xxsubinterpreters as interpreters
    sys.path[:0] = PATHS = %r
    MODULE, MAIN_FIRST = %r, %r
    if MAIN_FIRST:
        first = importlib.import_module(MODULE)
    interpreter = interpreters.create()
    try:
        interpreters.run_string(
            interpreter, "import sys; sys.path[:0] = %%r; import %%s" %% (PATHS, MODULE))
    except interpreters.RunFailedError as error:
        print(error)
    else:
        print("imported")
    if MAIN_FIRST:
        del sys.modules[MODULE]
        assert importlib.import_module(MODULE) is first
""")


@pytest.mark.parametrize("main_first", [False, True], ids=["alone", "after_main"])
@pytest.mark.parametrize("module", ["orbin", "windows.volumes", "windows.plugwatch"])
def test_import_in_a_subinterpreter_is_refused(module, main_first):
    script = SUBINTERPRETER_IMPORT % (
        [os.path.join(ROOT, "host")] + PATHS, module, main_first)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=20)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("<class 'ImportError'>") and "subinterpreter" in (
        result.stdout), result.stdout


# A volume monitor woken by Stop() from an exit handler and not joined, so it
# takes the interpreter lock back while the interpreter finalises; mounts may
# keep changing meanwhile: in a fixture table, or as bind mounts of a
# loop-mounted image in the process's own mount namespace. With a handler
# that raises, the interpreter exits instead while the monitor reports a
# failure (a slow logging filter holds it there), or, for a stop, while the
# stop ends the monitor's run, and takes a while to finalise, so the monitor
# is ended inside that report or on its way out.
MONITOR_AT_EXIT = textwrap.dedent("""
    import atexit, ctypes, subprocess, sys, tempfile, threading, time
    sys.path[:0] = %r
    import volume_trees
    from windows import plugwatch
    CHANGES, SCRATCH, IMAGE, RAISES = %r, %r, %r, %r
    pushed, exit_began = threading.Event(), threading.Event()
    threading._register_atexit(exit_began.set)

    class Handler:
        def Push(self, event):
            sum(range(200))
            if RAISES:
                pushed.set()
                if RAISES == "SystemExit":
                    exit_began.wait(10)  # the stop leaves Run as the interpreter exits
                raise {"ValueError": ValueError, "SystemExit": SystemExit}[RAISES]("push")

    def fixture_changes():
        tree = volume_trees.VolumeTree(tempfile.mkdtemp(dir=SCRATCH))
        tree.add_device(7, 0, "loop0")
        tree.publish()
        plugwatch._SetVolumeSources(*tree.sources)
        while True:
            yield
            tree.mount(2, 7, 0, "a", "ext2", "/dev/loop0")
            tree.unmount("a")

    def real_changes():
        source, target = tempfile.mkdtemp(dir=SCRATCH), tempfile.mkdtemp(dir=SCRATCH)
        subprocess.run(["mount", "-o", "loop,ro", IMAGE, source], check=True)
        libc = ctypes.CDLL(None, use_errno=True)
        MS_BIND, MNT_DETACH = 4096, 2
        while True:
            yield
            libc.mount(source.encode(), target.encode(), None, MS_BIND, None)
            libc.umount2(target.encode(), MNT_DETACH)

    changes = {"none": None, "fixture": fixture_changes, "real": real_changes}[CHANGES]
    if changes:
        changes = changes()
        next(changes)  # the table to watch is in place
        threading.Thread(target=lambda: list(changes), daemon=True).start()
    monitor = plugwatch.Plugwatch(handler=Handler())
    monitor.start()
    while monitor.is_alive() and getattr(monitor, "_window_handle", None) is None:
        monitor.join(0.001)
    time.sleep(0.02)
    if not monitor.is_alive():
        sys.exit("the monitor ended early")
    if RAISES:
        reporting = threading.Event()

        def slow_filter(record):
            reporting.set()
            for _ in range(3000000):
                pass
            return True

        class SlowTeardown:
            def __del__(self):
                sum(range(3000000))

        plugwatch.LOGGER.addFilter(slow_filter)
        teardown = SlowTeardown()
        if RAISES == "SystemExit":
            if not pushed.wait(10):
                sys.exit("the monitor pushed nothing")
        elif not reporting.wait(10):
            sys.exit("the monitor reported no failure")
    else:
        atexit.register(monitor.Stop)
""")


@pytest.mark.parametrize("changes", ["none", "fixture", "real"])
def test_a_volume_monitor_woken_at_exit_ends_cleanly(tmp_path, changes):
    # Every run ended badly while the monitor unwound through native frames.
    assert run_monitor_at_exit(tmp_path, changes, raises=None, runs=8) == []


# SIGABRT in nearly every run while the monitor logged a callback's failure
# from inside the C++ catch handler of its exception. A stop (SystemExit) is
# no failure: it ends the monitor's run while the interpreter exits.
@pytest.mark.parametrize("raises", ["ValueError", "SystemExit"])
def test_a_volume_monitor_handling_a_raising_callback_at_exit_ends_cleanly(tmp_path, raises):
    assert run_monitor_at_exit(tmp_path, "fixture", raises=raises, runs=40) == []


def run_monitor_at_exit(tmp_path, changes, raises, runs):
    prefix, image = (), None
    if changes == "real":
        refusal = volume_trees.mounting_refusal()
        if refusal is None and shutil.which("unshare") is None:
            refusal = "unshare is not installed"
        if refusal is not None:
            pytest.skip(refusal)
        image = volume_trees.make_image(tmp_path, "volume.img", ["mkfs.ext2", "-q"], size_mb=4)
        prefix = ("unshare", "--mount", "--propagation", "private")
    paths = PATHS + [os.path.join(ROOT, "host"), os.path.join(ROOT, "tests")]
    script = MONITOR_AT_EXIT % (paths, changes, str(tmp_path), image, raises)
    return run_many(script, runs=runs, prefix=prefix)


# Daemon threads forcing volume-table refreshes when the main thread returns:
# a refresh then takes the interpreter lock back, enters the table's lock and
# logs while the interpreter finalises. With a failing volume each refresh
# also logs an exception with its traceback.
REFRESHING_AT_EXIT = textwrap.dedent("""
    import io, logging, sys, tempfile, threading, time
    sys.path[:0] = %r
    import volume_trees
    from windows import volumes
    FAILING, SCRATCH = %r, %r

    tree = volume_trees.VolumeTree(tempfile.mkdtemp(dir=SCRATCH))
    for minor in range(4):
        tree.add_device(7, minor, "loop%%d" %% minor)
        # A mount point that is missing does not answer its query.
        tree.mount(minor + 1, 7, minor, "m%%d" %% minor, "ext2", "/dev/loop%%d" %% minor,
                   make_dir=not (FAILING and minor == 0))
    volumes._SetVolumeSources(*tree.sources, udev_data=tree.udev_data)
    logging.basicConfig(level=logging.DEBUG, stream=io.StringIO())
    table = volumes.VolumeInfo.__wrapped__()

    def refresh():
        while True:
            table.AllVolumeEntries(force_update=True)

    for _ in range(2):
        threading.Thread(target=refresh, daemon=True).start()
    time.sleep(0.05)
""")


@pytest.mark.parametrize("failing", [True, False], ids=["a_failing_volume", "healthy_volumes"])
def test_volume_table_refreshes_at_exit_end_cleanly(tmp_path, failing):
    paths = PATHS + [os.path.join(ROOT, "host"), os.path.join(ROOT, "tests")]
    script = REFRESHING_AT_EXIT % (paths, failing, str(tmp_path))
    assert run_many(script, runs=40) == []


# Daemon threads inside native calls of the push road when the main thread
# returns: each call either reports a raising callback (the road's own
# delegate calling back into Python), logs a line to a provider that raises
# an exception whose text Python code makes, or builds a manager whose lines
# reach a provider that interrupts every other one. A road takes calls on
# the thread that built it only, so each thread drives a road of its own.
REPORTING_AT_EXIT = textwrap.dedent("""
    import sys, threading, time
    sys.path[:0] = %r
    import push_service
    from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel
    from orbin.instrumentation.logging import Logger
    from orbin.instrumentation.metrics_delegate import MetricsDelegate
    from orbin.invalidations.push_notification_manager import (
        PushNotificationManager, PushNotificationManagerOptions)
    from orbin.invalidations.tellan import NetworkDelegate, TellanAuthData
    from orbin.proto.status_proto import Status
    from orbin.threading.task_executor import TaskExecutor
    from orbin.transport.http_client import HttpClient
    REPORTING = %r

    class Network(NetworkDelegate):
        def IsOnline(self):
            return True
        def RecordBrasmoHttpError(self, code):
            pass
        def RecordBrasmoConnectionTimeout(self):
            pass
        def ListenForNetworkStatusChange(self, callback):
            callback(True)

    class Executor(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, closure):
            pass

    REPLIES = {"/checkin": b'{"corvane_id": "4242", "security_token": "77", "version_info": "v1"}',
               "/register": b"token=abc"}

    class Client(HttpClient):
        def __init__(self):
            super().__init__()
            self.delegates = {}
        def Execute(self, request, delegate):
            path = next((p for p in ("/checkin", "/register", ":connectDownstream")
                         if p in request.url), request.url)
            self.delegates[path] = delegate
        def answer(self, path):
            delegate = self.delegates[path]
            delegate.OnResponseCodeReceived(200)
            delegate.OnResponseDataChunkReceived(REPLIES[path])
            delegate.OnResponseComplete(Status.SUCCESS)

    class Loud(Exception):
        def __str__(self):
            sum(range(2000))
            return "loud"

    class Provider(InstrumentationProvider):
        def Log(self, level, line):
            sum(range(200))
            raise Loud()

    class Interrupting(InstrumentationProvider):
        calls = 0
        def Log(self, level, line):
            Interrupting.calls += 1
            sum(range(200))
            if Interrupting.calls %% 2:
                raise KeyboardInterrupt

    def fail():
        sum(range(200))
        raise ValueError("host bug")

    def build_managers():
        while True:
            try:
                PushNotificationManager(options, Network(), MetricsDelegate(), Executor(), Client())
            except KeyboardInterrupt:
                pass

    # A road of the calling thread's own, its stream open: its client, which
    # holds the manager.
    def connected_road():
        client = Client()
        client.manager = PushNotificationManager(
            options, Network(), MetricsDelegate(), Executor(), client)
        client.manager.Start(TellanAuthData(), -1, lambda *a: None, lambda *a: None,
                             lambda *a: None)
        client.answer("/checkin")
        client.answer("/register")
        client.delegates[":connectDownstream"].OnResponseCodeReceived(200)
        return client

    def report_callbacks(path):
        delegate = connected_road().delegates[path]
        while True:
            delegate.FlushReceivedDataChunksAsync(fail)

    def log_lines():
        stream = connected_road().delegates[":connectDownstream"]
        unreadable = push_service.encode_frame([b"\\xff"])
        while True:
            stream.OnResponseDataChunkReceived(unreadable)

    sys.unraisablehook = lambda args: sum(range(200))
    options = PushNotificationManagerOptions()
    for name in ("device_checkin_base_uri", "device_registration_base_uri",
                 "ostrel_connection_base_uri", "quadrel_base_uri"):
        setattr(options, name, "https://push.test")
    options.exponential_backoff_multiplier = 2
    if REPORTING == "callback":
        for path in ("/checkin", "/register"):
            threading.Thread(target=report_callbacks, args=(path,), daemon=True).start()
    elif REPORTING == "provider":
        provider = Provider()  # the logger keeps only a weak reference
        Logger.Initialize(provider)
        threading.Thread(target=log_lines, daemon=True).start()
    else:
        provider = Interrupting()
        Logger.Initialize(provider)
        Logger.SetGlobalLogLevel(LogLevel.kFine)
        for _ in range(2):
            threading.Thread(target=build_managers, daemon=True).start()
    time.sleep(0.05)
""")


@pytest.mark.parametrize("reporting", ["callback", "provider", "interrupting_provider"])
def test_exiting_while_native_calls_report_host_errors_ends_cleanly(reporting):
    assert run_many(REPORTING_AT_EXIT % (PATHS, reporting), runs=40) == []


@contextlib.contextmanager
def sending_while_streams_open(services):
    """Has each of the started push `services` send a notification every
    few milliseconds while a stream is open to it; stops them at the end."""
    stop = threading.Event()

    def send(service):
        version = 0
        while not stop.wait(0.003):
            if service.open_streams:
                version += 1
                service.send("Vessa", version=version)

    senders = [threading.Thread(target=send, args=(service,), daemon=True)
               for service in services]
    for sender in senders:
        sender.start()
    try:
        yield services
    finally:
        stop.set()
        for sender, service in zip(senders, services):
            sender.join()
            service.stop()


@pytest.fixture
def busy_services():
    """Three loopback push services, busy as above."""
    with sending_while_streams_open(
            [push_service.PushService().start() for _ in range(3)]) as services:
        yield services


@pytest.fixture
def busy_tls_service():
    """A loopback push service over TLS, busy as above."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(loopback_tls.CERTIFICATE)
    with sending_while_streams_open(
            [push_service.PushService(ssl_context=context).start()]) as (service,):
        yield service


# An example push host on a busy service (each notification acknowledged
# through a transfer of its own) until it has delivered a few; the main
# thread then returns without closing it. An https service is trusted.
BUSY_ROAD = textwrap.dedent("""
    import sys, threading
    sys.path[:0] = %r
    import host, loopback_tls
    from orbin.invalidations.push_notification_manager import PushNotificationManagerOptions

    options = PushNotificationManagerOptions()
    for name in ("ostrel_stream_base_uri", "ostrel_connection_base_uri",
                 "device_checkin_base_uri", "device_registration_base_uri",
                 "quadrel_base_uri"):
        setattr(options, name, sys.argv[1])
    options.exponential_backoff_start_ms = 20
    options.exponential_backoff_limit_ms = 200
    options.exponential_backoff_multiplier = 2
    delivered = threading.Semaphore(0)
    push_host = host.PushHost(http_timeout=10.0, ssl_context=(
        loopback_tls.trusting_context() if sys.argv[1].startswith("https:") else None))
""") % (PATHS + [os.path.join(ROOT, "tests")])


def test_exiting_with_the_example_hosts_road_busy_ends_cleanly(busy_services):
    script = BUSY_ROAD + textwrap.dedent("""
        push_host.start(options, lambda *a: None, lambda *a: delivered.release(),
                        lambda *a: None)
        for _ in range(5):
            if not delivered.acquire(timeout=20):
                sys.exit("the road delivered too little")
    """)
    # A thread starting on a thread state the interpreter already freed
    # crashed now and then; the debug allocator overwrites freed memory, so
    # it crashes whenever that happens.
    failures = run_many(script, runs=60, at_once=len(busy_services),
                        arguments=lambda slot: [busy_services[slot].base_url],
                        env={"PYTHONMALLOC": "debug"})
    assert failures == []


# The example host's road connected when the main thread returns; a native
# error line ends the process with 9.
ROAD_CONNECTED_AT_EXIT = BUSY_ROAD + textwrap.dedent("""
    import logging, os

    class NoErrorLines(logging.Handler):
        def emit(self, record):
            os.write(2, (record.getMessage() + "\\n").encode())
            os._exit(9)

    logging.getLogger("orbin").addHandler(NoErrorLines(logging.ERROR))
    host.install_logging(logging.ERROR)
    push_host.start(options, lambda *a: None, lambda *a: delivered.release(),
                    lambda *a: None)
    if not delivered.acquire(timeout=20):
        sys.exit("the road delivered nothing")
""")


# An exit hook registered after the host's, so run before it, that takes a
# while (as a thread pool's, joining its workers, may).
SLOW_HOOK_FIRST = textwrap.dedent("""
    import time
    threading._register_atexit(lambda: time.sleep(0.5))
""")


@pytest.mark.parametrize("first_hook, runs", [("none", 300), ("slow", 30)])
def test_the_exits_own_cancel_of_the_road_logs_no_error(busy_services, first_hook, runs):
    script = ROAD_CONNECTED_AT_EXIT + (SLOW_HOOK_FIRST if first_hook == "slow" else "")
    failures = run_many(script, runs=runs, at_once=len(busy_services),
                        arguments=lambda slot: [busy_services[slot].base_url])
    assert failures == []


# A push service left serving when the main thread returns, while clients
# keep opening connections to it: none may start a thread once the
# interpreter frees thread states.
SERVICE_SERVING_AT_EXIT = textwrap.dedent("""
    import random, socket, sys, threading, time
    sys.path[:0] = %r
    import push_service

    service = push_service.PushService().start()
    address = service._server.server_address

    def knock():
        while True:
            with socket.create_connection(address) as connection:
                connection.sendall(b"POST /checkin HTTP/1.1\\r\\nContent-Length: 0\\r\\n\\r\\n")

    for _ in range(4):
        threading.Thread(target=knock, daemon=True).start()
    time.sleep(random.uniform(0.02, 0.1))
""") % PATHS


def test_a_push_service_left_serving_at_exit_ends_cleanly():
    failures = run_many(SERVICE_SERVING_AT_EXIT, runs=120, at_once=8,
                        env={"PYTHONMALLOC": "debug"})
    assert failures == []


# Offers a background transfer to the example client; returns what its
# delegate heard, as (status, thread) pairs.
OFFER_TRANSFER = textwrap.dedent("""
    def offer_transfer():
        import http_client
        from orbin.transport.http_client import HttpMethod
        completions = []
        delegate = types.SimpleNamespace(OnResponseComplete=lambda status: completions.append(
            (status, threading.current_thread())))
        request = types.SimpleNamespace(
            http_method=HttpMethod.GET, url="http://127.0.0.1:9/", headers=[],
            has_body_data_sender=False, has_async_data_reader=False,
            request_body_size=-1, max_idle_seconds=-2**63)
        http_client.HttpClient(run_in_background=True).Execute(request, delegate)
        return completions
""")


# Once exit has begun, a restart of the road offers transfers (a hook that
# runs before the example host's own, while its runner runs); after the
# host's hooks and the client's (which cancelled the road's transfers) the
# runner is stopped, the host is closed, and the last hook builds a task
# runner and offers a transfer itself: none of it may start a thread, and
# that transfer completes at once, on the caller's thread, with CANCELLED.
# A hook that raises fails the process.
NO_THREAD_AFTER_EXIT_BEGAN = textwrap.dedent("""
    import os, sys, threading, types
    exiting = threading.Event()
    offered_at_exit = threading.Event()
    start = threading.Thread.start

    def start_before_exit(thread):
        if exiting.is_set():
            os.write(2, ("%s started after exit began\\n" % thread.name).encode())
            os._exit(3)
        start(thread)

    threading.Thread.start = start_before_exit

    def failing_the_process(hook):
        def run():
            try:
                hook()
            except BaseException as error:
                os.write(2, repr(error).encode())
                os._exit(6)
        return run

    def restart_at_exit():
        exiting.set()
        push_host.runner.call(kept_manager.Restart)
        if not offered_at_exit.wait(20):
            os._exit(4)

    def at_exit():
        try:
            push_host.runner.call(kept_manager.Restart)
        except host.RunnerStopped:
            pass
        else:
            os._exit(7)
        push_host.close()
        host.TaskRunner()
        completions = offer_transfer()
        if completions != [(Status.CANCELLED, threading.current_thread())]:
            os.write(2, repr(completions).encode())
            os._exit(5)

    threading._register_atexit(failing_the_process(at_exit))
""") + OFFER_TRANSFER + BUSY_ROAD + textwrap.dedent("""
    threading._register_atexit(failing_the_process(restart_at_exit))
    import http_client
    from orbin.proto.status_proto import Status

    execute = http_client.HttpClient.Execute

    def execute_and_note(client, request, delegate):
        offered_after_exit_began = exiting.is_set()
        execute(client, request, delegate)
        if offered_after_exit_began:
            offered_at_exit.set()

    http_client.HttpClient.Execute = execute_and_note
    push_host.start(options, lambda *a: None, lambda *a: delivered.release(), lambda *a: None)
    kept_manager = push_host.manager
    if not delivered.acquire(timeout=20):
        sys.exit("the road delivered nothing")
""")


# The example host's road over TLS, delivering, when the main thread
# returns; its runner's thread acknowledges on kept connections itself. The
# last atexit function calls the runner and says whether its thread is
# still alive and how many threads the client's exit hook still waited
# for; it closes the host (a join of a parked thread would never return),
# then posts a timer due as the interpreter finishes, while an object
# of the main module takes a while to go: a runner thread that wakes then is
# ended by the interpreter, which the system says on standard output (a
# thread-local destructor), and frees its TLS state as the C library's exit
# handlers free it too.
RUNNER_AT_EXIT = textwrap.dedent("""
    import sys
    if sys.argv[2] == "gevent":
        from gevent import monkey
        monkey.patch_all()
""") + BUSY_ROAD + textwrap.dedent("""
    import atexit, ctypes, time
    import http_client

    def at_the_end():
        try:
            print(push_host.runner.call(lambda: "ran", timeout=10))
        except host.RunnerStopped:
            print("stopped")
        print("alive" if runner_thread.is_alive() else "ended")
        print(http_client._transfer_threads_unparked, "unparked", flush=True)
        push_host.close()
        push_host.runner.shutdown(timeout=600)
        push_host.runner.post(lambda: None, 0.1)

    atexit.register(at_the_end)  # the first registered runs last

    class SlowToGo:
        def __del__(self, sleep=time.sleep):
            sleep(0.5)

    if sys.argv[2] == "threads":
        slow_to_go = SlowToGo()
    libc = ctypes.CDLL(None)
    libc.strdup.restype = ctypes.c_void_p
    libc.strdup.argtypes = [ctypes.c_char_p]
    thread_ended = ctypes.c_uint()
    libc.pthread_key_create(ctypes.byref(thread_ended), ctypes.cast(libc.puts, ctypes.c_void_p))
    ended_line = ctypes.c_void_p(libc.strdup(b"the runner's thread ended"))
    runner_thread = push_host.runner.call(threading.current_thread)
    push_host.runner.call(lambda: libc.pthread_setspecific(thread_ended, ended_line))
    push_host.start(options, lambda *a: None, lambda *a: delivered.release(), lambda *a: None)
    for _ in range(5):
        if not delivered.acquire(timeout=20):
            sys.exit("the road delivered too little")
""")


@pytest.mark.parametrize("threads, said", [
    # Parked: it never ends, whatever wakes it.
    ("threads", "stopped\nalive\n0 unparked\n"),
    # A greenlet of the main thread: its end frees no thread's state.
    ("gevent", "stopped\nended\n0 unparked\n"),
], ids=["threads", "gevent"])
def test_the_example_hosts_runner_is_stopped_at_exit_and_its_thread_never_ends(
        busy_tls_service, threads, said):
    if threads == "gevent":
        pytest.importorskip("gevent")
    result = subprocess.run(
        [sys.executable, "-c", RUNNER_AT_EXIT, busy_tls_service.base_url, threads],
        capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, said), result.stderr[-500:]


# A child forked while another thread held a task runner's lock (as the
# runner's thread does as it takes a task) returns; prints the child's exit
# code.
RUNNER_LOCKED_AT_FORK = textwrap.dedent("""
    import os, sys, threading
    sys.path[:0] = %r
    import host
    runner = host.TaskRunner()
    held, release = threading.Event(), threading.Event()

    def hold():
        with runner._changed:
            held.set()
            release.wait()

    threading.Thread(target=hold, daemon=True).start()
    held.wait()
    child = os.fork()
    if child:
        release.set()
        print(os.waitpid(child, 0)[1])
""") % PATHS


def test_a_child_forked_while_a_runner_held_its_lock_exits():
    result = subprocess.run([sys.executable, "-c", RUNNER_LOCKED_AT_FORK],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "0\n"), result.stderr[-500:]


def test_no_thread_starts_once_interpreter_exit_began(busy_services):
    result = subprocess.run(
        [sys.executable, "-c", NO_THREAD_AFTER_EXIT_BEGAN, busy_services[0].base_url],
        capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-500:]


# A thread the main thread leaves running imports the example host once exit
# has begun: the import works, and the host keeps the rule from there on.
IMPORTED_AFTER_EXIT_BEGAN = textwrap.dedent("""
    import sys, threading, types
    sys.path[:0] = %r
""") % PATHS + OFFER_TRANSFER + textwrap.dedent("""
    def late_host():
        threading.main_thread().join()
        import host
        from orbin.proto.status_proto import Status
        completions = offer_transfer()
        assert completions == [(Status.CANCELLED, threading.current_thread())], completions
        try:
            host.TaskRunner().call(lambda: None)
        except host.RunnerStopped:
            print("done")

    threading.Thread(target=late_host).start()
""")


def test_the_example_host_imported_once_exit_began_starts_no_thread():
    result = subprocess.run([sys.executable, "-c", IMPORTED_AFTER_EXIT_BEGAN],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "done\n"), result.stderr[-500:]


@pytest.fixture(scope="module")
def tls_peers():
    """A loopback TLS server (GET /stream trickles) and a listener that never
    answers a TLS handshake."""
    server, quiet = loopback_tls.TlsServer(), loopback_tls.QuietListener()
    yield {"stream": server.address, "every_few_ms": server.address,
           "handshake": quiet.address}
    server.close()
    quiet.close()


# Transfers to https addresses in flight when the main thread returns: eight
# in their handshake with a server that never answers (the client's default
# context), four reading a stream from a server the client's own context
# trusts, or a transfer every 5 ms on both contexts (the default one refuses
# the server's certificate). The exit may wait for the transfers to leave
# their network calls, but not for long.
TLS_AT_EXIT = script_on(PATHS + [os.path.join(ROOT, "tests")], """
    import atexit, itertools, os, random, time
    import http_client, loopback_tls
    PHASE, HOST, PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])
    main_ended = None

    def exit_held_up_briefly():  # runs once the threads' exit hooks have
        held = time.monotonic() - main_ended
        if held > 1.5:
            os.write(2, b"the exit waited %.2f s\\n" % held)
            os._exit(7)

    atexit.register(exit_held_up_briefly)
    url = "https://%s:%d" % (HOST, PORT)
    default = http_client.HttpClient(run_in_background=True)
    trusting = http_client.HttpClient(run_in_background=True,
                                      ssl_context=loopback_tls.trusting_context())
    if PHASE == "handshake":
        for _ in range(8):
            get(default, url)
        time.sleep(random.uniform(0.05, 0.3))
    elif PHASE == "stream":
        for _ in range(4):
            get(trusting, url + "/stream")
        if not chunk_arrived.wait(10):
            sys.exit("no stream arrived")
        time.sleep(random.uniform(0, 0.05))
    else:
        def every_few_ms():
            for client in itertools.cycle((default, trusting)):
                get(client, url)
                time.sleep(0.005)
        threading.Thread(target=every_few_ms, daemon=True).start()
        time.sleep(random.uniform(0.1, 0.3))
    main_ended = time.monotonic()
""")


@pytest.mark.parametrize("allocator", ["default", "debug"])
@pytest.mark.parametrize("phase", ["handshake", "stream", "every_few_ms"])
def test_exiting_with_https_transfers_in_flight_ends_cleanly_and_soon(
        tls_peers, phase, allocator):
    host, port = tls_peers[phase]
    failures = run_many(TLS_AT_EXIT, runs=60, at_once=6,
                        arguments=lambda slot: [phase, host, str(port)],
                        env={"PYTHONMALLOC": allocator})
    assert failures == []


# The client's transfer threads when the main thread returns: one waiting
# for the next transfer after a short answer, two reading streams, all of
# them after TLS handshakes; prints how many ended once the threads' exit
# hooks had run. A thread that used TLS frees OpenSSL's state for it as it
# ends, racing the C library's exit handlers, which free the same state.
TRANSFER_THREADS_AT_EXIT = script_on(PATHS + [os.path.join(ROOT, "tests")], """
    if sys.argv[1] == "gevent":
        from gevent import monkey
        monkey.patch_all()
    import atexit, time
    import http_client, loopback_tls
    url = "https://%s:%s" % (sys.argv[2], sys.argv[3])
    waiting, streaming = (http_client.HttpClient(
        run_in_background=True, ssl_context=loopback_tls.trusting_context()) for _ in range(2))
    get(waiting, url)
    if not waiting.wait(10):
        sys.exit("the short answer did not arrive")
    for _ in range(2):
        get(streaming, url + "/stream")
    if not chunk_arrived.wait(10):
        sys.exit("no stream arrived")
    transfer_threads = [thread for thread in threading.enumerate()
                        if thread.name == "http-transfer"]

    def count_ended():
        deadline = time.monotonic() + 0.5
        for thread in transfer_threads:
            thread.join(max(0, deadline - time.monotonic()))
        print(sum(not thread.is_alive() for thread in transfer_threads),
              "of", len(transfer_threads), "ended")

    atexit.register(count_ended)
""")


@pytest.mark.parametrize("threads", ["threads", "gevent"])
def test_transfer_threads_that_used_tls_never_end_once_exit_began(tls_peers, threads):
    if threads == "gevent":
        pytest.importorskip("gevent")
    host, port = tls_peers["stream"]
    result = subprocess.run([sys.executable, "-c", TRANSFER_THREADS_AT_EXIT, threads,
                             host, str(port)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-500:]
    # Under gevent they are greenlets of the main thread: ending frees no
    # thread's state, and nothing may hold up the exit.
    assert result.stdout == ("0 of 3 ended\n" if threads == "threads" else "3 of 3 ended\n")


# A transfer thread that ended (its client closed) just before the main
# thread returned, and whose end at the system level, after Python saw it
# end, takes a while: a destructor of the thread's own, as OpenSSL's is,
# sleeps 0.3 s. Prints whether the system still lists the thread once the
# threads' exit hooks have run.
THREAD_ENDING_AT_EXIT = script_on(PATHS + [os.path.join(ROOT, "tests")], """
    import atexit, ctypes, os
    import http_client, loopback_tls
    libc = ctypes.CDLL(None)
    slow_end = ctypes.c_uint()
    libc.pthread_key_create(ctypes.byref(slow_end), ctypes.cast(libc.usleep, ctypes.c_void_p))
    ended = []

    class SlowToEnd(Delegate):
        def OnResponseComplete(self, status):
            libc.pthread_setspecific(slow_end, ctypes.c_void_p(300000))
            ended.append(threading.current_thread())

    client = http_client.HttpClient(run_in_background=True,
                                    ssl_context=loopback_tls.trusting_context())
    client.Execute(types.SimpleNamespace(
        http_method=HttpMethod.GET, url="https://%s:%s/" % (sys.argv[1], sys.argv[2]),
        headers=[], has_body_data_sender=False, has_async_data_reader=False,
        request_body_size=-1, max_idle_seconds=-2**63), SlowToEnd())
    if not client.wait(10):
        sys.exit("the transfer did not finish")
    client.close()
    ended[0].join(10)
    atexit.register(lambda: print(
        "listed" if os.path.exists("/proc/self/task/%d" % ended[0].native_id) else "gone"))
""")


def test_exit_waits_until_a_transfer_thread_that_ended_just_before_is_gone(tls_peers):
    host, port = tls_peers["stream"]
    result = subprocess.run([sys.executable, "-c", THREAD_ENDING_AT_EXIT, host, str(port)],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "gone\n"), result.stderr[-500:]


@pytest.fixture(scope="module")
def pool_peers():
    """A stream over plain HTTP and over TLS, and a listener that never says
    a word."""
    plain, tls, quiet = (loopback_tls.StreamServer(), loopback_tls.TlsServer(),
                         loopback_tls.QuietListener())
    yield {"stream": plain.address, "tls_stream": tls.address, "silent": quiet.address}
    for peer in (plain, tls, quiet):
        peer.close()


# A thread pool's worker inside a synchronous transfer when the main thread
# returns: reading a stream, or waiting for a peer that never answers
# (timeout=5). The pool's module is imported after the client's, so its exit
# hook, which joins the workers, is registered later and runs first; or
# before, so it runs last.
POOL_WORKER_AT_EXIT = script_on(PATHS + [os.path.join(ROOT, "tests")], """
    import importlib, time
    PEER, ORDER, HOST, PORT = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    # The pool's exit hook is registered when concurrent.futures.thread is
    # first imported.
    modules = ["http_client", "concurrent.futures.thread"]
    for name in modules if ORDER == "pool_after" else reversed(modules):
        importlib.import_module(name)
    import concurrent.futures, http_client, loopback_tls

    if PEER == "silent":
        client, url = http_client.HttpClient(timeout=5), "http://%s:%d/" % (HOST, PORT)
    else:
        client = http_client.HttpClient(ssl_context=loopback_tls.trusting_context())
        url = "%s://%s:%d/stream" % ("https" if PEER == "tls_stream" else "http", HOST, PORT)
    pool = concurrent.futures.ThreadPoolExecutor(1)
    pool.submit(get, client, url)
    if PEER == "silent":
        time.sleep(0.3)  # sent, and waiting for the answer
    elif not chunk_arrived.wait(10):
        sys.exit("no stream arrived")
    print("main ends", flush=True)
""")


def seconds_to_exit_after_main(script, *arguments, limit=30):
    """How long the process running `script` took to exit once its main
    thread said "main ends", or None when it took longer than `limit`;
    fails the test when it exits badly."""
    process = subprocess.Popen([sys.executable, "-c", script, *arguments],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        said = process.stdout.readline()
        main_ended = time.monotonic()
        process.wait(limit)
        took = time.monotonic() - main_ended
    except subprocess.TimeoutExpired:
        return None
    finally:
        process.kill()
        _, err = process.communicate()
    assert (said, process.returncode) == ("main ends\n", 0), err[-500:]
    return took


@pytest.mark.parametrize("peer, order", [
    ("stream", "pool_after"), ("tls_stream", "pool_after"), ("silent", "pool_after"),
    ("stream", "pool_before"),
])
def test_exit_with_a_pool_worker_inside_a_transfer_ends_soon(pool_peers, peer, order):
    host, port = pool_peers[peer]
    took = seconds_to_exit_after_main(POOL_WORKER_AT_EXIT, peer, order, host, str(port))
    assert took is not None and took < 3, took


# A background transfer whose host name lookup never ends when the main
# thread returns; prints how long the threads' exit hooks took.
HUNG_LOOKUP_AT_EXIT = script_on(PATHS, """
    import atexit, socket, time
    import http_client
    asked = threading.Event()
    main_ended = None
    atexit.register(lambda: print("%.3f" % (time.monotonic() - main_ended)))

    def resolver(host, port, family=0, type=0, proto=0, flags=0):
        if flags & socket.AI_NUMERICHOST:
            raise socket.gaierror(socket.EAI_NONAME, "not an address")
        asked.set()
        threading.Event().wait()

    socket.getaddrinfo = resolver
    get(http_client.HttpClient(run_in_background=True), "http://never-answers.test/")
    if not asked.wait(10):
        sys.exit("nothing was looked up")
    main_ended = time.monotonic()
""")


def test_exit_with_a_lookup_in_flight_does_not_wait_for_it():
    result = subprocess.run([sys.executable, "-c", HUNG_LOOKUP_AT_EXIT],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr[-500:]
    # The resolver holds no TLS state: nothing to wait for.
    assert float(result.stdout) < 0.5, result.stdout
