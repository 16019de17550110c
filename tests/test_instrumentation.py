"""What Python sees of the logger, the instrumentation provider and the
metrics delegate."""
import asyncio
import builtins
import contextvars
import ctypes
import functools
import gc
import os
import subprocess
import sys
import threading
import types
import weakref
from unittest import mock

import pytest

import orbin
from orbin.instrumentation import instrumentation, logging, metrics_delegate
from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from orbin.instrumentation.logging import Logger
from orbin.instrumentation.metrics_delegate import MetricsDelegate
from orbin.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from orbin.invalidations.tellan import NetworkDelegate, TellanAuthData
from orbin.proto.field_event_proto import FieldEvent
from orbin.threading.task_executor import TaskExecutor
from orbin.transport.http_client import HttpClient
from orbin.transport.http_delegate import HttpDelegate

import host_objects

PURE = 'Tried to call pure virtual function "InstrumentationProvider::%s"'


class Recording(InstrumentationProvider):
    def __init__(self):
        InstrumentationProvider.__init__(self)
        self.calls = []

    def Log(self, log_level, line):
        self.calls.append(("Log", log_level, line))

    def BeginFieldEvent(self, event, id):
        self.calls.append(("Begin", event, id))

    def EndFieldEvent(self, event, cancelled, id):
        self.calls.append(("End", event, cancelled, id))


@pytest.mark.parametrize("module, doc", [
    (instrumentation, "instrumentation bindings."),
    (logging, "logging bindings."),
    (metrics_delegate, "metrics_delegate bindings."),
])
def test_submodule_doc_strings(module, doc):
    assert module.__doc__ == doc


def test_log_levels():
    assert [(m.name, m.value) for m in LogLevel.__members__.values()] == [
        ("kFine", 0), ("kInfo", 1), ("kError", 2), ("kNone", 3), ("kUnassigned", 4)]
    assert LogLevel.__doc__.startswith("Represents the severity of the logged message.")
    assert not hasattr(instrumentation, "kFine")


@pytest.mark.parametrize("member, doc", [
    (InstrumentationProvider, "An interface which provides low level instrumentation capability."),
    (InstrumentationProvider.__init__, "Constructor."),
    (InstrumentationProvider.RecordTraceEvent, "Called to record a low level trace event."),
    (InstrumentationProvider.BeginFieldEvent,
     "In case field event recording is enabled, this is called when the event "
     "identified by |event| begins."),
    (InstrumentationProvider.EndFieldEvent,
     "Called when the field event identified by |event| ends (only when event "
     "recording is enabled).  The cancelled flag means that the event did not "
     "complete successfully."),
    (InstrumentationProvider.Log, "Low level log recording."),
    (Logger, "Global logger API."),
    (Logger.SetGlobalLogLevel,
     "Sets the level below which log messages are ignored. This applies only to "
     "those modules that SetLogLevel() wasn't called for."),
    (Logger.Initialize,
     "Initializes the global instrumentation instance. Must only be called once."),
    (Logger.Cleanup, "Deletes the global instrumentation instance."),
    (MetricsDelegate,
     "Can be overridden by the client to record metrics reported by Orbin and "
     "most notably its sync engine."),
    (MetricsDelegate.__init__, "Constructor."),
    (MetricsDelegate.RecordAssertion, "Notifies every time an assertion occurs."),
])
def test_doc_strings(member, doc):
    assert member.__doc__.rstrip("\n").endswith(doc)


def test_signatures_name_the_bound_classes():
    assert "provider: orbin.instrumentation.instrumentation.InstrumentationProvider" \
        in Logger.Initialize.__doc__
    assert "accepted: orbin.instrumentation.instrumentation.LogLevel" \
        in Logger.SetGlobalLogLevel.__doc__
    assert "location: orbin.instrumentation.location.Location" \
        in MetricsDelegate.RecordAssertion.__doc__
    assert "event: orbin.proto.trace_event_proto.TraceEvent" \
        in InstrumentationProvider.RecordTraceEvent.__doc__
    assert "event: orbin.proto.field_event_proto.FieldEvent, id: int" \
        in InstrumentationProvider.BeginFieldEvent.__doc__


def test_logger_is_static_only():
    with pytest.raises(TypeError, match="No constructor defined!"):
        Logger()


@pytest.mark.parametrize("call", [
    lambda: Logger.SetGlobalLogLevel(1),
    lambda: Logger.Initialize(object()),
    lambda: Logger.Initialize(MetricsDelegate()),
])
def test_logger_refuses_wrong_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_logger_accepts_providers_and_none():
    provider = Recording()
    Logger.Initialize(provider)
    Logger.Initialize(None)
    Logger.SetGlobalLogLevel(LogLevel.kError)
    Logger.SetGlobalLogLevel(LogLevel.kInfo)
    assert provider.calls == []


def test_initialize_after_cleanup_warns_once(capfd):
    Logger.Cleanup()
    Logger.Initialize(None)
    Logger.Initialize(None)
    assert capfd.readouterr().err == "WARNING: Orbin Logger is used after Cleanup!\n"


@pytest.mark.parametrize("name, args", [
    ("Log", (LogLevel.kInfo, b"line")),
    ("BeginFieldEvent", (FieldEvent(2), 1)),
    ("EndFieldEvent", (FieldEvent(2), False, 1)),
])
def test_unimplemented_operations_raise_pure_virtual(name, args):
    with pytest.raises(RuntimeError) as error:
        getattr(InstrumentationProvider(), name)(*args)
    assert str(error.value) == PURE % name


def test_base_methods_reach_the_override():
    provider = Recording()
    InstrumentationProvider.Log(provider, LogLevel.kError, b"a\xffb")
    InstrumentationProvider.BeginFieldEvent(provider, FieldEvent(18), 1)
    InstrumentationProvider.EndFieldEvent(provider, FieldEvent(18), None, 2**64 - 1)
    (_, level, line), (_, event, begin_id), (_, _, cancelled, end_id) = provider.calls
    assert level == LogLevel.kError and line == b"a\xffb"
    assert event == 18 and type(begin_id) is int and begin_id == 1
    assert cancelled is False and end_id == 2**64 - 1


class DirectlyForwarding(InstrumentationProvider):
    def Log(self, log_level, line):
        InstrumentationProvider.Log(self, log_level, line)


class ForwardingThroughAHelper(InstrumentationProvider):
    def Log(self, log_level, line):
        self.forward(log_level, line)

    def forward(self, log_level, line):
        super().Log(log_level, line)


class ForwardingThroughALambda(InstrumentationProvider):
    def Log(self, log_level, line):
        (lambda: InstrumentationProvider.Log(self, log_level, line))()


class ForwardingThroughAComprehension(InstrumentationProvider):
    def Log(self, log_level, line):
        [InstrumentationProvider.Log(self, log_level, line) for _ in range(1)]


class ForwardingItsArguments(InstrumentationProvider):
    def Log(*args):
        InstrumentationProvider.Log(*args)


def forward_to_the_base(provider, log_level, line):
    InstrumentationProvider.Log(provider, log_level, line)


class ForwardingAsAPartialMethod(InstrumentationProvider):
    Log = functools.partialmethod(forward_to_the_base)


