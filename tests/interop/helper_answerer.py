#!/usr/bin/python3
"""The real helper as the interop harness's answerer.

    ip netns exec <ns> /usr/bin/python3 helper_answerer.py --binary PATH [--connection-id ID]

Plays the agent service for one tavrin-desktop process and translates
between the harness protocol (JSON lines, see aiortc_answerer.py) and the
helper's pipe:
  harness {"type":"offer","sdp":...}        -> start_session {sdpType "offer", sdp, connectionId}
  harness {"type":"candidate","candidate":C} -> ice_candidate {candidate: the JSON text of C}
  helper  session_answer                     -> harness {"type":"answer","sdp":...}
  helper  ice_candidate                      -> harness {"type":"candidate","candidate": the decoded text}
  helper log "WebRTC connection state ..."   -> harness {"type":"state",...}
Every pipe line and the helper's log lines go to the harness as "log".

The helper runs with its fixed paths (/run/tavrin, /var/lib/tavrin) on
tmpfs mounts private to this process (ip netns exec gives us a mount
namespace of our own) and captures an Xvfb display started here, with a
root window whose colour changes ten times a second so that the picture
moves.
"""

import argparse
import importlib.machinery
import importlib.util
import json
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_PATH = os.path.join(HERE, "..", "..", "tools", "service-sim")
LOG_PATH = "/var/lib/tavrin/tavrin-desktop.log"
STATE_LINE = re.compile(r"WebRTC (connection|ICE) state for session \S+: (\S+)")

_emit_lock = threading.Lock()


def emit(msg):
    with _emit_lock:
        sys.stdout.write(json.dumps(msg) + "\n")
        sys.stdout.flush()


def log(text):
    emit({"type": "log", "text": text})


