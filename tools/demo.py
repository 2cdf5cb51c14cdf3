#!/usr/bin/python3
"""The local demo: a viewer in a browser watches this machine's screen
through tavrin-desktop.

    tools/demo.py [--binary build/tavrin-desktop] [--port 8470] [--headless [--seconds 6]]

Run as root (scripts/demo.sh installs, builds and calls this). It
  - uses the X display in $DISPLAY, or starts Xvfb with a small desktop on it
    (a clock, a spinning shape, a load graph);
  - makes a network namespace for the helper, joined to this machine by a veth
    pair (10.79.n.1 here, 10.79.n.2 the helper): the helper's STUN look-ups go
    nowhere, and a browser here reaches the helper's host candidate;
  - runs the service simulator (tools/service-sim) with the pipe and the
    helper's data directory in build/demo/ (bound over /run/tavrin and
    /var/lib/tavrin inside the helper's mount namespace), starts the helper,
    and serves the viewer page (tools/viewer/) on http://127.0.0.1:<port>,
    relaying start_session, session_answer and ice_candidate both ways;
  - prints the helper's log (its input events among them) until Ctrl+C.

--headless (the default when there is no display to show a browser on)
drives Debian's Chromium instead: it saves a screenshot of the page with the
stream in it (build/demo/viewer.png), prints the viewer's figures and exits 0
when frames were decoded, 1 when none were, 77 when it cannot run here (not
root, no Chromium).

Everything started here is ended by its PID on the way out, and the namespace
and its veth pair are removed.
"""

import argparse
import base64
import http.server
import importlib.machinery
import importlib.util
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PAGE = os.path.join(HERE, "viewer", "index.html")
SKIP = 77
# Messages the page may hand to the helper's pipe; nothing else is relayed.
RELAYED_TO_HELPER = ("start_session", "ice_candidate", "stop_session")
SCREEN = "1280x720"
# Whatever ends this script (a ctest time-out kills it outright), what it
# started dies with it.
DIE_WITH_PARENT = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []


def load(name, path):
    loader = importlib.machinery.SourceFileLoader(name, path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
    loader.exec_module(module)
    return module


service_sim = load("service_sim", os.path.join(HERE, "service-sim"))


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Stopping(Exception):
    """SIGINT (Ctrl+C), SIGTERM or SIGHUP: leave through the clean-up."""


def on_signal(signum, _frame):
    raise Stopping(signal.Signals(signum).name)


# -- processes ---------------------------------------------------------------------------------

class Processes:
    """Every process this run starts, ended by PID in reverse order."""

    def __init__(self):
        self.started = []

    def start(self, args, **kw):
        # A session of its own: Ctrl+C reaches this script alone, which then
        # ends the helper through its pipe and the rest by PID.
        proc = subprocess.Popen(DIE_WITH_PARENT + args, start_new_session=True, **kw)
        self.started.append(proc)
        return proc

    def end_all(self):
        while self.started:
            proc = self.started.pop()
            if proc.poll() is not None:
                continue
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)


# -- X display ---------------------------------------------------------------------------------

