"""The whole push road through the Python bindings, over real loopback
sockets: the example host drives a push notification manager against the
loopback push service."""
import collections
import contextlib
import logging
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

import host
import loopback_tls
import orbin
import push_service
from orbin.instrumentation.instrumentation import LogLevel
from orbin.instrumentation.logging import Logger
from orbin.invalidations.push_notification_manager import PushNotificationManagerOptions
from orbin.invalidations.tellan import TellanAuthData
from orbin.proto.status_proto import Status

API_KEY = "web-api-key-1"
ACCESS_TOKEN = "access-token-5f2c"
SUBSCRIBER_TOKEN = "subscriber-token-81ad"
SENDER = "647129305818"  # the options' default authorised entity
WAIT = 15.0

# The bound credentials only serialise; their fields are read here.
Credentials = host.message_class("orbin.TellanCredentials")


def credentials_of(auth_data):
    return Credentials.FromString(auth_data.credentials.SerializeAsString())


class CapturedLines(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


@pytest.fixture(scope="module")
def captured():
    """Every log line of the road, native ones included, from FINE up."""
    handler = CapturedLines()
    loggers = [logging.getLogger(name) for name in ("orbin", "http_client", "host")]
    for logger in loggers:
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
    host.install_logging(logging.DEBUG)
    yield handler
    # Back to the logger's defaults: no provider, INFO.
    Logger.Initialize(None)
    Logger.SetGlobalLogLevel(LogLevel.kInfo)
    for logger in loggers:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)


class Road:
    """A service, a host and what the manager's callbacks reported."""

    def __init__(self, service, push_host):
        self.service = service
        self.host = push_host
        self.connections = []      # (status, auth data)
        self.notifications = []    # (topic, change)
        self.failures = []
        self.results = []          # of subscriptions and purges
        self._changed = threading.Condition()

    def options(self, **overrides):
        options = self.service.configure(PushNotificationManagerOptions())
        options.tellan_web_api_key = API_KEY
        options.app_identifier = "orbin-tests"
        options.exponential_backoff_start_ms = 20
        options.exponential_backoff_limit_ms = 200
        options.exponential_backoff_multiplier = 2
        for name, value in overrides.items():
            setattr(options, name, value)
        return options

    def _note(self, where, value):
        with self._changed:
            where.append(value)
            self._changed.notify_all()

    def on_connection(self, status, auth_data):
        self._note(self.connections, (status, auth_data))

    def on_notification(self, topic, change):
        self._note(self.notifications, (topic, change))

    def on_failure(self, status):
        self._note(self.failures, status)

    def on_result(self, status):
        self._note(self.results, status)

    def start(self, max_retries=-1, auth_data=None, **options):
        self.host.start(self.options(**options), self.on_connection, self.on_notification,
                        self.on_failure, auth_data=auth_data, max_retries=max_retries)

    def wait(self, condition):
        with self._changed:
            assert self._changed.wait_for(condition, WAIT)

    def statuses(self):
        with self._changed:
            return [status for status, _ in self.connections]

    def wait_connected(self, count=1):
        self.wait(lambda: self.statuses().count(Status.SUCCESS) >= count)
        assert self.service.wait_until(lambda s: s.open_streams == 1, WAIT)

    def send_and_wait(self, count, topic="Vessa"):
        sent = [self.service.send(topic, version=len(self.service.notifications) * 10)
                for _ in range(count)]
        self.wait(lambda: all((n.topic, n.change) in self.notifications for n in sent))
        return sent

    def settle(self):
        """Returns once the runner has done everything due by now."""
        self.host.run(lambda manager: None)

    def kinds(self):
        return [r.kind for r in self.service.requests]


@contextlib.contextmanager
def a_road():
    with push_service.PushService(api_key=API_KEY) as service:
        push_host = host.PushHost(http_timeout=10.0)
        try:
            yield Road(service, push_host)
        finally:
            push_host.close()


@pytest.fixture
def road(captured):
    with a_road() as built:
        yield built


def assert_delivered_once(road, notifications=None):
    """Every notification sent (of `notifications`) and acknowledged reached
    the callback once."""
    notifications = road.service.notifications if notifications is None else notifications
    ids = {notification.message_id for notification in notifications}
    acked = collections.Counter(i for i in road.service.acked if i in ids)
    assert all(count == 1 for count in acked.values())
    delivered = collections.Counter(road.notifications)
    for notification in notifications:
        if notification.acked:
            assert delivered[(notification.topic, notification.change)] == 1


