"""Every schema file of the tree is registered in the generated pool once
the module is imported, and the import tells of copies the host registered
before."""
import ctypes
import os
import pathlib
import re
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
# Generated from its own folder, a schema file registers under a shorter name
# while it defines the same types.
OTHER_ROOT = SCHEMA_ROOT / "varnel" / "type"
OTHER_ROOT_FILE = "date.proto"


@pytest.fixture(scope="module")
def own_generated_module(tmp_path_factory):
    """Where protoc put modules generated from schema files, as a host would
    have its own: one from the schema root (apps.vessa.orbin.proto.
    invalidations_pb2), one from another include root (date_pb2)."""
    protoc = shutil.which("protoc")
    if protoc is None:
        pytest.skip("protoc is not installed")
    out = tmp_path_factory.mktemp("generated")
    subprocess.run([protoc, "-I", str(SCHEMA_ROOT), "--python_out", str(out), OWN_FILE],
                   check=True)
    subprocess.run([protoc, "-I", ".", "--python_out", str(out), OTHER_ROOT_FILE],
                   check=True, cwd=OTHER_ROOT)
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


IMPORT_OWN_MODULE = {
    "schema root": "from apps.vessa.orbin.proto import invalidations_pb2 as own",
    "another root": "import date_pb2 as own",
}

# Imports the generated module before or after orbin and prints the warnings,
# then the file that Python's pool gives the module's first type from.
IMPORT_WITH_OWN_MODULE = """
    import warnings
    warnings.simplefilter("always")
    with warnings.catch_warnings(record=True) as seen:
        if %r == "before":
            %s
        import orbin
        %s
    for warning in seen:
        print(warning.category.__name__, warning.message)
    from google.protobuf import descriptor_pool
    first = own.DESCRIPTOR.message_types_by_name[sorted(own.DESCRIPTOR.message_types_by_name)[0]]
    print("found in", descriptor_pool.Default().FindMessageTypeByName(first.full_name).file.name)
"""


@pytest.mark.parametrize("module,order,implementation,warned,found_in", [
    ("schema root", "before", "cpp", ["orbin.TellanToken", OWN_FILE], OWN_FILE),
    ("another root", "before", "cpp", ["varnel.type.Date", OTHER_ROOT_FILE], OTHER_ROOT_FILE),
    # Imported after orbin, a module of the schema root gets orbin's file ...
    ("schema root", "after", "cpp", None, OWN_FILE),
    # ... but one of another root is a second copy all the same, unwarned:
    # nothing of orbin runs then.
    ("another root", "after", "cpp", None, OTHER_ROOT_FILE),
    # Python's own pool is apart from the compiled one: no copies to mix.
    ("schema root", "before", "python", None, OWN_FILE),
])
def test_import_warns_of_types_a_host_file_defined_first(
        own_generated_module, module, order, implementation, warned, found_in):
    statement = IMPORT_OWN_MODULE[module]
    lines = run_with_own_module(own_generated_module,
                                IMPORT_WITH_OWN_MODULE % (order, statement, statement),
                                implementation)
    assert lines[-1] == "found in " + found_in
    warnings = lines[:-1]
    if warned:
        assert len(warnings) == 1 and warnings[0].startswith("RuntimeWarning")
        assert all(name in warnings[0] for name in warned)
    else:
        assert warnings == []


def test_an_import_the_warning_failed_leaves_nothing_and_can_be_tried_again(
        own_generated_module):
    lines = run_with_own_module(own_generated_module, """
        import warnings
        from apps.vessa.orbin.proto import invalidations_pb2
        warnings.simplefilter("error")
        for attempt in range(2):
            try:
                import orbin
            except RuntimeWarning:
                print("refused")
            print(sorted(name for name in sys.modules if name.split(".")[0] == "orbin"))
            try:
                from orbin.invalidations.tellan import TellanAuthData
            except RuntimeWarning:
                print("refused again")
        warnings.simplefilter("ignore")
        from orbin.proto.invalidations_proto import TellanToken
        import orbin.invalidations.tellan
        print(TellanToken.__name__, orbin.invalidations.tellan.TellanAuthData.__name__)
    """)
    assert lines == ["refused", "[]", "refused again"] * 2 + ["TellanToken TellanAuthData"]


