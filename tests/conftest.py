"""Makes the built module and the example host code importable."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for path in ("examples", os.path.join("build", "python")):
    sys.path.insert(0, os.path.join(ROOT, path))
