#!/usr/bin/python3
"""Benchmarks of the helper as a whole: the real tavrin-desktop binary in
network namespaces of its own, driven over its pipe by the interop harness
(tests/interop: netns.py, session.py, helper_answerer.py,
chromium_viewer.py), with headless Chromium as the viewer.

    session_bench.py startup  [--runs 10]
    session_bench.py connect  [--runs 5] [--stun unreachable|reachable|both]
    session_bench.py latency  [--seconds 20]
    session_bench.py stream   [--seconds 20] [--no-anchor]
    session_bench.py still    [--seconds 20]
    session_bench.py thin     [--seconds 20]
    session_bench.py anchor   [--seconds 20]
    session_bench.py all

startup  process start to the end of the self-test and to "ready" on the
         pipe, beside the anchor `tavrin-desktop --version` (start and exit
         of the same binary, measured in the same run).
connect  start_session to the first decoded frame in Chromium, split into
         start_session -> session_answer (on the pipe) and answer -> first
         decoded frame (in the page), with the default STUN servers
         unreachable (no route) and reachable (coturn answering STUN on the
         veth link, the default names bound to it by an /etc/hosts seen only
         in the helper's mount namespace). --stun silent: the names resolve
         to an unused address on the veth link, so nothing answers.
latency  glass to glass at 15 frames/s: clock_painter draws the wall-clock
         time as a pixel code on the helper's Xvfb screen at random
         moments; the page reads it back from every decoded frame.
stream   the helper's CPU per frame and memory while it streams the moving
         1080p desktop of pipeline_bench at 15 frames/s to one Chromium, with
         a breakdown of its resident memory from /proc/PID/smaps; then
         pipeline_bench (ours and GStreamer's pipeline on the same scene) as
         the anchor.

still    the helper's CPU per second, by thread, while one Chromium watches
         the static 1080p desktop of pipeline_bench (nothing changes on the
         screen: the capture loop compares and repeats the picture now and
         then), with the capture method the helper logged.

thin     a 600 kbit/s tbf with 200 ms of queue on the sender's egress,
         the moving desktop with the clock code over it: decoded frames/s,
         freezes, jitter-buffer delay, glass to glass, for each sender.
anchor   thin for the three senders, latency and still for the helper
         and the anchor, in one run.

Senders (--sender, comma-separated, for latency, still and thin): helper;
fixed, the helper with transport-wide congestion control stripped from
the viewer's offer, so at its preset's fixed rate; anchor, Chromium
itself sending the same Xvfb screen through getDisplayMedia
(tests/interop/chromium_answerer.py), whose CPU is that of all its
processes.

Diagnostics: --keep-log FILE (connect prints each run's timeline from the
helper's log beside the page's clock), SESSION_BENCH_MAPS=1 (stream lists
the large anonymous mappings), SESSION_BENCH_STUN_LOG=1 (connect prints
coturn's log).

Needs root, chromium, chromium-driver, coturn and Xvfb; a built tree
(--build, default build/ of this checkout, with TAVRIN_BENCH on). Run the
Chromium benchmarks one at a time on a quiet machine; each figure is
printed with the load average it was measured under. Exit status 0 when the
runs completed (goals are reported, not judged), 1 otherwise, 77 when
something needed is missing.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
INTEROP = os.path.join(ROOT, "tests", "interop")
sys.path.insert(0, INTEROP)
sys.dont_write_bytecode = True
import netns  # noqa: E402
import relay  # noqa: E402
from session import PYTHON, Failure, Session  # noqa: E402

SKIPPED = 77
STUN_PORT = 19302
# The default STUN servers of a session without ICE servers
# (webrtc/StackBuild.cpp, DefaultSTUNServers).
DEFAULT_STUN_HOSTS = ("stun.l.google.com", "stun1.l.google.com", "stun2.l.google.com")
TURNSERVER = relay.TURNSERVER
LOG_PATH = "/var/lib/tavrin/tavrin-desktop.log"

GOAL_STARTUP_MS = 200
GOAL_CONNECT_MS = 200
GOAL_RSS_MB = 40
GOAL_STILL_MS = 25


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def median(values):
    return statistics.median(values) if values else float("nan")


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    k = (len(ordered) - 1) * p
    lo, hi = int(k), min(int(k) + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


KEEP_LOG = None  # --keep-log: where the helper_answerer copies the helper's log of each run


def helper_answerer(binary, *extra):
    keep = ["--keep-log", KEEP_LOG] if KEEP_LOG else []
    return [PYTHON, os.path.join(INTEROP, "helper_answerer.py"), "--binary", binary, *keep, *extra]


# What sends the screen: the helper; the helper without transport-wide
# congestion control in the offer, so at its preset's fixed rate, as before
# it had an estimate; Chromium itself capturing the same screen (the anchor).
SENDERS = ("helper", "fixed", "anchor")


def scene_command(opts, scene):
    """clock: clock_painter's pixel code of the wall clock (top left, clear
    of the moving window); moving, static: pipeline_bench's desktops."""
    if scene == "clock":
        return "%s --display={display}" % os.path.join(opts.build, "bench", "clock_painter")
    return "%s --scene=%s --display={display}" % (os.path.join(opts.build, "bench", "pipeline_bench"), scene)


