"""Every schema file of the tree is registered in the generated pool once
the module is imported."""
import pathlib

import pytest
from google.protobuf import descriptor_pool

import orbin  # noqa: F401  (registers the schemas)

SCHEMA_ROOT = pathlib.Path(__file__).resolve().parents[1] / "schemas"
SCHEMA_FILES = sorted(p.relative_to(SCHEMA_ROOT).as_posix()
                      for p in SCHEMA_ROOT.rglob("*.proto"))


def test_tree_holds_schema_files():
    assert "apps/vessa/ulmarek/proto/status.proto" in SCHEMA_FILES


@pytest.mark.parametrize("path", SCHEMA_FILES)
def test_schema_file_is_registered(path):
    # Building the file's descriptors also fails on a name that two files of
    # one package both declare, such as a value of two top-level enums.
    found = descriptor_pool.Default().FindFileByName(path)
    assert found.name == path
