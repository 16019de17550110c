"""A checkout builds wherever it lies, whatever its folder names hold, and a
build with nothing to do compiles and links nothing."""
import glob
import os
import shutil
import subprocess
import sysconfig
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# This tree's own build, as `make test BUILD=...` names it.
BUILD = os.path.join(ROOT, os.environ.get("ORBIN_BUILD_DIR", "build"))
# Characters that a shell, the compiler driver or a make file would take for
# their own in a path not quoted, a leading "-", a letter beyond ASCII, and
# brackets, which a glob takes for its own.
FOLDER = "-a b'c&(d),e%`é [2]"
# What CMake or protoc cannot build below (see CMakeLists.txt), and how the
# refusal names it.
UNBUILDABLE = [(sign, f'"{sign}"') for sign in ';"|#:$[]'] + [("\n", "a newline")]
REFUSAL = ('cannot be built in a folder whose path holds any of ; " | # : $ \\, a newline or a '
           'square bracket without its partner')
MODULES = [name + sysconfig.get_config_var("EXT_SUFFIX")
           for name in ("orbin", "windows/volumes", "windows/plugwatch")]
# Characters that Ninja's reader of the compiler's dependency lists takes for
# separators: in a folder holding one, every build compiles everything again.
NINJA_SPLITS_AT = "'&*?<>^`\t"
# An ordinary user, for what root would be let do anyway.
NOBODY = 65534
# `make test JOBS=3` hands its JOBS to the recipe's environment.
JOBS = os.environ.get("JOBS") or str(len(os.sched_getaffinity(0)))


def git(tree, *args):
    return subprocess.run(["git", "-C", tree, "-c", "user.name=t", "-c", "user.email=t@t", *args],
                          check=True, capture_output=True).stdout


