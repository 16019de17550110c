"""The example host's HTTP client driving Python delegates."""
import ctypes
import gc
import gzip
import http.server
import os
import queue
import re
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import tracemalloc
import types
import weakref

import pytest

import host
import http_client
import loopback_tls
from child_runs import outcomes_of_children
from orbin.proto.status_proto import Status
from orbin.transport.http_client import HttpMethod
from orbin.transport.http_delegate import HttpDelegate


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An answer leaves in one write, head and body together, unless flushed
    # on the way.
    wbufsize = 64 * 1024

    def log_message(self, *args):
        pass

    # The streaming answer holds its second chunk back until the test has
    # seen the first one arrive.
    second_chunk_allowed = threading.Event()

    # Requests to /together wait until this many have arrived.
    together = None

    def do_GET(self):
        self.close_connection = True
        if self.path == "/together":
            Handler.together.wait()
        if self.path == "/stream":
            self._stream()
            return
        if self.path == "/quiet":
            self._stay_quiet()
            return
        if self.path == "/flood":
            self._flood()
            return
        if self.path == "/malformed-header":
            # http.client takes the head to end at the line that is no header.
            self.wfile.write(b"HTTP/1.1 200 OK\r\nX-First: 1\r\nNot A Token: 2\r\n"
                             b"Content-Length: 2\r\n\r\nok")
            return
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.do_GET()

    def _start_chunked(self):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()

    def _stream(self):
        self._start_chunked()
        self.wfile.write(b"5\r\nfirst\r\n")
        self.wfile.flush()
        if Handler.second_chunk_allowed.wait(10):
            self.wfile.write(b"6\r\nsecond\r\n0\r\n\r\n")

    def _flood(self):
        # Faster than the client reads, until it hangs up.
        self._start_chunked()
        try:
            while True:
                self.wfile.write(b"1000\r\n%s\r\n" % bytes(0x1000))
                self.wfile.flush()
        except OSError:
            pass

    def _stay_quiet(self):
        self._start_chunked()
        # Until the client hangs up.
        while self.rfile.read(1):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 512  # a burst of transfers connects at once


@pytest.fixture(scope="module")
def base_url():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    yield "http://127.0.0.1:%d" % server.server_address[1]
    server.shutdown()
    server.server_close()


def request(url, max_idle_seconds=-2**63, body_size=None):
    """A GET, or a POST of `body_size` bytes that the delegate supplies."""
    return types.SimpleNamespace(
        http_method=HttpMethod.GET if body_size is None else HttpMethod.POST, url=url,
        headers=[], has_body_data_sender=body_size is not None, has_async_data_reader=False,
        request_body_size=-1 if body_size is None else body_size,
        max_idle_seconds=max_idle_seconds)


class Delegate(HttpDelegate):
    def __init__(self, failing=None, error=KeyError):
        super().__init__()
        self.failing = failing
        self.error = error       # what the failing operation raises
        self.asked = []          # each request for body bytes, by size
        self.checks = 0          # of the cancellation flag
        self.completions = []
        self.operations = []     # (name, thread) of each operation
        self.chunks = []
        self.codes = []
        self.cancelled = False
        self.changed = threading.Condition()

    def _note(self, name, chunk=None):
        with self.changed:
            self.operations.append((name, threading.current_thread()))
            if chunk is not None:
                self.chunks.append(chunk)
            self.changed.notify_all()

    def wait_until(self, condition):
        with self.changed:
            assert self.changed.wait_for(condition, 10)

    def ShouldCancelRequest(self):
        self.checks += 1
        if self.checks > 1:  # the transfer has begun
            self._maybe_fail("ShouldCancelRequest")
        return self.cancelled

    def _maybe_fail(self, operation):
        if operation == self.failing:
            raise self.error(operation)

    def OnResponseCodeReceived(self, http_code):
        self.codes.append(http_code)
        self._note("code")
        self._maybe_fail("OnResponseCodeReceived")

    def OnResponseHeaderReceived(self, key, value):
        self._note("header")
        self._maybe_fail("OnResponseHeaderReceived")

    def OnResponseDataChunkReceived(self, buffer):
        # The chunk's bytes stay native; its arrival is what counts here.
        self._note("chunk", buffer)
        self._maybe_fail("OnResponseDataChunkReceived")

    def FlushReceivedDataChunksAsync(self, callback):
        self._note("flush")
        self._maybe_fail("FlushReceivedDataChunksAsync")
        callback()

    def OnResponseComplete(self, transport_status):
        with self.changed:
            self.completions.append(transport_status)
        self._note("complete")
        self._maybe_fail("OnResponseComplete")

    def IsOnline(self):
        self._maybe_fail("IsOnline")
        return True

    def OnRequestDataRequested(self, size):
        self.asked.append(size)
        self._maybe_fail("OnRequestDataRequested")
        return size, bytes(size)

    def OnRequestDataRequestedAsync(self, size, on_data):
        self.asked.append(size)
        self._maybe_fail("OnRequestDataRequestedAsync")
        on_data(size, bytes(size))


class Owner:
    """A thread that owns delegates: runs what it is handed, in order (at
    once when handed from that thread)."""

    def __init__(self):
        self.work = queue.Queue()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            function, answer = self.work.get()
            try:
                answer.put((True, function()))
            except BaseException as error:
                answer.put((False, error))

    def call(self, function):
        if threading.current_thread() is self.thread:
            return function()
        answer = queue.Queue()
        self.work.put((function, answer))
        ok, value = answer.get(timeout=10)
        if not ok:
            raise value
        return value


# A delegate's operation that fails, and what it raises: an OSError (a file
# it may not read, a full disk) is the delegate's too, no broken connection.
FAILING = [(name, KeyError) for name in (
    "IsOnline", "OnResponseCodeReceived", "OnResponseHeaderReceived",
    "OnResponseDataChunkReceived", "FlushReceivedDataChunksAsync")] + [
    ("OnRequestDataRequested", PermissionError),
    ("OnRequestDataRequestedAsync", PermissionError),
    ("OnResponseCodeReceived", OSError),
    ("OnResponseDataChunkReceived", OSError),
    ("FlushReceivedDataChunksAsync", OSError),
    ("ShouldCancelRequest", OSError),
]
FAILING_IDS = ["%s-%s" % (name, error.__name__) for name, error in FAILING]


def failing_post(url, failing):
    """A POST of 5 bytes, which the delegate gives when asked, or asked
    asynchronously when that is the failing operation."""
    context = request(url, body_size=5)
    context.has_async_data_reader = failing == "OnRequestDataRequestedAsync"
    return context


def raised_by(execute, client, thread_errors):
    """Types of what execute() raised, and then the client's threads."""
    try:
        execute()
    except Exception as error:
        raised = [error]
    else:
        raised = []
    assert client.wait(10)
    client.close()
    return [type(error) for error in raised + thread_errors]


@pytest.mark.parametrize("failing, error", FAILING, ids=FAILING_IDS)
@pytest.mark.parametrize("kept", [False, True], ids=["new_connection", "kept_connection"])
@pytest.mark.parametrize("background", [False, True], ids=["calling_thread", "transfer_thread"])
def test_failing_delegate_is_completed_once_and_its_error_propagates(
        scripted_peer, monkeypatch, failing, error, kept, background):
    peer = scripted_peer(OK, OK, OK)
    client = http_client.HttpClient(timeout=5, run_in_background=background)
    if kept:
        client.Execute(request(peer.url), Delegate())
        assert client.wait(10)
    thread_errors = []
    monkeypatch.setattr(threading, "excepthook", lambda args: thread_errors.append(args.exc_value))
    delegate = Delegate(failing, error)
    raised = raised_by(lambda: client.Execute(failing_post(peer.url, failing), delegate),
                       client, thread_errors)
    assert raised == [error]
    assert delegate.completions == [Status.NETWORK_TRANSPORT_ERROR]
    assert delegate.asked in ([], [5])  # no byte asked twice
    assert peer.connections <= 1  # not sent again on another


@pytest.mark.parametrize("failing, error", FAILING, ids=FAILING_IDS)
def test_failing_dispatched_delegate_is_completed_once_on_its_owners_thread(
        scripted_peer, monkeypatch, failing, error):
    peer = scripted_peer(OK, OK, OK)
    thread_errors = []
    monkeypatch.setattr(threading, "excepthook", lambda args: thread_errors.append(args.exc_value))
    owner = Owner()
    client = http_client.HttpClient(timeout=5, dispatcher=owner.call)
    owner.call(lambda: client.Execute(request(peer.url), Delegate()))  # the kept connection
    assert client.wait(10)
    delegate = Delegate(failing, error)
    # Whether the device is online, and the first body bytes, are asked
    # inside Execute; the rest later.
    raised = raised_by(lambda: owner.call(lambda: client.Execute(
        failing_post(peer.url, failing), delegate)), client, thread_errors)
    assert raised == [error]
    assert delegate.completions == [Status.NETWORK_TRANSPORT_ERROR]
    assert [thread for name, thread in delegate.operations if name == "complete"] == [
        owner.thread]
    assert delegate.asked in ([], [5])
    assert peer.connections == 1


@pytest.mark.parametrize("dispatched", [False, True], ids=["background", "dispatched"])
def test_a_transfer_no_thread_can_be_started_for_fails_at_once(monkeypatch, dispatched):
    start = threading.Thread.start

    def out_of_threads(thread):
        if thread.name == "http-transfer":
            raise RuntimeError("can't start new thread")
        start(thread)

    monkeypatch.setattr(threading.Thread, "start", out_of_threads)
    owner = Owner()
    delegate = Delegate()
    client = http_client.HttpClient(timeout=5, run_in_background=True,
                                    dispatcher=owner.call if dispatched else None)
    owner.call(lambda: client.Execute(request("http://127.0.0.1:9/"), delegate))
    assert delegate.completions == [Status.NETWORK_TRANSPORT_ERROR]
    assert client.wait(0)


def completed_in_a_forked_child(client):
    """Whether a transfer the client is offered in a forked child completes
    there (the parent's threads are not in the child)."""
    pid = os.fork()
    if pid == 0:
        delegate = Delegate()
        client.Execute(request("http://127.0.0.1:9/"), delegate)
        with delegate.changed:
            completed = delegate.changed.wait_for(lambda: delegate.completions, 5)
        os._exit(0 if completed and client.wait(5) else 1)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status) == 0
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return False


def test_a_forked_child_does_not_wait_for_its_parents_idle_thread():
    client = http_client.HttpClient(timeout=5, run_in_background=True)
    delegate = Delegate()
    client.Execute(request("http://127.0.0.1:9/"), delegate)
    delegate.wait_until(lambda: delegate.completions)
    assert client.wait(10)  # its thread now waits for the next transfer
    assert completed_in_a_forked_child(client)



# A stop that lands as a transfer is handed to an idle thread, once it is
# queued (a profile hook raises it as the append returns, where a signal's
# handler would run), reaches the caller, as one in threading's own steps
# does; the client works on, and the next transfer wakes the thread for both.
def test_a_stop_landing_as_a_transfer_is_queued_reaches_the_caller_and_the_client_works_on(
        base_url):
    client = http_client.HttpClient(timeout=5, run_in_background=True)
    first, delegate, later, landed = Delegate(), Delegate(), Delegate(), []
    client.Execute(request(base_url + "/"), first)
    first.wait_until(lambda: first.completions)
    assert client.wait(10)  # its thread now waits for the next transfer

    def lands(frame, event, arg):
        if (event == "c_return" and frame.f_code is http_client._TransferThreads.run.__code__
                and getattr(arg, "__name__", None) == "append" and not landed):
            landed.append(True)
            raise KeyboardInterrupt
    sys.setprofile(lands)
    try:
        client.Execute(request(base_url + "/"), delegate)
    except KeyboardInterrupt:
        landed.append("reached the caller")
    finally:
        sys.setprofile(None)
    try:
        assert landed == [True, "reached the caller"]
        client.Execute(request(base_url + "/"), later)
        assert client.wait(10)
        assert delegate.completions == later.completions == [Status.SUCCESS]
    finally:
        client.close()

def test_a_forked_child_starts_threads_while_a_parents_thread_was_starting():
    starting, forked = threading.Event(), threading.Event()

    def start_thread():
        # Held across a thread's start, as the parent's thread was forked.
        with http_client._exit_lock:
            starting.set()
            forked.wait(10)
    holder = threading.Thread(target=start_thread)
    holder.start()
    try:
        assert starting.wait(10)
        assert completed_in_a_forked_child(http_client.HttpClient(run_in_background=True))
    finally:
        forked.set()
        holder.join()


@pytest.mark.parametrize("error", [KeyError, OSError])
@pytest.mark.parametrize("dispatched", [False, True], ids=["calling_thread", "dispatched"])
def test_failing_completion_is_not_repeated(base_url, monkeypatch, dispatched, error):
    thread_errors = []
    monkeypatch.setattr(threading, "excepthook", lambda args: thread_errors.append(args.exc_value))
    owner = Owner()
    client = http_client.HttpClient(timeout=5, dispatcher=owner.call if dispatched else None)
    delegate = Delegate("OnResponseComplete", error)
    raised = raised_by(lambda: owner.call(lambda: client.Execute(
        request(base_url + "/"), delegate)), client, thread_errors)
    assert raised == [error]
    assert delegate.completions == [Status.SUCCESS]


