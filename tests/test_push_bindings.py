"""The push road as Python sees it: the options record, auth data, the
network delegate and the manager, driven by in-process fakes of the host."""
import array
import contextlib
import gc
import json
import mmap
import os
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

import orbin
import push_service
from host import message_class
from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from orbin.instrumentation.logging import Logger
from orbin.instrumentation.metrics_delegate import MetricsDelegate
from orbin.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from orbin.invalidations.tellan import NetworkDelegate, TellanAuthData
from orbin.proto.status_proto import Status
from orbin.threading.task_executor import TaskExecutor
from orbin.transport.chunked_buffer import ChunkedBuffer
from orbin.transport.http_client import HttpClient

TEXT_FIELDS = [
    "tellan_web_api_key", "app_identifier", "ostrel_stream_base_uri",
    "ostrel_connection_base_uri", "device_checkin_base_uri",
    "device_registration_base_uri", "quadrel_base_uri",
]
INTEGER_FIELDS = [
    "tellan_token_ttl_secs", "ostrel_stream_max_idle_secs",
    "ostrel_connection_max_idle_secs", "exponential_backoff_start_ms",
    "exponential_backoff_limit_ms", "exponential_backoff_multiplier",
]
BACKOFF_ASSERTIONS = [0x58DAF398, 0x8FE7DAE5, 0x8BCAC493]


# --- Host fakes -------------------------------------------------------------

class Network(NetworkDelegate):
    def __init__(self, online=True):
        super().__init__()
        self.online = online
        self.listeners = []
        self.http_errors = []
        # Runs when the road reports a stream's timeout (it may raise).
        self.at_timeout_report = lambda: None

    def IsOnline(self):
        return self.online

    def RecordBrasmoHttpError(self, http_code):
        self.http_errors.append(http_code)

    def RecordBrasmoConnectionTimeout(self):
        self.at_timeout_report()

    def ListenForNetworkStatusChange(self, callback):
        self.listeners.append(callback)
        callback(self.online)


class Metrics(MetricsDelegate):
    def __init__(self):
        super().__init__()
        self.assertion_ids = []

    def RecordAssertionId(self, assertion_id):
        self.assertion_ids.append(assertion_id)


class Executor(TaskExecutor):
    """Keeps posted tasks until told to run them."""

    def __init__(self):
        super().__init__()
        self.tasks = []
        self.delays_ms = []
        # Runs once at the next posting, before it is kept (it may raise).
        self.at_next_posting = None

    def ScheduleWork(self, delay_ms, location, closure):
        at_posting, self.at_next_posting = self.at_next_posting, None
        if at_posting:
            at_posting()
        self.tasks.append(closure)
        self.delays_ms.append(delay_ms)

    def run_all(self):
        tasks, self.tasks = self.tasks, []
        for task in tasks:
            task()
        return len(tasks)


class Client(HttpClient):
    """Holds each request until the test answers it."""

    def __init__(self):
        super().__init__()
        self.pending = []
        self.sent = []  # (method name, url, headers, body) of every request
        # answer_at_once(url) -> an HTTP code to answer with inside Execute,
        # as a client that runs transfers on the calling thread does; None
        # holds the request.
        self.answer_at_once = lambda url: None
        # dropping(url) -> True lets go of the request without completing
        # it, as a careless client does.
        self.dropping = lambda url: False
        # at_execute(url) runs as Execute begins (it may raise).
        self.at_execute = lambda url: None

    def Execute(self, request, delegate):
        self.at_execute(request.url)
        body = b""
        if request.has_body_data_sender:
            while True:
                count, data = delegate.OnRequestDataRequested(4096)
                if count == 0:
                    break
                body += data
        self.sent.append((request.http_method.name, request.url, dict(request.headers), body))
        if self.dropping(request.url):
            return
        code = self.answer_at_once(request.url)
        if code is not None:
            delegate.OnResponseCodeReceived(code)
            delegate.OnResponseComplete(Status.SUCCESS)
            return
        self.pending.append((request.url, delegate))

    def find(self, path):
        for url, delegate in self.pending:
            if path in url:
                return delegate
        raise AssertionError("no pending request to %s in %r" % (path, self.pending))

    def take(self, path):
        delegate = self.find(path)
        self.pending = [p for p in self.pending if p[1] is not delegate]
        return delegate

    def answer(self, path, code=200, body=b"", status=Status.SUCCESS):
        delegate = self.take(path)
        delegate.OnResponseCodeReceived(code)
        if body:
            delegate.OnResponseDataChunkReceived(body)
        delegate.OnResponseComplete(status)


def options():
    opts = PushNotificationManagerOptions()
    opts.device_checkin_base_uri = "https://checkin.test"
    opts.device_registration_base_uri = "https://register.test"
    opts.ostrel_connection_base_uri = "https://ostrel.test"
    opts.quadrel_base_uri = "https://quadrel.test"
    opts.exponential_backoff_start_ms = 1000
    opts.exponential_backoff_limit_ms = 8000
    opts.exponential_backoff_multiplier = 2
    return opts


CHECKIN_REPLY = json.dumps(
    {"corvane_id": "4242", "security_token": "77", "version_info": "v1"}).encode()


def credentials_bytes(**fields):
    return message_class("orbin.TellanCredentials")(**fields).SerializeToString()


def stream_frame(message_id, topic, version):
    """One stream frame holding one downstream message of `topic`."""
    return push_service.encode_frame(
        [push_service.encode_message(message_id, topic, {"version": str(version)})])


class Recorder:
    def __init__(self):
        self.connections = []
        self.notifications = []
        self.failures = []

    def start(self, manager, auth_data=None, max_retries=-1):
        manager.Start(auth_data or TellanAuthData(), max_retries,
                      lambda status, data: self.connections.append((status, data)),
                      lambda topic, change: self.notifications.append((topic, change)),
                      self.failures.append)


@pytest.fixture
def host():
    class Host:
        def __init__(self):
            self.network = Network()
            self.metrics = Metrics()
            self.executor = Executor()
            self.client = Client()
            self.recorder = Recorder()

        def manager(self):
            return PushNotificationManager(options(), self.network, self.metrics,
                                           self.executor, self.client)
    return Host()


def connect(host, manager):
    """Starts `manager`, answers checkin, registration and the stream's code;
    returns the open stream's delegate."""
    host.recorder.start(manager)
    host.client.answer("/checkin", body=CHECKIN_REPLY)
    host.client.answer("/register", body=b"token=abc")
    stream = host.client.find(":connectDownstream")
    stream.OnResponseCodeReceived(200)
    return stream


# --- Surface ----------------------------------------------------------------

@pytest.mark.parametrize("member,doc", [
    (PushNotificationManagerOptions, "Push notification manager options."),
    (PushNotificationManagerOptions.__init__, "Constructor."),
    (PushNotificationManager, "Push notification manager."),
    (PushNotificationManager.__init__, "Constructor."),
    (PushNotificationManager.Start, "Starts push notification manager."),
    (PushNotificationManager.Restart,
     "Restarts a running push manager forcing a re-request of Ostrel token."),
    (PushNotificationManager.SubscribeToMyVessa, "Listens to changes for the user's My Vessa."),
    (PushNotificationManager.PurgeAuthData,
     "Purges Tellan auth data from Ostrel servers.  Note it will disconnect if manager is "
     "currently connected."),
    (TellanAuthData, "Tellan auth data."),
    (TellanAuthData.__init__, "Constructor."),
    (NetworkDelegate,
     "This abstract class implements a basic interface for network connectivity.  Clients "
     "should subclass this and implement its methods."),
    (NetworkDelegate.__init__, "Constructor."),
    (NetworkDelegate.IsOnline, "Returns True if online, False otherwise."),
    (NetworkDelegate.RecordBrasmoHttpError, "Called when a HTTP Brasmo error occurs."),
    (NetworkDelegate.RecordBrasmoConnectionTimeout, "Called when a Brasmo connection times out."),
    (NetworkDelegate.ListenForNetworkStatusChange,
     "Notifies every time there is a newtork status change.  Important: Must run the callback "
     "once when called to notify of initial connectivity state (in addition to every time "
     "connectivity changes)."),
])
def test_doc_strings(member, doc):
    assert member.__doc__.rstrip().endswith(doc)


@pytest.mark.parametrize("method,parameters", [
    (PushNotificationManager.__init__, [
        "options: orbin.invalidations.push_notification_manager.PushNotificationManagerOptions",
        "network_delegate: orbin.invalidations.tellan.NetworkDelegate",
        "metrics_delegate: orbin.instrumentation.metrics_delegate.MetricsDelegate",
        "task_executor: orbin.threading.task_executor.TaskExecutor",
        "http_client: orbin.transport.http_client.HttpClient"]),
    (PushNotificationManager.Start, [
        "auth_data: orbin.invalidations.tellan.TellanAuthData", "max_retries: int",
        "on_connection_callback: Callable[[orbin.proto.status_proto.Status, "
        "orbin.invalidations.tellan.TellanAuthData], None]",
        "notification_callback: Callable[[str, int], None]",
        "failure_callback: Callable[[orbin.proto.status_proto.Status], None]"]),
    (PushNotificationManager.SubscribeToMyVessa, [
        "access_token:", "subscriber_token:",
        "callback: Callable[[orbin.proto.status_proto.Status], None]"]),
    (PushNotificationManager.PurgeAuthData, [
        "auth_data: orbin.invalidations.tellan.TellanAuthData", "max_retries: int",
        "callback: Callable[[orbin.proto.status_proto.Status], None]"]),
    (NetworkDelegate.RecordBrasmoHttpError, ["http_code: int"]),
    (NetworkDelegate.ListenForNetworkStatusChange, ["callback: Callable[[bool], None]"]),
])
def test_signatures_name_the_bound_classes_in_order(method, parameters):
    signature = method.__doc__.splitlines()[0]
    positions = [signature.find(parameter) for parameter in parameters]
    assert -1 not in positions and positions == sorted(positions), signature


# --- Options ----------------------------------------------------------------

def test_options_fields_in_order_and_nothing_else():
    fields = [name for name, value in vars(PushNotificationManagerOptions).items()
              if isinstance(value, property)]
    assert fields == [
        "tellan_web_api_key", "app_identifier", "ostrel_stream_base_uri",
        "ostrel_connection_base_uri", "device_checkin_base_uri",
        "device_registration_base_uri", "tellan_token_ttl_secs",
        "ostrel_stream_max_idle_secs", "ostrel_connection_max_idle_secs",
        "quadrel_base_uri", "exponential_backoff_start_ms",
        "exponential_backoff_limit_ms", "exponential_backoff_multiplier"]
    opts = PushNotificationManagerOptions()
    for name in ("tellan_authorized_entity", "exponential_backof_start_ms"):
        with pytest.raises(AttributeError):
            setattr(opts, name, "x")


