"""Writing a file so that readers see the old one or the complete new one, never a half."""

import os
import secrets
from contextlib import contextmanager
from pathlib import Path


@contextmanager
def private_replacement(path: Path):
    """A private (0600) temporary sibling opened for writing; it takes `path`'s place when the block ends."""
    tmp = path.with_name(f".{path.name}.{secrets.token_hex(4)}.tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        with os.fdopen(fd, "wb") as out:
            yield out
            out.flush()
            os.fsync(out.fileno())
        os.replace(tmp, path)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise
