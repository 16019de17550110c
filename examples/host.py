"""The host of orbin's push road, the way the sync client builds one.

orbin starts no thread and calls Python for everything it needs; this file
supplies it:

  TaskRunner       the task executor: one thread with a timer heap. The push
                   manager is bound to the thread that built it, so the
                   manager is built, called and fed on this thread only.
  HttpClient       (http_client.py) performs requests on threads of its
                   own and calls the request delegates back on the runner's
                   thread.
  HostNetwork      the network delegate: says whether the device is online
                   and reports every change on the runner's thread.
  HostMetrics      the metrics delegate: counts assertions.
  LoggingProvider  feeds native log lines (already masked) into `logging`.
  PushHost         all of the above around one push notification manager.

Run as a program it is the demo: a loopback push service, a host, and the
road through drains, drops and errors (`--tour` shows the module instead).
"""

import argparse
import collections
import heapq
import itertools
import logging
import os
import sys
import threading
import time
import types
import weakref

import orbin
import http_client
from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from orbin.instrumentation.logging import Logger
from orbin.instrumentation.metrics_delegate import MetricsDelegate
from orbin.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from orbin.invalidations.tellan import NetworkDelegate, TellanAuthData
from orbin.proto.status_proto import Status
from orbin.threading.task_executor import TaskExecutor
from orbin.transport.http_client import HttpMethod

_log = logging.getLogger("host")


class RunnerStopped(http_client.OwnerStopped):
    """The task runner was shut down before it could run the work."""


