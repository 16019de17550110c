"""Makes the built modules, the example host code and the stand-ins for the
host's own modules importable; gives tests peers that never answer."""
import os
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


@pytest.fixture
def silent_peers():
    peers = SilentPeers()
    yield peers
    peers.close()
