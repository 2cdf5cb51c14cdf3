#!/usr/bin/python3
"""Faults and load against the real helper, one run per private namespace.

    TAVRIN_HOST_NAMESPACES=... unshare --mount --net --fork --propagation private \\
        /usr/bin/python3 fault_cases.py <case> <path to tavrin-desktop>

Same contract as helper_cases.py (whose Run and simulator it uses): play the
case, print what was observed as one JSON object; test_helper_faults.py
judges. Cases:
  session_cycles   30 start/stop cycles of a session, with the helper's open
                   files, threads and resident memory before and after
                   (_new_ids: a new connection ID for every start)
  session_soak     1,000 cycles, a new connection ID each (the "soak" test, not in CI)
  hostile_payloads malformed and oversized payloads, candidates and offers in
                   well-formed lines, each followed by a probe that must be
                   answered; then a line that is not JSON
  service_vanishes the service (tools/service-sim, a process of its own) is
                   killed mid-session
"""

import fcntl
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import helper_cases  # noqa: E402
from helper_cases import RUN_DIR, SIM_PATH, next_reply  # noqa: E402
from process_figures import figures, settled_figures  # noqa: E402

PYTHON = "/usr/bin/python3"
FIXTURES = os.path.join(HERE, "..", "rtc", "sdp", "fixtures")


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read().decode()


def line(message):
    return json.dumps(message, separators=(",", ":"))


def start_line(connection_id, sdp, sdp_type="offer", request_id=None):
    return line({"type": "start_session", "requestId": request_id or "s-" + connection_id,
                 "payload": {"sdpType": sdp_type, "sdp": sdp, "connectionId": connection_id}})


def stop_line(connection_id, request_id):
    return line({"type": "stop_session", "requestId": request_id,
                 "payload": {"connectionId": connection_id, "reason": "test"}})


def stopped(connection_id):
    return line({"type": "status", "payload": {"state": "disconnected", "message": "Session stopped",
                                               "connectionId": connection_id}})


def until_answered(sim, timeout=30):
    """Lines after a start, up to its last status ("Answer sent...") or an error."""
    got = []
    while True:
        entry = sim.next_message(timeout)
        if entry is None:
            return got, False
        if entry[2] is not None and entry[2].get("type") == "heartbeat":
            continue
        got.append(entry[1])
        if '"Answer sent, waiting for connection"' in entry[1] or '"state":"error"' in entry[1]:
            return got, '"Answer sent' in entry[1]


def ready_helper(run, session):
    sim = run.simulator(session)
    proc = run.helper("--session-id", session)
    run.result["pid"] = proc.pid
    run.connect(sim, proc)
    sim.wait_for("status", 20)  # "ready"
    return sim, proc


