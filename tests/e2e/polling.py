"""Waiting for a condition that another process brings about."""

import time


def wait_until(predicate, timeout=10, what="condition"):
    """Polls predicate until it gives a true value, which it returns; fails after timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")
