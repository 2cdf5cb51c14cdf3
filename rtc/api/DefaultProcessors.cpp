#include "rtc/api/DefaultProcessors.h"

#include <string_view>

namespace tavrin::rtc {

Error RegisterDefaultProcessors(ProcessorRegistry& processors, CodecRegistry& codecs) {
  // The feedback the processors below act on: the responder answers "nack",
  // key-frame requests arrive as "nack pli", the TWCC processor needs
  // "transport-cc" negotiated before browsers send the extension.
  codecs.AddFeedbackToCodecs(RTPCodecType::Video, {std::string(kFeedbackNACK), ""});
  codecs.AddFeedbackToCodecs(RTPCodecType::Video, {std::string(kFeedbackNACK), std::string(kFeedbackPLI)});
  codecs.AddFeedbackToCodecs(RTPCodecType::Video, {std::string(kFeedbackTransportCC), ""});

  struct Extension {
    std::string_view uri;
    RTPCodecType kind;
  };
  static constexpr Extension kExtensions[] = {
      {kExtensionSDESMID, RTPCodecType::Video},
      {kExtensionSDESRTPStreamID, RTPCodecType::Video},
      {kExtensionSDESRepairedRTPStreamID, RTPCodecType::Video},
      {kExtensionTransportWideCC, RTPCodecType::Video},
      {kExtensionTransportWideCC, RTPCodecType::Audio},
      {kExtensionPlayoutDelay, RTPCodecType::Video},
  };
  for (const auto& ext : kExtensions) {
    if (Error err = codecs.RegisterHeaderExtension(ext.uri, ext.kind)) return err;
  }

  processors.Add({ProcessorKind::NACKResponder, kNACKResponderHistory, Nanoseconds{0}});
  processors.Add({ProcessorKind::NACKGenerator, kNACKGeneratorRecord, kNACKGeneratorInterval});
  processors.Add({ProcessorKind::ReceiverReports, 0, kReportInterval});
  processors.Add({ProcessorKind::SenderReports, 0, kReportInterval});
  processors.Add({ProcessorKind::Statistics, 0, Nanoseconds{0}});
  processors.Add({ProcessorKind::TWCCFeedback, 0, kTWCCFeedbackInterval});
  return Error();
}

}  // namespace tavrin::rtc
