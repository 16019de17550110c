"""The host's HTTP client for orbin's transport bridge, on http.client.

Native code hands `Execute` a request description and a delegate that it
gives up to us. The client performs the transfer and drives the delegate in
this order: request body (asked for until it reports 0 bytes), response
code, every response header, the body chunk by chunk as `ChunkedBuffer`s, a
flush, and exactly one `OnResponseComplete` with the transport status. The
delegate's cancellation flag is polled before each step; a cancelled
transfer closes its connection and completes with `Status.CANCELLED`.

Transfers run on the calling thread, or on daemon threads of the client's
when it is made with `run_in_background=True` (then `wait()` waits for
them): a transfer never waits for a thread, and a thread that finished one
waits a while for the next rather than ending, a few of them at most; the
others end at once, and `close()` (or the client's end) ends the waiting
ones (a forked child's transfers go to threads of its own). Once
interpreter exit has begun no thread is started (one started then can crash
the interpreter as it frees thread states): a background transfer offered
then, or to a closed client, completes at once, on the caller's thread,
with `Status.CANCELLED`; one for which no thread can be started completes
there with NETWORK_TRANSPORT_ERROR. `start_unless_exiting` gives the host's
own threads the same rule, and with `parks_at_exit` the rule below for
threads that use TLS (`park_if_exiting` is then the thread's last call).
The client runs on the standard library's threads and under gevent's
monkey patching, where its threads are greenlets; it refuses to start
under eventlet's (refuse_eventlet). It installs no signal handler: a stop
lands where the host's handler raises it, and under gevent one raised in a
transfer's greenlet ends that greenlet and goes to the main greenlet, as
gevent hands on its own greenlets' stops (hand_to_main_greenlet).

Interpreter exit cancels the transfers in flight and waits, a second at
most, until no thread of theirs is inside a socket or TLS call: one still
inside OpenSSL when the C library's exit handlers run crashes the process.
From then on no transfer enters such a call, and no thread of the client's
ends: a thread that used TLS frees OpenSSL's state for it as it ends, and
those handlers free the same state. Each parks for good once it is done
with its transfer, and exit waits (within the same second) until they all
have, and until the system has finished ending those that ended just
before. A transfer on a thread that
something joins at exit (a pool's worker: any thread but a daemon) sees the
exit as soon as the interpreter begins it, before any exit hook runs,
whatever order the host imported its modules in: a thread pool's hook, which
joins its workers, does not wait for a worker's transfer. One on a daemon
thread (the client's own, a host's task runner) sees it when the client's
own hook runs, after the hooks of the modules imported after it: the
example host drops its push managers in its hook, and the road ends
quietly. A name lookup in flight is not waited for: it holds no TLS state
and may never end. The default TLS context (its certificate authorities
take tens of milliseconds to load) is made once per process and shared.

Delegates that belong to one thread (the push road's are bound to the thread
that runs its task executor) get a `dispatcher`: a function that runs a
function on that thread and returns its result. Transfers then run in the
background, every delegate operation runs through the dispatcher, and the
delegate is released there after its completion; only the cancellation flag
is read from the transfer's own thread. Whether the device is online, and
the first part of the request body, are asked in `Execute` itself, while its
caller is surely still there. Each later trip to the owner's thread carries
whatever arrived meanwhile: the code, the headers and the first chunk of a
short response go in one when they arrive together, with its flush and
completion when the delegate flushes at once. Once the owner's thread runs nothing more, the dispatcher
raises `OwnerStopped`, and the transfer ends without a word: nothing is left
to complete. Each operation looks at the cancellation flag, the client's
`close()` and interpreter exit again on the owner's thread just before it
runs, so a delegate whose creator has cancelled it (and may be gone), or
that closed the client from an earlier operation of the same trip, gets
nothing but its completion. A trip changes no operation's outcome: a
dispatcher that keeps one operation's SystemExit or KeyboardInterrupt for
its host and returns (host.TaskRunner does) still gets the operations after
it, in order.

Given `is_owner_thread` as well, the client makes a short request (a body
of one chunk at most, or none) that the delegates' thread itself hands to
Execute, while a connection to its origin is kept, on that thread: it
writes what goes out without waiting, and an answer that is there already,
a whole plain one (a Content-Length body within 64 KiB, no transfer
coding), it hands to the delegate there and then, the connection given
back first; no transfer thread and no trip. That thread never waits for
the peer (it runs the host's timers and calls, and a service answers in
tens of milliseconds): anything else (the rest of the write, an answer not
there yet, an interim or coded one) goes on on a transfer thread as if read
there. What a
delegate operation raises then completes it with NETWORK_TRANSPORT_ERROR
and reaches the caller of Execute; a transfer Executed from inside the
delegate's operations waits for its turn, so none runs inside another.

Connections are kept alive, as HTTP/1.1 clients in the field keep them: one
whose answer was read whole, and that the server keeps open (no close on
any Connection line), waits for the client's next request to the same
scheme, host and port: a few per origin and ten across all at most, the
one unused longest closed first. Each time one is taken, those idle too
long or that their server closed meanwhile are closed, whatever their
origin. A kept connection is looked at again just before the request is
written on it, and before each later part of it: one the peer has closed
meanwhile (as servers do when their keep-alive ends) gets no more of it.
A request that fails on a kept connection before any answer byte
goes once more on a new connection, with the body bytes the delegate gave
(it is asked for each byte once), when the server cannot have acted on it
(the connection was found closed before the request was written whole) or
the request is idempotent: by its method, or as the client's `is_idempotent`
says. A POST the server may have read whole fails otherwise, whatever the
server did next: a close, a reset, or a close and then a reset, may follow a
request it read and acted on as well as one it never read.
`close()`, the client's end and interpreter exit close the idle
connections; a forked child opens its own. A request's head goes out with
the first part of its body (all of a short one), and every connection sets
TCP_NODELAY: neither waits for the peer's delayed acknowledgement. A server
that answers before it has read the whole request (a 413 or 401 during a
large upload) and stops reading has that answer handed to the delegate.

Interim answers (1xx) before the final one are skipped; a 101 nobody asked
for fails the transfer. The whole list of transfer codings is read: chunked
as the last is de-chunked, and gzip, deflate and identity are undone; any
other coding, or a list longer than a client undoes (five), fails the
transfer before anything is built for it. So do a head the peer's close
cut short, chunk framing that does not add up exactly, and bytes after a
coding's end (other than a further gzip member): on a kept connection, the
next answer would be read from the wrong place. What a few bytes decode to
reaches the delegate a chunk at a time; no step holds more. A head holds
100 header lines at most, each at most 64 KiB (http.client's bounds).

Long-lived responses stream: each body chunk reaches the delegate as soon as
it arrives, and a response may stay open as long as bytes keep coming within
its idle limit. `close()` cancels every transfer in flight.

Waits are bounded: connecting (the name lookup and the TLS handshake
included), each write of the request and each read of the response must make
progress within the idle limit of the request (or the client's timeout), the
response head must arrive within it as a whole, and every wait, and every
read that finds bytes waiting, looks at the cancellation flag (a wait at
least every `_POLL_SECONDS`), so a cancelled transfer ends promptly even
while the resolver does not answer, the server does not accept, read, or
answer, or it sends interim heads without end. An idle limit too large to
wait for means none. A host name is looked up on a thread of its own, which
a cancelled (or timed-out) transfer leaves behind: the resolver cannot be
interrupted, but nothing waits for it, and transfers that ask for the same
name while it runs share it. A transfer cancelled before it ended completes
with CANCELLED, whatever else went wrong.

Whatever goes wrong, the delegate is completed exactly once. An exception
raised by a delegate operation (or by a fault of this client) completes it
with NETWORK_TRANSPORT_ERROR and then propagates (to the caller of
`Execute`, or to the thread's excepthook); an OSError of the delegate's (a
file it cannot read, a full disk) is no broken connection, and the request
does not go again.

Bytes cross unchanged: request header values go out as the UTF-8 bytes
native code gave, and response header values reach the delegate as the bytes
the server sent (as text when they are UTF-8). A caller's own
Content-Length or Transfer-Encoding header must agree with the body it
supplies; a response whose framing conflicts, whose Content-Length has
more than 18 digits, or whose body ends short of its Content-Length, fails
with NETWORK_TRANSPORT_ERROR.

Nothing secret is logged: log lines name the method, the scheme, host and
path only, never the query, headers or bodies.
"""

import collections
import contextlib
import copy
import errno
import http.client
import io
import logging
import os
import re
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import weakref
import zlib

from orbin.proto.status_proto import Status
from orbin.transport.chunked_buffer import ChunkedBuffer
from orbin.transport.http_client import HttpClient as _BridgeClient

_log = logging.getLogger(__name__)

# PATCH has no Python member, so methods are named by number.
_METHOD_NAMES = {0: "GET", 1: "POST", 2: "PUT", 3: "HEAD", 4: "DELETE", 5: "PATCH"}

_METHODS_WITH_BODY = frozenset(("POST", "PUT", "PATCH"))

# Methods whose request may be sent twice to the same effect as once.
_IDEMPOTENT_METHODS = frozenset(("GET", "HEAD", "PUT", "DELETE"))

# max_idle_seconds reads this when no idle limit was set.
_NO_IDLE_LIMIT = -(2**63)

# The longest wait the platform accepts; an idle limit beyond it (an infinite
# one reads as 2**63 - 1) means no limit.
_LONGEST_WAIT = threading.TIMEOUT_MAX

# How often a wait looks at the cancellation flag.
_POLL_SECONDS = 0.2

# How long a transfer thread waits for the next transfer before it ends,
# and how many of a client's threads wait at most.
_IDLE_THREAD_SECONDS = 30.0
_MOST_IDLE_THREADS = 4

# How long interpreter exit waits for the transfers it cancelled to leave
# their calls into the C library; a cancel is seen within one poll, but a
# name lookup may not end at all.
_EXIT_WAIT_SECONDS = 1.0

# How many idle connections a client keeps for one scheme, host and port,
# and for all of them, and how long one may stay idle before it is no
# longer reused.
_MOST_IDLE_PER_ORIGIN = 4
_MOST_IDLE_CONNECTIONS = 10
_IDLE_CONNECTION_SECONDS = 30.0

# The most transfer codings a response may list, chunked included: each
# one listed is a decoder and a level of decoding, and clients in the field
# undo a handful at most.
_MOST_TRANSFER_CODINGS = 5

# How much of a request body is kept to be sent again on a new connection
# when a reused one turns out closed; a longer body is not retried.
_MOST_KEPT_BODY_BYTES = 1 << 20


class OwnerStopped(RuntimeError):
    """Raised by a dispatcher whose thread runs nothing more."""


class _Cancelled(Exception):
    pass


class _Refused(Exception):
    """The request cannot be sent as described."""


class _BadHead(http.client.HTTPException):
    """The response head is malformed, or does not say unambiguously where
    its body ends."""


class _FromTheDelegate(BaseException):
    """Carries what a delegate operation raised past the client's handlers
    of network errors (a delegate's OSError is no broken connection, to go
    again on another) and through http.client's reading code (which would
    take a ValueError for a malformed response); _status_of raises it
    again."""

    def __init__(self, error):
        super().__init__(error)
        self.error = error


def _delegates(operation, *args):
    """operation(*args), a delegate operation: what it raises comes out as
    _FromTheDelegate (a _Cancelled from an operation that found the transfer
    cancelled excepted)."""
    try:
        return operation(*args)
    except _Cancelled:
        raise
    except Exception as error:
        raise _FromTheDelegate(error) from None


