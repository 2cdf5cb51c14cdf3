// Records the seeds of the SCTP target from real exchanges: two transports
// back to back in memory, ours (behaving as the target's does) and a peer's,
// and every packet the peer sends us written as a record of SCTPRecords.h,
// with the numbers that refer to our side made relative again.
//
//   sctp_seeds DIR     (writes DIR/<scenario> for each scenario below)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <variant>

#include "fuzz/SCTPRecords.h"
#include "rtc/sctp/SCTPTransport.h"

namespace {

using namespace std::chrono_literals;
using namespace tavrin::rtc::sctp;
using tavrin::rtc::dtls::DTLSRole;
namespace records = tavrin::fuzz::sctp;

struct Exchange {
  SCTPTransport us;
  SCTPTransport peer;
  records::LocalState local;
  records::Bytes input;
  tavrin::SteadyTime now = tavrin::SteadyTime{} + 1000s;
  bool ticked = false;
  size_t mismatches = 0;
  std::function<bool()> dropOurs;  // loses a packet of ours on the way
  std::vector<ChannelID> usOpen, peerOpen;

  explicit Exchange(DTLSRole ourRole) { input.push_back(ourRole == DTLSRole::Server ? 1 : 0); }

  void Start(DTLSRole ourRole) {
    SCTPTransportConfig ours, theirs;
    ours.role = ourRole;
    theirs.role = ourRole == DTLSRole::Server ? DTLSRole::Client : DTLSRole::Server;
    theirs.remoteMaxMessageSize = 0;
    (void)us.CreateChannel("input", ChannelOptions{});
    (void)peer.CreateChannel("viewer", ChannelOptions{});
    (void)us.Start(ours, now);
    (void)peer.Start(theirs, now);
  }
  void Flush() {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto packet = us.PollTransmit()) {
        moved = true;
        local.Learn(*packet);
        if (!dropOurs || !dropOurs()) peer.HandlePacket(*packet, now);
      }
      while (auto packet = peer.PollTransmit()) {
        moved = true;
        records::Bytes relative = *packet;
        records::ShiftOurNumbers(relative, 0u - local.initialTSN);
        records::AppendRecord(input, ticked ? records::kTime10ms : 0, relative);
        // The target must rebuild this very packet from the record.
        if (records::Fit(relative, local, 5000, 5000) != *packet) mismatches++;
        ticked = false;
        us.HandlePacket(*packet, now);
      }
      while (auto event = us.PollEvent()) records::Respond(us, *event, usOpen);
      Collect(peer, peerOpen);
    }
  }
  static void Collect(SCTPTransport& t, std::vector<ChannelID>& open) {
    while (auto event = t.PollEvent()) {
      if (auto* e = std::get_if<ChannelOpenEvent>(&*event)) open.push_back(e->id);
      if (auto* e = std::get_if<RemoteChannelEvent>(&*event)) open.push_back(e->id);
    }
  }
  void Run(int ticks) {
    Flush();
    for (int i = 0; i < ticks; ++i) {
      now += 10ms;
      ticked = true;
      us.HandleTimeout(now);
      peer.HandleTimeout(now);
      Flush();
    }
  }
  void PeerSends(const std::string& text, bool binary) {
    for (ChannelID id : peerOpen) {
      (void)peer.Send(id, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), binary);
    }
  }
  bool Write(const std::string& dir, const std::string& name) const {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    std::printf("%s: %zu bytes, %zu packets not rebuilt as sent\n", name.c_str(), input.size(), mismatches);
    return out.good() && mismatches == 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  for (DTLSRole role : {DTLSRole::Client, DTLSRole::Server}) {
    // Handshake, a channel each way (DCEP OPEN and ACK), messages of every
    // kind both ways, then the peer closes its channel (stream reset).
    Exchange e(role);
    e.Start(role);
    e.Run(30);
    e.PeerSends("hello", false);
    e.PeerSends("", false);
    e.PeerSends("\x01\x02\x03", true);
    e.PeerSends("", true);
    e.Run(10);
    if (!e.peerOpen.empty()) e.peer.CloseChannel(e.peerOpen.front());
    e.Run(30);
    ok &= e.Write(dir, role == DTLSRole::Client ? "talk_as_client" : "talk_as_server");
  }
  {
    // One message in many DATA chunks (fragmented, RFC 9260 §6.9).
    Exchange e(DTLSRole::Client);
    e.Start(DTLSRole::Client);
    e.Run(30);
    e.PeerSends(std::string(20000, 'x'), true);
    e.Run(30);
    ok &= e.Write(dir, "large_message");
  }
  {
    // Our packets get lost: the peer's SACKs have gaps and it retransmits.
    Exchange e(DTLSRole::Client);
    std::mt19937 rng(7);
    e.Start(DTLSRole::Client);
    e.Run(30);
    e.dropOurs = [&rng] { return rng() % 4 == 0; };
    for (int i = 0; i < 20; ++i) {
      e.PeerSends("m" + std::to_string(i), false);
      e.Run(3);
    }
    e.dropOurs = nullptr;
    e.Run(200);
    ok &= e.Write(dir, "lossy");
  }
  {
    // The peer aborts the association.
    Exchange e(DTLSRole::Client);
    e.Start(DTLSRole::Client);
    e.Run(30);
    e.peer.Close();
    e.Run(5);
    ok &= e.Write(dir, "abort");
  }
  return ok ? 0 : 1;
}