@pytest.mark.parametrize("version,warned", [
    ("4.21.12", True),
    ("3.21.7", True),  # another patch release: its pool is the runtime's, the check runs
    ("4.22.0", False),  # another minor release: another runtime, whose pool is not looked at
])
def test_the_copy_check_runs_under_every_patch_release_of_the_runtime(
        own_generated_module, version, warned):
    lines = run_with_own_module(own_generated_module, f"""
        import warnings
        import google.protobuf
        from apps.vessa.orbin.proto import invalidations_pb2
        google.protobuf.__version__ = {version!r}
        warnings.simplefilter("always")
        with warnings.catch_warnings(record=True) as seen:
            import orbin
        print([warning.category.__name__ for warning in seen])
    """)
    assert lines == [repr(["RuntimeWarning"] if warned else [])]


@pytest.fixture(scope="module")
def every_schema_generated(tmp_path_factory):
    """Modules generated from every schema file, as a host that copied them
    all would have."""
    protoc = shutil.which("protoc")
    if protoc is None:
        pytest.skip("protoc is not installed")
    out = tmp_path_factory.mktemp("every")
    subprocess.run([protoc, "-I", str(SCHEMA_ROOT), "--python_out", str(out), *SCHEMA_FILES],
                   check=True)
    return out


def test_a_warning_of_many_copies_names_the_first_few_and_counts_the_rest(
        every_schema_generated):
    modules = [path.removesuffix(".proto").replace("/", ".") + "_pb2" for path in SCHEMA_FILES]
    lines = run_fresh(f"""
        import importlib, warnings
        for name in {modules!r}:
            importlib.import_module(name)
        warnings.simplefilter("always")
        with warnings.catch_warnings(record=True) as seen:
            import orbin
        for warning in seen:
            print(warning.message)
    """, [every_schema_generated])
    assert len(lines) == 1
    named_files = re.findall(r'"([^"]*)" \(([^)]*)\)', lines[0])
    assert [name for name, _ in named_files] == SCHEMA_FILES[:5]
    assert all(len(types.split(", ")) <= 6 for _, types in named_files)
    more = int(re.search(r"; and (\d+) more\.", lines[0]).group(1))
    assert more == len(SCHEMA_FILES) - 5
    assert len(lines[0]) < 2000


# A script imports a helper of the host's whose second line imports orbin
# (after a generated module), with a filter of its own first.
IMPORT_FROM_HELPER = """
    import os, warnings
    warnings.simplefilter("always")
    %s
    with warnings.catch_warnings(record=True) as seen:
        import host_helper
    print([(os.path.basename(warning.filename), warning.lineno) for warning in seen])
"""


# A thread that runs the import with no Python code of its own. orbin
# stands in sys.modules while the import warns; the import has ended once
# it has its `__spec__`.
IMPORT_IN_BARE_THREAD = ("_thread.start_new_thread(__import__, ('orbin',))\n"
                         "while getattr(sys.modules.get('orbin'), '__spec__', None) is None:\n"
                         "    time.sleep(0.01)")


# Helpers of the standard library that run the import for the host's code.
IMPORT_IN_THREAD_TARGET = ("thread = threading.Thread(target=importlib.import_module, "
                           "args=('orbin',)); thread.start(); thread.join()")
IMPORT_IN_EXECUTOR = ("concurrent.futures.ThreadPoolExecutor()"
                      ".submit(importlib.import_module, 'orbin').result()")


@pytest.mark.parametrize("statement,host_filter,shown", [
    ("import orbin", "", [("host_helper.py", 2)]),
    ("importlib.import_module('orbin')", "", [("host_helper.py", 2)]),
    ("pkgutil.resolve_name('orbin.proto.status_proto')", "", [("host_helper.py", 2)]),
    pytest.param(IMPORT_IN_THREAD_TARGET, "", [("orbin", 0)], id="thread target"),
    pytest.param(IMPORT_IN_EXECUTOR, "", [("orbin", 0)], id="executor"),
    ("from orbin.proto import status_proto", "", [("host_helper.py", 2)]),
    ("import orbin", "warnings.filterwarnings('ignore', module='host_helper')", []),
    # No importer to point at: the warning is orbin's own.
    pytest.param(IMPORT_IN_BARE_THREAD, "", [("orbin", 0)], id="bare thread"),
    pytest.param(IMPORT_IN_BARE_THREAD, "warnings.filterwarnings('ignore', module='orbin')", [],
                 id="bare thread, filtered"),
])
def test_the_warning_points_at_the_code_that_imported_orbin(
        own_generated_module, tmp_path, statement, host_filter, shown):
    (tmp_path / "host_helper.py").write_text(
        "import _thread, concurrent.futures, importlib, pkgutil, sys, threading, time; "
        "from apps.vessa.orbin.proto import invalidations_pb2\n"
        + statement + "\n")
    lines = run_fresh(IMPORT_FROM_HELPER % host_filter, [tmp_path, own_generated_module])
    assert lines == [repr(shown)]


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


