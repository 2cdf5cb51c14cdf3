// The encoder against the scripted fake library: creation and its errors,
// the time limit, what each frame hands to the library and what comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "CapturedLog.h"
#include "common/Str.h"
#include "FakeLibrary.h"
#include "video/H264Encoder.h"
#include "video/OpenH264.h"

namespace tavrin::video {
namespace {

using testing::Bytes;
using testing::FakeFrame;
using testing::FakeOpenH264Control;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using namespace std::chrono_literals;

// A picture with distinct, recognisable planes and room to spare.
struct Picture {
  Picture(int width, int height, int yStride, int cStride)
      : y(static_cast<size_t>(yStride) * height, 0x51),
        cb(static_cast<size_t>(cStride) * ((height + 1) / 2), 0x62),
        cr(static_cast<size_t>(cStride) * ((height + 1) / 2), 0x73),
        view{y, cb, cr, yStride, cStride, width, height} {}
  explicit Picture(int width, int height) : Picture(width, height, width, width / 2) {}
  Bytes y, cb, cr;
  I420View view;
};

class H264EncoderFake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenH264::Open(testing::FakeLibraryPath()).IsNil());
    fake_ = testing::LoadedFake();
    ASSERT_NE(fake_, nullptr) << "the bound library is not the fake";
    fake_->Reset();
  }
  void TearDown() override {
    if (fake_ != nullptr) {
      EXPECT_EQ(fake_->callsOnDestroyed, 0) << "the library was used after destroy";
    }
  }

  std::shared_ptr<H264Encoder> open(int width = 1920, int height = 1080) {
    auto created = NewH264EncoderInternal(width, height, 1'500'000);
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return created.ok() ? created.value() : nullptr;
  }
  void script(std::vector<FakeFrame> frames) {
    std::lock_guard lock(fake_->mu);
    fake_->frames.assign(frames.begin(), frames.end());
  }

  FakeOpenH264Control* fake_ = nullptr;
  testing::ScopedCapture log_;
};

Bytes nal(uint8_t type, uint8_t fill, size_t size) {
  Bytes b = {0, 0, 0, 1, type};
  b.resize(size, fill);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(AlignTo16, RoundsUpToMultiplesOf16) {
  const std::pair<int64_t, int64_t> cases[] = {{1080, 1088}, {1920, 1920}, {720, 720}, {1366, 1376},
                                               {768, 768},   {0, 0},       {1, 16},    {17, 32}};
  for (auto [in, out] : cases) EXPECT_EQ(AlignTo16(in), out) << in;
}

// ---- Creation --------------------------------------------------------------

TEST_F(H264EncoderFake, SizeIsRoundedAndTheParamsAreTheFixedOnes) {
  struct Case {
    int w, h, alignedW, alignedH;
  };
  for (const Case c : {Case{1920, 1080, 1920, 1088}, Case{1280, 720, 1280, 720}, Case{1366, 768, 1376, 768}}) {
    fake_->Reset();
    log_->Clear();
    auto enc = open(c.w, c.h);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->Width(), c.alignedW);
    EXPECT_EQ(enc->Height(), c.alignedH);
    EXPECT_EQ(enc->FrameIndex(), 0);
    ASSERT_EQ(fake_->params.size(), 1u);
    const SEncParamBase& p = fake_->params[0];
    EXPECT_EQ(p.iUsageType, CAMERA_VIDEO_REAL_TIME);
    EXPECT_EQ(p.iPicWidth, c.alignedW);
    EXPECT_EQ(p.iPicHeight, c.alignedH);
    EXPECT_EQ(p.iTargetBitrate, 1'500'000);
    EXPECT_EQ(p.iRCMode, RC_QUALITY_MODE);
    EXPECT_EQ(p.fMaxFrameRate, 30.0f);
    const std::string aligned = std::to_string(c.alignedW) + "x" + std::to_string(c.alignedH);
    EXPECT_THAT(log_->Lines(),
                ElementsAre("[H264Encoder] Creating encoder: " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                                " (aligned: " + aligned + ") @ 1500000 bps",
                            "[H264Encoder] Calling WelsCreateSVCEncoder...",
                            "[H264Encoder] WelsCreateSVCEncoder returned successfully",
                            "[H264Encoder] Encoder params: UsageType=0, Width=" + std::to_string(c.alignedW) +
                                ", Height=" + std::to_string(c.alignedH) + ", Bitrate=1500000, FPS=30.0",
                            "[H264Encoder] Calling Initialize...", "[H264Encoder] Initialize returned successfully"));
    enc->Close();
  }
}

TEST_F(H264EncoderFake, CreationErrors) {
  struct Case {
    const char* name;
    int createResult;
    bool createLeavesNull;
    int initializeResult;
    const char* error;
    int destroys;
    const char* lastLine;
  };
  const Case cases[] = {
      {"create fails", -3, false, 0, "failed to create H264 encoder: -3", 0,
       "[H264Encoder] Calling WelsCreateSVCEncoder..."},
      {"create gives no instance", 0, true, 0, "failed to create H264 encoder: 0", 0,
       "[H264Encoder] Calling WelsCreateSVCEncoder..."},
      {"initialize fails", 0, false, 7, "failed to initialize H264 encoder: 7", 1,
       "[H264Encoder] Initialize failed with code: 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool withTimeout : {false, true}) {
      fake_->Reset();
      log_->Clear();
      fake_->createResult = c.createResult;
      fake_->createLeavesNull = c.createLeavesNull;
      fake_->initializeResult = c.initializeResult;
      auto created = withTimeout ? NewH264EncoderWithTimeout(1920, 1080, 1'500'000, 10s)
                                 : NewH264EncoderInternal(1920, 1080, 1'500'000);
      ASSERT_FALSE(created.ok());
      EXPECT_EQ(created.error().Message(), c.error);
      EXPECT_FALSE(created.error().IsTimeout());
      EXPECT_EQ(fake_->destroys, c.destroys);
      EXPECT_EQ(fake_->uninitializes, 0);
      const auto lines = log_->Lines();
      if (withTimeout) {
        ASSERT_TRUE(log_->WaitFor("[H264Encoder] Creation task: result handed over"));
        // The error arrives unchanged after the line that reports it. The
        // task's own last line may come before or after that one.
        EXPECT_TRUE(log_->Contains(std::string("[H264Encoder] Result arrived, returning it (err=") + c.error + ")"));
        EXPECT_TRUE(log_->Contains(std::string("newH264EncoderInternal returned err=") + c.error));
      } else {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.lastLine);
      }
    }
  }
}

