"""windows.volumes: the volume queries and the volume table."""
import contextlib
import json
import logging
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

import volume_trees
from volume_trees import captured

volumes = pytest.importorskip("windows.volumes")
from common import volume_entry  # noqa: E402

USB_NAME = "\\\\?\\Volume{aaaa-1111}\\"


def use_tree(tree, **extra):
    volumes._SetVolumeSources(*tree.sources, udev_data=tree.udev_data, **extra)


@pytest.fixture
def tree(tmp_path):
    tree = volume_trees.VolumeTree(tmp_path)
    use_tree(tree)
    yield tree
    volumes._SetVolumeSources(*volume_trees.REAL_SOURCES)


@pytest.fixture
def readable_tree():
    """A tree that an unprivileged child can read too."""
    root = volume_trees.readable_tree_root()
    tree = volume_trees.VolumeTree(root)
    use_tree(tree)
    yield tree
    volumes._SetVolumeSources(*volume_trees.REAL_SOURCES)
    shutil.rmtree(root)


UNPRIVILEGED_REFUSAL = volume_trees.unprivileged_refusal()


def answers_as_root_and_ordinary_user(mount_points, sources):
    """The module's answers for the mount points in this process, and the
    same from an unprivileged child where one can run."""
    here = volume_trees.volume_answers(volumes, mount_points)
    if UNPRIVILEGED_REFUSAL is None:
        assert volume_trees.answers_as_ordinary_user(volumes, sources, mount_points) == here
    return here


@pytest.fixture
def table():
    """A fresh volume table; the module's own is a singleton."""
    return volumes.VolumeInfo.__wrapped__()


class Handle(object):
    """The host's handle object: the descriptor in `handle`."""

    def __init__(self, fd):
        self.handle = fd


def test_module_surface():
    assert volumes.__doc__ == "Volume information cache service."
    assert volumes.LOGGER.name == "windows.volumes"
    for name in ("logging", "re", "utils", "volume_entry", "service", "platform_utils"):
        assert hasattr(volumes, name)
    docs = {
        "GetVolumeInformationByHandle":
            "Retrieves volume information as per the win32 call of the same name.",
        "GetVolumeInformation":
            "Retrieves volume information as per the win32 call of the same name.",
        "_GetVolumePathNamesForVolumeName":
            "Retrieves volume paths as per the win32 call of the same name.",
        "_ListVolumeNames": "Returns a list of UNC volume names.",
        "FindVolumeID": "Get the volume ID from the VolumeInfo service.",
        "IsFAT": "Returns True if the filesystem is of the FAT family.",
    }
    for name, doc in docs.items():
        assert doc in getattr(volumes, name).__doc__
    cls = volumes.VolumeInfo.__wrapped__
    assert cls.__module__ == "windows.volumes"
    assert cls.__doc__.startswith("Volume information cache service.")
    assert "Returns the volume entry dictionary." in cls.AllVolumeEntries.__doc__
    DeviceType = volume_entry.DeviceType
    assert volumes.DRIVE_TYPE_MAP == {
        0: DeviceType.UNKNOWN, 1: DeviceType.UNKNOWN, 2: DeviceType.REMOVABLE,
        3: DeviceType.INTERNAL, 4: DeviceType.NETWORK, 5: DeviceType.REMOVABLE,
        6: DeviceType.RAM}
    assert volumes.VOLUME_NAME_GUID_MATCHER.pattern == r"\\\\\?\\Volume\{([\w-]+)\}\\"
    assert not hasattr(volumes, "FAT_FILESYSTEMS")
    assert not hasattr(volumes, "_IS_FAT_CACHE")


@pytest.mark.parametrize("call, exception, text", [
    (lambda: volumes.GetVolumeInformation(None), TypeError, "Expected str or bytes, got None"),
    (lambda: volumes.GetVolumeInformation(5), TypeError,
     "Argument 'path' has incorrect type (expected str or bytes, got int)"),
    (lambda: volumes._GetVolumePathNamesForVolumeName(bytearray(b"x")), TypeError,
     "Argument 'guid_path' has incorrect type (expected str or bytes, got bytearray)"),
    (lambda: volumes.GetVolumeInformationByHandle("3"), TypeError, "an integer is required"),
    (lambda: volumes.GetVolumeInformationByHandle(2 ** 64), OverflowError, None),
    (lambda: volumes._VolumeIDFromSerialNumber((1, 2)), TypeError, None),
])
def test_refuses_bad_arguments(call, exception, text):
    with pytest.raises(exception) as raised:
        call()
    if text is not None:
        assert str(raised.value) == text


def test_volume_ids_are_interned_text():
    first = volumes._VolumeIDFromSerialNumber(1234)
    assert first == "serial:1234"
    assert volumes._VolumeIDFromSerialNumber(int("1234")) is first
    assert volumes.FindVolumeID(os.stat("/")) == "serial:%d" % os.stat("/").st_dev


class StatWithoutTimes(object):
    st_dev = 1234


class StatInterrupted(object):
    st_dev = 1234

    @property
    def st_ctime_ns(self):
        raise KeyboardInterrupt


def test_any_object_with_a_device_number_finds_its_id_and_an_interrupt_raises():
    # Only st_dev is needed; an error other than a missing attribute, on
    # the way to the file's times, reaches the caller.
    assert volumes.FindVolumeID(StatWithoutTimes()) == "serial:1234"
    with pytest.raises(KeyboardInterrupt):
        volumes.FindVolumeID(StatInterrupted())


def test_a_replaced_id_function_is_used(monkeypatch):
    monkeypatch.setattr(volumes, "_VolumeIDFromSerialNumber", lambda serial: "id-%s" % serial)
    assert volumes.FindVolumeID(os.stat("/")) == "id-%d" % os.stat("/").st_dev


def test_information_by_path_and_by_handle_agree():
    info = volumes.GetVolumeInformation("/")
    label, serial, length, flags, filesystem = info
    assert isinstance(label, str) and isinstance(filesystem, bytes)
    assert serial == os.stat("/").st_dev
    assert length > 0 and 0 <= flags < 2 ** 32
    fd = os.open("/", os.O_RDONLY)
    try:
        assert volumes.GetVolumeInformationByHandle(fd) == info

        class IntOnly(object):
            def __int__(self):
                return fd
        assert volumes.GetVolumeInformationByHandle(IntOnly()) == info
    finally:
        os.close(fd)
    assert volumes.GetVolumeInformation(b"/") == info


@pytest.mark.parametrize("call", [
    lambda: volumes.GetVolumeInformation("/\x00a"),
    lambda: volumes.GetVolumeInformation(b"/\x00a"),
    lambda: volumes._GetVolumePathNamesForVolumeName(USB_NAME + "\x00"),
    lambda: volumes._GetVolumePathNamesForVolumeName(USB_NAME.encode() + b"\x00"),
    lambda: volumes._SetVolumeSources("/proc/self/mountinfo\x00", "/sys", "/dev"),
])
def test_paths_with_a_nul_are_refused_as_os_refuses_them(call):
    with pytest.raises(ValueError, match="embedded null"):
        call()


class FailingTruth(object):
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


class ExitGivingFailingTruth(object):
    def __enter__(self):
        pass

    def __exit__(self, *exc_info):
        return FailingTruth()


class MatcherGivingFailingTruth(object):
    def match(self, text):
        return FailingTruth()


@pytest.mark.parametrize("break_it", [
    lambda table, monkeypatch: table.AllVolumeEntries(force_update=FailingTruth()),
    lambda table, monkeypatch: (
        monkeypatch.setattr(volumes, "VOLUME_NAME_GUID_MATCHER", MatcherGivingFailingTruth()),
        table.AllVolumeEntries(force_update=True)),
    lambda table, monkeypatch: (
        setattr(table, "_lock", ExitGivingFailingTruth()),
        monkeypatch.setattr(volumes, "_ListVolumeNames", lambda: [][0]),
        table.AllVolumeEntries(force_update=True)),
], ids=["force_update", "matcher", "lock_exit"])
def test_a_failing_truth_test_propagates(tree, table, monkeypatch, break_it):
    tree.add_device(7, 0, "loop0")
    tree.mount(1, 7, 0, "a", "ext2", "/dev/loop0")
    before = table.AllVolumeEntries()
    assert before
    with pytest.raises(ZeroDivisionError):
        break_it(table, monkeypatch)
    assert table._volume_entries == before


@pytest.mark.parametrize("call", [
    lambda: volumes.GetVolumeInformationByHandle(987654),
    lambda: volumes.GetVolumeInformation("/no/such/path"),
    lambda: volumes._GetVolumePathNamesForVolumeName("\\\\?\\Volume{unknown}\\"),
    lambda: volumes._GetVolumePathNamesForVolumeName(None),
])
def test_failures_raise_os_errors(call):
    with pytest.raises(OSError):
        call()


def block_device_volumes_of_the_machine():
    """Device numbers of the mount table's block-device file systems."""
    numbers = set()
    with open("/proc/self/mountinfo") as f:
        for line in f:
            major, minor = line.split()[2].split(":")
            if os.path.exists("/sys/dev/block/%s:%s" % (major, minor)):
                numbers.add(os.makedev(int(major), int(minor)))
    return numbers


def test_table_lists_every_block_device_volume_of_the_machine(table):
    expected = block_device_volumes_of_the_machine()
    if not expected:
        pytest.skip("the mount table has no block-device file system")
    entries = table.AllVolumeEntries()
    assert {e.device_number for e in entries.values()} >= expected
    for volume_id, entry in entries.items():
        assert type(volume_id) is str and volume_id == entry.volume
        assert volumes.FindVolumeID(os.stat(entry.mountpoint)) == volume_id
        assert table.GetVolumeEntryForDeviceNumber(entry.device_number) is entry
        assert table.GetVolumeEntryForVolumeID(volume_id) is entry
    assert table.GetVolumeEntryForVolumeID("serial:no-such") is None
    assert volumes.FindVolumeID(os.stat(__file__)) in entries


class GateLock(object):
    """A lock whose first holder waits until a second thread is queued."""

    def __init__(self):
        self._lock = threading.Lock()
        self._arrivals = threading.Semaphore(0)
        self._first = True
        self._guard = threading.Lock()

    def __enter__(self):
        with self._guard:
            first, self._first = self._first, False
        if first:
            self._lock.acquire()
            assert self._arrivals.acquire(timeout=10)
        else:
            self._arrivals.release()
            self._lock.acquire()

    def __exit__(self, *exc_info):
        self._lock.release()


