#!/usr/bin/env python3
"""Checks the include graph between areas of src/, and the namespaces.

foundation <- platform <- subsystem areas <- app <- entry <- apps. A lower
area never includes a higher one; a program's main includes only what APPS
lists for it; an edge between two subsystem areas must be
listed in SUBSYSTEM_EDGES. Production code never includes src/testing. The
entry point includes only what ENTRY_ALLOWED lists (it reaches every
subsystem through app), and its tests never what ENTRY_NEVER lists.

The code of src/<area>/<component>/ (its tests included) opens only its own
namespace lumora::<area>::<component> or namespaces nested in it (see
cmake/LumoraComponent.cmake for the exceptions). Anonymous namespaces, other
libraries' namespaces (specialisations in std, boost, fmt ...) and blocks that
only forward-declare another component's classes are allowed.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

RANK = {
    "foundation": 0,
    "platform": 1,
    # subsystem areas
    "privileged": 2, "access_control": 2, "webserver": 2, "channels": 2, "tunnel": 2,
    "file_transfer": 2, "mediadevices": 2, "desktop": 2, "remote_desktop": 2, "vpn": 2,
    "netconfig": 2, "update": 2, "nightwarden": 2,
    "app": 3,
    "entry": 4,
}
# Allowed includes between subsystem areas: (from, to). The graph stays
# acyclic: a lower area reaches a higher one only through an interface it
# declares itself.
SUBSYSTEM_EDGES = {
    ("desktop", "mediadevices"),         # capture drivers register with the media layer
    ("tunnel", "mediadevices"),          # peers carry media tracks
    ("tunnel", "channels"),              # console and terminal over a tunnel
    ("remote_desktop", "mediadevices"),
    ("remote_desktop", "desktop"),
    ("remote_desktop", "tunnel"),        # the remote-desktop part of a tunnel
    ("file_transfer", "tunnel"),         # the file-transfer part of a tunnel
    ("remote_desktop", "privileged"),
    ("desktop", "privileged"),           # input operations of the privileged helper
    ("access_control", "webserver"),     # cookies, wrappers and handlers on the web server's types
    ("nightwarden", "update"),           # the daily reboot program carries the update guard
    ("update", "desktop"),               # the probe mode checks the capture library of a release
}

# What each program's main may include: the runtime hands its arguments to
# the entry point and nothing else; the reboot service is a small program of
# its own.
APPS = {
    "zk-lumora-runtime": {"entry"},
    "nightwarden": {"nightwarden", "foundation"},
}

# What the code of src/entry may include: it hands the process values to the
# composition root and reaches a subsystem only through app (app/entry_ports
# names what it needs of them). Its tests may also drive the subsystems whose
# files and processes the entry point handles, never the session and media
# areas.
ENTRY_ALLOWED = {"app", "entry", "foundation", "platform"}
ENTRY_NEVER = {"remote_desktop", "tunnel", "webserver", "mediadevices", "desktop"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')

# The components whose namespace is not lumora::<area>::<component>: the
# vocabulary types (Result, Status, Error) of foundation/base are in lumora
# itself; a component named like its area uses lumora::<area>.
ROOT_NAMESPACE_COMPONENTS = {("foundation", "base")}

# Comments, string and character literals (raw strings first).
LITERALS = re.compile(r'R"([^()\\ ]{0,16})\((?:.|\n)*?\)\1"|//[^\n]*|/\*(?:.|\n)*?\*/|'
                      r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')
NAMESPACE_OPEN = re.compile(r'\bnamespace\s+((?:inline\s+)?[A-Za-z_][A-Za-z0-9_]*(?:\s*::\s*(?:inline\s+)?'
                            r'[A-Za-z_][A-Za-z0-9_]*)*)?\s*\{|[{}]')
FORWARD_ONLY = re.compile(r'^(?:\s*(?:template\s*<[^;{}]*>\s*)?(?:class|struct|union)\s+[A-Za-z_][A-Za-z0-9_]*\s*;)*\s*$')


def area_of(path: pathlib.Path) -> str:
    rel = path.relative_to(ROOT)
    if rel.parts[0] == "src":
        return rel.parts[1]
    return rel.parts[0]  # apps, tests, bench


def is_test(path: pathlib.Path) -> bool:
    rel = path.relative_to(ROOT).parts
    return "tests" in rel or rel[0] in ("tests", "bench") or (len(rel) > 1 and rel[1] == "testing")


def expected_namespace(path: pathlib.Path):
    """The namespace of the component that path belongs to, or None."""
    rel = path.relative_to(ROOT).parts
    if len(rel) < 4 or rel[0] != "src" or not (SRC / rel[1] / rel[2] / "CMakeLists.txt").is_file():
        return None
    area, component = rel[1], rel[2]
    if (area, component) in ROOT_NAMESPACE_COMPONENTS:
        return ("lumora",)
    if area == component:
        return ("lumora", area)
    return ("lumora", area, component)


def blank_literals(text: str) -> str:
    """text with comments and literals replaced by spaces (newlines kept)."""
    return LITERALS.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def namespace_problems(path: pathlib.Path, text: str):
    """Lumora namespaces that a component's file opens outside its own."""
    expected = expected_namespace(path)
    if expected is None:
        return []
    code = blank_literals(text)
    problems = []
    # Per open brace: None, or a namespace block [full path, body start, whether
    # to check it, line, spans of the namespace blocks nested in it].
    stack = []
    for m in NAMESPACE_OPEN.finditer(code):
        token = m.group(0)
        if token == "}":
            if not stack:
                continue
            entry = stack.pop()
            if entry is None:
                continue
            name, body_start, check, lineno, nested, _ = entry
            parent = next((e for e in reversed(stack) if e is not None), None)
            if parent is not None:
                parent[4].append((entry[5], m.end()))
            if check:
                body, last = [], body_start
                for lo, hi in nested:
                    body.append(code[last:lo])
                    last = hi
                body.append(code[last:m.start()])
                if not FORWARD_ONLY.match("".join(body)):
                    problems.append(f"{path.relative_to(ROOT)}:{lineno}: opens namespace {'::'.join(name)}, "
                                    f"expected {'::'.join(expected)} or one nested in it")
            continue
        if token == "{":
            stack.append(None)
            continue
        outer = next((e[0] for e in reversed(stack) if e is not None), ())
        if m.group(1) is None:  # anonymous: belongs to the enclosing namespace
            stack.append([outer, m.end(), False, 0, [], m.start()])
            continue
        segs = tuple(re.sub(r"^inline\s+", "", s.strip()) for s in m.group(1).split("::"))
        name = outer + segs
        lineno = code.count("\n", 0, m.start()) + 1
        check = name[0] == "lumora" and name[:len(expected)] != expected
        stack.append([name, m.end(), check, lineno, [], m.start()])
    return problems


