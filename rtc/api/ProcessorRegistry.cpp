#include "rtc/api/ProcessorRegistry.h"

#include "rtc/media/NACKResponder.h"
#include "rtc/media/SenderReporter.h"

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

ProcessorBuilder DefaultProcessorBuilder(ProcessorKind kind) {
  switch (kind) {
    case ProcessorKind::NACKResponder:
      return [](const ProcessorFactory& f, const media::ProcessorContext& c) -> std::unique_ptr<media::Processor> {
        return std::make_unique<media::NACKResponder>(f.PacketCount, c.wallClock);
      };
    case ProcessorKind::SenderReports:
      return [](const ProcessorFactory& f, const media::ProcessorContext& c) -> std::unique_ptr<media::Processor> {
        return std::make_unique<media::SenderReporter>(c.cname, c.wallClock, f.Interval);
      };
    case ProcessorKind::PeriodicPLIGenerator:
    case ProcessorKind::NACKGenerator:
    case ProcessorKind::ReceiverReports:
    case ProcessorKind::Statistics:
    case ProcessorKind::TWCCFeedback:
      // Stages that act on streams the viewer sends; not built yet.
      return nullptr;
  }
  return nullptr;
}

void ProcessorRegistry::Add(ProcessorFactory factory) {
  if (!factory.Build) factory.Build = DefaultProcessorBuilder(factory.Kind);
  factories_.push_back(std::move(factory));
}

void ProcessorRegistry::AddPeriodicPLIGenerator(Nanoseconds interval) {
  Add(ProcessorFactory{ProcessorKind::PeriodicPLIGenerator, 0, interval});
}

}  // namespace tavrin::rtc