class TaskRunner(TaskExecutor):
    """Runs native tasks and the host's own work on one thread, each no
    earlier than its time, in time order (posting order among equals).

    Work left when the runner shuts down is dropped unrun, which is what
    native code expects of an executor that has stopped; a runner made once
    interpreter exit has begun starts no thread and is stopped from the
    outset. Interpreter exit stops every runner once the hosts have dropped
    their managers: its thread writes and reads TLS itself, and parks for
    good instead of ending (see http_client.park_if_exiting); a green one
    ends. An exception raised by a task is logged and the runner carries
    on; a SystemExit or KeyboardInterrupt among them, or raised by work
    another thread `call`s, is handed to the host's own thread (the one that
    made the runner) at its next `call`, or at `shutdown`.

    Under gevent's patching the runner is a greenlet, and the tasks (the
    road's callbacks among them) may use gevent's primitives and logging as
    any greenlet does. A task's stop goes to the main greenlet at once, and
    the runner goes on; a stop that a signal's handler raises in the
    runner's own steps ends the runner and goes to the main greenlet, as
    gevent hands on its own greenlets' stops. Eventlet's patching is refused
    (http_client.refuse_eventlet).
    """

    def __init__(self, name="orbin-tasks"):
        http_client.refuse_eventlet()
        super().__init__()
        self._timers = []                 # (due, sequence, function, origin)
        self._sequence = itertools.count()
        self._changed = threading.Condition()
        self._stopped = False
        self._host_exit = None            # a task's SystemExit or KeyboardInterrupt
        self._host_thread = threading.current_thread()
        self._thread = threading.Thread(target=http_client.handing_stops_on, args=(self._run,),
                                        name=name, daemon=True)
        _live_runners.add(self)  # before the start: exit may begin as it returns
        if not http_client.start_unless_exiting(self._thread, parks_at_exit=True):
            self._stopped = True

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        self.post(schedule_work_closure, max(delay_ms, 0) / 1000.0, location)

    def post(self, function, delay_seconds=0.0, origin=None):
        """Runs function() on the runner's thread after the delay; `origin`
        (the poster's Location) names it if it fails."""
        with self._changed:
            if self._stopped:
                return
            heapq.heappush(self._timers, (time.monotonic() + delay_seconds,
                                          next(self._sequence), function, origin))
            self._changed.notify()

    def call(self, function, timeout=None):
        """Runs function() on the runner's thread and returns its result
        (or raises its exception); on that thread itself, runs it at once.
        Raises RunnerStopped as soon as the runner has stopped. On the
        host's own thread, once function() has run or the runner has
        stopped, raises first the SystemExit or KeyboardInterrupt of an
        earlier task that has not reached it yet.

        A SystemExit or KeyboardInterrupt that function() raises for another
        thread (an HTTP transfer running a delegate operation, whose native
        work finished before it was raised) is the host's, not that
        thread's: it waits for the host's own thread like a task's, and the
        caller gets None."""
        if self.on_runner_thread():
            return function()
        for_host = threading.current_thread() is self._host_thread
        if not self._running():
            self._raise_stopped(for_host)
        done = threading.Event()
        outcome = []

        def run():
            try:
                outcome.append((True, function()))
            except Exception as error:  # handed to the caller
                outcome.append((False, error))
            except BaseException as error:
                if for_host:
                    outcome.append((False, error))
                else:
                    # Any other (a kill's GreenletExit, gevent's Timeout)
                    # has ended the call it landed in.
                    if isinstance(error, (SystemExit, KeyboardInterrupt)):
                        self._hand_to_host(error)
                    outcome.append((True, None))
            finally:
                done.set()

        self.post(run)
        deadline = None if timeout is None else time.monotonic() + timeout
        while not done.wait(0.05):
            if not self._running():
                self._raise_stopped(for_host)
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError("the task runner did not run the call in time")
        if for_host:
            self._raise_host_exit()
        ok, value = outcome[0]
        if not ok:
            raise value
        return value

    @property
    def pending(self):
        """Timers not yet run."""
        with self._changed:
            return len(self._timers)

    def on_runner_thread(self):
        return threading.current_thread() is self._thread

    def shutdown(self, timeout=5.0):
        """Stops the thread; what is still pending is dropped unrun. Then
        raises the SystemExit or KeyboardInterrupt of a task that has not
        reached the host yet. Once interpreter exit has begun the thread
        parks instead of ending, and nothing waits for it."""
        self._stop()
        if not self.on_runner_thread():
            deadline = time.monotonic() + timeout
            while self._thread.is_alive() and not http_client.exit_has_begun():
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._thread.join(min(left, 0.05))
            self._raise_host_exit()

    def _stop(self, deadline=None):
        """(The lock is waited for until `deadline`: see http_client.held_until.)"""
        with http_client.held_until(self._changed, deadline) as held:
            self._stopped = True
            dropped, self._timers = self._timers, []
            if held:
                self._changed.notify()
        del dropped  # native closures are released here, never run

    def _running(self):
        with self._changed:
            return not self._stopped and self._thread.is_alive()

    def _hand_to_host(self, stop):
        if not http_client.hand_to_main_greenlet(stop):
            self._keep_host_exit(stop)

    def _log_failure(self, origin):
        _log.exception("a task posted at %s failed",
                       origin.ToString() if origin is not None else "the host")

    def _keep_host_exit(self, error):
        with self._changed:
            if self._host_exit is None:
                # The frames of its traceback would keep their objects alive.
                self._host_exit = error.with_traceback(None)

    def _raise_host_exit(self):
        with self._changed:
            error, self._host_exit = self._host_exit, None
        if error is not None:
            raise error

    def _raise_stopped(self, for_host):
        if for_host:
            self._raise_host_exit()
        raise RunnerStopped()

    def _run(self):
        try:
            self._serve()
        finally:
            # However the thread ends, no caller waits for it.
            with self._changed:
                self._stopped = True
            http_client.park_if_exiting()

    def _serve(self):
        """Runs tasks until the runner stops."""
        while True:
            with self._changed:
                while not self._stopped:
                    if self._timers:
                        wait = self._timers[0][0] - time.monotonic()
                        if wait <= 0:
                            break
                        # A back-off "without limit" is due later than a
                        # lock can wait; wake up and wait again.
                        self._changed.wait(min(wait, threading.TIMEOUT_MAX))
                    else:
                        self._changed.wait()
                if self._stopped:
                    return
                _, _, function, origin = heapq.heappop(self._timers)
            try:
                function()
            except Exception:  # the runner outlives every task
                self._log_failure(origin)
            except (SystemExit, KeyboardInterrupt) as stop:
                if not http_client.hand_to_main_greenlet(stop):
                    self._log_failure(origin)  # its traceback stays in the log
                    self._keep_host_exit(stop.with_traceback(None))
            except BaseException:  # a kill's GreenletExit, gevent's Timeout: the task ended
                pass
            del function, origin


