"""windows.plugwatch: mount and unmount events from the monitor thread."""
import contextlib
import ctypes
import gc
import importlib.util
import json
import logging
import os
import pickle
import queue
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import volume_trees
from volume_trees import captured

plugwatch = pytest.importorskip("windows.plugwatch")
from common import fatal_exceptions, sync_client_thread, volume_handler  # noqa: E402

STOP_WAIT_SECONDS = 10


class Handler(object):
    def __init__(self):
        self.events = queue.Queue()

    def Push(self, event):
        self.events.put(event)

    def next(self):
        return self.events.get(timeout=STOP_WAIT_SECONDS)

    def pending(self):
        return list(self.events.queue)


@pytest.fixture
def tree(tmp_path):
    tree = volume_trees.VolumeTree(tmp_path)
    tree.add_device(7, 0, "loop0")
    tree.add_device(7, 1, "loop1")
    tree.mount(1, 7, 0, "present", "ext2", "/dev/loop0")
    plugwatch._SetVolumeSources(*tree.sources)
    yield tree
    plugwatch._SetVolumeSources(*volume_trees.REAL_SOURCES)


class Monitor(object):
    """A started Plugwatch, stopped and joined at the end."""

    def __init__(self, handler=None):
        self.handler = handler or Handler()
        self.thread = plugwatch.Plugwatch(handler=self.handler)
        self.thread.start()
        self.wait_configured()

    def wait_configured(self):
        for _ in range(1000):
            if getattr(self.thread, "_window_handle", None) is not None:
                return
            if not self.thread.is_alive():
                break
            self.thread.join(0.01)
        assert getattr(self.thread, "_window_handle", None) is not None

    def stop(self):
        self.thread.Stop()
        self.thread.join(STOP_WAIT_SECONDS)
        assert not self.thread.is_alive()


@pytest.fixture
def start_monitor(tree):
    """Starts monitors (after the test has patched what it needs) and stops
    those still running at the end."""
    started = []

    def start():
        started.append(Monitor())
        return started[-1]
    yield start
    for monitor in started:
        if monitor.thread.is_alive():
            monitor.stop()


NativeState = plugwatch.PlugwatchState


class StateWithStop(NativeState):
    """Configures with another stop callback than the thread's own."""
    stop = None

    def Configure(self, arrive, remove, stop):
        NativeState.Configure(self, arrive, remove, type(self).stop)


class StateWithoutArrival(NativeState):
    """Configures None as the arrival callback."""

    def Configure(self, arrive, remove, stop):
        NativeState.Configure(self, None, remove, stop)


class StateWithoutWatch(NativeState):
    """A Configure that never reaches the native one."""

    def Configure(self, arrive, remove, stop):
        pass


class RaisingTruth(object):
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def fatal_arrival(self, path):
    raise fatal_exceptions.FatalError("cannot go on")


def test_module_surface():
    assert plugwatch.LOGGER.name == "plugwatch"
    assert plugwatch.__test__ == {}
    for name in ("logging", "sys", "fatal_exceptions", "sync_client_thread", "volume_handler"):
        assert hasattr(plugwatch, name)
    assert plugwatch.Plugwatch.__bases__ == (sync_client_thread.SyncClientThread,)
    assert plugwatch.Plugwatch.__module__ == "windows.plugwatch"
    assert plugwatch.Plugwatch.__doc__.startswith(
        "Runs the event loop necessary to receive device events.")
    assert plugwatch.PlugwatchState.__doc__.startswith(
        "Manages the lifecycle of our window instance and related things.")
    assert plugwatch.PlugwatchState.Configure.__doc__.strip().endswith(
        "Creates the window, notification handle, and sets callbacks.")
    assert plugwatch._RegisterPlugwatchWindowClass() is None
    assert "Registers the plugwatch window class for use, if not already." in (
        plugwatch._RegisterPlugwatchWindowClass.__doc__)


def test_state_refuses_pickling():
    with pytest.raises(TypeError) as raised:
        pickle.dumps(plugwatch.PlugwatchState())
    assert str(raised.value) == (
        "self.dll_window,self.notify_handle cannot be converted to a Python object for "
        "pickling")
    with pytest.raises(TypeError):
        plugwatch.PlugwatchState().__setstate__(None)


def test_state_can_be_subclassed_and_collected():
    import gc
    import weakref

    class State(plugwatch.PlugwatchState):
        pass
    state = State()
    state.Configure(lambda path: None, lambda path: None, None)
    state.cycle = state
    referent = weakref.ref(state)
    del state
    gc.collect()
    assert referent() is None


def test_needs_a_handler():
    with pytest.raises(KeyError):
        plugwatch.Plugwatch()


def test_stop_before_run_posts_nothing():
    thread = plugwatch.Plugwatch(handler=Handler())
    with captured("plugwatch") as log:
        thread.Stop()
    assert log.messages(logging.INFO) == ["Window not found, not notifying it."]
    assert thread.ShouldStop()
    assert thread.Pause() is None and thread.Resume() is None


def test_run_returns_at_once_when_already_stopped(tree):
    thread = plugwatch.Plugwatch(handler=Handler())
    sync_client_thread.SyncClientThread.Stop(thread)
    with captured("plugwatch") as log:
        thread.Run()
    assert isinstance(thread._state, plugwatch.PlugwatchState)
    assert isinstance(thread._window_handle, int)
    assert log.messages() == ["Done with event loop."]


def test_run_without_a_configured_watch_raises(tree, monkeypatch):
    monkeypatch.setattr(plugwatch, "PlugwatchState", StateWithoutWatch)
    thread = plugwatch.Plugwatch(handler=Handler())
    with pytest.raises(RuntimeError, match="no mount watch"):
        thread.Run()


@pytest.mark.parametrize("method, patch", [
    ("Run", lambda thread: setattr(thread, "ShouldStop", RaisingTruth)),
    ("Stop", lambda thread: setattr(thread, "_state", RaisingTruth())),
])
def test_a_raising_truth_test_propagates(tree, method, patch):
    thread = plugwatch.Plugwatch(handler=Handler())
    patch(thread)
    with pytest.raises(ZeroDivisionError):
        getattr(thread, method)()


def test_imports_after_a_failed_import():
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.dirname(os.path.dirname(plugwatch.__file__))
    code = textwrap.dedent("""
        import sys
        sys.path[:0] = %r
        sys.modules["common.volume_handler"] = None
        try:
            import windows.plugwatch
        except ImportError:
            pass
        else:
            raise AssertionError("the import did not fail")
        del sys.modules["common.volume_handler"]
        from windows import plugwatch
        state = plugwatch.PlugwatchState()
        state.Configure(None, None, None)
        assert isinstance(state, plugwatch.PlugwatchState)
    """) % [os.path.join(os.path.dirname(here), "host"), built]
    done = subprocess.run([sys.executable, "-c", code], stderr=subprocess.PIPE)
    assert done.returncode == 0, done.stderr.decode()


