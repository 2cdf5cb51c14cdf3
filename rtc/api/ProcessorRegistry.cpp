#include "rtc/api/ProcessorRegistry.h"

#include "rtc/media/NACKGenerator.h"
#include "rtc/media/NACKResponder.h"
#include "rtc/media/PeriodicPLIGenerator.h"
#include "rtc/media/ReceiverReporter.h"
#include "rtc/media/SenderReporter.h"
#include "rtc/media/StatisticsCollector.h"
#include "rtc/media/TWCCFeedbackGenerator.h"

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
  using media::Processor;
  using media::ProcessorContext;
  switch (kind) {
    case ProcessorKind::PeriodicPLIGenerator:
      return [](const ProcessorFactory& f, const ProcessorContext& c) -> std::unique_ptr<Processor> {
        return std::make_unique<media::PeriodicPLIGenerator>(c.rtcpSSRC, f.Interval);
      };
    case ProcessorKind::NACKResponder:
      return [](const ProcessorFactory& f, const media::ProcessorContext& c) -> std::unique_ptr<media::Processor> {
        return std::make_unique<media::NACKResponder>(f.PacketCount, c.wallClock);
      };
    case ProcessorKind::NACKGenerator:
      return [](const ProcessorFactory& f, const ProcessorContext& c) -> std::unique_ptr<Processor> {
        return std::make_unique<media::NACKGenerator>(c.rtcpSSRC, f.PacketCount, f.Interval,
                                                      media::NACKGenerator::RetryLimits{});
      };
    case ProcessorKind::ReceiverReports:
      return [](const ProcessorFactory& f, const ProcessorContext& c) -> std::unique_ptr<Processor> {
        return std::make_unique<media::ReceiverReporter>(c.rtcpSSRC, c.cname, f.Interval);
      };
    case ProcessorKind::SenderReports:
      return [](const ProcessorFactory& f, const ProcessorContext& c) -> std::unique_ptr<Processor> {
        return std::make_unique<media::SenderReporter>(c.cname, c.wallClock, f.Interval);
      };
    case ProcessorKind::Statistics:
      return [](const ProcessorFactory&, const ProcessorContext&) -> std::unique_ptr<Processor> {
        return std::make_unique<media::StatisticsCollector>();
      };
    case ProcessorKind::TWCCFeedback:
      return [](const ProcessorFactory& f, const ProcessorContext& c) -> std::unique_ptr<Processor> {
        return std::make_unique<media::TWCCFeedbackGenerator>(c.rtcpSSRC, f.Interval);
      };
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
