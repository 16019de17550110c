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


# A call of orbin's that calls back into Python.
ORBIN_CALL = r"""
from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel

class Recording(InstrumentationProvider):
    def Log(self, log_level, line):
        self.line = line

def orbin_call():
    provider = Recording()
    InstrumentationProvider.Log(provider, LogLevel.kInfo, b"x")
    return provider.line
"""


# The modules' calls, and a greenlet that waits inside one of them while
# greenlet's chain holds no switch hook, so that the switches it makes go
# unseen. HOOK says how the hook leaves the chain and comes back:
# "dropped", settrace(None), and the next bound call installs it again;
# "put back", the host sets it again inside the other extension's call and
# the next switch calls it; "overlapping", two gevent.util.assert_switches
# blocks that end out of order leave gevent's tracer, which calls nothing,
# in its place.
WAITING_OUT_OF_THE_CHAIN = ORBIN_CALL + r"""
import os
import greenlet
import foreign_calls
import windows.volumes as volumes

def wait_out_of_the_chain():
    if HOOK == "overlapping":
        one, two = gevent.util.assert_switches(), gevent.util.assert_switches()
        one.__enter__()
        two.__enter__()
        gevent.sleep(0)
        one.__exit__(None, None, None)
        two.__exit__(None, None, None)
        parked.set()
        go_on.wait()
    else:
        held.append(greenlet.settrace(None))
        main.switch()

class WaitingProvider(InstrumentationProvider):
    def Log(self, log_level, line):
        wait_out_of_the_chain()

class WaitingStat(object):
    @property
    def st_dev(self):
        wait_out_of_the_chain()
        return os.stat("/").st_dev

def wait_inside(module):
    if module == "orbin":
        InstrumentationProvider.Log(WaitingProvider(), LogLevel.kInfo, b"w")
    else:
        assert volumes.FindVolumeID(WaitingStat()) == volumes.FindVolumeID(os.stat("/"))
    return "resumed"

def orbin_call_inside_the_other_extensions():
    if HOOK == "put back":
        greenlet.settrace(held[0])
        greenlet.greenlet(lambda: None).switch()
    line = orbin_call()
    if HOOK == "overlapping":
        go_on.set()
    return line

main = greenlet.getcurrent()
held = []
orbin_call()  # the hook is in greenlet's chain
if HOOK == "overlapping":
    waiting = gevent.spawn(wait_inside, WAITING)
    parked.wait()
    calling = gevent.spawn(foreign_calls.call, orbin_call_inside_the_other_extensions)
    gevent.joinall([waiting, calling], raise_error=True)
    print(calling.value == b"x", waiting.value, waiting.dead)
else:
    waiting = greenlet.greenlet(wait_inside)
    waiting.switch(WAITING)
    calling = greenlet.greenlet(foreign_calls.call)
    line = calling.switch(orbin_call_inside_the_other_extensions)
    print(line == b"x", waiting.switch(), waiting.dead)
"""

UNDER_GEVENT = r"""
from gevent import monkey
monkey.patch_all()
import gevent, gevent.event, gevent.util
parked, go_on = gevent.event.Event(), gevent.event.Event()
"""


@pytest.mark.parametrize("hook", ["dropped", "put back", "overlapping"])
@pytest.mark.parametrize("waiting", ["orbin", "windows.volumes"])
def test_a_greenlet_waiting_unseen_inside_a_call_keeps_its_loaders_to_itself(
        foreign_extension, waiting, hook):
    """A greenlet waits inside a call of the modules, switched out while no
    hook was in greenlet's chain; another greenlet calls another extension
    that calls into orbin, which follows switches again: the loader that
    extension pushed on the waiting greenlet's stays where it put it, and
    both calls return."""
    pytest.importorskip("windows.volumes")
    if hook == "overlapping":
        pytest.importorskip("gevent")
    script = "import sys\nsys.path[:0] = %r\nWAITING, HOOK = %r, %r\n" % (
        child_paths(foreign_extension), waiting.split(".")[-1], hook) + (
        UNDER_GEVENT if hook == "overlapping" else "") + WAITING_OUT_OF_THE_CHAIN
    result = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "True resumed True\n"), result.stderr[-2000:]