def test_start_connect_deliver_drain_subscribe_without_leaking_secrets(road, captured):
    road.start()
    road.host.run(lambda manager: manager.SubscribeToMyVessa(
        ACCESS_TOKEN, SUBSCRIBER_TOKEN, road.on_result))
    road.wait_connected()
    assert road.kinds()[:3] == ["checkin", "register", "connect"]
    road.send_and_wait(5)
    road.service.drain()
    assert road.service.wait_until(lambda s: s.streams_opened == 2, WAIT)
    road.send_and_wait(3)
    road.wait(lambda: road.results)
    road.settle()

    assert road.results == [Status.SUCCESS]
    assert road.service.subscriptions == {(SENDER, "Vessa", SUBSCRIBER_TOKEN)}
    # A drained stream is re-opened without a second connection report.
    assert road.statuses() == [Status.SUCCESS]
    assert len(road.notifications) == 8 and len(road.service.acked) == 8
    assert_delivered_once(road)

    auth_data = road.connections[0][1]
    device = road.service.devices[credentials_of(auth_data).client_id]
    security_token = device["security_token"]
    registration_token = auth_data.token.value()
    assert registration_token == device["token"]
    secrets = {"security token": security_token, "registration token": registration_token,
               "access token": ACCESS_TOKEN, "subscriber token": SUBSCRIBER_TOKEN}
    allowed = {  # where each secret may travel
        "security token": {("register", "Authorization"), ("connect", "Authorization"),
                           ("ack", "Authorization")},
        "registration token": set(),
        "access token": {("subscribe", "Authorization")},
        "subscriber token": {("subscribe", "query")},
    }
    for request in road.service.requests:
        places = [(name, value) for name, value in request.headers]
        places += [("query", repr(request.query)), ("path", request.path),
                   ("body", request.body.decode("utf-8", "replace"))]
        for name, secret in secrets.items():
            for place, value in places:
                if secret in value:
                    assert (request.kind, place) in allowed[name], (name, request.kind, place)
    assert any("Tellan token = " in line for line in captured.lines)
    for line in captured.lines:
        for name, secret in secrets.items():
            assert secret not in line, (name, line)


def test_requests_carry_what_the_service_expects(road):
    road.start()
    road.wait_connected()
    road.send_and_wait(1)
    checkin, register, connect, ack = road.service.requests[:4]
    assert checkin.body == b"{'checkin': {}, 'version': 3}"
    device = credentials_of(road.connections[0][1])
    assert register.body.decode() == (
        "&device=%s&info=%s&app=orbin-tests&sender=%s&X-scope=*"
        % (device.client_id, device.version_info, SENDER))
    for request in (connect, ack):
        assert request.header("X-Varn-Api-Key") == API_KEY
        assert request.header("Authorization") == "checkin %s:%s %s" % (
            device.client_id, device.security_token, device.version_info)
        assert request.header("Content-Type") == "application/x-protobuf"
    assert ack.message_id == road.service.notifications[0].message_id


@pytest.mark.parametrize("max_retries", [0, 2])
def test_failing_connections_are_retried_to_the_limit_then_reported(road, max_retries):
    road.service.answer_next("connect", 503, times=None)
    road.start(max_retries=max_retries)
    road.wait(lambda: road.failures)
    road.settle()
    assert road.failures == [Status.TEMPORARILY_UNAVAILABLE]
    assert road.statuses() == [Status.TEMPORARILY_UNAVAILABLE] * (max_retries + 1)
    assert len(road.service.requests_of("connect")) == max_retries + 1
    assert road.host.network.http_errors[503] == max_retries + 1
    assert road.host.runner.pending == 0


def test_offline_road_waits_for_the_network_then_reconnects(road):
    road.start()
    road.wait_connected()
    road.host.network.set_online(False)
    road.service.drop()
    road.wait(lambda: Status.UNAVAILABLE_WHILE_OFFLINE in road.statuses())
    road.settle()
    # The retry found the device offline before sending anything, and is
    # parked: nothing on the clock.
    assert road.host.runner.pending == 0
    assert len(road.service.requests_of("connect")) == 1
    road.host.network.set_online(True)
    road.wait_connected(count=2)
    assert len(road.service.requests_of("connect")) == 2
    road.send_and_wait(2)
    assert_delivered_once(road)


def test_auth_error_registers_again_with_the_same_credentials(road):
    road.start()
    road.wait_connected()
    road.send_and_wait(1)  # a stream that delivered is re-opened at once
    road.service.answer_next("connect", 401)
    road.service.drain()
    road.wait_connected(count=2)
    assert road.kinds() == ["checkin", "register", "connect", "ack", "connect", "register",
                            "connect"]
    assert road.statuses() == [Status.SUCCESS, Status.AUTH_ERROR, Status.SUCCESS]
    first, renewed = road.connections[0][1], road.connections[2][1]
    assert credentials_of(renewed) == credentials_of(first)
    assert renewed.token.value() != first.token.value()
    road.send_and_wait(2)
    assert road.failures == []


