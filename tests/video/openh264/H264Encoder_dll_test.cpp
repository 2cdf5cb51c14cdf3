// The encoder against the OpenH264 DLL cross-built from Debian's sources,
// placed next to this executable under the name the helper searches for.
// The DLL's own decoder reads back what its encoder produced: it exercises
// every structure and interface slot the helper hands across the DLL
// boundary (the parameters, the source picture, the frame and layer
// records, Initialize, EncodeFrame, ForceIntraFrame, Uninitialize).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "CapturedLog.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "video/H264Encoder.h"
#include "video/H264Parameters.h"
#include "video/OpenH264.h"
#include "video/OpenH264Loader.h"

namespace tavrin::video {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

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

// A gradient with a flat window and fine stripes, shifted right by `shift`.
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
  int frames = 0;
  double lumaError = -1;  // first picture against the source, over 1920 x 1080
};

// Decodes access units in order with the DLL's own decoder.
Decoded decodeSequence(const std::vector<std::vector<uint8_t>>& aus, const I420Picture& source) {
  Decoded d;
  const OpenH264Entries* lib = OpenH264::Entries();
  ISVCDecoder* decoder = nullptr;
  if (lib == nullptr || lib->createDecoder(&decoder) != 0 || decoder == nullptr) return d;
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (decoder->Initialize(&param) == 0) {
    for (const std::vector<uint8_t>& au : aus) {
      unsigned char* planes[3] = {};
      SBufferInfo info{};
      decoder->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
      if (info.iBufferStatus != 1) continue;
      if (d.frames++ > 0) continue;
      d.width = info.UsrData.sSystemBuffer.iWidth;
      d.height = info.UsrData.sSystemBuffer.iHeight;
      const int stride = info.UsrData.sSystemBuffer.iStride[0];
      if (d.width < 1920 || d.height < 1080) continue;
      double sum = 0;
      for (int y = 0; y < 1080; ++y) {
        for (int x = 0; x < 1920; ++x) {
          sum += std::abs(int(planes[0][y * stride + x]) - int(source.Y()[y * source.LumaStride() + x]));
        }
      }
      d.lumaError = sum / (1920.0 * 1080.0);
    }
    decoder->Uninitialize();
  }
  lib->destroyDecoder(decoder);
  return d;
}

class H264EncoderDLL : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    OpenH264Loader loader;
    const Error err = loader.Load();
    ASSERT_TRUE(err.IsNil()) << err.Message();
  }
};

TEST(OpenH264SearchDLL, FileNextToTheExecutableIsFoundFirst) {
  testing::ScopedCapture log;
  OpenH264Loader loader;
  ASSERT_TRUE(loader.Load().IsNil());
  const Result<std::string> exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.ok());
  const std::string beside = platform::JoinPath(platform::DirectoryOf(exe.value()), "openh264-2.4.1-win64.dll");
  EXPECT_THAT(log->Lines(), ElementsAre("[OpenH264] Executable path: " + exe.value(),
                                        "[OpenH264] Executable dir: " + platform::DirectoryOf(exe.value()),
                                        "[OpenH264] Trying path: " + beside,
                                        "[OpenH264] SUCCESS: Loaded from " + beside));
  OpenH264Version version{};
  OpenH264::Entries()->getCodecVersionEx(&version);
  EXPECT_EQ(version.uMajor, 2u);
  std::printf("OpenH264 DLL version %u.%u.%u\n", version.uMajor, version.uMinor, version.uRevision);
}

TEST_F(H264EncoderDLL, FullHDStreamDecodesAndAForcedIDRRestartsIt) {
  auto created = NewH264EncoderWithTimeout(1920, 1080, 1'500'000, 15s);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  std::shared_ptr<H264Encoder> enc = created.value();
  EXPECT_EQ(enc->Width(), 1920);
  EXPECT_EQ(enc->Height(), 1088);

  const I420Picture first = desktop(0);
  std::vector<std::vector<uint8_t>> aus;
  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      ASSERT_TRUE(enc->ForceIntraFrame().IsNil());
    }
    auto au = i == 0 ? enc->Encode(first) : enc->Encode(desktop(8 * i));
    ASSERT_TRUE(au.ok()) << au.error().Message();
    ASSERT_FALSE(au.value().empty());
    aus.push_back(au.value());
  }
  enc->Close();
  EXPECT_THAT(nalTypes(aus[0]), ElementsAre(7, 8, 5));
  EXPECT_THAT(nalTypes(aus[1]), ElementsAre(1));
  EXPECT_THAT(nalTypes(aus[2]), ElementsAre(7, 8, 5));
  EXPECT_EQ(enc->FrameIndex(), 3);

  const Decoded d = decodeSequence(aus, first);
  EXPECT_EQ(d.frames, 3);
  EXPECT_EQ(d.width, 1920);
  EXPECT_GE(d.height, 1080);
  EXPECT_GE(d.lumaError, 0.0);
  EXPECT_LT(d.lumaError, 3.0);
}

TEST_F(H264EncoderDLL, LibraryRejectsAnImpossibleSize) {
  auto created = NewH264EncoderInternal(0, 0, 1'500'000);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Message().rfind("failed to initialize H264 encoder: ", 0), 0u);
}

}  // namespace
}  // namespace tavrin::video
