"""The module loads with Abseil's deadlock detection in abort mode (2) unless
VARNEL_SYNCH_DEADLOCK_DETECTION says otherwise, so a potential deadlock in
anything the host does with it would end the host. These tests load it in
that mode and run the lock-heavy parts of the suite under it."""
import os
import subprocess

import pytest

from child_runs import communicate_within, run_while_it_prints

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE_DIR = os.path.join(ROOT, os.environ.get("ORBIN_BUILD_DIR", "build"), "python")


def environment(mode):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    env.pop("VARNEL_SYNCH_DEADLOCK_DETECTION", None)
    if mode is not None:
        env["VARNEL_SYNCH_DEADLOCK_DETECTION"] = mode
    return env


def run_python(args, mode):
    child = subprocess.Popen(["/usr/bin/python3"] + args, env=environment(mode), cwd=ROOT,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = communicate_within(child, 300)
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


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


def run_here_in_abort_mode(request, suite):
    """Whether this run loads the module in abort mode (the environment
    says nothing) and runs the whole of `suite` itself, as `make test`
    does: its own run of the suite is then the abort-mode run, and a second
    would double the slowest part of the list for nothing."""
    options = request.config.option
    return (os.environ.get("VARNEL_SYNCH_DEADLOCK_DETECTION") is None and
            not options.keyword and not options.markexpr and not options.deselect and
            any(str(item.path) == os.path.join(ROOT, suite) for item in request.session.items))


# One run a suite. A hang is caught as a run that makes no progress (pytest
# prints one character a test) for 300 s of an unloaded machine, not by the
# time the whole suite takes: a loaded machine slows every test down.
@pytest.mark.parametrize("suite", LOCK_HEAVY_SUITES)
def test_lock_heavy_tests_pass_in_abort_mode(request, suite):
    if run_here_in_abort_mode(request, suite):
        pytest.skip(f"this run loads the module in abort mode and runs {suite} itself")
    returncode, output = run_while_it_prints(
        ["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider"] + SKIPPED + [suite],
        300, env=dict(environment("2"), PYTHONUNBUFFERED="1"), cwd=ROOT)
    assert returncode == 0, output
    assert "Potential Mutex deadlock" not in output