def test_a_device_the_service_forgot_is_checked_in_again(road):
    """The service forgets the device: the stream is refused, then the
    registration with the stored credentials; the road drops them, checks
    in anew after a back-off step and connects, telling the host of each
    refusal."""
    road.start()
    road.wait_connected()
    [(_, first)] = road.connections
    road.service.forget_devices()
    road.service.drop()
    road.wait(lambda: road.statuses().count(Status.SUCCESS) == 2)
    assert road.service.wait_until(lambda s: s.open_streams == 1, WAIT)
    refusals = [data for status, data in road.connections if status == Status.AUTH_ERROR]
    # The stream's, with the credentials it used; the registration's, with
    # none left.
    assert len(refusals) == 2
    assert credentials_of(refusals[0]) == credentials_of(first)
    assert refusals[1].credentials.SerializeAsString() == b""
    _, last = road.connections[-1]
    assert credentials_of(last).client_id != credentials_of(first).client_id
    assert road.kinds().count("checkin") == 2
    assert [r.code for r in road.service.requests_of("register")] == [200, 401, 200]
    assert road.failures == []


@pytest.mark.parametrize("code, checkins", [(401, 2), (503, 1)])
def test_a_registration_refused_once_then_accepted_connects(road, code, checkins):
    """Refused as unauthorised, the credentials are dropped and the device
    checks in anew; refused otherwise, the same credentials register again."""
    road.service.answer_next("register", code)
    road.start()
    road.wait_connected()
    assert road.kinds().count("checkin") == checkins
    assert road.statuses()[-1] == Status.SUCCESS
    assert road.failures == []


@pytest.mark.parametrize("max_retries", [0, 2])
def test_registrations_refused_for_every_device_end_through_the_failure_callback(
        road, max_retries):
    """A service that refuses every registration as unauthorised (a revoked
    sender): the road checks in anew once, and a refusal of that checkin's
    registration gives up."""
    road.service.answer_next("register", 401, times=None)
    road.start(max_retries=max_retries)
    road.wait(lambda: road.failures)
    # Time for several more back-off steps (20 ms to 200 ms) to show.
    assert not road.service.wait_until(
        lambda s: len(s.requests_of("checkin")) > max_retries + 2, 1.0)
    road.settle()
    assert road.failures == [Status.AUTH_ERROR]
    assert len(road.service.requests_of("checkin")) <= max_retries + 2
    assert road.statuses() == [Status.AUTH_ERROR]  # the first refusal, told to the host
    assert road.host.runner.pending == 0


def restarting_on_auth_errors(road, purging):
    """`road`'s connection callback, made that of a host that restarts the
    road whenever it hears AUTH_ERROR, from inside the callback, after
    purging the auth data it heard of if `purging`."""
    noted = road.on_connection

    def on_connection(status, auth_data):
        noted(status, auth_data)
        if status == Status.AUTH_ERROR:
            if purging:
                road.host.manager.PurgeAuthData(auth_data, 0, road.on_result)
            road.host.manager.Restart()
    road.on_connection = on_connection


@pytest.mark.parametrize("refused", ["register", "connect"])
@pytest.mark.parametrize("purging", [False, True], ids=["restarts", "purges then restarts"])
def test_a_host_that_restarts_on_every_auth_error_is_paced_by_the_back_off(
        road, refused, purging):
    """Registrations, or streams, refused with 401 for every device, and a
    host that restarts on each AUTH_ERROR, purging first or not: each
    restart waits for the back-off the refusal began (250 ms, doubling up
    to 1 s), so 5 s see a handful of checkins, not hundreds."""
    road.service.answer_next(refused, 401, times=None)
    restarting_on_auth_errors(road, purging)
    road.start(exponential_backoff_start_ms=250, exponential_backoff_limit_ms=1000)
    road.wait(lambda: road.statuses().count(Status.AUTH_ERROR) >= 2)
    assert not road.service.wait_until(lambda s: len(s.requests_of("checkin")) > 12, 5.0)
    road.host.close()
    assert 2 <= len(road.service.requests_of("checkin")) <= 12
    assert len(road.service.requests_of(refused)) <= 13
    assert road.failures == []


def flapping(network, period, stop):
    """Reports the network offline, then online again, every `period`
    seconds until `stop` is set; online at the end."""
    online = True
    while not stop.wait(period):
        online = not online
        network.set_online(online)
    network.set_online(True)