class PassingThrough:
    """A decorator written as a class, as hosts write one for timing."""

    def __init__(self, function):
        self.function = function

    def __get__(self, instance, owner):
        return self if instance is None else types.MethodType(self, instance)

    def __call__(self, *args):
        return self.function(*args)


class ForwardingDecoratedByAClass(InstrumentationProvider):
    @PassingThrough
    def Log(self, log_level, line):
        InstrumentationProvider.Log(self, log_level, line)


class ForwardingCached(InstrumentationProvider):
    @functools.lru_cache(maxsize=None)
    def Log(self, log_level, line):
        InstrumentationProvider.Log(self, log_level, line)


class ForwardingByDispatch(InstrumentationProvider):
    @functools.singledispatchmethod
    def Log(self, log_level, line):
        InstrumentationProvider.Log(self, log_level, line)


class ForwardingAsALambdaOnTheInstance(InstrumentationProvider):
    def __init__(self):
        super().__init__()
        self.Log = lambda log_level, line: InstrumentationProvider.Log(self, log_level, line)


class Forwarder:
    """A callable object set on a provider as its Log."""

    def __init__(self, provider, log=InstrumentationProvider.Log):
        self.provider = provider
        self.log = log

    def __call__(self, log_level, line):
        self.log(self.provider, log_level, line)


class ForwardingAsACallableOnTheInstance(InstrumentationProvider):
    def __init__(self):
        super().__init__()
        self.Log = Forwarder(self)


@pytest.mark.parametrize("provider", [
    DirectlyForwarding, ForwardingThroughAHelper, ForwardingThroughALambda,
    ForwardingThroughAComprehension, ForwardingItsArguments, ForwardingAsAPartialMethod,
    ForwardingDecoratedByAClass, ForwardingCached, ForwardingByDispatch,
    ForwardingAsALambdaOnTheInstance, ForwardingAsACallableOnTheInstance])
def test_base_method_called_from_inside_its_override_is_pure(provider):
    with pytest.raises(RuntimeError) as error:
        provider().Log(LogLevel.kInfo, b"x")
    assert str(error.value) == PURE % "Log"


class Cooperative(InstrumentationProvider):
    """Takes each line, then hands it to the base method as a provider that
    cooperates does; the pure base's error ends the chain."""

    def __init__(self):
        super().__init__()
        self.lines = []
        self.base_errors = []

    def Log(self, log_level, line):
        self.lines.append(line)
        try:
            InstrumentationProvider.Log(self, log_level, line)
        except RuntimeError as error:
            self.base_errors.append(str(error))


def spied():
    provider = Cooperative()
    provider.Log = mock.Mock(wraps=provider.Log)  # as mock.patch.object(wraps=) sets it
    return provider


class CooperativeDecoratedByAClass(Cooperative):
    Log = PassingThrough(Cooperative.Log)


class CooperativeCached(Cooperative):
    Log = functools.lru_cache(maxsize=None)(Cooperative.Log)


class CooperativeByDispatch(Cooperative):
    Log = functools.singledispatchmethod(Cooperative.Log)


def with_a_lambda_on_the_instance():
    provider = Cooperative()
    provider.Log = lambda log_level, line: Cooperative.Log(provider, log_level, line)
    return provider


class UnclassifiableForwarder(Forwarder):
    @property
    def __class__(self):
        raise AssertionError("__class__ read")


def with_a_callable_on_the_instance(forwarder_class):
    def make():
        provider = Cooperative()
        provider.Log = forwarder_class(provider, Cooperative.Log)
        return provider
    return make


class CooperativeThroughAProperty(Cooperative):
    """A property whose getter hands out the method for one line; reading it
    again before the line is done is an error of the host's."""

    def __init__(self):
        super().__init__()
        self.reading = False

    @property
    def Log(self):
        if self.reading:
            raise AssertionError("Log read twice for one line")
        self.reading = True
        return self.log_one_line

    def log_one_line(self, log_level, line):
        try:
            Cooperative.Log(self, log_level, line)
        finally:
            self.reading = False


def build_a_manager(inside_the_delegate=lambda: None):
    """Builds a push manager, whose default options make native code log
    four distinct lines; `inside_the_delegate` runs inside the network
    delegate's override, which native code calls while it builds."""
    class Offline(NetworkDelegate):
        def IsOnline(self):
            return False

        def ListenForNetworkStatusChange(self, callback):
            inside_the_delegate()
            callback(False)

    class Idle(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, closure):
            pass

    class Unused(HttpClient):
        def Execute(self, request, delegate):
            pass

    PushNotificationManager(PushNotificationManagerOptions(), Offline(), MetricsDelegate(),
                            Idle(), Unused())


def python_calls_the_override(provider):
    provider.Log(LogLevel.kInfo, b"x")


def base_call_from_outside(provider):
    InstrumentationProvider.Log(provider, LogLevel.kInfo, b"x")


def logged_natively(provider):
    Logger.Initialize(provider)
    try:
        build_a_manager()
    finally:
        Logger.Initialize(None)


@pytest.mark.parametrize("make", [
    spied, CooperativeDecoratedByAClass, CooperativeCached, CooperativeByDispatch,
    with_a_lambda_on_the_instance, with_a_callable_on_the_instance(Forwarder),
    with_a_callable_on_the_instance(UnclassifiableForwarder), CooperativeThroughAProperty,
], ids=["spy", "class_decorator", "lru_cache", "singledispatchmethod", "lambda_on_the_instance",
        "callable_on_the_instance", "callable_without_a_readable_class", "property"])
@pytest.mark.parametrize("log", [
    python_calls_the_override, base_call_from_outside, logged_natively,
], ids=["Python_calls_the_override", "base_call_from_outside", "manager_build"])
def test_each_line_reaches_an_override_of_any_shape_once(make, log):
    provider = make()
    log(provider)
    assert provider.lines and len(set(provider.lines)) == len(provider.lines)
    assert provider.base_errors == [PURE % "Log"] * len(provider.lines)


def passing_through(method):
    """A function decorator, as hosts write one for logging."""
    @functools.wraps(method)
    def wrapper(self, *args):
        return method(self, *args)
    return wrapper


class LoggingFromAnotherMethod(InstrumentationProvider):
    def __init__(self):
        super().__init__()
        self.lines = []

    def Log(self, log_level, line):
        self.lines.append(line)

    def BeginFieldEvent(self, event, id):
        InstrumentationProvider.Log(self, LogLevel.kInfo, b"began")


class DecoratedOnBoth(LoggingFromAnotherMethod):
    Log = passing_through(LoggingFromAnotherMethod.Log)
    BeginFieldEvent = passing_through(LoggingFromAnotherMethod.BeginFieldEvent)


def made(body):
    """Methods made by one factory share its code."""
    def method(self, *args):
        return body(self, *args)
    return method


class MadeByOneFactory(LoggingFromAnotherMethod):
    Log = made(LoggingFromAnotherMethod.Log)
    BeginFieldEvent = made(LoggingFromAnotherMethod.BeginFieldEvent)


