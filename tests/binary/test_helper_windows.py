#!/usr/bin/python3
"""End-to-end tests of tavrin-desktop.exe under wine.

    test_helper_windows.py --binary <tavrin-desktop.exe> --relay <tavrin-pipe-relay.exe> [unittest options]

The service simulator (tools/service-sim) listens on a loopback TCP port and
tools/pipe-relay, a Windows program of ours, serves the named pipe
\\\\.\\pipe\\TavrinDesktop_<id> and carries its bytes to the simulator.
scripts/test-windows.sh runs ctest, the wine server and therefore every
socket of the wine processes inside a network namespace of its own
(loopback only), and provides the wine prefix ($WINEPREFIX); elsewhere this
skips itself. The helper logs into the prefix's
C:\\ProgramData\\Tavrin, shared by the cases, which therefore run one after
the other and each read only the lines added during their run.
"""

import argparse
import importlib.machinery
import importlib.util
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_PATH = os.path.join(HERE, "..", "..", "tools", "service-sim")
OFFER = os.path.join(HERE, "..", "rtc", "sdp", "fixtures", "chromium_recvonly.sdp")
VERSION_LINE = b"tavrin-desktop 1.0.0 (built development)\n"
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} (.*)$")
SKIPPED = 77

BINARY = None
RELAY = None
STREAMING = False  # built with the streaming layer: sessions are answered


