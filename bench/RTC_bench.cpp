// What sending video costs the WebRTC stack, for one second of 1080p screen
// video at 1,500,000 bit/s: 15 access units, a 50 kB keyframe and 14 P
// frames sharing the rest (about 187.5 kB, ~165 packets).
//
//   BM_SendPipeline/<profile>: the sending path by hand on the benchmark's
//     thread: LocalSampleTrack (packetising) -> processor chain (NACK
//     history, sender reports on a clock that advances one frame per
//     sample) -> SRTP protect -> UDP send on loopback to a sink socket. The
//     CPU column is CPU ms per second of video; datagrams and kB are what
//     one second of video puts on the wire (SRTP, sender reports included).
//   BM_PeerConnectionSend: the same second through a connected
//     PeerConnection (its socket thread does chain, SRTP and send) to a
//     counting LoopbackOfferer; CPU is the whole process's, the sink's
//     receiving included, so it is an upper bound for the hub. SRTP is
//     AEAD_AES_128_GCM there, the profile both ends prefer.
//
// Before the benchmarks, memory figures are printed: heap bytes in use
// (glibc's mallinfo2, so OpenSSL's and libsrtp's allocations count) and
// resident-set growth, for an idle peer connection (created, remote and
// local description set, gathering done) and a streaming one whose NACK
// history holds 1024 packets.
//
//   rtc_bench [--benchmark_filter=...] [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "rtc/api/DefaultProcessors.h"
#include "rtc/media/LocalSampleTrack.h"
#include "rtc/media/NACKResponder.h"
#include "rtc/media/ProcessorChain.h"
#include "rtc/media/SenderReporter.h"
#include "rtc/net/UDPSocket.h"
#include "rtc/pc/PeerConnection.h"
#include "rtc/rtp/H264Packetizer.h"
#include "rtc/srtp/SRTPSession.h"
#include "tests/rtc/pc/LoopbackOfferer.h"

namespace {

using namespace tavrin;
using namespace tavrin::rtc;
using namespace std::chrono_literals;

constexpr int kFPS = 15;
constexpr size_t kBytesPerSecond = 1'500'000 / 8;
constexpr size_t kKeyframeBytes = 50'000;
const Nanoseconds kFrame(1'000'000'000 / kFPS);
const char* kFmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

class DiscardLog : public LogSink {
 public:
  void WriteLine(std::string_view) override {}
};

media::RTPCodecParameters h264() {
  return {"video/H264", 90000, 0, kFmtp, {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}};
}

// Slice bodies of random non-zero bytes: no start code inside, so each
// access unit packetises like an encoder's.
rtp::Bytes accessUnit(bool keyframe, size_t size, std::mt19937& rng) {
  rtp::Bytes au;
  if (keyframe) {
    au = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0x8c, 0x8d, 0x40, 0x50, 0x1e, 0xd0, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
  }
  au.insert(au.end(), {0, 0, 0, 1, static_cast<uint8_t>(keyframe ? 0x65 : 0x41)});
  std::uniform_int_distribution<int> byte(1, 255);
  while (au.size() < size) au.push_back(static_cast<uint8_t>(byte(rng)));
  return au;
}

struct OneSecond {
  std::vector<rtp::Bytes> units;
  size_t packets = 0;  // RTP packets they make
};

const OneSecond& oneSecond() {
  static const OneSecond second = [] {
    OneSecond s;
    std::mt19937 rng(42);
    const size_t rest = (kBytesPerSecond - kKeyframeBytes) / (kFPS - 1);
    for (int i = 0; i < kFPS; ++i) s.units.push_back(accessUnit(i == 0, i == 0 ? kKeyframeBytes : rest, rng));
    const rtp::H264Packetizer packetizer;
    for (const auto& au : s.units) s.packets += packetizer.Packetize(au).size();
    return s;
  }();
  return second;
}

tavrin::RandomSource seeded(uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng] { return static_cast<uint32_t>((*rng)()); };
}

// ---- the sending path by hand -------------------------------------------------

class SendPipeline {
 public:
  explicit SendPipeline(srtp::SRTPProfile profile) {
    track_ = media::LocalSampleTrack::Create(h264(), "video", "screen", seeded(1)).value();
    (void)track_->Bind(102);
    chain_.Add(std::make_unique<media::NACKResponder>(kNACKResponderHistory));
    chain_.Add(std::make_unique<media::SenderReporter>("benchcname", [] { return LocalNow(); }, kReportInterval));
    chain_.BindLocalStream({track_->SSRC(), 102, h264()});
    srtp::SRTPMasterKey key{std::vector<uint8_t>(srtp::SRTPKeyLength(profile), 0x42),
                            std::vector<uint8_t>(srtp::SRTPSaltLength(profile), 0x24)};
    srtp_ = srtp::SRTPSession::Create(profile, key, key).value();
    out_ = net::UDPSocket::Open(0).value();
    sink_ = net::UDPSocket::Open(0).value();
    to_ = net::SocketAddress::ParseIP("127.0.0.1", sink_->Port()).value();
  }

