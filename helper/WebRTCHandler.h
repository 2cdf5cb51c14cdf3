// The session bridge: turns the service's session requests into operations
// on WebRTC sessions, and what a session reports (local candidates, the
// viewer's input events) into service messages and log lines. One per
// process, made with the controller before the pipe is dialled, so the
// manager's self-test is over before the service sees the helper.
//
// Every order reaches its own session: the bridge keeps the sessions it
// started by connection ID, a stop or a remote candidate goes to the session
// its payload names (the latest one when the payload names none), and each
// session's local candidates go out under that session's own ID. A start
// that fails after its session was made stops that session at once.
//
// Threads: the Handle operations and Close run on the message loop's task
// and hold mu for their whole run (a start up to about 25 s). onSignal and
// onInput run on the stack's tasks and never take mu: local candidates are
// produced while a start holds it, waiting for their gathering. Sessions
// reach the bridge through a gate that the bridge shuts before it goes, so
// no callback runs into a freed bridge.
//
// Lock order: mu, then the manager's, the session's and the encoder's locks
// below it; the link's own lock is a leaf.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/Error.h"
#include "common/LogLimiter.h"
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
  // Stops every session the bridge started; sends nothing.
  void Close() override;
  // True while the latest session is held and active.
  bool IsConnected();

  webrtc::Manager& Manager() { return *manager_; }
  // The latest start's connection ID.
  std::string ConnectionID() const { return *connectionID_.load(); }

  // Given to every session; called on the stack's tasks, never under mu.
  void onSignal(const webrtc::SignalMessage& signal);
  void onInput(const webrtc::InputEvent& input);

 private:
  // What the sessions hold of the bridge. Shut (under the writer lock) when
  // the bridge goes; a callback holds the reader lock while it runs.
  struct CallbackGate {
    std::shared_mutex mu;
    WebRTCHandler* bridge = nullptr;
  };
  // The session a payload names; the latest one for an empty ID. Under mu.
  std::shared_ptr<webrtc::Session> sessionFor(const std::string& connectionID);
  // Stops a session and forgets it here and in the manager. Under mu.
  void release(const std::string& connectionID, const std::shared_ptr<webrtc::Session>& session);

  std::mutex mu_;
  // The viewer decides how many input events arrive; the log takes a bounded
  // share of them. A leaf lock of its own: onInput never takes mu.
  LogLimiter inputLines_{"[WebRTCHandler]", "input lines"};
  std::unique_ptr<webrtc::Manager> manager_;
  std::map<std::string, std::shared_ptr<webrtc::Session>> sessions_;  // by connection ID, live ones
  std::string latest_;  // the connection ID of the latest successful start
  const std::shared_ptr<SessionLink> client_;
  std::atomic<std::shared_ptr<const std::string>> connectionID_;
  const std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();
};

// The process's bridge over its IPC client, with a manager of its own.
std::unique_ptr<WebRTCHandler> NewWebRTCHandler(ipc::IPCClient& client, webrtc::ManagerOptions options = {});

}  // namespace tavrin::helper
