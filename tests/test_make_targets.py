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


def configured_folder(tmp_path, *entries, name="checked"):
    """A folder with the cache that configuring it left: `entries` after the
    build type."""
    folder = tmp_path / name
    folder.mkdir()
    (folder / "CMakeCache.txt").write_text(
        "\n".join(["CMAKE_BUILD_TYPE:STRING=Debug", *entries, ""]))
    return str(folder)


def sanitizer_folder(tmp_path, option, value="ON"):
    return configured_folder(tmp_path, f"{option}:BOOL={value}")


def link_to_the_sanitizer_folder(tmp_path):
    """Not configured yet: a plain build there would take its place."""
    link = tmp_path / "fast"
    link.symlink_to(tmp_path / "asan")
    return [f"BUILD={link}", f"ASAN_BUILD={tmp_path / 'asan'}"]


def refused(done, goal):
    assert done.returncode != 0 and not done.stdout
    assert f"`make {goal}` needs a plain build" in done.stderr
    assert "`make test-asan`" in done.stderr
    assert "overriding recipe" not in done.stderr


@pytest.mark.parametrize("target", ["test", "test-py", "test-cc", "demo", "bench", "bench-push"])
@pytest.mark.parametrize("folder", [
    lambda tmp_path: "build-asan", lambda tmp_path: "./build-asan/",
    lambda tmp_path: "build-fuzz",
    lambda tmp_path: sanitizer_folder(tmp_path, "ORBIN_SANITIZE"),
    lambda tmp_path: sanitizer_folder(tmp_path, "ORBIN_FUZZ"),
    # `cmake -DORBIN_SANITIZE=1` keeps the value as given.
    lambda tmp_path: sanitizer_folder(tmp_path, "ORBIN_SANITIZE", "1"),
    lambda tmp_path: sanitizer_folder(tmp_path, "ORBIN_FUZZ", "yes"),
    # Made a sanitizer build by its flags rather than the option.
    lambda tmp_path: configured_folder(tmp_path, "CMAKE_CXX_FLAGS:STRING=-fsanitize=address"),
    lambda tmp_path: configured_folder(
        tmp_path, "CMAKE_CXX_FLAGS_DEBUG:STRING=-g -fsanitize=undefined,address"),
    lambda tmp_path: configured_folder(
        tmp_path, "CMAKE_MODULE_LINKER_FLAGS:STRING=-Wl,-z,now -fsanitize=thread"),
    # Coverage hooks that only a sanitizer runtime defines.
    lambda tmp_path: configured_folder(tmp_path, "CMAKE_CXX_FLAGS:STRING=-fsanitize=fuzzer-no-link"),
    # clang links no sanitizer runtime into a module, its undefined-behaviour one neither.
    lambda tmp_path: configured_folder(tmp_path, "CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/clang++-14",
                                       "CMAKE_CXX_FLAGS:STRING=-fsanitize=undefined"),
    lambda tmp_path: configured_folder(tmp_path, "ORBIN_SANITIZE:BOOL=ON", name="it's `here`"),
    link_to_the_sanitizer_folder],
    ids=["asan", "asan-spelled-otherwise", "fuzz", "configured-sanitized", "configured-fuzz",
         "configured-sanitized-as-1", "configured-fuzz-as-yes", "compile-flags",
         "compile-flags-of-its-build-type", "link-flags", "coverage-hooks-alone",
         "clang-undefined-behaviour-checks", "quotes-in-its-name", "link-to-asan"])
def test_the_targets_that_run_a_build_refuse_a_sanitizer_build_and_name_the_one_that_runs_it(
        tmp_path, target, folder):
    """Its modules load only with the sanitizer runtime preloaded."""
    chosen = folder(tmp_path)
    refused(subprocess.run(["make", "-n", "-C", ROOT, "--no-print-directory", target,
                            *(chosen if isinstance(chosen, list) else [f"BUILD={chosen}"])],
                           capture_output=True, text=True), target)


def test_the_sanitizer_build_itself_is_planned_without_warnings():
    done = subprocess.run(["make", "-n", "-C", ROOT, "--no-print-directory", "test-asan"],
                          capture_output=True, text=True)
    assert done.returncode == 0 and not done.stderr