class _Response(http.client.HTTPResponse):
    """http.client's response, reading HTTP/1.1 as servers send it: every
    interim answer before the final one is skipped, and the whole list of
    transfer codings is read (`decoding` undoes what is left of it once the
    chunk framing is gone). A head the peer cut short, or chunk framing that
    does not add up exactly, fails the response: what follows on a kept
    connection would be read from the wrong place."""

    def _read_status(self):
        version, status, reason = super()._read_status()
        if 100 < status < 200 and status != http.client.SWITCHING_PROTOCOLS:
            # Read as a 100, whose header block begin() skips.
            return version, http.client.CONTINUE, reason
        return version, status, reason

    def begin(self):
        super().begin()
        if self.fp.raw.at_end:
            # http.client takes the end of the stream for the end of a line
            # and of the head.
            raise _BadHead("the head was cut short")
        codings = _transfer_codings(self.headers)
        self.decoding = _Decoding(())
        if self.length == 0:  # a body of none, whatever it says
            self.chunked = False
            return
        if not codings:
            return
        if "chunked" in codings[:-1]:
            raise _BadHead("chunked is not the last transfer coding")
        if codings[-1] == "chunked":
            codings.pop()
            self.chunked, self.chunk_left = True, None
            self.will_close = self._check_close()
        self.decoding = _Decoding(codings)

    def _check_close(self):
        # The Connection field is a list over every line: a close on any of
        # them counts.
        if self.version != 11:
            return super()._check_close()
        return "close" in _list_elements(self.headers, "Connection")

    def _read_next_chunk_size(self):
        line = self.fp.readline(http.client._MAXLINE + 1)
        if len(line) > http.client._MAXLINE:
            raise http.client.LineTooLong("chunk size")
        size = _CHUNK_SIZE_LINE.fullmatch(line)
        if size is None:  # int() would take "-5", "0x5" or " 5"
            self._close_conn()
            raise ValueError("malformed chunk size line")
        return int(size.group(1), 16)

    def _get_chunk_left(self):
        if self.chunk_left == 0:
            # The chunk's data ends with a line end, which http.client
            # tosses unread.
            if self.fp.readline(3) not in (b"\r\n", b"\n"):
                self._close_conn()
                raise http.client.IncompleteRead(b"")
            self.chunk_left = None
        return super()._get_chunk_left()


# A chunk's size in hex (sixteen digits at most past leading zeros: no
# chunk is larger), then perhaps extensions, then the line end.
_CHUNK_SIZE_LINE = re.compile(rb"0*([0-9A-Fa-f]{1,16})[ \t]*(?:;[^\r\n]*)?\r?\n")


def _list_elements(headers, name):
    """The elements of a list-valued header field, over every line of it, in
    order and lower case; read lazily, so a caller may stop early."""
    return _elements_of(headers.get_all(name) or ())


def _elements_of(lines):
    for line in lines:
        for element in _LIST_ELEMENT.finditer(line):
            yield element.group().lower()


# An element of a comma-separated header list, without the blanks around it.
_LIST_ELEMENT = re.compile(r"[^,\s](?:[^,]*[^,\s])?")


def _transfer_codings(headers):
    """The codings of every Transfer-Encoding line, in the order applied.
    A peer that lists more than a client undoes fails the response before
    anything is built for them (a head can list hundreds of thousands)."""
    codings = []
    for coding in _list_elements(headers, "Transfer-Encoding"):
        if len(codings) == _MOST_TRANSFER_CODINGS:
            raise _BadHead("more transfer codings than a client undoes")
        codings.append(coding)
    return codings


class _Decoding:
    """Undoes transfer codings (the last applied first), a piece of at most
    `most` bytes at a time: a body of a few bytes may decode to gigabytes
    (nested codings multiply), and no step holds more than a piece. gzip
    members follow one another; a coding it does not know, other bytes after
    a coding's end, or a body it cannot undo, fail the response."""

    _GZIP_BITS = 16 + zlib.MAX_WBITS
    _WINDOW_BITS = {"gzip": _GZIP_BITS, "x-gzip": _GZIP_BITS, "deflate": zlib.MAX_WBITS}

    def __init__(self, codings):
        self._steps = []   # [window bits, decompressor], the first to undo first
        for coding in reversed(codings):
            if coding == "identity":
                continue
            if coding not in self._WINDOW_BITS:
                raise _BadHead("unsupported transfer coding")
            bits = self._WINDOW_BITS[coding]
            self._steps.append([bits, zlib.decompressobj(bits)])

    def decode(self, data, most):
        """The decoded bytes of `data`, in pieces of at most `most`."""
        if not self._steps:
            return [data[start:start + most] for start in range(0, len(data), most)]
        return self._undo(0, data, most)

    def finish(self, most):
        """What was held back, in pieces; fails a body cut short of its
        coding's end."""
        yield from self._undo(0, b"", most)
        if not all(step.eof for _, step in self._steps):
            raise _BadHead("a body cut short of its transfer coding's end")

    def _undo(self, index, data, most):
        if index == len(self._steps):
            if data:
                yield data
            return
        bits, step = self._steps[index]
        while True:
            if step.eof:
                data = step.unused_data + data
                if not data:
                    return
                if bits != self._GZIP_BITS:
                    raise _BadHead("bytes after the end of a transfer coding")
                step = self._steps[index][1] = zlib.decompressobj(bits)  # the next member
            try:
                out = step.decompress(data, most)
            except zlib.error:
                raise _BadHead("a body its transfer coding cannot undo") from None
            data = step.unconsumed_tail
            yield from self._undo(index + 1, out, most)
            # A full piece may leave more output behind.
            if not data and len(out) < most and not (step.eof and step.unused_data):
                return


# --- Threads, never started once interpreter exit has begun -----------------

_exit_lock = threading.Lock()
_exit_begun = False


def exit_has_begun():
    """Whether interpreter exit has begun: no thread may start from then on.
    The interpreter says so before it runs the first exit hook."""
    return _exit_begun or threading._SHUTTING_DOWN


def _exiting():
    """Whether transfers on this thread end for the exit. Exit hooks run
    last registered first: a thread pool's, which joins its workers, may
    run before ours, so a thread that something joins at exit (any but a
    daemon) sees the exit as soon as the interpreter begins it. A daemon
    thread (the client's own, a host's task runner) is joined by nothing,
    and sees it once our hook runs: the hooks registered after this module
    was imported have run by then (the example host's drops its push
    managers, so the exit's own cancel of their road is no error)."""
    if _exit_begun:
        return True
    return threading._SHUTTING_DOWN and not threading.current_thread().daemon


def _begin_exit():
    """Our exit hook: once it ran, no transfer starts a thread or enters the
    C library; it ends the waiting threads, and waits for the calls left,
    for the transfer threads to park and for those that ended to be gone."""
    deadline = time.monotonic() + _EXIT_WAIT_SECONDS
    through_stops_at_exit(lambda: _exit_steps(deadline))


def through_stops_at_exit(steps):
    """Runs steps(), an exit hook's, again from the start whenever a stop (a
    second Ctrl-C, a SIGTERM handler's SystemExit) lands in it: the process
    exits anyway, and a hook cut short would leave the later ones unrun
    (this one keeps threads out of OpenSSL as the C library exits). Steps
    that run again keep to the deadline they were given."""
    while True:
        try:
            return steps()
        except (KeyboardInterrupt, SystemExit):
            pass


def _exit_steps(deadline):
    global _exit_begun
    # Waits for a start under way to finish.
    with held_until(_exit_lock, deadline), held_until(_library_lock, deadline):
        _exit_begun = True
    for threads in list(_every_transfer_threads):
        threads.close(deadline)  # the waiting threads park; the busy ones see the cancel
    for idle in list(_every_idle_connections):
        idle.close(deadline)
    _wait_for_library_calls(deadline)
    for native_id in list(_transfer_threads_ending):
        while _is_ending(native_id) and time.monotonic() < deadline:
            time.sleep(0.001)


@contextlib.contextmanager
def held_until(lock, deadline=None):
    """Holds `lock` for the body, waiting for it until `deadline` at most
    (None: without a limit); yields whether it is held. At exit, a greenlet
    that a stop ended under gevent may have left it taken for good, and the
    exit goes on without it."""
    held = lock.acquire(timeout=-1 if deadline is None else max(0, deadline - time.monotonic()))
    try:
        yield held
    finally:
        if held:
            lock.release()


# Runs before the interpreter frees the states of its threads.
try:
    threading._register_atexit(_begin_exit)
except RuntimeError:  # imported by a thread left running once exit began
    _exit_begun = True


def start_unless_exiting(thread, parks_at_exit=False):
    """Starts `thread` unless interpreter exit has begun; returns whether it
    started. With `parks_at_exit` the thread's last call is
    park_if_exiting(), and our exit hook waits until it has parked there
    (or ended, before exit began)."""
    if parks_at_exit:
        _count_transfer_threads(1)  # before the start: our hook waits for the thread
    started = False
    try:
        with _exit_lock:
            if not exit_has_begun():
                thread.start()  # returns once the thread runs
                started = True
    finally:  # not started, or out of threads (RuntimeError): the thread never ran
        if parks_at_exit and not (started or _under_way(thread)):
            _count_transfer_threads(-1)
    return started


def _under_way(thread):
    """Whether `thread` began, though its start raised: under gevent a stop
    that lands in the starting greenlet may come out of start()'s wait for
    a thread already spawned."""
    return thread.ident is not None or thread in threading.enumerate()


# --- Calls into the C library, none left once the interpreter finishes -------

# Threads inside a socket or TLS call of a transfer (the interpreter lock
# released), and threads started with `parks_at_exit` (transfer threads, a
# host's task runner) that have neither ended nor parked for the exit;
# notified as each leaves. A resolver call is not counted: it holds no TLS
# state, and it may not end at all.
_library_lock = threading.Lock()  # taken as it is: a Condition's own enter is slower
_library_calls = threading.Condition(_library_lock)
_library_calls_in_progress = 0
_transfer_threads_unparked = 0

# Native ids of the threads started with `parks_at_exit` that ended last
# before exit began (the others park): Python sees a thread end before the
# system has run its end, where OpenSSL frees its state for the thread, so
# exit waits until the system no longer lists it. Linux lists a process's threads in
# /proc/self/task; elsewhere nothing is waited for. Nothing is looked up as
# a thread ends (a look lets other threads run, and what the thread raised
# is reported after this); those that ended long ago are gone by exit.
_transfer_threads_ending = collections.deque(maxlen=64)


def _is_ending(native_id):
    return os.path.exists("/proc/self/task/%d" % native_id)


class _LibraryCall:
    """`with _library_call():` counts the body as a call into the C library
    that exit waits for; raises _Cancelled instead of running it once exit
    has begun. (A class: it runs around every socket call.)"""

    def __enter__(self):
        global _library_calls_in_progress
        with _library_lock:
            if _exiting():
                raise _Cancelled()
            _library_calls_in_progress += 1

    def __exit__(self, *exc_info):
        global _library_calls_in_progress
        with _library_lock:
            _library_calls_in_progress -= 1
            if _exit_begun:
                _library_calls.notify_all()


_library_call = _LibraryCall


def _wait_for_library_calls(deadline):
    with held_until(_library_lock, deadline) as held:
        if held:
            _library_calls.wait_for(
                lambda: _library_calls_in_progress == 0 and _transfer_threads_unparked == 0,
                max(0, deadline - time.monotonic()))