def load_simulator():
    loader = importlib.machinery.SourceFileLoader("service_sim", SIM_PATH)
    spec = importlib.util.spec_from_loader("service_sim", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


sim_module = load_simulator()


def log_dir():
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", "ProgramData", "Tavrin")


def log_path():
    return os.path.join(log_dir(), "tavrin-desktop.log")


def wine(exe, *args):
    return ["wine", exe] + list(args)


class Relay:
    """tavrin-pipe-relay.exe serving one pipe for one simulator."""

    def __init__(self, session, port):
        self.out = tempfile.NamedTemporaryFile(prefix="tavrin-relay-")
        self.proc = subprocess.Popen(wine(RELAY, "\\\\.\\pipe\\TavrinDesktop_%d" % session, str(port)),
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(self.out.name, "rb") as f:
                if b"listening" in f.read():
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.close()
        raise RuntimeError("pipe relay did not start")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.wait(timeout=10)  # it ends with the conversation
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


class WindowsHelperTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        try:
            self.log_start = os.path.getsize(log_path())
        except FileNotFoundError:
            self.log_start = 0
        self.cleanups = []

    def tearDown(self):
        for step in reversed(self.cleanups):
            step()

    # -- helpers -------------------------------------------------------------

    def log_messages(self):
        """Messages logged since the case started, without the time stamps."""
        try:
            with open(log_path(), "rb") as f:
                f.seek(self.log_start)
                text = f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return []
        for line in text.splitlines():
            self.assertRegex(line, LOG_LINE)
        return [LOG_LINE.match(line).group(1) for line in text.splitlines()]

    def run_helper(self, *args, timeout=60):
        start = time.monotonic()
        proc = subprocess.run(wine(BINARY, *args), stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return proc.returncode, proc.stdout, proc.stderr, time.monotonic() - start

    def serve(self, session, auth_mode="ok"):
        sim = sim_module.Simulator(session, auth_mode=auth_mode, out=io.StringIO())
        sim.listen_tcp()
        relay = Relay(session, sim.port)
        self.cleanups.append(relay.close)
        self.cleanups.append(sim.close)
        return sim

    def start_helper(self, sim, session_id):
        proc = subprocess.Popen(wine(BINARY, "--session-id", str(session_id), "--token", sim.token),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sim.helper = proc

        def stop():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.cleanups.append(stop)
        return proc

    def expect_message(self, sim, msg_type, timeout):
        entry = sim.wait_for(msg_type, timeout=timeout)
        self.assertIsNotNone(entry, "no %s message" % msg_type)
        return entry

    def next_reply(self, sim, timeout=10):
        """The next message from the helper that is not a heartbeat, parsed."""
        while True:
            entry = sim.next_message(timeout)
            self.assertIsNotNone(entry, "no reply")
            if entry[2] is None or entry[2].get("type") != "heartbeat":
                return entry[2]

    def assertInOrder(self, messages, expected):
        pos = 0
        for want in expected:
            while pos < len(messages) and messages[pos] != want:
                pos += 1
            self.assertLess(pos, len(messages), "log lacks %r (in order):\n%s" % (want, "\n".join(messages)))
            pos += 1

    def answer_and_stop(self, sim, proc):
        # A viewer's offer (Chromium's, receive-only) is answered by the
        # streaming build: the OpenH264 DLL beside the executable, the
        # encoders of the start-up test and a peer connection all work
        # under wine. Candidates found while the answer waits come first.
        with open(OFFER, newline="") as f:
            offer = f.read()
        sim.send(json.dumps({"type": "start_session", "requestId": "s1", "payload": {
            "sdpType": "offer", "sdp": offer, "connectionId": "c1"}}))
        self.assertEqual(self.next_reply(sim, 30), {"type": "status", "payload": {
            "state": "connecting", "message": "Creating WebRTC session", "connectionId": "c1"}})
        got = self.next_reply(sim, 60)
        while got["type"] == "ice_candidate":
            self.assertEqual(got["payload"]["connectionId"], "c1")
            record = json.loads(got["payload"]["candidate"])
            self.assertEqual(list(record), ["candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"])
            got = self.next_reply(sim, 30)
        self.assertEqual(got["type"], "session_answer", got)
        self.assertEqual((got["payload"]["sdpType"], got["payload"]["connectionId"]), ("answer", "c1"))
        self.assertIn("a=setup:active\r\n", got["payload"]["sdp"])
        self.assertIn("a=rtpmap:", got["payload"]["sdp"])
        self.assertIn("H264/90000", got["payload"]["sdp"])
        self.assertEqual(self.next_reply(sim, 30), {"type": "status", "payload": {
            "state": "connecting", "message": "Answer sent, waiting for connection", "connectionId": "c1"}})
        with open(os.path.join(log_dir(), "last_sdp.txt"), newline="") as f:
            self.assertEqual(f.read(), offer)
        sim.send('{"type":"ice_candidate","payload":{"connectionId":"c1","candidate":"{}"}}')
        sim.send('{"type":"stop_session","payload":{"connectionId":"c1","reason":"viewer left"}}')
        status = self.next_reply(sim, 30)
        while status["type"] == "ice_candidate":
            status = self.next_reply(sim, 30)
        self.assertEqual(status, {"type": "status", "payload": {
            "state": "disconnected", "message": "Session stopped", "connectionId": "c1"}})
        self.assertIsNone(proc.poll())

    # -- cases -----------------------------------------------------------------

    def test_1_version_line_touches_no_log(self):
        shutil.rmtree(log_dir(), ignore_errors=True)
        code, out, err, _ = self.run_helper("--version")
        self.assertEqual(code, 0)
        self.assertEqual(out, VERSION_LINE)  # no "\r\n" on Windows either
        self.assertEqual(err, b"")
        self.assertFalse(os.path.exists(log_dir()))

    def test_2_missing_session_id(self):
        code, out, err, _ = self.run_helper("--token", "x")
        self.assertEqual((code, out, err), (1, b"", b""))
        self.assertInOrder(self.log_messages(),
                           ["tavrin-desktop starting, version=1.0.0, sessionID=0", "--session-id is required"])

    def test_3_no_service(self):
        code, _, _, elapsed = self.run_helper("--session-id", "102", "--token", "t")
        self.assertEqual(code, 1)
        self.assertGreaterEqual(elapsed, 9.5)
        self.assertLess(elapsed, 20)
        messages = self.log_messages()
        pipe = "\\\\.\\pipe\\TavrinDesktop_102"
        attempts = [m for m in messages if m.startswith("[IPC Client] Connection attempt failed: open %s: " % pipe)
                    and m.endswith(", retrying...")]
        # Twenty attempts 500 ms apart fill the 10 s; under wine each failed
        # dial and its log line cost a few more milliseconds (wine server
        # round trips), which on a loaded machine can push the last one past
        # the deadline.
        self.assertGreaterEqual(len(attempts), 18, "\n".join(messages))
        self.assertLessEqual(len(attempts), 20, "\n".join(messages))
        last = [m for m in messages if m.startswith("Failed to connect to service: ")]
        self.assertEqual(len(last), 1, "\n".join(messages))
        self.assertTrue(last[0].startswith("Failed to connect to service: failed to connect to pipe after 10s: "
                                           "open %s: " % pipe), last[0])

    def test_4_auth_refused(self):
        sim = self.serve(104, auth_mode="error")
        proc = self.start_helper(sim, 104)
        sim.accept(timeout=30)
        self.assertEqual(proc.wait(timeout=30), 8)
        self.assertIn("Authentication failed: auth failed: invalid token", self.log_messages())

    def test_5_session_life_with_second_instance_and_shutdown(self):
        # A session ID above 32 bits: the mutex keeps the full number, the
        # pipe and the messages its low 32 bits.
        session = 4294967299
        sim = self.serve(3)
        proc = self.start_helper(sim, session)
        sim.accept(timeout=30)
        _, _, auth = self.expect_message(sim, "auth", 30)
        self.assertEqual(auth["payload"]["sessionId"], 3)
        self.assertIsInstance(auth["payload"]["pid"], int)
        ready_at, _, ready = self.expect_message(sim, "status", 30)
        self.assertEqual(ready["payload"]["state"], "ready")
        beat_at, _, beat = self.expect_message(sim, "heartbeat", 15)
        self.assertEqual(sorted(beat["payload"]), ["sessionId", "timestamp"])
        self.assertEqual(beat["payload"]["sessionId"], 3)
        self.assertGreater(beat_at - ready_at, 3.5)
        self.assertLess(beat_at - ready_at, 8)

        code, _, _, _ = self.run_helper("--session-id", str(session), "--token", "other")
        self.assertEqual(code, 7)
        mutex = "Global\\TavrinDesktop_%d" % session
        self.assertIn("Failed to acquire mutex %s: mutex already owned by another instance" % mutex,
                      self.log_messages())

        if STREAMING:
            self.answer_and_stop(sim, proc)
        else:
            # Built without the streaming layer: a viewer's start is refused
            # with an error status and an error reply; a stop and a candidate
            # are harmless.
            refusal = "screen streaming is not available in this build"
            sim.send('{"type":"start_session","requestId":"s1",'
                     '"payload":{"sdpType":"offer","sdp":"v=0\\r\\n","connectionId":"c1"}}')
            status = self.next_reply(sim)
            self.assertEqual((status["type"], status["payload"]["state"], status["payload"]["message"]),
                             ("status", "error", refusal))
            self.assertEqual(self.next_reply(sim), {"type": "error", "requestId": "s1", "error": refusal})
            sim.send('{"type":"ice_candidate","payload":{"connectionId":"c1","candidate":"{}"}}')
            sim.send('{"type":"stop_session","payload":{"connectionId":"c1","reason":"viewer left"}}')
            status = self.next_reply(sim)
            self.assertEqual((status["type"], status["payload"]["state"]), ("status", "disconnected"))
            self.assertIsNone(proc.poll())

        sim.send('{"type":"shutdown","payload":{"reason":"test","timeout":30000000000}}')
        time.sleep(0.5)
        self.assertIsNone(proc.poll(), "a shutdown request alone does not end the helper")
        sim.close()
        self.assertEqual(proc.wait(timeout=30), 6)
        messages = self.log_messages()
        self.assertInOrder(messages, [
            "tavrin-desktop starting, version=1.0.0, sessionID=%d" % session,
            "Acquired mutex: " + mutex,
        ] + ([
            "[WebRTC] NewManager: OpenH264 pre-loaded successfully",
            "[WebRTC] NewManager: Both test encoders created and closed successfully",
            "[WebRTC] NewManager: Peer connection test passed",
        ] if STREAMING else []) + [
            "[IPC Client] Connecting to \\\\.\\pipe\\TavrinDesktop_3",
            "[IPC Client] Connected to service pipe",
            "Helper initialized and ready",
        ] + ([
            "[WebRTCHandler] Starting session, connectionID=c1, sdpType=offer",
            "[WebRTCHandler] Stopping session, connectionID=c1",
        ] if STREAMING else []) + [
            "[Helper] Shutdown requested, reason=test, timeout=30s",
            "[IPC Client] Service disconnected",
            "Helper exiting with code 6",
        ])
        self.assertFalse([m for m in messages if m.startswith("IPC loop error")], "\n".join(messages))
        self.assertFalse([m for m in messages if sim.token in m], "the token was logged")


def main():
    global BINARY, RELAY, STREAMING
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--streaming", action="store_true", help="the build streams (it answers sessions)")
    args, rest = parser.parse_known_args()
    BINARY, RELAY, STREAMING = args.binary, args.relay, args.streaming
    if "WINEPREFIX" not in os.environ or shutil.which("wine") is None:
        print("skipped: needs wine and a WINEPREFIX (scripts/test-windows.sh)")
        return SKIPPED
    if os.environ.get("TAVRIN_PRIVATE_NETNS") != os.readlink("/proc/self/ns/net"):
        print("skipped: runs only in a private network namespace (scripts/test-windows.sh)")
        return SKIPPED
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