def test_concurrent_forced_refreshes_collapse_into_one(table):
    table.AllVolumeEntries()
    table._lock = GateLock()
    results = []
    with captured("windows.volumes") as log:
        threads = [threading.Thread(target=lambda: results.append(
            table.AllVolumeEntries(force_update=True))) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert log.messages().count("Refreshing volume information table.") == 1
    assert results[0] == results[1] == table._volume_entries


def test_stale_token_returns_the_current_one_silently(table):
    table.AllVolumeEntries()
    with captured("windows.volumes") as log:
        assert table._PopulateVolumeTable({}) is table._volume_ids
    assert log.records == []


def test_a_swallowing_lock_makes_the_refresh_return_none(table, monkeypatch):
    class Swallowing(object):
        def __enter__(self):
            pass

        def __exit__(self, *exc_info):
            return True
    table._lock = Swallowing()
    monkeypatch.setattr(volumes, "_ListVolumeNames", lambda: 1 / 0)
    assert table._PopulateVolumeTable(table._volume_ids) is None


class VolumeEntryWithoutSize(object):
    def __init__(self, volume, mountpoint, device_file, device_number, uuid, model,
                 device_type, label, filesystem):
        pass


# Each raises TypeError in C code that no Python frame passes on, so the
# error has no traceback.
@pytest.mark.parametrize("break_refresh", [
    lambda monkeypatch: monkeypatch.setattr(volume_entry, "VolumeEntry", VolumeEntryWithoutSize),
    lambda monkeypatch: monkeypatch.setattr(volumes, "_ListVolumeNames", int),
    lambda monkeypatch: monkeypatch.setattr(volumes.utils, "GetMonotonicTime", lambda: None),
], ids=["entry_lacking_a_keyword", "listing_not_a_sequence", "clock_giving_none"])
def test_a_refresh_failing_in_c_code_releases_the_lock(tree, table, monkeypatch, break_refresh):
    tree.add_device(7, 0, "loop0")
    mount_point = tree.mount(1, 7, 0, "a", "ext2", "/dev/loop0")
    break_refresh(monkeypatch)
    with pytest.raises(TypeError):
        table.AllVolumeEntries(force_update=True)
    assert not table._lock.locked()
    monkeypatch.undo()
    assert [e.mountpoint for e in table.AllVolumeEntries(force_update=True).values()] == [
        mount_point]


def test_is_fat_caches_until_a_refresh(table, tmp_path):
    fd = os.open(str(tmp_path), os.O_RDONLY)
    serial = os.fstat(fd).st_dev
    try:
        expected = volumes.GetVolumeInformation(str(tmp_path))[4].lower() in (b"fat32", b"exfat")
        table.AllVolumeEntries(force_update=True)
        assert volumes.IsFAT(serial, Handle(fd)) is expected
    finally:
        os.close(fd)
    # Cached: the closed descriptor is not asked.
    with captured("windows.volumes") as log:
        assert volumes.IsFAT(serial, Handle(fd)) is expected
        assert volumes.IsFAT(handle=Handle(fd), serial_number=serial) is expected
    assert log.records == []
    table._PopulateVolumeTable(table._volume_ids)
    with captured("windows.volumes") as log:
        assert volumes.IsFAT(serial, Handle(fd)) is False
        assert volumes.IsFAT(serial, Handle(fd)) is False
    # A failed query is logged with its traceback each time and never cached.
    assert [r.msg for r in log.records] == ["WindowsError", "WindowsError"]
    assert all(r.exc_info and isinstance(r.exc_info[1], OSError) for r in log.records)


def test_a_refresh_failing_late_still_empties_the_fat_cache(table, monkeypatch):
    fd = os.open("/", os.O_RDONLY)
    serial = os.fstat(fd).st_dev
    volumes.IsFAT(serial, Handle(fd))
    os.close(fd)

    class FailingLogger(object):
        def __init__(self):
            self.real = volumes.LOGGER

        def info(self, message, *args):
            if message.startswith("Got new volume entries"):
                raise RuntimeError("log sink is gone")

        def __getattr__(self, name):
            return getattr(self.real, name)
    monkeypatch.setattr(volumes, "LOGGER", FailingLogger())
    with pytest.raises(RuntimeError):
        table._PopulateVolumeTable(table._volume_ids)
    assert table._volume_entries
    monkeypatch.undo()
    with captured("windows.volumes") as log:
        assert volumes.IsFAT(serial, Handle(fd)) is False
    assert log.messages() == ["WindowsError"]


# ---------------------------------------------------------------------------
# Fixture trees.


def test_mount_point_buffer_grows_for_more_data(tree):
    tree.add_device(8, 16, "sdb", removable=True)
    tree.add_uuid_link("aaaa-1111", "sdb")
    longer = tree.mount(1, 8, 16, "usb/folder", "vfat", "/dev/sdb")
    shorter = tree.mount(2, 8, 16, "u", "vfat", "/dev/sdb")
    with captured("windows.volumes") as log:
        assert volumes._GetVolumePathNamesForVolumeName(USB_NAME) == [longer, shorter]
    needed = len(longer) + len(shorter) + 3
    debug = [r for r in log.records if r.levelno == logging.DEBUG]
    assert [(r.msg, r.args) for r in debug] == [
        ("%s isn't big enough, allocating %s bytes.", (5, needed))]
    assert volumes._GetVolumePathNamesForVolumeName(USB_NAME.encode()) == [longer, shorter]


@pytest.mark.parametrize("listed, kept", [
    (["A", "A", "B"], ["A"]),
    (["A", "B", "A"], ["A", "B", "A"]),
])
def test_a_name_repeated_in_a_row_ends_the_list(tree, listed, kept):
    names = ["\\\\?\\Volume{%s}\\" % letter for letter in listed]
    tree.publish()
    use_tree(tree, volume_names=names)
    with captured("windows.volumes") as log:
        assert volumes._ListVolumeNames() == names[:len(kept)]
    errors = [(r.msg, r.args) for r in log.records]
    assert errors == ([("FindNextVolume improperly returned same value %s", (names[0],))]
                      if len(kept) < len(listed) else [])


CLONED_UUID = "0b5e55ed-0000-4000-8000-00000000c10e"
OTHER_UUID = "0b5e55ed-0000-4000-8000-0000000a0002"


def clone_fixture(tree, tmp_path):
    """Two copies of one ext2 image and another volume, each mounted, with
    udev's records as a desktop has them; None without mkfs.ext2."""
    image = volume_trees.make_image(tmp_path, "copied.img", ["mkfs.ext2", "-q", "-U", CLONED_UUID],
                                    size_mb=1)
    other = volume_trees.make_image(tmp_path, "other.img", ["mkfs.ext2", "-q"], size_mb=1)
    if image is None:
        return None
    uuid = CLONED_UUID
    mounts = []
    for minor, source in enumerate([image, image, other]):
        tree.add_device(7, minor, "loop%d" % minor, image=source)
        tree.add_udev_record(7, minor, ID_FS_TYPE="ext2",
                             ID_FS_UUID=uuid if source == image else "other-%d" % minor)
        mounts.append(tree.mount(minor + 1, 7, minor, "m%d" % minor, "ext2",
                                 "/dev/loop%d" % minor))
    return uuid, mounts


def test_cloned_file_systems_each_keep_a_volume(tree, tmp_path, table):
    cloned = clone_fixture(tree, tmp_path)
    if cloned is None:
        pytest.skip("mkfs.ext2 is not installed")
    uuid, mounts = cloned
    with captured("windows.volumes") as log:
        names = volumes._ListVolumeNames()
    assert log.records == []
    assert names == ["\\\\?\\Volume{%s-7-0}\\" % uuid, "\\\\?\\Volume{%s-7-1}\\" % uuid,
                     "\\\\?\\Volume{other-2}\\"]
    assert [volumes._GetVolumePathNamesForVolumeName(n) for n in names] == [[m] for m in mounts]
    entries = table.AllVolumeEntries()
    assert sorted(e.mountpoint for e in entries.values()) == sorted(mounts)
    assert sorted(e.device_file for e in entries.values()) == sorted(names)


def test_a_volume_gone_since_the_listing_is_skipped_quietly(tree, table, monkeypatch):
    tree.add_device(7, 0, "loop0")
    kept = tree.mount(1, 7, 0, "kept", "ext2", "/dev/loop0")
    gone = "\\\\?\\Volume{unmounted-since}\\"
    listed = [gone] + volumes._ListVolumeNames()
    monkeypatch.setattr(volumes, "_ListVolumeNames", lambda: listed)
    with captured("windows.volumes") as log:
        entries = table.AllVolumeEntries()
    assert [e.mountpoint for e in entries.values()] == [kept]
    assert [r for r in log.records if r.levelno > logging.INFO] == []
    assert ("Volume %s has no mount point. Skipping.", (gone,)) in [
        (r.msg, r.args) for r in log.records if r.levelno == logging.DEBUG]


@pytest.mark.parametrize("mounts, chosen", [
    # A stick at a long path with its photos folder bound at a shorter one.
    ([("removable_volume_root", "/"), ("p", "/photos")], "removable_volume_root"),
    ([("p", "/photos"), ("removable_volume_root", "/"), ("r", "/")], "r"),
    # With no mount of its root left, a bind stands in for the volume.
    ([("photos/all", "/photos"), ("q", "/photos/2024")], "q"),
], ids=["bind_listed_after", "bind_listed_first", "only_binds"])
def test_the_mount_point_is_a_mount_of_the_volumes_root(tree, table, mounts, chosen):
    tree.add_device(8, 16, "sdb", removable=True)
    tree.add_uuid_link("aaaa-1111", "sdb")
    for mount_id, (relative, root) in enumerate(mounts, 1):
        tree.mount(mount_id, 8, 16, relative, "vfat", "/dev/sdb", root=root)
    with captured("windows.volumes") as log:
        [entry] = table.AllVolumeEntries().values()
    assert entry.mountpoint == tree.mount_point(chosen)
    [listed] = [r.args[1] for r in log.records if r.msg.startswith("Got multiple mounts")]
    assert listed[0] == entry.mountpoint and sorted(listed) == sorted(
        tree.mount_point(relative) for relative, _ in mounts)


def blocking_source(tree, source):
    """Makes the named source of one removable stick's volume a FIFO."""
    if source == "udev record":
        return volume_trees.BlockingSource(os.path.join(tree.udev_data, "b8:16"),
                              "E:ID_FS_TYPE=vfat\nE:ID_FS_UUID=aaaa-1111\n")
    return volume_trees.BlockingSource(os.path.join(tree.sys, "block", "sdb", "removable"), "1\n")


def refresh_in_thread(table):
    results = []
    thread = threading.Thread(target=lambda: results.append(
        table.AllVolumeEntries(force_update=True)), daemon=True)
    thread.start()
    return thread, results


# The listing reads udev's records; each volume's own step, its drive type.
@pytest.mark.parametrize("source", ["udev record", "removable attribute"])
def test_a_refresh_blocked_in_the_system_lets_other_threads_run(tree, table, source):
    tree.add_device(8, 16, "sdb", removable=True)
    os.makedirs(tree.udev_data, exist_ok=True)
    blocking = blocking_source(tree, source)
    try:
        stick = tree.mount(1, 8, 16, "stick", "vfat", "/dev/sdb")
        thread, results = refresh_in_thread(table)
        # This thread runs while the refresh waits inside its query.
        writer = blocking.wait_for_reader()
        assert writer is not None, "the refresh held the interpreter lock while it waited"
        blocking.release(writer)
        thread.join(10)
    finally:
        blocking.close()
    [entry] = results[0].values()
    assert entry.mountpoint == stick
    assert entry.device_type is volume_entry.DeviceType.REMOVABLE


# What the log says besides: "skipped" a volume gone, "errors" a failure.
@pytest.mark.parametrize("volume, change, logged", [
    ("stick", "unmounted", "skipped"),
    ("stick", "unmounted, its folder removed", "skipped"),
    ("other", "unmounted", "skipped"),
    ("other", "moved", ""),
    ("other", "moved, its folder removed", ""),
    # Nothing is reported from what the table said before.
    ("other", "unmounted, the table then unreadable", "errors"),
])
def test_a_volume_changed_while_the_refresh_asks_is_reported_as_it_is_now(
        tree, table, volume, change, logged):
    tree.add_device(8, 16, "sdb", removable=True)
    tree.add_device(7, 0, "loop0")
    blocking = blocking_source(tree, "removable attribute")
    try:
        mounted = {"stick": tree.mount(1, 8, 16, "stick", "vfat", "/dev/sdb"),
                   "other": tree.mount(2, 7, 0, "other", "ext2", "/dev/loop0")}
        with captured("windows.volumes") as log:
            thread, results = refresh_in_thread(table)
            writer = blocking.wait_for_reader()
            assert writer is not None, "the refresh held the interpreter lock while it waited"
            # Both listed with their mount points; the stick is being asked,
            # the other waits its turn. A folder left behind still answers,
            # as a folder of the file system above it.
            tree.unmount(volume)
            if "removed" in change:
                os.rmdir(mounted[volume])
            del mounted[volume]
            if change.startswith("moved"):
                mounted[volume] = tree.mount(3, 7, 0, "moved", "ext2", "/dev/loop0")
            if "unreadable" in change:
                tree.lines = ["garbage\n"]
                tree.publish()
                mounted.clear()
            blocking.release(writer)
            thread.join(10)
    finally:
        blocking.close()
    assert sorted(e.mountpoint for e in results[0].values()) == sorted(mounted.values())
    errors = [r.getMessage() for r in log.records if r.levelno > logging.INFO]
    assert bool(errors) == (logged == "errors"), errors
    skipped = "Volume %s has no mount point. Skipping." in log.messages(logging.DEBUG)
    assert skipped == (logged == "skipped")


def test_setting_sources_while_a_table_reading_waits_lets_other_threads_run(tree, table):
    tree.add_device(8, 16, "sdb", removable=True)
    blocking = blocking_source(tree, "udev record")
    setting = threading.Event()
    setter = threading.Thread(target=lambda: (setting.set(), use_tree(tree)))
    try:
        stick = tree.mount(1, 8, 16, "stick", "vfat", "/dev/sdb")
        refresh, results = refresh_in_thread(table)
        writer = blocking.wait_for_reader()
        assert writer is not None
        release = blocking.release_from_helper(writer)
        setter.start()
        setting.wait()
        # The setter now waits for the reading, which this thread ends.
        released_while_waiting = release()
        setter.join()
        refresh.join()
    finally:
        blocking.close()
    assert released_while_waiting, "setting the sources held the interpreter lock while it waited"
    [entry] = results[0].values()
    assert entry.mountpoint == stick


def test_entries_of_a_fixture_table(tree, table):
    tree.add_device(8, 16, "sdb", removable=True)
    tree.add_device(11, 0, "sr0")
    tree.add_device(1, 0, "ram0")
    tree.add_uuid_link("aaaa-1111", "sdb")
    tree.mount(1, 8, 16, "usb/folder", "vfat", "/dev/sdb")
    tree.mount(2, 8, 16, "u", "vfat", "/dev/sdb")
    tree.mount(3, 8, 16, "v", "vfat", "/dev/sdb")
    tree.mount(4, 0, 30, "tmp", "tmpfs", "tmpfs")
    tree.mount(5, 11, 0, "cd", "iso9660", "/dev/sr0")
    tree.mount(6, 1, 0, "ram", "ext2", "/dev/ram0")
    with captured("windows.volumes") as log:
        entries = table.AllVolumeEntries()
    usb = entries[volumes._VolumeIDFromSerialNumber(os.makedev(8, 16))]
    assert usb.mountpoint == tree.mount_point("u")
    assert ("Got multiple mounts for %s: %s",
            (USB_NAME, [tree.mount_point("u"), tree.mount_point("v"),
                        tree.mount_point("usb/folder")])) in [
        (r.msg, r.args) for r in log.records]
    assert usb.device_file == USB_NAME
    assert usb.uuid == b"aaaa-1111"
    assert usb.device_number == os.makedev(8, 16)
    assert usb.device_type is volume_entry.DeviceType.REMOVABLE
    assert usb.label == "" and usb.filesystem == b"fat"
    assert usb.size > 0 and usb.model is None
    kinds = {e.mountpoint: e.device_type for e in entries.values()}
    assert kinds[tree.mount_point("cd")] is volume_entry.DeviceType.REMOVABLE
    assert kinds[tree.mount_point("ram")] is volume_entry.DeviceType.RAM
    assert len(entries) == 3
    assert "Refreshing volume information table." in log.messages(logging.INFO)


def test_a_volume_that_cannot_be_queried_is_left_out(tree, table, monkeypatch):
    tree.add_device(7, 0, "loop0")
    tree.add_device(7, 1, "loop1")
    tree.mount(1, 7, 0, "gone", "ext2", "/dev/loop0", make_dir=False)
    kept = tree.mount(2, 7, 1, "kept", "ext2", "/dev/loop1")
    monkeypatch.setattr(volumes, "VOLUME_NAME_GUID_MATCHER", volumes.re.compile("nothing"))
    with captured("windows.volumes") as log:
        entries = table.AllVolumeEntries()
    assert [e.mountpoint for e in entries.values()] == [kept]
    assert list(entries.values())[0].uuid is None
    failures = [r for r in log.records if r.levelno == logging.ERROR]
    assert [(r.msg, r.args) for r in failures] == [
        ("Unable to fetch volume info for %r, skipping.", (tree.mount_point("gone"),))]
    assert failures[0].exc_info is not None


def test_an_empty_table_is_refreshed_on_every_call(tree, table):
    tree.add_device(7, 0, "loop0")
    tree.mount(1, 7, 0, "gone", "ext2", "/dev/loop0", make_dir=False)
    with captured("windows.volumes") as log:
        assert table.AllVolumeEntries() == {}
        assert table.AllVolumeEntries() == {}
    assert log.messages().count("Refreshing volume information table.") == 2


FAT_IMAGES = [
    ("ext2.img", ["mkfs.ext2", "-q", "-L", "plain"], "plain", b"ext2", False),
    ("fat16.img", ["mkfs.vfat", "-F", "16", "-n", "SMALL"], "SMALL", b"FAT", False),
    ("fat32.img", ["mkfs.vfat", "-F", "32", "-n", "BIG"], "BIG", b"FAT32", True),
    ("exfat.img", ["mkfs.exfat", "-L", "EX"], "EX", b"exFAT", True),
]


@pytest.mark.parametrize("name, tool, label, filesystem, is_fat", FAT_IMAGES)
def test_readable_devices_give_label_file_system_and_fat(tree, tmp_path, name, tool, label,
                                                          filesystem, is_fat):
    image = volume_trees.make_image(tmp_path, name, tool)
    if image is None:
        pytest.skip("%s is not installed" % tool[0])
    tree.add_device(7, 3, "loop3", image=image)
    mount_point = tree.mount(1, 7, 3, "image", "auto", "/dev/loop3")
    [volume_name] = volumes._ListVolumeNames()
    info = volumes.GetVolumeInformation(volume_name)
    assert info[0] == label and info[4] == filesystem
    assert info[1] == os.makedev(7, 3)
    assert volumes.GetVolumeInformation(mount_point) == info
    fd = os.open(mount_point, os.O_RDONLY)
    try:
        # A serial of its own: answers are cached per volume ID.
        assert volumes.IsFAT("fixture-" + name, Handle(fd)) is is_fat
    finally:
        os.close(fd)


def test_an_ordinary_user_sees_what_root_sees_on_a_desktop(readable_tree):
    # Device nodes that only root may read, as a desktop's raw disks are;
    # udev's record and links, which every user may read.
    stick = volume_trees.make_image(readable_tree.root, "stick.img", [
        "mkfs.vfat", "-F", "32", "-n", "MY STICK", "-i", "1234ABCD"])
    backup = volume_trees.make_image(readable_tree.root, "backup.img", [
        "mkfs.vfat", "-F", "16", "-n", "OLD DATA", "-i", "5678EF01"])
    if stick is None:
        pytest.skip("mkfs.vfat is not installed")
    for image in (stick, backup):
        os.chmod(image, 0o600)
    readable_tree.add_device(8, 16, "sdb", removable=True, image=stick)
    readable_tree.add_udev_record(
        8, 16, ID_FS_TYPE="vfat", ID_FS_VERSION="FAT32", ID_FS_LABEL="MY_STICK",
        ID_FS_LABEL_ENC="MY\\x20STICK", ID_FS_UUID="1234-ABCD", ID_FS_UUID_ENC="1234-ABCD")
    readable_tree.add_disk_link("by-label", "MY\\x20STICK", "sdb")
    readable_tree.add_disk_link("by-uuid", "1234-ABCD", "sdb")
    # Only links: a device udev linked but keeps no record of.
    readable_tree.add_device(8, 32, "sdc", removable=True, image=backup)
    readable_tree.add_disk_link("by-label", "OLD\\x20DATA", "sdc")
    readable_tree.add_disk_link("by-uuid", "5678-EF01", "sdc")
    mounts = [readable_tree.mount(1, 8, 16, "stick", "vfat", "/dev/sdb"),
              readable_tree.mount(2, 8, 32, "backup", "vfat", "/dev/sdc")]
    sources = readable_tree.sources + (readable_tree.udev_data,)
    answers = answers_as_root_and_ordinary_user(mounts, sources)
    assert answers == {
        mounts[0]: ["MY STICK", os.makedev(8, 16), "FAT32", True,
                    "\\\\?\\Volume{1234-ABCD}\\"],
        mounts[1]: ["OLD DATA", os.makedev(8, 32), "FAT", False,
                    "\\\\?\\Volume{5678-EF01}\\"],
    }


# udev writes what it learns of a mounted device whenever it learns it (a
# relabel, a record that comes after the mount); the mount table stays as
# it was.
STICK_RECORD = dict(ID_FS_TYPE="vfat", ID_FS_VERSION="FAT32", ID_FS_LABEL_ENC="NEW",
                    ID_FS_UUID="1234-ABCD")


@pytest.mark.parametrize("before, answers_before", [
    (dict(STICK_RECORD, ID_FS_VERSION="FAT16", ID_FS_LABEL_ENC="OLD"),
     ["OLD", b"fat", b"1234-ABCD", "OLD", False]),
    (None, ["", b"fat", b"00000000-0000-0000-0008-000000000010", "", False]),
], ids=["relabel", "late record"])
def test_a_record_rewritten_without_a_mount_change_answers_at_the_next_forced_refresh(
        tree, table, before, answers_before):
    tree.add_device(8, 16, "sdb", removable=True)
    os.makedirs(tree.udev_data, exist_ok=True)
    if before is not None:
        tree.add_udev_record(8, 16, **before)
    stick = tree.mount(1, 8, 16, "stick", "vfat", "/dev/sdb")

    def answers():
        [entry] = table.AllVolumeEntries(force_update=True).values()
        fd = os.open(stick, os.O_RDONLY)
        try:
            is_fat = volumes.IsFAT(os.makedev(8, 16), Handle(fd))
        finally:
            os.close(fd)
        return [entry.label, entry.filesystem, entry.uuid, volumes.GetVolumeInformation(stick)[0],
                is_fat]

    assert answers() == answers_before
    tree.add_udev_record(8, 16, **STICK_RECORD)
    assert answers() == ["NEW", b"fat32", b"1234-ABCD", "NEW", True]


# ---------------------------------------------------------------------------
# Real mounts.

MOUNT_REFUSAL = volume_trees.mounting_refusal()
needs_mounts = pytest.mark.skipif(MOUNT_REFUSAL is not None, reason=str(MOUNT_REFUSAL))


@needs_mounts
def test_a_loop_mounted_image_shows_in_the_table(tmp_path, table):
    image = volume_trees.make_image(tmp_path, "labelled.img", ["mkfs.ext2", "-q", "-L", "photos"],
                                    size_mb=8)
    with volume_trees.loop_mount(image, str(tmp_path / "mnt")) as target:
        info = volumes.GetVolumeInformation(target)
        assert info[0] == "photos" and info[4] == b"ext2"
        assert info[1] == os.stat(target).st_dev
        entries = table.AllVolumeEntries(force_update=True)
        entry = entries[volumes.FindVolumeID(os.stat(target))]
        assert entry.mountpoint == target and entry.label == "photos"
        assert entry.filesystem == b"ext2" and entry.size > 0
        assert entry.uuid is not None
        fd = os.open(target, os.O_RDONLY)
        try:
            assert volumes.IsFAT(os.fstat(fd).st_dev, Handle(fd)) is False
        finally:
            os.close(fd)
    entries = table.AllVolumeEntries(force_update=True)
    assert all(e.mountpoint != target for e in entries.values())


@pytest.mark.parametrize("module", ["windows.volumes", "windows.plugwatch"])
def test_import_fails_without_the_hosts_error_raiser(tmp_path, module):
    fake_host = tmp_path / "host" / "windows"
    fake_host.mkdir(parents=True)
    (fake_host / "winwrap.py").write_text("")
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.dirname(os.path.dirname(volumes.__file__))
    code = ("import sys; sys.path[:0] = %r\n"
            "try:\n    import %s\nexcept ImportError as e:\n    print('ImportError', e)\n" % (
                [str(tmp_path / "host"), os.path.join(os.path.dirname(here), "host"), built],
                module))
    done = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, check=True)
    assert done.stdout.decode().strip() == (
        "ImportError windows.winwrap has no function RaiseWindowsError")


@needs_mounts
def test_an_ordinary_user_tells_fat32_from_the_mounted_file_system():
    root = volume_trees.readable_tree_root()
    try:
        fat32 = volume_trees.make_image(root, "fat32.img", ["mkfs.vfat", "-F", "32"])
        fat16 = volume_trees.make_image(root, "fat16.img", ["mkfs.vfat", "-F", "16"])
        if fat32 is None:
            pytest.skip("mkfs.vfat is not installed")
        with open("/proc/filesystems") as known:
            if "vfat" not in known.read().split():
                pytest.skip("the kernel cannot mount FAT file systems")
        with volume_trees.loop_mount(fat32, os.path.join(root, "fat32")) as big, \
                volume_trees.loop_mount(fat16, os.path.join(root, "fat16")) as small:
            here = volume_trees.volume_answers(volumes, [big, small])
            assert [here[big][2:4], here[small][2:4]] == [["FAT32", True], ["FAT", False]]
            if UNPRIVILEGED_REFUSAL is not None:
                return
            user = volume_trees.answers_as_ordinary_user(volumes, None, [big, small])
            # Without udev (as here) only root reads the labels, from the devices.
            assert {path: answer[1:] for path, answer in user.items()} == {
                path: answer[1:] for path, answer in here.items()}
    finally:
        shutil.rmtree(root)


@needs_mounts
def test_mounted_clones_each_keep_a_volume(tmp_path, table):
    uuid = CLONED_UUID
    uuids = [uuid, uuid, OTHER_UUID]
    images = [volume_trees.make_image(tmp_path, name, ["mkfs.ext2", "-q", "-U", image_uuid],
                                      size_mb=4)
              for name, image_uuid in zip(["original.img", "copy.img", "third.img"], uuids)]
    udev = volume_trees.VolumeTree(tmp_path / "udev")
    with contextlib.ExitStack() as stack:
        mounts = [stack.enter_context(volume_trees.loop_mount(image, str(tmp_path / name)))
                  for image, name in zip(images, ["original", "copy", "third"])]
        # udev's records of the loop devices, as a desktop keeps them.
        for mount, image_uuid in zip(mounts, uuids):
            number = os.stat(mount).st_dev
            udev.add_udev_record(os.major(number), os.minor(number), ID_FS_TYPE="ext2",
                                 ID_FS_UUID=image_uuid)
        volumes._SetVolumeSources(*volume_trees.REAL_SOURCES, udev_data=udev.udev_data)
        try:
            entries = table.AllVolumeEntries(force_update=True)
        finally:
            volumes._SetVolumeSources(*volume_trees.REAL_SOURCES)
        mine = {e.mountpoint: e for e in entries.values() if e.mountpoint in mounts}
        assert sorted(mine) == sorted(mounts)
        assert len({e.device_file for e in mine.values()}) == 3
        for mount in mounts:
            number = os.stat(mount).st_dev
            assert mine[mount].device_number == number
            expected = OTHER_UUID if mount == mounts[2] else "%s-%d-%d" % (
                uuid, os.major(number), os.minor(number))
            assert mine[mount].device_file == "\\\\?\\Volume{%s}\\" % expected


def run_with_own_mounts(directory, body, *args, **image):
    return volume_trees.run_with_own_mounts(volumes, directory, body, *args, **image)


@needs_mounts
def test_a_bind_of_a_folder_at_a_shorter_path_is_not_the_mount_point(tmp_path):
    printed = run_with_own_mounts(tmp_path, """
        image, root = sys.argv[1:]
        target = os.path.join(root, "removable_volume_root")
        os.makedirs(target)
        subprocess.run(["mount", "-o", "loop", image, target], check=True)
        os.mkdir(os.path.join(target, "photos"))
        bind = os.path.join(root, "p")
        os.mkdir(bind)
        subprocess.run(["mount", "--bind", os.path.join(target, "photos"), bind], check=True)
        entries = volumes.VolumeInfo.__wrapped__().AllVolumeEntries()
        print(entries[volumes.FindVolumeID(os.stat(target))].mountpoint == target)
    """)
    assert printed.strip() == "True"


