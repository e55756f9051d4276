"""The connector child protocol: `computer-connector` (connect, identity, pair) and
`computer-folder-settings` (list, grant, revoke).

The desktop app writes one request line (compact JSON) on standard input; the child answers with JSON
lines on standard output and reads later command lines from the same input until it ends.

What the child does is driven by a scenario, `connector-scenario.json`, found in the working folder
(the app's connections folder) or else beside the program, so a test can reach it although the app
starts the child with a cleared environment. The scenario is an object keyed by the request's
operation ("connect", "identity", "pair", "list", "grant", "revoke"); each entry may hold:

  steps      a list of steps run after the request (replacing the default answer)
  on_line    {line type: steps} run when a command line of that "type" arrives
  on_eof     "exit" (default) or "ignore": keep running after the input ends, until killed
  exit       the exit code at the end of the input (default 0)

Steps: {"send": value} writes the value as one compact JSON line, "{home_instance_id}",
"{connector_id}" and "{generation}" (the last command line's generation) substituted in texts;
{"raw": text, "repeat": n} writes text n times, nothing added; {"sleep_ms": n};
{"wait_line": true} reads one command line; {"exit": code}; {"hang": true} sleeps until killed.

Every run appends what it received to `connector-log.jsonl` in the working folder: the arguments,
the environment, the request line and each later line, byte for byte. The log is for tests only: it
holds the request, the token and pairing code included.
"""

import json
import os
import secrets
import sys
import time
from pathlib import Path

from .files import private_replacement
from .version import PROGRAM_DIR

SCENARIO_NAME = "connector-scenario.json"
LOG_NAME = "connector-log.jsonl"
FOLDERS_NAME = "connector-folders.json"
DEFAULT_HOME = "0123456789abcdef0123456789abcdef"


class Run:
    def __init__(self, command, argv):
        self.command = command
        self.argv = argv
        self.cwd = Path.cwd()
        self.request = {}
        self.generation = ""
        self.out = sys.stdout.buffer
        self.input = sys.stdin.buffer

    # ---- the log

    def log(self, event, **fields):
        entry = {"event": event, "pid": os.getpid(), "command": self.command, **fields}
        data = (json.dumps(entry, ensure_ascii=False) + "\n").encode("utf-8")
        fd = os.open(self.cwd / LOG_NAME, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)

    def read_line(self):
        """The next input line as text (None at the end of the input), logged as it came."""
        raw = self.input.readline()
        if not raw:
            self.log("eof")
            return None
        self.log("line", raw=raw.decode("utf-8", errors="replace"))
        return raw

    # ---- steps

    def substitute(self, value):
        if isinstance(value, str):
            return (value.replace("{home_instance_id}", str(self.request.get("home_instance_id", "")))
                    .replace("{connector_id}", str(self.request.get("connector_id", "")))
                    .replace("{generation}", self.generation))
        if isinstance(value, list):
            return [self.substitute(v) for v in value]
        if isinstance(value, dict):
            return {k: self.substitute(v) for k, v in value.items()}
        return value

    def write(self, data: bytes):
        try:
            self.out.write(data)
            self.out.flush()
        except BrokenPipeError:
            pass

    def run_steps(self, steps, entry):
        for step in steps:
            if "send" in step:
                self.write((json.dumps(self.substitute(step["send"]), ensure_ascii=False,
                                       separators=(",", ":")) + "\n").encode("utf-8"))
            elif "raw" in step:
                self.write(step["raw"].encode("utf-8") * int(step.get("repeat", 1)))
            elif "sleep_ms" in step:
                time.sleep(step["sleep_ms"] / 1000)
            elif "wait_line" in step:
                line = self.read_line()
                if line is None:
                    self.end_of_input(entry)
                self.note(line)
            elif "exit" in step:
                self.finish(step["exit"])
            elif "hang" in step:
                self.hang()

    def note(self, line):
        """Remembers the generation of a command line, for "{generation}"."""
        try:
            value = json.loads(line)
        except (TypeError, ValueError):
            return None
        if isinstance(value, dict):
            if isinstance(value.get("generation"), str):
                self.generation = value["generation"]
            return value
        return None

    def hang(self):
        self.log("hang")
        while True:
            time.sleep(60)

    def finish(self, code):
        self.log("exit", code=code)
        sys.stdout.flush()
        os._exit(code)

    def end_of_input(self, entry):
        if entry.get("on_eof") == "ignore":
            self.hang()
        self.finish(entry.get("exit", 0))

    def serve_lines(self, entry):
        """Reads command lines until the input ends, reacting as the scenario says."""
        reactions = entry.get("on_line", {})
        while True:
            line = self.read_line()
            if line is None:
                self.end_of_input(entry)
            value = self.note(line)
            kind = value.get("type") if isinstance(value, dict) else None
            if kind in reactions:
                self.run_steps(reactions[kind], entry)