@pytest.mark.parametrize("refused, code", [("register", 401), ("connect", 503)])
def test_a_failing_service_sees_the_schedule_through_a_flapping_network_and_subscriptions(
        refused, code):
    """Two roads side by side, each against a service that refuses the same
    way, each host restarting on every AUTH_ERROR: one on a steady network,
    the other on a network that goes offline and online again every 0.3 s,
    with a host that also subscribes whenever `on_connection` reports
    anything. Over 8 s its service sees at most 1.5 times the checkins,
    registrations and streams of the steady one; once the service accepts,
    the road connects."""
    with a_road() as steady, a_road() as beside:
        for road, subscribes in ((steady, False), (beside, True)):
            road.service.answer_next(refused, code, times=None)
            restarting_on_auth_errors(road, purging=False)
            if subscribes:
                noted = road.on_connection

                def on_connection(status, auth_data, road=road, noted=noted):
                    noted(status, auth_data)
                    road.host.manager.SubscribeToMyVessa(ACCESS_TOKEN, SUBSCRIBER_TOKEN,
                                                         road.on_result)
                road.on_connection = on_connection
        stop = threading.Event()
        flapper = threading.Thread(target=flapping, args=(beside.host.network, 0.3, stop))
        flapper.start()
        try:
            for road in (steady, beside):
                road.start(exponential_backoff_start_ms=100,
                           exponential_backoff_limit_ms=2000)
            time.sleep(8.0)
            seen = [collections.Counter(road.kinds()) for road in (steady, beside)]
        finally:
            stop.set()
            flapper.join()
        for kind in ("checkin", "register", "connect"):
            assert seen[1][kind] * 2 <= seen[0][kind] * 3, (kind, seen)
        assert seen[0][refused] >= 5  # the steady road kept trying
        beside.service.clear_plans()
        beside.wait_connected()
        assert beside.failures == []


def test_silent_stream_times_out_and_is_reopened(road):
    road.service.keepalive_seconds = 0.1
    road.start(ostrel_connection_max_idle_secs=1)
    road.wait_connected()
    road.service.go_silent()
    road.wait(lambda: Status.TIMEOUT_EXCEEDED in road.statuses())
    road.service.go_silent(False)
    road.wait_connected(count=2)
    assert road.host.network.connection_timeouts >= 1
    road.send_and_wait(1)


def test_failed_acknowledgement_still_delivers_then_reconnects(road):
    road.start()
    road.wait_connected()
    road.service.answer_next("ack", 503)
    sent = road.send_and_wait(1)
    road.wait_connected(count=2)
    # Unacknowledged, it comes again on the new stream, and is acknowledged
    # and delivered there.
    first = (sent[0].topic, sent[0].change)
    road.wait(lambda: road.notifications.count(first) == 2)
    assert road.service.acked == [sent[0].message_id]
    assert road.service.wait_until(lambda s: sent[0].writes == 2, WAIT)
    later = road.send_and_wait(2)
    assert_delivered_once(road, later)


def test_restart_checks_in_again_on_a_new_stream(road):
    road.start()
    road.wait_connected()
    road.host.run(lambda manager: manager.Restart())
    road.wait_connected(count=2)
    assert road.kinds() == ["checkin", "register", "connect"] * 2
    assert road.service.streams_opened == 2
    assert road.connections[0][1] != road.connections[1][1]


def test_start_reuses_stored_auth_data(road):
    road.start()
    road.wait_connected()
    stored = TellanAuthData()
    stored.credentials.ParseFromString(road.connections[0][1].credentials.SerializeAsString())
    stored.token.ParseFromString(road.connections[0][1].token.SerializeAsString())
    road.host.run(lambda manager: manager.Start(
        stored, -1, road.on_connection, road.on_notification, road.on_failure))
    road.wait_connected(count=2)
    assert road.kinds() == ["checkin", "register", "connect", "connect"]
    assert road.connections[1][1] == stored


def test_values_no_header_can_carry_never_reach_the_wire(road):
    road.start()
    road.wait_connected()
    # An access token with a line break fails at once, and is not retried.
    road.host.run(lambda manager: manager.SubscribeToMyVessa(
        "token\r\nX-Evil: 1", SUBSCRIBER_TOKEN, road.on_result))
    road.wait(lambda: road.results)
    assert road.results == [Status.INVALID_ARGUMENT]
    # Stored credentials with a line feed are replaced by a new checkin.
    fresh = credentials_of(road.connections[0][1])
    stored = TellanAuthData()
    stored.credentials.ParseFromString(
        Credentials(client_id=fresh.client_id + "\nX-Evil: 1", security_token=fresh.security_token,
                    version_info=fresh.version_info).SerializeToString())
    stored.token.ParseFromString(road.connections[0][1].token.SerializeAsString())
    road.host.run(lambda manager: manager.Start(
        stored, -1, road.on_connection, road.on_notification, road.on_failure))
    road.wait_connected(count=2)
    road.settle()
    assert road.kinds() == ["checkin", "register", "connect"] * 2
    assert road.results == [Status.INVALID_ARGUMENT]
    for request in road.service.requests:
        assert all("X-Evil" not in value for _, value in request.headers)


