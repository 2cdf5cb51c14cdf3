#include "rtc/api/ProcessorRegistry.h"

namespace tavrin::rtc {

std::string_view ProcessorKindName(ProcessorKind kind) {
  switch (kind) {
    case ProcessorKind::PeriodicPLIGenerator: return "periodic PLI generator";
    case ProcessorKind::NACKResponder: return "NACK responder";
    case ProcessorKind::NACKGenerator: return "NACK generator";
    case ProcessorKind::ReceiverReports: return "receiver reports";
    case ProcessorKind::SenderReports: return "sender reports";
    case ProcessorKind::Statistics: return "statistics";
    case ProcessorKind::TWCCFeedback: return "transport-wide congestion-control feedback";
  }
  return "unknown";
}

void ProcessorRegistry::AddPeriodicPLIGenerator(Nanoseconds interval) {
  Add(ProcessorFactory{ProcessorKind::PeriodicPLIGenerator, 0, interval});
}

}  // namespace tavrin::rtc