@needs_mounts
@pytest.mark.parametrize("roots, chosen", [
    (["stick"], "p"),
    (["stick", "second_root"], "second_root"),
], ids=["bind stands in", "next root mount"])
def test_a_root_mount_covered_by_another_mount_is_not_the_mount_point(tmp_path, roots, chosen):
    # The volume at stick (and its other root mounts), a bind of its photos
    # at p, then a memory file system mounted over stick.
    printed = run_with_own_mounts(tmp_path, """
        image, root, roots = sys.argv[1], sys.argv[2], sys.argv[3:]
        paths = [os.path.join(root, name) for name in roots + ["p"]]
        for path in paths:
            os.makedirs(path)
        subprocess.run(["mount", "-o", "loop", image, paths[0]], check=True)
        for path in paths[1:-1]:
            subprocess.run(["mount", "--bind", paths[0], path], check=True)
        os.mkdir(os.path.join(paths[0], "photos"))
        subprocess.run(["mount", "--bind", os.path.join(paths[0], "photos"), paths[-1]],
                       check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", paths[0]], check=True)
        entries = volumes.VolumeInfo.__wrapped__().AllVolumeEntries()
        entry = entries[volumes.FindVolumeID(os.stat(paths[-1]))]
        shown = os.statvfs(paths[-1])
        print(json.dumps([entry.mountpoint, entry.size == shown.f_blocks * shown.f_frsize,
                          volumes._GetVolumePathNamesForVolumeName(entry.device_file)]))
    """, *roots)
    mountpoint, size_is_the_volumes, path_names = json.loads(printed)
    assert mountpoint == str(tmp_path / chosen)
    assert size_is_the_volumes
    assert path_names == [str(tmp_path / name) for name in roots[1:] + ["p"]]


# Answers of the volume that `p` shows, printed by the child and, where one
# can run, by an ordinary user in the child's mount namespace.
_ANSWERS_OF_P = """
import json, os, sys
sys.path[:0] = json.loads(sys.argv[1])
from windows import volumes
entries = volumes.VolumeInfo.__wrapped__().AllVolumeEntries()
entry = entries[volumes.FindVolumeID(os.stat(sys.argv[2]))]
print(json.dumps([entry.mountpoint, volumes._GetVolumePathNamesForVolumeName(entry.device_file)]))
"""


@needs_mounts
@pytest.mark.parametrize("cover, onto, chosen, path_names", [
    ("tmpfs", "media", "second_root", ["second_root", "p"]),
    ("media/stick/photos", "media/stick", "second_root", ["second_root", "p", "media/stick"]),
    ("second_root", "media/stick", "second_root", ["second_root", "media/stick", "p"]),
], ids=["folder above covered", "own folder over the root", "root mounted again over it"])
def test_a_mount_point_is_taken_only_where_its_own_mount_shows(cover, onto, chosen, path_names):
    # The volume at media/stick and second_root, a bind of its photos at p;
    # then `cover` (a memory file system that only root may enter, or a bind
    # of that path) over `onto`.
    root = volume_trees.readable_tree_root()
    try:
        printed = run_with_own_mounts(root, """
            image, root, cover, onto, answers, as_user = sys.argv[1:]
            stick, second_root, p = [os.path.join(root, name)
                                     for name in ["media/stick", "second_root", "p"]]
            for path in (stick, second_root, p):
                os.makedirs(path)
            subprocess.run(["mount", "-o", "loop", image, stick], check=True)
            subprocess.run(["mount", "--bind", stick, second_root], check=True)
            os.mkdir(os.path.join(stick, "photos"))
            subprocess.run(["mount", "--bind", os.path.join(stick, "photos"), p], check=True)
            covering = (["-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs"] if cover == "tmpfs"
                        else ["--bind", os.path.join(root, cover)])
            subprocess.run(["mount"] + covering + [os.path.join(root, onto)], check=True)
            print_answers([sys.executable, "-c", answers, json.dumps(sys.path[:2]), p], as_user)
        """, cover, onto, _ANSWERS_OF_P, "yes" if UNPRIVILEGED_REFUSAL is None else "no")
    finally:
        shutil.rmtree(root)
    expected = [os.path.join(root, chosen), [os.path.join(root, name) for name in path_names]]
    answers = [json.loads(line) for line in printed.splitlines() if line]
    assert answers == [expected] * (2 if UNPRIVILEGED_REFUSAL is None else 1)


# What the child's table says of every volume, and whether each of `paths`
# gives the volume its stat shows; printed by the child and, where one can
# run, by an ordinary user in the child's mount namespace. udev's record of
# the stick (made by the child) names it.
_VOLUMES_AND_PATHS = """
import json, os, sys
sys.path[:0] = json.loads(sys.argv[1])
from windows import volumes
volumes._SetVolumeSources("/proc/self/mountinfo", "/sys", "/dev", udev_data=sys.argv[2])
entries = volumes.VolumeInfo.__wrapped__().AllVolumeEntries()
listed = sorted([e.device_file, e.mountpoint, volumes._GetVolumePathNamesForVolumeName(e.device_file),
                 volumes.GetVolumeInformation(e.device_file)[1] == e.device_number]
                for e in entries.values())
paths = [volumes.GetVolumeInformation(p)[1] == os.stat(p).st_dev for p in sys.argv[3:]]
print(json.dumps([listed, paths]))
"""


@needs_mounts
@pytest.mark.parametrize("mount", [
    ["--bind", "/", "/"],
    ["-t", "tmpfs", "-o", "size=1m", "tmpfs", "/"],
    ["-t", "tmpfs", "-o", "size=1m", "{stick_device}", "{root}/beside"],
], ids=["bind over the root", "tmpfs over the root", "tmpfs named after the stick"])
def test_a_mount_that_is_no_volume_leaves_the_volumes_as_they_were(mount):
    # A mount over / does not take the root's place: an absolute path starts
    # at the process's root, below it. A tmpfs may name any device as its
    # source, which does not make it that device's volume.
    root = volume_trees.readable_tree_root()
    try:
        printed = run_with_own_mounts(root, """
            image, root, answers, as_user = sys.argv[1:5]
            stick, beside, udev = [os.path.join(root, name) for name in ["stick", "beside", "udev"]]
            for path in (stick, beside, udev):
                os.makedirs(path)
            subprocess.run(["mount", "-o", "loop", image, stick], check=True)
            number = os.stat(stick).st_dev
            with open(os.path.join(udev, "b%d:%d" % (os.major(number), os.minor(number))), "w") as f:
                f.write("E:ID_FS_TYPE=ext2\\nE:ID_FS_UUID=5eed-1\\n")
            stick_device = "/dev/" + os.path.basename(
                os.readlink("/sys/dev/block/%d:%d" % (os.major(number), os.minor(number))))
            child = [sys.executable, "-c", answers, json.dumps(sys.path[:2]), udev, "/", stick,
                     beside]
            print_answers(child, as_user)
            mount = [arg.format(root=root, stick_device=stick_device) for arg in sys.argv[5:]]
            subprocess.run(["mount"] + mount, check=True)
            print_answers(child, as_user)
        """, _VOLUMES_AND_PATHS, "yes" if UNPRIVILEGED_REFUSAL is None else "no", *mount)
    finally:
        shutil.rmtree(root)
    answers = [json.loads(line) for line in printed.splitlines() if line]
    assert len(answers) == (4 if UNPRIVILEGED_REFUSAL is None else 2)
    stick = os.path.join(root, "stick")
    [listed, paths] = answers[0]
    assert [entry for entry in listed if entry[1] == stick] == [
        ["\\\\?\\Volume{5eed-1}\\", stick, [stick], True]]
    assert paths == [True, True, True]
    assert answers[1:] == answers[:1] * (len(answers) - 1)


BTRFS_REFUSAL = volume_trees.btrfs_refusal()
needs_btrfs = pytest.mark.skipif(BTRFS_REFUSAL is not None, reason=str(BTRFS_REFUSAL))

# What the volume table and the queries say of each folder of argv[3:] and
# of a file in it, and of a file deleted while open in argv[2]; printed by
# the child and, where one can run, by an ordinary user in its namespace.
_FILES_OF_A_VOLUME = """
import errno, json, logging, os, sys, tempfile
sys.path[:0] = json.loads(sys.argv[1])
from windows import volumes

class Handle(object):
    def __init__(self, fd):
        self.handle = fd

logged = []
logging.getLogger("windows.volumes").addHandler(
    type("Kept", (logging.Handler,), {"emit": lambda self, record: logged.append(record)})())
table = volumes.VolumeInfo.__wrapped__()
table.AllVolumeEntries()
del logged[:]
answers = {}

def serials_of(fd, path=None):
    st = os.fstat(fd)
    by_id = table.GetVolumeEntryForVolumeID(volumes.FindVolumeID(st))
    by_number = table.GetVolumeEntryForDeviceNumber(st.st_dev)
    serials = {by_id and by_id.device_number, by_number and by_number.device_number}
    try:
        serials.add(volumes.GetVolumeInformationByHandle(fd)[1])
        if path is not None:
            serials.add(volumes.GetVolumeInformation(path)[1])
    except OSError as error:
        return [by_id and by_id.mountpoint, errno.errorcode[error.errno]]
    return [by_id and by_id.mountpoint, len(serials)]

for folder in sys.argv[3:]:
    for path in (folder, os.path.join(folder, "file")):
        # Some folders let an ordinary user through but not read them.
        fd = os.open(path, os.O_PATH if path == folder else os.O_RDONLY)
        answers[path] = serials_of(fd, folder if path == folder else None)
        os.close(fd)
fd, name = tempfile.mkstemp(dir=sys.argv[2])
os.unlink(name)
answers["deleted"] = serials_of(fd) + [volumes.IsFAT("deleted", Handle(fd))]
print(json.dumps([answers, [record.getMessage() for record in logged
                            if record.levelno > logging.INFO]]))
"""


@needs_btrfs
def test_every_file_of_a_btrfs_volume_finds_its_entry():
    # Every subvolume of a btrfs file system, its top level too, gives its
    # files a device number of its own, and the table shows yet another. The
    # top level and sub/locked let an ordinary user through but not read
    # them.
    root = volume_trees.readable_tree_root()
    try:
        printed = run_with_own_mounts(root, """
            image, root, answers, as_user = sys.argv[1:]
            top, alone = os.path.join(root, "top"), os.path.join(root, "alone")
            sub, locked = os.path.join(top, "sub"), os.path.join(top, "sub", "locked")
            os.makedirs(top)
            subprocess.run(["mount", "-o", "loop", image, top], check=True)
            for subvolume in (sub, locked):
                subprocess.run(["btrfs", "subvolume", "create", subvolume],
                               check=True, stdout=subprocess.DEVNULL)
            os.mkdir(alone)
            subprocess.run(["mount", "-o", "loop,subvol=sub", image, alone], check=True)
            for folder, mode in ((top, 0o711), (sub, 0o755), (locked, 0o711)):
                os.chmod(folder, mode)
            scratch = os.path.join(sub, "scratch")
            os.mkdir(scratch)
            os.chmod(scratch, 0o1777)
            for folder in (top, sub, locked):
                with open(os.path.join(folder, "file"), "w"):
                    pass
            print_answers([sys.executable, "-c", answers, json.dumps(sys.path[:2]), scratch, top,
                           sub, locked, alone], as_user)
        """, _FILES_OF_A_VOLUME, "yes" if UNPRIVILEGED_REFUSAL is None else "no",
            **volume_trees.BTRFS_IMAGE)
    finally:
        shutil.rmtree(root)
    top = os.path.join(root, "top")
    folders = (top, os.path.join(top, "sub"), os.path.join(top, "sub", "locked"),
               os.path.join(root, "alone"))
    paths = [os.path.join(folder, name) for folder in folders for name in ("", "file")]
    expected = [{path.rstrip("/"): [top, 1] for path in paths}, []]
    expected[0]["deleted"] = [top, 1, False]
    answers = [json.loads(line) for line in printed.splitlines() if line]
    assert answers == [expected] * (2 if UNPRIVILEGED_REFUSAL is None else 1)


@needs_btrfs
def test_a_subvolumes_number_taken_again_names_its_new_volume(tmp_path):
    # A deleted subvolume's number goes to the next subvolume any btrfs
    # loads, here one of another volume, without a mount changing.
    other = volume_trees.make_image(tmp_path, "other.img", volume_trees.BTRFS_IMAGE["mkfs"],
                                    size_mb=volume_trees.BTRFS_IMAGE["size_mb"])
    printed = run_with_own_mounts(tmp_path, """
        import time
        image, root, other = sys.argv[1:]
        one, two = os.path.join(root, "one"), os.path.join(root, "two")
        for path, source in ((one, image), (two, other)):
            os.makedirs(path)
            subprocess.run(["mount", "-o", "loop", source, path], check=True)

        def btrfs(*args):
            subprocess.run(["btrfs"] + list(args), check=True, stdout=subprocess.DEVNULL)

        def serial_of(path):
            with open("/proc/self/mountinfo") as table:
                [number] = [line.split()[2] for line in table if line.split()[4] == path]
            return volumes._VolumeIDFromSerialNumber(os.makedev(*map(int, number.split(":"))))
        btrfs("subvolume", "create", os.path.join(one, "gone"))
        freed = os.stat(os.path.join(one, "gone")).st_dev
        found_before = volumes.FindVolumeID(os.stat(os.path.join(one, "gone"))) == serial_of(one)
        btrfs("subvolume", "delete", "-c", os.path.join(one, "gone"))
        for attempt in range(20):
            taken = os.path.join(two, "new%d" % attempt)
            btrfs("subvolume", "create", taken)
            if os.stat(taken).st_dev == freed:
                break
            time.sleep(0.05)
        print(json.dumps([found_before, os.stat(taken).st_dev == freed,
                          volumes.FindVolumeID(os.stat(taken)) == serial_of(two)]))
    """, other, **volume_trees.BTRFS_IMAGE)
    found_before, taken_again, found_after = json.loads(printed)
    assert found_before
    if not taken_again:
        pytest.skip("another file system took the freed number meanwhile")
    assert found_after


