"""Runs one end-to-end suite with a temporary folder of its own, and fails it when the suite leaves
anything in there: each test removes what it made, however it ended."""

import os
import shutil
import subprocess
import sys
import tempfile


def main():
    suite = sys.argv[1]
    scratch = tempfile.mkdtemp(prefix="qm-e2e-run-")
    try:
        code = subprocess.call([sys.executable, "-m", "unittest", "-v", suite],
                               env=dict(os.environ, TMPDIR=scratch))
        left = sorted(os.listdir(scratch))
        if left:
            print(f"{suite} left in its temporary folder: {', '.join(left)}", file=sys.stderr)
            code = code or 1
        return code
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