def test_fresh_options():
    opts = PushNotificationManagerOptions()
    assert (opts.tellan_web_api_key, opts.app_identifier) == ("", "")
    assert [opts.tellan_token_ttl_secs, opts.ostrel_stream_max_idle_secs,
            opts.ostrel_connection_max_idle_secs] == [604800, 60, 60]
    assert [opts.exponential_backoff_start_ms, opts.exponential_backoff_limit_ms,
            opts.exponential_backoff_multiplier] == [0, 0, 0]
    for name in TEXT_FIELDS[2:]:
        assert getattr(opts, name).startswith("https://")


@pytest.mark.parametrize("name", INTEGER_FIELDS)
@pytest.mark.parametrize("value", [1500, -1500, 0, 2**63 - 1, -2**63])
def test_integer_fields_round_trip(name, value):
    opts = PushNotificationManagerOptions()
    setattr(opts, name, value)
    assert getattr(opts, name) == value


@pytest.mark.parametrize("name", INTEGER_FIELDS)
@pytest.mark.parametrize("value", [1.5, 2**63, -2**63 - 1, "7", None])
def test_integer_fields_refuse_other_values_and_keep_theirs(name, value):
    opts = PushNotificationManagerOptions()
    setattr(opts, name, 9)
    with pytest.raises(TypeError):
        setattr(opts, name, value)
    assert getattr(opts, name) == 9


@pytest.mark.parametrize("name", TEXT_FIELDS)
def test_text_fields_take_str_and_bytes_and_read_strictly(name):
    opts = PushNotificationManagerOptions()
    setattr(opts, name, "h\u00e9llo")
    assert getattr(opts, name) == "h\u00e9llo"
    setattr(opts, name, "h\u00e9llo".encode())
    assert getattr(opts, name) == "h\u00e9llo"
    for wrong in (None, 3, "\ud800"):
        with pytest.raises(TypeError):
            setattr(opts, name, wrong)
    setattr(opts, name, b"\xff\xfe")  # stored as given
    with pytest.raises(UnicodeDecodeError):
        getattr(opts, name)
    with pytest.raises(UnicodeDecodeError):
        getattr(opts, name)


def test_backoff_durations_reach_the_manager_in_milliseconds(host):
    """1500 ms is 1.5 s inside: the first retry waits it whole."""
    delays = []
    host.executor.ScheduleWork = lambda delay_ms, location, closure: delays.append(delay_ms)
    opts = options()
    opts.exponential_backoff_start_ms = 1500
    manager = PushNotificationManager(opts, host.network, host.metrics, host.executor,
                                      host.client)
    host.recorder.start(manager)
    host.client.answer("/checkin", code=503)
    assert delays == [1500]


# --- Auth data --------------------------------------------------------------

def filled(client_id="4242", creation_time_ms=0):
    """A record with complete credentials, filled through its views as a host
    restores stored bytes."""
    record = TellanAuthData()
    assert record.credentials.ParseFromString(
        credentials_bytes(client_id=client_id, security_token="77", version_info="v1"))
    token = message_class("orbin.TellanToken")(value="tok")
    if creation_time_ms:
        token.creation_time_ms = creation_time_ms
    assert record.token.ParseFromString(token.SerializeToString())
    return record


def test_auth_data_equality():
    assert TellanAuthData() == TellanAuthData()
    assert not TellanAuthData() != TellanAuthData()
    assert filled(creation_time_ms=1) != filled()
    assert filled() == filled()
    empty_id = TellanAuthData()
    empty_id.credentials.ParseFromString(credentials_bytes(client_id=""))
    assert empty_id == TellanAuthData()
    assert filled(client_id="x") != filled(client_id="")
    record = TellanAuthData()
    assert (record == 1) is False and (record != 1) is True


def test_auth_data_round_trips_through_serialised_views():
    original = filled(creation_time_ms=1234)
    copy = TellanAuthData()
    copy.credentials.ParseFromString(original.credentials.SerializeAsString())
    copy.token.ParseFromString(original.token.SerializeAsString())
    assert copy == original


def test_auth_data_fields_are_views_and_writes_copy():
    source = filled(creation_time_ms=5)
    target = TellanAuthData()
    view = target.token
    target.token = source.token
    assert view.value() == "tok"  # a view taken earlier shows the new contents
    source.token.ParseFromString(b"")
    assert target.token.value() == "tok"  # the write copied
    target.token = target.token  # onto itself: kept
    assert target.token.value() == "tok"
    for wrong in (None, 3, source.credentials):
        with pytest.raises(TypeError):
            target.token = wrong


def test_a_view_keeps_its_record_alive():
    credentials = filled().credentials
    gc.collect()
    assert credentials.ParseFromString(credentials.SerializeAsString())
    assert credentials.SerializeAsString().startswith(credentials_bytes(client_id="4242"))


def test_a_token_whose_value_is_not_utf8_reads_as_its_bytes():
    # A proto2 string is stored unchecked, so the parse succeeds; the value
    # reads as Python's own protobuf gives such a field: its bytes.
    record = TellanAuthData()
    for value in (b"\xff", b"\xed\xa0\x80", b"\xe0\x80\x80", b"ok\xc3"):
        assert record.token.ParseFromString(b"\x0a" + bytes([len(value)]) + value)
        assert record.token.value() == value
    assert record.token.ParseFromString(b"\x0a\x02\xc3\xa9")
    assert record.token.value() == "\u00e9"


def in_mmap(data):
    mapped = mmap.mmap(-1, len(data))
    mapped.write(data)
    return mapped


@pytest.mark.parametrize("holder", [
    bytearray, memoryview, lambda data: array.array("B", data), in_mmap,
], ids=["bytearray", "memoryview", "array", "mmap"])
def test_stored_auth_data_parses_from_any_contiguous_buffer(holder):
    # As read with readinto or mapped: the same result as from bytes, for a
    # whole message and a cut one.
    token = message_class("orbin.TellanToken")(value="tok", creation_time_ms=9)
    stored = [credentials_bytes(client_id="4242", security_token="77"),
              token.SerializeToString(), b"\x0a\x05ab"]
    for data in stored:
        from_bytes, from_buffer = TellanAuthData(), TellanAuthData()
        for view in ("credentials", "token"):
            expected = getattr(from_bytes, view).ParseFromString(data)
            assert getattr(from_buffer, view).ParseFromString(holder(data)) == expected
        assert from_buffer == from_bytes
        assert from_buffer.token.SerializeAsString() == from_bytes.token.SerializeAsString()
    with pytest.raises(TypeError):
        TellanAuthData().token.ParseFromString("text")


def memory_available():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


# Parses a valid message followed by zero bytes (field 0 exists in no
# message) into both views of a filled record. Touching gigabytes costs
# seconds per gigabyte on some machines, so the bytes are `bytes(n)`'s
# untouched zeroed pages, and the message is written over their start in
# place (where a bytes object's fixed part ends): the object is new and no
# one else holds it.
PARSE_HUGE = textwrap.dedent("""
    import ctypes, sys
    sys.path.insert(0, %r)
    from orbin.invalidations.tellan import TellanAuthData
    record = TellanAuthData()
    valid = b"\\x0a\\x03abc"  # five bytes: what a size narrowed from 4 GiB + 5 reads
    data = bytes(%d)
    ctypes.memmove(id(data) + bytes.__basicsize__ - 1, valid, len(valid))
    assert data.startswith(valid)
    for view in (record.credentials, record.token):
        assert view.ParseFromString(valid)
        print(view.ParseFromString(data), view.SerializeAsString(), flush=True)
""")


@pytest.mark.parametrize("size", [(2 << 30) + 100, (4 << 30) + 5], ids=["2GiB+100", "4GiB+5"])
def test_stored_auth_data_beyond_the_parsers_size_is_refused(size):
    if memory_available() < size + (1 << 30):
        pytest.skip("needs %d MiB of free memory" % ((size >> 20) + 1024))
    script = PARSE_HUGE % (os.path.dirname(orbin.__file__), size)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == ["False b''", "False b''"]


# --- Network delegate -------------------------------------------------------

@pytest.mark.parametrize("method,args", [
    ("IsOnline", ()), ("RecordBrasmoHttpError", (500,)),
    ("RecordBrasmoConnectionTimeout", ()), ("ListenForNetworkStatusChange", (print,)),
])
def test_network_delegate_operations_are_pure_virtual(method, args):
    with pytest.raises(RuntimeError) as error:
        getattr(NetworkDelegate(), method)(*args)
    assert str(error.value) == (
        'Tried to call pure virtual function "NetworkDelegate::%s"' % method)


def test_bound_methods_reach_overrides_with_converted_arguments():
    network = Network()
    NetworkDelegate.RecordBrasmoHttpError(network, 503)
    assert network.http_errors == [503]
    for wrong in (2**31, 1.0, "503"):
        with pytest.raises(TypeError):
            NetworkDelegate.RecordBrasmoHttpError(network, wrong)
    assert network.http_errors == [503]
    assert NetworkDelegate.IsOnline(network) is True
    heard = []
    NetworkDelegate.ListenForNetworkStatusChange(network, heard.append)
    assert heard == [True] and network.listeners == [heard.append]


def test_subclass_without_base_init_cannot_be_built():
    class Broken(NetworkDelegate):
        def __init__(self):
            pass
    with pytest.raises(TypeError):
        Broken()


def test_manager_construction_fails_on_a_missing_override(host):
    class OnlyOnline(NetworkDelegate):
        def IsOnline(self):
            return True
    with pytest.raises(RuntimeError) as error:
        PushNotificationManager(options(), OnlyOnline(), host.metrics, host.executor,
                                host.client)
    assert str(error.value) == (
        'Tried to call pure virtual function "NetworkDelegate::ListenForNetworkStatusChange"')


@pytest.mark.parametrize("answer,online", [(True, True), (1, True), (0, False), (None, False)])
def test_is_online_answer_is_taken_by_its_truth_value(host, answer, online):
    host.network.IsOnline = lambda: answer
    host.network.ListenForNetworkStatusChange = lambda callback: None
    # Held: a request whose manager is gone answers offline without asking.
    manager = host.manager()
    manager.PurgeAuthData(filled(), -1, host.recorder.failures.append)
    # Purging real credentials sends a request; offline it waits for nothing.
    assert [r[1] for r in host.client.sent] == ["https://register.test/register"]
    delegate = host.client.take("/register")
    assert delegate.IsOnline() is online


def test_is_online_answer_without_truth_value_is_a_conversion_error(host):
    host.network.IsOnline = lambda: []
    with pytest.raises(RuntimeError):
        host.manager()


def test_status_callable_converts_like_a_bool(host):
    manager = host.manager()
    notify = host.network.listeners[0]
    notify(0)  # offline: an offline failure now waits for the network
    host.recorder.start(manager)
    host.client.answer("/checkin", code=0, status=Status.UNAVAILABLE_WHILE_OFFLINE)
    notify(None)
    for wrong in ([], "yes"):
        with pytest.raises(TypeError):
            notify(wrong)
    assert host.executor.tasks == [] and host.client.pending == []
    notify(1)  # online: the waiting retry checks in again at once
    assert [url for url, _ in host.client.pending] == ["https://checkin.test/checkin"]


# --- Manager ----------------------------------------------------------------