def test_purge_disconnects_then_unregisters(road):
    road.start()
    road.wait_connected()
    auth_data = road.connections[0][1]
    road.host.run(lambda manager: manager.PurgeAuthData(auth_data, 0, road.on_result))
    road.wait(lambda: road.results)
    assert road.results == [Status.SUCCESS]
    assert road.service.wait_until(lambda s: s.open_streams == 0, WAIT)
    unregister = road.service.requests_of("unregister")
    assert len(unregister) == 1 and unregister[0].body.endswith(b"&X-scope=*&delete=1")
    assert road.service.devices[credentials_of(auth_data).client_id]["token"] is None


def test_purge_then_restart_before_the_stream_ends_runs_both(road):
    road.start()
    road.wait_connected()
    auth_data = road.connections[0][1]

    def purge_then_restart(manager):
        manager.PurgeAuthData(auth_data, 0, road.on_result)
        manager.Restart()  # the stream has not ended yet
    road.host.run(purge_then_restart)
    road.wait(lambda: road.results)
    road.wait_connected(count=2)
    road.settle()
    assert road.results == [Status.SUCCESS]
    assert len(road.service.requests_of("unregister")) == 1
    assert road.service.devices[credentials_of(auth_data).client_id]["token"] is None
    assert credentials_of(road.connections[1][1]) != credentials_of(auth_data)
    road.send_and_wait(2)
    assert road.failures == []


def test_a_burst_of_restarts_while_the_stream_stops_checks_in_once_more(road):
    road.start()
    road.wait_connected()

    def restart_often(manager):
        for _ in range(50):
            manager.Restart()  # the first stops the stream; all wait for its end
    road.host.run(restart_often)
    road.wait_connected(count=2)
    # Time for any initialization started beside the last to show.
    assert not road.service.wait_until(lambda s: len(s.requests_of("checkin")) > 2, 0.5)
    assert len(road.service.requests_of("checkin")) == 2
    assert len(road.service.requests_of("register")) == 2
    assert road.service.streams_opened == 2
    road.send_and_wait(1)
    assert road.failures == []


def test_restart_then_purge_before_the_stream_ends_leaves_the_road_down(road):
    road.start()
    road.wait_connected()
    auth_data = road.connections[0][1]

    def restart_then_purge(manager):
        manager.Restart()  # the stream has not ended yet
        manager.PurgeAuthData(auth_data, 0, road.on_result)
    road.host.run(restart_then_purge)
    road.wait(lambda: road.results)
    assert road.service.wait_until(lambda s: s.open_streams == 0, WAIT)
    # Nothing the restart asked for follows the sign-out.
    assert not road.service.wait_until(lambda s: len(s.requests) > 4, 0.5)
    road.settle()
    assert road.results == [Status.SUCCESS]
    assert road.kinds() == ["checkin", "register", "connect", "unregister"]
    assert road.service.devices[credentials_of(auth_data).client_id]["token"] is None
    assert road.statuses() == [Status.SUCCESS] and road.failures == []


def test_a_callback_that_raises_leaves_the_road_delivering(road):
    raised = []

    def on_notification(topic, change):
        road.on_notification(topic, change)
        if not raised:
            raised.append((topic, change))
            raise ValueError("host bug")
    seen, hook = [], sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        road.host.start(road.options(), road.on_connection, on_notification,
                        road.on_failure)
        road.wait_connected()
        road.send_and_wait(3)
        road.send_and_wait(2)  # and later ones still arrive
        road.settle()
    finally:
        sys.unraisablehook = hook
    assert [(u.exc_type, str(u.exc_value)) for u in seen] == [(ValueError, "host bug")]
    assert len(road.service.acked) == 5
    assert_delivered_once(road)
    assert road.statuses() == [Status.SUCCESS] and road.failures == []


@pytest.mark.parametrize("where", ["on_connection", "on_notification"])
def test_a_callback_exit_reaches_the_host_thread_once_and_the_stream_stays_up(
        road, where, monkeypatch):
    exited, errors = [], []
    monkeypatch.setattr(threading, "excepthook", errors.append)  # what ends a thread

    def exit_once(record):
        def callback(*args):
            record(*args)
            if not exited:
                exited.append(args)
                sys.exit(7)
        return callback
    callbacks = {"on_connection": road.on_connection, "on_notification": road.on_notification}
    callbacks[where] = exit_once(callbacks[where])
    road.host.start(road.options(), callbacks["on_connection"],
                    callbacks["on_notification"], road.on_failure)
    road.wait_connected()
    if where == "on_notification":
        road.send_and_wait(1)
    with pytest.raises(SystemExit) as exit_:
        road.settle()
    road.settle()
    road.send_and_wait(2)
    assert exit_.value.code == 7 and len(exited) == 1
    assert errors == []
    assert road.statuses() == [Status.SUCCESS] and road.failures == []
    assert road.kinds().count("connect") == 1 and road.service.open_streams == 1


