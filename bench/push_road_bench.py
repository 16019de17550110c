"""What the whole push road costs per notification, against parsing alone.

Road: the loopback push service sends N notifications on an open stream;
each is framed, parsed, acknowledged over HTTP and handed to the manager's
notification callback in Python. Baseline: the same N frames parsed with
the module's message classes and handed to a Python function, in one
thread, without the road. The ratio of the two times is the figure; both
are measured in this run, so it holds on a busy machine.

Run with `make bench-push` (N defaults to 1000; --count changes it).
"""

import argparse
import logging
import statistics
import sys
import threading
import time

import host
import push_service
from orbin.invalidations.push_notification_manager import PushNotificationManagerOptions

StreamBody = host.message_class("varnel.rpc.StreamBody")
Downstream = host.message_class(
    "varnel.brasmo.ostrel.connection.v1alpha1.ConnectDownstreamResponse")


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
    def __init__(self):
        self.count = 0
        self.connected = threading.Event()
        self.changed = threading.Condition()

    def on_connection(self, status, auth_data):
        if status.name == "SUCCESS":
            self.connected.set()

    def on_notification(self, topic, change):
        with self.changed:
            self.count += 1
            self.changed.notify_all()

    def on_failure(self, status):
        print("road failed: %s" % status.name, file=sys.stderr)


def time_road(count):
    counter = Counter()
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
        start = time.perf_counter()
        for i in range(count):
            service.send("Vessa", version=i)
        with counter.changed:
            if not counter.changed.wait_for(lambda: counter.count >= count, 300):
                raise SystemExit("only %d of %d notifications arrived" % (counter.count, count))
        elapsed = time.perf_counter() - start
        if len(service.acked) != count:
            raise SystemExit("%d of %d notifications acknowledged" % (len(service.acked), count))
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.partition("\n")[0])
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    host.install_logging(logging.ERROR)
    road = [time_road(args.count) for _ in range(args.runs)]
    baseline = [time_direct(args.count) for _ in range(args.runs)]
    road_s, baseline_s = statistics.median(road), statistics.median(baseline)
    print("push road, %d notifications (median of %d runs):" % (args.count, args.runs))
    print("  through the road:   %9.1f ms  (%.1f us each)" % (
        road_s * 1e3, road_s * 1e6 / args.count))
    print("  parsed and handed:  %9.1f ms  (%.1f us each)" % (
        baseline_s * 1e3, baseline_s * 1e6 / args.count))
    print("  ratio road/parse:   %9.0f" % (road_s / baseline_s))


if __name__ == "__main__":
    main()
