"""The TaskExecutor class as Python sees it; native postings into Python
subclasses are exercised by the C++ tests, since only native code makes
Location objects."""
import pytest

from orbin.instrumentation import location
from orbin.threading import task_executor

TaskExecutor = task_executor.TaskExecutor


def test_docs():
    assert task_executor.__doc__ == "task_executor bindings."
    assert TaskExecutor.__doc__ == (
        "This abstract class implements a basic executor that supports tracing "
        "of posted and executed tasks.  Clients should subclass this and "
        "implement ScheduleWork() at least.")
    assert "Constructor." in TaskExecutor.__init__.__doc__


def test_schedule_work_signature_names_python_types():
    doc = TaskExecutor.ScheduleWork.__doc__
    signature, _, text = doc.partition("\n")
    assert signature.startswith("ScheduleWork(self: ")
    for part in ("delay_ms: int",
                 "location: " + location.Location.__module__ + ".Location",
                 "schedule_work_closure: Callable[[], None]"):
        assert part in signature
    assert signature.index("delay_ms") < signature.index("location:") < \
        signature.index("schedule_work_closure")
    assert text.strip() == "Schedules the provided closure to be run reasonably soon."


def test_subclass_is_a_task_executor():
    class Executor(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, schedule_work_closure):
            pass

    assert isinstance(Executor(), TaskExecutor)
    assert isinstance(TaskExecutor(), TaskExecutor)


@pytest.mark.parametrize("args", [
    (1.5, None, None),
    ("5", None, None),
    (5, "here", None),
    (5, None, lambda: None),
])
def test_schedule_work_refuses_incompatible_arguments(args):
    with pytest.raises(TypeError):
        TaskExecutor().ScheduleWork(*args)