def test_close_from_a_callback_ends_the_road_quietly(road, monkeypatch):
    closed, errors = threading.Event(), []
    monkeypatch.setattr(threading, "excepthook", errors.append)

    def on_notification(topic, change):
        road.host.close()
        closed.set()
    road.host.start(road.options(), road.on_connection, on_notification, road.on_failure)
    road.wait_connected()
    road.service.send("Vessa", version=1)
    assert closed.wait(WAIT)
    road.host.runner._thread.join(WAIT)
    road.host.http.wait(WAIT)
    assert errors == []
    assert not road.host.runner._thread.is_alive()
    with pytest.raises(host.RunnerStopped):
        road.settle()


def test_purge_while_offline_reports_so_at_once(road):
    road.start()
    road.wait_connected()
    road.host.network.set_online(False)
    auth_data = road.connections[0][1]
    road.host.run(lambda manager: manager.PurgeAuthData(auth_data, 5, road.on_result))
    road.wait(lambda: road.results)
    road.settle()
    assert road.results == [Status.UNAVAILABLE_WHILE_OFFLINE]
    assert road.service.requests_of("unregister") == []
    assert road.host.runner.pending == 0  # not retried


def test_stream_cut_for_its_bytes_reports_a_status_python_names(road):
    road.start(max_retries=0)
    road.wait_connected()
    # A frame that announces 20000 bytes: cut once 10001 are pending.
    road.service.send_frame(b"\x0a" + push_service._varint(20000) + b"x" * 10100)
    road.wait(lambda: road.failures)
    assert road.statuses() == [Status.SUCCESS, Status.TEMPORARILY_UNAVAILABLE]
    assert road.failures == [Status.TEMPORARILY_UNAVAILABLE]
    for status in road.statuses() + road.failures:
        assert status.name in Status.__members__


def test_host_keeps_the_network_listeners_of_live_managers_only(road):
    network = road.host.network
    for _ in range(39):
        road.start()  # each start drops the manager before it
    # A manager may connect before the next start drops it: only the last
    # one's callbacks say that the live manager connected.
    live = Road(road.service, road.host)
    live.start()
    live.wait_connected()
    assert network.listener_count == 1
    # The live manager still hears the network: a retry parked while offline
    # runs once the network is reported back.
    network.set_online(False)
    road.service.drop()
    live.wait(lambda: Status.UNAVAILABLE_WHILE_OFFLINE in live.statuses())
    connected = live.statuses().count(Status.SUCCESS)
    network.set_online(True)
    live.wait(lambda: live.statuses().count(Status.SUCCESS) > connected)
    assert road.service.wait_until(lambda s: s.open_streams == 1, WAIT)
    road.host.run(lambda manager: None)
    assert network.listener_count == 1


def _build_that_raises(network):
    network.ListenForNetworkStatusChange(lambda online: None)
    raise RuntimeError("no manager")


def _build_of_a_tuple(network):
    network.ListenForNetworkStatusChange(lambda online: None)
    return (object(),)  # a tuple cannot be weakly referenced


@pytest.mark.parametrize("build, error", [(_build_that_raises, RuntimeError),
                                          (_build_of_a_tuple, TypeError)],
                         ids=["build_raises", "tuple_result"])
def test_network_forgets_the_listeners_of_a_build_it_cannot_watch(build, error):
    push_host = host.PushHost()
    network = push_host.network
    try:
        with pytest.raises(error):
            network.listening_while_alive(lambda: build(network))
        assert network.listener_count == 0
    finally:
        push_host.close()


