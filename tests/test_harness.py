"""The tests' own helpers hold wherever the suite is started: in the
background, and on a machine that other processes share."""
import os
import shutil
import subprocess
import sys

import pytest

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
