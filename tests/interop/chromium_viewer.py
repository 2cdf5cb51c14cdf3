#!/usr/bin/python3
"""Headless Chromium as an interop viewer, run inside the viewer's namespace.

    ip netns exec <ns> /usr/bin/python3 chromium_viewer.py --profile-dir DIR [--trickle] [--camera]

Starts chromedriver on 127.0.0.1 (the namespace's own loopback), opens
viewer.html in Chromium through plain W3C WebDriver calls and relays JSON
lines: the page's offer, candidates, states and getStats() samples go to
standard output; the answer and the answerer's candidates come in on
standard input. End of input ends the run.
"""

import argparse
import json
import os
import queue
import shlex
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, "viewer.html")
CHROMEDRIVER = "/usr/bin/chromedriver"
# The launcher script in /usr/bin only adds flags from /etc/chromium.d.
CHROMIUM = "/usr/lib/chromium/chromium" if os.path.exists("/usr/lib/chromium/chromium") else "/usr/bin/chromium"
PUMP_INTERVAL = 0.1
# Each process of the viewer dies with its parent, down to the browser.
DIE_WITH_PARENT = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []

CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
    # Keep timers running at full rate in a page nobody looks at.
    "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
]


def emit(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()


class WebDriverError(Exception):
    pass


class WebDriver:
    """Just the W3C WebDriver calls this viewer needs."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                reply = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            try:
                reply = json.loads(e.read() or b"{}")
            except ValueError:
                reply = {}
            value = reply.get("value") or {}
            raise WebDriverError("%s %s: HTTP %d %s: %s" % (method, path, e.code, value.get("error", ""),
                                                           str(value.get("message", ""))[:500])) from None
        except (urllib.error.URLError, OSError) as e:
            raise WebDriverError("%s %s: %s" % (method, path, e)) from None
        return reply.get("value")

    def wait_ready(self, deadline):
        while time.monotonic() < deadline:
            try:
                if (self.call("GET", "/status", timeout=2) or {}).get("ready"):
                    return
            except WebDriverError:
                pass
            time.sleep(0.05)
        raise WebDriverError("chromedriver did not become ready")

    def new_session(self, binary, profile_dir, flags=CHROMIUM_FLAGS):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": binary,
                                   "args": list(flags) + ["--user-data-dir=" + profile_dir]},
        }}}
        value = self.call("POST", "/session", caps, timeout=60)
        self.session = value["sessionId"]
        return value

    def navigate(self, url):
        self.call("POST", "/session/%s/url" % self.session, {"url": url})

    def execute(self, script, *args):
        return self.call("POST", "/session/%s/execute/sync" % self.session, {"script": script, "args": list(args)})

    def quit(self):
        if self.session:
            try:
                self.call("DELETE", "/session/%s" % self.session, timeout=10)
            except WebDriverError:
                pass
            self.session = None


def chromium_launcher(profile_dir):
    """Chromium, made to die with chromedriver however that ends (a harness
    killed by a time-out would otherwise leave the browser running)."""
    if not DIE_WITH_PARENT:
        return CHROMIUM
    path = os.path.join(profile_dir, "chromium")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (shlex.join(DIE_WITH_PARENT), shlex.quote(CHROMIUM)))
    os.chmod(path, 0o755)
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_driver(profile_dir):
    """chromedriver on this namespace's loopback, its log and the browser's
    crash reports in profile_dir: (process, log file, WebDriver)."""
    port = free_port()
    driver_log = open(os.path.join(profile_dir, "chromedriver.log"), "wb")
    # Chromium keeps crash reports under $XDG_CONFIG_HOME whatever its
    # --user-data-dir says; keep them in the throw-away directory too.
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(profile_dir, "config"),
               XDG_CACHE_HOME=os.path.join(profile_dir, "cache"))
    driver = subprocess.Popen(DIE_WITH_PARENT + [CHROMEDRIVER, "--port=%d" % port], stdout=driver_log,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    return driver, driver_log, WebDriver(port)


def stop_driver(driver, driver_log, wd):
    wd.quit()
    driver.terminate()
    try:
        driver.wait(timeout=5)
    except subprocess.TimeoutExpired:
        driver.kill()
        driver.wait()
    driver_log.close()


def read_stdin(inbox):
    for line in sys.stdin:
        line = line.strip()
        if line:
            try:
                inbox.put(json.loads(line))
            except ValueError:
                emit({"type": "log", "text": "ignored input line %r" % line[:200]})
    inbox.put(None)


def take_messages(inbox, timeout):
    """(messages, input still open): what read_stdin queued, waiting up to
    timeout for the first one and taking the rest without waiting."""
    incoming = []
    try:
        item = inbox.get(timeout=timeout)
        while True:
            if item is None:
                return incoming, False
            incoming.append(item)
            item = inbox.get_nowait()
    except queue.Empty:
        return incoming, True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--profile-dir", required=True)
    ap.add_argument("--trickle", action="store_true", help="send the offer at once and trickle candidates")
    ap.add_argument("--camera", action="store_true", help="also send the fake camera's video")
    ap.add_argument("--clock-code", action="store_true",
                    help="read the latency benchmark's pixel code of the clock from every frame")
    opts = ap.parse_args()

    driver, driver_log, wd = start_driver(opts.profile_dir)
    code = 0
    try:
        started = time.monotonic()
        wd.wait_ready(started + 20)
        caps = wd.new_session(chromium_launcher(opts.profile_dir), os.path.join(opts.profile_dir, "profile"))
        emit({"type": "log", "text": "browser %s %s, started in %.2f s" % (
            caps["capabilities"].get("browserName"), caps["capabilities"].get("browserVersion"),
            time.monotonic() - started)})
        wd.navigate("file://" + PAGE)
        wd.execute("start(arguments[0]); return true;", {"trickle": opts.trickle, "camera": opts.camera,
                                                       "clockCode": opts.clock_code})

        inbox = queue.Queue()
        threading.Thread(target=read_stdin, args=(inbox,), daemon=True).start()
        open_input = True
        while open_input:
            incoming, open_input = take_messages(inbox, PUMP_INTERVAL)
            for msg in wd.execute("return pump(arguments[0]);", incoming) or []:
                emit(msg)
    except WebDriverError as e:
        emit({"type": "error", "text": str(e)})
        code = 1
    finally:
        stop_driver(driver, driver_log, wd)
    return code


if __name__ == "__main__":
    sys.exit(main())
