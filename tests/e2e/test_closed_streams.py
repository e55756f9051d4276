"""A program started with its standard input, output and error closed (as a launcher or a service
manager may start it) runs as any other: none of its own files takes the place of a standard stream,
so its input is at its end from the start, and it ends there as at the end of any input."""

import subprocess
import sys
import unittest

from drive import Drive, starting_page_home

# Runs the program with descriptors 0, 1 and 2 closed.
CLOSING = (sys.executable, "-c",
           "import os, sys\nfor fd in (0, 1, 2): os.close(fd)\nos.execv(sys.argv[1], sys.argv[1:])")
END_BOUND_S = 30


class ClosedStreams(unittest.TestCase):
    def test_started_with_its_streams_closed_it_ends_at_the_end_of_its_input(self):
        drive = Drive(prepare=starting_page_home, wrap=CLOSING)
        self.addCleanup(drive.close)
        try:
            code = drive.proc.wait(timeout=END_BOUND_S)
        except subprocess.TimeoutExpired:
            drive.proc.kill()
            self.fail(f"it did not end at the end of its input within {END_BOUND_S} s: it reads another file as it")
        self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
