#!/usr/bin/env python3
"""Phase times of a CI run and the heaviest build steps.

  ci_profile.py time <phase> <log> -- <command>...
      Runs the command, then appends a line "<phase> <wall> <user> <system>
      <exit status>" (seconds, tab-separated) to <log> with the command's
      wall time and the processor time of it and of every process below it
      that it waited for. Exits with the command's status.
  ci_profile.py report [--log <log>] [--top <n>] [<build tree>...]
      Prints the phases of <log> (default build/ci-phases.tsv) as a table
      and the <n> (default 20) heaviest translation units of the build trees
      (default: the trees CI builds that exist), from each tree's .ninja_log.

scripts/test writes the phase log of every run; scripts/ci_profile prints the
report.
"""

import argparse
import os
import subprocess
import sys
import time

DEFAULT_LOG = "build/ci-phases.tsv"
CI_TREES = ["build/ci", "build/ci-asan"]


def run_timed(argv):
    if len(argv) < 4 or argv[2] != "--":
        sys.exit("usage: ci_profile.py time <phase> <log> -- <command>...")
    phase, log, command = argv[0], argv[1], argv[3:]
    start = time.monotonic()
    try:
        child = subprocess.Popen(command)
    except OSError as e:
        print(f"ci_profile: cannot run {command[0]}: {e}", file=sys.stderr)
        return 127
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    rc = os.waitstatus_to_exitcode(status)
    # A signal's death becomes the shell's 128 + signal.
    if rc < 0:
        rc = 128 - rc
    with open(log, "a", encoding="utf-8") as out:
        out.write(f"{phase}\t{wall:.1f}\t{usage.ru_utime:.1f}\t{usage.ru_stime:.1f}\t{rc}\n")
    return rc


def read_phases(log):
    phases = []
    with open(log, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 5:
                continue
            name, wall, user, system, rc = fields[:5]
            try:
                phases.append((name, float(wall), float(user), float(system), rc))
            except ValueError:
                continue
    return phases


def minutes(seconds):
    return f"{int(seconds // 60)}:{seconds % 60:04.1f}"


def print_phases(log):
    if not os.path.exists(log):
        print(f"ci_profile: no phase log {log} (scripts/test writes it)")
        return
    phases = read_phases(log)
    print(f"Phases ({log}); the builds marked (beside tests) ran while the tests ran")
    print(f"{'phase':<44} {'wall':>9} {'user':>9} {'system':>9} {'cpu':>9}  rc")
    for name, wall, user, system, rc in phases:
        if name == "total":
            continue
        print(f"{name:<44} {minutes(wall):>9} {minutes(user):>9} {minutes(system):>9} "
              f"{minutes(user + system):>9}  {rc}")
    for name, wall, user, system, rc in phases:
        if name == "total":
            print(f"{'total (the whole run)':<44} {minutes(wall):>9} {minutes(user):>9} "
                  f"{minutes(system):>9} {minutes(user + system):>9}  {rc}")


def read_ninja_log(tree):
    """The tree's steps, each with the time of its last run: {output: seconds}.

    A step with several outputs has a line for each (same start, end and
    command hash): it is counted once, under its first output."""
    path = os.path.join(tree, ".ninja_log")
    last = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 5:
                continue
            try:
                start, end = int(fields[0]), int(fields[1])
            except ValueError:
                continue
            # A later line for the same output is a later build of it.
            last[fields[3]] = (start, end, fields[4])
    steps = {}
    seen = set()
    for output, (start, end, command) in last.items():
        if (start, end, command) in seen:
            continue
        seen.add((start, end, command))
        steps[output] = (end - start) / 1000.0
    return steps


def print_heaviest(trees, top):
    rows = []
    totals = []
    for tree in trees:
        if not os.path.exists(os.path.join(tree, ".ninja_log")):
            continue
        steps = read_ninja_log(tree)
        totals.append((tree, len(steps), sum(steps.values())))
        rows.extend((seconds, tree, output) for output, seconds in steps.items() if output.endswith(".o"))
    if not totals:
        print("ci_profile: no .ninja_log in " + ", ".join(trees))
        return
    print()
    print("Build steps (time of each tree's steps summed; steps run side by side)")
    for tree, count, seconds in totals:
        print(f"  {tree:<32} {count:>6} steps {seconds:>10.0f} s")
    if top <= 0:
        return
    print()
    print(f"The {top} heaviest translation units")
    print(f"{'seconds':>8}  {'tree':<16} output")
    rows.sort(reverse=True)
    for seconds, tree, output in rows[:top]:
        print(f"{seconds:>8.1f}  {os.path.basename(tree):<16} {output}")


def report(argv):
    parser = argparse.ArgumentParser(prog="ci_profile")
    parser.add_argument("--log", default=DEFAULT_LOG)
    parser.add_argument("--top", type=int, default=20)
    parser.add_argument("trees", nargs="*")
    args = parser.parse_args(argv)
    print_phases(args.log)
    print_heaviest(args.trees or CI_TREES, args.top)
    return 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "time":
        return run_timed(sys.argv[2:])
    if len(sys.argv) >= 2 and sys.argv[1] == "report":
        return report(sys.argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
