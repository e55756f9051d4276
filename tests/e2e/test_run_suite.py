"""The runner of these suites, on small suites of its own: a row past its bound fails there with its
name while the next row runs; a suite past the sum of its bounds is ended; however a run ends, it
leaves no run folder and nothing of the suite running; a ctest TIMEOUT short of the bounds is
refused before any row runs."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from bounds import SUITE_ALLOWANCE_S

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "run_suite.py")
# How long the runner may take to end what a row left once it is told to.
ENDING_WAIT_S = 30

# A suite of rows, each writing `<name>.started` into the folder FIXTURE_OUT names as it starts and
# `<name>.cleaned` as its cleanup runs.
SUITE_HEAD = textwrap.dedent("""\
    import os
    import time
    import unittest

    from bounds import bound

    ROW_BOUND_S = 2
    OUT = os.environ["FIXTURE_OUT"]


    def mark(name):
        open(os.path.join(OUT, name), "w").close()


    class Rows(unittest.TestCase):
        def setUp(self):
            mark(self._testMethodName + ".started")
            self.addCleanup(mark, self._testMethodName + ".cleaned")
    """)


def suite_text(rows):
    return SUITE_HEAD + "".join(textwrap.indent(textwrap.dedent(row), "    ") for row in rows)


def run_folders(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("qm-e2e-run-"))


def suite_processes(marker):
    """Processes whose environment names `marker`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(name))
        except OSError:
            pass
    return found