# For the children below: watching(folders...) makes an inotify watch of
# the folders, and opens(watch) tells how often they were opened since the
# last look.
_COUNTING_OPENS = """
import ctypes, struct
libc = ctypes.CDLL(None, use_errno=True)
in_close_nowrite, in_open = 0x10, 0x20

def watching(*folders):
    watch = libc.inotify_init1(os.O_NONBLOCK)
    # A close between two opens keeps inotify from folding them into one.
    for folder in folders:
        assert libc.inotify_add_watch(watch, folder.encode(), in_open | in_close_nowrite) >= 0
    return watch

def opens(watch):
    try:
        events = os.read(watch, 65536)
    except BlockingIOError:
        return 0
    count = 0
    while events:
        _, mask, _, name_length = struct.unpack_from("iIII", events)
        count += name_length == 0 and mask & in_open != 0
        events = events[16 + name_length:]
    return count
"""


# Counts the searches for subvolumes while files of `detached` mounts
# (lazily unmounted, so their numbers are on no mount of the table) are asked
# for in turn, three rounds, with the btrfs volume also bound at `binds` more
# folders, and sysfs's btrfs folders hidden where `sysfs` is "hidden"; then a
# subvolume is made and its number asked for. `ask` is "file" (FindVolumeID
# of the file's status) or "number" (the table's calls by device number,
# which know no file time, in turn). Each search lists the children of every
# subvolume it looks through, and so opens the top folder of "inner", a
# subvolume, which inotify tells. Prints the searches made for the misses,
# those made for the new subvolume, and whether it found its volume.
_SEARCHES = _COUNTING_OPENS + """
image, root, ask, detached, binds, sysfs = sys.argv[1], sys.argv[2], sys.argv[3], \\
    int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
top = mount_at(os.path.join(root, "top"), "-o", "loop", image)
inner = os.path.join(top, "inner")
subprocess.run(["btrfs", "subvolume", "create", inner], check=True, stdout=subprocess.DEVNULL)
for index in range(binds):
    mount_at(os.path.join(root, "bind%d" % index), "--bind", top)
files = []
for index in range(detached):
    gone = mount_at(os.path.join(root, "gone%d" % index), "-t", "tmpfs", "gone")
    files.append(os.open(os.path.join(gone, "file"), os.O_CREAT | os.O_RDWR))
    subprocess.run(["umount", "-l", gone], check=True)
if sysfs == "hidden":
    mount_at("/sys/fs/btrfs", "-t", "tmpfs", "hidden")
table = volumes.VolumeInfo.__wrapped__()
calls = [table._FindVolumeIDForDeviceNumber,
         lambda number: table.GetVolumeEntryForDeviceNumber(number)]

def volume_id(status, turn=0):
    if ask == "file":
        return volumes.FindVolumeID(status)
    return calls[turn % 2](status.st_dev)
searched = watching(inner)
# As the table tells it: asking for the top folder's number would search.
serial = volumes._VolumeIDFromSerialNumber(volumes.GetVolumeInformation(top)[1])
opens(searched)
made_for_misses = 0
for turn in range(3):
    for fd in files:
        volume_id(os.fstat(fd), turn)
        made_for_misses += opens(searched)
later = os.path.join(top, "later")
subprocess.run(["btrfs", "subvolume", "create", later], check=True, stdout=subprocess.DEVNULL)
opens(searched)
found = volume_id(os.stat(later)) == serial
print(json.dumps([made_for_misses, opens(searched), found]))
"""


@needs_btrfs
@pytest.mark.parametrize("ask, detached, binds, sysfs, misses", [
    ("file", 1, 0, "shown", 1),
    ("file", 2, 0, "shown", 1),
    ("file", 9, 0, "shown", 1),
    ("file", 0, 10, "shown", 0),
    ("file", 2, 0, "hidden", 1),
    ("number", 2, 0, "shown", 2),
    ("number", 9, 0, "shown", 9),
])
def test_each_subvolume_search_looks_once_and_misses_are_kept(tmp_path, ask, detached, binds,
                                                             sysfs, misses):
    # Numbers on no mount of the table are searched for once a table
    # reading: one search answers every file older than it, and a number
    # asked for by itself (no file time) is searched for once; also where
    # sysfs does not tell how far the file system has gone. A search looks
    # through each folder of a file system once, however many mounts show
    # it. A subvolume made since is still found at its first use.
    printed = run_with_own_mounts(tmp_path, _SEARCHES, ask, str(detached), str(binds), sysfs,
                                  **volume_trees.BTRFS_IMAGE)
    assert json.loads(printed) == [misses, 1, True]


@needs_btrfs
def test_a_subvolume_covered_at_one_bind_is_found_through_another(tmp_path):
    # Both mounts show the file system's top folder, but a mount on the first
    # hides the subvolume there; the second still shows it.
    printed = run_with_own_mounts(tmp_path, """
        image, root = sys.argv[1:]
        first = mount_at(os.path.join(root, "first"), "-o", "loop", image)
        second = mount_at(os.path.join(root, "second"), "--bind", first)
        subprocess.run(["btrfs", "subvolume", "create", os.path.join(first, "sub")], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(first, "sub", "file"), "w"):
            pass
        mount_at(os.path.join(first, "sub"), "-t", "tmpfs", "cover")
        serial = volumes.FindVolumeID(os.stat(second))
        shown = os.path.join(second, "sub")
        print(json.dumps([volumes.FindVolumeID(os.stat(path)) == serial
                          for path in (shown, os.path.join(shown, "file"))]))
    """, **volume_trees.BTRFS_IMAGE)
    assert json.loads(printed) == [True, True]


@needs_btrfs
def test_a_number_no_search_found_is_searched_for_once_a_subvolume_takes_it(tmp_path):
    # A client asks about a file of a subvolume deleted since; its number is
    # on no mount. The next subvolume made takes the number freed.
    printed = run_with_own_mounts(tmp_path, """
        import time
        image, root = sys.argv[1:]
        top = mount_at(os.path.join(root, "top"), "-o", "loop", image)

        def btrfs(*args):
            subprocess.run(["btrfs"] + list(args), check=True, stdout=subprocess.DEVNULL)
        serial = volumes.FindVolumeID(os.stat(top))
        gone = os.path.join(top, "gone")
        btrfs("subvolume", "create", gone)
        stale = os.stat(gone)
        btrfs("subvolume", "delete", "-c", gone)
        for attempt in range(20):
            missed = volumes.FindVolumeID(stale) == volumes._VolumeIDFromSerialNumber(
                stale.st_dev)
            taken = os.path.join(top, "new%d" % attempt)
            btrfs("subvolume", "create", taken)
            if os.stat(taken).st_dev == stale.st_dev:
                break
            time.sleep(0.05)
        with open(os.path.join(taken, "file"), "w"):
            pass
        print(json.dumps([missed, os.stat(taken).st_dev == stale.st_dev,
                          [volumes.FindVolumeID(os.stat(path)) == serial
                           for path in (taken, os.path.join(taken, "file"))]]))
    """, **volume_trees.BTRFS_IMAGE)
    missed, taken_again, found = json.loads(printed)
    assert missed
    if not taken_again:
        pytest.skip("another file system took the freed number meanwhile")
    assert found == [True, True]


@needs_mounts
def test_a_file_of_a_detached_mount_names_its_file_system(tmp_path):
    # No mount of the table holds the file once its mount is detached; the
    # kernel still tells the file system's type.
    printed = run_with_own_mounts(tmp_path, """
        image, root = sys.argv[1:]

        class Handle(object):
            def __init__(self, fd):
                self.handle = fd

        layers = mount_at(os.path.join(root, "layers"), "-t", "tmpfs", "tmpfs")
        for name in ("lower", "upper", "work"):
            os.mkdir(os.path.join(layers, name))
        sources = {"tmpfs": ["-t", "tmpfs", "tmpfs"],
                   "overlay": ["-t", "overlay", "overlay", "-o",
                               "lowerdir={0}/lower,upperdir={0}/upper,workdir={0}/work".format(
                                   layers)],
                   # Its statfs type is ext4's too: its device tells.
                   "ext2": ["-o", "loop", image],
                   "ramfs": ["-t", "ramfs", "ramfs"],
                   "proc": ["-t", "proc", "proc"]}
        answers = {}
        for kind, source in sorted(sources.items()):
            mounted = mount_at(os.path.join(root, kind), *source)
            fd = (os.open(os.path.join(mounted, "self", "stat"), os.O_RDONLY) if kind == "proc"
                  else os.open(os.path.join(mounted, "file"), os.O_CREAT | os.O_RDWR))
            subprocess.run(["umount", "-l", mounted], check=True)
            answers[kind] = [volumes.GetVolumeInformationByHandle(fd)[4].decode(),
                             volumes.IsFAT(kind, Handle(fd))]
        print(json.dumps(answers))
    """)
    assert json.loads(printed) == {"tmpfs": ["tmpfs", False], "overlay": ["overlay", False],
                                   "ext2": ["ext2", False], "ramfs": ["ramfs", False],
                                   "proc": ["proc", False]}


@needs_btrfs
@pytest.mark.parametrize("folders, name_length", [(20, 240), (2100, 1)])
def test_a_subvolume_deeper_than_the_kernels_lookup_names_finds_its_volume(
        tmp_path, folders, name_length):
    # The kernel names the folder a subvolume lies in into a buffer of about
    # 4 KiB; this one lies 20 folders of 240 letters deep, so its path is
    # longer than any single system call takes too, or more folders deep
    # than a desktop's usual limit of open files.
    printed = run_with_own_mounts(tmp_path, """
        import resource
        image, root, folders, name_length = sys.argv[1:]
        resource.setrlimit(resource.RLIMIT_NOFILE,
                           (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        top = mount_at(os.path.join(root, "top"), "-o", "loop", image)
        serial = volumes.FindVolumeID(os.stat(top))
        os.chdir(top)
        for _ in range(int(folders)):
            os.mkdir("d" * int(name_length))
            os.chdir("d" * int(name_length))
        subprocess.run(["btrfs", "subvolume", "create", "deep"], check=True,
                       stdout=subprocess.DEVNULL)
        os.mkdir("deep/deeper")
        subprocess.run(["btrfs", "subvolume", "create", "deep/deeper/inner"], check=True,
                       stdout=subprocess.DEVNULL)
        numbers = {os.stat(path).st_dev for path in (top, "deep", "deep/deeper/inner")}
        # Asked twice: the second answer comes from what the first search found.
        print(json.dumps([len(numbers), [volumes.FindVolumeID(os.stat(path)) == serial
                                         for path in ("deep", "deep/deeper/inner") * 2]]))
    """, str(folders), str(name_length), **volume_trees.BTRFS_IMAGE)
    assert json.loads(printed) == [3, [True] * 4]


# status_of(folder, levels, name): the status of the file `name` below
# `levels` folders "d" below `folder`, reached a folder at a time (the path
# is longer than the kernel takes at once).
_STATUS_OF = """
def status_of(folder, levels, name):
    fd = os.open(folder, os.O_PATH)
    for _ in range(levels):
        below = os.open("d", os.O_PATH, dir_fd=fd)
        os.close(fd)
        fd = below
    try:
        return os.stat(name, dir_fd=fd)
    finally:
        os.close(fd)
"""


# Made by an ordinary user in the shared folder argv[1]: argv[2] chains of
# folders, each deeper than the kernel's lookup names, with a subvolume
# holding a file at its end.
_MAKE_DEEP_CHAINS = """
import os, subprocess, sys
shared, chains = sys.argv[1], int(sys.argv[2])
for chain in range(chains):
    os.chdir(shared)
    os.mkdir("c%d" % chain)
    os.chdir("c%d" % chain)
    for _ in range(2100):
        os.mkdir("d")
        os.chdir("d")
    subprocess.run(["btrfs", "subvolume", "create", "deep"], check=True, stdout=subprocess.DEVNULL)
    with open("deep/file", "w"):
        pass
"""

