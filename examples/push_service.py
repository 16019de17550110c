"""A loopback push service for tests and the demo, on the standard library.

It speaks the push road the way the native client does, all on one address
(hand it to the client with `configure`):

  POST /checkin                        JSON reply: corvane_id, security_token,
                                       version_info of a new device
  POST /register                       form; reply "token=<registration token>",
                                       or unregisters when the form says delete=1
  GET  /v1alpha1:connectDownstream     200, then a chunked body of stream
                                       frames that stays open until drained,
                                       dropped or abandoned by the client
  POST /v1alpha1:ack                   protocol-buffer AckRequest
  POST, DELETE /v1/perusertopics/<entity>/rel/topics[/<topic>]
                                       topic subscription, "OAuth <token>"

Frames and acknowledgements are encoded and decoded here by hand, so a test
that reads them with the module's message classes checks both sides.

Devices must check in and register before they may connect or acknowledge;
a request with unknown credentials gets 401. Tests steer the service:
`send` a notification, `drain`, `drop`, `forget_devices`, `answer_next`
with a status code, `stall_next` (no reply until released), `go_silent` (no
bytes on open streams), `close_quietly` (kept connections closed without a
word), `answer_late` (every reply a while late). Every request is recorded
in `requests`; `wait_until` waits for a condition on the service's state
without sleeping blindly.

Notifications go out on a stream a frame at a time. Those a device did not
acknowledge go again, first, on its next stream, as the service in the
field sends them: the client drops the acknowledgements it still had to
send when one fails.

Connections are kept alive between requests, as services in the field keep
them (a stream's own connection ends with the stream); `connections_accepted`
counts them. Once interpreter exit has begun the service starts no thread:
a connection offered then is closed unserved.

Loopback only: the service binds 127.0.0.1, port 0 (any free port) unless
told otherwise, over TLS when given a server `ssl_context`. It logs nothing,
so no credential ever reaches a log.
"""

import argparse
import collections
import dataclasses
import http.server
import itertools
import json
import os
import re
import secrets
import select
import socket
import ssl
import struct
import threading
import time
import urllib.parse

CONNECT_PATH = "/v1alpha1:connectDownstream"
ACK_PATH = "/v1alpha1:ack"
CHECKIN_PATH = "/checkin"
REGISTER_PATH = "/register"
TOPICS_PATH = re.compile(r"^/v1/perusertopics/([^/]+)/rel/topics(?:/([^/]+))?$")
# The subscription body's topic as the client writes it: a single-quoted
# string whose quotes and backslashes are escaped with a backslash.
TOPIC_IN_BODY = re.compile(rb"'public_topic_name': '((?:[^'\\]|\\.)*)'", re.S)
ESCAPE_IN_BODY = re.compile(r"\\(u[0-9a-fA-F]{4}|.)", re.S)

# How often a stream looks for work and for a client that went away.
_STREAM_POLL_SECONDS = 0.02

# How long a connection closed quietly "on the next request" waits for it.
_NEXT_REQUEST_SECONDS = 10.0


# --- Threads, never started once interpreter exit has begun ----------------

# A thread started while the interpreter frees thread states can crash it.
_exit_lock = threading.Lock()
_exit_begun = False


def _begin_exit():
    global _exit_begun
    with _exit_lock:  # waits for a start under way
        _exit_begun = True


try:
    threading._register_atexit(_begin_exit)
except RuntimeError:  # imported once exit had begun
    _exit_begun = True


def _start_unless_exiting(thread):
    with _exit_lock:
        if _exit_begun or threading._SHUTTING_DOWN:
            return False
        thread.start()
        return True


def _forget_parents_lock():
    # A parent's thread may have held it as the process forked.
    global _exit_lock
    _exit_lock = threading.Lock()


os.register_at_fork(after_in_child=_forget_parents_lock)


# --- Protocol-buffer wire form, as much as the road needs -----------------