def load_scenario():
    for folder in (Path.cwd(), PROGRAM_DIR):
        path = folder / SCENARIO_NAME
        if path.is_file():
            return json.loads(path.read_text(encoding="utf-8"))
    return {}


def default_steps(operation, request, scenario):
    home = request.get("home_instance_id") or scenario.get("home_instance_id", DEFAULT_HOME)
    if operation == "identity":
        return [{"send": {"type": "identity", "home_instance_id": scenario.get("home_instance_id", DEFAULT_HOME),
                          "protocol_min": 1, "protocol_max": 1, "features": ["control-only"]}}]
    if operation == "pair":
        return [{"send": {"type": "paired", "home_instance_id": home,
                          "connector_id": request.get("connector_id", ""),
                          "token": scenario.get("token", "qct_" + secrets.token_hex(24)),
                          "paired_principal_id": secrets.token_hex(16),
                          "credential_epoch": secrets.token_hex(16), "trust_epoch": secrets.token_hex(16)}}]
    if operation == "connect":
        return [{"send": {"type": "status", "home_instance_id": home,
                          "connector_id": request.get("connector_id", ""), "state": "online"}}]
    return []


# ---- folder settings: the grants live in a file of the working folder

def folder_answer(request):
    path = Path.cwd() / FOLDERS_NAME
    try:
        grants = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        grants = {}
    binding = request.get("binding") or {}
    key = f'{binding.get("home_instance_id", "")}:{binding.get("connector_id", "")}'
    folders = grants.get(key, [])
    operation = request.get("operation")
    if operation == "grant":
        folders.append({"folder_id": secrets.token_hex(16), "alias": request.get("alias"),
                        "directory": request.get("directory"), "read": bool(request.get("read")),
                        "write": bool(request.get("write"))})
    elif operation == "revoke":
        kept = [f for f in folders if f["folder_id"] != request.get("folder_id")]
        if len(kept) == len(folders):
            return {"ok": False, "error": "没有这项文件夹授权"}
        folders = kept
    elif operation != "list":
        return {"ok": False, "error": "参数不对"}
    grants[key] = folders
    with private_replacement(path) as out:
        out.write(json.dumps(grants, ensure_ascii=False).encode("utf-8"))
    return {"ok": True, "folders": folders}


def run(command, argv) -> int:
    session = Run(command, argv)
    raw = session.input.readline()
    session.log("start", argv=argv, cwd=str(session.cwd), env=dict(os.environ),
                request=raw.decode("utf-8", errors="replace"))
    try:
        session.request = json.loads(raw)
    except ValueError:
        session.finish(2)
    scenario = load_scenario()
    operation = session.request.get("operation", "")
    entry = scenario.get(operation, {})
    if "steps" in entry:
        steps = entry["steps"]
    elif command == "computer-folder-settings":
        steps = [{"send": folder_answer(session.request)}]
    else:
        steps = default_steps(operation, session.request, scenario)
    session.run_steps(steps, entry)
    session.serve_lines(entry)
    return 0