def test_one_event_per_volume_mount_and_none_for_others(tree, start_monitor):
    monitor = start_monitor()
    tree.mount(2, 7, 1, "b", "ext2", "/dev/loop1")
    tree.mount(3, 7, 1, "b/inner", "ext2", "/dev/loop1")
    tree.mount(4, 0, 60, "memory", "tmpfs", "tmpfs")
    handler = monitor.handler
    assert handler.next() == volume_handler.MountEvent(tree.mount_point("b"))
    assert handler.next() == volume_handler.MountEvent(tree.mount_point("b/inner"))
    tree.unmount("memory")
    tree.unmount("b/inner")
    tree.unmount("b")
    # Both may be seen in one reading of the table.
    assert sorted([handler.next(), handler.next()], key=lambda e: e.path) == [
        volume_handler.UnmountEvent(tree.mount_point("b")),
        volume_handler.UnmountEvent(tree.mount_point("b/inner"))]
    with captured("plugwatch") as log:
        monitor.stop()
    assert handler.pending() == []
    assert log.messages() == ["Posting stop message to window message queue.",
                              "Done with event loop."]


def test_a_host_whose_select_has_no_poll_is_still_watched(tree, monkeypatch):
    # Green select modules (as some hosts patch in) drop poll. A run on the
    # main thread waits through the host's select, as a greenlet's does.
    monkeypatch.delattr(select, "poll")
    handler = Handler()
    monitor = plugwatch.Plugwatch(handler=handler)
    events = []

    def mount_then_stop():
        while getattr(monitor, "_window_handle", None) is None:
            threading.Event().wait(0.01)
        tree.mount(2, 7, 1, "b", "ext2", "/dev/loop1")
        events.append(handler.next())
        monitor.Stop()
    changer = threading.Thread(target=mount_then_stop)
    changer.start()
    monitor.Run()
    changer.join()
    assert events == [volume_handler.MountEvent(tree.mount_point("b"))]


def configured_state(thread):
    state = plugwatch.PlugwatchState()
    state.Configure(thread.Arrived, thread.Removed, thread.Stop)
    return state


# The running watch belongs to the monitor's run, not to its state object.
@pytest.mark.parametrize("change_state", [
    lambda thread: thread._state.Configure(thread.Arrived, thread.Removed, thread.Stop),
    lambda thread: setattr(thread, "_state", None),
    lambda thread: setattr(thread, "_state", configured_state(thread)),
], ids=["configured_again", "replaced_by_none", "replaced_by_a_configured_state"])
def test_stop_ends_a_monitor_whose_state_changed(tree, start_monitor, change_state):
    thread = start_monitor().thread
    change_state(thread)
    with captured("plugwatch") as log:
        thread.Stop()
        thread.join(STOP_WAIT_SECONDS)
    assert not thread.is_alive()
    assert log.messages(logging.INFO) == ["Posting stop message to window message queue."]


def test_configure_lets_other_threads_run_while_it_reads_the_table(tree):
    with open(tree.mountinfo) as table_file:
        blocking = volume_trees.BlockingSource(os.path.join(tree.root, "blocking"),
                                               table_file.read())

    def configure():
        # A FIFO cannot stand in for a whole table (the reader seeks in it),
        # so Configure fails once it has opened it: only its wait matters.
        with contextlib.suppress(OSError):
            plugwatch.PlugwatchState().Configure(None, None, None)
    configuring = threading.Thread(target=configure)
    try:
        plugwatch._SetVolumeSources(blocking.path, tree.sys, tree.dev)
        configuring.start()
        writer = blocking.wait_for_reader()
        assert writer is not None, "Configure held the interpreter lock while it waited"
        os.close(writer)
        configuring.join()
    finally:
        blocking.close()


def test_a_failing_callback_is_logged_and_the_monitor_goes_on(tree, start_monitor,
                                                              monkeypatch):
    def Removed(self, path):
        raise ValueError("full disk")
    monkeypatch.setattr(plugwatch.Plugwatch, "Removed", Removed)
    monitor = start_monitor()
    with captured("plugwatch") as log:
        tree.unmount("present")
        tree.mount(2, 7, 1, "after", "ext2", "/dev/loop1")
        assert monitor.handler.next() == volume_handler.MountEvent(tree.mount_point("after"))
    [record] = log.records
    assert (record.msg, record.args) == (
        "Volume %s callback for %s failed.", ("removal", tree.mount_point("present")))
    assert record.levelno == logging.ERROR and record.exc_info[0] is ValueError
    assert monitor.thread.is_alive()


def test_a_none_callback_fails_as_a_call(tree, start_monitor, monkeypatch):
    monkeypatch.setattr(plugwatch, "PlugwatchState", StateWithoutArrival)
    monitor = start_monitor()
    with captured("plugwatch") as log:
        tree.mount(2, 7, 1, "b", "ext2", "/dev/loop1")
        for _ in range(1000):
            if log.records:
                break
            monitor.thread.join(0.01)
        tree.unmount("b")
        assert monitor.handler.next() == volume_handler.UnmountEvent(tree.mount_point("b"))
    [record] = log.records
    assert (record.msg, record.args) == (
        "Volume %s callback for %s failed.", ("arrival", tree.mount_point("b")))
    assert record.exc_info[0] is TypeError
    assert monitor.thread.is_alive()


def test_a_fatal_failure_stops_the_monitor(tree, start_monitor, monkeypatch):
    monkeypatch.setattr(plugwatch.Plugwatch, "Arrived", fatal_arrival)
    monitor = start_monitor()
    with captured("plugwatch") as log:
        tree.mount(2, 7, 1, "b", "ext2", "/dev/loop1")
        monitor.thread.join(STOP_WAIT_SECONDS)
    assert not monitor.thread.is_alive()
    assert log.messages() == ["Volume %s callback for %s failed.",
                              "Failure was fatal, ending monitor.",
                              "Posting stop message to window message queue.",
                              "Done with event loop."]


class StopInLogging(logging.Handler):
    """A handler of the module's logger that raises a stop once."""

    def emit(self, record):
        self.setLevel(logging.CRITICAL)
        raise SystemExit("stopped while logging")


@pytest.mark.parametrize("raised_in", ["the callback", "its failure's report"])
def test_a_stop_raised_on_the_monitors_own_thread_ends_its_run(tree, start_monitor,
                                                               monkeypatch, raised_in):
    """A stop from the arrival callback, or from the logger reporting the
    callback's failure, ends the run on the monitor's thread (where the
    thread class would keep a SystemExit to itself) with one line more, the
    stop logged with its traceback, and no further event; the thread then
    ends quietly, but for a stop the logger raises as it reports the first,
    which leaves in its place."""
    def Arrived(self, path):
        if raised_in == "the callback":
            raise SystemExit("stopped in the callback")
        raise ValueError("full disk")
    monkeypatch.setattr(plugwatch.Plugwatch, "Arrived", Arrived)
    ended_with = []
    monkeypatch.setattr(threading, "excepthook", lambda args: ended_with.append(args.exc_type))
    monitor = start_monitor()
    stopping = StopInLogging()
    with captured("plugwatch") as log:
        plugwatch.LOGGER.addHandler(stopping)  # after the capture's
        try:
            tree.mount(2, 7, 1, "b", "ext2", "/dev/loop1")
            monitor.thread.join(STOP_WAIT_SECONDS)
        finally:
            plugwatch.LOGGER.removeHandler(stopping)
    assert not monitor.thread.is_alive()
    assert ended_with == ([SystemExit] if raised_in == "the callback" else [])
    assert log.messages() == ([] if raised_in == "the callback" else
                              ["Volume %s callback for %s failed."]) + ["Monitor stopped by %s."]
    assert log.records[-1].args == ("SystemExit",)
    assert log.records[-1].exc_info[0] is SystemExit
    assert monitor.handler.pending() == []