@pytest.mark.parametrize("entries", [
    *([f"ORBIN_SANITIZE:BOOL={value}"] for value in ["OFF", "0", "no", "FALSE", ""]),
    # gcc links its undefined-behaviour runtime into the module, which loads anywhere.
    ["CMAKE_CXX_FLAGS:STRING=-fsanitize=undefined -fno-sanitize-recover=all"],
    ["CMAKE_CXX_FLAGS:STRING=-fno-sanitize=address"],
    ["CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/clang++-14", "CMAKE_CXX_FLAGS:STRING=-O2"],
    # Flags of another build type than the folder's.
    ["CMAKE_CXX_FLAGS_RELEASE:STRING=-O3 -fsanitize=address"]])
def test_a_folder_configured_without_a_sanitizer_runtime_is_tested_as_it_is(tmp_path, entries):
    folder = configured_folder(tmp_path, *entries)
    runs = [line for line in planned("test-py", f"BUILD={folder}") if "pytest" in line]
    assert runs


def checkout_with_a_sanitizer_build(tmp_path):
    """A checkout whose build/ was configured by hand, as `cmake -B build
    -DORBIN_SANITIZE=ON` leaves it."""
    checkout = tmp_path / "my projects" / "orbin"
    (checkout / "build").mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "Makefile"), checkout)
    (checkout / "build" / "CMakeCache.txt").write_text(
        "CMAKE_BUILD_TYPE:STRING=Debug\nORBIN_SANITIZE:BOOL=ON\n")
    return str(checkout)


def plan_in(checkout, *arguments):
    return subprocess.run(["make", "-n", "-C", checkout, "--no-print-directory", *arguments],
                          capture_output=True, text=True)


@pytest.mark.parametrize("arguments", [["clean"], ["fuzz"], ["build"], ["test-asan"],
                                       ["test-asan", "ASAN_BUILD=build"]],
                         ids=["clean", "fuzz", "build", "test-asan", "test-asan-there"])
def test_a_sanitizer_build_folder_is_cleaned_built_and_tested_under_the_sanitizers(
        tmp_path, arguments):
    done = plan_in(checkout_with_a_sanitizer_build(tmp_path), *arguments)
    assert done.returncode == 0 and not done.stderr, done.stderr
    assert done.stdout
    if arguments == ["clean"]:
        assert ("scripts/remove-builds BUILD 'build' ASAN_BUILD 'build-asan' "
                "FUZZ_BUILD 'build-fuzz'") in done.stdout.splitlines()
    if arguments[1:]:
        assert 'cd "build" && ' in done.stdout and 'ORBIN_BUILD_DIR="build"' in done.stdout


@pytest.mark.parametrize("goal", ["test", "demo"])
def test_a_sanitizer_build_that_asan_build_names_is_refused_as_that(tmp_path, goal):
    done = plan_in(checkout_with_a_sanitizer_build(tmp_path), goal, "ASAN_BUILD=build")
    refused(done, goal)
    assert "the sanitizer build that ASAN_BUILD names" in done.stderr


def test_a_checkout_whose_path_holds_a_space_plans_its_targets_and_refuses_the_sanitizer_build(
        tmp_path):
    checkout = tmp_path / "my projects" / "orbin"
    checkout.mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "Makefile"), checkout)
    plans = [plan_in(str(checkout), "test-py", *arguments) for arguments in ([], ["BUILD=build-asan"])]
    assert plans[0].returncode == 0, plans[0].stderr
    refused(plans[1], "test-py")


def link_to(checkout, name):
    link = checkout.parent / "elsewhere"
    link.symlink_to(checkout / name)
    return link


@pytest.mark.parametrize("spelling", [
    lambda tmp_path: ("build-asan/", "-DORBIN_SANITIZE=ON"),
    lambda tmp_path: (str(link_to(tmp_path, "build-asan")), "-DORBIN_SANITIZE=ON"),
    lambda tmp_path: ("./build-fuzz/", "-DORBIN_FUZZ=ON")],
    ids=["asan-with-a-slash", "link-to-asan", "fuzz-spelled-otherwise"])
