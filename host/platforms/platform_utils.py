"""Stand-in for the host's platform utilities: the lock."""
import threading


def Lock():
    return threading.Lock()