def sender_answerer(opts, sender, scenes, *extra, helper_extra=(), env=()):
    """The answerer argv of a sender drawing scenes in turn on its screen;
    extra goes to any answerer, helper_extra to helper_answerer only, env
    (NAME=VALUE) into the answerer's environment."""
    args = [a for scene in scenes for a in ("--scene", scene_command(opts, scene))] + list(extra)
    prefix = ["env", *env] if env else []
    if sender == "anchor":
        return prefix + [PYTHON, os.path.join(INTEROP, "chromium_answerer.py"), *args]
    playout = ["--no-playout-delay"] if opts.no_playout_delay else []
    fixed = ["--fixed-rate"] if sender == "fixed" else []
    return prefix + helper_answerer(opts.binary, *args, *playout, *fixed, *helper_extra)


# --- start-up ---------------------------------------------------------------

SELF_TEST_START = "[WebRTC] NewManager: Pre-loading OpenH264..."
SELF_TEST_END = "[WebRTC] NewManager: Peer connection test passed"
LOG_STAMP = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6}) (.*)$")


def log_lines_since(offset):
    """(wall-clock seconds, text) of the log lines written after offset."""
    with open(LOG_PATH, "rb") as f:
        f.seek(offset)
        data = f.read().decode("utf-8", "replace")
    return parse_log(data)


def parse_log(data):
    out = []
    for raw in data.splitlines():
        m = LOG_STAMP.match(raw)
        if m:
            stamp = time.mktime(time.strptime(m.group(1)[:19], "%Y/%m/%d %H:%M:%S")) + float("0." + m.group(1)[20:])
            out.append((stamp, m.group(2)))
    return out


