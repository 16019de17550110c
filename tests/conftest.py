"""Makes the built modules and the host stand-ins importable."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for path in ("host", "examples", os.path.join("build", "python")):
    sys.path.insert(0, os.path.join(ROOT, path))
