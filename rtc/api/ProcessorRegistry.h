// The RTP/RTCP packet processors of a stack instance, in chain order.
//
// The registry only records which processors to build and with which
// parameters; the peer connection instantiates one chain per connection
// from these descriptions, in the order they were added.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/Time.h"

namespace tavrin::rtc {

enum class ProcessorKind {
  PeriodicPLIGenerator,  // asks incoming video streams for key frames on a tick
  NACKResponder,         // retransmits what the viewer's NACKs name
  NACKGenerator,         // NACKs gaps in incoming streams
  ReceiverReports,
  SenderReports,
  Statistics,
  TWCCFeedback,  // transport-wide congestion-control feedback for incoming streams
};

std::string_view ProcessorKindName(ProcessorKind kind);

// What a factory needs; fields a kind does not use stay zero.
struct ProcessorFactory {
  ProcessorKind Kind;
  uint32_t PacketCount = 0;  // history (responder) or record (generator) size
  Nanoseconds Interval{0};   // tick of periodic processors

  std::string_view Name() const { return ProcessorKindName(Kind); }
  bool operator==(const ProcessorFactory&) const = default;
};

inline constexpr Nanoseconds kDefaultPLIInterval = std::chrono::seconds(3);

class ProcessorRegistry {
 public:
  void Add(ProcessorFactory factory) { factories_.push_back(factory); }
  void AddPeriodicPLIGenerator(Nanoseconds interval = kDefaultPLIInterval);

  const std::vector<ProcessorFactory>& Factories() const { return factories_; }

 private:
  std::vector<ProcessorFactory> factories_;
};

}  // namespace tavrin::rtc