def test_a_fatal_failure_without_stop_callback_is_noted(tree, start_monitor, monkeypatch):
    monkeypatch.setattr(plugwatch, "PlugwatchState", StateWithStop)
    monkeypatch.setattr(plugwatch.Plugwatch, "Arrived", fatal_arrival)
    watcher = start_monitor()
    with captured("plugwatch") as log:
        tree.mount(2, 7, 1, "b", "ext2", "/dev/loop1")
        tree.mount(3, 7, 0, "c", "ext2", "/dev/loop0")
        for _ in range(1000):
            if len(log.messages()) >= 6:
                break
            watcher.thread.join(0.01)
    assert log.messages()[:3] == ["Volume %s callback for %s failed.",
                                  "Failure was fatal, ending monitor.",
                                  "No stop callback was defined."]
    assert watcher.thread.is_alive()


def test_a_failing_stop_callback_is_reported_unraisable(tree, start_monitor, monkeypatch):

    def failing_stop():
        raise RuntimeError("stop failed")
    monkeypatch.setattr(StateWithStop, "stop", staticmethod(failing_stop))
    monkeypatch.setattr(plugwatch, "PlugwatchState", StateWithStop)
    monkeypatch.setattr(plugwatch.Plugwatch, "Arrived", fatal_arrival)
    unraisable = queue.Queue()
    monkeypatch.setattr(sys, "unraisablehook", unraisable.put)
    watcher = start_monitor()
    with captured("plugwatch") as log:
        tree.mount(2, 7, 1, "b", "ext2", "/dev/loop1")
        report = unraisable.get(timeout=STOP_WAIT_SECONDS)
    assert report.object == "windows.plugwatch.HandleEvent"
    assert isinstance(report.exc_value, RuntimeError)
    assert "Error while trying to stop monitor." in log.messages(logging.ERROR)
    assert watcher.thread.is_alive()


def test_configure_failure_raises_through_the_host(tmp_path):
    plugwatch._SetVolumeSources(str(tmp_path / "missing"), "/sys", "/dev")
    try:
        with pytest.raises(FileNotFoundError):
            plugwatch.PlugwatchState().Configure(None, None, None)
    finally:
        plugwatch._SetVolumeSources(*volume_trees.REAL_SOURCES)


def test_a_stopped_monitor_closes_its_descriptors_without_a_collection(tree):
    # A monitor and its state hold each other (the state's callbacks are the
    # monitor's methods), so only the collector frees them.
    def open_descriptors():
        return len(os.listdir("/proc/self/fd"))
    gc.disable()
    try:
        Monitor().stop()
        before = open_descriptors()
        for _ in range(5):
            Monitor().stop()
        after = open_descriptors()
    finally:
        gc.enable()
    assert after == before


# For children that watch a fixture tree, after any patching of their own:
# the modules found on the paths in argv[1], and a fixture tree in argv[2]
# that the monitor watches; mount_b() mounts a volume there.
_WATCHED_TREE = """
sys.path[:0] = json.loads(sys.argv[1])
import volume_trees
from windows import plugwatch

tree = volume_trees.VolumeTree(sys.argv[2])
tree.add_device(7, 0, "loop0")
tree.add_device(7, 1, "loop1")
tree.mount(1, 7, 0, "present", "ext2", "/dev/loop0")
plugwatch._SetVolumeSources(*tree.sources)

def mount_b():
    tree.mount(2, 7, 1, "b", "ext2", "/dev/loop1")
"""


# A host that runs on gevent starts the monitor as the README shows it, after
# monkey.patch_all(), which makes the monitor's thread a greenlet of the
# hub's thread. Prints the events once a volume mounted meanwhile is
# reported, while the main greenlet goes on, then waits for SIGINT.
_UNDER_GEVENT = """
from gevent import monkey
monkey.patch_all()
import json, os, sys
import gevent
""" + _WATCHED_TREE + """

class Handler(object):
    events = []

    def Push(self, event):
        gevent.sleep(0)  # the host's handler may let other greenlets run
        self.events.append(event)

monitor = plugwatch.Plugwatch(handler=Handler())
monitor.start()
while getattr(monitor, "_window_handle", None) is None:
    gevent.sleep(0.01)
mount_b()
while not Handler.events:
    gevent.sleep(0.01)
print(json.dumps([[type(e).__name__, os.path.basename(e.path)] for e in Handler.events]),
      flush=True)
while True:
    gevent.sleep(0.1)
"""


def skip_greenlets_under_the_address_sanitizer():
    if hasattr(ctypes.CDLL(None), "__asan_init"):
        pytest.skip("greenlet copies stacks with their red zones, which the address "
                    "sanitizer reports")


def gevent_child_paths():
    """The import paths, as JSON, of a child host that runs on gevent; skips
    without gevent, and under the address sanitizer."""
    skip_greenlets_under_the_address_sanitizer()
    if importlib.util.find_spec("gevent") is None:
        pytest.skip("python3-gevent is not installed")
    here = os.path.dirname(os.path.abspath(__file__))
    return json.dumps([os.path.join(os.path.dirname(here), "host"),
                       os.path.dirname(os.path.dirname(plugwatch.__file__)), here])