def test_stream_chunks_reach_the_delegate_as_they_arrive(base_url):
    Handler.second_chunk_allowed.clear()
    delegate = Delegate()
    client = http_client.HttpClient(timeout=5, run_in_background=True)
    client.Execute(request(base_url + "/stream"), delegate)
    # The server sends the rest only after the first chunk was delivered.
    delegate.wait_until(lambda: len(delegate.chunks) == 1)
    assert delegate.completions == []
    Handler.second_chunk_allowed.set()
    delegate.wait_until(lambda: delegate.completions)
    assert len(delegate.chunks) == 2
    assert delegate.completions == [Status.SUCCESS]


@pytest.mark.parametrize("cancel", ["delegate", "client"])
def test_cancelling_a_quiet_stream_completes_it_without_waiting_for_the_idle_limit(
        base_url, cancel):
    delegate = Delegate()
    client = http_client.HttpClient(timeout=3600, run_in_background=True)
    client.Execute(request(base_url + "/quiet", max_idle_seconds=3600), delegate)
    delegate.wait_until(lambda: any(name == "code" for name, _ in delegate.operations))
    if cancel == "delegate":
        delegate.cancelled = True
    else:
        client.close()
    delegate.wait_until(lambda: delegate.completions)
    assert delegate.completions == [Status.CANCELLED]


def stalled_transfer(silent_peers, stage):
    """(request, wait) of a transfer that gets no further than `stage`;
    wait() returns once it is there."""
    if stage == "connecting":
        host, port = silent_peers.not_accepting()
        # Nothing tells when the connection attempt is under way.
        return request("http://%s:%d/" % (host, port), 3600), lambda: time.sleep(0.3)
    if stage == "handshaking":
        (host, port), heard = silent_peers.not_answering()
        return request("https://%s:%d/" % (host, port), 3600), lambda: heard.wait(10)
    host, port = silent_peers.not_reading()
    # Far more than the socket buffers take, so sending blocks at once.
    return (request("http://%s:%d/" % (host, port), 3600, body_size=64 << 20),
            lambda: time.sleep(0.3))


@pytest.mark.parametrize("stage", ["connecting", "handshaking", "sending"])
def test_a_transfer_cancelled_before_the_server_answers_completes_at_once(
        silent_peers, stage):
    stalled, wait = stalled_transfer(silent_peers, stage)
    delegate = Delegate()
    client = http_client.HttpClient(timeout=3600, run_in_background=True)
    client.Execute(stalled, delegate)
    wait()
    delegate.cancelled = True
    delegate.wait_until(lambda: delegate.completions)
    assert delegate.completions == [Status.CANCELLED]


@pytest.mark.parametrize("url, address", [
    ("http://[::1]/", ("::1", 80)),
    ("https://[::1]/", ("::1", 443)),
    ("http://[::1]:8080/", ("::1", 8080)),
    ("http://127.0.0.1:0/", ("127.0.0.1", 0)),
    ("http://localhost/", ("localhost", 80)),
])
def test_a_transfer_connects_to_the_port_its_address_names(monkeypatch, url, address):
    looked_up = []

    def no_address(host, port, *args, **kwargs):
        looked_up.append((host, port))
        raise OSError("looked up only")

    monkeypatch.setattr(http_client.socket, "getaddrinfo", no_address)
    delegate = Delegate()
    http_client.HttpClient(timeout=5).Execute(request(url), delegate)
    assert looked_up == [address]
    assert delegate.completions == [Status.NETWORK_TRANSPORT_ERROR]


@pytest.mark.parametrize("url", [
    "http://a..test/", "http://%s.test/" % ("a" * 64), "ftp://a.test/", "http:///path",
])
def test_an_address_that_cannot_be_sent_to_is_refused(url):
    delegate = Delegate()
    http_client.HttpClient(timeout=5).Execute(request(url), delegate)
    assert delegate.completions == [Status.INVALID_ARGUMENT]


@pytest.mark.parametrize("answer", [
    lambda size: (-1, b"abcdef"), lambda size: (size + 1, bytes(size + 1)),
    lambda size: (size, bytes(size - 1)),
], ids=["negative", "beyond_the_request", "beyond_the_data"])
def test_request_data_miscounted_by_the_delegate_is_refused(silent_peers, answer):
    delegate = Delegate()
    delegate.OnRequestDataRequested = answer
    address, _ = silent_peers.not_answering()
    http_client.HttpClient(timeout=5).Execute(
        request("http://%s:%d/" % address, body_size=5), delegate)
    assert delegate.completions == [Status.INVALID_ARGUMENT]


def test_a_malformed_header_line_fails_the_transfer(base_url):
    delegate = Delegate()
    http_client.HttpClient(timeout=5).Execute(request(base_url + "/malformed-header"), delegate)
    assert delegate.completions == [Status.NETWORK_TRANSPORT_ERROR]


def test_dispatched_delegate_is_called_only_on_its_owners_thread(base_url):
    Handler.second_chunk_allowed.set()
    owner = Owner()
    delegate = Delegate()
    client = http_client.HttpClient(timeout=5, dispatcher=owner.call)
    client.Execute(request(base_url + "/stream"), delegate)
    delegate.wait_until(lambda: delegate.completions)
    assert delegate.completions == [Status.SUCCESS]
    names = [name for name, _ in delegate.operations]
    assert names[0] == "code" and names[-2:] == ["flush", "complete"]
    assert names.count("chunk") == 2
    assert {thread for _, thread in delegate.operations} == {owner.thread}


# A short answer reaches the delegate as the transfer waits for its flush; a
# stream's head as the transfer waits for more of its body, from inside
# http.client's reading code.
@pytest.mark.parametrize("path", ["/", "/stream"], ids=["short", "stream"])
def test_dispatched_delegate_cancelled_meanwhile_gets_only_its_completion(
        base_url, monkeypatch, path):
    thread_errors = []
    monkeypatch.setattr(threading, "excepthook", lambda args: thread_errors.append(args.exc_value))
    owner = Owner()
    delegate = Delegate()

    def cancel_then_dispatch(function):
        # The creator cancels between the transfer's look and the call.
        delegate.cancelled = True
        return owner.call(function)

    client = http_client.HttpClient(timeout=5, dispatcher=cancel_then_dispatch)
    client.Execute(request(base_url + path), delegate)
    delegate.wait_until(lambda: delegate.completions)
    assert [name for name, _ in delegate.operations] == ["complete"]
    assert delegate.completions == [Status.CANCELLED]
    assert client.wait(10) and thread_errors == []  # the cancel is no error


def test_a_stream_that_never_pauses_reaches_a_dispatched_delegate(base_url):
    delegate = Delegate()
    # Reading a few bytes at a time, the transfer finds more every time.
    client = http_client.HttpClient(timeout=5, chunk_size=16, dispatcher=Owner().call)
    client.Execute(request(base_url + "/flood"), delegate)
    delegate.wait_until(lambda: delegate.chunks)
    client.close()
    delegate.wait_until(lambda: delegate.completions)
    assert delegate.completions == [Status.CANCELLED]


def test_a_dispatched_delegates_error_handed_over_while_a_stream_is_read_propagates(
        base_url, monkeypatch):
    # http.client takes a ValueError raised while it reads for a broken
    # response.
    thread_failures = []
    monkeypatch.setattr(threading, "excepthook", thread_failures.append)
    Handler.second_chunk_allowed.clear()
    delegate = Delegate()
    delegate.OnResponseCodeReceived = lambda code: int("not a code")
    client = http_client.HttpClient(timeout=5, dispatcher=Owner().call)
    try:
        client.Execute(request(base_url + "/stream"), delegate)
        assert client.wait(10)
    finally:
        Handler.second_chunk_allowed.set()
    assert [type(failure.exc_value) for failure in thread_failures] == [ValueError]
    assert delegate.completions == [Status.NETWORK_TRANSPORT_ERROR]


class ClosingDelegate(Delegate):
    """Closes `client` once it hears the operation named `closing`."""

    def __init__(self, client, closing):
        super().__init__()
        self._client = client
        self._closing = closing

    def _note(self, name, chunk=None):
        super()._note(name, chunk)
        if name == self._closing:
            self._client.close()


@pytest.mark.parametrize("closing", ["code", "header", "chunk"])
def test_a_client_closed_from_a_dispatched_delegates_callback_gives_it_nothing_more(
        base_url, closing):
    # The head and body of a short answer reach the delegate in one trip.
    client = http_client.HttpClient(timeout=5, dispatcher=Owner().call)
    delegate = ClosingDelegate(client, closing)
    client.Execute(request(base_url + "/"), delegate)
    assert client.wait(10)
    names = [name for name, _ in delegate.operations]
    assert names[names.index(closing) + 1:] == ["complete"]
    assert delegate.completions == [Status.CANCELLED]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("raising", ["code", "header", "chunk"])
def test_an_interrupt_the_runner_keeps_leaves_the_rest_of_a_trip_to_the_delegate(
        base_url, raising, error):
    # The runner keeps an interrupt that a delegate operation raised for a
    # transfer until its host's next call, and the transfer carries on: the
    # operations that went in the same trip still run, in order.
    class Interrupting(Delegate):
        def _note(self, name, chunk=None):
            super()._note(name, chunk)
            if name == raising and [n for n, _ in self.operations].count(name) == 1:
                raise error()

    runner = host.TaskRunner()
    client = http_client.HttpClient(timeout=5, dispatcher=runner.call)
    undisturbed, interrupted = Delegate(), Interrupting()
    for delegate in (undisturbed, interrupted):
        # Posted: a call would itself raise the kept interrupt whenever the
        # transfer got that far before the call returned.
        runner.post(lambda: client.Execute(request(base_url + "/"), delegate))
        delegate.wait_until(lambda: delegate.completions)
        assert client.wait(10)
    assert [name for name, _ in interrupted.operations] == [
        name for name, _ in undisturbed.operations]
    assert interrupted.completions == [Status.SUCCESS]
    with pytest.raises(error):
        runner.shutdown()


@pytest.mark.parametrize("body_size", [None, 5], ids=["get", "post"])
def test_a_short_answer_reaches_a_dispatched_delegate_in_one_trip(base_url, body_size):
    # The head and body arrive together and go to the owner's thread at
    # once, with the flush and the completion; a short request body was
    # asked for in Execute.
    owner = Owner()
    trips = []

    def counting(function):
        trips.append(function)
        return owner.call(function)

    delegate = Delegate()
    client = http_client.HttpClient(timeout=5, dispatcher=counting)
    owner.call(lambda: client.Execute(request(base_url + "/", body_size=body_size), delegate))
    assert client.wait(10)
    names = [name for name, _ in delegate.operations]
    assert names[0] == "code" and names[-3:] == ["chunk", "flush", "complete"]
    assert names.count("header") >= 2
    assert delegate.completions == [Status.SUCCESS]
    assert len(trips) == 1


