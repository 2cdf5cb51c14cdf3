// SCTP packets from the viewer, as they arrive from DTLS, fed to the data
// channels' transport (usrsctp without threads of its own, and the channel
// mux above it) on a clock of ours. The input format is in SCTPRecords.h;
// the seeds in corpus/sctp are recorded from real exchanges.
//
// Each input gets a fresh transport and leaves nothing behind: the
// association is aborted, then usrsctp's timers run long enough for it to
// free what it keeps after a close. The clock only moves forward across
// inputs, as usrsctp's timer count is process-wide.
#include <chrono>
#include <memory>
#include <variant>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "fuzz/SCTPRecords.h"
#include "rtc/sctp/SCTPTransport.h"
#include "rtc/sctp/detail/Usrsctp.h"

namespace {

using namespace std::chrono_literals;
using namespace tavrin::rtc::sctp;
namespace records = tavrin::fuzz::sctp;

tavrin::SteadyTime now = tavrin::SteadyTime{} + 1000s;

struct Endpoint {
  SCTPTransport transport;
  records::LocalState local;
  std::vector<ChannelID> open;

  // What the transport sends is only looked at for our tag, TSN and cookie;
  // it answers events as SCTPRecords.h says.
  void Drain() {
    while (auto packet = transport.PollTransmit()) local.Learn(*packet);
    while (auto event = transport.PollEvent()) records::Respond(transport, *event, open);
    while (auto packet = transport.PollTransmit()) local.Learn(*packet);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  {
    Endpoint us;
    SCTPTransportConfig config;
    config.role = (data[0] & 1) ? tavrin::rtc::dtls::DTLSRole::Server : tavrin::rtc::dtls::DTLSRole::Client;
    (void)us.transport.CreateChannel("input", ChannelOptions{});
    tavrin::fuzz::Require(us.transport.Start(config, now).IsNil());
    us.Drain();

    size_t at = 1;
    while (at + 3 <= size) {
      const uint8_t flags = data[at];
      const size_t length = std::min<size_t>(size - at - 3, static_cast<size_t>(data[at + 1] << 8 | data[at + 2]));
      const records::Bytes packet(data + at + 3, data + at + 3 + length);
      at += 3 + length;
      switch (flags & records::kTimeMask) {
        case records::kTime10ms: now += 10ms; break;
        case records::kTime250ms: now += 250ms; break;
        case records::kTime5s: now += 5s; break;
        default: break;
      }
      us.transport.HandleTimeout(now);
      us.Drain();
      const records::Bytes fitted = (flags & records::kRaw)
                                        ? packet
                                        : records::Fit(packet, us.local, config.association.localPort,
                                                       config.association.remotePort);
      us.transport.HandlePacket(fitted, now);
      us.Drain();
      if ((flags & records::kCloseChannel) && !us.open.empty()) {
        us.transport.CloseChannel(us.open.front());
        us.open.erase(us.open.begin());
        us.Drain();
      }
    }
    us.transport.Close();
    us.Drain();
  }
  // usrsctp frees a closed association from a timer.
  now += 120s;
  auto& lib = detail::Usrsctp::Instance();
  auto lock = lib.Lock();
  lib.AdvanceTimers(now);
  return 0;
}