class HostNetwork(NetworkDelegate):
    """Whether the device is online, and every change of it, told to the
    push road on the runner's thread (the manager's own thread).

    A manager hands over its listener while it is being built and never
    takes it back. Build managers through `listening_while_alive`: the
    network then keeps each listener for as long as its manager lives, and
    no longer. A listener handed over outside it is kept for good.
    """

    def __init__(self, runner, online=True):
        super().__init__()
        self._runner = runner
        self._online = online
        self._lock = threading.Lock()
        self._listeners = {}              # key -> listener
        self._keys = itertools.count()
        self._building = threading.local()  # .keys: listeners of the build under way
        self.http_errors = collections.Counter()
        self.connection_timeouts = 0

    def IsOnline(self):
        return self._online

    def RecordBrasmoHttpError(self, http_code):
        self.http_errors[http_code] += 1

    def RecordBrasmoConnectionTimeout(self):
        self.connection_timeouts += 1

    def ListenForNetworkStatusChange(self, callback):
        with self._lock:
            key = next(self._keys)
            self._listeners[key] = callback
        claimed = getattr(self._building, "keys", None)
        if claimed is not None:
            claimed.append(key)
        callback(self._online)

    def listening_while_alive(self, build):
        """Returns build() (a manager built on this network); the listeners
        handed over while it ran are forgotten once what it returned is
        gone. When build() raises, or returns what cannot be weakly
        referenced (TypeError), they are forgotten at once."""
        outer = getattr(self._building, "keys", None)
        self._building.keys = claimed = []
        try:
            owner = build()
        except BaseException:
            self._forget(claimed)
            raise
        finally:
            self._building.keys = outer
        if claimed:
            try:
                finalizer = weakref.finalize(owner, self._forget, claimed)
            except TypeError:
                # Nothing would tell when it is gone.
                self._forget(claimed)
                raise
            finalizer.atexit = False  # nothing to forget at exit
        return owner

    @property
    def listener_count(self):
        with self._lock:
            return len(self._listeners)

    def set_online(self, online):
        """Reports a change (or the same state again) to every listener."""
        def report():
            self._online = online
            with self._lock:
                listeners = list(self._listeners.values())
            for listener in listeners:
                listener(online)
        self._runner.post(report)

    def forget_listeners(self):
        with self._lock:
            self._listeners.clear()

    def _forget(self, keys):
        with self._lock:
            for key in keys:
                self._listeners.pop(key, None)


class HostMetrics(MetricsDelegate):
    """Counts the assertions native code reports (by id)."""

    def __init__(self):
        super().__init__()
        self.assertion_ids = collections.Counter()

    def RecordAssertionId(self, id):
        self.assertion_ids[id] += 1
        _log.warning("native assertion 0x%X", id)


class LoggingProvider(InstrumentationProvider):
    """Native log lines into Python's logging, under the logger "orbin".

    The lines arrive with their prefix (thread, file, line, function) and
    with credentials and tokens already masked.
    """

    LEVELS = {LogLevel.kFine: logging.DEBUG, LogLevel.kInfo: logging.INFO,
              LogLevel.kError: logging.ERROR}

    def __init__(self, logger=None):
        super().__init__()
        self._logger = logger or logging.getLogger("orbin")

    def Log(self, log_level, line):
        level = self.LEVELS.get(log_level, logging.ERROR)
        if self._logger.isEnabledFor(level):
            self._logger.log(level, "%s", line.decode("utf-8", "replace").rstrip("\n"))

    def RecordTraceEvent(self, event):
        pass

    def BeginFieldEvent(self, event, id):
        pass

    def EndFieldEvent(self, event, cancelled, id):
        pass


_provider = None