@pytest.mark.parametrize("provider_class", [
    LoggingFromAnotherMethod, DecoratedOnBoth, MadeByOneFactory])
@pytest.mark.parametrize("begin", [
    lambda provider: provider.BeginFieldEvent(FieldEvent(2), 1),
    lambda provider: InstrumentationProvider.BeginFieldEvent(provider, FieldEvent(2), 1),
], ids=["Python_calls_the_other_override", "through_its_base_method"])
def test_base_method_called_from_outside_its_override_reaches_it(provider_class, begin):
    provider = provider_class()
    begin(provider)
    assert provider.lines == [b"began"]


class Relaying(InstrumentationProvider):
    def __init__(self, to=None):
        super().__init__()
        self.to = to
        self.lines = []

    def Log(self, log_level, line):
        if self.to is None:
            self.lines.append(line)
        else:
            InstrumentationProvider.Log(self.to, log_level, line)


@pytest.mark.parametrize("log", [
    python_calls_the_override, base_call_from_outside,
], ids=["Python_calls_the_override", "base_call_from_outside"])
def test_base_method_called_on_another_object_reaches_its_override(log):
    end = Relaying()
    log(Relaying(end))
    assert end.lines == [b"x"]


class LoggingInsideItsFieldEvent(LoggingFromAnotherMethod):
    """Its Log override begins a field event, whose override logs."""

    def Log(self, log_level, line):
        super().Log(log_level, line)
        if line == b"x":
            InstrumentationProvider.BeginFieldEvent(self, FieldEvent(2), 1)


@pytest.mark.parametrize("log", [
    python_calls_the_override, base_call_from_outside,
], ids=["Python_calls_the_override", "base_call_from_outside"])
def test_base_method_called_from_another_override_inside_it_reaches_it(log):
    provider = LoggingInsideItsFieldEvent()
    log(provider)
    assert provider.lines == [b"x", b"began"]


@pytest.fixture
def greenlet():
    if hasattr(ctypes.CDLL(None), "__asan_init"):
        pytest.skip("greenlet copies stacks with their red zones, which the address "
                    "sanitizer reports")
    return pytest.importorskip("greenlet")


class Waiting(Cooperative):
    """Switches to the hub greenlet in its first line before handing it to
    the base method, as a host's provider waits on a cooperative socket. Set
    on the instance, so that only what the trampoline runs tells its base
    call."""

    def __init__(self, hub):
        super().__init__()
        self.Log = lambda log_level, line: self.wait_then_log(hub, log_level, line)

    def wait_then_log(self, hub, log_level, line):
        self.lines.append(line)
        if len(self.lines) == 1:
            hub.switch()
        try:
            InstrumentationProvider.Log(self, log_level, line)
        except RuntimeError as error:
            self.base_errors.append(str(error))


def at_depth(depth, call):
    """Calls `call` `depth` native frames deeper, as library code would."""
    return next(map(lambda _: at_depth(depth - 1, call), [0])) if depth else call()


def test_a_greenlet_waiting_inside_an_override_leaves_the_hub_unmarked(greenlet):
    hub = greenlet.getcurrent()
    first, second = Waiting(hub), Waiting(hub)
    workers = [greenlet.greenlet(lambda p=p: base_call_from_outside(p)) for p in (first, second)]
    for worker in workers:
        worker.switch()
    for depth in range(20):
        at_depth(depth, lambda: base_call_from_outside(second))
    others = [Recording() for _ in range(20)]
    for depth, other in enumerate(others):
        at_depth(depth, lambda: base_call_from_outside(other))
    for worker in reversed(workers):
        worker.switch()
    assert all(worker.dead for worker in workers)
    assert first.lines == [b"x"] and second.lines == [b"x"] * 21
    assert first.base_errors + second.base_errors == [PURE % "Log"] * 22
    assert [other.calls for other in others] == [[("Log", LogLevel.kInfo, b"x")]] * 20


def test_a_provider_whose_classes_no_longer_define_log_costs_lines_only():
    class ShortenedLater(type(InstrumentationProvider)):
        short = False

        def mro(cls):
            return (cls, object) if ShortenedLater.short else super().mro()

    class Sink(InstrumentationProvider, metaclass=ShortenedLater):
        def __getattr__(self, name):
            if name == "Log":
                return lambda log_level, line: None
            raise AttributeError(name)

    provider = Sink()
    Logger.Initialize(provider)
    try:
        ShortenedLater.short = True
        Sink.__bases__ = Sink.__bases__  # the MRO is made again, without a Log
        build_a_manager()
    finally:
        Logger.Initialize(None)


def test_a_context_dropped_inside_an_override_lends_its_mark_to_no_other(greenlet):
    hub = greenlet.getcurrent()

    class Dropping(Cooperative):
        def Log(self, log_level, line):
            if not self.lines:
                # The context the override was called in loses its last
                # holder but the mark; the next greenlet's is made anew.
                greenlet.getcurrent().gr_context = None
                self.lines.append(line)
                hub.switch()
                InstrumentationProvider.Log(self, log_level, line)
            else:
                super().Log(log_level, line)

    provider = Dropping()
    first = greenlet.greenlet(lambda: base_call_from_outside(provider))
    first.switch()

    def second():
        contextvars.copy_context()
        base_call_from_outside(provider)
    greenlet.greenlet(second).switch()
    with pytest.raises(RuntimeError, match="pure virtual"):
        first.switch()
    assert provider.lines == [b"x", b"x"] and provider.base_errors == [PURE % "Log"]


def test_native_lines_of_a_greenlet_waiting_inside_an_override(greenlet):
    hub = greenlet.getcurrent()
    provider = Waiting(hub)
    Logger.Initialize(provider)
    try:
        worker = greenlet.greenlet(build_a_manager)
        worker.switch()
        for depth in range(20):
            line = b"hub %d" % depth
            at_depth(depth, lambda: InstrumentationProvider.Log(provider, LogLevel.kInfo, line))
        while not worker.dead:
            worker.switch()
    finally:
        Logger.Initialize(None)
    assert len(set(provider.lines)) == len(provider.lines) > 20
    assert provider.base_errors == [PURE % "Log"] * len(provider.lines)


def a_location():
    """A Location as native code hands one to Python."""
    locations = []

    class Keeping(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, closure):
            locations.append(location)

    class Offline(NetworkDelegate):
        def IsOnline(self):
            return False

        def ListenForNetworkStatusChange(self, callback):
            callback(False)

    class Unused(HttpClient):
        def Execute(self, request, delegate):
            pass

    manager = PushNotificationManager(PushNotificationManagerOptions(), Offline(),
                                      MetricsDelegate(), Keeping(), Unused())
    ignore = lambda *args: None
    manager.Start(TellanAuthData(), 1, ignore, ignore, ignore)
    return locations[0]


# Each overridable operation: its class, name and the arguments of a call.
OPERATIONS = {
    "Log": (InstrumentationProvider, lambda: (LogLevel.kInfo, b"x")),
    "IsOnline": (NetworkDelegate, lambda: ()),
    "RecordAssertion": (MetricsDelegate, lambda: (a_location(),)),
    "ScheduleWork": (TaskExecutor, lambda: (5, a_location(), None)),
}


