"""Small host objects that tests hand to native code, in this process or in
a child process's script."""
from orbin.instrumentation.instrumentation import InstrumentationProvider
from orbin.instrumentation.metrics_delegate import MetricsDelegate
from orbin.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from orbin.invalidations.tellan import NetworkDelegate
from orbin.threading.task_executor import TaskExecutor
from orbin.transport.http_client import HttpClient


class Offline(NetworkDelegate):
    """Reports the network down, after `wait()` when native code listens."""

    def __init__(self, wait=lambda: None):
        super().__init__()
        self.wait = wait

    def IsOnline(self):
        return False

    def ListenForNetworkStatusChange(self, callback):
        self.wait()
        callback(False)


class Idle(TaskExecutor):
    def ScheduleWork(self, delay_ms, location, closure):
        pass


def build_a_manager(network=None):
    """Builds a push manager (its default options make native code log
    several lines) that never goes online."""
    PushNotificationManager(PushNotificationManagerOptions(), network or Offline(),
                            MetricsDelegate(), Idle(), HttpClient())


class CountingThroughAHelper(InstrumentationProvider):
    """Notes each run of its Log's body, which hands the line to the base
    method through a helper, and each run of the (pure) base."""

    def __init__(self):
        super().__init__()
        self.runs = []

    def Log(self, log_level, line):
        self.runs.append("body")
        self.helper(log_level, line)

    def helper(self, log_level, line):
        try:
            InstrumentationProvider.Log(self, log_level, line)
        except RuntimeError:
            self.runs.append("base")
