"""Objects whose native part was never constructed: made with __new__ alone,
or by copying and pickling. Every bound class refuses them with TypeError
instead of handing uninitialised memory to native code."""
import copy
import pickle

import pytest

from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from orbin.instrumentation.location import Location
from orbin.instrumentation.metrics_delegate import MetricsDelegate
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
