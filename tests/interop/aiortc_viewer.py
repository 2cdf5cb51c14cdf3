#!/usr/bin/python3
"""aiortc as an interop viewer, run inside the viewer's namespace.

    ip netns exec <ns> /usr/bin/python3 aiortc_viewer.py

Offers what the browser offers (recvonly video plus a data channel "input"),
writes the offer and then a stats line every 250 ms to standard output (the
same shape as the Chromium viewer's: framesDecoded, frameWidth, frameHeight,
ice, t = seconds since the answer arrived) and takes the answer and
candidates from standard input. End of input ends the run.

--input-flood SECONDS: after its two input events the viewer floods the
channel "input" for SECONDS with the hostile messages of input_flood.py (as
fast as the channel takes them, up to about 100 a second), then waits until
all of them have left and reports {"type":"flood", ...}: how many it sent,
how many of those cannot be decoded, and the seconds it took.
"""

import argparse
import asyncio
import json
import sys
import time

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError
from aiortc.sdp import candidate_from_sdp

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import input_flood  # noqa: E402

STATS_INTERVAL = 0.25
FLOOD_BATCH = 2           # messages per 20 ms
FLOOD_BACKLOG = 1 << 20   # bytes queued on the channel before the flood waits


def exchange_message(i, side):
    """Message i of side s of the data-channel exchange (rtc_stream_test.cpp has
    the same function): the answerer is side 0, we are side 1."""
    n = 1 + (i * 7919 + side * 4099) % 16384
    return bytes(((i * 31 + j * 7 + side * 101) & 0xFF) for j in range(n))


def emit(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()


class Viewer:
    def __init__(self, flood_seconds=0.0):
        self.flood_seconds = flood_seconds
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.answer_at = None
        self.frames = 0
        self.width = None
        self.height = None
        self.codec = None
        self.channel_open = False
        self.inputs = 0

        @self.pc.on("track")
        def on_track(track):
            if track.kind == "video":
                asyncio.ensure_future(self.consume(track))

        @self.pc.on("datachannel")
        def on_datachannel(channel):
            self.exchange_on(channel)

        @self.pc.on("iceconnectionstatechange")
        def on_ice():
            self.post_state()

        @self.pc.on("connectionstatechange")
        def on_pc():
            self.post_state()

    def exchange_on(self, channel):
        """The answerer's channel "input": on "exchange N" we send N messages
        back and check the N it sends."""
        emit({"type": "channel", "state": "remote " + channel.label, "t": self.since_answer()})
        if channel.label != "input":
            return
        ex = {"n": None, "received": 0, "bad": 0, "began": 0.0}

        def send_input():
            """Two InputEvent texts, as the Chromium page sends six."""
            for e in ({"type": "mouse", "event": "move", "x": 10, "y": 20},
                      {"type": "mouse", "event": "move", "x": 30, "y": 40}):
                channel.send(json.dumps(e))
                self.inputs += 1

        def start():
            send_input()
            if self.flood_seconds > 0:
                asyncio.ensure_future(self.flood(channel))

        if channel.readyState == "open":
            start()
        else:
            channel.on("open", start)

        @channel.on("message")
        def on_message(data):
            if isinstance(data, str):
                if data.startswith("exchange "):
                    ex["n"] = int(data[9:])
                    ex["began"] = time.monotonic()
                    for i in range(ex["n"]):
                        channel.send(exchange_message(i, 1))
                return
            if data != exchange_message(ex["received"], 0):
                ex["bad"] += 1
            ex["received"] += 1
            if ex["received"] == ex["n"]:
                emit({"type": "exchange", "received": ex["received"], "bad": ex["bad"], "sent": ex["n"],
                      "seconds": time.monotonic() - ex["began"]})

    async def flood(self, channel):
        began = time.monotonic()
        sent = undecodable = 0
        while time.monotonic() - began < self.flood_seconds:
            if channel.bufferedAmount < FLOOD_BACKLOG:
                for _ in range(FLOOD_BATCH):
                    channel.send(input_flood.message(sent))
                    undecodable += input_flood.undecodable(sent)
                    sent += 1
            await asyncio.sleep(0.02)
        flooded = time.monotonic() - began
        while channel.bufferedAmount > 0 and time.monotonic() - began < self.flood_seconds + 60:
            await asyncio.sleep(0.05)
        emit({"type": "flood", "sent": sent, "undecodable": undecodable, "events_before": self.inputs,
              "seconds": round(flooded, 2), "drained_s": round(time.monotonic() - began - flooded, 2),
              "backlog": channel.bufferedAmount})

    def since_answer(self):
        return None if self.answer_at is None else time.monotonic() - self.answer_at

    def post_state(self):
        emit({"type": "state", "ice": self.pc.iceConnectionState, "pc": self.pc.connectionState,
              "t": self.since_answer()})

    async def consume(self, track):
        try:
            while True:
                frame = await track.recv()
                self.frames += 1
                self.width, self.height = frame.width, frame.height
        except MediaStreamError:
            pass

    async def stats(self):
        while True:
            await asyncio.sleep(STATS_INTERVAL)
            if self.codec is None and self.answer_at is not None:
                for t in self.pc.getTransceivers():
                    if t.kind == "video" and t._codecs:
                        self.codec = t._codecs[0].mimeType
            sample = {"type": "stats", "t": self.since_answer(), "ice": self.pc.iceConnectionState,
                      "pc": self.pc.connectionState, "framesDecoded": self.frames,
                      "channelOpen": self.channel_open, "inputSent": self.inputs}
            if self.width:
                sample.update(frameWidth=self.width, frameHeight=self.height)
            if self.codec:
                sample["codec"] = self.codec
            emit(sample)

    async def add_candidate(self, init):
        text = (init or {}).get("candidate") or ""
        if not text:
            return
        cand = candidate_from_sdp(text.split(":", 1)[1] if text.startswith("candidate:") else text)
        cand.sdpMid = init.get("sdpMid")
        cand.sdpMLineIndex = init.get("sdpMLineIndex")
        await self.pc.addIceCandidate(cand)

    async def run(self):
        self.pc.addTransceiver("video", direction="recvonly")
        channel = self.pc.createDataChannel("input")

        @channel.on("open")
        def on_open():
            self.channel_open = True
            emit({"type": "channel", "state": "open", "t": self.since_answer()})

        await self.pc.setLocalDescription(await self.pc.createOffer())  # gathers, then returns
        emit({"type": "offer", "sdp": self.pc.localDescription.sdp})
        asyncio.ensure_future(self.stats())

        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader(limit=1 << 22)
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            raw = await reader.readline()
            if not raw:
                break
            try:
                msg = json.loads(raw)
            except ValueError:
                continue
            try:
                if msg.get("type") == "answer":
                    self.answer_at = time.monotonic()
                    await self.pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="answer"))
                    emit({"type": "answered", "t": self.since_answer()})
                elif msg.get("type") == "candidate":
                    await self.add_candidate(msg.get("candidate"))
            except Exception as e:  # report, keep the run going for the judge
                emit({"type": "error", "text": "%s: %s: %s" % (msg.get("type"), type(e).__name__, e)})
        await self.pc.close()


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--input-flood", type=float, default=0.0, metavar="SECONDS")
    asyncio.run(Viewer(ap.parse_args().input_flood).run())
