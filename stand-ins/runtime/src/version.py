"""Where this runtime's own version and installation folder come from."""

from pathlib import Path

# The folder that holds the `src` package: <resources>/runtime when installed,
# the source tree when run as the developer backend.
PROGRAM_DIR = Path(__file__).resolve().parent.parent

DEFAULT_VERSION = "0.3.20"


def runtime_version() -> str:
    """The version stamped at install time (file VERSION beside the package), else the built-in one."""
    try:
        text = (PROGRAM_DIR / "VERSION").read_text(encoding="utf-8").strip()
    except OSError:
        return DEFAULT_VERSION
    return text or DEFAULT_VERSION
