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
# started there waits inside another extension's call while the Log, or the
# code after it, makes the modules' next call, the first to follow switches;
# then it returns.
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
        self.waiting = greenlet.greenlet(
            lambda: foreign_calls.call(lambda: main.switch() or "waited"))
        self.waiting.switch()
        if RESUMED == "inside":
            self.outcome = (next_call(), self.waiting.switch(), self.waiting.dead)

provider = ImportingGreenlet()
InstrumentationProvider.Log(provider, LogLevel.kInfo, b"x")
if RESUMED == "after":
    waiting = provider.waiting
    provider.outcome = (next_call(), waiting.switch(), waiting.dead)
print(*provider.outcome)
"""


@pytest.mark.parametrize("resumed", ["inside", "after"])
@pytest.mark.parametrize("next_call", ["orbin", "windows.volumes"])
def test_greenlet_imported_inside_an_orbin_call_leaves_another_extensions_loaders(
        foreign_extension, next_call, resumed):
    """The greenlet waiting inside the other extension's call is resumed
    inside the orbin call that imported greenlet, or once that call has
    returned (which aborted: its loader stayed beneath the other's)."""
    if next_call == "windows.volumes":
        pytest.importorskip("windows.volumes")
    script = "import sys\nsys.path[:0] = %r\nNEXT, RESUMED = %r, %r\n" % (
        child_paths(foreign_extension), next_call.split(".")[-1], resumed) + (
        IMPORTED_INSIDE_AN_ORBIN_CALL)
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


# A provider whose Log calls what it was given.
CALLING = ORBIN_CALL + r"""
class Calling(InstrumentationProvider):
    def __init__(self, inner):
        InstrumentationProvider.__init__(self)
        self.inner = inner

    def Log(self, log_level, line):
        self.inner()
"""

# A greenlet parks, seen by the hook, in Python code that a call of the
# modules runs (SHAPE): a windows.volumes.FindVolumeID whose argument's
# st_dev is a property that waits, a provider's Log that calls the other
# extension, whose callback waits, or the other extension's call whose
# callback calls such a Log. Another greenlet calls the modules, the other
# extension with the modules inside its call, and parks inside a call of
# orbin's. The hook leaves greenlet's chain (HOOK) before the other greenlet
# runs (the modules' calls put it back) or after (WHEN): settrace(None), two
# gevent.util.assert_switches blocks that end out of order, or a
# KeyboardInterrupt landing in a host tracer that chains the hook. The first
# greenlet then ends first (END), as pybind11's own rule allows: resumed,
# killed, or collected as its last reference goes; then the other.
PARKED_WHILE_THE_HOOK_GOES = CALLING + r"""
import gc, os
import greenlet
import foreign_calls
import windows.volumes as volumes

main = greenlet.getcurrent()
ended = []

def park():
    try:
        main.switch()
    finally:
        ended.append("unwound")


class WaitingStat(object):
    @property
    def st_dev(self):
        park()
        return os.stat("/").st_dev

def wait_inside():
    if SHAPE == "attribute read":
        assert volumes.FindVolumeID(WaitingStat()) == volumes.FindVolumeID(os.stat("/"))
    elif SHAPE == "other extension in Log":
        InstrumentationProvider.Log(Calling(lambda: foreign_calls.call(park)), LogLevel.kInfo, b"w")
    else:
        foreign_calls.call(lambda: InstrumentationProvider.Log(Calling(park), LogLevel.kInfo, b"w"))
    ended.append("returned")

def other_work():
    assert orbin_call() == b"x"
    assert volumes.FindVolumeID(os.stat("/")) is not None
    assert foreign_calls.call(orbin_call) == b"x"
    InstrumentationProvider.Log(Calling(lambda: main.switch()), LogLevel.kInfo, b"o")
    return "other ended"

def take_the_hook_out():
    if HOOK == "settrace(None)":
        greenlet.settrace(None)
    elif HOOK == "assert_switches":
        import gevent.util
        one, two = gevent.util.assert_switches(), gevent.util.assert_switches()
        one.__enter__()
        two.__enter__()
        greenlet.greenlet(lambda: None).switch()
        one.__exit__(None, None, None)
        two.__exit__(None, None, None)
    else:
        chained = greenlet.gettrace()
        armed = [True]
        def tracer(event, args):
            if armed:
                armed.clear()
                raise KeyboardInterrupt
            return chained(event, args)
        greenlet.settrace(tracer)
        try:
            greenlet.greenlet(lambda: None).switch()
        except KeyboardInterrupt:
            pass
    assert greenlet.gettrace() is None or HOOK == "assert_switches"

orbin_call()  # the hook is in greenlet's chain
waiting = greenlet.greenlet(wait_inside)
waiting.switch()
other = greenlet.greenlet(other_work)
if WHEN == "before":
    take_the_hook_out()
other.switch()
if WHEN == "after":
    take_the_hook_out()
if END == "resumed":
    waiting.switch()
elif END == "killed":
    waiting.throw()
else:
    del waiting
    gc.collect()
print(ended, other.switch(), orbin_call() == b"x")
"""


@pytest.mark.parametrize("end", ["resumed", "killed", "collected"])
@pytest.mark.parametrize("when", ["before", "after"])
@pytest.mark.parametrize("hook", ["settrace(None)", "assert_switches", "stop in a tracer"])
@pytest.mark.parametrize("shape", ["attribute read", "other extension in Log",
                                   "Log in other extension"])
def test_a_greenlet_parked_in_python_the_modules_called_ends_first_whatever_the_hook_saw(
        foreign_extension, shape, hook, when, end):
    """No loader of the modules lies in pybind11's slot while Python code
    runs: the parked greenlet, and the one that parked inside an orbin call
    after it, end in either order with the hook in or out of the chain
    (pybind11 aborted with "loader_life_support: internal error")."""
    pytest.importorskip("windows.volumes")
    if hook == "assert_switches":
        pytest.importorskip("gevent")
    script = "import sys\nsys.path[:0] = %r\nSHAPE, HOOK, WHEN, END = %r, %r, %r, %r\n" % (
        child_paths(foreign_extension), shape, hook, when, end) + PARKED_WHILE_THE_HOOK_GOES
    result = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                            capture_output=True, text=True, timeout=120)
    expected = "['unwound', 'returned']" if end == "resumed" else "['unwound']"
    assert (result.returncode, result.stdout) == (
        0, expected + " other ended True\n"), result.stderr[-2000:]