def counting_class(operation, shape):
    """A subclass of the operation's class whose override, of the given
    shape, notes each run of its body in `runs` and hands the call to the
    base method, noting each return from it (or the pure base's error)."""
    base = OPERATIONS[operation][0]

    def call_the_base(self, *args):
        try:
            getattr(base, operation)(self, *args)
        except RuntimeError as error:
            assert "pure virtual" in str(error)
        self.runs.append("base")

    def body_then_base(self, *args):
        self.runs.append("body")
        call_the_base(self, *args)

    class CallingTheBase:
        def __init__(self, owner):
            self.owner = owner

        def __call__(self, *args):
            body_then_base(self.owner, *args)

    def init(self):
        base.__init__(self)
        self.runs = []
        if shape == "lambda on the instance":
            setattr(self, operation, lambda *args: body_then_base(self, *args))
        elif shape == "callable object on the instance":
            setattr(self, operation, CallingTheBase(self))

    members = {"__init__": init}
    if shape == "helper method":
        members[operation] = _named(
            lambda self, *args: self.runs.append("body") or self.helper(*args), operation)
        members["helper"] = call_the_base
    elif shape == "lambda class attribute":
        members[operation] = lambda self, *args: body_then_base(self, *args)
    elif shape == "comprehension":
        def override(self, *args):
            self.runs.append("body")
            [call_the_base(self, *args) for _ in range(1)]
        members[operation] = _named(override, operation)
    elif shape == "partialmethod":
        members[operation] = functools.partialmethod(body_then_base)
    elif shape == "cooperative super() chain":
        first = type(base)("First", (base,), dict(members, **{
            operation: _named(lambda self, *args: self.runs.append("A") or self.helper(*args),
                              operation),
            "helper": call_the_base}))

        def second(self, *args):
            self.runs.append("B")
            getattr(super(Second, self), operation)(*args)
        Second = type(base)("Second", (first,), {operation: _named(second, operation)})
        return Second
    return type(base)("Counting", (base,), members)


def _named(function, name):
    """`function` as a def statement named `name` makes it."""
    function.__code__ = function.__code__.replace(co_name=name, co_qualname=name)
    function.__name__ = function.__qualname__ = name
    return function


SHAPES = ["helper method", "lambda class attribute", "comprehension", "partialmethod",
          "lambda on the instance", "callable object on the instance",
          "cooperative super() chain"]


@pytest.mark.parametrize("operation", list(OPERATIONS))
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("caller", ["Python", "native code"])
def test_each_shape_of_override_runs_its_body_once(operation, shape, caller):
    base, arguments = OPERATIONS[operation]
    args = arguments()
    obj = counting_class(operation, shape)()
    if caller == "Python":
        getattr(obj, operation)(*args)
    else:
        # From outside any override, the base method reaches the override
        # through the trampoline, as native code does.
        getattr(base, operation)(obj, *args)
    body = ["B", "A"] if shape == "cooperative super() chain" else ["body"]
    assert obj.runs == body + ["base"]


class CallingTheBase(InstrumentationProvider):
    def Log(self, log_level, line):
        InstrumentationProvider.Log(self, log_level, line)


class RecordingChild(CallingTheBase):
    def __init__(self):
        super().__init__()
        self.calls = []

    def Log(self, log_level, line):
        self.calls.append(("Log", log_level, line))


@pytest.mark.parametrize("call", [
    # A function named like the operation, called with the object first.
    _named(lambda provider, *args: InstrumentationProvider.Log(provider, *args), "Log"),
    # The parent class's implementation, called by name.
    CallingTheBase.Log,
])
def test_a_base_call_from_a_function_that_is_not_the_override_reaches_it(call):
    provider = RecordingChild()
    call(provider, LogLevel.kInfo, b"x")
    assert provider.calls == [("Log", LogLevel.kInfo, b"x")]


class Hub:
    """Parks each worker greenlet once, at its first wait, as a hub does
    for a cooperative socket; remembers the order they parked in."""

    def __init__(self, greenlet):
        self.greenlet, self.hub, self.parked = greenlet, greenlet.getcurrent(), []

    def wait(self):
        current = self.greenlet.getcurrent()
        if current is not self.hub and current not in self.parked:
            self.parked.append(current)
            self.hub.switch()


class Parking(InstrumentationProvider):
    """Takes each line, after waiting for the hub."""

    def __init__(self, hub):
        super().__init__()
        self.hub, self.lines = hub, []

    def Log(self, log_level, line):
        self.lines.append(line)
        self.hub.wait()


def build_a_manager_waiting_in(hub):
    """Builds a push manager whose network delegate waits for the hub before
    it answers."""
    class Waiting(NetworkDelegate):
        def IsOnline(self):
            return False

        def ListenForNetworkStatusChange(self, callback):
            hub.wait()
            callback(False)

    PushNotificationManager(PushNotificationManagerOptions(), Waiting(), MetricsDelegate(),
                            TaskExecutor(), HttpClient())


def lines_of_a_manager():
    provider = Cooperative()
    logged_natively(provider)
    return provider.lines


@pytest.mark.parametrize("end_the_first", ["resume", "collect"])
@pytest.mark.parametrize("waiting_in", ["Log", "ListenForNetworkStatusChange"])
def test_greenlets_parked_inside_bound_calls_end_in_any_order(greenlet, capfd, waiting_in,
                                                              end_the_first):
    expected = lines_of_a_manager()
    hub = Hub(greenlet)
    provider = Parking(hub)
    Logger.Initialize(provider)
    try:
        build = build_a_manager if waiting_in == "Log" else \
            functools.partial(build_a_manager_waiting_in, hub)
        workers = [greenlet.greenlet(build) for _ in range(2)]
        for worker in workers:
            worker.switch()
        assert hub.parked == workers
        # The first to wait ends first, while the second is still inside its
        # bound call: by running on, or by being thrown GreenletExit.
        if end_the_first == "resume":
            workers[0].switch()
        else:
            workers[0].throw()
        assert workers[0].dead and not workers[1].dead
        workers[1].switch()
        assert workers[1].dead
    finally:
        Logger.Initialize(None)
    # Every line of each worker reached the provider once, the second's
    # while the first waited inside its Log; but for those the first logged
    # once thrown GreenletExit, which went to standard error.
    written = [line.encode() for line in capfd.readouterr().err.splitlines()]
    assert (len(written) > 0) == (end_the_first == "collect")
    assert sorted(provider.lines + written) == sorted(expected * 2)


class WaitingOnEveryLine(InstrumentationProvider):
    """Waits for the hub greenlet before it takes each line, as a provider
    writing each line to a cooperative socket does."""

    def __init__(self, hub):
        super().__init__()
        self.hub, self.lines = hub, []

    def Log(self, log_level, line):
        self.hub.switch()
        self.lines.append(line)


