// The encoder against Debian's OpenH264 build, found by the search as the
// bare file name (this executable's directory holds no library), with
// libavcodec decoding what it produced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>
#include <memory>

#include "CapturedLog.h"
#include "MovingDesktop.h"
#include "video/H264Encoder.h"
#include "video/Halve.h"
#include "video/H264Parameters.h"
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
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  int frames = 0;  // decoded from the whole sequence
};

// Decodes access units in order; the first must start the stream (an IDR).
// The figures are those of the first picture.
Decoded decodeSequence(const std::vector<std::vector<uint8_t>>& aus, const I420Picture& source) {
  Decoded d;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return d;
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                 [](AVCodecContext* c) { avcodec_free_context(&c); });
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return d;
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> later(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  for (const std::vector<uint8_t>& au : aus) {
    if (av_new_packet(pkt.get(), static_cast<int>(au.size())) < 0) return d;
    std::copy(au.begin(), au.end(), pkt->data);
    if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) return d;
    av_packet_unref(pkt.get());
    while (avcodec_receive_frame(ctx.get(), d.frames == 0 ? frame.get() : later.get()) >= 0) ++d.frames;
  }
  avcodec_send_packet(ctx.get(), nullptr);  // flush: frames may be held back
  while (avcodec_receive_frame(ctx.get(), d.frames == 0 ? frame.get() : later.get()) >= 0) ++d.frames;
  if (d.frames == 0) return d;
  d.width = frame->width;
  d.height = frame->height;
  d.range = frame->color_range;
  d.primaries = frame->color_primaries;
  d.transfer = frame->color_trc;
  d.matrix = frame->colorspace;
  // The part both pictures have: the display's rows of a 1088-row picture,
  // or all of a smaller one.
  const int w = std::min(frame->width, source.Width());
  const int h = std::min({frame->height, source.Height(), 1080});
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      sum += std::abs(int(frame->data[0][y * frame->linesize[0] + x]) - int(source.Y()[y * source.LumaStride() + x]));
    }
  }
  d.lumaError = sum / (static_cast<double>(w) * h);
  return d;
}

Decoded decode(const std::vector<uint8_t>& au, const I420Picture& source) { return decodeSequence({au}, source); }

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

