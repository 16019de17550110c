"""Fixture trees for the volume modules: a mount table, /sys and /dev under a
temporary directory, and loop-mounted images on the real machine."""
import contextlib
import logging
import os
import shutil
import subprocess
import tempfile

REAL_SOURCES = ("/proc/self/mountinfo", "/sys", "/dev")


class VolumeTree(object):
    """A mount table with the /sys and /dev trees it refers to."""

    def __init__(self, root):
        self.root = str(root)
        self.mountinfo = os.path.join(self.root, "mountinfo")
        self.sys = os.path.join(self.root, "sys")
        self.dev = os.path.join(self.root, "dev")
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
        links = os.path.join(self.dev, "disk", "by-uuid")
        os.makedirs(links, exist_ok=True)
        os.symlink("../../" + name, os.path.join(links, uuid))

    def mount_point(self, relative):
        return os.path.join(self.root, "mnt", relative)

    def mount(self, mount_id, major, minor, relative, fs_type, source, make_dir=True):
        """Adds a mount line and returns its mount point."""
        path = self.mount_point(relative)
        if make_dir:
            os.makedirs(path, exist_ok=True)
        self.lines.append("%d 1 %d:%d / %s rw,relatime shared:1 - %s %s rw\n" % (
            mount_id, major, minor, path.replace(" ", "\\040"), fs_type, source))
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
    """Why real mounts cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "real mounts need root"
    for tool in ("mount", "umount", "mkfs.ext2"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    with tempfile.TemporaryDirectory() as scratch:
        image = make_image(scratch, "probe.img", ["mkfs.ext2", "-q"], size_mb=1)
        target = os.path.join(scratch, "mnt")
        os.mkdir(target)
        done = subprocess.run(["mount", "-o", "loop", image, target],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            return "mounting is not permitted here: %s" % done.stdout.decode().strip()
        subprocess.run(["umount", target], check=True)
    return None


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