@pytest.mark.parametrize("end", ["throw", "collect"])
def test_a_greenlet_ended_inside_a_log_that_waits_on_every_line_dies(greenlet, capfd, end):
    """A greenlet thrown GreenletExit, or collected, while it waits inside a
    provider's Log dies once its call has finished its step: the lines that
    step logs meanwhile go to standard error, not to the provider, which
    would park it again at each (it stayed alive, "GreenletExit did not
    kill")."""
    provider = WaitingOnEveryLine(greenlet.getcurrent())
    Logger.Initialize(provider)
    try:
        worker = greenlet.greenlet(build_a_manager)
        worker.switch()
        if end == "throw":
            worker.throw()
            ended = worker.dead
        else:
            watched = weakref.ref(worker)
            del worker
            gc.collect()
            ended = watched() is None
    finally:
        Logger.Initialize(None)
    assert ended and provider.lines == []
    assert capfd.readouterr().err.count("\n") == len(lines_of_a_manager()) - 1


def in_an_asyncio_task(work):
    async def run():
        work()
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(loop.create_task(run()))
    finally:
        loop.close()


@pytest.mark.parametrize("run", [
    lambda work: work(),
    lambda work: contextvars.copy_context().run(work),
    in_an_asyncio_task,
    lambda work: build_a_manager(inside_the_delegate=work),
], ids=["directly", "in a copied context", "in an asyncio task",
        "in an override that native code calls"])
def test_lines_a_provider_logs_while_it_takes_one_go_to_standard_error(capfd, run):
    expected = lines_of_a_manager()

    class Reentering(Cooperative):
        def Log(self, log_level, line):
            self.lines.append(line)
            if len(self.lines) == 1:
                run(build_a_manager)

    provider = Reentering()
    logged_natively(provider)
    assert provider.lines == expected
    written = capfd.readouterr().err
    assert all(line.decode() in written for line in expected)


def started_with_another_parent(greenlet, work):
    starter = greenlet.getcurrent()

    def run():
        work()
        starter.switch()
    greenlet.greenlet(run, parent=greenlet.greenlet(lambda: None)).switch()


def started_naming_no_greenlet_its_spawner(greenlet, work):
    class Named(greenlet.greenlet):
        spawning_greenlet = "job-42"  # a host's own meaning of the name
    Named(work).switch()


def started_with_a_spawner_property(greenlet, work):
    # Host code the switch hook must not run: it could raise, switch, or take
    # a signal's stop and lose it.
    class Reckoning(greenlet.greenlet):
        @property
        def spawning_greenlet(self):
            return self  # read, it would hide the greenlet that started it
    Reckoning(work).switch()


def started_under_a_host_tracer(shape, greenlet, work):
    with host_objects.a_host_tracer_chaining_the_hook(greenlet, shape):
        greenlet.greenlet(work).switch()


@pytest.mark.parametrize("start_and_wait", [
    lambda greenlet, work: greenlet.greenlet(work).switch(),
    lambda greenlet, work: greenlet.greenlet(lambda: greenlet.greenlet(work).switch()).switch(),
    started_with_another_parent,
    started_naming_no_greenlet_its_spawner,
    started_with_a_spawner_property,
] + [functools.partial(started_under_a_host_tracer, shape)
      for shape in host_objects.TRACERS_OVER_THE_HOOK],
    ids=["started", "started by a greenlet it started", "started with another parent",
         "naming no greenlet its spawner", "with a spawner property"] +
        ["under a host tracer: " + shape for shape in host_objects.TRACERS_OVER_THE_HOOK])
def test_lines_a_worker_of_a_providers_log_logs_go_to_standard_error(greenlet, capfd,
                                                                     start_and_wait):
    """A greenlet that the provider's Log starts, and waits for, is the
    provider's own work: handing its lines to the provider again started a
    worker for each, without end."""
    expected, provider, written = host_objects.build_handing_each_line_to_a_worker(
        functools.partial(start_and_wait, greenlet), capfd)
    assert provider.calls == len(expected) and provider.lines == expected
    assert sorted(written.encode().splitlines()) == sorted(expected * len(expected))


@pytest.mark.parametrize("shape", ["function", "noting object", "chained twice"])
def test_greenlets_resumed_while_a_log_waits_under_a_host_tracer_log_to_the_provider(
        greenlet, capfd, monkeypatch, shape):
    """The main greenlet, and another resumed, while a greenlet waits inside
    the provider's Log under a host tracer (one that keeps the last switch,
    which names the greenlet resumed): their lines are theirs, not that Log's
    work, and what the resumed greenlet lets go of is freed meanwhile. The
    switch hook runs no host code (a host's wrapper of greenlet.gettrace)."""
    expected = lines_of_a_manager()
    main = greenlet.getcurrent()

    def resumed():
        dropped = Cooperative()
        main.switch(weakref.ref(dropped))
        del dropped
        build_a_manager()
        main.switch()

    class WaitingOnce(Cooperative):
        waited = False

        def Log(self, log_level, line):
            super().Log(log_level, line)
            if greenlet.getcurrent() is waiter and not self.waited:
                self.waited = True
                main.switch()

    other = greenlet.greenlet(resumed)
    dropped = other.switch()
    waiter = greenlet.greenlet(build_a_manager)
    provider = WaitingOnce()
    Logger.Initialize(provider)
    try:
        with host_objects.a_host_tracer_chaining_the_hook(greenlet, shape):
            wrapped = []
            monkeypatch.setattr(greenlet, "gettrace",
                                lambda gettrace=greenlet.gettrace: wrapped.append(1) or gettrace())
            waiter.switch()  # back once it waits inside the Log
            build_a_manager()
            other.switch()
            freed = dropped() is None
            waiter.switch()
            monkeypatch.undo()
    finally:
        Logger.Initialize(None)
    assert waiter.dead and freed and wrapped == []
    assert sorted(provider.lines) == sorted(expected * 3)
    assert capfd.readouterr().err == ""


def test_a_worker_a_providers_log_leaves_running_logs_to_it_once_that_log_returned(greenlet,
                                                                                 capfd):
    expected = lines_of_a_manager()

    class StartingAWorkerOnce(Cooperative):
        worker = None

        def Log(self, log_level, line):
            if self.worker is None:
                self.worker = greenlet.greenlet(work)
                self.worker.switch()
            super().Log(log_level, line)

    def work():
        build_a_manager()  # while the Log that started it waits for it
        greenlet.getcurrent().parent.switch()
        build_a_manager()  # once that Log returned

    provider = StartingAWorkerOnce()
    Logger.Initialize(provider)
    try:
        build_a_manager()
        provider.worker.switch()
    finally:
        Logger.Initialize(None)
    assert provider.worker.dead and provider.lines == expected * 2
    assert sorted(capfd.readouterr().err.encode().splitlines()) == sorted(expected)


class CopyingTheContext(Cooperative):
    """Hands a base call to a context copied while the override runs, to be
    made after it returned."""

    def __init__(self, hand_over):
        super().__init__()
        self.hand_over = hand_over

    def Log(self, log_level, line):
        self.lines.append(line)
        if len(self.lines) == 1:
            self.hand_over(lambda: base_call_from_outside(self))


def run_later_in_a_copy(calls):
    def hand_over(call):
        context = contextvars.copy_context()
        calls.append(lambda: context.run(call))
    return hand_over


def run_in_an_asyncio_task(calls):
    def hand_over(call):
        async def task():
            call()
        loop = asyncio.new_event_loop()
        calls.append(lambda: loop.run_until_complete(pending) or loop.close())
        pending = loop.create_task(task())
    return hand_over


