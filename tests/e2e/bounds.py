"""How long each row of a suite may take, and so the suite.

A row's bound is what `@bound(seconds)` gives it, or else its module's `ROW_BOUND_S`, or else
DEFAULT_ROW_BOUND_S. It covers the row's setUp, its body and its tearDown: a row still running at its
bound fails there, with its name. A suite's bound is the sum of its rows' bounds and a start-up
allowance, and its ctest TIMEOUT follows from that (see run_suite.py), so that a failing row fails
with its own message and never by ctest's timeout."""

import sys
import unittest

DEFAULT_ROW_BOUND_S = 120
# Starting the interpreter, importing the suite, its class fixtures.
SUITE_ALLOWANCE_S = 30


def bound(seconds):
    """The decorated row's own bound, in place of its module's."""
    def mark(method):
        method.row_bound_s = seconds
        return method
    return mark


def row_bound(test):
    """The bound of one loaded row, in seconds."""
    method = getattr(test, getattr(test, "_testMethodName", ""), None)
    own = getattr(method, "row_bound_s", None)
    if own is not None:
        return own
    module = sys.modules.get(type(test).__module__)
    return getattr(module, "ROW_BOUND_S", DEFAULT_ROW_BOUND_S)


def rows(suite):
    """Every row of a loaded suite, in the order they run."""
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from rows(test)
        else:
            yield test


def suite_bound(suite):
    """The bound of a whole loaded suite, in seconds."""
    return SUITE_ALLOWANCE_S + sum(row_bound(test) for test in rows(suite))
