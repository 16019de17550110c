"""Every schema file of the tree is registered in the generated pool once
the module is imported, and the import tells of copies the host registered
before."""
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest
from google.protobuf import descriptor_pool

import orbin  # registers the schemas

SCHEMA_ROOT = pathlib.Path(__file__).resolve().parents[1] / "schemas"
SCHEMA_FILES = sorted(p.relative_to(SCHEMA_ROOT).as_posix()
                      for p in SCHEMA_ROOT.rglob("*.proto"))


def test_tree_holds_schema_files():
    assert "apps/vessa/ulmarek/proto/status.proto" in SCHEMA_FILES


@pytest.mark.parametrize("path", SCHEMA_FILES)
def test_schema_file_is_registered(path):
    # Building the file's descriptors also fails on a name that two files of
    # one package both declare, such as a value of two top-level enums.
    found = descriptor_pool.Default().FindFileByName(path)
    assert found.name == path


OWN_FILE = "apps/vessa/orbin/proto/invalidations.proto"


@pytest.fixture(scope="module")
def own_generated_module(tmp_path_factory):
    """Where protoc put a module generated from one of the schema files, as a
    host would have its own."""
    protoc = shutil.which("protoc")
    if protoc is None:
        pytest.skip("protoc is not installed")
    out = tmp_path_factory.mktemp("generated")
    subprocess.run([protoc, "-I", str(SCHEMA_ROOT), "--python_out", str(out), OWN_FILE],
                   check=True)
    return out


def run_fresh(code, first_paths=(), implementation="cpp"):
    """Runs `code` in a new interpreter that finds orbin after `first_paths`;
    returns the lines it printed."""
    paths = [str(path) for path in first_paths] + [os.path.dirname(orbin.__file__)]
    script = "import sys\nsys.path[:0] = %r\n" % paths + textwrap.dedent(code)
    environment = dict(os.environ, PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=implementation)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=environment, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def run_with_own_module(own_generated_module, code, implementation="cpp"):
    return run_fresh(code, [own_generated_module], implementation)


# Imports the generated module before or after orbin and prints the warnings.
IMPORT_WITH_OWN_MODULE = """
    import warnings
    warnings.simplefilter("always")
    with warnings.catch_warnings(record=True) as seen:
        if %r == "before":
            from apps.vessa.orbin.proto import invalidations_pb2
        import orbin
        from apps.vessa.orbin.proto import invalidations_pb2
    for warning in seen:
        print(warning.category.__name__, warning.message)
"""


@pytest.mark.parametrize("order,implementation,warned", [
    ("before", "cpp", True),
    ("after", "cpp", False),
    # Python's own pool is apart from the compiled one: no copies to mix.
    ("before", "python", False),
])
def test_import_warns_of_a_file_a_generated_module_registered_first(
        own_generated_module, order, implementation, warned):
    lines = run_with_own_module(own_generated_module, IMPORT_WITH_OWN_MODULE % order,
                                implementation)
    if warned:
        assert len(lines) == 1 and lines[0].startswith("RuntimeWarning") and OWN_FILE in lines[0]
    else:
        assert lines == []


def test_an_import_the_warning_failed_can_be_tried_again(own_generated_module):
    lines = run_with_own_module(own_generated_module, """
        import warnings
        from apps.vessa.orbin.proto import invalidations_pb2
        warnings.simplefilter("error")
        try:
            import orbin
        except RuntimeWarning:
            print("refused")
        warnings.simplefilter("ignore")
        from orbin.proto.invalidations_proto import TellanToken
        print(TellanToken.__name__)
    """)
    assert lines == ["refused", "TellanToken"]


# A module in sys.modules whose DESCRIPTOR is no file of a generated module:
# the import neither warns (warnings are errors here) nor fails.
IMPORT_BESIDE_DESCRIPTOR = """
    import types, warnings
    from unittest import mock
    from google.protobuf import descriptor, descriptor_pb2, descriptor_pool

    class ClassRaises:
        @property
        def __class__(self):
            raise RuntimeError("no class")

    def double_of_a_file():
        double = mock.Mock()
        double.__class__ = descriptor.FileDescriptor
        return double

    def file_of_own_pool():
        pool = descriptor_pool.DescriptorPool()
        pool.Add(descriptor_pb2.FileDescriptorProto(name=%r, package="host"))
        return pool.FindFileByName(%r)

    module = types.ModuleType("host_module")
    module.DESCRIPTOR = %s
    sys.modules["host_module"] = module
    warnings.simplefilter("error")
    import orbin
    print("imported")
"""


@pytest.mark.parametrize("descriptor", [
    # A test double passes isinstance, and its name is a double too.
    "double_of_a_file()",
    "ClassRaises()",
    # Named like a schema file, but the host's own pool is apart.
    "file_of_own_pool()",
])
def test_import_passes_over_what_is_no_generated_modules_file(descriptor):
    assert run_fresh(IMPORT_BESIDE_DESCRIPTOR % (OWN_FILE, OWN_FILE, descriptor)) == [
        "imported"]


def test_a_warning_hook_that_imports_orbin_gets_the_one_module(own_generated_module):
    lines = run_with_own_module(own_generated_module, """
        import warnings
        from apps.vessa.orbin.proto import invalidations_pb2
        warnings.simplefilter("always")
        shown = []
        def show(message, *details, **named):
            import orbin
            shown.append(orbin)
        warnings.showwarning = show
        import orbin
        print(len(shown), all(module is orbin for module in shown))
    """)
    assert lines == ["1 True"]