def _count_transfer_threads(change):
    global _transfer_threads_unparked
    with _library_lock:
        _transfer_threads_unparked += change
        if _exit_begun:
            _library_calls.notify_all()


def _loaded(name):
    """The module `name` once fully imported, else None: a module another
    thread is still importing may lack what it is about to define."""
    module = sys.modules.get(name)
    if module is None or getattr(getattr(module, "__spec__", None), "_initializing", False):
        return None
    return module


def _threads_are_green():
    """Whether gevent's patching made every thread a greenlet of a real one."""
    monkey = _loaded("gevent.monkey")
    return monkey is not None and monkey.is_module_patched("threading")


def refuse_eventlet():
    """Raises RuntimeError under eventlet's monkey patching, which the
    client does not support: its hub hears a Ctrl-C only as it next wakes."""
    patcher = _loaded("eventlet.patcher")
    if patcher is not None and any(patcher.is_monkey_patched(name)
                                   for name in ("thread", "socket", "select")):
        raise RuntimeError("the example HTTP client and host do not support eventlet's "
                           "monkey patching; run them on threads or under gevent")


def hand_to_main_greenlet(stop):
    """Under gevent's patching, hands a KeyboardInterrupt or SystemExit
    raised in a greenlet of the example's (a transfer's, the runner's) to
    the main greenlet, as gevent hands on its own greenlets' stops, and
    returns True; in the main greenlet it is raised. Elsewhere it returns
    False. Once exit has begun it is dropped: the main greenlet runs the
    exit hooks then, and the process exits anyway."""
    if not _threads_are_green():
        return False
    import gevent
    hub = gevent.get_hub()
    if gevent.getcurrent() is hub.parent:
        raise stop
    if not exit_has_begun():
        hub.handle_system_error(type(stop), stop, stop.__traceback__)
    return True


def handing_stops_on(function, *args):
    """function(*args), the body of a thread of the example's: under gevent
    a KeyboardInterrupt or SystemExit raised in it (a signal's handler runs
    in whichever greenlet runs) ends it and goes to the main greenlet, where
    threading's own would report it and drop it (hand_to_main_greenlet)."""
    try:
        function(*args)
    except (KeyboardInterrupt, SystemExit) as stop:
        if not hand_to_main_greenlet(stop):
            raise  # a delegate's, on a thread of the system: to the thread's excepthook


def park_if_exiting():
    """The last call of a thread started with `parks_at_exit` (a transfer
    thread, a host's task runner): returns, and the thread ends, unless
    interpreter exit has begun; then the thread parks here for good. A
    thread that used TLS frees OpenSSL's state for it as it ends, and the C
    library's exit handlers free that same state: a thread ending while the
    process exits (returning, or ended by the interpreter as it takes the
    interpreter lock) is a double free now and then. Parked on a lock nobody
    releases, holding no other, the thread runs no code again; as a daemon
    nothing joins it, and the process ends around it. A green thread is a
    greenlet of a real one: its end frees no thread's state, and it ends as
    before."""
    global _transfer_threads_unparked
    green = _threads_are_green()
    with _library_lock:  # our hook sets _exit_begun under it
        parks = exit_has_begun() and not green
        _transfer_threads_unparked -= 1
        if _exit_begun:
            _library_calls.notify_all()
        if not (parks or green):
            _transfer_threads_ending.append(threading.get_native_id())
    if parks:
        leaving_with = sys.exc_info()
        if leaving_with[1] is not None:  # reported where the thread's end would report it
            threading.excepthook(threading.ExceptHookArgs(
                (*leaving_with, threading.current_thread())))
        del leaving_with
        never = threading.Lock()
        never.acquire()
        never.acquire()


class _TransferThreads:
    """Daemon threads that run transfers. A transfer goes to a thread that
    waits for one, or to a new thread. A thread that finished its transfer
    waits `_IDLE_THREAD_SECONDS` for the next, unless `_MOST_IDLE_THREADS`
    already wait or the threads were closed: then it ends (parks, once
    interpreter exit has begun: see park_if_exiting).

    A stop raised in a thread (by a delegate, or under gevent a signal's
    handler running in its greenlet) ends it; under gevent it goes on to
    the main greenlet (handing_stops_on)."""

    def __init__(self):
        self._closed = False
        self._forget_threads()
        _every_transfer_threads.add(self)

    def _forget_threads(self):
        lock = threading.RLock()
        self._changed = threading.Condition(lock)   # waiting threads: a transfer came
        self._done = threading.Condition(lock)      # wait(): a transfer finished
        self._queued = collections.deque()
        self._idle = set()    # tokens of the threads waiting for a transfer
        self._slots = {}      # token: the transfer that thread took, until it has run

    def run(self, transfer):
        """Runs transfer() on one of the threads; returns False, and runs
        nothing, once interpreter exit has begun or the threads were closed.
        Raises RuntimeError, and runs nothing, when no thread can be
        started."""
        token = object()
        with self._changed:
            if _exiting() or self._closed:  # not even on a waiting thread
                return False
            if len(self._idle) > len(self._queued):
                self._queued.append(transfer)
                self._changed.notify()  # one thread takes it
                return True
            self._slots[token] = transfer
        del transfer  # in its slot: it goes once it has run
        started = False
        thread = threading.Thread(target=handing_stops_on, args=(self._serve, token),
                                  name="http-transfer", daemon=True)
        try:
            started = start_unless_exiting(thread, parks_at_exit=True)
        finally:  # not started, or out of threads (RuntimeError): the thread never ran
            if not (started or _under_way(thread)):
                self._finished(token)  # a thread under way runs what is in its slot
        return started

    def wait(self, timeout):
        """Waits until every transfer has finished and let go of what it
        held; returns whether they all have."""
        with self._changed:
            return self._done.wait_for(lambda: not (self._queued or self._slots), timeout)

    def close(self, deadline=None):
        """Ends the waiting threads at once, and every other one once its
        transfer is done; runs no further transfer. (The lock is waited for
        until `deadline`: see held_until.)"""
        with held_until(self._changed, deadline) as held:
            self._closed = True
            if held:
                self._changed.notify_all()

    def _serve(self, token):
        try:
            while True:
                if token in self._slots:
                    try:
                        self._slots[token]()
                    finally:
                        self._finished(token)
                if not self._next(token):
                    return
        finally:
            park_if_exiting()

    def _finished(self, token):
        if self._slots.get(token) is not None:
            # Its delegate goes before anyone hears it finished, and outside
            # the lock: what its end runs may offer a transfer.
            self._slots[token] = None
        with self._changed:
            self._slots.pop(token, None)
            self._done.notify_all()

    def _next(self, token):
        """Puts the next transfer in the slot of `token` and returns True;
        returns False when the thread is to end."""
        with self._changed:
            if not self._queued:
                if self._closed or len(self._idle) >= _MOST_IDLE_THREADS:
                    return False
                self._idle.add(token)
                try:
                    self._changed.wait_for(lambda: self._queued or self._closed,
                                           _IDLE_THREAD_SECONDS)
                finally:
                    self._idle.discard(token)
                # A transfer handed to a waiting thread runs even once closed.
                if not self._queued:
                    return False
            self._slots[token] = self._queued[0]
            del self._queued[0]
            return True


_every_transfer_threads = weakref.WeakSet()


def _forget_parents_threads():
    # A forked child has none of its parent's threads: none waits for a
    # transfer, finishes one or is inside a library call, and a lock one of
    # them held stays held.
    global _exit_lock, _library_lock, _library_calls, _library_calls_in_progress
    global _transfer_threads_unparked
    global _default_tls_lock
    global _lookups_lock
    _exit_lock = threading.Lock()
    _library_lock = threading.Lock()
    _library_calls = threading.Condition(_library_lock)
    _library_calls_in_progress = 0
    _transfer_threads_unparked = 0
    _transfer_threads_ending.clear()
    _default_tls_lock = threading.Lock()
    _lookups_lock = threading.Lock()
    _lookups_in_flight.clear()
    for threads in _every_transfer_threads:
        threads._forget_threads()
    for idle in _every_idle_connections:
        idle.forget_in_child()


os.register_at_fork(after_in_child=_forget_parents_threads)


class _Watch:
    """Bounds the waits of one transfer and watches for its cancellation.

    idle: seconds a wait may last, or None for no limit. While a deadline is
    set (for the response head), waits also end there. hand_over() is called
    before the transfer waits for the network or for its delegate: it hands
    the delegate what is held for it (see _OwnerThreadDelegate).
    """

    def __init__(self, should_cancel, idle, hand_over=lambda: None):
        self.should_cancel = should_cancel
        self.idle = idle
        self.hand_over = hand_over
        self.deadline = None

    def start_deadline(self):
        self.deadline = None if self.idle is None else time.monotonic() + self.idle

    def check(self):
        """Raises _Cancelled once the transfer is cancelled, TimeoutError
        once the deadline has passed: a peer that never lets a read wait
        must not outlast either."""
        self._check(self.deadline)

    def wait(self, wait_once):
        """Calls wait_once(seconds) until it returns something other than
        None, raising _Cancelled or TimeoutError first when due."""
        idle_end = None if self.idle is None else time.monotonic() + self.idle
        ends = [end for end in (idle_end, self.deadline) if end is not None]
        end = min(ends) if ends else None
        while True:
            now = self._check(end)
            result = wait_once(_POLL_SECONDS if end is None else min(_POLL_SECONDS, end - now))
            if result is not None:
                return result

    def _check(self, end):
        if self.should_cancel():
            raise _Cancelled()
        now = time.monotonic()
        if end is not None and now >= end:
            raise TimeoutError("the transfer stayed idle too long")
        return now

    def wait_for(self, event, what):
        if event.is_set():
            return
        _delegates(self.hand_over)
        if event.is_set():  # set by what was handed over (a completed delegate cancels)
            return

        def once(seconds):
            return True if event.wait(seconds) else None
        try:
            self.wait(once)
        except TimeoutError:
            raise TimeoutError(what) from None


class _WatchedReader(io.RawIOBase):
    """Reads a response from the connection in waits that the watch bounds."""

    def __init__(self, connection):
        super().__init__()
        self._connection = connection
        self._sock = connection.sock
        self._watch = connection.watch
        self.at_end = False     # whether the peer ended the stream
        # Like socket.makefile: the connection may close the socket while
        # the response is still read; it really closes when this does.
        self._sock._io_refs += 1

    def readable(self):
        return True

    def readinto(self, buffer):
        self._watch.check()
        received = self._connection.receive_now(buffer)
        if received is None:
            try:
                self._watch.hand_over()
            except _Cancelled:  # found cancelled on the owner's thread
                raise
            except BaseException as error:
                raise _FromTheDelegate(error) from None
            received = self._watch.wait(
                lambda seconds: self._connection.receive_within(buffer, seconds))
        if not received:
            self.at_end = True
        return received

    def close(self):
        if not self.closed:
            self._sock._decref_socketios()
        super().close()


