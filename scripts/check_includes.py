#!/usr/bin/env python3
"""Checks the include graph between areas of src/.

foundation <- platform <- subsystem areas <- app <- entry <- apps. A lower
area never includes a higher one; a program's main includes only what APPS
lists for it; an edge between two subsystem areas must be
listed in SUBSYSTEM_EDGES. Production code never includes src/testing.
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
    ("remote_desktop", "privileged"),
    ("desktop", "privileged"),           # input operations of the privileged helper
}

# What each program's main may include: the runtime hands its arguments to
# the entry point and nothing else; the reboot service is a small program of
# its own.
APPS = {
    "zk-lumora-runtime": {"entry"},
    "nightwarden": {"nightwarden", "foundation"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def area_of(path: pathlib.Path) -> str:
    rel = path.relative_to(ROOT)
    if rel.parts[0] == "src":
        return rel.parts[1]
    return rel.parts[0]  # apps, tests, bench


def is_test(path: pathlib.Path) -> bool:
    rel = path.relative_to(ROOT).parts
    return "tests" in rel or rel[0] in ("tests", "bench") or (len(rel) > 1 and rel[1] == "testing")


def main() -> int:
    problems = []
    files = [p for d in ("src", "apps", "tests", "bench") for p in (ROOT / d).rglob("*")
             if p.suffix in (".hpp", ".cpp", ".h", ".cc", ".in") and p.is_file()]
    for path in files:
        src_area = area_of(path)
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
            s, d = RANK[src_area], RANK[dst]
            if d > s:
                problems.append(f"{where}: {src_area} includes higher area {dst}")
            elif d == s == 2 and src_area != dst and (src_area, dst) not in SUBSYSTEM_EDGES:
                problems.append(f"{where}: undeclared edge {src_area} -> {dst}")
    for p in problems:
        print(p)
    if problems:
        print(f"include graph: {len(problems)} problem(s)")
        return 1
    print("include graph: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
