#!/usr/bin/python3
"""Browser interop scenarios for our WebRTC answerer.

    run_interop.py [--answerer "CMD ARGS"] [--json FILE] SCENARIO [SCENARIO ...]
    run_interop.py --list

Each scenario gets two fresh network namespaces joined by a veth pair
(netns.py): the answerer runs in the helper's, a viewer (headless Chromium
through chromedriver, or aiortc) in the viewer's, and this script relays
their JSON lines (offer, answer, candidates) and judges what the viewer's
stats and the answerer's state reports show. Several scenarios named at once
run side by side, each in its own namespaces.

The answerer is any program that speaks the protocol in aiortc_answerer.py's
docstring; the default is that stand-in, TAVRIN_INTEROP_ANSWERER or
--answerer replaces it. Exit status: 0 passed, 1 failed, 77 skipped (not
root, or Chromium, chromedriver or aiortc missing).
"""

import argparse
import functools
import json
import os
import queue
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import field_scenarios  # noqa: E402
import input_flood  # noqa: E402
from lineproc import LineProcess  # noqa: E402
import netns  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "binary"))
from process_figures import growth_problems  # noqa: E402
import relay  # noqa: E402
from session import PYTHON, Failure, Session, describe_sample  # noqa: E402

STANDIN = [PYTHON, os.path.join(HERE, "aiortc_answerer.py")]
SKIPPED = 77
SAMPLE_PERIOD = 0.25  # the viewers' stats interval

# Bounds the scenarios judge against.
FIRST_FRAME_LIMIT = 2.0      # s from the answer to decoded 1920-wide frames
START_PATIENCE = 90.0        # s for the viewer to start and offer (Chromium on a busy machine is slow)
ANSWER_PATIENCE = 20.0       # s from the offer to the answer
CONNECT_PATIENCE = 20.0      # s to wait for a first frame at all (for the report)
LOSS_WINDOW = 10.0           # s of streaming watched under loss
CAMERA_WINDOW = 10.0         # s of the viewer's camera watched
PLI_PERIOD_BOUNDS = (2.5, 3.5)  # s between two PLIs, seen through 250 ms stats samples
LONGEST_FREEZE = 1.0         # s
EXCHANGE_MESSAGES = 1000     # each way, 1 to 16 KiB each
EXCHANGE_PATIENCE = 60.0     # s from the answer to both ends having all of them
DISCONNECTED_BOUNDS = (4.0, 9.0)
RELAY_WATCH = 14.0           # s of relayed streaming watched: past coturn's 20 s allocation lifetime
FAILED_BOUNDS = (28.0, 40.0)
MIN_KEYFRAME_INTERVAL = 0.5  # s: the answerer forces at most one IDR per interval
PLI_ANSWER_LIMIT = 2.0       # s from a PLI to a decoded key frame
INPUT_PATIENCE = 10.0        # s from the viewer's sending to the answerer's reporting
COLOUR_SETTLE = 3.0          # s of streaming before the colours are read
COLOUR_TOLERANCE = 6         # levels per channel
SERVICE_GONE_EXIT_LIMIT = 2.5  # s: the helper's read deadline is 1 s
VANISHED_STREAM_WATCH = 2.0    # s without a new frame once the helper is gone
STOP_PATIENCE = 10.0           # s from a stop_session to the helper's "Session stopped"
FLOOD_SECONDS = 12.0           # s of hostile input: more than one of the helper's 10 s log intervals
FLOOD_LOG_GROWTH = 64 * 1024   # bytes the helper's log may grow by over the flood (a few kB expected)
FLOOD_LONGEST_LINE = 1024      # bytes
FLOOD_SETTLE = 2.0             # s after the viewer's last message has left before the stop
FORGER_PATIENCE = 10.0         # s for the forger to start in the viewer's namespace


def wait_first_frame(session, result, full_size=True):
    if not session.run_until(lambda: session.offer_at is not None, START_PATIENCE):
        raise Failure("the viewer made no offer within %.0f s of its start" % START_PATIENCE)
    if not session.run_until(lambda: session.answer_at is not None, ANSWER_PATIENCE):
        raise Failure("no answer within %.0f s of the offer" % ANSWER_PATIENCE)
    got = session.run_until(lambda: session.first_frame(full_size) is not None, CONNECT_PATIENCE)
    if not got:
        raise Failure("no decoded %sframe within %.0f s of the answer (last stats: %s)" % (
            "1920-wide " if full_size else "", CONNECT_PATIENCE, describe_sample(session.latest())))
    now, sample = session.first_frame(full_size)
    result["first_frame_s"] = round(sample["t"], 3)
    result["first_frame_harness_s"] = round(now - session.answer_at, 3)
    result["frame"] = "%sx%s" % (sample.get("frameWidth"), sample.get("frameHeight"))
    result["codec"] = sample.get("codec")
    return sample


def keeps_decoding(session, result, seconds=1.0):
    first = session.latest()
    session.wait(seconds)
    last = session.latest()
    before, after = first.get("framesDecoded", 0), last.get("framesDecoded", 0)
    result["frames_decoded"] = after
    if last.get("t") and first.get("t") and last["t"] > first["t"]:
        result["fps"] = round((after - before) / (last["t"] - first["t"]), 1)
    if after <= before:
        raise Failure("framesDecoded stopped at %d" % after)


# --- scenarios ----------------------------------------------------------


def scenario_decodes(session, result, limit=FIRST_FRAME_LIMIT):
    sample = wait_first_frame(session, result)
    keeps_decoding(session, result, 2.0)
    result["channel_open"] = session.channel_open_at is not None
    if limit is not None and sample["t"] > limit:
        raise Failure("first 1920-wide frame %.2f s after the answer (limit %.1f s)" % (sample["t"], limit))
    # The helper's encoder works on whole macroblocks: 1080 screen rows
    # travel as 1088 coded rows (the last 8 black).
    if sample.get("frameHeight") not in (1080, 1088):
        raise Failure("frame is %s, not 1920x1080 or 1920x1088" % result["frame"])
    if "h264" not in str(result["codec"]).lower():
        raise Failure("decoded codec is %s, not H.264" % result["codec"])


def longest_stall(samples):
    """Longest time framesDecoded stood still between samples; exact to one sampling period."""
    longest = 0.0
    last_t, last_count = None, None
    for s in samples:
        count, t = s.get("framesDecoded", 0), s.get("t")
        if t is None:
            continue
        if last_count is None or count > last_count:
            last_t, last_count = t, count
        longest = max(longest, t - last_t)
    return longest