def test_manager_arguments_by_keyword_and_in_wrong_order(host):
    PushNotificationManager(options(), network_delegate=host.network,
                            metrics_delegate=host.metrics, task_executor=host.executor,
                            http_client=host.client)
    with pytest.raises(TypeError):
        PushNotificationManager(options(), host.metrics, host.network, host.executor,
                                host.client)
    with pytest.raises(TypeError):
        PushNotificationManager(None, host.network, host.metrics, host.executor,
                                host.client)


@pytest.mark.parametrize("missing", range(4))
def test_none_for_a_host_object_is_refused(host, missing):
    objects = [host.network, host.metrics, host.executor, host.client]
    objects[missing] = None
    with pytest.raises(TypeError):
        PushNotificationManager(options(), *objects)


def test_fresh_options_report_backoff_assertions_and_build(host):
    PushNotificationManager(PushNotificationManagerOptions(), host.network, host.metrics,
                            host.executor, host.client)
    assert host.metrics.assertion_ids == BACKOFF_ASSERTIONS


def test_start_accepts_none_callbacks_and_reports_them(host):
    manager = host.manager()
    manager.Start(TellanAuthData(), -1, None, None, None)
    assert host.metrics.assertion_ids == [0xDA763B6F, 0x96E17524]
    with pytest.raises(TypeError):
        manager.Start(TellanAuthData(), 1.0, None, None, None)
    with pytest.raises(TypeError):
        manager.Start(None, -1, None, None, None)
    with pytest.raises(TypeError):
        manager.Start(TellanAuthData(), -1, 3, None, None)


def test_road_from_start_to_notification_and_subscription(host):
    manager = host.manager()
    connect(host, manager)
    methods = [(method, url) for method, url, _, _ in host.client.sent]
    assert methods == [("POST", "https://checkin.test/checkin"),
                       ("POST", "https://register.test/register"),
                       ("GET", "https://ostrel.test/v1alpha1:connectDownstream")]
    [(status, data)] = host.recorder.connections
    assert status == Status.SUCCESS and isinstance(data, TellanAuthData)
    assert data.token.value() == "abc"
    del manager
    gc.collect()
    assert data.token.value() == "abc"  # Python's own copy outlives the manager


def test_notification_crosses_after_its_ack(host):
    manager = host.manager()
    stream = connect(host, manager)
    stream.OnResponseDataChunkReceived(stream_frame("m1", "/t/\u00e9".encode(), 2**40))
    assert host.recorder.notifications == []
    assert host.client.sent[-1][1] == "https://ostrel.test/v1alpha1:ack"
    host.client.answer(":ack")
    assert host.recorder.notifications == [("/t/\u00e9", 2**40 + 1)]
    [(topic, change)] = host.recorder.notifications
    assert type(topic) is str and type(change) is int


def test_subscription_and_purge_report_status_objects(host):
    manager = host.manager()
    connect(host, manager)
    results = []
    manager.SubscribeToMyVessa("access", b"subscriber", results.append)
    manager.Restart()  # drops the queued subscription
    assert results == [Status.CANCELLED] and type(results[0]) is Status
    purged = []
    purging = host.manager()
    purging.PurgeAuthData(filled(), 0, purged.append)
    host.client.answer("/register", code=503)
    assert purged == [Status.INVALID_ARGUMENT]


def test_status_without_a_member_arrives_as_a_retryable_member(host):
    # A transport's own number, retried like any failure the enum does not
    # name, reaches the host as the member that says so.
    manager = host.manager()
    host.recorder.start(manager, max_retries=0)
    host.client.answer("/checkin", status=Status(300))
    assert host.recorder.failures == [Status.TEMPORARILY_UNAVAILABLE]
    assert type(host.recorder.failures[0]) is Status


def checkins(host):
    return [url for _, url, _, _ in host.client.sent].count("https://checkin.test/checkin")


def refuse_the_registration(host):
    """Answers the checkin in flight, then refuses its registration (401)."""
    host.client.answer("/checkin", body=CHECKIN_REPLY)
    host.client.answer("/register", code=401)


@pytest.mark.parametrize("max_retries", [-1, 0, 2])
@pytest.mark.parametrize("anew", ["refused at once", "refused after a 503"])
def test_the_checkin_anew_after_a_refused_registration_ends_the_road_if_refused(
        host, max_retries, anew):
    """The service forgot the device: the road checks in anew after a
    back-off step, as a start from nothing. A refusal of that checkin's
    registration (after its retries, if any) gives the road up once,
    whatever the limit."""
    manager = host.manager()
    host.recorder.start(manager, max_retries=max_retries)
    refuse_the_registration(host)
    assert host.recorder.connections == [(Status.AUTH_ERROR, TellanAuthData())]
    assert host.recorder.failures == [] and host.client.pending == []
    assert host.executor.run_all() == 1
    if anew == "refused after a 503" and max_retries != 0:
        host.client.answer("/checkin", body=CHECKIN_REPLY)
        host.client.answer("/register", code=503)
        assert host.executor.run_all() == 1  # the same credentials again
        host.client.answer("/register", code=401)
    else:
        refuse_the_registration(host)
    assert host.recorder.failures == [Status.AUTH_ERROR]
    assert checkins(host) == 2
    assert host.executor.run_all() == 0 and host.client.pending == []
    assert len(host.recorder.connections) == 1


@pytest.mark.parametrize("then", ["restarts", "a restart and a start", "a restart and a purge"])
def test_a_restart_during_the_back_off_after_an_auth_error_waits_for_it(host, then):
    """A host that restarts on AUTH_ERROR: its restarts wait for the back-off
    the refusal began and make one initialization then; a later Start or
    purge, the host's last call, goes at once and drops them."""
    manager = host.manager()
    restarts = []

    def on_connection(status, auth_data):
        if status == Status.AUTH_ERROR:
            restarts.append(status)
            manager.Restart()
    manager.Start(TellanAuthData(), -1, on_connection, lambda *args: None,
                  host.recorder.failures.append)
    refuse_the_registration(host)
    assert restarts == [Status.AUTH_ERROR]
    manager.Restart()
    assert host.client.pending == [] and checkins(host) == 1
    purged = []
    if then == "a restart and a start":
        manager.Start(TellanAuthData(), -1, on_connection, lambda *args: None, None)
    elif then == "a restart and a purge":
        manager.PurgeAuthData(filled(), 0, purged.append)
        host.client.answer("/register", body=b"token=abc")
    sent = len(host.client.sent)
    assert host.executor.run_all() == 1
    if then == "restarts":
        assert checkins(host) == 2 and len(host.client.sent) == sent + 1
        refuse_the_registration(host)  # paced again, restarted again
        assert restarts == [Status.AUTH_ERROR] * 2 and host.client.pending == []
        assert host.executor.run_all() == 1 and checkins(host) == 3
    else:
        assert len(host.client.sent) == sent  # the back-off's task does nothing
        assert checkins(host) == (2 if then == "a restart and a start" else 1)
        assert purged == ([Status.SUCCESS] if then == "a restart and a purge" else [])
    assert host.recorder.failures == []


def answer_all_but_the_back_off(host, refused):
    """Answers every request in flight, and those they lead to (60 at
    most), without running a posted task: the service refuses the
    registration or the stream (401) and grants every unregistration."""
    for _ in range(60):
        if not host.client.pending:
            return
        url, _ = host.client.pending[0]
        body = [b for _, u, _, b in host.client.sent if u == url][-1]
        if "/checkin" in url:
            host.client.answer("/checkin", body=CHECKIN_REPLY)
        elif b"delete" in body or (refused == "stream" and "/register" in url):
            host.client.answer(url, body=b"token=abc")
        else:
            host.client.answer(url, code=401)


@pytest.mark.parametrize("refused", ["registration", "stream"])
@pytest.mark.parametrize("purging", ["the reported auth data", "the stored auth data"])
def test_a_purge_then_a_restart_during_the_back_off_after_an_auth_error_waits_for_it(
        host, refused, purging):
    """A host that purges, then restarts, on every AUTH_ERROR: the purge
    keeps the back-off the refusal began, so the restart waits for it as a
    restart alone does, and makes one initialization then; the purge's
    success leaves its delay growing."""
    manager = host.manager()
    refusals = []

    def on_connection(status, auth_data):
        if status == Status.AUTH_ERROR:
            refusals.append(status)
            manager.PurgeAuthData(
                auth_data if purging == "the reported auth data" else filled(),
                0, lambda status: None)
            manager.Restart()
    manager.Start(TellanAuthData(), -1, on_connection, lambda *args: None,
                  host.recorder.failures.append)
    answer_all_but_the_back_off(host, refused)
    assert checkins(host) == 1 and refusals == [Status.AUTH_ERROR]
    assert host.executor.run_all() >= 1
    assert checkins(host) == 2
    answer_all_but_the_back_off(host, refused)  # paced again
    assert checkins(host) == 2 and refusals == [Status.AUTH_ERROR] * 2
    first, second = host.executor.delays_ms
    assert second > first
    assert host.recorder.failures == []


@pytest.mark.parametrize("refused", ["registration", "stream"])
def test_subscriptions_around_an_auth_error_leave_its_back_off_growing(host, refused):
    """A host that subscribes around refusals: it restarts and subscribes on
    every AUTH_ERROR (registrations refused), or subscribes again whenever a
    subscription comes back CANCELLED (streams refused). Each initialization
    the back-off brings cancels the subscription still waiting for its
    pacing token; that leaves the back-off growing as without it."""
    opts = options()
    opts.exponential_backoff_start_ms = 60000  # above any wait for a token
    opts.exponential_backoff_limit_ms = 3600000
    manager = PushNotificationManager(opts, host.network, host.metrics, host.executor,
                                      host.client)
    subscribed = []

    def subscribe():
        def on_status(status):
            subscribed.append(status)
            if status == Status.CANCELLED and refused == "stream":
                subscribe()
        manager.SubscribeToMyVessa("access", "subscriber", on_status)

    def on_connection(status, auth_data):
        if status == Status.AUTH_ERROR and refused == "registration":
            manager.Restart()
            subscribe()
    manager.Start(TellanAuthData(), -1, on_connection, lambda *args: None,
                  host.recorder.failures.append)
    if refused == "stream":
        subscribe()
    for _ in range(4):
        answer_all_but_the_back_off(host, refused)
        host.executor.run_all()  # a token's wait, run early, waits again
    back_offs = [delay for delay in host.executor.delays_ms if delay >= 60000]
    assert len(back_offs) == 4
    assert all(earlier < later for earlier, later in zip(back_offs, back_offs[1:])), back_offs
    assert checkins(host) == (5 if refused == "registration" else 1)
    assert Status.CANCELLED in subscribed
    assert host.recorder.failures == []


# --- Callbacks that raise ---------------------------------------------------

@contextlib.contextmanager
def unraisable_seen():
    """Collects what reaches sys.unraisablehook (set inside the test, over
    pytest's own hook)."""
    seen, hook = [], sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        yield seen
    finally:
        sys.unraisablehook = hook


def settle(host):
    """Runs posted work (subscription grants, retries) until none is left."""
    while host.executor.run_all():
        pass