@pytest.mark.parametrize("hand_over", [run_later_in_a_copy, run_in_an_asyncio_task])
def test_a_base_call_from_a_context_copied_inside_the_override_reaches_it(hand_over):
    calls = []
    provider = CopyingTheContext(hand_over(calls))
    base_call_from_outside(provider)
    for call in calls:
        call()
    assert provider.lines == [b"x", b"x"]
    assert provider.base_errors == []


def test_a_context_copied_inside_the_override_does_not_keep_the_object():
    contexts = []

    class Copying(Cooperative):
        def Log(self, log_level, line):
            contexts.append(contextvars.copy_context())

    provider = Copying()
    base_call_from_outside(provider)
    dropped = weakref.ref(provider)
    del provider
    gc.collect()
    assert dropped() is None and len(contexts) == 1


def test_the_mark_is_out_of_the_hosts_reach():
    seen = []

    class Looking(Cooperative):
        def Log(self, log_level, line):
            seen.extend(contextvars.copy_context())
            super().Log(log_level, line)

    provider = Looking()
    logged_natively(provider)
    # Nothing of the mark among the context's variables, for host code to
    # read or set; the base call still ran the base.
    assert seen and [v for v in seen if v.name.startswith("orbin")] == []
    assert provider.base_errors == [PURE % "Log"] * len(provider.lines)


