#!/usr/bin/python3
"""End-to-end tests of the real tavrin-desktop binary.

    test_helper_binary.py --binary <path to tavrin-desktop> [unittest options]

Each case of helper_cases.py runs in a namespace of its own (private mounts
over the helper's fixed directories, loopback-only network), all of them at
once so that the slow ones (ten seconds of failed dials, a five-second
heartbeat) overlap; the tests below judge what each case observed. Needs
root; exits with 77 (skipped) without it.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CASES_SCRIPT = os.path.join(HERE, "helper_cases.py")
DEMO_SCRIPT = os.path.join(HERE, "..", "..", "tools", "demo-ipc.sh")
PYTHON = "/usr/bin/python3"
SKIPPED = 77

sys.path.insert(0, HERE)
from helper_cases import CASES, host_namespaces  # noqa: E402

BINARY = None
LOG_LINE = re.compile(r"^\d{4}/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{6} (.*)$")
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)$")
VERSION_LINE = "tavrin-desktop 1.0.0 (built development)\n"


class Launched:
    """One background run: a case in its namespace, or the demo script."""

    def __init__(self, argv):
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL)
        self.outcome = None

    def finish(self, timeout=120):
        if self.outcome is None:
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.out.seek(0)
            self.err.seek(0)
            self.outcome = (self.proc.returncode, self.out.read().decode("utf-8", "replace"),
                            self.err.read().decode("utf-8", "replace"))
        return self.outcome


RUNS = {}


def setUpModule():
    # Mount points for the private tmpfs copies; the host's stay empty.
    for d in ("/var/lib/tavrin", "/run/tavrin"):
        os.makedirs(d, mode=0o755, exist_ok=True)
    os.environ["TAVRIN_HOST_NAMESPACES"] = host_namespaces()
    for name in CASES:
        RUNS[name] = Launched(["unshare", "--mount", "--net", "--fork", "--propagation", "private",
                               PYTHON, CASES_SCRIPT, name, BINARY])
    RUNS["demo"] = Launched(["sh", DEMO_SCRIPT, BINARY])


def tearDownModule():
    for run in RUNS.values():
        run.finish()


def messages_of(log):
    return [m.group(4) for m in map(LOG_LINE.match, (log or "").splitlines()) if m]


def describe(result):
    parts = []
    for key in ("error", "transcript", "log"):
        if result.get(key):
            parts.append("--- %s\n%s" % (key, result[key]))
    for i, out in enumerate(result.get("outputs", [])):
        if out["stdout"] or out["stderr"]:
            parts.append("--- helper %d\nstdout: %r\nstderr: %r" % (i, out["stdout"], out["stderr"]))
    return "\n".join(parts)


class BinaryTestCase(unittest.TestCase):
    maxDiff = None

    def case(self, name):
        code, out, err = RUNS[name].finish()
        if code != 0:
            self.fail("case %s did not run (status %s):\n%s%s" % (name, code, out, err))
        result = json.loads(out)
        if result.get("error"):
            self.fail("case %s failed to play:\n%s" % (name, describe(result)))
        return result

    def assertInOrder(self, log, expected, result):
        """The expected messages appear in the log in this order (others may come between)."""
        got = messages_of(log)
        pos = 0
        for want in expected:
            while pos < len(got) and got[pos] != want:
                pos += 1
            if pos == len(got):
                self.fail("log lacks %r (in order)\n%s" % (want, describe(result)))
            pos += 1

    def assertLogHas(self, result, message, count=None):
        found = messages_of(result["log"]).count(message)
        if count is None:
            self.assertGreaterEqual(found, 1, "log lacks %r\n%s" % (message, describe(result)))
        else:
            self.assertEqual(found, count, "log holds %r %d times\n%s" % (message, found, describe(result)))


class StartTest(BinaryTestCase):
    def test_version_prints_its_line_and_touches_no_log(self):
        r = self.case("version")
        self.assertEqual(r["code"], 0)
        self.assertEqual(r["outputs"][0], {"stdout": VERSION_LINE, "stderr": ""})
        self.assertFalse(r["log_dir_exists"], "the version option created " + "/var/lib/tavrin")

    def test_missing_session_id_is_logged_to_a_new_log_file(self):
        r = self.case("no_session")
        self.assertEqual(r["code"], 1, describe(r))
        self.assertEqual(messages_of(r["log"]),
                         ["tavrin-desktop starting, version=1.0.0, sessionID=0", "--session-id is required"])
        self.assertEqual(r["outputs"][0], {"stdout": "", "stderr": ""})
        self.assertEqual(r["files"]["/var/lib/tavrin"], {"mode": 0o755, "uid": 0})
        self.assertEqual(r["files"]["/var/lib/tavrin/tavrin-desktop.log"]["mode"], 0o644)


class InstanceLockTest(BinaryTestCase):
    LOCK = "/run/tavrin/TavrinDesktop_5.lock"

    def test_second_helper_of_a_session_exits_7(self):
        r = self.case("second_instance")
        self.assertTrue(r["first_acquired"], describe(r))
        self.assertEqual(r["code"], 7, describe(r))
        self.assertLogHas(r, "Failed to acquire mutex %s: mutex already owned by another instance" % self.LOCK, 1)
        self.assertTrue(r["first_running"], "the refused helper disturbed the running one")
        # The helper made its lock directory itself, root's and 0755.
        self.assertEqual(r["files"]["/run/tavrin"], {"mode": 0o755, "uid": 0})

    def test_lock_of_a_killed_helper_is_acquired(self):
        r = self.case("abandoned_lock")
        self.assertTrue(r["first_acquired"] and r["second_acquired"], describe(r))
        self.assertLogHas(r, "Acquired mutex: " + self.LOCK, 2)
        self.assertNotIn("Failed to acquire mutex", r["log"])
        self.assertEqual(r["code"], 1, describe(r))  # interrupted while dialling


class ConnectTest(BinaryTestCase):
    def test_no_service_gives_up_after_twenty_attempts(self):
        r = self.case("no_service")
        self.assertEqual(r["code"], 1, describe(r))
        self.assertTrue(9 <= r["elapsed"] <= 14, "gave up after %.1f s" % r["elapsed"])
        attempts = [m for m in map(LOG_LINE.match, r["log"].splitlines())
                    if m and m.group(4).startswith("[IPC Client] Connection attempt failed: ")]
        # Twenty at 500 ms; a loaded machine may stretch the sleeps out of one.
        self.assertIn(len(attempts), (19, 20), describe(r))
        causes = [m.group(4)[len("[IPC Client] Connection attempt failed: "):] for m in attempts]
        for cause in causes:
            self.assertTrue(cause.endswith(", retrying..."), cause)
            self.assertIn("/run/tavrin/TavrinDesktop_2", cause)  # names the pipe
        last = causes[-1][:-len(", retrying...")]
        self.assertEqual(messages_of(r["log"])[-1],
                         "Failed to connect to service: failed to connect to pipe after 10s: " + last)

    def test_interrupt_while_dialling_cancels_the_connect(self):
        r = self.case("interrupt_connect")
        self.assertTrue(r["attempting"], describe(r))
        self.assertEqual(r["code"], 1, describe(r))
        self.assertLess(r["exit_after"], 3)
        self.assertInOrder(r["log"], ["Received signal: interrupt, shutting down",
                                      "Failed to connect to service: context canceled"], r)

    def test_untrusted_server_never_sees_the_token(self):
        r = self.case("untrusted_server")
        self.assertGreaterEqual(r["server_connections"], 1, describe(r))
        self.assertEqual(r["server_bytes"], 0, "the helper wrote to a server of another user")
        self.assertIn("[IPC Client] Connection attempt failed: ", r["log"])
        self.assertEqual(r["code"], 1, describe(r))


class AuthTest(BinaryTestCase):
    def test_refused_authentication_exits_8(self):
        table = [
            ("auth_error", "Authentication failed: auth failed: invalid token"),
            ("auth_wrong_type", "Authentication failed: unexpected response type: status"),
            # No reply at all: the 10 s read deadline's time-out, wrapped.
            ("auth_silent", "Authentication failed: failed to read auth response: "),
        ]
        for name, expected in table:
            with self.subTest(name):
                r = self.case(name)
                self.assertEqual(r["code"], 8, describe(r))
                last = messages_of(r["log"])[-1]
                if expected.endswith(": "):
                    self.assertTrue(last.startswith(expected) and "i/o timeout" in last, last)
                else:
                    self.assertEqual(last, expected)
                types = [json.loads(m["raw"])["type"] for m in r["messages"]]
                self.assertEqual(types, ["auth"], "nothing but auth may follow a refusal")


class RunningTest(BinaryTestCase):
    def test_auth_message(self):
        r = self.case("ready_heartbeat")
        self.assertEqual(r["messages"][0]["raw"],
                         '{"type":"auth","requestId":"auth-1","payload":{"token":"%s","sessionId":4,"pid":%d}}'
                         % (r["token"], r["pid"]))

    def test_ready_status_then_heartbeat_five_seconds_later(self):
        r = self.case("ready_heartbeat")
        msgs = r["messages"]
        self.assertEqual(msgs[1]["raw"], '{"type":"status","payload":{"state":"ready","message":"Helper ready"}}')
        beat = next(m for m in msgs if json.loads(m["raw"])["type"] == "heartbeat")
        delay = beat["t"] - msgs[1]["t"]
        self.assertTrue(4 <= delay <= 7, "first heartbeat %.2f s after ready" % delay)
        decoded = json.loads(beat["raw"])
        self.assertEqual(list(decoded), ["type", "payload"])
        self.assertEqual(list(decoded["payload"]), ["timestamp", "sessionId"])
        self.assertEqual(decoded["payload"]["sessionId"], 4)
        self.assertRegex(decoded["payload"]["timestamp"], RFC3339)

    def test_start_up_log_then_service_closing_exits_1(self):
        r = self.case("ready_heartbeat")
        self.assertEqual(r["code"], 1, describe(r))
        self.assertInOrder(r["log"], [
            "tavrin-desktop starting, version=1.0.0, sessionID=4",
            "Acquired mutex: /run/tavrin/TavrinDesktop_4.lock",
            # The self-test is over before the service sees the helper.
            "[WebRTC] NewManager: Pre-loading OpenH264...",
            "[WebRTC] NewManager: Both test encoders created and closed successfully",
            "[WebRTC] NewManager: Peer connection test passed",
            "[IPC Client] Connecting to /run/tavrin/TavrinDesktop_4",
            "[IPC Client] Connected to service pipe",
            "[IPC Client] Authenticating with service",
        ], r)
        authenticated = [m for m in messages_of(r["log"]) if m.startswith("[IPC Client] Authenticated, ")]
        self.assertEqual(len(authenticated), 1, describe(r))
        self.assertTrue(authenticated[0].startswith("[IPC Client] Authenticated, capabilities: [webrtc input], "
                                                    "expires: "), authenticated[0])
        self.assertInOrder(r["log"], [
            "Helper initialized and ready",
            "[IPC Client] Service disconnected",
            "IPC loop error: service disconnected",
            "Helper exiting with code 1",
        ], r)

    def test_shutdown_then_service_closing_exits_6(self):
        r = self.case("shutdown")
        self.assertTrue(r["handled"], describe(r))
        self.assertTrue(r["running_after_shutdown"], "shutdown alone must not end the helper")
        self.assertEqual(r["code"], 6, describe(r))
        self.assertLogHas(r, "[Helper] Shutdown requested, reason=test, timeout=30s", 2)
        self.assertInOrder(r["log"], ["[Helper] Shutdown requested, reason=test, timeout=30s",
                                      "[IPC Client] Service disconnected",
                                      "Helper exiting with code 6"], r)
        self.assertNotIn("IPC loop error", r["log"])

    def test_session_requests_reach_the_bridge_in_order(self):
        r = self.case("sessions")
        for key, cid in (("first", "c1"), ("again", "c1"), ("other", "c2")):
            got = [json.loads(line) for line in r[key]]
            self.assertGreaterEqual(len(got), 3, describe(r))
            self.assertEqual(got[0], {"type": "status", "payload": {
                "state": "connecting", "message": "Creating WebRTC session", "connectionId": cid}}, describe(r))
            self.assertEqual(got[-1], {"type": "status", "payload": {
                "state": "connecting", "message": "Answer sent, waiting for connection", "connectionId": cid}},
                describe(r))
            answer = got[-2]
            self.assertEqual(answer["type"], "session_answer", describe(r))
            self.assertEqual(answer["payload"]["sdpType"], "answer")
            self.assertEqual(answer["payload"]["connectionId"], cid)
            self.assertIn("a=setup:active\r\n", answer["payload"]["sdp"])
            for c in got[1:-2]:  # candidates found while the answer waited
                self.assertEqual(c["type"], "ice_candidate", describe(r))
                record = json.loads(c["payload"]["candidate"])
                self.assertEqual(list(record), ["candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"])
        stopped = '{"type":"status","payload":{"state":"disconnected","message":"Session stopped","connectionId":"%s"}}'
        self.assertEqual(r["stop_first"], stopped % "c1", describe(r))
        self.assertEqual(r["stop_other"], stopped % "c2", describe(r))
        self.assertEqual(r["copy_mode"], "0o600")
        self.assertTrue(r["copy_is_offer"])
        self.assertEqual(r["code"], 6, describe(r))
        self.assertInOrder(r["log"], [
            "[WebRTCHandler] Starting session, connectionID=c1, sdpType=offer",
            "WebRTC session c1 created (quality: medium, 1920x1080@15fps, 1500kbps)",
            "[WebRTCHandler] Stopping session, connectionID=c1",
            "WebRTC session c1 stopped",
            "[WebRTCHandler] Starting session, connectionID=c2, sdpType=offer",
            "[WebRTCHandler] Stopping session, connectionID=c2",
            "WebRTC session c2 stopped",
            "[Helper] Shutdown requested, reason=done, timeout=0s",
            "Helper exiting with code 6",
        ], r)

    def test_stop_requests_are_answered_with_a_status_and_unknown_types_are_not(self):
        r = self.case("dispatch_interrupt")
        stopped = '{"type":"status","payload":{"state":"disconnected","message":"Session stopped","connectionId":"c1"}}'
        self.assertEqual(r["replies"], [stopped, stopped], describe(r))
        self.assertLogHas(r, "[Helper] StopSession received, connectionID=c1, reason=", 2)
        self.assertLogHas(r, "[WebRTCHandler] Stopping session, connectionID=c1", 2)
        self.assertLogHas(r, "[IPC Client] Unknown message type: no_such_type", 1)
        self.assertNotIn("Unknown message type: heartbeat_ack", r["log"])
        self.assertNotIn("Unknown message type: auth_ok", r["log"])

    def test_interrupt_while_running_exits_0_within_a_second(self):
        r = self.case("dispatch_interrupt")
        self.assertEqual(r["code"], 0, describe(r))
        self.assertLess(r["exit_after"], 3)
        self.assertInOrder(r["log"], ["Received signal: interrupt, shutting down", "Helper exiting with code 0"], r)
        self.assertNotIn("IPC loop error", r["log"])

    def test_termination_events_exit_0_and_repeats_are_absorbed(self):
        for name in ("signal_TERM", "signal_HUP"):
            with self.subTest(name):
                r = self.case(name)
                self.assertEqual(r["code"], 0, describe(r))
                self.assertLogHas(r, "Received signal: terminated, shutting down", 1)
                self.assertInOrder(r["log"], ["Helper exiting with code 0"], r)

    def test_line_split_over_the_read_deadline_survives_and_empty_line_ends_the_loop(self):
        r = self.case("split_and_bad_line")
        self.assertEqual(r["split_reply"],
                         '{"type":"status","payload":{"state":"disconnected","message":"Session stopped",'
                         '"connectionId":"c1"}}', describe(r))
        self.assertEqual(r["code"], 1, describe(r))
        loop_errors = [m for m in messages_of(r["log"]) if m.startswith("IPC loop error: ")]
        self.assertEqual(len(loop_errors), 1, describe(r))
        self.assertTrue(loop_errors[0].startswith("IPC loop error: invalid JSON: "), loop_errors[0])

    def test_wide_session_id_uses_its_low_32_bits_for_the_pipe(self):
        r = self.case("wide_session")
        self.assertEqual(r["code"], 0, describe(r))
        self.assertInOrder(r["log"], [
            "tavrin-desktop starting, version=1.0.0, sessionID=4294967299",
            "Acquired mutex: /run/tavrin/TavrinDesktop_4294967299.lock",
            "[IPC Client] Connecting to /run/tavrin/TavrinDesktop_3",
        ], r)
        self.assertTrue(r["lock_exists"])
        self.assertEqual(json.loads(r["messages"][0]["raw"])["payload"]["sessionId"], 3)


class SafetyAndLayoutTest(BinaryTestCase):
    def test_token_is_never_written_anywhere(self):
        for name in CASES:
            with self.subTest(name):
                r = self.case(name)
                self.assertEqual(r["token_leaks"], [], describe(r))

    def test_every_log_line_has_the_layout(self):
        for name in CASES:
            with self.subTest(name):
                r = self.case(name)
                for line in (r["log"] or "").splitlines():
                    self.assertRegex(line, LOG_LINE)


class DemoTest(BinaryTestCase):
    def test_demo_shows_the_exchange_with_the_token_masked(self):
        code, out, err = RUNS["demo"].finish()
        self.assertEqual(code, 0, out + err)
        self.assertIn('"type":"auth","requestId":"auth-1","payload":{"token":"***"', out)
        self.assertNotRegex(out, r'"token":"(?!\*\*\*")')
        for needle in ('<< {"type":"status","payload":{"state":"ready","message":"Helper ready"}}',
                       '<< {"type":"heartbeat"', '>> {"type":"shutdown"', "helper exited with code 6"):
            self.assertIn(needle, out)


def main():
    global BINARY
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--binary":
        print("usage: %s --binary PATH [unittest options]" % sys.argv[0], file=sys.stderr)
        return 2
    BINARY = os.path.abspath(args[1])
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("the binary tests need root and unshare: skipped")
        return SKIPPED
    program = unittest.main(argv=[sys.argv[0]] + args[2:], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
