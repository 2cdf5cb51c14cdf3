// What a data channel costs and delivers, each figure beside an anchor
// measured in the same run:
//
//   latency: one-way time of a 64-byte message from the viewer (the loopback
//     offerer of the peer-connection tests, with its own SCTP association)
//     to our DataChannel's message handler on the event thread, one message
//     in flight at a time; anchor: a bare UDP datagram between two loopback
//     sockets, one thread sending and one blocked receiving.
//   throughput: 32 MiB in 64 KiB messages each way over the connected
//     peer connection (ICE, DTLS, SCTP, UDP on loopback, all threads of both
//     ends on this machine); anchor: the same through two SCTP transports
//     back to back in memory, with nothing but usrsctp between them.
//   memory: heap (glibc mallinfo2) one association adds: a pair of
//     transports in memory, connected, then after 1 MiB went one way, halved.
//   slow handler: the viewer sends 16 MiB in 16 KiB messages while our
//     message handler is stuck in its first message; the figures are the
//     heap the undelivered messages hold once all have arrived, what the
//     channel's backlog dropped, and what reaches the handler after it
//     returns.
//
//   datachannel_bench [slow-handler]
#include <malloc.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "rtc/api/DefaultProcessors.h"
#include "rtc/pc/PeerConnection.h"
#include "rtc/sctp/SCTPTransport.h"
#include "tests/rtc/pc/LoopbackOfferer.h"

using namespace tavrin;
using namespace tavrin::rtc;
using namespace std::chrono_literals;

namespace {

testing::LoopbackOfferer::Options offererWithDataChannel() {
  testing::LoopbackOfferer::Options o;
  o.dataChannel = true;
  return o;
}

constexpr size_t kBulkMessage = 64 * 1024;
constexpr size_t kBulkTotal = 32 * 1024 * 1024;

std::unique_ptr<API> makeAPI() {
  CodecRegistry codecs;
  RTPCodecParameters h264;
  h264.MimeType = "video/H264";
  h264.ClockRate = 90000;
  h264.SDPFmtpLine = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  h264.PayloadType = 96;
  (void)codecs.RegisterCodec(h264, RTPCodecType::Video);
  ProcessorRegistry processors;
  (void)RegisterDefaultProcessors(processors, codecs);
  SettingEngine settings;
  settings.SetMulticastDNSMode(MulticastDNSMode::Disabled);
  settings.SetIncludeLoopbackCandidate(true);
  return std::make_unique<API>(std::move(codecs), std::move(processors), std::move(settings));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

double seconds(SteadyTime from, SteadyTime to) { return std::chrono::duration<double>(to - from).count(); }

// What our side's channel received, with arrival times.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;
  size_t bytes = 0;
  SteadyTime last{};
  void Add(size_t size) {
    {
      std::lock_guard lock(mu);
      ++count;
      bytes += size;
      last = SteadyClock::now();
    }
    cv.notify_all();
  }
  bool WaitCount(size_t n, Nanoseconds bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return count >= n; });
  }
};

struct Connected {
  std::unique_ptr<API> api = makeAPI();
  std::unique_ptr<testing::LoopbackOfferer> offerer;
  std::unique_ptr<PeerConnection> pc;
  std::shared_ptr<sctp::DataChannel> input;
  sctp::ChannelID offererID = 0;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

