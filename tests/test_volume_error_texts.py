"""The volume modules name a failed system call's error in the C library's
own words, whatever language the host has switched the process to."""
import errno
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("windows.volumes")

# A host whose RaiseWindowsError returns, so the module raises the OSError
# itself, in a process whose messages are Turkish.
CHILD = textwrap.dedent("""
    import locale
    import windows.winwrap
    windows.winwrap.RaiseWindowsError = lambda *args: None
    from windows import volumes
    locale.setlocale(locale.LC_MESSAGES, "tr_TR")
    try:
        volumes.GetVolumeInformation("/no/such/path")
    except OSError as error:
        print(error.errno, error.strerror)
""")


def test_an_os_error_has_the_c_locales_text_in_the_hosts_language(tmp_path):
    if shutil.which("localedef") is None:
        pytest.skip("no localedef to build the host's locale")
    definition = tmp_path / "definition"
    definition.write_text("".join(f'{category}\ncopy "tr_TR"\nEND {category}\n'
                                  for category in ("LC_CTYPE", "LC_MESSAGES")))
    # -c: the categories left out are only warned about (status 1).
    subprocess.run(["localedef", "-c", "-i", str(definition), "-f", "UTF-8",
                    str(tmp_path / "tr_TR")], capture_output=True, check=False)
    env = dict(os.environ, LOCPATH=str(tmp_path), PYTHONPATH=os.pathsep.join(sys.path))
    translated = subprocess.run(
        [sys.executable, "-c", 'import locale, os\n'
         'locale.setlocale(locale.LC_MESSAGES, "tr_TR")\nprint(os.strerror(2))'],
        env=env, capture_output=True, text=True, check=True).stdout
    assert translated != "No such file or directory\n", "the test locale must translate errors"

    done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{errno.ENOENT} No such file or directory\n"
