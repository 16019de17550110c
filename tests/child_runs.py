"""Runs a script in many child processes at once, as tests of interrupts
and races do; limits meant to catch a hang that a slow run on a busy
machine does not hit."""
import os
import selectors
import subprocess
import sys
import time


# A limit stretches at most this many times: it is there to catch a hang,
# which it must still do within minutes on the busiest machine.
MOST_STRETCH = 4


def unloaded_share():
    """How much of a second of work this process's cores get done in a
    second now: 1 on an idle machine, cores / load where the load average
    is higher than the cores it may run on (CI runs on shared machines),
    and never less than 1 / MOST_STRETCH. The load average is the whole
    machine's: taken as all on these cores, it stretches a limit the most
    that it may."""
    cores = len(os.sched_getaffinity(0))
    return max(cores / max(os.getloadavg()[0], cores), 1 / MOST_STRETCH)


class HangLimit:
    """`seconds` of an unloaded machine's time: each second waited counts
    for the share of it the machine gave, so a run that a load slows down
    gets as much longer, up to MOST_STRETCH times."""

    def __init__(self, seconds):
        self.left = seconds
        self.since = time.monotonic()

    def expired(self):
        now = time.monotonic()
        self.left -= (now - self.since) * unloaded_share()
        self.since = now
        return self.left <= 0

    def next_wait(self):
        """How long to wait before asking again."""
        return max(0.1, min(self.left, 5))


def communicate_within(child, seconds):
    """child.communicate(), killing the child once `seconds` (scaled by
    load as HangLimit does) have passed; raises subprocess.TimeoutExpired
    then. `seconds` may be a HangLimit that runs already (one for several
    children)."""
    limit = seconds if isinstance(seconds, HangLimit) else HangLimit(seconds)
    while True:
        try:
            return child.communicate(timeout=limit.next_wait())
        except subprocess.TimeoutExpired:
            if limit.expired():
                # Not communicate(): a child it forked may hold the output
                # open as long as it hangs.
                child.kill()
                child.wait()
                raise


def run_while_it_prints(arguments, quiet_seconds, **options):
    """Runs `arguments` to its end, its standard error joined to its
    output, which it should print as it goes (a progress line of pytest):
    only a child that prints nothing for `quiet_seconds` (scaled by load)
    is taken as hung and killed, however long it runs in all. Returns its
    exit code (None where it was killed) and what it printed."""
    child = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             **options)
    printed, killed = bytearray(), False
    with selectors.DefaultSelector() as selector:
        selector.register(child.stdout, selectors.EVENT_READ)
        limit = HangLimit(quiet_seconds)
        while True:
            if selector.select(limit.next_wait()):
                chunk = os.read(child.stdout.fileno(), 65536)
                if not chunk:
                    break
                printed += chunk
                limit = HangLimit(quiet_seconds)
            elif limit.expired():
                child.kill()
                killed = True
                printed += b"\n[killed: printed nothing for %d s of an unloaded machine]" % (
                    quiet_seconds)
                break
    child.stdout.close()
    returncode = child.wait()
    return (None if killed else returncode), printed.decode(errors="replace")


def outcomes_of_children(arguments, count=20, timeout=120):
    """Runs `python -c *arguments` in `count` children at once; returns each
    one's (exit code, standard output, the end of its standard error when it
    failed). `timeout` catches a hang: it is scaled by load, and runs for
    all of them at once."""
    children = [subprocess.Popen([sys.executable, "-c", *arguments], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(count)]
    limit = HangLimit(timeout)
    outcomes = []
    try:
        for child in children:
            out, err = communicate_within(child, limit)
            outcomes.append((child.returncode, out, err[-1000:] if child.returncode else ""))
    finally:
        for child in children:
            child.kill()
            child.wait()
            child.stdout.close()
            child.stderr.close()
    return outcomes