  bool Open() {
    offerer = testing::LoopbackOfferer::Create(offererWithDataChannel()).value();
    pc = PeerConnection::Create(*api, {}).value();
    input = pc->CreateDataChannel("input").value();
    auto opened = std::make_shared<OneShot>();
    input->OnOpen([opened] { opened->Fire(); });
    input->OnMessage([inbox = inbox](const sctp::DataChannelMessage& m) { inbox->Add(m.data.size()); });
    testing::LoopbackOfferer* o = offerer.get();
    pc->OnICECandidate([o](std::optional<ice::Candidate> c) {
      if (c) o->AddRemoteCandidate(*c);
    });
    if (pc->SetRemoteDescription({sdp::SDPType::Offer, offerer->OfferSDP()})) return false;
    (void)pc->AddICECandidate(offerer->Candidate());
    auto answer = pc->CreateAnswer();
    if (!answer || pc->SetLocalDescription(*answer) || offerer->SetAnswer(answer->SDP)) return false;
    if (!opened->WaitUntil(SteadyClock::now() + 20s)) return false;
    if (!offerer->WaitFor([](const auto& s) { return !s.remoteChannels.empty(); }, SteadyClock::now() + 10s)) {
      return false;
    }
    offererID = offerer->Snapshot().remoteChannels[0].id;
    return true;
  }
  ~Connected() {
    if (pc) pc->Close();
  }
};

// ---- latency ------------------------------------------------------------------

std::vector<double> udpAnchor(int n) {
  // Two plain blocking sockets on 127.0.0.1.
  auto open = [] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::make_pair(fd, a);
  };
  auto [sender, from] = open();
  auto [receiver, to] = open();
  std::vector<double> out;
  std::vector<uint8_t> payload(64, 7);
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  SteadyTime arrived{};
  std::thread reader([&, fd = receiver] {
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < n; ++i) {
      if (recv(fd, buf.data(), buf.size(), 0) < 0) break;
      std::lock_guard lock(mu);
      arrived = SteadyClock::now();
      ++received;
      cv.notify_all();
    }
  });
  for (int i = 0; i < n; ++i) {
    const SteadyTime sent = SteadyClock::now();
    (void)sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    std::unique_lock lock(mu);
    cv.wait_for(lock, 1s, [&] { return received > i; });
    out.push_back(seconds(sent, arrived) * 1e6);
  }
  reader.join();
  close(sender);
  close(receiver);
  (void)from;
  return out;
}

void latency(Connected& c) {
  constexpr int kMessages = 1000;
  std::vector<double> ours;
  for (int i = 0; i < kMessages; ++i) {
    const SteadyTime sent = SteadyClock::now();
    (void)c.offerer->SendOnChannel(c.offererID, std::vector<uint8_t>(64, 1), true);
    if (!c.inbox->WaitCount(static_cast<size_t>(i) + 1, 5s)) break;
    std::lock_guard lock(c.inbox->mu);
    ours.push_back(seconds(sent, c.inbox->last) * 1e6);
  }
  const std::vector<double> anchor = udpAnchor(kMessages);
  std::printf("One-way latency, 64-byte messages, viewer -> our message handler (%zu messages):\n", ours.size());
  std::printf("  data channel       median %8.1f us   p99 %8.1f us\n", percentile(ours, 0.5), percentile(ours, 0.99));
  std::printf("  anchor: bare UDP   median %8.1f us   p99 %8.1f us\n", percentile(anchor, 0.5),
              percentile(anchor, 0.99));
  std::printf("  ratio (median)     %8.1f\n", percentile(ours, 0.5) / percentile(anchor, 0.5));
}

// ---- throughput ---------------------------------------------------------------

double memoryAnchorMBps() {
  sctp::SCTPTransport a, b;
  SteadyTime now = SteadyClock::now();
  auto ida = a.CreateChannel("bulk", {}).value();
  sctp::SCTPTransportConfig ca, cb;
  ca.role = dtls::DTLSRole::Client;
  cb.role = dtls::DTLSRole::Server;
  ca.remoteMaxMessageSize = cb.remoteMaxMessageSize = 262144;
  (void)a.Start(ca, now);
  (void)b.Start(cb, now);
  size_t received = 0, bytes = 0;
  auto pump = [&] {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto p = a.PollTransmit()) { moved = true; b.HandlePacket(*p, now); }
      while (auto p = b.PollTransmit()) { moved = true; a.HandlePacket(*p, now); }
      while (auto e = b.PollEvent()) {
        if (auto* m = std::get_if<sctp::ChannelMessageEvent>(&*e)) {
          ++received;
          bytes += m->data.size();
        }
      }
      while (a.PollEvent()) {
      }
    }
  };
  while (!a.Mux().StreamID(ida) || b.Mux().ChannelCount() == 0) {
    now = SteadyClock::now();
    a.HandleTimeout(now);
    b.HandleTimeout(now);
    pump();
  }
  const std::vector<uint8_t> message(kBulkMessage, 3);
  const size_t count = kBulkTotal / kBulkMessage;
  const SteadyTime start = SteadyClock::now();
  for (size_t i = 0; i < count; ++i) (void)a.Send(ida, message, true);
  while (received < count) {
    now = SteadyClock::now();
    a.HandleTimeout(now);
    b.HandleTimeout(now);
    pump();
  }
  return bytes / 1e6 / seconds(start, SteadyClock::now());
}

