"""The base log as the host process sees it when it loads the module."""
import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE_DIR = os.path.join(ROOT, os.environ.get("ORBIN_BUILD_DIR", "build"), "python")


def import_module_with(env_updates):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR, **env_updates)
    return subprocess.run(
        ["/usr/bin/python3", "-c", "import orbin; print('loaded')"],
        env=env, capture_output=True, text=True, timeout=60, check=False)


@pytest.mark.parametrize("name,value,default", [
    ("VARNEL_LOGTOSTDERR", "on", "true"),
    ("VARNEL_ALSOLOGTOSTDERR", "sometimes", "false"),
])
def test_malformed_boolean_environment_value_is_reported_not_fatal(name, value, default):
    result = import_module_with({name: value})
    assert result.returncode == 0, result.stderr
    assert result.stdout == "loaded\n"
    assert result.stderr == (
        f"ERROR: environment variable {name} has the value '{value}', which is not "
        f"a boolean; using the default {default}\n")


def test_well_formed_environment_values_load_silently():
    result = import_module_with({"VARNEL_LOGTOSTDERR": " NO ", "KESTRUM_TASK_HANDLE": "0"})
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
