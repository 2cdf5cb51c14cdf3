// The answerer of the browser interop tests: our WebRTC stack streaming a
// moving 1920x1080 test pattern, encoded with OpenH264, to whichever viewer
// the harness connects. Signalling is JSON lines: the viewer's offer and
// candidates on standard input; the answer, our candidates and state changes
// on standard output. Built like a session: the periodic PLI generator and
// the default processors, so a viewer that sends video gets our feedback;
// what the processors count is logged every two seconds.
//
//   rtc-stream-test [--drop-percent N] [--drop-incoming-percent N] [--exchange N]
//                   [--ice-server URL [--ice-username U --ice-credential C]]
//
// It creates the data channel "input" before the offer, as a session does.
// With --exchange N, once "input" is open it sends the text "exchange N"
// and then N binary messages (ExchangeMessage(i, 0)), and checks the N the
// viewer sends back (ExchangeMessage(i, 1)), reporting
// {"type":"exchange","received":N,"bad":B,"seconds":S} when all arrived.
//
// --ice-server adds a STUN or TURN server to the configuration ("turn:host:port"
// with a user name and credential gives relay candidates).
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/Ticker.h"
#include "rtc/api/DefaultProcessors.h"
#include "rtc/pc/PeerConnection.h"
#include "video/Convert.h"
#include "video/H264Encoder.h"
#include "video/H264Parameters.h"
#include "video/OpenH264Loader.h"
#include "webrtc/CaptureLoop.h"
#include "webrtc/KeyframeGate.h"
#include "webrtc/TrackWriter.h"

using namespace tavrin;
using json = nlohmann::json;

