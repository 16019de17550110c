"""A checkout builds wherever it lies, whatever its folder names hold, and a
build with nothing to do compiles and links nothing."""
import os
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Characters that a shell would take for its own in a path not quoted. ";" is
# apart: CMake itself cannot build below it (see below).
FOLDER = "a b'c&(d)e"
# Characters that Ninja's reader of the compiler's dependency lists takes for
# separators: in a folder holding one, every build compiles everything again.
NINJA_SPLITS_AT = "'&\"|*?<>^`"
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


def build(tree):
    """Builds the base library and the orbin module in tree/build."""
    done = subprocess.run(["cmake", "--build", "build", "-j", JOBS, "--target", "base", "orbin"],
                          cwd=tree, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]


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
    subprocess.run(["cmake", "-S", ".", "-B", "build", "-G", "Ninja", "-DCMAKE_BUILD_TYPE="],
                   cwd=tree, check=True, capture_output=True)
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


def test_a_folder_holding_a_semicolon_is_refused_at_once(tmp_path):
    """CMake reads ";" in a path as a list separator, in its own compiler
    checks too: configuring says so before anything else."""
    done = subprocess.run(["cmake", "-S", ROOT, "-B", str(tmp_path / "build;here"), "-G", "Ninja"],
                          capture_output=True, text=True)
    assert done.returncode != 0
    assert 'CMake cannot build in a folder whose path holds ";"' in done.stderr
