"""What the whole push road costs per notification, against one plain POST.

Road: the loopback push service sends N notifications on an open stream;
each is framed, parsed, acknowledged over HTTP and handed to the manager's
notification callback in Python. Floors: N POSTs of an acknowledgement's
size with Python's own http.client to an http.server in this process, one
after another on the bench's thread, each on a new connection, and all on
one kept-alive connection: what each notification's acknowledgement costs
at the least, without and with the connection the road keeps. Runs of the
three alternate and the figures are ratios of their medians, so they hold
on a busy machine. For scale, the native share: the same N frames parsed
with the module's message classes and handed to a Python function, without
the road.

Then the road against services 30 and 100 ms away (each reply that late, as
across the internet), with --far-count notifications: the time per
notification, and how late a 10 ms timer on the runner's thread ran at worst
meanwhile (the runner waits for a service a moment at most).

Last, the host on threads beside the same host under gevent's monkey
patching (a child of this run): the road per notification, a
`runner.call(lambda: None)` from the host's thread (the main greenlet), and
a burst of --burst notifications sent at once, with how late a 10 ms timer
on the runner and a `runner.call` made meanwhile ran at worst.

Run with `make bench-push` (N defaults to 1000; --count changes it).
"""

import sys

if __name__ == "__main__" and "--gevent" in sys.argv:
    from gevent import monkey
    monkey.patch_all()

import argparse
import contextlib
import http.client
import json
import http.server
import logging
import os
import socket
import statistics
import subprocess
import threading
import time

import host
import push_service
from orbin.invalidations.push_notification_manager import PushNotificationManagerOptions

StreamBody = host.message_class("varnel.rpc.StreamBody")
Downstream = host.message_class(
    "varnel.brasmo.ostrel.connection.v1alpha1.ConnectDownstreamResponse")
AckRequest = host.message_class("varnel.brasmo.ostrel.connection.v1alpha1.AckRequest")


def frames(count):
    return [push_service.encode_frame([push_service.encode_message(
        "m%d" % i, "Vessa", {"version": str(i)})]) for i in range(count)]


def direct(encoded, callback):
    """Parses each frame and hands each message on, as the road would."""
    for frame in encoded:
        for entry in StreamBody.FromString(frame).messages:
            message = Downstream.FromString(entry).message
            callback(message.topic, int(message.data["version"]) + 1)


def time_direct(count):
    encoded = frames(count)
    received = []
    start = time.perf_counter()
    direct(encoded, lambda topic, change: received.append((topic, change)))
    elapsed = time.perf_counter() - start
    assert len(received) == count
    return elapsed


class Counter:
    """Counts the notifications; wakes the bench once `target` arrived (not
    at each one, which would cost the road a thread switch apiece)."""

    def __init__(self, target):
        self.count = 0
        self.target = target
        self.connected = threading.Event()
        self.arrived = threading.Event()

    def on_connection(self, status, auth_data):
        if status.name == "SUCCESS":
            self.connected.set()

    def on_notification(self, topic, change):
        self.count += 1  # on the runner's thread alone
        if self.count >= self.target:
            self.arrived.set()

    def on_failure(self, status):
        print("road failed: %s" % status.name, file=sys.stderr)


class TimerProbe:
    """A timer on the runner's thread every `period` seconds; keeps how late
    each ran."""

    def __init__(self, runner, period=0.01):
        self.runner = runner
        self.period = period
        self.latest = 0.0
        self.stopped = False
        self._arm()

    def _arm(self):
        due = time.monotonic() + self.period
        self.runner.post(lambda: self._ran(due), self.period)

    def _ran(self, due):
        self.latest = max(self.latest, time.monotonic() - due)
        if not self.stopped:
            self._arm()


