"""Makes the built modules, the example host code and the stand-ins for the
host's own modules importable."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# `make test-asan` points this at the sanitizer build.
BUILD = os.environ.get("ORBIN_BUILD_DIR", "build")
for path in ("examples", os.path.join(BUILD, "python")):
    sys.path.insert(0, os.path.join(ROOT, path))
# The host's modules (windows.winwrap, common.*, platforms.*) come first; the
# built windows.volumes and windows.plugwatch join the `windows` namespace.
sys.path.insert(0, os.path.join(ROOT, "host"))
