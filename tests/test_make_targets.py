"""The Makefile's targets do what they are named for, on the build folder
they are given."""
import os
import re
import shlex
import shutil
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


def test_the_python_tests_alone_build_only_the_modules():
    builds = [shlex.split(line) for line in planned("test-py") if line.startswith("cmake --build")]
    assert builds and all("--target" in run for run in builds)
    targets = {name for run in builds for name in run[run.index("--target") + 1:]}
    assert targets == {"orbin", "windows_volumes", "windows_plugwatch"}


def sanitizer_folder(tmp_path, option, value="ON"):
    folder = tmp_path / "checked"
    folder.mkdir()
    (folder / "CMakeCache.txt").write_text(f"CMAKE_BUILD_TYPE:STRING=Debug\n{option}:BOOL={value}\n")
    return str(folder)


def link_to_the_sanitizer_folder(tmp_path):
    """Not configured yet: a plain build there would take its place."""
    link = tmp_path / "fast"
    link.symlink_to(tmp_path / "asan")
    return [f"BUILD={link}", f"ASAN_BUILD={tmp_path / 'asan'}"]


@pytest.mark.parametrize("target", ["test", "test-py", "test-cc"])
@pytest.mark.parametrize("folder", [
    lambda tmp_path: "build-asan", lambda tmp_path: "./build-asan/",
    lambda tmp_path: "build-fuzz",
    lambda tmp_path: sanitizer_folder(tmp_path, "ORBIN_SANITIZE"),
    lambda tmp_path: sanitizer_folder(tmp_path, "ORBIN_FUZZ"),
    # `cmake -DORBIN_SANITIZE=1` keeps the value as given.
    lambda tmp_path: sanitizer_folder(tmp_path, "ORBIN_SANITIZE", "1"),
    lambda tmp_path: sanitizer_folder(tmp_path, "ORBIN_FUZZ", "yes"),
    link_to_the_sanitizer_folder],
    ids=["asan", "asan-spelled-otherwise", "fuzz", "configured-sanitized", "configured-fuzz",
         "configured-sanitized-as-1", "configured-fuzz-as-yes", "link-to-asan"])
def test_the_plain_test_targets_refuse_a_sanitizer_build_and_name_the_one_that_runs_it(
        tmp_path, target, folder):
    """Its modules load only with the sanitizer runtime preloaded."""
    chosen = folder(tmp_path)
    done = subprocess.run(["make", "-n", "-C", ROOT, "--no-print-directory", target,
                           *(chosen if isinstance(chosen, list) else [f"BUILD={chosen}"])],
                          capture_output=True, text=True)
    assert done.returncode != 0 and not done.stdout
    assert "`make test-asan`" in done.stderr
    assert "overriding recipe" not in done.stderr


def test_the_sanitizer_build_itself_is_planned_without_warnings():
    done = subprocess.run(["make", "-n", "-C", ROOT, "--no-print-directory", "test-asan"],
                          capture_output=True, text=True)
    assert done.returncode == 0 and not done.stderr


@pytest.mark.parametrize("value", ["OFF", "0", "no", "FALSE", ""])
def test_a_folder_configured_without_the_sanitizer_is_tested_as_it_is(tmp_path, value):
    folder = sanitizer_folder(tmp_path, "ORBIN_SANITIZE", value)
    runs = [line for line in planned("test-py", f"BUILD={folder}") if "pytest" in line]
    assert runs


def test_a_checkout_whose_path_holds_a_space_plans_its_targets_and_refuses_the_sanitizer_build(
        tmp_path):
    checkout = tmp_path / "my projects" / "orbin"
    checkout.mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "Makefile"), checkout)
    plans = [subprocess.run(["make", "-n", "-C", str(checkout), "--no-print-directory", "test-py",
                             *arguments], capture_output=True, text=True)
             for arguments in ([], ["BUILD=build-asan"])]
    assert plans[0].returncode == 0, plans[0].stderr
    assert plans[1].returncode != 0 and "`make test-asan`" in plans[1].stderr
