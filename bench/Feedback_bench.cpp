// What a viewer's feedback can make the packet processors do, each figure
// beside what the same stage does for an honest viewer. Time is simulated
// (the stages are sans-I/O), except for the cost per packet, which is CPU
// time on this machine.
//
//   NACK flood: a 1,500,000 bit/s stream (1,100-byte packets) whose history
//     is full, and a 256-byte NACK naming the last 1,024 packets every
//     20 ms for 5 s; the figure is what the NACK responder sends again per
//     second, beside what the stream itself sends.
//   TWCC jumps: 20 packets in one 100 ms interval whose transport-wide
//     sequence numbers jump by the given step; the figure is how many
//     feedback packets the next report sends.
//   NACK generator: CPU time per incoming packet for 200,000 packets in
//     order, with forward jumps of 600 and with random numbers.
//
//   feedback_bench
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "rtc/media/NACKGenerator.h"
#include "rtc/media/NACKResponder.h"
#include "rtc/media/TWCCFeedbackGenerator.h"

using namespace tavrin;
using namespace tavrin::rtc;
using namespace tavrin::rtc::media;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kOurs = 0x0A0A0A0A;
constexpr uint32_t kTheirs = 0x5EED;
const SteadyTime kT0 = SteadyTime{} + 1000s;

RTPCodecParameters h264() {
  return {"video/H264", 90000, 0, "packetization-mode=1", {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}};
}

rtp::RTPPacket mediaPacket(uint32_t ssrc, uint16_t seq, size_t payload) {
  rtp::RTPPacket p;
  p.payloadType = 96;
  p.ssrc = ssrc;
  p.sequenceNumber = seq;
  p.payload.assign(payload, 0x42);
  return p;
}

// ---- NACK flood -----------------------------------------------------------------

void nackFlood() {
  constexpr size_t kPayload = 1100;
  constexpr size_t kBytesPerSecond = 1'500'000 / 8;
  const Nanoseconds packetGap(1'000'000'000LL * kPayload / kBytesPerSecond);  // ~5.9 ms
  NACKResponder responder;
  responder.BindLocalStream({kOurs, 96, h264()});
  uint16_t seq = 0;
  SteadyTime now = kT0;
  SteadyTime nextPacket = now;
  // Fill the history (1,024 packets, ~6 s of this stream).
  for (size_t i = 0; i < NACKResponder::kDefaultHistorySize; ++i) {
    responder.OnOutgoingRTP(mediaPacket(kOurs, seq++, kPayload), nextPacket);
    nextPacket += packetGap;
  }
  now = nextPacket;
  // One honest loss first: answered?
  {
    const uint16_t lost[] = {static_cast<uint16_t>(seq - 3)};
    const std::vector<rtcp::RTCPPacket> compound = {rtcp::GenericNACK::FromSequenceNumbers(1, kOurs, lost)};
    responder.OnIncomingRTCP(compound, now);
    size_t answered = 0;
    while (responder.PollOutput()) ++answered;
    std::printf("NACK responder, one honest loss NACKed: %zu packet sent again\n", answered);
  }

  constexpr Nanoseconds kFlood = 5s;
  const SteadyTime end = now + kFlood;
  size_t resentPackets = 0, resentBytes = 0, mediaBytes = 0, nacks = 0, nackBytes = 0;
  for (SteadyTime nextNACK = now + 20ms; now < end;) {
    now = std::min(nextPacket, nextNACK);
    if (now == nextPacket) {
      rtp::RTPPacket p = mediaPacket(kOurs, seq++, kPayload);
      mediaBytes += p.SerializedSize();
      responder.OnOutgoingRTP(p, now);
      nextPacket += packetGap;
    } else {
      std::vector<uint16_t> lost;
      for (uint16_t i = 0; i < NACKResponder::kDefaultHistorySize; ++i) lost.push_back(static_cast<uint16_t>(seq - 1024 + i));
      const std::vector<rtcp::RTCPPacket> compound = {rtcp::GenericNACK::FromSequenceNumbers(1, kOurs, lost)};
      nackBytes += rtcp::SerializeCompound(compound).size();
      ++nacks;
      responder.OnIncomingRTCP(compound, now);
      nextNACK += 20ms;
    }
    while (auto o = responder.PollOutput()) {
      if (auto* s = std::get_if<SendRTP>(&*o)) {
        ++resentPackets;
        resentBytes += s->packet.SerializedSize();
      }
    }
  }
  const double secs = std::chrono::duration<double>(kFlood).count();
  std::printf("NACK flood, a %zu-byte NACK of the last 1,024 packets every 20 ms for %.0f s:\n", nackBytes / nacks, secs);
  std::printf("  sent again          %10.0f packets/s %10.3f MB/s\n", resentPackets / secs, resentBytes / secs / 1e6);
  std::printf("  the stream itself   %10.0f packets/s %10.3f MB/s\n", mediaBytes / secs / (kPayload + 12),
              mediaBytes / secs / 1e6);
  std::printf("  ratio sent again / stream %8.2f\n", static_cast<double>(resentBytes) / mediaBytes);
}

// ---- TWCC jumps -----------------------------------------------------------------

size_t twccFeedbackFor(int step) {
  constexpr uint8_t kExtension = 5;
  TWCCFeedbackGenerator twcc(kOurs);
  twcc.BindRemoteStream({kTheirs, 102, h264(), kExtension}, kT0);
  uint16_t seq = 1;
  for (int i = 0; i < 20; ++i) {
    rtp::RTPPacket p = mediaPacket(kTheirs, static_cast<uint16_t>(i), 100);
    p.SetExtension(kExtension, {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)});
    twcc.OnIncomingRTP(p, kT0 + i * 1ms);
    seq = static_cast<uint16_t>(seq + step);
  }
  twcc.OnTimeout(kT0 + 100ms);
  size_t feedback = 0;
  while (twcc.PollOutput()) ++feedback;
  return feedback;
}