def display_works(display):
    if not display or not shutil.which("xset"):
        return False
    probe = subprocess.run(["xset", "-display", display, "q"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def start_desktop(procs):
    """Xvfb on the first free display from :90 up, with a few clients that
    move: the demo's desktop."""
    for number in range(90, 190):
        if os.path.exists("/tmp/.X%d-lock" % number):
            continue
        display = ":%d" % number
        xvfb = procs.start(["Xvfb", display, "-screen", "0", SCREEN + "x24", "-nolisten", "tcp", "-noreset"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and xvfb.poll() is None and not display_works(display):
            time.sleep(0.05)
        if xvfb.poll() is not None:
            continue
        env = dict(os.environ, DISPLAY=display)
        quiet = dict(env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["xsetroot", "-solid", "#34506e"], **quiet)
        clients = [
            ["xclock", "-geometry", "260x260+40+40", "-update", "1", "-bg", "#f4f1e8"],
            ["xclock", "-digital", "-strftime", "%H:%M:%S", "-update", "1", "-geometry", "+40+340"],
            ["ico", "-geometry", "420x320+340+40", "-faces", "-sleep", "0.05"],
            ["xeyes", "-geometry", "200x140+800+40"],
            ["xload", "-geometry", "380x160+340+400", "-update", "1"],
            ["xlogo", "-geometry", "160x160+800+220"],
        ]
        for args in clients:
            if shutil.which(args[0]):
                procs.start(args, **quiet)
        return display, True
    raise RuntimeError("no Xvfb display could be started")


# -- network namespace -------------------------------------------------------------------------

def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


class HelperNetwork:
    """tv-demo-<pid> with veth-demo (10.79.n.2) inside, tvdemo-<pid>
    (10.79.n.1) on this machine. No route out: STUN servers are unreachable."""

    def __init__(self):
        pid = os.getpid()
        self.ns = "tv-demo-%d" % pid
        self.host_dev = "tvdemo-%d" % pid
        subnet = pid % 250 + 1
        self.host_address = "10.79.%d.1" % subnet
        self.helper_address = "10.79.%d.2" % subnet
        self.made = False

    @staticmethod
    def sweep_stale():
        """Namespaces of earlier demo runs that were killed before they could
        clean up (their creator is gone)."""
        for line in ip("netns", "list", check=False).stdout.splitlines():
            name = line.split()[0] if line.strip() else ""
            if name.startswith("tv-demo-") and name[8:].isdigit() and not pid_alive(int(name[8:])):
                ip("netns", "del", name, check=False)

    def open(self):
        self.sweep_stale()
        ip("netns", "add", self.ns)
        self.made = True
        ip("link", "add", self.host_dev, "type", "veth", "peer", "name", "veth-demo", "netns", self.ns)
        ip("addr", "add", self.host_address + "/24", "dev", self.host_dev)
        ip("link", "set", self.host_dev, "up")
        ip("-n", self.ns, "addr", "add", self.helper_address + "/24", "dev", "veth-demo")
        ip("-n", self.ns, "link", "set", "veth-demo", "up")
        ip("-n", self.ns, "link", "set", "lo", "up")

    def close(self):
        if not self.made:
            return
        # Deleting the namespace destroys veth-demo and with it its peer here.
        ip("netns", "del", self.ns, check=False)
        ip("link", "del", self.host_dev, check=False)
        self.made = False


# -- relay between the page and the helper's pipe ----------------------------------------------

class Relay:
    """What the helper said (pipe messages but heartbeats, and its log's
    session lines) in order, for the page's long polls."""

    def __init__(self):
        self.messages = []
        self.cond = threading.Condition()

    def post(self, message):
        with self.cond:
            self.messages.append(message)
            self.cond.notify_all()

    def after(self, index, wait):
        deadline = time.monotonic() + wait
        with self.cond:
            while len(self.messages) <= index:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            return self.messages[index:], len(self.messages)


def make_handler(sim, relay, quiet):
    with open(PAGE, "rb") as f:
        page = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, code, body, kind="application/json"):
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            self.send_response(code)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the page went away (closed, reloaded, or the demo ends)

        def do_GET(self):
            url = urllib.parse.urlparse(self.path)
            if url.path in ("/", "/index.html"):
                self.reply(200, page, "text/html; charset=utf-8")
            elif url.path == "/api/messages":
                query = urllib.parse.parse_qs(url.query)
                try:
                    after = max(0, int(query.get("after", ["0"])[0]))
                except ValueError:
                    after = 0
                messages, end = relay.after(after, 20)
                self.reply(200, {"messages": messages, "next": end})
            else:
                self.reply(404, {"error": "not found"})

        def do_POST(self):
            if self.path != "/api/send":
                self.reply(404, {"error": "not found"})
                return
            length = int(self.headers.get("Content-Length") or 0)
            try:
                message = json.loads(self.rfile.read(min(length, 1 << 20)))
            except ValueError:
                self.reply(400, {"error": "not JSON"})
                return
            if not isinstance(message, dict) or message.get("type") not in RELAYED_TO_HELPER:
                self.reply(400, {"error": "only %s are relayed" % ", ".join(RELAYED_TO_HELPER)})
                return
            try:
                sim.send(message)
                if not quiet:
                    say("pipe >> " + brief(json.dumps(message)))
            except (service_sim.ScenarioError, OSError) as e:
                self.reply(503, {"error": str(e)})
                return
            self.reply(200, {"ok": True})

    return Handler


def serve(sim, relay, port, quiet):
    server = None
    for candidate in (port, 0):
        try:
            server = http.server.ThreadingHTTPServer(("127.0.0.1", candidate), make_handler(sim, relay, quiet))
            break
        except OSError as e:
            if candidate == 0:
                raise
            say("port %d is taken (%s); picking a free one" % (port, e.strerror))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def pipe_reader(sim, relay, quiet):
    while True:
        entry = sim.next_message(3600)
        if entry is None:
            say("helper closed the pipe")
            relay.post({"type": "log", "text": "the helper closed its pipe"})
            return
        message = entry[2] or {}
        if message.get("type") in ("heartbeat", "auth"):
            continue
        if not quiet:
            say("pipe << " + brief(entry[1]))
        relay.post(message)


def brief(line, limit=160):
    return line if len(line) <= limit else line[:limit] + "... (%d characters)" % len(line)


def follow_log(path, relay, stop, echo):
    """Prints the helper's log as it grows; its session and input lines also
    go to the page."""
    pos = 0
    while not stop.is_set():
        try:
            with open(path, "rb") as f:
                f.seek(pos)
                data = f.read()
        except FileNotFoundError:
            data = b""
        complete = data[:data.rfind(b"\n") + 1]
        pos += len(complete)
        for line in complete.decode("utf-8", "replace").splitlines():
            if echo:
                say("helper | " + line)
            text = line[27:] if len(line) > 27 else line
            if text.startswith(("[WebRTCHandler]", "WebRTC ", "Starting screen", "Failed")):
                relay.post({"type": "log", "text": text})
        stop.wait(0.1)


# -- headless viewer ---------------------------------------------------------------------------

def headless_viewer(url, out_dir, seconds, procs):
    """Chromium through chromedriver (the interop tests' WebDriver client):
    returns the page's figures after `seconds` of streaming, the
    screenshot's path and the sample of input events the page sent."""
    viewer = load("chromium_viewer", os.path.join(ROOT, "tests", "interop", "chromium_viewer.py"))
    profile = os.path.join(out_dir, "chromium")
    shutil.rmtree(profile, ignore_errors=True)
    os.makedirs(profile)
    port = viewer.free_port()
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(profile, "config"),
               XDG_CACHE_HOME=os.path.join(profile, "cache"))
    env.pop("DISPLAY", None)
    with open(os.path.join(out_dir, "chromedriver.log"), "wb") as driver_log:
        procs.start([viewer.CHROMEDRIVER, "--port=%d" % port], stdout=driver_log,
                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    wd = viewer.WebDriver(port)
    try:
        wd.wait_ready(time.monotonic() + 20)
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": viewer.chromium_launcher(profile),
            "args": viewer.CHROMIUM_FLAGS + ["--window-size=1480,900", "--user-data-dir=" + os.path.join(profile, "p")],
        }}}}
        wd.session = wd.call("POST", "/session", caps, timeout=60)["sessionId"]
        # ?gum: headless Chromium gathers host candidates only with a media permission.
        wd.navigate(url + "/?gum")
        first_frame = None
        started = time.monotonic()
        figures = {}
        sent = []
        while time.monotonic() - started < 60:
            figures = wd.execute("return window.demoFigures ? demoFigures() : {};") or {}
            if first_frame is None and figures.get("framesDecoded", 0) > 0:
                first_frame = time.monotonic() - started
                say("first frame decoded %.2f s after the page opened" % first_frame)
            if first_frame is not None:
                # "channel" is the helper's own "input", the one it reads.
                if not sent and figures.get("channel") == "open":
                    sent = wd.execute("return demoSendSample();") or []
                if time.monotonic() - started >= first_frame + seconds:
                    break
            time.sleep(0.5)
        shot = os.path.join(out_dir, "viewer.png")
        png = wd.call("GET", "/session/%s/screenshot" % wd.session)
        with open(shot, "wb") as f:
            f.write(base64.b64decode(png))
        figures["inputSampleSent"] = len(sent)
        return figures, shot, sent
    finally:
        wd.quit()


