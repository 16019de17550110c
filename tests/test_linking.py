"""How the three extension modules are linked: they use the interpreter
that loads them rather than a libpython of their own, and the volume
modules leave nothing but their entry visible to other libraries."""
import importlib.util
import re
import subprocess

import pytest


def module_file(name):
    return importlib.util.find_spec(name).origin


def dynamic_section(name):
    return subprocess.run(["readelf", "-d", module_file(name)], capture_output=True, text=True,
                          check=True).stdout


@pytest.mark.parametrize("name", ["orbin", "windows.volumes", "windows.plugwatch"])
def test_needs_no_libpython(name):
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic_section(name))
    assert needed, "readelf found no NEEDED entries"
    assert [library for library in needed if library.startswith("libpython")] == []


@pytest.mark.parametrize("name", ["windows.volumes", "windows.plugwatch"])
def test_volume_modules_export_only_their_entry(name):
    listing = subprocess.run(["nm", "-D", "--defined-only", "--format=posix", module_file(name)],
                             capture_output=True, text=True, check=True).stdout
    exported = {line.split()[0] for line in listing.splitlines()}
    assert exported == {"PyInit_" + name.rpartition(".")[2]}