@contextlib.contextmanager
def open_road(counter):
    """A loopback service and a host whose road to it is open; yields both."""
    with push_service.PushService() as service, host.PushHost(http_timeout=30.0) as push_host:
        options = service.configure(PushNotificationManagerOptions())
        options.exponential_backoff_start_ms = 100
        options.exponential_backoff_limit_ms = 1000
        options.exponential_backoff_multiplier = 2
        push_host.start(options, counter.on_connection, counter.on_notification,
                        counter.on_failure)
        if not (counter.connected.wait(30) and
                service.wait_until(lambda s: s.open_streams == 1, 30)):
            raise SystemExit("the road did not connect")
        yield service, push_host


def time_road(count, answer_late=0.0):
    """Seconds for `count` notifications through the road, and the worst
    lateness of a timer on the runner meanwhile."""
    counter = Counter(count)
    with open_road(counter) as (service, push_host):
        service.answer_late(answer_late)
        probe = TimerProbe(push_host.runner)
        start = time.perf_counter()
        for i in range(count):
            service.send("Vessa", version=i)
        if not counter.arrived.wait(300):
            raise SystemExit("only %d of %d notifications arrived" % (counter.count, count))
        elapsed = time.perf_counter() - start
        probe.stopped = True
        if len(service.acked) != count:
            raise SystemExit("%d of %d notifications acknowledged" % (len(service.acked), count))
    return elapsed, probe.latest


class _Acknowledging(http.server.BaseHTTPRequestHandler):
    """Answers a POST as the push service answers an acknowledgement."""

    protocol_version = "HTTP/1.1"

    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "0")
        if self.close_connection:  # the client asked for it
            self.send_header("Connection", "close")
        self.end_headers()


def _connect(host_name, port):
    connection = http.client.HTTPConnection(host_name, port, timeout=30)
    connection.connect()
    # As the example client: a request's head and body go out at once.
    connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return connection


def time_posts(count, kept_alive):
    """Seconds for `count` acknowledgement-sized POSTs, each on a new
    connection or all on one."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Acknowledging)
    server.daemon_threads = True
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    host_name, port = server.server_address
    ack = AckRequest()
    ack.ack.message_id = "m%d" % count
    body = ack.SerializeToString()
    headers = {"Content-Type": "application/x-protobuf"}
    if not kept_alive:
        headers["Connection"] = "close"
    connection = None
    try:
        start = time.perf_counter()
        for _ in range(count):
            if connection is None:
                connection = _connect(host_name, port)
            connection.request("POST", push_service.ACK_PATH, body, headers)
            response = connection.getresponse()
            response.read()
            if not kept_alive:
                connection.close()
                connection = None
            if response.status != 200:
                raise SystemExit("the plain POST got %d" % response.status)
        return time.perf_counter() - start
    finally:
        if connection is not None:
            connection.close()
        server.shutdown()
        server.server_close()
        serving.join()


def time_calls(count=2000):
    """Seconds a runner.call(lambda: None) from this thread takes: the
    median and the 99th percentile."""
    runner = host.TaskRunner()
    try:
        took = []
        for _ in range(count):
            start = time.perf_counter()
            runner.call(lambda: None)
            took.append(time.perf_counter() - start)
    finally:
        runner.shutdown()
    took.sort()
    return statistics.median(took), took[int(len(took) * 0.99)]


def time_burst(count):
    """A burst of `count` notifications sent at once: seconds until all
    arrived, and how late at worst a timer on the runner ran and a
    runner.call from this thread came back meanwhile."""
    counter = Counter(count)
    with open_road(counter) as (service, push_host):
        probe = TimerProbe(push_host.runner)
        start = time.perf_counter()
        for i in range(count):
            service.send("Vessa", version=i)
        worst_call = 0.0
        while not counter.arrived.is_set():
            asked = time.perf_counter()
            push_host.runner.call(lambda: None)
            worst_call = max(worst_call, time.perf_counter() - asked)
            counter.arrived.wait(0.005)
            if time.perf_counter() - start > 300:
                raise SystemExit("only %d of %d notifications arrived" % (counter.count, count))
        elapsed = time.perf_counter() - start
        probe.stopped = True
    return elapsed, probe.latest, worst_call


def host_figures(args):
    """The figures of the host beside the other model's, in seconds."""
    road = statistics.median(time_road(args.count)[0] for _ in range(args.runs))
    call, call_p99 = time_calls()
    burst = [time_burst(args.burst) for _ in range(args.runs)]
    return {"road": road / args.count, "call": call, "call_p99": call_p99,
            "burst": statistics.median(seconds for seconds, _, _ in burst) / args.burst,
            "burst_timer": max(late for _, late, _ in burst),
            "burst_call": max(call for _, _, call in burst)}


