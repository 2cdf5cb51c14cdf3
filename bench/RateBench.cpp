// The bit rate the encoder really sends for a busy desktop at 15 frames/s
// (tests/video/openh264/MovingDesktop.h), with its mean QP and the PSNR of
// what a viewer sees (a skipped picture leaves the one before on the
// screen). bench/encoder_rate.py runs it beside GStreamer's openh264enc on
// the same pictures and prints the table; this program does the parts
// that need our encoder or libavcodec:
//
//   rate_bench raw W H FRAMES
//       the sequence as raw I420 on stdout (W and H multiples of 16)
//   rate_bench ours W H FRAMES BITRATE MODE [NEW_BITRATE]
//       encodes and prints the figures. MODE: "before" (the encoder as
//       created: 30 frames/s, pictures stamped 33 ms apart), "after" (told
//       15 frames/s, pictures stamped with their instants) or "changed"
//       (as after, NEW_BITRATE set at 2 s, figures from 3 s on)
//   rate_bench stream W H FRAMES BITRATE FILE INDICES
//       the figures of an Annex B stream in FILE whose access units show
//       the pictures listed in INDICES (one number a line, in order)
//
// The figures line: "kbps=<sent> ratio=<sent/target> qp=<mean QP of the
// coded pictures> psnr=<mean luma PSNR of what is seen at each picture, dB>
// coded_psnr=<the same of the coded pictures alone> coded=<coded>/<pictures>".
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/video_enc_params.h>
}

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MovingDesktop.h"
#include "common/Log.h"
#include "video/H264Encoder.h"
#include "video/OpenH264Loader.h"