# A file put into Python's default pool by hand, as a generated module does
# before it sets its DESCRIPTOR; held by a module if asked. Registered
# before the import, or while the import makes the module (as another
# thread may): at the first attribute set on a class then. Prints the
# warnings, or what made the import fail.
IMPORT_BESIDE_HAND_MADE_FILE = """
    import types, warnings
    from google.protobuf import descriptor_pb2, descriptor_pool

    proto = descriptor_pb2.FileDescriptorProto(name="?", package=%r)
    proto.message_type.add(name=%r)
    # The message's own setter takes only UTF-8, the pool takes any bytes.
    serialized = proto.SerializeToString().replace(b"\\n\\x01?", b"\\n" + bytes([len(%r)]) + %r)

    def register():
        registered = descriptor_pool.Default().AddSerializedFile(serialized)
        if %r:
            module = types.ModuleType("host_module")
            module.DESCRIPTOR = registered
            sys.modules["host_module"] = module

    pending = [register]
    if %r:
        sys.addaudithook(lambda event, details:
                         event == "object.__setattr__" and pending and pending.pop()())
    else:
        pending.pop()()
    warnings.simplefilter("always")
    try:
        with warnings.catch_warnings(record=True) as seen:
            import orbin
    except Exception as error:
        print(type(error).__name__)
    if pending:
        print("not registered during the import")
    for warning in seen:
        print(warning.category.__name__, warning.message)
"""


@pytest.mark.parametrize("file_name,package,message,in_module,during_import,warned", [
    # Another thread imports the generated module: its file is registered,
    # its DESCRIPTOR not yet set ...
    (OWN_FILE.encode(), "orbin", "TellanToken", False, False, ["orbin.TellanToken", OWN_FILE]),
    # ... or registers one while orbin's import is still running (one named
    # as orbin's would get orbin's file by then).
    (b"date.proto", "varnel.type", "Date", False, True, ["varnel.type.Date", '"date.proto"']),
    # Only a hand-made file can have a name that is not UTF-8, or none.
    (b"\xff.proto", "host", "Thing", True, False, None),
    (b"\xff.proto", "orbin", "TellanToken", True, False, ["orbin.TellanToken", "\\xff.proto"]),
    (b"", "orbin", "TellanToken", False, False, ['"" (orbin.TellanToken)']),
    # A package named as a schema message: Python's pool finds the package by
    # that name from then on, whichever was registered first.
    (b"item.proto", "vessa.lx.Item", "Own", True, False,
     ['packages named as types of its schemas: "item.proto" (vessa.lx.Item)']),
    (b"item.proto", "vessa.lx.Item", "Own", True, True,
     ['packages named as types of its schemas: "item.proto" (vessa.lx.Item)']),
], ids=["registered, no module yet", "registered during the import", "name not UTF-8",
        "name not UTF-8, a schema type again", "empty name", "package named as a type",
        "package named as a type, during the import"])
def test_import_looks_at_the_files_of_the_pool(
        file_name, package, message, in_module, during_import, warned):
    lines = run_fresh(IMPORT_BESIDE_HAND_MADE_FILE % (
        package, message, file_name, file_name, in_module, during_import))
    if warned:
        assert len(lines) == 1 and lines[0].startswith("RuntimeWarning")
        assert all(name in lines[0] for name in warned)
    else:
        assert lines == []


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