# A seeded random walk of greenlets on one thread, each calling one level
# deeper at a time (the other extension, a provider's Log, or a
# windows.volumes.FindVolumeID whose st_dev waits) and parking at the
# innermost, resumed, killed and collected in any order pybind11's own rule
# allows: a greenlet returns from, or unwinds, the other extension's call
# only while that call's loader is on top of pybind11's slot, as a model of
# the slot without the modules tells. A greenlet resumed may make a quick
# call of the modules and park again, and the host's tracer changes along
# the way: the hook taken out, put back, chained by a tracer of the host's
# or replaced by one that chains nothing. CONTROL runs the same walk with
# plain Python calls in place of the modules'. Prints each seed before its
# walk, and "done" at the end.
RANDOM_WALK = CALLING + r"""
import gc, os, random
import greenlet
import foreign_calls
import windows.volumes as volumes

main = greenlet.getcurrent()
ROOT_DEVICE = os.stat("/").st_dev

class Waiting(object):
    def __init__(self, inner):
        self.inner = inner

    @property
    def st_dev(self):
        self.inner()
        return ROOT_DEVICE

def call(kind, inner):
    if kind == "other extension":
        foreign_calls.call(inner)
    elif CONTROL:
        inner()
    elif kind == "Log":
        InstrumentationProvider.Log(Calling(inner), LogLevel.kInfo, b"w")
    else:
        volumes.FindVolumeID(Waiting(inner))

def quick_call():
    if CONTROL:
        foreign_calls.call(lambda: None)
    else:
        InstrumentationProvider.Log(Calling(lambda: None), LogLevel.kInfo, b"q")
        volumes.FindVolumeID(os.stat("/"))

def serve():
    while True:
        command = main.switch()
        if command == "return":
            return
        if command == "quick":
            quick_call()
        else:
            call(command, serve)

KINDS = ["other extension", "Log", "FindVolumeID"]
MOVES = ["start", "deeper", "deeper", "return", "return", "quick", "kill", "collect",
         "hook out", "hook back", "chaining tracer", "blind tracer"]

def walk(rng):
    running, levels, loaders, held = {}, {}, [], []
    for number in range(60):
        move = rng.choice(MOVES)
        # Those whose innermost call may end, and those all of whose calls may.
        may_return = [n for n in running if not levels[n] or
                      levels[n][-1] != "other extension" or loaders[-1] == n]
        may_unwind = [n for n in running
                      if loaders[len(loaders) - levels[n].count("other extension"):] ==
                      [n] * levels[n].count("other extension")]
        if move == "start" or not running:
            running[number] = greenlet.greenlet(serve)
            levels[number] = []
            running[number].switch()
        elif move == "deeper":
            chosen = rng.choice(sorted(running))
            kind = rng.choice(KINDS)
            running[chosen].switch(kind)
            levels[chosen].append(kind)
            if kind == "other extension":
                loaders.append(chosen)
        elif move == "return" and may_return:
            chosen = rng.choice(may_return)
            running[chosen].switch("return")
            if not levels[chosen]:
                assert running.pop(chosen).dead
            elif levels[chosen].pop() == "other extension":
                loaders.pop()
        elif move == "quick":
            running[rng.choice(sorted(running))].switch("quick")
        elif move in ("kill", "collect") and may_unwind:
            chosen = rng.choice(may_unwind)
            if move == "kill":
                running.pop(chosen).throw()
            else:
                running.pop(chosen)  # its last reference: greenlet kills it
            del loaders[len(loaders) - levels[chosen].count("other extension"):]
        elif move == "hook out":
            held.append(greenlet.settrace(None))
        elif move == "hook back" and held:
            greenlet.settrace(held.pop())
        elif move == "chaining tracer":
            chained = greenlet.gettrace()
            greenlet.settrace(lambda event, args, chained=chained: chained and chained(event, args))
        elif move == "blind tracer":
            greenlet.settrace(lambda event, args: None)
    while running:
        ending = [n for n in running if not levels[n] or levels[n][-1] != "other extension"]
        chosen = ending[0] if ending else loaders[-1]
        running[chosen].switch("return")
        if not levels[chosen]:
            assert running.pop(chosen).dead
        elif levels[chosen].pop() == "other extension":
            loaders.pop()
    assert not loaders
    greenlet.settrace(None)
    gc.collect()

for seed in SEEDS:
    print(seed, flush=True)
    walk(random.Random(seed))
print("done", flush=True)
"""

RANDOM_WALK_SEEDS = 2000


@pytest.mark.parametrize("control", [False, True], ids=["with the modules", "control"])
@pytest.mark.parametrize("part", range(4))
def test_a_random_walk_of_greenlets_valid_for_pybind11_never_aborts(foreign_extension, part,
                                                                   control):
    """2,000 seeds in four children under PYTHONMALLOC=debug, each walk as
    clean with the modules' calls as with plain calls in their place (with
    the modules the walk aborted in most seeds)."""
    pytest.importorskip("windows.volumes")
    seeds = range(part, RANDOM_WALK_SEEDS, 4)
    script = "import sys\nsys.path[:0] = %r\nSEEDS, CONTROL = %r, %r\n" % (
        child_paths(foreign_extension), seeds, control) + RANDOM_WALK
    result = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                            env=dict(os.environ, PYTHONMALLOC="debug"),
                            capture_output=True, text=True, timeout=600)
    last = result.stdout.split()[-1:]
    assert (result.returncode, last) == (0, ["done"]), (last, result.stderr[-2000:])