class RaiseOnce:
    """A callback that raises `error` on its first call, then records."""

    def __init__(self, error):
        self.error = error
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        if len(self.calls) == 1:
            raise self.error


def start_with(host, manager, connection=None, notification=None, failure=None):
    manager.Start(TellanAuthData(), -1,
                  connection or (lambda status, data: host.recorder.connections.append(status)),
                  notification or (lambda *n: host.recorder.notifications.append(n)),
                  failure or host.recorder.failures.append)
    host.client.answer("/checkin", body=CHECKIN_REPLY)
    host.client.answer("/register", body=b"token=abc")


# (Subscriptions wait for real seconds in their bucket; the client's tests
# cover them.)
@pytest.mark.parametrize("where", ["connection success", "connection failure", "notification"])
def test_a_raising_callback_is_reported_once_and_the_road_goes_on(host, where):
    with unraisable_seen() as unraisable:
        drive_past_a_raising_callback(host, where)
    assert [(u.exc_type, str(u.exc_value)) for u in unraisable] == [(ValueError, "host bug")]
    assert isinstance(unraisable[0].object, RaiseOnce)
    assert host.recorder.failures == []


def drive_past_a_raising_callback(host, where):
    manager = host.manager()
    callback = RaiseOnce(ValueError("host bug"))
    if where == "notification":
        start_with(host, manager, notification=callback)
        stream = host.client.find(":connectDownstream")
        stream.OnResponseCodeReceived(200)
        for n in (1, 2):
            stream.OnResponseDataChunkReceived(stream_frame("m%d" % n, b"/t", n))
            host.client.answer(":ack")
        assert callback.calls == [("/t", 2), ("/t", 3)]
        assert host.client.find(":connectDownstream") is stream  # never torn down
    else:
        start_with(host, manager, connection=callback)
        stream = host.client.take(":connectDownstream")
        if where == "connection success":
            stream.OnResponseCodeReceived(200)
            stream.OnResponseDataChunkReceived(stream_frame("m1", b"/t", 1))
            host.client.answer(":ack")
            assert host.recorder.notifications == [("/t", 2)]
            assert not stream.ShouldCancelRequest()
        else:
            stream.OnResponseCodeReceived(503)
            stream.OnResponseComplete(Status.SUCCESS)
            assert len(host.executor.tasks) == 1  # the retry is scheduled
            settle(host)
            assert len([s for s in host.client.sent if ":connectDownstream" in s[1]]) == 2


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)],
                         ids=["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("entry", ["ack completion", "posted retry"])
def test_an_interrupt_reaches_the_host_where_it_called_in(host, error, entry):
    with unraisable_seen() as unraisable:
        raised = drive_into_an_interrupt(host, error, entry)
    assert raised.value is error
    assert unraisable == []


def drive_into_an_interrupt(host, error, entry):
    manager = host.manager()
    callback = RaiseOnce(error)
    if entry == "ack completion":
        start_with(host, manager, notification=callback)
        stream = host.client.find(":connectDownstream")
        stream.OnResponseCodeReceived(200)
        stream.OnResponseDataChunkReceived(stream_frame("m1", b"/t", 1))
        stream.OnResponseDataChunkReceived(stream_frame("m2", b"/t", 2))
        with pytest.raises(type(error)) as raised:
            host.client.answer(":ack")
        # The native work finished first: the queued message is acknowledged.
        host.client.answer(":ack")
        assert callback.calls == [("/t", 2), ("/t", 3)]
    else:
        manager.Start(TellanAuthData(), 1, lambda *a: None, lambda *a: None, callback)
        host.client.answer("/checkin", code=503)
        host.client.answer_at_once = lambda url: 503
        with pytest.raises(type(error)) as raised:
            host.executor.run_all()  # the retry fails at once and gives up
        host.client.answer_at_once = lambda url: None
        # The road is still usable from where it stopped.
        manager.Restart()
        assert host.client.find("/checkin")
    return raised


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)],
                         ids=["KeyboardInterrupt", "SystemExit"])
def test_an_interrupt_waits_for_the_chunk_it_arrived_in(host, error):
    """The client answers each acknowledgement inside Execute, so the host's
    answer is an entry nested in the native frame loop."""
    manager = host.manager()
    callback = RaiseOnce(error)
    start_with(host, manager, notification=callback)
    stream = host.client.find(":connectDownstream")
    stream.OnResponseCodeReceived(200)
    host.client.answer_at_once = lambda url: 200 if ":ack" in url else None
    chunk = push_service.encode_frame([
        push_service.encode_message("m%d" % n, b"/t", {"version": str(n)}) for n in (1, 2, 3)])
    with unraisable_seen() as unraisable:
        with pytest.raises(type(error)) as raised:
            stream.OnResponseDataChunkReceived(chunk)
        assert raised.value is error
        assert len(callback.calls) == 3
        assert len([s for s in host.client.sent if ":ack" in s[1]]) == 3
        assert host.client.find(":connectDownstream") is stream
        assert not stream.ShouldCancelRequest()
    assert unraisable == [] and host.recorder.failures == []


class InterruptingProvider(InstrumentationProvider):
    """Raises `error` from its first Log call, as a Ctrl-C landing there."""

    def __init__(self, error):
        super().__init__()
        self.error = error
        self.lines = []

    def Log(self, log_level, line):
        self.lines.append(line)
        if len(self.lines) == 1:
            raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)],
                         ids=["KeyboardInterrupt", "SystemExit"])
def test_an_interrupt_in_the_log_provider_reaches_the_host_once(host, error):
    manager = host.manager()
    provider = InterruptingProvider(error)
    Logger.Initialize(provider)
    raised = []
    try:
        for step in (lambda: host.recorder.start(manager),
                     lambda: host.client.answer("/checkin", body=CHECKIN_REPLY),
                     lambda: host.client.answer("/register", body=b"token=abc")):
            try:
                step()
            except BaseException as caught:  # noqa: B036 (the interrupt under test)
                raised.append(caught)
    finally:
        Logger.Initialize(None)
        Logger.SetGlobalLogLevel(LogLevel.kInfo)
    assert raised == [error] and len(provider.lines) > 1
    assert host.client.find(":connectDownstream")  # the road went on


