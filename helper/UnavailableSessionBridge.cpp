// The session bridge of a build without the streaming layer: the process
// shell works in full, and a viewer's start is answered with an error
// status and an error reply instead of an answer.
#include "common/Log.h"
#include "common/Str.h"
#include "helper/SessionBridge.h"

namespace tavrin::helper {
namespace {

constexpr const char* kUnavailable = "screen streaming is not available in this build";

class UnavailableSessionBridge final : public SessionBridge {
 public:
  explicit UnavailableSessionBridge(ipc::IPCClient& client) : client_(client) {}

  Error HandleStartSession(const CancelToken&, const ipc::StartSessionPayload& payload) override {
    Log(Cat("[SessionBridge] Refusing session, connectionID=", payload.ConnectionID, ": ", kUnavailable));
    (void)client_.SendStatus(std::string(ipc::StateError), kUnavailable, payload.ConnectionID);
    return Error::New(kUnavailable);
  }
  // No session is ever held: stopping one is answered as done.
  Error HandleStopSession(const ipc::StopSessionPayload& payload) override {
    (void)client_.SendStatus(std::string(ipc::StateDisconnected), "Session stopped", payload.ConnectionID);
    return Error();
  }
  Error HandleICECandidate(const ipc::ICECandidatePayload&) override {
    Log("[SessionBridge] Received ICE candidate but no active session");
    return Error();
  }
  void Close() override {}

 private:
  ipc::IPCClient& client_;
};

}  // namespace

std::unique_ptr<SessionBridge> NewSessionBridge(ipc::IPCClient& client) {
  return std::make_unique<UnavailableSessionBridge>(client);
}

}  // namespace tavrin::helper