def startup_inside(binary, runs):
    """Runs in the helper's namespace: times runs starts of the helper
    against the service simulator, and as many runs of --version."""
    import importlib.machinery
    import importlib.util
    for d in ("/run/tavrin", "/var/lib/tavrin"):
        os.makedirs(d, mode=0o755, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", d], check=True)
    loader = importlib.machinery.SourceFileLoader("service_sim", os.path.join(ROOT, "tools", "service-sim"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("service_sim", loader))
    loader.exec_module(module)
    results = []
    for i in range(runs):
        t0 = time.monotonic()
        subprocess.run([binary, "--version"], stdout=subprocess.DEVNULL, check=True)
        version_ms = (time.monotonic() - t0) * 1000
        offset = os.path.getsize(LOG_PATH) if os.path.exists(LOG_PATH) else 0
        sim = module.Simulator(session=500 + i, out=None)
        sim.listen()
        wall0, t0 = time.time(), time.monotonic()
        sim.start_helper(binary)
        try:
            sim.accept(timeout=60)
            connected_ms = (time.monotonic() - t0) * 1000
            sim.wait_for("status", 60)
            ready_ms = (time.monotonic() - t0) * 1000
            sim.send({"type": "shutdown", "payload": {"reason": "bench", "timeout": 0}})
        finally:
            sim.close()
            try:
                sim.wait_helper(10)
            except module.ScenarioError:
                sim.stop_helper()
        lines = log_lines_since(offset)
        stamps = {text: t for t, text in reversed(lines)}
        first = lines[0][0] if lines else float("nan")
        test_start = stamps.get(SELF_TEST_START, float("nan"))
        test_end = stamps.get(SELF_TEST_END, float("nan"))
        results.append({"version_ms": version_ms, "first_log_ms": (first - wall0) * 1000,
                        "self_test_ms": (test_end - test_start) * 1000, "self_test_end_ms": (test_end - wall0) * 1000,
                        "connected_ms": connected_ms, "ready_ms": ready_ms, "load": load()})
        print(json.dumps(results[-1]), flush=True)
    return results


def bench_startup(opts):
    with netns.NamespacePair() as net:
        argv = net.exec_prefix(net.helper) + [PYTHON, os.path.abspath(__file__), "_startup", "--binary",
                                              opts.binary, "--runs", str(opts.runs)]
        out = subprocess.run(argv, stdout=subprocess.PIPE, text=True)
    runs = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    if out.returncode != 0 or not runs:
        print("startup: the runs failed (status %d)" % out.returncode)
        return False
    print("\nStart-up, %d runs (ms from the process start; load %s at the end)" % (len(runs), load()))
    print("  %-40s %8s %8s %8s" % ("", "median", "min", "max"))
    for key, what in (("version_ms", "anchor: --version, start to exit"),
                      ("first_log_ms", "first log line"),
                      ("self_test_ms", "self-test (pre-load to test passed)"),
                      ("self_test_end_ms", "self-test passed"),
                      ("connected_ms", "pipe dialled"),
                      ("ready_ms", "\"ready\" status received")):
        values = [r[key] for r in runs]
        print("  %-40s %8.1f %8.1f %8.1f" % (what, median(values), min(values), max(values)))
    ratio = median([r["self_test_end_ms"] for r in runs]) / median([r["version_ms"] for r in runs])
    print("  self-test passed / --version: %.1f; goal: self-test passed under %d ms from the start" % (
        ratio, GOAL_STARTUP_MS))
    return True


# --- one Chromium session -------------------------------------------------------


class STUNServer(relay.Coturn):
    """coturn answering STUN only, in the viewer's namespace on the veth
    link, on the port of the default servers."""

    def __init__(self, net):
        super().__init__(net, net.viewer, net.viewer_address, STUN_PORT, prefix="tv-stun-")

    def start(self, timeout=10.0):
        try:
            return self.start_with(["--stun-only"], timeout)
        except RuntimeError as e:
            raise Failure(str(e))

    def stop(self):
        if os.environ.get("SESSION_BENCH_STUN_LOG"):
            print(self.tail(100))
        super().stop()


def hosts_file(address):
    f = tempfile.NamedTemporaryFile("w", prefix="tv-hosts-", delete=False)
    f.write("127.0.0.1 localhost\n")
    for name in DEFAULT_STUN_HOSTS:
        f.write("%s %s\n" % (address, name))
    f.close()
    return f.name


def timing(session, key, latest=False):
    """What the answerer's first (latest: last) timing line said of key."""
    for _, msg in reversed(session.timings) if latest else session.timings:
        if key in msg:
            return msg[key]
    return None


def sender_cpu(session):
    """CPU seconds so far of the sender's processes (the helper, or every
    process of the sending Chromium as last reported), by PID; those gone
    meanwhile are left out."""
    out = {}
    for pid in timing(session, "sender_pids", latest=True) or []:
        try:
            out[pid] = cpu_seconds(pid)
        except OSError:
            continue
    return out


def cpu_spent(before, after):
    """CPU seconds between two sender_cpu readings, over the processes in both."""
    return sum(after[pid] - before[pid] for pid in after if pid in before)


def open_session(answerer, viewer_flags=(), stun="unreachable", first_frame_s=20):
    """Starts the viewer and the helper; returns (session, stun server) once
    the page has decoded a frame. The caller closes both. stun: the default
    STUN names do not resolve ("unreachable": the namespace has no route to
    any name server), resolve to coturn on the veth link ("reachable"), or
    resolve to an address on the link that no one holds ("silent")."""
    stun_reachable = stun == "reachable"
    names_resolve = stun in ("reachable", "silent")
    session = Session("chromium", answerer, viewer_flags=viewer_flags)
    stun = None
    hosts = None
    if names_resolve:
        # NamespacePair's addresses follow from our PID; the file must exist
        # before the answerer starts, coturn before the offer is relayed.
        # Silent: an address on the link that no one holds, so requests
        # vanish without even an ICMP answer.
        hosts = hosts_file("10.77.%d.%d" % (os.getpid() % 250 + 1, 1 if stun_reachable else 3))
        session.answerer_argv = session.answerer_argv + ["--hosts", hosts]
    try:
        session.start()
        if stun_reachable:
            stun = STUNServer(session.net).start()
        if not session.run_until(lambda: session.offer_at is not None, 90):
            raise Failure("no offer from the viewer")
        if not session.run_until(lambda: session.answer_at is not None, 30):
            raise Failure("no answer from the helper")
        if not session.run_until(lambda: session.first_frame_page is not None, first_frame_s):
            raise Failure("no decoded frame within %d s of the answer" % first_frame_s)
    except BaseException:
        close_session(session, stun)
        raise
    finally:
        if hosts:
            os.unlink(hosts)
    return session, stun


def close_session(session, stun):
    session.close()
    if stun:
        stun.stop()


TIMELINE = (("CreateSession starting", "start_session handled"),
            ("Sending answer", "answer sent"),
            ("ICE state for session", "ICE %s"),
            ("connection state for session", "peer connection %s"),
            ("Starting screen capture", "capture loop started"))


def timeline(session, path):
    """The helper's log of the run beside the page's clock (both wall
    clock, one machine): what the time from start_session to the first
    decoded frame is made of."""
    try:
        lines = log_lines_from(path)
    except OSError:
        return
    start = next((t for t, text in lines if "CreateSession starting" in text), None)
    if start is None:
        return
    events = []
    for t, text in lines:
        for needle, label in TIMELINE:
            if needle in text:
                events.append((t, label % text.rsplit(" ", 1)[-1] if "%s" in label else label))
        if text.startswith("DIAG"):
            events.append((t, text))
    page = session.first_frame_page or {}
    if page.get("answerWallMs"):
        events.append((page["answerWallMs"] / 1000, "answer reached the page"))
        events.append((page["wallMs"] / 1000, "first decoded frame in the page"))
    for t, label in sorted(events):
        print("      %+8.1f ms  %s" % ((t - start) * 1000, label))


def log_lines_from(path):
    with open(path, "rb") as f:
        return parse_log(f.read().decode("utf-8", "replace"))


def candidate_types(sdp):
    return sorted({m.group(1) for m in re.finditer(r"typ (\w+)", sdp or "")})


def bench_connect(opts):
    modes = ["unreachable", "reachable"] if opts.stun == "both" else [opts.stun]
    figures = {}
    for mode in modes:
        rows = []
        for i in range(opts.runs):
            try:
                session, stun = open_session(helper_answerer(opts.binary), stun=mode)
            except Failure as e:
                print("connect %s run %d failed: %s" % (mode, i + 1, e))
                return False
            try:
                gathering = [t for t in session.answerer_logs if "ICE gathering timed out" in t]
                if i == 0 and mode != "unreachable":
                    print("  " + next((t for t in session.answerer_logs if t.startswith("hosts bound")), "no hosts"))
                row = {"offer_to_answer_ms": timing(session, "offer_to_answer_ms"),
                       "answer_to_frame_ms": session.first_frame_page["t"] * 1000,
                       "candidates": candidate_types(session.answer_sdp), "gathering_timeout": bool(gathering),
                       "load": load()}
                row["total_ms"] = row["offer_to_answer_ms"] + row["answer_to_frame_ms"]
                rows.append(row)
                print("connect %-11s run %d: %s" % (mode, i + 1, json.dumps(row)), flush=True)
            finally:
                close_session(session, stun)
            if KEEP_LOG:
                timeline(session, KEEP_LOG)
        figures[mode] = rows
    print("\nstart_session to first decoded frame (ms; median over runs, min-max)")
    for mode, rows in figures.items():
        parts = []
        for key in ("offer_to_answer_ms", "answer_to_frame_ms", "total_ms"):
            v = [r[key] for r in rows]
            parts.append("%s %.0f (%.0f-%.0f)" % (key[:-3], median(v), min(v), max(v)))
        print("  STUN %-11s %s; answer candidates %s; load %s" % (mode, ", ".join(parts), rows[-1]["candidates"],
                                                                 rows[-1]["load"]))
    if "reachable" in figures:
        print("  goal: total under %d ms median with STUN reachable: %.0f ms" % (
            GOAL_CONNECT_MS, median([r["total_ms"] for r in figures["reachable"]])))
    return True


# --- glass to glass ----------------------------------------------------------


def clock_latencies(session, start):
    """The glass-to-glass figures (ms) of the clock codes the page read
    since the start-th, and those codes."""
    probes = [m for _, m in session.clock_codes[start:]]
    return [m["latencyMs"] for m in probes if m["latencyMs"] < 10000], probes


def latency_run(opts, sender):
    opened = scene_session(opts, ["clock"], "latency", sender=sender, viewer_flags=["--clock-code"])
    if opened is None:
        return None
    session, stun = opened
    try:
        session.wait(2.0)
        start = len(session.clock_codes)
        load_before = load()
        session.wait(opts.seconds)
        values, probes = clock_latencies(session, start)
        fps = session.latest().get("framesPerSecond")
    finally:
        close_session(session, stun)
    if not values:
        print("latency (%s): the page read no pixel code" % sender)
        return None
    return {"values": values, "torn": probes[-1].get("torn", 0), "fps": fps, "load": (load_before, load())}


def bench_latency(opts):
    print("\nGlass to glass at 15 frames/s (screen change -> decoded frame in the page), %.0f s each%s" % (
        opts.seconds, " (viewer's playout delay left on for the helper)" if opts.no_playout_delay else ""))
    ok = True
    for sender in opts.senders:
        f = latency_run(opts, sender)
        if f is None:
            ok = False
            continue
        v = f["values"]
        print("  %-7s median %.0f ms, 95th percentile %.0f ms, min %.0f, max %.0f (%d changes); torn pictures %d; "
              "viewer fps %s; load %s -> %s" % (sender, median(v), percentile(v, 0.95), min(v), max(v), len(v),
                                                f["torn"], f["fps"], *f["load"]))
    print("  (the wait for the next capture tick, 0 to 67 ms, is part of it: 33 ms on average)")
    return ok


# --- a thin link ---------------------------------------------------------------

THIN_KBIT = 600
THIN_QUEUE = "200ms"
THIN_SETTLE_S = 5.0  # from the first decoded frame: the senders find the bottleneck


THIN_FIRST_FRAME_S = 30


def thin_run(opts, sender):
    """The moving desktop with the clock code over it, through a 600 kbit/s
    bottleneck on the sender's egress: what the viewer got. A sender that
    gets no picture through at all has that as its result."""
    answerer = sender_answerer(opts, sender, ["clock", "moving"], "--shape", str(THIN_KBIT),
                               env=["TAVRIN_SHAPED_LATENCY=" + THIN_QUEUE])
    try:
        session, stun = open_session(answerer, viewer_flags=["--clock-code"], first_frame_s=THIN_FIRST_FRAME_S)
    except Failure as e:
        print("thin (%s): %s" % (sender, e))
        return {"no_frame": True, "load": (load(), load())} if str(e).startswith("no decoded frame") else None
    try:
        session.wait(THIN_SETTLE_S)
        first_at, first = session.stats[-1]
        start, cpu0, load_before = len(session.clock_codes), sender_cpu(session), load()
        session.wait(float(opts.seconds))
        last_at, last = session.stats[-1]
        cpu1 = sender_cpu(session)
        values, _ = clock_latencies(session, start)
        gaps = [s.get("frameGapMax") or 0 for t, s in session.stats if t > first_at]
    finally:
        close_session(session, stun)
    seconds = last_at - first_at

    def delta(key):
        return (last.get(key) or 0) - (first.get(key) or 0)

    emitted = delta("jitterBufferEmittedCount")
    return {"fps": delta("framesDecoded") / seconds, "freezes": delta("freezeCount"),
            "freeze_s": delta("totalFreezesDuration"),
            "jb_ms": delta("jitterBufferDelay") * 1000 / emitted if emitted else float("nan"),
            "gap_max": max(gaps, default=float("nan")),
            "g2g_median": median(values), "g2g_p95": percentile(values, 0.95), "codes": len(values),
            "kbps": delta("bytesReceived") * 8 / seconds / 1000, "width": last.get("frameWidth"),
            "cpu_ms_s": cpu_spent(cpu0, cpu1) * 1000 / seconds, "seconds": seconds, "load": (load_before, load())}


THIN_ROWS = (("decoded frames/s", "fps", "%.1f"),
             ("freezes", "freezes", "%d"),
             ("freezes, total s", "freeze_s", "%.1f"),
             ("longest gap between frames, s", "gap_max", "%.1f"),
             ("jitter buffer delay, ms/frame", "jb_ms", "%.0f"),
             ("glass to glass median, ms", "g2g_median", "%.0f"),
             ("glass to glass p95, ms", "g2g_p95", "%.0f"),
             ("clock codes read", "codes", "%d"),
             ("received kbit/s", "kbps", "%.0f"),
             ("frame width at the end", "width", "%s"),
             ("sender CPU, ms/s", "cpu_ms_s", "%.0f"))


def bench_thin(opts):
    figures = {}
    for sender in opts.senders:
        f = thin_run(opts, sender)
        if f is not None:
            figures[sender] = f
            print("thin %s: %s" % (sender, json.dumps(f)), flush=True)
    print("\nThin link: %d kbit/s tbf with %s of queue on the sender's egress, the moving 1080p desktop with the "
          "clock code at its top left, %d s after %.0f s of settling (viewer's inbound-rtp stats)" % (
              THIN_KBIT, THIN_QUEUE, opts.seconds, THIN_SETTLE_S))
    print("  %-32s" % "" + "".join("%12s" % sender for sender in opts.senders))

    def cell(sender, key, fmt):
        f = figures.get(sender)
        if f is None:
            return "-"
        if f.get("no_frame"):
            return "no frame"
        return fmt % f[key] if f.get(key) is not None else "-"

    for label, key, fmt in THIN_ROWS:
        print("  %-32s" % label + "".join("%12s" % cell(s, key, fmt) for s in opts.senders))
    print("  load: " + "; ".join("%s %s -> %s" % (s, *figures[s]["load"]) for s in opts.senders if s in figures))
    print("  (helper: our congestion control; fixed: the helper without transport-wide feedback, at its preset's "
          "fixed rate; anchor: Chromium's getDisplayMedia of the same screen; no frame: nothing decoded within "
          "%d s of the answer)" % THIN_FIRST_FRAME_S)
    print("  (freezes are the viewer's own count, gaps over 3 times the mean frame time or 150 ms more than it: at "
          "a frame or two a second even gaps of seconds are none; the longest gap tells them)")
    return len(figures) == len(opts.senders)


# --- CPU and memory while streaming ------------------------------------------


def stat_cpu(path):
    """(name, CPU seconds) from a /proc stat file of a process or thread."""
    with open(path) as f:
        head, tail = f.read().rsplit(")", 1)
    fields = tail.split()
    return head.split("(", 1)[1], (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    return stat_cpu("/proc/%d/stat" % pid)[1]


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def smaps_breakdown(pid):
    """Resident kB of the helper by kind of mapping. Anonymous mappings are
    told apart by shape: a thread stack is an 8 MiB-ish region right after
    a guard page; a glibc malloc arena of a thread is a 64 MiB-aligned heap
    (its reserved rest is a ---p mapping); the rest is the main heap or
    large allocations that malloc mapped by themselves."""
    maps = []
    current = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                start, end = (int(x, 16) for x in head[0].split("-"))
                current = {"start": start, "end": end, "perms": head[1], "name": " ".join(head[5:]) if len(head) > 5
                           else "", "rss": 0, "anon": 0}
                maps.append(current)
            elif head and head[0] == "Rss:":
                current["rss"] = int(head[1])
            elif head and head[0] == "Anonymous:":
                current["anon"] = int(head[1])
    groups = {}
    counts = {}

    def add(group, kb):
        groups[group] = groups.get(group, 0) + kb
        counts[group] = counts.get(group, 0) + 1

    for i, m in enumerate(maps):
        name, size = m["name"], m["end"] - m["start"]
        if m["rss"] == 0 and m["perms"].startswith("---"):
            continue
        if name == "[heap]":
            add("main heap (brk)", m["rss"])
        elif name == "[stack]":
            add("main thread stack", m["rss"])
        elif name.startswith("/SYSV") or "SYSV" in name:
            add("System V shared memory (X SHM capture)", m["rss"])
        elif name.startswith("/"):
            base = os.path.basename(name)
            lib = re.sub(r"\.so.*", ".so", base)
            if "tavrin-desktop" in base:
                add("tavrin-desktop (file and its data)", m["rss"])
            elif ".so" in base:
                add("lib " + lib, m["rss"])
            else:
                add("file " + name, m["rss"])
        elif name.startswith("["):
            add("other " + name, m["rss"])
        else:
            prev = maps[i - 1] if i > 0 else None
            guard = prev is not None and prev["end"] == m["start"] and prev["perms"].startswith("---") \
                and prev["end"] - prev["start"] <= 64 * 1024
            nxt = maps[i + 1] if i + 1 < len(maps) else None
            if guard and 7 * 2**20 <= size <= 9 * 2**20 and not prev["name"]:
                add("thread stacks", m["rss"])
            elif m["start"] % (64 * 2**20) == 0 and (
                    size == 64 * 2**20 or (nxt is not None and nxt["start"] == m["end"]
                                           and nxt["perms"].startswith("---") and not nxt["name"])):
                add("malloc arenas of threads", m["rss"])
            else:
                add("other anonymous (large mallocs, mapped buffers)", m["rss"])
                if os.environ.get("SESSION_BENCH_MAPS") and m["rss"] >= 256:  # which blocks: SESSION_BENCH_MAPS=1
                    print("      anonymous mapping of %d kB, %d kB resident" % (size // 1024, m["rss"]))
    return groups, counts


def pipeline_anchor(opts):
    """pipeline_bench on its own Xvfb: capture+convert+encode at 15 frames/s,
    ours and GStreamer's, CPU ms per frame of the moving desktop."""
    argv = [os.path.join(opts.build, "bench", "pipeline_bench"), "--seconds=%d" % opts.seconds]
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env).stdout
    figures = {}
    in_summary = False
    for line in out.splitlines():
        if line.startswith("Summary"):
            in_summary = True
        elif in_summary and line.split() and line.split()[0] in ("static", "moving"):
            words = line.split()
            try:
                figures[words[0]] = (float(words[1]), float(words[2]))
            except ValueError:
                figures[words[0]] = (float(words[1]), float("nan"))
    return figures, out


def scene_session(opts, scenes, what, *extra, sender="helper", helper_extra=(), env=(), viewer_flags=(),
                  first_frame_s=20):
    """(session, stun) with the sender's screen drawn by the scenes in turn
    (scene_command), or None after printing why not."""
    try:
        return open_session(sender_answerer(opts, sender, scenes, *extra, helper_extra=helper_extra, env=env),
                            viewer_flags=viewer_flags, first_frame_s=first_frame_s)
    except Failure as e:
        print("%s (%s): %s" % (what, sender, e))
        return None


def bench_stream(opts):
    opened = scene_session(opts, ["moving"], "stream")
    if opened is None:
        return False
    session, stun = opened
    try:
        pid = timing(session, "helper_pid")
        xvfb = timing(session, "xvfb_pid")
        session.wait(3.0)  # past the first IDR and the pictures' first change
        load_before = load()
        first = session.latest()
        cpu0, x0, t0 = cpu_seconds(pid), cpu_seconds(xvfb), time.monotonic()
        rss = []
        for _ in range(opts.seconds):
            session.wait(1.0)
            rss.append(status_kb(pid, "VmRSS"))
        cpu1, x1, t1 = cpu_seconds(pid), cpu_seconds(xvfb), time.monotonic()
        last = session.latest()
        groups, counts = smaps_breakdown(pid)
        hwm, threads = status_kb(pid, "VmHWM"), status_kb(pid, "Threads")
        with open("/proc/%d/smaps_rollup" % pid) as f:
            rollup = {ln.split()[0].rstrip(":"): int(ln.split()[1]) for ln in f if ln.split()[-1] == "kB"}
    finally:
        close_session(session, stun)
    frames = last.get("framesReceived", 0) - first.get("framesReceived", 0)
    decoded = last.get("framesDecoded", 0) - first.get("framesDecoded", 0)
    seconds = t1 - t0
    per_frame = (cpu1 - cpu0) * 1000 / frames if frames else float("nan")
    x_per_frame = (x1 - x0) * 1000 / frames if frames else float("nan")
    print("\nStreaming the moving 1080p desktop at 15 frames/s to Chromium, %.0f s (load %s -> %s)" % (
        seconds, load_before, load()))
    print("  frames received by the viewer %d (%.1f/s), decoded %d" % (frames, frames / seconds, decoded))
    print("  helper CPU %.2f ms per frame (%.1f %% of a core); X server %.2f ms per frame" % (
        per_frame, (cpu1 - cpu0) * 100 / seconds, x_per_frame))
    print("  helper RSS: median %.1f MB, max %.1f MB, high-water mark %.1f MB (goal under %d MB); %d threads" % (
        median(rss) / 1024, max(rss) / 1024, hwm / 1024, GOAL_RSS_MB, threads))
    shm = sum(kb for name, kb in groups.items() if name.startswith("System V"))
    libs = sum(kb for name, kb in groups.items() if name.startswith(("lib ", "file ", "tavrin-desktop")))
    print("  of it: anonymous %.1f MB, libraries and files %.1f MB, X shared memory %.1f MB (smaps Rss %.1f MB)" % (
        rollup.get("Anonymous", 0) / 1024, libs / 1024, shm / 1024, rollup.get("Rss", 0) / 1024))
    print("  proportional share (PSS) %.1f MB; private to the helper (USS) %.1f MB: the rest of RSS is library pages "
          "shared with other processes" % (rollup.get("Pss", 0) / 1024,
                                           (rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0)) / 1024))
    print("  resident memory by mapping (kB; libraries under 100 kB left out):")
    for name, kb in sorted(groups.items(), key=lambda kv: -kv[1]):
        if kb >= 100 or not name.startswith(("lib ", "file ")):
            print("    %-50s %8d  (%d mappings)" % (name, kb, counts[name]))
    if opts.no_anchor:
        return True
    figures, text = pipeline_anchor(opts)
    if "moving" not in figures:
        print("  anchor: pipeline_bench gave no figures:\n" + text[-2000:])
        return True
    ours, gst = figures["moving"]
    print("  anchor, pipeline_bench --seconds=%d, moving desktop (CPU ms per frame, capture+convert+encode only):"
          % opts.seconds)
    print("    ours %.2f, GStreamer %.2f; helper streaming / GStreamer pipeline: %.2f; helper / ours: %.2f (load %s)"
          % (ours, gst, per_frame / gst, per_frame / ours, load()))
    return True


def thread_cpu(pid):
    """{"name/tid": CPU seconds} of the helper's threads."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            name, seconds = stat_cpu("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            continue  # the thread ended meanwhile
        out["%s/%s" % ("main" if tid == str(pid) else name, tid)] = seconds
    return out


def process_kind(pid):
    """A Chromium process's --type (and utility sub-type), "browser" without."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            # Chromium's children rewrite their title: one string, spaces between.
            argv = f.read().decode(errors="replace").replace("\0", " ").split()
    except OSError:
        return "gone"
    kinds = [a.split("=", 1)[1].rsplit(".", 1)[-1] for a in argv if a.startswith(("--type=", "--utility-sub-type="))]
    return "/".join(kinds) or "browser"


def still_run(opts, sender):
    # The capture method is read from the helper's log, kept here unless
    # --keep-log keeps it anyway.
    log_path = KEEP_LOG or os.path.join(tempfile.mkdtemp(prefix="still-"), "helper.log")
    opened = scene_session(opts, ["static"], "still", sender=sender,
                           helper_extra=[] if KEEP_LOG else ["--keep-log", log_path])
    if opened is None:
        return False
    session, stun = opened
    try:
        session.wait(3.0)  # past the first IDR and the first repeats
        pid = timing(session, "helper_pid")
        load_before = load()
        first = session.latest()
        cpu0, threads0, t0 = sender_cpu(session), thread_cpu(pid) if pid else {}, time.monotonic()
        session.wait(float(opts.seconds))
        cpu1, threads1, t1 = sender_cpu(session), thread_cpu(pid) if pid else {}, time.monotonic()
        kinds = {p: process_kind(p) for p in cpu1}
        last = session.latest()
    finally:
        close_session(session, stun)
    seconds = t1 - t0
    frames = last.get("framesReceived", 0) - first.get("framesReceived", 0)
    goal = " (goal at most %d)" % GOAL_STILL_MS if pid else ""
    print("  %-7s CPU %.1f ms per second%s; frames received %.1f/s; load %s -> %s" % (
        sender, cpu_spent(cpu0, cpu1) * 1000 / seconds, goal, frames / seconds, load_before, load()))
    spent = [(v - threads0.get(name, 0.0), "thread %s" % name) for name, v in threads1.items()] if pid else \
        [(cpu1[p] - cpu0[p], "process %s/%d" % (kinds[p], p)) for p in cpu1 if p in cpu0]
    for value, name in sorted(spent, reverse=True):
        if value * 1000 / seconds >= 0.5:
            print("    %-40s %6.1f ms/s" % (name, value * 1000 / seconds))
    if pid:
        try:
            method = [text for _, text in log_lines_from(log_path) if "[Capture]" in text]
        except OSError:
            method = []
        print("    capture: %s" % (method[0] if method else "(no capture line in the log)"))
    return True


def bench_still(opts):
    print("\nOne Chromium watching the static 1080p desktop, %d s each: the sender's CPU (the anchor: every process "
          "of the sending Chromium)" % opts.seconds)
    ok = True
    for sender in opts.senders:
        ok &= still_run(opts, sender)
    return ok


# --- main ----------------------------------------------------------------------


def missing():
    out = []
    if os.geteuid() != 0:
        out.append("root (network and mount namespaces)")
    for path in ("/usr/bin/chromium", "/usr/bin/chromedriver", TURNSERVER, "/usr/bin/Xvfb"):
        if not os.path.exists(path):
            out.append(path)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=["startup", "connect", "latency", "stream", "still", "thin", "anchor", "all",
                                     "_startup"])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--binary", help="the helper (default: BUILD/tavrin-desktop)")
    ap.add_argument("--runs", type=int, default=None)
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--stun", choices=["unreachable", "reachable", "silent", "both"], default="both",
                    help="both: unreachable and reachable; silent: the names resolve, nothing answers")
    ap.add_argument("--no-anchor", action="store_true", help="stream: leave out pipeline_bench")
    ap.add_argument("--no-playout-delay", action="store_true",
                    help="latency: strip the playout-delay extension from the viewer's offer (today's behaviour "
                         "before the helper answered it)")
    ap.add_argument("--sender", help="latency, still, thin: comma-separated senders among %s (default: helper; "
                    "thin: all three; anchor: all three on the thin link, helper and anchor otherwise)"
                    % ", ".join(SENDERS))
    ap.add_argument("--keep-log", help="copy the helper's log of the last Chromium run to this file")
    opts = ap.parse_args()
    global KEEP_LOG
    KEEP_LOG = opts.keep_log and os.path.abspath(opts.keep_log)
    opts.binary = os.path.abspath(opts.binary or os.path.join(opts.build, "tavrin-desktop"))
    chosen = opts.sender.split(",") if opts.sender else None
    if chosen and not set(chosen) <= set(SENDERS):
        ap.error("--sender: one or more of " + ", ".join(SENDERS))
    if opts.what == "_startup":
        startup_inside(opts.binary, opts.runs)
        return 0
    lacking = missing()
    if lacking:
        print("skipped: needs " + ", ".join(lacking))
        return SKIPPED
    print("session_bench %s on %d CPUs, load %s; helper %s" % (opts.what, os.cpu_count(), load(), opts.binary))
    ok = True
    if opts.what in ("startup", "all"):
        opts.runs = opts.runs or 10
        ok &= bench_startup(opts)
    if opts.what in ("connect", "all"):
        opts.runs = 5 if opts.what == "all" or opts.runs is None else opts.runs
        ok &= bench_connect(opts)
    if opts.what == "anchor":
        # The helper against Chromium sending the same screen, one run.
        opts.senders = chosen or list(SENDERS)
        ok &= bench_thin(opts)
        opts.senders = chosen or ["helper", "anchor"]
        ok &= bench_latency(opts)
        ok &= bench_still(opts)
    if opts.what == "thin":
        opts.senders = chosen or list(SENDERS)
        ok &= bench_thin(opts)
    opts.senders = chosen or ["helper"]
    if opts.what in ("latency", "all"):
        ok &= bench_latency(opts)
    if opts.what in ("stream", "all"):
        ok &= bench_stream(opts)
    if opts.what in ("still", "all"):
        ok &= bench_still(opts)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
