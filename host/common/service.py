"""Stand-in for the host's service registry: the singleton decorator."""
import functools
import threading


class _Service(object):

    @staticmethod
    def Singleton(cls):
        """Returns a factory that makes one instance of `cls` and then keeps
        returning it; the class itself stays reachable as `__wrapped__`."""
        lock = threading.Lock()
        instances = []

        @functools.wraps(cls, updated=())
        def GetInstance():
            with lock:
                if not instances:
                    instances.append(cls())
                return instances[0]

        return GetInstance


service = _Service()
