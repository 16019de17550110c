"""The modules beside another pybind11 extension in one process: pybind11's
argument loaders are one slot a thread for every extension built against
the same internals, and greenlets switch inside each one's calls."""
import ctypes
import os
import subprocess
import sys
import sysconfig

import pytest

import orbin

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# An extension of the host's own: a bound call that calls back into Python,
# so that a greenlet can wait inside it.
FOREIGN_SOURCE = r"""
#include <pybind11/pybind11.h>

PYBIND11_MODULE(foreign_calls, m) {
  m.def("call", [](pybind11::function callback) { return callback(); });
}
"""


@pytest.fixture(scope="module")
def foreign_extension(tmp_path_factory):
    """The folder of a tiny extension built with Debian's pybind11 headers."""
    if hasattr(ctypes.CDLL(None), "__asan_init"):
        pytest.skip("greenlet copies stacks with their red zones, which the address "
                    "sanitizer reports")
    pytest.importorskip("greenlet")
    folder = tmp_path_factory.mktemp("foreign extension")
    source = folder / "foreign_calls.cc"
    source.write_text(FOREIGN_SOURCE)
    target = folder / ("foreign_calls" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(["g++", "-O1", "-std=c++17", "-shared", "-fPIC", "-fvisibility=hidden",
                    "-I" + sysconfig.get_paths()["include"], "-I/usr/include", str(source),
                    "-o", str(target)], check=True, capture_output=True, timeout=300)
    return str(folder)


def child_paths(foreign_folder):
    return [os.path.join(ROOT, "host"), os.path.dirname(orbin.__file__),
            os.path.dirname(os.path.abspath(__file__)), foreign_folder]


# The modules are imported inside the first call: the import, or the call,
# is the first on the thread to follow switches.
FIRST_CALLS = r"""
import os

def orbin_call():
    from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel
    class Recording(InstrumentationProvider):
        def Log(self, log_level, line):
            self.line = line
    provider = Recording()
    InstrumentationProvider.Log(provider, LogLevel.kInfo, b"x")
    return provider.line

def volumes_call():
    import windows.volumes as volumes
    return volumes.FindVolumeID(os.stat("/"))

first_call = globals()[FIRST]
if HOOK == "dropped":
    import greenlet
    first_call()
    greenlet.settrace(None)
"""

# A raw greenlet waits inside the other extension's call, its callback
# switched back to the main greenlet, which makes the thread's first call.
WAITING_ON_RAW_GREENLETS = r"""
import greenlet
import foreign_calls

main = greenlet.getcurrent()
waiting = greenlet.greenlet(lambda: foreign_calls.call(lambda: main.switch() or "waited"))
waiting.switch()
first = first_call()
print(first == first_call(), waiting.switch(), waiting.dead)
"""

# A gevent handler waits inside the other extension's call, its callback
# asleep, while another greenlet makes the thread's first call.
WAITING_ON_GEVENT = r"""
from gevent import monkey
monkey.patch_all()
import gevent
import foreign_calls

handler = gevent.spawn(foreign_calls.call, lambda: gevent.sleep(0.05) or "waited")
gevent.sleep(0)
caller = gevent.spawn(lambda: first_call() == first_call())
gevent.joinall([handler, caller], raise_error=True)
print(caller.value, handler.value, handler.dead)
"""


@pytest.mark.parametrize("hook", ["installed", "dropped"],
                         ids=["hook_installed_by_it", "hook_installed_again_by_it"])
@pytest.mark.parametrize("first", ["orbin_call", "volumes_call"])
@pytest.mark.parametrize("host", ["raw greenlets", "gevent"])
def test_a_greenlet_waiting_inside_another_extensions_call_keeps_its_loaders(
        foreign_extension, host, first, hook):
    """The thread's first call of the modules (or its first once the host
    took the switch hook out) sets up the switching while a greenlet waits
    inside another extension's bound call: that greenlet's argument loader
    stays where the other extension put it, and its call returns."""
    if first == "volumes_call":
        pytest.importorskip("windows.volumes")
    if host == "gevent":
        pytest.importorskip("gevent")
    script = "import sys\nsys.path[:0] = %r\nFIRST, HOOK = %r, %r\n" % (
        child_paths(foreign_extension), first, hook) + FIRST_CALLS + (
        WAITING_ON_GEVENT if host == "gevent" else WAITING_ON_RAW_GREENLETS)
    result = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "True waited True\n"), result.stderr[-2000:]
