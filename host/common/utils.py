"""Stand-in for the host's utilities: the monotonic clock."""
import time


def GetMonotonicTime():
    """Seconds on a monotonic clock."""
    return time.monotonic()
