// Compound RTCP packets (RFC 3550 section 6.1): several RTCP packets back to
// back in one datagram. Parsing accepts reduced-size RTCP (RFC 5506) too, so
// a compound need not start with a report.
#pragma once

#include <span>
#include <variant>
#include <vector>

#include "common/Result.h"
#include "rtc/rtcp/FullIntraRequest.h"
#include "rtc/rtcp/GenericNACK.h"
#include "rtc/rtcp/Goodbye.h"
#include "rtc/rtcp/PictureLossIndication.h"
#include "rtc/rtcp/ReceiverReport.h"
#include "rtc/rtcp/SenderReport.h"
#include "rtc/rtcp/SourceDescription.h"
#include "rtc/rtcp/TransportLayerCC.h"

namespace tavrin::rtc::rtcp {

using RTCPPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, GenericNACK,
                                PictureLossIndication, FullIntraRequest, TransportLayerCC>;

// The packets we know, in order. Packet types and feedback formats we do
// not act on (APP, XR, REMB and other application-layer feedback, TMMBR, ...)
// are skipped by their length. Fails when the framing breaks (a length
// beyond the datagram, a version other than 2) or a known packet is
// malformed: the rest of the datagram cannot be trusted then.
Result<std::vector<RTCPPacket>> ParseCompound(ByteView datagram);

// One packet's wire form, and several packets back to back.
Bytes Serialize(const RTCPPacket& packet);
Bytes SerializeCompound(std::span<const RTCPPacket> packets);

}  // namespace tavrin::rtc::rtcp
