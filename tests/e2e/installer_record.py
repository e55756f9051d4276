"""What the installer stand-in recorded when an update-capable drive handed it
an installer: it runs on after the application ends, so its record is waited
for."""

import hashlib
import json
import os
import time


def check_installer_record(test, record_path, payload, installer_name, tmp):
    """Asserts that the installer ran once as `installer_name` with exactly
    `payload`, from a private folder of its own under `tmp`."""
    deadline = time.monotonic() + 30
    while not os.path.exists(record_path) and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(record_path) as f:
        record = json.load(f)
    test.assertNotIn("error", record)
    test.assertEqual(record["sha256"], hashlib.sha256(payload).hexdigest())
    test.assertEqual(len(record["argv"]), 1)
    installer = record["argv"][0]
    test.assertEqual(os.path.basename(installer), installer_name)
    test.assertEqual(os.path.dirname(os.path.dirname(installer)), tmp)
    test.assertEqual((record["fileMode"], record["folderMode"]), ("0o600", "0o700"))
    # What the installer starts is let run on when the app exits.
    test.assertTrue(record["letRun"])
    with open(installer, "rb") as f:
        test.assertEqual(f.read(), payload)