TEST_F(H264EncoderFake, WithTimeoutReturnsTheEncoderWhenInTime) {
  auto created = NewH264EncoderWithTimeout(1366, 768, 800'000, 15s);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created.value()->Width(), 1376);
  EXPECT_EQ(created.value()->Height(), 768);
  const auto lines = log_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[H264Encoder] newH264EncoderWithTimeout called: 1366x768 @ 800000 bps, timeout=15s");
  EXPECT_TRUE(log_->Contains("[H264Encoder] Result arrived, returning it (err=<nil>)"));
  EXPECT_TRUE(log_->Contains("[H264Encoder] Creation task: starting newH264EncoderInternal"));
  EXPECT_TRUE(log_->WaitFor("[H264Encoder] Creation task: result handed over"));
  created.value()->Close();
}

TEST_F(H264EncoderFake, CreationPastTheLimitTimesOutAndTheLateEncoderIsLeftOpen) {
  fake_->createHangs = true;
  const auto started = std::chrono::steady_clock::now();
  auto created = NewH264EncoderWithTimeout(1920, 1080, 1'500'000, 200ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Message(), "encoder creation timed out after 200ms");
  EXPECT_TRUE(created.error().IsTimeout());
  EXPECT_GE(waited, 200ms);
  EXPECT_TRUE(log_->Contains("[H264Encoder] TIMEOUT waiting for encoder"));
  ASSERT_TRUE(fake_->WaitCreateHanging());

  // The task finishes by itself once the library returns.
  fake_->ReleaseCreate();
  ASSERT_TRUE(log_->WaitFor("[H264Encoder] Creation task: result handed over"));
  EXPECT_TRUE(log_->Contains("[H264Encoder] Initialize returned successfully"));
  EXPECT_TRUE(log_->Contains("newH264EncoderInternal returned err=<nil>"));
  std::lock_guard lock(fake_->mu);
  EXPECT_EQ(fake_->initializes, 1);
  EXPECT_EQ(fake_->uninitializes, 0);
  EXPECT_EQ(fake_->destroys, 0);
}

// ---- Encoding ----------------------------------------------------------------

TEST_F(H264EncoderFake, FramesCarryTheEncodersSizeThePlanesInPlaceAndTimeStamps) {
  auto enc = open(1920, 1080);
  ASSERT_NE(enc, nullptr);
  // Larger than the encoder and with padded rows: the library must get the
  // picture's strides and the encoder's size.
  Picture pic(1936, 1100, 2048, 1024);
  for (int i = 0; i < 3; ++i) {
    auto out = enc->Encode(pic.view);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(out.value(), testing::DefaultNAL());
  }
  EXPECT_EQ(enc->FrameIndex(), 3);
  ASSERT_EQ(fake_->pictures.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const SSourcePicture& s = fake_->pictures[i];
    EXPECT_EQ(s.uiTimeStamp, 33 * i);
    EXPECT_EQ(s.iColorFormat, videoFormatI420);
    EXPECT_EQ(s.iPicWidth, 1920);
    EXPECT_EQ(s.iPicHeight, 1088);
    EXPECT_THAT(s.iStride, ElementsAre(2048, 1024, 1024, 0));
    EXPECT_EQ(s.pData[0], pic.y.data());
    EXPECT_EQ(s.pData[1], pic.cb.data());
    EXPECT_EQ(s.pData[2], pic.cr.data());
    EXPECT_EQ(s.pData[3], nullptr);
  }
  enc->Close();
}

TEST_F(H264EncoderFake, SkippedAndRejectedFrames) {
  auto enc = open(64, 64);
  ASSERT_NE(enc, nullptr);
  Picture pic(64, 64);
  const Bytes a = nal(0x65, 0xa1, 40);
  script({FakeFrame{0, videoFrameTypeIDR, {{a}}},
          FakeFrame{0, videoFrameTypeSkip, {{nal(0x41, 0, 9)}}},  // skipped: its bytes are not wanted
          FakeFrame{-9, videoFrameTypeInvalid, {}},                 // rejected
          FakeFrame{0, videoFrameTypeP, {{a}}}});

  auto first = enc->Encode(pic.view);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), a);

  auto skipped = enc->Encode(pic.view);
  ASSERT_TRUE(skipped.ok());
  EXPECT_TRUE(skipped.value().empty());
  EXPECT_EQ(enc->FrameIndex(), 2);

  auto rejected = enc->Encode(pic.view);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().Message(), "encode failed: -9");
  EXPECT_EQ(enc->FrameIndex(), 2);

  // Still usable, and the rejected frame's time stamp is reused.
  auto next = enc->Encode(pic.view);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), a);
  EXPECT_EQ(enc->FrameIndex(), 3);
  std::vector<long long> stamps;
  for (const auto& s : fake_->pictures) stamps.push_back(s.uiTimeStamp);
  EXPECT_THAT(stamps, ElementsAre(0, 33, 66, 66));
  enc->Close();
}