class _Connection:
    """A connected socket, kept alive from one transfer to the next: the
    request is written and the response read (http.client reads it through
    makefile) in waits that the watch of the transfer using it bounds. For
    that transfer, `answered` says whether any byte of an answer arrived,
    `written` whether the whole request went out, and `broke_while_writing`
    whether the peer stopped taking it."""

    def __init__(self, sock, watch):
        self.sock = sock
        # Every wait is a poll of our own, as long as the watch allows.
        sock.setblocking(False)
        self.idle_since = None
        self.kept = False   # carried an answer before: its peer may close it any time
        self.reuse(watch)

    def reuse(self, watch):
        self.watch = watch
        self.answered = False
        self.written = False              # the whole request went out
        self.broke_while_writing = False  # the peer stopped taking it
        self.send_error = None            # what stopped the request's writing
        self.held = b""                   # read already, not yet by a response
        self.held_error = None            # what a read met after `held`
        self.response = None              # the one being read
        self.sent_any = False             # of this request
        self.unsent = None                # the rest of a write that may not wait

    def receive_now(self, buffer):
        """Reads what has arrived, without waiting; None when nothing has."""
        if self.held:
            count = min(len(buffer), len(self.held))
            buffer[:count], self.held = self.held[:count], self.held[count:]
            return count
        if self.held_error is not None:
            # A reset reads as such once only: the end of the stream after.
            error, self.held_error = self.held_error, None
            raise error
        return self.receive_within(buffer, 0.0)

    def receive_within(self, buffer, seconds):
        """Reads what arrives within `seconds`; None when nothing does; 0 at
        the stream's end."""
        received = self._within(lambda: self.sock.recv_into(buffer), select.POLLIN, seconds)
        if received:
            self.answered = True
        return received

    def _within(self, operation, events, seconds):
        """operation() on the socket at once, or once it is ready for it
        within `seconds` (`events` it waits for, unless TLS wants the
        other); None when it is not."""
        for waited in (False, True):
            try:
                with _library_call():
                    return operation()
            except BlockingIOError:
                wanted = events
            except ssl.SSLWantReadError:
                wanted = select.POLLIN
            except ssl.SSLWantWriteError:
                wanted = select.POLLOUT
            if waited or seconds <= 0 or not _ready([self.sock], wanted, seconds):
                return None
        return None

    def set_aside(self):
        """Lets go of the transfer that used it (the watch holds its
        delegate and client)."""
        self.watch = self.response = None
        self.idle_since = time.monotonic()
        self.kept = True

    def sendall(self, data, wait=True):
        """Sends `data`, waiting as the watch allows; without `wait`, what
        does not go out at once is kept in `unsent` (see send_unsent). A
        kept connection is looked at first: a peer that closed it since its
        last answer, or meanwhile, gets none of the request, which may then
        go again on a new connection."""
        if self.unsent is not None:  # behind what waits already
            self.unsent += data
            return
        unsent = memoryview(data).cast("B")
        try:
            if self.kept and self._found_closed():
                raise ConnectionResetError(errno.ECONNRESET, "the peer closed the connection")
            sent = self._send_once(unsent, 0)  # what fits in the buffer goes at once
            if sent:
                self.sent_any = True
            if not wait and (sent is None or sent < len(unsent)):
                self.unsent = bytes(unsent[sent or 0:])
                return
            while sent is None or sent < len(unsent):
                unsent = unsent[sent or 0:]
                sent = self.watch.wait(lambda seconds: self._send_once(unsent, seconds))
                self.sent_any = True
        except TimeoutError:
            raise
        except OSError:
            self.broke_while_writing = True
            raise

    def send_unsent(self):
        """Sends what a write that could not wait left, waiting as the watch
        allows."""
        unsent, self.unsent = self.unsent, None
        if unsent:
            self.sendall(unsent)

    def _found_closed(self):
        """Whether the peer closed or reset the connection, or said
        something unasked, as far as can be seen without waiting. A TLS
        peer's bytes cannot be peeked at: before the request they are
        unasked, after some of it perhaps an early answer."""
        if self.has_bytes_held():
            return not self.sent_any
        if not _readable_now([self.sock]):
            return False
        if isinstance(self.sock, ssl.SSLSocket):
            return not self.sent_any
        try:
            with _library_call():
                return self.sock.recv(1, socket.MSG_PEEK) == b"" or not self.sent_any
        except BlockingIOError:
            return False
        except OSError:  # reset
            return True

    def _send_once(self, data, seconds):
        return self._within(lambda: self.sock.send(data), select.POLLOUT, seconds)

    def makefile(self, mode):
        return io.BufferedReader(_WatchedReader(self))

    def unused_since(self, moment):
        """Whether the connection was set aside before `moment`."""
        return self.idle_since < moment

    def has_bytes_held(self):
        """Whether TLS holds bytes the peer sent since the last answer."""
        return isinstance(self.sock, ssl.SSLSocket) and self.sock.pending() > 0

    def close(self):
        # The response's reader holds the socket open until it closes too.
        if self.response is not None:
            self.response.close()
        self.sock.close()


class _IdleConnections:
    """Connections whose last answer was read whole, kept for the next
    request to the same scheme, host and port (the client's TLS context is
    the same for all): `_MOST_IDLE_PER_ORIGIN` for one origin and
    `_MOST_IDLE_CONNECTIONS` across all of them at most; beyond either, the
    one unused longest is closed. Each take also closes, whatever their
    origin, the connections idle longer than `_IDLE_CONNECTION_SECONDS` and
    those the peer closed or sent bytes on since their last answer, so a
    peer's keep-alive timeout costs no descriptor for long. Holds nothing of
    the transfers that used them, so it keeps no client or delegate alive.
    Emptied by close(), at interpreter exit, and in a forked child, whose
    connections are its own."""

    def __init__(self):
        self._forget_connections()
        self._closed = False
        _every_idle_connections.add(self)

    def _forget_connections(self):
        self._lock = threading.Lock()
        self._idle = []   # (key, connection), the one unused longest first

    def holds(self, key):
        """Whether a connection to `key` is kept (its peer may have closed it
        since)."""
        with self._lock:
            return any(other == key for other, _ in self._idle)

    def take(self, key):
        """The idle connection to `key` used last that the peer has said
        nothing on since, or None."""
        with self._lock:
            dropped = self._drop_unusable_locked()
            connection = self._take_locked(key)
        _close_each(dropped)
        return connection

    def give_back(self, key, connection):
        connection.set_aside()
        with self._lock:
            if self._closed or _exiting():
                dropped = [connection]
            else:
                self._idle.append((key, connection))
                dropped = self._drop_beyond_bounds_locked(key)
        _close_each(dropped)

    def close(self, deadline=None):
        with held_until(self._lock, deadline):
            self._closed = True
            idle, self._idle = self._idle, []
        _close_each(connection for _, connection in idle)

    def forget_in_child(self):
        idle = self._idle
        self._forget_connections()
        # The parent's stay open: a child's close frees its copy only.
        _close_each(connection for _, connection in idle)

    def _take_locked(self, key):
        for place in range(len(self._idle) - 1, -1, -1):
            if self._idle[place][0] == key:
                return self._idle.pop(place)[1]
        return None

    def _drop_unusable_locked(self):
        """Takes out, and returns, the connections idle too long or that the
        peer closed or spoke on (a closed connection reads as readable)."""
        if not self._idle:
            return []
        oldest_kept = time.monotonic() - _IDLE_CONNECTION_SECONDS
        # One closed meanwhile has no descriptor left to wait on: dropped.
        closed = {connection for _, connection in self._idle if connection.sock.fileno() < 0}
        spoke = _readable_now([connection.sock for _, connection in self._idle
                               if connection not in closed])
        kept, dropped = [], []
        for key, connection in self._idle:
            if (connection in closed or connection.unused_since(oldest_kept)
                    or connection.sock in spoke
                    or connection.has_bytes_held()):
                dropped.append(connection)
            else:
                kept.append((key, connection))
        self._idle = kept
        return dropped

    def _drop_beyond_bounds_locked(self, key):
        dropped = []
        same_origin = [place for place, (other, _) in enumerate(self._idle) if other == key]
        if len(same_origin) > _MOST_IDLE_PER_ORIGIN:
            dropped.append(self._idle.pop(same_origin[0])[1])
        if len(self._idle) > _MOST_IDLE_CONNECTIONS:
            dropped.append(self._idle.pop(0)[1])
        return dropped


def _close_each(connections):
    for connection in connections:
        connection.close()


def _readable_now(socks):
    """Those of `socks` that have bytes or an end to read at once."""
    return _ready(socks, select.POLLIN, 0)


def _ready(socks, events, seconds):
    """Those of `socks` ready for `events` (POLLIN or POLLOUT) within
    `seconds`. Where `select` has no poll, select(), which
    takes descriptors below 1024 only. (A wait holds no TLS state: exit
    need not wait for it.)"""
    if _exiting():
        raise _Cancelled()
    if not hasattr(select, "poll"):
        readable, writable, _ = select.select(
            socks if events == select.POLLIN else (),
            socks if events == select.POLLOUT else (), (), seconds)
        return set(readable + writable)
    # A look that never waits needs no turn of gevent's hub.
    poller = _system_poll() if seconds <= 0 else select.poll()
    for sock in socks:
        poller.register(sock, events)
    ready = {fd for fd, _ in poller.poll(seconds * 1000)}
    return {sock for sock in socks if sock.fileno() in ready}


def _system_poll():
    monkey = _loaded("gevent.monkey")
    return (monkey.get_original("select", "poll") if monkey is not None else select.poll)()


_every_idle_connections = weakref.WeakSet()


def _open_socket(host, port, tls_context, watch):
    """A socket connected to host:port (and through TLS when a context is
    given); each wait is bounded by the watch."""
    sock = _connect(host, port, watch)
    if tls_context is None:
        return sock
    try:
        with _library_call():
            sock = tls_context.wrap_socket(sock, server_hostname=host,
                                           do_handshake_on_connect=False)
        watch.wait(lambda seconds: _handshake_once(sock, seconds))
        return sock
    except BaseException:
        sock.close()
        raise


_default_tls = None
_default_tls_lock = threading.Lock()


def _default_tls_context():
    """The context of https transfers whose client was given none, made once
    per process: it verifies certificates against the system's authorities,
    which take tens of milliseconds to load."""
    global _default_tls
    with _default_tls_lock:
        if _default_tls is None:
            with _library_call():
                _default_tls = ssl.create_default_context()
        return _default_tls


def _look_up(host, port, watch):
    """The addresses of host:port. An address given by number is read at
    once; a name is looked up on a thread of its own, and the watch bounds
    the wait for it."""
    try:
        with _library_call():
            return socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM, 0,
                                      socket.AI_NUMERICHOST)
    except socket.gaierror as error:
        if error.errno != socket.EAI_NONAME:
            raise
    return _NameLookup.of(host, port).addresses(watch)


class _NameLookup:
    """One resolver call on a thread of its own, shared by every transfer
    that asks for the same name and port while it runs, so that transfers
    cancelled and retried while the resolver does not answer leave one
    thread behind, not one each. Nothing waits for it once those transfers
    have gone, exit included: the call cannot be interrupted."""

    @classmethod
    def of(cls, host, port):
        """The lookup of host:port under way, or a new one."""
        with _lookups_lock:
            lookup = _lookups_in_flight.get((host, port))
            if lookup is None:
                lookup = _lookups_in_flight[host, port] = cls(host, port)
            return lookup

    def __init__(self, host, port):
        self._key = host, port
        self._done = threading.Event()
        self._outcome = None, OSError("the lookup of %s ended without an answer" % host)
        thread = threading.Thread(target=handing_stops_on, args=(self._look_up,),
                                  name="http-lookup", daemon=True)
        try:
            started = start_unless_exiting(thread)
        except RuntimeError as error:  # out of threads
            raise OSError("no thread to look %s up: %s" % (host, error)) from None
        if not started:
            raise _Cancelled()

    def _look_up(self):
        try:
            self._outcome = socket.getaddrinfo(*self._key, 0, socket.SOCK_STREAM), None
        except Exception as error:  # handed to the transfers still waiting
            self._outcome = None, error.with_traceback(None)
        finally:
            with _lookups_lock:
                if _lookups_in_flight.get(self._key) is self:
                    del _lookups_in_flight[self._key]
            self._done.set()

    def addresses(self, watch):
        watch.wait_for(self._done, "the host name lookup took too long")
        addresses, error = self._outcome
        if error is not None:
            # Each waiting transfer raises its own copy: a raise writes its
            # traceback into the exception.
            raise copy.copy(error)
        return addresses


