// IPCClient: the helper's end of the service pipe.
//
// Connects with retries, authenticates with the token, then runs the
// heartbeat task and the message loop, which hands the service's requests to
// the registered callbacks one at a time on the loop's thread. Send
// operations may be called from any thread; mu_ is a leaf lock held for the
// whole write of one line, so lines never interleave.
//
// Calling order: SetHandlers, Connect, Authenticate, sends, Start (blocks for
// the life of the loop), Close. The client never reconnects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/Signal.h"
#include "ipc/LineIO.h"
#include "ipc/Protocol.h"
#include "platform/Pipe.h"

namespace tavrin::ipc {

// The link's time limits; tests shorten them.
struct ClientTimings {
  Nanoseconds connectTimeout = std::chrono::seconds(10);  // per attempt and overall
  Nanoseconds retryDelay = std::chrono::milliseconds(500);
  Nanoseconds authTimeout = std::chrono::seconds(10);
  Nanoseconds readPoll = std::chrono::seconds(1);  // how often the loop looks at its stop conditions
  Nanoseconds writeTimeout = std::chrono::seconds(5);
  Nanoseconds heartbeatInterval = HeartbeatInterval;
};

inline constexpr size_t kPipeBufferSize = 4096;

class IPCClient {
 public:
  using StartSessionCallback = std::function<Error(const StartSessionPayload&)>;
  using StopSessionCallback = std::function<Error(const StopSessionPayload&)>;
  using ICECandidateCallback = std::function<Error(const ICECandidatePayload&)>;
  using ShutdownCallback = std::function<void(const ShutdownPayload&)>;

  IPCClient(uint32_t sessionID, std::string token, std::string pipeName, ClientTimings timings = {});
  ~IPCClient();
  IPCClient(const IPCClient&) = delete;
  IPCClient& operator=(const IPCClient&) = delete;

  void SetHandlers(StartSessionCallback onStartSession, StopSessionCallback onStopSession,
                   ICECandidateCallback onICECandidate, ShutdownCallback onShutdown);

  Error Connect(const CancelToken& ctx);
  Error Authenticate();
  Error Start(const CancelToken& ctx);
  Error SendMessage(const IPCMessage& msg);
  Error SendSessionAnswer(const std::string& connectionID, const std::string& sdpType, const std::string& sdp);
  Error SendICECandidate(const std::string& connectionID, const std::string& candidate, const std::string& sdpMid,
                         std::optional<int64_t> sdpMLineIndex);
  Error SendStatus(const HelperState& state, const std::string& message, const std::string& connectionID);
  Error Close();

  const std::string& PipeName() const { return pipeName_; }

 private:
  void heartbeatLoop(const CancelToken& ctx);
  Error sendHeartbeat();
  Error messageLoop(const CancelToken& ctx);
  Result<IPCMessage> readMessage();
  Error handleMessage(const IPCMessage& msg);

  const std::string pipeName_;
  const uint32_t sessionID_;
  const std::string token_;  // secret: only ever written into the "auth" message
  const ClientTimings timings_;

  std::mutex mu_;  // guards conn_, reader_, writer_, closed_; held for each whole write
  std::unique_ptr<platform::PipeConnection> conn_;
  std::unique_ptr<LineReader> reader_;
  std::unique_ptr<BufferedWriter> writer_;
  bool closed_ = false;
  OneShot stop_;  // fired by Close

  StartSessionCallback onStartSession_;
  StopSessionCallback onStopSession_;
  ICECandidateCallback onICECandidate_;
  ShutdownCallback onShutdown_;

  std::thread heartbeat_;
};

// The client of a session, on the session's pipe.
std::unique_ptr<IPCClient> NewIPCClient(uint32_t sessionID, std::string token);

}  // namespace tavrin::ipc