  void SendSample(const rtp::Bytes& au) {
    now_ += kFrame;
    (void)track_->WriteSample({au, kFrame});
    for (const rtp::RTPPacket& p : track_->DrainPackets()) {
      chain_.OnOutgoingRTP(p, now_);
      sendRTP(p);
    }
    if (std::optional<SteadyTime> t = chain_.PollTimeout(); t && *t <= now_) chain_.OnTimeout(now_);
    while (std::optional<media::ProcessorOutput> o = chain_.PollOutput()) {
      if (const auto* rtp = std::get_if<media::SendRTP>(&*o)) {
        sendRTP(rtp->packet);
      } else if (const auto* rtcp = std::get_if<media::SendRTCP>(&*o)) {
        std::vector<uint8_t> bytes(rtcp->compound.begin(), rtcp->compound.end());
        if (!srtp_->ProtectRTCP(bytes)) send(bytes);
      }
    }
  }
  // Empties the sink so that the kernel keeps taking datagrams.
  void DrainSink() {
    while (Result<std::optional<net::Datagram>> d = sink_->Receive()) {
      if (!d->has_value()) break;
    }
  }
  uint64_t Datagrams() const { return datagrams_; }
  uint64_t Bytes() const { return bytes_; }

 private:
  void sendRTP(const rtp::RTPPacket& packet) {
    const rtp::Bytes plain = packet.Serialize();
    std::vector<uint8_t> bytes(plain.begin(), plain.end());
    if (!srtp_->ProtectRTP(bytes)) send(bytes);
  }
  void send(const std::vector<uint8_t>& bytes) {
    (void)out_->Send(net::SocketAddress(), to_, bytes);
    ++datagrams_;
    bytes_ += bytes.size();
  }

