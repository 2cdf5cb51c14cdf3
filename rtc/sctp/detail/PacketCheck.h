// Checks an SCTP packet must pass before usrsctp sees it.
//
// usrsctp (0.9.5, as Debian ships it) spins forever when an INIT arrives for
// an association that exists and one of the INIT's parameters declares a
// length of 0: the parameter walk that builds the INIT ACK never advances.
// A parameter shorter than its own 4-byte header is malformed
// (RFC 9260 §3.2.1), so such a packet is dropped here instead; the peer's
// SCTP would only send it if it were broken or hostile.
#pragma once

#include <cstdint>
#include <span>

namespace tavrin::rtc::sctp::detail {

// False when an INIT chunk of the packet has a parameter whose length is
// below 4 or runs past the chunk. Packets without an INIT pass; whatever
// else is wrong with a packet is usrsctp's to find.
bool InitParametersWellFormed(std::span<const uint8_t> packet);

}  // namespace tavrin::rtc::sctp::detail
