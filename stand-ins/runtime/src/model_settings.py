"""The model settings the desktop app hands the home at start: the file named by
QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE, read once when serving begins, as a real home reads it.

What it reports (GET /api/debug/model-settings) never holds a key: only whether one is set."""

import json
import os
import re

HEADER_PREFIX = "# Quillmar model profiles: "
KEY_LINE_RE = re.compile(r'([A-Za-z_][A-Za-z0-9_.]*)="((?:[^"\\]|\\.)*)"')
UNESCAPE_RE = re.compile(r'\\(.)')


def _unescape(value: str) -> str:
    return UNESCAPE_RE.sub(lambda m: m.group(1) if m.group(1) in '\\"$`' else m.group(0), value)


def read_model_settings(environ=None) -> dict:
    """The file's path, its default model and address, whether it sets a key, and the ids of the
    further profiles in its header (null without a header, or when the file cannot be read)."""
    environ = os.environ if environ is None else environ
    path = environ.get("QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE")
    seen = {"file": path, "default_model": None, "base_url": None, "has_key": False, "additional": None}
    if not path:
        return seen
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except (OSError, UnicodeDecodeError):
        return seen
    keys = {}
    for line in lines:
        if line.startswith(HEADER_PREFIX) and seen["additional"] is None:
            try:
                header = json.loads(line[len(HEADER_PREFIX):])
                seen["additional"] = [profile["id"] for profile in header["additional"]]
            except (ValueError, KeyError, TypeError):
                pass
            continue
        match = KEY_LINE_RE.fullmatch(line.rstrip("\r"))
        if match:
            keys[match.group(1)] = _unescape(match.group(2))
    seen["default_model"] = keys.get("DEFAULT_MODEL")
    seen["base_url"] = keys.get("OPENAI_API_BASE")
    seen["has_key"] = bool(keys.get("OPENAI_API_KEY", "").strip())
    return seen
