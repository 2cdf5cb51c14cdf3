#!/usr/bin/python3
"""aiortc as a viewer for the field scenarios (field_scenarios.py): the
viewer of aiortc_viewer.py, plus what those scenarios read or do.

    ip netns exec <ns> /usr/bin/python3 field_viewer.py [--trickle-only]

--trickle-only: the offer carries no candidate (its m-lines say port 9 and
0.0.0.0, as a browser's offer made before gathering does) and the
candidates follow as "candidate" lines, those of the first transport only
(the one BUNDLE keeps).

Each stats line also carries what the viewer saw of the RTP stream:
  rtpFrames    [[arrival, timestamp], ...] for each new RTP timestamp since
               the last line: arrival in seconds since the answer, of the
               frame's first packet; the timestamp unwrapped (64-bit)
  rtpBacksteps packets newer than the newest so far (by sequence number)
               that carry an older timestamp: two writers on one clock
  rtpPackets   packets received (aiortc's SRTP drops a packet sent again
               with the same sequence number as a replay: not counted)
  pairRemote   "host:port" of the nominated pair's remote end, once there is one

On standard input, besides "answer" and "candidate":
  {"type":"nack_storm","seconds":S,"interval":I,"bytes":B}
      sends a generic NACK (RFC 4585) of B bytes every I seconds for S
      seconds, its FCIs (each a PID with all 16 BLP bits set) covering the
      newest (B-12)/4*17 sequence numbers of the stream; reports
      {"type":"storm","phase":"start"} and, at the end,
      {"type":"storm","phase":"end","sent":N,"planned":P,"numbers":K,"late_max_ms":L}
"""

import argparse
import asyncio
import json
import re
import struct
import sys
import time

from aiortc import RTCSessionDescription
from aiortc.rtcrtpreceiver import RTCRtpReceiver
from aiortc.sdp import candidate_to_sdp

import aiortc_viewer
from aiortc_viewer import Viewer, emit

RTCP_RTPFB = 205
GENERIC_NACK = 1


def unwrap(last_raw, last_value, raw, bits):
    """raw (a counter of `bits` bits) placed next to last_value, whose raw form was last_raw."""
    span = 1 << bits
    step = (raw - last_raw) % span
    if step >= span // 2:
        step -= span
    return last_value + step


class StreamWatch:
    """The viewer's RTP as it arrives, before aiortc's jitter buffer."""

    def __init__(self):
        self.ssrc = None
        self.raw_seq = self.raw_ts = None
        self.seq = self.ts = None          # unwrapped, of the latest packet
        self.max_seq = self.max_ts = None  # unwrapped
        self.frames = []                   # [arrival, timestamp] not yet reported
        self.backsteps = 0
        self.packets = 0

    def see(self, packet, since_answer):
        self.packets += 1
        if self.ssrc is None:
            self.ssrc = packet.ssrc
            self.raw_seq, self.raw_ts = packet.sequence_number, packet.timestamp
            self.seq = self.max_seq = packet.sequence_number
            self.ts = self.max_ts = packet.timestamp
            self.frames.append([since_answer, self.ts])
            return
        if packet.ssrc != self.ssrc:
            return
        seq = unwrap(self.raw_seq, self.seq, packet.sequence_number, 16)
        ts = unwrap(self.raw_ts, self.ts, packet.timestamp, 32)
        self.raw_seq, self.seq, self.raw_ts, self.ts = packet.sequence_number, seq, packet.timestamp, ts
        if seq <= self.max_seq:
            return
        self.max_seq = seq
        if ts < self.max_ts:
            self.backsteps += 1
        elif ts > self.max_ts:
            self.max_ts = ts
            self.frames.append([since_answer, ts])

    def take_frames(self):
        frames, self.frames = self.frames, []
        return frames


