"""The module loads with Abseil's deadlock detection in abort mode (2) unless
VARNEL_SYNCH_DEADLOCK_DETECTION says otherwise, so a potential deadlock in
anything the host does with it would end the host. These tests load it in
that mode and run the lock-heavy parts of the suite under it."""
import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE_DIR = os.path.join(ROOT, os.environ.get("ORBIN_BUILD_DIR", "build"), "python")


def run_python(args, mode):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    env.pop("VARNEL_SYNCH_DEADLOCK_DETECTION", None)
    if mode is not None:
        env["VARNEL_SYNCH_DEADLOCK_DETECTION"] = mode
    return subprocess.run(["/usr/bin/python3"] + args, env=env, cwd=ROOT,
                          capture_output=True, text=True, timeout=300, check=False)


def test_loading_in_abort_mode_is_silent():
    for mode in (None, "2"):
        result = run_python(["-c", "import orbin; print('loaded')"], mode)
        assert result.returncode == 0, result.stderr
        assert result.stdout == "loaded\n"
        assert "deadlock" not in result.stderr


LOCK_HEAVY_SUITES = ["tests/test_push_service.py", "tests/test_push_bindings.py",
                     "tests/test_http_client.py", "tests/test_task_executor.py",
                     "tests/test_instrumentation.py", "tests/test_interpreter_exit.py"]
# The https exit races drive the example client's TLS calls, not native
# locks beyond those of the plain exit races; they would double their
# minutes here. So do the 300 exits of a road at rest: its 30 exits
# behind a slow exit hook take the same locks.
SKIPPED = ["--deselect", "tests/test_interpreter_exit.py::"
           "test_exiting_with_https_transfers_in_flight_ends_cleanly_and_soon",
           "--deselect", "tests/test_interpreter_exit.py::"
           "test_the_exits_own_cancel_of_the_road_logs_no_error[none-300]"]


# One run a suite: each is timed on its own, so a loaded machine does not
# push the whole list past the limit meant to catch a hang.
@pytest.mark.parametrize("suite", LOCK_HEAVY_SUITES)
def test_lock_heavy_tests_pass_in_abort_mode(suite):
    result = run_python(["-m", "pytest", "-q", "-p", "no:cacheprovider"] + SKIPPED + [suite], "2")
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert "Potential Mutex deadlock" not in output
