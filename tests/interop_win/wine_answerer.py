#!/usr/bin/python3
"""A Windows answerer (rtc-stream-test.exe) under wine, for run_interop.py:

    wine_answerer.py PROGRAM.exe [ARGS...]

Runs the program in a wine prefix of its own whose server starts in this
process's network namespace (the answerer's), passing the harness's JSON
lines through on standard input and output.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wineprefix import WinePrefix  # noqa: E402


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    prefix = WinePrefix().start()
    try:
        proc = prefix.popen(sys.argv[1:], stdin=sys.stdin, stdout=sys.stdout)
        sys.exit(proc.wait())
    finally:
        prefix.close()


if __name__ == "__main__":
    main()
