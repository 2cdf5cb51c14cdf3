#include "video/H264Parameters.h"

#include <algorithm>

namespace tavrin::video {

namespace {

constexpr uint8_t kNALTypeSPS = 7;

// NAL payload <-> RBSP: emulation prevention bytes (section 7.4.1).
std::vector<uint8_t> toRBSP(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size());
  int zeros = 0;
  for (uint8_t b : payload) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

void appendEscaped(std::vector<uint8_t>& out, std::span<const uint8_t> rbsp) {
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
}

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  uint32_t bit() {
    if (pos_ >= data_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int leading = 0;
    while (ok_ && bit() == 0) {
      if (++leading > 31) {
        ok_ = false;
        return 0;
      }
    }
    return (leading == 0) ? 0 : ((1u << leading) - 1 + bits(leading));
  }
  int32_t se() {
    const uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class BitWriter {
 public:
  void bit(uint32_t b) {
    if (n_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  void bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(uint32_t v) {
    const uint64_t x = static_cast<uint64_t>(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    for (int i = len; i >= 0; --i) bit(static_cast<uint32_t>((x >> i) & 1));
  }
  // Bits [from, to) of data, verbatim.
  void copy(std::span<const uint8_t> data, size_t from, size_t to) {
    for (size_t p = from; p < to; ++p) bit((data[p / 8] >> (7 - p % 8)) & 1);
  }
  std::vector<uint8_t> finish() && {
    bit(1);  // rbsp_stop_one_bit, then zeros to the byte boundary
    return std::move(out_);
  }

 private:
  std::vector<uint8_t> out_;
  size_t n_ = 0;
};

// Where the parts of an SPS lie in its RBSP, in bits.
struct SPSLayout {
  size_t croppingFlag = 0;  // the frame_cropping_flag
  bool hasVUI = false;
  size_t vuiStart = 0;       // first VUI field (aspect_ratio_info_present_flag)
  size_t signalTypeStart = 0;  // video_signal_type_present_flag
  size_t signalTypeEnd = 0;
  size_t vuiEnd = 0;  // after the last VUI field
  int chromaFormat = 1;
  bool frameMBsOnly = true;
  SPSInfo info;
};

void skipHRD(BitReader& r) {
  const uint32_t count = r.ue() + 1;
  if (count > 32) {
    r.bits(64 * 8);  // out of range: force a read past the end
    return;
  }
  r.bits(8);
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    r.ue();
    r.ue();
    r.bit();
  }
  r.bits(20);
}

std::optional<SPSLayout> parse(std::span<const uint8_t> rbsp) {
  BitReader r(rbsp);
  SPSLayout l;
  const uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  static constexpr uint32_t kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) != std::end(kHighProfiles)) {
    l.chromaFormat = static_cast<int>(r.ue());
    if (l.chromaFormat == 3) r.bit();
    r.ue();
    r.ue();
    r.bit();
    if (r.bit() != 0) return std::nullopt;  // scaling matrices: not needed for our encoder's output
  }
  r.ue();  // log2_max_frame_num_minus4
  const uint32_t pocType = r.ue();
  if (pocType == 0) {
    r.ue();
  } else if (pocType == 1) {
    r.bit();
    r.se();
    r.se();
    const uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (uint32_t i = 0; i < cycle; ++i) r.se();
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  const uint32_t widthMBs = r.ue() + 1;
  const uint32_t heightMapUnits = r.ue() + 1;
  l.frameMBsOnly = r.bit() != 0;
  if (!l.frameMBsOnly) r.bit();
  r.bit();  // direct_8x8_inference_flag
  if (!r.ok() || widthMBs > 1024 || heightMapUnits > 1024 || l.chromaFormat > 3) return std::nullopt;
  l.info.codedWidth = static_cast<int>(widthMBs * 16);
  l.info.codedHeight = static_cast<int>(heightMapUnits * 16 * (l.frameMBsOnly ? 1 : 2));

  l.croppingFlag = r.pos();
  int cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (r.bit() != 0) {
    cropLeft = static_cast<int>(r.ue());
    cropRight = static_cast<int>(r.ue());
    cropTop = static_cast<int>(r.ue());
    cropBottom = static_cast<int>(r.ue());
  }
  const int unitX = (l.chromaFormat == 1 || l.chromaFormat == 2) ? 2 : 1;
  const int unitY = ((l.chromaFormat == 1) ? 2 : 1) * (l.frameMBsOnly ? 1 : 2);
  l.info.visibleWidth = l.info.codedWidth - unitX * (cropLeft + cropRight);
  l.info.visibleHeight = l.info.codedHeight - unitY * (cropTop + cropBottom);

  l.hasVUI = r.bit() != 0;
  if (l.hasVUI) {
    l.vuiStart = r.pos();
    if (r.bit() != 0 && r.bits(8) == 255) r.bits(32);  // aspect ratio, SAR
    if (r.bit() != 0) r.bit();                           // overscan
    l.signalTypeStart = r.pos();
    if (r.bit() != 0) {
      l.info.videoSignalType = true;
      r.bits(3);
      l.info.fullRange = r.bit() != 0;
      if (r.bit() != 0) {
        l.info.colourPrimaries = static_cast<int>(r.bits(8));
        l.info.transferCharacteristics = static_cast<int>(r.bits(8));
        l.info.matrixCoefficients = static_cast<int>(r.bits(8));
      }
    }
    l.signalTypeEnd = r.pos();
    if (r.bit() != 0) {  // chroma location
      r.ue();
      r.ue();
    }
    if (r.bit() != 0) r.bits(65);  // timing info
    const bool nalHRD = r.bit() != 0;
    if (nalHRD) skipHRD(r);
    const bool vclHRD = r.bit() != 0;
    if (vclHRD) skipHRD(r);
    if (nalHRD || vclHRD) r.bit();
    r.bit();  // pic_struct_present_flag
    if (r.bit() != 0) {
      r.bit();
      for (int i = 0; i < 6; ++i) r.ue();
    }
    l.vuiEnd = r.pos();
  }
  if (!r.ok()) return std::nullopt;
  return l;
}

bool isSPS(std::span<const uint8_t> nal) { return !nal.empty() && (nal[0] & 0x1f) == kNALTypeSPS; }

}  // namespace

std::optional<SPSInfo> ParseSPS(std::span<const uint8_t> nal) {
  if (!isSPS(nal)) return std::nullopt;
  const std::vector<uint8_t> rbsp = toRBSP(nal.subspan(1));
  std::optional<SPSLayout> layout = parse(rbsp);
  if (!layout) return std::nullopt;
  return layout->info;
}

std::optional<std::vector<uint8_t>> RewriteSPS(std::span<const uint8_t> nal, int width, int height) {
  if (!isSPS(nal)) return std::nullopt;
  const std::vector<uint8_t> rbsp = toRBSP(nal.subspan(1));
  std::optional<SPSLayout> parsed = parse(rbsp);
  if (!parsed) return std::nullopt;
  const SPSLayout& l = *parsed;

  const int unitX = (l.chromaFormat == 1 || l.chromaFormat == 2) ? 2 : 1;
  const int unitY = ((l.chromaFormat == 1) ? 2 : 1) * (l.frameMBsOnly ? 1 : 2);
  const int cropRight = width > 0 && width < l.info.codedWidth ? (l.info.codedWidth - width) / unitX : 0;
  const int cropBottom = height > 0 && height < l.info.codedHeight ? (l.info.codedHeight - height) / unitY : 0;

  BitWriter w;
  w.copy(rbsp, 0, l.croppingFlag);
  if (cropRight > 0 || cropBottom > 0) {
    w.bit(1);
    w.ue(0);
    w.ue(static_cast<uint32_t>(cropRight));
    w.ue(0);
    w.ue(static_cast<uint32_t>(cropBottom));
  } else {
    w.bit(0);
  }
  w.bit(1);  // vui_parameters_present_flag
  if (l.hasVUI) {
    w.copy(rbsp, l.vuiStart, l.signalTypeStart);
  } else {
    w.bits(0, 2);  // no aspect ratio, no overscan information
  }
  w.bit(1);                   // video_signal_type_present_flag
  w.bits(5, 3);               // video_format: unspecified
  w.bit(0);                   // video_full_range_flag: limited range
  w.bit(1);                   // colour_description_present_flag
  w.bits(kColourSMPTE170M, 8);  // colour_primaries
  w.bits(kColourSMPTE170M, 8);  // transfer_characteristics
  w.bits(kColourSMPTE170M, 8);  // matrix_coefficients
  if (l.hasVUI) {
    w.copy(rbsp, l.signalTypeEnd, l.vuiEnd);
  } else {
    w.bits(0, 6);  // chroma location, timing, NAL and VCL HRD, pic_struct, bitstream restriction
  }
  const std::vector<uint8_t> out = std::move(w).finish();

  std::vector<uint8_t> result;
  result.reserve(out.size() + 8);
  result.push_back(nal[0]);
  appendEscaped(result, out);
  return result;
}

void SignalColourAndCropping(std::vector<uint8_t>& au, int width, int height) {
  // Annex-B: NAL units after 00 00 01 (or 00 00 00 01) start codes.
  struct Unit {
    size_t start, end;  // payload bounds
  };
  std::vector<Unit> units;
  size_t i = 0;
  const size_t n = au.size();
  auto nextStart = [&](size_t from) -> size_t {
    for (size_t p = from; p + 2 < n; ++p) {
      if (au[p] == 0 && au[p + 1] == 0 && au[p + 2] == 1) return p;
    }
    return n;
  };
  i = nextStart(0);
  bool anySPS = false;
  while (i < n) {
    const size_t payload = i + 3;
    size_t next = nextStart(payload);
    size_t end = next;
    while (end > payload && end < n && au[end - 1] == 0) --end;  // the zero before a 4-byte start code
    units.push_back({payload, end});
    if (payload < n && (au[payload] & 0x1f) == kNALTypeSPS) anySPS = true;
    i = next;
  }
  if (!anySPS) return;

  std::vector<uint8_t> out;
  out.reserve(au.size() + 16);
  size_t copied = 0;
  for (const Unit& u : units) {
    const std::span<const uint8_t> nal(au.data() + u.start, u.end - u.start);
    if (!isSPS(nal)) continue;
    std::optional<std::vector<uint8_t>> rewritten = RewriteSPS(nal, width, height);
    if (!rewritten) continue;
    out.insert(out.end(), au.begin() + static_cast<ptrdiff_t>(copied), au.begin() + static_cast<ptrdiff_t>(u.start));
    out.insert(out.end(), rewritten->begin(), rewritten->end());
    copied = u.end;
  }
  if (copied == 0) return;
  out.insert(out.end(), au.begin() + static_cast<ptrdiff_t>(copied), au.end());
  au = std::move(out);
}

}  // namespace tavrin::video