def load_simulator():
    loader = importlib.machinery.SourceFileLoader("service_sim", SIM_PATH)
    found = importlib.util.spec_from_loader("service_sim", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def private_directories():
    for d in ("/run/tavrin", "/var/lib/tavrin"):
        os.makedirs(d, mode=0o755, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", d], check=True)


def start_xvfb():
    """Xvfb on the first display number from 90 up whose lock file is free."""
    for number in range(90, 190):
        if os.path.exists("/tmp/.X%d-lock" % number):
            continue
        display = ":%d" % number
        proc = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and proc.poll() is None:
            probe = subprocess.run(["xsetroot", "-solid", "black"], env=dict(os.environ, DISPLAY=display),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if probe.returncode == 0:
                return proc, display
            time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    raise RuntimeError("no Xvfb display could be started")


def animate(display, stop):
    """The root window's colour steps through a ramp: something moves."""
    env = dict(os.environ, DISPLAY=display)
    i = 0
    while not stop.is_set():
        colour = "#%02x%02x%02x" % ((i * 7) % 256, (i * 13) % 256, (255 - i * 5) % 256)
        r = subprocess.run(["xsetroot", "-solid", colour], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        if r.returncode != 0 and i % 50 == 0:
            log("xsetroot failed: %s" % r.stderr.decode(errors="replace").strip())
        i += 1
        stop.wait(0.1)


def follow_log(stop):
    """The helper's log lines, and its connection states as harness states."""
    pos = 0
    states = {"connection": "new", "ICE": "new"}
    while not stop.is_set():
        try:
            with open(LOG_PATH, "rb") as f:
                f.seek(pos)
                data = f.read()
        except FileNotFoundError:
            data = b""
        if data:
            complete = data[:data.rfind(b"\n") + 1]
            pos += len(complete)
            for raw in complete.decode("utf-8", "replace").splitlines():
                text = raw[27:] if len(raw) > 27 else raw
                m = STATE_LINE.search(text)
                if m:
                    states[m.group(1)] = m.group(2)
                    emit({"type": "state", "ice": states["ICE"], "pc": states["connection"]})
                if text.startswith(("WebRTC", "Starting screen", "Failed", "[WebRTCHandler] Input",
                                    "[WebRTC] NewManager: Peer connection test")):
                    log("helper: " + text)
        stop.wait(0.05)


def helper_figures(pid):
    """Resident memory and CPU time of the helper so far, for the report."""
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = next(line.split()[1] for line in f if line.startswith("VmRSS:"))
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        cpu = (int(fields[11]) + int(fields[12])) / ticks
        return "rss_kb=%s cpu_s=%.2f" % (rss, cpu)
    except (OSError, StopIteration, IndexError, ValueError) as e:
        return "unavailable (%s)" % e


class OrderCheck:
    """The helper's messages for one start, in the order the bridge sends
    them: status "connecting" (creating), candidates, the answer, status
    "connecting" (answer sent), then only candidates; each candidate as the
    JSON text of an RTCIceCandidateInit with its mid and index repeated."""

    def __init__(self, connection_id):
        self.connection_id = connection_id
        self.stage = "idle"  # idle, creating, answered, waiting

    def see(self, msg):
        kind, payload = msg.get("type"), msg.get("payload") or {}
        if kind in ("status", "ice_candidate", "session_answer") and payload.get("connectionId") != self.connection_id:
            return "%s for connection %r" % (kind, payload.get("connectionId"))
        if kind == "status":
            state, text = payload.get("state"), payload.get("message")
            if state == "error":
                return "status error: %s" % text
            if (state, text, self.stage) == ("connecting", "Creating WebRTC session", "idle"):
                self.stage = "creating"
            elif (state, text, self.stage) == ("connecting", "Answer sent, waiting for connection", "answered"):
                self.stage = "waiting"
            else:
                return "status %s/%s after %s" % (state, text, self.stage)
        elif kind == "session_answer":
            if self.stage != "creating" or payload.get("sdpType") != "answer":
                return "answer (%s) after %s" % (payload.get("sdpType"), self.stage)
            self.stage = "answered"
        elif kind == "ice_candidate":
            if self.stage not in ("creating", "waiting"):
                return "candidate after %s" % self.stage
            try:
                init = json.loads(payload.get("candidate", ""))
            except ValueError:
                return "candidate text is not JSON: %r" % payload.get("candidate")
            if list(init) != ["candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"] or \
                    init["usernameFragment"] is not None or not init["candidate"].startswith("candidate:"):
                return "candidate record %r" % payload.get("candidate")
            if payload.get("sdpMid") != init["sdpMid"] or payload.get("sdpMLineIndex") != init["sdpMLineIndex"]:
                return "candidate fields differ from its record: %r" % payload
        elif kind == "error":
            return "error reply: %s" % msg.get("error")
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--connection-id", default="viewer-1")
    args = parser.parse_args()

    private_directories()
    xvfb, display = start_xvfb()
    stop = threading.Event()
    threading.Thread(target=animate, args=(display, stop), daemon=True).start()
    threading.Thread(target=follow_log, args=(stop,), daemon=True).start()

    service_sim = load_simulator()
    session = 100 + os.getpid() % 100000
    sim = service_sim.Simulator(session=session, out=sys.stderr)
    sim.listen()
    os.environ["DISPLAY"] = display
    sim.start_helper(args.binary)
    try:
        sim.accept(timeout=60)
        sim.wait_for("status", 60)  # "ready"
        log("helper ready on display %s" % display)

        order = OrderCheck(args.connection_id)

        def from_helper():
            while True:
                entry = sim.next_message(3600)
                if entry is None:
                    log("helper closed the pipe")
                    return
                msg = entry[2] or {}
                payload = msg.get("payload") or {}
                kind = msg.get("type")
                if kind == "session_answer":
                    emit({"type": "answer", "sdp": payload.get("sdp", "")})
                elif kind == "ice_candidate":
                    emit({"type": "candidate", "candidate": json.loads(payload.get("candidate", "{}"))})
                if kind != "heartbeat":
                    log("pipe: " + entry[1][:300])
                    problem = order.see(msg)
                    if problem:
                        emit({"type": "error", "text": "pipe: " + problem})

        threading.Thread(target=from_helper, daemon=True).start()

        def report_figures():
            while not stop.wait(2.0):
                log("helper figures: %s" % helper_figures(sim.helper.pid))

        threading.Thread(target=report_figures, daemon=True).start()

        for line in sys.stdin:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("type") == "offer":
                sim.send({"type": "start_session", "requestId": "start-1",
                          "payload": {"sdpType": "offer", "sdp": msg.get("sdp", ""),
                                      "connectionId": args.connection_id}})
            elif msg.get("type") == "candidate":
                cand = msg.get("candidate") or {}
                payload = {"candidate": json.dumps(cand, separators=(",", ":")),
                           "connectionId": args.connection_id}
                if cand.get("sdpMid") is not None:
                    payload["sdpMid"] = cand["sdpMid"]
                if cand.get("sdpMLineIndex") is not None:
                    payload["sdpMLineIndex"] = cand["sdpMLineIndex"]
                sim.send({"type": "ice_candidate", "payload": payload})
    finally:
        try:
            sim.send({"type": "shutdown", "payload": {"reason": "harness done", "timeout": 5000000000}})
        except Exception:  # noqa: BLE001 - the pipe may be gone already
            pass
        sim.close()
        try:
            sim.wait_helper(10)
        except Exception:  # noqa: BLE001
            sim.stop_helper()
        stop.set()
        time.sleep(0.2)
        xvfb.terminate()
        xvfb.wait(5)


if __name__ == "__main__":
    main()