class InterruptingText(Exception):
    """A provider's failure whose text cannot be made: str() raises `error`,
    as a Ctrl-C landing there."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    def __str__(self):
        raise self.error


class ProviderWithInterruptingError(InterruptingProvider):
    def Log(self, log_level, line):
        self.lines.append(line)
        if len(self.lines) == 1:
            raise InterruptingText(self.error)


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)],
                         ids=["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("provider_class", [InterruptingProvider, ProviderWithInterruptingError],
                         ids=["raised_by_Log", "raised_by_str_of_its_error"])
def test_an_interrupt_in_the_log_provider_reaches_who_builds_a_manager(
        host, error, provider_class, capfd):
    provider = provider_class(error)
    Logger.Initialize(provider)
    Logger.SetGlobalLogLevel(LogLevel.kFine)
    try:
        with unraisable_seen() as unraisable:
            with pytest.raises(type(error)) as raised:
                host.manager()
    finally:
        Logger.Initialize(None)
        Logger.SetGlobalLogLevel(LogLevel.kInfo)
    assert raised.value is error and unraisable == []
    warnings = [line for line in capfd.readouterr().err.splitlines() if "could not deliver" in line]
    assert not [line for line in warnings if type(error).__name__ in line]


class UnreadableListener(Network):
    """A network delegate whose listener cannot be read, so that building
    a manager fails after it has logged."""

    @property
    def ListenForNetworkStatusChange(self):
        raise ValueError("no listener")


def test_a_build_that_fails_after_the_provider_interrupted_raises_the_interrupt(host):
    host.network = UnreadableListener()
    provider = InterruptingProvider(KeyboardInterrupt())
    Logger.Initialize(provider)
    Logger.SetGlobalLogLevel(LogLevel.kFine)
    try:
        with unraisable_seen() as unraisable:
            with pytest.raises(KeyboardInterrupt) as raised:
                host.manager()
    finally:
        Logger.Initialize(None)
        Logger.SetGlobalLogLevel(LogLevel.kInfo)
    # The host's stop wins; the build's own failure rides along as context.
    assert raised.value is provider.error and unraisable == []
    assert isinstance(raised.value.__context__, ValueError)
    assert str(raised.value.__context__) == "no listener"


class ReenteringProvider(InstrumentationProvider):
    """Builds a manager while it takes a line (in Log, or in str() of the
    error it raises), which logs again; `depth` bounds what a logger that
    lets it recurse would do."""

    def __init__(self, host, through_error):
        super().__init__()
        self.host, self.through_error = host, through_error
        self.lines, self.depth, self.max_depth = [], 0, 0

    def Log(self, log_level, line):
        self.lines.append(line)
        self.depth += 1
        self.max_depth = max(self.max_depth, self.depth)
        try:
            if self.through_error:
                raise ReenteringError(self)
            self.reenter()
        finally:
            self.depth -= 1

    def reenter(self):
        if self.depth < 4:
            self.host.manager()


class ReenteringError(Exception):
    def __init__(self, provider):
        super().__init__()
        self.provider = provider

    def __str__(self):
        self.provider.reenter()
        return "re-entered"


@pytest.mark.parametrize("through_error", [False, True], ids=["Log", "str_of_its_error"])
def test_a_line_logged_by_the_provider_itself_goes_to_standard_error_once(
        host, through_error, capfd):
    Logger.SetGlobalLogLevel(LogLevel.kFine)
    try:
        host.manager()
        alone = capfd.readouterr().err.splitlines()  # what one build logs
        provider = ReenteringProvider(host, through_error)
        Logger.Initialize(provider)
        host.manager()
    finally:
        Logger.Initialize(None)
        Logger.SetGlobalLogLevel(LogLevel.kInfo)
    assert alone and provider.max_depth == 1
    err = [line for line in capfd.readouterr().err.splitlines()
           if "could not deliver" not in line]
    # Each line the provider took made one build, whose lines went to
    # standard error (after the failure's warning, a failed line too).
    failed = len(provider.lines) if through_error else 0
    assert len(err) == len(provider.lines) * len(alone) + failed


# --- A careless HTTP client ------------------------------------------------

@pytest.mark.parametrize("when", ["inside Execute", "later"])
def test_a_request_the_client_drops_fails_and_the_road_goes_on(host, when):
    manager = host.manager()
    host.client.dropping = lambda url: when == "inside Execute" and url.endswith("/checkin")
    host.recorder.start(manager)
    if when == "later":
        host.client.take("/checkin")  # and let go of
    gc.collect()
    assert host.recorder.failures == []  # nothing runs inside the drop
    host.client.dropping = lambda url: False
    settle(host)  # the checkin fails, and is retried after its back-off
    assert [url for _, url, _, _ in host.client.sent].count("https://checkin.test/checkin") == 2
    host.client.answer("/checkin", body=CHECKIN_REPLY)
    host.client.answer("/register", body=b"token=abc")
    host.client.find(":connectDownstream").OnResponseCodeReceived(200)
    [(status, auth_data)] = host.recorder.connections
    assert status == Status.SUCCESS
    purged = []
    manager.PurgeAuthData(auth_data, 0, purged.append)
    host.client.answer(":connectDownstream", status=Status.CANCELLED)  # the stream ends first
    host.client.answer("/register", body=b"token=abc")
    assert purged == [Status.SUCCESS]
    assert host.recorder.failures == []


class ClientFailingAfterCompleting(Client):
    """Completes the requests `failing(url)` picks with a transport error and
    then raises, as the example client does when its transfer fails."""

    def __init__(self):
        super().__init__()
        self.failing = lambda url: False

    def Execute(self, request, delegate):
        return self.transfer(request, delegate)

    def transfer(self, request, delegate):
        if not self.failing(request.url):
            return Client.Execute(self, request, delegate)
        self.failing = lambda url: False
        self.sent.append((request.http_method.name, request.url, {}, b""))
        delegate.OnResponseComplete(Status.NETWORK_TRANSPORT_ERROR)
        raise RuntimeError("the transfer failed")


def test_a_request_completed_before_its_client_raised_has_ended(host):
    host.client = ClientFailingAfterCompleting()
    manager = host.manager()
    connect(host, manager)
    [(_, auth_data)] = host.recorder.connections
    purged = []
    manager.PurgeAuthData(auth_data, 0, purged.append)
    manager.Restart()  # waits behind the purge
    host.client.failing = lambda url: url.endswith("/register")  # the unregistration
    with pytest.raises(RuntimeError, match="the transfer failed"):
        host.client.answer(":connectDownstream", status=Status.CANCELLED)
    # The purge ended with its request, and the restart began after it.
    assert purged == [Status.NETWORK_TRANSPORT_ERROR]
    assert [url for url, _ in host.client.pending] == ["https://checkin.test/checkin"]
    manager.Restart()  # waits for the initialization in flight
    assert [url for url, _ in host.client.pending] == ["https://checkin.test/checkin"]


class ClientRaisingAtTheCheckin(Client):
    """Raises from the first checkin's Execute, having answered it first
    when `answering` (its registration then goes out from inside)."""

    def __init__(self, answering):
        super().__init__()
        self.answering = answering
        self.raised = False

    def Execute(self, request, delegate):
        if self.raised or not request.url.endswith("/checkin"):
            return Client.Execute(self, request, delegate)
        self.raised = True
        self.sent.append((request.http_method.name, request.url, {}, b""))
        if self.answering:
            delegate.OnResponseCodeReceived(200)
            delegate.OnResponseDataChunkReceived(CHECKIN_REPLY)
            delegate.OnResponseComplete(Status.SUCCESS)
        raise RuntimeError("the transfer failed")


@pytest.mark.parametrize("answering", [False, True], ids=["unanswered", "answered first"])
def test_a_checkin_whose_client_raised_fails_unless_answered_and_the_road_connects(
        host, answering):
    host.client = ClientRaisingAtTheCheckin(answering)
    manager = host.manager()
    with pytest.raises(RuntimeError, match="the transfer failed"):
        host.recorder.start(manager)
    if not answering:
        settle(host)  # the failed checkin is retried
        host.client.answer("/checkin", body=CHECKIN_REPLY)
    host.client.answer("/register", body=b"token=abc")
    host.client.find(":connectDownstream").OnResponseCodeReceived(200)
    assert [status for status, _ in host.recorder.connections] == [Status.SUCCESS]
    assert host.recorder.failures == []


def test_an_interrupt_posting_a_dropped_requests_failure_reaches_the_host(host):
    """The checkin is dropped inside Execute and the executor raises
    KeyboardInterrupt when its failure is posted: Start raises it, and the
    checkin has failed and is retried."""
    manager = host.manager()
    host.client.dropping = lambda url: True

    def interrupt():
        host.client.dropping = lambda url: False
        raise KeyboardInterrupt
    host.executor.at_next_posting = interrupt
    with pytest.raises(KeyboardInterrupt):
        host.recorder.start(manager)
    assert len(host.executor.tasks) == 1  # the checkin's retry
    settle(host)
    assert [url for _, url, _, _ in host.client.sent].count("https://checkin.test/checkin") == 2
    assert host.recorder.failures == []

@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(3)],
                         ids=["KeyboardInterrupt", "SystemExit"])
def test_an_interrupt_outranks_an_earlier_raise_of_its_step_which_is_logged(host, interrupt):
    """The checkin's Execute raises ValueError, then ScheduleWork raises the
    interrupt as the checkin's retry is posted, both in the step of Start:
    the interrupt reaches the host, and the ValueError is logged with its
    type and text."""
    def refuse_the_checkin(url):
        host.client.at_execute = lambda url: None
        raise ValueError("no route to the checkin")

    def interrupt_the_posting():
        raise interrupt
    host.client.at_execute = refuse_the_checkin
    host.executor.at_next_posting = interrupt_the_posting
    logged = []
    provider = ProviderCalling(b"ValueError: no route to the checkin",
                               lambda: logged.append(True))
    manager = host.manager()
    Logger.Initialize(provider)
    try:
        with pytest.raises(type(interrupt)) as raised:
            host.recorder.start(manager)
    finally:
        Logger.Initialize(None)
    assert raised.value is interrupt
    assert logged == [True]
    # The retry the executor refused gave the initialization up.
    assert host.recorder.failures == [Status.NETWORK_TRANSPORT_ERROR]


class Session:
    """What a host keeps its manager in; `cyclic` makes it refer to itself,
    so that only the garbage collector frees it."""

    def __init__(self, manager, cyclic):
        self.manager = manager
        if cyclic:
            self.itself = self


class ProviderCalling(InstrumentationProvider):
    """Runs `hook` once, at the first line that holds `text`."""

    def __init__(self, text, hook):
        super().__init__()
        self.text, self.hook = text, hook

    def Log(self, log_level, line):
        if self.hook and self.text in line:
            hook, self.hook = self.hook, None
            hook()


@pytest.mark.parametrize("cyclic", [False, True], ids=["dropped", "collected"])
@pytest.mark.parametrize("call", [
    "ScheduleWork: a failed stream's retry",
    "Execute: a waiting restart's checkin",
    "Execute: a waiting purge's unregistration",
    "Log: the stream's code",
])
def test_a_manager_let_go_inside_a_host_call_is_freed_after_the_step(host, call, cyclic):
    """The host lets go of the manager inside a call the road makes into it,
    or a collection there frees the cycle holding it: the manager is freed
    once the step has ended, and nothing touches it after (the sanitizer
    build sees any touch)."""
    owners = {"session": Session(host.manager(), cyclic)}
    manager = weakref.ref(owners["session"].manager)

    def let_go(*args):
        owners.clear()
        if cyclic:
            gc.collect()

    def let_go_at(path):
        def check(url):
            if path in url:
                host.client.at_execute = lambda url: None
                let_go()
        return check

    provider = ProviderCalling(b"Tellan successfully connected", let_go)
    if call.startswith("Log"):
        Logger.Initialize(provider)
    try:
        # No frame may hold the manager meanwhile: only `owners` does.
        host.recorder.start(manager())
        host.client.answer("/checkin", body=CHECKIN_REPLY)
        host.client.answer("/register", body=b"token=abc")
        host.client.find(":connectDownstream").OnResponseCodeReceived(200)
        if call.startswith("ScheduleWork"):
            host.executor.at_next_posting = let_go
            host.client.answer(":connectDownstream", code=503)
        elif call.startswith("Execute"):
            if "restart" in call:
                manager().Restart()
                host.client.at_execute = let_go_at("/checkin")
            else:
                [(_, auth_data)] = host.recorder.connections
                manager().PurgeAuthData(auth_data, 0, lambda status: None)
                host.client.at_execute = let_go_at("/register")
            host.client.answer(":connectDownstream", status=Status.CANCELLED)
        assert manager() is None
    finally:
        Logger.Initialize(None)
    # What the host still holds does nothing now.
    host.network.listeners[0](False)
    host.network.listeners[0](True)
    settle(host)
    for url, delegate in list(host.client.pending):
        delegate.OnResponseCodeReceived(200)
        delegate.OnResponseComplete(Status.SUCCESS)
    assert host.recorder.failures == []


# --- A host that answers inside its own call --------------------------------

class ClientAnsweringTheCheckin(Client):
    """Answers the checkin inside Execute itself, as a client that runs its
    transfers on the calling thread does; its reply sends the registration
    through this same Execute."""

    def Execute(self, request, delegate):
        if not request.url.endswith("/checkin"):
            return Client.Execute(self, request, delegate)
        self.sent.append((request.http_method.name, request.url, {}, b""))
        delegate.OnResponseCodeReceived(200)
        delegate.OnResponseDataChunkReceived(CHECKIN_REPLY)
        delegate.OnResponseComplete(Status.SUCCESS)


class ExecutorRunningAtOnce(Executor):
    """Runs each task inside ScheduleWork; a task that posts the next reaches
    this same ScheduleWork."""

    def ScheduleWork(self, delay_ms, location, closure):
        closure()


@pytest.mark.parametrize("answering", ["client", "executor"])
def test_a_host_object_answering_inside_its_own_call_is_called_again(host, answering):
    if answering == "client":
        host.client = ClientAnsweringTheCheckin()
    else:
        host.executor = ExecutorRunningAtOnce()
        # Two checkins fail at once; each retry is posted from inside the
        # task that ran the one before.
        host.client.answer_at_once = lambda url: (
            503 if url.endswith("/checkin") and len(host.client.sent) <= 2 else None)
    host.recorder.start(host.manager())
    urls = [url for _, url, _, _ in host.client.sent]
    if answering == "client":
        assert urls == ["https://checkin.test/checkin", "https://register.test/register"]
    else:
        assert urls == ["https://checkin.test/checkin"] * 3
    assert host.recorder.failures == []


# --- Lifetime ---------------------------------------------------------------

def test_manager_keeps_its_host_objects_alive(host):
    objects = [Network(), Metrics(), Executor(), Client()]
    refs = [weakref.ref(o) for o in objects]
    manager = PushNotificationManager(options(), *objects)
    del objects
    host.recorder.start(manager)
    gc.collect()
    network, executor, client = refs[0](), refs[2](), refs[3]()
    assert None not in (network, executor, client)
    client.answer("/checkin", code=503)  # a retry is posted
    del network, executor, client
    gc.collect()
    assert refs[2]().run_all() == 1  # the retry checks in again
    assert len(refs[3]().pending) == 1
    del manager
    gc.collect()
    assert [r() for r in refs] == [None] * 4


def drive_to(point, host, manager):
    """Brings the road to `point` with work left in the host's hands."""
    if point == "checkin pending":
        host.recorder.start(manager)
        return
    if point == "retry pending":
        host.recorder.start(manager)
        host.client.answer("/checkin", code=503)
        return
    stream = connect(host, manager)
    if point == "ack in flight":
        stream.OnResponseDataChunkReceived(stream_frame("m1", b"/t", 1))


@pytest.mark.parametrize("point", [
    "checkin pending", "retry pending", "stream open", "ack in flight"])
