// The encoder against Debian's OpenH264 build, found by the search as the
// bare file name (this executable's directory holds no library), with
// libavcodec decoding what it produced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdlib>
#include <memory>

#include "CapturedLog.h"
#include "video/H264Encoder.h"
#include "video/OpenH264.h"
#include "video/OpenH264Loader.h"

namespace tavrin::video {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// NAL unit types in order of appearance (Annex B start codes).
std::vector<int> nalTypes(const std::vector<uint8_t>& au) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1f);
      i += 3;
    }
  }
  return types;
}

// A desktop-like picture of 1920 x 1088: a gradient, a few flat windows
// and some fine detail, shifted right by `shift` pixels.
I420Picture desktop(int shift) {
  I420Picture pic = I420Picture::Uninitialized(1920, 1088);
  for (int y = 0; y < pic.Height(); ++y) {
    for (int x = 0; x < pic.Width(); ++x) {
      const int sx = x - shift;
      uint8_t v = static_cast<uint8_t>(40 + (sx + y) / 24);
      if (sx > 200 && sx < 900 && y > 150 && y < 700) v = 220;
      if (sx > 300 && sx < 800 && y > 300 && y < 600 && (y / 6) % 2 == 0 && (sx / 3) % 4 != 0) v = 30;
      pic.Y()[y * pic.LumaStride() + x] = v;
    }
  }
  for (int i = 0; i < pic.ChromaWidth() * pic.ChromaHeight(); ++i) {
    pic.Cb()[i] = static_cast<uint8_t>(110 + i % 17);
    pic.Cr()[i] = 140;
  }
  return pic;
}

struct Decoded {
  int width = 0, height = 0;
  double lumaError = 0;  // mean absolute difference over 1920 x 1080
};

// Decodes one access unit on its own (it must be self-contained: an IDR).
Decoded decode(const std::vector<uint8_t>& au, const I420Picture& source) {
  Decoded d;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return d;
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                 [](AVCodecContext* c) { avcodec_free_context(&c); });
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return d;
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  if (av_new_packet(pkt.get(), static_cast<int>(au.size())) < 0) return d;
  std::copy(au.begin(), au.end(), pkt->data);
  if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) return d;
  avcodec_send_packet(ctx.get(), nullptr);  // flush: the frame may be held back
  if (avcodec_receive_frame(ctx.get(), frame.get()) < 0) return d;
  d.width = frame->width;
  d.height = frame->height;
  double sum = 0;
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) {
      sum += std::abs(int(frame->data[0][y * frame->linesize[0] + x]) - int(source.Y()[y * source.LumaStride() + x]));
    }
  }
  d.lumaError = sum / (1920.0 * 1080.0);
  return d;
}

class H264EncoderReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    OpenH264Loader loader;
    const Error err = loader.Load();
    ASSERT_TRUE(err.IsNil()) << err.Message();
  }
};

TEST(OpenH264SearchReal, SystemLibraryIsFoundByItsBareName) {
  testing::ScopedCapture log;
  OpenH264Loader loader;
  ASSERT_TRUE(loader.Load().IsNil());
  ASSERT_TRUE(loader.Loaded());
  const auto lines = log->Lines();
  // Not next to the executable, not in the data or install directories.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[2].rfind("[OpenH264] Trying path: /", 0), 0u);
  EXPECT_EQ(lines[3].rfind("[OpenH264] Failed: ", 0), 0u);
  EXPECT_EQ(lines[4], "[OpenH264] Trying path: /var/lib/tavrin/libopenh264.so.7");
  EXPECT_EQ(lines[6], "[OpenH264] Trying path: /opt/tavrin-agent/libopenh264.so.7");
  EXPECT_EQ(lines[8], "[OpenH264] Trying path: libopenh264.so.7");
  EXPECT_EQ(lines[9], "[OpenH264] SUCCESS: Loaded from libopenh264.so.7");
}

TEST_F(H264EncoderReal, FullHDIsEncodedAt1088AndStartsWithAnIDR) {
  testing::ScopedCapture log;
  auto created = NewH264EncoderWithTimeout(1920, 1080, 1'500'000, 15s);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  std::shared_ptr<H264Encoder> enc = created.value();
  EXPECT_EQ(enc->Width(), 1920);
  EXPECT_EQ(enc->Height(), 1088);
  EXPECT_TRUE(log->Contains("[H264Encoder] Creating encoder: 1920x1080 (aligned: 1920x1088) @ 1500000 bps"));
  EXPECT_TRUE(log->Contains(
      "[H264Encoder] Encoder params: UsageType=0, Width=1920, Height=1088, Bitrate=1500000, FPS=30.0"));

  const I420Picture first = desktop(0);
  auto au = enc->Encode(first);
  ASSERT_TRUE(au.ok()) << au.error().Message();
  ASSERT_GE(au.value().size(), 4u);
  EXPECT_THAT(std::vector<uint8_t>(au.value().begin(), au.value().begin() + 4), ElementsAre(0, 0, 0, 1));
  const std::vector<int> types = nalTypes(au.value());
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], 7);  // SPS
  EXPECT_EQ(types[1], 8);  // PPS
  EXPECT_EQ(types[2], 5);  // IDR slice
  EXPECT_EQ(enc->FrameIndex(), 1);

  const Decoded d = decode(au.value(), first);
  EXPECT_EQ(d.width, 1920);
  EXPECT_EQ(d.height, 1088);  // the stream carries the rounded size, uncropped
  EXPECT_LT(d.lumaError, 3.0);

  // Later frames are accepted one after the other (time stamps 33, 66 ms):
  // the picture moves, so each gives a non-IDR slice.
  for (int i = 1; i <= 2; ++i) {
    auto next = enc->Encode(desktop(8 * i));
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_EQ(enc->FrameIndex(), i + 1);
    ASSERT_FALSE(next.value().empty());
    EXPECT_THAT(nalTypes(next.value()), ElementsAre(1));
  }
  enc->Close();
  enc->Close();
  auto after = enc->Encode(first);
  EXPECT_FALSE(after.ok());
  // The creation task logs once more after handing over; let it finish
  // before the process may end.
  EXPECT_TRUE(log->WaitFor("[H264Encoder] Creation task: result handed over"));
}

TEST_F(H264EncoderReal, TwoEncodersOpenAndCloseLikeTheStartUpTest) {
  testing::ScopedCapture log;
  for (int i = 0; i < 2; ++i) {
    auto created = NewH264EncoderWithTimeout(1920, 1080, 1'500'000, 15s);
    ASSERT_TRUE(created.ok()) << created.error().Message();
    created.value()->Close();
  }
  EXPECT_TRUE(log->WaitFor("[H264Encoder] Creation task: result handed over", 2));
}

TEST_F(H264EncoderReal, LibraryRejectsAnImpossibleSize) {
  auto created = NewH264EncoderInternal(0, 0, 1'500'000);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Message().rfind("failed to initialize H264 encoder: ", 0), 0u);
}

}  // namespace
}  // namespace tavrin::video