def test_a_new_folder_that_build_names_otherwise_is_configured_as_the_build_its_path_names(
        tmp_path, spelling):
    """Else `make build` would make a plain build there, which `make
    test-asan` or `make fuzz` would then take as it is."""
    checkout = tmp_path / "orbin"
    checkout.mkdir()
    shutil.copy(os.path.join(ROOT, "Makefile"), checkout)
    folder, option = spelling(checkout)
    done = plan_in(str(checkout), "build", f"BUILD={folder}")
    assert done.returncode == 0 and not done.stderr, done.stderr
    configures = [line for line in done.stdout.splitlines() if line.startswith(("cmake -S", "CC="))]
    assert len(configures) == 1 and configures[0].endswith(option)


@pytest.mark.parametrize("goal,folder,option", [("test-asan", "ASAN_BUILD", "ORBIN_SANITIZE"),
                                                ("fuzz", "FUZZ_BUILD", "ORBIN_FUZZ")])
def test_the_sanitizer_and_fuzz_targets_refuse_a_folder_configured_without_their_option(
        tmp_path, goal, folder, option):
    """They take a folder configured already as it is: a plain one would run
    without the sanitizers."""
    plain = configured_folder(tmp_path, f"{option}:BOOL=OFF")
    done = subprocess.run(["make", "-n", "-C", ROOT, "--no-print-directory", goal,
                           f"{folder}={plain}/"], capture_output=True, text=True)
    assert done.returncode != 0 and not done.stdout
    assert f"{folder}={plain}/ is configured without {option}=ON: `make {goal}` needs" in (
        done.stderr)


@pytest.mark.parametrize("goal,named", [
    ("test-asan", ["ASAN_BUILD=build-fuzz"]), ("test-asan", ["ASAN_BUILD=./build-fuzz/"]),
    ("test-asan", ["ASAN_BUILD=x", "FUZZ_BUILD=x"]),
    ("fuzz", ["FUZZ_BUILD=build-asan"]), ("fuzz", ["FUZZ_BUILD=build-asan/"]),
    # The plain build's own folder, which `make test` would then refuse.
    ("test-asan", ["ASAN_BUILD=build"]), ("fuzz", ["FUZZ_BUILD=./build/"]),
    ("test-asan", ["ASAN_BUILD=x", "BUILD=x/"])])
def test_the_sanitizer_and_fuzz_targets_refuse_the_other_ones_folder_before_configuring_it(
        tmp_path, goal, named):
    """Not configured yet, it would be configured as the other kind of build,
    and run so."""
    checkout = tmp_path / "orbin"
    checkout.mkdir()
    shutil.copy(os.path.join(ROOT, "Makefile"), checkout)
    done = plan_in(str(checkout), goal, *named)
    assert done.returncode != 0 and not done.stdout
    assert "build that" in done.stderr and f"`make {goal}` needs a folder of its own" in done.stderr


@pytest.mark.parametrize("goal,named,option", [
    ("build", "BUILD", ""), ("test-py", "BUILD", ""),
    ("test-asan", "ASAN_BUILD", "ORBIN_SANITIZE:BOOL=ON"), ("fuzz", "FUZZ_BUILD", "ORBIN_FUZZ:BOOL=ON")])
def test_a_configured_build_whose_name_holds_a_space_is_not_configured_again(
        tmp_path, goal, named, option):
    """Configuring it again would make it the build type the Makefile picks."""
    checkout = tmp_path / "orbin"
    checkout.mkdir()
    shutil.copy(os.path.join(ROOT, "Makefile"), checkout)
    configured_folder(checkout, option, name="my build")
    (checkout / "my build" / "build.ninja").write_text("")
    done = plan_in(str(checkout), goal, f"{named}=my build")
    assert done.returncode == 0, done.stderr
    assert not [line for line in done.stdout.splitlines() if "cmake -S" in line]
    assert 'cmake --build "my build"' in done.stdout