void twccJumps() {
  std::printf("TWCC feedback packets for 20 arrivals in one interval:\n");
  for (int step : {1, 1000, 30000}) std::printf("  step %5d         %10zu\n", step, twccFeedbackFor(step));
}

// ---- NACK generator -------------------------------------------------------------

double nackGeneratorMicrosPerPacket(const std::vector<uint16_t>& seqs) {
  NACKGenerator generator(kOurs);
  generator.BindRemoteStream({kTheirs, 102, h264()}, kT0);
  const rtp::RTPPacket templ = mediaPacket(kTheirs, 0, 100);
  SteadyTime now = kT0;
  size_t nacks = 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint16_t seq : seqs) {
    rtp::RTPPacket p = templ;
    p.sequenceNumber = seq;
    generator.OnIncomingRTP(p, now);
    if (auto due = generator.PollTimeout(); due && *due <= now) {
      generator.OnTimeout(now);
      while (generator.PollOutput()) ++nacks;
    }
    now += 1ms;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  (void)nacks;
  return std::chrono::duration<double, std::micro>(elapsed).count() / seqs.size();
}

void nackGeneratorCost() {
  constexpr size_t kPackets = 200'000;
  std::vector<uint16_t> inOrder, jumps, random;
  std::mt19937 rng(7);
  for (size_t i = 0; i < kPackets; ++i) {
    inOrder.push_back(static_cast<uint16_t>(i));
    jumps.push_back(static_cast<uint16_t>(i * 600));
    random.push_back(static_cast<uint16_t>(rng()));
  }
  std::printf("NACK generator, CPU per incoming packet (%zu packets, one every 1 ms):\n", kPackets);
  std::printf("  in order           %10.3f us\n", nackGeneratorMicrosPerPacket(inOrder));
  std::printf("  jumps of 600       %10.3f us\n", nackGeneratorMicrosPerPacket(jumps));
  std::printf("  random numbers     %10.3f us\n", nackGeneratorMicrosPerPacket(random));
}

}  // namespace

int main() {
  nackFlood();
  twccJumps();
  nackGeneratorCost();
  return 0;
}