def longest_freeze(samples):
    """Chromium's own freeze measure. It books a freeze, whole, when the frame
    that ends it arrives, so the growth of totalFreezesDuration between two
    samples is the length of the freeze that ended there (an upper bound in
    the rare case two ended within one sample period). None when the viewer
    does not report freezes."""
    longest, last = None, None
    for s in samples:
        total = s.get("totalFreezesDuration")
        if total is None:
            continue
        if last is not None:
            longest = max(longest or 0.0, total - last)
        last = total
    return longest


def keyframe_figures(window, start, result):
    """PLIs the viewer sent and the key frames it decoded in the window: each
    PLI answered by a key frame within PLI_ANSWER_LIMIT, and no more key
    frames than one per MIN_KEYFRAME_INTERVAL. Returns the problems."""
    problems = []
    samples = [start] + [s for s in window if s.get("t") is not None]
    if not all("keyFramesDecoded" in s and "pliCount" in s for s in samples):
        return problems
    result["key_frames"] = samples[-1]["keyFramesDecoded"] - start["keyFramesDecoded"]
    answered, waits = 0, []
    for i in range(1, len(samples)):
        if samples[i]["pliCount"] <= samples[i - 1]["pliCount"]:
            continue
        before = samples[i - 1]["keyFramesDecoded"]
        later = [s for s in samples[i:] if s["t"] - samples[i]["t"] <= PLI_ANSWER_LIMIT]
        got = next((s for s in later if s["keyFramesDecoded"] > before), None)
        if got is not None:
            answered += 1
            waits.append(round(got["t"] - samples[i - 1]["t"], 2))
        elif samples[-1]["t"] - samples[i]["t"] > PLI_ANSWER_LIMIT:
            problems.append("PLI at %.2f s not answered by a key frame within %.1f s" % (
                samples[i]["t"], PLI_ANSWER_LIMIT))
    result["pli_samples_answered"] = answered
    result["pli_answer_within_s"] = waits
    span = samples[-1]["t"] - samples[0]["t"]
    allowed = int(span / MIN_KEYFRAME_INTERVAL) + 1
    if result["key_frames"] > allowed:
        problems.append("%d key frames in %.1f s: more than one per %.1f s" % (
            result["key_frames"], span, MIN_KEYFRAME_INTERVAL))
    return problems


class StatsWindow:
    """The viewer's stats over some seconds of watching: the sample before,
    those taken meanwhile, and how much a counter grew across them."""

    def __init__(self, session, seconds):
        first = len(session.stats)
        self.start = session.latest()
        session.wait(seconds)
        self.samples = session.samples()[first:]
        self.end = session.latest()

    def delta(self, key):
        if key not in self.end:
            return None
        return self.end.get(key, 0) - self.start.get(key, 0)


def scenario_loss(session, result, judge_freezes=True):
    wait_first_frame(session, result)
    watched = StatsWindow(session, LOSS_WINDOW)
    start, window, delta = watched.start, watched.samples, watched.delta

    result.update(window_s=LOSS_WINDOW, frames_decoded=delta("framesDecoded"), nacks=delta("nackCount"),
                  plis=delta("pliCount"), packets_lost=delta("packetsLost"), packets_received=delta("packetsReceived"),
                  freezes=delta("freezeCount"), freezes_total_s=delta("totalFreezesDuration"),
                  longest_stall_s=round(longest_stall(window), 3))
    freeze = longest_freeze([start] + window)
    result["longest_freeze_s"] = None if freeze is None else round(freeze, 3)
    gaps = [s["frameGapMax"] for s in window if "frameGapMax" in s]
    result["longest_frame_gap_s"] = round(max(gaps), 3) if gaps else None
    dropped = [t for t in session.answerer_logs if t.startswith("dropping")]
    result["answerer_says"] = dropped[0] if dropped else None
    counted = [t for t in session.answerer_logs if t.startswith("iptables:")]
    if counted:
        result["answerer_drops"] = counted[-1][len("iptables: "):].replace(",", ";")
    forced = [t for t in session.answerer_logs if "IDR forced" in t]
    if forced:
        result["answerer_forced_idrs"] = len(forced)
    problems = keyframe_figures(window, start, result)
    if not result["frames_decoded"]:
        problems.append("no frames decoded under loss")
    if judge_freezes and gaps:
        if result["longest_frame_gap_s"] > LONGEST_FREEZE:
            problems.append("%.2f s without a decoded frame (limit %.1f s)" % (
                result["longest_frame_gap_s"], LONGEST_FREEZE))
    elif judge_freezes and result["longest_stall_s"] > LONGEST_FREEZE + SAMPLE_PERIOD:
        problems.append("framesDecoded stood still for %.2f s (limit %.1f s + one %.2f s sample)" % (
            result["longest_stall_s"], LONGEST_FREEZE, SAMPLE_PERIOD))
    if result["nacks"] is None:
        problems.append("the viewer reports no nackCount")
    elif result["nacks"] <= 0:
        problems.append("no NACKs in %.0f s: --drop-percent not honoured (packetsLost %s)" % (
            LOSS_WINDOW, result["packets_lost"]))
    if judge_freezes and result["longest_freeze_s"] is not None and result["longest_freeze_s"] > LONGEST_FREEZE:
        problems.append("Chromium counted a freeze of %.2f s (limit %.1f s)" % (
            result["longest_freeze_s"], LONGEST_FREEZE))
    if problems:
        raise Failure("; ".join(problems))


SHAPED_KBIT = int(os.environ.get("TAVRIN_SHAPED_KBIT", "1000"))
SHAPED_SETTLE = 20.0   # s for the estimate to find the bottleneck
SHAPED_WINDOW = 15.0   # s watched once settled
# Decoded frames a second once settled: a sender that slides to the floor
# (or floods the queue) shows a handful in the whole window.
SHAPED_MIN_FPS = 5


def scenario_shaped(session, result):
    """A 1 Mbit/s bottleneck on the helper's egress (helper_answerer.py
    --shape): the helper's encoder rate must come down to it from the
    preset's, and the viewer keeps decoding (at half size, if the helper
    halved its picture for the thin link)."""
    wait_first_frame(session, result, full_size=False)
    session.wait(SHAPED_SETTLE)
    watched = StatsWindow(session, SHAPED_WINDOW)
    received = watched.delta("bytesReceived")
    result.update(window_s=SHAPED_WINDOW, frames_decoded=watched.delta("framesDecoded"),
                  received_kbps=None if received is None else round(received * 8 / SHAPED_WINDOW / 1000),
                  freezes=watched.delta("freezeCount"))
    rates = [kbps for _, kbps in helper_rates(session)]
    result["helper_rates_kbps"] = rates
    problems = []
    if (result["frames_decoded"] or 0) < SHAPED_MIN_FPS * SHAPED_WINDOW:
        problems.append("%s frames decoded in %.0f s on the shaped link (at least %d a second wanted)"
                        % (result["frames_decoded"], SHAPED_WINDOW, SHAPED_MIN_FPS))
    if not rates:
        problems.append("the helper never followed a path estimate (transport-wide feedback not negotiated?)")
    elif min(rates) > SHAPED_KBIT:
        problems.append("the helper's rate stayed above the %d kbit/s bottleneck (lowest %d kbps)"
                        % (SHAPED_KBIT, min(rates)))
    elif rates[-1] >= rates[0]:
        # Probing above the bottleneck now and then is how a freed link is
        # found; going back to the preset's rate is not.
        problems.append("the helper's rate went back to %d kbps on the %d kbit/s bottleneck" % (rates[-1], SHAPED_KBIT))
    if problems:
        raise Failure("; ".join(problems))


