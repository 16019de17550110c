"""Stand-in for the host's judgement of which failures end a thread."""


class FatalError(Exception):
    """A failure after which the client cannot go on."""


def IsFatal(exception_value):
    return isinstance(exception_value, (FatalError, MemoryError))
