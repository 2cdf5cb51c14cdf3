#include "rtc/pc/PeerConnectionState.h"

namespace tavrin::rtc {

std::string_view PeerConnectionStateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "new";
}

namespace pc {

PeerConnectionState AggregateState(bool closed, ice::ConnectionState ice, dtls::DTLSState dtls) {
  using S = PeerConnectionState;
  using I = ice::ConnectionState;
  if (closed) return S::Closed;
  if (ice == I::Failed || dtls == dtls::DTLSState::Failed) return S::Failed;
  if (ice == I::Disconnected) return S::Disconnected;
  const bool iceUp = ice == I::Connected || ice == I::Completed;
  if (iceUp && dtls == dtls::DTLSState::Connected) return S::Connected;
  if (ice == I::Checking || iceUp || dtls == dtls::DTLSState::Connecting) return S::Connecting;
  return S::New;
}

}  // namespace pc
}  // namespace tavrin::rtc