def install_logging(level=logging.INFO, logger=None):
    """Sends native log lines to `logger` ("orbin") from `level` up.

    The logger keeps only a weak handle on its provider, so the provider is
    held here for the life of the process.
    """
    global _provider
    _provider = LoggingProvider(logger)
    Logger.Initialize(_provider)
    if level <= logging.DEBUG:
        native = LogLevel.kFine
    elif level <= logging.INFO:
        native = LogLevel.kInfo
    else:
        native = LogLevel.kError
    Logger.SetGlobalLogLevel(native)
    return _provider


# Where the road acknowledges a message, below its connection address.
_ACK_PATH = "/v1alpha1:ack"


class _Acknowledgements:
    """Tells the road's acknowledgements from its other requests, for the
    HTTP client's `is_idempotent`: acknowledging a message twice has the
    effect of acknowledging it once, so one whose kept connection the
    service ended before it answered goes again on a new connection. A
    service closes kept connections when it likes, and a failed
    acknowledgement costs the road the acknowledgements queued behind it,
    whose notifications the service then sends again. Check-ins,
    registrations and subscriptions do not go again."""

    def __init__(self):
        self._urls = set()

    def add(self, options):
        """Knows the acknowledgements of a road built with `options`: at
        their connection address, joined to the path as the road joins it."""
        base = options.ostrel_connection_base_uri
        self._urls.add(base.removesuffix("/") + _ACK_PATH)

    def __call__(self, context):
        return context.http_method == HttpMethod.POST and context.url in self._urls


class PushHost:
    """A task runner, an HTTP client, a network and a metrics delegate, and
    the push notification manager built on them.

    Callbacks given to `start` run on the runner's thread. Call the
    manager's operations through `run` (or from those callbacks). Let no
    callback hold the host or whatever holds it: native code keeps the
    callbacks where the garbage collector cannot see them, so such a cycle
    would keep the manager, and its road, alive for good. End the road with
    `close`; interpreter exit drops the manager before the HTTP client
    cancels what is in flight, so the road ends quietly then too.

    ssl_context: the HTTP client's, for https service addresses.
    """

    # How long close() waits for the cancelled transfers to complete.
    CLOSE_SECONDS = 5.0

    # How long interpreter exit waits for the runner to drop the manager.
    EXIT_DROP_SECONDS = 1.0

    def __init__(self, online=True, http_timeout=30.0, ssl_context=None):
        self.runner = TaskRunner()
        self.network = HostNetwork(self.runner, online)
        self.metrics = HostMetrics()
        self._acknowledgements = _Acknowledgements()
        self.http = http_client.HttpClient(
            timeout=http_timeout, dispatcher=self.runner.call, ssl_context=ssl_context,
            is_owner_thread=self.runner.on_runner_thread,
            is_idempotent=self._acknowledgements)
        self.manager = None
        _live_hosts.add(self)

    def start(self, options, on_connection, on_notification, on_failure,
              auth_data=None, max_retries=-1):
        """Builds the manager on the runner's thread and starts it."""
        self._acknowledgements.add(options)

        def build_and_start():
            self.manager = self.network.listening_while_alive(
                lambda: PushNotificationManager(
                    options, self.network, self.metrics, self.runner, self.http))
            self.manager.Start(auth_data if auth_data is not None else TellanAuthData(),
                               max_retries, on_connection, on_notification, on_failure)
        self.runner.call(build_and_start)

    def run(self, function):
        """Runs function(manager) on the manager's thread; returns its result."""
        return self.runner.call(lambda: function(self.manager))

    def close(self):
        """Ends the road. The manager goes first, on its own thread, so that
        nothing it posted or started can reach it; then the transfers in
        flight are cancelled and the runner stops. From a callback it
        returns at once, and the runner stops once the transfers are done."""
        def drop_manager():
            self.manager = None
        try:
            self.runner.call(drop_manager)
        except RunnerStopped:
            pass
        finally:  # a task's SystemExit leaves only once the road is down
            self.http.close()
            if self.runner.on_runner_thread():
                # The transfers complete through this very thread, so it
                # cannot wait for them; it looks again between its tasks.
                deadline = time.monotonic() + self.CLOSE_SECONDS
                self.runner.post(lambda: self._stop_after_transfers(deadline))
            else:
                self.http.wait(self.CLOSE_SECONDS)
                self._stop()

    def _drop_manager_at_exit(self, deadline):
        """Drops the manager on its thread, and waits until `deadline` at
        most for that: the transfers the exit then cancels end no road, so
        the road reports no error for them."""
        dropped = threading.Event()

        def drop_manager():
            self.manager = None
            dropped.set()
        if self.manager is None:
            return
        if self.runner.on_runner_thread():
            drop_manager()
        elif self.runner._running():
            self.runner.post(drop_manager)
            dropped.wait(max(0, deadline - time.monotonic()))

    def _stop_after_transfers(self, deadline):
        if self.http.wait(0) or time.monotonic() >= deadline:
            self._stop()
        else:
            self.runner.post(lambda: self._stop_after_transfers(deadline), 0.01)

    def _stop(self):
        self.network.forget_listeners()
        self.runner.shutdown()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


