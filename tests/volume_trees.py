"""Fixture trees for the volume modules: a mount table, /sys, /dev and udev's
database under a temporary directory; loop-mounted images on the real
machine; and children that run as an ordinary user."""
import contextlib
import json
import logging
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

REAL_SOURCES = ("/proc/self/mountinfo", "/sys", "/dev")


class VolumeTree(object):
    """A mount table with the /sys, /dev and udev trees it refers to."""

    def __init__(self, root):
        self.root = str(root)
        self.mountinfo = os.path.join(self.root, "mountinfo")
        self.sys = os.path.join(self.root, "sys")
        self.dev = os.path.join(self.root, "dev")
        self.udev_data = os.path.join(self.root, "run", "udev", "data")
        self.lines = []
        os.makedirs(self.dev, exist_ok=True)

    @property
    def sources(self):
        return (self.mountinfo, self.sys, self.dev)

    def _write(self, relative, text):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def add_device(self, major, minor, name, removable=False, image=None):
        """A whole-disk block device; `image` becomes its device node."""
        self._write("sys/block/%s/uevent" % name, "MAJOR=%d\nMINOR=%d\nDEVNAME=%s\n" % (
            major, minor, name))
        self._write("sys/block/%s/removable" % name, "1\n" if removable else "0\n")
        os.makedirs(os.path.join(self.sys, "dev", "block"), exist_ok=True)
        os.symlink("../../block/%s" % name,
                   os.path.join(self.sys, "dev", "block", "%d:%d" % (major, minor)))
        if image is not None:
            os.symlink(image, os.path.join(self.dev, name))

    def add_uuid_link(self, uuid, name):
        self.add_disk_link("by-uuid", uuid, name)

    def add_disk_link(self, kind, link, name):
        """A udev link /dev/disk/<kind>/<link> to a device name."""
        links = os.path.join(self.dev, "disk", kind)
        os.makedirs(links, exist_ok=True)
        os.symlink("../../" + name, os.path.join(links, link))

    def add_udev_record(self, major, minor, **properties):
        """udev's database record of a device, its properties among lines of
        other kinds as udev writes them."""
        lines = ["S:disk/by-id/fixture-%d-%d" % (major, minor), "I:1000"]
        lines += ["E:%s=%s" % item for item in sorted(properties.items())]
        lines += ["G:systemd", ""]
        self._write("run/udev/data/b%d:%d" % (major, minor), "\n".join(lines))

    def mount_point(self, relative):
        return os.path.join(self.root, "mnt", relative)

    def mount(self, mount_id, major, minor, relative, fs_type, source, make_dir=True, root="/"):
        """Adds a mount line and returns its mount point; `root` is the
        folder of the file system that the mount shows."""
        path = self.mount_point(relative)
        if make_dir:
            os.makedirs(path, exist_ok=True)
        self.lines.append("%d 1 %d:%d %s %s rw,relatime shared:1 - %s %s rw\n" % (
            mount_id, major, minor, root, path.replace(" ", "\\040"), fs_type, source))
        self.publish()
        return path

    def unmount(self, relative):
        path = self.mount_point(relative).replace(" ", "\\040")
        self.lines = [line for line in self.lines if line.split(" ")[4] != path]
        self.publish()

    def publish(self):
        """Replaces the table in one step, as the kernel's changes appear."""
        self._write("mountinfo.new", "".join(self.lines))
        os.rename(os.path.join(self.root, "mountinfo.new"), self.mountinfo)