# Asks, as root, for the volume of the top folder and of a deep file, of
# another after a mount change, of a third from four threads at once after
# another, and, after a third, of a subvolume made inside a deep one and of
# a deep one moved. A walk for
# deep subvolumes opens each chain's first folder, and every search opens
# the top folder of "inner", a subvolume; inotify tells both. Prints whether
# each ask found the volume, the walks' opens for the first ask and for the
# one after the mount change, and the searches the four threads made.
_DEEP_SUBVOLUMES = _COUNTING_OPENS + _STATUS_OF + """
import threading
image, root, maker = sys.argv[1:]
chains = 3
top = mount_at(os.path.join(root, "top"), "-o", "loop", image)
inner = os.path.join(top, "inner")
subprocess.run(["btrfs", "subvolume", "create", inner], check=True, stdout=subprocess.DEVNULL)
shared = os.path.join(top, "shared")
os.mkdir(shared)
os.chmod(shared, 0o1777)
subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                "-c", maker, shared, str(chains)], check=True, cwd="/")

def status_in(chain, name="deep/file"):
    return status_of(os.path.join(shared, "c%d" % chain), 2100, name)
statuses = [status_in(chain) for chain in range(chains)]
walks = watching(*[os.path.join(shared, "c%d" % chain) for chain in range(chains)])
searches = watching(inner)
serial = volumes.FindVolumeID(os.stat(top))
found = [volumes.FindVolumeID(statuses[0]) == serial]
walked_first = opens(walks)
mount_at(os.path.join(root, "change"), "-t", "tmpfs", "change")
found.append(volumes.FindVolumeID(statuses[1]) == serial)
walked_after = opens(walks)
mount_at(os.path.join(root, "again"), "-t", "tmpfs", "again")
opens(searches)
start = threading.Barrier(4)

def ask():
    start.wait()
    found.append(volumes.FindVolumeID(statuses[2]) == serial)
askers = [threading.Thread(target=ask) for _ in range(4)]
for asker in askers:
    asker.start()
for asker in askers:
    asker.join()
asked_at_once = opens(searches)
# What was kept no longer holds: a subvolume made inside a deep one, and a
# deep one moved (its files' number stays).
nested = os.path.join(os.path.dirname(shared), "nested")
subprocess.run(["btrfs", "subvolume", "create", nested], check=True, stdout=subprocess.DEVNULL)
fd = os.open(os.path.join(shared, "c0"), os.O_PATH)
for _ in range(2100):
    below = os.open("d", os.O_PATH, dir_fd=fd)
    os.close(fd)
    fd = below
os.rename(nested, "deep/nested", dst_dir_fd=fd)
os.close(fd)
os.rename(os.path.join(shared, "c1"), os.path.join(shared, "moved"))
mount_at(os.path.join(root, "third"), "-t", "tmpfs", "third")
# The moved one first: the search for the other would find it anew.
found.append(volumes.FindVolumeID(statuses[1]) == serial)
found.append(volumes.FindVolumeID(status_in(0, "deep/nested")) == serial)
print(json.dumps([found, walked_first, walked_after, asked_at_once]))
"""


@needs_btrfs
@pytest.mark.skipif(UNPRIVILEGED_REFUSAL is not None, reason=str(UNPRIVILEGED_REFUSAL))
def test_deep_subvolumes_an_ordinary_user_made_are_walked_for_once():
    # Where a subvolume lies too deep for the kernel to name it, finding it
    # takes a walk through the folders of its parent; what the walk found is
    # kept across mount changes, and threads that ask at once share one
    # search.
    root = volume_trees.readable_tree_root()
    try:
        printed = run_with_own_mounts(root, _DEEP_SUBVOLUMES, _MAKE_DEEP_CHAINS,
                                      **volume_trees.BTRFS_IMAGE)
    finally:
        shutil.rmtree(root)
    found, walked_first, walked_after, searches = json.loads(printed)
    assert found == [True] * 8
    assert walked_first > 0
    assert (walked_after, searches) == (0, 1)


# go_deep(top): makes a chain of folders below `top`, deeper than the
# kernel's lookup names, and goes into its last folder.
_GO_DEEP = """
def go_deep(top):
    fd = os.open(top, os.O_PATH)
    for _ in range(2100):
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_PATH, dir_fd=fd)
        os.close(fd)
        fd = below
    os.fchdir(fd)
    os.close(fd)
"""

# In each round after a mount change, two threads ask at once: one for a
# subvolume made inside a deep one since the last search, the other for a
# new subvolume that a search taking what was kept of deep ones finds.
# Prints, for each round, whether each found the volume.
_ASKED_AT_ONCE_WITH_DEEP = _GO_DEEP + """
import threading
image, root, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
top = mount_at(os.path.join(root, "top"), "-o", "loop", image)
go_deep(top)

def create(path):
    subprocess.run(["btrfs", "subvolume", "create", path], check=True, stdout=subprocess.DEVNULL)
    return os.stat(path)
serial = volumes.FindVolumeID(os.stat(top))
volumes.FindVolumeID(create("deep"))
found = []
for index in range(rounds):
    mount_at(os.path.join(root, "change%d" % index), "-t", "tmpfs", "change")
    statuses = [create("deep/inside%d" % index), create(os.path.join(top, "new%d" % index))]
    answers = [None, None]
    start = threading.Barrier(2)

    def ask(which):
        start.wait()
        answers[which] = volumes.FindVolumeID(statuses[which]) == serial
    askers = [threading.Thread(target=ask, args=(which,)) for which in range(2)]
    for asker in askers:
        asker.start()
    for asker in askers:
        asker.join()
    found.append(answers)
os.chdir("/")
print(json.dumps(found))
"""


@needs_btrfs
def test_a_search_that_took_what_was_kept_answers_no_other_thread_s_ask(tmp_path):
    # A thread that waited for another's search is answered by it only where
    # that search looked at every subvolume: one that took what was kept of
    # a deep subvolume did not look below it.
    printed = run_with_own_mounts(tmp_path, _ASKED_AT_ONCE_WITH_DEEP, "12",
                                  **volume_trees.BTRFS_IMAGE)
    assert json.loads(printed) == [[True, True]] * 12


# A deep subvolume below "many", a folder of more entries than a search may
# read while it walks. Prints whether its top folder finds the volume, once
# and again after a mount change, and how often each ask's search opened
# "many".
_BOUNDED_WALK = _COUNTING_OPENS + _GO_DEEP + """
image, root = sys.argv[1:]
top = mount_at(os.path.join(root, "top"), "-o", "loop", image)
many = os.path.join(top, "many")
os.mkdir(many)
for index in range(33000):
    os.mknod(os.path.join(many, "f%d" % index))
go_deep(top)
subprocess.run(["btrfs", "subvolume", "create", "deep"], check=True, stdout=subprocess.DEVNULL)
status = os.stat("deep")
os.chdir("/")
walks = watching(many)
serial = volumes._VolumeIDFromSerialNumber(volumes.GetVolumeInformation(top)[1])
found = [volumes.FindVolumeID(status) == serial]
walked = [opens(walks)]
mount_at(os.path.join(root, "change"), "-t", "tmpfs", "change")
found.append(volumes.FindVolumeID(status) == serial)
walked.append(opens(walks))
print(json.dumps([found, walked]))
"""


@needs_btrfs
def test_a_walk_for_deep_subvolumes_reads_a_bounded_number_of_entries(tmp_path):
    # The folders before it hold more entries than a search may read while
    # it walks: the first search does not find the deep subvolume and its
    # files keep their own number; the next, after a mount change, goes on
    # from where it stopped (in "many") and finds it.
    printed = run_with_own_mounts(tmp_path, _BOUNDED_WALK, **volume_trees.BTRFS_IMAGE)
    assert json.loads(printed) == [[False, True], [1, 1]]


# Run by the children below, as root or as an ordinary user: asks for the
# volume of files below the btrfs volume at argv[2], one request a line on
# standard input: ["stat", wanted] takes the statuses of files, each given by
# the arguments of status_of, and answers []; ["ask", []] tells, for each file, whether
# it found the volume the mount table shows at argv[2]; ["miss", [count]]
# asks `count` times for a file older than any search whose number no
# volume has, and answers what that cost: the searches for subvolumes and
# the folder entries their walks read.
_ASKER = """
import json, os, sys
sys.path[:0] = json.loads(sys.argv[1])
from windows import volumes
top = sys.argv[2]
""" + _STATUS_OF + """
class Unknown(object):
    st_dev = os.makedev(0, 1000000)
    st_ctime_ns = 0
statuses = []
for line in sys.stdin:
    action, wanted = json.loads(line)
    if action == "stat":
        statuses = [status_of(*arguments) for arguments in wanted]
        print("[]", flush=True)
        continue
    if action == "miss":
        before = volumes._SubvolumeSearchCounts()
        for _ in range(wanted[0]):
            assert volumes.FindVolumeID(Unknown()) == volumes._VolumeIDFromSerialNumber(
                Unknown.st_dev)
        print(json.dumps([now - then for now, then in zip(volumes._SubvolumeSearchCounts(),
                                                          before)]), flush=True)
        continue
    serial = volumes._VolumeIDFromSerialNumber(volumes.GetVolumeInformation(top)[1])
    print(json.dumps([volumes.FindVolumeID(status) == serial for status in statuses]),
          flush=True)
"""

# For the children below: askers(top, users) starts an _ASKER for each of
# `users` ("root", "user": an ordinary one); ask(askers, action, wanted) asks
# each and returns their answers; make_chain(top, name, levels) makes
# `levels` folders "d" below top/name and returns the last, open; counting
# the opens of folders as _COUNTING_OPENS does.
_ASKERS = _COUNTING_OPENS + """
def askers(top, users):
    started = []
    for user in users:
        drop = (["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
                if user == "user" else [])
        started.append(subprocess.Popen(
            drop + [sys.executable, "-c", asker, json.dumps(sys.path[:2]), top],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/"))
    return started

def ask(started, action="ask", wanted=()):
    answers = []
    for asking in started:
        asking.stdin.write(json.dumps([action, list(wanted)]) + "\\n")
        asking.stdin.flush()
        answers.append(json.loads(asking.stdout.readline()))
    return answers

def make_chain(top, name, levels=2100):
    os.mkdir(os.path.join(top, name))
    fd = os.open(os.path.join(top, name), os.O_PATH)
    for _ in range(levels):
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_PATH, dir_fd=fd)
        os.close(fd)
        fd = below
    return fd

def in_folder(fd, *command):
    # A command run in the folder open as `fd`: its path is too long to name.
    subprocess.run(list(command), check=True, stdout=subprocess.PIPE, text=True,
                   preexec_fn=lambda: os.fchdir(fd))
"""

# A deep subvolume, "deep" at the end of the chain "c", hidden from the
# first search by `cause`: "bound", a folder made before the chain with
# more entries than a search may read while it walks; "cover", a mount
# over the chain's first folder; "unreadable", the chain's first folder
# made one an ordinary user may pass through but not list; "locked", the
# same of the top folder of "deep", asking for a file of the subvolume
# "inner" in it; "locked top", the same of the volume's top folder;
# "moved", as "bound", but the chain lies in "z", made
# after it, and is moved after the first ask into "X", made before it (a
# walk going on from where the bound stopped it has passed "X"). Asked
# twice while the cause holds, then, the cause gone (the cover unmounted,
# the folder made readable; the entries stay), three times; or, with `copy`,
# once after the volume is unmounted and a copy of it (made before the
# cause) mounted in its place. Prints the answers of each round (one
# list an asker) and how often the round's searches walked (opened the
# first folder of what they walk through).
_HIDDEN_DEEP = _ASKERS + """
import shutil
image, root, asker, cause, copy, users = sys.argv[1:]
top = mount_at(os.path.join(root, "top"), "-o", "loop", image)
os.chmod(top, 0o755)
chain = os.path.join("z", "c") if cause == "moved" else "c"
if cause == "moved":
    os.mkdir(os.path.join(top, "X"))
if cause in ("bound", "moved"):
    many = os.path.join(top, "many")
    os.mkdir(many)
    for index in range(33000):
        os.mknod(os.path.join(many, "f%d" % index))
if cause == "moved":
    os.mkdir(os.path.join(top, "z"))
fd = make_chain(top, chain)
in_folder(fd, "btrfs", "subvolume", "create", "deep")
asked = "deep/file"
if cause == "locked":
    in_folder(fd, "btrfs", "subvolume", "create", "deep/inner")
    asked = "deep/inner/file"
with open(os.open(asked, os.O_CREAT | os.O_WRONLY, dir_fd=fd), "w"):
    pass
# Kept open to reach "deep" while its mode changes; else it would keep the
# volume from being unmounted.
if cause != "locked":
    os.close(fd)
first = os.path.join(top, "c", "d")
if copy == "yes":
    subprocess.run(["umount", top], check=True)
    shutil.copyfile(image, image + ".copy")
    mount_at(top, "-o", "loop", image)
top_number = os.stat(top).st_dev
started = askers(top, users.split(","))
wanted = [[os.path.join(top, chain), 2100, asked]]
ask(started, "stat", wanted)
if cause == "cover":
    mount_at(first, "-t", "tmpfs", "cover")
elif cause == "unreadable":
    os.chmod(os.path.join(top, "c"), 0o711)
elif cause == "locked":
    os.chmod("deep", 0o711, dir_fd=fd)
elif cause == "locked top":
    os.chmod(top, 0o711)
walks = watching(many if cause in ("bound", "moved") else os.path.join(top, "c"))
rounds = []
for index in range(2):
    rounds.append([ask(started), opens(walks)])
    if cause == "moved" and index == 0:
        os.rename(os.path.join(top, chain), os.path.join(top, "X", "c"))
if copy == "yes":
    subprocess.run(["umount", "-R", top], check=True)
    # Another process's mount may take the freed number first: again.
    for _ in range(10):
        mount_at(top, "-o", "loop", image + ".copy")
        taken_again = os.stat(top).st_dev == top_number
        if taken_again:
            break
        subprocess.run(["umount", top], check=True)
    else:
        mount_at(top, "-o", "loop", image + ".copy")
    ask(started, "stat", wanted)
    rounds.append([ask(started), opens(walks)])
else:
    taken_again = True
    if cause == "cover":
        subprocess.run(["umount", first], check=True)
    elif cause == "unreadable":
        os.chmod(os.path.join(top, "c"), 0o755)
    elif cause == "locked":
        os.chmod("deep", 0o755, dir_fd=fd)
    elif cause == "locked top":
        os.chmod(top, 0o755)
    for _ in range(3):
        rounds.append([ask(started), opens(walks)])
if cause == "locked":
    os.close(fd)
for asking in started:
    asking.stdin.close()
    asking.wait()
print(json.dumps([taken_again, rounds]))
"""


