#include "ipc/IPCClient.h"

#include "common/GoFormat.h"
#include "common/Log.h"
#include "common/Str.h"
#include "common/ThreadName.h"
#include "common/Ticker.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace tavrin::ipc {

std::unique_ptr<IPCClient> NewIPCClient(uint32_t sessionID, std::string token) {
  return std::make_unique<IPCClient>(sessionID, std::move(token), platform::PipeName(sessionID));
}

IPCClient::IPCClient(uint32_t sessionID, std::string token, std::string pipeName, ClientTimings timings)
    : pipeName_(std::move(pipeName)), sessionID_(sessionID), token_(std::move(token)), timings_(timings) {}

IPCClient::~IPCClient() {
  Close();
  // The heartbeat task ends on the stop signal that Close fired.
  if (heartbeat_.joinable()) heartbeat_.join();
}

void IPCClient::SetHandlers(StartSessionCallback onStartSession, StopSessionCallback onStopSession,
                            ICECandidateCallback onICECandidate, ShutdownCallback onShutdown) {
  onStartSession_ = std::move(onStartSession);
  onStopSession_ = std::move(onStopSession);
  onICECandidate_ = std::move(onICECandidate);
  onShutdown_ = std::move(onShutdown);
}

Error IPCClient::Connect(const CancelToken& ctx) {
  Log(Cat("[IPC Client] Connecting to ", pipeName_));
  const SteadyTime deadline = SteadyClock::now() + timings_.connectTimeout;
  std::unique_ptr<platform::PipeConnection> conn;
  Error lastErr;
  while (SteadyClock::now() < deadline) {
    if (Error err = ctx.Err()) return err;
    Result<std::unique_ptr<platform::PipeConnection>> dialed = platform::DialPipe(pipeName_, timings_.connectTimeout);
    if (dialed) {
      conn = std::move(dialed.value());
      break;
    }
    lastErr = dialed.error();
    Log(Cat("[IPC Client] Connection attempt failed: ", lastErr, ", retrying..."));
    // Deliberately not watching ctx: cancellation is seen before the next attempt.
    std::this_thread::sleep_for(timings_.retryDelay);
  }
  if (!conn) {
    return Error::WithCause(
        Cat("failed to connect to pipe after ", FormatDuration(timings_.connectTimeout), ": ", lastErr), lastErr);
  }
  Log("[IPC Client] Connected to service pipe");
  std::lock_guard lock(mu_);
  conn_ = std::move(conn);
  reader_ = std::make_unique<LineReader>(*conn_, kPipeBufferSize);
  writer_ = std::make_unique<BufferedWriter>(*conn_, kPipeBufferSize);
  return {};
}

Error IPCClient::Authenticate() {
  Log("[IPC Client] Authenticating with service");
  const AuthPayload payload{token_, sessionID_, platform::CurrentProcessID()};
  Result<IPCMessage> msg = NewIPCMessage(std::string(MsgAuth), "auth-1", payload);
  if (!msg) return msg.error();
  if (Error err = SendMessage(*msg)) return Error::Wrap("failed to send auth: ", err);

  {
    std::lock_guard lock(mu_);
    if (conn_) conn_->SetReadDeadline(SteadyClock::now() + timings_.authTimeout);
  }
  Result<IPCMessage> reply = readMessage();
  if (!reply) return Error::Wrap("failed to read auth response: ", reply.error());
  if (!reply->Error.empty()) return Error::New("auth failed: " + reply->Error);
  if (reply->Type != MsgAuthOK) return Error::New("unexpected response type: " + reply->Type);

  AuthOKPayload ok;
  if (Error err = reply->ParsePayload(ok)) return Error::Wrap("failed to parse auth response: ", err);
  Log(Cat("[IPC Client] Authenticated, capabilities: ", FormatList(ok.Capabilities),
          ", expires: ", FormatTime(ok.ExpiresAt)));
  return {};
}

Error IPCClient::Start(const CancelToken& ctx) {
  if (!heartbeat_.joinable()) heartbeat_ = std::thread([this, &ctx] {
      NameThisThread("tv-heartbeat");
      heartbeatLoop(ctx);
    });
  return messageLoop(ctx);
}

void IPCClient::heartbeatLoop(const CancelToken& ctx) {
  Ticker ticker(timings_.heartbeatInterval);
  while (ticker.WaitTick({&ctx.Done(), &stop_})) {
    if (Error err = sendHeartbeat()) Log(Cat("[IPC Client] Failed to send heartbeat: ", err));
  }
}

Error IPCClient::sendHeartbeat() {
  HeartbeatPayload payload;
  payload.Timestamp = LocalNow();
  payload.SessionID = sessionID_;
  Result<IPCMessage> msg = NewIPCMessage(std::string(MsgHeartbeat), "", payload);
  if (!msg) return msg.error();
  return SendMessage(*msg);
}

