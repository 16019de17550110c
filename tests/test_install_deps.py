"""scripts/install-deps on a machine that lacks packages: it says what stopped
it, and hands apt-get its non-interactive front end through sudo, or runs
apt-get without it where sudo may not set variables, asking sudo again only
then."""
import os
import stat
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MISSING = ["make", "libc-l10n"]

# sudo stand-ins. The working one resets the environment as sudo's env_reset
# does, keeping only what its command line sets.
SUDO_WORKS = '[ "$1" = -n ] && shift\nexec env -i PATH="$PATH" "$@"\n'
SUDO_REFUSES = 'echo "user is not in the sudoers file." >&2\nexit 1\n'
# A user who cannot give the password; -n forbids asking for it.
SUDO_ASKS_IN_VAIN = ('[ "$1" = -n ] && { echo "sudo: a password is required" >&2; exit 1; }\n'
                     'echo "[sudo] password for user:" >&2\n'
                     'echo "sudo: 3 incorrect password attempts" >&2\nexit 1\n')
# A rule that allows apt-get but not setting variables.
SUDO_REFUSES_VARIABLES = ('case "$1" in *=*)\n'
                          '  echo "sudo: sorry, you are not allowed to set the following environment '
                          'variables: ${1%%=*}" >&2\n'
                          '  exit 1;;\nesac\n' + SUDO_WORKS)
# The same rule under timestamp_timeout=0: the password is asked at every
# call, and given right; -n forbids asking for it.
SUDO_REFUSES_VARIABLES_ASKS_EACH_TIME = (
    '[ "$1" = -n ] && { echo "sudo: a password is required" >&2; exit 1; }\n'
    'echo "[sudo] password for user:" >&2\n' + SUDO_REFUSES_VARIABLES)
# The same refusal with a line of sudo's own after it.
SUDO_REFUSES_VARIABLES_THEN_SAYS_MORE = SUDO_REFUSES_VARIABLES.replace(
    '" >&2\n  exit 1', '" >&2\n  echo "sudo: unable to send audit message" >&2\n  exit 1')
RETRY_WITHOUT_VARIABLES = "install-deps: sudo may run apt-get but not set DEBIAN_FRONTEND"
# apt-get stand-ins, which record their front end and arguments in apt.log
# beside the stand-ins' folder.
APT_WORKS = 'echo "$DEBIAN_FRONTEND $*" >> "${0%/*}/../apt.log"\n'
APT_HAS_NO_NETWORK = (APT_WORKS + 'echo "E: Failed to fetch: Temporary failure resolving" >&2\n'
                      'exit 100\n')


def command(directory, name, body):
    path = directory / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


def run_install_deps(tmp_path, uid, sudo, apt_get):
    """Runs the script as user `uid` on a machine where MISSING are missing;
    answers its result, what apt-get was asked and how often sudo was."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    command(bin_dir, "dpkg-query",
            f'case " {" ".join(MISSING)} " in *" $3 "*) exit 1;; esac\n'
            'printf "install ok installed"\n')
    command(bin_dir, "id", f'echo {uid}\n')
    for tool in ("grep", "env"):
        os.symlink(f"/usr/bin/{tool}", bin_dir / tool)
    sudo_log = tmp_path / "sudo.log"
    sudo_log.touch()
    if sudo is not None:
        command(bin_dir, "sudo", f'echo "$*" >> "{sudo_log}"\n' + sudo)
    command(bin_dir, "apt-get", apt_get)
    apt_log = tmp_path / "apt.log"
    apt_log.touch()
    result = subprocess.run([os.path.join(ROOT, "scripts", "install-deps")],
                            env={"PATH": str(bin_dir)},
                            capture_output=True, text=True)
    return result, apt_log.read_text().splitlines(), len(sudo_log.read_text().splitlines())


def said_once_each(stderr):
    """No message twice; sudo's password prompt aside, which comes at each of
    its calls under timestamp_timeout=0."""
    lines = [line for line in stderr.splitlines() if not line.startswith("[sudo] password")]
    return len(lines) == len(set(lines))


# What apt-get is told in place of the front end: keep configuration files.
KEEP_CONFIGURATION = " -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"


@pytest.mark.parametrize("uid, sudo, told, sudo_calls", [
    (1000, SUDO_WORKS, "noninteractive", 2),
    (0, None, "noninteractive", 0),
    (1000, SUDO_REFUSES_VARIABLES, KEEP_CONFIGURATION, 3),
    (1000, SUDO_REFUSES_VARIABLES_ASKS_EACH_TIME, KEEP_CONFIGURATION, 3),
    (1000, SUDO_REFUSES_VARIABLES_THEN_SAYS_MORE, KEEP_CONFIGURATION, 3),
], ids=["user", "root", "sudo refuses variables", "sudo refuses variables, asks each time",
        "sudo refuses variables, then says more"])
def test_installs_the_missing_packages_without_questions(tmp_path, uid, sudo, told, sudo_calls):
    result, asked, sudo_asked = run_install_deps(tmp_path, uid, sudo, APT_WORKS)
    assert result.returncode == 0, result.stderr
    assert asked == [f"{told} update -qq",
                     f"{told} install -y -qq --no-install-recommends {' '.join(MISSING)}"]
    assert sudo_asked == sudo_calls
    # sudo's refusal, then one line saying what the script does about it.
    assert result.stderr.count(RETRY_WITHOUT_VARIABLES) == (told == KEEP_CONFIGURATION)
    assert said_once_each(result.stderr)


@pytest.mark.parametrize("uid, sudo, apt_get, reason, root_must, sudo_calls", [
    (1000, None, APT_WORKS, "sudo is not installed", True, 0),
    (1000, SUDO_REFUSES, APT_WORKS, "sudo did not run apt-get update", True, 1),
    (1000, SUDO_ASKS_IN_VAIN, APT_WORKS, "sudo did not run apt-get update", True, 1),
    (1000, SUDO_WORKS, APT_HAS_NO_NETWORK, "apt-get update failed with status 100", False, 1),
    (1000, SUDO_REFUSES_VARIABLES, APT_HAS_NO_NETWORK, "apt-get update failed with status 100",
     False, 2),
    (0, None, APT_HAS_NO_NETWORK, "apt-get update failed with status 100", False, 0),
], ids=["no sudo", "sudo refuses", "wrong password", "apt fails through sudo",
        "apt fails through sudo without variables", "apt fails for root"])
def test_says_what_stopped_it_and_what_is_missing(tmp_path, uid, sudo, apt_get, reason, root_must,
                                                  sudo_calls):
    result, _, sudo_asked = run_install_deps(tmp_path, uid, sudo, apt_get)
    assert result.returncode == 1
    assert f"install-deps: {reason}" in result.stderr
    assert f"missing: {' '.join(MISSING)}\n" in result.stderr
    assert ("must be installed as root" in result.stderr) == root_must
    assert (f"apt-get install {' '.join(MISSING)}" in result.stderr) == root_must
    assert sudo_asked == sudo_calls
    assert said_once_each(result.stderr)
