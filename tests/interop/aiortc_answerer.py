#!/usr/bin/python3
"""Stand-in answerer for the interop harness, built on Debian's aiortc.

    ip netns exec <ns> /usr/bin/python3 aiortc_answerer.py [--drop-percent N] [--fps F]
                                                          [--native-liveness]

It speaks the answerer side of the harness protocol (JSON lines):
  in : {"type":"offer","sdp":...}  {"type":"candidate","candidate":{RTCIceCandidateInit}}
  out: {"type":"answer","sdp":...} {"type":"candidate",...} {"type":"state","ice":...,"pc":...}
       {"type":"log","text":...}
and streams H.264 of a moving 1920x1080 test pattern, accepting the data
channel "input". It exists to prove the harness, not aiortc, so it bends
aiortc where the harness needs a behaviour aiortc lacks:
- H.264 only: the transceiver's negotiated codecs are cut to one H.264
  format (and its RTX) before the answer is written.
- x264 at ultrafast, level 4.0 and a keyframe every 2 s, which 1080p needs
  on a 2-core machine (aiortc's own settings are level 3.1 and preset medium).
- --drop-percent N drops N % of outgoing SRTP packets (after encryption,
  retransmissions included) at the socket, like the real answerer.
- aiortc has no "disconnected" ICE state and fails only when consent expires;
  a receive-silence monitor reports "disconnected" after 5 s and "failed" 25 s
  later, the liveness the real stack has. --native-liveness turns that off
  and reports only aiortc's own states.
"""

import argparse
import asyncio
import fractions
import json
import random
import sys
import time

import numpy as np
from av import VideoFrame
import av
import aioice.ice
import aiortc.codecs.h264 as h264
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription, VideoStreamTrack
from aiortc.sdp import candidate_from_sdp, candidate_to_sdp

WIDTH, HEIGHT = 1920, 1080
CLOCK = 90000
DISCONNECTED_AFTER = 5.0
FAILED_AFTER = 30.0
TRICKLE_WINDOW = 0.3  # how long candidates that follow the offer are waited for


