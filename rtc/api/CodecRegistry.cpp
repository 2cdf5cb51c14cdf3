#include "rtc/api/CodecRegistry.h"

#include <algorithm>

#include "common/Str.h"

namespace tavrin::rtc {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Error CodecRegistry::RegisterCodec(RTPCodecParameters codec, RTPCodecType kind) {
  if (codec.MimeType.empty()) return Error::New("codec has no MIME type");
  const std::string_view other = kind == RTPCodecType::Video ? "audio/" : "video/";
  if (startsWithNoCase(codec.MimeType, other)) {
    return Error::New(Cat("codec ", Quote(codec.MimeType), " cannot be registered as ", RTPCodecTypeName(kind)));
  }
  if (codec.ClockRate == 0) return Error::New(Cat("codec ", Quote(codec.MimeType), " has no clock rate"));
  if (codec.PayloadType > 127) {
    return Error::New(Cat("payload type ", static_cast<int>(codec.PayloadType), " is outside 0..127"));
  }
  for (const auto* list : {&videoCodecs_, &audioCodecs_}) {
    for (const auto& existing : *list) {
      if (existing.PayloadType == codec.PayloadType) {
        return Error::New(Cat("payload type ", static_cast<int>(codec.PayloadType), " is already registered for ",
                              Quote(existing.MimeType)));
      }
    }
  }
  codecs(kind).push_back(std::move(codec));
  return Error();
}

Error CodecRegistry::RegisterHeaderExtension(std::string_view uri, RTPCodecType kind) {
  if (uri.empty()) return Error::New("header extension has no URI");
  auto& list = extensions(kind);
  if (std::find(list.begin(), list.end(), uri) == list.end()) list.emplace_back(uri);
  return Error();
}

void CodecRegistry::AddFeedbackToCodecs(RTPCodecType kind, const RTCPFeedback& feedback) {
  for (auto& codec : codecs(kind)) codec.Feedback.push_back(feedback);
}

const std::vector<RTPCodecParameters>& CodecRegistry::Codecs(RTPCodecType kind) const {
  return kind == RTPCodecType::Video ? videoCodecs_ : audioCodecs_;
}

const std::vector<std::string>& CodecRegistry::HeaderExtensions(RTPCodecType kind) const {
  return kind == RTPCodecType::Video ? videoExtensions_ : audioExtensions_;
}

std::vector<RTPCodecParameters>& CodecRegistry::codecs(RTPCodecType kind) {
  return kind == RTPCodecType::Video ? videoCodecs_ : audioCodecs_;
}

std::vector<std::string>& CodecRegistry::extensions(RTPCodecType kind) {
  return kind == RTPCodecType::Video ? videoExtensions_ : audioExtensions_;
}

}  // namespace tavrin::rtc
