#include "rtc/api/ProcessorRegistry.h"

#include <gtest/gtest.h>

#include <functional>

#include "rtc/api/DefaultProcessors.h"
#include "rtc/media/NACKGenerator.h"
#include "rtc/media/NACKResponder.h"
#include "rtc/media/PeriodicPLIGenerator.h"
#include "rtc/media/ReceiverReporter.h"
#include "rtc/media/SenderReporter.h"
#include "rtc/media/StatisticsCollector.h"
#include "rtc/media/TWCCFeedbackGenerator.h"

namespace tavrin::rtc {
namespace {

using namespace std::chrono_literals;

template <class T>
bool is(const media::Processor* p) {
  return dynamic_cast<const T*>(p) != nullptr;
}

// Every entry of the session build's registry builds its own stage: nothing
// is registered that nothing builds.
TEST(ProcessorRegistry, EveryRegisteredProcessorIsBuilt) {
  CodecRegistry codecs;
  ProcessorRegistry processors;
  processors.AddPeriodicPLIGenerator();
  ASSERT_FALSE(RegisterDefaultProcessors(processors, codecs));

  const std::function<bool(const media::Processor*)> want[] = {
      is<media::PeriodicPLIGenerator>, is<media::NACKResponder>,      is<media::NACKGenerator>,
      is<media::ReceiverReporter>,     is<media::SenderReporter>,     is<media::StatisticsCollector>,
      is<media::TWCCFeedbackGenerator>,
  };
  ASSERT_EQ(processors.Factories().size(), std::size(want));
  const media::ProcessorContext context{"cname", [] { return WallTime{1, 0, 0, "UTC"}; }, 0x1234};
  for (size_t i = 0; i < std::size(want); ++i) {
    const ProcessorFactory& f = processors.Factories()[i];
    std::unique_ptr<media::Processor> stage = f.Instantiate(context);
    ASSERT_NE(stage, nullptr) << f.Name();
    EXPECT_TRUE(want[i](stage.get())) << f.Name() << " built the wrong stage";
  }
}

// The entry's parameters and the context reach the stage.
TEST(ProcessorRegistry, StagesGetTheirParameters) {
  ProcessorRegistry processors;
  processors.AddPeriodicPLIGenerator(7s);
  processors.Add({ProcessorKind::NACKResponder, 300, Nanoseconds{0}});
  const media::ProcessorContext context{"cname", nullptr, 0x1234};

  auto pli = processors.Factories()[0].Instantiate(context);
  const SteadyTime t0 = SteadyTime{} + 1s;
  pli->BindRemoteStream({9, 102, {"video/H264", 90000, 0, "", {{"nack", "pli"}}}}, t0);
  EXPECT_EQ(pli->PollTimeout(), t0 + 7s);
  const auto out = pli->PollOutput();
  ASSERT_TRUE(out && std::holds_alternative<media::SendRTCP>(*out));
  auto parsed = rtcp::ParseCompound(std::get<media::SendRTCP>(*out).compound);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)[0], rtcp::RTCPPacket(rtcp::PictureLossIndication{0x1234, 9})) << "sent from the context's SSRC";

  auto responder = processors.Factories()[1].Instantiate(context);
  EXPECT_EQ(dynamic_cast<media::NACKResponder&>(*responder).HistorySize(), 512u) << "300 rounded up";
}

}  // namespace
}  // namespace tavrin::rtc
