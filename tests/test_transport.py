"""What Python sees of the transport bridge: buffers, methods and delegates.

Python cannot read buffers back or create request records; those paths are
covered by the C++ tests that embed the interpreter.
"""
import re

import pytest

import orbin
from orbin.proto.status_proto import Status
from orbin.transport.buffer import Buffer
from orbin.transport.chunked_buffer import ChunkedBuffer
from orbin.transport.http_client import HttpClient, HttpMethod, RequestContext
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


_DOCS = [
    (Buffer, "Wraps a move-only dynamic array of bytes."),
    (ChunkedBuffer, "Move-only multi-chunk buffer of bytes."),
    (RequestContext, "Request parameters passed by the client to the HttpClient."),
    (HttpClient, "This abstract class implements a basic HTTP client that supports executing "
                 "HTTP requests.  Clients should subclass this and implement Execute()."),
    (HttpDelegate, "This is used for interacting with requests executed by the HttpClient."),
]

_MEMBER_DOCS = [
    (Buffer.__init__, "(self: orbin.transport.buffer.Buffer, buf: ", "Constructor."),
    (Buffer.__init__, "(self: orbin.transport.buffer.Buffer, buffer: ",
     "Python-only overloaded constructor (doesn't need buffer size)."),
    (ChunkedBuffer.__init__, "buffer: orbin.transport.buffer.Buffer)",
     "Constructor.  Note that the passed Buffer instance will be moved, so it is not safe to "
     "use afterwards."),
    (ChunkedBuffer.__init__, "buffer: Union[bytes, str])",
     "Python-only overloaded constructor (doesn't need an intermediate Buffer instance)."),
    (HttpClient.__init__, "(self: orbin.transport.http_client.HttpClient)", "Constructor."),
    (HttpClient.Execute,
     "(self: orbin.transport.http_client.HttpClient, request_context: "
     "orbin.transport.http_client.RequestContext, delegate: "
     "orbin.transport.http_delegate.HttpDelegate) -> None",
     "Executes the HTTP request defined by |request_context|, notifying different events to "
     "|delegate| (see HttpDelegate interface)."),
    (HttpDelegate.__init__, "(self: orbin.transport.http_delegate.HttpDelegate)", "Constructor."),
    (HttpDelegate.__init__, "delegate: orbin.transport.http_delegate.HttpDelegate)",
     "Python-only overloaded constructor to allow overriding should_cancel_request without "
     "having to mess with shared_ptr and atomic."),
    (HttpDelegate.OnRequestDataRequested, "size: int) -> Tuple[int, bytes]",
     "Returns request data.  Note that original method modifies a char* buffer argument "
     "instead, so it was changed to work in Python."),
    (HttpDelegate.OnRequestDataRequestedAsync,
     "size: int, callback: Callable[[int, bytes], None]) -> None",
     "Gets request data from async reader, calling callback with the read bytes and data when "
     "done.  Note that original method modifies a char* buffer argument instead, so it  was "
     "changed to work in Python by passing the data to the callback called when done."),
    (HttpDelegate.OnResponseCodeReceived, "http_code: int) -> None",
     "Called with the response code, when received."),
    (HttpDelegate.OnResponseHeaderReceived, "key: str, value: str) -> None",
     "Called with a response header, every time one is received."),
    (HttpDelegate.OnResponseDataChunkReceived,
     "buffer: orbin.transport.chunked_buffer.ChunkedBuffer) -> None",
     "Called with a response data chunk, everytime one is received.  Note it will move the "
     "passed ChunkedBuffer instance, so it is not safe to use it afterwards."),
    (HttpDelegate.OnResponseDataChunkReceived, "buffer: Union[bytes, str]) -> None",
     "Python-only overloaded instance method (doesn't need an intermediate ChunkedBuffer "
     "instance)."),
    (HttpDelegate.FlushReceivedDataChunksAsync, "callback: Callable[[], None]) -> None",
     "Called to flush the data chunks received."),
    (HttpDelegate.OnResponseComplete,
     "transport_status: orbin.proto.status_proto.Status) -> None",
     "Called when the response is complete."),
    (HttpDelegate.IsOnline, "HttpDelegate) -> bool", "Returns True if online, False otherwise."),
    (HttpDelegate.ShouldCancelRequest, "HttpDelegate) -> bool",
     "Returns True if the request was cancelled and execution should stop."),
]


@pytest.mark.parametrize("cls, doc", _DOCS, ids=[cls.__name__ for cls, _ in _DOCS])
def test_class_doc_strings(cls, doc):
    assert cls.__doc__ == doc


@pytest.mark.parametrize("member, signature, doc", _MEMBER_DOCS,
                         ids=[member.__name__ for member, _, _ in _MEMBER_DOCS])
def test_member_signatures_and_doc_strings(member, signature, doc):
    # Each overload renders as its signature line, a blank line, its doc string.
    pattern = re.escape(signature) + r"[^\n]*\n\n" + re.escape(doc) + r"\n"
    assert re.search(pattern, member.__doc__), member.__doc__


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



def test_override_that_fails_to_be_read_raises_its_own_error():
    class Broken(RecordingDelegate):
        @property
        def OnResponseCodeReceived(self):
            raise KeyError("broken override")

    with pytest.raises(KeyError, match="broken override"):
        HttpDelegate.OnResponseCodeReceived(Broken(), 200)


def test_refused_async_answer_leaves_the_callback_usable():
    answers = []

    class Retrying(RecordingDelegate):
        def OnRequestDataRequestedAsync(self, size, callback):
            with pytest.raises(ValueError):
                callback(9, b"abcdefghi")
            callback(3, b"abc")
            with pytest.raises(RuntimeError):
                callback(3, b"abc")

    HttpDelegate.OnRequestDataRequestedAsync(Retrying(), 8, lambda *args: answers.append(args))
    assert answers == [(3, b"abc")]


@pytest.mark.parametrize("operation, args", [
    ("OnRequestDataRequestedAsync", (8,)),
    ("FlushReceivedDataChunksAsync", ()),
])
def test_kept_callback_that_refers_back_does_not_keep_its_delegate_alive(operation, args):
    import gc
    import weakref

    class Keeping(RecordingDelegate):
        def OnRequestDataRequestedAsync(self, size, callback):
            self.kept = callback

        def FlushReceivedDataChunksAsync(self, callback):
            self.kept = callback

    delegate = Keeping()
    getattr(HttpDelegate, operation)(delegate, *args, lambda *_: delegate.events.append(1))
    watch = weakref.ref(delegate)
    del delegate
    gc.collect()
    assert watch() is None


def test_called_async_callback_lets_go_of_the_callers_callable():
    import weakref

    class Answering(RecordingDelegate):
        def OnRequestDataRequestedAsync(self, size, callback):
            self.kept = callback
            callback(0, b"")

    class Callable:
        def __call__(self, count, data):
            pass

    callable_ = Callable()
    watch = weakref.ref(callable_)
    delegate = Answering()
    HttpDelegate.OnRequestDataRequestedAsync(delegate, 8, callable_)
    del callable_
    assert watch() is None
