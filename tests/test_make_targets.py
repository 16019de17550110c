"""The Makefile's targets do what they are named for, on the build folder
they are given."""
import os
import re
import shlex
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def planned(*arguments):
    """The commands `make -n` would run in this tree."""
    done = subprocess.run(["make", "-n", "-C", ROOT, "--no-print-directory", *arguments],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def phony_targets():
    with open(os.path.join(ROOT, "Makefile"), encoding="utf-8") as f:
        text = f.read().replace("\\\n", " ")
    return [name for line in re.findall(r"^\.PHONY:(.*)$", text, re.M) for name in line.split()]


@pytest.mark.parametrize("target", phony_targets())
def test_every_phony_target_has_a_rule(target):
    commands = planned(target)
    assert commands and not any("Nothing to be done" in line for line in commands)


def test_make_test_runs_the_python_tests_against_the_build_folder_it_is_given():
    runs = [shlex.split(line) for line in planned("test", "BUILD=other") if "pytest" in line]
    assert runs and all("ORBIN_BUILD_DIR=other" in run for run in runs)