def main() -> int:
    problems = []
    files = [p for d in ("src", "apps", "tests", "bench") for p in (ROOT / d).rglob("*")
             if p.suffix in (".hpp", ".cpp", ".h", ".cc", ".in") and p.is_file()]
    for path in files:
        src_area = area_of(path)
        problems += namespace_problems(path, path.read_text(errors="replace"))
        for lineno, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            dst = m.group(1)
            if not (SRC / dst).is_dir():
                continue
            where = f"{path.relative_to(ROOT)}:{lineno}"
            if dst == "testing":
                if not is_test(path):
                    problems.append(f"{where}: production code includes testing/")
                continue
            if dst not in RANK:
                problems.append(f"{where}: area {dst} has no rank in scripts/check_includes.py")
                continue
            rel = path.relative_to(ROOT).parts
            if rel[0] == "apps" and len(rel) > 2:
                allowed = APPS.get(rel[1])
                if allowed is None:
                    problems.append(f"{where}: program {rel[1]} has no entry in APPS")
                elif dst not in allowed:
                    problems.append(f"{where}: program {rel[1]} includes {dst} (allowed: {sorted(allowed)})")
                continue
            if src_area not in RANK:
                continue  # tests, bench and testing may include any area
            if src_area == "entry":
                if dst in ENTRY_NEVER:
                    problems.append(f"{where}: entry includes {dst}")
                    continue
                if dst not in ENTRY_ALLOWED and not is_test(path):
                    problems.append(f"{where}: entry includes {dst} (allowed: {sorted(ENTRY_ALLOWED)}; "
                                    f"reach it through app)")
                    continue
            s, d = RANK[src_area], RANK[dst]
            if d > s:
                problems.append(f"{where}: {src_area} includes higher area {dst}")
            elif d == s == 2 and src_area != dst and (src_area, dst) not in SUBSYSTEM_EDGES:
                problems.append(f"{where}: undeclared edge {src_area} -> {dst}")
    for p in problems:
        print(p)
    if problems:
        print(f"include graph and namespaces: {len(problems)} problem(s)")
        return 1
    print("include graph and namespaces: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
