"""base/flag_module.inc stops the build when the flag library no longer has
the macros through which it names a flag's file."""
import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("gone", [None, "ABSL_FLAG_IMPL_FILENAME", "ABSL_FLAG_IMPL_REGISTRAR"])
def test_a_flag_library_without_the_file_name_macros_stops_the_build(tmp_path, gone):
    source = tmp_path / "flags.cc"
    source.write_text(
        '#include "absl/flags/flag.h"\n'
        + (f"#undef {gone}  // as a release of the library without it\n" if gone else "")
        + '#define BASE_FLAG_MODULE "probe/flags"\n'
        '#include "base/flag_module.inc"\n'
        'ABSL_FLAG(int, probe_flag, 0, "A flag");\n')
    result = subprocess.run(["c++", "-std=c++17", "-fsyntax-only", "-I", ROOT, str(source)],
                            capture_output=True, text=True)
    if gone is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert "base/flag_module.inc must follow the flag library" in result.stderr