class BlockingSource(object):
    """A file the volume layer reads, made a FIFO: reading it blocks until
    the test writes it, after which it is an ordinary file holding the same
    text. Should the test never get to it, a helper process does so after
    a while, so a reading that holds every thread still ends."""

    def __init__(self, path, text):
        if os.path.exists(path):
            os.unlink(path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.mkfifo(path)
        self.path, self.text = path, text
        self._valve = subprocess.Popen(
            ["sh", "-c", 'sleep 10; printf "%s" "$1" > "$0"; printf "%s" "$1" > "$0.new"; '
             'mv -f "$0.new" "$0"', path, text])

    def wait_for_reader(self, timeout=5):
        """Opens the writing end once a reader waits on the FIFO (a
        non-blocking open succeeds only then); None when none came before
        the FIFO became an ordinary file."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                writer = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.01)
                continue
            if stat.S_ISFIFO(os.fstat(writer).st_mode):
                return writer
            os.close(writer)
            return None
        return None

    def release(self, writer):
        self._settle()
        os.write(writer, self.text.encode())
        os.close(writer)

    def release_from_helper(self, writer):
        """Hands the writing end to a helper process, so that the reader
        gets its text even while no thread of this process can run: when
        the function returned is called, or after 10 s. The function tells
        whether the reader still waited when it was called."""
        helper = subprocess.Popen(
            ["bash", "-c", 'read -r -t 10 _ && echo waited; printf "%s" "$1" >&"$0"',
             str(writer), self.text], pass_fds=(writer,), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE)
        os.close(writer)

        def release():
            self._settle()
            return helper.communicate(b"\n")[0] == b"waited\n"
        return release

    def _settle(self):
        # Before the waiting reader is fed: a reading that follows at once
        # must find the ordinary file, not open the FIFO again and wait.
        with open(self.path + ".new", "w") as settled:
            settled.write(self.text)
        os.replace(self.path + ".new", self.path)

    def close(self):
        self._valve.kill()
        self._valve.wait()


def readable_tree_root():
    """A fresh directory that every user may read, for trees that an
    unprivileged child reads too."""
    root = tempfile.mkdtemp(prefix="volume-tree-")
    os.chmod(root, 0o755)
    return root


UNPRIVILEGED_UID = 65534


def unprivileged_refusal():
    """Why no child can run as an ordinary user here, or None."""
    if os.geteuid() != 0:
        return "the tests already run as an ordinary user"
    if shutil.which("setpriv") is None:
        return "setpriv is not installed"
    return None


# Runs in the child: sets the sources, then prints the answers as JSON.
_CHILD = """
import json, sys
sys.path[:0] = json.loads(sys.argv[1])
import volume_trees
from windows import volumes
sources = json.loads(sys.argv[2])
if sources:
    volumes._SetVolumeSources(*sources)
print(json.dumps(volume_trees.volume_answers(volumes, json.loads(sys.argv[3]))))
"""


class _Handle(object):
    """The host's handle object: the descriptor in `handle`."""

    def __init__(self, fd):
        self.handle = fd


def volume_answers(volumes, mount_points):
    """What the module tells of each mount point, as JSON-friendly values:
    label, serial, file-system name, IsFAT and the name of its volume."""
    names = {}
    for name in volumes._ListVolumeNames():
        for path in volumes._GetVolumePathNamesForVolumeName(name):
            names[path] = name
    answers = {}
    for path in mount_points:
        info = volumes.GetVolumeInformation(path)
        fd = os.open(path, os.O_RDONLY)
        try:
            # A serial of its own: IsFAT caches its answers per volume ID.
            is_fat = volumes.IsFAT("answers:" + path, _Handle(fd))
        finally:
            os.close(fd)
        answers[path] = [info[0], info[1], info[4].decode(), is_fat, names.get(path)]
    return answers


def answers_as_ordinary_user(volumes, sources, mount_points):
    """volume_answers of a child that runs as an unprivileged user, reading
    `sources` (the arguments of _SetVolumeSources; None for the machine's)."""
    here = os.path.dirname(os.path.abspath(__file__))
    paths = [os.path.join(os.path.dirname(here), "host"),
             os.path.dirname(os.path.dirname(volumes.__file__)), here]
    done = subprocess.run(
        ["setpriv", "--reuid=%d" % UNPRIVILEGED_UID, "--regid=%d" % UNPRIVILEGED_UID,
         "--clear-groups", sys.executable, "-c", _CHILD, json.dumps(paths),
         json.dumps(list(sources) if sources else None), json.dumps(list(mount_points))],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, cwd="/")
    if done.returncode != 0:
        raise AssertionError("the unprivileged child failed:\n" + done.stderr.decode())
    return json.loads(done.stdout)


def make_image(directory, name, tool_args, size_mb=64):
    """An image file made by a mkfs tool; None when the tool is missing."""
    if shutil.which(tool_args[0]) is None:
        return None
    path = os.path.join(str(directory), name)
    with open(path, "wb") as f:
        f.truncate(size_mb * 1024 * 1024)
    subprocess.run(list(tool_args) + [path], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return path


def mounting_refusal():
    """Why real mounts cannot be made here, or None when they can. Probes in
    a mount namespace of its own, as the tests' children mount: no other
    process sees the probe, and a run stopped halfway leaves no mount."""
    if os.geteuid() != 0:
        return "real mounts need root"
    for tool in ("mount", "umount", "mkfs.ext2", "unshare"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    with tempfile.TemporaryDirectory() as scratch:
        image = make_image(scratch, "probe.img", ["mkfs.ext2", "-q"], size_mb=1)
        target = os.path.join(scratch, "mnt")
        os.mkdir(target)
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -o loop "$0" "$1" && umount "$1"', image, target],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            return "mounting is not permitted here: %s" % done.stdout.decode().strip()
    return None


def btrfs_refusal():
    """Why real btrfs volumes cannot be made here, or None when they can."""
    refusal = mounting_refusal()
    if refusal is not None:
        return refusal
    for tool in ("mkfs.btrfs", "btrfs"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    with open("/proc/filesystems") as known:
        if "btrfs" not in known.read().split():
            return "the kernel cannot mount btrfs"
    return None


# For the children of run_with_own_mounts: print_answers prints what `child`
# (a command) prints, then, when `as_user` is "yes", what it prints run as an
# ordinary user; `inside` runs both (as chroot does). mount_at mounts what
# `source` (mount's arguments) names at `path`, made first where missing.
_PRINT_ANSWERS = """
def print_answers(child, as_user, inside=()):
    print(subprocess.run(list(inside) + child, check=True, stdout=subprocess.PIPE,
                         text=True).stdout)
    if as_user == "yes":
        print(subprocess.run(list(inside) + ["setpriv", "--reuid=%d", "--regid=%d",
                                             "--clear-groups"] + child, check=True,
                             stdout=subprocess.PIPE, text=True, cwd="/").stdout)

def mount_at(path, *source):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount"] + list(source) + [path], check=True)
    return path
""" % (UNPRIVILEGED_UID, UNPRIVILEGED_UID)

# mkfs.btrfs makes nothing smaller; the image file stays sparse.
BTRFS_IMAGE = dict(mkfs=("mkfs.btrfs", "-q"), size_mb=128)


def run_with_own_mounts(module, directory, body, *args, mkfs=("mkfs.ext2", "-q"), size_mb=4):
    """Runs `body` in a child that has a mount namespace of its own, with
    `module` (of `windows`) imported and sys.argv[1:] the path of an image
    that `mkfs` made, `directory` and `args`, and print_answers defined;
    returns what it prints. `body` may call mount_at(path, *mount_arguments).
    """
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    image = make_image(directory, "stick.img", list(mkfs), size_mb=size_mb)
    here = os.path.dirname(os.path.abspath(__file__))
    preamble = "import json, os, subprocess, sys\nsys.path[:0] = %r\nfrom windows import %s\n"
    script = (preamble % ([os.path.join(os.path.dirname(here), "host"),
                           os.path.dirname(os.path.dirname(module.__file__))],
                          module.__name__.split(".")[-1]) + _PRINT_ANSWERS +
              textwrap.dedent(body))
    done = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", sys.executable, "-c", script,
         image, str(directory)] + list(args), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


@contextlib.contextmanager
def loop_mount(image, target, options=()):
    os.makedirs(target, exist_ok=True)
    subprocess.run(["mount", "-o", ",".join(("loop",) + tuple(options)), image, target],
                   check=True)
    try:
        yield target
    finally:
        subprocess.run(["umount", "-l", target], stderr=subprocess.DEVNULL)


class Records(logging.Handler):
    """Keeps the records a logger emits."""

    def __init__(self):
        logging.Handler.__init__(self, logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, level=None):
        return [r.msg for r in self.records if level is None or r.levelno == level]


@contextlib.contextmanager
def captured(logger_name):
    logger = logging.getLogger(logger_name)
    handler = Records()
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