def input_lines(log_path, want, patience=5.0):
    """The helper's "[WebRTCHandler] Input" lines, once they hold the wanted
    texts in order or patience seconds have passed (the events may still be
    on their way when the page has sent them)."""
    deadline = time.monotonic() + patience
    while True:
        with open(log_path, errors="replace") as f:
            lines = [line.rstrip() for line in f if "[WebRTCHandler] Input" in line]
        if contains_in_order([line[27:] for line in lines], want) or time.monotonic() >= deadline:
            return lines
        time.sleep(0.1)


def contains_in_order(lines, wanted):
    """Whether wanted occurs in lines as a subsequence (the page also sends
    an event of its own when the channel opens)."""
    it = iter(lines)
    return all(any(line == w for line in it) for w in wanted)


# -- main --------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "tavrin-desktop"))
    ap.add_argument("--port", type=int, default=8470, help="viewer page port (default 8470; 0: any free one)")
    ap.add_argument("--headless", action="store_true", help="drive headless Chromium, screenshot, figures, exit")
    ap.add_argument("--seconds", type=float, default=6, help="headless: seconds to watch after the first frame")
    ap.add_argument("--out-dir", default=os.path.join(ROOT, "build", "demo"),
                    help="pipe, helper log and screenshot (default build/demo)")
    args = ap.parse_args()

    if os.geteuid() != 0:
        say("demo: run as root (it makes a network namespace and mounts over the helper's directories)")
        return SKIP
    binary = os.path.realpath(args.binary)
    if not os.access(binary, os.X_OK):
        say("demo: no helper binary at %s (build it: cmake --build build --target tavrin-desktop)" % binary)
        return 2
    has_screen = bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
    headless = args.headless or not has_screen
    if headless and not (os.path.exists("/usr/bin/chromium") and os.path.exists("/usr/bin/chromedriver")):
        say("demo: headless mode needs Debian's chromium and chromium-driver (scripts/install-deps.sh)")
        return SKIP

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    out_dir = os.path.realpath(args.out_dir)
    run_dir, state_dir = os.path.join(out_dir, "run"), os.path.join(out_dir, "state")
    for d in (out_dir, run_dir, state_dir):
        os.makedirs(d, mode=0o755, exist_ok=True)
        os.chmod(d, 0o755)
    log_path = os.path.join(state_dir, "tavrin-desktop.log")
    for stale in ("tavrin-desktop.log", "last_sdp.txt"):
        if os.path.exists(os.path.join(state_dir, stale)):
            os.unlink(os.path.join(state_dir, stale))
    # Mount points for the helper's private view; they stay empty here.
    for d in ("/run/tavrin", "/var/lib/tavrin"):
        os.makedirs(d, mode=0o755, exist_ok=True)

    procs = Processes()
    net = HelperNetwork()
    stop = threading.Event()
    sim = None
    status = 0
    try:
        display = os.environ.get("DISPLAY")
        if not headless and display_works(display):
            say("capturing the display %s" % display)
        else:
            display, _ = start_desktop(procs)
            say("started Xvfb on %s (%s) with a small desktop" % (display, SCREEN))
        net.open()
        say("helper namespace %s: helper %s, this machine %s on %s" % (
            net.ns, net.helper_address, net.host_address, net.host_dev))

        session = 1000 + os.getpid() % 100000
        sim = service_sim.Simulator(session=session, socket_dir=run_dir, out=None)
        sim.listen()
        relay = Relay()
        threading.Thread(target=follow_log, args=(log_path, relay, stop, not headless), daemon=True).start()
        # ip netns exec gives the helper a mount namespace of its own: the
        # binds over its fixed directories are seen by it alone.
        helper_env = dict(os.environ, DISPLAY=display)
        sim.helper = procs.start(
            ["ip", "netns", "exec", net.ns, "sh", "-c",
             'mount --bind "$1" /run/tavrin && mount --bind "$2" /var/lib/tavrin && '
             'exec "$3" --session-id "$4" --token "$5"',
             "demo-helper", run_dir, state_dir, binary, str(session), sim.token], env=helper_env)
        sim.accept(timeout=60)
        sim.wait_for("status", 60)
        threading.Thread(target=pipe_reader, args=(sim, relay, headless), daemon=True).start()
        server = serve(sim, relay, args.port, headless)
        url = "http://127.0.0.1:%d" % server.server_address[1]
        say("helper ready (session %d, pid %d); its log: %s" % (session, sim.helper.pid, log_path))

        if headless:
            figures, shot, sample = headless_viewer(url, out_dir, args.seconds, procs)
            say("screenshot: %s" % shot)
            say("viewer figures: " + ", ".join("%s=%s" % kv for kv in sorted(figures.items())))
            want = ["[WebRTCHandler] Input: type=%s, event=%s" % (e.get("type", ""), e.get("event", ""))
                    for e in sample]
            inputs = input_lines(log_path, want)
            say("input events in the helper's log: %d" % len(inputs))
            for line in inputs[:10]:
                say("  " + line)
            decoded = figures.get("framesDecoded", 0)
            problems = []
            if decoded <= 0:
                problems.append("no frame decoded")
            if not want:
                problems.append("the page sent no input events (the helper's channel \"input\" never opened)")
            elif not contains_in_order([line[27:] for line in inputs], want):
                problems.append("the helper's log lacks the input lines of the %d events sent" % len(want))
            status = 1 if problems else 0
            say("PASS: %d frames decoded, %d input events logged by the helper" % (decoded, len(want))
                if not problems else "FAIL: " + "; ".join(problems))
        else:
            say("")
            say("  Open %s in a browser on this machine to watch %s." % (url, display))
            say("  Mouse and key events on the picture appear below as \"[WebRTCHandler] Input\" lines.")
            say("  Ctrl+C ends the demo.")
            say("")
            while sim.helper.poll() is None:
                time.sleep(0.5)
            say("the helper exited with code %d" % sim.helper.returncode)
    except (KeyboardInterrupt, Stopping):
        say("\nstopping")
    except (service_sim.ScenarioError, RuntimeError, OSError, subprocess.CalledProcessError) as e:
        say("demo: %s" % e)
        status = 1
    finally:
        # A second Ctrl+C must not cut the clean-up short.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        if sim is not None:
            if sim.helper is not None and sim.helper.poll() is None:
                try:
                    sim.send({"type": "shutdown", "payload": {"reason": "demo ends", "timeout": 5000000000}})
                except (service_sim.ScenarioError, OSError):
                    pass
            sim.close()
            if sim.helper is not None:
                try:
                    say("helper exit code %d" % sim.helper.wait(10))
                except subprocess.TimeoutExpired:
                    pass
        stop.set()
        procs.end_all()
        net.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