# greenlet is first imported inside a call of orbin's (a provider's Log, as a
# sink whose library imports a green framework lazily), and a greenlet
# started there waits inside another extension's call while the Log makes
# the modules' next call, the first to follow switches.
IMPORTED_INSIDE_AN_ORBIN_CALL = r"""
import os, sys
import foreign_calls
from orbin.instrumentation.instrumentation import InstrumentationProvider, LogLevel
assert "greenlet" not in sys.modules

class Recording(InstrumentationProvider):
    def Log(self, log_level, line):
        self.line = line

def next_call():
    if NEXT == "orbin":
        provider = Recording()
        InstrumentationProvider.Log(provider, LogLevel.kInfo, b"x")
        return provider.line == b"x"
    import windows.volumes as volumes
    return volumes.FindVolumeID(os.stat("/")) is not None

class ImportingGreenlet(InstrumentationProvider):
    def Log(self, log_level, line):
        import greenlet
        main = greenlet.getcurrent()
        waiting = greenlet.greenlet(lambda: foreign_calls.call(lambda: main.switch() or "waited"))
        waiting.switch()
        self.outcome = (next_call(), waiting.switch(), waiting.dead)

provider = ImportingGreenlet()
InstrumentationProvider.Log(provider, LogLevel.kInfo, b"x")
print(*provider.outcome)
"""


@pytest.mark.parametrize("next_call", ["orbin", "windows.volumes"])
def test_greenlet_imported_inside_an_orbin_call_leaves_another_extensions_loaders(
        foreign_extension, next_call):
    if next_call == "windows.volumes":
        pytest.importorskip("windows.volumes")
    script = "import sys\nsys.path[:0] = %r\nNEXT = %r\n" % (
        child_paths(foreign_extension), next_call.split(".")[-1]) + IMPORTED_INSIDE_AN_ORBIN_CALL
    result = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "True waited True\n"), result.stderr[-2000:]


# A greenlet parked inside a call of orbin's while the hook saw the switch
# is resumed with the hook out of greenlet's chain (settrace(None)), or
# killed so: it calls another extension that calls into orbin, which
# follows switches again, then returns from the call it waited in.
RESUMED_UNSEEN = ORBIN_CALL + r"""
import greenlet
import foreign_calls

class Parking(InstrumentationProvider):
    def Log(self, log_level, line):
        try:
            main.switch()
        finally:
            self.line = foreign_calls.call(orbin_call)

main = greenlet.getcurrent()
provider = Parking()
waiting = greenlet.greenlet(lambda: InstrumentationProvider.Log(provider, LogLevel.kInfo, b"w"))
waiting.switch()
greenlet.settrace(None)
if END == "resumed":
    waiting.switch()
else:
    waiting.throw()
print(provider.line == b"x", waiting.dead, orbin_call() == b"x")
"""


@pytest.mark.parametrize("end", ["resumed", "killed"])
def test_a_greenlet_resumed_unseen_gets_its_own_loaders_back_as_it_returns(
        foreign_extension, end):
    """Its loaders were parked away from the slot; the other extension's
    loader goes on whatever the slot holds, and the greenlet's own come back
    once that call has returned, before its call of orbin's pops them."""
    script = "import sys\nsys.path[:0] = %r\nEND = %r\n" % (
        child_paths(foreign_extension), end) + RESUMED_UNSEEN
    result = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "True True True\n"), result.stderr[-2000:]


# A greenlet inside a call of orbin's that calls into Python twice (a push
# manager built: the network delegate's IsOnline, then its
# ListenForNetworkStatusChange) switches out of the first with the hook out
# of greenlet's chain. Another greenlet's call of another extension starts
# meanwhile and ends inside the second, which is LIFO for pybind11.
TWO_CALLS_INTO_PYTHON_ACROSS_ANOTHERS = ORBIN_CALL + r"""
import greenlet
import foreign_calls
import host_objects

class Offline(host_objects.Offline):
    def IsOnline(self):
        if not held:
            held.append(greenlet.settrace(None))
            main.switch()  # the other call starts
        return False

def build():
    host_objects.build_a_manager(Offline(wait=lambda: other.switch()))  # which ends
    return "built"

def inside_the_other_call():
    building.switch()
    return "returned"

main = greenlet.getcurrent()
held = []
orbin_call()  # the hook is in greenlet's chain
building = greenlet.greenlet(build)
building.switch()
other = greenlet.greenlet(lambda: foreign_calls.call(inside_the_other_call), parent=main)
returned = other.switch()
built = building.switch()
greenlet.settrace(held[0])
print(returned, built, building.dead, orbin_call() == b"x")
"""


def test_a_call_of_another_extension_that_ends_between_two_calls_into_python_finds_its_own_loader(
        foreign_extension):
    """The first call into Python's marker loader, which the other
    extension's loader lay on as that call ended, is taken off as the other
    loader is popped; the second call puts none on the other's (pybind11
    found one there and aborted)."""
    script = "import sys\nsys.path[:0] = %r\n" % (
        child_paths(foreign_extension),) + TWO_CALLS_INTO_PYTHON_ACROSS_ANOTHERS
    result = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "returned built True True\n"), (
        result.stderr[-2000:])