void throughput(Connected& c) {
  const size_t count = kBulkTotal / kBulkMessage;
  const std::vector<uint8_t> message(kBulkMessage, 5);
  // Viewer -> us.
  const size_t before = c.inbox->count;
  SteadyTime start = SteadyClock::now();
  for (size_t i = 0; i < count; ++i) (void)c.offerer->SendOnChannel(c.offererID, message, true);
  const bool inOK = c.inbox->WaitCount(before + count, 120s);
  const double inMBps = kBulkTotal / 1e6 / seconds(start, c.inbox->last);
  // Us -> viewer.
  start = SteadyClock::now();
  for (size_t i = 0; i < count; ++i) (void)c.input->SendBinary(message);
  SteadyTime done{};
  const bool outOK = c.offerer->WaitFor(
      [&](const auto& o) {
        if (o.messages.size() < count) return false;
        done = SteadyClock::now();
        return true;
      },
      SteadyClock::now() + 120s);
  const double outMBps = kBulkTotal / 1e6 / seconds(start, done);
  const double anchor = memoryAnchorMBps();
  std::printf("Bulk throughput, %zu MiB in %zu KiB messages:\n", kBulkTotal >> 20, kBulkMessage >> 10);
  std::printf("  viewer -> us       %8.1f MB/s%s\n", inMBps, inOK ? "" : " (incomplete)");
  std::printf("  us -> viewer       %8.1f MB/s%s\n", outMBps, outOK ? "" : " (incomplete)");
  std::printf("  anchor: SCTP pair in memory %8.1f MB/s\n", anchor);
  std::printf("  ratio viewer -> us / anchor %8.2f, us -> viewer / anchor %8.2f\n", inMBps / anchor,
              outMBps / anchor);
}

// ---- memory -------------------------------------------------------------------

int64_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

void memory() {
  (void)sctp::SCTPTransport().CreateChannel("warm-up", {});  // usrsctp's own start-up is not per association
  {
    sctp::SCTPTransport warm;
    sctp::SCTPTransportConfig c;
    (void)warm.Start(c, SteadyClock::now());
  }
  const int64_t before = heapInUse();
  auto a = std::make_unique<sctp::SCTPTransport>();
  auto b = std::make_unique<sctp::SCTPTransport>();
  SteadyTime now = SteadyClock::now();
  auto id = a->CreateChannel("input", {}).value();
  sctp::SCTPTransportConfig ca, cb;
  ca.role = dtls::DTLSRole::Client;
  cb.role = dtls::DTLSRole::Server;
  (void)a->Start(ca, now);
  (void)b->Start(cb, now);
  size_t received = 0;
  auto pump = [&] {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto p = a->PollTransmit()) { moved = true; b->HandlePacket(*p, now); }
      while (auto p = b->PollTransmit()) { moved = true; a->HandlePacket(*p, now); }
      while (auto e = b->PollEvent()) received += std::holds_alternative<sctp::ChannelMessageEvent>(*e);
      while (a->PollEvent()) {
      }
    }
  };
  for (int i = 0; i < 100 && b->Mux().ChannelCount() == 0; ++i) {
    now += 10ms;
    a->HandleTimeout(now);
    b->HandleTimeout(now);
    pump();
  }
  const int64_t connected = heapInUse();
  for (int i = 0; i < 64; ++i) (void)a->Send(id, std::vector<uint8_t>(16384, 1), true);
  for (int i = 0; i < 1000 && received < 64; ++i) {
    now += 10ms;
    a->HandleTimeout(now);
    b->HandleTimeout(now);
    pump();
  }
  const int64_t after = heapInUse();
  std::printf("Memory one SCTP association adds (heap, half of a connected pair):\n");
  std::printf("  connected, one channel        %8.1f kB\n", (connected - before) / 2 / 1024.0);
  std::printf("  after 1 MiB was sent one way  %8.1f kB\n", (after - before) / 2 / 1024.0);
}