// Pictures with an instant are stamped with the milliseconds since the
// first one the library accepted, so a dropped tick shows as a gap.
TEST_F(H264EncoderFake, TimeStampsAreTheCaptureInstantsFromTheFirstPicture) {
  const SteadyTime t0 = SteadyTime() + std::chrono::hours(100);  // far from the clock's zero
  const Nanoseconds tick(66'666'666);                            // 15 frames/s
  struct Case {
    const char* name;
    std::vector<SteadyTime> instants;
    std::vector<FakeFrame> script;  // the first frames' outcomes; accepted after
    std::vector<long long> stamps;  // as the library saw them, rejected pictures included
  };
  const Case cases[] = {
      {"ticks with one dropped", {t0, t0 + tick, t0 + 2 * tick, t0 + 4 * tick}, {}, {0, 66, 133, 266}},
      {"an instant before the last does not turn time back",
       {t0, t0 + 100ms, t0 + 50ms, t0 + 150ms},
       {},
       {0, 100, 100, 150}},
      {"a rejected first picture does not start the count",
       {t0, t0 + tick, t0 + 2 * tick},
       {FakeFrame{-2, videoFrameTypeInvalid, {}}},
       {0, 0, 66}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    script(c.script);
    auto enc = open(64, 64);
    ASSERT_NE(enc, nullptr);
    Picture pic(64, 64);
    for (SteadyTime t : c.instants) (void)enc->Encode(pic.view, t);
    std::vector<long long> stamps;
    for (const auto& s : fake_->pictures) stamps.push_back(s.uiTimeStamp);
    EXPECT_EQ(stamps, c.stamps);
    enc->Close();
  }
}

// The frame rate and the bit rate reach the library as its options say;
// what the library cannot take never reaches it.
TEST_F(H264EncoderFake, RateSettingsReachTheLibraryOrFailBeforeIt) {
  auto enc = open(64, 64);
  ASSERT_NE(enc, nullptr);
  struct Case {
    const char* name;
    std::function<Error(H264Encoder&)> set;
    std::string error;   // "<nil>" for none
    float frameRate;     // passed on, or 0
    int bitrate;         // passed on, or 0
  };
  const Case cases[] = {
      {"15 frames/s", [](H264Encoder& e) { return e.SetFrameRate(15); }, "<nil>", 15.0f, 0},
      {"60 frames/s is the library's 30", [](H264Encoder& e) { return e.SetFrameRate(60); }, "<nil>", 30.0f, 0},
      {"no frames", [](H264Encoder& e) { return e.SetFrameRate(0); }, "frame rate 0 is below 1", 0, 0},
      {"500 kbit/s", [](H264Encoder& e) { return e.SetBitrate(500'000); }, "<nil>", 0, 500'000},
      {"no bits", [](H264Encoder& e) { return e.SetBitrate(0); }, "bitrate 0 is out of range", 0, 0},
      {"beyond the library's int", [](H264Encoder& e) { return e.SetBitrate(int64_t{1} << 31); },
       "bitrate 2147483648 is out of range", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(fake_->mu);
      fake_->options.clear();
    }
    const Error err = c.set(*enc);
    EXPECT_EQ(err.Message(), c.error);
    std::lock_guard lock(fake_->mu);
    if (c.frameRate == 0 && c.bitrate == 0) {
      EXPECT_TRUE(fake_->options.empty());
      continue;
    }
    ASSERT_EQ(fake_->options.size(), 1u);
    const FakeOpenH264Control::Option& o = fake_->options[0];
    if (c.frameRate != 0) {
      EXPECT_EQ(o.id, ENCODER_OPTION_FRAME_RATE);
      EXPECT_EQ(o.frameRate, c.frameRate);
    } else {
      EXPECT_EQ(o.id, ENCODER_OPTION_BITRATE);
      EXPECT_EQ(o.rate.iLayer, SPATIAL_LAYER_ALL);  // the one layer gets all of it
      EXPECT_EQ(o.rate.iBitrate, c.bitrate);
    }
  }
  EXPECT_TRUE(log_->Contains("[H264Encoder] Frame rate set to 15 fps"));

  fake_->setOptionResult = 3;
  EXPECT_EQ(enc->SetFrameRate(10).Message(), "set frame rate failed: 3");
  EXPECT_EQ(enc->SetBitrate(800'000).Message(), "set bitrate failed: 3");
  enc->Close();
  fake_->options.clear();
  EXPECT_EQ(enc->SetFrameRate(15).Message(), "encoder is closed");
  EXPECT_EQ(enc->SetBitrate(800'000).Message(), "encoder is closed");
  EXPECT_TRUE(fake_->options.empty());
}

// A resize reaches the library as its base parameters again: the size
// rounded up to 16, the rate asked for and the frame rate it was told; a
// size or rate it cannot take, or a closed encoder, never gets there.
TEST_F(H264EncoderFake, ResizeRestartsTheLibraryWithTheNewSizeOrFailsBeforeIt) {
  auto enc = open(1920, 1080);
  ASSERT_NE(enc, nullptr);
  ASSERT_TRUE(enc->SetFrameRate(15).IsNil());
  struct Case {
    int64_t width, height, rate;
    std::string error;  // "<nil>" for none
    int32_t wantWidth, wantHeight;
  };
  const Case cases[] = {
      {960, 540, 400'000, "<nil>", 960, 544},
      {8, 540, 400'000, "size 8x540 is out of range", 960, 544},
      {960, 100'000, 400'000, "size 960x100000 is out of range", 960, 544},
      {960, 540, 0, "bitrate 0 is out of range", 960, 544},
      {1920, 1080, 1'500'000, "<nil>", 1920, 1088},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Cat(c.width, "x", c.height, " at ", c.rate));
    {
      std::lock_guard lock(fake_->mu);
      fake_->options.clear();
    }
    EXPECT_EQ(enc->Resize(c.width, c.height, c.rate).Message(), c.error);
    EXPECT_EQ(enc->Width(), c.wantWidth);
    EXPECT_EQ(enc->Height(), c.wantHeight);
    std::lock_guard lock(fake_->mu);
    if (c.error != "<nil>") {
      EXPECT_TRUE(fake_->options.empty());
      continue;
    }
    ASSERT_EQ(fake_->options.size(), 1u);
    const SEncParamBase& b = fake_->options[0].base;
    EXPECT_EQ(fake_->options[0].id, ENCODER_OPTION_SVC_ENCODE_PARAM_BASE);
    EXPECT_EQ(b.iPicWidth, c.wantWidth);
    EXPECT_EQ(b.iPicHeight, c.wantHeight);
    EXPECT_EQ(b.iTargetBitrate, c.rate);
    EXPECT_EQ(b.fMaxFrameRate, 15.0f);
    EXPECT_EQ(b.iRCMode, RC_QUALITY_MODE);
    EXPECT_EQ(b.iUsageType, CAMERA_VIDEO_REAL_TIME);
  }
  fake_->setOptionResult = 3;
  EXPECT_EQ(enc->Resize(960, 540, 400'000).Message(), "resize failed: 3");
  EXPECT_EQ(enc->Width(), 1920);  // refused: the size stays
  fake_->setOptionResult = 0;
  enc->Close();
  EXPECT_EQ(enc->Resize(960, 540, 400'000).Message(), "encoder is closed");
}

// Pictures without an instant are one interval of the rate the library was
// last told apart (a rate it refused changes nothing).
TEST_F(H264EncoderFake, TimeStampsWithoutInstantsFollowTheFrameRate) {
  auto enc = open(64, 64);
  ASSERT_NE(enc, nullptr);
  Picture pic(64, 64);
  ASSERT_TRUE(enc->SetFrameRate(15).IsNil());
  (void)enc->Encode(pic.view);
  (void)enc->Encode(pic.view);
  ASSERT_TRUE(enc->SetFrameRate(10).IsNil());
  (void)enc->Encode(pic.view);
  fake_->setOptionResult = 1;
  EXPECT_FALSE(enc->SetFrameRate(30).IsNil());
  (void)enc->Encode(pic.view);
  std::vector<long long> stamps;
  for (const auto& s : fake_->pictures) stamps.push_back(s.uiTimeStamp);
  EXPECT_THAT(stamps, ElementsAre(0, 66, 166, 266));
  enc->Close();
}

TEST_F(H264EncoderFake, LayersComeBackToBackAndOutliveTheLibrarysBuffers) {
  auto enc = open(64, 64);
  ASSERT_NE(enc, nullptr);
  Picture pic(64, 64);
  const Bytes sps = nal(0x67, 0x11, 12), pps = nal(0x68, 0x22, 8), idr1 = nal(0x65, 0x33, 300),
              idr2 = nal(0x65, 0x44, 5), p = nal(0x41, 0x55, 30);
  script({FakeFrame{0, videoFrameTypeIDR, {{sps, pps}, {}, {idr1, idr2}}},
          FakeFrame{0, videoFrameTypeP, {{p}}},
          FakeFrame{0, videoFrameTypeP, {}}});  // no layers at all

  auto first = enc->Encode(pic.view);
  ASSERT_TRUE(first.ok());
  const Bytes want = concat({sps, pps, idr1, idr2});
  EXPECT_EQ(first.value(), want);

  // The fake reuses its output buffers, as the library does.
  auto second = enc->Encode(pic.view);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), p);
  EXPECT_EQ(first.value(), want);

  auto third = enc->Encode(pic.view);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third.value().empty());
  EXPECT_EQ(enc->FrameIndex(), 3);
  enc->Close();
}

TEST_F(H264EncoderFake, PicturesThatDoNotFitNeverReachTheLibrary) {
  auto enc = open(64, 48);
  ASSERT_NE(enc, nullptr);
  struct Case {
    const char* name;
    Picture pic;
    void (*spoil)(I420View&);
    const char* error;
  };
  const char* smaller = "is smaller than the encoder's 64x48";
  Case cases[] = {
      {"narrower", Picture(48, 48, 64, 32), nullptr, smaller},
      {"shorter", Picture(64, 32), nullptr, smaller},
      {"luma rows overlap", Picture(64, 48), [](I420View& v) { v.yStride = 32; }, smaller},
      {"chroma rows overlap", Picture(64, 48), [](I420View& v) { v.cStride = 16; }, smaller},
      {"luma plane cut short", Picture(64, 48), [](I420View& v) { v.y = v.y.first(v.y.size() - 1); }, smaller},
      {"chroma plane cut short", Picture(64, 48), [](I420View& v) { v.cr = v.cr.first(32 * 23); }, smaller},
      {"empty luma plane", Picture(64, 48), [](I420View& v) { v.y = {}; }, "picture has an empty plane"},
      {"empty chroma plane", Picture(64, 48), [](I420View& v) { v.cb = {}; }, "picture has an empty plane"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.spoil != nullptr) c.spoil(c.pic.view);
    auto out = enc->Encode(c.pic.view);
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.error().Message(), HasSubstr(c.error));
  }
  EXPECT_EQ(fake_->encodeCalls, 0);
  EXPECT_EQ(enc->FrameIndex(), 0);

  // The smallest picture that fits is accepted.
  Picture exact(64, 48);
  EXPECT_TRUE(enc->Encode(exact.view).ok());
  enc->Close();
}

TEST_F(H264EncoderFake, ConvertedPictureOfTheEncodersSizeIsAccepted) {
  auto enc = open(1366, 768);
  ASSERT_NE(enc, nullptr);
  I420Picture picture = I420Picture::Uninitialized(enc->Width(), enc->Height());
  auto out = enc->Encode(picture);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(fake_->pictures.size(), 1u);
  EXPECT_THAT(fake_->pictures[0].iStride, ElementsAre(1376, 688, 688, 0));
  EXPECT_EQ(fake_->pictures[0].pData[2], picture.Cr());
  enc->Close();
}

TEST_F(H264EncoderFake, CloseReleasesOnceAndLaterEncodesStayAway) {
  auto enc = open(64, 64);
  ASSERT_NE(enc, nullptr);
  fake_->uninitializeResult = 5;  // ignored: the instance goes all the same
  enc->Close();
  enc->Close();
  EXPECT_EQ(fake_->uninitializes, 1);
  EXPECT_EQ(fake_->destroys, 1);

  Picture pic(64, 64);
  auto out = enc->Encode(pic.view);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "encoder is closed");
  EXPECT_EQ(fake_->encodeCalls, 0);
}

TEST_F(H264EncoderFake, ForcedIntraFrameAsksForAnIDRUntilClosed) {
  auto enc = open(64, 64);
  ASSERT_NE(enc, nullptr);
  EXPECT_TRUE(enc->ForceIntraFrame().IsNil());
  EXPECT_EQ(fake_->forcedIntraFrames, 1);

  fake_->forceIntraResult = 4;
  Error failed = enc->ForceIntraFrame();
  EXPECT_EQ(failed.Message(), "force intra frame failed: 4");

  enc->Close();
  EXPECT_EQ(enc->ForceIntraFrame().Message(), "encoder is closed");
  EXPECT_EQ(fake_->forcedIntraFrames, 2);  // the closed encoder never reached the library
}

TEST_F(H264EncoderFake, CloseWhileTheCaptureLoopEncodes) {
  auto enc = open(64, 64);
  ASSERT_NE(enc, nullptr);
  std::atomic<bool> closed{false};
  std::atomic<int> encoded{0};
  std::atomic<int> refusedAfterClose{0};
  std::thread capture([&] {
    Picture pic(64, 64);
    // Runs until it has seen the close a few times, as a capture loop that
    // has not yet been told to stop would.
    while (refusedAfterClose.load() < 3) {
      const bool wasClosed = closed.load();
      auto out = enc->Encode(pic.view);
      if (out.ok()) {
        ++encoded;
        EXPECT_FALSE(wasClosed);
      } else {
        EXPECT_EQ(out.error().Message(), "encoder is closed");
        if (wasClosed) ++refusedAfterClose;
      }
    }
  });
  while (encoded.load() < 10) std::this_thread::yield();
  enc->Close();
  closed = true;
  capture.join();
  EXPECT_GT(refusedAfterClose.load(), 0);
  EXPECT_EQ(fake_->destroys, 1);
  // TearDown checks that nothing reached the destroyed instance.
}

}  // namespace
}  // namespace tavrin::video
