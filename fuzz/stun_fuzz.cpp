// A datagram that passed the STUN demultiplexing test: decoded, its
// attributes read as the ICE agent reads them, its integrity checked with
// a short-term key, and re-encoded.
#include "fuzz/FuzzInput.h"
#include "rtc/stun/STUNMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::rtc::stun;
  const auto bytes = tavrin::fuzz::AsBytes(data, size);
  (void)IsSTUN(bytes);
  tavrin::Result<Message> m = Message::Decode(bytes);
  if (!m) return 0;
  (void)m->Username();
  (void)m->Priority();
  (void)m->UseCandidate();
  (void)m->ICEControlled();
  (void)m->ICEControlling();
  (void)m->XORMappedAddress();
  (void)m->ErrorResponseCode();
  (void)m->CheckIntegrity(KeyOf("peerpasswordpeerpasswordpeerpass"));
  (void)m->Encode(KeyOf("ourpassword"));
  return 0;
}