@needs_btrfs
@pytest.mark.parametrize("cause, copy, users", [
    ("bound", "no", "root,user"),
    ("cover", "no", "root,user"),
    # Root may read every folder.
    ("unreadable", "no", "user"),
    ("locked", "no", "user"),
    ("locked top", "no", "user"),
    ("moved", "no", "root,user"),
    ("cover", "yes", "root,user"),
])
def test_a_deep_subvolume_hidden_from_a_walk_is_found_once_what_hid_it_is_gone(
        cause, copy, users):
    # A walk that ran out of its bound, met a mount over a folder or could
    # not read one is no final answer. One cut short goes on at the next
    # ask, from where it stopped, and finds the volume; but what a walk in
    # pieces missed may have moved behind it meanwhile, and the ask after
    # it walks anew. Otherwise the miss
    # is kept (no walk again) only while its cause holds, and the next ask
    # once it is gone finds the volume. A copy of the volume mounted later
    # in its place, whose subvolumes take the freed numbers, is searched
    # afresh.
    users = users.split(",")
    if "user" in users and UNPRIVILEGED_REFUSAL is not None:
        if users == ["user"]:
            pytest.skip(UNPRIVILEGED_REFUSAL)
        users.remove("user")
    root = volume_trees.readable_tree_root()
    try:
        printed = run_with_own_mounts(root, _HIDDEN_DEEP, _ASKER, cause, copy, ",".join(users),
                                      **volume_trees.BTRFS_IMAGE)
    finally:
        shutil.rmtree(root)
    taken_again, rounds = json.loads(printed)
    if not taken_again:
        pytest.skip("COULD NOT RUN: in ten mounts of the copy, mounts that other processes of "
                    "the machine made took the freed device number first; the copy taking "
                    "the volume's number, which this case needs, never happened")
    # Moved after the first round: the walk going on in the second misses it.
    hidden = [[[False]] * len(users)] * (1 if cause == "bound" else 2)
    found = [[[True]] * len(users)] * (len(rounds) - len(hidden))
    assert [answers for answers, _ in rounds] == hidden + found
    if copy == "no" and cause in ("bound", "cover", "moved"):
        # Each asker walks once while the cause holds, and once more: on
        # from where the bound stopped it, or once the cover is gone. (The
        # walk anew after a moved chain finds it before "many".)
        walked = ([len(users), len(users)] if cause in ("bound", "moved")
                  else [len(users), 0, len(users)])
        assert [walks for _, walks in rounds] == walked + [0] * (len(rounds) - len(walked))


# A deep subvolume "deep" at the end of the chain "c", holding the
# subvolume "inner", asked for once (the first search walks for it); then
# `change`: "rename" renames the chain's first folder, "replace" deletes
# "inner" and makes subvolumes inside "deep" until one takes its freed
# number; then a mount change, and the first ask after it. Prints what
# `btrfs` (the subvolume's ID) and stat (its number) say of the files'
# subvolumes before and after, and the answers of both asks.
_STALE_DEEP_PATH = _ASKERS + """
import time
image, root, asker, change, users = sys.argv[1:]
top = mount_at(os.path.join(root, "top"), "-o", "loop", image)
os.chmod(top, 0o755)
fd = make_chain(top, "c")
in_folder(fd, "btrfs", "subvolume", "create", "deep")
in_folder(fd, "btrfs", "subvolume", "create", "deep/inner")

def subvolume_of(name):
    # `btrfs subvolume show` names the subvolume by its path, too long here.
    number = subprocess.run(["btrfs", "inspect-internal", "rootid", name], check=True,
                            stdout=subprocess.PIPE, text=True,
                            preexec_fn=lambda: os.fchdir(fd)).stdout
    with open(os.open(name + "/file", os.O_CREAT | os.O_WRONLY, dir_fd=fd), "w"):
        pass
    return [int(number), os.stat(name, dir_fd=fd).st_dev]
before = [subvolume_of("deep"), subvolume_of("deep/inner")]
started = askers(top, users.split(","))
ask(started, "stat", [[os.path.join(top, "c"), 2100, "deep/file"],
                      [os.path.join(top, "c"), 2100, "deep/inner/file"]])
first = ask(started)
chain, inner = os.path.join(top, "c"), "deep/inner"
if change == "rename":
    chain = os.path.join(top, "renamed")
    os.rename(os.path.join(top, "c"), chain)
else:
    # `btrfs subvolume delete` names it by its path, too long here; an empty
    # subvolume goes with its folder.
    os.unlink(inner + "/file", dir_fd=fd)
    os.rmdir(inner, dir_fd=fd)
    os.sync()
    for attempt in range(20):
        inner = "deep/new%d" % attempt
        in_folder(fd, "btrfs", "subvolume", "create", inner)
        if os.stat(inner, dir_fd=fd).st_dev == before[1][1]:
            break
        time.sleep(0.05)
after = [subvolume_of("deep"), subvolume_of(inner)]
mount_at(os.path.join(root, "change"), "-t", "tmpfs", "change")
# The inner one first: no other ask may search before it.
ask(started, "stat", [[chain, 2100, inner + "/file"], [chain, 2100, "deep/file"]])
print(json.dumps([before, after, [first, ask(started)]]))
"""


@needs_btrfs
@pytest.mark.parametrize("change", ["rename", "replace"])
def test_the_first_ask_after_a_mount_change_checks_a_kept_deep_path(change):
    # What a walk found of a deep subvolume is kept across mount changes and
    # taken as it was by the first search after one; where it went stale (a
    # folder on the way renamed, a subvolume inside replaced by one that took
    # its number) that ask answers right at once, as root and as an ordinary
    # user.
    users = ["root"] if UNPRIVILEGED_REFUSAL is not None else ["root", "user"]
    root = volume_trees.readable_tree_root()
    try:
        printed = run_with_own_mounts(root, _STALE_DEEP_PATH, _ASKER, change, ",".join(users),
                                      **volume_trees.BTRFS_IMAGE)
    finally:
        shutil.rmtree(root)
    before, after, answers = json.loads(printed)
    if change == "rename":
        assert after == before
    else:
        # A new subvolume (its ID) with the freed number (stat).
        if after[1][1] != before[1][1]:
            pytest.skip("another file system took the freed number meanwhile")
        assert after[0] == before[0] and after[1][0] != before[1][0]
    assert answers == [[[True, True]] * len(users)] * 2


# Asks, as each of `users`, ten times for a number no volume has, on a btrfs
# volume with the subvolume "inner" and `layout`: "subvolume", a second one
# "locked"; "mount top", nothing more; "deep", "many", a folder of more
# entries than a search may read while it walks, then the subvolume "deep"
# at the end of the chain "c"; "homes", twenty folders, the first holding
# "deep" at the end of such a chain. Once as it is, then with its obstacle:
# "locked" made one only root may read; the volume's top folder made one an
# ordinary user may pass through but not list; a mount over the chain's
# first folder; every one of the twenty folders made one only root may read
# (more than a search watches).
# With "deep", the askers with the obstacle first take the status of a file
# of "deep", and after their misses ask for it while the cover holds, and
# then, the cover gone, up to three times until it is found. Prints what
# the misses cost each asker without and with the obstacle, and the answers
# for the deep file.
_MISSES_PAST_AN_OBSTACLE = _ASKERS + """
image, root, asker, layout, users = sys.argv[1:]
users = users.split(",")
top = mount_at(os.path.join(root, "top"), "-o", "loop", image)
os.chmod(top, 0o755)
subprocess.run(["btrfs", "subvolume", "create", os.path.join(top, "inner")], check=True,
               stdout=subprocess.DEVNULL)
if layout == "subvolume":
    locked = os.path.join(top, "locked")
    subprocess.run(["btrfs", "subvolume", "create", locked], check=True,
                   stdout=subprocess.DEVNULL)
    os.chmod(locked, 0o755)
elif layout == "deep":
    many = os.path.join(top, "many")
    os.mkdir(many)
    for index in range(33000):
        os.mknod(os.path.join(many, "f%d" % index))
    fd = make_chain(top, "c")
    in_folder(fd, "btrfs", "subvolume", "create", "deep")
    with open(os.open("deep/file", os.O_CREAT | os.O_WRONLY, dir_fd=fd), "w"):
        pass
    os.close(fd)
elif layout == "homes":
    homes = [os.path.join(top, "h%d" % index) for index in range(20)]
    for home in homes:
        os.mkdir(home)
    fd = make_chain(homes[0], "c")
    in_folder(fd, "btrfs", "subvolume", "create", "deep")
    os.close(fd)
costs = []
started = askers(top, users)
costs.append(ask(started, "miss", [10]))
for asking in started:
    asking.stdin.close()
    asking.wait()
started = askers(top, users)
deep = []
first = os.path.join(top, "c", "d")
if layout == "subvolume":
    os.chmod(locked, 0o700)
elif layout == "mount top":
    os.chmod(top, 0o711)
elif layout == "homes":
    for home in homes:
        os.chmod(home, 0o700)
else:
    ask(started, "stat", [[os.path.join(top, "c"), 2100, "deep/file"]])
    mount_at(first, "-t", "tmpfs", "cover")
costs.append(ask(started, "miss", [10]))
if layout == "deep":
    deep.append(ask(started))
    subprocess.run(["umount", first], check=True)
    for _ in range(3):
        deep.append(ask(started))
for asking in started:
    asking.stdin.close()
    asking.wait()
print(json.dumps([costs, deep]))
"""


@needs_btrfs
@pytest.mark.parametrize("layout", ["subvolume", "mount top", "deep", "homes"])
def test_a_miss_past_what_a_search_cannot_see_costs_what_a_kept_miss_costs(layout):
    # A search that could not read a folder that hides nothing (an empty
    # subvolume) or could see nothing of a volume (its top folder), or whose
    # walk can never finish (a mount hides a deep subvolume on a volume
    # larger than one search may walk), still keeps a miss for what it saw:
    # a number no volume has, asked again, costs about as many searches and
    # walked entries as where nothing is hidden, for root and for an
    # ordinary user. The deep subvolume is found within a few asks once the
    # cover is gone. But a home the user may not read that holds the chain
    # to a subvolume could have a folder moved out of it unseen: each of the
    # user's misses is a search there, walking only the few folders it may
    # read.
    users = ["root"] if UNPRIVILEGED_REFUSAL is not None else ["root", "user"]
    root = volume_trees.readable_tree_root()
    try:
        printed = run_with_own_mounts(root, _MISSES_PAST_AN_OBSTACLE, _ASKER, layout,
                                      ",".join(users), **volume_trees.BTRFS_IMAGE)
    finally:
        shutil.rmtree(root)
    (plain, hidden), deep = json.loads(printed)
    for user, (searches, walked), (plain_searches, plain_walked) in zip(users, hidden, plain):
        if layout == "homes" and user == "user":
            assert searches == 10
        else:
            assert 1 <= plain_searches <= searches <= 3 * plain_searches
        assert walked <= 3 * plain_walked
    if layout == "deep":
        assert all(walked > 0 for _, walked in plain)
        assert deep[0] == [[False]] * len(users)
        assert [[True]] * len(users) in deep[1:]



# On a btrfs volume: the subvolume "home" only root may read, holding the
# subvolume "inner", whose status is `status`; `serial`, the volume's; and
# as_user(user, act), which calls act() with the thread's file-system ids
# switched to `user`'s, as a server acting for its users does.
_LOCKED_HOME = """
import ctypes
image, root = sys.argv[1:]
top = mount_at(os.path.join(root, "top"), "-o", "loop", image)
os.chmod(top, 0o755)
home = os.path.join(top, "home")
inner = os.path.join(home, "inner")
for path in (home, inner):
    subprocess.run(["btrfs", "subvolume", "create", path], check=True,
                   stdout=subprocess.DEVNULL)
os.chmod(home, 0o700)
status = os.stat(inner)
serial = volumes._VolumeIDFromSerialNumber(volumes.GetVolumeInformation(top)[1])
libc = ctypes.CDLL(None, use_errno=True)


def as_user(user, act):
    libc.setfsuid(user)
    libc.setfsgid(user)
    try:
        return act()
    finally:
        libc.setfsuid(0)
        libc.setfsgid(0)
"""


@needs_btrfs
def test_a_miss_kept_past_a_folder_one_thread_could_not_read_is_searched_by_one_that_can():
    # A miss kept past a folder one user may not read is no miss for a
    # thread acting for one who may read it.
    root = volume_trees.readable_tree_root()
    try:
        printed = run_with_own_mounts(root, _LOCKED_HOME + """
found = as_user(65534, lambda: volumes.FindVolumeID(status)) == serial
print(json.dumps([found, volumes.FindVolumeID(status) == serial]))
""", **volume_trees.BTRFS_IMAGE)
    finally:
        shutil.rmtree(root)
    assert json.loads(printed) == [False, True]