def hook_imports(monkeypatch):
    imported = []
    real_import = builtins.__import__

    def recording_import(name, *args, **kwargs):
        imported.append(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", recording_import)
    return imported


def block_functools(monkeypatch):
    monkeypatch.setitem(sys.modules, "functools", None)
    return []


class AnsweringAtOnce(HttpDelegate):
    def OnRequestDataRequestedAsync(self, size, callback):
        callback(1, b"d")


@pytest.mark.parametrize("hook", [hook_imports, block_functools])
def test_a_base_call_imports_nothing(monkeypatch, hook):
    inside, outside = DirectlyForwarding(), Recording()
    answers = []
    imported = hook(monkeypatch)
    with pytest.raises(RuntimeError) as error:
        inside.Log(LogLevel.kInfo, b"x")
    InstrumentationProvider.Log(outside, LogLevel.kInfo, b"y")
    HttpDelegate.OnRequestDataRequestedAsync(AnsweringAtOnce(), 8,
                                             lambda *answer: answers.append(answer))
    monkeypatch.undo()
    assert str(error.value) == PURE % "Log"
    assert outside.calls == [("Log", LogLevel.kInfo, b"y")] and imported == []
    assert answers == [(1, b"d")]


@pytest.mark.parametrize("args", [
    (FieldEvent(2), 1.0),
    (FieldEvent(2), -1),
    (FieldEvent(2), 2**64),
    (2, 1),
])
def test_field_event_arguments_are_checked(args):
    with pytest.raises(TypeError):
        InstrumentationProvider.BeginFieldEvent(Recording(), *args)


@pytest.mark.parametrize("args", [(1, b"x"), (LogLevel.kInfo, "text")])
def test_log_arguments_are_checked(args):
    with pytest.raises(TypeError):
        InstrumentationProvider.Log(Recording(), *args)


def test_metrics_delegate_surface():
    delegate = MetricsDelegate()
    assert not hasattr(delegate, "RecordAssertionId")
    with pytest.raises(TypeError):
        delegate.RecordAssertion("file.cc:1:F")

    class Subclass(MetricsDelegate):
        pass

    assert isinstance(Subclass(), MetricsDelegate)


def test_log_delivers_the_whole_line_with_its_nul_bytes():
    provider = Recording()
    InstrumentationProvider.Log(provider, LogLevel.kInfo, b"before\x00after\x00")
    assert provider.calls == [("Log", LogLevel.kInfo, b"before\x00after\x00")]


# --- Stacks that greenlets switch between ------------------------------------

# A worker greenlet parks inside a bound call (a manager being built, whose
# network delegate waits for the hub) and is then let go of, while the main
# greenlet builds managers that log through a Python provider: greenlet
# kills the worker wherever the last reference goes, which may be native
# code of the main greenlet's bound call (a collection while it loads
# arguments or builds a tuple, or the provider's result being dropped).
PARKED_AND_DROPPED = r"""
import gc, sys
import greenlet
sys.path[:0] = %(paths)r
from orbin.instrumentation.instrumentation import InstrumentationProvider
from orbin.instrumentation.logging import Logger
from host_objects import Offline, build_a_manager

hub = greenlet.getcurrent()
dropped = []

class Sink(InstrumentationProvider):
    def Log(self, log_level, line):
        return dropped.pop() if dropped else None

sink = Sink()  # the logger keeps a weak handle
Logger.Initialize(sink)
for _ in range(%(rounds)d):
    for _ in range(4):
        worker = greenlet.greenlet(lambda: build_a_manager(Offline(hub.switch)))
        worker.switch()
        if %(by_the_collector)r:
            garbage = [worker]
            garbage.append(garbage)  # only a collection frees it
        else:
            dropped.append(worker)  # the provider hands the last reference back
        del worker
        garbage = None
    for _ in range(10):
        build_a_manager()
gc.collect()
print("ended")
"""


def child_paths():
    """What a child process's script puts first on sys.path: the built
    modules and the tests' own."""
    return [os.path.dirname(orbin.__file__), os.path.dirname(os.path.abspath(__file__))]


@pytest.mark.parametrize("by_the_collector, threshold, rounds", [
    (True, 10, 20), (True, 50, 40), (True, 700, 200), (False, 700, 1),
], ids=["collected at threshold 10", "collected at threshold 50",
        "collected at the default threshold", "the provider's result dropped"])
def test_a_greenlet_let_go_of_inside_another_greenlets_bound_call_ends_cleanly(
        greenlet, by_the_collector, threshold, rounds):
    script = "import gc; gc.set_threshold(%d)\n" % threshold + PARKED_AND_DROPPED % {
        "paths": child_paths(), "rounds": rounds, "by_the_collector": by_the_collector}
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout == "ended\n"


class ParkingOnce(Cooperative):
    """Takes a line, switching to the hub greenlet the first time, then hands
    it to the base method."""

    def __init__(self, hub):
        super().__init__()
        self.hub = hub

    def Log(self, log_level, line):
        self.lines.append(line)
        if len(self.lines) == 1:
            self.hub.switch()
        try:
            InstrumentationProvider.Log(self, log_level, line)
        except RuntimeError as error:
            self.base_errors.append(str(error))


class SwitchingToAWorker(Cooperative):
    """Lets a worker greenlet begin a call into Python of its own (which
    parks) before it takes its first line."""

    def __init__(self, greenlet):
        super().__init__()
        hub = greenlet.getcurrent()
        self.worker = greenlet.greenlet(lambda: base_call_from_outside(ParkingOnce(hub)))

    def Log(self, log_level, line):
        if not self.lines:
            self.worker.switch()
        super().Log(log_level, line)


def test_calls_into_python_that_end_first_in_first_out_leave_later_base_calls_alone(greenlet):
    # Two calls into Python end in the order they began: the main
    # greenlet's, made from the frame of a function called here, and the
    # worker's, begun inside it.
    switching = SwitchingToAWorker(greenlet)
    base_call_from_outside(switching)
    switching.worker.switch()
    assert switching.worker.dead
    provider = host_objects.CountingThroughAHelper()
    # Called from here too: the override's frame lies where the frame of
    # the first call's caller lay.
    provider.Log(LogLevel.kInfo, b"x")
    assert provider.runs == ["body", "base"]


def test_a_base_call_from_inside_another_operations_override_reaches_it_across_a_switch(
        greenlet):
    """The field event's override, which native code calls inside Python's
    call of Log, lets the hub run before it logs: meanwhile a worker's call
    into Python, begun before it, ends."""
    hub = greenlet.getcurrent()
    worker = greenlet.greenlet(lambda: base_call_from_outside(ParkingOnce(hub)))
    worker.switch()

    class LoggingAfterASwitch(LoggingInsideItsFieldEvent):
        def BeginFieldEvent(self, event, id):
            hub.switch()
            super().BeginFieldEvent(event, id)

    provider = LoggingAfterASwitch()
    first = greenlet.greenlet(lambda: provider.Log(LogLevel.kInfo, b"x"))
    first.switch()
    worker.switch()
    first.switch()
    assert first.dead and worker.dead
    assert provider.lines == [b"x", b"began"]


@pytest.mark.parametrize("where", ["class", "instance"])
@pytest.mark.parametrize("builtin", ["function", "bound method"])
def test_a_builtin_override_is_called_as_python_calls_it(capsys, where, builtin):
    taken = {}
    log = print if builtin == "function" else taken.setdefault

    class Builtin(InstrumentationProvider):
        if where == "class":
            Log = log

    provider = Builtin()
    if where == "instance":
        provider.Log = log
    provider.Log(LogLevel.kInfo, b"by Python")
    base_call_from_outside(provider)
    logged_natively(provider)
    if builtin == "function":
        printed = capsys.readouterr().out.splitlines()
        assert printed[:2] == ["LogLevel.kInfo b'by Python'", "LogLevel.kInfo b'x'"]
        assert len(printed) > 2
    else:
        # The first line of each level stays: Python's, then native code's.
        assert taken[LogLevel.kInfo] == b"by Python" and LogLevel.kError in taken


@pytest.mark.parametrize("host_sets_its_tracer", ["before", "after"])
def test_a_hosts_greenlet_tracer_sees_each_switch_beside_the_modules(greenlet,
                                                                     host_sets_its_tracer):
    """greenlet keeps one tracer per thread: the host's and the module's
    (installed by a thread's first bound call) both run, whichever was set
    first, as each calls the one it replaced."""
    outcome = {}

    def on_a_thread_of_its_own():
        seen = []
        replaced = []

        def host_tracer(event, args):
            seen.append(event)
            if replaced[0] is not None:
                replaced[0](event, args)
        if host_sets_its_tracer == "before":
            replaced.append(greenlet.settrace(host_tracer))
        base_call_from_outside(Recording())
        if host_sets_its_tracer == "after":
            replaced.append(greenlet.settrace(host_tracer))
        try:
            switching = SwitchingToAWorker(greenlet)
            base_call_from_outside(switching)
            switching.worker.switch()
            provider = host_objects.CountingThroughAHelper()
            provider.Log(LogLevel.kInfo, b"x")
            outcome.update(seen=seen, runs=provider.runs)
        finally:
            greenlet.settrace(replaced[0])

    thread = threading.Thread(target=on_a_thread_of_its_own)
    thread.start()
    thread.join()
    assert outcome["runs"] == ["body", "base"]
    assert outcome["seen"].count("switch") == 4


def restoring_its_earlier_tracer(greenlet):
    replaced = greenlet.settrace(lambda event, args: None)
    yield
    greenlet.settrace(replaced)


def setting_none(greenlet):
    yield
    greenlet.settrace(None)


def setting_one_that_does_not_chain(greenlet):
    yield
    greenlet.settrace(lambda event, args: None)


def raising_once_from_its_tracer(greenlet):
    def host_tracer(event, args):
        if armed:
            armed.clear()
            raise RuntimeError("the host's tracer")
    armed = []
    greenlet.settrace(host_tracer)
    yield
    armed.append(True)
    with pytest.raises(RuntimeError, match="the host's tracer"):
        greenlet.greenlet(lambda: None).switch()


def holding_it_out_of_the_chain(greenlet):
    # As overlapping gevent.util.assert_switches blocks do: a tracer that no
    # longer chains holds the module's, to be put back later.
    yield
    held = greenlet.settrace(lambda event, args: None)
    yield held


@pytest.mark.parametrize("host_drops_it", [restoring_its_earlier_tracer, setting_none,
                                           setting_one_that_does_not_chain,
                                           raising_once_from_its_tracer,
                                           holding_it_out_of_the_chain])
def test_the_modules_switch_hook_comes_back_once_the_host_drops_it(greenlet, host_drops_it):
    """However the host leaves the module's tracer out of greenlet's chain,
    the thread's next bound call installs it again."""
    outcome = {}

    def on_a_thread_of_its_own():
        try:
            dropping = host_drops_it(greenlet)
            next(dropping)
            base_call_from_outside(Recording())
            next(dropping, None)
            switching = SwitchingToAWorker(greenlet)
            base_call_from_outside(switching)
            switching.worker.switch()
            provider = host_objects.CountingThroughAHelper()
            provider.Log(LogLevel.kInfo, b"x")
            outcome.update(runs=provider.runs)
        finally:
            greenlet.settrace(None)

    thread = threading.Thread(target=on_a_thread_of_its_own)
    thread.start()
    thread.join()
    assert outcome["runs"] == ["body", "base"]


@pytest.mark.parametrize("host_drops_it", [restoring_its_earlier_tracer, setting_none,
                                           setting_one_that_does_not_chain,
                                           raising_once_from_its_tracer,
                                           holding_it_out_of_the_chain])
def test_a_call_resumed_before_the_switch_hook_comes_back_ends_on_its_own_values(
        greenlet, host_drops_it):
    """The host leaves the module's tracer out inside an override that
    native code calls, then resumes a worker waiting inside a call of its
    own: the worker's call ends before any bound call could install the
    hook again."""
    outcome = {}

    def on_a_thread_of_its_own():
        try:
            hub = greenlet.getcurrent()
            dropping = host_drops_it(greenlet)
            next(dropping)
            base_call_from_outside(Recording())
            worker = greenlet.greenlet(lambda: base_call_from_outside(ParkingOnce(hub)))
            worker.switch()

            class DroppingThenResuming(Cooperative):
                def Log(self, log_level, line):
                    if not self.lines:
                        next(dropping, None)
                        worker.switch()
                    super().Log(log_level, line)

            provider = DroppingThenResuming()
            logged_natively(provider)
            outcome.update(worker_ended=worker.dead, lines=len(provider.lines),
                           base_errors=len(provider.base_errors))
        finally:
            greenlet.settrace(None)

    thread = threading.Thread(target=on_a_thread_of_its_own)
    thread.start()
    thread.join()
    # Each base call from inside its override is the pure base's.
    assert outcome["worker_ended"] and outcome["lines"] == outcome["base_errors"] > 0


@pytest.mark.parametrize("first", ["orbin", "windows.volumes"])
def test_the_modules_follow_a_threads_switches_through_one_hook(greenlet, first):
    """orbin and windows.volumes each keep values per stack, and each calls
    into Python on the thread, in either order: one switch hook follows the
    thread's switches for both, and a greenlet that ends inside an override
    leaves the override its values (a second hook in the chain followed each
    switch twice, and the ended greenlet took them)."""
    volumes = pytest.importorskip("windows.volumes")
    calls = [lambda: base_call_from_outside(Recording()),
             lambda: volumes.FindVolumeID(os.stat("/"))]
    if first != "orbin":
        calls.reverse()
    outcome = {}

    class SwitchingToAGreenletThatEnds(Cooperative):
        def Log(self, log_level, line):
            greenlet.greenlet(lambda: None).switch()
            super().Log(log_level, line)

    def on_a_thread_of_its_own():
        try:
            for call in calls:
                call()
            tracer = greenlet.gettrace()
            for _ in range(3):
                for call in calls:
                    call()
            provider = SwitchingToAGreenletThatEnds()
            logged_natively(provider)
            outcome.update(same_tracer=greenlet.gettrace() is tracer, lines=len(provider.lines),
                           base_errors=len(provider.base_errors))
        finally:
            greenlet.settrace(None)

    thread = threading.Thread(target=on_a_thread_of_its_own)
    thread.start()
    thread.join()
    assert outcome["same_tracer"]
    # Each base call from inside its override is the pure base's.
    assert outcome["lines"] == outcome["base_errors"] > 0


# The main greenlet is inside a bound call (a manager being built), and
# inside the provider's Log that native code called, when greenlet is
# imported and a worker parks inside a call of its own, the thread's first
# since; the provider then raises KeyboardInterrupt.
IMPORTED_INSIDE_A_CALL = r"""
import sys
sys.path[:0] = %(paths)r
assert "greenlet" not in sys.modules
from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from orbin.instrumentation.logging import Logger
from host_objects import build_a_manager

class Waiting(InstrumentationProvider):
    def Log(self, log_level, line):
        self.hub.switch()

waiting = Waiting()

class ImportingGreenlet(InstrumentationProvider):
    worker = None
    def Log(self, log_level, line):
        if self.worker is None:
            import greenlet
            waiting.hub = greenlet.getcurrent()
            self.worker = greenlet.greenlet(
                lambda: InstrumentationProvider.Log(waiting, LogLevel.kInfo, b"w"))
            self.worker.switch()
            raise KeyboardInterrupt

importing = ImportingGreenlet()
Logger.Initialize(importing)
try:
    build_a_manager()
    print("returned")
except KeyboardInterrupt:
    print("interrupted while the worker", "ended" if importing.worker.dead else "waits")
"""


def test_greenlet_imported_inside_a_call_leaves_the_call_its_values(greenlet):
    script = IMPORTED_INSIDE_A_CALL % {"paths": child_paths()}
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60)
    assert result.stdout == "interrupted while the worker waits\n", result.stderr[-2000:]