def test_host_work_that_outlives_the_manager_does_nothing(host, point):
    """The host keeps its executor, client and status callable; the manager,
    the network and metrics delegates are collected mid-road."""
    manager = host.manager()
    drive_to(point, host, manager)
    network = weakref.ref(host.network)
    notify = host.network.listeners[0]
    host.network = host.metrics = manager = None
    gc.collect()
    assert network() is None
    notify(False)
    notify(True)
    while host.executor.run_all():
        pass
    for url, delegate in list(host.client.pending):
        assert delegate.IsOnline() is False
        delegate.OnResponseCodeReceived(503)
        delegate.OnResponseDataChunkReceived(stream_frame("m2", b"/t", 2))
        delegate.OnResponseComplete(Status.SUCCESS)
    assert host.recorder.notifications == [] and host.recorder.failures == []

class FailsARequestWhenFreed:
    """A callback whose end fails a request the host still holds, as an
    object that cancels its transfers in __del__ does; records its calls."""

    def __init__(self, client, path, calls):
        self.client, self.path, self.calls = client, path, calls

    def __call__(self, *args):
        self.calls.append(("failure",) + args)

    def __del__(self):
        self.client.find(self.path).OnResponseComplete(Status.NETWORK_TRANSPORT_ERROR)


class HostsManager(PushNotificationManager):
    """A host's own manager class: its instances hold attributes."""


class HostsManagerWithItsOwnDel(HostsManager):
    """One whose __del__ replaces the finaliser of the bound class."""

    def __del__(self):
        pass


@pytest.mark.parametrize("path", ["/checkin", ":connectDownstream"])
@pytest.mark.parametrize("freed_with", [
    "its failure callback", "an attribute", "an attribute, in a cycle",
    "an attribute of a class with its own __del__, in a cycle"])
def test_a_request_failed_while_the_manager_is_freed_reaches_nothing(host, path, freed_with):
    """Freeing the manager lets go of an object whose __del__ fails the
    checkin or the stream: its failure callback, or an attribute of a
    subclass's instance, which Python clears before the native manager is
    destroyed (the collector clears it first when the manager is in a
    cycle, once it has finalised the manager, which it reached first).
    Nothing is called back, posted or sent."""
    calls = []
    if freed_with == "its failure callback":
        manager = host.manager()
    else:
        cls = HostsManagerWithItsOwnDel if "own __del__" in freed_with else HostsManager
        manager = cls(options(), host.network, host.metrics, host.executor, host.client)
    canceller = FailsARequestWhenFreed(host.client, path, calls)
    if freed_with == "its failure callback":
        on_failure = canceller
    else:
        manager.canceller = canceller
        on_failure = lambda *args: calls.append(("failure",) + args)
    if freed_with.endswith("in a cycle"):
        manager.itself = manager
    del canceller
    manager.Start(TellanAuthData(), -1,
                  lambda *args: calls.append(("connection",) + args),
                  lambda *args: calls.append(("notification",) + args),
                  on_failure)
    if path != "/checkin":
        host.client.answer("/checkin", body=CHECKIN_REPLY)
        host.client.answer("/register", body=b"token=abc")
        host.client.find(path).OnResponseCodeReceived(200)
    del calls[:]
    seen = (len(host.client.sent), len(host.executor.tasks))
    with unraisable_seen() as unraisable:
        del manager, on_failure
        gc.collect()
    assert unraisable == []
    assert calls == []
    assert (len(host.client.sent), len(host.executor.tasks)) == seen


class FailsTheStreamWhenFreed:
    """An object that cancels the live stream's transfer in __del__."""

    def __init__(self, client):
        self.client = client

    def __del__(self):
        self.client.find(":connectDownstream").OnResponseComplete(Status.TIMEOUT_EXCEEDED)


@contextlib.contextmanager
def collector_callbacks(cleared):
    """gc.callbacks as the host leaves them: cleared, or as they are."""
    saved = gc.callbacks[:]
    if cleared:
        gc.callbacks.clear()
    try:
        yield
    finally:
        gc.callbacks[:] = saved


@pytest.mark.parametrize("made", ["before the manager", "after the manager"])
@pytest.mark.parametrize("callbacks", ["kept", "cleared"])
def test_a_manager_collected_with_an_object_failing_its_stream_reaches_nothing(
        host, made, callbacks):
    """A manager in a collected cycle, with an attribute (set once the road
    connected) whose __del__ fails the live stream: whichever the collector
    finalises first (it goes by age), and whatever the host did to
    gc.callbacks, nothing is called back, posted or sent."""
    calls = []
    canceller = FailsTheStreamWhenFreed(host.client) if made == "before the manager" else None
    manager = HostsManager(options(), host.network, host.metrics, host.executor, host.client)
    manager.itself = manager
    manager.Start(TellanAuthData(), -1,
                  lambda *args: calls.append(("connection",) + args),
                  lambda *args: calls.append(("notification",) + args),
                  lambda *args: calls.append(("failure",) + args))
    host.client.answer("/checkin", body=CHECKIN_REPLY)
    host.client.answer("/register", body=b"token=abc")
    host.client.find(":connectDownstream").OnResponseCodeReceived(200)
    manager.canceller = canceller or FailsTheStreamWhenFreed(host.client)
    del canceller
    del calls[:]
    seen = (len(host.client.sent), len(host.executor.tasks))
    with collector_callbacks(cleared=callbacks == "cleared"), unraisable_seen() as unraisable:
        del manager
        gc.collect()
    assert unraisable == []
    assert calls == []
    assert (len(host.client.sent), len(host.executor.tasks)) == seen


@pytest.mark.parametrize("point", ["connection", "notification", "failure"])
def test_manager_dropped_from_its_own_callback(host, point):
    holder = {"manager": host.manager()}

    def drop(*args):
        holder.clear()
        gc.collect()
    callbacks = {"connection": lambda *a: None, "notification": lambda *a: None,
                 "failure": lambda *a: None}
    callbacks[point] = drop
    holder["manager"].Start(TellanAuthData(), 0, callbacks["connection"],
                            callbacks["notification"], callbacks["failure"])
    if point == "failure":
        host.client.answer("/checkin", code=503)
        assert not holder
        return
    host.client.answer("/checkin", body=CHECKIN_REPLY)
    host.client.answer("/register", body=b"token=abc")
    stream = host.client.find(":connectDownstream")
    stream.OnResponseCodeReceived(200)
    if point == "connection":
        assert not holder
        return
    stream.OnResponseDataChunkReceived(stream_frame("m1", b"/t", 1))
    host.client.answer(":ack")
    assert not holder


@pytest.mark.parametrize("runner", ["network report", "back-off retry"])
def test_manager_dropped_from_a_callback_that_native_work_ran(host, runner):
    """The host answers inside Execute, so the callback runs inside a
    network report or a posted retry, and drops the manager there (the
    sanitizer build catches any later touch)."""
    holder = {"manager": host.manager()}
    notify = host.network.listeners[0]

    def drop(*args):
        holder.clear()
        gc.collect()
    manager = holder["manager"]
    if runner == "network report":
        notify(False)
        manager.Start(TellanAuthData(), 0, None, None, drop)
        host.client.answer("/checkin", code=0, status=Status.UNAVAILABLE_WHILE_OFFLINE)
        host.client.answer_at_once = lambda url: 503
        del manager
        notify(True)  # the waiting retry checks in, fails for good, drops
    else:
        host.client.answer_at_once = lambda url: 503
        manager.Start(TellanAuthData(), 1, None, None, drop)
        del manager
        settle(host)
    assert not holder
    notify(False)
    notify(True)
    settle(host)


# --- Another thread ---------------------------------------------------------

# Long enough for a thread to get going on a loaded machine; only a fault
# waits this long.
WAIT = 10.0
RULE = "push road runs on the thread that built its manager"
STACK_RULE = "takes one stack at a time while it is inside a call into the host"


def on_another_thread(function):
    """Runs function() on a thread of its own; returns what it raised, None
    when it returned."""
    raised = [None]

    def run():
        try:
            function()
        except Exception as error:
            raised[0] = error
    thread = threading.Thread(target=run)
    thread.start()
    thread.join(WAIT)
    assert not thread.is_alive()
    return raised[0]


def road_as_the_host_sees_it(host):
    return (list(host.client.sent),
            [(url, delegate.ShouldCancelRequest()) for url, delegate in host.client.pending],
            len(host.executor.tasks), list(host.recorder.connections),
            list(host.recorder.notifications), list(host.recorder.failures))


def reply(delegate, code):
    delegate.OnResponseCodeReceived(code)
    delegate.OnResponseComplete(Status.SUCCESS)


def waiting_for_the_network(host, manager):
    """Started offline: the checkin failed for it, and its retry waits for
    the network."""
    host.network.online = False
    host.network.listeners[0](False)
    host.recorder.start(manager)
    host.client.answer("/checkin", code=0, status=Status.UNAVAILABLE_WHILE_OFFLINE)


WAYS_IN = {
    "a call on the manager": (
        lambda host, manager: drive_to("stream open", host, manager),
        lambda host, manager: manager.Restart()),
    "a request's reply": (
        lambda host, manager: drive_to("checkin pending", host, manager),
        lambda host, manager: reply(host.client.find("/checkin"), 503)),
    "a stream's data": (
        lambda host, manager: drive_to("stream open", host, manager),
        lambda host, manager: host.client.find(":connectDownstream").OnResponseDataChunkReceived(
            stream_frame("m1", b"/t", 1))),
    "a posted task": (
        lambda host, manager: drive_to("retry pending", host, manager),
        lambda host, manager: host.executor.tasks[0]()),
    "a subscription's pacing task": (
        lambda host, manager: (drive_to("stream open", host, manager),
                               manager.SubscribeToMyVessa("token", "subscriber", print)),
        lambda host, manager: host.executor.tasks[-1]()),
    "the network-status callable": (
        waiting_for_the_network,
        lambda host, manager: host.network.listeners[0](True)),
}


@pytest.mark.parametrize("way_in", list(WAYS_IN))
def test_a_way_into_the_road_from_another_thread_is_refused_and_changes_nothing(host, way_in):
    setup, call = WAYS_IN[way_in]
    manager = host.manager()
    setup(host, manager)
    before = road_as_the_host_sees_it(host)
    refusal = on_another_thread(lambda: call(host, manager))
    assert isinstance(refusal, RuntimeError) and RULE in str(refusal)
    assert road_as_the_host_sees_it(host) == before
    call(host, manager)  # taken on the manager's own thread
    assert road_as_the_host_sees_it(host) != before


def in_a_forked_child(function):
    """Runs function() in a child forked on this thread; returns the text it
    returned, or the repr of what it raised."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            outcome = function()
        except BaseException as error:
            outcome = repr(error)
        os.write(write_end, outcome.encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as child:
        outcome = child.read()
    assert os.waitpid(pid, 0)[1] == 0
    return outcome.decode()


def test_a_child_forked_after_the_manager_was_built_drives_it_on_the_forking_thread(host):
    """A host that forks (a daemonising service, a forked worker) goes on in
    the child on the thread that forked: the manager's thread there too."""
    manager = host.manager()
    host.recorder.start(manager)

    def drive():
        host.client.answer("/checkin", body=CHECKIN_REPLY)
        host.client.find("/register")
        manager.Restart()
        return "driven"
    assert in_a_forked_child(drive) == "driven"