namespace {

using tavrin::video::I420Picture;
using tavrin::video::testing::MovingDesktop;

constexpr int kFps = 15;

class DiscardLog : public tavrin::LogSink {
 public:
  void WriteLine(std::string_view) override {}
};

struct Unit {
  int picture;  // the source picture it shows
  std::vector<uint8_t> bytes;
};

struct Figures {
  double kbps = 0, ratio = 0, qp = 0, psnr = 0, codedPSNR = 0;
  int coded = 0, pictures = 0;
};

double lumaPSNR(const AVFrame& decoded, const I420Picture& source) {
  double squares = 0;
  for (int y = 0; y < source.Height(); ++y) {
    const uint8_t* d = decoded.data[0] + static_cast<ptrdiff_t>(y) * decoded.linesize[0];
    const uint8_t* s = source.Y() + static_cast<ptrdiff_t>(y) * source.LumaStride();
    for (int x = 0; x < source.Width(); ++x) {
      const int e = int(d[x]) - int(s[x]);
      squares += e * e;
    }
  }
  const double mse = squares / (static_cast<double>(source.Width()) * source.Height());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The mean QP of a decoded picture's macroblocks, or -1 when the decoder
// did not export them.
double meanQP(const AVFrame& frame) {
  const AVFrameSideData* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_VIDEO_ENC_PARAMS);
  if (side == nullptr) return -1;
  const auto* params = reinterpret_cast<const AVVideoEncParams*>(side->data);
  if (params->nb_blocks == 0) return params->qp;
  double sum = 0;
  for (unsigned b = 0; b < params->nb_blocks; ++b) {
    sum += params->qp + av_video_enc_params_block(const_cast<AVVideoEncParams*>(params), b)->delta_qp;
  }
  return sum / params->nb_blocks;
}

// Decodes the units in order and measures pictures from .. frames - 1.
Figures analyse(const MovingDesktop& desktop, int frames, int from, int64_t target, const std::vector<Unit>& units) {
  Figures f;
  f.pictures = frames - from;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                 [](AVCodecContext* c) { avcodec_free_context(&c); });
  ctx->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    std::fprintf(stderr, "libavcodec has no H.264 decoder\n");
    std::exit(2);
  }
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> shown(av_frame_alloc(), [](AVFrame* p) { av_frame_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> next(av_frame_alloc(), [](AVFrame* p) { av_frame_free(&p); });

  // Decoded pictures come out in the units' order; a unit may be held back
  // until later input (or the flush) pushes it out.
  int64_t bytes = 0;
  double qpSum = 0, psnrSum = 0, codedPSNRSum = 0;
  int decoded = 0;        // units whose picture came out
  int measured = 0;       // source pictures measured
  int nextPicture = from;  // the first source picture not measured yet
  bool showing = false;   // a picture is on the screen
  // Every source picture before the given one sees the picture shown.
  auto showUpTo = [&](int picture) {
    for (; nextPicture < std::min(picture, frames); ++nextPicture) {
      if (!showing) continue;
      psnrSum += lumaPSNR(*shown, desktop.Frame(nextPicture));
      ++measured;
    }
  };
  auto receive = [&] {
    while (avcodec_receive_frame(ctx.get(), next.get()) >= 0) {
      const Unit& u = units[static_cast<size_t>(decoded)];
      showUpTo(u.picture);
      std::swap(shown, next);
      showing = true;
      ++decoded;
      if (u.picture >= from) {
        qpSum += meanQP(*shown);
        codedPSNRSum += lumaPSNR(*shown, desktop.Frame(u.picture));
        ++f.coded;
      }
    }
  };
  for (const Unit& u : units) {
    if (u.picture >= from) bytes += static_cast<int64_t>(u.bytes.size());
    if (av_new_packet(pkt.get(), static_cast<int>(u.bytes.size())) < 0) std::exit(2);
    std::copy(u.bytes.begin(), u.bytes.end(), pkt->data);
    avcodec_send_packet(ctx.get(), pkt.get());
    av_packet_unref(pkt.get());
    receive();
  }
  avcodec_send_packet(ctx.get(), nullptr);
  receive();
  showUpTo(frames);

  const double seconds = static_cast<double>(frames - from) / kFps;
  f.kbps = static_cast<double>(bytes) * 8 / seconds / 1000;
  f.ratio = f.kbps * 1000 / static_cast<double>(target);
  f.qp = f.coded > 0 ? qpSum / f.coded : 0;
  f.psnr = measured > 0 ? psnrSum / measured : 0;
  f.codedPSNR = f.coded > 0 ? codedPSNRSum / f.coded : 0;
  return f;
}

void print(const Figures& f) {
  std::printf("kbps=%.0f ratio=%.3f qp=%.1f psnr=%.2f coded_psnr=%.2f coded=%d/%d\n", f.kbps, f.ratio, f.qp, f.psnr,
              f.codedPSNR, f.coded, f.pictures);
}

int raw(const MovingDesktop& desktop, int frames) {
  for (int n = 0; n < frames; ++n) {
    const I420Picture pic = desktop.Frame(n);
    const auto bytes = pic.Bytes();
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
      if (w <= 0) return 1;
      done += static_cast<size_t>(w);
    }
  }
  return 0;
}

