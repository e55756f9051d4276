"""Runs one end-to-end suite with a temporary folder of its own, and fails it when the suite leaves
anything in there: each test removes what it made, however it ended.

Each row runs within its own bound (bounds.py): a row still running then fails there, with its
name, and the next row runs. The suite runs within the sum of its rows' bounds: past that it is
ended and fails saying so, still before ctest's TIMEOUT, which follows from the same sum.

  run_suite.py SUITE [--ctest-timeout S]   runs the suite; refuses at once when S is too short
  run_suite.py --ctest-timeout-for SUITE   prints the ctest TIMEOUT the suite needs

Whatever ends the run (its bound, a signal, its own end), no run folder stays: the suite's process
is ended with this one, removes the folder itself when this one is gone, and a run finds and
removes the folders of runs that are no longer there."""

import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from bounds import row_bound, suite_bound

RUN_PREFIX = "qm-e2e-run-"
# What ending an overrunning suite may take: its row's cleanups (a program given its
# input's end gets a minute to go), then a kill.
ENDING_S = 75
# ctest's TIMEOUT past the suite's ending, for removing what it left.
TIMEOUT_MARGIN_S = 15


class RowOverran(BaseException):
    """Raised in a row at its bound; not an Exception, so that no `except Exception` in a test
    takes it for a failure of its own and goes on."""


class SuiteEnded(BaseException):
    """Raised in the running row when the suite is ended from outside."""


def loaded(suite):
    return unittest.defaultTestLoader.loadTestsFromName(suite)


def ctest_timeout_for(bound):
    """The TIMEOUT of a suite whose bound is `bound`."""
    return bound + ENDING_S + TIMEOUT_MARGIN_S


class BoundedResult(unittest.TextTestResult):
    """Arms each row's bound as it starts. A row past its bound, or a suite ended, stops at its
    current subtest (as fail-fast would) while the next row still runs; a suite ended runs no more
    rows."""

    running = None  # the result of this process's run, for the signal handlers

    def __init__(self, *args, **kwargs):
        BoundedResult.running = self
        self._failfast = False
        self.overran = None
        self.ended = False
        self.row = None
        self.bound = 0
        self.started = 0.0
        super().__init__(*args, **kwargs)

    @property
    def failfast(self):
        return self._failfast or self.overran is not None

    @failfast.setter
    def failfast(self, value):
        self._failfast = value

    def stop(self):
        if self._failfast or self.ended:
            super().stop()

    def startTest(self, test):
        super().startTest(test)
        self.row, self.bound, self.started, self.overran = test, row_bound(test), time.monotonic(), None
        signal.setitimer(signal.ITIMER_REAL, self.bound)

    def stopTest(self, test):
        signal.setitimer(signal.ITIMER_REAL, 0)
        if self.showAll:
            self.stream.writeln(f"    ({time.monotonic() - self.started:.1f} s of its {self.bound} s)")
        self.row = None
        super().stopTest(test)

    @staticmethod
    def on_alarm(signum, frame):
        self = BoundedResult.running
        if self is None or self.row is None:
            return
        self.overran = f"{self.row.id()} ran past its bound of {self.bound} s"
        raise RowOverran(self.overran)

    @staticmethod
    def on_end(signum, frame):
        """The suite is ended: the running row fails and cleans up, and no other row runs."""
        self = BoundedResult.running
        if self is None:
            raise SuiteEnded(signal.Signals(signum).name)
        self.ended = True
        super(BoundedResult, self).stop()
        if self.row is None:
            return
        self.overran = f"{self.row.id()} was running when the suite was ended ({signal.Signals(signum).name})"
        raise SuiteEnded(self.overran)


def end_with_parent(parent):
    """Has the system send SIGTERM when the run that started this process is gone."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != parent:
        os.kill(os.getpid(), signal.SIGTERM)


def run_rows(suite, parent):
    """The suite's own process: its rows, each within its bound."""
    signal.signal(signal.SIGALRM, BoundedResult.on_alarm)
    signal.signal(signal.SIGTERM, BoundedResult.on_end)
    end_with_parent(parent)
    try:
        runner = unittest.TextTestRunner(verbosity=2, resultclass=BoundedResult)
        return 0 if runner.run(loaded(suite)).wasSuccessful() else 1
    finally:
        if os.getppid() != parent:
            # Nobody is left to remove the run's folder.
            shutil.rmtree(os.environ["TMPDIR"], ignore_errors=True)


def run_of(name):
    """The id of the run that made a run folder, or None for another name."""
    if not name.startswith(RUN_PREFIX):
        return None
    pid = name[len(RUN_PREFIX):].split("-", 1)[0]
    return int(pid) if pid.isdigit() and "-" in name[len(RUN_PREFIX):] else None


def remove_folders_of_ended_runs(temp):
    for name in os.listdir(temp):
        pid = run_of(name)
        if pid is None or pid == os.getpid():
            continue
        try:
            os.kill(pid, 0)
            continue
        except ProcessLookupError:
            shutil.rmtree(os.path.join(temp, name), ignore_errors=True)
        except PermissionError:
            continue


def run_suite(suite, ctest_timeout):
    bound = suite_bound(loaded(suite))
    if ctest_timeout is not None and ctest_timeout < ctest_timeout_for(bound):
        print(f"{suite}: its rows' bounds need a ctest TIMEOUT of {ctest_timeout_for(bound)} s, it has "
              f"{ctest_timeout} s: configure the build again", file=sys.stderr)
        return 1
    remove_folders_of_ended_runs(tempfile.gettempdir())
    scratch = tempfile.mkdtemp(prefix=f"{RUN_PREFIX}{os.getpid()}-")

    def asked_to_end(signum, frame):
        raise SuiteEnded(signal.Signals(signum).name)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, asked_to_end)
    child = None
    try:
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--rows", suite, str(os.getpid())],
                                 env=dict(os.environ, TMPDIR=scratch), start_new_session=True)
        try:
            code = child.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            print(f"{suite} ran past its bound of {bound} s (its rows' bounds and its start)", file=sys.stderr)
            code = end(child)
        except SuiteEnded as asked:
            print(f"{suite} was ended ({asked})", file=sys.stderr)
            code = end(child)
        left = sorted(os.listdir(scratch))
        if left:
            print(f"{suite} left in its temporary folder: {', '.join(left)}", file=sys.stderr)
            code = code or 1
        return code
    finally:
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        if child and child.poll() is None:
            end(child)
        shutil.rmtree(scratch, ignore_errors=True)


def end(child):
    """Ends the suite's process: its running row fails and cleans up, and whatever is still there
    after that is killed. Never 0."""
    child.send_signal(signal.SIGTERM)
    try:
        child.wait(timeout=ENDING_S)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    child.wait()
    return 1


def main():
    if sys.argv[1:2] == ["--rows"]:
        return run_rows(sys.argv[2], int(sys.argv[3]))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("suite", nargs="?")
    parser.add_argument("--ctest-timeout", type=int)
    parser.add_argument("--ctest-timeout-for", metavar="SUITE")
    args = parser.parse_args()
    if args.ctest_timeout_for:
        print(ctest_timeout_for(suite_bound(loaded(args.ctest_timeout_for))))
        return 0
    if not args.suite:
        parser.error("no suite")
    return run_suite(args.suite, args.ctest_timeout)


if __name__ == "__main__":
    sys.exit(main())