class RunSuite(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="qm-runner-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.out = os.path.join(self.folder, "out")
        self.temp = os.path.join(self.folder, "temp")
        os.makedirs(self.out)
        os.makedirs(self.temp)
        self.marker = f"{self.folder}/fixture"
        self.addCleanup(self.end_left_processes)

    def end_left_processes(self):
        for pid in suite_processes(self.marker):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def write_suite(self, name, rows):
        with open(os.path.join(self.folder, name + ".py"), "w") as f:
            f.write(suite_text(rows))

    def start(self, name, *args):
        env = dict(os.environ, PYTHONPATH=self.folder, FIXTURE_OUT=self.out, TMPDIR=self.temp,
                   PYTHONDONTWRITEBYTECODE="1", QM_RUNNER_FIXTURE=self.marker)
        return subprocess.Popen([sys.executable, RUNNER, name, *args], cwd=HERE, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def finish(self, runner):
        """Kills a runner still running, and what it left, which would hold its output open."""
        if runner.poll() is None:
            runner.kill()
        self.end_left_processes()
        return runner.communicate()[0]

    def run_to_end(self, name, *args, timeout=120):
        runner = self.start(name, *args)
        try:
            out, _ = runner.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.finish(runner)
            self.fail(f"the runner of {name} did not end within {timeout} s")
        return runner.returncode, out.decode(errors="replace")

    def marks(self):
        return set(os.listdir(self.out))

    def wait_for(self, test, what, timeout=ENDING_WAIT_S):
        end = time.monotonic() + timeout
        while not test():
            if time.monotonic() > end:
                self.fail(f"gave up waiting for {what}")
            time.sleep(0.05)

    def assert_nothing_left(self):
        self.wait_for(lambda: not suite_processes(self.marker), "the suite's processes to end")
        self.assertEqual(run_folders(self.temp), [], "a run folder was left")

    def test_a_row_past_its_bound_fails_there_with_its_name_and_the_next_row_runs(self):
        # (row, its body, what the run says of it)
        cases = [
            ("test_a_sleeps", """
                def test_a_sleeps(self):
                    time.sleep(600)
                """, "RowOverran: fixture_rows.Rows.test_a_sleeps ran past its bound of 2 s"),
            ("test_b_waits_in_a_subtest", """
                def test_b_waits_in_a_subtest(self):
                    for step in ("first", "second"):
                        with self.subTest(step):
                            mark("test_b_waits_in_a_subtest." + step)
                            time.sleep(600)
                """, "RowOverran: fixture_rows.Rows.test_b_waits_in_a_subtest ran past its bound of 2 s"),
            ("test_c_takes_every_exception", """
                def test_c_takes_every_exception(self):
                    while True:
                        try:
                            time.sleep(600)
                        except Exception:
                            pass
                """, "RowOverran: fixture_rows.Rows.test_c_takes_every_exception ran past its bound of 2 s"),
            ("test_d_has_its_own_bound", """
                @bound(1)
                def test_d_has_its_own_bound(self):
                    time.sleep(600)
                """, "RowOverran: fixture_rows.Rows.test_d_has_its_own_bound ran past its bound of 1 s"),
            ("test_e_ends_in_time", """
                def test_e_ends_in_time(self):
                    pass
                """, "test_e_ends_in_time (fixture_rows.Rows.test_e_ends_in_time) ... ok"),
        ]
        self.write_suite("fixture_rows", [body for _, body, _ in cases])
        code, out = self.run_to_end("fixture_rows")
        self.assertEqual(code, 1, out)
        for row, _, said in cases:
            with self.subTest(row):
                self.assertIn(said, out)
                self.assertLessEqual({row + ".started", row + ".cleaned"}, self.marks(), "the row did not run whole")
        self.assertNotIn("test_b_waits_in_a_subtest.second", self.marks(), "the row went on past its bound")
        self.assert_nothing_left()

    def test_a_suite_past_the_sum_of_its_bounds_is_ended_before_its_other_rows(self):
        # Only a cleanup that never ends keeps a row past its bound.
        self.write_suite("fixture_stuck", ["""
            def test_a_stuck(self):
                self.addCleanup(time.sleep, 600)
                time.sleep(600)
            """, """
            def test_b_after(self):
                pass
            """])
        code, out = self.run_to_end("fixture_stuck")
        self.assertEqual(code, 1, out)
        self.assertIn(f"fixture_stuck ran past its bound of {SUITE_ALLOWANCE_S + 2 * 2} s", out)
        self.assertIn("SuiteEnded: fixture_stuck.Rows.test_a_stuck was running when the suite was ended", out)
        self.assertEqual(self.marks(), {"test_a_stuck.started", "test_a_stuck.cleaned"})
        self.assert_nothing_left()

    def test_a_run_ended_from_outside_ends_the_row_and_leaves_nothing(self):
        self.write_suite("fixture_long", ["""
            def test_a_long(self):
                time.sleep(600)
            """, """
            def test_b_after(self):
                pass
            """])
        for how in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT):
            with self.subTest(how.name):
                for name in os.listdir(self.out):
                    os.remove(os.path.join(self.out, name))
                runner = self.start("fixture_long")
                self.addCleanup(self.finish, runner)
                self.wait_for(lambda: "test_a_long.started" in self.marks(), "the row to start")
                runner.send_signal(how)
                self.wait_for(lambda: "test_a_long.cleaned" in self.marks(), "the row's cleanup")
                self.wait_for(lambda: runner.poll() is not None, "the runner to end")
                self.assertNotEqual(runner.returncode, 0)
                self.assert_nothing_left()
                self.assertNotIn("test_b_after.started", self.marks())

    def test_a_ctest_timeout_short_of_the_bounds_is_refused_before_any_row_runs(self):
        self.write_suite("fixture_short", ["""
            def test_a(self):
                pass
            """])
        needed = int(subprocess.run([sys.executable, RUNNER, "--ctest-timeout-for", "fixture_short"], cwd=HERE,
                                    env=dict(os.environ, PYTHONPATH=self.folder, FIXTURE_OUT=self.out),
                                    capture_output=True, check=True, timeout=60).stdout)
        for timeout, code, said in [
            (needed - 1, 1, f"its rows' bounds need a ctest TIMEOUT of {needed} s, it has {needed - 1} s"),
            (needed, 0, "test_a (fixture_short.Rows.test_a) ... ok"),
        ]:
            with self.subTest(timeout):
                got, out = self.run_to_end("fixture_short", "--ctest-timeout", str(timeout))
                self.assertEqual(got, code, out)
                self.assertIn(said, out)
                self.assertEqual("test_a.started" in self.marks(), code == 0)
        self.assert_nothing_left()

    def test_the_folders_of_runs_that_ended_are_removed_and_no_others(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        own = os.getpid()
        cases = [
            (f"qm-e2e-run-{ended.pid}-a1b2c3d4", True),
            (f"qm-e2e-run-{own}-a1b2c3d4", False),  # this one runs
            (f"qm-e2e-run-{ended.pid}", False),  # no name of the runner's
            ("qm-e2e-run-a1b2c3d4", False),
            (f"qm-e2e-{ended.pid}-a1b2c3d4", False),
        ]
        for name, _ in cases:
            os.makedirs(os.path.join(self.temp, name, "inside"))
        self.write_suite("fixture_sweep", ["""
            def test_a(self):
                pass
            """])
        code, out = self.run_to_end("fixture_sweep")
        self.assertEqual(code, 0, out)
        for name, removed in cases:
            self.assertEqual(not os.path.exists(os.path.join(self.temp, name)), removed, name)


if __name__ == "__main__":
    unittest.main()