# Run in a child process: a crash must fail the test, not end pytest.
_GC_CHILD = r"""
import gc
import sys
import threading
import time

import host
import push_service
from orbin.instrumentation.instrumentation import LogLevel
from orbin.instrumentation.logging import Logger
from orbin.invalidations.push_notification_manager import PushNotificationManagerOptions

point = sys.argv[1]
service = push_service.PushService().start()


class Client:
    # Owns the host; its callbacks hold events only, so nothing but the
    # client keeps the manager (a callback holding its owner would make a
    # cycle through native code, which the collector cannot see).

    def __init__(self):
        self.host = host.PushHost(http_timeout=5.0)
        connected, failed = self.connected, self.failed = threading.Event(), threading.Event()
        self.on_connection = lambda status, auth_data: (
            connected if status.name == "SUCCESS" else failed).set()
        self.on_notification = lambda topic, change: None
        self.on_failure = lambda status: None


client = Client()
options = service.configure(PushNotificationManagerOptions())
options.exponential_backoff_start_ms = 300
options.exponential_backoff_limit_ms = 300
options.exponential_backoff_multiplier = 2
if point == "retry pending":
    service.answer_next("connect", 503, times=None)
client.host.start(options, client.on_connection, client.on_notification, client.on_failure)
if point == "retry pending":
    assert client.failed.wait(10)
    assert client.host.runner.call(lambda: client.host.runner.pending) >= 1
else:
    assert client.connected.wait(10)
    assert service.wait_until(lambda s: s.open_streams == 1)
if point == "ack in flight":
    service.stall_next("ack")
    service.send("Vessa", version=1)
    assert service.wait_until(lambda s: s.stalled == 1)

runner = client.host.runner
connects = len(service.requests_of("connect"))
del client
gc.collect()

# The road goes on without its owner: the stream ends, the acknowledgement
# is answered with an error to record, the retry comes due.
service.release_stalled(503)
service.send("Vessa", version=2)
service.drain()
assert service.wait_until(lambda s: s.open_streams == 0 and s.stalled == 0)
for thread in threading.enumerate():
    if thread.name == "http-transfer":
        thread.join(10)
done = threading.Event()
runner.post(done.set, 0.5)
assert done.wait(10)
gc.collect()
# The manager is gone: nothing reconnected.
assert len(service.requests_of("connect")) == connects
service.stop()
print("survived")
"""