# Lookups under way by (host, port).
_lookups_lock = threading.Lock()
_lookups_in_flight = {}


def _connect(host, port, watch):
    failure = OSError("%s has no address" % host)
    for family, kind, protocol, _, address in _look_up(host, port, watch):
        sock = socket.socket(family, kind, protocol)
        try:
            sock.setblocking(False)
            code = sock.connect_ex(address)
            if code == errno.EINPROGRESS:
                watch.wait(lambda seconds: _writable(sock, seconds))
                code = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if code == 0:
                # A request's head and body, and a short answer, each go
                # out at once rather than wait for an acknowledgement.
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                return sock
            failure = OSError(code, os.strerror(code))
        except OSError as error:  # the next address may answer
            failure = error
        except BaseException:
            sock.close()
            raise
        sock.close()
    raise failure


def _writable(sock, seconds):
    return True if _ready([sock], select.POLLOUT, seconds) else None


def _handshake_once(sock, seconds):
    sock.settimeout(seconds)
    try:
        with _library_call():
            sock.do_handshake()
        return True
    except TimeoutError:
        return None


def _is_valid_header_name(name):
    return _TOKEN.fullmatch(name) is not None


def _is_valid_header_value(value):
    # A CR or LF would split the header block; no control character but tab.
    return _CONTROL_BUT_TAB.search(value) is None


_TOKEN = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_CONTROL_BUT_TAB = re.compile(r"[\x00-\x08\x0a-\x1f\x7f]")
_SPACE_OR_CONTROL = re.compile(r"[\x00-\x20\x7f]")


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
    return urllib.parse.quote(target, safe=_PRINTABLE_ASCII)


_PRINTABLE_ASCII = "".join(chr(c) for c in range(0x21, 0x7f))