def _varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _field(number, payload):
    """A length-delimited field."""
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def _text(value):
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


def encode_message(message_id, topic, data=None):
    """A ConnectDownstreamResponse holding one Message."""
    message = _field(1, _text(message_id))
    for key, value in sorted((data or {}).items()):
        message += _field(4, _field(1, _text(key)) + _field(2, _text(value)))
    message += _field(6, _text(topic))
    return _field(1, message)


def encode_noop_entry():
    """A ConnectDownstreamResponse holding a NoOp."""
    return _field(2, b"")


def encode_frame(messages=(), noop=()):
    """A StreamBody with `messages` (encoded entries) and `noop` entries."""
    return b"".join(_field(1, m) for m in messages) + b"".join(_field(15, n) for n in noop)


def _fields(data):
    """(number, wire type, value) of each field; ValueError when malformed."""
    position = 0
    while position < len(data):
        key, position = _read_varint(data, position)
        number, wire_type = key >> 3, key & 7
        if wire_type == 0:
            value, position = _read_varint(data, position)
        elif wire_type == 2:
            length, position = _read_varint(data, position)
            if position + length > len(data):
                raise ValueError("truncated field")
            value, position = data[position:position + length], position + length
        elif wire_type in (1, 5):
            size = 8 if wire_type == 1 else 4
            if position + size > len(data):
                raise ValueError("truncated field")
            value, position = data[position:position + size], position + size
        else:
            raise ValueError("unsupported wire type")
        yield number, wire_type, value


def _read_varint(data, position):
    value = shift = 0
    while position < len(data) and shift < 64:
        byte = data[position]
        position += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, position
        shift += 7
    raise ValueError("truncated varint")


def decode_ack(body):
    """The message id of an AckRequest; ValueError when it holds none."""
    for number, wire_type, value in _fields(body):
        if number == 1 and wire_type == 2:
            for inner_number, inner_type, inner in _fields(value):
                if inner_number == 1 and inner_type == 2:
                    return inner.decode("utf-8")
    raise ValueError("no acknowledged message id")


# --- What the service records and holds -----------------------------------

@dataclasses.dataclass
class Request:
    kind: str          # checkin, register, unregister, connect, ack, subscribe, ...
    method: str
    path: str
    query: dict        # name -> last value
    headers: list      # (name, value) in arrival order
    body: bytes
    code: int = 0      # what the service answered; 0 while stalled or unanswered
    message_id: str = None  # of an acknowledgement

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


@dataclasses.dataclass
class Notification:
    message_id: str
    topic: str
    data: dict
    acked: bool = False
    writes: int = 0        # how often it went out on a stream
    written_to: str = None  # the device whose stream has it, unacknowledged

    @property
    def change(self):
        """The change number the client derives from the version."""
        return int(self.data["version"]) + 1

    def frame(self):
        return encode_frame([encode_message(self.message_id, self.topic, self.data)])


class _Stream:
    """One open streaming response."""

    def __init__(self, number, device, lock):
        self.number = number
        self.device = device
        self.wakeup = threading.Condition(lock)  # work for this stream alone
        # (encoded frame, its Notification or None) waiting to go out
        self.outbox = collections.deque()
        self.ending = None                  # None, "drain" or "drop"
        self.closed = threading.Event()
        self.last_write = time.monotonic()


class _Plan:
    """What the next requests of one kind get instead of a normal answer."""

    def __init__(self, action, times):
        self.action = action   # an HTTP code, or "stall"
        self.times = times     # None: until cleared