@pytest.fixture
def interim_flood():
    """The address of a peer that answers with interim heads without end.
    In a process of its own it writes them faster than the client reads, so
    the client never finds the socket empty."""
    peer = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import socket
        listener = socket.create_server(("127.0.0.1", 0))
        print(listener.getsockname()[1], flush=True)
        connection, _ = listener.accept()
        connection.recv(65536)
        heads = b"HTTP/1.1 100 Continue\\r\\n\\r\\n" * 2500
        try:
            while True:
                connection.sendall(heads)
        except OSError:
            pass
    """)], stdout=subprocess.PIPE)
    try:
        yield "http://127.0.0.1:%d/" % int(peer.stdout.readline())
    finally:
        peer.kill()
        peer.wait()
        peer.stdout.close()


@pytest.mark.parametrize("end, timeout, status", [
    ("cancel", 3600, Status.CANCELLED), ("idle limit", 1, Status.TIMEOUT_EXCEEDED),
], ids=["cancel", "idle_limit"])
def test_interim_heads_without_end_do_not_outlast_a_cancel_or_the_idle_limit(
        interim_flood, end, timeout, status):
    delegate = Delegate()
    client = http_client.HttpClient(timeout=timeout, run_in_background=True)
    client.Execute(request(interim_flood), delegate)
    if end == "cancel":
        time.sleep(0.3)
        delegate.cancelled = True
    delegate.wait_until(lambda: delegate.completions)
    assert delegate.completions == [status]
    client.close()


# How many transfer threads a client may keep waiting for its next transfer.
FEW_THREADS = 4


def transfer_threads():
    return {thread for thread in threading.enumerate() if thread.name == "http-transfer"}


def threads_left(before, most):
    """Whether no more than `most` transfer threads beyond `before` are left
    within 2 s."""
    deadline = time.monotonic() + 2
    while len(transfer_threads() - before) > most:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@pytest.mark.parametrize("end", ["closed", "dropped"])
def test_clients_used_once_leave_no_threads_behind(base_url, end):
    before = transfer_threads()
    for _ in range(200):
        client = http_client.HttpClient(timeout=5, run_in_background=True)
        delegate = Delegate()
        client.Execute(request(base_url + "/"), delegate)
        assert client.wait(10) and delegate.completions == [Status.SUCCESS]
        if end == "closed":
            client.close()
        del client
    assert threads_left(before, most=0)


def test_a_burst_of_concurrent_transfers_runs_whole_and_leaves_a_few_threads(
        base_url, monkeypatch):
    # Each request is answered only once all have arrived, so no transfer
    # may wait for another to end.
    monkeypatch.setattr(Handler, "together", threading.Barrier(300, timeout=30))
    before = transfer_threads()
    client = http_client.HttpClient(timeout=30, run_in_background=True)
    delegates = [Delegate() for _ in range(300)]
    for delegate in delegates:
        client.Execute(request(base_url + "/together"), delegate)
    assert client.wait(60)
    assert [d.completions for d in delegates] == [[Status.SUCCESS]] * 300
    assert threads_left(before, most=FEW_THREADS)
    # The few still waiting serve the next transfers, and end with the client.
    delegate = Delegate()
    client.Execute(request(base_url + "/"), delegate)
    assert client.wait(10) and delegate.completions == [Status.SUCCESS]
    assert len(transfer_threads() - before) <= FEW_THREADS
    client.close()
    assert threads_left(before, most=0)


def lookup_threads():
    return {thread for thread in threading.enumerate() if thread.name == "http-lookup"}


@pytest.fixture
def hung_resolver(monkeypatch):
    """A resolver that does not answer for a host name until the test ends,
    and then fails; its lookups are over before the next test."""
    gave_up = threading.Event()
    before = lookup_threads()

    def resolver(host, port, family=0, type=0, proto=0, flags=0):
        if flags & socket.AI_NUMERICHOST:
            raise socket.gaierror(socket.EAI_NONAME, "not an address")
        gave_up.wait(30)
        raise socket.gaierror(socket.EAI_AGAIN, "no answer")

    monkeypatch.setattr(http_client.socket, "getaddrinfo", resolver)
    yield
    gave_up.set()
    for thread in lookup_threads() - before:
        thread.join(10)


@pytest.mark.parametrize("cancel", ["delegate", "client"])
def test_a_cancel_is_seen_while_the_resolver_does_not_answer(hung_resolver, cancel):
    delegate = Delegate()
    client = http_client.HttpClient(timeout=3600, run_in_background=True)
    client.Execute(request("http://never-answers.test/", 3600), delegate)
    time.sleep(0.3)  # the lookup is under way
    if cancel == "delegate":
        delegate.cancelled = True
    else:
        client.close()
    delegate.wait_until(lambda: delegate.completions)
    assert delegate.completions == [Status.CANCELLED]


def test_transfers_cancelled_during_one_hung_lookup_leave_a_few_lookup_threads(
        hung_resolver):
    class Looking(Delegate):
        """Asked whether online just before its transfer looks the name up."""
        def __init__(self):
            super().__init__()
            self.asked = threading.Event()

        def IsOnline(self):
            self.asked.set()
            return True

    before = lookup_threads()
    client = http_client.HttpClient(timeout=3600, run_in_background=True)
    try:
        for _ in ("transfers", "their retries"):
            delegates = [Looking() for _ in range(300)]
            for delegate in delegates:
                client.Execute(request("http://never-answers.test/", 3600), delegate)
            assert all(delegate.asked.wait(10) for delegate in delegates)
            time.sleep(0.2)  # each transfer waits for the lookup
            for delegate in delegates:
                delegate.cancelled = True
            assert client.wait(10)
            assert {d.completions[0] for d in delegates} == {Status.CANCELLED}
        assert len(lookup_threads() - before) <= 2
    finally:
        client.close()


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PATHS = [os.path.join(ROOT, os.environ.get("ORBIN_BUILD_DIR", "build"), "python"),
         os.path.join(ROOT, "examples")]

# A transfer to a host name whose lookup never ends, cancelled through its
# delegate, and one whose example host is closed; prints what each delegate
# heard and how long it took after the cancel.
LOOKUP_NEVER_ENDS = textwrap.dedent("""
    import sys, threading, time, types
    sys.path[:0] = %r
    import host, http_client
    from orbin.transport.http_client import HttpMethod

    class Delegate:
        def __init__(self):
            self.cancelled = False
            self.completions = []
            self.completed = threading.Event()
        def ShouldCancelRequest(self):
            return self.cancelled
        def IsOnline(self):
            return True
        def OnResponseComplete(self, status):
            self.completions.append(status.name)
            self.completed.set()

    def get():
        return types.SimpleNamespace(
            http_method=HttpMethod.GET, url="http://never-answers.test/", headers=[],
            has_body_data_sender=False, has_async_data_reader=False,
            request_body_size=-1, max_idle_seconds=3600)

    def cancel():
        delegate = Delegate()
        http_client.HttpClient(timeout=3600, run_in_background=True).Execute(get(), delegate)
        time.sleep(0.3)  # the lookup is under way
        delegate.cancelled = True
        delegate.completed.wait(10)
        return delegate

    def close():
        push_host = host.PushHost(http_timeout=3600)
        delegate = Delegate()
        push_host.runner.call(lambda: push_host.http.Execute(get(), delegate))
        time.sleep(0.3)
        push_host.close()
        return delegate

    for case in (cancel, close):
        start = time.monotonic()
        delegate = case()
        print(case.__name__, ",".join(delegate.completions) or "-",
              "%%.2f" %% (time.monotonic() - start - 0.3))
""") % PATHS


def lookup_refusal():
    """Why a private resolver cannot be set up here, or None when it can."""
    if os.geteuid() != 0:
        return "a private resolver file needs root"
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "no private mount namespace here: %s" % probe.stderr.strip()
    return None


@pytest.fixture
def silent_resolver():
    """The address of a name server that takes queries and never answers."""
    refusal = lookup_refusal()
    if refusal is not None:
        pytest.skip(refusal)
    resolver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        resolver.bind(("127.0.47.53", 53))
    except OSError as error:
        resolver.close()
        pytest.skip("no loopback name server address free: %s" % error)
    yield resolver
    resolver.close()


def test_a_transfer_cancelled_while_its_host_name_is_looked_up_ends_at_once(
        silent_resolver, tmp_path):
    resolver_file = tmp_path / "resolv.conf"
    resolver_file.write_text("nameserver %s\noptions timeout:5 attempts:1\n"
                             % silent_resolver.getsockname()[0])
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         'mount --bind "$1" /etc/resolv.conf && exec "$2" -c "$3"', "sh",
         str(resolver_file), sys.executable, LOOKUP_NEVER_ENDS],
        capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-500:]
    silent_resolver.setblocking(False)
    assert silent_resolver.recv(512), "nobody asked the resolver"
    # Each case: its name, what the delegate heard, seconds after the cancel.
    cases = [line.split() for line in result.stdout.splitlines()]
    assert [(name, heard, float(took) < 1) for name, heard, took in cases] == [
        ("cancel", "CANCELLED", True), ("close", "CANCELLED", True)], result.stdout


class ThenClose(bytes):
    """An answer after which the peer closes the connection."""


class ThenReset(bytes):
    """An answer after which the peer resets the connection."""


class ThenShut(bytes):
    """An answer after which the peer closes its side and waits for the
    client's close (a keep-alive timeout)."""


class ThenShutAndReset(bytes):
    """An answer after which the peer closes its side, and then resets the
    connection."""


class Early(bytes):
    """An answer sent once `after` bytes of the request body arrived; the
    peer then closes with the rest unread (its close resets)."""

    def __new__(cls, answer, after):
        early = super().__new__(cls, answer)
        early.after = after
        return early


class Later(bytes):
    """An answer sent a while after the request arrived."""

    seconds = 0.3

    def __new__(cls, answer, seconds=None):
        late = super().__new__(cls, answer)
        if seconds is not None:
            late.seconds = seconds
        return late


class Trickled(bytes):
    """An answer whose first `at_once` bytes go at once, and the rest 256
    bytes a millisecond."""

    def __new__(cls, answer, at_once):
        trickled = super().__new__(cls, answer)
        trickled.at_once = at_once
        return trickled


CLOSE = ThenClose()   # the whole request read, no answer, a close
RESET = ThenReset()   # the same, a reset
SHUT_AND_RESET = ThenShutAndReset()  # the same, its side closed, then a reset


class ScriptedPeer(loopback_tls.Listener):
    """A loopback peer that answers each request with the next answer it was
    given, as raw bytes, and keeps the connection open, or ends it as the
    answer's class says. `received` holds what each connection brought,
    `requests` counts the request heads that arrived, `ended_by_client`
    and `ended_by_peer` count the connections that each side ended."""

    def __init__(self, answers):
        self._answers = list(answers)
        self.ended_by_client = threading.Semaphore(0)
        self.ended_by_peer = threading.Semaphore(0)
        self.received = []
        self.requests = 0
        super().__init__()
        self.url = "http://127.0.0.1:%d/" % self.address[1]

    @property
    def connections(self):
        return len(self._connections)

    def _take(self, connection):
        threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        pending = b""
        self.received.append(bytearray())
        received = self.received[-1]

        def more():
            data = connection.recv(65536)
            received.extend(data)
            return data

        def body_until(size):
            nonlocal pending
            while len(pending) < size:
                data = more()
                if not data:
                    return False
                pending += data
            return True

        try:
            while True:
                while b"\r\n\r\n" not in pending:
                    data = more()
                    if not data:
                        self.ended_by_client.release()
                        return
                    pending += data
                head, _, pending = pending.partition(b"\r\n\r\n")
                self.requests += 1
                answer = self._answers.pop(0)
                length = re.search(rb"(?im)^content-length:[ \t]*(\d+)", head)
                length = int(length.group(1)) if length else 0
                if isinstance(answer, Early):
                    body_until(answer.after)
                    connection.sendall(answer)
                    self._end(connection, reset=False)
                    return
                # The whole request, its body too, before the answer: what
                # the peer received is then all there once the client has
                # its answer.
                if not body_until(length):
                    self.ended_by_client.release()
                    return
                pending = pending[length:]
                if isinstance(answer, Later):
                    time.sleep(answer.seconds)
                if isinstance(answer, Trickled):
                    connection.sendall(answer[:answer.at_once])
                    for start in range(answer.at_once, len(answer), 256):
                        time.sleep(0.001)
                        connection.sendall(answer[start:start + 256])
                else:
                    connection.sendall(answer)
                if isinstance(answer, ThenShut):
                    connection.shutdown(socket.SHUT_WR)
                    while more():
                        pass
                    self.ended_by_client.release()
                    return
                if isinstance(answer, ThenShutAndReset):
                    connection.shutdown(socket.SHUT_WR)
                if isinstance(answer, (ThenClose, ThenReset, ThenShutAndReset)):
                    self._end(connection, reset=not isinstance(answer, ThenClose))
                    return
        except OSError:  # closed by the test
            pass

    def _end(self, connection, reset):
        if reset:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()
        self.ended_by_peer.release()


@pytest.fixture
def scripted_peer():
    peers = []

    def make(*answers):
        peers.append(ScriptedPeer(answers))
        return peers[-1]
    yield make
    for peer in peers:
        peer.close()


def body_heard(delegate):
    return b"".join(delegate.chunks)


def fetch(url, dispatched=False):
    """A GET through a client of its own; the delegate that heard it."""
    owner = Owner()
    delegate = Delegate()
    client = http_client.HttpClient(timeout=5, dispatcher=owner.call if dispatched else None)
    owner.call(lambda: client.Execute(request(url), delegate))
    assert client.wait(10)
    client.close()
    return delegate


OK_HELLO = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"


@pytest.mark.parametrize("interim", [
    b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n",
    b"HTTP/1.1 102 Processing\r\n\r\n",
    b"HTTP/1.1 199 Whatever\r\nX-One: 1\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n",
], ids=["103", "102", "199_then_100"])
@pytest.mark.parametrize("dispatched", [False, True], ids=["synchronous", "dispatched"])
def test_interim_answers_before_the_final_one_are_skipped(
        scripted_peer, monkeypatch, interim, dispatched):
    monkeypatch.setattr(http_client, "ChunkedBuffer", bytes)  # the bytes stay readable
    delegate = fetch(scripted_peer(interim + OK_HELLO).url, dispatched)
    assert [name for name, _ in delegate.operations].count("code") == 1
    assert body_heard(delegate) == b"hello"
    assert delegate.completions == [Status.SUCCESS]


def test_a_protocol_switch_nobody_asked_for_fails(scripted_peer, monkeypatch):
    monkeypatch.setattr(http_client, "ChunkedBuffer", bytes)
    delegate = fetch(scripted_peer(
        b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        b"Connection: Upgrade\r\n\r\n" + OK_HELLO).url)
    assert "code" not in [name for name, _ in delegate.operations]
    assert delegate.completions == [Status.NETWORK_TRANSPORT_ERROR]


CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"


def chunked(body, *coding_lines):
    head = b"HTTP/1.1 200 OK\r\n" + b"".join(
        b"Transfer-Encoding: %s\r\n" % line for line in coding_lines) + b"\r\n"
    return head + b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)


def gzipped(data):
    return gzip.compress(data)


