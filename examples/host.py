"""A small host program: imports orbin the way the sync client does and shows
what it offers."""
import importlib
import time

import orbin
from google.protobuf import descriptor_pool, message_factory

SUBMODULES = [
    "instrumentation", "instrumentation.instrumentation", "instrumentation.location",
    "instrumentation.logging", "instrumentation.metrics_delegate",
    "invalidations", "invalidations.tellan", "invalidations.push_notification_manager",
    "proto", "proto.field_event_proto", "proto.invalidations_proto",
    "proto.status_proto", "proto.trace_event_proto",
    "threading", "threading.task_executor",
    "transport", "transport.buffer", "transport.chunked_buffer",
    "transport.http_client", "transport.http_delegate",
]


def print_module_tree():
    print("orbin")
    for path in SUBMODULES:
        module = importlib.import_module("orbin." + path)
        depth = path.count(".") + 1
        print("%s%s: %s" % ("  " * depth, path.rsplit(".", 1)[-1], module.__doc__))


def round_trip_token():
    # The token's schema was registered by orbin when it loaded.
    descriptor = descriptor_pool.Default().FindMessageTypeByName("orbin.TellanToken")
    token_class = message_factory.MessageFactory().GetPrototype(descriptor)
    token = token_class(value="registration-token", creation_time_ms=int(time.time() * 1000))
    data = token.SerializeToString()
    again = token_class.FromString(data)
    print("TellanToken: %d bytes, round trip %s" % (len(data), "ok" if again == token else "FAILED"))


def main():
    print_module_tree()
    round_trip_token()


if __name__ == "__main__":
    main()
