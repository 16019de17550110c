"""A small host program: imports orbin the way the sync client does, installs
its log sink and shows what the module offers."""
import sys
import time
import types

import orbin
from google.protobuf import descriptor_pool, message_factory
from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from orbin.instrumentation.logging import Logger
from orbin.proto.status_proto import Status



class StderrProvider(InstrumentationProvider):
    """The host's sink for native log lines (already prefixed and masked)."""

    def Log(self, log_level, line):
        sys.stderr.write("[orbin %s] %s\n" % (log_level.name, line.decode("utf-8", "replace")))

    def RecordTraceEvent(self, event):
        pass

    def BeginFieldEvent(self, event, id):
        pass

    def EndFieldEvent(self, event, cancelled, id):
        pass


def print_module_tree(module=orbin, depth=0):
    print("%s%s: %s" % ("  " * depth, module.__name__.rsplit(".", 1)[-1], module.__doc__))
    for child in vars(module).values():
        if isinstance(child, types.ModuleType) and child.__name__.startswith(module.__name__ + "."):
            print_module_tree(child, depth + 1)


def message_class(full_name):
    # Every schema was registered in the shared protocol-buffer runtime when
    # orbin loaded, so Python finds its descriptors by name.
    descriptor = descriptor_pool.Default().FindMessageTypeByName(full_name)
    return message_factory.MessageFactory().GetPrototype(descriptor)


def show_schemas():
    item = message_class("vessa.lx.Item")
    print("vessa.lx.Item: %d fields" % len(item.DESCRIPTOR.fields))
    bucket = message_class("orbin.options.TokenBucketOptions")()
    print("token bucket defaults: %s" % ", ".join(
        "%s=%g" % (field.name, getattr(bucket, field.name))
        for field in bucket.DESCRIPTOR.fields))


def round_trip_token():
    token_class = message_class("orbin.TellanToken")
    token = token_class(value="registration-token", creation_time_ms=int(time.time() * 1000))
    data = token.SerializeToString()
    again = token_class.FromString(data)
    print("TellanToken: %d bytes, round trip %s" % (len(data), "ok" if again == token else "FAILED"))


def main():
    provider = StderrProvider()
    Logger.Initialize(provider)
    Logger.SetGlobalLogLevel(LogLevel.kInfo)
    print_module_tree()
    print("statuses seen by Python: %s" % ", ".join(Status.__members__))
    show_schemas()
    round_trip_token()
    Logger.Cleanup()


if __name__ == "__main__":
    main()
