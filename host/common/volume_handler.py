"""Stand-in for the host's volume events."""


class MountEvent(object):
    def __init__(self, path):
        self.path = path

    def __eq__(self, other):
        return type(self) is type(other) and self.path == other.path

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, self.path)


class UnmountEvent(MountEvent):
    pass
