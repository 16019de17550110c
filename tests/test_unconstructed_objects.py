"""Objects whose native part was never constructed: made with __new__ alone,
or by copying and pickling. Every bound class refuses them with TypeError
instead of handing uninitialised memory to native code."""
import copy
import importlib
import pickle

import pytest

from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from orbin.instrumentation.location import Location
from orbin.instrumentation.logging import Logger
from orbin.instrumentation.metrics_delegate import MetricsDelegate
from orbin.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from orbin.invalidations.tellan import NetworkDelegate
from orbin.proto.invalidations_proto import TellanCredentials, TellanToken
from orbin.proto.status_proto import Status
from orbin.threading.task_executor import TaskExecutor
from orbin.transport.buffer import Buffer
from orbin.transport.chunked_buffer import ChunkedBuffer
from orbin.transport.http_client import HttpClient
from orbin.transport.http_delegate import HttpDelegate


class Delegate(HttpDelegate):
    def __getstate__(self):
        return {}

    def OnResponseCodeReceived(self, http_code):
        pass


def bare(cls):
    return cls.__new__(cls)


USES = {
    "HttpDelegate.ShouldCancelRequest": lambda: bare(Delegate).ShouldCancelRequest(),
    "HttpDelegate.OnResponseCodeReceived":
        lambda: HttpDelegate.OnResponseCodeReceived(bare(Delegate), 200),
    "HttpDelegate.OnRequestDataRequested":
        lambda: HttpDelegate.OnRequestDataRequested(bare(HttpDelegate), 8),
    "HttpDelegate(delegate)": lambda: HttpDelegate(bare(HttpDelegate)),
    "InstrumentationProvider.Log":
        lambda: InstrumentationProvider.Log(bare(InstrumentationProvider), LogLevel.kInfo, b"x"),
    "TellanToken.value": lambda: bare(TellanToken).value(),
    "TellanToken.ParseFromString": lambda: bare(TellanToken).ParseFromString(b""),
    "TellanCredentials.SerializeAsString": lambda: bare(TellanCredentials).SerializeAsString(),
    "ChunkedBuffer(Buffer)": lambda: ChunkedBuffer(bare(Buffer)),
    "Location.ToString": lambda: bare(Location).ToString(),
    "MetricsDelegate.RecordAssertion": lambda: bare(MetricsDelegate).RecordAssertion(None),
    "TaskExecutor.ScheduleWork": lambda: bare(TaskExecutor).ScheduleWork(0, None, None),
    "HttpClient.Execute": lambda: bare(HttpClient).Execute(None, None),
    "Status": lambda: int(bare(Status)),
    # Taken by shared handle.
    "Logger.Initialize": lambda: Logger.Initialize(bare(InstrumentationProvider)),
    "PushNotificationManager(bare host object)": lambda: PushNotificationManager(
        PushNotificationManagerOptions(), bare(NetworkDelegate), MetricsDelegate(),
        TaskExecutor(), HttpClient()),
}


@pytest.mark.parametrize("use", USES.values(), ids=USES.keys())
def test_using_an_unconstructed_object_raises_type_error(use):
    with pytest.raises(TypeError, match="never constructed"):
        use()


@pytest.mark.parametrize("duplicate", [
    copy.copy, copy.deepcopy, lambda delegate: pickle.loads(pickle.dumps(delegate)),
], ids=["copy", "deepcopy", "pickle"])
@pytest.mark.parametrize("make", [Delegate, HttpDelegate, lambda: Buffer(b"abc")],
                         ids=["subclass", "base", "buffer"])
def test_copying_an_object_without_pickling_support_is_refused(duplicate, make):
    with pytest.raises(TypeError, match="cannot pickle"):
        duplicate(make())


def test_classes_that_restore_their_state_still_copy():
    assert pickle.loads(pickle.dumps(Status.AUTH_ERROR)) == Status.AUTH_ERROR
    assert copy.copy(Status.SUCCESS) == Status.SUCCESS

    class Restoring(HttpDelegate):
        def __getstate__(self):
            return {"name": self.name}

        def __setstate__(self, state):
            HttpDelegate.__init__(self)
            self.__dict__.update(state)

    original = Restoring()
    original.name = "kept"
    for restored in (copy.copy(original), copy.deepcopy(original)):
        assert restored.name == "kept" and restored.ShouldCancelRequest() is False


TREE = ["instrumentation.instrumentation", "instrumentation.location", "instrumentation.logging",
        "instrumentation.metrics_delegate", "invalidations.tellan",
        "invalidations.push_notification_manager", "proto.field_event_proto",
        "proto.invalidations_proto", "proto.status_proto", "proto.trace_event_proto",
        "threading.task_executor", "transport.buffer", "transport.chunked_buffer",
        "transport.http_client", "transport.http_delegate"]


def is_bound_function(value):
    return (type(value).__name__ == "builtin_function_or_method"
            and type(value.__self__).__name__ == "PyCapsule")


def bound_functions():
    """(name, class, function) of every function the bound classes define:
    methods, static methods, constructors and property accessors."""
    for path in TREE:
        for cls in vars(importlib.import_module("orbin." + path)).values():
            if not isinstance(cls, type):
                continue
            for attribute, value in vars(cls).items():
                if isinstance(value, property):
                    parts = {"fget": value.fget, "fset": value.fset}
                else:
                    parts = {"": value}
                for part, function in parts.items():
                    # Methods, static methods and accessors wrap the function.
                    function = getattr(function, "__func__", function)
                    if is_bound_function(function):
                        yield ".".join(filter(None, [cls.__name__, attribute, part])), cls, function


BOUND_FUNCTIONS = sorted(bound_functions(), key=lambda case: case[0])


@pytest.mark.parametrize("name,cls,function", BOUND_FUNCTIONS,
                         ids=[case[0] for case in BOUND_FUNCTIONS])
def test_every_bound_function_refuses_an_unconstructed_argument(name, cls, function):
    """Every bound function passes the module's entry gate, which refuses
    such an argument before pybind11 converts anything."""
    argument = bare(Buffer)
    constructing = name.endswith(("__init__", "__setstate__"))
    with pytest.raises(TypeError, match="never constructed"):
        function(*([cls.__new__(cls)] if constructing else []), argument)