@pytest.mark.parametrize("first_call", ["orbin", "windows.volumes"])
def test_a_threads_first_call_leaves_a_waiting_volumes_call_its_loaders(greenlet, first_call):
    """On a thread of its own, a greenlet inside a windows.volumes call
    switches (in the getter of an attribute the call reads) to one whose
    call is the first on the thread to follow switches; the waiting call's
    argument loaders stay its own."""
    volumes = pytest.importorskip("windows.volumes")
    outcome = {}

    def on_a_thread_of_its_own():
        class SwitchingToTheFirstCall:
            @property
            def st_dev(self):
                first.switch()
                return os.stat("/").st_dev

        def call_first():
            if first_call == "orbin":
                base_call_from_outside(Recording())
            else:
                volumes.FindVolumeID(os.stat("/"))
            waiting.switch()

        first = greenlet.greenlet(call_first)
        waiting = greenlet.greenlet(lambda: volumes.FindVolumeID(SwitchingToTheFirstCall()))
        try:
            outcome["found"] = waiting.switch() == volumes.FindVolumeID(os.stat("/"))
        finally:
            greenlet.settrace(None)

    thread = threading.Thread(target=on_a_thread_of_its_own)
    thread.start()
    thread.join()
    assert outcome["found"]


# A greenlet waits inside windows.volumes.FindVolumeID, switched out by the
# getter of the attribute it reads, then is resumed: pybind11's argument
# loaders, which every module shares, go with it. In a process of its own, as
# the first module to call into Python sets up the switching.
PARKED_INSIDE_A_VOLUMES_CALL = r"""
import os, sys
sys.path[:0] = %(paths)r
import greenlet
import windows.volumes as volumes
from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel

class Recording(InstrumentationProvider):
    def Log(self, log_level, line):
        pass

class SwitchingToTheHub:
    @property
    def st_dev(self):
        hub.switch()
        return os.stat("/").st_dev

def volumes_call():
    return volumes.FindVolumeID(os.stat("/"))

def orbin_call():
    InstrumentationProvider.Log(Recording(), LogLevel.kInfo, b"x")

hub = greenlet.getcurrent()
for call in CALLS:
    globals()[call]()
if HOOK == "dropped":
    volume_info = volumes.VolumeInfo()
    # Once the host drops the hook, a greenlet that began unseen calls in
    # first: a module function, and a method of a class the module makes in
    # Python.
    for call in (volumes_call, lambda: volume_info.FindVolumeID(os.stat("/"))):
        greenlet.settrace(None)
        assert greenlet.greenlet(call).switch() == volumes_call()
saved = greenlet.settrace(None) if HOOK == "out_and_back" else None

def wait_inside_a_volumes_call():
    if HOOK == "out_and_back":
        greenlet.settrace(saved)  # the switch here went unseen
    return volumes.FindVolumeID(SwitchingToTheHub())

waiting = greenlet.greenlet(wait_inside_a_volumes_call)
waiting.switch()
expected = volumes_call()
print(waiting.switch() == expected)
"""


@pytest.mark.parametrize("calls, hook", [
    (["volumes_call", "orbin_call"], "kept"),
    (["orbin_call", "volumes_call"], "kept"),
    (["volumes_call"], "dropped"),
    (["volumes_call", "orbin_call"], "out_and_back"),
], ids=["volumes_then_orbin", "orbin_then_volumes", "volumes_alone_after_the_host_drops_the_hook",
        "with_the_hook_out_and_back"])
def test_a_greenlet_waiting_inside_a_volumes_call_resumes(greenlet, calls, hook):
    pytest.importorskip("windows.volumes")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = [os.path.join(root, "host")] + child_paths()
    script = "CALLS, HOOK = %r, %r\n" % (calls, hook) + (
        PARKED_INSIDE_A_VOLUMES_CALL % {"paths": paths})
    result = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "True\n"), result.stderr[-2000:]
