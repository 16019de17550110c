"""Runs a script in many child processes at once, as tests of interrupts
and races do."""
import subprocess
import sys


def outcomes_of_children(arguments, count=20, timeout=120):
    """Runs `python -c *arguments` in `count` children at once; returns each
    one's (exit code, standard output, the end of its standard error when it
    failed)."""
    children = [subprocess.Popen([sys.executable, "-c", *arguments], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(count)]
    outcomes = []
    for child in children:
        try:
            out, err = child.communicate(timeout=timeout)
        finally:
            child.kill()
        outcomes.append((child.returncode, out, err[-1000:] if child.returncode else ""))
    return outcomes
