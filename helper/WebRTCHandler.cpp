#include "helper/WebRTCHandler.h"

#include "common/Log.h"
#include "common/Str.h"
#include "ipc/JSONRecord.h"

namespace tavrin::helper {

WebRTCHandler::WebRTCHandler(std::shared_ptr<SessionLink> client, std::unique_ptr<webrtc::Manager> manager)
    : manager_(std::move(manager)),
      client_(std::move(client)),
      connectionID_(std::make_shared<const std::string>()) {}

WebRTCHandler::~WebRTCHandler() {
  Close();
  manager_.reset();  // stops sessions of earlier connection IDs, whose callbacks lead here
}

std::unique_ptr<WebRTCHandler> NewWebRTCHandler(ipc::IPCClient& client, webrtc::ManagerOptions options) {
  return std::make_unique<WebRTCHandler>(std::make_shared<IPCSessionLink>(client),
                                         webrtc::Manager::NewManager(std::move(options)));
}

std::unique_ptr<SessionBridge> NewSessionBridge(ipc::IPCClient& client) { return NewWebRTCHandler(client); }

Error WebRTCHandler::HandleStartSession(const CancelToken&, const ipc::StartSessionPayload& payload) {
  std::lock_guard lock(mu_);
  const std::string& id = payload.ConnectionID;
  Log(Cat("[WebRTCHandler] Starting session, connectionID=", id, ", sdpType=", payload.SDPType));
  connectionID_.store(std::make_shared<const std::string>(id));
  (void)client_->SendStatus(std::string(ipc::StateConnecting), "Creating WebRTC session", id);

  // The manager stops an earlier session of the same ID; one of another ID
  // keeps running until its connection fails or the process ends.
  auto created = manager_->CreateSession(
      {id, {}, "medium"}, [this](const webrtc::SignalMessage& s) { onSignal(s); },
      [this](const webrtc::InputEvent& e) { onInput(e); });
  if (!created) {
    Log(Cat("[WebRTCHandler] Failed to create session: ", created.error()));
    (void)client_->SendStatus(std::string(ipc::StateError), created.error().Message(), id);
    return created.error();
  }
  session_ = created.value();

  Log("[WebRTCHandler] Setting remote description...");
  if (Error err = session_->SetRemoteDescription(payload.SDPType, payload.SDP)) {
    Log(Cat("[WebRTCHandler] Failed to set remote description: ", err));
    (void)client_->SendStatus(std::string(ipc::StateError), err.Message(), id);
    return err;
  }
  Log("[WebRTCHandler] Creating answer...");
  Result<std::string> answer = session_->CreateAnswer();
  if (!answer) {
    Log(Cat("[WebRTCHandler] Failed to create answer: ", answer.error()));
    (void)client_->SendStatus(std::string(ipc::StateError), answer.error().Message(), id);
    return answer.error();
  }
  Log(Cat("[WebRTCHandler] Sending answer, length=", answer.value().size()));
  if (Error err = client_->SendSessionAnswer(id, "answer", answer.value())) {
    Log(Cat("[WebRTCHandler] Failed to send answer: ", err));
    return err;
  }
  (void)client_->SendStatus(std::string(ipc::StateConnecting), "Answer sent, waiting for connection", id);
  return Error();
}

Error WebRTCHandler::HandleStopSession(const ipc::StopSessionPayload& payload) {
  std::lock_guard lock(mu_);
  Log(Cat("[WebRTCHandler] Stopping session, connectionID=", payload.ConnectionID));
  // Whatever session is held is stopped, whichever ID the request names.
  if (session_) {
    session_->Stop();
    session_.reset();
  }
  (void)client_->SendStatus(std::string(ipc::StateDisconnected), "Session stopped", payload.ConnectionID);
  return Error();
}

Error WebRTCHandler::HandleICECandidate(const ipc::ICECandidatePayload& payload) {
  std::lock_guard lock(mu_);
  if (!session_) {
    Log("[WebRTCHandler] Received ICE candidate but no active session");
    return Error();
  }
  Log("[WebRTCHandler] Adding ICE candidate");
  return session_->AddICECandidate(payload.Candidate);
}

void WebRTCHandler::Close() {
  std::lock_guard lock(mu_);
  if (session_) {
    session_->Stop();
    session_.reset();
  }
}

bool WebRTCHandler::IsConnected() {
  std::lock_guard lock(mu_);
  return session_ != nullptr && session_->Active.load();
}

void WebRTCHandler::onSignal(const webrtc::SignalMessage& signal) {
  Log(Cat("[WebRTCHandler] Signal: type=", signal.Type));
  if (signal.Type != "candidate" || signal.Candidate.empty()) return;
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<int64_t> sdpMLineIndex;
  if (Error err = ipc::DecodeJSONRecord(signal.Candidate, "candidate",
                                        {{"candidate", &candidate},
                                         {"sdpMid", &sdpMid},
                                         {"sdpMLineIndex", &sdpMLineIndex}})) {
    Log(Cat("[WebRTCHandler] Failed to parse ICE candidate: ", err));
    return;
  }
  // The latest start's ID, whichever session found the candidate.
  const std::shared_ptr<const std::string> id = connectionID_.load();
  if (Error err = client_->SendICECandidate(*id, signal.Candidate, sdpMid.value_or(""), sdpMLineIndex)) {
    Log(Cat("[WebRTCHandler] Failed to send ICE candidate: ", err));
  }
}

void WebRTCHandler::onInput(const webrtc::InputEvent& input) {
  Log(Cat("[WebRTCHandler] Input: type=", input.Type, ", event=", input.Event));
}

}  // namespace tavrin::helper