@pytest.mark.parametrize("answer, body, status", [
    (chunked(gzipped(b"hello"), b"gzip, chunked"), b"hello", Status.SUCCESS),
    (chunked(b"hello", b"identity, chunked"), b"hello", Status.SUCCESS),
    (chunked(gzipped(b"hello"), b"gzip", b"chunked"), b"hello", Status.SUCCESS),
    (chunked(b"hello", b"br, chunked"), b"", Status.NETWORK_TRANSPORT_ERROR),
    (chunked(b"hello", b"chunked, identity"), b"", Status.NETWORK_TRANSPORT_ERROR),
    (chunked(gzipped(b"hello")[:-4], b"gzip, chunked"), b"hello",
     Status.NETWORK_TRANSPORT_ERROR),
    (chunked(gzipped(b"hello ") + gzipped(b"world"), b"gzip, chunked"), b"hello world",
     Status.SUCCESS),
    (chunked(gzipped(b"hello") + b"more", b"gzip, chunked"), b"hello",
     Status.NETWORK_TRANSPORT_ERROR),
    (CHUNKED_HEAD + b"5 ;a=\"b;c\"\r\nhello\r\n0;d\r\nX-Sum: 1\r\n\r\n", b"hello",
     Status.SUCCESS),
], ids=["gzip_chunked", "identity_chunked", "two_lines", "unknown_coding",
        "chunked_not_last", "cut_short", "two_gzip_members", "bytes_after_the_end",
        "extensions_and_trailer"])
def test_every_transfer_coding_is_undone_or_the_transfer_fails(
        scripted_peer, monkeypatch, answer, body, status):
    monkeypatch.setattr(http_client, "ChunkedBuffer", bytes)
    delegate = fetch(scripted_peer(answer).url)
    assert body_heard(delegate) == body  # never the chunk framing
    assert delegate.completions == [status]


def test_a_body_that_decodes_to_far_more_is_held_a_piece_at_a_time(
        scripted_peer, monkeypatch):
    monkeypatch.setattr(http_client, "ChunkedBuffer", len)  # the delegate hears sizes
    size = 4 << 20
    bomb = gzipped(gzipped(bytes(size)))  # a few kilobytes
    peer = scripted_peer(chunked(bomb, b"gzip, gzip, chunked"))
    tracemalloc.start()
    try:
        delegate = fetch(peer.url)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert delegate.completions == [Status.SUCCESS]
    assert sum(delegate.chunks) == size and max(delegate.chunks) <= 64 * 1024
    assert peak < size // 4


@pytest.mark.parametrize("answer, body, status", [
    (b"HTTP/1.1 200 O", b"", Status.NETWORK_TRANSPORT_ERROR),
    (b"HTTP/1.1 200 OK\r\nContent-Type: text/pl", b"", Status.NETWORK_TRANSPORT_ERROR),
    (b"HTTP/1.1 204 No Content\r\nX-One: 1\r\n", b"", Status.NETWORK_TRANSPORT_ERROR),
    (CHUNKED_HEAD + b"5\r\nhello\r\n0", b"hello", Status.NETWORK_TRANSPORT_ERROR),
    (b"HTTP/1.1 200 OK\r\n\r\nhello", b"hello", Status.SUCCESS),  # read to its close
], ids=["status_line", "header_line", "no_blank_line", "last_chunk_line", "whole_head"])
def test_an_answer_cut_short_by_the_peers_close_fails(
        scripted_peer, monkeypatch, answer, body, status):
    monkeypatch.setattr(http_client, "ChunkedBuffer", bytes)
    delegate = fetch(scripted_peer(ThenClose(answer)).url)
    assert delegate.completions == [status]
    assert body_heard(delegate) == body


@pytest.mark.parametrize("framing", [
    b"-5\r\nhello\r\n0\r\n\r\n",
    b"0x5\r\nhello\r\n0\r\n\r\n",
    b" 5\r\nhello\r\n0\r\n\r\n",
    b"5\r\nhelloXX3\r\nabc\r\n0\r\n\r\n",
], ids=["negative", "0x", "leading_space", "data_longer_than_its_size"])
def test_chunk_framing_that_does_not_add_up_fails_the_transfer(
        scripted_peer, monkeypatch, framing):
    monkeypatch.setattr(http_client, "ChunkedBuffer", bytes)
    started = time.monotonic()
    delegate = fetch(scripted_peer(CHUNKED_HEAD + framing).url)
    assert delegate.completions == [Status.NETWORK_TRANSPORT_ERROR]
    assert time.monotonic() - started < 2  # not the idle limit
    assert body_heard(delegate) in (b"", b"hello")  # never framing, nor bytes beyond it


@pytest.mark.parametrize("method, head", [
    (HttpMethod.GET, b"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n"),
    (HttpMethod.GET, b"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n"),
    (HttpMethod.HEAD, CHUNKED_HEAD),
], ids=["304", "204", "HEAD"])
def test_an_answer_without_a_body_ends_with_its_head_whatever_its_coding(
        scripted_peer, method, head):
    peer = scripted_peer(head, OK_HELLO)
    client = http_client.HttpClient(timeout=5)
    delegates = [Delegate(), Delegate()]
    for delegate, verb in zip(delegates, (method, HttpMethod.GET)):
        context = request(peer.url)
        context.http_method = verb
        started = time.monotonic()
        client.Execute(context, delegate)
        assert delegate.completions == [Status.SUCCESS]
        assert time.monotonic() - started < 2  # not the idle limit
    client.close()
    assert "chunk" not in [name for name, _ in delegates[0].operations]
    assert peer.connections == 1  # and the connection goes on


