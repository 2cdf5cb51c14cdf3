#include "rtc/sdp/CodecMatch.h"

#include "rtc/sdp/H264Format.h"
#include "rtc/sdp/detail/Tokens.h"

namespace tavrin::rtc::sdp {

namespace {

// 0 when the offered format cannot carry the codec, else higher is better.
int score(const RTPCodecParameters& codec, const MediaFormat& format) {
  if (!detail::EqualNoCase(codec.EncodingName(), format.EncodingName)) return 0;
  if (codec.ClockRate != format.ClockRate) return 0;
  // An rtpmap without a channel count means one channel for audio (RFC 8866 §6.6).
  const auto channels = [](uint16_t c) { return c == 0 ? 1 : c; };
  if (channels(codec.Channels) != channels(format.Channels)) return 0;
  if (!detail::EqualNoCase(codec.EncodingName(), "H264")) return 1;

  const auto ours = ParseH264Format(codec.SDPFmtpLine);
  const auto theirs = ParseH264Format(format.Fmtp);
  if (!ours || !theirs || !H264Compatible(*ours, *theirs)) return 0;
  if (!ours->ProfileLevelID.empty() && detail::EqualNoCase(ours->ProfileLevelID, theirs->ProfileLevelID)) return 3;
  return ours->Profile == theirs->Profile ? 2 : 1;
}

}  // namespace

std::optional<RTPCodecParameters> MatchCodec(const std::vector<RTPCodecParameters>& registered,
                                             const MediaDescription& offered) {
  for (const auto& codec : registered) {
    const MediaFormat* best = nullptr;
    int bestScore = 0;
    for (const auto& format : offered.RTPFormats) {
      const int s = score(codec, format);
      if (s > bestScore) {
        best = &format;
        bestScore = s;
      }
    }
    if (best != nullptr) {
      RTPCodecParameters chosen = codec;
      chosen.PayloadType = best->PayloadType;
      return chosen;
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::rtc::sdp
