"""Stand-in for the host's worker-thread base class."""
import threading


class SyncClientThread(threading.Thread):
    """Runs `Run()` on its own thread until `Stop()` is called."""

    def __init__(self, name, *args, **kwargs):
        threading.Thread.__init__(self, name=name, daemon=True)
        self._should_stop = threading.Event()

    def run(self):
        self.Run()

    def Run(self):
        raise NotImplementedError

    def Stop(self):
        self._should_stop.set()

    def ShouldStop(self):
        return self._should_stop.is_set()