def test_kept_connections_are_reused_and_a_forked_child_opens_its_own(scripted_peer):
    peer = scripted_peer(*[b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"] * 3)
    client = http_client.HttpClient(timeout=5)
    for _ in range(2):
        delegate = Delegate()
        client.Execute(request(peer.url), delegate)
        assert delegate.completions == [Status.SUCCESS]
    assert peer.connections == 1
    pid = os.fork()
    if pid == 0:
        delegate = Delegate()
        client.Execute(request(peer.url), delegate)
        os._exit(0 if delegate.completions == [Status.SUCCESS] else 1)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    assert peer.connections == 2


def test_an_idle_connection_keeps_no_client_alive_and_closes_with_it(scripted_peer):
    peer = scripted_peer(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    client = http_client.HttpClient(timeout=5, run_in_background=True)
    delegate = Delegate()
    client.Execute(request(peer.url), delegate)
    assert client.wait(10) and delegate.completions == [Status.SUCCESS]
    assert not peer.ended_by_client.acquire(timeout=0.1)  # kept for the next request
    collected = weakref.ref(client)
    del client
    gc.collect()
    assert collected() is None
    assert peer.ended_by_client.acquire(timeout=5)


OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


class Body(Delegate):
    """A delegate that counts what it is asked for."""

    def __init__(self):
        super().__init__()
        self.asked = []

    def OnRequestDataRequested(self, size):
        self.asked.append(size)
        return size, bytes(size)


@pytest.mark.parametrize("first, second, method, status, seen", [
    # The peer closed after its last answer, before the request was sent.
    (ThenClose(OK), OK, HttpMethod.POST, Status.SUCCESS, 1),
    # ... and the request found it reset as it was written.
    (ThenReset(OK), OK, HttpMethod.POST, Status.SUCCESS, 1),
    # The peer read the whole request, then ended without a word.
    (OK, CLOSE, HttpMethod.POST, Status.NETWORK_TRANSPORT_ERROR, 1),
    (OK, RESET, HttpMethod.POST, Status.NETWORK_TRANSPORT_ERROR, 1),
    # ... its side closed, then reset: a reset after the peer's close does
    # not say that it never read the request.
    (OK, SHUT_AND_RESET, HttpMethod.POST, Status.NETWORK_TRANSPORT_ERROR, 1),
    (OK, CLOSE, HttpMethod.PUT, Status.SUCCESS, 2),
    (OK, RESET, HttpMethod.GET, Status.SUCCESS, 2),
], ids=["closed_after_its_answer", "reset_after_its_answer", "post_read_then_closed",
        "post_read_then_reset", "post_read_then_shut_and_reset", "put_read_then_closed",
        "get_read_then_reset"])
def test_a_request_goes_again_only_when_the_peer_cannot_have_acted_on_it(
        scripted_peer, monkeypatch, first, second, method, status, seen):
    peer = scripted_peer(first, second, OK)
    client = http_client.HttpClient(timeout=5)
    opening = Delegate()
    client.Execute(request(peer.url), opening)
    assert opening.completions == [Status.SUCCESS]
    if isinstance(first, (ThenClose, ThenReset)):
        assert peer.ended_by_peer.acquire(timeout=5)  # before the next request
    if isinstance(first, ThenReset):
        # The reset arrives after the connection was looked at, as it may.
        monkeypatch.setattr(http_client, "_readable_now", lambda socks: set())
    body_size = None if method == HttpMethod.GET else 5
    context = request(peer.url, body_size=body_size)
    context.http_method = method
    delegate = Body()
    client.Execute(context, delegate)
    client.close()
    assert delegate.completions == [status]
    assert peer.requests - 1 == seen
    if body_size:
        assert delegate.asked == [5]  # once, whatever went again
        assert peer.received[-1].endswith(b"\r\n\r\n" + bytes(5))


def declaring_client(where, is_idempotent):
    """A client given `is_idempotent`, and execute(context, delegate), which
    Executes on the calling thread, or on the delegates' thread of a client
    that makes short transfers there."""
    if where == "calling_thread":
        client = http_client.HttpClient(timeout=5, is_idempotent=is_idempotent)
        return client, client.Execute
    owner = Owner()
    client = http_client.HttpClient(
        timeout=5, is_idempotent=is_idempotent, dispatcher=owner.call,
        is_owner_thread=lambda: threading.current_thread() is owner.thread)

    def execute(context, delegate):
        owner.call(lambda: client.Execute(context, delegate))
        assert client.wait(10)
    return client, execute


@pytest.mark.parametrize("second", [CLOSE, RESET, SHUT_AND_RESET],
                         ids=["closed", "reset", "shut_and_reset"])
@pytest.mark.parametrize("declared", [False, True], ids=["not_declared", "declared"])
@pytest.mark.parametrize("where", ["calling_thread", "delegates_thread"])
def test_a_post_goes_again_when_the_caller_declares_it_idempotent(
        scripted_peer, where, second, declared):
    # A POST answered, on the connection it keeps; then one the peer reads
    # whole and ends without a word.
    peer = scripted_peer(OK, second, OK)
    asked = []

    def is_idempotent(context):
        asked.append(context)
        return declared
    client, execute = declaring_client(where, is_idempotent)
    first = Body()
    execute(request(peer.url, body_size=5), first)
    assert first.completions == [Status.SUCCESS]
    context = request(peer.url, body_size=5)
    delegate = Body()
    execute(context, delegate)
    client.close()
    assert asked == [context]  # only for the request that failed
    assert delegate.completions == [Status.SUCCESS if declared else Status.NETWORK_TRANSPORT_ERROR]
    assert peer.requests == (3 if declared else 2)
    assert delegate.asked == [5]  # once, whatever went again


def test_a_body_too_long_to_keep_goes_once_whatever_the_caller_declares(
        scripted_peer, monkeypatch):
    monkeypatch.setattr(http_client, "_MOST_KEPT_BODY_BYTES", 1000)
    peer = scripted_peer(OK, CLOSE, OK)
    asked = []
    client = http_client.HttpClient(timeout=5, is_idempotent=asked.append)
    client.Execute(request(peer.url), Delegate())
    delegate = Body()
    client.Execute(request(peer.url, body_size=2000), delegate)
    client.close()
    assert delegate.completions == [Status.NETWORK_TRANSPORT_ERROR]
    assert (peer.requests, asked) == (2, [])


@pytest.mark.parametrize("background", [False, True], ids=["calling_thread", "transfer_thread"])
def test_an_is_idempotent_that_raises_fails_the_transfer_and_reaches_the_host(
        scripted_peer, monkeypatch, background):
    peer = scripted_peer(OK, CLOSE, OK)
    client = http_client.HttpClient(timeout=5, run_in_background=background,
                                    is_idempotent=lambda context: 1 / 0)
    thread_errors = []
    monkeypatch.setattr(threading, "excepthook", lambda args: thread_errors.append(args.exc_type))
    client.Execute(request(peer.url), Delegate())
    assert client.wait(10)
    delegate = Body()
    if background:
        client.Execute(request(peer.url, body_size=5), delegate)
        assert client.wait(10)
        assert thread_errors == [ZeroDivisionError]
    else:
        with pytest.raises(ZeroDivisionError):
            client.Execute(request(peer.url, body_size=5), delegate)
    assert delegate.completions == [Status.NETWORK_TRANSPORT_ERROR]
    assert peer.requests == 2  # not sent again
    follower = Delegate()  # and the client goes on
    client.Execute(request(peer.url), follower)
    assert client.wait(10) and follower.completions == [Status.SUCCESS]
    client.close()


@pytest.mark.parametrize("kept", [False, True], ids=["new_connection", "kept_connection"])
@pytest.mark.parametrize("code", [413, 401])
def test_an_answer_before_the_end_of_a_large_upload_reaches_the_delegate(
        scripted_peer, monkeypatch, code, kept):
    monkeypatch.setattr(http_client, "ChunkedBuffer", bytes)
    early = Early(b"HTTP/1.1 %d Refused\r\nContent-Length: 7\r\n\r\nrefused" % code,
                  after=256 << 10)
    peer = scripted_peer(*([OK] if kept else []), early)
    client = http_client.HttpClient(timeout=5)
    if kept:
        client.Execute(request(peer.url), Delegate())
    delegate = Body()
    client.Execute(request(peer.url, body_size=8 << 20), delegate)
    client.close()
    assert delegate.codes == [code]
    assert body_heard(delegate) == b"refused"
    assert delegate.completions == [Status.SUCCESS]
    assert peer.requests == (2 if kept else 1)  # sent once


def coding_lines(count):
    """Transfer-Encoding lines listing `count` gzip codings and then
    chunked, each line well within http.client's limit."""
    per_line = 10_000
    lines = [b", ".join([b"gzip"] * min(per_line, count - start))
             for start in range(0, count, per_line)]
    return lines + [b"chunked"]


@pytest.mark.parametrize("codings, layers", [(200_000, 1), (1_000, 1_000)],
                         ids=["200000_codings", "1000_nested_layers"])
def test_a_peer_cannot_make_the_client_build_a_decoder_per_coding_it_lists(
        scripted_peer, monkeypatch, codings, layers):
    monkeypatch.setattr(http_client, "ChunkedBuffer", bytes)
    body = b"hello"
    for _ in range(layers):
        body = gzipped(body)
    peer = scripted_peer(chunked(body, *coding_lines(codings)))
    tracemalloc.start()
    try:
        delegate = fetch(peer.url)  # raises nothing
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert delegate.completions == [Status.NETWORK_TRANSPORT_ERROR]
    assert body_heard(delegate) == b""
    assert peak < 32 << 20


@pytest.mark.parametrize("lines", [
    (b"keep-alive", b"close"), (b"Upgrade", b"close"), (b"TE", b"x-other, Close"),
], ids=["after_keep_alive", "after_upgrade", "in_a_list"])
def test_connection_close_on_any_connection_line_ends_the_connection(scripted_peer, lines):
    answer = (b"HTTP/1.1 200 OK\r\n" + b"".join(b"Connection: %s\r\n" % line for line in lines)
              + b"Content-Length: 2\r\n\r\nok")
    peer = scripted_peer(answer, OK)
    client = http_client.HttpClient(timeout=5)
    delegates = [Delegate(), Delegate()]
    for delegate in delegates:
        client.Execute(request(peer.url), delegate)
    client.close()
    assert [d.completions for d in delegates] == [[Status.SUCCESS]] * 2
    assert peer.connections == 2
    assert peer.ended_by_client.acquire(timeout=5)  # the first, at once


@pytest.mark.parametrize("how", ["closed_by_the_peer", "expired", "closed_here"])
def test_an_idle_connection_is_dropped_when_another_origin_is_asked(
        scripted_peer, monkeypatch, how):
    first = scripted_peer(ThenShut(OK) if how == "closed_by_the_peer" else OK)
    second = scripted_peer(OK)
    client = http_client.HttpClient(timeout=5)
    client.Execute(request(first.url), Delegate())
    if how == "expired":
        monkeypatch.setattr(http_client, "_IDLE_CONNECTION_SECONDS", 0.0)
    elif how == "closed_by_the_peer":
        time.sleep(0.1)  # the peer's close arrives
    assert not first.ended_by_client.acquire(timeout=0.1)
    if how == "closed_here":  # as an interrupt in the transfer that kept it may leave it
        [(_, kept)] = client._idle._idle
        kept.close()
    delegate = Delegate()
    client.Execute(request(second.url), delegate)
    assert delegate.completions == [Status.SUCCESS]
    assert first.ended_by_client.acquire(timeout=5)
    client.close()


class ManyOrigins:
    """`count` loopback origins (a port each) answering every request with
    a short answer on a kept connection, served by one thread."""

    def __init__(self, count):
        self._selector = selectors.DefaultSelector()
        self._listeners = [socket.create_server(("127.0.0.1", 0)) for _ in range(count)]
        for listener in self._listeners:
            listener.setblocking(False)
            self._selector.register(listener, selectors.EVENT_READ, None)
        self.urls = ["http://127.0.0.1:%d/" % listener.getsockname()[1]
                     for listener in self._listeners]
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            for key, _ in self._selector.select(0.05):
                if key.data is None:
                    connection, _ = key.fileobj.accept()
                    connection.setblocking(False)
                    self._selector.register(connection, selectors.EVENT_READ, bytearray())
                    continue
                data = key.fileobj.recv(65536)
                if not data:
                    self._selector.unregister(key.fileobj)
                    key.fileobj.close()
                    continue
                key.data.extend(data)
                if b"\r\n\r\n" in key.data:
                    key.data.clear()
                    key.fileobj.sendall(OK)

    def close(self):
        self._stop = True
        self._thread.join()
        for key in list(self._selector.get_map().values()):
            key.fileobj.close()
        self._selector.close()


# For transfers in a child process that found its modules: a delegate that
# hands each completion to completed(status), and get(client, url, delegate)
# offers the client a GET of url.
CHILD_TRANSFERS = textwrap.dedent("""
    import types
    from orbin.transport.http_client import HttpMethod

    class Delegate:
        def __getattr__(self, name):
            return lambda *args: None
        def IsOnline(self):
            return True
        def ShouldCancelRequest(self):
            return False
        def FlushReceivedDataChunksAsync(self, callback):
            callback()
        def OnResponseComplete(self, status):
            completed(status)

    def get(client, url, delegate=None):
        client.Execute(types.SimpleNamespace(
            http_method=HttpMethod.GET, url=url, headers=[], has_body_data_sender=False,
            has_async_data_reader=False, request_body_size=-1, max_idle_seconds=-2**63),
            delegate or Delegate())
""")


# Asks every origin given once, with 256 file descriptors at most; prints
# how many transfers succeeded and how many descriptors they left open.
MANY_ORIGINS = textwrap.dedent("""
    import os, resource, sys
    sys.path[:0] = %r
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
    import http_client
    from orbin.proto.status_proto import Status
""") % PATHS + CHILD_TRANSFERS + textwrap.dedent("""
    completions = []
    completed = completions.append
    client = http_client.HttpClient(timeout=10)
    before = len(os.listdir("/proc/self/fd"))
    for url in sys.argv[1:]:
        get(client, url)
    print(completions.count(Status.SUCCESS), len(os.listdir("/proc/self/fd")) - before)
""")


def test_idle_connections_to_many_origins_stay_few():
    origins = ManyOrigins(300)
    try:
        result = subprocess.run([sys.executable, "-c", MANY_ORIGINS, *origins.urls],
                                capture_output=True, text=True, timeout=120)
    finally:
        origins.close()
    assert result.returncode == 0, result.stderr[-1000:]
    succeeded, left_open = map(int, result.stdout.split())
    assert succeeded == 300
    assert left_open <= http_client._MOST_IDLE_CONNECTIONS


# The opening of a child script run as `python -c SCRIPT gevent ...`:
# patched by gevent, its `sleep` at hand. (The client refuses eventlet's
# patching: see test_host_stops.py.)
UNDER_A_GREEN_FRAMEWORK = textwrap.dedent("""
    import sys
    from gevent import monkey
    monkey.patch_all()
    from gevent import sleep
    sys.path[:0] = %r
    import threading
    import host, http_client
    in_the_clients = lambda: threading.current_thread().name.startswith("http-")
""") % PATHS + CHILD_TRANSFERS


# Under gevent a signal that comes while a transfer runs (here: as its
# delegate's cancellation flag is read in the transfer's greenlet) ends that
# greenlet: the main greenlet, which waits meanwhile, gets the stop.
INTERRUPT_UNDER_GREEN_THREADS = UNDER_A_GREEN_FRAMEWORK + textwrap.dedent("""
    import os, signal, threading
    completed = lambda status: None

    class Interrupting(Delegate):
        chunks = 0
        interrupted = False
        def OnResponseDataChunkReceived(self, buffer):
            Interrupting.chunks += 1
        def ShouldCancelRequest(self):
            on_transfer = in_the_clients()
            if Interrupting.chunks and on_transfer and not Interrupting.interrupted:
                Interrupting.interrupted = True
                os.kill(os.getpid(), signal.SIGINT)
            return False

    dispatcher = host.TaskRunner().call if sys.argv[3] == "dispatched" else None
    client = http_client.HttpClient(timeout=5, run_in_background=True, dispatcher=dispatcher)
    get(client, sys.argv[2], Interrupting())
    try:
        sleep(20)
        print("went on")
    except KeyboardInterrupt:
        print("interrupted")
    client.close()
""")


@pytest.mark.parametrize("framework", ["gevent"])
@pytest.mark.parametrize("dispatched", ["background", "dispatched"])
def test_an_interrupt_in_a_transfer_greenlet_reaches_the_main_greenlet(
        base_url, dispatched, framework):
    pytest.importorskip(framework)
    result = subprocess.run(
        [sys.executable, "-c", INTERRUPT_UNDER_GREEN_THREADS, framework, base_url + "/flood",
         dispatched], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "interrupted\n"), result.stderr[-1000:]
    assert "Exception in thread" not in result.stderr


# Under gevent, a signal that comes as a transfer greenlet keeps its books
# between transfers reaches the main greenlet too: here as the first
# transfer's end is counted, in the lock as wait() hears of it, as the
# waiting greenlet wakes for the second, or just as it took the lock. The
# greenlet ends there, as gevent's own do, and the host exits promptly.
INTERRUPT_BETWEEN_TRANSFERS = UNDER_A_GREEN_FRAMEWORK + textwrap.dedent("""
    import os, signal, threading
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a suite may ignore it
    WHERE = sys.argv[3]
    completions = []
    completed = lambda status: completions.append(status.name)
    interrupted = []

    def interrupt_once():
        if in_the_clients() and not interrupted:
            interrupted.append(True)
            os.kill(os.getpid(), signal.SIGINT)

    threads = http_client._TransferThreads
    if WHERE == "counting_the_end":
        finished = threads._finished
        threads._finished = lambda self, *args: (interrupt_once(), finished(self, *args))

    class Interrupting(threading.Condition):
        def notify_all(self):
            super().notify_all()
            if WHERE == "in_the_lock":
                interrupt_once()

        def wait(self, timeout=None):
            woken = super().wait(timeout)
            if WHERE == "waking":
                interrupt_once()
            return woken

    class Taken:
        def __init__(self, lock):
            self._taken = lock
            self.release, self._is_owned, self.__exit__ = lock.release, lock._is_owned, lock.__exit__
            self._release_save, self._acquire_restore = lock._release_save, lock._acquire_restore

        def acquire(self, *args):
            taken = self._taken.acquire(*args)
            if WHERE == "taking_the_lock" and taken:
                interrupt_once()
            return taken

        __enter__ = acquire

        def __exit__(self, *args):
            self.release()

    client = http_client.HttpClient(timeout=5, run_in_background=True)
    lock = Taken(client._threads._changed._lock)
    client._threads._changed = Interrupting(lock)
    client._threads._done = Interrupting(lock)
    try:  # the interrupt may come as soon as the first transfer runs
        get(client, sys.argv[2])
        if WHERE == "waking":
            if not client.wait(10):
                sys.exit("the first transfer did not finish")
            get(client, sys.argv[2])
        sleep(20)
        print("went on")
    except KeyboardInterrupt:
        print("interrupted")
""")


@pytest.mark.parametrize("framework", ["gevent"])
@pytest.mark.parametrize("where", ["counting_the_end", "in_the_lock", "waking", "taking_the_lock"])
def test_an_interrupt_between_a_transfer_greenlets_transfers_reaches_the_main_greenlet(
        base_url, where, framework):
    pytest.importorskip(framework)
    # The interrupt lands at one point each run: a few runs, as the other
    # tests of interrupts at a point make.
    outcomes = outcomes_of_children(
        [INTERRUPT_BETWEEN_TRANSFERS, framework, base_url + "/", where], count=5, timeout=30)
    assert outcomes == [(0, "interrupted\n", "")] * 5


# Under gevent, a signal that comes as one transfer greenlet counts its end
# while another holds the threads' lock (each notify sleeps, holding it)
# reaches the main greenlet; that greenlet ends, no other dies of it, and
# later transfers run.
INTERRUPT_WHILE_ANOTHER_HOLDS_THE_LOCK = UNDER_A_GREEN_FRAMEWORK + textwrap.dedent("""
    import os, signal, threading
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a suite may ignore it
    completions = []
    completed = lambda status: completions.append(status.name)
    holding, interrupted, issued, raised = [], [], [0], []
    threading.excepthook = lambda args: raised.append(args.exc_type.__name__)

    class Switching(threading.Condition):
        def notify(self, n=1):
            super().notify(n)
            holding.append(True)
            sleep(0.01)
            holding.pop()

        def notify_all(self):
            self.notify(len(self._waiters))

    finished = http_client._TransferThreads._finished

    def lands_while_another_holds(self, token):
        if holding and not interrupted and in_the_clients():
            interrupted.append(True)
            os.kill(os.getpid(), signal.SIGINT)
        finished(self, token)

    client = http_client.HttpClient(timeout=5, run_in_background=True)
    threads = client._threads
    threads._changed = Switching(threads._changed._lock)
    threads._done = Switching(threads._changed._lock)
    http_client._TransferThreads._finished = lands_while_another_holds
    try:
        for _ in range(8):
            get(client, sys.argv[2])
            issued[0] += 1
        sleep(20)
        print("went on")
    except KeyboardInterrupt:
        http_client._TransferThreads._finished = finished
        for _ in range(8):
            get(client, sys.argv[2])
            issued[0] += 1
        print("interrupted", set(completions), raised)
    client.close()
""")


@pytest.mark.parametrize("framework", ["gevent"])
def test_an_interrupt_while_another_transfer_greenlet_holds_the_lock_reaches_the_main_greenlet(
        base_url, framework):
    pytest.importorskip(framework)
    outcomes = outcomes_of_children(
        [INTERRUPT_WHILE_ANOTHER_HOLDS_THE_LOCK, framework, base_url + "/"], count=10)
    assert outcomes == [(0, "interrupted {'SUCCESS'} []\n", "")] * 10


# An interrupt that comes in a transfer just as its connection went back to
# the idle list, under gevent, or none (the transfer then runs on the
# calling thread, and the interrupt comes out of Execute): the connection is
# kept or closed, never both, and later transfers run.
INTERRUPT_AS_A_CONNECTION_IS_KEPT = textwrap.dedent("""
    import sys
    if sys.argv[1] == "gevent":
        from gevent import monkey
        monkey.patch_all()
        from gevent import sleep
    else:
        from time import sleep
    sys.path[:0] = %r
    import http_client
""") % PATHS + CHILD_TRANSFERS + textwrap.dedent("""
    import os, signal
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a suite may ignore it
    completions = []
    completed = lambda status: completions.append(status.name)
    give_back = http_client._IdleConnections.give_back
    interrupted = []

    def interrupting(self, key, connection):
        give_back(self, key, connection)
        if not interrupted:
            interrupted.append(True)
            os.kill(os.getpid(), signal.SIGINT)

    http_client._IdleConnections.give_back = interrupting
    client = http_client.HttpClient(timeout=5, run_in_background=sys.argv[1] != "none")
    try:
        get(client, sys.argv[2])
        sleep(20)
        print("went on")
    except KeyboardInterrupt:
        first = completions[:]
        for _ in range(3):
            get(client, sys.argv[2])
        print("interrupted", client.wait(10), completions[len(first):])
    client.close()
""")


@pytest.mark.parametrize("framework", ["gevent", "none"])
def test_an_interrupt_as_a_connection_is_kept_leaves_later_transfers_working(
        base_url, framework):
    if framework != "none":
        pytest.importorskip(framework)
    outcomes = outcomes_of_children(
        [INTERRUPT_AS_A_CONNECTION_IS_KEPT, framework, base_url + "/"], count=5)
    assert outcomes == [(0, "interrupted True %r\n" % (["SUCCESS"] * 3), "")] * 5


# Under gevent a Ctrl-C that comes while one of the client's greenlets is
# anywhere in a transfer (here as a function of the transfer's begins, as
# the transfer takes the module's lock, or as its host name is looked up)
# ends that greenlet, as gevent's own end, and is the main greenlet's; the
# client goes on with later transfers.
INTERRUPT_AT_A_POINT = UNDER_A_GREEN_FRAMEWORK + textwrap.dedent("""
    import os, signal
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a suite may ignore it
    KIND, NAME = sys.argv[3].split(":")
    completions = []
    completed = lambda status: completions.append(status.name)
    landed = []

    def lands():
        if landed or not in_the_clients():
            return
        landed.append(True)
        os.kill(os.getpid(), signal.SIGINT)

    def landing_first(function):
        return lambda *args: (lands(), function(*args))[1]

    if KIND == "acquired":
        call = http_client._LibraryCall
        enter = call.__enter__
        call.__enter__ = lambda self: (enter(self), lands())[0]
    else:
        owner = {"_next": http_client._TransferThreads,
                 "getaddrinfo": http_client.socket}.get(NAME, http_client.HttpClient)
        setattr(owner, NAME, landing_first(getattr(owner, NAME)))
    if NAME == "getaddrinfo":  # by name
        sys.argv[2] = sys.argv[2].replace("127.0.0.1", "localhost")

    client = http_client.HttpClient(timeout=5, run_in_background=True)
    try:
        get(client, sys.argv[2])
        sleep(20)
        print("went on")
    except KeyboardInterrupt:
        print("interrupted", http_client._library_lock.locked())
    done = len(completions)
    get(client, sys.argv[2])
    print(client.wait(10), completions[done:])
    client.close()
""")


@pytest.mark.parametrize("framework, where", [
    ("gevent", where) for where in ["call:_next", "call:_on_transfer_thread", "call:_perform",
                                    "acquired:_library_lock", "call:getaddrinfo"]])
def test_an_interrupt_anywhere_in_a_transfer_greenlet_ends_it_and_later_transfers_run(
        base_url, framework, where):
    pytest.importorskip(framework)
    outcomes = outcomes_of_children([INTERRUPT_AT_A_POINT, framework, base_url + "/", where],
                                    count=5, timeout=30)
    assert outcomes == [(0, "interrupted False\nTrue ['SUCCESS']\n", "")] * 5


# Under gevent the client's condition is threading's, Python code: a Ctrl-C
# that lands in the main greenlet inside its steps as the client's caller
# takes it (just after the lock beneath was taken) or waits on it (just
# after the lock beneath was let go for the wait) reaches the caller, as in
# any of threading's steps, and the host exits promptly. The handler is run
# as the signal would run it there.
INTERRUPT_IN_A_LOCKS_STEPS = UNDER_A_GREEN_FRAMEWORK + textwrap.dedent("""
    import greenlet, signal
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a suite may ignore it
    completions = []
    completed = lambda status: completions.append(status.name)

    class Beneath:
        def __init__(self, lock):
            self.lock, self.armed = lock, False
            self.release, self.__exit__ = lock.release, lock.__exit__
        def __enter__(self):
            taken = self.lock.__enter__()
            self.lands()
            return taken
        def _release_save(self):
            saved = self.lock._release_save()
            self.lands()
            return saved
        def lands(self):
            steps = sys._getframe(2)  # the condition's, that called this lock
            if (self.armed and steps.f_code.co_name == sys.argv[3]
                    and greenlet.getcurrent().parent is None):
                self.armed = False
                signal.getsignal(signal.SIGINT)(signal.SIGINT, steps)

    client = http_client.HttpClient(timeout=5, run_in_background=True)
    get(client, sys.argv[2])
    client.wait(10)
    threads = client._threads
    beneath = Beneath(threads._changed._lock)
    for condition in (threads._changed, threads._done):
        condition._lock, condition._release_save = beneath, beneath._release_save
    beneath.armed = True
    try:
        get(client, sys.argv[2])
        client.wait(10)
        sleep(5)
        print("went on")
    except BaseException as error:  # threading's own wait may raise out of its end
        stopped = (error, error.__context__)
        print("interrupted" if any(isinstance(e, KeyboardInterrupt) for e in stopped) else error)
""")


@pytest.mark.parametrize("framework", ["gevent"])
@pytest.mark.parametrize("where", ["__enter__", "wait"])
def test_an_interrupt_in_a_locks_steps_in_the_main_greenlet_reaches_the_caller(
        base_url, framework, where):
    """As Execute hands its transfer over, or as the caller waits."""
    pytest.importorskip(framework)
    outcomes = outcomes_of_children([INTERRUPT_IN_A_LOCKS_STEPS, framework, base_url + "/", where],
                                    count=5, timeout=30)
    assert outcomes == [(0, "interrupted\n", "")] * 5


def clients_condition():
    """The condition the client's threads wait on: threading's own."""
    return http_client._TransferThreads()._changed


# A stop that lands as a `with` on the client's condition is left (at the
# first step of a method of Python's there, as a signal's handler would run
# it: the trace raises it) reaches the caller, as in threading's own steps.
def test_a_stop_landing_as_a_with_on_the_clients_condition_is_left_reaches_the_caller():
    condition = clients_condition()
    reached = []

    def lands(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "__exit__":
            raise KeyboardInterrupt
    sys.settrace(lands)
    try:
        with condition:
            pass
    except KeyboardInterrupt:
        reached.append(True)
    finally:
        sys.settrace(None)
    while condition._is_owned():  # the thread's own hold, left as threading leaves it
        condition._lock.release()
    assert reached


# Waiting on or notifying the client's condition without holding its lock is
# refused, as threading's condition refuses it, and leaves the lock free (a
# wait that took it back at its end would keep it from every other thread;
# a notify outside it may pop a waiter it never woke).
@pytest.mark.parametrize("call", [
    lambda condition: condition.wait(0),
    lambda condition: condition.notify(),
    lambda condition: condition.notify_all(),
])
def test_the_clients_condition_refuses_a_wait_or_a_notify_without_its_lock(call):
    condition = clients_condition()
    with pytest.raises(RuntimeError, match="un-acquired lock"):
        call(condition)
    assert not condition._lock._is_owned()


# A wait on the client's condition whose (reentrant) lock the caller holds
# twice gives it back held twice, as threading's does: held once, the inner
# `with` would let it go under the outer one.
def test_a_wait_on_the_clients_condition_held_twice_leaves_it_held_twice():
    condition = clients_condition()
    with condition:
        with condition:
            assert condition.wait(0.001) is False
        assert condition._lock._is_owned()
    assert not condition._lock._is_owned()


# Under gevent a Ctrl-C lands in the main greenlet wherever Python code
# runs: as a function begins, or once a call has returned. Here the handler
# runs at each such place of the condition the client waits on (threading's)
# in turn (a profile hook raises SIGINT there) as the main greenlet waits on
# it (woken by another greenlet, or timing out), or wakes a greenlet that
# waits without a limit (a notify, an event set), and of a thread's join.
# Each time the stop reaches the caller, as in any of threading's steps.
STOPS_IN_THE_STEPS_OF_A_WAIT = UNDER_A_GREEN_FRAMEWORK + textwrap.dedent("""
    import greenlet, signal
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a suite may ignore it
    completed = lambda status: None
    OURS = threading.Condition.wait.__code__.co_filename
    in_main = lambda: greenlet.getcurrent().parent is None

    def landing_at(place, steps):
        \"\"\"Runs steps() with the handler run at the place-th place; returns
        whether it ran there, and what came out of steps().\"\"\"
        seen = [0]

        def hook(frame, event, arg):
            caller = frame.f_back if event == "call" else frame
            if (event in ("call", "c_return") and caller is not None and in_main()
                    and OURS in (frame.f_code.co_filename, caller.f_code.co_filename)):
                seen[0] += 1
                if seen[0] == place:
                    signal.raise_signal(signal.SIGINT)  # the handler raises out of here
        sys.setprofile(hook)
        try:
            steps()
            outcome = "went on"
        except KeyboardInterrupt:
            outcome = "interrupted"
        except Exception as error:  # threading's own wait may raise out of its end
            outcome = "interrupted" if isinstance(error.__context__, KeyboardInterrupt) else repr(error)
        finally:
            sys.setprofile(None)
        return seen[0] >= place, outcome

    def waiting_thread(condition, woken, wait):
        def run():
            while not woken:
                wait()
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        for _ in range(1000):
            if condition._waiters:
                break
            sleep(0.001)
        return thread

    faults = {}
    for scenario in ("wait, woken", "wait, timing out", "notify", "event set", "join"):
        condition, woken, event = threading.Condition(), [], threading.Event()
        place, landed = 0, True
        while landed and place < 1000:
            place += 1
            thread = None
            if scenario == "wait, woken":
                def notifies():
                    while not woken:
                        with condition:
                            if condition._waiters:
                                condition.notify()
                                return
                        sleep(0.0005)
                thread = threading.Thread(target=notifies, daemon=True)
                thread.start()
                def steps():
                    with condition:
                        condition.wait(1)
            elif scenario == "wait, timing out":
                def steps():
                    with condition:
                        condition.wait(0.002)
            elif scenario == "notify":
                def waits():
                    with condition:
                        condition.wait_for(lambda: woken, 1)
                thread = waiting_thread(condition, woken, waits)
                def steps():
                    with condition:
                        woken.append(True)
                        condition.notify()
            elif scenario == "event set":  # gevent's, compiled: no place to land in
                event = threading.Event()
                thread = threading.Thread(target=event.wait, daemon=True)
                thread.start()
                sleep(0.001)
                steps = event.set
            else:
                thread = threading.Thread(target=lambda: sleep(0.002), daemon=True)
                thread.start()
                steps = thread.join
            landed, outcome = landing_at(place, steps)
            if not landed:
                outcome = "interrupted"
            woken.append(True)  # what a host would do next
            event.set()
            with condition:
                condition.notify_all()
            if thread is not None:
                thread.join(1)
            fault = [outcome] if outcome != "interrupted" else []
            if fault:
                faults[scenario] = fault
                break
            woken.clear()
        print(scenario, place > 3, faults.get(scenario, []))
""")


@pytest.mark.parametrize("framework", ["gevent"])
def test_an_interrupt_anywhere_in_a_wait_on_the_clients_condition_reaches_the_caller(framework):
    pytest.importorskip(framework)
    outcomes = outcomes_of_children([STOPS_IN_THE_STEPS_OF_A_WAIT, framework], count=2)
    assert outcomes == [(0, "".join("%s %s []\n" % (scenario, scenario != "event set")
                                    for scenario in ("wait, woken", "wait, timing out", "notify",
                                                     "event set", "join")), "")] * 2


# Under gevent the client and the runner set no signal handler: once they
# are made and have worked, SIGINT's is still Python's default, never set
# again; a Ctrl-C in a greenlet of the host's own is raised there, as
# without them; a handler the host sets is the one that runs.
INTERRUPT_HANDLER_OWNERSHIP = UNDER_A_GREEN_FRAMEWORK + textwrap.dedent("""
    import os, signal
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a suite may ignore it
    completed = lambda status: None
    installs = []
    setting = signal.signal
    signal.signal = lambda *args: (installs.append(args[1]), setting(*args))[1]
    import gevent as framework
    before = signal.getsignal(signal.SIGINT) is signal.default_int_handler
    client = http_client.HttpClient(timeout=5, run_in_background=True)
    for _ in range(3):
        get(client, sys.argv[2])
        client.wait(10)
    runner = host.TaskRunner()
    runner.call(lambda: None, timeout=10)
    client_s = signal.getsignal(signal.SIGINT)
    own = []

    def host_greenlet():
        try:
            os.kill(os.getpid(), signal.SIGINT)
            sleep(0)
            own.append("went on")
        except KeyboardInterrupt:
            own.append("raised here")

    try:
        framework.spawn(host_greenlet)
        sleep(0.5)
    except KeyboardInterrupt:
        own.append("main")
    mine = []
    signal.signal(signal.SIGINT, lambda *args: mine.append(args[0]))
    get(client, sys.argv[2])
    client.wait(10)
    os.kill(os.getpid(), signal.SIGINT)
    sleep(0.1)
    signal.signal(signal.SIGINT, signal.default_int_handler)  # the host puts the default back
    http_client.HttpClient(timeout=5).close()
    again = signal.getsignal(signal.SIGINT) is signal.default_int_handler
    print(before, len(installs) - 2, client_s is signal.default_int_handler, own, mine, again)
    runner.shutdown()
    client.close()
""")


@pytest.mark.parametrize("framework", ["gevent"])
def test_the_client_sets_no_interrupt_handler_and_leaves_the_hosts_alone(
        base_url, framework):
    pytest.importorskip(framework)
    if hasattr(ctypes.CDLL(None), "__asan_init"):
        # The task runner's thread starts inside its bound class's construction.
        pytest.skip("greenlet copies stacks with their red zones, which the address "
                    "sanitizer reports")
    outcomes = outcomes_of_children([INTERRUPT_HANDLER_OWNERSHIP, framework, base_url + "/"],
                                    count=3)
    assert outcomes == [(0, "True 0 True ['raised here'] [2] True\n", "")] * 3


# Real SIGINTs from another process, each once the main greenlet has heard the
# one before, at random moments while the runner's tasks run (busy ones, or
# ones that start bursts of transfers), or while the main greenlet starts
# and waits for transfers itself (on the client's greenlets, or on the
# calling greenlet), under gevent: the main greenlet hears the first,
# wherever it landed (a greenlet of the client's or the runner's ends
# there, as gevent's own do), and the host, which exits on it, exits at
# once and quietly. (A host that carries on handles its signals with
# gevent.signal_handler: see test_host_stops.py.)
SIGNALS_FROM_ANOTHER_PROCESS = textwrap.dedent("""
    import os, random, select, signal, sys, time
    pid, count = int(sys.argv[1]), int(sys.argv[2])
    if select.select([0], [], [], 5)[0]:  # the go-ahead: none before the test is ready
        os.read(0, 1)
    for _ in range(count):
        time.sleep(random.uniform(0.001, 0.03))
        os.kill(pid, signal.SIGINT)
        if not select.select([0], [], [], 5)[0]:
            break  # never heard
        if not os.read(0, 1):
            break  # the host has gone
""")

STORM_OF_INTERRUPTS = UNDER_A_GREEN_FRAMEWORK + textwrap.dedent("""
    import collections, os, signal, subprocess, time
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a suite may ignore it
    URL, SCENARIO, SIGNALS = sys.argv[2], sys.argv[3], 25
    HOST_HANDLER = sys.argv[4] if len(sys.argv) > 4 else None
    heard, began, ended, storming = [], [], [], [True]

    def host_handler(*args):  # a host's own (gevent's passes nothing)
        raise KeyboardInterrupt

    def set_host_handler():
        if HOST_HANDLER and HOST_HANDLER.startswith("gevent's"):
            import gevent
            gevent.signal_handler(signal.SIGINT, host_handler)
        else:
            signal.signal(signal.SIGINT, host_handler)
    if HOST_HANDLER and HOST_HANDLER.endswith("before the client"):
        set_host_handler()

    class Counted(Delegate):
        def __init__(self, number):
            self.number = number
        def OnResponseComplete(self, status):
            heard.append((self.number, status.name))

    # Transfers on the calling greenlet, with no green thread started at all.
    # No idle limit or wait that a loaded machine could reach: a transfer
    # that hangs keeps the child from ending, which the test's own limit,
    # scaled by the machine's load, catches.
    runner = host.TaskRunner() if SCENARIO != "calling" else None
    client = http_client.HttpClient(timeout=3600, run_in_background=SCENARIO != "calling")
    on_runner = lambda function: runner.call(function, timeout=10) if runner else function()
    if HOST_HANDLER and HOST_HANDLER.endswith("after the client"):
        set_host_handler()
    issued = 0

    def task():
        global issued
        began.append(None)
        # Bursts, a few in flight at most: on the client's own threads they
        # run side by side, and the test's one server must keep up.
        if SCENARIO == "transfers" and issued - len(heard) < 16:
            for _ in range(8):
                issued += 1
                get(client, URL, Counted(issued))
        else:
            sum(i * i for i in range(20000))
        ended.append(None)
        if storming:
            runner.post(task, 0.002)

    if runner:
        runner.post(task)
    killer = subprocess.Popen([sys.executable, "-c", %r, str(os.getpid()), str(SIGNALS)],
                              stdin=subprocess.PIPE)
    interrupts, heard_of, deadline, cut_short, over = 0, -1, time.monotonic() + 60, set(), False
    while not over:
        try:
            while True:  # inside the try: the next interrupt may land as the loop goes round
                # The go-ahead, then each one heard: the next may land once it is written.
                if heard_of < interrupts:
                    heard_of += 1
                    os.write(killer.stdin.fileno(), b".")
                if killer.poll() is not None or time.monotonic() > deadline:
                    over = True
                    break
                if SCENARIO in ("caller", "calling"):  # the main greenlet's own transfers
                    issued += 1
                    get(client, URL, Counted(issued))
                    if issued %% 8 == 0:
                        client.wait(5)
                else:
                    sleep(0.01)
        except KeyboardInterrupt:  # the host exits on it
            interrupts += 1
            over = True
    storming.clear()
    print(interrupts)
""" % SIGNALS_FROM_ANOTHER_PROCESS)


def assert_hosts_exited_on_the_first_stop(outcomes):
    """Each child heard the first stop and exited at once and quietly (by a
    stop that came as it exited, Python's own exit by SIGINT). gevent drops
    a stop now and then, with or without the example (one that lands as its
    hub hands on another): one child of the six may miss it."""
    assert all(code in (0, -signal.SIGINT) and err == "" for code, _, err in outcomes), outcomes
    assert sum(out == "1\n" for _, out, _ in outcomes) >= len(outcomes) - 1, outcomes


@pytest.mark.parametrize("framework", ["gevent"])
@pytest.mark.parametrize("scenario", ["transfers", "busy", "caller", "calling"])
def test_a_storm_of_interrupts_reaches_the_main_greenlet_and_the_host_exits(
        base_url, framework, scenario):
    pytest.importorskip(framework)
    outcomes = outcomes_of_children([STORM_OF_INTERRUPTS, framework, base_url + "/", scenario],
                                    count=6)
    assert_hosts_exited_on_the_first_stop(outcomes)


@pytest.mark.parametrize("framework, scenario, host_handler", [
    ("gevent", "caller", "set before the client"), ("gevent", "transfers", "set after the client"),
    ("gevent", "caller", "gevent's, set after the client"),
    ("gevent", "transfers", "gevent's, set before the client"),
])
def test_a_hosts_own_interrupt_handler_reaches_the_main_greenlet_through_the_clients(
        base_url, framework, scenario, host_handler):
    """A host's own SIGINT handler, Python's or gevent's, that raises in
    whichever greenlet it runs: the main greenlet hears each stop."""
    pytest.importorskip(framework)
    outcomes = outcomes_of_children(
        [STORM_OF_INTERRUPTS, framework, base_url + "/", scenario, host_handler], count=6)
    assert_hosts_exited_on_the_first_stop(outcomes)


# A Ctrl-C that lands in host code the client calls on the calling greenlet
# (a completion that computes), or a fork there: the child goes its own way.
INTERRUPT_IN_HOST_CODE = UNDER_A_GREEN_FRAMEWORK + textwrap.dedent("""
    import os, signal, time
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a suite may ignore it
    outcome, children = [], []

    def completed(status):
        if sys.argv[3] == "computing":
            deadline = time.monotonic() + 5
            try:
                os.kill(os.getpid(), signal.SIGINT)
                while time.monotonic() < deadline:
                    pass
                outcome.append("computed on")
            except KeyboardInterrupt:
                outcome.append("interrupted in the completion")
        else:
            pid = os.fork()
            if pid == 0:
                try:
                    sleep(0.2)
                    os._exit(0)
                except KeyboardInterrupt:
                    os._exit(3)
            children.append(pid)

    client = http_client.HttpClient(timeout=5, run_in_background=False)
    try:
        get(client, sys.argv[2])
        client.wait(10)
        sleep(0.2)
    except KeyboardInterrupt:
        outcome.append("interrupted after")
    print(outcome + [os.waitpid(pid, 0)[1] for pid in children])
""")


@pytest.mark.parametrize("framework", ["gevent"])
@pytest.mark.parametrize("where, expected", [
    ("computing", "['interrupted in the completion']"),
    ("forking", "[0]"),
])
def test_an_interrupt_in_host_code_the_client_calls_is_the_hosts(base_url, framework, where,
                                                                 expected):
    """Raised at once in host code the client calls, not when the main
    greenlet next waits; a child forked there exits as it likes."""
    pytest.importorskip(framework)
    outcomes = outcomes_of_children([INTERRUPT_IN_HOST_CODE, framework, base_url + "/", where],
                                    count=3, timeout=60)
    assert outcomes == [(0, expected + "\n", "")] * 3


# Transfers on the calling thread and on the client's own threads, each
# client's on one kept connection, under a green-thread framework's patching.
UNDER_GREEN_THREADS = UNDER_A_GREEN_FRAMEWORK + textwrap.dedent("""
    completed = lambda status: print(status.name)
    clients = [http_client.HttpClient(timeout=5, run_in_background=in_background)
               for in_background in (False, True)]
    for client in clients + clients:
        get(client, sys.argv[2])
        client.wait(10)
""")


@pytest.mark.parametrize("framework", ["gevent"])
def test_transfers_run_under_green_threads(scripted_peer, framework):
    pytest.importorskip(framework)
    peer = scripted_peer(*[OK] * 4)
    result = subprocess.run([sys.executable, "-c", UNDER_GREEN_THREADS, framework, peer.url],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "SUCCESS\n" * 4), result.stderr[-1000:]
    assert peer.connections == 2


def operations_heard(delegate):
    return [name for name, _ in delegate.operations]


@pytest.fixture
def answer_there_already(monkeypatch):
    """The delegates' thread finds the answer there as it first looks (it
    waits a moment only): its wait lasts long enough for any answer, as if
    the peer had answered at once."""
    monkeypatch.setattr(http_client, "_ANSWER_WAIT_SECONDS", 2.0)


@pytest.mark.parametrize("second", [
    OK, Later(OK), b"HTTP/1.1 103 Early Hints\r\n\r\n" + OK_HELLO,
    chunked(gzipped(b"hello"), b"gzip, chunked"), ThenClose(b"HTTP/1.1 200 OK\r\n\r\nto the end"),
    OK.replace(b"\r\n\r\n", b"\r\nX-Value: \xff\r\n\r\n"),
    OK.replace(b"\r\n\r\n", b"\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n"),
    CLOSE, RESET,
], ids=["short", "late", "interim", "coded", "read_to_its_close", "latin_1_value",
        "connection_close", "closed", "reset"])
@pytest.mark.parametrize("method", [HttpMethod.GET, HttpMethod.POST])
def test_a_transfer_made_on_the_delegates_thread_tells_it_what_a_transfer_thread_would(
        scripted_peer, monkeypatch, answer_there_already, second, method):
    # A kept connection, then the transfer: Executed on the delegates' own
    # thread, by a client that may make it there, and by one that may not.
    monkeypatch.setattr(http_client, "ChunkedBuffer", bytes)
    heard = []
    for here in (True, False):
        owner = Owner()
        peer = scripted_peer(OK, second, OK, OK)
        client = http_client.HttpClient(
            timeout=5, dispatcher=owner.call,
            is_owner_thread=(lambda: threading.current_thread() is owner.thread) if here else None)
        delegates = [Delegate() for _ in range(3)]
        contexts = [request(peer.url), request(
            peer.url, body_size=None if method == HttpMethod.GET else 5), request(peer.url)]
        for context, delegate in zip(contexts, delegates):
            owner.call(lambda: client.Execute(context, delegate))
            assert client.wait(10)
        client.close()
        delegate = delegates[1]
        assert {thread for _, thread in delegate.operations} == {owner.thread}
        heard.append((operations_heard(delegate), delegate.codes, body_heard(delegate),
                      delegate.completions, delegates[2].completions, peer.requests,
                      peer.connections))
    assert heard[0] == heard[1]


@pytest.fixture
def here():
    """A client that makes short transfers on its delegates' own thread, an
    owner thread, and a peer that keeps its connection: make(*answers)."""
    made = []

    def make(scripted_peer, *answers):
        owner = Owner()
        peer = scripted_peer(OK, *answers)
        client = http_client.HttpClient(
            timeout=5, dispatcher=owner.call,
            is_owner_thread=lambda: threading.current_thread() is owner.thread)
        made.append(client)
        owner.call(lambda: client.Execute(request(peer.url), Delegate()))  # the kept connection
        assert client.wait(10)
        return owner, peer, client
    yield make
    for client in made:
        client.close()


def test_transfers_executed_from_a_delegate_on_its_thread_run_one_after_another(
        scripted_peer, here, answer_there_already, monkeypatch):
    monkeypatch.setattr(http_client, "_MOST_HERE_SECONDS", 60.0)  # all of them there
    owner, peer, client = here(scripted_peer, *[OK] * 30)
    depths, delegates = [], []

    class Chaining(Delegate):
        def OnResponseComplete(self, transport_status):
            super().OnResponseComplete(transport_status)
            depths.append(len(traceback.extract_stack()))
            if len(delegates) < 30:
                delegates.append(Chaining())
                client.Execute(request(peer.url), delegates[-1])

    delegates.append(Chaining())
    owner.call(lambda: client.Execute(request(peer.url), delegates[0]))
    assert client.wait(10)
    assert [d.completions for d in delegates] == [[Status.SUCCESS]] * 30
    assert max(depths) == min(depths)  # none ran inside another
    assert peer.connections == 1


# A burst on the delegates' thread (each completion Executes the next
# transfer, as the road's acknowledgements do, each answered at once) does
# not hold that thread: work it was handed meanwhile runs long before the
# burst ends, as on the road's runner its timers and the host's calls.
def test_a_burst_of_transfers_on_the_delegates_thread_leaves_it_to_its_other_work(
        scripted_peer, here, answer_there_already):
    owner, peer, client = here(scripted_peer, *[OK] * 500)
    done, other_work_saw = [], []

    class Chaining(Delegate):
        def OnResponseComplete(self, transport_status):
            super().OnResponseComplete(transport_status)
            done.append(transport_status)
            if len(done) < 500:
                client.Execute(request(peer.url), Chaining())

    def burst():
        owner.work.put((lambda: other_work_saw.append(len(done)), queue.Queue()))
        client.Execute(request(peer.url), Chaining())
    owner.call(burst)
    deadline = time.monotonic() + 30
    while len(done) < 500 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert client.wait(10)
    assert done == [Status.SUCCESS] * 500
    assert other_work_saw and other_work_saw[0] < 250


def test_a_delegate_on_its_thread_that_flushes_later_completes_once_it_has(
        scripted_peer, here):
    owner, peer, client = here(scripted_peer, OK)
    flushes = []

    class FlushingLater(Delegate):
        def FlushReceivedDataChunksAsync(self, callback):
            self._note("flush")
            flushes.append(callback)

    delegate = FlushingLater()
    owner.call(lambda: client.Execute(request(peer.url), delegate))
    delegate.wait_until(lambda: flushes)
    assert delegate.completions == []
    owner.call(flushes[0])
    delegate.wait_until(lambda: delegate.completions)
    assert client.wait(10)
    assert delegate.completions == [Status.SUCCESS]
    assert [thread for name, thread in delegate.operations if name == "complete"] == [
        owner.thread]


# Two GETs Executed on a task runner's thread, the second on the first's
# kept connection; prints each one's status. (A child: a pattern match that
# does not end holds the interpreter lock, and a test could not time out.)
ON_THE_RUNNERS_THREAD = textwrap.dedent("""
    import sys
    sys.path[:0] = %r
    import host, http_client
""") % PATHS + CHILD_TRANSFERS + textwrap.dedent("""
    completed = lambda status: print(status.name, flush=True)
    runner = host.TaskRunner()
    client = http_client.HttpClient(timeout=5, dispatcher=runner.call,
                                    is_owner_thread=runner.on_runner_thread)
    for _ in range(2):
        runner.call(lambda: get(client, sys.argv[1]))
        client.wait(10)
""")


def test_a_head_of_padded_fields_that_is_no_plain_answer_is_judged_at_once(scripted_peer):
    # Blanks after each colon, then a folded line: the answer is no plain one.
    head = b"HTTP/1.1 200 OK" + b"".join(b"\r\nX-%d:   a" % n for n in range(40))
    peer = scripted_peer(OK, head + b"\r\n folded\r\nContent-Length: 2\r\n\r\nok")
    result = subprocess.run([sys.executable, "-c", ON_THE_RUNNERS_THREAD, peer.url],
                            capture_output=True, text=True, timeout=30)
    assert result.stdout == "SUCCESS\nSUCCESS\n", result.stderr[-1000:]
    assert peer.connections == 1


@pytest.mark.parametrize("closing", ["code", "header"])
def test_a_client_closed_by_a_delegate_on_its_thread_gives_it_nothing_more(
        scripted_peer, here, closing):
    owner, peer, client = here(scripted_peer, OK)
    delegate = ClosingDelegate(client, closing)
    owner.call(lambda: client.Execute(request(peer.url), delegate))
    assert client.wait(10)
    names = operations_heard(delegate)
    assert names[names.index(closing) + 1:] == ["complete"]
    assert delegate.completions == [Status.CANCELLED]


@pytest.mark.parametrize("failing, error", [
    ("OnResponseCodeReceived", KeyError), ("OnResponseHeaderReceived", KeyError),
    ("FlushReceivedDataChunksAsync", KeyError), ("OnRequestDataRequested", PermissionError),
    ("OnResponseCodeReceived", OSError), ("OnResponseDataChunkReceived", OSError),
], ids=lambda value: getattr(value, "__name__", value))
def test_a_delegate_failing_on_its_thread_is_completed_once_and_its_error_reaches_execute(
        scripted_peer, here, answer_there_already, failing, error):
    owner, peer, client = here(scripted_peer, OK, OK)
    delegate = Delegate(failing, error)
    with pytest.raises(error):
        owner.call(lambda: client.Execute(request(peer.url, body_size=5), delegate))
    assert client.wait(10)
    assert delegate.completions == [Status.NETWORK_TRANSPORT_ERROR]
    assert delegate.asked == [5]  # once
    assert peer.connections == 1  # not sent again on another
    follower = Delegate()  # and the client goes on
    owner.call(lambda: client.Execute(request(peer.url), follower))
    assert client.wait(10) and follower.completions == [Status.SUCCESS]


def execute_on_the_delegates_thread(owner, client, url):
    """Executes a GET on the owner's thread; the delegate, how long Execute
    took, and the completions it had heard when Execute returned."""
    delegate = Delegate()

    def execute():
        start = time.monotonic()
        client.Execute(request(url), delegate)
        return time.monotonic() - start, list(delegate.completions)
    took, heard = owner.call(execute)
    return delegate, took, heard


def test_a_transfer_on_the_delegates_thread_never_waits_for_the_answer(scripted_peer, here):
    owner, peer, client = here(scripted_peer, Later(OK, seconds=0.03), OK)
    delegate, _, heard = execute_on_the_delegates_thread(owner, client, peer.url)
    assert heard == []  # the answer came 30 ms later, to a transfer thread
    delegate.wait_until(lambda: delegate.completions)
    assert client.wait(10)
    assert delegate.completions == [Status.SUCCESS]
    assert {thread for _, thread in delegate.operations} == {owner.thread}
    follower = Delegate()  # on the same connection
    owner.call(lambda: client.Execute(request(peer.url), follower))
    assert client.wait(10) and follower.completions == [Status.SUCCESS]
    assert peer.connections == 1


class Counting:
    """A compiled pattern that counts its full matches."""

    def __init__(self, pattern):
        self.pattern = pattern
        self.fullmatches = 0

    def fullmatch(self, *args):
        self.fullmatches += 1
        return self.pattern.fullmatch(*args)


def test_a_trickling_answer_holds_the_delegates_thread_briefly(
        scripted_peer, here, answer_there_already, monkeypatch):
    # A head of 90 long fields at once, then a body of 40 KB over 150 ms
    # and more.
    head = b"HTTP/1.1 200 OK\r\n" + b"".join(
        b"X-%d: %s\r\n" % (n, b"a" * 200) for n in range(90))
    head += b"Content-Length: 40000\r\n\r\n"
    monkeypatch.setattr(http_client, "ChunkedBuffer", bytes)
    owner, peer, client = here(scripted_peer, Trickled(head + bytes(40000), len(head)))
    field_lines = Counting(http_client._LEAN_FIELD_LINES)
    monkeypatch.setattr(http_client, "_LEAN_FIELD_LINES", field_lines)
    delegate, took, _ = execute_on_the_delegates_thread(owner, client, peer.url)
    assert took < 0.1
    assert field_lines.fullmatches == 1  # the head is judged once
    assert client.wait(30)
    assert delegate.completions == [Status.SUCCESS]
    assert len(body_heard(delegate)) == 40000


LONG_CONTENT_LENGTH = b"HTTP/1.1 200 OK\r\nContent-Length: %s\r\n\r\nok" % (b"1" * 5000)


@pytest.mark.parametrize("where", ["transfer_thread", "delegates_thread"])
def test_a_content_length_of_thousands_of_digits_fails_the_transfer(
        scripted_peer, here, answer_there_already, where):
    if where == "delegates_thread":
        owner, peer, client = here(scripted_peer, LONG_CONTENT_LENGTH)
        delegate, _, _ = execute_on_the_delegates_thread(owner, client, peer.url)  # raises nothing
        assert client.wait(10)
    else:
        delegate = fetch(scripted_peer(LONG_CONTENT_LENGTH).url, dispatched=True)
    assert delegate.completions == [Status.NETWORK_TRANSPORT_ERROR]
    assert operations_heard(delegate) == ["complete"]


@pytest.mark.parametrize("where", ["transfer_thread", "delegates_thread"])
def test_a_kept_connection_closed_after_its_answer_is_seen_before_the_request_goes(
        scripted_peer, monkeypatch, where):
    # The close arrives after the connection was taken for the request, as it
    # may, but before the request is written.
    monkeypatch.setattr(http_client._IdleConnections, "_drop_unusable_locked", lambda self: [])
    owner = Owner()
    peer = scripted_peer(ThenClose(OK), OK)
    client = http_client.HttpClient(
        timeout=5, dispatcher=owner.call,
        is_owner_thread=(lambda: threading.current_thread() is owner.thread)
        if where == "delegates_thread" else None)
    owner.call(lambda: client.Execute(request(peer.url), Delegate()))
    assert client.wait(10) and peer.ended_by_peer.acquire(timeout=5)
    delegate = Body()
    owner.call(lambda: client.Execute(request(peer.url, body_size=5), delegate))
    assert client.wait(10)
    client.close()
    assert delegate.completions == [Status.SUCCESS]
    assert delegate.asked == [5]
    assert (peer.requests, peer.connections) == (2, 2)  # none on the closed one


class PostingOwner(Owner):
    """An owner whose dispatcher posts to its thread and waits for the
    answer, as one written for a loop does (an asyncio loop's
    `run_coroutine_threadsafe(...).result()`): called on that thread, it
    would wait for itself, and here fails instead."""

    def __init__(self):
        super().__init__()
        self.called_on_its_thread = 0

    def call(self, function):
        if threading.current_thread() is self.thread:
            self.called_on_its_thread += 1
            raise http_client.OwnerStopped("the dispatcher would wait for itself")
        return super().call(function)


@pytest.mark.parametrize("told", [False, True], ids=["by_execute", "by_is_owner_thread"])
@pytest.mark.parametrize("why, status", [
    ("closed", Status.CANCELLED), ("out_of_threads", Status.NETWORK_TRANSPORT_ERROR)])
def test_a_transfer_completed_on_the_delegates_thread_never_goes_through_the_dispatcher(
        monkeypatch, base_url, why, status, told):
    owner = PostingOwner()
    client = http_client.HttpClient(
        timeout=5, dispatcher=owner.call,
        is_owner_thread=(lambda: threading.current_thread() is owner.thread) if told else None)
    if why == "closed":
        client.close()
    else:
        def out_of_threads(threads, transfer):
            raise RuntimeError("can't start new thread")
        monkeypatch.setattr(http_client._TransferThreads, "run", out_of_threads)
    delegates = [Delegate(), Delegate()]
    owner.work.put((lambda: [client.Execute(request(base_url + "/"), delegate)
                             for delegate in delegates], queue.Queue()))
    for delegate in delegates:
        delegate.wait_until(lambda: delegate.completions)
        assert delegate.completions == [status]
    assert owner.called_on_its_thread == 0
    assert client.wait(5)