def helper_rates(session):
    """(harness time, kbit/s) of each encoder rate the helper logged."""
    found = ((t, re.search(r"Encoder bit rate follows the path estimate: (\d+) kbps", text))
             for t, text in session.answerer_timed_logs)
    return [(t, int(m.group(1))) for t, m in found if m]


# The step: unshaped, a thin link, unshaped again (seconds from the answer).
STEP_THIN_KBIT = int(os.environ.get("TAVRIN_STEP_KBIT", "600"))
STEP_DOWN_AT, STEP_UP_AT, STEP_END = 15.0, 35.0, 55.0
STEP_SHAPING = "%g:%d,%g:0" % (STEP_DOWN_AT, STEP_THIN_KBIT, STEP_UP_AT)


def per_second(session, since, until):
    """(seconds from since, received kbit/s, decoded frames/s) at each of
    the viewer's stats samples between since and until (harness times),
    each over the second before it."""
    marks = [(t, s) for t, s in session.stats if since - 1.5 <= t <= until and "bytesReceived" in s]
    out = []
    for i, (t1, b) in enumerate(marks):
        if t1 < since:
            continue
        earlier = [(t, a) for t, a in marks[:i] if t <= t1 - 0.9]
        if not earlier:
            continue
        t0, a = earlier[-1]
        dt = t1 - t0
        out.append((round(t1 - since, 2), (b["bytesReceived"] - a["bytesReceived"]) * 8 / dt / 1000,
                    (b.get("framesDecoded", 0) - a.get("framesDecoded", 0)) / dt))
    return out


def counts_per_second(session, since, until, keys):
    """[second from since, {key: increase}] of the viewer's counters, one
    entry per whole second between since and until (harness times)."""
    marks = [(t, s) for t, s in session.stats if since - 1.5 <= t <= until and "bytesReceived" in s]
    buckets = {}
    for (_, a), (t, b) in zip(marks, marks[1:]):
        if t < since:
            continue
        bucket = buckets.setdefault(int(t - since), {k: 0 for k in keys})
        for k in keys:
            bucket[k] += b.get(k, 0) - a.get(k, 0)
    return [[sec, buckets[sec]] for sec in sorted(buckets)]


def mean(values):
    return round(sum(values) / len(values), 1) if values else None


def scenario_step(session, result):
    """Unshaped, then a thin link (helper_answerer.py --shape-steps), then
    unshaped again: how long the helper takes to come down to the thin
    link, and to come back above 1 Mbit/s and 12 frames/s once it frees.
    A benchmark: the figures are reported, not judged."""
    wait_first_frame(session, result, full_size=False)
    answer = session.answer_at
    session.wait(max(0.0, answer + STEP_END - time.monotonic()))
    down = next((t - answer - STEP_DOWN_AT for t, kbps in helper_rates(session)
                 if t >= answer + STEP_DOWN_AT and kbps <= STEP_THIN_KBIT), None)
    seconds = per_second(session, answer + STEP_UP_AT, answer + STEP_END)
    up = next((t for t, kbps, fps in seconds if kbps > 1000 and fps >= 12), None)
    before = per_second(session, answer + 5, answer + STEP_DOWN_AT)
    thin = per_second(session, answer + STEP_DOWN_AT + 5, answer + STEP_UP_AT)
    result.update(thin_kbit=STEP_THIN_KBIT, encoder_down_s=None if down is None else round(down, 1),
                  back_up_s=up, before_kbps=mean([k for _, k, _ in before]), before_fps=mean([f for _, _, f in before]),
                  thin_kbps=mean([k for _, k, _ in thin]), thin_fps=mean([f for _, _, f in thin]),
                  timeline=[(t, round(k), round(f, 1)) for t, k, f in per_second(session, answer, answer + STEP_END)][::4],
                  # What the viewer got besides decoded frames: key frames, its
                  # requests for lost packets and pictures, and what stayed lost.
                  viewer_counts=[[sec, "recv %d key %d nack %d pli %d lost %d" % tuple(
                      c[k] for k in ("framesReceived", "keyFramesDecoded", "nackCount", "pliCount", "packetsLost"))]
                      for sec, c in counts_per_second(session, answer, answer + STEP_END,
                                                      ("framesReceived", "keyFramesDecoded", "nackCount", "pliCount",
                                                       "packetsLost"))])


def scenario_loss_pli(session, result):
    """scenario_loss with packets lost for good among the random losses: the
    viewer's NACKs cannot recover those, so it asks for key frames; each
    request is answered by a decoded key frame within a second (the picture
    moves again), at most one key frame per 500 ms. The freeze before the
    request is the viewer's own patience (Chromium retries its NACKs for
    about 3 s before it asks): reported, not judged."""
    scenario_loss(session, result, judge_freezes=False)
    if not result.get("plis"):
        raise Failure("no PLI in %.0f s although packets were lost for good" % LOSS_WINDOW)
    if not result.get("pli_samples_answered"):
        raise Failure("no PLI was answered by a key frame")
    slowest = max(result["pli_answer_within_s"])
    if slowest > LONGEST_FREEZE:
        raise Failure("a PLI waited %.2f s for its key frame (limit %.1f s)" % (slowest, LONGEST_FREEZE))


def expected_input_lines(events):
    """What the helper's bridge logs for each event the viewer sent."""
    return ["[WebRTCHandler] Input: type=%s, event=%s" % (e.get("type", ""), e.get("event", "")) for e in events]


def scenario_input(session, result):
    """The helper decodes the input events the viewer sends on its channel
    "input" and logs one line for each, in order."""
    scenario_decodes(session, result)
    if not session.run_until(lambda: session.input_sent, INPUT_PATIENCE):
        raise Failure("the viewer sent no input events (channel \"input\" never opened?)")
    want = expected_input_lines(session.input_sent)

    def logged():
        return [t[len("helper: "):] for t in session.answerer_logs if t.startswith("helper: [WebRTCHandler] Input")]

    session.run_until(lambda: len(logged()) >= len(want), INPUT_PATIENCE)
    got = logged()
    result["input_sent"] = len(want)
    result["input_logged"] = len(got)
    if got != want:
        raise Failure("the helper logged %r for the events sent, want %r" % (got, want))
    bad = [t for t in session.answerer_logs if "Failed to unmarshal input event" in t]
    if bad:
        raise Failure("the helper could not decode an event: %s" % bad[0])


def log_figures(session):
    n = len(session.answerer_reports)
    session.answerer.send({"type": "log_figures"})
    got = answerer_report(session, "log_figures", n, 15.0)
    if got is None:
        raise Failure("the answerer reported no figures of the helper's log")
    return got


def scenario_input_flood(session, result):
    """The viewer floods the channel "input" (input_flood.py: forged lines
    after line feeds and carriage returns, 16 KiB fields, undecodable
    messages): the helper's log gains no line it did not write, grows by a
    few kB only, and when the session stops, the lines it wrote and those it
    counted as left out add up to every message the viewer sent."""
    wait_first_frame(session, result)
    before = log_figures(session)
    if not session.run_until(lambda: session.flood is not None, FLOOD_SECONDS + 90):
        raise Failure("the viewer did not finish its flood (channel \"input\" never opened?)")
    flood = session.flood
    flooded = log_figures(session)
    session.wait(FLOOD_SETTLE)
    n = len(session.answerer_reports)
    session.answerer.send({"type": "stop"})
    if answerer_report(session, "stopped", n, STOP_PATIENCE) is None:
        raise Failure("the stop was not answered within %.0f s" % STOP_PATIENCE)
    after = log_figures(session)

    growth = flooded["bytes"] - before["bytes"]
    raw = sum(input_flood.raw_log_bytes(i) for i in range(flood["sent"]))
    events = flood["sent"] - flood["undecodable"] + flood["events_before"]
    accounted = after["input_logged"] + after["input_suppressed"]
    undecodable = after["undecodable_logged"] + after["undecodable_suppressed"]
    result.update(messages=flood["sent"], flood_s=flood["seconds"],
                  messages_per_s=round(flood["sent"] / flood["seconds"], 1),
                  log_growth_bytes=growth, log_bytes_per_s=round(growth / flood["seconds"], 1),
                  raw_log_bytes_per_s=round(raw / flood["seconds"]), longest_line=after["longest_line"],
                  input_logged=after["input_logged"], input_suppressed=after["input_suppressed"],
                  undecodable_logged=after["undecodable_logged"],
                  undecodable_suppressed=after["undecodable_suppressed"])
    problems = []
    if after["forged"]:
        problems.append("%d log lines the helper did not write, the first %r" % (after["forged"],
                                                                                  after["forged_first"]))
    if growth > FLOOD_LOG_GROWTH:
        problems.append("the log grew by %d bytes over the flood (limit %d)" % (growth, FLOOD_LOG_GROWTH))
    if after["longest_line"] > FLOOD_LONGEST_LINE:
        problems.append("a log line of %d bytes (limit %d)" % (after["longest_line"], FLOOD_LONGEST_LINE))
    if accounted != events:
        problems.append("%d input events written or counted, %d sent" % (accounted, events))
    if undecodable != flood["undecodable"]:
        problems.append("%d decoding failures written or counted, %d undecodable messages sent" % (
            undecodable, flood["undecodable"]))
    if not after["input_suppressed"]:
        problems.append("no input line was left out: the flood was too thin to test the limit")
    if problems:
        raise Failure("; ".join(problems))


def helper_host_port(session):
    """The UDP port of the helper's host candidate on the veth, from what it
    trickled or put in its answer; None while unknown."""
    texts = session.answerer_candidates + re.findall(r"a=(candidate:[^\r\n]+)", session.answer_sdp or "")
    for text in texts:
        f = text.split()
        if len(f) >= 8 and f[2].lower() == "udp" and f[4] == session.net.helper_address and f[7] == "host":
            return int(f[5])
    return None


def forger_says(said, kind, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            _, _, msg = said.get(timeout=0.1)
        except queue.Empty:
            continue
        if msg.get("type") == kind:
            return msg
    return None


def scenario_forged_dtls(session, result):
    """A third party on the viewer's network (forge_dtls.py, a port of its
    own) sends forged DTLS, fatal alerts in the clear and junk handshake
    records, to the helper's host candidate from the moment the helper
    announces it until the viewer has decoded for 2 s: the viewer connects
    and decodes all the same, and the helper says it dropped datagrams from
    the forger's address (so they did reach it)."""
    if not session.run_until(lambda: helper_host_port(session) is not None, START_PATIENCE + ANSWER_PATIENCE):
        raise Failure("the helper announced no host candidate on %s" % session.net.helper_address)
    said = queue.Queue()
    forger = LineProcess("forger", session.net.exec_prefix(session.net.viewer) + [
        PYTHON, os.path.join(HERE, "forge_dtls.py"), session.net.helper_address, str(helper_host_port(session))], said)
    try:
        bound = forger_says(said, "forger", FORGER_PATIENCE)
        if bound is None:
            raise Failure("the forger did not start: %s" % forger.stderr_tail(500))
        result["forger"] = bound["from"]
        session.note(time.monotonic(), "forger pid %d sends forged DTLS from %s" % (forger.pid, bound["from"]))
        wait_first_frame(session, result)
        keeps_decoding(session, result, 2.0)
        forger.stop()
        done = forger_says(said, "forged", 1.0)
        result["forged_sent"] = done["sent"] if done else None
    finally:
        forger.kill()
    keeps_decoding(session, result, 1.0)
    drops = [t for t in session.answerer_logs if "Dropping datagrams from addresses ICE has not checked" in t]
    if not any(bound["from"] in t for t in drops):
        raise Failure("the helper never said it dropped datagrams from the forger at %s (said: %r)" % (
            bound["from"], drops))


def scenario_colours(session, result):
    """The colours the viewer decodes at the centres of the answerer's solid
    patches match what was drawn, within COLOUR_TOLERANCE levels per channel;
    the picture is the screen's own size (no padding rows)."""
    scenario_decodes(session, result, limit=None)
    if session.probe is None:
        raise Failure("the answerer announced no colour patches (--patches)")
    settled = time.monotonic() + COLOUR_SETTLE
    session.run_until(lambda: session.colours and session.colours[-1][0] >= settled, COLOUR_SETTLE + 5)
    if not session.colours or session.colours[-1][0] < settled:
        raise Failure("the viewer reported no colours after %.0f s of streaming" % COLOUR_SETTLE)
    report = session.colours[-1][1]
    want = [p["rgb"] for p in session.probe["patches"]]
    got = report.get("rgb") or []
    result["picture"] = "%sx%s" % (report.get("width"), report.get("height"))
    result["colour_space"] = report.get("colorSpace")
    diffs = [max(abs(a - b) for a, b in zip(w, g)) for w, g in zip(want, got)]
    result["colour_diffs"] = diffs
    result["colour_max_diff"] = max(diffs) if diffs else None
    problems = []
    if len(got) != len(want):
        problems.append("%d colours reported for %d patches" % (len(got), len(want)))
    for w, g, d in zip(want, got, diffs):
        if d > COLOUR_TOLERANCE:
            problems.append("patch %s decoded as %s (%d levels off, tolerance %d)" % (w, g, d, COLOUR_TOLERANCE))
    if (report.get("width"), report.get("height")) != (1920, 1080):
        problems.append("decoded picture is %s, not the screen's 1920x1080" % result["picture"])
    if problems:
        raise Failure("; ".join(problems))


def increments(samples, key):
    """The sample times (s after the answer) at which key grew."""
    times, last = [], None
    for s in samples:
        value, t = s.get(key), s.get("t")
        if value is None or t is None:
            continue
        if last is not None and value > last:
            times.append(t)
        last = value
    return times


def scenario_camera(session, result):
    """The viewer sends its fake camera on the video section (sendrecv) while
    the answerer drops 5 % of what arrives: Chromium's outbound-rtp shows our
    PLIs (one at once, then every 3 s) and our NACKs, its remote-inbound-rtp
    our receiver reports, with a round-trip time from their LSR/DLSR."""
    wait_first_frame(session, result)
    watched = StatsWindow(session, CAMERA_WINDOW)
    start, window, end, delta = watched.start, watched.samples, watched.end, watched.delta

    plis = increments([start] + window, "out_pliCount")
    gaps = [round(b - a, 2) for a, b in zip(plis, plis[1:])]
    result.update(window_s=CAMERA_WINDOW, camera_packets_sent=delta("out_packetsSent"), plis=delta("out_pliCount"),
                  pli_gaps_s=gaps, nacks=delta("out_nackCount"), retransmitted=delta("out_retransmittedPacketsSent"),
                  reports=delta("remote_reportsReceived"), rtt_measurements=delta("remote_roundTripTimeMeasurements"),
                  remote_packets_lost=end.get("remote_packetsLost"),
                  remote_fraction_lost=end.get("remote_fractionLost"), rtt_s=end.get("remote_roundTripTime"))
    said = [t for t in session.answerer_logs if t.startswith("stats:")]
    result["answerer_stats"] = said[-1] if said else None
    problems = []
    if not result["camera_packets_sent"]:
        problems.append("the viewer sent no camera packets")
    lo, hi = PLI_PERIOD_BOUNDS
    if result["plis"] is None or not CAMERA_WINDOW / hi - 1 <= result["plis"] <= CAMERA_WINDOW / lo + 1:
        problems.append("%s PLIs in %.0f s (want about one per 3 s)" % (result["plis"], CAMERA_WINDOW))
    if any(not lo <= g <= hi for g in gaps):
        problems.append("PLIs %s s apart (want %g-%g s)" % (gaps, lo, hi))
    if not result["nacks"]:
        problems.append("no NACKs from us in %.0f s with 5 %% of the camera dropped" % CAMERA_WINDOW)
    # Chromium counts the reports it received only in newer versions; each
    # report echoing one of its SRs also adds a round-trip measurement.
    reports = result["reports"] if result["reports"] is not None else result["rtt_measurements"]
    if not reports or reports < CAMERA_WINDOW / 2:
        problems.append("%s receiver reports in %.0f s (want about one a second)" % (reports, CAMERA_WINDOW))
    if not result["rtt_s"]:
        problems.append("no round-trip time from our receiver reports")
    if problems:
        raise Failure("; ".join(problems))


def first_state_after(states, since, ice):
    for now, msg in states:
        if now >= since and msg.get("ice") == ice:
            return now - since
    return None


def udp_datagrams_sent(pid):
    """OutDatagrams of the network namespace that pid lives in."""
    with open("/proc/%d/net/snmp" % pid) as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("OutDatagrams")])


def wait_for_datagram(pid, limit):
    """Returns when the namespace of pid has just sent a UDP datagram (None
    if none within limit seconds)."""
    deadline = time.monotonic() + limit
    base = udp_datagrams_sent(pid)
    while time.monotonic() < deadline:
        if udp_datagrams_sent(pid) != base:
            return time.monotonic()
        time.sleep(0.002)
    return None


def scenario_vanish(session, result):
    wait_first_frame(session, result)
    session.wait(1.0)
    # The viewer vanishes: Chromium, its renderer and chromedriver all killed,
    # or aiortc frozen in place; no goodbye of any kind reaches the answerer.
    session.expected_exits = {"viewer"}
    # The answerer's timers run from the last packet it received, and viewers
    # send every 0.1 to 1.5 s; stopping right after one leaves the bounds
    # about the answerer alone.
    sig = signal.SIGKILL if session.viewer_kind == "chromium" else signal.SIGSTOP
    pids = netns.pids_in(session.net.viewer)
    sent = wait_for_datagram(session.viewer.pid, 3.0)
    vanished = time.monotonic()
    gone = netns.signal_all(pids, sig)
    result["stopped_after_datagram_ms"] = None if sent is None else round((vanished - sent) * 1000, 1)
    session.note(vanished, "viewer stopped (%d processes)" % len(gone))
    limit = FAILED_BOUNDS[1] + 2
    session.run_until(lambda: first_state_after(session.answerer_states, vanished, "failed") is not None, limit)
    d = first_state_after(session.answerer_states, vanished, "disconnected")
    f = first_state_after(session.answerer_states, vanished, "failed")
    result["disconnected_after_s"] = None if d is None else round(d, 2)
    result["failed_after_s"] = None if f is None else round(f, 2)
    result["states_after"] = ["%+.2f %s/%s" % (now - vanished, m.get("ice"), m.get("pc"))
                              for now, m in session.answerer_states if now >= vanished]
    problems = []
    if d is None or not DISCONNECTED_BOUNDS[0] <= d <= DISCONNECTED_BOUNDS[1]:
        problems.append("ICE \"disconnected\" %s (want %g-%g s)" % (
            "never reported" if d is None else "after %.2f s" % d, *DISCONNECTED_BOUNDS))
    if f is None or not FAILED_BOUNDS[0] <= f <= FAILED_BOUNDS[1]:
        problems.append("ICE \"failed\" %s (want %g-%g s)" % (
            "not reported within %.0f s" % limit if f is None else "after %.2f s" % f, *FAILED_BOUNDS))
    if problems:
        raise Failure("; ".join(problems))


def scenario_service_vanishes(session, result):
    """The service dies mid-stream (helper_answerer.py closes the pipe): the
    helper exits 1 within its read deadline and the viewer's video stops."""
    wait_first_frame(session, result)
    session.wait(1.0)
    session.answerer.send({"type": "vanish_service"})
    exited = [None]

    def helper_exited():
        for text in session.answerer_logs:
            m = re.match(r"helper exited with code (\S+) ([0-9.]+) s after", text)
            if m:
                exited[0] = (m.group(1), float(m.group(2)))
        return exited[0] is not None

    if not session.run_until(helper_exited, 15):
        raise Failure("the helper did not exit within 15 s of the service vanishing")
    code, after = exited[0]
    result.update(helper_exit_code=code, helper_exit_after_s=after)
    session.wait(0.5)  # frames in flight
    frames_then = session.latest().get("framesDecoded")
    session.wait(VANISHED_STREAM_WATCH)
    frames_later = session.latest().get("framesDecoded")
    result.update(frames_after_exit=None if frames_then is None else frames_later - frames_then)
    problems = []
    if code != "1":
        problems.append("helper exit code %s, want 1" % code)
    if after > SERVICE_GONE_EXIT_LIMIT:
        problems.append("helper exited %.2f s after the service (limit %.1f s)" % (after, SERVICE_GONE_EXIT_LIMIT))
    if frames_then is None or frames_later != frames_then:
        problems.append("the viewer still decodes: %s -> %s frames" % (frames_then, frames_later))
    if problems:
        raise Failure("; ".join(problems))


def scenario_exchange(session, result):
    """Our channel "input" reaches the viewer through ondatachannel, and
    EXCHANGE_MESSAGES messages of 1 to 16 KiB go each way, whole and in order
    (each end checks every byte of what it receives against the pattern)."""
    if not session.run_until(lambda: session.offer_at is not None, START_PATIENCE):
        raise Failure("the viewer made no offer within %.0f s of its start" % START_PATIENCE)
    if not session.run_until(lambda: session.answer_at is not None, ANSWER_PATIENCE):
        raise Failure("no answer within %.0f s of the offer" % ANSWER_PATIENCE)
    done = session.run_until(lambda: len(session.exchange) == 2, EXCHANGE_PATIENCE)
    for source in ("viewer", "answerer"):
        report = session.exchange.get(source)
        if report:
            result["%s_received" % source] = report.get("received")
            result["%s_seconds" % source] = round(report.get("seconds", 0.0), 2)
    if not done:
        raise Failure("the exchange did not finish within %.0f s of the answer (reports: %s)" % (
            EXCHANGE_PATIENCE, session.exchange))
    for source, report in session.exchange.items():
        if report.get("received") != EXCHANGE_MESSAGES or report.get("bad"):
            raise Failure("%s received %s messages, %s not as sent" % (source, report.get("received"),
                                                                         report.get("bad")))
def scenario_relayed(session, result):
    """Decoding through coturn, the only way between the two namespaces, and
    still decoding after our side refreshed its allocation and met stale
    nonces on the real server."""
    scenario_decodes(session, result, limit=None)
    result["pair_remote_type"] = session.latest().get("pairRemoteType")
    session.wait(RELAY_WATCH)
    keeps_decoding(session, result, 2.0)
    result["pair_remote_type"] = session.latest().get("pairRemoteType")
    t = session.turn
    result["coturn_refreshes"] = t.count("REFRESH processed, success")
    result["coturn_stale_nonces"] = t.count("error 438")
    result["coturn_channel_binds"] = t.count("CHANNEL_BIND processed, success")
    result["coturn_permissions"] = t.count("CREATE_PERMISSION processed, success")
    problems = []
    if result["pair_remote_type"] != "relay":
        problems.append("the viewer's selected pair ends at a %s candidate, not our relay" % result["pair_remote_type"])
    if not result["coturn_refreshes"]:
        problems.append("no allocation refresh reached coturn in %.0f s" % RELAY_WATCH)
    if not result["coturn_stale_nonces"]:
        problems.append("coturn never found our nonce stale: the retry went untested")
    if not result["coturn_channel_binds"]:
        problems.append("no channel bound on coturn")
    if problems:
        raise Failure("; ".join(problems))


def answerer_report(session, kind, after, timeout):
    """The first report of kind the answerer made after the first `after` ones, or None."""
    def found():
        return next((m for _, m in session.answerer_reports[after:] if m.get("type") == kind), None)
    session.run_until(lambda: found() is not None, timeout)
    return found()


def helper_figures(session, settled):
    """The helper's open files, threads and resident kB; settled: once its
    thread and file counts have held still (a stopped session's threads end
    on their own time)."""
    n = len(session.answerer_reports)
    session.answerer.send({"type": "figures", "settled": settled})
    got = answerer_report(session, "figures", n, 15.0)
    if got is None:
        raise Failure("the answerer reported no figures of the helper")
    return {k: got[k] for k in ("fds", "threads", "rss_kb", "fd_kinds")}


def viewer_cycle(session, tally):
    """A new viewer (a new connection ID) decodes a frame; then its session
    is stopped on the pipe and the stop must be answered; then the viewer
    goes."""
    wait_first_frame(session, {})
    tally["frames"].append(session.latest().get("framesDecoded", 0))
    n = len(session.answerer_reports)
    session.answerer.send({"type": "stop"})
    stopped = answerer_report(session, "stopped", n, STOP_PATIENCE)
    if stopped is None:
        raise Failure("stop %d not answered within %.0f s" % (len(tally["frames"]), STOP_PATIENCE))
    tally["stops_answered"] += 1
    tally["ids"].add(stopped["connectionId"])
    session.stop_viewer()


def bare_cycles(session, tally, count):
    """count start/stop cycles the answerer plays with no viewer behind them."""
    n = len(session.answerer_reports)
    session.answerer.send({"type": "bare_cycles", "count": count})
    got = answerer_report(session, "bare_cycles", n, 60.0 + 5.0 * count)
    if got is None or got["problems"]:
        raise Failure("cycles without a viewer: %s" % (got["problems"] if got else "no report"))
    tally["stops_answered"] += got["stops_answered"]
    tally["bare"] += got["count"]
    tally["bare_s"] += got["seconds"]


def cycles_run(session, result, blocks, bare_per_block, warm_up_blocks):
    """One helper process throughout: blocks of one cycle with a real viewer
    and bare_per_block cycles without one, warm_up_blocks of them first (what
    stays filled: codec, caches, the heap at its working size); the helper's
    open files, threads and resident memory before and after the measured
    blocks must not grow (resident memory by less than 5 MB)."""
    tally = {"stops_answered": 0, "frames": [], "ids": set(), "bare": 0, "bare_s": 0.0}
    series = []
    started = time.monotonic()
    for block in range(warm_up_blocks + blocks):
        if block == warm_up_blocks:
            before = helper_figures(session, settled=True)
            measured = time.monotonic()
            counted = dict(tally, frames=list(tally["frames"]), ids=set(tally["ids"]))
        # The viewer first: the answerer plays bare cycles without reading
        # its input, so an offer made meanwhile would wait for them.
        if block > 0:
            session.start_viewer()
        viewer_cycle(session, tally)
        if bare_per_block:
            bare_cycles(session, tally, bare_per_block)
        if block >= warm_up_blocks:
            series.append(helper_figures(session, settled=False))
    after = helper_figures(session, settled=True)
    viewers = warm_up_blocks + blocks
    result.update(cycles=viewers + tally["bare"], viewer_cycles=viewers, stops_answered=tally["stops_answered"],
                  connection_ids=len(tally["ids"]), viewers_decoded=sum(1 for f in tally["frames"] if f > 0),
                  frames_decoded_min=min(tally["frames"]), frames_decoded_total=sum(tally["frames"]),
                  measured_cycles=viewers + tally["bare"] - len(counted["frames"]) - counted["bare"],
                  before=before, after=after, rss_series_kb=[f["rss_kb"] for f in series],
                  fds_series=sorted({f["fds"] for f in series}), threads_series=sorted({f["threads"] for f in series}),
                  measured_s=round(time.monotonic() - measured, 1), cycles_s=round(time.monotonic() - started, 1),
                  bare_cycles_s=round(tally["bare_s"], 1))
    problems = growth_problems(before, after)
    if result["stops_answered"] != result["cycles"]:
        problems.append("%d of %d stops answered" % (result["stops_answered"], result["cycles"]))
    if result["connection_ids"] != viewers:
        problems.append("%d connection IDs for %d viewers" % (result["connection_ids"], viewers))
    if problems:
        raise Failure("; ".join(problems))


def scenario_cycles(session, result):
    """20 start/stop cycles, each with a new aiortc viewer that decodes before its session is stopped."""
    cycles_run(session, result, blocks=20, bare_per_block=0, warm_up_blocks=3)


def scenario_soak(session, result):
    """1,000 measured start/stop cycles, every 20th with a real viewer that decodes."""
    cycles_run(session, result, blocks=50, bare_per_block=19, warm_up_blocks=5)


# name: (viewer, answerer's extra arguments, viewer's flags, play, what it shows)
SCENARIOS = {
    "chromium_decodes": ("chromium", [], [], scenario_decodes,
                         "Chromium decodes 1920x1080 within 2 s of the answer"),
    "chromium_trickle": ("chromium", [], ["--trickle"], scenario_decodes,
                         "the same with the offer sent before gathering and candidates trickled"),
    # No time bound for aiortc: it decodes in Python, and its speed is not ours.
    "aiortc_decodes": ("aiortc", [], [], functools.partial(scenario_decodes, limit=None),
                       "aiortc decodes 1920x1080 H.264 frames"),
    "chromium_loss": ("chromium", ["--drop-percent", "5"], [], scenario_loss,
                      "5 % loss: NACKs sent, no freeze over 1 s in 10 s"),
    # Needs the helper as the answerer (helper_answerer.py's --impair).
    "chromium_impaired": ("chromium", ["--impair", "10,5,5"], [], scenario_loss,
                          "10 % loss, 5 % duplicates, 5 % reordered on the helper's link: NACKs sent, "
                          "no freeze over 1 s in 10 s"),
    # Needs the helper as the answerer (helper_answerer.py's --shape), with a
    # scene busy enough to fill the bottleneck.
    "chromium_shaped": ("chromium", ["--shape", str(SHAPED_KBIT)], [], scenario_shaped,
                        "a 1 Mbit/s bottleneck: the helper's rate comes down to it and Chromium keeps decoding"),
    # A benchmark (not in ctest): helper_answerer.py's --shape-steps.
    "chromium_step": ("chromium", ["--shape-steps", STEP_SHAPING], [], scenario_step,
                      "unshaped, 600 kbit/s, unshaped: time to come down and back up"),
    "chromium_datachannel": ("chromium", ["--exchange", str(EXCHANGE_MESSAGES)], [], scenario_exchange,
                             "Chromium gets our \"input\" through ondatachannel; 1000 messages each way"),
    "aiortc_datachannel": ("aiortc", ["--exchange", str(EXCHANGE_MESSAGES)], [], scenario_exchange,
                           "aiortc gets our \"input\" through ondatachannel; 1000 messages each way"),
    # Three namespaces, the middle one forwarding nothing: only coturn joins them.
    "chromium_relay": ("chromium", [], [], scenario_relayed,
                       "Chromium decodes our video relayed by coturn (no direct path), across refreshes"),
    "chromium_camera": ("chromium", ["--drop-incoming-percent", "5"], ["--camera"], scenario_camera,
                        "Chromium also sends video: our PLIs every 3 s, NACKs under 5 % loss, receiver reports"),
    # The real helper only (helper_answerer.py): its log's input lines, and
    # its still desktop of solid patches (--patches).
    "chromium_loss_pli": ("chromium", ["--drop-percent", "5", "--lose-for-good", "64", "--patches"], [], scenario_loss_pli,
                          "5 % loss and packets lost for good: PLIs answered, no freeze over 1 s in 10 s"),
    "chromium_input": ("chromium", [], [], scenario_input,
                       "Chromium sends six input events on our \"input\"; the helper logs each"),
    "input_flood": ("aiortc", [], ["--input-flood", str(FLOOD_SECONDS)], scenario_input_flood,
                    "aiortc floods our \"input\" with forged lines and 16 KiB fields: the helper's log stays "
                    "its own and small"),
    "forged_dtls": ("aiortc", [], [], scenario_forged_dtls,
                    "forged DTLS alerts from another port on the viewer's network while aiortc connects: "
                    "it decodes all the same, the helper drops them"),
    "chromium_colours": ("chromium", ["--patches"], [], scenario_colours,
                         "the colours Chromium decodes match solid patches on the helper's screen"),
    # Needs the helper as the answerer (helper_answerer.py's vanish_service).
    "helper_service_vanishes": ("aiortc", [], [], scenario_service_vanishes,
                                "the service dies mid-stream: the helper exits 1 at once, the viewer's video stops"),
    # Needs the helper as the answerer: its stop_session and /proc figures.
    "helper_cycles": ("aiortc", [], [], scenario_cycles,
                      "20 start/stop cycles of one helper, an aiortc viewer decoding in each: nothing grows"),
    "helper_soak": ("aiortc", [], [], scenario_soak,
                    "1,000 start/stop cycles of one helper, a decoding aiortc viewer in every 20th: nothing grows"),
    "viewer_vanishes": ("chromium", [], [], scenario_vanish,
                        "Chromium killed: ICE disconnected after ~5 s, failed after ~30 s"),
    "aiortc_vanishes": ("aiortc", [], [], scenario_vanish,
                        "aiortc stopped (SIGSTOP): the same liveness bounds"),
}


RELAYED = {"chromium_relay"}
# Judged on the real helper's log or its --patches/--lose-for-good switches.
HELPER_ONLY = {"chromium_input", "input_flood", "forged_dtls", "chromium_colours", "chromium_loss_pli", "chromium_shaped",
               "chromium_step",
               "helper_service_vanishes", "helper_cycles", "helper_soak"}
# Two viewers, outages, NACK storms, a viewer that never comes: field_scenarios.py.
SCENARIOS.update(field_scenarios.SCENARIOS)
HELPER_ONLY |= set(field_scenarios.SCENARIOS)


def is_helper(answerer):
    return any(os.path.basename(a) == "helper_answerer.py" for a in answerer)


def missing_tools(name, viewer, answerer):
    missing = []
    if name in HELPER_ONLY and not is_helper(answerer):
        missing.append("the real helper as answerer (helper_answerer.py)")
    if is_helper(answerer) and any(a in SCENARIOS[name][1] for a in ("--drop-percent", "--lose-for-good")) \
            and shutil.which("iptables") is None:
        missing.append("iptables (the helper's losses)")
    if shutil.which("ip") is None:
        missing.append("ip (iproute2)")
    if viewer == "chromium":
        for path in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
            if not os.path.exists(path):
                missing.append(path)
    missing.extend(field_scenarios.missing_tools(name))
    if "--impair" in SCENARIOS[name][1]:
        missing.extend(tool for tool in ("nft", "tc") if shutil.which(tool) is None)
    if name in RELAYED and not relay.available():
        missing.append(relay.TURNSERVER + " (coturn)")
    if viewer == "aiortc" or answerer[:2] == STANDIN:
        probe = subprocess.run([PYTHON, "-c", "import aiortc, av, numpy"], capture_output=True)
        if probe.returncode != 0:
            missing.append("python3-aiortc for %s" % PYTHON)
    return missing


def run_one(name, answerer):
    viewer, extra, viewer_flags, play, _ = SCENARIOS[name]
    result = {"scenario": name, "viewer": viewer, "answerer": shlex.join(answerer + extra)}
    if os.geteuid() != 0:
        result.update(outcome="skip", reason="needs root for network namespaces")
        return result, ""
    missing = missing_tools(name, viewer, answerer)
    if missing:
        result.update(outcome="skip", reason="missing " + ", ".join(missing))
        return result, ""
    kind = field_scenarios.FieldSession if name in field_scenarios.SCENARIOS else Session
    session = kind(viewer, answerer + extra, viewer_flags, relayed=name in RELAYED)
    started = time.monotonic()
    try:
        session.start()
        play(session, result)
        result["outcome"] = "pass"
    except Failure as e:
        result.update(outcome="fail", reason=str(e))
    finally:
        session.close()
        result["wall_s"] = round(time.monotonic() - started, 1)
    return result, session.report()


def summary_line(r):
    keys = [k for k in r if k not in ("scenario", "outcome", "reason", "viewer", "answerer")]
    details = ", ".join("%s=%s" % (k, r[k]) for k in keys)
    head = "%s %s" % (r["outcome"].upper(), r["scenario"])
    if r.get("reason"):
        head += ": " + r["reason"]
    return head + ("\n    " + details if details else "")


def terminate_on_signal(signum, _frame):
    raise SystemExit(128 + signum)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("scenarios", nargs="*")
    ap.add_argument("--answerer", default=os.environ.get("TAVRIN_INTEROP_ANSWERER", ""),
                    help="answerer command line (default: the aiortc stand-in)")
    ap.add_argument("--json", help="write the results as JSON to this file")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("-v", "--verbose", action="store_true", help="print the transcript of passing runs too")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)  # one of several side by side
    opts = ap.parse_args()
    if opts.list or not opts.scenarios:
        for name, spec in SCENARIOS.items():
            print("%-18s %s" % (name, spec[4]))
        return 0
    for name in opts.scenarios:
        if name not in SCENARIOS:
            ap.error("unknown scenario %r (see --list)" % name)
    answerer = shlex.split(opts.answerer) if opts.answerer.strip() else list(STANDIN)
    signal.signal(signal.SIGTERM, terminate_on_signal)
    signal.signal(signal.SIGINT, terminate_on_signal)

    started = time.monotonic()
    if len(opts.scenarios) == 1:
        result, transcript = run_one(opts.scenarios[0], answerer)
        results = [result]
        if result["outcome"] == "fail" or opts.verbose:
            print(transcript)
    else:
        # Side by side, each in a process (and so in namespaces) of its own.
        children = []
        for name in opts.scenarios:
            out = tempfile.NamedTemporaryFile(prefix="tv-result-", suffix=".json", delete=False)
            out.close()
            argv = [PYTHON, os.path.abspath(__file__), "--child", "--answerer", shlex.join(answerer),
                    "--json", out.name, name]
            if opts.verbose:
                argv.append("-v")
            log = tempfile.TemporaryFile()
            children.append((name, out.name, log, subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)))
        results = []
        for name, path, log, proc in children:
            proc.wait()
            log.seek(0)
            text = log.read().decode("utf-8", "replace")
            try:
                with open(path) as f:
                    results.extend(json.load(f))
            except (OSError, ValueError):
                results.append({"scenario": name, "outcome": "fail", "reason": "no result (status %s)" % proc.returncode})
            finally:
                os.unlink(path)
            if text.strip():
                print("=== %s\n%s" % (name, text.rstrip()))
    if not opts.child:
        for r in results:
            print(summary_line(r))
    if len(opts.scenarios) > 1:
        print("wall time %.1f s" % (time.monotonic() - started))
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(results, f, indent=1)
    outcomes = {r["outcome"] for r in results}
    if "fail" in outcomes:
        return 1
    if outcomes == {"skip"}:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
