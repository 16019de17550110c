"""Stand-in for the host's Windows call wrapper: only what the volume modules use.

`windows` is a namespace package, so the built `windows.volumes` and
`windows.plugwatch` (in build/python/windows) join this directory's modules.
"""
import os


def RaiseWindowsError(error_code=None, message=None):
    """Raises the OSError for a failed system call; never returns.

    Native callers pass the errno they got: Python cannot read the calling
    thread's last error after the fact.
    """
    if error_code is None:
        error_code = 0
    if message is None:
        message = os.strerror(error_code)
    raise OSError(error_code, message)