int ours(const MovingDesktop& desktop, int frames, int64_t bitrate, const std::string& mode, int64_t changed) {
  tavrin::video::OpenH264Loader loader;
  if (tavrin::Error err = loader.Load()) {
    std::fprintf(stderr, "OpenH264: %s\n", err.Message().c_str());
    return 2;
  }
  // The encoder is asked for the display's size; 1080 becomes 1088, the
  // sequence's own height.
  const int height = desktop.Height() == 1088 ? 1080 : desktop.Height();
  auto created = tavrin::video::NewH264EncoderInternal(desktop.Width(), height, bitrate);
  if (!created) {
    std::fprintf(stderr, "encoder: %s\n", created.error().Message().c_str());
    return 2;
  }
  std::shared_ptr<tavrin::video::H264Encoder> enc = created.value();
  const bool before = mode == "before";
  if (!before) {
    if (tavrin::Error err = enc->SetFrameRate(kFps)) {
      std::fprintf(stderr, "frame rate: %s\n", err.Message().c_str());
      return 2;
    }
  }
  const int changeAt = mode == "changed" ? 2 * kFps : -1;
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds tick(1'000'000'000 / kFps);
  std::vector<Unit> units;
  for (int n = 0; n < frames; ++n) {
    if (n == changeAt) {
      if (tavrin::Error err = enc->SetBitrate(changed)) {
        std::fprintf(stderr, "bitrate: %s\n", err.Message().c_str());
        return 2;
      }
    }
    const I420Picture pic = desktop.Frame(n);
    auto au = before ? enc->Encode(pic) : enc->Encode(pic, start + n * tick);
    if (!au) {
      std::fprintf(stderr, "encode: %s\n", au.error().Message().c_str());
      return 2;
    }
    if (!au.value().empty()) units.push_back(Unit{n, std::move(au.value())});
  }
  enc->Close();
  print(analyse(desktop, frames, changeAt >= 0 ? changeAt + kFps : 0, changeAt >= 0 ? changed : bitrate, units));
  return 0;
}

// Splits an Annex B stream into access units at each picture's first
// slice (or at the parameter sets and SEI before it).
std::vector<std::vector<uint8_t>> accessUnits(const std::vector<uint8_t>& stream) {
  std::vector<size_t> starts;  // of every NAL unit, start code included
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<std::vector<uint8_t>> units;
  bool sliceSeen = false;  // in the unit being built
  size_t unitStart = starts.empty() ? 0 : starts[0];
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t at = starts[k];
    const size_t header = at + (stream[at + 2] == 1 ? 3 : 4);
    const int type = stream[header] & 0x1f;
    const bool slice = type == 1 || type == 5;
    // A new picture: a non-slice after a slice, or a slice whose
    // first_mb_in_slice is 0 (its first bit, ue(v) of 0, is 1).
    const bool firstSlice = slice && header + 1 < stream.size() && (stream[header + 1] & 0x80) != 0;
    if (sliceSeen && (!slice || firstSlice)) {
      units.emplace_back(stream.begin() + static_cast<ptrdiff_t>(unitStart),
                         stream.begin() + static_cast<ptrdiff_t>(at));
      unitStart = at;
      sliceSeen = false;
    }
    sliceSeen = sliceSeen || slice;
  }
  if (!starts.empty()) units.emplace_back(stream.begin() + static_cast<ptrdiff_t>(unitStart), stream.end());
  return units;
}

int stream(const MovingDesktop& desktop, int frames, int64_t bitrate, const std::string& file,
           const std::string& indices) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ifstream list(indices);
  std::vector<int> pictures;
  for (int p; list >> p;) pictures.push_back(p);
  const std::vector<std::vector<uint8_t>> aus = accessUnits(bytes);
  if (aus.size() != pictures.size()) {
    std::fprintf(stderr, "%zu access units in %s, %zu indices in %s\n", aus.size(), file.c_str(), pictures.size(),
                 indices.c_str());
    return 2;
  }
  std::vector<Unit> units;
  for (size_t i = 0; i < aus.size(); ++i) units.push_back(Unit{pictures[i], aus[i]});
  print(analyse(desktop, frames, 0, bitrate, units));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto usage = [] {
    std::fprintf(stderr,
                 "usage: rate_bench raw W H FRAMES | ours W H FRAMES BITRATE before|after|changed [NEW_BITRATE] | "
                 "stream W H FRAMES BITRATE FILE INDICES\n");
    return 2;
  };
  if (argc < 5) return usage();
  const std::string command = argv[1];
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]), frames = std::atoi(argv[4]);
  if (width <= 0 || height <= 0 || width % 16 != 0 || height % 16 != 0 || frames <= 0) return usage();
  tavrin::logging::SetSink(std::make_shared<DiscardLog>());
  const MovingDesktop desktop(width, height);
  if (command == "raw") return raw(desktop, frames);
  if (argc < 7) return usage();
  const int64_t bitrate = std::atoll(argv[5]);
  if (command == "ours") {
    const std::string mode = argv[6];
    if (mode != "before" && mode != "after" && mode != "changed") return usage();
    if (mode == "changed" && argc < 8) return usage();
    return ours(desktop, frames, bitrate, mode, mode == "changed" ? std::atoll(argv[7]) : 0);
  }
  if (command == "stream" && argc >= 8) return stream(desktop, frames, bitrate, argv[6], argv[7]);
  return usage();
}
