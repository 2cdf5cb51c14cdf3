#!/usr/bin/python3
"""tavrin-desktop.exe under wine as run_interop.py's answerer: the Windows
twin of tests/interop/helper_answerer.py, whose pieces it reuses, speaking
the same harness protocol and taking the same scenario switches.

    helper_answerer.py --binary EXE --relay RELAY_EXE --openh264 DLL [switches]

Everything wine needs is made here, inside the helper's namespace, in this
order: an Xvfb (the prefix's programs take the display that is there when
its server starts), a wine prefix of its own with its server (which owns
the sockets, so it must start in this namespace), the pipe relay serving
\\\\.\\pipe\\TavrinDesktop_<id> for the service simulator on loopback TCP,
and the helper with the OpenH264 DLL beside it under the name it searches.
"""
import argparse
import importlib.util
import json
import os
import shutil
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
from wineprefix import WinePrefix  # noqa: E402

# The Linux answerer's module, under a name of its own (this file has its
# basename, which is how run_interop.py knows a real helper answers).
_spec = importlib.util.spec_from_file_location("linux_helper_answerer",
                                               os.path.join(HERE, "..", "interop", "helper_answerer.py"))
ha = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ha)

OPENH264_NAME = "openh264-2.4.1-win64.dll"


def start_relay(prefix, relay, session, port, work):
    out_path = os.path.join(work, "relay.txt")
    out = open(out_path, "wb")
    proc = prefix.popen([relay, "\\\\.\\pipe\\TavrinDesktop_%d" % session, str(port)],
                        stdin=ha.subprocess.DEVNULL, stdout=out, stderr=ha.subprocess.STDOUT)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        with open(out_path, "rb") as f:
            if b"listening" in f.read():
                return proc
        time.sleep(0.05)
    raise RuntimeError("the pipe relay did not start")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--openh264", required=True, help="the DLL to place beside the helper as " + OPENH264_NAME)
    parser.add_argument("--connection-id", default="viewer-1")
    parser.add_argument("--drop-percent", type=float, default=0)
    parser.add_argument("--lose-for-good", type=int, default=0)
    parser.add_argument("--patches", action="store_true", help="a still desktop of solid patches of known colour")
    parser.add_argument("--impair", metavar="LOSS[,DUPLICATE[,REORDER]]")
    parser.add_argument("--keep-log", help="copy the helper's log file here at the end")
    args = parser.parse_args()
    t0 = time.monotonic()

    # Losses as for the Linux helper: rules in this namespace act on the
    # wine server's sockets, which live here.
    if args.impair:
        loss, duplicate, reorder = ([int(x) for x in args.impair.split(",")] + [0, 0])[:3]
        ha.impair_link(loss, duplicate, reorder)
    if args.drop_percent > 0 or args.lose_for_good > 0:
        ha.iptables("-A", "OUTPUT", "-p", "udp")  # counts
    if args.drop_percent > 0:
        ha.drop_outgoing(args.drop_percent)
    if args.lose_for_good > 0:
        ha.lose_for_good(args.lose_for_good)

    xvfb, display = ha.start_xvfb()
    os.environ["DISPLAY"] = display
    prefix = WinePrefix()
    prefix.env["DISPLAY"] = display
    stop = threading.Event()
    relay = None
    sim = None
    try:
        prefix.start()
        ha.log("wine prefix ready in %.1f s" % prefix.seconds)
        app = prefix.drive_c("tavrin")
        os.makedirs(app)
        exe = os.path.join(app, "tavrin-desktop.exe")
        shutil.copy(args.binary, exe)
        shutil.copy(args.openh264, os.path.join(app, OPENH264_NAME))
        ha.LOG_PATH = prefix.drive_c("ProgramData", "Tavrin", "tavrin-desktop.log")

        if args.patches:
            patches = ha.Patches(display)  # holds the X connection that keeps the pixmap
            ha.emit(ha.Patches.probe())
            threading.Thread(target=patches.move_square, args=(stop,), daemon=True).start()
        else:
            threading.Thread(target=ha.animate, args=(display, stop), daemon=True).start()
        threading.Thread(target=ha.follow_log, args=(stop,), daemon=True).start()

        service_sim = ha.load_simulator()
        session = 100 + os.getpid() % 100000
        sim = service_sim.Simulator(session=session, out=sys.stderr)
        sim.listen_tcp()
        relay = start_relay(prefix, args.relay, session, sim.port, prefix.work)
        started_helper = time.monotonic()
        sim.helper = prefix.popen([exe, "--session-id", str(session), "--token", sim.token],
                                  stdin=ha.subprocess.DEVNULL, stdout=ha.subprocess.DEVNULL,
                                  stderr=ha.subprocess.DEVNULL)
        sim.accept(timeout=60)
        sim.wait_for("status", 60)  # "ready"
        ha.log("helper ready on display %s, %.1f s after its start, %.1f s after the answerer's" % (
            display, time.monotonic() - started_helper, time.monotonic() - t0))
        ha.emit({"type": "timing", "helper_start_to_ready_ms": (time.monotonic() - started_helper) * 1000,
                 "display": display})
        serve(args, sim)
    finally:
        if sim is not None:
            try:
                sim.send({"type": "shutdown", "payload": {"reason": "harness done", "timeout": 5000000000}})
            except Exception:  # noqa: BLE001 - the pipe may be gone already
                pass
            sim.close()
            if sim.helper is not None:
                try:
                    sim.wait_helper(15)
                except Exception:  # noqa: BLE001 - ended with the prefix below
                    pass
        stop.set()
        time.sleep(0.2)
        if args.keep_log:
            try:
                shutil.copyfile(ha.LOG_PATH, args.keep_log)
            except OSError:
                pass
        if relay is not None and relay.poll() is None:
            relay.kill()
        prefix.close()
        xvfb.terminate()
        xvfb.wait(5)