  std::shared_ptr<media::LocalSampleTrack> track_;
  media::ProcessorChain chain_;
  std::unique_ptr<srtp::SRTPSession> srtp_;
  std::unique_ptr<net::UDPSocket> out_, sink_;
  net::SocketAddress to_;
  SteadyTime now_ = SteadyClock::now();
  uint64_t datagrams_ = 0, bytes_ = 0;
};

void BM_SendPipeline(benchmark::State& state) {
  const auto profile = static_cast<srtp::SRTPProfile>(state.range(0));
  state.SetLabel(std::string(srtp::SRTPProfileName(profile)));
  SendPipeline pipeline(profile);
  const OneSecond& second = oneSecond();
  for (auto _ : state) {
    for (const rtp::Bytes& au : second.units) {
      pipeline.SendSample(au);
      state.PauseTiming();
      pipeline.DrainSink();
      state.ResumeTiming();
    }
  }
  state.counters["datagrams"] = benchmark::Counter(static_cast<double>(pipeline.Datagrams()) /
                                                   static_cast<double>(state.iterations()));
  state.counters["kB"] =
      benchmark::Counter(static_cast<double>(pipeline.Bytes()) / 1000.0 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SendPipeline)
    ->Arg(static_cast<int>(srtp::SRTPProfile::AES_CM_128_HMAC_SHA1_80))
    ->Arg(static_cast<int>(srtp::SRTPProfile::AEAD_AES_128_GCM))
    ->Unit(benchmark::kMillisecond);

// ---- through a connected peer connection --------------------------------------

std::unique_ptr<API> makeAPI() {
  CodecRegistry codecs;
  RTPCodecParameters codec;
  codec.MimeType = "video/H264";
  codec.ClockRate = 90000;
  codec.SDPFmtpLine = kFmtp;
  codec.PayloadType = 96;
  (void)codecs.RegisterCodec(codec, RTPCodecType::Video);
  ProcessorRegistry processors;
  (void)RegisterDefaultProcessors(processors, codecs);
  SettingEngine settings;
  settings.SetMulticastDNSMode(MulticastDNSMode::Disabled);
  settings.SetIncludeLoopbackCandidate(true);
  return std::make_unique<API>(std::move(codecs), std::move(processors), std::move(settings));
}

// Offer, answer and candidates both ways; true once both sides are connected.
bool connect(PeerConnection& pc, testing::LoopbackOfferer& offerer) {
  if (pc.SetRemoteDescription({sdp::SDPType::Offer, offerer.OfferSDP()})) return false;
  if (pc.AddICECandidate(offerer.Candidate())) return false;
  Result<sdp::RTCSessionDescription> answer = pc.CreateAnswer();
  if (!answer || pc.SetLocalDescription(*answer) || offerer.SetAnswer(answer->SDP)) return false;
  if (!pc.GatheringComplete().WaitUntil(SteadyClock::now() + 5s)) return false;
  const std::string local = pc.LocalDescription().value_or(*answer).SDP;
  for (size_t pos = local.find("a=candidate:"); pos != std::string::npos; pos = local.find("a=candidate:", pos + 1)) {
    if (Result<ice::Candidate> c = ice::Candidate::Parse(local.substr(pos, local.find('\r', pos) - pos))) {
      offerer.AddRemoteCandidate(*c);
    }
  }
  const SteadyTime deadline = SteadyClock::now() + 20s;
  if (!offerer.WaitFor([](const auto& o) { return o.dtlsState == dtls::DTLSState::Connected; }, deadline)) return false;
  while (pc.ConnectionState() != PeerConnectionState::Connected) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A connected peer connection streaming to a counting offerer.
struct Session {
  std::unique_ptr<testing::LoopbackOfferer> offerer;
  std::unique_ptr<PeerConnection> pc;
  std::shared_ptr<media::LocalSampleTrack> track;
  uint64_t expected = 0;  // datagrams the offerer should have seen

  static std::unique_ptr<Session> Open(const API& api) {
    auto s = std::make_unique<Session>();
    testing::LoopbackOfferer::Options options;
    options.countOnly = true;
    Result<std::unique_ptr<testing::LoopbackOfferer>> offerer = testing::LoopbackOfferer::Create(options);
    Result<std::unique_ptr<PeerConnection>> pc = PeerConnection::Create(api, {});
    if (!offerer || !pc) return nullptr;
    s->offerer = std::move(offerer.value());
    s->pc = std::move(pc.value());
    s->track = media::LocalSampleTrack::Create({"video/H264", 90000, 0, kFmtp, {}}, "video", "screen", seeded(3))
                   .value();
    if (!s->pc->AddTrack(s->track) || !connect(*s->pc, *s->offerer)) return nullptr;
    return s;
  }
  // Writes one access unit and waits until its packets have arrived (or a
  // second has passed: loopback may drop under load, the figures stay).
  void Send(const rtp::Bytes& au, size_t packets) {
    expected += packets;
    (void)track->WriteSample({au, kFrame});
    offerer->WaitFor([&](const auto& o) { return o.datagrams >= expected; }, SteadyClock::now() + 1s);
    expected = std::max<uint64_t>(expected, offerer->Snapshot().datagrams);
  }
};

void BM_PeerConnectionSend(benchmark::State& state) {
  static const std::unique_ptr<API> api = makeAPI();
  std::unique_ptr<Session> session = Session::Open(*api);
  if (!session) {
    state.SkipWithError("could not connect the peer connection");
    return;
  }
  const OneSecond& second = oneSecond();
  const rtp::H264Packetizer packetizer;
  std::vector<size_t> packets;
  for (const auto& au : second.units) packets.push_back(packetizer.Packetize(au).size());
  const uint64_t before = session->offerer->Snapshot().datagrams;
  for (auto _ : state) {
    for (size_t i = 0; i < second.units.size(); ++i) session->Send(second.units[i], packets[i]);
  }
  state.counters["datagrams"] =
      benchmark::Counter(static_cast<double>(session->offerer->Snapshot().datagrams - before) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PeerConnectionSend)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// ---- memory -------------------------------------------------------------------

int64_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

int64_t resident() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, pages = 0;
  statm >> size >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

struct Usage {
  int64_t heap = heapInUse();
  int64_t rss = resident();
};

void printRow(const char* what, const Usage& from, const Usage& to, int count = 1) {
  std::printf("  %-52s heap %8.1f kB   RSS %8.1f kB\n", what, (to.heap - from.heap) / 1024.0 / count,
              (to.rss - from.rss) / 1024.0 / count);
}

void printMemory() {
  const std::unique_ptr<API> api = makeAPI();
  std::printf("Memory of peer connections (per peer connection):\n");
  {
    // The offer of an offerer that is never connected.
    Result<std::unique_ptr<testing::LoopbackOfferer>> offerer = testing::LoopbackOfferer::Create();
    if (!offerer) return;
    const std::string offer = (*offerer)->OfferSDP();
    constexpr int kIdle = 10;
    std::vector<std::unique_ptr<PeerConnection>> idle;
    const Usage before;
    for (int i = 0; i < kIdle; ++i) {
      std::unique_ptr<PeerConnection> pc = PeerConnection::Create(*api, {}).value();
      (void)pc->AddTrack(
          media::LocalSampleTrack::Create({"video/H264", 90000, 0, kFmtp, {}}, "video", "screen", seeded(i)).value());
      (void)pc->SetRemoteDescription({sdp::SDPType::Offer, offer});
      Result<sdp::RTCSessionDescription> answer = pc->CreateAnswer();
      if (answer) (void)pc->SetLocalDescription(*answer);
      (void)pc->GatheringComplete().WaitUntil(SteadyClock::now() + 5s);
      idle.push_back(std::move(pc));
    }
    printRow("idle (descriptions set, gathered; mean of 10)", before, Usage{}, kIdle);
  }
  {
    const Usage before;
    std::unique_ptr<Session> session = Session::Open(*api);
    if (!session) {
      std::printf("  streaming: could not connect\n");
      return;
    }
    const Usage connected;
    // Until the NACK history has been round once: every slot holds a packet.
    const OneSecond& second = oneSecond();
    const rtp::H264Packetizer packetizer;
    uint64_t sent = 0;
    while (sent < media::NACKResponder::kDefaultHistorySize + 64) {
      for (const auto& au : second.units) {
        const size_t n = packetizer.Packetize(au).size();
        session->Send(au, n);
        sent += n;
      }
    }
    const Usage streaming;
    printRow("connected, before the first packet (*)", before, connected);
    printRow("streaming, 1024-packet NACK history full (*)", before, streaming);
    printRow("  of which the streaming itself", connected, streaming);
    std::printf("  (*) includes the in-process test offerer's own ICE/DTLS/SRTP state\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  logging::SetSink(std::make_shared<DiscardLog>());
  printMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
