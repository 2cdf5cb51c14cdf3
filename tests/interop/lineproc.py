"""A child process that speaks JSON lines: one object per line each way.

Every line the child writes is stamped with the harness's monotonic clock on
arrival and put on a queue shared by all children, so a single loop sees the
viewer and the answerer in the order things happened. Standard error goes to
a temporary file and is shown when a scenario fails.
"""

import atexit
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

# A harness killed outright (ctest's time-out) takes its children along; the
# setting survives the exec of ip netns exec and of the command it runs.
DIE_WITH_PARENT = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []


class LineProcess:
    def __init__(self, name, argv, events):
        self.name = name
        self.argv = argv
        self.events = events
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(DIE_WITH_PARENT + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, start_new_session=True)
        self.raw_lines = []  # non-JSON output, kept for the failure report
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        atexit.register(self.kill)

    @property
    def pid(self):
        return self.proc.pid

    def _read(self):
        for raw in self.proc.stdout:
            now = time.monotonic()
            line = raw.decode("utf-8", "replace").strip()
            if not line:
                continue
            try:
                msg = json.loads(line)
                if not isinstance(msg, dict):
                    raise ValueError("not an object")
            except ValueError:
                self.raw_lines.append(line)
                continue
            self.events.put((now, self.name, msg))
        self.events.put((time.monotonic(), self.name, {"type": "exit"}))

    def send(self, msg):
        try:
            self.proc.stdin.write((json.dumps(msg) + "\n").encode())
            self.proc.stdin.flush()
            return True
        except (BrokenPipeError, ValueError, OSError):
            return False

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def signal(self, sig):
        try:
            os.kill(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def kill(self):
        if self.proc.poll() is None:
            self.signal(signal.SIGKILL)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass

    def stop(self, grace=3.0):
        """Closes standard input (the polite way to end) and kills after grace."""
        self.close_stdin()
        try:
            self.proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            self.kill()

    def stderr_tail(self, limit=4000):
        self.stderr.seek(0)
        text = self.stderr.read().decode("utf-8", "replace")
        return text[-limit:]