def serve(args, sim):
    """The harness's orders in, the helper's answers and candidates out."""
    connections = ha.Connections(args.connection_id)
    started = {}

    def from_helper():
        while True:
            entry = sim.next_message(3600)
            if entry is None:
                ha.log("helper closed the pipe")
                return
            msg = entry[2] or {}
            payload = msg.get("payload") or {}
            kind = msg.get("type")
            for_viewer = isinstance(payload, dict) and payload.get("connectionId") == connections.current
            if kind == "session_answer" and for_viewer:
                ha.emit({"type": "answer", "sdp": payload.get("sdp", "")})
                if "start" in started:
                    ha.emit({"type": "timing", "offer_to_answer_ms": (entry[0] - started.pop("start")) * 1000})
            elif kind == "ice_candidate" and for_viewer:
                ha.emit({"type": "candidate", "candidate": json.loads(payload.get("candidate", "{}"))})
            if kind != "heartbeat":
                ha.log("pipe: " + entry[1][:300])
                problem = connections.see(msg)
                if problem:
                    ha.emit({"type": "error", "text": "pipe: " + problem})
                elif kind == "status" and payload.get("message") == "Session stopped" and \
                        payload.get("connectionId") == connections.current:
                    ha.emit({"type": "stopped", "connectionId": connections.current})

    threading.Thread(target=from_helper, daemon=True).start()

    def report_drops():
        while True:
            time.sleep(2.0)
            counts = ha.dropped_counts()
            if counts:
                names = (["at random"] if args.drop_percent > 0 else []) + \
                    (["lost for good"] if args.lose_for_good > 0 else [])
                ha.log("iptables: %d outgoing UDP packets, %s" % (counts[0], ", ".join(
                    "%d dropped %s" % (n, name) for n, name in zip(counts[1:], names))))

    if args.drop_percent > 0 or args.lose_for_good > 0:
        threading.Thread(target=report_drops, daemon=True).start()

    for line in sys.stdin:
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if msg.get("type") == "offer":
            started["start"] = time.monotonic()
            sim.send(ha.start_message(connections.open(), msg.get("sdp", "")))
        elif msg.get("type") == "stop":
            sim.send(ha.stop_message(connections.current))
        elif msg.get("type") == "log_figures":
            ha.emit(dict(ha.log_figures(), type="log_figures"))
        elif msg.get("type") == "candidate":
            cand = msg.get("candidate") or {}
            payload = {"candidate": json.dumps(cand, separators=(",", ":")), "connectionId": connections.current}
            if cand.get("sdpMid") is not None:
                payload["sdpMid"] = cand["sdpMid"]
            if cand.get("sdpMLineIndex") is not None:
                payload["sdpMLineIndex"] = cand["sdpMLineIndex"]
            sim.send({"type": "ice_candidate", "payload": payload})


if __name__ == "__main__":
    main()