def complete_with_a_timeout(stream, outcome):
    """Completes `stream` with a timeout, as a second thread or greenlet of
    the host's does; adds what that raised to `outcome`, or None."""
    try:
        stream.OnResponseComplete(Status.TIMEOUT_EXCEEDED)
        outcome.append(None)
    except Exception as error:
        outcome.append(error)


@pytest.mark.parametrize("meets", [
    "a drop after the first step ended",
    "a raise during the first step",
    "a raise after the first step ended",
])
def test_a_call_from_another_thread_while_a_step_runs_is_refused_at_once(host, meets):
    """The manager's thread is inside a host call (a provider's Log) when
    another thread completes the open stream with a timeout; the road would
    report the timeout to the network delegate, which there lets go of the
    manager, or raises. The second call is refused before the road does
    anything: the first call goes on undisturbed, nothing is lost, and
    nothing touches a freed manager (the sanitizer build sees any touch)."""
    owners = {"manager": host.manager()}
    stream = connect(host, owners["manager"])
    first_step_ended, second_call_waits = threading.Event(), threading.Event()
    second_call = []  # what it raised, or None

    def at_timeout_report():  # called by the second call
        second_call_waits.set()
        if meets != "a raise during the first step":
            first_step_ended.wait(WAIT)
        if meets.startswith("a drop"):
            owners.clear()
        else:
            raise ValueError("the host's object failed")
    host.network.at_timeout_report = at_timeout_report

    def complete_the_stream():
        try:
            complete_with_a_timeout(stream, second_call)
        finally:
            second_call_waits.set()
    second = threading.Thread(target=complete_the_stream)

    def inside_the_first_step():
        second.start()
        second_call_waits.wait(WAIT)
        if meets == "a raise during the first step":
            second.join(WAIT)
    provider = ProviderCalling(b"Signaling Tellan connection to disconnect", inside_the_first_step)
    Logger.Initialize(provider)
    try:
        owners["manager"].Restart()  # stops the stream, logging as it does
    finally:
        Logger.Initialize(None)
        first_step_ended.set()
        second.join(WAIT)
    [refusal] = second_call
    assert isinstance(refusal, RuntimeError) and RULE in str(refusal)
    # The refused completion did not count: the stream ends as the host
    # tells the manager's thread, and the restart goes on.
    stream.OnResponseComplete(Status.CANCELLED)
    assert host.client.find("/checkin")
    assert host.recorder.failures == []


def on_another_greenlet_inside_a_step(host, manager, function):
    """Runs function() on a greenlet of its own while the manager's step
    waits in ScheduleWork (a subscription's pacing); returns what it raised,
    None when it returned."""
    greenlet = pytest.importorskip("greenlet")
    raised = []

    def run():
        try:
            function()
            raised.append(None)
        except Exception as error:
            raised.append(error)
    host.executor.at_next_posting = greenlet.greenlet(run).switch
    manager.SubscribeToMyVessa("token", "subscriber", print)
    return raised[0]


@pytest.mark.parametrize("where", ["another thread", "another greenlet"])
def test_a_refused_chunk_stays_in_the_hosts_buffer(host, where):
    """A refusal changes nothing, the buffer included: handed again on the
    manager's thread, the same buffer delivers its notification."""
    manager = host.manager()
    stream = connect(host, manager)
    buffer = ChunkedBuffer(stream_frame("m1", b"/t", 1))
    hand_over = lambda: stream.OnResponseDataChunkReceived(buffer)
    if where == "another thread":
        refusal = on_another_thread(hand_over)
    else:
        refusal = on_another_greenlet_inside_a_step(host, manager, hand_over)
    rule = RULE if where == "another thread" else STACK_RULE
    assert isinstance(refusal, RuntimeError) and rule in str(refusal)
    assert host.client.sent[-1][1].endswith(":connectDownstream")  # no ack yet
    stream.OnResponseDataChunkReceived(buffer)
    host.client.answer(":ack")
    assert host.recorder.notifications == [("/t", 2)]


# --- Another greenlet on the manager's thread -------------------------------

@pytest.fixture
def greenlet():
    return pytest.importorskip("greenlet")


@pytest.mark.parametrize("meets", [
    "a raise while the first step waits",
    "a raise after the first step ended",
    "a drop after the first step ended",
])
def test_a_call_from_another_greenlet_while_a_step_runs_is_refused_at_once(
        host, greenlet, meets):
    """Greenlets switch whole stacks on one thread: the first greenlet's
    step waits in ScheduleWork (a subscription's pacing) when a second one
    completes the open stream with a timeout; the road would report the
    timeout to the network delegate, which there raises or lets go of the
    manager, while the first step waits or once it has ended. The second
    call is refused as one from another thread, before the road does
    anything (the sanitizer build sees any touch of a freed manager)."""
    owners = {"manager": host.manager()}
    stream = connect(host, owners["manager"])
    first = greenlet.getcurrent()
    timeout_reports = []

    def at_timeout_report():  # run by the second greenlet's call
        timeout_reports.append(meets)
        if meets != "a raise while the first step waits":
            first.switch()  # the first step goes on and ends meanwhile
        if meets.startswith("a drop"):
            owners.clear()
            gc.collect()
        else:
            raise ValueError("the host's object failed")
    host.network.at_timeout_report = at_timeout_report
    second_call = []  # what it raised, or None

    second = greenlet.greenlet(lambda: complete_with_a_timeout(stream, second_call))
    host.executor.at_next_posting = second.switch
    owners["manager"].SubscribeToMyVessa("token", "subscriber", print)
    if not second.dead:
        second.switch()
    [refusal] = second_call
    assert isinstance(refusal, RuntimeError) and STACK_RULE in str(refusal)
    assert "greenlet" in str(refusal) and "thread that built" not in str(refusal)
    assert timeout_reports == []
    # The refused completion did not count: the stream ends as the host
    # tells the manager's own greenlet, and its retry is posted.
    host.network.at_timeout_report = lambda: None
    tasks = len(host.executor.tasks)
    stream.OnResponseComplete(Status.TIMEOUT_EXCEEDED)
    assert len(host.executor.tasks) == tasks + 1
    assert host.recorder.failures == []


@pytest.mark.parametrize("way_in", ["a restart", "a network report", "a chunk of the stream"])
def test_a_call_from_another_greenlet_while_a_request_operation_waits_is_refused(
        host, greenlet, way_in):
    """A request's operation is a way into the road as a method of the
    manager is: while the first greenlet's operation waits in a provider's
    Log (a second completion of the checkin, which only the first counts),
    a call from another greenlet is refused, and the first goes on."""
    manager = host.manager()
    stream = connect(host, manager)
    calls = {
        "a restart": manager.Restart,
        "a network report": lambda: host.network.listeners[0](False),
        "a chunk of the stream": lambda: stream.OnResponseDataChunkReceived(
            stream_frame("m1", b"/t", 1)),
    }
    second_call = []

    def call_in():
        try:
            calls[way_in]()
            second_call.append(None)
        except Exception as error:
            second_call.append(error)
    manager.Restart()  # the stream ends once the host completes it
    host.client.take(":connectDownstream")
    provider = ProviderCalling(b"only its first completion counts",
                               greenlet.greenlet(call_in).switch)
    Logger.Initialize(provider)
    try:
        stream.OnResponseComplete(Status.CANCELLED)
        stream.OnResponseComplete(Status.CANCELLED)
    finally:
        Logger.Initialize(None)
    [refusal] = second_call
    assert isinstance(refusal, RuntimeError) and STACK_RULE in str(refusal)
    # The restart the first completion let go on is the only one.
    assert [url for _, url, _, _ in host.client.sent].count("https://checkin.test/checkin") == 2
    assert host.recorder.notifications == []


def test_greenlets_that_take_turns_drive_the_road(host, greenlet):
    """Calls from several greenlets of the thread, none while another's is
    inside the road, run as usual."""
    manager = host.manager()
    streams = []
    for turn in [
            lambda: streams.append(connect(host, manager)),
            lambda: streams[0].OnResponseDataChunkReceived(stream_frame("m1", b"/t", 1)),
            lambda: host.client.answer(":ack"),
            manager.Restart,
            lambda: host.client.take(":connectDownstream").OnResponseComplete(Status.CANCELLED)]:
        greenlet.greenlet(turn).switch()
    assert host.recorder.notifications == [("/t", 2)]
    assert [url for _, url, _, _ in host.client.sent].count("https://checkin.test/checkin") == 2


# --- A manager brought back -------------------------------------------------

class KeepsItself(PushNotificationManager):
    """A host's manager that a registry of managers to close in order keeps
    from its own __del__."""

    def __del__(self):
        self.registry.append(self)


class KeepsItsManager:
    def __init__(self, manager, registry):
        self.manager, self.registry = manager, registry

    def __del__(self):
        self.registry.append(self.manager)


@pytest.mark.parametrize("brought_back_by", ["its own __del__", "another's __del__, in a cycle"])
def test_a_manager_a_del_brings_back_goes_on(host, brought_back_by):
    registry = []
    if brought_back_by == "its own __del__":
        manager = KeepsItself(options(), host.network, host.metrics, host.executor, host.client)
        manager.registry = registry
    else:
        manager = HostsManager(options(), host.network, host.metrics, host.executor, host.client)
        manager.keeper = KeepsItsManager(manager, registry)
    stream = connect(host, manager)
    del manager
    gc.collect()
    [manager] = registry
    stream.OnResponseDataChunkReceived(stream_frame("m1", b"/t", 1))
    host.client.answer(":ack")
    assert host.recorder.notifications == [("/t", 2)]
    purged = []
    manager.PurgeAuthData(filled(), 0, purged.append)  # stops the stream first
    assert stream.ShouldCancelRequest()
    host.client.take(":connectDownstream").OnResponseComplete(Status.CANCELLED)
    host.client.answer("/register", body=b"token=abc")
    assert purged == [Status.SUCCESS]
    sent = len(host.client.sent)
    manager.Restart()
    assert len(host.client.sent) == sent + 1 and "/checkin" in host.client.sent[-1][1]
    del registry[:]


class PurgesAndKeepsItself(HostsManager):
    """A host's manager whose __del__ keeps it and asks for a purge, as a
    host that signs out whatever it is about to drop does."""

    def __del__(self):
        self.registry.append(self)
        self.PurgeAuthData(filled(), 0, self.purged.append)
        self.entries_while_it_waits = module_entries_in_gc_callbacks()
        if self.clears_collector_callbacks:
            gc.callbacks.clear()


def module_entries_in_gc_callbacks():
    return len([entry for entry in gc.callbacks
                if getattr(entry, "__name__", "").startswith("push_road")])