@needs_btrfs
def test_a_miss_past_a_home_its_owner_keeps_busy_is_searched_at_each_ask():
    # Another user's home the asker may not read holds a subvolume, and
    # changes with every file its owner makes: what moves out of it changes
    # nothing the asker could watch, so a miss past it is searched at each
    # ask, and a subvolume moved out of it into sight is found at the first
    # ask after.
    root = volume_trees.readable_tree_root()
    try:
        printed = run_with_own_mounts(root, _LOCKED_HOME + """
class Unknown(object):
    st_dev = os.makedev(0, 1000000)
    st_ctime_ns = 0


unknown = volumes._VolumeIDFromSerialNumber(Unknown.st_dev)
assert as_user(65534, lambda: volumes.FindVolumeID(Unknown())) == unknown
before = volumes._SubvolumeSearchCounts()[0]
for _ in range(50):
    with open(os.path.join(home, ".lock"), "w"):
        pass
    os.unlink(os.path.join(home, ".lock"))
    assert as_user(65534, lambda: volumes.FindVolumeID(Unknown())) == unknown
searches = volumes._SubvolumeSearchCounts()[0] - before
hidden = as_user(65534, lambda: volumes.FindVolumeID(status)) == serial
os.rename(inner, os.path.join(top, "inner"))
found = as_user(65534, lambda: volumes.FindVolumeID(status)) == serial
print(json.dumps([searches, hidden, found]))
""", **volume_trees.BTRFS_IMAGE)
    finally:
        shutil.rmtree(root)
    assert json.loads(printed) == [50, False, True]


# On a btrfs volume laid out as `layout`, the file "file" of the subvolume
# "inner", which its owner (uid 1000) may reach, root too, and another user
# (uid 65534) may not, until a change lets it: "plain folder", "inner" in a
# plain folder only its owner may read, then made readable; "home", in a
# folder of a subvolume only its owner may read, then made readable; "below
# a home", the same, then moved out of it into sight; "past many homes", in
# the last of twenty such subvolumes (more than a search watches), each
# holding a file, then made readable; "mounted below a locked folder", the
# volume mounted below a folder only its owner may pass through (as below
# /media/<user>), then opened; "bound folder", as "home" but in a plain
# folder of a plain folder, the only mount of the volume, a bind of it,
# then made readable. The file, and a number no volume has, are
# asked for before and after the change by a thread of this process acting
# for each user in turn (its file-system ids switched; the other user's
# first, so that each asks after a search it may not take) and by a process
# run as each user; then by a fresh process as each user. Prints, before and
# after, what the threads, the processes and the fresh processes answered,
# by user (root, owner, other): whether the file found its volume.
_SEEN_AS_A_FRESH_PROCESS_SEES = """
import ctypes, threading
image, root, layout = sys.argv[1:]
OWNER, OTHER = 1000, 65534
USERS = [0, OWNER, OTHER]
libc = ctypes.CDLL(None, use_errno=True)


def subvolume(path):
    subprocess.run(["btrfs", "subvolume", "create", path], check=True,
                   stdout=subprocess.DEVNULL)


where = os.path.join(root, "top")
if layout == "mounted below a locked folder":
    locked = os.path.join(root, "media")
    os.mkdir(locked)
    where = os.path.join(locked, "stick")
if layout == "bound folder":
    whole = mount_at(os.path.join(root, "whole"), "-o", "loop", image)
    os.mkdir(os.path.join(whole, "share"))
    top = mount_at(where, "--bind", os.path.join(whole, "share"))
    subprocess.run(["umount", whole], check=True)
else:
    top = mount_at(where, "-o", "loop", image)
os.chmod(top, 0o755)
if layout == "plain folder":
    home = os.path.join(top, "home")
    os.mkdir(home)
    inner = os.path.join(home, "inner")
elif layout in ("home", "below a home", "bound folder"):
    home = os.path.join(top, "home")
    if layout == "bound folder":
        os.mkdir(home)
    else:
        subvolume(home)
    os.mkdir(os.path.join(home, "docs"))
    inner = os.path.join(home, "docs", "inner")
    os.mkdir(os.path.join(top, "pub"))
elif layout == "past many homes":
    for index in range(20):
        home = os.path.join(top, "h%d" % index)
        subvolume(home)
        open(os.path.join(home, "file"), "w").close()
        os.chmod(home, 0o700)
    inner = os.path.join(home, "inner")
else:
    home = locked
    inner = os.path.join(top, "inner")
subvolume(inner)
open(os.path.join(inner, "file"), "w").close()
os.chown(home, OWNER, OWNER)
os.chmod(home, 0o700)
status = os.stat(os.path.join(inner, "file"))
serial = volumes._VolumeIDFromSerialNumber(volumes.GetVolumeInformation(top)[1])
given = json.dumps([status.st_dev, status.st_ctime_ns,
                    volumes.GetVolumeInformation(top)[1]]) + "\\n"
ASK = '''
import json, os, sys
sys.path[:0] = json.loads(sys.argv[1])
from windows import volumes
class Given(object):
    def __init__(self, dev, ctime):
        self.st_dev, self.st_ctime_ns = dev, ctime
unknown = Given(os.makedev(0, 1000000), 0)
for line in sys.stdin:
    dev, ctime, serial = json.loads(line)
    assert volumes.FindVolumeID(unknown) == volumes._VolumeIDFromSerialNumber(unknown.st_dev)
    print(json.dumps(volumes.FindVolumeID(Given(dev, ctime)) ==
                     volumes._VolumeIDFromSerialNumber(serial)), flush=True)
'''


def run_as(user):
    drop = (["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"]
            if user else [])
    return subprocess.Popen(drop + [sys.executable, "-c", ASK, json.dumps(sys.path[:2])],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")


def ask_process(process):
    process.stdin.write(given)
    process.stdin.flush()
    return json.loads(process.stdout.readline())


unknown = type("Unknown", (), {"st_dev": os.makedev(0, 1000000), "st_ctime_ns": 0})()


def ask_thread(user):
    answer = []

    def act():
        libc.setfsgid(user)
        libc.setfsuid(user)
        volumes.FindVolumeID(unknown)
        answer.append(volumes.FindVolumeID(status) == serial)
    thread = threading.Thread(target=act)
    thread.start()
    thread.join()
    return answer[0]


def fresh(user):
    process = run_as(user)
    answer = ask_process(process)
    process.stdin.close()
    process.wait()
    return answer


processes = {user: run_as(user) for user in USERS}
rounds = []
for change in (False, True):
    if change and layout == "below a home":
        os.rename(inner, os.path.join(top, "pub", "inner"))
    elif change:
        os.chmod(home, 0o755)
    threads = {user: ask_thread(user) for user in reversed(USERS)}
    rounds.append([[threads[user] for user in USERS],
                   [ask_process(processes[user]) for user in USERS],
                   [fresh(user) for user in USERS]])
for process in processes.values():
    process.stdin.close()
    process.wait()
print(json.dumps(rounds))
"""


@needs_btrfs
@pytest.mark.parametrize("layout", ["plain folder", "home", "below a home", "past many homes",
                                    "mounted below a locked folder", "bound folder"])
def test_a_kept_miss_answers_each_user_as_a_fresh_process_does(layout):
    # Root, the owner and another user, each as a thread of one process and
    # as a process of its own, get what a fresh process of theirs gets:
    # before, and at the first ask after the change that lets the other
    # user see the file. Root and the owner see it throughout.
    if UNPRIVILEGED_REFUSAL is not None:
        pytest.skip(UNPRIVILEGED_REFUSAL)
    root = volume_trees.readable_tree_root()
    try:
        printed = run_with_own_mounts(root, _SEEN_AS_A_FRESH_PROCESS_SEES, layout,
                                      **volume_trees.BTRFS_IMAGE)
    finally:
        shutil.rmtree(root)
    before, after = json.loads(printed)
    assert before == [[True, True, False]] * 3
    assert after == [[True, True, True]] * 3


# A thread acting for root asks, again and again for three seconds, for the
# file of "inner" in a home only root may read, while a thread acting for
# another user asks for it beside it (each of its asks a search, as root's
# search found the file where it may not look). Prints how often root's
# thread did not get the file's volume, and how often it did.
_ASKED_BESIDE_ANOTHER_USER = _LOCKED_HOME + """
import threading, time
done = threading.Event()


def other():
    libc.setfsgid(65534)
    libc.setfsuid(65534)
    while not done.is_set():
        volumes.FindVolumeID(status)


beside = threading.Thread(target=other)
beside.start()
answers = [0, 0]
ends = time.monotonic() + 3
while time.monotonic() < ends:
    answers[volumes.FindVolumeID(status) == serial] += 1
done.set()
beside.join()
print(json.dumps(answers))
"""


@needs_btrfs
def test_a_search_made_for_another_user_answers_no_thread_that_waited_for_it():
    # A thread that waits while another user's thread searches may not take
    # that search's miss: it could not read the home.
    root = volume_trees.readable_tree_root()
    try:
        printed = run_with_own_mounts(root, _ASKED_BESIDE_ANOTHER_USER,
                                      **volume_trees.BTRFS_IMAGE)
    finally:
        shutil.rmtree(root)
    wrong, right = json.loads(printed)
    assert wrong == 0 and right > 0


# What a process whose root is a folder of a mount learns of its root: the
# serial and name length it reports against the entry its files find, the
# listed mount points that hold "/", the entry's mount point, and whether the
# folders of argv[2:] find the root's entry.
_ROOT_OF_A_CHROOT = """
import json, os, sys
sys.path[:0] = json.loads(sys.argv[1])
from windows import volumes
info = volumes.GetVolumeInformation("/")
listed = [volumes._GetVolumePathNamesForVolumeName(name) for name in volumes._ListVolumeNames()]
root_id = volumes.FindVolumeID(os.stat("/"))
entry = volumes.VolumeInfo.__wrapped__().AllVolumeEntries()[root_id]
print(json.dumps([info[1] == entry.device_number, info[2] == os.statvfs("/").f_namemax,
                  [paths for paths in listed if "/" in paths], entry.mountpoint,
                  [volumes.FindVolumeID(os.stat(path)) == root_id for path in sys.argv[2:]]]))
"""


@needs_mounts
@pytest.mark.parametrize("image, jail_kind, inside, listed, others", [
    # A plain file system: the root's own number names its device.
    ({}, "folder", "", [["/"]], []),
    # btrfs: the root's number is its subvolume's, and one below it has
    # another.
    pytest.param(volume_trees.BTRFS_IMAGE, "folder", "subvolume", [["/"]], ["/sub"],
                 marks=needs_btrfs),
    pytest.param(volume_trees.BTRFS_IMAGE, "subvolume", "", [["/"]], [], marks=needs_btrfs),
    # The same btrfs also mounted inside: one volume, both its mount points.
    pytest.param(volume_trees.BTRFS_IMAGE, "subvolume", "mount", [["/", "/inner"]], ["/inner"],
                 marks=needs_btrfs),
])
def test_a_chroot_into_a_folder_of_a_mount_answers_for_its_root(image, jail_kind, inside,
                                                               listed, others):
    # The kernel leaves the mount that holds the root out of the chroot's
    # table; the folders Python needs are bound in from outside.
    if shutil.which("chroot") is None:
        pytest.skip("chroot is not installed")
    root = volume_trees.readable_tree_root()
    try:
        printed = run_with_own_mounts(root, """
            image, root, answers, as_user, jail_kind, inside = sys.argv[1:]
            disk = os.path.join(root, "disk")
            jail = os.path.join(disk, "jail")
            os.makedirs(disk)
            subprocess.run(["mount", "-o", "loop", image, disk], check=True)

            def subvolume(path):
                subprocess.run(["btrfs", "subvolume", "create", path], check=True,
                               stdout=subprocess.DEVNULL)
                os.chmod(path, 0o755)
            if jail_kind == "subvolume":
                subvolume(jail)
            else:
                os.makedirs(jail)
            for name in ("usr", "proc", "sys", "dev"):
                os.mkdir(os.path.join(jail, name))
            for name in ("bin", "lib", "lib64", "sbin"):
                if os.path.islink("/" + name):
                    os.symlink(os.readlink("/" + name), os.path.join(jail, name))
            subprocess.run(["mount", "-t", "proc", "proc", os.path.join(jail, "proc")], check=True)
            for folder in ["/usr", "/sys", "/dev"] + sys.path[:2]:
                os.makedirs(jail + folder, exist_ok=True)
                subprocess.run(["mount", "--bind", folder, jail + folder], check=True)
            others = []
            if inside == "subvolume":
                subvolume(os.path.join(jail, "sub"))
                others.append("/sub")
            elif inside == "mount":
                subvolume(os.path.join(disk, "a"))
                os.mkdir(os.path.join(jail, "inner"))
                device = subprocess.run(["findmnt", "-n", "-o", "SOURCE", disk], check=True,
                                        stdout=subprocess.PIPE, text=True).stdout.strip()
                subprocess.run(["mount", "-o", "subvol=a", device, os.path.join(jail, "inner")],
                               check=True)
                others.append("/inner")
            print_answers([sys.executable, "-c", answers, json.dumps(sys.path[:2])] + others,
                          as_user, inside=["chroot", jail])
        """, _ROOT_OF_A_CHROOT, "yes" if UNPRIVILEGED_REFUSAL is None else "no", jail_kind,
            inside, **image)
    finally:
        shutil.rmtree(root)
    answers = [json.loads(line) for line in printed.splitlines() if line]
    expected = [True, True, listed, "/", [True] * len(others)]
    assert answers == [expected] * (2 if UNPRIVILEGED_REFUSAL is None else 1)