Error IPCClient::messageLoop(const CancelToken& ctx) {
  for (;;) {
    if (stop_.Fired()) return {};
    if (Error err = ctx.Err()) return err;
    {
      std::lock_guard lock(mu_);
      if (conn_) conn_->SetReadDeadline(SteadyClock::now() + timings_.readPoll);
    }
    Result<IPCMessage> msg = readMessage();
    if (!msg) {
      const Error& err = msg.error();
      if (err.IsTimeout()) continue;
      // Close wakes a pending read with an error; that is the stop signal
      // ending the loop, not a failure of the link.
      if (stop_.Fired()) return {};
      if (err.IsEndOfStream()) {
        Log("[IPC Client] Service disconnected");
        return Error::WithCause("service disconnected", err);
      }
      return err;
    }
    if (Error err = handleMessage(*msg)) {
      Log(Cat("[IPC Client] Error handling message type=", msg->Type, ": ", err));
      (void)SendMessage(NewErrorMessage(msg->RequestID, err.Message()));
    }
  }
}

Result<IPCMessage> IPCClient::readMessage() {
  LineReader* reader;
  {
    std::lock_guard lock(mu_);
    reader = reader_.get();
  }
  if (reader == nullptr) return Error::New("not connected");
  Result<std::string> line = reader->ReadLine();
  if (!line) return line.error();
  Result<IPCMessage> msg = DecodeMessage(*line);
  if (!msg) return Error::Wrap("invalid JSON: ", msg.error());
  return msg;
}

namespace {

// Decodes the payload into a fresh record and hands it to the callback.
template <class Record, class Callback>
Error dispatch(const IPCMessage& msg, const Callback& callback, const char* missing) {
  if (!callback) return Error::New(missing);
  Record record;
  if (Error err = msg.ParsePayload(record)) return err;
  return callback(record);
}

}  // namespace

Error IPCClient::handleMessage(const IPCMessage& msg) {
  const std::string& t = msg.Type;
  if (t == MsgAuthOK || t == MsgHeartbeatAck) return {};
  if (t == MsgStartSession) return dispatch<StartSessionPayload>(msg, onStartSession_, "no start session handler");
  if (t == MsgStopSession) return dispatch<StopSessionPayload>(msg, onStopSession_, "no stop session handler");
  if (t == MsgICECandidate) return dispatch<ICECandidatePayload>(msg, onICECandidate_, "no ICE candidate handler");
  if (t == MsgShutdown) {
    ShutdownPayload payload;
    if (Error err = msg.ParsePayload(payload)) return err;
    if (onShutdown_) onShutdown_(payload);
    return {};
  }
  Log("[IPC Client] Unknown message type: " + t);
  return {};
}

Error IPCClient::SendMessage(const IPCMessage& msg) {
  platform::PipeConnection* conn;
  {
    std::lock_guard lock(mu_);
    if (!conn_ || !writer_) return Error::New("not connected");
    conn = conn_.get();
  }
  Result<std::string> json = EncodeMessage(msg);
  if (!json) return json.error();
  // Set before waiting for mu_: the deadline belongs to the connection, so a
  // sender that waits long for the lock has less of its time left.
  conn->SetWriteDeadline(SteadyClock::now() + timings_.writeTimeout);
  std::lock_guard lock(mu_);
  if (Error err = writer_->Write(*json)) return err;
  if (Error err = writer_->Write("\n")) return err;
  return writer_->Flush();
}

Error IPCClient::SendSessionAnswer(const std::string& connectionID, const std::string& sdpType,
                                   const std::string& sdp) {
  Result<IPCMessage> msg =
      NewIPCMessage(std::string(MsgSessionAnswer), "", SessionAnswerPayload{sdpType, sdp, connectionID});
  if (!msg) return msg.error();
  return SendMessage(*msg);
}

Error IPCClient::SendICECandidate(const std::string& connectionID, const std::string& candidate,
                                  const std::string& sdpMid, std::optional<int64_t> sdpMLineIndex) {
  Result<IPCMessage> msg = NewIPCMessage(std::string(MsgICECandidate), "",
                                         ICECandidatePayload{candidate, sdpMid, sdpMLineIndex, connectionID});
  if (!msg) return msg.error();
  return SendMessage(*msg);
}

Error IPCClient::SendStatus(const HelperState& state, const std::string& message, const std::string& connectionID) {
  Result<IPCMessage> msg = NewIPCMessage(std::string(MsgStatus), "", StatusPayload{state, message, connectionID});
  if (!msg) return msg.error();
  return SendMessage(*msg);
}

Error IPCClient::Close() {
  platform::PipeConnection* conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    stop_.Fire();
    conn = conn_.get();
  }
  // The connection object itself stays in place (sends after Close fail
  // with the closed connection's error); it is freed with the client.
  return conn ? conn->Close() : Error();
}

}  // namespace tavrin::ipc