@pytest.mark.parametrize("named", ["w[1]", "b*", "b?ild"])
def test_a_build_folder_whose_name_is_a_pattern_is_configured_though_folders_it_matches_are(
        tmp_path, named):
    """Make would read the name as a pattern, find the other folder's
    build.ninja, and build a folder never configured."""
    checkout = tmp_path / "orbin"
    checkout.mkdir()
    shutil.copy(os.path.join(ROOT, "Makefile"), checkout)
    for other in ("w1", "build"):
        configured_folder(checkout, name=other)
        (checkout / other / "build.ninja").write_text("")
    done = plan_in(str(checkout), "build", f"BUILD={named}")
    assert done.returncode == 0, done.stderr
    assert [line for line in done.stdout.splitlines() if line.startswith("cmake -S")][0].endswith(
        f'-B "{named}"')


def throwaway_checkout(tmp_path, git=True, parent="work"):
    """A checkout of a project with nothing to build, the Makefile, the
    script that removes builds and the note configuring leaves for it,
    committed in a repository of its own (or, a source archive, in none),
    in `parent`."""
    checkout = tmp_path / parent / "orbin"
    (checkout / "scripts").mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "Makefile"), checkout)
    shutil.copy(os.path.join(ROOT, "scripts", "remove-builds"), checkout / "scripts")
    shutil.copytree(os.path.join(ROOT, "cmake"), checkout / "cmake")
    (checkout / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.13)\ninclude(cmake/BuildFolder.cmake)\n"
        "project(throwaway NONE)\n")
    (checkout / "examples").mkdir()
    (checkout / "examples" / "host.py").write_text("")
    if git:
        subprocess.run(["git", "init", "-q", str(checkout)], check=True)
        subprocess.run(["git", "-C", str(checkout), "add", "-A"], check=True)
    return checkout


def configure(checkout, folder):
    subprocess.run(["cmake", "-S", str(checkout), "-B", str(folder)], check=True,
                   capture_output=True)
    return folder


