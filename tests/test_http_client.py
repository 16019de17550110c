"""The example host's HTTP client driving Python delegates."""
import http.server
import threading
import types

import pytest

import http_client
from orbin.proto.status_proto import Status
from orbin.transport.http_client import HttpMethod
from orbin.transport.http_delegate import HttpDelegate


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")


@pytest.fixture(scope="module")
def base_url():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    yield "http://127.0.0.1:%d" % server.server_address[1]
    server.shutdown()
    server.server_close()


def request(url):
    return types.SimpleNamespace(
        http_method=HttpMethod.GET, url=url, headers=[], has_body_data_sender=False,
        has_async_data_reader=False, request_body_size=-1, max_idle_seconds=-2**63)


class Delegate(HttpDelegate):
    def __init__(self, failing=None):
        super().__init__()
        self.failing = failing
        self.completions = []

    def _maybe_fail(self, operation):
        if operation == self.failing:
            raise KeyError(operation)

    def OnResponseCodeReceived(self, http_code):
        self._maybe_fail("OnResponseCodeReceived")

    def OnResponseHeaderReceived(self, key, value):
        self._maybe_fail("OnResponseHeaderReceived")

    def OnResponseDataChunkReceived(self, buffer):
        self._maybe_fail("OnResponseDataChunkReceived")

    def FlushReceivedDataChunksAsync(self, callback):
        self._maybe_fail("FlushReceivedDataChunksAsync")
        callback()

    def OnResponseComplete(self, transport_status):
        self.completions.append(transport_status)
        self._maybe_fail("OnResponseComplete")

    def IsOnline(self):
        self._maybe_fail("IsOnline")
        return True


@pytest.mark.parametrize("failing", [
    "IsOnline", "OnResponseCodeReceived", "OnResponseHeaderReceived",
    "OnResponseDataChunkReceived", "FlushReceivedDataChunksAsync",
])
def test_failing_delegate_is_completed_once_and_its_error_propagates(base_url, failing):
    delegate = Delegate(failing)
    with pytest.raises(KeyError):
        http_client.HttpClient(timeout=5).Execute(request(base_url + "/"), delegate)
    assert delegate.completions == [Status.NETWORK_TRANSPORT_ERROR]


def test_failing_completion_is_not_repeated(base_url):
    delegate = Delegate("OnResponseComplete")
    with pytest.raises(KeyError):
        http_client.HttpClient(timeout=5).Execute(request(base_url + "/"), delegate)
    assert delegate.completions == [Status.SUCCESS]
