#include "webrtc/StackBuild.h"

#include "common/Log.h"
#include "rtc/api/DefaultProcessors.h"

namespace tavrin::webrtc {

namespace {

constexpr auto kDisconnectedTimeout = std::chrono::seconds(5);
// Counted on top of the disconnected timeout: "failed" after 30 s of silence.
constexpr auto kFailedTimeout = std::chrono::seconds(25);
constexpr auto kKeepAliveInterval = std::chrono::seconds(2);

}  // namespace

std::vector<rtc::ICEServer> DefaultSTUNServers() {
  return {
      rtc::ICEServer{{"stun:stun.l.google.com:19302"}, "", ""},
      rtc::ICEServer{{"stun:stun1.l.google.com:19302"}, "", ""},
      rtc::ICEServer{{"stun:stun2.l.google.com:19302"}, "", ""},
  };
}

rtc::Configuration SessionConfiguration(const std::vector<ICEServer>& servers) {
  rtc::Configuration config;
  for (const ICEServer& s : servers) {
    rtc::ICEServer out;
    out.URLs = s.URLs;
    if (!s.Username.empty()) {
      out.Username = s.Username;
      out.Credential = s.Credential;
    }
    config.ICEServers.push_back(std::move(out));
  }
  if (config.ICEServers.empty()) config.ICEServers = DefaultSTUNServers();
  return config;
}

Result<rtc::CodecRegistry> RegisterH264Codec() {
  rtc::CodecRegistry codecs;
  rtc::RTPCodecParameters h264;
  h264.MimeType = kH264MimeType;
  h264.ClockRate = kH264ClockRate;
  h264.Channels = 0;
  h264.SDPFmtpLine = kH264FmtpLine;
  h264.PayloadType = kH264PayloadType;
  if (Error err = codecs.RegisterCodec(std::move(h264), rtc::RTPCodecType::Video)) {
    return Error::Wrap("failed to register H264 codec: ", err);
  }
  return codecs;
}

Result<rtc::ProcessorRegistry> RegisterProcessors(StackBuild build, rtc::CodecRegistry& codecs) {
  rtc::ProcessorRegistry processors;
  if (build == StackBuild::Session) processors.AddPeriodicPLIGenerator();
  if (Error err = rtc::RegisterDefaultProcessors(processors, codecs)) {
    return Error::Wrap("failed to register interceptors: ", err);
  }
  return processors;
}

rtc::SettingEngine MakeSettings() {
  rtc::SettingEngine settings;
  settings.SetMulticastDNSMode(rtc::MulticastDNSMode::Disabled);
  settings.SetICETimeouts(kDisconnectedTimeout, kFailedTimeout, kKeepAliveInterval);
  return settings;
}

Result<std::unique_ptr<rtc::PeerConnection>> CreatePeerConnection(const rtc::API& api,
                                                                  const rtc::Configuration& config) {
  auto pc = rtc::PeerConnection::Create(api, config);
  if (!pc) return Error::Wrap("failed to create peer connection: ", pc.error());
  return std::move(pc.value());
}

Result<std::unique_ptr<rtc::API>> BuildAPI(StackBuild build) {
  auto codecs = RegisterH264Codec();
  if (!codecs) return codecs.error();
  auto processors = RegisterProcessors(build, codecs.value());
  if (!processors) return processors.error();
  rtc::SettingEngine settings = MakeSettings();
  if (build == StackBuild::Session) Log("[WebRTC] ICE settings: mDNS=disabled, timeouts=5s/25s/2s");
  return std::make_unique<rtc::API>(std::move(codecs.value()), std::move(processors.value()), std::move(settings));
}

}  // namespace tavrin::webrtc
