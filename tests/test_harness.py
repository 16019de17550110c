"""The tests' own helpers hold wherever the suite is started: in the
background, and on a machine that other processes share."""
import os
import shutil
import signal
import subprocess
import sys
import threading

import pytest

import child_runs
import volume_trees

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The tests whose children are sent SIGINT, or send it themselves.
INTERRUPTING = [
    "tests/test_gevent_host.py::test_an_interrupt_reaches_the_main_greenlet_while_a_request_waits",
    "tests/test_http_client.py::test_an_interrupt_in_a_transfer_greenlet_reaches_the_main_greenlet",
    "tests/test_plugwatch.py::test_a_monitor_started_under_gevent_leaves_the_hub_running",
]

# Starts the rest of its command line with SIGINT ignored, as a shell starts
# a job in the background.
WITH_SIGINT_IGNORED = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                       "os.execv(sys.executable, [sys.executable] + sys.argv[1:])")


def test_the_tests_that_interrupt_their_children_pass_when_the_suite_starts_with_sigint_ignored():
    done = subprocess.run(
        [sys.executable, "-c", WITH_SIGINT_IGNORED, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         *INTERRUPTING], cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert " passed" in done.stdout and " failed" not in done.stdout


@pytest.mark.skipif(os.geteuid() != 0, reason="real mounts need root")
def test_the_mount_probe_mounts_in_a_namespace_of_its_own(tmp_path, monkeypatch):
    """Every process on the machine would see a mount of the machine's
    namespace, and a run stopped before the unmount would leave it."""
    real_mount = shutil.which("mount")
    if real_mount is None or shutil.which("unshare") is None:
        pytest.skip("mount or unshare is not installed")
    tools = tmp_path / "bin"
    tools.mkdir()
    namespaces = tmp_path / "namespaces"
    (tools / "mount").write_text('#!/bin/sh\nreadlink /proc/self/ns/mnt >> "%s"\nexec %s "$@"\n'
                                 % (namespaces, real_mount))
    (tools / "mount").chmod(0o755)
    monkeypatch.setenv("PATH", "%s:%s" % (tools, os.environ["PATH"]))
    assert volume_trees.mounting_refusal() is None
    volume_trees.btrfs_refusal()
    probes = namespaces.read_text().splitlines()
    assert len(probes) == 2 and os.readlink("/proc/self/ns/mnt") not in probes


@pytest.fixture
def load_of_35_on_two_cores(monkeypatch):
    monkeypatch.setattr(os, "getloadavg", lambda: (35.0, 35.0, 35.0))
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1})


def test_a_limit_that_catches_a_hang_stretches_with_the_load_but_only_so_far(
        monkeypatch, load_of_35_on_two_cores):
    """At a load of 35 on two cores, 10 s would stretch to 175 s, and the
    abort-mode re-runs' 300 s to most of an hour and a half."""
    clock = [0.0]
    monkeypatch.setattr(child_runs.time, "monotonic", lambda: clock[0])
    limit = child_runs.HangLimit(10)
    while not limit.expired():
        clock[0] += limit.next_wait()
    assert 10 < clock[0] < 10 * child_runs.MOST_STRETCH + 5  # a last wait of at most 5 s


def test_children_that_all_hang_are_caught_and_all_ended(
        monkeypatch, load_of_35_on_two_cores):
    """None is left behind to load the machine further."""
    started = []
    popen = subprocess.Popen

    def recorded(*arguments, **options):
        started.append(popen(*arguments, **options))
        return started[-1]

    monkeypatch.setattr(subprocess, "Popen", recorded)
    with pytest.raises(subprocess.TimeoutExpired):
        child_runs.outcomes_of_children(["import time; time.sleep(600)"], count=3, timeout=0.5)
    assert len(started) == 3 and all(child.poll() is not None for child in started)


def test_a_hung_child_whose_own_child_holds_its_output_is_caught(load_of_35_on_two_cores):
    """Killed, it leaves its output open in the child it forked: waiting for
    that output to end would wait as long as the hang."""
    child = subprocess.Popen(
        [sys.executable, "-c", "import os, time; os.fork(); time.sleep(600)"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    caught = []

    def wait():
        with pytest.raises(subprocess.TimeoutExpired):
            child_runs.communicate_within(child, 0.5)
        caught.append(True)

    waiting = threading.Thread(target=wait, daemon=True)
    waiting.start()
    waiting.join(60)
    try:
        assert caught
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.stdout.close()
        child.stderr.close()


def test_a_run_names_each_test_it_skipped_and_why(tmp_path):
    (tmp_path / "test_here.py").write_text(
        "import pytest\n"
        "@pytest.mark.skipif(True, reason='real mounts need root')\n"
        "@pytest.mark.parametrize('kind', ['ext2', 'vfat'])\n"
        "def test_a_mount(kind):\n    pass\n"
        "def test_a_probe():\n    pytest.skip('mount is not installed')\n")
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "-p", "conftest", str(tmp_path / "test_here.py")],
                          env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tests")),
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert ["test_here.py::test_a_mount[ext2]: real mounts need root",
            "test_here.py::test_a_mount[vfat]: real mounts need root",
            "test_here.py::test_a_probe: mount is not installed"] == [
        line for line in done.stdout.splitlines() if line.startswith("test_here.py::")]
