"""What Python sees of the logger, the instrumentation provider and the
metrics delegate."""
import functools

import pytest

from orbin.instrumentation import instrumentation, logging, metrics_delegate
from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from orbin.instrumentation.logging import Logger
from orbin.instrumentation.metrics_delegate import MetricsDelegate
from orbin.proto.field_event_proto import FieldEvent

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


@pytest.mark.parametrize("provider", [
    DirectlyForwarding, ForwardingThroughAHelper, ForwardingThroughALambda,
    ForwardingThroughAComprehension, ForwardingItsArguments, ForwardingAsAPartialMethod])
def test_base_method_called_from_inside_its_override_is_pure(provider):
    with pytest.raises(RuntimeError, match="InstrumentationProvider::Log"):
        provider().Log(LogLevel.kInfo, b"x")


def test_base_method_called_on_another_object_reaches_its_override():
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

    end = Relaying()
    Relaying(end).Log(LogLevel.kInfo, b"x")
    assert end.lines == [b"x"]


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