def test_a_monitor_started_under_gevent_leaves_the_hub_running(tmp_path):
    paths = gevent_child_paths()
    child = subprocess.Popen(
        [sys.executable, "-c", _UNDER_GEVENT, paths, str(tmp_path)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        readable, _, _ = select.select([child.stdout], [], [], 20)
        printed = child.stdout.readline() if readable else ""
        if printed:
            child.send_signal(signal.SIGINT)
            with contextlib.suppress(subprocess.TimeoutExpired):
                child.wait(timeout=20)
        ended = child.poll() is not None
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    errors = child.stderr.read()
    assert printed, "the monitor held the hub's only thread:\n" + errors
    assert json.loads(printed) == [["MountEvent", "b"]]
    assert ended and "KeyboardInterrupt" in errors, errors


# A host on gevent that keeps real threads (monkey.patch_all(thread=False))
# starts and stops monitors, each on a thread of its own, and prints the
# descriptors it had open before and after.
_REAL_THREADS_UNDER_GEVENT = """
from gevent import monkey
monkey.patch_all(thread=False)
import json, os, sys, time
sys.path[:0] = json.loads(sys.argv[1])
import volume_trees
from windows import plugwatch

tree = volume_trees.VolumeTree(sys.argv[2])
tree.add_device(7, 0, "loop0")
tree.mount(1, 7, 0, "present", "ext2", "/dev/loop0")
plugwatch._SetVolumeSources(*tree.sources)

class Handler(object):
    def Push(self, event):
        pass

def open_descriptors():
    return len(os.listdir("/proc/self/fd"))

def start_and_stop():
    monitor = plugwatch.Plugwatch(handler=Handler())
    monitor.start()
    while getattr(monitor, "_window_handle", None) is None:
        time.sleep(0.001)
    time.sleep(0.01)  # waiting
    monitor.Stop()
    monitor.join(10)
    assert not monitor.is_alive()

start_and_stop()
before = open_descriptors()
for _ in range(20):
    start_and_stop()
print(json.dumps([before, open_descriptors()]))
"""


def test_monitors_on_real_threads_under_gevent_leave_no_descriptors(tmp_path):
    paths = gevent_child_paths()
    done = subprocess.run(
        [sys.executable, "-c", _REAL_THREADS_UNDER_GEVENT, paths, str(tmp_path)],
        capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    before, after = json.loads(done.stdout)
    assert after == before


# ---------------------------------------------------------------------------
# Real mounts.

MOUNT_REFUSAL = volume_trees.mounting_refusal()
needs_mounts = pytest.mark.skipif(MOUNT_REFUSAL is not None, reason=str(MOUNT_REFUSAL))


@pytest.fixture
def real_monitor():
    monitor = Monitor()
    yield monitor
    if monitor.thread.is_alive():
        monitor.stop()


def events_under(handler, root, count):
    """The next `count` events for mount points under `root`; other
    mounts of the machine may come and go meanwhile."""
    events = []
    while len(events) < count:
        event = handler.next()
        if event.path.startswith(root):
            events.append(event)
    return events


@needs_mounts
def test_a_real_mount_and_unmount_give_one_event_each(tmp_path, real_monitor):
    image = volume_trees.make_image(tmp_path, "one.img", ["mkfs.ext2", "-q"], size_mb=4)
    root = str(tmp_path)
    target = str(tmp_path / "mnt")
    with volume_trees.loop_mount(image, target):
        assert events_under(real_monitor.handler, root, 1) == [
            volume_handler.MountEvent(target)]
    assert events_under(real_monitor.handler, root, 1) == [volume_handler.UnmountEvent(target)]


@needs_mounts
def test_a_recursive_bind_gives_an_event_per_mount(tmp_path, real_monitor):
    outer = volume_trees.make_image(tmp_path, "outer.img", ["mkfs.ext2", "-q"], size_mb=4)
    inner = volume_trees.make_image(tmp_path, "inner.img", ["mkfs.ext2", "-q"], size_mb=4)
    root = str(tmp_path)
    source = str(tmp_path / "src")
    copy = str(tmp_path / "copy")
    os.mkdir(copy)
    handler = real_monitor.handler
    with volume_trees.loop_mount(outer, source):
        with volume_trees.loop_mount(inner, os.path.join(source, "inner")):
            assert len(events_under(handler, root, 2)) == 2
            subprocess.run(["mount", "--rbind", source, copy], check=True)
            try:
                assert events_under(handler, root, 2) == [
                    volume_handler.MountEvent(copy),
                    volume_handler.MountEvent(os.path.join(copy, "inner"))]
            finally:
                subprocess.run(["umount", "-l", copy], check=True)
            assert events_under(handler, root, 2) == [
                volume_handler.UnmountEvent(copy),
                volume_handler.UnmountEvent(os.path.join(copy, "inner"))]


BTRFS_REFUSAL = volume_trees.btrfs_refusal()

# A monitor whose handler is busy with the first event while `first` at "a"
# (seen by the monitor's last reading) is unmounted and `second` mounted,
# until `second` takes the anonymous device number freed: the kernel hands
# out the lowest free one, so memory file systems fill the holes below it.
# Then a volume mounted at "sync" ends the run. Prints whether the number
# was taken again and the events, their paths under the test's folder.
_REUSED_NUMBER = """
import threading
btrfs_image, root, ext2_images, first, second = sys.argv[1], sys.argv[2], sys.argv[3:5], \\
    sys.argv[5], sys.argv[6]

class Handler(object):
    def __init__(self):
        self.events, self.busy, self.go_on = [], threading.Event(), threading.Event()
        self.seen = threading.Condition()

    def Push(self, event):
        if not self.busy.is_set():
            self.busy.set()
            self.go_on.wait(30)
        with self.seen:
            self.events.append(event)
            self.seen.notify_all()

def mount(kind, name):
    path = os.path.join(root, name)
    os.makedirs(path, exist_ok=True)
    source = (["-o", "loop", btrfs_image] if kind == "btrfs" else ["-t", "tmpfs", "tmpfs"]
              if kind == "tmpfs" else ["-o", "loop,ro", ext2_images.pop()])
    subprocess.run(["mount"] + source + [path], check=True)
    with open("/proc/self/mountinfo") as table:
        return [line.split()[2] for line in table if line.split()[4] == path][-1]

handler = Handler()
monitor = plugwatch.Plugwatch(handler=handler)
monitor.start()
while getattr(monitor, "_window_handle", None) is None:
    monitor.join(0.01)
freed = mount(first, "a")
if first != "btrfs":
    mount("ext2", "busy")
handler.busy.wait(30)
subprocess.run(["umount", os.path.join(root, "a")], check=True)
reused = False
for attempt in range(20):
    name = "b%d" % attempt
    reused = mount(second, name) == freed
    if reused:
        break
    if second == "btrfs":
        subprocess.run(["umount", os.path.join(root, name)], check=True)
        mount("tmpfs", name)
handler.go_on.set()
mount("ext2", "sync")
with handler.seen:
    handler.seen.wait_for(lambda: any(e.path.endswith("/sync") for e in handler.events), 30)
monitor.Stop()
monitor.join(10)
print(json.dumps([reused, [[type(e).__name__, os.path.relpath(e.path, root)]
                           for e in handler.events], name]))
"""


@pytest.mark.skipif(BTRFS_REFUSAL is not None, reason=str(BTRFS_REFUSAL))
@pytest.mark.parametrize("first, second", [("btrfs", "tmpfs"), ("tmpfs", "btrfs")],
                         ids=["tmpfs after btrfs", "btrfs after tmpfs"])
def test_a_device_number_taken_again_between_two_readings_is_judged_afresh(
        tmp_path, first, second):
    ext2_images = [volume_trees.make_image(tmp_path, name, ["mkfs.ext2", "-q"], size_mb=1)
                   for name in ("sync.img", "busy.img")]
    printed = volume_trees.run_with_own_mounts(
        plugwatch, tmp_path, _REUSED_NUMBER, *ext2_images, first, second,
        **volume_trees.BTRFS_IMAGE)
    reused, events, second_at = json.loads(printed)
    if not reused:
        pytest.skip("another mount of the machine took the freed number meanwhile")
    seen_first = [["MountEvent", "a"], ["UnmountEvent", "a"]] if first == "btrfs" else [
        ["MountEvent", "busy"]]
    seen_second = [["MountEvent", second_at]] if second == "btrfs" else []
    assert events == seen_first + seen_second + [["MountEvent", "sync"]]


# For the children below: a handler that keeps the events and waits for one
# at a mount point of a name; run(), which runs a command and returns what it
# prints; and started(handler), a monitor started and watching.
_WAITING_HANDLER = """
import threading

class Handler(object):
    def __init__(self):
        self.events, self.seen = [], threading.Condition()

    def Push(self, event):
        with self.seen:
            self.events.append(event)
            self.seen.notify_all()

    def wait_for(self, name):
        with self.seen:
            assert self.seen.wait_for(
                lambda: any(e.path.endswith("/" + name) for e in self.events), 30), name

def run(*args):
    return subprocess.run(list(args), check=True, stdout=subprocess.PIPE, text=True).stdout.strip()

def started(handler):
    monitor = plugwatch.Plugwatch(handler=handler)
    monitor.start()
    while getattr(monitor, "_window_handle", None) is None:
        monitor.join(0.01)
    return monitor
"""


# A monitor watching a btrfs volume at "disk" while its devices change:
# `replace` moves it to another device, `remove` adds a device and removes
# the one the table shows, `sprout` adds a device to a seed volume and
# mounts it writable again (the file system takes a new fsid). The table then shows another source for the
# same mount; a volume mounted at "sync" makes the monitor read it, then the
# btrfs volume is unmounted and "last" mounted. Prints the source the table
# showed before and after, and the events, their paths under the test's
# folder.
_DEVICES_CHANGED = _WAITING_HANDLER + """
btrfs_image, root, change, ext2_images, spare_images = sys.argv[1], sys.argv[2], sys.argv[3], \\
    sys.argv[4:7], sys.argv[7:]

def source_of(path):
    return run("findmnt", "-n", "-o", "SOURCE", path)

def mount_ext2(name):
    path = os.path.join(root, name)
    os.makedirs(path)
    run("mount", "-o", "loop,ro", ext2_images.pop(), path)

disk = os.path.join(root, "disk")
os.makedirs(disk)
if change == "sprout":
    run("btrfstune", "-S", "1", btrfs_image)
run("mount", "-o", "loop", btrfs_image, disk)
spares = [run("losetup", "-f", "--show", image) for image in spare_images]
handler = Handler()
monitor = started(handler)
mount_ext2("first")
handler.wait_for("first")
shown = source_of(disk)
if change == "replace":
    run("btrfs", "replace", "start", "-B", "-f", shown, spares[0], disk)
elif change == "sprout":
    run("btrfs", "device", "add", "-f", spares[0], disk)
    run("mount", "-o", "remount,rw", disk)
else:
    run("btrfs", "device", "add", "-f", spares[0], disk)
    run("btrfs", "device", "remove", shown, disk)
changed = source_of(disk)
mount_ext2("sync")
handler.wait_for("sync")
run("umount", disk)
mount_ext2("last")
handler.wait_for("last")
monitor.Stop()
monitor.join(10)
for spare in spares:
    run("losetup", "-d", spare)
print(json.dumps([shown, changed, [[type(e).__name__, os.path.relpath(e.path, root)]
                                   for e in handler.events]]))
"""


@pytest.mark.skipif(BTRFS_REFUSAL is not None, reason=str(BTRFS_REFUSAL))
@pytest.mark.parametrize("change", ["replace", "remove", "sprout"])
def test_a_btrfs_volume_whose_devices_change_stays_mounted(tmp_path, change):
    for tool in ("losetup", "findmnt", "btrfstune"):
        if shutil.which(tool) is None:
            pytest.skip("%s is not installed" % tool)
    ext2_images = [volume_trees.make_image(tmp_path, name, ["mkfs.ext2", "-q"], size_mb=1)
                   for name in ("last.img", "sync.img", "first.img")]
    spare = os.path.join(str(tmp_path), "spare.img")
    with open(spare, "wb") as f:
        f.truncate(volume_trees.BTRFS_IMAGE["size_mb"] * 1024 * 1024)
    printed = volume_trees.run_with_own_mounts(
        plugwatch, tmp_path, _DEVICES_CHANGED, change, *ext2_images, spare,
        **volume_trees.BTRFS_IMAGE)
    shown, changed, events = json.loads(printed)
    assert shown != changed
    assert events == [["MountEvent", "first"], ["MountEvent", "sync"],
                      ["UnmountEvent", "disk"], ["MountEvent", "last"]]


# A monitor watching a btrfs volume at "disk", mounted from a device node
# under /dev that `change` makes useless while it stays mounted: "node"
# removes the node, "sysfs" hides sysfs's btrfs folders and shows them again.
# Volumes mounted at "first", "sync" and "shown" make the monitor read the
# table meanwhile; then the btrfs volume is unmounted and "last" mounted.
# Prints the source the table showed and the events, their paths under the
# test's folder.
_NAME_LOST = _WAITING_HANDLER + """
import stat
btrfs_image, root, change, ext2_images = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]

def mount_ext2(name):
    mount_at(os.path.join(root, name), "-o", "loop,ro", ext2_images.pop())

loop = run("losetup", "-f", "--show", btrfs_image)
# A folder of /dev of this namespace's own, where the node may go.
nodes = mount_at("/dev/shm", "-t", "tmpfs", "nodes")
node = os.path.join(nodes, "stick")
os.mknod(node, stat.S_IFBLK | 0o600, os.stat(loop).st_rdev)
disk = mount_at(os.path.join(root, "disk"), node)
with open("/proc/self/mountinfo") as table:
    [source] = [line.split(" - ")[1].split()[1] for line in table if line.split()[4] == disk]
handler = Handler()
monitor = started(handler)
mount_ext2("first")
handler.wait_for("first")
if change == "node":
    os.unlink(node)
else:
    mount_at("/sys/fs/btrfs", "-t", "tmpfs", "hidden")
mount_ext2("sync")
handler.wait_for("sync")
if change == "sysfs":
    run("umount", "/sys/fs/btrfs")
    mount_ext2("shown")
    handler.wait_for("shown")
run("umount", disk)
mount_ext2("last")
handler.wait_for("last")
monitor.Stop()
monitor.join(10)
run("losetup", "-d", loop)
print(json.dumps([source, [[type(e).__name__, os.path.relpath(e.path, root)]
                           for e in handler.events]]))
"""


@pytest.mark.skipif(BTRFS_REFUSAL is not None, reason=str(BTRFS_REFUSAL))
@pytest.mark.parametrize("change", ["node", "sysfs"])
def test_a_btrfs_volume_stays_mounted_when_what_named_it_goes(tmp_path, change):
    if shutil.which("losetup") is None:
        pytest.skip("losetup is not installed")
    ext2_images = [volume_trees.make_image(tmp_path, name, ["mkfs.ext2", "-q"], size_mb=1)
                   for name in ("last.img", "shown.img", "sync.img", "first.img")]
    printed = volume_trees.run_with_own_mounts(
        plugwatch, tmp_path, _NAME_LOST, change, *ext2_images, **volume_trees.BTRFS_IMAGE)
    source, events = json.loads(printed)
    assert source == "/dev/shm/stick"
    shown = [["MountEvent", "shown"]] if change == "sysfs" else []
    assert events == ([["MountEvent", "first"], ["MountEvent", "sync"]] + shown +
                      [["UnmountEvent", "disk"], ["MountEvent", "last"]])


# A stop raised in the handler's Push while the monitor reports an arrival,
# for a host in argv[3]: "gevent" starts the monitor under monkey.patch_all()
# (a greenlet of the main thread), "gevent spawn" runs Run() in a greenlet it
# spawns there, "gevent thread" in a thread of its own with Run() for its
# target, "main thread" calls Run() there itself. argv[4] names the
# stop: a real SIGINT or SIGTERM (whose handler raises SystemExit) sent from
# inside Push, so that it lands in the handler's code. Prints the pushes, and
# whether the monitor still runs, when the host runs on past the stop, which
# must end it; on gevent, a second stop that reaches the host's cleanup.
# "gevent, failing hand-off" is gevent where handing the stop to the main
# greenlet fails.
_STOP_IN_PUSH = """
import json, os, signal, sys, time
HOST, STOP = sys.argv[3], sys.argv[4]
if HOST.startswith("gevent"):
    from gevent import monkey
    monkey.patch_all()
    import gevent
""" + _WATCHED_TREE + """
import threading
signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(3))

class Handler(object):
    pushes = 0

    def Push(self, event):
        Handler.pushes += 1
        os.kill(os.getpid(), signal.SIGINT if STOP == "SIGINT" else signal.SIGTERM)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:  # the signal's handler runs in here
            pass

monitor = plugwatch.Plugwatch(handler=Handler())
if HOST.startswith("gevent"):
    if HOST == "gevent spawn":
        gevent.spawn(monitor.Run)
    elif HOST == "gevent thread":
        threading.Thread(target=monitor.Run, daemon=True).start()
    else:
        monitor.start()
    while getattr(monitor, "_window_handle", None) is None:
        gevent.sleep(0.01)
    if HOST.endswith("failing hand-off"):
        monkey.is_module_patched = lambda name: 1 / 0
    mount_b()
    try:
        gevent.sleep(8)
    except (KeyboardInterrupt, SystemExit):
        try:
            gevent.sleep(1)  # the host's cleanup, which yields
        except (KeyboardInterrupt, SystemExit):
            print("a second stop in the cleanup", flush=True)
        raise
else:
    threading.Timer(0.2, mount_b).start()
    threading.Timer(8, monitor.Stop).start()
    monitor.Run()
print("ran on after", Handler.pushes, "pushes, the monitor",
      "running" if monitor.is_alive() else "ended", flush=True)
"""


@pytest.mark.parametrize("stop, returncode, shown", [
    ("SIGINT", -signal.SIGINT, "KeyboardInterrupt"), ("SIGTERM", 3, "")])
@pytest.mark.parametrize("host", ["gevent", "gevent spawn", "gevent thread", "main thread"])
def test_a_stop_raised_in_push_ends_the_process(tmp_path, host, stop, returncode, shown):
    """A signal that lands while the handler's Push runs, in the monitor's
    greenlet under gevent, in Run() in a greenlet or thread the host started
    there or in Run() on the main thread, ends the process as it would
    anywhere else: it is no failure of the callback to report, and the main
    greenlet gets it once."""
    paths = (gevent_child_paths() if host.startswith("gevent")
             else json.dumps(_child_paths()))
    result = subprocess.run([sys.executable, "-c", _STOP_IN_PUSH, paths, str(tmp_path), host,
                             stop], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (returncode, ""), result.stderr[-2000:]
    assert shown in result.stderr
    assert "callback for" not in result.stderr


def test_a_stop_whose_hand_off_to_the_main_greenlet_fails_still_ends_the_monitor(tmp_path):
    """Handing the KeyboardInterrupt to gevent's main greenlet fails: that
    failure is reported, and the stop ends the monitor's run all the same."""
    result = subprocess.run([sys.executable, "-c", _STOP_IN_PUSH, gevent_child_paths(),
                             str(tmp_path), "gevent, failing hand-off", "SIGINT"],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (
        0, "ran on after 1 pushes, the monitor ended\n"), result.stderr[-2000:]
    assert "ZeroDivisionError" in result.stderr and "KeyboardInterrupt" in result.stderr
    assert "callback for" not in result.stderr


# Under monkey.patch_all() a stop lands in the monitor's greenlet outside
# its callbacks, in Python code of its own around each wait: argv[3] names
# where, the host's ShouldStop or the cooperative poll, and argv[4] the
# stop, a real SIGINT or SIGTERM (whose handler raises SystemExit). A volume
# mounted wakes the monitor, which sends the signal there once and spins
# while its handler runs. The main greenlet prints the stop it gets, whether
# it came within a second, whether the monitor still runs, and whether a
# second one reached it in the host's cleanup.
_STOP_AROUND_THE_WAIT = """
from gevent import monkey
monkey.patch_all()
import json, os, select, signal, sys, time
import gevent
""" + _WATCHED_TREE + """
WHERE, STOP = sys.argv[3], sys.argv[4]
signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(3))
armed, sent = [], []

def stop_here():
    if armed:
        armed.clear()
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT if STOP == "SIGINT" else signal.SIGTERM)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:  # the signal's handler runs in here
            pass

class Monitor(plugwatch.Plugwatch):
    def ShouldStop(self):
        if WHERE == "ShouldStop":
            stop_here()
        return plugwatch.Plugwatch.ShouldStop(self)

class Poll(object):
    def __init__(self, poll=select.poll):
        self.poller = poll()

    def register(self, *args):
        self.poller.register(*args)

    def poll(self, *args):
        if WHERE == "poll":
            stop_here()
        return self.poller.poll(*args)

select.poll = Poll

class Handler(object):
    def Push(self, event):
        pass

monitor = Monitor(handler=Handler())
monitor.start()
while getattr(monitor, "_window_handle", None) is None:
    gevent.sleep(0.01)
armed.append(True)
mount_b()
try:
    gevent.sleep(5)
    print("no stop", flush=True)
except (KeyboardInterrupt, SystemExit) as stop:
    took = time.monotonic() - sent[0]
    try:
        gevent.sleep(0.2)  # the host's cleanup, which yields
        again = False
    except (KeyboardInterrupt, SystemExit):
        again = True
    print(type(stop).__name__, took < 1, monitor.is_alive(), again, flush=True)
"""


@pytest.mark.parametrize("stop", ["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("where", ["ShouldStop", "poll"])
def test_a_stop_landing_in_the_monitors_greenlet_around_its_wait_reaches_the_main_greenlet(
        tmp_path, where, stop):
    """The stop ends the monitor and reaches the main greenlet once, within
    a second of the signal (the thread's bootstrap swallowed it: the main
    greenlet slept on, the monitor gone with no one told)."""
    result = subprocess.run([sys.executable, "-c", _STOP_AROUND_THE_WAIT, gevent_child_paths(),
                             str(tmp_path), where, stop],
                            capture_output=True, text=True, timeout=60)
    expected = "KeyboardInterrupt" if stop == "SIGINT" else "SystemExit"
    assert (result.returncode, result.stdout) == (0, expected + " True False False\n"), (
        result.stderr[-2000:])


# A second stop lands while the monitor hands the first to the main
# greenlet: a SIGINT sent as it asks gevent whether threading is patched.
_SECOND_STOP_IN_THE_HAND_OFF = _STOP_AROUND_THE_WAIT.replace("select.poll = Poll", """select.poll = Poll
import gevent.monkey
is_module_patched, second = gevent.monkey.is_module_patched, []

def second_stop_in_the_hand_off(name):
    if not second:
        second.append(True)
        os.kill(os.getpid(), signal.SIGINT)
    return is_module_patched(name)

gevent.monkey.is_module_patched = second_stop_in_the_hand_off
""")


def test_a_stop_landing_as_the_monitor_hands_one_over_reaches_the_main_greenlet(tmp_path):
    """The second stop takes the first's place and reaches the main
    greenlet once (both were lost: the second ended the hand-off and the
    thread's bootstrap swallowed it)."""
    result = subprocess.run([sys.executable, "-c", _SECOND_STOP_IN_THE_HAND_OFF,
                             gevent_child_paths(), str(tmp_path), "ShouldStop", "SIGTERM"],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "KeyboardInterrupt True False False\n"), (
        result.stderr[-2000:])


def _child_paths():
    """The import paths of a child host without gevent."""
    here = os.path.dirname(os.path.abspath(__file__))
    return [os.path.join(os.path.dirname(here), "host"),
            os.path.dirname(os.path.dirname(plugwatch.__file__)), here]


# The monitor's greenlet parked in the handler's Push when the host ends it:
# argv[3] "kill" kills it under gevent while Push sleeps; "drop" lets go of a
# raw greenlet that runs Run() while Push has switched back to the main one
# (greenlet throws GreenletExit into it as it is freed). Prints how many
# pushes there were, whether the monitor ended, and what was logged.
_ENDED_IN_PUSH = """
import gc, json, logging, sys, threading, weakref
HOW = sys.argv[3]
if HOW == "kill":
    from gevent import monkey
    monkey.patch_all()
    import gevent
""" + _WATCHED_TREE + """
import greenlet
logged = []
plugwatch.LOGGER.addHandler(logging.Handler())
plugwatch.LOGGER.handlers[-1].emit = lambda record: logged.append(record.getMessage())
main = greenlet.getcurrent()

class Handler(object):
    pushes, monitor = 0, None

    def Push(self, event):
        Handler.pushes += 1
        Handler.monitor = greenlet.getcurrent()
        if HOW == "kill":
            gevent.sleep(30)
        else:
            main.switch()

monitor = plugwatch.Plugwatch(handler=Handler())
if HOW == "kill":
    monitor.start()
    while getattr(monitor, "_window_handle", None) is None:
        gevent.sleep(0.01)
    mount_b()
    while Handler.monitor is None:
        gevent.sleep(0.01)
    Handler.monitor.kill(block=True, timeout=5)
    ended = Handler.monitor.dead
else:
    threading.Timer(0.2, mount_b).start()
    greenlet.greenlet(monitor.Run).switch()  # back once Push switches
    watched = weakref.ref(Handler.monitor)
    Handler.monitor = None  # the last reference: greenlet kills it here
    gc.collect()
    ended = watched() is None
print(json.dumps([Handler.pushes, ended, [m for m in logged if "callback" in m]]), flush=True)
"""


@pytest.mark.parametrize("how", ["kill", "drop"])
def test_a_monitor_greenlet_ended_in_push_ends(tmp_path, how):
    """gevent's kill() of the monitor's greenlet while Push waits, or a raw
    greenlet running Run() let go of while parked in Push: the GreenletExit
    ends Run, and the greenlet with it, rather than being logged as the
    callback's failure while the monitor waits on (kill() returned with it
    alive; a dropped one hung the process in its own collection)."""
    skip_greenlets_under_the_address_sanitizer()
    paths = gevent_child_paths() if how == "kill" else json.dumps(_child_paths())
    result = subprocess.run([sys.executable, "-c", _ENDED_IN_PUSH, paths, str(tmp_path), how],
                            capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stdout) == (0, "[1, true, []]\n"), result.stderr[-2000:]


# A monitor whose handler is busy with each mount event (the last of the
# events of one reading) while the btrfs volume at "disk" is unmounted and
# another btrfs volume mounted there, `swaps` times, the two images in
# turn. The kernel hands the freed mount ID and anonymous device number to
# the new mount at once, so the table shows it as it showed the one before
# but for its source. Both are numbered machine-wide: where another
# process's mount took them meanwhile, the new mount is unmounted and made
# again (a few times) until it takes them, the monitor seeing none of
# these (the handler is busy). Prints, for each swap, whether the mount ID
# and number were taken again, then the events, their paths under the
# test's folder.
_SWAPPED = _WAITING_HANDLER + """
import time
image, root, other, ext2_image, swaps = sys.argv[1:]
btrfs_images, swaps = [image, other], int(swaps)

class BusyHandler(Handler):
    def __init__(self):
        Handler.__init__(self)
        self.busy, self.go_on = threading.Semaphore(0), threading.Semaphore(0)

    def Push(self, event):
        Handler.Push(self, event)
        if type(event).__name__ == "MountEvent":
            self.busy.release()
            assert self.go_on.acquire(timeout=30)

def shown(path):
    with open("/proc/self/mountinfo") as table:
        return [line.split()[:3] for line in table if line.split()[4] == path][-1]

disk = os.path.join(root, "disk")
mount_at(disk, "-o", "loop", btrfs_images[0])
handler = BusyHandler()
monitor = started(handler)
mount_at(os.path.join(root, "first"), "-o", "loop,ro", ext2_image)
taken_again = []
# A swap the monitor does not report leaves no event to be busy with; a
# machine busy with other work gives it longer.
while (handler.busy.acquire(timeout=10 * max(1, os.getloadavg()[0] / os.cpu_count())) and
       len(taken_again) < swaps):
    before = shown(disk)
    run("umount", disk)
    for attempt in range(10):
        run("mount", "-o", "loop", btrfs_images[(len(taken_again) + 1) % 2], disk)
        if shown(disk) == before:
            break
        run("umount", disk)
        time.sleep(0.05)
    else:
        run("mount", "-o", "loop", btrfs_images[(len(taken_again) + 1) % 2], disk)
    taken_again.append(shown(disk) == before)
    handler.go_on.release()
handler.go_on.release()
monitor.Stop()
monitor.join(10)
print(json.dumps([taken_again, [[type(e).__name__, os.path.relpath(e.path, root)]
                                for e in handler.events]]))
"""


@pytest.mark.skipif(BTRFS_REFUSAL is not None, reason=str(BTRFS_REFUSAL))
def test_a_btrfs_volume_swapped_for_another_at_one_mount_point_is_an_unmount_and_a_mount(
        tmp_path):
    # Each swap happens while the handler is busy, after the monitor read the
    # table that showed the swap before: every one is an unmount and a mount.
    swaps = 4
    other = volume_trees.make_image(tmp_path, "other.img", volume_trees.BTRFS_IMAGE["mkfs"],
                                    size_mb=volume_trees.BTRFS_IMAGE["size_mb"])
    ext2_image = volume_trees.make_image(tmp_path, "first.img", ["mkfs.ext2", "-q"], size_mb=1)
    printed = volume_trees.run_with_own_mounts(
        plugwatch, tmp_path, _SWAPPED, other, ext2_image, str(swaps),
        **volume_trees.BTRFS_IMAGE)
    taken_again, events = json.loads(printed)
    if not any(taken_again):
        # Nothing is wrong, but nothing was tested: say so loudly.
        pytest.skip("COULD NOT RUN: at each of %d swaps, mounts that other processes of the "
                    "machine made took the freed mount ID or device number before the new "
                    "volume could, ten tries each; the swap that looks the same in the table "
                    "never happened" % swaps)
    assert len(taken_again) == swaps
    assert events == [["MountEvent", "first"]] + [["UnmountEvent", "disk"],
                                                  ["MountEvent", "disk"]] * swaps


# The handler's Push raises a stop (argv[4]) in a monitor that the host runs
# in one of its ways (argv[3]): start() ("start", or "gevent start" under
# monkey.patch_all(), where that thread is a greenlet), a threading.Thread
# with Run for its target, a thread of the system running Run ("system
# thread", or "gevent system thread" through gevent's saved
# start_new_thread, as a host that patches threading but not select does),
# a thread of the host's own with a try around Run, start() on a subclass
# whose own run() has a try around Run, or asyncio's
# run_in_executor, awaited with a try. Prints, as JSON, each report of the
# stop: the module's log lines, threading's excepthook, sys.unraisablehook,
# the host's own catch and the main greenlet's.
_STOP_FROM_PUSH_BY_HOST = """
import json, logging, sys, threading, time
HOST, STOP = sys.argv[3], sys.argv[4]
if HOST.startswith("gevent"):
    from gevent import monkey
    monkey.patch_all()
    import gevent
    thread_count = monkey.get_original("_thread", "_count")
else:
    import _thread
    thread_count = _thread._count
""" + _WATCHED_TREE + """
reports = []
plugwatch.LOGGER.addHandler(logging.Handler())
plugwatch.LOGGER.handlers[-1].emit = lambda record: reports.append(
    ["log", record.levelname, record.getMessage()])
threading.excepthook = lambda args: reports.append(["excepthook", args.exc_type.__name__])
sys.unraisablehook = lambda args: reports.append(["unraisable", args.exc_type.__name__])

class Handler(object):
    def Push(self, event):
        raise {"SystemExit": SystemExit, "KeyboardInterrupt": KeyboardInterrupt}[STOP]("in Push")

class HostMonitor(plugwatch.Plugwatch):
    def run(self):
        try:
            self.Run()
        except BaseException as stop:
            reports.append(["host", type(stop).__name__])

monitor = (HostMonitor if HOST.endswith("its own run") else plugwatch.Plugwatch)(
    handler=Handler())

def run_with_a_try():
    try:
        monitor.Run()
    except BaseException as stop:
        reports.append(["host", type(stop).__name__])

threads = thread_count()
if HOST.startswith(("start", "gevent start")):
    monitor.start()
elif HOST == "thread target":
    threading.Thread(target=monitor.Run).start()
elif HOST == "thread with a try":
    threading.Thread(target=run_with_a_try).start()
elif HOST == "system thread":
    _thread.start_new_thread(monitor.Run, ())
elif HOST == "gevent system thread":
    monkey.get_original("_thread", "start_new_thread")(monitor.Run, ())
if HOST == "executor":
    import asyncio

    async def run_in_executor():
        loop = asyncio.get_running_loop()
        try:
            await loop.run_in_executor(None, monitor.Run)
        except BaseException as stop:
            reports.append(["host", type(stop).__name__])

    threading.Timer(0.3, mount_b).start()
    asyncio.run(run_in_executor())
else:
    while getattr(monitor, "_window_handle", None) is None:
        (gevent.sleep if HOST.startswith("gevent") else time.sleep)(0.01)
    mount_b()
    try:
        deadline = time.monotonic() + 20
        while thread_count() > threads and time.monotonic() < deadline:
            (gevent.sleep if HOST.startswith("gevent") else time.sleep)(0.01)
        if HOST.startswith("gevent"):
            gevent.sleep(0.5)  # a stop handed to the main greenlet lands here
    except BaseException as stop:
        reports.append(["main greenlet", type(stop).__name__])
    if HOST != "executor":
        time.sleep(0.2)
print(json.dumps(reports), flush=True)
"""


@pytest.mark.parametrize("stop", ["SystemExit", "KeyboardInterrupt"])
@pytest.mark.parametrize("host, report", [
    ("start", ["log", "ERROR", "Monitor stopped by {}."]),
    ("thread target", ["log", "ERROR", "Monitor stopped by {}."]),
    ("system thread", ["log", "ERROR", "Monitor stopped by {}."]),
    ("gevent system thread", ["log", "ERROR", "Monitor stopped by {}."]),
    ("gevent start", ["main greenlet", "{}"]),
    ("thread with a try", ["host", "{}"]),
    ("start with its own run", ["host", "{}"]),
    ("gevent start with its own run", ["host", "{}"]),
    ("executor", ["host", "{}"])])
def test_a_stop_that_ends_run_is_reported_once_where_the_host_sees_it(tmp_path, host, report,
                                                                      stop):
    """Where only a thread's bootstrap lies beneath Run, the stop is logged
    (or, a greenlet under gevent, handed to the main greenlet) and the thread
    ends quietly; where the host's code takes it, it is the host's alone (a
    thread of the system under gevent ended without a word, a stop the host
    caught was logged as an error too, and threading reported a start()
    thread's KeyboardInterrupt once more)."""
    paths = gevent_child_paths() if host.startswith("gevent") else json.dumps(_child_paths())
    result = subprocess.run([sys.executable, "-c", _STOP_FROM_PUSH_BY_HOST, paths,
                             str(tmp_path), host, stop], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    expected = [[part.format(stop) for part in report]]
    assert json.loads(result.stdout) == expected, result.stderr[-2000:]