// ---- slow handler ---------------------------------------------------------------

// Heap in use once it has stopped growing for half a second (at most 30 s).
int64_t settledHeap() {
  int64_t last = heapInUse();
  SteadyTime stable = SteadyClock::now();
  for (SteadyTime end = stable + 30s; SteadyClock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    const int64_t now = heapInUse();
    if (now > last + 4096) {
      last = now;
      stable = SteadyClock::now();
    } else if (SteadyClock::now() - stable > 500ms) {
      break;
    }
  }
  return heapInUse();
}

// Waits (at most 30 s) until every one of `count` messages has either
// reached the handler, waits for it, or was dropped.
void waitAllArrived(const sctp::DataChannel& channel, size_t count) {
  for (SteadyTime end = SteadyClock::now() + 30s; SteadyClock::now() < end;) {
    const sctp::ReceiveBacklog::Counts c = channel.ReceiveCounts();
    if (1 + c.messages + c.droppedMessages >= count) return;  // the first is in the handler
    std::this_thread::sleep_for(10ms);
  }
}

void slowHandler() {
  constexpr size_t kMessage = 16 * 1024;
  constexpr size_t kCount = 1024;
  Connected c;
  if (!c.Open()) {
    std::printf("slow handler: could not connect the loopback pair\n");
    return;
  }
  auto release = std::make_shared<OneShot>();
  auto inbox = c.inbox;
  c.input->OnMessage([inbox, release](const sctp::DataChannelMessage& m) {
    (void)release->WaitUntil(SteadyClock::now() + 60s);
    inbox->Add(m.data.size());
  });
  const int64_t before = settledHeap();
  for (size_t i = 0; i < kCount; ++i) (void)c.offerer->SendOnChannel(c.offererID, std::vector<uint8_t>(kMessage, 9), true);
  waitAllArrived(*c.input, kCount);
  const int64_t held = settledHeap() - before;
  const sctp::ReceiveBacklog::Counts counts = c.input->ReceiveCounts();
  release->Fire();
  (void)c.inbox->WaitCount(kCount, 3s);  // all of them, unless some were dropped
  std::lock_guard lock(c.inbox->mu);
  std::printf("Slow handler, %zu MiB sent in %zu KiB messages while the handler is stuck:\n", kCount * kMessage >> 20,
              kMessage >> 10);
  std::printf("  heap held undelivered %8.1f MB (%zu messages, %.1f MB of them waiting)\n", held / 1e6,
              counts.messages, counts.bytes / 1e6);
  std::printf("  dropped               %8llu messages %8.1f MB\n",
              static_cast<unsigned long long>(counts.droppedMessages), counts.droppedBytes / 1e6);
  std::printf("  delivered afterwards  %8zu messages %8.1f MB\n", c.inbox->count, c.inbox->bytes / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "slow-handler") {
    slowHandler();
    return 0;
  }
  memory();
  Connected c;
  if (!c.Open()) {
    std::printf("could not connect the loopback pair\n");
    return 1;
  }
  latency(c);
  throughput(c);
  slowHandler();
  return 0;
}