class HttpClient(_BridgeClient):
    """Performs the requests that native code describes.

    timeout: seconds any one network step may take, unless the request sets
      its own idle limit.
    chunk_size: the most bytes asked of the delegate, or delivered to it, at
      a time.
    run_in_background: run transfers on the client's own threads.
    ssl_context: for https addresses; the default verifies certificates.
    dispatcher: dispatcher(function) runs function on the delegates' thread
      and returns its result, or raises OwnerStopped once that thread runs
      nothing more; implies run_in_background.
    is_owner_thread: with a dispatcher, is_owner_thread() says whether the
      calling thread is the delegates'; a short request Executed there on a
      kept connection is then sent, and a prompt answer read, there.
    is_idempotent: is_idempotent(request_context) says whether a request
      whose method is not idempotent (a POST) has, sent twice, the effect of
      sending it once; one that does goes again when its kept connection
      fails before any answer byte, as a GET would. It is asked only then,
      on the thread performing the transfer; what it raises fails the
      transfer, as a delegate's error does, and the request does not go
      again. Without it, no such request goes again once written whole.
    """

    def __init__(self, timeout=60.0, chunk_size=64 * 1024,
                 run_in_background=False, ssl_context=None, dispatcher=None,
                 is_owner_thread=None, is_idempotent=None):
        super().__init__()
        if chunk_size <= 0:
            raise ValueError("chunk_size must be positive")
        self._timeout = timeout
        self._chunk_size = chunk_size
        self._run_in_background = run_in_background or dispatcher is not None
        self._ssl_context = ssl_context
        self._dispatcher = dispatcher
        self._is_owner_thread = is_owner_thread
        self._is_idempotent = is_idempotent
        self._plans = {}  # see _plan_of
        self._here = threading.local()  # .waiting: see _run_here
        self._closed = False
        self._threads = _TransferThreads()
        self._idle = _IdleConnections()
        refuse_eventlet()
        # A client dropped unclosed ends its waiting threads and its idle
        # connections too.
        weakref.finalize(self, _close_threads_and_connections,
                         self._threads, self._idle).atexit = False

    def Execute(self, request_context, delegate):
        if delegate is None:
            raise ValueError("Execute needs a delegate")
        if self._dispatcher is not None and self._taken_here(request_context, delegate):
            return
        self._execute(request_context, delegate)

    def _execute(self, context, delegate):
        if self._dispatcher is not None:
            owned = delegate
            delegate = self._completed_if_raising(
                context, owned, lambda: _OwnerThreadDelegate.asking_ahead(
                    owned, self._dispatch_from_here(), self._cancels_every_transfer,
                    self._first_body_request(context)))
        if not self._run_in_background:
            self._perform(context, delegate)
            return
        self._on_a_transfer_thread(context, delegate, lambda: self._perform(context, delegate))

    def _dispatch_from_here(self):
        """How a delegate handed over on this thread has work run on its
        own: through the host's dispatcher, except on that thread itself,
        where the work runs directly (a dispatcher that posts to the thread
        and waits would wait for itself). Without is_owner_thread, the
        delegates' thread is the one that handed it to Execute."""
        dispatcher, on_owner = self._dispatcher, self._is_owner_thread
        if on_owner is None:
            caller = threading.current_thread()

            def on_owner():
                return threading.current_thread() is caller
        return lambda function: function() if on_owner() else dispatcher(function)

    def _on_a_transfer_thread(self, context, delegate, step, connection=None):
        """Runs step(), which completes the delegate, on one of the client's
        threads; when none can run it, completes the delegate here, and
        closes the connection the step would have used."""
        try:
            if self._threads.run(lambda: self._on_transfer_thread(step)):
                return
            status = Status.CANCELLED  # closed, or interpreter exit has begun
        except RuntimeError as error:
            # The process is out of threads: a failure to retry, like a
            # socket it cannot have.
            _log.warning("no thread for %s: %s", _safe_target_of(context), error)
            status = Status.NETWORK_TRANSPORT_ERROR
        if connection is not None:
            connection.close()
        self._complete(context, delegate, status)

    # --- Short requests on the delegates' own thread -----------------------
    #
    # With a dispatcher, each transfer costs a transfer thread's wake-up and
    # two trips to the delegates' thread. A short request (a body of one
    # chunk at most, or none) that the delegates' thread hands to Execute
    # while a connection to its origin is kept goes out from that thread
    # itself, as far as it goes without waiting; an answer that comes within
    # _ANSWER_WAIT_SECONDS, a whole one that _lean_head reads, is handed to
    # the delegate there and then. That thread runs the road's timers and
    # the host's calls, so it waits no longer for the peer: anything else
    # (the rest of the write, an answer not there yet, an interim or chunked
    # one) goes to a transfer thread with what was read, as if it had been
    # read there. A transfer that the delegate's operations Execute
    # meanwhile waits for its turn, so that none runs inside another.
    # Within one step of the client's there (see _StepHere), transfers are
    # performed there for _MOST_HERE_SECONDS at most: in a burst (a trip
    # that hands over many notifications, each completion Executing the
    # next acknowledgement) the rest go to transfer threads, whose
    # completions come in trips of their own, between the timers and the
    # host's calls.

    def _taken_here(self, context, delegate):
        """Whether the transfer is performed on this thread, the delegates'
        (see above); never calls the delegate when it is not."""
        if self._is_owner_thread is None or not self._is_owner_thread():
            return False
        plan = self._short_plan(context)
        if plan is None:
            return False
        waiting = getattr(self._here, "waiting", None)
        if waiting is not None:
            waiting.append((context, delegate, plan))
            return True
        if not (_StepHere.time_left() and self._idle.holds(plan.origin)):
            return False
        self._run_here(context, delegate, plan)
        return True

    def _short_plan(self, context):
        """The _Plan of a short request; None for any other, and once the
        client cancels every transfer."""
        if self._cancels_every_transfer() or context.has_async_data_reader:
            return None
        try:
            plan = self._plan_of(context)
        except _Refused:  # refused the ordinary way
            return None
        if plan.chunked or (plan.has_body and plan.size > self._chunk_size):
            return None
        return plan

    def _run_here(self, context, delegate, plan):
        """Performs the transfer, and then those its delegate's operations
        Execute meanwhile, one after the other, while the step has time."""
        waiting = self._here.waiting = collections.deque([(context, delegate, plan)])
        try:
            with _StepHere():
                while waiting and _StepHere.time_left():
                    context, delegate, plan = waiting.popleft()
                    status = self._completed_if_raising(
                        context, delegate, lambda: self._cancelled_or(
                            delegate, lambda: self._exchange_here(context, delegate, plan)))
                    if status is not None:  # None: a transfer thread completes it
                        self._complete(context, delegate, status)
        finally:
            self._here.waiting = None
            for context, delegate, _ in waiting:  # left by the bound, or an error
                with contextlib.suppress(Exception):
                    self._execute(context, delegate)

    def _exchange_here(self, context, delegate, plan):
        """The transfer's status, or None once a transfer thread has it."""
        key = plan.origin
        connection = self._idle.take(key)
        if connection is None:  # closed by the peer meanwhile
            self._execute(context, delegate)
            return None
        watch = self._watch(context, delegate)
        request = self._request(context, delegate, watch, plan)
        connection.reuse(watch)
        kept = [connection]  # while this thread holds it

        def exchange():
            # Nothing here waits for the peer: what cannot be written at once,
            # and an answer not there yet, are a transfer thread's to wait for.
            try:
                self._write(connection, lambda: self._send_request(
                    connection, request, watch, wait=False))
            except OSError:
                if not self._may_go_again(request, connection):
                    raise
                # Found closed before any of it went out: on a new connection.
                kept[0] = None
                connection.close()
                self._finish_elsewhere(context, delegate, _Begun(request, key, None))
                return None
            answer = None
            if connection.written:
                answer = _read_answer_here(connection, request, _ANSWER_WAIT_SECONDS)
            if answer is None:
                kept[0] = None
                self._finish_elsewhere(context, delegate, _Begun(request, key, connection))
                return None
            kept[0] = None
            if answer.keeps_open:
                self._idle.give_back(key, connection)
            else:
                connection.close()
            return self._deliver_here(context, delegate, answer, watch)
        try:
            return _status_of(context, exchange)
        finally:
            if kept[0] is not None:
                kept[0].close()

    def _deliver_here(self, context, delegate, answer, watch):
        """Hands the delegate a whole answer, on its own thread; each
        operation looks at what cancels the transfer first."""
        flushed = _Flushed()
        body, size = answer.body, self._chunk_size
        operations = [(delegate.OnResponseCodeReceived, (answer.code,))]
        operations += [(delegate.OnResponseHeaderReceived, field) for field in answer.headers]
        operations += [(delegate.OnResponseDataChunkReceived,
                        (ChunkedBuffer(body[start:start + size]),))
                       for start in range(0, len(body), size)]
        operations.append((delegate.FlushReceivedDataChunksAsync, (flushed.set,)))
        for operation, args in operations:
            if self._closed or _exiting() or _delegates(delegate.ShouldCancelRequest):
                raise _Cancelled()
            _delegates(operation, *args)
        if flushed.done:
            return Status.SUCCESS
        # The delegate flushes later, perhaps from this very thread: the
        # wait goes elsewhere.
        self._finish_elsewhere(context, delegate, flushed=(flushed.event(), watch))
        return None

    def _finish_elsewhere(self, context, delegate, begun=None, flushed=None):
        """Hands the rest of a transfer begun here to a transfer thread: what
        `begun` left (a _Begun), or the wait for the delegate's flush."""
        wrapped = _OwnerThreadDelegate(delegate, self._dispatch_from_here(),
                                       self._cancels_every_transfer, online=True)
        if begun is not None:
            self._on_a_transfer_thread(context, wrapped, lambda: self._perform(
                context, wrapped, begun), begun.connection)
            return
        event, watch = flushed

        def complete_once_flushed():
            status = self._completed_if_raising(context, wrapped, lambda: _status_of(
                context, lambda: _waited_for(event, watch)))
            self._complete(context, wrapped, status)
        self._on_a_transfer_thread(context, wrapped, complete_once_flushed)

    def wait(self, timeout=None):
        """Waits until no background transfer is in flight; returns whether
        none is."""
        return self._threads.wait(timeout)

    def close(self):
        """Cancels the transfers in flight and every later one; each still
        completes, with CANCELLED. The client's threads end as soon as they
        are done with their transfer."""
        self._closed = True
        self._threads.close()
        self._idle.close()

    def _cancels_every_transfer(self):
        return self._closed or _exiting()

    def _should_cancel(self, delegate):
        return self._cancels_every_transfer() or delegate.ShouldCancelRequest()

    def _on_transfer_thread(self, step):
        try:
            step()
        except OwnerStopped:
            _log.debug("the delegates' thread stopped before the transfer completed")

    def _perform(self, context, delegate, begun=None):
        status = self._completed_if_raising(
            context, delegate, lambda: self._transfer(context, delegate, begun))
        self._complete(context, delegate, status)

    def _completed_if_raising(self, context, delegate, step):
        """Returns step(); when it raises, completes the delegate with
        NETWORK_TRANSPORT_ERROR before the exception goes on."""
        try:
            return step()
        except BaseException:
            try:
                self._complete(context, delegate, Status.NETWORK_TRANSPORT_ERROR)
            except Exception:  # the first error is the one to report
                _log.debug("completing a failed transfer failed too", exc_info=True)
            raise

    def _complete(self, context, delegate, status):
        if _log.isEnabledFor(logging.DEBUG):
            _log.debug("%s %s finished: %s", _METHOD_NAMES.get(int(context.http_method), "?"),
                       _safe_target_of(context), status.name)
        delegate.OnResponseComplete(status)

    def _transfer(self, context, delegate, begun=None):
        return self._cancelled_or(delegate, lambda: self._exchange(context, delegate, begun))

    def _cancelled_or(self, delegate, exchange):
        """The status of exchange(), or CANCELLED when the transfer is
        cancelled before or as it ends; UNAVAILABLE_WHILE_OFFLINE while the
        device is offline."""
        if self._should_cancel(delegate):
            return Status.CANCELLED
        if not delegate.IsOnline():
            return Status.UNAVAILABLE_WHILE_OFFLINE
        status = exchange()
        if status not in (Status.SUCCESS, None) and self._should_cancel(delegate):
            # Cancelled before it ended: that is its outcome, whatever else
            # went wrong (a resolver or server giving up on it meanwhile).
            return Status.CANCELLED
        return status

    def _exchange(self, context, delegate, begun=None):
        """Performs the transfer, or the rest of one the delegates' thread
        `begun` (a _Begun), as far as its completion; returns its status."""
        kept = [None]  # the connection, while this transfer holds it
        try:
            return _status_of(context, lambda: self._exchange_steps(
                context, delegate, begun, kept))
        finally:
            if kept[0] is not None:
                kept[0].close()

    def _exchange_steps(self, context, delegate, begun, kept):
        watch = self._watch(context, delegate)
        if begun is None:
            request = self._request(context, delegate, watch, self._plan_of(context))
            key, written_on = request.plan.origin, None
        else:
            request, key, written_on = begun.request, begun.key, begun.connection
            kept[0] = written_on
            request.body.ask = self._asker(context, delegate, watch)
        answer = None
        if written_on is not None and written_on.written and not written_on.held:
            answer = _await_plain_answer(written_on, request, watch)
        if answer is not None:
            kept[0] = None
            if answer.keeps_open:
                self._idle.give_back(key, written_on)
            else:
                written_on.close()
            self._hand_over_answer(answer, delegate, watch)
            self._flush(delegate, watch)
            return Status.SUCCESS
        kept[0], response = self._send_and_await_head(request, key, watch, written_on)
        self._receive_response(response, delegate, watch)
        if kept[0].written and _read_whole_and_kept_open(response):
            # Given back before the delegate hears the end: what it
            # sends next may go on this connection.
            response.close()
            # Out of our hold before it is shared: an interrupt between the
            # two must not let our `finally` close a connection kept idle.
            connection, kept[0] = kept[0], None
            self._idle.give_back(key, connection)
        self._flush(delegate, watch)
        return Status.SUCCESS

    def _send_and_await_head(self, request, key, watch, written_on=None):
        """(connection, response) once the response head arrived: on an idle
        connection when there is one, else on a new one; or on `written_on`,
        a kept connection the request was written on already (by the
        delegates' thread). An idle connection the peer closed meanwhile
        fails before any answer byte: the request goes once more, its body's
        same bytes, on a new connection, when the peer cannot have acted on
        it or it is idempotent (see _may_go_again)."""
        connection = written_on or self._idle.take(key)
        if connection is not None:
            try:
                if written_on is None:
                    connection.reuse(watch)
                    return connection, self._send_on(connection, request, watch)
                connection.watch = watch
                if connection.unsent is not None:
                    self._write(connection, connection.send_unsent)
                return connection, _await_head(connection, request, watch)
            except TimeoutError:
                connection.close()
                raise
            except (OSError, http.client.HTTPException):
                connection.close()
                if not self._may_go_again(request, connection):
                    raise
            except BaseException:
                connection.close()
                raise
        connection = self._open_connection(request.plan.parts, watch)
        try:
            return connection, self._send_on(connection, request, watch)
        except BaseException:
            connection.close()
            raise

    def _send_on(self, connection, request, watch):
        self._write(connection, lambda: self._send_request(connection, request, watch))
        return _await_head(connection, request, watch)

    def _write(self, connection, send):
        """Writes the request with send(); a peer that stops taking it once
        some of it went out is recorded on the connection rather than
        raised: it may have answered first. `written` says whether all of
        it went (a write that may not wait may leave some unsent)."""
        try:
            send()
        except OSError as error:
            if not connection.broke_while_writing or not connection.sent_any:
                raise
            connection.send_error = error
            return
        connection.written = connection.unsent is None

    def _may_go_again(self, request, connection):
        """Whether a request that failed on a kept connection before any byte
        of an answer may go again on a new one, with the body bytes it had:
        when the peer cannot have acted on it (the connection was found
        closed before its last byte went out), or when it is idempotent (by
        its method, or as is_idempotent says). A peer that read the whole
        request may have acted on it, whether it then closed, reset, or
        closed and reset."""
        if connection.answered or not request.body.can_send_again():
            return False
        if not connection.written or request.method in _IDEMPOTENT_METHODS:
            return True
        return self._is_idempotent is not None and bool(self._is_idempotent(request.context))

    def _watch(self, context, delegate):
        watch = _Watch(lambda: _delegates(self._should_cancel, delegate),
                       self._idle_limit(context))
        if isinstance(delegate, _OwnerThreadDelegate):
            watch.hand_over = delegate.hand_over
        return watch

    def _request(self, context, delegate, watch, plan):
        return _Request(plan, context, _RequestBody(
            self._asker(context, delegate, watch), self._body_request))

    def _asker(self, context, delegate, watch):
        return lambda wanted: self._request_data(context, delegate, watch, wanted)

    def _plan_of(self, context):
        """The request's _Plan; raises _Refused for one that cannot be sent.
        Kept for the next request of the same description (the push road's
        acknowledgements share theirs, only their bodies differ): the key
        holds everything a plan is made of, so a kept one never goes
        stale."""
        try:
            key = (int(context.http_method), context.url, tuple(context.headers),
                   context.has_body_data_sender, context.request_body_size)
        except UnicodeDecodeError:
            raise _Refused("the address or a header is not UTF-8") from None
        plan = self._plans.get(key)
        if plan is None:
            plan = _Plan(*self._describe(context), context)
            if len(self._plans) >= _MOST_KEPT_PLANS:
                self._plans.clear()
            self._plans[key] = plan
        return plan

    def _describe(self, context):
        method = _METHOD_NAMES.get(int(context.http_method))
        if method is None:
            raise _Refused("unknown method")
        try:
            url = context.url
            headers = context.headers
        except UnicodeDecodeError:
            raise _Refused("the address or a header is not UTF-8") from None
        if _SPACE_OR_CONTROL.search(url):
            raise _Refused("the address contains a space or control character")
        try:
            parts = urllib.parse.urlsplit(url)
            parts.port  # raises ValueError when malformed
        except ValueError:
            raise _Refused("malformed address") from None
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise _Refused("unsupported address")
        try:
            parts.hostname.encode("idna")  # as the resolver will
        except UnicodeError:  # an empty or overlong label
            raise _Refused("malformed host name") from None
        for name, value in headers:
            if not _is_valid_header_name(name):
                raise _Refused("invalid header name")
            if not _is_valid_header_value(value):
                raise _Refused("value of header %s contains a control character" % name)
        return method, parts, headers

    def _first_body_request(self, context):
        """How many bytes the transfer asks the delegate for first, when it
        asks for them with OnRequestDataRequested; 0 when it does not."""
        if not context.has_body_data_sender or context.has_async_data_reader:
            return 0
        try:
            plan = self._plan_of(context)
        except _Refused:  # the transfer will refuse it
            return 0
        return self._body_request(plan.size, 0)

    def _body_request(self, size, sent):
        """How many bytes to ask the delegate for once `sent` of a body of
        `size` (-1: unknown) went out."""
        return self._chunk_size if size < 0 else min(self._chunk_size, size - sent)

    def _idle_limit(self, context):
        """Seconds any one wait may last, or None for no limit."""
        idle = context.max_idle_seconds
        if idle == _NO_IDLE_LIMIT or idle <= 0:
            idle = self._timeout
        if idle is None or idle > _LONGEST_WAIT:
            return None
        return idle

    def _open_connection(self, parts, watch):
        """A connection over a socket this client connected."""
        port = _port_of(parts)
        if parts.scheme == "https":
            tls_context = self._ssl_context or _default_tls_context()
        else:
            tls_context = None
        return _Connection(_open_socket(parts.hostname, port, tls_context, watch), watch)

    def _send_request(self, connection, request, watch, wait=True):
        """Writes the request: its head goes out with the first part of its
        body, or with all of a short one. Without `wait`, what cannot go at
        once stays in connection.unsent."""
        plan = request.plan
        pending, sent = plan.head, 0
        if plan.has_body:
            for data in request.body.parts(plan.size, watch):
                pending += b"%x\r\n%s\r\n" % (len(data), data) if plan.chunked else data
                sent += len(data)
                connection.sendall(pending, wait)
                pending = b""
        if plan.chunked:
            pending += b"0\r\n\r\n"
        elif sent != plan.size and plan.has_body:
            raise _Refused("the body is shorter than its declared size")
        if pending:
            connection.sendall(pending, wait)

    def _request_data(self, context, delegate, watch, wanted):
        if context.has_async_data_reader:
            answered = threading.Event()
            answers = []

            def on_data(count, data):
                answers.append((count, data))
                answered.set()

            _delegates(delegate.OnRequestDataRequestedAsync, wanted, on_data)
            watch.wait_for(answered, "no request data")
            count, data = answers[0]
        else:
            count, data = _delegates(delegate.OnRequestDataRequested, wanted)
        if isinstance(data, str):
            data = data.encode("utf-8")
        if not 0 <= count <= min(wanted, len(data)):
            raise _Refused("the delegate miscounted its request data")
        return bytes(data[:count])

    def _receive_response(self, response, delegate, watch):
        """Hands the delegate the answer, up to its flush."""
        _check_response_head(response)
        _delegates(delegate.OnResponseCodeReceived, response.status)
        for name, value in response.getheaders():
            if watch.should_cancel():
                raise _Cancelled()
            _delegates(delegate.OnResponseHeaderReceived, name, _header_value_as_sent(value))
        while True:
            if watch.should_cancel():
                raise _Cancelled()
            data = response.read1(self._chunk_size)
            if not data:
                break
            self._deliver(delegate, response.decoding.decode(data, self._chunk_size), watch)
        if response.length:
            raise http.client.IncompleteRead(b"", response.length)
        self._deliver(delegate, response.decoding.finish(self._chunk_size), watch)

    def _hand_over_answer(self, answer, delegate, watch):
        """Hands the delegate a whole plain answer (a _LeanAnswer), up to
        its flush."""
        _delegates(delegate.OnResponseCodeReceived, answer.code)
        for name, value in answer.headers:
            if watch.should_cancel():
                raise _Cancelled()
            _delegates(delegate.OnResponseHeaderReceived, name, value)
        body, size = answer.body, self._chunk_size
        self._deliver(delegate, (body[start:start + size]
                                 for start in range(0, len(body), size)), watch)

    def _flush(self, delegate, watch):
        flushed = threading.Event()
        _delegates(delegate.FlushReceivedDataChunksAsync, flushed.set)
        watch.wait_for(flushed, "the delegate did not flush")

    def _deliver(self, delegate, pieces, watch):
        # What a few bytes decode to may be long: a cancel is seen between
        # its pieces.
        for count, piece in enumerate(pieces):
            if count and watch.should_cancel():
                raise _Cancelled()
            _delegates(delegate.OnResponseDataChunkReceived, ChunkedBuffer(piece))