def cycles_case(count, same_id):
    """count cycles after some to warm up; same_id: every start reuses one
    connection ID (a viewer reconnecting), else each has its own (as every
    new viewer connection does)."""
    def play(run):
        offer = fixture("chromium_recvonly.sdp")
        # The helper sets its allocator up itself (two arenas, a fixed mmap
        # threshold), so resident memory follows what is in use: measured as
        # it ships.
        sim, proc = ready_helper(run, 11)
        problems = []

        def cycle(i):
            cid = "c" if same_id else "c%d" % i
            sim.send(start_line(cid, offer))
            got, answered = until_answered(sim)
            if not answered:
                problems.append("start %s: %s" % (cid, got[-1:] or "no reply"))
            sim.send(stop_line(cid, "stop-%d" % i))
            reply = next_reply(sim, 10)
            if reply != stopped(cid):
                problems.append("stop %s answered %r" % (cid, reply))
                return False
            return True

        # The first sessions fill what stays filled (codec, caches, the heap
        # reaching its working size): a tenth of the cycles, at least twenty.
        warm_up = max(20, count // 10)
        for i in range(warm_up):
            cycle(i)
        before = settled_figures(proc.pid)
        started = time.monotonic()
        answered = 0
        series = []  # resident kB every tenth of the way
        for i in range(warm_up, warm_up + count):
            answered += cycle(i)
            if (i - warm_up + 1) % max(1, count // 10) == 0:
                series.append(figures(proc.pid)["rss_kb"])
        run.result["cycles_s"] = round(time.monotonic() - started, 1)
        after = settled_figures(proc.pid)
        run.result.update(cycles=count, same_id=same_id, stops_answered=answered, rss_series_kb=series, before=before, after=after,
                          problems=problems[:10], problem_count=len(problems))
        sim.send('{"type":"shutdown","payload":{"reason":"done","timeout":0}}')
        run.wait_log("[Helper] Shutdown requested", timeout=10)
        sim.close()
        run.result["code"] = run.wait_exit(proc, 15)
        run.result["log"] = None  # thousands of lines: only the counts matter
    return play


def candidate_line(connection_id, text, mid="0", index=0):
    record = line({"candidate": text, "sdpMid": mid, "sdpMLineIndex": index, "usernameFragment": None})
    return line({"type": "ice_candidate", "payload": {"candidate": record, "sdpMid": mid, "sdpMLineIndex": index,
                                                       "connectionId": connection_id}})


def hostile_lines():
    """(name, lines) in the order sent; a session "live" is up in between."""
    offer = fixture("chromium_recvonly.sdp")
    host = "candidate:1 1 udp 2122260223 10.9.%d.%d %d typ host"
    many_sections = offer + "".join("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:x%d\r\n" % i for i in range(2000))
    return [
        ("offer that is not SDP", [start_line("bad1", "hello, world")]),
        ("offer of 900 KB of attributes", [start_line("bad2", offer + "a=x-pad:" + "y" * 900000 + "\r\n")]),
        ("offer with 2,000 media sections", [start_line("bad3", many_sections)]),
        ("offer with binary junk", [start_line("bad4", "v=0\r\n\x00\x01\x02\xff" * 1000)]),
        ("sdpType answer", [start_line("bad5", offer, sdp_type="answer")]),
        ("start without payload", ['{"type":"start_session","requestId":"bad6"}']),
        ("start with payload of wrong types",
         ['{"type":"start_session","requestId":"bad7","payload":{"sdp":5,"sdpType":[],"connectionId":{}}}']),
        ("start nested 60 deep", ['{"type":"start_session","requestId":"bad8","payload":' + "[" * 60 + "]" * 60
                                  + "}"]),
        ("stop without payload", ['{"type":"stop_session","requestId":"bad9"}']),
        ("live session", [start_line("live", offer)]),
        ("candidate that is not JSON",
         [line({"type": "ice_candidate", "payload": {"candidate": "{not json", "connectionId": "live"}})]),
        ("candidate text of garbage", [candidate_line("live", "candidate:" + "\u00ff" * 300)]),
        ("candidate of 200 KB", [candidate_line("live", "candidate:1 1 udp 1 10.0.0.1 9 typ host " + "x" * 200000)]),
        ("candidate with bad address and port", [candidate_line("live", "candidate:1 1 udp 1 999.1.1.1 99999 typ host")]),
        ("candidate for an unknown section", [candidate_line("live", host % (0, 1, 5000), mid="zz", index=77)]),
        ("500 candidates", [candidate_line("live", host % (i // 250, i % 250, 10000 + i)) for i in range(500)]),
        ("unknown type with 500 KB payload", [line({"type": "x_unknown", "requestId": "u", "payload": "z" * 500000})]),
        ("stop of another ID (ends the live session too)", [stop_line("nobody", "bad10")]),
    ]


def summary(entry):
    """A received line in short: its type and what it says."""
    msg = entry[2] or {}
    payload = msg.get("payload") if isinstance(msg.get("payload"), dict) else {}
    out = {"type": msg.get("type")}
    for key in ("state", "message", "connectionId"):
        if key in payload:
            out[key] = str(payload[key])[:200]
    if "error" in msg:
        out["error"] = str(msg["error"])[:200]
    return out


def case_hostile_payloads(run):
    sim, proc = ready_helper(run, 12)
    outcomes = []
    for i, (name, lines) in enumerate(hostile_lines()):
        for text in lines:
            sim.send(text)
        # The probe: a request that fails in decoding, before any handler
        # (a stop would end the live session, whichever ID it names); its
        # error reply must come, whatever came before.
        probe = "probe%d" % i
        sim.send('{"type":"start_session","requestId":"%s","payload":0}' % probe)
        before = []
        reply = None
        while True:
            entry = sim.next_message(30)
            if entry is None:
                break
            msg = entry[2] or {}
            if msg.get("type") == "heartbeat":
                continue
            if msg.get("type") == "error" and msg.get("requestId") == probe:
                reply = entry[1]
                break
            before.append(summary(entry))
        outcomes.append({"name": name, "replies": before, "probe_answered": reply is not None,
                         "alive": proc.poll() is None})
        if proc.poll() is not None:
            break
    run.result["outcomes"] = outcomes
    log = run.log_text() or ""
    run.result["candidate_log"] = sorted({m.split(": ", 1)[-1][:160] for m in log.splitlines()
                                          if "andidate" in m and ("ail" in m or "rror" in m or "ignor" in m)})
    run.result["figures"] = figures(proc.pid) if proc.poll() is None else None
    # A line that is not JSON ends the loop: exit 1.
    sim.send_raw(b'{"type":"stop_session",\n')
    run.result["code"] = run.wait_exit(proc, 15)
    sim.close()


def processes_in_our_namespace():
    """PIDs whose network namespace is ours (this case made it: only the
    case's own processes live there)."""
    ours = os.readlink("/proc/self/ns/net")
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/ns/net" % entry) == ours:
                found.append(int(entry))
        except OSError:
            pass
    return found


def lock_is_free(path):
    try:
        fd = os.open(path, os.O_RDWR)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def case_service_vanishes(run):
    """The service dies (SIGKILL, by PID) while a session waits for its viewer."""
    session = 13
    scenario = tempfile.NamedTemporaryFile("w", suffix=".scenario", delete=False)
    scenario.write("wait status 30\n%s\nwait session_answer 30\nsleep 600\n"
                   % ("send " + start_line("c1", fixture("chromium_recvonly.sdp"))))
    scenario.close()
    out = tempfile.TemporaryFile()
    service = subprocess.Popen([PYTHON, SIM_PATH, "--session", str(session), "--token", run.token,
                                "--socket-dir", RUN_DIR, "--scenario", scenario.name],
                               stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(helper_cases.sim_module.socket_path(RUN_DIR, session)):
            if time.monotonic() > deadline or service.poll() is not None:
                raise RuntimeError("the service simulator did not listen")
            time.sleep(0.02)
        proc = run.helper("--session-id", session)
        run.result["pid"] = proc.pid
        # The session waits for its viewer once the service has its last status.
        deadline = time.monotonic() + 30
        while True:
            out.seek(0)
            run.result["answered"] = b'"Answer sent, waiting for connection"' in out.read()
            if run.result["answered"] or time.monotonic() > deadline or proc.poll() is not None:
                break
            time.sleep(0.02)
        ours = (os.getpid(), os.getppid())  # the case and unshare, which made the namespace
        children = [p for p in processes_in_our_namespace() if p not in ours + (service.pid, proc.pid)]
        run.result["threads_before"] = figures(proc.pid)["threads"]
        killed = time.monotonic()
        service.kill()
        service.wait()
        run.result["code"] = run.wait_exit(proc, 10)
        run.result["exit_after_s"] = round(time.monotonic() - killed, 3)
        time.sleep(0.2)
        run.result["left_behind"] = [p for p in processes_in_our_namespace() if p not in ours]
        run.result["other_processes_before"] = children
        run.result["lock_free"] = lock_is_free(os.path.join(RUN_DIR, "TavrinDesktop_%d.lock" % session))
    finally:
        if service.poll() is None:
            service.kill()
            service.wait()
        out.seek(0)
        run.result["service_output"] = out.read().decode("utf-8", "replace")[-3000:]
        os.unlink(scenario.name)


CASES = {
    "session_cycles": (cycles_case(30, True), False),
    "session_cycles_new_ids": (cycles_case(30, False), False),
    "session_soak": (cycles_case(1000, False), False),
    "hostile_payloads": (case_hostile_payloads, False),
    "service_vanishes": (case_service_vanishes, False),
}

if __name__ == "__main__":
    sys.exit(helper_cases.main(CASES))
