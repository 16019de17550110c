"""The host's HTTP client for orbin's transport bridge, on http.client.

Native code hands `Execute` a request description and a delegate that it
gives up to us. The client performs the transfer and drives the delegate in
this order: request body (asked for until it reports 0 bytes), response
code, every response header, the body chunk by chunk as `ChunkedBuffer`s, a
flush, and exactly one `OnResponseComplete` with the transport status. The
delegate's cancellation flag is polled before each step; a cancelled
transfer closes its connection and completes with `Status.CANCELLED`.

Transfers run on the calling thread, or each on a thread of its own when the
client is made with `run_in_background=True` (then `wait()` joins them).
Cancellation is seen between network steps: a read that is waiting for data
ends when data comes or the idle limit passes. An exception raised by a
delegate operation is not a transport failure: it propagates (to the caller
of `Execute`, or to the thread's excepthook) and the delegate is dropped
without completion.

Nothing secret is logged: log lines name the method, the scheme, host and
path only, never the query, headers or bodies.
"""

import http.client
import logging
import socket
import threading
import urllib.parse

from orbin.proto.status_proto import Status
from orbin.transport.chunked_buffer import ChunkedBuffer
from orbin.transport.http_client import HttpClient as _BridgeClient

_log = logging.getLogger(__name__)

# PATCH has no Python member, so methods are named by number.
_METHOD_NAMES = {0: "GET", 1: "POST", 2: "PUT", 3: "HEAD", 4: "DELETE", 5: "PATCH"}

_METHODS_WITH_BODY = frozenset(("POST", "PUT", "PATCH"))

# max_idle_seconds reads this when no idle limit was set.
_NO_IDLE_LIMIT = -(2**63)

