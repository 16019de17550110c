"""A user's ccache set up to share entries between checkouts (base_dir) does
not change what __FILE__ reads in a build that make drives."""
import os
import shlex
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.skipif(shutil.which("ccache") is None, reason="builds without ccache")
def test_make_keeps_file_names_below_the_source_root_under_a_ccache_base_dir(tmp_path):
    config = tmp_path / "ccache.conf"
    config.write_text(f"base_dir = {ROOT}\n")
    probe = tmp_path / "probe.o"
    # Compiled from a directory below the source root, with the macro prefix
    # map of CMakeLists.txt, in the environment make gives its recipes.
    build, source = (shlex.quote(os.path.join(ROOT, path))
                     for path in ("build", "tests/file_macro_probe.cc"))
    compile_probe = (f"mkdir -p {build} && cd {build} && ccache c++ "
                     f"{shlex.quote(f'-fmacro-prefix-map={ROOT}/=')} -c {source} "
                     f"-o {shlex.quote(str(probe))}")
    env = {**os.environ, "CCACHE_CONFIGPATH": str(config), "CCACHE_DIR": str(tmp_path / "cache")}
    env.pop("CCACHE_BASEDIR", None)
    recipe = compile_probe.replace("$", "$$")
    subprocess.run(["make", "-s", "-C", ROOT, "--eval", f"file-macro-probe: ; {recipe}",
                    "file-macro-probe"], env=env, check=True, capture_output=True)
    assert b"__FILE__=tests/file_macro_probe.cc#" in probe.read_bytes()