def compare_hosts(args):
    threads = host_figures(args)
    child = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--gevent", "--count", str(args.count),
         "--runs", str(args.runs), "--burst", str(args.burst)],
        stdout=subprocess.PIPE, check=True, env=os.environ)
    gevent = json.loads(child.stdout)
    print("the host on threads and under gevent (median of %d runs), load average "
          "%.2f %.2f %.2f:" % (args.runs, *os.getloadavg()))
    print("  %-34s %10s %10s %7s" % ("", "threads", "gevent", "ratio"))
    rows = [("road, per notification", "road"), ("runner.call, median", "call"),
            ("runner.call, 99th percentile", "call_p99"),
            ("burst of %d, per notification" % args.burst, "burst"),
            ("burst: runner's timer late at worst", "burst_timer"),
            ("burst: runner.call at worst", "burst_call")]
    for label, key in rows:
        print("  %-34s %7.3f ms %7.3f ms %7.2f" % (
            label, threads[key] * 1e3, gevent[key] * 1e3, gevent[key] / threads[key]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.partition("\n")[0])
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--far-count", type=int, default=100)
    parser.add_argument("--burst", type=int, default=3000)
    parser.add_argument("--gevent", action="store_true",
                        help="under gevent: print the host's figures, as JSON")
    parser.add_argument("--hosts-only", action="store_true",
                        help="only the host on threads beside the host under gevent")
    args = parser.parse_args()
    host.install_logging(logging.ERROR)
    if args.gevent:
        print(json.dumps(host_figures(args)))
        return
    if args.hosts_only:
        compare_hosts(args)
        return
    road, posts, kept_posts = [], [], []
    for _ in range(args.runs):
        road.append(time_road(args.count)[0])
        posts.append(time_posts(args.count, kept_alive=False))
        kept_posts.append(time_posts(args.count, kept_alive=True))
    parsed = statistics.median(time_direct(args.count) for _ in range(args.runs))
    road_s, post_s = statistics.median(road), statistics.median(posts)
    kept_s = statistics.median(kept_posts)
    print("push road, %d notifications (median of %d alternating runs), load average "
          "%.2f %.2f %.2f:" % (args.count, args.runs, *os.getloadavg()))
    print("  through the road:        %9.1f ms  (%.3f ms each)" % (
        road_s * 1e3, road_s * 1e3 / args.count))
    print("  new-connection POSTs:    %9.1f ms  (%.3f ms each)" % (
        post_s * 1e3, post_s * 1e3 / args.count))
    print("  kept-alive POSTs:        %9.1f ms  (%.3f ms each)" % (
        kept_s * 1e3, kept_s * 1e3 / args.count))
    print("  ratio road/new POST:     %9.2f" % (road_s / post_s))
    print("  ratio road/kept POST:    %9.2f" % (road_s / kept_s))
    print("  parsed and handed alone: %9.1f ms  (%.1f us each)" % (
        parsed * 1e3, parsed * 1e6 / args.count))
    for late in (0.03, 0.1):
        far = [time_road(args.far_count, answer_late=late) for _ in range(args.runs)]
        far_s = statistics.median(seconds for seconds, _ in far)
        print("push road against a service %d ms away, %d notifications (median of %d runs):"
              % (late * 1e3, args.far_count, args.runs))
        print("  through the road:        %9.1f ms  (%.3f ms each)" % (
            far_s * 1e3, far_s * 1e3 / args.far_count))
        print("  runner's timer late:     %9.1f ms  at worst" % (
            max(lateness for _, lateness in far) * 1e3))
    compare_hosts(args)


if __name__ == "__main__":
    main()
