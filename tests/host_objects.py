"""Small host objects that tests hand to native code, in this process or in
a child process's script."""
import contextlib
import functools

from orbin.instrumentation.instrumentation import InstrumentationProvider
from orbin.instrumentation.logging import Logger
from orbin.instrumentation.metrics_delegate import MetricsDelegate
from orbin.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from orbin.invalidations.tellan import NetworkDelegate
from orbin.threading.task_executor import TaskExecutor
from orbin.transport.http_client import HttpClient


class Offline(NetworkDelegate):
    """Reports the network down, after `wait()` when native code listens."""

    def __init__(self, wait=lambda: None):
        super().__init__()
        self.wait = wait

    def IsOnline(self):
        return False

    def ListenForNetworkStatusChange(self, callback):
        self.wait()
        callback(False)


class Idle(TaskExecutor):
    def ScheduleWork(self, delay_ms, location, closure):
        pass


def build_a_manager(network=None):
    """Builds a push manager (its default options make native code log
    several lines) that never goes online."""
    PushNotificationManager(PushNotificationManagerOptions(), network or Offline(),
                            MetricsDelegate(), Idle(), HttpClient())


class CountingThroughAHelper(InstrumentationProvider):
    """Notes each run of its Log's body, which hands the line to the base
    method through a helper, and each run of the (pure) base."""

    def __init__(self):
        super().__init__()
        self.runs = []

    def Log(self, log_level, line):
        self.runs.append("body")
        self.helper(log_level, line)

    def helper(self, log_level, line):
        try:
            InstrumentationProvider.Log(self, log_level, line)
        except RuntimeError:
            self.runs.append("base")


class HandingToAWorker(InstrumentationProvider):
    """Hands each line to a worker greenlet it starts and waits for, as a
    provider writing through a worker does: `start_and_wait(work)` runs
    `work` in a new greenlet until it ends. The worker's own work logs
    through native code (a push manager's build) before it takes the line."""

    def __init__(self, start_and_wait):
        super().__init__()
        self.start_and_wait, self.calls, self.lines = start_and_wait, 0, []

    def Log(self, log_level, line):
        self.calls += 1
        if self.calls > 1000:  # handed its workers' lines again and again
            raise RecursionError("Log called 1000 times")
        self.start_and_wait(lambda: self.write(line))

    def write(self, line):
        build_a_manager()
        self.lines.append(line)


def lines_of_a_build():
    """The lines a push manager's build logs, in order."""
    class Collecting(InstrumentationProvider):
        lines = []

        def Log(self, log_level, line):
            self.lines.append(line)

    provider = Collecting()
    Logger.Initialize(provider)
    try:
        build_a_manager()
    finally:
        Logger.Initialize(None)
    return provider.lines


class NotingTracer:
    """A host's tracer as an object, noting the last switch."""

    def __init__(self, hook):
        self.hook, self.last_switch = hook, None

    def __call__(self, event, args):
        self.last_switch = args
        return self.hook(event, args)


def chaining(next_tracer):
    def tracer(event, args):
        return next_tracer(event, args)
    return tracer


def rebuilding(next_tracer):
    def tracer(event, args):
        origin, target = args
        del args
        return next_tracer(event, (origin, target))
    return tracer


TRACERS_OVER_THE_HOOK = {
    "function": chaining,
    "rebuilt": rebuilding,
    "noting object": NotingTracer,
    "chained twice": lambda hook: chaining(chaining(hook)),
    "partial": lambda hook: functools.partial(lambda hook, event, args: hook(event, args), hook),
    "partial subclass": lambda hook: type("Partial", (functools.partial,), {})(
        lambda hook, event, args: hook(event, args), hook),
}


@contextlib.contextmanager
def a_host_tracer_chaining_the_hook(greenlet, shape="function"):
    """For its scope, a host's Python tracer set over the modules' switch
    hook, chaining it as the README asks (its frames lie on a new greenlet's
    stack as the hook runs), of a shape of TRACERS_OVER_THE_HOOK: one that
    hands the switch on as given, one that hands on a "rebuilt" switch and
    keeps none, a "noting object", two of one code, or partials."""
    hook = greenlet.gettrace()
    greenlet.settrace(TRACERS_OVER_THE_HOOK[shape](hook))
    try:
        yield
    finally:
        greenlet.settrace(hook)


def build_handing_each_line_to_a_worker(start_and_wait, capfd):
    """Builds a push manager logging to a HandingToAWorker; returns the
    lines the build logs, the provider, and what went to standard error."""
    expected = lines_of_a_build()
    capfd.readouterr()
    provider = HandingToAWorker(start_and_wait)
    Logger.Initialize(provider)
    try:
        build_a_manager()
    finally:
        Logger.Initialize(None)
    return expected, provider, capfd.readouterr().err
