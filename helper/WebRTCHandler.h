// The session bridge: turns the service's session requests into operations
// on WebRTC sessions, and what a session reports (local candidates, the
// viewer's input events) into service messages and log lines. One per
// process, made with the controller before the pipe is dialled, so the
// manager's self-test is over before the service sees the helper.
//
// Threads: the Handle operations and Close run on the message loop's task
// and hold mu for their whole run (a start up to about 25 s). onSignal and
// onInput run on the stack's tasks and never take mu: local candidates are
// produced while a start holds it, waiting for their gathering. They read
// the current connection ID through an atomically replaced copy.
//
// Lock order: mu, then the manager's, the session's and the encoder's locks
// below it; the link's own lock is a leaf.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/Error.h"
#include "common/Signal.h"
#include "helper/SessionBridge.h"
#include "ipc/IPCClient.h"
#include "ipc/Protocol.h"
#include "webrtc/Manager.h"

namespace tavrin::helper {

// The sends of the service link the bridge uses (the IPC client's).
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  virtual Error SendStatus(const ipc::HelperState& state, const std::string& message,
                           const std::string& connectionID) = 0;
  virtual Error SendSessionAnswer(const std::string& connectionID, const std::string& sdpType,
                                  const std::string& sdp) = 0;
  virtual Error SendICECandidate(const std::string& connectionID, const std::string& candidate,
                                 const std::string& sdpMid, std::optional<int64_t> sdpMLineIndex) = 0;
};

// The IPC client as the bridge's link; the client outlives the bridge.
class IPCSessionLink final : public SessionLink {
 public:
  explicit IPCSessionLink(ipc::IPCClient& client) : client_(client) {}
  Error SendStatus(const ipc::HelperState& state, const std::string& message,
                   const std::string& connectionID) override {
    return client_.SendStatus(state, message, connectionID);
  }
  Error SendSessionAnswer(const std::string& connectionID, const std::string& sdpType,
                          const std::string& sdp) override {
    return client_.SendSessionAnswer(connectionID, sdpType, sdp);
  }
  Error SendICECandidate(const std::string& connectionID, const std::string& candidate, const std::string& sdpMid,
                         std::optional<int64_t> sdpMLineIndex) override {
    return client_.SendICECandidate(connectionID, candidate, sdpMid, sdpMLineIndex);
  }

 private:
  ipc::IPCClient& client_;
};

class WebRTCHandler final : public SessionBridge {
 public:
  // The bridge with its manager (whose making runs the self-test).
  WebRTCHandler(std::shared_ptr<SessionLink> client, std::unique_ptr<webrtc::Manager> manager);
  // Stops the sessions still running before the link goes away.
  ~WebRTCHandler() override;
  WebRTCHandler(const WebRTCHandler&) = delete;
  WebRTCHandler& operator=(const WebRTCHandler&) = delete;

  Error HandleStartSession(const CancelToken& ctx, const ipc::StartSessionPayload& payload) override;
  Error HandleStopSession(const ipc::StopSessionPayload& payload) override;
  Error HandleICECandidate(const ipc::ICECandidatePayload& payload) override;
  // Stops the held session, if any; sends nothing.
  void Close() override;
  // True while a session is held and active.
  bool IsConnected();

  webrtc::Manager& Manager() { return *manager_; }
  std::string ConnectionID() const { return *connectionID_.load(); }

  // Given to every session; called on the stack's tasks, never under mu.
  void onSignal(const webrtc::SignalMessage& signal);
  void onInput(const webrtc::InputEvent& input);

 private:
  std::mutex mu_;
  std::unique_ptr<webrtc::Manager> manager_;
  std::shared_ptr<webrtc::Session> session_;
  const std::shared_ptr<SessionLink> client_;
  std::atomic<std::shared_ptr<const std::string>> connectionID_;
};

// The process's bridge over its IPC client, with a manager of its own.
std::unique_ptr<WebRTCHandler> NewWebRTCHandler(ipc::IPCClient& client, webrtc::ManagerOptions options = {});

}  // namespace tavrin::helper