def emit(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()


def log(text):
    emit({"type": "log", "text": text})


class TestPattern(VideoStreamTrack):
    """Colour bars scrolling sideways with a white square bouncing over them."""

    def __init__(self, fps):
        super().__init__()
        self.fps = fps
        self.count = 0
        self.t0 = None
        bars = np.array([[235, 128, 128], [210, 16, 146], [170, 166, 16], [145, 54, 34],
                         [106, 202, 222], [81, 90, 240], [41, 240, 110], [16, 128, 128]], dtype=np.uint8)
        stripe = np.repeat(np.arange(8), WIDTH // 8)
        self.y = np.tile(bars[stripe, 0], (HEIGHT, 1))
        self.u = np.tile(bars[stripe[::2], 1], (HEIGHT // 2, 1))
        self.v = np.tile(bars[stripe[::2], 2], (HEIGHT // 2, 1))

    async def recv(self):
        if self.t0 is None:
            self.t0 = time.monotonic()
        else:
            due = self.t0 + self.count / self.fps
            delay = due - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
        n = self.count
        self.count += 1
        shift = (n * 16) % WIDTH
        y = np.roll(self.y, shift, axis=1)
        bx = (n * 24) % (WIDTH - 200)
        by = abs((n * 12) % (2 * (HEIGHT - 200)) - (HEIGHT - 200))
        y[by:by + 200, bx:bx + 200] = 235
        yuv = np.concatenate([y, np.roll(self.u, shift // 2, axis=1).reshape(HEIGHT // 4, WIDTH),
                              np.roll(self.v, shift // 2, axis=1).reshape(HEIGHT // 4, WIDTH)])
        frame = VideoFrame.from_ndarray(yuv, format="yuv420p")
        frame.pts = int(n * CLOCK / self.fps)
        frame.time_base = fractions.Fraction(1, CLOCK)
        return frame


def make_encoder_context(fps):
    def create(codec_name, width, height, bitrate):
        codec = av.CodecContext.create("libx264", "w")
        codec.width = width
        codec.height = height
        codec.bit_rate = bitrate
        codec.pix_fmt = "yuv420p"
        codec.framerate = fractions.Fraction(fps, 1)
        codec.time_base = fractions.Fraction(1, fps)
        codec.gop_size = 2 * fps
        codec.options = {"profile": "baseline", "level": "40", "preset": "ultrafast", "tune": "zerolatency"}
        codec.open()
        return codec, False
    return create


def install_drop(percent, seed):
    """Loses a share of SRTP packets on their way to the socket."""
    rng = random.Random(seed)
    original = aioice.ice.StunProtocol.send_data
    counts = {"sent": 0, "dropped": 0}

    async def send_data(self, data, addr):
        if len(data) > 1 and 128 <= data[0] <= 191 and not 192 <= data[1] <= 223:
            counts["sent"] += 1
            if rng.random() * 100 < percent:
                counts["dropped"] += 1
                return
        await original(self, data, addr)

    aioice.ice.StunProtocol.send_data = send_data
    return counts


class Liveness:
    """Notes when anything last arrived from the viewer."""

    def __init__(self):
        self.last = None
        original = aioice.ice.StunProtocol.datagram_received
        liveness = self

        def datagram_received(proto, data, addr):
            liveness.last = time.monotonic()
            return original(proto, data, addr)

        aioice.ice.StunProtocol.datagram_received = datagram_received


def only_h264(transceiver):
    codecs = transceiver._codecs
    h264s = [c for c in codecs
             if c.mimeType.lower() == "video/h264" and str(c.parameters.get("packetization-mode")) == "1"]
    # Constrained baseline when offered, as a browser decodes it everywhere.
    h264s.sort(key=lambda c: str(c.parameters.get("profile-level-id", "")).lower() != "42e01f")
    chosen = h264s[0] if h264s else None
    if chosen is None:
        log("the offer has no H.264 with packetization-mode 1; keeping %s" % [c.mimeType for c in codecs])
        return
    rtx = [c for c in codecs if c.mimeType.lower() == "video/rtx" and c.parameters.get("apt") == chosen.payloadType]
    transceiver._codecs = [chosen] + rtx[:1]
    log("video codec %s pt %d %s" % (chosen.mimeType, chosen.payloadType, chosen.parameters))


class Answerer:
    def __init__(self, opts):
        self.opts = opts
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.reported = None
        self.connected_once = False
        self.ice_override = None
        self.liveness = None if opts.native_liveness else Liveness()
        self.drops = install_drop(opts.drop_percent, opts.seed) if opts.drop_percent > 0 else None
        self.pending = []
        self.input_messages = 0

        @self.pc.on("iceconnectionstatechange")
        def on_ice():
            self.report()

        @self.pc.on("connectionstatechange")
        def on_pc():
            self.report()

        @self.pc.on("datachannel")
        def on_channel(channel):
            log("data channel %r opened by the viewer" % channel.label)

            @channel.on("message")
            def on_message(message):
                self.input_messages += 1
                if self.input_messages <= 10:
                    log("input: %s" % (message if isinstance(message, str) else repr(message))[:200])

    def report(self):
        ice, pc = self.pc.iceConnectionState, self.pc.connectionState
        if ice in ("completed", "connected"):
            self.connected_once = True
        # The monitor speaks until aiortc itself gives up (consent expired).
        if self.ice_override and ice not in ("failed", "closed"):
            ice = self.ice_override
            if pc not in ("failed", "closed"):
                pc = self.ice_override
        if (ice, pc) != self.reported:
            self.reported = (ice, pc)
            emit({"type": "state", "ice": ice, "pc": pc})

    async def add_candidate(self, init):
        text = (init or {}).get("candidate") or ""
        if not text:
            return
        if text.startswith("candidate:"):
            text = text[len("candidate:"):]
        try:
            cand = candidate_from_sdp(text)
        except Exception as e:  # malformed line: tell, keep going
            log("bad candidate %r: %s" % (text, e))
            return
        cand.sdpMid = init.get("sdpMid")
        cand.sdpMLineIndex = init.get("sdpMLineIndex")
        await self.pc.addIceCandidate(cand)

    async def answer(self, sdp, lines):
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
        # aioice starts checking as soon as the answer is set and gives up at
        # once on an empty check list, so candidates trickled right behind an
        # offer without any have to be in by then.
        deadline = time.monotonic() + (0 if "a=candidate:" in sdp else TRICKLE_WINDOW)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                line = await asyncio.wait_for(lines.get(), left)
            except asyncio.TimeoutError:
                break
            if line is None or line.get("type") != "candidate":
                self.pending.append(line)
                break
            await self.add_candidate(line.get("candidate"))
        for t in self.pc.getTransceivers():
            if t.kind == "video":
                only_h264(t)
        self.pc.addTrack(TestPattern(self.opts.fps))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        emit({"type": "answer", "sdp": self.pc.localDescription.sdp})
        # aiortc puts every candidate into the answer; trickle them as well so
        # the viewer's candidate path is used too (duplicates are harmless).
        for t in self.pc.getTransceivers()[:1]:
            gatherer = t.sender.transport.transport.iceGatherer
            for c in gatherer.getLocalCandidates():
                emit({"type": "candidate", "candidate": {"candidate": "candidate:" + candidate_to_sdp(c),
                                                         "sdpMid": t.mid, "sdpMLineIndex": 0}})

    async def watch_liveness(self):
        while True:
            await asyncio.sleep(0.1)
            if self.liveness is None or self.liveness.last is None or not self.connected_once:
                continue
            quiet = time.monotonic() - self.liveness.last
            want = "failed" if quiet >= FAILED_AFTER else "disconnected" if quiet >= DISCONNECTED_AFTER else None
            if want != self.ice_override and self.ice_override != "failed":
                self.ice_override = want
                if want:
                    log("nothing received for %.1f s: reporting %s (receive-silence monitor)" % (quiet, want))
                self.report()

    async def run(self):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader(limit=1 << 22)
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        lines = asyncio.Queue()

        async def read_lines():
            while True:
                raw = await reader.readline()
                if not raw:
                    await lines.put(None)
                    return
                raw = raw.strip()
                if raw:
                    try:
                        await lines.put(json.loads(raw))
                    except ValueError:
                        log("ignored input line %r" % raw[:200])

        asyncio.ensure_future(read_lines())
        asyncio.ensure_future(self.watch_liveness())
        self.report()
        while True:
            line = self.pending.pop(0) if self.pending else await lines.get()
            if line is None:
                break
            kind = line.get("type")
            if kind == "offer":
                try:
                    await self.answer(line["sdp"], lines)
                except Exception as e:
                    emit({"type": "error", "text": "answer: %s: %s" % (type(e).__name__, e)})
            elif kind == "candidate":
                await self.add_candidate(line.get("candidate"))
        if self.drops:
            log("dropped %d of %d SRTP packets" % (self.drops["dropped"], self.drops["sent"]))
        await self.pc.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--drop-percent", type=float, default=0.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--fps", type=int, default=15)
    ap.add_argument("--native-liveness", action="store_true")
    opts = ap.parse_args()
    h264.create_encoder_context = make_encoder_context(opts.fps)
    if opts.drop_percent > 0:
        log("dropping %g%% of outgoing SRTP packets" % opts.drop_percent)
    asyncio.run(Answerer(opts).run())


if __name__ == "__main__":
    main()
