// The RTP/RTCP packet processors of a stack instance, in chain order.
//
// Each entry describes a processor (kind and parameters) and carries the
// factory that builds its stage; the peer connection builds one chain per
// connection from the entries, in the order they were added. Every kind has
// a stage; an entry may bring its own builder in place of the kind's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/Time.h"
#include "rtc/media/Processor.h"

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

struct ProcessorFactory;
// Builds one stage for one peer connection.
using ProcessorBuilder =
    std::function<std::unique_ptr<media::Processor>(const ProcessorFactory&, const media::ProcessorContext&)>;

// What a factory needs; fields a kind does not use stay zero.
struct ProcessorFactory {
  ProcessorFactory(ProcessorKind kind, uint32_t packetCount = 0, Nanoseconds interval = Nanoseconds{0},
                   ProcessorBuilder build = nullptr)
      : Kind(kind), PacketCount(packetCount), Interval(interval), Build(std::move(build)) {}

  ProcessorKind Kind;
  uint32_t PacketCount = 0;  // history (responder) or record (generator) size
  Nanoseconds Interval{0};   // tick of periodic processors
  // Set by ProcessorRegistry::Add from the kind when left empty.
  ProcessorBuilder Build;

  std::string_view Name() const { return ProcessorKindName(Kind); }
  // The stage; nullptr only for an entry that never went through Add and
  // brought no builder.
  std::unique_ptr<media::Processor> Instantiate(const media::ProcessorContext& context) const {
    return Build ? Build(*this, context) : nullptr;
  }
  // Compares the description; builders are functions and compare by presence.
  bool operator==(const ProcessorFactory& o) const {
    return Kind == o.Kind && PacketCount == o.PacketCount && Interval == o.Interval;
  }
};

// The stage builder of a kind.
ProcessorBuilder DefaultProcessorBuilder(ProcessorKind kind);

inline constexpr Nanoseconds kDefaultPLIInterval = std::chrono::seconds(3);

class ProcessorRegistry {
 public:
  void Add(ProcessorFactory factory);
  void AddPeriodicPLIGenerator(Nanoseconds interval = kDefaultPLIInterval);

  const std::vector<ProcessorFactory>& Factories() const { return factories_; }

 private:
  std::vector<ProcessorFactory> factories_;
};

}  // namespace tavrin::rtc