_live_hosts = weakref.WeakSet()
_live_runners = weakref.WeakSet()


def _drop_managers_at_exit():
    deadline = time.monotonic() + PushHost.EXIT_DROP_SECONDS

    def drop():
        for push_host in list(_live_hosts):
            push_host._drop_manager_at_exit(deadline)
    http_client.through_stops_at_exit(drop)


def _stop_runners_at_exit():
    """Stops every runner, as shutdown() does, without waiting: its thread
    parks, and the HTTP client's exit hook, which runs next, waits for
    that. A runner left running would wake for a timer (the road's back-off
    and stream timers stay on its heap) as the interpreter finishes, and
    end then, freeing its TLS state as the C library's exit handlers do."""
    deadline = time.monotonic() + PushHost.EXIT_DROP_SECONDS

    def stop():
        for runner in list(_live_runners):
            runner._stop(deadline)
    http_client.through_stops_at_exit(stop)


# A forked child has none of the runners' threads, and a lock one of them
# held stays held there: the child's exit leaves the parent's runners be.
os.register_at_fork(after_in_child=_live_runners.clear)


# Registered after the HTTP client's own exit hook (this module imports it
# first), so they run before it waits for the transfers in flight; hooks
# run last registered first, so the managers go before their runners stop.
try:
    threading._register_atexit(_stop_runners_at_exit)
    threading._register_atexit(_drop_managers_at_exit)
except RuntimeError:  # imported once exit had begun: no runner to stop
    pass


# --- The tour of the module (what this program showed before the road) ----

def print_module_tree(module=orbin, depth=0):
    print("%s%s: %s" % ("  " * depth, module.__name__.rsplit(".", 1)[-1], module.__doc__))
    for child in vars(module).values():
        if isinstance(child, types.ModuleType) and child.__name__.startswith(module.__name__ + "."):
            print_module_tree(child, depth + 1)


# The class protobuf itself uses for a message name at the moment of asking:
# the one it gives nested fields and parse results. A class made later for
# the same name replaces it there (a generated module imported after orbin,
# any MessageFactory().GetPrototype), and classes made earlier stay as they
# were: so it is asked for anew each time, and a class kept from an earlier
# call may no longer match the nested fields of new messages.
_message_class_lock = threading.Lock()


def message_class(full_name):
    # Every schema was registered in the shared protocol-buffer runtime when
    # orbin loaded, so Python finds its descriptors by name. protobuf 3.21
    # has no public call for the class in use: `_concrete_class` is where the
    # runtime keeps it, once some class was made for the descriptor, which
    # the default symbol database sees to (it makes none when it has one).
    # The lock keeps threads that ask first from making one each.
    from google.protobuf import descriptor_pool, symbol_database
    descriptor = descriptor_pool.Default().FindMessageTypeByName(full_name)
    with _message_class_lock:
        symbol_database.Default().GetPrototype(descriptor)
        return descriptor._concrete_class


