#!/usr/bin/python3
"""The real helper as the answerer of the field scenarios (field_scenarios.py):
helper_answerer.py's set-up (private directories, an Xvfb display whose root
colour changes ten times a second, the service simulator on the helper's
pipe), with any number of connections at once, each named by the harness.

    ip netns exec <ns> /usr/bin/python3 field_answerer.py --binary PATH

On standard input (JSON lines), every message names its connection:
  {"type":"offer","sdp":S,"connectionId":ID}             -> start_session
  {"type":"candidate","candidate":C,"connectionId":ID}   -> ice_candidate (C as JSON text)
  {"type":"stop","connectionId":ID}                      -> stop_session (any ID, known or not)
On standard output:
  {"type":"timing","helper_pid":P,...}                   once the helper is ready
  {"type":"answer","sdp":S,"connectionId":ID}            the helper's session_answer
  {"type":"candidate","candidate":C,"connectionId":ID}   the helper's ice_candidate, decoded
  {"type":"status","connectionId":ID,"state":S,"message":M}
  {"type":"state","connectionId":ID,"ice":I,"pc":P}      from the helper's log
  {"type":"helper_log","text":T}                         the helper's log lines about sessions
  {"type":"problem","text":T}                            a connection's messages out of order
  {"type":"log","text":T}                                anything else
"""

import argparse
import json
import os
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import helper_answerer as base  # noqa: E402
from helper_answerer import emit, log  # noqa: E402

STATE_LINE = re.compile(r"WebRTC (connection|ICE) state for session (\S+): (\S+)")
# The helper's own words about sessions; its per-frame and set-up chatter stays out.
SESSION_LINES = ("WebRTC", "Starting screen", "Failed", "[WebRTCHandler]", "[WebRTC] Data channel",
                 "[WebRTC] SCTP")


def follow_log(stop):
    """The helper's log lines about sessions, and each session's states."""
    pos = 0
    states = {}
    while not stop.is_set():
        try:
            with open(base.LOG_PATH, "rb") as f:
                f.seek(pos)
                data = f.read()
        except FileNotFoundError:
            data = b""
        if data:
            complete = data[:data.rfind(b"\n") + 1]
            pos += len(complete)
            for raw in complete.decode("utf-8", "replace").splitlines():
                text = raw[27:] if len(raw) > 27 else raw
                if text.startswith(SESSION_LINES):
                    emit({"type": "helper_log", "text": text})
                m = STATE_LINE.search(text)
                if m:
                    kind, connection_id, state = m.groups()
                    known = states.setdefault(connection_id, {"connection": "new", "ICE": "new"})
                    known[kind] = state
                    emit({"type": "state", "connectionId": connection_id, "ice": known["ICE"],
                          "pc": known["connection"]})
        stop.wait(0.05)


class Orders:
    """An order check (helper_answerer.OrderCheck) per connection started here."""

    def __init__(self):
        self.checks = {}
        self.lock = threading.Lock()

    def open(self, connection_id):
        with self.lock:
            self.checks[connection_id] = base.OrderCheck(connection_id)

    def see(self, msg):
        payload = msg.get("payload") or {}
        with self.lock:
            check = self.checks.get(payload.get("connectionId"))
            # A stop for a connection never started is answered too; only
            # the harness knows whether that was meant.
            return check.see(msg) if check else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()

    base.private_directories()
    xvfb, display = base.start_xvfb()
    stop = threading.Event()
    threading.Thread(target=base.animate, args=(display, stop), daemon=True).start()
    threading.Thread(target=follow_log, args=(stop,), daemon=True).start()

    service_sim = base.load_simulator()
    sim = service_sim.Simulator(session=100 + os.getpid() % 100000, out=sys.stderr)
    sim.listen()
    os.environ["DISPLAY"] = display
    sim.start_helper(args.binary)
    orders = Orders()
    try:
        sim.accept(timeout=60)
        sim.wait_for("status", 60)  # "ready"
        log("helper ready on display %s" % display)
        emit({"type": "timing", "helper_pid": sim.helper.pid, "xvfb_pid": xvfb.pid, "display": display})

        def from_helper():
            while True:
                entry = sim.next_message(3600)
                if entry is None:
                    log("helper closed the pipe")
                    return
                msg = entry[2] or {}
                kind = msg.get("type")
                payload = msg.get("payload") if isinstance(msg.get("payload"), dict) else {}
                connection_id = payload.get("connectionId")
                if kind == "heartbeat":
                    continue
                if kind == "session_answer":
                    emit({"type": "answer", "sdp": payload.get("sdp", ""), "connectionId": connection_id})
                elif kind == "ice_candidate":
                    try:
                        init = json.loads(payload.get("candidate", ""))
                    except ValueError:
                        init = {"candidate": payload.get("candidate")}
                    emit({"type": "candidate", "candidate": init, "connectionId": connection_id})
                elif kind == "status":
                    emit({"type": "status", "connectionId": connection_id, "state": payload.get("state"),
                          "message": payload.get("message")})
                else:
                    log("pipe: " + entry[1][:300])
                problem = orders.see(msg)
                if problem:
                    emit({"type": "problem", "text": "%s: %s" % (connection_id, problem)})

        threading.Thread(target=from_helper, daemon=True).start()

        for line in sys.stdin:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            connection_id = msg.get("connectionId")
            if msg.get("type") == "offer":
                orders.open(connection_id)
                sim.send(base.start_message(connection_id, msg.get("sdp", "")))
            elif msg.get("type") == "stop":
                sim.send(base.stop_message(connection_id))
            elif msg.get("type") == "candidate":
                cand = msg.get("candidate") or {}
                payload = {"candidate": json.dumps(cand, separators=(",", ":")), "connectionId": connection_id}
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