def build_of(source, folder):
    """A folder as configuring it from `source` leaves its cache."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "CMakeCache.txt").write_text(f"CMAKE_HOME_DIRECTORY:INTERNAL={source}\n")
    return folder


def clean(checkout, *arguments):
    return subprocess.run(["make", "-C", str(checkout), "--no-print-directory", "clean",
                           *arguments], capture_output=True, text=True)


def test_make_clean_removes_the_builds_of_this_checkout(tmp_path):
    checkout = throwaway_checkout(tmp_path)
    folders = [configure(checkout, checkout / name)
               for name in ("build", "build-asan", "build-fuzz")]
    done = clean(checkout)
    assert done.returncode == 0, done.stderr
    assert not any(folder.exists() for folder in folders)
    assert sorted(os.listdir(checkout)) == [".git", "CMakeLists.txt", "Makefile", "cmake",
                                            "examples", "scripts"]
    # Nothing there: nothing to do.
    assert clean(checkout).returncode == 0


def test_make_clean_with_a_build_named_removes_that_one_alone(tmp_path):
    checkout = throwaway_checkout(tmp_path)
    kept = [configure(checkout, checkout / name) for name in ("build", "build-asan", "build-fuzz")]
    named = configure(checkout, tmp_path / "builds" / "it's a build")
    done = clean(checkout, f"BUILD={named}")
    assert done.returncode == 0, done.stderr
    assert not named.exists() and all(folder.exists() for folder in kept)
    done = clean(checkout, "ASAN_BUILD=build-asan")
    assert done.returncode == 0, done.stderr
    assert [folder.exists() for folder in kept] == [True, False, True]


# With a trailing slash, as the README writes folders, the name would follow
# the link: the folder it leads to went, and the link was left dangling.
@pytest.mark.parametrize("named", [[], ["BUILD=build/"], ["BUILD=./build//"]],
                         ids=["by-default", "with-a-slash", "spelled-otherwise"])
def test_make_clean_empties_the_build_a_link_leads_to_and_keeps_the_link_working(
        tmp_path, named):
    checkout = throwaway_checkout(tmp_path)
    elsewhere = configure(checkout, tmp_path / "fast disk" / "build")
    (checkout / "build").symlink_to(elsewhere)
    done = clean(checkout, *named)
    assert done.returncode == 0, done.stderr
    assert (checkout / "build").is_symlink() and os.listdir(checkout / "build") == []
    configure(checkout, checkout / "build")


def test_make_clean_removes_the_folder_cmake_was_given_whatever_links_the_name_passes(tmp_path):
    """CMake read "link/../b2" as text (the checkout's b2), `make clean`
    through the link: each reached a folder of its own."""
    checkout = throwaway_checkout(tmp_path)
    (checkout / "fast").symlink_to(tmp_path / "fast disk" / "builds", target_is_directory=True)
    (tmp_path / "fast disk" / "builds").mkdir(parents=True)
    named = "BUILD=fast/../b2"
    configures = [line for line in plan_in(str(checkout), "build", named).stdout.splitlines()
                  if line.startswith("cmake -S")]
    reached = tmp_path / "fast disk" / "b2"
    assert len(configures) == 1 and configures[0].endswith(f'-B "{reached}"')
    configure(checkout, reached)
    beside = configure(checkout, checkout / "b2")
    done = clean(checkout, named)
    assert done.returncode == 0, done.stderr
    assert not reached.exists() and (beside / "CMakeCache.txt").exists()


def test_make_clean_removes_the_builds_of_a_checkout_moved_with_them(tmp_path):
    """CMake refuses to build them where they lie now: removing them is the
    way out, and a build there is configured afresh."""
    checkout = throwaway_checkout(tmp_path)
    configure(checkout, checkout / "build")
    configure(checkout, checkout.parent / "orbin-build")
    moved = tmp_path / "moved"
    (tmp_path / "work").rename(moved)
    checkout = moved / "orbin"
    done = clean(checkout, "BUILD=build", "ASAN_BUILD=../orbin-build")
    assert done.returncode == 0, done.stderr
    assert not (checkout / "build").exists() and not (moved / "orbin-build").exists()
    configure(checkout, checkout / "build")


def linked(link, folder):
    link.symlink_to(folder, target_is_directory=True)
    return link


# Configured for real where other files lay: it holds a cache that names this
# checkout, and no file that git tracks where there is no git (a source
# archive), or where the files are not the checkout's. Brackets in a path
# make a pattern of it, which must still list the folder.
@pytest.mark.parametrize("parent", ["work", "src [v2]"])
@pytest.mark.parametrize("git", [False, True], ids=["source-archive", "git-checkout"])
@pytest.mark.parametrize("folder", [
    lambda checkout: checkout / "examples", lambda checkout: f"{checkout}/examples/",
    lambda checkout: other_work(checkout / "notes"),
    lambda checkout: other_work(checkout.parent / "notes"),
    lambda checkout: f"{linked(checkout / 'mine', other_work(checkout.parent / 'my work'))}/",
    lambda checkout: other_work(checkout / "build"), lambda checkout: other_work(checkout / "w[1]")],
    ids=["sources", "sources-with-a-slash", "untracked-work", "work-beside",
         "work-through-a-link", "the-default-build-folder", "brackets-in-its-name"])
def test_make_clean_leaves_a_folder_that_held_other_files_when_first_configured(
        tmp_path, parent, git, folder):
    checkout = throwaway_checkout(tmp_path, git=git, parent=parent)
    named = folder(checkout)
    configure(checkout, named)
    before = {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()}
    done = clean(checkout, f"BUILD={named}")
    assert done.returncode != 0 and "nothing was removed" in done.stderr
    assert {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()} == before


def other_work(folder):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "mine.txt").write_text("mine")
    return folder


def copied_into(build, folder):
    shutil.copytree(build, folder, symlinks=True, dirs_exist_ok=True)
    return folder


def moved_to(build, folder):
    build.rename(folder)
    return folder


def note_copied_and_configured(checkout, folder):
    shutil.copy(configure(checkout, checkout / "build") / ".made-for-a-build", folder)
    return configure(checkout, folder)


# A build, or its note, carried by hand into a folder of other files: what
# was made for a build was made for another folder.
@pytest.mark.parametrize("folder", [
    lambda checkout: copied_into(configure(checkout, checkout / "build"),
                                 other_work(checkout.parent / "sources")),
    lambda checkout: note_copied_and_configured(checkout, other_work(checkout.parent / "mine")),
    # Another checkout's build, copied where this checkout's would lie: its
    # original still stands, so neither checkout has moved.
    lambda checkout: other_work(copied_into(
        configure(checkout.parent / "other", checkout.parent / "other" / "build"),
        checkout / "build")),
    # Moved rather than copied: that checkout still stands, so neither has moved.
    lambda checkout: other_work(moved_to(
        configure(checkout.parent / "other", checkout.parent / "other" / "build"),
        checkout / "build"))],
    ids=["build-copied-into-sources", "note-copied-then-configured",
         "another-checkouts-build-copied", "another-checkouts-build-moved"])
def test_make_clean_leaves_a_folder_a_build_or_its_note_was_copied_into(tmp_path, folder):
    checkout = throwaway_checkout(tmp_path)
    shutil.copytree(checkout, checkout.parent / "other")
    named = folder(checkout)
    before = {path: path.read_bytes() for path in named.rglob("*") if path.is_file()}
    done = clean(checkout, f"BUILD={named}")
    assert done.returncode != 0 and "nothing was removed" in done.stderr
    assert {path: path.read_bytes() for path in named.rglob("*") if path.is_file()} == before


@pytest.mark.parametrize("folder,why", [
    (lambda checkout: other_work(checkout.parent / "notes"), "holds no CMakeCache.txt"),
    (lambda checkout: build_of("", other_work(checkout.parent / "odd")),
     "no build of this checkout"),
    (lambda checkout: build_of(checkout.parent / "elsewhere", checkout.parent / "theirs"),
     "no build of this checkout"),
    # Configured in the checkout itself, or in a folder that holds it (a
    # home folder): the cache names this checkout.
    (lambda checkout: build_of(checkout, checkout), "is this checkout, or holds it"),
    (lambda checkout: "../orbin", "is this checkout, or holds it"),
    (lambda checkout: build_of(checkout, other_work(checkout.parent)),
     "is this checkout, or holds it"),
    (lambda checkout: "/", "is this checkout, or holds it"),
    # `make build BUILD=examples` configures a folder of the checkout's own.
    (lambda checkout: build_of(checkout, checkout / "examples"), "holds files of this checkout's"),
    (lambda checkout: checkout / "Makefile", "is no folder")],
    ids=["other-work", "a-cache-naming-no-source", "another-checkouts-build", "the-checkout",
         "the-checkout-by-a-path", "a-folder-holding-the-checkout", "root",
         "a-folder-of-sources", "a-file"])
def test_make_clean_refuses_a_folder_that_is_no_build_of_this_checkout_and_removes_nothing(
        tmp_path, folder, why):
    checkout = throwaway_checkout(tmp_path)
    builds = [configure(checkout, checkout / name) for name in ("build-asan", "build-fuzz")]
    named = folder(checkout)
    before = sorted(tmp_path.rglob("*"))
    for also in ([], ["ASAN_BUILD=build-asan"]):
        done = clean(checkout, f"BUILD={named}", *also)
        assert done.returncode != 0 and why in done.stderr, done.stderr
        assert f"BUILD={named}" in done.stderr and "nothing was removed" in done.stderr
        assert sorted(tmp_path.rglob("*")) == before
    assert all(build.exists() for build in builds)


def test_a_build_configured_before_folders_were_noted_is_refused_with_the_command_that_removes_it(
        tmp_path):
    """Configuring it again notes nothing: it holds the build by then."""
    checkout = throwaway_checkout(tmp_path, parent="it's [v2]")
    build = configure(checkout, checkout / "build")
    (build / ".made-for-a-build").unlink()
    configure(checkout, build)
    done = clean(checkout)
    assert done.returncode != 0 and "nothing was removed" in done.stderr
    command = re.search(r"`(rm -rf -- .*)` removes it", done.stderr).group(1)
    subprocess.run(["sh", "-c", command], check=True)
    assert not build.exists() and (checkout / "Makefile").exists()
    configure(checkout, build)
    assert clean(checkout).returncode == 0 and not build.exists()


def test_configuring_a_folder_of_other_files_offers_no_command_that_removes_it(tmp_path):
    """It held other files: pasted, the command would remove them (the
    sources, where the folder is examples/)."""
    checkout = throwaway_checkout(tmp_path, git=False)
    done = subprocess.run(["cmake", "-S", str(checkout), "-B", str(checkout / "examples")],
                          capture_output=True, text=True, check=True)
    said = " ".join(done.stderr.split())  # a warning's lines are wrapped
    assert "is not noted as a build folder" in said and "rm -rf" not in said


def through_a_link(tmp_path, name):
    (tmp_path / name).mkdir()
    (tmp_path / "fast").symlink_to(tmp_path / name)
    return f"{tmp_path}/fast/b"


# Named so, or reached through a link to such a folder.
@pytest.mark.parametrize("folder, found", [
    (lambda tmp_path: "a\nb", "a newline"),
    (lambda tmp_path: through_a_link(tmp_path, "fast\ndisk"), "a newline"),
    (lambda tmp_path: through_a_link(tmp_path, "fast disk\n"), "a newline"),
    (lambda tmp_path: through_a_link(tmp_path, "fast\\disk"), '"\\"')],
    ids=["named", "through-a-link", "through-a-link-at-its-end", "a-backslash-through-a-link"])
@pytest.mark.parametrize("goal", ["build", "clean", "test-asan"])
def test_a_build_folder_whose_name_holds_a_newline_is_refused_by_every_target(
        tmp_path, goal, folder, found):
    """Make and the shell would lose the newline (CMake, the backslash):
    CMake would configure another folder than `make clean` names."""
    checkout = throwaway_checkout(tmp_path)
    named = "ASAN_BUILD" if goal == "test-asan" else "BUILD"
    done = subprocess.run(["make", "-C", str(checkout), "--no-print-directory", goal,
                           f"{named}={folder(tmp_path)}"], capture_output=True, text=True)
    assert done.returncode != 0 and not done.stdout
    assert f"(found {found})" in done.stderr
    assert sorted(os.listdir(checkout)) == [".git", "CMakeLists.txt", "Makefile", "cmake",
                                            "examples", "scripts"]


def test_make_clean_refuses_a_default_folder_of_other_work(tmp_path):
    checkout = throwaway_checkout(tmp_path)
    build = configure(checkout, checkout / "build")
    (checkout / "build-fuzz").mkdir()
    (checkout / "build-fuzz" / "findings.txt").write_text("mine")
    done = clean(checkout)
    assert done.returncode != 0 and "FUZZ_BUILD=build-fuzz holds no CMakeCache.txt" in done.stderr
    assert build.exists() and (checkout / "build-fuzz" / "findings.txt").exists()


def run_ci(tmp_path, user=0, **environment):
    """.ci/run with a `make` that notes its arguments, as `user`: returns
    the run and the makes it ran."""
    checkout = tmp_path / "orbin"
    (checkout / ".ci").mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, ".ci", "run"), checkout / ".ci")
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "make").write_text('#!/bin/sh\necho "$@" >> "$MADE"\n')
    (tools / "id").write_text(f'#!/bin/sh\necho {user}\n')
    for tool in tools.iterdir():
        tool.chmod(0o755)
    made = tmp_path / "made"
    made.touch()
    done = subprocess.run(["bash", str(checkout / ".ci" / "run")], capture_output=True, text=True,
                          env=dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}",
                                   MADE=str(made), **environment))
    return done, made.read_text().splitlines()


def test_ci_runs_the_demo_after_the_tests(tmp_path):
    """The modules are built by then."""
    done, made = run_ci(tmp_path, CI="true")
    assert done.returncode == 0 and made == ["test", "demo"]


@pytest.mark.parametrize("ci, runs", [("true", False), ("", True)])
def test_ci_refuses_to_run_without_root_and_says_why_elsewhere(tmp_path, ci, runs):
    """The real-mount tests would skip."""
    done, made = run_ci(tmp_path, user=1000, CI=ci)
    assert "real-mount tests skip; CI must run as root" in done.stderr
    assert (done.returncode == 0, made) == ((True, ["test", "demo"]) if runs else (False, []))