class _Flushed:
    """The callback a delegate calls once it has flushed; an Event is made
    only for a delegate that does not call it at once."""

    def __init__(self):
        self.done = False
        self._event = None

    def set(self):
        self.done = True
        if self._event is not None:
            self._event.set()

    def event(self):
        if self._event is None:
            self._event = threading.Event()
        if self.done:  # called meanwhile, perhaps before the event was there
            self._event.set()
        return self._event


def _waited_for(flushed, watch):
    watch.wait_for(flushed, "the delegate did not flush")
    return Status.SUCCESS


class _Begun:
    """A request the delegates' thread wrote (or began to) on a kept
    connection, for a transfer thread to finish; without a connection, one
    whose kept connection was found closed before any of it went out, to
    go on another."""

    def __init__(self, request, key, connection):
        self.request = request
        self.key = key
        self.connection = connection


# How long the delegates' thread waits for the first bytes of an answer, and
# then may spend reading it: a peer on the same machine or network answers
# within it, and one far away (a service answers in tens of milliseconds)
# holds that thread, which runs the timers and the host's calls, no longer;
# a transfer thread waits for the rest. (An answer a transfer thread reads
# goes to that thread in a trip of its own: a loopback answer would cost
# twice its time.)
_ANSWER_WAIT_SECONDS = 0.002
_ANSWER_HERE_SECONDS = 0.002

# How long that thread performs transfers within one step of the client's
# there, before it leaves the rest to transfer threads.
_MOST_HERE_SECONDS = 0.01

# The steps of the client's on the delegates' thread under way, per thread.
_steps_here = threading.local()


class _StepHere:
    """`with _StepHere():` marks a step of the client's on the delegates'
    thread: a trip that hands over a transfer's operations, or a transfer
    performed there. time_left() says whether transfers that it Executes
    may still be performed there: until _MOST_HERE_SECONDS after the
    outermost step began. (A class: it runs around every trip.)"""

    def __enter__(self):
        depth = getattr(_steps_here, "depth", 0)
        if not depth:
            _steps_here.end = time.monotonic() + _MOST_HERE_SECONDS
        _steps_here.depth = depth + 1

    def __exit__(self, *exc_info):
        _steps_here.depth -= 1

    @staticmethod
    def time_left():
        return not getattr(_steps_here, "depth", 0) or time.monotonic() < _steps_here.end

# The largest answer that thread reads whole, head and body.
_MOST_ANSWER_HERE = 64 * 1024


def _read_answer_here(connection, request, wait=0.0):
    """The answer to `request` when it has arrived whole, and is one that
    _lean_head reads; else None, and what arrived stays held on the
    connection for http.client's reader. Waits `wait` seconds at most for
    the first bytes, then reads for _ANSWER_HERE_SECONDS at most, and
    judges the head once, when its end is in."""
    received = bytearray()
    buffer = bytearray(16 * 1024)
    end = None
    head = None
    while len(received) < _MOST_ANSWER_HERE:
        try:
            if end is None:
                count = connection.receive_within(buffer, wait)
                end = time.monotonic() + _ANSWER_HERE_SECONDS
            else:
                count = connection.receive_within(buffer, max(0.0, end - time.monotonic()))
        except OSError as error:  # for the reader to meet
            connection.held_error = error.with_traceback(None)
            break
        if not count:  # nothing in time, or the stream's end
            break
        searched = max(len(received) - 3, 0)
        received += buffer[:count]
        if head is None:
            head_end = received.find(b"\r\n\r\n", searched)
            if head_end >= 0:
                head = _lean_head(received, head_end, request.method)
                if head is None:
                    break
        if head is not None and len(received) >= head.end:
            return head.answer(received)
        if time.monotonic() >= end:
            break
    connection.held = bytes(received)
    return None


def _await_plain_answer(connection, request, watch):
    """On a transfer thread, the answer to a request the delegates' thread
    wrote (see _read_answer_here) once its first bytes arrived, when it is a
    plain one that came whole at once; else None, and what arrived stays
    held for http.client's reader."""
    watch.start_deadline()
    try:
        watch.wait(lambda seconds: True if connection.has_bytes_held() or _ready(
            [connection.sock], select.POLLIN, seconds) else None)
    finally:
        watch.deadline = None
    return _read_answer_here(connection, request)


class _LeanAnswer:
    def __init__(self, code, headers, body, keeps_open):
        self.code = code
        self.headers = headers        # (name, value as sent), in order
        self.body = body
        self.keeps_open = keeps_open  # the connection may carry the next request


class _LeanHead:
    """The head of a plain answer, and where its body ends in the bytes."""

    def __init__(self, code, fields, body_start, length, closes):
        self.code = code
        self.fields = fields
        self.body_start = body_start
        self.end = body_start + length
        self.closes = closes

    def answer(self, data):
        """The _LeanAnswer, once `data` holds its end."""
        return _LeanAnswer(self.code, [(name.decode("ascii"), _bytes_as_sent(value))
                                       for name, value in self.fields],
                           bytes(data[self.body_start:self.end]),
                           keeps_open=not self.closes and len(data) == self.end)


_LEAN_STATUS_LINE = re.compile(rb"HTTP/1\.1 ([2-5][0-9][0-9])(?: [^\r\n]*)?")
# A value starts past the blanks, so that each line splits one way only: a
# field line the pattern may split several ways makes a head that does not
# match take time exponential in its lines to refuse.
_LEAN_FIELD_LINE = (rb"\r\n(" + _TOKEN.pattern.encode()
                    + rb"):[ \t]*((?:[^ \t\r\n][^\r\n]*)?)")
_LEAN_FIELD_LINES = re.compile(rb"(?:%s)*" % _LEAN_FIELD_LINE)
_LEAN_FIELD = re.compile(_LEAN_FIELD_LINE)

# The most digits a Content-Length may have: more than any body a client
# reads, and int() refuses a few thousand.
_MOST_LENGTH_DIGITS = 18


def _lean_head(data, head_end, method):
    """The _LeanHead of the head that ends at `head_end` when the answer is
    a final HTTP/1.1 answer of the plainest kind: well-formed field lines,
    no transfer coding, a body its Content-Length gives (or none, as for
    HEAD, 204, 304), all within _MOST_ANSWER_HERE; None for anything else,
    which http.client's reader reads and judges as it does every answer."""
    head = bytes(data[:head_end])
    status = _LEAN_STATUS_LINE.match(head)
    if status is None or not _LEAN_FIELD_LINES.fullmatch(head, status.end()):
        return None
    fields = _LEAN_FIELD.findall(head, status.end())
    if len(fields) > http.client._MAXHEADERS:
        return None
    code = int(status.group(1))
    no_body = method == "HEAD" or code in (204, 304)
    length, closes = None, False
    for name, value in fields:
        name = name.lower()
        if name == b"content-length":
            value = value.strip()
            if not _is_length(value) or length not in (None, value):
                return None
            length = value
        elif name == b"transfer-encoding":
            return None
        elif name == b"connection":
            closes = closes or "close" in _elements_of([value.decode("latin-1")])
    if length is None and not no_body:
        return None  # a body read to its close
    length = 0 if no_body else int(length)
    body_start = head_end + 4
    if body_start + length > _MOST_ANSWER_HERE:
        return None
    return _LeanHead(code, fields, body_start, length, closes)


def _is_length(value):
    """Whether `value` (str or bytes) is a Content-Length a client reads."""
    return value.isdigit() and value.isascii() and len(value) <= _MOST_LENGTH_DIGITS


def _status_of(context, exchange):
    """exchange()'s status; what it raises for the transfer, as a status."""
    try:
        return exchange()
    except _FromTheDelegate as carried:  # the delegate's, for whoever ran the step
        raise carried.error from None
    except _Cancelled:
        return Status.CANCELLED
    except _Refused as refusal:
        _log.warning("refused to send %s: %s", _safe_target_of(context), refusal)
        return Status.INVALID_ARGUMENT
    except TimeoutError:
        return Status.TIMEOUT_EXCEEDED
    except (OSError, http.client.HTTPException) as error:
        _log.warning("%s failed: %s", _safe_target_of(context), type(error).__name__)
        return Status.NETWORK_TRANSPORT_ERROR


def _origin(parts):
    """What a kept connection serves: scheme, host and port."""
    return parts.scheme, parts.hostname, parts.port


class _Plan:
    """What a request description makes of a request, whatever its body:
    method, address parts, headers, origin, body size (-1: unknown) and
    framing, and the head to send."""

    def __init__(self, method, parts, headers, context):
        self.method = method
        self.parts = parts
        self.origin = _origin(parts)
        self.has_body = context.has_body_data_sender
        self.size, self.chunked, framing = _request_framing(method, headers, context)
        self.head = _request_head(method, parts, headers, framing)


# How many plans a client keeps for the next request of the same description.
_MOST_KEPT_PLANS = 32


class _Request:
    """What one transfer sends, whichever connection it goes on."""

    def __init__(self, plan, context, body):
        self.plan = plan
        self.method = plan.method
        self.context = context
        self.body = body


