"""The build stamp follows the tree at every build and names the built module."""
import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")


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


def test_stamp_of_this_build_names_the_module_it_built():
    facts = read_facts(os.path.join(BUILD, "gen_base", "base", "build_stamp_values.h"))
    assert os.path.isfile(os.path.join(BUILD, facts["BUILD_STAMP_TARGET_PATH"]))
