#!/usr/bin/python3
"""One run of the real helper inside a private mount and network namespace.

    TAVRIN_HOST_NAMESPACES="<the launcher's, see host_namespaces()>" \\
        unshare --mount --net --fork --propagation private \\
        /usr/bin/python3 helper_cases.py <case> <path to tavrin-desktop>

The helper's directories are fixed, so each run mounts its own tmpfs over
them (or over their parents, where the case checks that the helper creates
them), brings loopback up, plays the case with the service simulator in this
process and the helper as a child, and prints what it observed as one JSON
object on standard output. The judging is done by test_helper_binary.py.
"""

import importlib.machinery
import importlib.util
import io
import json
import os
import secrets
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_PATH = os.path.join(HERE, "..", "..", "tools", "service-sim")
LOG_DIR = "/var/lib/tavrin"
LOG_PATH = LOG_DIR + "/tavrin-desktop.log"
RUN_DIR = "/run/tavrin"


def load_simulator():
    loader = importlib.machinery.SourceFileLoader("service_sim", SIM_PATH)
    spec = importlib.util.spec_from_loader("service_sim", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


sim_module = load_simulator()


def host_namespaces():
    return " ".join(os.readlink("/proc/self/ns/" + ns) for ns in ("mnt", "net"))


def in_private_namespaces():
    # The launcher names its own namespaces; every one of ours must differ,
    # or the mounts below would cover the host's directories.
    host = os.environ.get("TAVRIN_HOST_NAMESPACES", "").split()
    ours = host_namespaces().split()
    return len(host) == len(ours) and all(h != o for h, o in zip(host, ours))


def private_directories(fresh_parents):
    # Over the parents the helper has to create its own directories; over the
    # directories themselves it finds them present, as on an installed system.
    targets = ["/var/lib", "/run"] if fresh_parents else [LOG_DIR, RUN_DIR]
    for target in targets:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", target], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class Run:
    """What one case needs: the binary, a token, helper processes and the
    simulator, and the observations that go back to the test."""

    def __init__(self, binary):
        self.binary = binary
        self.token = "tok" + secrets.token_hex(16)
        self.procs = []
        self.outputs = []
        self.transcript = io.StringIO()
        self.sims = []
        self.result = {}

    def helper(self, *args, token=None):
        out = tempfile.TemporaryFile()
        err = tempfile.TemporaryFile()
        argv = [self.binary] + [str(a) for a in args]
        if token is not False:
            argv += ["--token", token or self.token]
        proc = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        proc.started = time.monotonic()
        self.procs.append(proc)
        self.outputs.append((out, err))
        return proc

    def simulator(self, session, auth_mode="ok"):
        sim = sim_module.Simulator(session=session, token=self.token, auth_mode=auth_mode,
                                   socket_dir=RUN_DIR, out=self.transcript)
        sim.listen()
        self.sims.append(sim)
        return sim

    def connect(self, sim, proc, timeout=30):
        sim.helper = proc
        sim.accept(timeout)

    @staticmethod
    def log_text():
        try:
            with open(LOG_PATH, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def wait_log(self, needle, count=1, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.log_text() or ""
            if text.count(needle) >= count:
                return True
            time.sleep(0.02)
        return False

    @staticmethod
    def wait_exit(proc, timeout=30):
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return proc.returncode

    def finish(self):
        for sim in self.sims:
            sim.close()
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        outputs = []
        for out, err in self.outputs:
            out.seek(0)
            err.seek(0)
            outputs.append({"stdout": out.read().decode("utf-8", "replace"),
                            "stderr": err.read().decode("utf-8", "replace")})
        self.result.setdefault("log", self.log_text())
        self.result["outputs"] = outputs
        self.result["transcript"] = self.transcript.getvalue()
        self.result["files"] = file_listing()
        self.result["token_leaks"] = token_leaks(self.token, outputs)
        self.result["token"] = self.token


def file_listing():
    entries = {}
    for top in (LOG_DIR, RUN_DIR):
        if not os.path.isdir(top):
            continue
        entries[top] = {"mode": stat.S_IMODE(os.stat(top).st_mode), "uid": os.stat(top).st_uid}
        for root, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(root, name)
                st = os.lstat(path)
                entries[path] = {"mode": stat.S_IMODE(st.st_mode), "uid": st.st_uid,
                                 "kind": "dir" if stat.S_ISDIR(st.st_mode) else
                                         "socket" if stat.S_ISSOCK(st.st_mode) else "file"}
    return entries


def token_leaks(token, outputs):
    # The token lives only on the helper's command line and in the "auth"
    # message: no file the helper can write and none of its output may hold it.
    leaks = []
    needle = token.encode()
    for top in (LOG_DIR, RUN_DIR):
        for root, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(root, name)
                if token in name:
                    leaks.append(path + " (name)")
                if name in files and stat.S_ISREG(os.lstat(path).st_mode):
                    with open(path, "rb") as f:
                        if needle in f.read():
                            leaks.append(path)
    for i, out in enumerate(outputs):
        for stream in ("stdout", "stderr"):
            if token in out[stream]:
                leaks.append("helper %d %s" % (i, stream))
    return leaks


def messages(sim):
    return [{"t": t, "raw": raw} for t, raw, _ in sim.received]


# -- cases ------------------------------------------------------------------------
# Each takes a Run and fills run.result; a case's name picks it from CASES.

def case_version(run):
    proc = run.helper("--version", token=False)
    run.result["code"] = run.wait_exit(proc, 10)
    run.result["log_dir_exists"] = os.path.exists(LOG_DIR)


def case_no_session(run):
    proc = run.helper()
    run.result["code"] = run.wait_exit(proc, 10)


def case_second_instance(run):
    first = run.helper("--session-id", 5)
    run.result["first_acquired"] = run.wait_log("Acquired mutex")
    second = run.helper("--session-id", 5)
    run.result["code"] = run.wait_exit(second, 10)
    run.result["first_running"] = first.poll() is None
    run.wait_log("[IPC Client] Connecting to")  # subscribed to console events by now
    first.send_signal(signal.SIGINT)
    run.result["first_code"] = run.wait_exit(first, 10)


def case_abandoned_lock(run):
    first = run.helper("--session-id", 5)
    run.result["first_acquired"] = run.wait_log("Acquired mutex")
    first.kill()
    first.wait()
    second = run.helper("--session-id", 5)
    run.result["second_acquired"] = run.wait_log("Acquired mutex", count=2)
    # Console events keep their default action until the helper subscribes,
    # which comes after the mutex; its dialling shows it has.
    run.wait_log("[IPC Client] Connecting to", count=2)
    second.send_signal(signal.SIGINT)
    run.result["code"] = run.wait_exit(second, 10)


def case_no_service(run):
    proc = run.helper("--session-id", 2)
    # The dialling time counts from the first attempt: the start-up self-test
    # before it takes longer in sanitizer builds.
    run.wait_log("[IPC Client] Connecting to", timeout=60)
    dialling = time.monotonic()
    run.result["code"] = run.wait_exit(proc, 40)
    run.result["elapsed"] = time.monotonic() - dialling


def auth_case(mode):
    def play(run):
        sim = run.simulator(2, auth_mode=mode)
        proc = run.helper("--session-id", 2)
        run.connect(sim, proc)
        run.result["code"] = run.wait_exit(proc, 30)
        run.result["messages"] = messages(sim)
    return play


def case_ready_heartbeat(run):
    sim = run.simulator(4)
    proc = run.helper("--session-id", 4)
    run.result["pid"] = proc.pid
    run.connect(sim, proc)
    sim.wait_for("heartbeat", 15)
    sim.close()
    run.result["code"] = run.wait_exit(proc, 10)
    run.result["messages"] = messages(sim)


def case_shutdown(run):
    sim = run.simulator(6)
    proc = run.helper("--session-id", 6)
    run.connect(sim, proc)
    sim.wait_for("status", 10)
    shutdown = '{"type":"shutdown","payload":{"reason":"test","timeout":30000000000}}'
    sim.send(shutdown)
    # A second request must change nothing.
    sim.send(shutdown)
    run.result["handled"] = run.wait_log("[Helper] Shutdown requested", count=2, timeout=10)
    time.sleep(1.2)  # a full turn of the helper's read loop
    run.result["running_after_shutdown"] = proc.poll() is None
    sim.close()
    run.result["code"] = run.wait_exit(proc, 10)
    run.result["messages"] = messages(sim)


def case_sessions(run):
    """Session requests end to end (no viewer ever connects): start, stop,
    the same ID again, another ID, stop, shutdown and close."""
    with open(os.path.join(HERE, "..", "rtc", "sdp", "fixtures", "chromium_recvonly.sdp"), "rb") as f:
        offer = f.read().decode()
    sim = run.simulator(10)
    proc = run.helper("--session-id", 10)
    run.connect(sim, proc)
    sim.wait_for("status", 10)

    def start(connection_id):
        sim.send(json.dumps({"type": "start_session", "requestId": "s-" + connection_id,
                             "payload": {"sdpType": "offer", "sdp": offer, "connectionId": connection_id}},
                            separators=(",", ":")))
        got = []
        while True:
            entry = sim.next_message(30)
            if entry is None:
                return got
            if entry[2] is None or entry[2].get("type") == "heartbeat":
                continue
            got.append(entry[1])
            if '"Answer sent, waiting for connection"' in entry[1] or '"state":"error"' in entry[1]:
                return got

    def stop(connection_id):
        sim.send('{"type":"stop_session","payload":{"connectionId":"%s","reason":"viewer left"}}' % connection_id)
        return next_reply(sim, 10)

    run.result["first"] = start("c1")
    run.result["stop_first"] = stop("c1")
    run.result["again"] = start("c1")
    run.result["other"] = start("c2")
    run.result["stop_other"] = stop("c2")
    copy = "/var/lib/tavrin/last_sdp.txt"
    run.result["copy_mode"] = oct(stat.S_IMODE(os.stat(copy).st_mode)) if os.path.exists(copy) else None
    with open(copy, "rb") as f:
        run.result["copy_is_offer"] = f.read().decode() == offer
    sim.send('{"type":"shutdown","payload":{"reason":"done","timeout":0}}')
    run.wait_log("[Helper] Shutdown requested", timeout=10)
    sim.close()
    run.result["code"] = run.wait_exit(proc, 15)


def next_reply(sim, timeout=5):
    """The next received line that is not a heartbeat (they come on their own)."""
    while True:
        entry = sim.next_message(timeout)
        if entry is None:
            return None
        if entry[2] is None or entry[2].get("type") != "heartbeat":
            return entry[1]


def case_dispatch_interrupt(run):
    sim = run.simulator(7)
    proc = run.helper("--session-id", 7)
    run.connect(sim, proc)
    sim.wait_for("status", 10)
    replies = []
    sim.send('{"type":"stop_session","requestId":"r-7","payload":{"connectionId":"c1"}}')
    replies.append(next_reply(sim))
    # None of these gets an answer: the reply to the stop request that follows
    # them must be the very next line.
    sim.send('{"type":"no_such_type","requestId":"r-8"}')
    sim.send('{"type":"heartbeat_ack"}')
    sim.send('{"type":"auth_ok","requestId":"auth-1","payload":{"capabilities":[]}}')
    sim.send('{"type":"stop_session","payload":{"connectionId":"c1"}}')
    replies.append(next_reply(sim))
    run.result["replies"] = replies
    time.sleep(0.2)  # idle line: the loop is inside its 1 s read wait
    signalled = time.monotonic()
    proc.send_signal(signal.SIGINT)
    run.result["code"] = run.wait_exit(proc, 10)
    run.result["exit_after"] = time.monotonic() - signalled


def case_split_and_bad_line(run):
    sim = run.simulator(8)
    proc = run.helper("--session-id", 8)
    run.connect(sim, proc)
    sim.wait_for("status", 10)
    line = b'{"type":"stop_session","requestId":"split","payload":{"connectionId":"c1"}}\n'
    sim.send_raw(line[:30])
    time.sleep(1.6)  # longer than the helper's read deadline
    sim.send_raw(line[30:])
    run.result["split_reply"] = next_reply(sim)
    sim.send_raw(b"\n")
    run.result["code"] = run.wait_exit(proc, 10)


def case_interrupt_connect(run):
    proc = run.helper("--session-id", 9)
    run.result["attempting"] = run.wait_log("[IPC Client] Connection attempt failed")
    signalled = time.monotonic()
    proc.send_signal(signal.SIGINT)
    run.result["code"] = run.wait_exit(proc, 10)
    run.result["exit_after"] = time.monotonic() - signalled


def case_wide_session(run):
    sim = run.simulator(3)
    proc = run.helper("--session-id", 4294967299)
    run.connect(sim, proc)
    sim.wait_for("status", 10)
    run.result["lock_exists"] = os.path.exists(RUN_DIR + "/TavrinDesktop_4294967299.lock")
    proc.send_signal(signal.SIGINT)
    run.result["code"] = run.wait_exit(proc, 10)
    run.result["messages"] = messages(sim)


def signal_case(name):
    def play(run):
        sim = run.simulator(10)
        proc = run.helper("--session-id", 10)
        run.connect(sim, proc)
        sim.wait_for("status", 10)
        # The second event is absorbed; it must not end the process on its own.
        proc.send_signal(getattr(signal, "SIG" + name))
        time.sleep(0.05)
        proc.send_signal(getattr(signal, "SIG" + name))
        run.result["code"] = run.wait_exit(proc, 10)
    return play


def case_untrusted_server(run):
    # A server whose socket was set listening by another user must never see
    # the token: the helper checks the listener's credentials first.
    path = RUN_DIR + "/TavrinDesktop_11"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    os.chmod(path, 0o666)
    code = ("import socket,select,sys,time\n"
            "l=socket.socket(fileno=int(sys.argv[1])); l.listen(4)\n"
            "print('listening', flush=True)\n"
            "got=0; conns=0; end=time.time()+float(sys.argv[2])\n"
            "while time.time()<end:\n"
            "  r,_,_=select.select([l,sys.stdin],[],[],0.1)\n"
            "  if sys.stdin in r: break\n"
            "  if not r: continue\n"
            "  c,_=l.accept(); conns+=1; c.settimeout(0.5)\n"
            "  try:\n"
            "    while True:\n"
            "      d=c.recv(4096)\n"
            "      if not d: break\n"
            "      got+=len(d)\n"
            "  except OSError: pass\n"
            "  c.close()\n"
            "print(conns, got)\n")
    # It serves until its standard input closes (after the helper has ended),
    # at most 120 s: the helper's start-up self-test comes before its dialling.
    server = subprocess.Popen([sys.executable, "-c", code, str(listener.fileno()), "120"],
                              pass_fds=[listener.fileno()], user=65534, group=65534,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    # The helper must find the socket listening, or it only ever meets a
    # refused connection and the check is never reached.
    if server.stdout.readline().strip() != "listening":
        raise RuntimeError("the other user's server did not start listening")
    proc = run.helper("--session-id", 11)
    run.wait_log("[IPC Client] Connection attempt failed", count=3, timeout=60)
    proc.send_signal(signal.SIGINT)
    run.result["code"] = run.wait_exit(proc, 10)
    out, _ = server.communicate(input="", timeout=20)
    conns, got = (int(x) for x in out.split())
    run.result["server_connections"] = conns
    run.result["server_bytes"] = got


CASES = {
    "version": (case_version, True),
    "no_session": (case_no_session, True),
    "second_instance": (case_second_instance, True),
    "abandoned_lock": (case_abandoned_lock, False),
    "no_service": (case_no_service, False),
    "auth_error": (auth_case("error"), False),
    "auth_wrong_type": (auth_case("status"), False),
    "auth_silent": (auth_case("none"), False),
    "ready_heartbeat": (case_ready_heartbeat, False),
    "shutdown": (case_shutdown, False),
    "dispatch_interrupt": (case_dispatch_interrupt, False),
    "split_and_bad_line": (case_split_and_bad_line, False),
    "interrupt_connect": (case_interrupt_connect, False),
    "wide_session": (case_wide_session, False),
    "signal_TERM": (signal_case("TERM"), False),
    "signal_HUP": (signal_case("HUP"), False),
    "untrusted_server": (case_untrusted_server, False),
    "sessions": (case_sessions, False),
}


def main(cases=None):
    cases = CASES if cases is None else cases
    name, binary = sys.argv[1], sys.argv[2]
    if not in_private_namespaces():
        print("refusing to mount over the host's directories: not in a private namespace", file=sys.stderr)
        return 2
    play, fresh_parents = cases[name]
    private_directories(fresh_parents)
    run = Run(binary)
    try:
        play(run)
    except Exception:
        run.result["error"] = traceback.format_exc()
    finally:
        run.finish()
    json.dump(run.result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
