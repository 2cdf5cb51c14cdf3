// What the controller hands the service's session requests to. A build
// with the streaming layer makes the WebRTC bridge (helper/WebRTCHandler.h);
// a build without it (Windows, until the stack's dependencies are built for
// it) makes a stand-in that refuses every start. CMake picks which source
// defines NewSessionBridge.
#pragma once

#include <memory>

#include "common/Error.h"
#include "common/Signal.h"
#include "ipc/IPCClient.h"
#include "ipc/Protocol.h"

namespace tavrin::helper {

class SessionBridge {
 public:
  virtual ~SessionBridge() = default;
  virtual Error HandleStartSession(const CancelToken& ctx, const ipc::StartSessionPayload& payload) = 0;
  virtual Error HandleStopSession(const ipc::StopSessionPayload& payload) = 0;
  virtual Error HandleICECandidate(const ipc::ICECandidatePayload& payload) = 0;
  // Stops the held session, if any; sends nothing.
  virtual void Close() = 0;
};

// The process's bridge over its IPC client (which outlives it). With the
// streaming layer, making it runs the manager's start-up self-test.
std::unique_ptr<SessionBridge> NewSessionBridge(ipc::IPCClient& client);

}  // namespace tavrin::helper
