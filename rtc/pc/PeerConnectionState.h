// RTCPeerConnectionState and how it follows from the transport's parts.
#pragma once

#include <string_view>

#include "rtc/dtls/DTLSTransport.h"
#include "rtc/ice/ICETypes.h"

namespace tavrin::rtc {

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view PeerConnectionStateName(PeerConnectionState state);

namespace pc {

// The aggregate of the W3C "RTCPeerConnectionState" algorithm for our one
// transport: closed wins, then any failure, then a disconnected ICE, then
// connected once both ICE and DTLS are, else connecting while either is
// under way.
PeerConnectionState AggregateState(bool closed, ice::ConnectionState ice, dtls::DTLSState dtls);

}  // namespace pc
}  // namespace tavrin::rtc