class PushService:
    """The loopback push service; start() it, or use it as a context manager.

    keepalive_seconds: a no-op frame goes out on every open stream that has
      been quiet this long (None: never), so a client's idle limit only
      fires when the service goes silent.
    api_key: the web API key that connections and acknowledgements must
      carry (None: any).
    ssl_context: a server context to speak TLS with (None: plain HTTP).
    """

    def __init__(self, host="127.0.0.1", port=0, keepalive_seconds=None, api_key=None,
                 ssl_context=None):
        if host not in ("127.0.0.1", "localhost", "::1"):
            raise ValueError("the push service listens on loopback only")
        self._address = (host, port)
        self.keepalive_seconds = keepalive_seconds
        self.api_key = api_key
        self._ssl_context = ssl_context
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)  # anything; test threads wait on it
        self._server = None
        self._thread = None
        self._ids = itertools.count(1)
        self.requests = []
        self.devices = {}          # corvane_id -> {"security_token", "version_info", "token"}
        self._devices_made = itertools.count(1)
        self.subscriptions = set() # (entity, topic, subscriber_token)
        self.notifications = []    # every Notification sent, in order
        self._notifications_by_id = collections.defaultdict(list)
        self._pending = collections.deque()   # outbox entries for the next stream
        self._streams = []         # open _Streams, oldest first
        self.streams_opened = 0
        self._plans = {}
        self._silent = False
        self._stalled = []         # events of stalled requests
        self.close_quietly_mode = None
        self.reply_delay = 0.0     # seconds every reply but a stream's waits
        self.connections_accepted = 0
        self._connections = set()  # sockets of the connections being served

    # Lifetime.

    def start(self):
        handler = type("Handler", (_Handler,), {"service": self})
        self._server = _Server(self._address, handler)
        if self._ssl_context is not None:
            # The handshake happens on the connection's own thread, at its
            # first read.
            self._server.socket = self._ssl_context.wrap_socket(
                self._server.socket, server_side=True, do_handshake_on_connect=False)
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,),
                                        name="push-service", daemon=True)
        if not _start_unless_exiting(self._thread):
            raise RuntimeError("interpreter exit has begun")
        return self

    def stop(self):
        """Ends every stream and stalled request and closes the socket."""
        if self._server is None:
            return
        with self._changed:
            for stream in self._streams:
                stream.ending = "drop"
                stream.wakeup.notify()
            self._release_stalled_locked()
            self._changed.notify_all()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        with self._changed:
            kept = list(self._connections)
        for connection in kept:  # their threads wait for a next request
            _shut(connection)
        self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()

    @property
    def base_url(self):
        host, port = self._server.server_address[:2]
        return "%s://%s:%d" % ("http" if self._ssl_context is None else "https", host, port)

    def configure(self, options):
        """Points the push options' service addresses at this service."""
        for field in ("ostrel_stream_base_uri", "ostrel_connection_base_uri",
                      "device_checkin_base_uri", "device_registration_base_uri",
                      "quadrel_base_uri"):
            setattr(options, field, self.base_url)
        return options

    # Steering.

    def send(self, topic, version=None, data=None, message_id=None):
        """Sends one notification on the newest open stream that is not
        ending, or on the next stream to open when none is; returns the
        Notification."""
        data = dict(data or {})
        if version is not None:
            data["version"] = str(version)
        with self._changed:
            if message_id is None:
                message_id = "m%d" % next(self._ids)
            notification = Notification(message_id, topic, data)
            self.notifications.append(notification)
            self._notifications_by_id[message_id].append(notification)
            self._enqueue_locked(notification.frame(), notification)
        return notification

    def send_frame(self, frame):
        """Sends raw stream bytes, as they are."""
        with self._changed:
            self._enqueue_locked(frame)

    def drain(self):
        """Ends the open streams normally (the client then reconnects)."""
        self._end_streams("drain")

    def drop(self):
        """Cuts the open streams' connections without ending their bodies."""
        self._end_streams("drop")

    def go_silent(self, silent=True):
        """While silent, open streams get no bytes at all, keep-alives included."""
        with self._changed:
            self._silent = silent
            for stream in self._streams:
                stream.wakeup.notify()
            self._changed.notify_all()

    def close_quietly(self, when="after reply"):
        """From now on each connection is closed after its reply, without a
        Connection: close: with it ("after reply", the close sent with the
        reply's last bytes), right after it ("just after reply", as a server
        at the end of its keep-alive: the close follows on its own), or once
        the client has sent its next request on it, unread ("on next
        request"); None: kept alive again."""
        if when not in (None, "after reply", "just after reply", "on next request"):
            raise ValueError("unknown moment to close at: %r" % (when,))
        self.close_quietly_mode = when

    def answer_late(self, seconds=0.03):
        """From now on every reply but a stream's goes out `seconds` late, as
        a service across the internet answers; 0: at once again."""
        self.reply_delay = seconds

    def forget_devices(self):
        """Forgets every device, as a service reset on its side does: their
        credentials are refused (401) from then on; open streams stay."""
        with self._changed:
            self.devices.clear()
            self._changed.notify_all()

    def answer_next(self, kind, code, times=1):
        """The next `times` requests of `kind` (None: all, until cleared)
        are answered with `code` and nothing else."""
        with self._changed:
            self._plans[kind] = _Plan(code, times)

    def stall_next(self, kind, times=1):
        """The next requests of `kind` get no answer until `release_stalled`,
        the client gives up, or the service stops."""
        with self._changed:
            self._plans[kind] = _Plan("stall", times)

    def clear_plans(self):
        with self._changed:
            self._plans.clear()

    def release_stalled(self, code=None):
        """Stalled requests are then answered normally, or with `code`."""
        with self._changed:
            self._release_stalled_locked(code)

    # Observing.

    def wait_until(self, condition, timeout=10.0):
        """Waits until condition(self) is true; returns its last value."""
        with self._changed:
            return self._changed.wait_for(lambda: condition(self), timeout)

    def requests_of(self, kind):
        with self._changed:
            return [r for r in self.requests if r.kind == kind]

    @property
    def open_streams(self):
        with self._changed:
            return len(self._streams)

    @property
    def stalled(self):
        with self._changed:
            return len(self._stalled)

    @property
    def acked(self):
        """Ids of the notifications acknowledged, in order."""
        with self._changed:
            return [r.message_id for r in self.requests if r.kind == "ack" and r.code == 200]

    # Inside the service.

    def _enqueue_locked(self, frame, notification=None):
        stream = self._newest_lasting_stream_locked()
        if stream is not None:
            stream.outbox.append((frame, notification))
            stream.wakeup.notify()
        else:
            self._pending.append((frame, notification))
        self._changed.notify_all()

    def _newest_lasting_stream_locked(self):
        """The newest open stream that is not ending, or None: one that ends
        writes nothing more."""
        for stream in reversed(self._streams):
            if not stream.ending:
                return stream
        return None

    def _end_streams(self, how):
        with self._changed:
            for stream in self._streams:
                stream.ending = how
                stream.wakeup.notify()
            self._changed.notify_all()

    def _accepted(self, connection):
        with self._changed:
            self.connections_accepted += 1
            self._connections.add(connection)
            self._changed.notify_all()

    def _let_go(self, connection):
        with self._changed:
            self._connections.discard(connection)

    def _release_stalled_locked(self, code=None):
        for event in self._stalled:
            event.code = code
            event.set()
        self._stalled.clear()

    def _record(self, request):
        with self._changed:
            self.requests.append(request)
            self._changed.notify_all()

    def _answered(self, request, code):
        with self._changed:
            request.code = code
            self._changed.notify_all()

    def _take_plan(self, kind):
        with self._changed:
            plan = self._plans.get(kind)
            if plan is None:
                return None
            if plan.times is not None:
                plan.times -= 1
                if plan.times <= 0:
                    del self._plans[kind]
            return plan.action

    def _stall(self, handler):
        """Holds the request until released: then None to answer normally or
        the code to answer with; False when the client left first."""
        event = threading.Event()
        event.code = None
        with self._changed:
            self._stalled.append(event)
            self._changed.notify_all()
        try:
            while not event.wait(_STREAM_POLL_SECONDS):
                if _peer_closed(handler.connection):
                    return False
            return event.code
        finally:
            with self._changed:
                if event in self._stalled:
                    self._stalled.remove(event)
                self._changed.notify_all()

    def _device_of(self, authorization, scheme):
        """The device id named by an Authorization value, if its credentials
        are known (and it is registered, for the connection scheme)."""
        if not authorization or not authorization.startswith(scheme + " "):
            return None
        rest = authorization[len(scheme) + 1:]
        if scheme == "checkin":
            credentials, _, version_info = rest.partition(" ")
        else:
            credentials, version_info = rest, None
        device_id, _, security_token = credentials.partition(":")
        with self._changed:
            device = self.devices.get(device_id)
            if device is None or device["security_token"] != security_token:
                return None
            if version_info is not None and (device["version_info"] != version_info
                                             or device["token"] is None):
                return None
        return device_id

    def _open_stream(self, device_id):
        with self._changed:
            self.streams_opened += 1
            stream = _Stream(self.streams_opened, device_id, self._lock)
            # What the device's earlier streams carried and it did not
            # acknowledge goes again first, as the service in the field
            # sends it: the client drops what it was still to acknowledge
            # when an acknowledgement fails.
            for notification in self.notifications:
                if notification.written_to == device_id and not notification.acked:
                    notification.written_to = None
                    stream.outbox.append((notification.frame(), notification))
            stream.outbox.extend(self._pending)
            self._pending.clear()
            self._streams.append(stream)
            self._changed.notify_all()
        return stream

    def _close_stream(self, stream):
        with self._changed:
            if stream in self._streams:
                self._streams.remove(stream)
            # Frames not yet written go to the newest stream that lasts, ahead
            # of its own, or wait for the next one to open.
            heir = self._newest_lasting_stream_locked()
            if heir is not None:
                heir.outbox.extendleft(reversed(stream.outbox))
                heir.wakeup.notify()
            else:
                self._pending.extendleft(reversed(stream.outbox))
            stream.outbox.clear()
            stream.closed.set()
            self._changed.notify_all()

    def _next_stream_step(self, stream):
        """What the stream does next: ("write", (frame, notification or
        None)) off its outbox, ("noop", frame), ("end", how) or None. Frames
        go one at a time, so that a write that fails takes only its own
        frame back."""
        with self._changed:
            if stream.ending:
                return "end", stream.ending
            if self._silent:
                return None
            while stream.outbox:
                entry = stream.outbox.popleft()
                if entry[1] is None or not entry[1].acked:  # not acknowledged meanwhile
                    return "write", entry
            if (self.keepalive_seconds is not None
                    and time.monotonic() - stream.last_write >= self.keepalive_seconds):
                return "noop", encode_frame(noop=[encode_noop_entry()])
            stream.wakeup.wait(_STREAM_POLL_SECONDS)
            return None

    def _written(self, stream, entry, written):
        """Records how the write of an outbox entry went: a frame written
        waits for its acknowledgement; one that was not goes back first."""
        notification = entry[1]
        with self._changed:
            if not written:
                stream.outbox.appendleft(entry)
                return
            if notification is not None:
                notification.writes += 1
                if not notification.acked:
                    notification.written_to = stream.device
            self._changed.notify_all()


