#include "helper/WebRTCHandler.h"

#include "common/Log.h"
#include "common/LogText.h"
#include "common/Str.h"
#include "ipc/JSONRecord.h"

namespace tavrin::helper {

WebRTCHandler::WebRTCHandler(std::shared_ptr<SessionLink> client, std::unique_ptr<webrtc::Manager> manager)
    : manager_(std::move(manager)),
      client_(std::move(client)),
      connectionID_(std::make_shared<const std::string>()) {
  gate_->bridge = this;
}

WebRTCHandler::~WebRTCHandler() {
  {
    // Waits for callbacks under way; later ones find no bridge.
    std::unique_lock lock(gate_->mu);
    gate_->bridge = nullptr;
  }
  Close();
  manager_.reset();  // stops sessions the bridge no longer holds (none in the helper)
}

std::unique_ptr<WebRTCHandler> NewWebRTCHandler(ipc::IPCClient& client, webrtc::ManagerOptions options) {
  return std::make_unique<WebRTCHandler>(std::make_shared<IPCSessionLink>(client),
                                         webrtc::Manager::NewManager(std::move(options)));
}

std::unique_ptr<SessionBridge> NewSessionBridge(ipc::IPCClient& client) { return NewWebRTCHandler(client); }

std::shared_ptr<webrtc::Session> WebRTCHandler::sessionFor(const std::string& connectionID) {
  // Sessions that ended by themselves (their viewer failed, or none ever
  // connected) are forgotten on the way, here and in the manager.
  std::erase_if(sessions_, [this](const auto& entry) {
    if (entry.second->Active.load()) return false;
    manager_->Forget(entry.first, entry.second);
    return true;
  });
  auto it = sessions_.find(connectionID.empty() ? latest_ : connectionID);
  return it == sessions_.end() ? nullptr : it->second;
}

void WebRTCHandler::release(const std::string& connectionID, const std::shared_ptr<webrtc::Session>& session) {
  session->Stop();
  if (auto it = sessions_.find(connectionID); it != sessions_.end() && it->second == session) sessions_.erase(it);
  manager_->Forget(connectionID, session);
}

Error WebRTCHandler::HandleStartSession(const CancelToken&, const ipc::StartSessionPayload& payload) {
  std::lock_guard lock(mu_);
  const std::string& id = payload.ConnectionID;
  Log(Cat("[WebRTCHandler] Starting session, connectionID=", EscapeLogText(id), ", sdpType=",
          EscapeLogText(payload.SDPType)));
  connectionID_.store(std::make_shared<const std::string>(id));
  (void)client_->SendStatus(std::string(ipc::StateConnecting), "Creating WebRTC session", id);

  // The manager stops an earlier session of the same ID; one of another ID
  // keeps running, reachable by its own ID.
  const std::weak_ptr<CallbackGate> gate = gate_;
  auto created = manager_->CreateSession(
      {id, {}, "medium"},
      [gate](const webrtc::SignalMessage& s) {
        if (auto g = gate.lock()) {
          std::shared_lock lock(g->mu);
          if (g->bridge) g->bridge->onSignal(s);
        }
      },
      [gate](const webrtc::InputEvent& e) {
        if (auto g = gate.lock()) {
          std::shared_lock lock(g->mu);
          if (g->bridge) g->bridge->onInput(e);
        }
      });
  if (!created) {
    Log(Cat("[WebRTCHandler] Failed to create session: ", created.error()));
    (void)client_->SendStatus(std::string(ipc::StateError), created.error().Message(), id);
    return created.error();
  }
  const std::shared_ptr<webrtc::Session> session = created.value();
  sessions_[id] = session;
  latest_ = id;

  // A start that fails from here on releases its session at once: nothing
  // will ever connect to it, and it holds an encoder, a socket and threads.
  Log("[WebRTCHandler] Setting remote description...");
  if (Error err = session->SetRemoteDescription(payload.SDPType, payload.SDP)) {
    Log(Cat("[WebRTCHandler] Failed to set remote description: ", err));
    release(id, session);
    (void)client_->SendStatus(std::string(ipc::StateError), err.Message(), id);
    return err;
  }
  Log("[WebRTCHandler] Creating answer...");
  Result<std::string> answer = session->CreateAnswer();
  if (!answer) {
    Log(Cat("[WebRTCHandler] Failed to create answer: ", answer.error()));
    release(id, session);
    (void)client_->SendStatus(std::string(ipc::StateError), answer.error().Message(), id);
    return answer.error();
  }
  Log(Cat("[WebRTCHandler] Sending answer, length=", answer.value().size()));
  if (Error err = client_->SendSessionAnswer(id, "answer", answer.value())) {
    Log(Cat("[WebRTCHandler] Failed to send answer: ", err));
    release(id, session);
    return err;
  }
  (void)client_->SendStatus(std::string(ipc::StateConnecting), "Answer sent, waiting for connection", id);
  return Error();
}

Error WebRTCHandler::HandleStopSession(const ipc::StopSessionPayload& payload) {
  std::lock_guard lock(mu_);
  Log(Cat("[WebRTCHandler] Stopping session, connectionID=", EscapeLogText(payload.ConnectionID)));
  // Only the session the request names: a stop for a viewer that has gone
  // already must not end another viewer's session.
  if (std::shared_ptr<webrtc::Session> session = sessionFor(payload.ConnectionID)) {
    release(session->ID, session);
  }
  inputLines_.Flush();  // what the stopped viewer sent is not silently lost
  (void)client_->SendStatus(std::string(ipc::StateDisconnected), "Session stopped", payload.ConnectionID);
  return Error();
}

Error WebRTCHandler::HandleICECandidate(const ipc::ICECandidatePayload& payload) {
  std::lock_guard lock(mu_);
  std::shared_ptr<webrtc::Session> session = sessionFor(payload.ConnectionID);
  if (!session) {
    Log("[WebRTCHandler] Received ICE candidate but no active session");
    return Error();
  }
  Log("[WebRTCHandler] Adding ICE candidate");
  return session->AddICECandidate(payload.Candidate);
}

void WebRTCHandler::Close() {
  std::lock_guard lock(mu_);
  std::map<std::string, std::shared_ptr<webrtc::Session>> sessions = std::move(sessions_);
  sessions_.clear();
  for (const auto& [id, session] : sessions) release(id, session);
  inputLines_.Flush();
}

bool WebRTCHandler::IsConnected() {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(latest_);
  return it != sessions_.end() && it->second->Active.load();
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
  // The session's ID is the connection ID it was started for: the
  // candidate belongs to that viewer, whichever start came later.
  if (Error err = client_->SendICECandidate(signal.SessionID, signal.Candidate, sdpMid.value_or(""), sdpMLineIndex)) {
    Log(Cat("[WebRTCHandler] Failed to send ICE candidate: ", err));
  }
}

void WebRTCHandler::onInput(const webrtc::InputEvent& input) {
  if (!inputLines_.Admit()) return;
  Log(Cat("[WebRTCHandler] Input: type=", EscapeLogText(input.Type), ", event=", EscapeLogText(input.Event)));
}

}  // namespace tavrin::helper
