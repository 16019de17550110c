"""What Python sees of the module entry and the small schema bindings."""
import importlib
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import orbin
from orbin.proto.field_event_proto import FieldEvent
from orbin.proto.status_proto import Status

LEAVES = {
    "orbin.instrumentation.location": "location bindings.",
    "orbin.invalidations.push_notification_manager": "push_notification_manager bindings.",
    "orbin.invalidations.tellan": "tellan bindings.",
    "orbin.proto.field_event_proto": "field_event.proto bindings.",
    "orbin.proto.invalidations_proto": "invalidations.proto bindings.",
    "orbin.proto.status_proto": "status.proto bindings.",
    "orbin.proto.trace_event_proto": "trace_event.proto bindings.",
}

TREE = [
    "instrumentation", "instrumentation.instrumentation", "instrumentation.location",
    "instrumentation.logging", "instrumentation.metrics_delegate",
    "invalidations", "invalidations.tellan", "invalidations.push_notification_manager",
    "proto", "proto.field_event_proto", "proto.invalidations_proto",
    "proto.status_proto", "proto.trace_event_proto",
    "threading", "threading.task_executor",
    "transport", "transport.buffer", "transport.chunked_buffer",
    "transport.http_client", "transport.http_delegate",
]

BINDERS = [
    "init_buffer", "init_chunked_buffer", "init_field_event_proto", "init_tellan",
    "init_http_client", "init_http_delegate", "init_instrumentation",
    "init_invalidations_proto", "init_location", "init_logging", "init_metrics_delegate",
    "init_push_notification_manager", "init_status_proto", "init_task_executor",
    "init_trace_event_proto",
]


def test_module_exports_its_entry_points_and_nothing_else():
    listing = subprocess.run(["nm", "-D", "--defined-only", "--format=posix", orbin.__file__],
                             capture_output=True, text=True, check=True).stdout
    exported = {line.split()[0] for line in listing.splitlines()}
    # Binders take the submodule by constant reference: void (const pybind11::module_&).
    binders = {"_Z%d%sRKN8pybind117module_E" % (len(name), name) for name in BINDERS}
    assert exported == {"PyInit_orbin", "make_fcontext", "jump_fcontext"} | binders


@pytest.mark.parametrize("path", TREE)
def test_every_submodule_is_importable_and_an_attribute(path):
    module = importlib.import_module("orbin." + path)
    node = orbin
    for part in path.split("."):
        node = getattr(node, part)
    assert node is module


# Imports a class, removes every orbin entry from sys.modules, and imports
# it again by its submodule's full name.
IMPORT_AGAIN = textwrap.dedent("""
    import importlib, sys
    sys.path.insert(0, %r)
    from orbin.instrumentation.instrumentation import InstrumentationProvider as first
    for name in [n for n in sys.modules if n == "orbin" or n.startswith("orbin.")]:
        del sys.modules[name]
    from orbin.instrumentation.instrumentation import InstrumentationProvider
    assert InstrumentationProvider is first
    for path in %r:
        assert importlib.import_module("orbin." + path) is sys.modules["orbin." + path]
""")


def test_the_tree_imports_again_after_its_entries_left_sys_modules():
    script = IMPORT_AGAIN % (os.path.dirname(orbin.__file__), TREE)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("name,doc", sorted(LEAVES.items()))
def test_leaf_doc_strings(name, doc):
    assert importlib.import_module(name).__doc__ == doc


@pytest.mark.parametrize("name", ["orbin", "orbin.transport", "orbin.proto", "orbin.threading"])
def test_root_and_parents_have_no_doc_string(name):
    assert importlib.import_module(name).__doc__ is None


def test_status_members_and_values():
    assert Status.SUCCESS == 1
    assert Status.TIMEOUT_EXCEEDED.value == 86
    assert str(Status.CANCELLED) == "Status.CANCELLED"
    assert repr(Status.SUCCESS) == "<Status.SUCCESS: 1>"
    assert list(Status.__members__) == [
        "SUCCESS", "UNAVAILABLE_WHILE_OFFLINE", "AUTH_ERROR", "CANCELLED",
        "TEMPORARILY_UNAVAILABLE", "INVALID_ARGUMENT", "NETWORK_TRANSPORT_ERROR",
        "TIMEOUT_EXCEEDED"]
    assert Status.SUCCESS != None  # noqa: E711
    assert pickle.loads(pickle.dumps(Status.AUTH_ERROR)) == Status.AUTH_ERROR


def test_status_without_member_has_placeholder_name():
    status = Status(3)
    assert status.name == "???"
    assert int(status) == 3
    assert not hasattr(orbin.proto.status_proto, "SUCCESS")


def test_field_event_is_a_bare_number():
    event = FieldEvent(18)
    assert event.value == 18 and int(event) == 18
    assert event == 18 and event == FieldEvent(18) and event != None  # noqa: E711
    assert event.name == "???" and str(event) == "FieldEvent.???"
    assert FieldEvent.__members__ == {}
    assert not hasattr(FieldEvent, "TOTAL_SYNC_TIME")
    assert FieldEvent(1000).value == 1000
    with pytest.raises(TypeError):
        FieldEvent(2.0)


@pytest.mark.parametrize("cls", [
    orbin.instrumentation.location.Location,
    orbin.proto.trace_event_proto.TraceEvent,
    orbin.proto.invalidations_proto.TellanCredentials,
    orbin.proto.invalidations_proto.TellanToken,
])
def test_native_only_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError, match="No constructor defined!"):
        cls()


def test_signatures_name_python_types():
    doc = orbin.proto.invalidations_proto.TellanToken.ParseFromString.__doc__
    assert "data: Buffer" in doc and "-> bool" in doc
    assert orbin.proto.trace_event_proto.TraceEvent.__doc__ == "Trace event information."
