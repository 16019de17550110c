"""A build with nothing to do compiles and links nothing."""
import os
import subprocess


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# `make test JOBS=3` hands its JOBS to the recipe's environment.
JOBS = os.environ.get("JOBS") or str(len(os.sched_getaffinity(0)))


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


def test_a_build_with_nothing_to_do_compiles_and_links_nothing():
    """In this tree's own build: the first build catches up with the tree as
    it is; the second has nothing to do but take the build stamp again."""
    build(ROOT)
    before = outputs(ROOT)
    build(ROOT)
    assert outputs(ROOT) == before
