"""The loopback push service at the protocol level: requests as the native
client makes them, replies read with the module's own message classes."""
import http.client
import json
import socket
import struct
import time
import urllib.parse

import pytest

import push_service
from host import message_class

PACKAGE = "varnel.brasmo.ostrel.connection.v1alpha1."

StreamBody = message_class("varnel.rpc.StreamBody")
Downstream = message_class(PACKAGE + "ConnectDownstreamResponse")
AckRequest = message_class(PACKAGE + "AckRequest")


@pytest.fixture
def service():
    with push_service.PushService() as running:
        yield running


def call(service, method, path, body=b"", headers=()):
    parts = urllib.parse.urlsplit(service.base_url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    connection.request(method, path, body=body, headers=dict(headers))
    response = connection.getresponse()
    return response.status, response.read()


def check_in_and_register(service):
    """Credentials as the client gets them; returns the connection headers."""
    code, body = call(service, "POST", "/checkin", b"{'checkin': {}, 'version': 3}",
                      [("Content-Type", "application/json")])
    assert code == 200
    reply = json.loads(body)
    device, secret, version = reply["corvane_id"], reply["security_token"], reply["version_info"]
    form = "&device=%s&info=%s&app=app&sender=647129305818&X-scope=*" % (device, version)
    code, body = call(service, "POST", "/register", form.encode(),
                      [("Authorization", "Corvauth %s:%s" % (device, secret)),
                       ("Content-Type", "application/x-www-form-urlencoded")])
    assert code == 200 and body.startswith(b"token=") and len(body) > len(b"token=")
    return [("X-Varn-Api-Key", "key"),
            ("Authorization", "checkin %s:%s %s" % (device, secret, version)),
            ("Content-Type", "application/x-protobuf")], form, secret


class Stream:
    """The client end of a streaming connection, read frame by frame."""

    def __init__(self, service, headers):
        parts = urllib.parse.urlsplit(service.base_url)
        self.connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
        self.connection.request("GET", push_service.CONNECT_PATH, headers=dict(headers))
        self.response = self.connection.getresponse()
        self.pending = b""

    def entries(self, count):
        """Reads until `count` entries (messages and noops) have arrived; a
        body of whole frames in a row is one StreamBody."""
        while True:
            frame = StreamBody.FromString(self.pending)
            if len(frame.messages) + len(frame.noop) >= count:
                self.pending = b""
                return ([Downstream.FromString(m) for m in frame.messages],
                        [Downstream.FromString(n) for n in frame.noop])
            chunk = self.response.read1(65536)
            assert chunk, "the stream ended early"
            self.pending += chunk

    def close(self):
        self.connection.close()


def test_road_from_checkin_to_acknowledged_notifications(service):
    headers, _, _ = check_in_and_register(service)
    stream = Stream(service, headers)
    assert stream.response.status == 200
    assert stream.response.getheader("Transfer-Encoding") == "chunked"
    first = service.send("Vessa", version=41)
    second = service.send("team-vessa-7", data={"title": "SYNC_WITH_EMM", "version": "7"})
    messages, _ = stream.entries(2)
    assert [(m.WhichOneof("response_type"), m.message.message_id, m.message.topic,
             dict(m.message.data)) for m in messages] == [
        ("message", first.message_id, "Vessa", {"version": "41"}),
        ("message", second.message_id, "team-vessa-7",
         {"title": "SYNC_WITH_EMM", "version": "7"})]
    assert first.change == 42

    ack = AckRequest()
    ack.ack.message_id = first.message_id
    assert call(service, "POST", push_service.ACK_PATH, ack.SerializeToString(), headers)[0] == 200
    assert service.acked == [first.message_id]
    assert [n.acked for n in service.notifications] == [True, False]

    service.drain()
    assert stream.response.read() == b""  # the body ends cleanly
    assert service.wait_until(lambda s: s.open_streams == 0)
    assert [r.kind for r in service.requests] == ["checkin", "register", "connect", "ack"]


def test_notifications_sent_while_no_stream_is_open_wait_for_the_next(service):
    headers, _, _ = check_in_and_register(service)
    waiting = service.send("Vessa", version=1)
    stream = Stream(service, headers)
    messages, _ = stream.entries(1)
    assert messages[0].message.message_id == waiting.message_id
    stream.close()


@pytest.mark.parametrize("sent", ["after_the_drain", "unwritten_before_it"])
def test_notifications_of_a_stream_that_ends_late_reach_the_next(service, monkeypatch, sent):
    headers, _, _ = check_in_and_register(service)
    old = Stream(service, headers)
    assert service.wait_until(lambda s: s.open_streams == 1)
    close = service._close_stream

    def close_late(stream):
        if stream.number == 1:
            time.sleep(1)
        close(stream)
    monkeypatch.setattr(service, "_close_stream", close_late)
    if sent == "unwritten_before_it":
        service.go_silent()
        notifications = [service.send("Vessa", version=v) for v in range(3)]
    service.drain()
    service.go_silent(False)
    assert old.response.read() == b""  # its body has ended; its close comes late
    if sent == "after_the_drain":
        notifications = [service.send("Vessa", version=v) for v in range(3)]
    new = Stream(service, headers)
    messages, _ = new.entries(3)
    assert [m.message.message_id for m in messages] == [n.message_id for n in notifications]
    new.close()


def test_keepalives_flow_until_the_service_goes_silent(service):
    service.keepalive_seconds = 0.05
    headers, _, _ = check_in_and_register(service)
    stream = Stream(service, headers)
    _, noops = stream.entries(2)
    assert [n.WhichOneof("response_type") for n in noops] == ["no_op", "no_op"]
    service.go_silent()
    stream.connection.sock.settimeout(0.5)
    late = 0
    with pytest.raises(socket.timeout):
        while True:
            assert stream.response.read1(65536)
            late += 1
    assert late <= 1  # a keep-alive already on its way when told
    stream.close()


def test_dropped_stream_ends_without_a_clean_end(service):
    headers, _, _ = check_in_and_register(service)
    stream = Stream(service, headers)
    assert service.wait_until(lambda s: s.open_streams == 1)
    service.drop()
    with pytest.raises((http.client.IncompleteRead, ConnectionError)):
        stream.response.read()


def test_unknown_or_unregistered_devices_are_refused(service):
    headers, form, secret = check_in_and_register(service)
    forged = [(k, v.replace(secret, "0" * len(secret))) for k, v in headers]
    assert call(service, "GET", push_service.CONNECT_PATH, headers=forged)[0] == 401
    register_headers = [("Authorization", headers[1][1].replace("checkin ", "Corvauth ")
                         .rsplit(" ", 1)[0])]
    code, body = call(service, "POST", "/register", (form + "&delete=1").encode(),
                      register_headers)
    assert code == 200 and body.startswith(b"token=")
    assert call(service, "GET", push_service.CONNECT_PATH, headers=headers)[0] == 401
    assert [r.kind for r in service.requests][-2:] == ["unregister", "connect"]


@pytest.mark.parametrize("kind, code", [("connect", 503), ("connect", 401), ("checkin", 500)])
def test_answers_as_told_once_then_normally(service, kind, code):
    headers, _, _ = check_in_and_register(service)
    service.answer_next(kind, code)
    path, method = {"connect": (push_service.CONNECT_PATH, "GET"),
                    "checkin": ("/checkin", "POST")}[kind]
    assert call(service, method, path, headers=headers)[0] == code
    if kind == "connect":
        stream = Stream(service, headers)
        assert stream.response.status == 200
        stream.close()
    else:
        assert call(service, method, path)[0] == 200


@pytest.mark.parametrize("code", [None, 503])
def test_stalled_request_is_answered_once_released(service, code):
    headers, _, _ = check_in_and_register(service)
    service.stall_next("ack")
    parts = urllib.parse.urlsplit(service.base_url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    ack = AckRequest()
    ack.ack.message_id = "m9"
    connection.request("POST", push_service.ACK_PATH, body=ack.SerializeToString(),
                       headers=dict(headers))
    assert service.wait_until(lambda s: s.stalled == 1)
    assert service.requests_of("ack")[0].code == 0
    service.release_stalled(code)
    assert connection.getresponse().status == (code or 200)
    assert service.acked == ([] if code else ["m9"])


def test_topic_subscription_needs_the_bearer_token(service):
    path = "/v1/perusertopics/647129305818/rel/topics?subscriber_token=sub%2Ftoken"
    body = b"{'public_topic_name': 'Vessa'}"
    json_type = ("Content-Type", "application/json")
    assert call(service, "POST", path, body, [json_type])[0] == 401
    code, reply = call(service, "POST", path, body, [json_type, ("Authorization", "OAuth at")])
    assert (code, json.loads(reply)) == (200, {})
    assert service.subscriptions == {("647129305818", "Vessa", "sub/token")}
    delete = "/v1/perusertopics/647129305818/rel/topics/Vessa?subscriber_token=sub%2Ftoken"
    assert call(service, "DELETE", delete, headers=[("Authorization", "OAuth at")])[0] == 200
    assert service.subscriptions == set()


# Topics as the client sends them: escaped as a path segment in the
# address, escaped for a single-quoted string in the body.
@pytest.mark.parametrize("topic, in_body", [
    ("team-vessa-a/b", "team-vessa-a/b"),
    ("team-vessa-it's", "team-vessa-it\\'s"),
    ("team-vessa-a\\b", "team-vessa-a\\\\b"),
    ("team-vessa-\n%41", "team-vessa-\\u000a%41"),
])
def test_topics_are_read_as_the_client_writes_them(service, topic, in_body):
    authorization = [("Authorization", "OAuth at")]
    path = "/v1/perusertopics/647129305818/rel/topics"
    body = ("{'public_topic_name': '%s', 'is_public': true}" % in_body).encode()
    assert call(service, "POST", path + "?subscriber_token=s", body, authorization)[0] == 200
    assert service.subscriptions == {("647129305818", topic, "s")}
    segment = urllib.parse.quote(topic, safe="-._~!$&'()*+,;=:@")
    delete = "%s/%s?subscription.is_public=true&subscriber_token=s" % (path, segment)
    assert call(service, "DELETE", delete, headers=authorization)[0] == 200
    assert service.subscriptions == set()


def test_service_listens_on_loopback_only():
    with pytest.raises(ValueError):
        push_service.PushService(host="0.0.0.0")


def acknowledge(service, headers, message_id):
    ack = AckRequest()
    ack.ack.message_id = message_id
    assert call(service, "POST", push_service.ACK_PATH, ack.SerializeToString(), headers)[0] == 200


def test_what_a_device_did_not_acknowledge_goes_again_first_on_its_next_stream(service):
    headers, _, _ = check_in_and_register(service)
    stream = Stream(service, headers)
    sent = [service.send("Vessa", version=v) for v in range(3)]
    stream.entries(3)
    acknowledge(service, headers, sent[1].message_id)
    acknowledge(service, headers, sent[1].message_id)  # again: as once
    stream.close()
    assert service.wait_until(lambda s: s.open_streams == 0)
    later = service.send("Vessa", version=3)
    again = Stream(service, headers)
    messages, _ = again.entries(3)
    assert [m.message.message_id for m in messages] == [
        sent[0].message_id, sent[2].message_id, later.message_id]
    for notification in (sent[0], sent[2], later):
        acknowledge(service, headers, notification.message_id)
    again.close()
    assert service.wait_until(lambda s: s.open_streams == 0)
    last = Stream(service, headers)  # nothing left to send again
    newest = service.send("Vessa", version=4)
    messages, _ = last.entries(1)
    assert [m.message.message_id for m in messages] == [newest.message_id]
    # Counted once each write has returned, which may be after the read.
    assert service.wait_until(lambda s: [n.writes for n in s.notifications] == [2, 1, 2, 1, 1])
    last.close()


def test_a_frame_whose_write_fails_goes_to_the_next_stream_with_those_behind_it(
        service, monkeypatch):
    headers, _, _ = check_in_and_register(service)
    stream = Stream(service, headers)
    assert service.wait_until(lambda s: s.open_streams == 1)
    # The client resets the stream's connection; the service finds out as it
    # writes.
    monkeypatch.setattr(push_service, "_peer_closed", lambda sock: False)
    stream.connection.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      struct.pack("ii", 1, 0))
    stream.close()
    service.go_silent()
    sent = [service.send("Vessa", version=v) for v in range(3)]
    service.go_silent(False)
    assert service.wait_until(lambda s: s.open_streams == 0)
    monkeypatch.undo()
    again = Stream(service, headers)
    messages, _ = again.entries(3)
    assert [m.message.message_id for m in messages] == [n.message_id for n in sent]
    assert service.wait_until(lambda s: [n.writes for n in sent] == [1, 1, 1])
    again.close()
