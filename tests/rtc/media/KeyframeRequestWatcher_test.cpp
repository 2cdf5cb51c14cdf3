#include "rtc/media/KeyframeRequestWatcher.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace tavrin::rtc::media {
namespace {

constexpr uint32_t kOurs = 0x0BADCAFE;
using Cause = KeyframeRequested::Cause;

std::vector<KeyframeRequested> events(Processor& p) {
  std::vector<KeyframeRequested> out;
  while (auto o = p.PollOutput()) {
    if (auto* e = std::get_if<KeyframeRequested>(&*o)) out.push_back(*e);
  }
  return out;
}

TEST(KeyframeRequestWatcher, PLIAndNewFIRsForOurStreams) {
  KeyframeRequestWatcher watcher;
  watcher.BindLocalStream({kOurs, 96, testing::H264Codec()});
  const struct {
    const char* name;
    std::vector<rtcp::RTCPPacket> compound;
    std::vector<KeyframeRequested> expected;
  } steps[] = {
      {"PLI for us", {rtcp::ReceiverReport{1, {}}, rtcp::PictureLossIndication{1, kOurs}}, {{kOurs, Cause::PictureLoss}}},
      {"PLI for someone else", {rtcp::PictureLossIndication{1, 0x1234}}, {}},
      {"FIR for us and another", {rtcp::FullIntraRequest{1, 0, {{0x1234, 1}, {kOurs, 1}}}},
       {{kOurs, Cause::FullIntraRequest}}},
      {"the same FIR again", {rtcp::FullIntraRequest{1, 0, {{kOurs, 1}}}}, {}},
      {"the next FIR", {rtcp::FullIntraRequest{1, 0, {{kOurs, 2}}}}, {{kOurs, Cause::FullIntraRequest}}},
      {"two PLIs, two events",
       {rtcp::PictureLossIndication{1, kOurs}, rtcp::PictureLossIndication{1, kOurs}},
       {{kOurs, Cause::PictureLoss}, {kOurs, Cause::PictureLoss}}},
      {"a NACK is not a keyframe request", {rtcp::GenericNACK{1, kOurs, {{1, 0}}}}, {}},
  };
  for (const auto& s : steps) {
    watcher.OnIncomingRTCP(s.compound, SteadyTime{});
    EXPECT_EQ(events(watcher), s.expected) << s.name;
  }
  watcher.UnbindLocalStream(kOurs);
  const std::vector<rtcp::RTCPPacket> pli = {rtcp::PictureLossIndication{1, kOurs}};
  watcher.OnIncomingRTCP(pli, SteadyTime{});
  EXPECT_TRUE(events(watcher).empty());
}

}  // namespace
}  // namespace tavrin::rtc::media