_TOKEN_CHARS = frozenset(
    "!#$%&'*+-.^_`|~0123456789"
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")


class _Cancelled(Exception):
    pass


class _Refused(Exception):
    """The request cannot be sent as described."""


def _is_valid_header_name(name):
    return bool(name) and all(c in _TOKEN_CHARS for c in name)


def _is_valid_header_value(value):
    # A CR or LF would split the header block; no control character but tab.
    return not any((ord(c) < 0x20 and c != "\t") or ord(c) == 0x7f for c in value)


def _safe_target(url):
    """The URL without query, fragment or user information, for logging."""
    try:
        parts = urllib.parse.urlsplit(url)
        host = parts.hostname or ""
        if parts.port:
            host = "%s:%d" % (host, parts.port)
    except ValueError:
        # Logging a refused address must not itself fail the transfer.
        return "<malformed address>"
    return "%s://%s%s" % (parts.scheme, host, parts.path)


def _request_target(parts):
    # Non-ASCII characters travel percent-encoded; everything else as given.
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    return urllib.parse.quote(target, safe="".join(chr(c) for c in range(0x21, 0x7f)))


class HttpClient(_BridgeClient):
    """Performs the requests that native code describes.

    timeout: seconds any one network step may take, unless the request sets
      its own idle limit.
    chunk_size: the most bytes asked of the delegate, or delivered to it, at
      a time.
    run_in_background: run each transfer on a thread of its own.
    ssl_context: for https addresses; the default verifies certificates.
    """

    def __init__(self, timeout=60.0, chunk_size=64 * 1024,
                 run_in_background=False, ssl_context=None):
        super().__init__()
        if chunk_size <= 0:
            raise ValueError("chunk_size must be positive")
        self._timeout = timeout
        self._chunk_size = chunk_size
        self._run_in_background = run_in_background
        self._ssl_context = ssl_context
        self._lock = threading.Lock()
        self._threads = set()

    def Execute(self, request_context, delegate):
        if delegate is None:
            raise ValueError("Execute needs a delegate")
        if not self._run_in_background:
            self._perform(request_context, delegate)
            return
        thread = threading.Thread(target=self._run_tracked,
                                  args=(request_context, delegate),
                                  name="http-transfer", daemon=True)
        with self._lock:
            self._threads.add(thread)
        thread.start()

    def wait(self, timeout=None):
        """Joins the background transfers started so far."""
        with self._lock:
            threads = list(self._threads)
        for thread in threads:
            thread.join(timeout)

    def _run_tracked(self, request_context, delegate):
        try:
            self._perform(request_context, delegate)
        finally:
            with self._lock:
                self._threads.discard(threading.current_thread())

    def _perform(self, context, delegate):
        status = self._transfer(context, delegate)
        _log.debug("%s %s finished: %s", _METHOD_NAMES.get(int(context.http_method), "?"),
                   _safe_target(context.url), status.name)
        delegate.OnResponseComplete(status)

    def _transfer(self, context, delegate):
        if delegate.ShouldCancelRequest():
            return Status.CANCELLED
        if not delegate.IsOnline():
            return Status.UNAVAILABLE_WHILE_OFFLINE
        connection = None
        try:
            method, parts, headers = self._describe(context)
            connection = self._connect(parts, context)
            self._send_request(connection, method, parts, headers, context, delegate)
            if delegate.ShouldCancelRequest():
                raise _Cancelled()
            response = connection.getresponse()
            self._receive_response(response, delegate)
            return Status.SUCCESS
        except _Cancelled:
            return Status.CANCELLED
        except _Refused as refusal:
            _log.warning("refused to send %s: %s", _safe_target(context.url), refusal)
            return Status.INVALID_ARGUMENT
        except TimeoutError:
            return Status.TIMEOUT_EXCEEDED
        except (OSError, http.client.HTTPException) as error:
            _log.warning("%s failed: %s", _safe_target(context.url), type(error).__name__)
            return Status.NETWORK_TRANSPORT_ERROR
        finally:
            if connection is not None:
                connection.close()

    def _describe(self, context):
        method = _METHOD_NAMES.get(int(context.http_method))
        if method is None:
            raise _Refused("unknown method")
        url = context.url
        if any(ord(c) <= 0x20 or ord(c) == 0x7f for c in url):
            raise _Refused("the address contains a space or control character")
        try:
            parts = urllib.parse.urlsplit(url)
            parts.port  # raises ValueError when malformed
        except ValueError:
            raise _Refused("malformed address") from None
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise _Refused("unsupported address")
        headers = context.headers
        for name, value in headers:
            if not _is_valid_header_name(name):
                raise _Refused("invalid header name")
            if not _is_valid_header_value(value):
                raise _Refused("value of header %s contains a control character" % name)
        return method, parts, headers

    def _connect(self, parts, context):
        timeout = self._timeout
        idle = context.max_idle_seconds
        if idle != _NO_IDLE_LIMIT and idle > 0:
            timeout = idle
        if parts.scheme == "https":
            return http.client.HTTPSConnection(parts.hostname, parts.port, timeout=timeout,
                                               context=self._ssl_context)
        return http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)

    def _send_request(self, connection, method, parts, headers, context, delegate):
        names = {name.lower() for name, _ in headers}
        connection.putrequest(method, _request_target(parts),
                              skip_host="host" in names,
                              skip_accept_encoding="accept-encoding" in names)
        for name, value in headers:
            connection.putheader(name, value)
        size = context.request_body_size
        has_body = context.has_body_data_sender
        chunked = has_body and size < 0
        if "content-length" not in names and "transfer-encoding" not in names:
            if chunked:
                connection.putheader("Transfer-Encoding", "chunked")
            elif has_body:
                connection.putheader("Content-Length", str(size))
            elif method in _METHODS_WITH_BODY:
                # Servers may refuse a body-carrying method without a length.
                connection.putheader("Content-Length", "0")
        connection.endheaders()
        if has_body:
            self._send_body(connection, context, delegate, size, chunked)

    def _send_body(self, connection, context, delegate, size, chunked):
        sent = 0
        while size < 0 or sent < size:
            if delegate.ShouldCancelRequest():
                raise _Cancelled()
            wanted = self._chunk_size if size < 0 else min(self._chunk_size, size - sent)
            data = self._request_data(context, delegate, wanted)
            if not data:
                break
            connection.send(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
            sent += len(data)
        if chunked:
            connection.send(b"0\r\n\r\n")
        elif sent != size:
            raise _Refused("the body is shorter than its declared size")

    def _request_data(self, context, delegate, wanted):
        if context.has_async_data_reader:
            answered = threading.Event()
            answers = []

            def on_data(count, data):
                answers.append((count, data))
                answered.set()

            delegate.OnRequestDataRequestedAsync(wanted, on_data)
            if not answered.wait(self._timeout):
                raise TimeoutError("no request data")
            count, data = answers[0]
        else:
            count, data = delegate.OnRequestDataRequested(wanted)
        if isinstance(data, str):
            data = data.encode("utf-8")
        if count > wanted or count > len(data):
            raise _Refused("the delegate reported more request data than it gave")
        return bytes(data[:count])

    def _receive_response(self, response, delegate):
        delegate.OnResponseCodeReceived(response.status)
        for name, value in response.getheaders():
            if delegate.ShouldCancelRequest():
                raise _Cancelled()
            delegate.OnResponseHeaderReceived(name, value)
        while True:
            if delegate.ShouldCancelRequest():
                raise _Cancelled()
            data = response.read1(self._chunk_size)
            if not data:
                break
            delegate.OnResponseDataChunkReceived(ChunkedBuffer(data))
        flushed = threading.Event()
        delegate.FlushReceivedDataChunksAsync(flushed.set)
        if not flushed.wait(self._timeout):
            raise TimeoutError("the delegate did not flush")
