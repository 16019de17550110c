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


def test_a_folder_configured_after_deps_installed_ccache_uses_it(tmp_path):
    """On a fresh machine `deps` installs ccache before the first folder is
    configured. Make runs with a PATH of stand-ins: `cmake` notes its
    arguments, and install-deps puts a `ccache` there."""
    checkout, tools = tmp_path / "checkout", tmp_path / "tools"
    (checkout / "scripts").mkdir(parents=True)
    tools.mkdir()
    shutil.copy(os.path.join(ROOT, "Makefile"), checkout)
    stand_ins = {
        checkout / "scripts" / "install-deps": f"printf '#!/bin/sh\\n' > '{tools}/ccache'\n"
                                               f"/bin/chmod +x '{tools}/ccache'\n",
        tools / "cmake": f"echo \"$*\" >> '{tmp_path}/cmake-runs'\n"}
    for path, body in stand_ins.items():
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)
    subprocess.run(["/usr/bin/make", "-C", str(checkout), "build", "JOBS=1"],
                   env={"PATH": str(tools), "HOME": str(tmp_path)}, check=True,
                   capture_output=True)
    configure = (tmp_path / "cmake-runs").read_text().splitlines()[0]
    assert "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache" in configure.split()
