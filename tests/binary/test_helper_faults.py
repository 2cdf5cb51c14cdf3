#!/usr/bin/python3
"""Faults and load against the real tavrin-desktop binary.

    test_helper_faults.py --binary <path> [--soak] [unittest options]

Runs the cases of fault_cases.py, each in private namespaces (see
helper_cases.py), side by side, and judges what they observed. --soak runs
the 1,000-cycle session soak alone instead (long; not part of CI). Needs
root; exits with 77 (skipped) without it.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
from helper_cases import host_namespaces  # noqa: E402
from process_figures import growth_problems  # noqa: E402
from test_helper_binary import describe, messages_of  # noqa: E402

PYTHON = "/usr/bin/python3"
SKIPPED = 77
BINARY = None
SOAK = False
RUNS = {}


class Launched:
    def __init__(self, name):
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(["unshare", "--mount", "--net", "--fork", "--propagation", "private",
                                      PYTHON, os.path.join(HERE, "fault_cases.py"), name, BINARY],
                                     stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL)
        self.result = None

    def finish(self, timeout=3000):
        if self.result is None:
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.out.seek(0)
            self.err.seek(0)
            out, err = self.out.read().decode("utf-8", "replace"), self.err.read().decode("utf-8", "replace")
            try:
                self.result = json.loads(out)
            except ValueError:
                self.result = {"error": "case did not run (status %s):\n%s%s" % (self.proc.returncode, out, err)}
        return self.result


def setUpModule():
    for d in ("/var/lib/tavrin", "/run/tavrin"):
        os.makedirs(d, mode=0o755, exist_ok=True)
    os.environ["TAVRIN_HOST_NAMESPACES"] = host_namespaces()
    names = ["session_soak"] if SOAK else \
        ["session_cycles", "session_cycles_new_ids", "hostile_payloads", "service_vanishes"]
    for name in names:
        RUNS[name] = Launched(name)


def tearDownModule():
    for run in RUNS.values():
        run.finish()


class FaultTestCase(unittest.TestCase):
    maxDiff = None

    def case(self, name):
        if name not in RUNS:
            self.skipTest("runs with --soak only" if name.startswith("session_soak") else "not run with --soak")
        r = RUNS[name].finish()
        if r.get("error"):
            self.fail("case %s failed to play:\n%s" % (name, describe(r)))
        return r


class SessionCyclesTest(FaultTestCase):
    def check_cycles(self, name):
        r = self.case(name)
        print("\n%s: %d cycles in %s s, before %s, after %s, resident kB on the way %s" % (
            name, r["cycles"], r["cycles_s"], r["before"], r["after"], r["rss_series_kb"]), file=sys.stderr)
        self.assertEqual(r["problems"], [], "%d problems" % r["problem_count"])
        self.assertEqual(r["stops_answered"], r["cycles"])
        self.assertEqual(r["code"], 6, describe(r))
        self.assertEqual(growth_problems(r["before"], r["after"]), [])

    def test_start_stop_cycles_leave_files_threads_and_memory_as_they_were(self):
        self.check_cycles("session_cycles")

    # Every viewer connection brings a new ID: stopped sessions must not
    # pile up in the manager with their sockets and buffers.
    def test_cycles_with_a_new_connection_id_each_leave_nothing_either(self):
        self.check_cycles("session_cycles_new_ids")

    def test_soak_of_a_thousand_cycles(self):
        self.check_cycles("session_soak")



class HostilePayloadTest(FaultTestCase):
    def test_each_bad_payload_costs_only_itself_and_a_bad_line_ends_the_loop(self):
        r = self.case("hostile_payloads")
        outcomes = {o["name"]: o for o in r["outcomes"]}
        for o in r["outcomes"]:
            print("  %-40s %s" % (o["name"], o["replies"][:2]), file=sys.stderr)
        for o in r["outcomes"]:
            with self.subTest(o["name"]):
                self.assertTrue(o["alive"], describe(r))
                self.assertTrue(o["probe_answered"], o)
        self.assertEqual(len(outcomes), len(r["outcomes"]), "case names repeat")
        # Offers that cannot be answered say so with a status "error" for
        # their ID (or an error reply to their request).
        for name in ("offer that is not SDP", "offer with 2,000 media sections",
                     "offer with binary junk", "sdpType answer", "start without payload",
                     "start with payload of wrong types", "start nested 60 deep",
                     # Candidates that cannot be read get an error reply.
                     "candidate that is not JSON", "candidate text of garbage",
                     "candidate with bad address and port"):
            with self.subTest(name):
                errors = [m for m in outcomes[name]["replies"] if m["type"] == "error" or
                          (m["type"] == "status" and m.get("state") == "error")]
                self.assertTrue(errors, "no error for %r: %s" % (name, outcomes[name]["replies"]))
        # One long attribute line is no amplification: within the pipe's line
        # limit it may be answered like any offer.
        big = outcomes["offer of 900 KB of attributes"]["replies"]
        self.assertIn(big[-1].get("state"), ("connecting", "error"), big)
        live = outcomes["live session"]["replies"]
        self.assertEqual(live[-1].get("message"), "Answer sent, waiting for connection", live)
        # Every candidate reached the live session: no bad one ended it.
        self.assertNotIn("Received ICE candidate but no active session", r["log"])
        self.assertEqual(r["code"], 1, describe(r))
        loop_errors = [m for m in messages_of(r["log"]) if m.startswith("IPC loop error: ")]
        self.assertEqual(len(loop_errors), 1, describe(r))
        self.assertTrue(loop_errors[0].startswith("IPC loop error: invalid JSON: "), loop_errors[0])


class ServiceVanishesTest(FaultTestCase):
    def test_helper_exits_1_soon_and_leaves_nothing_behind(self):
        r = self.case("service_vanishes")
        print("\nservice_vanishes: exit %s after %s s" % (r["code"], r["exit_after_s"]), file=sys.stderr)
        self.assertTrue(r["answered"], describe(r))
        self.assertEqual(r["code"], 1, describe(r))
        self.assertLess(r["exit_after_s"], 2.5, "the read deadline is 1 s")
        self.assertEqual(r["left_behind"], [], "processes left in the namespace")
        self.assertTrue(r["lock_free"], "the session lock is still held")
        self.assertIn("Helper exiting with code 1", r["log"])


def main():
    global BINARY, SOAK
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--binary":
        print("usage: %s --binary PATH [--soak] [unittest options]" % sys.argv[0], file=sys.stderr)
        return 2
    BINARY = os.path.abspath(args[1])
    rest = args[2:]
    if "--soak" in rest:
        SOAK = True
        rest.remove("--soak")
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("the binary tests need root and unshare: skipped")
        return SKIPPED
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
