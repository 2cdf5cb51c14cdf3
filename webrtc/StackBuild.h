// The two ways this program builds a WebRTC stack instance and its peer
// connection: the throw-away one of the start-up self-test and the one of a
// viewer session. Both register exactly one codec (H.264, payload type 96)
// before the default processor set, so the set's feedback entries ("nack",
// "nack pli", "transport-cc") land on it; only the session build adds the
// periodic PLI generator and uses ICE servers.
//
// A build touches only what it makes, so builds may run on any thread at
// once. The steps are separate functions because the session's creation
// logs between them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/Result.h"
#include "rtc/api/API.h"
#include "rtc/api/Configuration.h"
#include "rtc/pc/PeerConnection.h"

namespace tavrin::webrtc {

enum class StackBuild { SelfTest, Session };

inline constexpr const char* kH264MimeType = "video/H264";
inline constexpr uint32_t kH264ClockRate = 90000;
inline constexpr uint8_t kH264PayloadType = 96;
inline constexpr const char* kH264FmtpLine = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

// The program's own ICE server record (a session's configuration).
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

// Used when a session names no ICE server: three public STUN servers, port 19302.
std::vector<rtc::ICEServer> DefaultSTUNServers();

// URLs copied; user name and credential only when the user name is set (a
// credential without a user name is dropped); the defaults when empty.
rtc::Configuration SessionConfiguration(const std::vector<ICEServer>& servers);

// Step 1: the codec registry with H.264.
// "failed to register H264 codec: %w".
Result<rtc::CodecRegistry> RegisterH264Codec();
// Step 2: the processor registry (session: periodic PLI generator first),
// default set registered with codecs. "failed to register interceptors: %w".
Result<rtc::ProcessorRegistry> RegisterProcessors(StackBuild build, rtc::CodecRegistry& codecs);
// Step 3: mDNS disabled, ICE timeouts 5 s / 25 s / 2 s.
rtc::SettingEngine MakeSettings();
// Step 5 on the instance of step 4. "failed to create peer connection: %w".
Result<std::unique_ptr<rtc::PeerConnection>> CreatePeerConnection(const rtc::API& api,
                                                                  const rtc::Configuration& config);

// Steps 1 to 4 in one go; the session build logs the settings line.
Result<std::unique_ptr<rtc::API>> BuildAPI(StackBuild build);

}  // namespace tavrin::webrtc
