"""A checkout builds wherever it lies, whatever its folder names hold, and a
build with nothing to do compiles and links nothing."""
import glob
import os
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Characters that a shell, the compiler driver or a make file would take for
# their own in a path not quoted, a leading "-" and a letter beyond ASCII.
FOLDER = "-a b'c&(d),e%`é"
# What CMake or protoc cannot build below (see CMakeLists.txt).
UNBUILDABLE = ';"|#:$'
# Characters that Ninja's reader of the compiler's dependency lists takes for
# separators: in a folder holding one, every build compiles everything again.
NINJA_SPLITS_AT = "'&*?<>^`"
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


def build(tree, *targets):
    """Builds targets (the base library and the orbin module unless told) in
    tree/build, and says what it did."""
    done = subprocess.run(["cmake", "--build", "build", "-j", JOBS, "--target",
                           *(targets or ("base", "orbin"))],
                          cwd=tree, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done.stdout


def configure(tree, *options):
    subprocess.run(["cmake", "-S", ".", "-B", "build", "-G", "Ninja", *options],
                   cwd=tree, check=True, capture_output=True)


def outputs(tree):
    """Each object file, archive and module of tree/build, with its time."""
    found = {}
    for directory, _, names in os.walk(os.path.join(tree, "build")):
        for name in names:
            if name.endswith((".o", ".a", ".so")):
                path = os.path.join(directory, name)
                found[os.path.relpath(path, tree)] = os.stat(path).st_mtime_ns
    return found


def test_a_checkout_in_a_folder_with_spaces_and_quotes_builds_a_module_that_loads(tmp_path):
    """Configured with the build type a bare `cmake` gives (under which
    pybind11 adds its strip step), without optimisation, which saves the most
    time. Built once: FOLDER holds characters of NINJA_SPLITS_AT, so each
    later build there would compile everything again."""
    tree = str(tmp_path / FOLDER / "orbin")
    copy_of_this_tree(tree)
    configure(tree, "-DCMAKE_BUILD_TYPE=")
    build(tree)
    loaded = subprocess.run(
        ["/usr/bin/python3", "-c", "import orbin; print(orbin.__file__)"],
        env={**os.environ, "PYTHONPATH": os.path.join(tree, "build", "python")},
        capture_output=True, text=True)
    assert loaded.returncode == 0, loaded.stderr
    assert loaded.stdout.startswith(tree + os.sep)


@pytest.mark.skipif(any(c in NINJA_SPLITS_AT for c in ROOT),
                    reason="Ninja cannot read the dependency lists of a checkout in this folder")
def test_a_build_with_nothing_to_do_compiles_and_links_nothing():
    """In this tree's own build: the first build catches up with the tree as
    it is; the second has nothing to do but take the build stamp again."""
    build(ROOT)
    before = outputs(ROOT)
    build(ROOT)
    assert outputs(ROOT) == before


def test_schemas_in_a_folder_with_a_space_are_generated_once(tmp_path):
    """protoc's list of the files a schema reads must reach Ninja whole, or
    each build generates, compiles and links every schema again. One schema
    shows it."""
    tree = str(tmp_path / "a b" / "orbin")
    copy_of_this_tree(tree)
    configure(tree)
    schema = min(glob.glob("**/*.proto", root_dir=os.path.join(tree, "schemas"), recursive=True))
    header = "gen/" + schema.removesuffix(".proto") + ".pb.h"
    build(tree, header)
    assert "ninja: no work to do." in build(tree, header)


@pytest.mark.parametrize("sign", UNBUILDABLE)
def test_a_folder_that_cannot_be_built_in_is_refused_at_once(tmp_path, sign):
    done = subprocess.run(["cmake", "-S", ROOT, "-B", str(tmp_path / f"build{sign}here"), "-G",
                           "Ninja"], capture_output=True, text=True)
    assert done.returncode != 0
    said = " ".join(done.stderr.split())
    assert f'cannot be built in a folder whose path holds any of ; " | # : $ (found "{sign}")' \
        in said
