"""The home's data folder: its identity, owner, onboarding marker and paired computers.

Layout inside the home folder (the runtime's working directory):
  .quillmar/home.json            identity, owner and organisation, made on first start
  .quillmar/computers.json       computers paired with this home (credential digests only)
  .quillmar/desktop-setup.json   onboarding marker shared with the desktop app
  .quillmar-desktop-setup.json   older marker name, read when the current one is absent
"""

import json
import os
import secrets
import stat
import threading
import time
from pathlib import Path

from .files import private_replacement

STATE_DIR = ".quillmar"
HOME_FILE = "home.json"
COMPUTERS_FILE = "computers.json"
MARKER_FILE = "desktop-setup.json"
LEGACY_MARKER = ".quillmar-desktop-setup.json"
MARKER_LIMIT = 8192
DEFAULT_OWNER_NAME = "主人"
DEFAULT_ORG = "home"
FINISHED_STEP = "done"


def random_hex32() -> str:
    return secrets.token_hex(16)


def write_private_atomic(path: Path, data: bytes) -> None:
    path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    with private_replacement(path) as out:
        out.write(data)


def _dump(value) -> bytes:
    return (json.dumps(value, ensure_ascii=False, indent=2) + "\n").encode("utf-8")


def _read_json_object(path: Path):
    try:
        value = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def read_marker(home: Path):
    """The onboarding marker as a dict, or None when there is none or it is unusable."""
    current = home / STATE_DIR / MARKER_FILE
    path = current
    try:
        os.lstat(current)
    except FileNotFoundError:
        path = home / LEGACY_MARKER
    except OSError:
        return None
    try:
        info = os.lstat(path)
    except OSError:
        return None
    if not stat.S_ISREG(info.st_mode) or info.st_size > MARKER_LIMIT:
        return None
    try:
        with open(path, "rb") as src:
            data = src.read(MARKER_LIMIT + 1)
        value = json.loads(data.decode("utf-8"))
    except (OSError, ValueError):
        return None
    if len(data) > MARKER_LIMIT or not isinstance(value, dict):
        return None
    return value


def instance_id(folder: Path):
    """The home's instance id, or None when the home has never been started."""
    info = _read_json_object(folder / STATE_DIR / HOME_FILE)
    return info["home_instance_id"] if info is not None and _valid_info(info) else None


class Home:
    """One home folder. Methods are safe to call from the server's request threads."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.state_dir = folder / STATE_DIR
        self._lock = threading.Lock()
        self.info = None

    def open(self) -> dict:
        """Load the home's record, creating it (owner named by the marker) on first start."""
        with self._lock:
            info = _read_json_object(self.state_dir / HOME_FILE)
            if info is None or not _valid_info(info):
                marker = read_marker(self.folder) or {}
                name = marker.get("ownerDisplayName")
                info = {
                    "home_instance_id": random_hex32(),
                    "owner": {
                        "principal_id": random_hex32(),
                        "name": name if isinstance(name, str) and name else DEFAULT_OWNER_NAME,
                        "email": "",
                    },
                    "org": {"slug": DEFAULT_ORG, "name": ""},
                    "created_at": int(time.time()),
                }
                write_private_atomic(self.state_dir / HOME_FILE, _dump(info))
            self.info = info
            return info

    def setup_state(self):
        """(step, mode) of the onboarding; a home without a usable marker has finished it."""
        marker = read_marker(self.folder) or {}
        step = marker.get("step") if isinstance(marker.get("step"), str) else FINISHED_STEP
        mode = marker.get("mode") if isinstance(marker.get("mode"), str) else None
        return step, mode

    def update_marker(self, changes: dict) -> dict:
        """Move the onboarding on: merge `changes` into the marker and rewrite it in compact form."""
        with self._lock:
            marker = read_marker(self.folder) or {}
            marker.update(changes)
            text = json.dumps(marker, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
            write_private_atomic(self.state_dir / MARKER_FILE, text.encode("utf-8"))
            if isinstance(changes.get("name"), str) and changes.get("mode") == "team":
                self.info["org"]["name"] = changes["name"]
                write_private_atomic(self.state_dir / HOME_FILE, _dump(self.info))
            return marker

    def add_computer(self, connector_id: str, name: str, token_digest: str) -> dict:
        """Record a paired computer; answers the epochs given to it."""
        with self._lock:
            table = _read_json_object(self.state_dir / COMPUTERS_FILE) or {}
            computers = table.get("computers") if isinstance(table.get("computers"), list) else []
            entry = {
                "connector_id": connector_id,
                "name": name,
                "credential_epoch": random_hex32(),
                "trust_epoch": random_hex32(),
                "token_sha256": token_digest,
                "paired_at": int(time.time()),
            }
            computers.append(entry)
            write_private_atomic(self.state_dir / COMPUTERS_FILE, _dump({"computers": computers}))
            return entry

    def has_computer(self, connector_id: str) -> bool:
        table = _read_json_object(self.state_dir / COMPUTERS_FILE) or {}
        computers = table.get("computers") if isinstance(table.get("computers"), list) else []
        return any(isinstance(c, dict) and c.get("connector_id") == connector_id for c in computers)


def _valid_info(info: dict) -> bool:
    owner, org = info.get("owner"), info.get("org")
    return (
        isinstance(info.get("home_instance_id"), str)
        and isinstance(owner, dict)
        and all(isinstance(owner.get(k), str) for k in ("principal_id", "name", "email"))
        and isinstance(org, dict)
        and all(isinstance(org.get(k), str) for k in ("slug", "name"))
    )
