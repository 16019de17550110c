"""The build stamp follows the tree at every build and names the built module."""
import os
import re
import subprocess
import threading

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("ORBIN_BUILD_DIR", "build"))


def read_facts(header):
    with open(header, encoding="utf-8") as f:
        return dict(re.findall(r'^#define (BUILD_STAMP_\w+) "?(.*?)"?$', f.read(), re.M))


def git(tree, *args):
    subprocess.run(["git", "-C", tree, "-c", "user.name=t", "-c", "user.email=t@t", *args],
                   check=True, capture_output=True)


def stamp(tree, header):
    subprocess.run(
        ["cmake", f"-DSOURCE_DIR={tree}", f"-DOUTPUT={header}",
         f"-DTEMPLATE={ROOT}/base/build_stamp_values.h.in", "-DTOOL=GNU, release 12",
         "-DPLATFORM=gnu-12_linux_x64", "-DTARGET_PATH=python/orbin.so",
         "-P", os.path.join(ROOT, "cmake", "BuildStamp.cmake")],
        check=True, capture_output=True)
    return read_facts(header)


def test_stamp_follows_commits_and_edits_and_is_kept_while_nothing_changes(tmp_path):
    tree = str(tmp_path / "tree")
    header = str(tmp_path / "build_stamp_values.h")
    os.mkdir(tree)
    git(tree, "init", "-q")
    with open(os.path.join(tree, "a.cc"), "w", encoding="utf-8") as f:
        f.write("one\n")
    git(tree, "add", "a.cc")
    git(tree, "commit", "-q", "-m", "one")

    facts = stamp(tree, header)
    assert (facts["BUILD_STAMP_CHANGELIST"], facts["BUILD_STAMP_CLIENT_STATE_TEXT"]) == ("1", "mint")
    assert facts["BUILD_STAMP_TARGET_PATH"] == "python/orbin.so"
    before = os.stat(header).st_mtime_ns
    assert stamp(tree, header) == facts
    assert os.stat(header).st_mtime_ns == before

    for text in ("two\n", "three\n"):
        with open(os.path.join(tree, "a.cc"), "w", encoding="utf-8") as f:
            f.write(text)
        edited = stamp(tree, header)
        assert edited["BUILD_STAMP_CLIENT_STATE_TEXT"] == "modified"
        assert edited["BUILD_STAMP_ID"] != facts["BUILD_STAMP_ID"]
        assert int(edited["BUILD_STAMP_TIME"]) >= int(facts["BUILD_STAMP_TIME"])
        facts = edited

    git(tree, "commit", "-q", "-am", "three")
    facts = stamp(tree, header)
    assert (facts["BUILD_STAMP_CHANGELIST"], facts["BUILD_STAMP_CLIENT_STATE_TEXT"]) == ("2", "mint")


def commit_file(tree, name, text):
    with open(os.path.join(tree, name), "w", encoding="utf-8") as f:
        f.write(text)
    git(tree, "add", name)
    git(tree, "commit", "-q", "-m", name)


@pytest.mark.parametrize("layout, expected", [
    ("a path holding ;", ("1", "mint")),
    ("a git worktree", ("2", "mint")),
    ("no .git, inside another checkout", ("0", "unknown")),
], ids=["semicolon", "worktree", "inside another checkout"])
def test_stamp_takes_the_git_facts_of_the_source_root_alone(tmp_path, layout, expected):
    if layout == "a path holding ;":
        tree = str(tmp_path / "check;out")
        os.mkdir(tree)
        git(tree, "init", "-q")
        commit_file(tree, "a.cc", "one\n")
    elif layout == "a git worktree":
        main = str(tmp_path / "main")
        os.mkdir(main)
        git(main, "init", "-q")
        commit_file(main, "a.cc", "one\n")
        tree = str(tmp_path / "worktree")
        git(main, "worktree", "add", "-q", tree)
        commit_file(tree, "b.cc", "two\n")
    else:
        # A modified checkout around an unpacked source tree.
        outer = str(tmp_path / "outer")
        os.mkdir(outer)
        git(outer, "init", "-q")
        commit_file(outer, "a.cc", "one\n")
        with open(os.path.join(outer, "a.cc"), "a", encoding="utf-8") as f:
            f.write("edit\n")
        tree = os.path.join(outer, "unpacked")
        os.mkdir(tree)
    facts = stamp(tree, str(tmp_path / "build_stamp_values.h"))
    assert (facts["BUILD_STAMP_CHANGELIST"], facts["BUILD_STAMP_CLIENT_STATE_TEXT"]) == expected
    assert facts["BUILD_STAMP_DIRECTORY"] == tree


def test_stamp_of_this_build_names_the_module_it_built():
    facts = read_facts(os.path.join(BUILD, "gen_base", "base", "build_stamp_values.h"))
    assert os.path.isfile(os.path.join(BUILD, facts["BUILD_STAMP_TARGET_PATH"]))


def test_stamp_runs_beside_git_add_without_locking_the_index(tmp_path):
    """A build reads the tree while its owner stages and commits: the stamp
    must never hold the index lock that `git add` needs."""
    tree = tmp_path / "tree"
    header = str(tmp_path / "build_stamp_values.h")
    tree.mkdir()
    git(str(tree), "init", "-q")
    # Enough files that writing the index back takes a while.
    for i in range(3000):
        (tree / f"f{i:04}.cc").write_text(f"{i}\n")
    git(str(tree), "add", ".")
    git(str(tree), "commit", "-q", "-m", "many")

    stop = threading.Event()
    stamps = []

    def stamp_repeatedly():
        while not stop.is_set():
            stamp(str(tree), header)
            stamps.append(1)

    stamper = threading.Thread(target=stamp_repeatedly)
    stamper.start()
    refusals = []
    try:
        for i in range(300):
            # A touched file makes the next status want to refresh the index.
            os.utime(tree / f"f{1000 + i:04}.cc")
            (tree / f"f{i % 50:04}.cc").write_text(f"edit {i}\n")
            added = subprocess.run(["git", "-C", str(tree), "add", f"f{i % 50:04}.cc"],
                                   capture_output=True, text=True)
            if added.returncode != 0:
                refusals.append(added.stderr.strip())
    finally:
        stop.set()
        stamper.join()
    assert len(stamps) > 10
    assert refusals == []


def test_stamp_escapes_every_text_it_writes_into_a_string(tmp_path):
    """Quotes, backslashes and control characters in the checkout path and
    the tool name come out of the string literals unchanged."""
    tree = tmp_path / 'check "out" \\ here\ttab'
    tree.mkdir()
    header = tmp_path / "build_stamp_values.h"
    tool = 'GNU "c++", release 12\\n'
    subprocess.run(
        ["cmake", f"-DSOURCE_DIR={tree}", f"-DOUTPUT={header}",
         f"-DTEMPLATE={ROOT}/base/build_stamp_values.h.in", f"-DTOOL={tool}",
         "-DPLATFORM=gnu-12_linux_x64", "-DTARGET_PATH=python/orbin.so",
         "-P", os.path.join(ROOT, "cmake", "BuildStamp.cmake")],
        check=True, capture_output=True)
    program = tmp_path / "print.cc"
    program.write_text(
        '#include <cstdio>\n#include "build_stamp_values.h"\n'
        'int main() { std::printf("%s\\n%s\\n", BUILD_STAMP_DIRECTORY, BUILD_STAMP_TOOL); }\n')
    binary = tmp_path / "print"
    subprocess.run(["c++", "-I", str(tmp_path), str(program), "-o", str(binary)],
                   check=True, capture_output=True)
    printed = subprocess.run([str(binary)], check=True, capture_output=True).stdout
    assert printed.decode().split("\n")[:2] == [str(tree), tool + " (mainline @0)"]
