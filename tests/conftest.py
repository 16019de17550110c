"""Makes the built modules, the example host code and the stand-ins for the
host's own modules importable; gives tests peers that never answer."""
import os
import signal
import sys

import pytest

from silent_peers import SilentPeers

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# `make test-asan` points this at the sanitizer build.
BUILD = os.environ.get("ORBIN_BUILD_DIR", "build")
for path in ("examples", os.path.join(BUILD, "python")):
    sys.path.insert(0, os.path.join(ROOT, path))
# The host's modules (windows.winwrap, common.*, platforms.*) come first; the
# built windows.volumes and windows.plugwatch join the `windows` namespace.
sys.path.insert(0, os.path.join(ROOT, "host"))

# A job started in the background (`make test &`, nohup) starts with SIGINT
# ignored, and exec hands that on to every child: the children that tests
# interrupt would never get their KeyboardInterrupt. A handler that does
# nothing keeps the signal as good as ignored here, while each child starts
# with the default disposition, since exec resets a signal that is caught.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, lambda signum, frame: None)


@pytest.fixture
def silent_peers():
    peers = SilentPeers()
    yield peers
    peers.close()


def pytest_terminal_summary(terminalreporter):
    """Names each test the run skipped, and why: as an ordinary user the
    real-mount tests skip, and a count alone would not say which went
    untested."""
    skipped = terminalreporter.stats.get("skipped", [])
    if skipped:
        terminalreporter.section(f"{len(skipped)} not tested in this run")
        for report in skipped:
            reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else report.longrepr
            terminalreporter.line(f"{report.nodeid}: {str(reason).removeprefix('Skipped: ')}")
