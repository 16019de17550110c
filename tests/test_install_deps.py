"""scripts/install-deps run by an ordinary user who cannot become root."""
import os
import stat
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MISSING = ["make", "libc-l10n"]


def command(directory, name, body):
    path = directory / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.mark.parametrize("sudo", [None, "refuses"])
def test_user_without_root_is_told_what_is_missing_and_that_root_must_install_it(tmp_path, sudo):
    # A machine where two packages are missing, seen by user 1000.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    command(bin_dir, "dpkg-query",
            f'case " {" ".join(MISSING)} " in *" $3 "*) exit 1;; esac\n'
            'printf "install ok installed"\n')
    command(bin_dir, "id", 'echo 1000\n')
    os.symlink("/bin/grep", bin_dir / "grep")
    if sudo == "refuses":
        command(bin_dir, "sudo", 'echo "user is not in the sudoers file." >&2\nexit 1\n')
    result = subprocess.run([os.path.join(ROOT, "scripts", "install-deps")],
                            env={"PATH": str(bin_dir)}, capture_output=True, text=True)
    assert result.returncode == 1
    assert f"missing: {' '.join(MISSING)}\n" in result.stderr
    assert "must be installed as root" in result.stderr
    assert f"apt-get install {' '.join(MISSING)}" in result.stderr
