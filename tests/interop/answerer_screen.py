"""What every answerer that streams an X screen has around it, whatever
sends the picture (the helper, or Chromium as the benchmarks' anchor): the
JSON-lines output to the harness, the Xvfb screen, the scenes drawn on it,
and the tbf bottleneck on the answerer's egress.

Runs inside the answerer's network namespace, so the egress is the
namespace's one veth device and the bottleneck goes with the namespace.
"""

import json
import os
import shlex
import subprocess
import sys
import threading
import time

_emit_lock = threading.Lock()

# A later scene starts this long after the one before: a scene may clear or
# fill the whole root window when it starts, and the later one must draw
# over that, not under it.
SCENE_STAGGER_S = 0.5


def emit(msg):
    with _emit_lock:
        sys.stdout.write(json.dumps(msg) + "\n")
        sys.stdout.flush()


def log(text):
    emit({"type": "log", "text": text})


def start_scene(command, display):
    argv = [a.replace("{display}", display) for a in shlex.split(command)]
    return subprocess.Popen(argv, env=dict(os.environ, DISPLAY=display), stdout=subprocess.DEVNULL)


def start_scenes(commands, display):
    """The scenes in the order given (the clock code over a moving desktop:
    clock_painter first, since it blacks out the root window as it starts)."""
    scenes = []
    for i, command in enumerate(commands or []):
        if i:
            time.sleep(SCENE_STAGGER_S)
        scenes.append(start_scene(command, display))
    return scenes


def stop_scenes(scenes):
    for scene in scenes:
        scene.terminate()
    for scene in scenes:
        try:
            scene.wait(5)
        except subprocess.TimeoutExpired:
            scene.kill()
            scene.wait()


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


def egress_device():
    devices = [line.split(":")[1].strip().split("@")[0]
               for line in subprocess.run(["ip", "-o", "link", "show"], check=True, capture_output=True,
                                          text=True).stdout.splitlines()]
    return next(d for d in devices if d != "lo")


def shape_link(kbit):
    """A bottleneck of kbit kbit/s on the answerer's egress (tbf, 300 ms of
    queue unless TAVRIN_SHAPED_LATENCY says otherwise): what the bandwidth
    estimate has to find. 0: no bottleneck."""
    device = egress_device()
    latency = os.environ.get("TAVRIN_SHAPED_LATENCY", "300ms")
    # A link that frees up keeps what it holds: the bucket is changed in
    # place (a new qdisc would drop its queue), to 10 Gbit/s for "none".
    exists = "tbf" in subprocess.run(["tc", "qdisc", "show", "dev", device], capture_output=True, text=True).stdout
    rate = "%dkbit" % kbit if kbit > 0 else "10gbit"
    subprocess.run(["tc", "qdisc", "change" if exists else "add", "dev", device, "root", "tbf", "rate", rate,
                    "burst", "16kb", "latency", latency], check=True)
    log("shaping the answerer's egress to %s, %s of queue (tbf on %s)" % (rate, latency, device))


def shape_steps(steps, stop):
    """--shape-steps "T:KBIT,...": from the first answer on, the egress is
    shaped to KBIT (0: unshaped) T seconds later, step after step."""
    started = time.monotonic()
    for step in steps.split(","):
        at, kbit = step.split(":")
        if stop.wait(max(0.0, started + float(at) - time.monotonic())):
            return
        shape_link(int(kbit))