def copy_of_this_tree(destination):
    """The tree as it is now, tracked files and new ones, committed in a fresh
    repository of its own."""
    listed = git(ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard")
    for name in sorted(set(listed.decode().split("\0")) - {""}):
        source = os.path.join(ROOT, name)
        if os.path.isfile(source):
            os.makedirs(os.path.dirname(os.path.join(destination, name)), exist_ok=True)
            shutil.copy2(source, os.path.join(destination, name))
    git(destination, "init", "-q")
    git(destination, "add", "-A")
    git(destination, "commit", "-q", "-m", "copy")


def build(build_dir, *targets):
    """Builds targets (the base library and the orbin module unless told) in
    build_dir, and says what it did."""
    done = subprocess.run(["cmake", "--build", build_dir, "-j", JOBS, "--target",
                           *(targets or ("base", "orbin"))],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done.stdout


def configure(tree, build_dir, *options):
    subprocess.run(["cmake", "-S", tree, "-B", build_dir, "-G", "Ninja", *options],
                   check=True, capture_output=True)


def outputs(build_dir):
    """Each object file, archive and module of build_dir, with its time."""
    found = {}
    for directory, _, names in os.walk(build_dir):
        for name in names:
            if name.endswith((".o", ".a", ".so")):
                path = os.path.join(directory, name)
                found[os.path.relpath(path, build_dir)] = os.stat(path).st_mtime_ns
    return found


def link_statement(build_dir, module):
    """The variables of the step in build_dir/build.ninja that links module."""
    with open(os.path.join(build_dir, "build.ninja"), encoding="utf-8") as f:
        steps = f.read().split("\n\n")
    step = next(s for s in steps if s.startswith(f"build python/{module}: "))
    return dict(line.strip().split(" = ", 1) for line in step.splitlines()[1:])


def compile_steps(build_dir):
    """The object files of build_dir's build.ninja, one for each distinct
    compile line (flags, definitions, include folders): every library's,
    test's and module's way of compiling, without compiling the project."""
    with open(os.path.join(build_dir, "build.ninja"), encoding="utf-8") as f:
        steps = f.read().split("\n\n")
    chosen = {}
    for step in sorted(steps):
        head, *lines = step.strip().splitlines() or [""]
        if not (head.startswith("build CMakeFiles/") and ".o: CXX_COMPILER_" in head):
            continue
        variables = dict(line.strip().split(" = ", 1) for line in lines)
        line = tuple(variables.get(name) for name in ("DEFINES", "FLAGS", "INCLUDES"))
        chosen.setdefault(line, head[len("build "):head.index(": ")])
    return sorted(chosen.values())


def step_inputs(build_dir, output):
    """The object files and archives of build_dir that the step making
    output there reads."""
    listed = subprocess.run(["ninja", "-t", "query", output], cwd=build_dir, check=True,
                            capture_output=True, text=True).stdout
    lines = listed.split("\n  input: ", 1)[1].split("\n  outputs:", 1)[0].splitlines()[1:]
    names = [line.strip().removeprefix("| ") for line in lines if "||" not in line]
    return [name for name in names if name.endswith((".o", ".a")) and not os.path.isabs(name)]


def link_from_objects_of(build_dir, objects_from, output):
    """Runs the steps that archive and link output in build_dir, each as
    Ninja would run it there, on the object files of objects_from: each
    kind of link step runs with build_dir on its command line, while the
    project is compiled once. Object files of build_dir's own, compiled
    with other flags, are set aside, so no definition differs between
    two of them."""
    archives = [name for name in step_inputs(build_dir, output) if name.endswith(".a")]
    for name in [*step_inputs(build_dir, output), *(o for a in archives
                                                     for o in step_inputs(build_dir, a))]:
        if name.endswith(".o"):
            placed = os.path.join(build_dir, name)
            os.makedirs(os.path.dirname(placed), exist_ok=True)
            if os.path.lexists(placed):
                os.remove(placed)
            os.symlink(os.path.join(objects_from, name), placed)
    for step in [*archives, output]:
        command = subprocess.run(["ninja", "-t", "commands", "-s", step], cwd=build_dir,
                                 check=True, capture_output=True, text=True).stdout.strip()
        done = subprocess.run(["/bin/sh", "-c", command], cwd=build_dir, capture_output=True,
                              text=True)
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]


@pytest.fixture(scope="module")
def odd_checkout(tmp_path_factory):
    """A copy of this tree below FOLDER, configured with the build type a
    bare `cmake` gives (under which the modules are stripped), without
    optimisation, which saves the most time. Every generated file is made,
    one object of each compile line is compiled, and the volume modules are
    built: each kind of compile step runs with the folder on its command
    line. Built once: FOLDER holds characters of NINJA_SPLITS_AT, so each
    later build there would compile everything again. Below a folder named
    like one the build leaves out of the tree's own."""
    tree = str(tmp_path_factory.mktemp("checkout") / "testing" / FOLDER / "orbin")
    build_dir = os.path.join(tree, "build")
    copy_of_this_tree(tree)
    configure(tree, build_dir, "-DCMAKE_BUILD_TYPE=")
    objects = compile_steps(build_dir)
    assert any("/orbin_schemas.dir/" in name for name in objects)
    build(build_dir, "windows_volumes", "windows_plugwatch", *objects)
    return tree


def test_a_checkout_in_a_folder_with_spaces_quotes_and_brackets_builds_modules_that_load(
        odd_checkout):
    """orbin is archived and linked whole there from the objects of this
    tree's own build."""
    build_dir = os.path.join(odd_checkout, "build")
    build(BUILD, "orbin")
    link_from_objects_of(build_dir, BUILD, "python/" + MODULES[0])
    loaded = subprocess.run(
        ["/usr/bin/python3", "-c",
         "import orbin, windows.volumes, windows.plugwatch as p; print(orbin.__file__); "
         "print(windows.volumes.__file__); print(p.__file__)"],
        env={**os.environ, "PYTHONPATH": os.pathsep.join(
            [os.path.join(build_dir, "python"), os.path.join(ROOT, "host")])},
        capture_output=True, text=True)
    assert loaded.returncode == 0, loaded.stderr
    assert all(path.startswith(odd_checkout + os.sep) for path in loaded.stdout.splitlines())
    for module in MODULES:
        sections = subprocess.run(["readelf", "-S", "--wide",
                                   os.path.join(build_dir, "python", module)],
                                  check=True, capture_output=True, text=True).stdout
        assert ".symtab" not in sections


@pytest.mark.skipif(not os.path.exists(os.path.join(BUILD, "orbin_tests")),
                    reason="the C++ tests are not built in this tree's own build (`make test` "
                           "builds them)")
def test_a_checkout_in_a_folder_with_spaces_quotes_and_brackets_links_and_lists_its_cxx_tests(
        odd_checkout):
    """An executable, linked there from the objects of this tree's own
    build, and GoogleTest's listing of its tests after the link."""
    build_dir = os.path.join(odd_checkout, "build")
    build(BUILD, "orbin_tests")
    link_from_objects_of(build_dir, BUILD, "orbin_tests")
    with open(os.path.join(build_dir, "orbin_tests[1]_tests.cmake"), encoding="utf-8") as f:
        listed = f.read()
    assert "InterpreterVersionTest.AcceptsOnlyTheBuiltForMajorMinor" in listed
    assert os.path.join(build_dir, "orbin_tests") in listed


@pytest.mark.skipif(any(c in NINJA_SPLITS_AT for c in ROOT),
                    reason="Ninja cannot read the dependency lists of a checkout in this folder")
def test_a_build_with_nothing_to_do_compiles_and_links_nothing():
    """In this tree's own build: the first build catches up with the tree as
    it is; the second has nothing to do but take the build stamp again."""
    build(BUILD)
    before = outputs(BUILD)
    build(BUILD)
    assert outputs(BUILD) == before


def test_schemas_in_a_folder_with_a_space_are_generated_once(tmp_path):
    """protoc's list of the files a schema reads must reach Ninja whole, or
    each build generates, compiles and links every schema again. One schema
    shows it."""
    tree = str(tmp_path / "a [b]" / "orbin")
    build_dir = os.path.join(tree, "build")
    copy_of_this_tree(tree)
    configure(tree, build_dir)
    schema = min(glob.glob("**/*.proto", root_dir=os.path.join(tree, "schemas"), recursive=True))
    header = "gen/" + schema.removesuffix(".proto") + ".pb.h"
    build(build_dir, header)
    assert "ninja: no work to do." in build(build_dir, header)


@pytest.mark.parametrize("build_type, extras", [("Release", True), ("RelWithDebInfo", False)])
def test_modules_are_stripped_and_linked_whole_program_where_pybind11_would(
        tmp_path, build_type, extras):
    """As pybind11 does it for its modules (in build types without debug
    information), with the module's path quoted."""
    build_dir = str(tmp_path / "a [b]")
    configure(ROOT, build_dir, f"-DCMAKE_BUILD_TYPE={build_type}")
    for module in MODULES:
        step = link_statement(build_dir, module)
        assert ("-flto" in step["LINK_FLAGS"].split()) == extras
        stripped = step["POST_BUILD"].endswith(f'strip "{build_dir}/python/{module}"')
        assert stripped == extras, step["POST_BUILD"]


@pytest.fixture(scope="module")
def shared_projects():
    """A shared "Projects [2024]" holding a checkout: CMake's glob must list
    its parent to match its escaped name, and every folder below it."""
    shared = tempfile.mkdtemp(dir="/tmp")
    os.chmod(shared, 0o755)
    copy_of_this_tree(os.path.join(shared, "Projects [2024]", "orbin"))
    yield shared
    shutil.rmtree(shared)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the configure as another user")
@pytest.mark.parametrize("unlistable", ["Projects [2024]", "."], ids=["bracketed", "its parent"])
def test_a_checkout_below_a_bracketed_folder_is_refused_naming_the_folder_its_user_may_not_list(
        shared_projects, unlistable):
    """Where one of them is of mode 0711, the sources would all be missing."""
    folder = os.path.normpath(os.path.join(shared_projects, unlistable))
    build_dir = tempfile.mkdtemp(dir=shared_projects)
    os.chown(build_dir, NOBODY, NOBODY)
    os.chmod(folder, 0o711)
    try:
        done = subprocess.run(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
             "cmake", "-S", os.path.join(shared_projects, "Projects [2024]", "orbin"),
             "-B", build_dir, "-G", "Ninja"],
            env={**os.environ, "HOME": build_dir}, capture_output=True, text=True)
    finally:
        os.chmod(folder, 0o755)
    assert done.returncode != 0
    assert "No SOURCES given" not in done.stderr
    assert ("must list every folder from the parent of the first name that holds one down to "
            "the checkout, and this user may pass through but not list: " + folder + ".") in (
        " ".join(done.stderr.split()))


def refusal(done, named):
    assert done.returncode != 0
    assert f"{REFUSAL} (found {named})" in " ".join(done.stderr.split())


@pytest.mark.parametrize("sign, named", UNBUILDABLE)
def test_a_folder_that_cannot_be_built_in_is_refused_at_once(tmp_path, sign, named):
    refusal(subprocess.run(["cmake", "-S", ROOT, "-B", str(tmp_path / f"build{sign}here"), "-G",
                            "Ninja"], capture_output=True, text=True), named)


def test_a_folder_with_a_backslash_is_refused_at_once(tmp_path):
    """CMake reads the path with "/" in its place; make sees it."""
    checkout = tmp_path / "a\\b"
    checkout.mkdir()
    shutil.copy(os.path.join(ROOT, "Makefile"), checkout)
    refusal(subprocess.run(["make", "-n", "-C", str(checkout), "modules"],
                           capture_output=True, text=True), '"\\"')
