// The session's encoder port over the (fake) OpenH264 library: it follows
// the path estimate's rate, and on a thin path, while its pictures fill the
// rate, restarts the library at half the size and back, one change per
// hold, each logged once.
#include <gtest/gtest.h>

#include <optional>

#include "SessionFixture.h"
#include "FakeOpenH264.h"
#include "webrtc/CapturePorts.h"

namespace tavrin::webrtc {
namespace {

using namespace std::chrono_literals;

class FrameEncoderTest : public SessionFixture {};

TEST_F(FrameEncoderTest, ThinPathHalvesThePictureAndAFreedOneRestoresIt) {
  auto created = video::NewH264EncoderWithTimeout(1920, 1080, 1'500'000, 5s);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  // The creation task logs once more after handing over; not into the next test.
  ASSERT_TRUE(log_->WaitFor("[H264Encoder] Creation task: result handed over"));
  std::optional<int64_t> target, pathLimited;
  H264FrameEncoder port(created.value(), [&] { return target; }, [&] { return pathLimited; });
  auto baseOptions = [this] {
    std::lock_guard lock(fake_->mu);
    std::vector<SEncParamBase> out;
    for (const auto& o : fake_->options) {
      if (o.id == ENCODER_OPTION_SVC_ENCODE_PARAM_BASE) out.push_back(o.base);
    }
    return out;
  };
  const SteadyTime t0{std::chrono::hours(1)};

  // Frames of `bytes` each, 15 a second from `from` on, at the size it takes now.
  auto send = [&](int frames, size_t bytes, SteadyTime from) {
    for (int i = 0; i < frames; ++i) {
      {
        std::lock_guard lock(fake_->mu);
        video::testing::FakeFrame f;
        f.frameType = videoFrameTypeP;
        f.layers = {{video::testing::Bytes(bytes, 0x88)}};
        fake_->frames.push_back(f);
      }
      const video::I420Picture pic = video::I420Picture::Uninitialized(created.value()->Width(), created.value()->Height());
      ASSERT_TRUE(port.Encode(pic, from + i * 66ms).ok());
    }
  };

  EXPECT_EQ(port.FollowPath(t0), std::make_pair(1920, 1088));  // no estimate yet
  target = pathLimited = 400'000;
  send(8, 500, t0);  // a quiet screen: 32 kbit/s of the 400
  EXPECT_EQ(port.FollowPath(t0 + 600ms), std::make_pair(1920, 1088));
  send(8, 9000, t0 + 600ms);  // the screen moves: 300 of the 400 kbit/s over the last 2 s
  EXPECT_EQ(port.FollowPath(t0 + 1s), std::make_pair(960, 544));
  ASSERT_EQ(baseOptions().size(), 1u);
  EXPECT_EQ(baseOptions()[0].iPicWidth, 960);
  EXPECT_EQ(baseOptions()[0].iTargetBitrate, 400'000);
  EXPECT_TRUE(log_->Contains("[WebRTC] Picture size follows the path estimate: 960x544"));
  EXPECT_EQ(port.Width(), 1920);  // the whole picture's size, for the loop's conversion

  target = pathLimited = 1'200'000;
  send(15, 12000, t0 + 1s);
  EXPECT_EQ(port.FollowPath(t0 + 2s), std::make_pair(960, 544));  // held
  target = 1'500'000;
  pathLimited.reset();  // the path no longer limits
  EXPECT_EQ(port.FollowPath(t0 + 4500ms), std::make_pair(1920, 1088));
  ASSERT_EQ(baseOptions().size(), 2u);
  EXPECT_EQ(baseOptions()[1].iPicHeight, 1088);
  EXPECT_EQ(baseOptions()[1].iTargetBitrate, 1'500'000);
  EXPECT_EQ(log_->Count("[WebRTC] Picture size follows the path estimate: 1920x1088"), 1);

  // Closed under the loop (a stop): the size stays, nothing reaches the library.
  created.value()->Close();
  target = pathLimited = 300'000;
  EXPECT_EQ(port.FollowPath(t0 + 9s), std::make_pair(1920, 1088));
  EXPECT_EQ(baseOptions().size(), 2u);
}

}  // namespace
}  // namespace tavrin::webrtc