def tour():
    print_module_tree()
    print("statuses seen by Python: %d, from %s" % (len(Status.__members__),
                                                     next(iter(Status.__members__))))
    item = message_class("vessa.lx.Item")
    print("vessa.lx.Item: %d fields" % len(item.DESCRIPTOR.fields))
    token_class = message_class("orbin.TellanToken")
    token = token_class(value="registration-token", creation_time_ms=int(time.time() * 1000))
    again = token_class.FromString(token.SerializeToString())
    print("TellanToken round trip %s" % ("ok" if again == token else "FAILED"))


# --- The demo --------------------------------------------------------------

class _Demo:
    """Drives the road through the service's moods and counts what arrives."""

    def __init__(self, service, host):
        self.service = service
        self.host = host
        self.delivered = []
        self.connections = []
        self.failures = []
        self.subscribed = threading.Event()
        self._changed = threading.Condition()

    def say(self, line):
        with self._changed:  # one line at a time from both threads
            print(line, flush=True)

    # Callbacks, on the runner's thread.

    def _note(self, where, value, line):
        with self._changed:
            where.append(value)
            self._changed.notify_all()
            print(line, flush=True)

    def on_connection(self, status, auth_data):
        self._note(self.connections, status, "connection: %s" % status.name)

    def on_notification(self, topic, change):
        self._note(self.delivered, (topic, change),
                   "notification: topic %s, change %d" % (topic, change))

    def on_failure(self, status):
        self._note(self.failures, status, "failure: %s" % status.name)

    def on_subscribed(self, status):
        self.say("subscription: %s" % status.name)
        self.subscribed.set()

    def wait(self, condition, what, timeout=15.0):
        with self._changed:
            if not self._changed.wait_for(condition, timeout):
                raise SystemExit("demo: timed out waiting for %s" % what)

    def send_and_see(self, count, topic="Vessa"):
        """Sends `count` notifications on an open stream and waits for them."""
        self.service.wait_until(lambda s: s.open_streams > 0, 15.0)
        target = len(self.delivered) + count
        for _ in range(count):
            self.service.send(topic, version=len(self.service.notifications) + 100)
        self.wait(lambda: len(self.delivered) >= target, "notifications")

    def reconnects(self):
        return self.service.streams_opened - 1


def demo():
    import push_service

    logging.basicConfig(level=logging.WARNING, format="%(name)s %(levelname)s %(message)s",
                        stream=sys.stderr)
    install_logging(logging.WARNING)
    with push_service.PushService() as service, PushHost(http_timeout=10.0) as host:
        options = service.configure(PushNotificationManagerOptions())
        options.app_identifier = "orbin-demo"
        options.tellan_web_api_key = "demo-key"
        options.exponential_backoff_start_ms = 200
        options.exponential_backoff_limit_ms = 2000
        options.exponential_backoff_multiplier = 2
        run = _Demo(service, host)
        run.say("push service at %s" % service.base_url)
        host.start(options, run.on_connection, run.on_notification, run.on_failure)
        host.run(lambda manager: manager.SubscribeToMyVessa(
            "demo-access-token", "demo-subscriber", run.on_subscribed))
        run.send_and_see(3)

        run.say("-- the service drains the stream")
        service.drain()
        run.send_and_see(2)

        run.say("-- the service drops the connection")
        service.drop()
        run.send_and_see(2)

        run.say("-- the service answers 503 once")
        service.answer_next("connect", 503)
        service.drain()
        run.send_and_see(2)

        # A re-initialisation cancels subscriptions still waiting for their
        # turn, so the 401 waits until the user is subscribed.
        if not run.subscribed.wait(30.0):
            raise SystemExit("demo: the subscription did not complete")

        run.say("-- the service answers 401 once")
        service.answer_next("connect", 401)
        service.drain()
        run.send_and_see(2)

        run.say("sent %d, delivered %d, reconnects %d" % (
            len(service.notifications), len(run.delivered), run.reconnects()))


def main():
    parser = argparse.ArgumentParser(description="orbin's example host")
    parser.add_argument("--tour", action="store_true", help="show the module, not the road")
    args = parser.parse_args()
    if args.tour:
        tour()
    else:
        demo()


if __name__ == "__main__":
    main()