@pytest.mark.parametrize("callbacks", ["kept", "cleared"])
def test_a_purge_asked_by_the_del_that_keeps_a_manager_is_called_back_once(host, callbacks):
    """The purge is asked while the collector decides whether the manager
    goes: it waits for the collection's end and, the manager kept, runs
    then (or, when the host clears gc.callbacks meanwhile, at the next way
    in)."""
    registry, purged = [], []
    manager = PurgesAndKeepsItself(options(), host.network, host.metrics, host.executor,
                                   host.client)
    manager.registry, manager.purged = registry, purged
    manager.clears_collector_callbacks = callbacks == "cleared"
    manager.itself = manager
    stream = connect(host, manager)
    # The collector calls the module only while a call waits for it.
    assert module_entries_in_gc_callbacks() == 0
    with collector_callbacks(cleared=False):
        del manager
        gc.collect()
        assert module_entries_in_gc_callbacks() == 0
    [manager] = registry
    assert manager.entries_while_it_waits == 1
    if callbacks == "cleared":
        assert not stream.ShouldCancelRequest()
        host.network.listeners[0](True)  # any way in runs it first
    assert stream.ShouldCancelRequest()  # the purge stops the stream first
    host.client.take(":connectDownstream").OnResponseComplete(Status.CANCELLED)
    host.client.answer("/register", body=b"token=abc")
    assert purged == [Status.SUCCESS]
    manager.Restart()  # it goes on
    assert "/checkin" in host.client.sent[-1][1]
    assert purged == [Status.SUCCESS]
    del registry[:], manager.itself


class KeepsItsManagerSlowly(KeepsItsManager):
    """Keeps the manager, then waits: the thread collecting lets go of the
    interpreter lock meanwhile, as any __del__ that waits or runs long does."""

    def __del__(self):
        super().__del__()
        self.keeping.set()
        assert self.go_on.wait(WAIT)


class CollectionOnAnotherThread:
    """A collection on a thread of its own that finds `manager` (in a cycle
    with itself) unreachable and keeps it, slowly: inside the `with` block
    the manager's fate is open until end(); `registry` gets the manager.
    Drop every other reference to it before entering."""

    def __init__(self, manager):
        self.registry = []
        manager.keeper = KeepsItsManagerSlowly(manager, self.registry)
        self.keeping = manager.keeper.keeping = threading.Event()
        self.go_on = manager.keeper.go_on = threading.Event()
        manager.itself = manager
        self.thread = threading.Thread(target=gc.collect)

    def __enter__(self):
        gc.disable()
        self.thread.start()
        assert self.keeping.wait(WAIT)
        return self

    def end(self):
        self.go_on.set()
        self.thread.join(WAIT)
        assert not self.thread.is_alive()

    def __exit__(self, *exc_info):
        self.go_on.set()
        gc.enable()


def test_a_retry_held_through_another_threads_collection_runs_on_the_managers_thread(host):
    """The manager's thread runs the road's retry while a collection on
    another thread decides whether the manager goes: the retry waits, and
    the manager kept, runs at the end of a collection on its own thread
    (the other thread's end cannot run it)."""
    manager = HostsManager(options(), host.network, host.metrics, host.executor, host.client)
    connect(host, manager)
    host.client.take(":connectDownstream").OnResponseComplete(Status.TIMEOUT_EXCEEDED)
    collection = CollectionOnAnotherThread(manager)
    del manager
    with collection:
        sent = len(host.client.sent)
        assert host.executor.run_all() == 1
        assert len(host.client.sent) == sent  # held while the manager's fate is open
        collection.end()
        assert collection.registry
        gc.collect()
        assert module_entries_in_gc_callbacks() == 0
    assert len(host.client.sent) == sent + 1  # the stream again, once
    assert ":connectDownstream" in host.client.sent[-1][1]
    del collection.registry[0].itself, collection.registry[:]


class CollectsWhenFreed:
    """A host callback whose release runs a collection, as a __del__ that
    calls gc.collect() or allocates does."""

    def __init__(self, calls, frees):
        self.calls, self.frees = calls, frees

    def __call__(self, *args):
        self.calls.append(args)

    def __del__(self):
        self.frees.append(self)
        gc.collect()
        self.frees[-1] = None  # not kept: its release has run


@pytest.mark.parametrize("held", [
    "a purge",
    "the retry, and a subscription asked meanwhile",
    "a Restart, with a subscription waiting",
])
def test_calls_held_past_a_collection_go_unrun_with_a_manager_dropped_then(host, held):
    """Calls held while another thread's collection decided the manager's
    fate still wait when the host drops the manager by its last reference;
    what its destruction lets go of runs a collection, whose end must find
    the manager gone: its held calls are dropped, never run, and the host
    hears nothing more (the sanitizer build sees any touch of a freed
    part)."""
    calls, frees = [], []
    manager = HostsManager(options(), host.network, host.metrics, host.executor, host.client)
    connect(host, manager)
    if held.startswith("a Restart"):
        manager.SubscribeToMyVessa("access", "subscriber", CollectsWhenFreed(calls, frees))
    host.client.take(":connectDownstream").OnResponseComplete(Status.TIMEOUT_EXCEEDED)
    collection = CollectionOnAnotherThread(manager)
    del manager
    with collection:
        sent = len(host.client.sent)
        [manager] = collection.registry
        if held == "a purge":
            manager.PurgeAuthData(filled(), 0, CollectsWhenFreed(calls, frees))
        elif held.startswith("the retry"):
            assert host.executor.run_all() == 1
            manager.SubscribeToMyVessa("access", "subscriber", CollectsWhenFreed(calls, frees))
        else:
            manager.Restart()
        assert len(host.client.sent) == sent  # held
        collection.end()
        # The host lets go of it by reference counting, the calls still held.
        del collection.registry[:], manager.keeper, manager.itself
        del manager
        assert frees == [None]  # its release ran a collection
        gc.collect()
        assert module_entries_in_gc_callbacks() == 0
    assert len(host.client.sent) == sent
    assert calls == [] and host.recorder.failures == []
    host.executor.run_all()  # the retry posted before, and any pacing: they reach nothing
    for listener in host.network.listeners:
        listener(False)
        listener(True)
    assert len(host.client.sent) == sent


# --- What a host's exception text puts in a log line -----------------------

class LinesProvider(InstrumentationProvider):
    def __init__(self):
        super().__init__()
        self.lines = []

    def Log(self, log_level, line):
        self.lines.append(line)


SECRET = "s3cr3t-7f1e"
LONG_TEXT = ("refused: {'Authorization': 'Corvauth 4242:%s', 'X-Varn-Api-Key': '%s'} token=%s "
             % (SECRET, SECRET, SECRET)) + "x" * (1 << 20)


@pytest.mark.parametrize("line", ["Not raised", "could not be posted"])
def test_a_long_exception_text_is_logged_cut_and_without_secrets(host, line):
    """A host object raises with a 1 MiB text that holds a security token,
    an API key and a registration token: the line shows its beginning, says
    it was cut, and masks the secrets."""
    def raise_long_text(*args):
        host.client.at_execute = lambda url: None
        raise ValueError(LONG_TEXT)
    manager = host.manager()
    provider = LinesProvider()
    Logger.Initialize(provider)
    try:
        if line == "Not raised":
            # The checkin's Execute raises, then so does the posting of its
            # retry: the second is passed on, the first logged.
            host.client.at_execute = raise_long_text
            host.executor.at_next_posting = lambda: raise_long_text()
            with pytest.raises(ValueError):
                host.recorder.start(manager)
        else:
            # The host drops the checkin, and the executor refuses its failure.
            host.recorder.start(manager)
            host.executor.at_next_posting = lambda: raise_long_text()
            host.client.take("/checkin")
            gc.collect()
    finally:
        Logger.Initialize(None)
    [logged] = [text for text in provider.lines if line.encode() in text]
    assert len(logged) < 2048
    assert b"x" * 100 in logged and b"[cut; " in logged
    assert SECRET.encode() not in logged


API_KEY = "AIzaSy-web-api-key-5c1e"
DEVICE_ID = "3141590000000000042"
SECURITY_TOKEN = "9f8e7d6c5b4a3210"
REGISTRATION_TOKEN = "dQw4w9WgXcQ:APA91bHun4MxP5ego"
ROAD_SECRETS = [API_KEY, DEVICE_ID, SECURITY_TOKEN, REGISTRATION_TOKEN]
SECRET_SHAPES = {
    # The binding's own request.headers: (name, value) pairs.
    "headers as pairs": lambda request: repr(request.headers),
    "putheader": lambda request: "putheader(%r, %r)" % (
        "Authorization", "Corvauth %s:%s" % (DEVICE_ID, SECURITY_TOKEN)),
    "checkin reply": lambda request: "reply " + json.dumps(
        {"corvane_id": DEVICE_ID, "security_token": SECURITY_TOKEN}),
    "json token": lambda request: json.dumps({"token": REGISTRATION_TOKEN, "key": API_KEY}),
    "escaped string": lambda request: "b'token=\\\"%s\\\"'" % REGISTRATION_TOKEN,
}


@pytest.mark.parametrize("shape", list(SECRET_SHAPES))
def test_the_roads_secrets_are_masked_in_any_shape_of_the_hosts_text(host, shape):
    """The stream's Execute raises, and so does the posting of its retry,
    each with a text that quotes what the road sent or received: the line
    for the one not raised holds none of the road's secrets."""
    opts = options()
    opts.tellan_web_api_key = API_KEY
    manager = PushNotificationManager(opts, host.network, host.metrics, host.executor,
                                      host.client)
    execute = host.client.Execute

    def raising_at_the_stream(request, delegate):
        if ":connectDownstream" not in request.url:
            return execute(request, delegate)
        text = SECRET_SHAPES[shape](request)

        def raise_again():
            raise ValueError(text)
        host.executor.at_next_posting = raise_again
        raise ValueError(text)
    host.client.Execute = raising_at_the_stream
    provider = LinesProvider()
    Logger.Initialize(provider)
    try:
        host.recorder.start(manager)
        host.client.answer("/checkin", body=json.dumps(
            {"corvane_id": DEVICE_ID, "security_token": SECURITY_TOKEN,
             "version_info": "v1"}).encode())
        with pytest.raises(ValueError):
            host.client.answer("/register", body=b"token=" + REGISTRATION_TOKEN.encode())
    finally:
        Logger.Initialize(None)
    assert [line for line in provider.lines if b"Not raised" in line and b"ValueError" in line]
    assert [secret for secret in ROAD_SECRETS
            if any(secret.encode() in line for line in provider.lines)] == []


def test_a_child_forked_on_the_managers_thread_delivers_without_a_thread_error(host):
    """In a child forked on the manager's thread, the road runs there: ten
    notifications arrive and no line says a call came from another thread."""
    manager = host.manager()
    stream = connect(host, manager)

    def deliver_ten():
        provider = LinesProvider()
        Logger.Initialize(provider)
        try:
            for version in range(10):
                stream.OnResponseDataChunkReceived(stream_frame("m%d" % version, b"/t", version))
                host.client.answer(":ack")
        finally:
            Logger.Initialize(None)
        thread_lines = [line for line in provider.lines if b"specified thread" in line]
        return repr((len(host.recorder.notifications), thread_lines))
    assert in_a_forked_child(deliver_ten) == "(10, [])"
