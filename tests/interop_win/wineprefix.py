"""A wine prefix of its own for one program under test, with its own wine
server started in the caller's network namespace: wine creates sockets in
its server and answers interface queries from the prefix's service
processes, so the namespace a wine program's sockets live in is the one
its server was started in, whatever namespace the program itself runs in.

The prefix is a copy of one booted once per run (TAVRIN_WINE_PREFIX_TEMPLATE,
made by scripts/test-windows.sh): copying takes seconds, booting a new one
tens of seconds. Without a template one is booted here.

The X display the prefix's programs draw on and capture is the one in
DISPLAY when the server starts, so start the X server first.
"""
import os
import shutil
import subprocess
import tempfile
import time

TEMPLATE_VARIABLE = "TAVRIN_WINE_PREFIX_TEMPLATE"


class WinePrefix:
    def __init__(self, template=None):
        self.template = template or os.environ.get(TEMPLATE_VARIABLE) or None
        self.work = tempfile.mkdtemp(prefix="tv-wine-")
        self.path = os.path.join(self.work, "prefix")
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all", WINEARCH="win64",
                        # No Mono or Gecko: nothing here needs them, and their installers would ask.
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.seconds = 0.0

    def start(self):
        """Makes the prefix and starts its persistent server; the seconds it
        took are in self.seconds."""
        t0 = time.monotonic()
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        if self.template:
            subprocess.run(["cp", "-a", "--reflink=auto", self.template, self.path], check=True)
        else:
            os.makedirs(self.path)  # wineserver -p fails quietly without it
        subprocess.run(["wineserver", "-p"], check=True, **quiet)
        if not self.template:
            subprocess.run(["wine", "wineboot", "-i"], check=True, **quiet)
        os.makedirs(self.drive_c("ProgramData"), exist_ok=True)
        self.seconds = time.monotonic() - t0
        return self

    def drive_c(self, *parts):
        return os.path.join(self.path, "drive_c", *parts)

    def popen(self, argv, **kwargs):
        return subprocess.Popen(["wine"] + list(argv), env=self.env, **kwargs)

    def close(self):
        """Ends every process of the prefix (its server's) and removes it."""
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        shutil.rmtree(self.work, ignore_errors=True)