def test_an_import_refused_by_a_warning_hook_that_imported_orbin_leaves_nothing(
        own_generated_module):
    """The hook's import, inside the refused one, succeeded: what it made
    goes with the refusal, or `orbin` would stay without its submodules."""
    lines = run_with_own_module(own_generated_module, """
        import warnings
        from apps.vessa.orbin.proto import invalidations_pb2
        warnings.simplefilter("always")
        def show(message, *details, **named):
            import orbin
            raise LookupError("the hook failed")
        warnings.showwarning = show
        try:
            import orbin
        except LookupError:
            print("refused")
        print(sorted(name for name in sys.modules if name.split(".")[0] == "orbin"))
        warnings.simplefilter("ignore")
        import orbin.invalidations.tellan
        print(orbin.invalidations.tellan.TellanAuthData.__name__)
    """)
    assert lines == ["refused", "[]", "TellanAuthData"]


# Another thread's import of orbin while orbin's import shows its warning.
REFUSED_WHILE_SHOWN = ("refused: orbin.invalidations.tellan cannot be used yet: the import of "
                       "orbin on another thread is showing its warning. Import it again once that "
                       "import has ended.")
REFUSED_WHILE_SHOWN_AT_THE_ROOT = REFUSED_WHILE_SHOWN.replace(".invalidations.tellan", "", 1)


# A greenlet of the importing thread is another stack, refused as another
# thread is (it was handed what the import then refused).
@pytest.mark.parametrize("other_stack,named", [
    ("threading.Thread(target=import_a_submodule, name='other')", "other"),
    ("greenlet.greenlet(import_a_submodule)", "MainThread")], ids=["thread", "greenlet"])
def test_another_thread_reaches_no_submodule_while_the_warning_that_refuses_the_import_shows(
        own_generated_module, other_stack, named):
    """The display runs Python, and other threads with it; the import it
    then refuses must have given them nothing. Theirs is refused at once
    rather than waiting for it (the display may be waiting for them), and
    imports orbin itself when tried again."""
    if "greenlet" in other_stack:
        pytest.importorskip("greenlet")
        if hasattr(ctypes.CDLL(None), "__asan_init"):
            pytest.skip("greenlet copies stacks with their red zones, which the address "
                        "sanitizer reports")
    lines = run_with_own_module(own_generated_module, """
        import threading, warnings
        from apps.vessa.orbin.proto import invalidations_pb2
        warnings.simplefilter("always")
        def import_a_submodule():
            try:
                from orbin.invalidations.tellan import TellanAuthData
                print("imported", TellanAuthData.__name__, flush=True)
            except ImportError as error:
                print("refused:", error, flush=True)
        def on_a_thread():
            if "greenlet" in %r:
                import greenlet
                greenlet.greenlet(import_a_submodule).switch()
                return
            other = %s
            other.start()
            other.join()
        shown_in = []
        def show(message, *details, **named):
            shown_in.append(threading.current_thread().name)
            if len(shown_in) == 1:
                on_a_thread()
                raise LookupError("the display failed")
        warnings.showwarning = show
        try:
            import orbin
        except LookupError:
            print("refused")
        on_a_thread()
        print(shown_in)
    """ % (other_stack, other_stack))
    assert lines == [REFUSED_WHILE_SHOWN, "refused", "imported TellanAuthData",
                     f"['MainThread', '{named}']"]


def test_a_module_taken_by_another_thread_during_a_display_that_refuses_the_import_is_refused(
        own_generated_module):
    """It would be the one module a refused import had handed out; the next
    import that passes hands it out for good."""
    lines = run_with_own_module(own_generated_module, """
        import threading, warnings
        from apps.vessa.orbin.proto import invalidations_pb2
        warnings.simplefilter("always")
        taken = []
        def take():
            import orbin
            taken.append(orbin)
        def show(message, *details, **named):
            other = threading.Thread(target=take)
            other.start()
            other.join()
            raise LookupError("the display failed")
        warnings.showwarning = show
        try:
            import orbin
        except LookupError:
            print("refused")
        try:
            taken[0].invalidations
        except AttributeError as error:
            print(error)
        warnings.simplefilter("ignore")
        import orbin
        print(orbin is taken[0], taken[0].invalidations.tellan.TellanAuthData.__name__)
    """)
    assert lines == ["refused", "orbin cannot be used: the import of orbin that made it failed "
                     "on its warning. Import it again.", "True TellanAuthData"]


