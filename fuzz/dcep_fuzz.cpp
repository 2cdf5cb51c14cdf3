// A DCEP message from the viewer (RFC 8832): parsed, and what parses must
// serialise to the very same bytes. Then the message is handed to a channel
// mux whose association is up, on a stream of the peer's parity, as SCTP
// delivers it: an OPEN must open a channel and be acknowledged, anything
// else must cost that stream only (a reset), and a user message that follows
// on the same stream must reach the channel the OPEN made.
#include <variant>

#include "fuzz/FuzzInput.h"
#include "rtc/sctp/ChannelMux.h"
#include "rtc/sctp/DCEP.h"

namespace {

using namespace tavrin::rtc::sctp;

template <class T>
size_t CountEvents(ChannelMux& mux) {
  size_t n = 0;
  while (auto event = mux.PollEvent()) n += std::holds_alternative<T>(*event) ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrin::fuzz::Require;
  const ByteView bytes = tavrin::fuzz::AsBytes(data, size);
  auto parsed = ParseDCEP(bytes);
  if (parsed.ok()) {
    if (const auto* open = std::get_if<DCEPOpen>(&parsed.value())) {
      auto wire = SerializeDCEPOpen(*open);
      Require(wire.ok() && wire.value() == Bytes(bytes.begin(), bytes.end()));
    } else {
      Require(SerializeDCEPAck() == Bytes(bytes.begin(), bytes.end()));
    }
  }

  // We are the DTLS client (even streams); the peer opens on odd ones.
  ChannelMux mux;
  mux.Start(tavrin::rtc::dtls::DTLSRole::Client, 1024, 65536);
  constexpr uint16_t kPeerStream = 3;
  mux.HandleMessage(kPeerStream, static_cast<uint32_t>(PPID::DCEP), Bytes(bytes.begin(), bytes.end()));
  const auto action = mux.PollAction();
  const bool isOpen = parsed.ok() && std::holds_alternative<DCEPOpen>(parsed.value());
  if (isOpen) {
    // The ACK goes back on the same stream.
    const auto* ack = action ? std::get_if<OutgoingMessage>(&*action) : nullptr;
    Require(ack != nullptr && ack->streamID == kPeerStream && ack->ppid == PPID::DCEP &&
            ack->data == SerializeDCEPAck());
    Require(CountEvents<RemoteChannelEvent>(mux) == 1);
    mux.HandleMessage(kPeerStream, static_cast<uint32_t>(PPID::Binary), Bytes{1, 2, 3});
    Require(CountEvents<ChannelMessageEvent>(mux) == 1);
  } else if (parsed.ok()) {
    // An ACK for no channel of ours is ignored.
    Require(!action && mux.ChannelCount() == 0);
  } else {
    const auto* reset = action ? std::get_if<StreamResetRequest>(&*action) : nullptr;
    Require(reset != nullptr && reset->streamID == kPeerStream && mux.ChannelCount() == 0);
  }
  Require(!mux.PollAction());
  return 0;
}
