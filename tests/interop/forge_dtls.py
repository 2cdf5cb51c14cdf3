#!/usr/bin/python3
"""A third party on the viewer's network: DTLS records anyone can forge
without keys, sent to the answerer's port from a port of our own.

    forge_dtls.py HOST PORT [--interval I] [--seconds S]

Sends, in turn, a fatal handshake_failure alert in the clear (15 bytes, the
smallest datagram that ends a handshake that believes it) and a handshake
record of junk, one every I seconds until its standard input ends (at most
S seconds). Writes JSON lines:
    {"type":"forger","from":"ADDR:PORT"}    once its socket is bound
    {"type":"forged","sent":N}              at the end
"""

import argparse
import json
import select
import socket
import sys
import time


def record(content_type, body):
    # DTLS 1.2, epoch 0, sequence number 7.
    return bytes([content_type, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 7]) + len(body).to_bytes(2, "big") + body


FATAL_ALERT = record(21, bytes([2, 40]))
JUNK_HANDSHAKE = record(22, bytes([0xA5]) * 40)


def emit(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--interval", type=float, default=0.01)
    opts = ap.parse_args()
    family = socket.AF_INET6 if ":" in opts.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    # Connected: the kernel picks the source address the viewer's own
    # traffic leaves from, with a port of our own.
    sock.connect((opts.host, opts.port))
    addr, port = sock.getsockname()[:2]
    emit({"type": "forger", "from": "%s:%d" % (addr, port)})
    sent = 0
    end = time.monotonic() + opts.seconds
    while time.monotonic() < end:
        try:
            sock.send(FATAL_ALERT if sent % 2 == 0 else JUNK_HANDSHAKE)
            sent += 1
        except ConnectionRefusedError:
            pass  # an ICMP error for an earlier one: the port is still there
        if select.select([sys.stdin], [], [], opts.interval)[0] and not sys.stdin.readline():
            break  # the harness is done with us
    emit({"type": "forged", "sent": sent})


if __name__ == "__main__":
    main()
