"""Fault switches: make this runtime misbehave on purpose so the desktop app's error paths can be driven.

Switches come from a JSON object in `standin-faults.json` beside the program (the install self-check
clears the environment, so a file is the only way in there) and from environment variables named
QUILLMAR_STANDIN_FAULT_<NAME>; a variable wins over the file. Every switch is listed in SWITCHES with
its kind; an unknown name or a value of the wrong kind stops the program, so a typo in a test fails
loudly instead of silently testing the happy path.
"""

import json
import os

from .version import PROGRAM_DIR

FAULTS_FILE = PROGRAM_DIR / "standin-faults.json"
ENV_PREFIX = "QUILLMAR_STANDIN_FAULT_"

INT, BOOL, TEXT, JSON = "int", "bool", "text", "json"

SWITCHES = {
    # serving
    "exit_after_ticket": INT,
    "traceback": BOOL,
    "health_delay_ms": INT,
    "health_after_asks": INT,
    "never_healthy": BOOL,
    "health_silent": BOOL,
    "instance_version": TEXT,
    "handover_code": TEXT,
    "handover_status": INT,
    "handover_redeem_status": INT,
    "me_open": BOOL,
    "pair_status": INT,
    "pair_body": JSON,
    "pair_body_raw": TEXT,
    "identity_status": INT,
    "identity_body": JSON,
    "identity_body_raw": TEXT,
    "ignore_supervisor": BOOL,
    "exit_on_sigusr1": INT,
    "busy_port_wait_ms": INT,
    # one-shot sub-commands
    "model_capabilities_output": TEXT,
    "model_capabilities_exit": INT,
    "home_export_error": TEXT,
    "home_export_output": TEXT,
    "home_export_exit": INT,
    "home_export_sleep_ms": INT,
    "home_import_error": TEXT,
    "home_import_output": TEXT,
    "home_import_exit": INT,
    "home_import_sleep_ms": INT,
    "desktop_home_restore_error": TEXT,
    "desktop_home_restore_output": TEXT,
    "desktop_home_restore_exit": INT,
    "desktop_home_restore_sleep_ms": INT,
    "desktop_home_restore_unpack_in_child": BOOL,
    "desktop_home_restore_log": TEXT,
    # every command
    "leave_helper": TEXT,
    "leave_session_helper": TEXT,
    "leave_orphaned_helper": TEXT,
}

# The switches that name the file a left helper's id goes to.
HELPER_FILES = ("leave_helper", "leave_session_helper", "leave_orphaned_helper")
# The switches that name a file, by an absolute path.
PATH_SWITCHES = HELPER_FILES + ("desktop_home_restore_log",)

HANDOVER_CODE_FAULTS = ("short", "long", "bad_chars", "missing")


class FaultConfigError(Exception):
    pass


def _check(name, kind, value, origin):
    if kind == INT and (not isinstance(value, int) or isinstance(value, bool)):
        raise FaultConfigError(f"fault switch {name} from {origin}: expected a whole number")
    if kind == BOOL and not isinstance(value, bool):
        raise FaultConfigError(f"fault switch {name} from {origin}: expected true or false")
    if kind == TEXT and not isinstance(value, str):
        raise FaultConfigError(f"fault switch {name} from {origin}: expected a text")
    if name in PATH_SWITCHES and not os.path.isabs(value):
        raise FaultConfigError(f"fault switch {name} from {origin}: expected an absolute path")
    if name == "handover_code" and value not in HANDOVER_CODE_FAULTS:
        raise FaultConfigError(f"fault switch handover_code from {origin}: one of {', '.join(HANDOVER_CODE_FAULTS)}")
    return value


def _from_env(name, kind, raw):
    origin = ENV_PREFIX + name.upper()
    if kind == TEXT:
        return _check(name, kind, raw, origin)
    try:
        value = json.loads(raw)
    except ValueError:
        raise FaultConfigError(f"fault switch {name} from {origin}: not a JSON value") from None
    return _check(name, kind, value, origin)


def load_faults(environ=None, path=None):
    """The active switches as a dict; raises FaultConfigError on a bad file or value."""
    environ = os.environ if environ is None else environ
    path = FAULTS_FILE if path is None else path
    active = {}
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        text = None
    except OSError as err:
        raise FaultConfigError(f"{path.name}: {err.strerror}") from None
    if text is not None:
        try:
            table = json.loads(text)
        except ValueError:
            raise FaultConfigError(f"{path.name}: not valid JSON") from None
        if not isinstance(table, dict):
            raise FaultConfigError(f"{path.name}: expected a JSON object")
        for name, value in table.items():
            if name not in SWITCHES:
                raise FaultConfigError(f"{path.name}: unknown fault switch {name}")
            active[name] = _check(name, SWITCHES[name], value, path.name)
    for key, raw in environ.items():
        if not key.startswith(ENV_PREFIX):
            continue
        name = key[len(ENV_PREFIX):].lower()
        if name not in SWITCHES:
            raise FaultConfigError(f"{key}: unknown fault switch")
        active[name] = _from_env(name, SWITCHES[name], raw)
    return active
