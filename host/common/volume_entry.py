"""Stand-in for the host's volume records."""
import enum


class DeviceType(enum.Enum):
    UNKNOWN = 0
    REMOVABLE = 1
    INTERNAL = 2
    NETWORK = 3
    RAM = 4


class VolumeEntry(object):
    """One volume of the volume table."""

    FIELDS = ("volume", "mountpoint", "device_file", "device_number", "uuid",
              "model", "device_type", "label", "filesystem", "size")

    def __init__(self, volume, mountpoint, device_file, device_number, uuid,
                 model, device_type, label, filesystem, size):
        self.volume = volume
        self.mountpoint = mountpoint
        self.device_file = device_file
        self.device_number = device_number
        self.uuid = uuid
        self.model = model
        self.device_type = device_type
        self.label = label
        self.filesystem = filesystem
        self.size = size

    def __eq__(self, other):
        if not isinstance(other, VolumeEntry):
            return NotImplemented
        return all(getattr(self, f) == getattr(other, f) for f in self.FIELDS)

    def __repr__(self):
        fields = ", ".join("%s=%r" % (f, getattr(self, f)) for f in self.FIELDS)
        return "VolumeEntry(%s)" % fields