def _peer_closed(sock):
    """True when the client has closed its side (or reset) the connection."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        if not readable:
            return False
        if isinstance(sock, ssl.SSLSocket):
            return True  # a client that waits for a reply sends nothing but its close
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def _shut(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Threads of kept connections wait for their client; stop() shuts their
    # sockets instead of joining them.
    block_on_close = False

    def process_request(self, request, client_address):
        thread = threading.Thread(target=self.process_request_thread,
                                  args=(request, client_address), daemon=True)
        if not _start_unless_exiting(thread):
            self.shutdown_request(request)

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-reply is part of the game


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A reply's head and body go out at once, not after the client's
    # delayed acknowledgement.
    disable_nagle_algorithm = True
    service = None  # set on the subclass that each service makes

    def log_message(self, *args):
        pass  # request lines carry subscriber tokens

    def setup(self):
        super().setup()
        self.service._accepted(self.connection)

    def finish(self):
        self.service._let_go(self.connection)
        try:
            super().finish()
        except (OSError, ValueError):
            pass  # the connection was cut on purpose, or by the client

    def do_GET(self):
        self._handle()

    def do_POST(self):
        self._handle()

    def do_DELETE(self):
        self._handle()

    def _handle(self):
        request = self._read_request()
        self.service._record(request)
        plan = self.service._take_plan(request.kind)
        if plan == "stall":
            plan = self.service._stall(self)
            if plan is False:
                self.close_connection = True
                return
        if isinstance(plan, int):
            self._reply(request, plan, b"{\"error\": %d}" % plan, "application/json")
            return
        handler = getattr(self, "_serve_" + request.kind, self._serve_unknown)
        handler(request)

    def _read_request(self):
        parts = urllib.parse.urlsplit(self.path)
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(parts.query).items()}
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True  # what follows the head is not read
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        kind = self._kind(parts.path, body)
        # The path stays escaped: a segment may hold an escaped "/".
        # Raw: the values as they arrived, without the mail policy's parse.
        return Request(kind, self.command, parts.path, query, list(self.headers.raw_items()),
                       body)

    def _kind(self, path, body):
        if self.command == "POST" and path == CHECKIN_PATH:
            return "checkin"
        if self.command == "POST" and path == REGISTER_PATH:
            return "unregister" if b"&delete=1" in body else "register"
        if self.command == "GET" and path == CONNECT_PATH:
            return "connect"
        if self.command == "POST" and path == ACK_PATH:
            return "ack"
        match = TOPICS_PATH.match(path)
        if match and self.command == "POST" and not match.group(2):
            return "subscribe"
        if match and self.command == "DELETE" and match.group(2):
            return "unsubscribe"
        return "unknown"

    def _reply(self, request, code, body=b"", content_type="text/plain"):
        if self.service.reply_delay:
            time.sleep(self.service.reply_delay)
        # Recorded before the client can see the reply, so that what it
        # saw is always in the record.
        self.service._answered(request, code)
        closing = self.service.close_quietly_mode
        if closing == "after reply":
            # Held back until the close, which then goes with it: a client
            # that has read the reply finds the connection closed.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:  # a write of nothing costs a system call all the same
            self.wfile.write(body)
        self._close_quietly_if_told(closing)

    def _close_quietly_if_told(self, when):
        if when is None:
            return
        self.close_connection = True
        if when in ("after reply", "just after reply"):
            self.connection.shutdown(socket.SHUT_WR)
        elif when == "on next request":
            select.select([self.connection], [], [], _NEXT_REQUEST_SECONDS)

    def _serve_unknown(self, request):
        self._reply(request, 404)

    def _serve_checkin(self, request):
        service = self.service
        with service._changed:
            number = next(service._devices_made)
            device_id = str(3141590000 + number)
            service.devices[device_id] = {
                "security_token": secrets.token_hex(8),
                "version_info": "v3-%d" % number,
                "token": None,
            }
            device = dict(service.devices[device_id])
        reply = {"corvane_id": device_id, "security_token": device["security_token"],
                 "version_info": device["version_info"]}
        self._reply(request, 200, json.dumps(reply).encode(), "application/json")

    def _serve_register(self, request, delete=False):
        service = self.service
        device_id = service._device_of(request.header("Authorization"), "Corvauth")
        form = urllib.parse.parse_qs(request.body.decode("utf-8", "replace").lstrip("&"))
        if device_id is None or form.get("device", [None])[-1] != device_id:
            self._reply(request, 401, b"Error=AUTHENTICATION_FAILED")
            return
        with service._changed:
            device = service.devices[device_id]
            if delete:
                token, device["token"] = device["token"] or "none", None
            else:
                token = device["token"] = secrets.token_urlsafe(16)
        self._reply(request, 200, b"token=" + token.encode())

    def _serve_unregister(self, request):
        self._serve_register(request, delete=True)

    def _serve_connect(self, request):
        service = self.service
        device_id = service._device_of(request.header("Authorization"), "checkin")
        if device_id is None or not self._api_key_ok(request):
            self._reply(request, 401, b"{\"error\": \"unauthenticated\"}", "application/json")
            return
        service._answered(request, 200)
        self.close_connection = True  # a stream's connection ends with it
        stream = service._open_stream(device_id)
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/x-protobuf")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            self._pump(stream)
        finally:
            service._close_stream(stream)

    def _pump(self, stream):
        service = self.service
        while True:
            if _peer_closed(self.connection):
                return
            step = service._next_stream_step(stream)
            if step is None:
                continue
            what, value = step
            if what == "end":
                if value == "drain":
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
                else:
                    _reset(self.connection)
                return
            frame = value[0] if what == "write" else value
            try:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(frame), frame))
                self.wfile.flush()
                written = True
            except OSError:
                written = False
            if what == "write":
                service._written(stream, value, written)
            if not written:
                return
            stream.last_write = time.monotonic()

    def _serve_ack(self, request):
        service = self.service
        if (service._device_of(request.header("Authorization"), "checkin") is None
                or not self._api_key_ok(request)):
            self._reply(request, 401)
            return
        try:
            message_id = decode_ack(request.body)
        except (ValueError, UnicodeDecodeError):
            self._reply(request, 400)
            return
        request.message_id = message_id
        with service._changed:
            for notification in service._notifications_by_id.get(message_id, ()):
                notification.acked = True
        self._reply(request, 200)

    def _serve_subscribe(self, request):
        self._serve_topic(request, subscribe=True)

    def _serve_unsubscribe(self, request):
        self._serve_topic(request, subscribe=False)

    def _serve_topic(self, request, subscribe):
        entity, topic = (urllib.parse.unquote(segment) if segment else segment
                         for segment in TOPICS_PATH.match(request.path).groups())
        authorization = request.header("Authorization") or ""
        subscriber = request.query.get("subscriber_token")
        if not authorization.startswith("OAuth ") or len(authorization) == len("OAuth "):
            self._reply(request, 401)
            return
        if not subscriber:
            self._reply(request, 400)
            return
        if subscribe:
            match = TOPIC_IN_BODY.search(request.body)
            if not match:
                self._reply(request, 400)
                return
            topic = _unescape_topic(match.group(1).decode("utf-8", "replace"))
        with self.service._changed:
            key = (entity, topic, subscriber)
            if subscribe:
                self.service.subscriptions.add(key)
            else:
                self.service.subscriptions.discard(key)
        self._reply(request, 200, b"{}", "application/json")

    def _api_key_ok(self, request):
        return self.service.api_key is None or \
            request.header("X-Varn-Api-Key") == self.service.api_key


def _unescape_topic(text):
    """Undoes the client's escapes: a backslash before any character keeps
    that character, and \\u followed by four hexadecimal digits is that code
    point."""
    def one(match):
        escaped = match.group(1)
        return chr(int(escaped[1:], 16)) if len(escaped) == 5 else escaped
    return ESCAPE_IN_BODY.sub(one, text)


def _reset(sock):
    """Closes with a reset, as a dropped connection looks to the client."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.partition("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--keepalive", type=float, default=None)
    args = parser.parse_args()
    with PushService(port=args.port, keepalive_seconds=args.keepalive) as service:
        print("push service at %s (Ctrl-C ends it)" % service.base_url, flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