@pytest.mark.parametrize("point", ["stream open", "ack in flight", "retry pending"])
def test_collecting_the_host_objects_mid_road_never_crashes(point):
    # The child loads the module this process loaded (the sanitizer build
    # under `make test-asan`).
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(orbin.__file__), os.path.join(root, "examples")]))
    child = subprocess.run([sys.executable, "-c", _GC_CHILD, point], env=env,
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.strip() == "survived"


# Run in a child process: a road that hangs the manager's thread must fail
# the test, not hang pytest.
_RESUBSCRIBE_CHILD = r"""
import sys
import threading
import time

import host
import push_service
from orbin.invalidations.push_notification_manager import PushNotificationManagerOptions
from orbin.proto.status_proto import Status

call, access_token, subscriber_token = sys.argv[1:]
service = push_service.PushService().start()
push_host = host.PushHost(http_timeout=10.0)
connected = threading.Event()
stored = []


def on_connection(status, auth_data):
    if status == Status.SUCCESS:
        stored.append(auth_data)
        connected.set()


push_host.start(service.configure(PushNotificationManagerOptions()), on_connection,
                lambda topic, change: None, lambda status: None)
assert connected.wait(15)

# A host that subscribes again whenever its subscription is cancelled, as it
# must after a restart or sign-out.
results = []  # of each subscription call
served = threading.Event()


def subscribe(manager):
    index = len(results)
    results.append([])

    def on_result(status):
        results[index].append(status)
        if status == Status.CANCELLED:
            subscribe(manager)
        elif status == Status.SUCCESS:
            served.set()
    manager.SubscribeToMyVessa(access_token, subscriber_token, on_result)


def subscribe_then_call(manager):
    subscribe(manager)  # waits for its pacing token
    if call == "restart":
        manager.Restart()
    else:
        manager.PurgeAuthData(stored[0], 0, lambda status: None)


push_host.run(subscribe_then_call)
assert served.wait(30), results
push_host.run(lambda manager: None)
assert all(len(result) == 1 for result in results), results
assert all(result == [Status.CANCELLED] for result in results[:-1]), results
assert results[-1] == [Status.SUCCESS], results
assert service.subscriptions == {(SENDER, "Vessa", subscriber_token)}, service.subscriptions
push_host.close()
service.stop()
print("served")
""".replace("SENDER", repr(SENDER))


@pytest.mark.parametrize("call", ["restart", "purge"])
def test_subscribing_again_from_a_cancelled_subscription_lets_the_call_return(call):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(orbin.__file__), os.path.join(root, "examples")]))
    try:
        child = subprocess.run(
            [sys.executable, "-c", _RESUBSCRIBE_CHILD, call, ACCESS_TOKEN, SUBSCRIBER_TOKEN],
            env=env, capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired:
        child = None
    assert child is not None, "the %s never returned: the manager's thread hangs" % call
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.strip() == "served"


@pytest.fixture(params=["plain", "tls"])
def kept_road(request, captured):
    """A road whose service and host speak plain HTTP, or TLS."""
    server_context = client_context = None
    if request.param == "tls":
        server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_context.load_cert_chain(loopback_tls.CERTIFICATE)
        client_context = loopback_tls.trusting_context()
    with push_service.PushService(api_key=API_KEY, ssl_context=server_context) as service:
        push_host = host.PushHost(http_timeout=10.0, ssl_context=client_context)
        try:
            yield Road(service, push_host)
        finally:
            push_host.close()


def test_acknowledgements_go_on_a_few_kept_connections(kept_road):
    kept_road.start()
    kept_road.wait_connected()
    for _ in range(4):
        kept_road.send_and_wait(50)
    assert kept_road.service.wait_until(lambda s: len(s.acked) == 200, WAIT)
    assert_delivered_once(kept_road)
    # The stream's own, and a few for checkin, registration and acknowledgements.
    assert kept_road.service.connections_accepted <= 5
    assert kept_road.failures == []


def test_a_service_closing_kept_connections_quietly_loses_no_notification(road):
    road.service.close_quietly("after reply")
    road.start()
    road.wait_connected()
    for _ in range(10):
        road.send_and_wait(2)
    assert road.service.wait_until(lambda s: len(s.acked) == 20, WAIT)
    assert_delivered_once(road)
    assert len(road.notifications) == 20
    assert road.statuses() == [Status.SUCCESS] and road.service.streams_opened == 1
    assert road.failures == []


class TimerProbe:
    """A 10 ms timer on the runner's thread, armed again each time it runs,
    and a call from the host's thread every 50 ms; keeps how late each ran
    and how long each call took."""

    def __init__(self, runner):
        self.runner = runner
        self.late = []
        self.calls = []
        self._stopped = threading.Event()
        self._arm()
        self._caller = threading.Thread(target=self._call, daemon=True)
        self._caller.start()

    def _arm(self):
        due = time.monotonic() + 0.01
        self.runner.post(lambda: self._ran(due), 0.01)

    def _ran(self, due):
        self.late.append(time.monotonic() - due)
        if not self._stopped.is_set():
            self._arm()

    def _call(self):
        while not self._stopped.wait(0.05):
            start = time.monotonic()
            self.runner.call(lambda: None, timeout=30)
            self.calls.append(time.monotonic() - start)

    def stop(self):
        self._stopped.set()
        self._caller.join(30)


def sent_delivered_once(road, sent, timeout):
    """Whether every notification of `sent` reached the callback, once,
    within `timeout` seconds."""
    wanted = collections.Counter((n.topic, n.change) for n in sent)
    with road._changed:
        road._changed.wait_for(lambda: all(
            (n.topic, n.change) in road.notifications for n in sent), timeout)
        delivered = collections.Counter(road.notifications)
    return {key: delivered[key] for key in wanted} == wanted


def send_burst(road, count):
    return [road.service.send("Vessa", version=len(road.service.notifications) * 10)
            for _ in range(count)]


def test_a_service_that_answers_late_never_holds_the_runner(kept_road):
    kept_road.start()
    kept_road.wait_connected()
    kept_road.service.answer_late(0.03)
    probe = TimerProbe(kept_road.host.runner)
    try:
        sent = send_burst(kept_road, 300)
        assert sent_delivered_once(kept_road, sent, 60)
    finally:
        probe.stop()
    assert max(probe.late) <= 0.25 and len(probe.late) > 100
    assert max(probe.calls) <= 0.25 and probe.calls
    # And the host closes the road promptly in the middle of a burst.
    sent = send_burst(kept_road, 50)
    kept_road.wait(lambda: len(kept_road.notifications) >= 305)
    start = time.monotonic()
    kept_road.host.close()
    assert time.monotonic() - start <= 1.0
    assert kept_road.failures == []


def test_a_service_closing_each_connection_after_its_reply_loses_no_notification(kept_road):
    kept_road.service.close_quietly("just after reply")
    kept_road.start()
    kept_road.wait_connected()
    sent = send_burst(kept_road, 200)
    assert sent_delivered_once(kept_road, sent, 60)
    assert len(kept_road.notifications) == 200
    assert kept_road.failures == []


@pytest.mark.parametrize("slash", ["", "/"], ids=["base", "base_ending_in_a_slash"])
def test_the_host_declares_the_acknowledgements_idempotent_and_no_other_request(road, slash):
    # The client asks is_idempotent only of a request that failed after it
    # was written: here it is asked of every request the road sends.
    client = road.host.http
    verdicts = []

    def execute(context, delegate):
        verdicts.append((urllib.parse.urlsplit(context.url).path, client._is_idempotent(context)))
        type(client).Execute(client, context, delegate)
    client.Execute = execute
    road.start(ostrel_connection_base_uri=road.service.base_url + slash)
    road.wait_connected()
    road.send_and_wait(2)
    assert road.service.wait_until(lambda s: len(s.acked) == 2, WAIT)
    road.settle()
    assert set(road.kinds()) == {"checkin", "register", "connect", "ack"}
    assert {path for path, _ in verdicts} >= {"/checkin", "/register", push_service.ACK_PATH}
    assert all(verdict == (path == push_service.ACK_PATH) for path, verdict in verdicts)