namespace {

std::mutex gOutMu;

void emit(const json& j) {
  std::lock_guard lock(gOutMu);
  std::fputs((j.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void logLine(const std::string& text) { emit({{"type", "log"}, {"text", text}}); }

constexpr int kWidth = 1920, kHeight = 1080, kFPS = 15;
const char* kFmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

// A gradient with a bright square that moves a little every frame.
void drawPattern(std::vector<uint8_t>& rgba, int frame) {
  const int sx = (frame * 24) % (kWidth - 200), sy = (frame * 12) % (kHeight - 200);
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = rgba.data() + static_cast<size_t>(y) * kWidth * 4;
    for (int x = 0; x < kWidth; ++x) {
      const bool square = x >= sx && x < sx + 200 && y >= sy && y < sy + 200;
      row[4 * x + 0] = square ? 250 : static_cast<uint8_t>(x * 255 / kWidth);
      row[4 * x + 1] = square ? 250 : static_cast<uint8_t>(y * 255 / kHeight);
      row[4 * x + 2] = square ? 40 : static_cast<uint8_t>((x + y + frame * 4) & 0xFF);
      row[4 * x + 3] = 255;
    }
  }
}

// Message i of side s of the data-channel exchange: 1 to 16384 bytes of a
// pattern both ends compute (the viewers in viewer.html and aiortc_viewer.py
// have the same function).
std::vector<uint8_t> ExchangeMessage(uint32_t i, uint32_t side) {
  std::vector<uint8_t> out(1 + (i * 7919 + side * 4099) % 16384);
  for (size_t j = 0; j < out.size(); ++j) out[j] = static_cast<uint8_t>(i * 31 + j * 7 + side * 101);
  return out;
}

Result<std::unique_ptr<rtc::API>> buildAPI() {
  rtc::CodecRegistry codecs;
  rtc::RTPCodecParameters h264;
  h264.MimeType = "video/H264";
  h264.ClockRate = 90000;
  h264.SDPFmtpLine = kFmtp;
  h264.PayloadType = 96;
  if (Error err = codecs.RegisterCodec(h264, rtc::RTPCodecType::Video)) return err;
  rtc::ProcessorRegistry processors;
  processors.AddPeriodicPLIGenerator();
  if (Error err = rtc::RegisterDefaultProcessors(processors, codecs)) return err;
  rtc::SettingEngine settings;
  settings.SetMulticastDNSMode(rtc::MulticastDNSMode::Disabled);
  settings.SetICETimeouts(std::chrono::seconds(5), std::chrono::seconds(25), std::chrono::seconds(2));
  return std::make_unique<rtc::API>(std::move(codecs), std::move(processors), std::move(settings));
}

std::string describe(const rtc::media::StreamStatistics& s) {
  std::string out = "stats:";
  for (const auto& in : s.inbound) {
    out += " in ssrc=" + std::to_string(in.ssrc) + " packets=" + std::to_string(in.packets) +
           " lost=" + std::to_string(in.packetsLost) +
           " jitter_ms=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(in.jitter).count()) +
           " nacks_sent=" + std::to_string(in.nacksSent) + " plis_sent=" + std::to_string(in.plisSent) + ";";
  }
  for (const auto& o : s.outbound) {
    out += " out ssrc=" + std::to_string(o.ssrc) + " packets=" + std::to_string(o.packets) +
           " nacks_received=" + std::to_string(o.nacksReceived) + " plis_received=" + std::to_string(o.plisReceived);
    if (o.remote && o.remote->roundTripTime) {
      out += " rtt_ms=" + std::to_string(
                              std::chrono::duration_cast<std::chrono::microseconds>(*o.remote->roundTripTime).count() /
                              1000.0);
    }
    out += ";";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int dropPercent = 0, dropIncomingPercent = 0;
  int exchange = 0;
  rtc::Configuration config;
  rtc::ICEServer server;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--drop-percent") dropPercent = std::atoi(value.c_str());
    if (option == "--drop-incoming-percent") dropIncomingPercent = std::atoi(value.c_str());
    if (option == "--exchange") exchange = std::atoi(value.c_str());
    if (option == "--ice-server") server.URLs.push_back(value);
    if (option == "--ice-username") server.Username = value;
    if (option == "--ice-credential") server.Credential = value;
  }
  if (!server.URLs.empty()) config.ICEServers.push_back(server);
  video::OpenH264Loader loader;
  if (Error err = loader.Load()) {
    emit({{"type", "error"}, {"text", "OpenH264: " + err.Message()}});
    return 1;
  }
  Result<std::shared_ptr<video::H264Encoder>> encoder =
      video::NewH264EncoderWithTimeout(kWidth, kHeight, 1'500'000, std::chrono::seconds(10));
  Result<std::unique_ptr<rtc::API>> api = buildAPI();
  if (!encoder || !api) {
    emit({{"type", "error"}, {"text", !encoder ? encoder.error().Message() : api.error().Message()}});
    return 1;
  }
  rtc::PeerConnectionOptions options;
  options.dropOutgoingPercent = dropPercent;
  if (dropPercent > 0) logLine("dropping " + std::to_string(dropPercent) + "% of outgoing SRTP packets");
  options.dropIncomingPercent = dropIncomingPercent;
  if (dropIncomingPercent > 0) {
    logLine("dropping " + std::to_string(dropIncomingPercent) + "% of incoming SRTP packets");
  }
  Result<std::unique_ptr<rtc::PeerConnection>> created = rtc::PeerConnection::Create(**api, config, options);
  if (!created) {
    emit({{"type", "error"}, {"text", created.error().Message()}});
    return 1;
  }
  rtc::PeerConnection& pc = **created;
  const auto random = rtc::ice::CryptoRandom();
  Result<std::shared_ptr<rtc::media::LocalSampleTrack>> track = rtc::media::LocalSampleTrack::Create(
      {"video/H264", 90000, 0, kFmtp, {}}, "video", "screen", [&] { return static_cast<uint32_t>(random()); });
  if (!track) {
    emit({{"type", "error"}, {"text", track.error().Message()}});
    return 1;
  }
  Result<std::shared_ptr<rtc::RTPSender>> sender = pc.AddTrack(*track);
  if (!sender) {
    emit({{"type", "error"}, {"text", sender.error().Message()}});
    return 1;
  }
  // A viewer that lost the start of the stream (or whose decoder reset) asks
  // for a key frame: the next frame is forced to be an IDR, at most one per
  // 500 ms.
  webrtc::KeyframeGate keyframes([] { return SteadyClock::now(); });
  (*sender)->OnKeyframeRequest([&] { keyframes.Request(); });
  // RTP timestamps follow the tick each frame was sampled at, also across
  // skipped frames and missed ticks.
  webrtc::TrackWriter writer([t = *track](const rtc::media::Sample& sample) { return t->WriteSample(sample); });

  // The data channel "input", created before the offer as a session does.
  Result<std::shared_ptr<rtc::sctp::DataChannel>> input = pc.CreateDataChannel("input");
  if (!input) {
    emit({{"type", "error"}, {"text", input.error().Message()}});
    return 1;
  }
  struct Exchange {
    SteadyTime openedAt{};
    uint32_t received = 0;
    uint32_t bad = 0;
  };
  auto ex = std::make_shared<Exchange>();  // touched on the event thread only
  std::weak_ptr<rtc::sctp::DataChannel> weakInput = *input;
  (*input)->OnOpen([weakInput, ex, exchange] {
    emit({{"type", "log"}, {"text", "data channel \"input\" open"}});
    auto channel = weakInput.lock();
    if (!channel || exchange <= 0) return;
    ex->openedAt = SteadyClock::now();
    (void)channel->SendText("exchange " + std::to_string(exchange));
    for (int i = 0; i < exchange; ++i) {
      if (Error err = channel->SendBinary(ExchangeMessage(static_cast<uint32_t>(i), 0))) {
        emit({{"type", "error"}, {"text", "send: " + err.Message()}});
        return;
      }
    }
  });
  (*input)->OnMessage([ex, exchange](const rtc::sctp::DataChannelMessage& m) {
    if (!m.binary || exchange <= 0) {
      emit({{"type", "log"}, {"text", "input message: " + std::string(m.Text().substr(0, 200))}});
      return;
    }
    if (m.data != ExchangeMessage(ex->received, 1)) ++ex->bad;
    if (++ex->received == static_cast<uint32_t>(exchange)) {
      const double seconds = std::chrono::duration<double>(SteadyClock::now() - ex->openedAt).count();
      emit({{"type", "exchange"}, {"received", ex->received}, {"bad", ex->bad}, {"seconds", seconds}});
    }
  });
  (*input)->OnClose([] { emit({{"type", "log"}, {"text", "data channel \"input\" closed"}}); });
  pc.OnDataChannel([](std::shared_ptr<rtc::sctp::DataChannel> channel) {
    emit({{"type", "log"}, {"text", "the viewer opened data channel \"" + channel->Label() + "\""}});
  });

  std::atomic<bool> streaming{false};
  OneShot stop;
  std::thread capture;
  auto state = std::make_shared<std::pair<std::string, std::string>>("new", "new");
  pc.OnICECandidate([&](std::optional<rtc::ice::Candidate> c) {
    if (!c) return;
    const rtc::ice::ICECandidateInit init = pc.ToCandidateInit(*c);
    json j{{"candidate", init.candidate}};
    if (init.sdpMid) j["sdpMid"] = *init.sdpMid;
    if (init.sdpMLineIndex) j["sdpMLineIndex"] = *init.sdpMLineIndex;
    if (init.usernameFragment) j["usernameFragment"] = *init.usernameFragment;
    emit({{"type", "candidate"}, {"candidate", j}});
  });
  pc.OnICEConnectionStateChange([&, state](rtc::ice::ConnectionState s) {
    state->first = std::string(rtc::ice::ConnectionStateName(s));
    emit({{"type", "state"}, {"ice", state->first}, {"pc", state->second}});
  });
  pc.OnConnectionStateChange([&, state](rtc::PeerConnectionState s) {
    state->second = std::string(rtc::PeerConnectionStateName(s));
    emit({{"type", "state"}, {"ice", state->first}, {"pc", state->second}});
    if (s == rtc::PeerConnectionState::Connected && !streaming.exchange(true)) {
      capture = std::thread([&] {
        std::vector<uint8_t> rgba(static_cast<size_t>(kWidth) * kHeight * 4);
        const Nanoseconds frameDuration = webrtc::FrameDuration(kFPS);
        webrtc::SteadyFrameTicker ticker(frameDuration);
        std::shared_ptr<video::H264Encoder> enc = *encoder;
        int frame = 0;
        for (std::optional<SteadyTime> tick; (tick = ticker.Wait(stop)); ++frame) {
          if (keyframes.TakeDue()) {
            if (enc->ForceIntraFrame().IsNil()) logLine("key frame requested: IDR forced");
          }
          if (frame % (2 * kFPS) == 0) {
            if (Result<rtc::media::StreamStatistics> stats = pc.GetStats()) logLine(describe(*stats));
          }
          drawPattern(rgba, frame);
          video::RGBAImageView view{rgba.data(), static_cast<size_t>(kWidth) * 4, kWidth, kHeight,
                                    video::PixelOrder::RGBA};
          const video::I420Picture picture =
              video::rgbaToYCbCrPadded(view, enc->Width(), enc->Height());
          Result<std::vector<uint8_t>> au = enc->Encode(picture);
          if (!au || au->empty()) continue;
          video::SignalColourAndCropping(*au, kWidth, kHeight);
          (void)writer.Write(*au, *tick);
        }
        enc->Close();
      });
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded()) continue;
    const std::string type = msg.value("type", "");
    if (type == "offer") {
      Error err = pc.SetRemoteDescription({rtc::sdp::SDPType::Offer, msg.value("sdp", "")});
      Result<rtc::sdp::RTCSessionDescription> answer = err ? Result<rtc::sdp::RTCSessionDescription>(err)
                                                           : pc.CreateAnswer();
      if (answer) err = pc.SetLocalDescription(*answer);
      if (!answer || err) {
        emit({{"type", "error"}, {"text", answer ? err.Message() : answer.error().Message()}});
        continue;
      }
      // Host candidates come at once; give gathering a moment so the answer
      // carries them, the rest trickle.
      pc.GatheringComplete().WaitUntil(SteadyClock::now() + std::chrono::milliseconds(300));
      const auto local = pc.LocalDescription();
      emit({{"type", "answer"}, {"sdp", local ? local->SDP : answer->SDP}});
    } else if (type == "candidate") {
      const json& c = msg["candidate"];
      rtc::ice::ICECandidateInit init;
      init.candidate = c.value("candidate", "");
      if (c.contains("sdpMid") && c["sdpMid"].is_string()) init.sdpMid = c["sdpMid"].get<std::string>();
      if (c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number()) {
        init.sdpMLineIndex = c["sdpMLineIndex"].get<uint16_t>();
      }
      if (Error err = pc.AddICECandidate(init)) logLine("AddICECandidate: " + err.Message());
    }
  }
  stop.Fire();
  if (capture.joinable()) capture.join();
  pc.Close();
  if (!streaming) (*encoder)->Close();
  return 0;
}
