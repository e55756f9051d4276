"""Each folder of src/ with a CMakeLists.txt is a room with its own library.
A room may include the headers of the rooms it names as dependencies in its
CMakeLists.txt (directly or through them), and the dependencies never lead
back to the room itself: so no room reaches up into one above it."""

import os
import re
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[2]))

LIBRARY = re.compile(r"qm_library\(\s*(\w+)((?:[^()]|\([^()]*\))*)\)")
PACKED = re.compile(r"qm_pack_bundle\(\s*(\w+)")
EXECUTABLE_LINKS = re.compile(r"target_link_libraries\(\s*\$?\{?\w+\}?\s+PRIVATE([^)]*)\)")
TARGET = re.compile(r"\bqm_\w+")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_rooms(src):
    """room -> set of rooms it depends on directly, from the CMakeLists files."""
    rooms = sorted(p.parent.relative_to(src).as_posix() for p in src.rglob("CMakeLists.txt") if p.parent != src)
    owner = {}  # library target -> room
    declared = {}  # room -> targets named as dependencies
    for room in rooms:
        text = re.sub(r"#.*", "", (src / room / "CMakeLists.txt").read_text())
        deps = set()
        for name, rest in LIBRARY.findall(text):
            owner["qm_" + name] = room
            deps |= set(TARGET.findall(rest))
        for name in PACKED.findall(text):
            owner[name] = room
        for linked in EXECUTABLE_LINKS.findall(text):
            deps |= set(TARGET.findall(linked))
        declared[room] = deps
    graph = {}
    for room, deps in declared.items():
        unknown = sorted(d for d in deps if d not in owner)
        if unknown:
            raise AssertionError(f"{room} depends on {unknown}, which no room declares")
        graph[room] = {owner[d] for d in deps} - {room}
    return graph


def room_of(path, rooms):
    """The deepest room whose folder holds path (a path relative to src)."""
    best = None
    for room in rooms:
        if path == room or path.startswith(room + "/"):
            if best is None or len(room) > len(best):
                best = room
    return best


def reachable(graph, start):
    seen, stack = set(), list(graph[start])
    while stack:
        room = stack.pop()
        if room not in seen:
            seen.add(room)
            stack.extend(graph[room])
    return seen


def problems(src):
    graph = read_rooms(src)
    found = []
    for room in graph:
        if room in reachable(graph, room):
            found.append(f"{room} depends on itself through other rooms")
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cpp") or not file.is_file():
            continue
        own = room_of(file.relative_to(src).as_posix(), graph)
        if own is None:
            continue
        allowed = reachable(graph, own) | {own}
        for header in INCLUDE.findall(file.read_text(errors="replace")):
            target = room_of(str(Path(header).parent.as_posix()), graph)
            if target is not None and target not in allowed:
                found.append(f"{file.relative_to(src)} includes {header} of {target}, which {own} does not depend on")
    return found


class RoomDependencies(unittest.TestCase):
    def test_every_room_includes_only_rooms_below_it(self):
        self.assertEqual(problems(SOURCE / "src"), [])

    def test_the_check_sees_an_include_upwards_and_a_cycle(self):
        cases = {
            "fine": ({"low": "qm_library(low)", "high": "qm_library(high DEPS qm_low)"},
                     {"high/a.cpp": '#include "low/b.h"'}, []),
            "include upwards": ({"low": "qm_library(low)", "high": "qm_library(high DEPS qm_low)"},
                                {"low/b.cpp": '#include "high/a.h"'},
                                ["low/b.cpp includes high/a.h of high, which low does not depend on"]),
            "cycle": ({"low": "qm_library(low DEPS qm_high)", "high": "qm_library(high DEPS qm_low)"}, {},
                      ["high depends on itself through other rooms", "low depends on itself through other rooms"]),
            "through a room between": ({"a": "qm_library(a)", "b": "qm_library(b DEPS qm_a)",
                                        "c": "qm_library(c DEPS qm_b nlohmann_json::nlohmann_json)"},
                                       {"c/x.cpp": '#include "a/y.h"\n#include <vector>'}, []),
        }
        for name, (rooms, files, expected) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                src = Path(root)
                for room, cmake in rooms.items():
                    (src / room).mkdir(parents=True, exist_ok=True)
                    (src / room / "CMakeLists.txt").write_text(cmake + "\n")
                for path, text in files.items():
                    (src / path).write_text(text + "\n")
                self.assertEqual(problems(src), expected)


if __name__ == "__main__":
    unittest.main()
