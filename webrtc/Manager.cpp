#include "webrtc/Manager.h"

#include <array>
#include <mutex>
#include <thread>

#include "common/DetachedTask.h"
#include "common/Log.h"
#include "common/Mailbox.h"
#include "common/Str.h"
#include "rtc/ice/Random.h"
#include "video/H264Encoder.h"
#include "webrtc/StackBuild.h"

namespace tavrin::webrtc {

namespace {

constexpr int kTestWidth = 1920;
constexpr int kTestHeight = 1080;
constexpr int kTestBitrate = 1'500'000;

// The least the bandwidth estimate may lower a session's encoder to: below
// it a desktop at these sizes is no longer legible, and a slower path is
// better served by the frames that still get through.
constexpr int64_t kMinAdaptiveBitrate = 150'000;
constexpr const char* kTrackID = "video";
constexpr const char* kStreamID = "screen";
constexpr const char* kInputChannelLabel = "input";

}  // namespace

const std::string_view minimalSDP =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:test\r\n"
    "a=ice-pwd:selfcheckpwdselfcheckpwd\r\n"
    "a=fingerprint:sha-256 "
    "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";

Manager::Manager(ManagerOptions options)
    : loader_(options.loader ? options.loader : std::make_shared<video::OpenH264Loader>()),
      options_(std::move(options)) {}

Manager::~Manager() {
  std::unique_lock lock(mu_);
  for (auto& [id, session] : sessions_) session->Stop();
}

std::unique_ptr<Manager> Manager::NewManager(ManagerOptions options) {
  std::unique_ptr<Manager> m(new Manager(std::move(options)));
  m->runSelfTest();
  return m;
}

void Manager::runSelfTest() {
  Log("[WebRTC] NewManager: Pre-loading OpenH264...");
  if (Error err = loadOpenH264()) {
    Log(Cat("[WebRTC] NewManager: OpenH264 pre-load failed: ", err));
    loader_->SetLoadErr(err);
    return;
  }
  Log("[WebRTC] NewManager: OpenH264 pre-loaded successfully");

  Log("[WebRTC] NewManager: Testing encoder creation (1st)...");
  auto first = video::NewH264EncoderWithTimeout(kTestWidth, kTestHeight, kTestBitrate, options_.testEncoderLimit);
  if (!first) {
    Log(Cat("[WebRTC] NewManager: Test encoder 1st creation failed: ", first.error()));
    loader_->SetLoadErr(Error::Wrap("encoder test failed: ", first.error()));
    return;
  }
  Log("[WebRTC] NewManager: Test encoder 1st created, closing...");
  first.value()->Close();

  // An encoder can be made again after one was closed in this process.
  Log("[WebRTC] NewManager: Testing encoder creation (2nd)...");
  auto second = video::NewH264EncoderWithTimeout(kTestWidth, kTestHeight, kTestBitrate, options_.testEncoderLimit);
  if (!second) {
    Log(Cat("[WebRTC] NewManager: Test encoder 2nd creation failed: ", second.error()));
    loader_->SetLoadErr(Error::Wrap("encoder re-creation test failed: ", second.error()));
    return;
  }
  second.value()->Close();
  Log("[WebRTC] NewManager: Both test encoders created and closed successfully");

  Log("[WebRTC] NewManager: Testing peer connection creation...");
  if (Error err = testPeerConnection()) {
    Log(Cat("[WebRTC] NewManager: Peer connection test failed: ", err));
    loader_->SetLoadErr(Error::Wrap("peer connection test failed: ", err));
    return;
  }
  Log("[WebRTC] NewManager: Peer connection test passed");
}

Error Manager::testPeerConnection() {
  Result<std::unique_ptr<rtc::API>> api = BuildAPI(StackBuild::SelfTest);
  if (!api) return api.error();
  Log("[WebRTC] testPeerConnection: Creating peer connection...");
  auto created = CreatePeerConnection(*api.value(), rtc::Configuration{});
  if (!created) return created.error();
  // Shared with the task that applies the offer, which may outlive the
  // wait; the stack instance goes with it.
  struct Stack {
    std::unique_ptr<rtc::API> api;
    std::unique_ptr<rtc::PeerConnection> pc;  // goes before the instance it refers to
  };
  auto stack = std::make_shared<Stack>();
  stack->api = std::move(api.value());
  stack->pc = std::move(created.value());

  Log("[WebRTC] testPeerConnection: Testing SetRemoteDescription with minimal SDP...");
  auto result = Mailbox<Error>::Make();
  const SteadyTime deadline = SteadyClock::now() + options_.testOfferLimit;
  if (Error err = StartDetachedTask([stack, result, apply = options_.applyTestOffer] {
        const rtc::sdp::RTCSessionDescription offer{rtc::sdp::SDPType::Offer, std::string(minimalSDP)};
        result->Put(apply ? apply(*stack->pc, offer) : stack->pc->SetRemoteDescription(offer));
      })) {
    stack->pc->Close();
    return err;
  }

  std::optional<Error> outcome = result->TakeUntil(deadline);
  if (!outcome) {
    stack->pc->Close();
    return Error::New("SetRemoteDescription test timed out after 10 seconds", ErrorKind::Timeout);
  }
  // What the stack thinks of the offer does not matter: it answered.
  if (*outcome) {
    Log(Cat("[WebRTC] testPeerConnection: SetRemoteDescription returned error (expected for minimal SDP): ",
            *outcome));
  } else {
    Log("[WebRTC] testPeerConnection: SetRemoteDescription succeeded");
  }
  Log("[WebRTC] testPeerConnection: Peer connection created, closing...");
  stack->pc->Close();
  Log("[WebRTC] testPeerConnection: Peer connection closed");
  return Error();
}

std::shared_ptr<Session> Manager::SessionFor(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

int Manager::GetActiveSessions() {
  std::shared_lock lock(mu_);
  int n = 0;
  for (const auto& [id, s] : sessions_) n += s->Active.load() ? 1 : 0;
  return n;
}

void Manager::Forget(const std::string& id, const std::shared_ptr<Session>& session) {
  std::unique_lock lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end() && it->second == session) sessions_.erase(it);
}

void Manager::StopSession(const std::string& id) {
  std::shared_ptr<Session> s = SessionFor(id);
  if (s) s->Stop();
}

Result<std::shared_ptr<Session>> Manager::CreateSession(const SessionConfig& config, SignalCallback onSignal,
                                                        InputCallback onInput) {
  Log(Cat("[WebRTC] CreateSession starting for session ", config.SessionID));
  std::unique_lock lock(mu_);

  if (Error loadErr = loader_->LoadErr()) {
    Log(Cat("[WebRTC] OpenH264 not available (pre-load failed): ", loadErr));
    return Error::Wrap("WebRTC remote desktop not available: H.264 encoder failed to initialize: ", loadErr);
  }
  if (!loader_->Loaded()) {
    Log("[WebRTC] Loading OpenH264...");
    if (Error err = loadOpenH264()) return Error::Wrap("failed to load OpenH264: ", err);
  }
  Log("[WebRTC] OpenH264 loaded successfully");

  if (auto it = sessions_.find(config.SessionID); it != sessions_.end()) it->second->Stop();

  rtc::Configuration rtcConfig = SessionConfiguration(config.ICEServers);
  if (config.ICEServers.empty() && options_.session.defaultSTUNServers) {
    rtcConfig.ICEServers = *options_.session.defaultSTUNServers;
  }
  const VideoConstraints v = getVideoConstraints(config.Quality);
  Log(Cat("[WebRTC] Using quality-based dimensions: ", v.Width, "x", v.Height));
  Log(Cat("[WebRTC] Quality settings: fps=", v.FPS, ", bitrate=", v.Bitrate));
  Log(Cat("[WebRTC] Creating H.264 encoder with dims ", v.Width, "x", v.Height, ", bitrate ", v.Bitrate, "..."));
  Log("[WebRTC] About to call newH264Encoder...");
  auto encoder = video::NewH264EncoderWithTimeout(v.Width, v.Height, v.Bitrate, options_.session.encoderLimit);
  Log(Cat("[WebRTC] newH264Encoder returned, err=", encoder.error()));
  if (!encoder) return Error::Wrap("failed to create encoder: ", encoder.error());
  std::shared_ptr<video::H264Encoder> enc = encoder.value();
  Log(Cat("[WebRTC] H.264 encoder created successfully (internal dims: ", enc->Width(), "x", enc->Height(), ")"));

  Log("[WebRTC] Creating media engine...");
  auto codecs = RegisterH264Codec();
  if (!codecs) {
    enc->Close();
    return codecs.error();
  }
  Log("[WebRTC] Media engine created");
  auto processors = RegisterProcessors(StackBuild::Session, codecs.value());
  if (!processors) {
    enc->Close();
    return processors.error();
  }
  rtc::SettingEngine settings = MakeSettings();
  Log("[WebRTC] ICE settings: mDNS=disabled, timeouts=5s/25s/2s");
  if (options_.session.includeLoopbackCandidates) settings.SetIncludeLoopbackCandidate(true);
  auto api = std::make_unique<rtc::API>(std::move(codecs.value()), std::move(processors.value()), std::move(settings));

  Log("[WebRTC] Creating peer connection...");
  auto pc = CreatePeerConnection(*api, rtcConfig);
  if (!pc) {
    enc->Close();
    return pc.error();
  }
  Log("[WebRTC] Peer connection created");

  Log("[WebRTC] Creating video track...");
  rtc::media::RTPCodecParameters codec{kH264MimeType, kH264ClockRate, 0, kH264FmtpLine, {}};
  const rtc::ice::RandomSource random = rtc::ice::CryptoRandom();
  auto track = rtc::media::LocalSampleTrack::Create(std::move(codec), kTrackID, kStreamID,
                                                    [&] { return static_cast<uint32_t>(random()); });
  if (!track) {
    Log(Cat("[WebRTC] ERROR: Failed to create video track: ", track.error()));
    enc->Close();
    pc.value()->Close();
    return Error::Wrap("failed to create video track: ", track.error());
  }
  Log("[WebRTC] Video track created successfully");

  Log("[WebRTC] Adding video track to peer connection...");
  auto sender = pc.value()->AddTrack(track.value());
  if (!sender) {
    Log(Cat("[WebRTC] ERROR: Failed to add video track: ", sender.error()));
    enc->Close();
    pc.value()->Close();
    return Error::Wrap("failed to add video track: ", sender.error());
  }
  Log("[WebRTC] Video track added to peer connection");
  // Between the floor and the preset: a viewer that negotiated transport-wide
  // feedback gets its path's rate, never more than the preset; one that did
  // not gets the preset.
  sender.value()->SetBitrateBounds(kMinAdaptiveBitrate, v.Bitrate);

  Session::Parts parts;
  parts.id = config.SessionID;
  parts.quality = config.Quality;
  parts.fps = v.FPS;
  parts.api = std::move(api);
  parts.pc = std::move(pc.value());
  parts.track = track.value();
  parts.sender = sender.value();
  parts.encoder = enc;
  parts.onSignal = std::move(onSignal);
  parts.onInput = std::move(onInput);
  parts.options = options_.session;
  std::shared_ptr<Session> session(new Session(std::move(parts)));

  // Reliable and ordered, announced in-band (DCEP); the stack picks the
  // stream id once the association is up.
  Log("[WebRTC] Creating data channel...");
  rtc::sctp::ChannelOptions channelOptions;
  channelOptions.ordered = true;
  auto channel = options_.createDataChannel
                     ? options_.createDataChannel(session->PeerConnection(), kInputChannelLabel, channelOptions)
                     : session->PeerConnection().CreateDataChannel(kInputChannelLabel, channelOptions);
  if (!channel) {
    Log(Cat("[WebRTC] ERROR: Failed to create data channel: ", channel.error()));
    enc->Close();
    session->PeerConnection().Close();
    session->ctx_.Cancel();
    return Error::Wrap("failed to create data channel: ", channel.error());
  }
  Log("[WebRTC] Data channel created");
  session->attachInputChannel(std::move(channel.value()));

  session->installHandlers();
  Log("[WebRTC] Storing session in manager...");
  // Stopped sessions are forgotten here: each still holds its socket and
  // buffers, and every viewer connection brings a new ID, so keeping them
  // would grow a long-lived helper with every viewer it ever served.
  std::erase_if(sessions_, [](const auto& entry) { return !entry.second->Active.load(); });
  sessions_[config.SessionID] = session;
  Log(Cat("WebRTC session ", config.SessionID, " created (quality: ", config.Quality, ", ", v.Width, "x", v.Height,
          "@", v.FPS, "fps, ", v.Bitrate / 1000, "kbps)"));
  return session;
}

}  // namespace tavrin::webrtc