class FieldViewer(Viewer):
    def __init__(self, trickle_only):
        super().__init__()
        self.trickle_only = trickle_only
        self.watch = StreamWatch()

    def receiver(self):
        return self.pc.getTransceivers()[0].receiver

    def ice_transport(self):
        return self.receiver().transport.transport

    def extras(self):
        extra = {"rtpFrames": self.watch.take_frames(), "rtpBacksteps": self.watch.backsteps,
                 "rtpPackets": self.watch.packets}
        try:
            pair = self.ice_transport()._connection._nominated.get(1)
            if pair is not None:
                extra["pairRemote"] = "%s:%d" % (pair.remote_candidate.host, pair.remote_candidate.port)
        except (AttributeError, IndexError):
            pass
        return extra

    def offer_text(self):
        sdp = self.pc.localDescription.sdp
        if not self.trickle_only:
            return sdp
        kept = []
        for line in sdp.split("\r\n"):
            if line.startswith(("a=candidate:", "a=end-of-candidates")):
                continue
            if line.startswith("m="):
                line = re.sub(r"^(m=\S+) \d+ ", r"\1 9 ", line)
            elif line.startswith("c=IN IP4 "):
                line = "c=IN IP4 0.0.0.0"
            kept.append(line)
        return "\r\n".join(kept)

    def trickle(self):
        transport = self.ice_transport()
        ufrag = transport.iceGatherer.getLocalParameters().usernameFragment
        mid = self.pc.getTransceivers()[0].mid
        for c in transport.iceGatherer.getLocalCandidates():
            emit({"type": "candidate", "candidate": {"candidate": "candidate:" + candidate_to_sdp(c),
                                                     "sdpMid": mid, "sdpMLineIndex": 0, "usernameFragment": ufrag}})

    async def nack_storm(self, seconds, interval, size):
        """Generic NACKs of `size` bytes, each naming the newest numbers of the stream."""
        receiver = self.receiver()
        sender_ssrc = getattr(receiver, "_RTCRtpReceiver__rtcp_ssrc", None) or 1
        entries = (size - 12) // 4
        planned = int(round(seconds / interval))
        emit({"type": "storm", "phase": "start", "planned": planned})
        start = time.monotonic()
        sent, late = 0, 0.0
        for n in range(planned):
            due = start + n * interval
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            late = max(late, time.monotonic() - due)
            if self.watch.ssrc is None:
                continue
            newest = (self.watch.raw_seq + self.watch.max_seq - self.watch.seq) & 0xFFFF
            body = struct.pack("!LL", sender_ssrc, self.watch.ssrc)
            for i in range(entries):
                body += struct.pack("!HH", (newest - 16 - 17 * i) & 0xFFFF, 0xFFFF)
            packet = struct.pack("!BBH", 0x80 | GENERIC_NACK, RTCP_RTPFB, (4 + len(body)) // 4 - 1) + body
            try:
                await receiver.transport._send_rtp(packet)
                sent += 1
            except ConnectionError:
                pass
        emit({"type": "storm", "phase": "end", "sent": sent, "planned": planned, "numbers": entries * 17,
              "bytes": size, "late_max_ms": round(late * 1000, 1), "seconds": round(time.monotonic() - start, 3)})

    async def run(self):
        self.pc.addTransceiver("video", direction="recvonly")
        channel = self.pc.createDataChannel("input")

        @channel.on("open")
        def on_open():
            self.channel_open = True
            emit({"type": "channel", "state": "open", "t": self.since_answer()})

        await self.pc.setLocalDescription(await self.pc.createOffer())  # gathers, then returns
        emit({"type": "offer", "sdp": self.offer_text()})
        if self.trickle_only:
            self.trickle()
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
                elif msg.get("type") == "nack_storm":
                    asyncio.ensure_future(self.nack_storm(float(msg.get("seconds", 10)),
                                                          float(msg.get("interval", 0.02)),
                                                          int(msg.get("bytes", 256))))
            except Exception as e:  # report, keep the run going for the judge
                emit({"type": "error", "text": "%s: %s: %s" % (msg.get("type"), type(e).__name__, e)})
        await self.pc.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trickle-only", action="store_true")
    viewer = FieldViewer(ap.parse_args().trickle_only)

    # Every packet passes the watch on its way in (the receiver's own
    # handler, patched for this process only).
    handle = RTCRtpReceiver._handle_rtp_packet

    async def watched(receiver, packet, arrival_time_ms):
        viewer.watch.see(packet, viewer.since_answer())
        await handle(receiver, packet, arrival_time_ms)

    RTCRtpReceiver._handle_rtp_packet = watched

    # The base viewer's stats lines gain the fields above.
    def emit_with_extras(msg):
        if msg.get("type") == "stats":
            msg.update(viewer.extras())
        emit(msg)

    aiortc_viewer.emit = emit_with_extras
    asyncio.run(viewer.run())


if __name__ == "__main__":
    main()