@pytest.mark.parametrize("importing,outcome", [
    ("from orbin.invalidations.tellan import TellanAuthData", REFUSED_WHILE_SHOWN),
    # Reads the submodules from the module itself.
    ("import orbin.invalidations.tellan as tellan", REFUSED_WHILE_SHOWN_AT_THE_ROOT),
    # The module itself, in sys.modules for the display's own imports, but
    # nothing in it: an attribute read fails as one ...
    ("import orbin; orbin.invalidations",
     REFUSED_WHILE_SHOWN_AT_THE_ROOT.replace("refused", "refused (AttributeError)", 1)),
    # ... but what tools read of every module there ...
    ("import inspect; inspect.getmodule(deliver.__code__)", "imported"),
    # ... and reads with a default, which answer: pickle looks through every
    # module for an object that names none.
    ("assert getattr(sys.modules['orbin.invalidations.tellan'], 'Nothing', 'x') == 'x'"
     " and not hasattr(sys.modules['orbin'], 'nothing')", "imported"),
    ("import pickle; assert pickle.loads(pickle.dumps(nameless)) is nameless", "imported"),
    # Every form of import statement, however it reaches orbin ...
    ("exec('from orbin.invalidations.tellan import *', {})", REFUSED_WHILE_SHOWN),
    ("sys.modules['lazy'] = lazy; from lazy import TellanAuthData",
     REFUSED_WHILE_SHOWN_AT_THE_ROOT),
    # ... but a module that such a `__getattr__` loads reads for itself.
    ("sys.modules['lazy'] = lazy; from lazy import loaded", "imported"),
    # ... and listings, which would show a module with nothing in it (help()
    # prints an ImportError's text, and takes an AttributeError for a page
    # of one line).
    ("import inspect, orbin; inspect.getmembers(orbin)", REFUSED_WHILE_SHOWN_AT_THE_ROOT),
    ("import io, pydoc; pydoc.Helper(output=io.StringIO()).help("
     "sys.modules['orbin.invalidations.tellan'])", REFUSED_WHILE_SHOWN),
], ids=["from-a-submodule", "a-submodule-as-a-name", "the-module", "a-look-through-sys-modules",
        "reads-with-a-default", "pickle", "from-a-submodule-import-all",
        "through-a-modules-getattr", "a-module-loaded-by-a-modules-getattr", "inspect-getmembers",
        "help"])
def test_a_warning_display_that_waits_for_a_thread_importing_orbin_ends(
        own_generated_module, importing, outcome):
    """A logging handler that hands the warning to a thread of its own and
    waits for it, where that thread imports from orbin: waiting for this
    import, as an import waits for another thread's, would wait for ever."""
    lines = run_with_own_module(own_generated_module, """
        import logging, queue, threading, types, warnings
        from apps.vessa.orbin.proto import invalidations_pb2
        warnings.simplefilter("always")
        logging.captureWarnings(True)
        delivered = queue.Queue()
        def nameless():
            pass
        nameless.__module__ = None
        lazy = types.ModuleType("lazy")
        def lazy_name(name):
            if name == "loaded":  # as lazy loaders load a submodule
                loaded = types.ModuleType("lazy.loaded")
                exec("import orbin\\nfound = hasattr(orbin, 'invalidations')", vars(loaded))
                return loaded
            import orbin
            return getattr(orbin.invalidations.tellan, name)
        lazy.__getattr__ = lazy_name
        def deliver(record):
            try:
                %s
                delivered.put("imported")
            except ImportError as error:
                delivered.put("refused: %%s" %% error)
            except AttributeError as error:
                delivered.put("refused (AttributeError): %%s" %% error)
            except Exception as error:
                delivered.put("failed: %%r" %% error)
        class Forwarding(logging.Handler):
            def emit(self, record):
                threading.Thread(target=deliver, args=(record,)).start()
                print(delivered.get())
        logging.getLogger("py.warnings").addHandler(Forwarding())
        import orbin
        print(orbin.invalidations.tellan.TellanAuthData.__name__)
        deliver(None)
        print(delivered.get())
    """ % importing)
    assert lines == [outcome, "TellanAuthData", "imported"]
