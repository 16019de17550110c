"""What Python sees of the transport bridge: buffers, methods and delegates.

Python cannot read buffers back or create request records; those paths are
covered by the C++ tests that embed the interpreter.
"""
import pytest

import orbin
from orbin.proto.status_proto import Status
from orbin.transport.buffer import Buffer
from orbin.transport.chunked_buffer import ChunkedBuffer
from orbin.transport.http_client import HttpMethod, RequestContext
from orbin.transport.http_delegate import HttpDelegate


@pytest.mark.parametrize("args", [
    (b"abcdef", 3), (b"abc", 3), ("\u00e9", 2), (None, 0), (b"", 0),
    (b"\x00\xff",), ("text",), (b"",),
])
def test_buffer_accepts_bytes_text_and_none(args):
    Buffer(*args)


@pytest.mark.parametrize("args", [(b"abc", 4), (None, 1), (b"abc", -1), ("\u00e9", 3)])
def test_buffer_refuses_a_size_its_source_cannot_fill(args):
    with pytest.raises(ValueError):
        Buffer(*args)


@pytest.mark.parametrize("args", [(3,), (None,), (b"abc", "3"), (bytearray(b"x"),)])
def test_buffer_refuses_other_arguments(args):
    with pytest.raises(TypeError):
        Buffer(*args)


def test_chunked_buffer_takes_a_buffer_once_and_leaves_it_usable():
    buffer = Buffer(b"abc")
    ChunkedBuffer(buffer)
    ChunkedBuffer(buffer)  # the moved-from buffer gives one empty chunk
    ChunkedBuffer(b"\x00\xff")
    ChunkedBuffer("\u00e9")
    for bad in (None, 3):
        with pytest.raises(TypeError):
            ChunkedBuffer(bad)


def test_module_doc_strings():
    assert orbin.transport.buffer.__doc__ == "buffer bindings."
    assert orbin.transport.chunked_buffer.__doc__ == "chunked_buffer bindings."
    assert orbin.transport.http_client.__doc__ == "http_client bindings."
    assert orbin.transport.http_delegate.__doc__ == "http_delegate bindings."


def test_http_method_has_five_unexported_members():
    assert {name: int(m) for name, m in HttpMethod.__members__.items()} == {
        "GET": 0, "POST": 1, "PUT": 2, "HEAD": 3, "DELETE": 4}
    assert not hasattr(orbin.transport.http_client, "GET")
    assert HttpMethod(1) == HttpMethod.POST
    assert HttpMethod.POST != 1  # compares only with its own members
    assert HttpMethod(5).name == "???"


def test_request_context_cannot_be_made_in_python():
    with pytest.raises(TypeError):
        RequestContext()


class RecordingDelegate(HttpDelegate):
    """A Python delegate; reached through the base class's methods, every
    call crosses into native code and back through the trampoline."""

    def __init__(self, data=b"", count=None):
        super().__init__()
        self.data = data
        self.count = len(data) if count is None else count
        self.events = []

    def OnRequestDataRequested(self, size):
        return self.count, self.data

    def OnRequestDataRequestedAsync(self, size, callback):
        callback(self.count, self.data)

    def OnResponseCodeReceived(self, http_code):
        self.events.append(http_code)

    def OnResponseHeaderReceived(self, key, value):
        self.events.append((key, value))

    def OnResponseDataChunkReceived(self, buffer):
        self.events.append(type(buffer))

    def FlushReceivedDataChunksAsync(self, callback):
        callback()

    def OnResponseComplete(self, transport_status):
        self.events.append(transport_status)

    def IsOnline(self):
        return None


@pytest.mark.parametrize("data", [b"", b"abc", b"\x00\xff\xfe", "\u00e9".encode()])
def test_request_data_round_trips_as_bytes(data):
    delegate = RecordingDelegate(data)
    assert HttpDelegate.OnRequestDataRequested(delegate, 8) == (len(data), data)
    calls = []
    HttpDelegate.OnRequestDataRequestedAsync(delegate, 8, lambda *args: calls.append(args))
    assert calls == [(len(data), data)]


@pytest.mark.parametrize("data, count", [(b"abc", 9), (b"abc", 4)])
def test_request_data_count_beyond_buffer_or_data_is_refused(data, count):
    delegate = RecordingDelegate(data, count)
    with pytest.raises(ValueError):
        HttpDelegate.OnRequestDataRequested(delegate, 8)
    calls = []
    with pytest.raises(ValueError):
        HttpDelegate.OnRequestDataRequestedAsync(delegate, 8, calls.append)
    assert calls == []


def test_events_reach_python_overrides_through_native_code():
    delegate = RecordingDelegate()
    HttpDelegate.OnResponseCodeReceived(delegate, 200)
    HttpDelegate.OnResponseHeaderReceived(delegate, b"Key", "v\u00e9")
    chunks = ChunkedBuffer(b"body")
    HttpDelegate.OnResponseDataChunkReceived(delegate, chunks)
    HttpDelegate.OnResponseDataChunkReceived(delegate, "text")
    flushed = []
    HttpDelegate.FlushReceivedDataChunksAsync(delegate, lambda: flushed.append(1))
    HttpDelegate.OnResponseComplete(delegate, Status.SUCCESS)
    assert HttpDelegate.IsOnline(delegate) is False
    assert delegate.events == [200, ("Key", "v\u00e9"), ChunkedBuffer, ChunkedBuffer,
                               Status.SUCCESS]
    assert flushed == [1]
    with pytest.raises(TypeError):
        HttpDelegate.OnResponseComplete(delegate, 1)


def test_override_exceptions_travel_back_unchanged():
    class Failing(RecordingDelegate):
        def OnResponseCodeReceived(self, http_code):
            raise KeyError(http_code)

    with pytest.raises(KeyError):
        HttpDelegate.OnResponseCodeReceived(Failing(), 500)


@pytest.mark.parametrize("operation, args", [
    ("OnRequestDataRequested", (8,)),
    ("OnRequestDataRequestedAsync", (8, None)),
    ("OnResponseCodeReceived", (200,)),
    ("OnResponseHeaderReceived", ("k", "v")),
    ("OnResponseDataChunkReceived", ("x",)),
    ("FlushReceivedDataChunksAsync", (None,)),
    ("OnResponseComplete", (Status.SUCCESS,)),
    ("IsOnline", ()),
])
def test_operations_without_override_raise_pure_virtual(operation, args):
    with pytest.raises(RuntimeError) as error:
        getattr(HttpDelegate(), operation)(*args)
    assert str(error.value) == (
        'Tried to call pure virtual function "HttpDelegate::%s"' % operation)


def test_new_delegates_are_not_cancelled():
    first = HttpDelegate()
    assert first.ShouldCancelRequest() is False
    assert HttpDelegate(first).ShouldCancelRequest() is False
    assert HttpDelegate(delegate=RecordingDelegate()).ShouldCancelRequest() is False

