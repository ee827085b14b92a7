#!/usr/bin/env python3
"""scripts/ctest_retry on a small ctest project of shell-command tests.

Each case is a set of tests that end one way each (a plain failure, a crash,
a timeout, a sanitizer report, a failure that passes when run again); the
script's exit status and its summary are checked.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "ctest_retry"

# name -> the test's shell command; MARK is a file of the test's own, absent
# on its first run.
COMMANDS = {
    "passes": "true",
    "fails": "echo it broke; exit 1",
    "flaky": 'test -e "$MARK" || { touch "$MARK"; exit 1; }',
    "segfault": "kill -SEGV $$",
    "aborts": "kill -ABRT $$",
    "hangs": "sleep 30",
    "asan": "echo '==7==ERROR: AddressSanitizer: heap-use-after-free on address'; exit 1",
    "ubsan": "echo 'x.cpp:3:5: runtime error: signed integer overflow'; exit 1",
    "tsan": "echo 'WARNING: ThreadSanitizer: data race (pid=7)'; exit 66",
    # A crash on the first run only: the retry must never get to pass it.
    "crashes_once": 'test -e "$MARK" || { touch "$MARK"; kill -SEGV $$; }',
    "times_out_once": 'test -e "$MARK" || { touch "$MARK"; sleep 30; }',
    "setup_flaky": 'test -e "$MARK" || { touch "$MARK"; exit 1; }',
    "needs_setup": "true",
}


def make_project(root, names):
    lines = ["cmake_minimum_required(VERSION 3.25)", "project(retry_cases NONE)", "enable_testing()"]
    for name in names:
        mark = os.path.join(root, "marks", name)
        command = f"MARK={mark}; {COMMANDS[name]}"
        lines.append(f"add_test(NAME case.{name} COMMAND sh -c [==[{command}]==])")
        if name in ("hangs", "times_out_once"):
            lines.append(f"set_tests_properties(case.{name} PROPERTIES TIMEOUT 2)")
        if name == "setup_flaky":
            lines.append(f"set_tests_properties(case.{name} PROPERTIES FIXTURES_SETUP fx)")
        if name == "needs_setup":
            lines.append(f"set_tests_properties(case.{name} PROPERTIES FIXTURES_REQUIRED fx)")
    os.makedirs(os.path.join(root, "marks"))
    pathlib.Path(root, "CMakeLists.txt").write_text("\n".join(lines) + "\n")
    subprocess.run(["cmake", "-S", root, "-B", os.path.join(root, "build")], check=True,
                   stdout=subprocess.DEVNULL)


def run_script(names):
    with tempfile.TemporaryDirectory() as root:
        make_project(root, names)
        out = subprocess.run([sys.executable, str(SCRIPT), "--test-dir", os.path.join(root, "build"), "-j", "4"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        return out.returncode, out.stdout


class CtestRetryTest(unittest.TestCase):
    def test_each_way_of_ending(self):
        cases = [
            # names, exit status, lines the output holds, texts it does not
            (["passes"], 0, ["no test needed a retry", "tests: 1 passed, 0 failed", "100% tests passed"], []),
            (["passes", "flaky"], 0,
             ["case.flaky: passed on its retry", "tests: 2 passed, 0 failed"], ["a retry would hide"]),
            (["fails"], 1, ["case.fails: failed again (Failed)", "tests: 0 passed, 1 failed"], []),
            (["segfault", "flaky"], 1,
             ["case.segfault: SEGFAULT", "case.flaky: passed on its retry", "tests: 1 passed, 1 failed"], []),
            (["aborts"], 1, ["case.aborts: Subprocess aborted"], ["needed their retry"]),
            (["hangs"], 1, ["case.hangs: Timeout"], ["needed their retry"]),
            (["asan", "ubsan", "tsan"], 1,
             ["case.asan: a sanitizer report: ERROR: AddressSanitizer",
              "case.ubsan: a sanitizer report: runtime error",
              "case.tsan: a sanitizer report: WARNING: ThreadSanitizer", "tests: 0 passed, 3 failed"],
             ["running once more"]),
            (["crashes_once", "times_out_once"], 1,
             ["case.crashes_once: SEGFAULT", "case.times_out_once: Timeout", "tests: 0 passed, 2 failed"],
             ["running once more"]),
            # The fixture's setup is run again with the test that needs it.
            (["setup_flaky", "needs_setup"], 0,
             ["case.setup_flaky: passed on its retry", "case.needs_setup: passed on its retry",
              "tests: 2 passed, 0 failed"], []),
        ]
        for names, status, present, absent in cases:
            with self.subTest(names=names):
                rc, output = run_script(names)
                self.assertEqual(rc, status, output)
                for text in present:
                    self.assertIn(text, output)
                for text in absent:
                    self.assertNotIn(text, output)
                # ctest's own closing lines stay in the output.
                self.assertRegex(output, r"tests passed, \d+ tests failed out of \d+|100% tests passed")

    def test_refuses_its_own_options(self):
        for option in ("--repeat", "--repeat-until-fail", "--output-junit"):
            with self.subTest(option=option):
                out = subprocess.run([sys.executable, str(SCRIPT), option, "x"], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, timeout=30)
                self.assertEqual(out.returncode, 2, out.stdout)


if __name__ == "__main__":
    unittest.main()