class _RequestBody:
    """The request body as the delegate gives it. The delegate is asked for
    each byte once: what it gave is kept, so that the request can go again
    on a new connection with the same bytes (a body too long to keep
    cannot)."""

    def __init__(self, ask, how_much_to_ask):
        self.ask = ask                      # ask(wanted) -> bytes
        self._how_much_to_ask = how_much_to_ask
        self._given = []
        self._kept_bytes = 0
        self._ended = False

    def can_send_again(self):
        return self._given is not None

    def parts(self, size, watch):
        """Yields the body's bytes: those given already, then the
        delegate's, asked for until `size` (-1: until it gives none)."""
        sent = 0
        for data in self._given or ():
            yield data
            sent += len(data)
        while not self._ended and (size < 0 or sent < size):
            if watch.should_cancel():
                raise _Cancelled()
            data = self.ask(self._how_much_to_ask(size, sent))
            if not data:
                self._ended = True
                return
            self._keep(data)
            yield data
            sent += len(data)

    def _keep(self, data):
        if self._given is None:
            return
        self._kept_bytes += len(data)
        if self._kept_bytes > _MOST_KEPT_BODY_BYTES:
            self._given = None
        else:
            self._given.append(data)


def _await_head(connection, request, watch):
    """The response to `request` once its head arrived. When the request
    could not be written whole, a peer may still have answered before it
    stopped reading (a 413 or 401 during a large upload): that answer, or
    else the error that stopped the writing."""
    send_error = connection.send_error
    if send_error is None and watch.should_cancel():
        raise _Cancelled()
    watch.start_deadline()
    response = connection.response = _Response(connection, method=request.method)
    try:
        response.begin()
        return response
    except BaseException as error:
        response.close()
        if (send_error is None or connection.answered
                or not isinstance(error, (OSError, http.client.HTTPException))):
            raise
        raise send_error from None
    finally:
        watch.deadline = None


def _request_head(method, parts, headers, framing):
    """The request line and header block, as http.client would write them:
    Host and Accept-Encoding unless the caller gave its own, then the
    caller's headers as the bytes native code gave, then the framing."""
    names = {name.lower() for name, _ in headers}
    lines = [b"%s %s HTTP/1.1" % (method.encode("ascii"),
                                  _request_target(parts).encode("ascii"))]
    if "host" not in names:
        lines.append(b"Host: " + _host_field(parts))
    if "accept-encoding" not in names:
        lines.append(b"Accept-Encoding: identity")
    for name, value in headers + framing:
        lines.append(b"%s: %s" % (name.encode("ascii"), value.encode("utf-8")))
    return b"\r\n".join(lines) + b"\r\n\r\n"


def _port_of(parts):
    if parts.port is not None:
        return parts.port
    return http.client.HTTPS_PORT if parts.scheme == "https" else http.client.HTTP_PORT


def _host_field(parts):
    """The Host header's value: the name (IDNA when it is not ASCII; an IPv6
    address in brackets), and the port unless it is the scheme's own."""
    host = parts.hostname
    try:
        field = host.encode("ascii")
    except UnicodeEncodeError:
        field = host.encode("idna")
    if ":" in host:
        field = b"[%s]" % field
    default = http.client.HTTPS_PORT if parts.scheme == "https" else http.client.HTTP_PORT
    port = _port_of(parts)
    return field if port == default else b"%s:%d" % (field, port)


def _read_whole_and_kept_open(response):
    """Whether the connection may carry the next request: the answer was
    read to its end, and is HTTP/1.1 without Connection: close."""
    ended = response.isclosed() or (response.length == 0 and not response.chunked)
    return ended and response.version == 11 and not response.will_close


class _OwnerThreadDelegate:
    """A delegate seen from a transfer thread: its operations run on the
    owner's thread through the dispatcher, and it is released there once
    completed.

    Each trip to the owner's thread costs two thread switches, so the
    operations that answer nothing (the response code, each header, each
    body chunk, the flush) are held, and what was held goes in one trip:
    before the transfer waits for the network or for the delegate, or ahead
    of the next operation that answers, or of the completion. The flush is
    a transfer's last operation before it succeeds: when the delegate
    flushes at once, it completes in the same trip.

    A trip changes no outcome. Each operation looks, on the owner's thread
    just before it runs, at what cancels the transfer: once its creator has
    cancelled it (and may be gone), or an earlier operation closed the
    client, the delegate gets nothing but its completion. And each keeps
    the fate it would have had alone: when the dispatcher keeps an
    operation's SystemExit or KeyboardInterrupt for its host and returns
    (as host.TaskRunner does for a transfer), the operations after it go in
    the next trip."""

    def __init__(self, delegate, dispatcher, client_cancels, online):
        self._delegate = delegate   # None once completed
        self._dispatcher = dispatcher
        self._client_cancels = client_cancels
        self._online = online
        self._body_ahead = None
        self._held = []             # (name, args) of operations not run yet
        self._flushed = False

    @classmethod
    def asking_ahead(cls, delegate, dispatcher, client_cancels, body_wanted):
        """Wraps `delegate`, on its owner's thread; asks it there whether the
        device is online and, when it is, for the first `body_wanted` bytes
        of the request body (none when 0): the caller is surely still there,
        and the transfer need not come back for either. client_cancels()
        says whether the client cancels every transfer (closed, or exit)."""
        wrapped = cls(delegate, dispatcher, client_cancels, delegate.IsOnline())
        if wrapped._online and body_wanted and not wrapped._cancelled():
            wrapped._body_ahead = delegate.OnRequestDataRequested(body_wanted)
        return wrapped

    def ShouldCancelRequest(self):
        delegate = self._delegate
        return delegate is None or delegate.ShouldCancelRequest()

    def IsOnline(self):
        return self._online

    def OnRequestDataRequested(self, size):
        answer, self._body_ahead = self._body_ahead, None
        if answer is not None:
            return answer
        return self._run_on_owner_thread([("OnRequestDataRequested", (size,))])

    def OnResponseCodeReceived(self, http_code):
        self._hold("OnResponseCodeReceived", http_code)

    def OnResponseHeaderReceived(self, key, value):
        self._hold("OnResponseHeaderReceived", key, value)

    def OnResponseDataChunkReceived(self, buffer):
        self._hold("OnResponseDataChunkReceived", buffer)

    def FlushReceivedDataChunksAsync(self, callback):
        def flushed():
            self._flushed = True
            callback()
        self._hold("FlushReceivedDataChunksAsync", flushed)

    def _hold(self, name, *args):
        self._held.append((name, args))
        if len(self._held) >= _MOST_HELD_OPERATIONS:
            self.hand_over()  # a peer that never pauses gets through too

    def hand_over(self):
        """Runs the held operations on the owner's thread now."""
        if self._held:
            self._run_on_owner_thread([])

    def __getattr__(self, name):
        # An operation that answers runs at once, after what is held.
        return lambda *args: self._run_on_owner_thread([(name, args)])

    def OnResponseComplete(self, transport_status):
        if self._delegate is None:  # completed as it flushed
            return
        try:
            self._run_on_owner_thread([], completion=transport_status)
        except BaseException:
            if self._delegate is not None:
                # The dispatcher handed a held operation's interrupt to this
                # thread, or ran nothing.
                with contextlib.suppress(Exception):
                    self._run_on_owner_thread(
                        [], completion=Status.NETWORK_TRANSPORT_ERROR)
            raise

    def _run_on_owner_thread(self, operations, completion=None):
        """Runs what is held, then `operations`, on the owner's thread, and
        then the completion when one is given; returns the last operation's
        result."""
        pending = collections.deque(self._held + operations)
        self._held = []

        def trip():
            return self._run(pending, completion)
        result = self._dispatcher(trip)
        # The dispatcher kept an operation's interrupt and returned.
        while pending or (completion is not None and self._delegate is not None):
            result = self._dispatcher(trip)
        return result

    def _run(self, pending, completion):
        """On the owner's thread: takes each operation off `pending` and runs
        it, unless the transfer is cancelled; then completes the delegate
        when a completion is given or it flushed. Returns the last
        operation's result."""
        with _StepHere():
            return self._run_steps(pending, completion)

    def _run_steps(self, pending, completion):
        result = None
        try:
            while pending:
                if self._cancelled():
                    pending.clear()
                    raise _Cancelled()
                name, args = pending.popleft()
                result = getattr(self._delegate, name)(*args)
        except _Cancelled:
            if completion is None:
                raise
        except Exception:
            if completion is not None:
                pending.clear()
                self._finish(Status.NETWORK_TRANSPORT_ERROR)
            raise
        if completion is None and self._flushed:
            completion = Status.SUCCESS
        if completion is not None:
            self._finish(completion)
        return result

    def _cancelled(self):
        delegate = self._delegate
        return delegate is None or self._client_cancels() or delegate.ShouldCancelRequest()

    def _finish(self, transport_status):
        """Completes the delegate, once, and lets go of it."""
        delegate, self._delegate = self._delegate, None
        if delegate is not None:
            delegate.OnResponseComplete(transport_status)


# How many operations a transfer holds for its delegate at most, however fast
# more arrive.
_MOST_HELD_OPERATIONS = 16


def _close_threads_and_connections(threads, idle):
    threads.close()
    idle.close()


def _safe_target_of(context):
    try:
        return _safe_target(context.url)
    except UnicodeDecodeError:
        return "<malformed address>"


def _header_values(headers, name):
    return [value for key, value in headers if key.lower() == name]


def _request_framing(method, headers, context):
    """(body size or -1, whether chunked, framing headers to add) for the
    request; a caller's own framing header must agree with the body."""
    size = context.request_body_size
    has_body = context.has_body_data_sender
    lengths = _header_values(headers, "content-length")
    encodings = _header_values(headers, "transfer-encoding")
    if lengths and encodings:
        raise _Refused("both Content-Length and Transfer-Encoding given")
    if encodings:
        if len(encodings) > 1 or encodings[0].strip().lower() != "chunked":
            raise _Refused("unsupported Transfer-Encoding")
        return -1, True, []
    if lengths:
        values = {value.strip() for value in lengths}
        length = values.pop()
        if values or not _is_length(length):
            raise _Refused("invalid or conflicting Content-Length")
        length = int(length)
        if not has_body and length != 0:
            raise _Refused("Content-Length given for a request without a body")
        if has_body and size >= 0 and size != length:
            raise _Refused("Content-Length contradicts the body size")
        return length, False, []
    if has_body and size < 0:
        return -1, True, [("Transfer-Encoding", "chunked")]
    if has_body:
        return size, False, [("Content-Length", str(size))]
    if method in _METHODS_WITH_BODY:
        # Servers may refuse a body-carrying method without a length.
        return 0, False, [("Content-Length", "0")]
    return 0, False, []


def _check_response_head(response):
    if response.status == http.client.SWITCHING_PROTOCOLS:
        raise _BadHead("the server switched protocols unasked")
    if response.headers.defects:
        # A line that is no header ends the head for http.client, and the
        # header lines after it would pass for body.
        raise _BadHead("malformed header line")
    lengths = response.headers.get_all("Content-Length") or []
    if not lengths:
        return
    values = {value.strip() for value in lengths}
    if (response.headers.get_all("Transfer-Encoding") or len(values) != 1
            or not all(_is_length(value) for value in values)):
        raise _BadHead("conflicting or invalid Content-Length")


def _header_value_as_sent(value):
    """http.client reads header bytes as Latin-1; the delegate gets the bytes
    the server sent, as text when they are UTF-8."""
    try:
        raw = value.encode("latin-1")
    except UnicodeEncodeError:
        return value
    return _bytes_as_sent(raw)


def _bytes_as_sent(raw):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw
