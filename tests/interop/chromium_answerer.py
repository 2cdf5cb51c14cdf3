#!/usr/bin/python3
"""Chromium itself as the answerer: the benchmarks' anchor for the helper.

    ip netns exec <ns> /usr/bin/python3 chromium_answerer.py [--scene CMD]... [--shape KBIT]
        [--shape-steps T:KBIT,...] [--fps 15]

Speaks the answerer side of the harness protocol (aiortc_answerer.py) with
a headless Chromium as the sender: the page sender.html captures the whole
Xvfb screen started here through getDisplayMedia (picked by
--auto-select-desktop-capture-source, no dialog) and answers the viewer's
offer with that track, H.264 only (setCodecPreferences on the
transceiver). The viewer's data channel is accepted and left alone.

The screen, its scenes and the bottleneck on our egress are the same as
helper_answerer.py's (answerer_screen.py): --scene CMD draws the screen
("{display}" is replaced; several are started in turn), --shape KBIT and
--shape-steps shape the egress, TAVRIN_SHAPED_LATENCY sets the queue.
Without a scene the screen is the black root window.

Headless Chromium draws no window of its own on the X screen, so the
capture holds only what the scenes draw. (--use-fake-ui-for-media-stream
would be no help: it hands the capturer a screen ID that the X11 capturer
refuses, "Could not start video source".)

"timing" lines report the X server's PID and sender_pids: every process of
the sending Chromium (chromedriver's descendants, chromedriver left out),
whose CPU the benchmarks add up. A new line follows whenever that set
changes (the capture and the encoder start processes late).
"""

import argparse
import os
import queue
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
from answerer_screen import (emit, log, shape_link, shape_steps, start_scenes, start_xvfb,  # noqa: E402
                             stop_scenes)
import chromium_viewer as browser  # noqa: E402

PAGE = os.path.join(HERE, "sender.html")
PUMP_CONNECTING_S = 0.05
# Once connected the page has little to say; each pump is a script run in
# the renderer, CPU the anchor would be charged for.
PUMP_CONNECTED_S = 0.5
PIDS_PERIOD_S = 1.0
STATS_PERIOD_S = 10.0

SENDER_FLAGS = [f for f in browser.CHROMIUM_FLAGS
                if f not in ("--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream")] + [
    # The picker chooses the source whose title starts so: the whole screen.
    "--auto-select-desktop-capture-source=Entire",
]


def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def descendants(pid):
    kids = children_map()
    out, todo = [], list(kids.get(pid, []))
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return sorted(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scene", action="append", help="command that draws the screen; {display} is replaced")
    parser.add_argument("--shape", type=int, metavar="KBIT", help="a tbf bottleneck on our egress")
    parser.add_argument("--shape-steps", metavar="T:KBIT,...",
                        help="change the bottleneck T s after the answer (KBIT 0: none)")
    parser.add_argument("--fps", type=int, default=15, help="the capture's frame rate (the helper's preset: 15)")
    args = parser.parse_args()

    if args.shape:
        shape_link(args.shape)
    xvfb, display = start_xvfb()
    scenes = start_scenes(args.scene, display)
    stop = threading.Event()
    profile = tempfile.mkdtemp(prefix="tv-sender-%d-" % os.getpid())
    # The capturer opens $DISPLAY; the headless browser itself opens no X
    # connection of its own.
    os.environ["DISPLAY"] = display
    driver, driver_log, wd = browser.start_driver(profile)
    inbox = queue.Queue()
    code = 0
    try:
        started = time.monotonic()
        wd.wait_ready(started + 20)
        caps = wd.new_session(browser.chromium_launcher(profile), os.path.join(profile, "profile"), SENDER_FLAGS)
        log("sender browser %s %s on display %s, started in %.2f s" % (
            caps["capabilities"].get("browserName"), caps["capabilities"].get("browserVersion"), display,
            time.monotonic() - started))
        wd.navigate("file://" + PAGE)
        wd.execute("capture(arguments[0]); return true;", {"fps": args.fps, "width": 1920, "height": 1080})
        threading.Thread(target=browser.read_stdin, args=(inbox,), daemon=True).start()

        captured = False
        held = []        # the viewer's messages, until the capture runs
        answered = False
        connected = False
        pids = None
        next_pids = next_stats = 0.0
        open_input = True
        while open_input:
            incoming, open_input = browser.take_messages(inbox, PUMP_CONNECTED_S if connected else PUMP_CONNECTING_S)
            if not captured:
                held.extend(incoming)
                incoming = []
            elif held:
                incoming, held = held + incoming, []
            for msg in wd.execute("return pump(arguments[0]);", incoming) or []:
                kind = msg.get("type")
                if kind == "captured":
                    captured = True
                    log("capturing %s: %s" % (msg.get("label"), msg.get("settings")))
                    continue
                if kind == "answer" and not answered:
                    answered = True
                    if args.shape_steps:
                        threading.Thread(target=shape_steps, args=(args.shape_steps, stop), daemon=True).start()
                if kind == "state" and msg.get("pc") == "connected":
                    connected = True
                emit(msg)
                if kind == "error":
                    code = 1
            now = time.monotonic()
            if now >= next_pids:
                next_pids = now + PIDS_PERIOD_S
                current = descendants(driver.pid)
                if current != pids:
                    pids = current
                    emit({"type": "timing", "sender_pids": pids, "xvfb_pid": xvfb.pid, "display": display})
            if connected and now >= next_stats:
                next_stats = now + STATS_PERIOD_S
                log("sender stats %s" % wd.execute("return senderStats();"))
    except browser.WebDriverError as e:
        emit({"type": "error", "text": str(e)})
        code = 1
    finally:
        stop.set()
        browser.stop_driver(driver, driver_log, wd)
        stop_scenes(scenes)
        xvfb.terminate()
        xvfb.wait(5)
        shutil.rmtree(profile, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