// A path too thin for the whole picture: the encoder goes on at half the
// size and back, each change starting with an IDR of the new size that
// decodes on its own, the frames between them ordinary P frames.
TEST_F(H264EncoderReal, ResizedEncoderStartsEachSizeWithADecodableIDR) {
  auto created = NewH264EncoderWithTimeout(1920, 1080, 1'500'000, 15s);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  std::shared_ptr<H264Encoder> enc = created.value();
  ASSERT_TRUE(enc->SetFrameRate(15).IsNil());
  ASSERT_TRUE(enc->Encode(desktop(0)).ok());
  ASSERT_TRUE(enc->Encode(desktop(8)).ok());

  ASSERT_TRUE(enc->Resize(960, 540, 300'000).IsNil());
  EXPECT_EQ(enc->Width(), 960);
  EXPECT_EQ(enc->Height(), 544);
  I420Picture half;
  HalveInto(desktop(16), 960, 544, half);
  auto idr = enc->Encode(half);
  ASSERT_TRUE(idr.ok()) << idr.error().Message();
  EXPECT_THAT(nalTypes(idr.value()), ElementsAre(7, 8, 5));
  const Decoded d = decode(idr.value(), half);
  EXPECT_EQ(d.width, 960);
  EXPECT_EQ(d.height, 544);
  EXPECT_LT(d.lumaError, 12.0);  // coarse at a thin link's rate, but this picture (another is off by 50 and more)
  HalveInto(desktop(24), 960, 544, half);
  auto next = enc->Encode(half);
  ASSERT_TRUE(next.ok());
  if (!next.value().empty()) {
    EXPECT_THAT(nalTypes(next.value()), ElementsAre(1));
  }
  // The wrong size is refused as before, against the new one.
  EXPECT_FALSE(enc->Encode(I420Picture::Uninitialized(640, 360)).ok());

  ASSERT_TRUE(enc->Resize(1920, 1080, 1'500'000).IsNil());
  EXPECT_EQ(enc->Width(), 1920);
  auto back = enc->Encode(desktop(32));
  ASSERT_TRUE(back.ok());
  EXPECT_THAT(nalTypes(back.value()), ElementsAre(7, 8, 5));
  EXPECT_EQ(decode(back.value(), desktop(32)).width, 1920);
  enc->Close();
  EXPECT_EQ(enc->Resize(960, 540, 300'000).Message(), "encoder is closed");
}

// The stream as the viewer gets it: the SPS says BT.601 limited range and
// crops the macroblock padding, and a forced IDR restarts the picture.
TEST_F(H264EncoderReal, RewrittenSPSSignalsColoursAndTheDisplaySize) {
  auto created = NewH264EncoderInternal(1920, 1080, 1'500'000);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  std::shared_ptr<H264Encoder> enc = created.value();
  const I420Picture first = desktop(0);
  std::vector<std::vector<uint8_t>> aus;
  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      ASSERT_TRUE(enc->ForceIntraFrame().IsNil());
    }
    auto au = i == 0 ? enc->Encode(first) : enc->Encode(desktop(8 * i));
    ASSERT_TRUE(au.ok()) << au.error().Message();
    ASSERT_FALSE(au.value().empty());
    SignalColourAndCropping(au.value(), 1920, 1080);
    aus.push_back(au.value());
  }
  enc->Close();
  EXPECT_THAT(nalTypes(aus[1]), ElementsAre(1));
  EXPECT_THAT(nalTypes(aus[2]), ElementsAre(7, 8, 5));  // the forced IDR, with its parameter sets

  const uint8_t startCode[] = {0, 0, 1};
  const size_t spsStart = 4;
  const size_t spsEnd = static_cast<size_t>(
      std::search(aus[0].begin() + 4, aus[0].end(), std::begin(startCode), std::end(startCode)) - aus[0].begin());
  std::optional<SPSInfo> info = ParseSPS(std::span(aus[0]).subspan(spsStart, spsEnd - spsStart));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->codedWidth, 1920);
  EXPECT_EQ(info->codedHeight, 1088);
  EXPECT_EQ(info->visibleHeight, 1080);
  EXPECT_TRUE(info->videoSignalType);
  EXPECT_FALSE(info->fullRange);
  EXPECT_EQ(info->matrixCoefficients, 6);

  const Decoded d = decodeSequence(aus, first);
  EXPECT_EQ(d.frames, 3);
  EXPECT_EQ(d.width, 1920);
  EXPECT_EQ(d.height, 1080);
  EXPECT_LT(d.lumaError, 3.0);
  EXPECT_EQ(d.range, AVCOL_RANGE_MPEG);
  EXPECT_EQ(d.primaries, AVCOL_PRI_SMPTE170M);
  EXPECT_EQ(d.transfer, AVCOL_TRC_SMPTE170M);
  EXPECT_EQ(d.matrix, AVCOL_SPC_SMPTE170M);
}

// Odd display sizes are cropped to the next even size (4:2:0 crops in pairs),
// and a size no smaller than the coded picture crops nothing.
TEST_F(H264EncoderReal, CroppingFollowsTheDisplaySize) {
  struct Case {
    int width, height;        // encoder request (rounded up to 16)
    int cropWidth, cropHeight;  // display
    int wantWidth, wantHeight;
  };
  const Case cases[] = {
      {1366, 768, 1366, 768, 1366, 768},
      {1280, 720, 1280, 720, 1280, 720},
      {1920, 1080, 2560, 1440, 1920, 1088},
      {1280, 1024, 1279, 1023, 1280, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cropWidth << "x" << c.cropHeight);
    auto created = NewH264EncoderInternal(c.width, c.height, 1'500'000);
    ASSERT_TRUE(created.ok()) << created.error().Message();
    I420Picture pic = I420Picture::Uninitialized(created.value()->Width(), created.value()->Height());
    std::fill(pic.Y(), pic.Y() + pic.Width() * pic.Height(), 100);
    std::fill(pic.Cb(), pic.Cb() + 2 * pic.ChromaWidth() * pic.ChromaHeight(), 128);
    auto au = created.value()->Encode(pic);
    created.value()->Close();
    ASSERT_TRUE(au.ok()) << au.error().Message();
    SignalColourAndCropping(au.value(), c.cropWidth, c.cropHeight);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ASSERT_GE(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    ASSERT_GE(av_new_packet(pkt, static_cast<int>(au.value().size())), 0);
    std::copy(au.value().begin(), au.value().end(), pkt->data);
    ASSERT_GE(avcodec_send_packet(ctx, pkt), 0);
    avcodec_send_packet(ctx, nullptr);
    ASSERT_GE(avcodec_receive_frame(ctx, frame), 0);
    EXPECT_EQ(frame->width, c.wantWidth);
    EXPECT_EQ(frame->height, c.wantHeight);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
}

// What a session asks for is what goes out: at the frame rate the capture
// loop runs at, for the bit rate the encoder was created with (counted
// from its first picture) and for one set while it runs (a sender that
// learns what the path carries; counted from a second after the change,
// which is how long rate control takes to climb to a higher rate). The
// desktop holds more moving detail than any of these rates pays for, so
// rate control alone decides the bytes. A quarter of a full HD screen
// keeps it quick; a wrong frame rate costs the same share at any size.
TEST_F(H264EncoderReal, SendsTheBitRateItIsSetToAtTheCaptureFrameRate) {
  constexpr int kFps = 15;
  constexpr int kFrames = 6 * kFps;
  constexpr int kChangeAt = 2 * kFps;
  const Nanoseconds tick(1'000'000'000 / kFps);
  struct Case {
    const char* name;
    int64_t created;
    int64_t changed;  // set at kChangeAt, or 0
  };
  const Case cases[] = {
      {"1.5 Mbit/s from the start", 1'500'000, 0},
      {"lowered to 500 kbit/s", 1'500'000, 500'000},
      {"raised to 1.5 Mbit/s", 500'000, 1'500'000},
  };
  const testing::MovingDesktop desktop(960, 544);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = NewH264EncoderInternal(960, 540, c.created);
    ASSERT_TRUE(created.ok()) << created.error().Message();
    std::shared_ptr<H264Encoder> enc = created.value();
    ASSERT_EQ(enc->Height(), desktop.Height());
    ASSERT_TRUE(enc->SetFrameRate(kFps).IsNil());
    const SteadyTime start = SteadyClock::now();
    const int measureFrom = c.changed != 0 ? kChangeAt + kFps : 0;
    int64_t bytes = 0;
    for (int n = 0; n < kFrames; ++n) {
      if (c.changed != 0 && n == kChangeAt) {
        ASSERT_TRUE(enc->SetBitrate(c.changed).IsNil());
      }
      auto au = enc->Encode(desktop.Frame(n), start + n * tick);
      ASSERT_TRUE(au.ok()) << au.error().Message();
      if (n >= measureFrom) bytes += static_cast<int64_t>(au.value().size());
    }
    enc->Close();
    const double seconds = static_cast<double>(kFrames - measureFrom) / kFps;
    const double target = static_cast<double>(c.changed != 0 ? c.changed : c.created);
    const double sent = static_cast<double>(bytes) * 8 / seconds;
    EXPECT_NEAR(sent / target, 1.0, 0.15) << "sent " << sent / 1000 << " kbit/s";
  }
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
