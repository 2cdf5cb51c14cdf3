// The service link's messages: the envelope, its payload records, the
// protocol constants and the JSON rules both sides rely on.
//
// Wire form: one envelope per line, compact JSON followed by a line feed.
// Encoding: keys in field order, empty optional fields left out, "<", ">",
// "&", U+2028 and U+2029 escaped, times in RFC 3339 (local zone, trimmed
// fraction), durations as integer nanoseconds. Decoding: keys matched without
// regard to case, the later of two duplicates wins, unknown keys ignored,
// null leaves a field as it was, a value of the wrong kind or out of range
// is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Error.h"
#include "common/Result.h"
#include "common/Time.h"

namespace tavrin::ipc {

// Protocol constants.
inline constexpr auto HeartbeatInterval = std::chrono::seconds(5);
inline constexpr auto HeartbeatTimeout = std::chrono::seconds(15);
inline constexpr auto TokenTTL = std::chrono::seconds(60);
inline constexpr auto GracefulShutdownTimeout = std::chrono::seconds(10);

inline constexpr int ExitCodeSuccess = 0;
inline constexpr int ExitCodeIPCDisconnected = 1;
inline constexpr int ExitCodeTokenExpired = 2;
inline constexpr int ExitCodeDesktopInvalid = 3;
inline constexpr int ExitCodeSecureDesktop = 4;
inline constexpr int ExitCodeIdleTimeout = 5;
inline constexpr int ExitCodeShutdownRequested = 6;
inline constexpr int ExitCodeMutexConflict = 7;
inline constexpr int ExitCodeAuthFailed = 8;
inline constexpr int ExitCodeInternalError = 99;

// Message types.
inline constexpr std::string_view MsgAuth = "auth";
inline constexpr std::string_view MsgAuthOK = "auth_ok";
inline constexpr std::string_view MsgStatus = "status";
inline constexpr std::string_view MsgHeartbeat = "heartbeat";
inline constexpr std::string_view MsgHeartbeatAck = "heartbeat_ack";
inline constexpr std::string_view MsgStartSession = "start_session";
inline constexpr std::string_view MsgStopSession = "stop_session";
inline constexpr std::string_view MsgSessionAnswer = "session_answer";
inline constexpr std::string_view MsgICECandidate = "ice_candidate";
inline constexpr std::string_view MsgShutdown = "shutdown";
inline constexpr std::string_view MsgError = "error";

// The "state" of a status message.
using HelperState = std::string;
inline constexpr std::string_view StateReady = "ready";
inline constexpr std::string_view StateConnecting = "connecting";
inline constexpr std::string_view StateError = "error";
inline constexpr std::string_view StateDisconnected = "disconnected";

struct AuthPayload {
  std::string Token;
  uint32_t SessionID = 0;
  int64_t PID = 0;

  bool operator==(const AuthPayload&) const = default;
};

struct AuthOKPayload {
  std::vector<std::string> Capabilities;
  WallTime ExpiresAt = WallTime::Zero();

  bool operator==(const AuthOKPayload&) const = default;
};

struct StatusPayload {
  HelperState State;
  std::string Message;       // omitted when empty
  std::string ConnectionID;  // omitted when empty

  bool operator==(const StatusPayload&) const = default;
};

struct HeartbeatPayload {
  WallTime Timestamp = WallTime::Zero();
  double CPUPercent = 0;     // omitted when zero
  double MemoryMB = 0;       // omitted when zero
  uint32_t SessionID = 0;
  std::string WebRTCState;   // omitted when empty

  bool operator==(const HeartbeatPayload&) const = default;
};

struct StartSessionPayload {
  std::string SDPType;
  std::string SDP;
  std::string ConnectionID;

  bool operator==(const StartSessionPayload&) const = default;
};

struct StopSessionPayload {
  std::string ConnectionID;
  std::string Reason;  // omitted when empty

  bool operator==(const StopSessionPayload&) const = default;
};

struct SessionAnswerPayload {
  std::string SDPType;
  std::string SDP;
  std::string ConnectionID;

  bool operator==(const SessionAnswerPayload&) const = default;
};

struct ICECandidatePayload {
  std::string Candidate;
  std::string SDPMid;                    // omitted when empty
  std::optional<int64_t> SDPMLineIndex;  // omitted when absent; 0 is present
  std::string ConnectionID;

  bool operator==(const ICECandidatePayload&) const = default;
};

struct ShutdownPayload {
  std::string Reason;
  Nanoseconds Timeout{0};

  bool operator==(const ShutdownPayload&) const = default;
};

// The envelope. Payload holds the exact text of one JSON value, or nothing
// when the message has no payload.
struct IPCMessage {
  std::string Type;
  std::string RequestID;              // omitted when empty
  std::optional<std::string> Payload;  // omitted when absent
  std::string Error;                  // omitted when empty

  // Decodes Payload into target. No payload: success, target untouched.
  tavrin::Error ParsePayload(AuthPayload& target) const;
  tavrin::Error ParsePayload(AuthOKPayload& target) const;
  tavrin::Error ParsePayload(StatusPayload& target) const;
  tavrin::Error ParsePayload(HeartbeatPayload& target) const;
  tavrin::Error ParsePayload(StartSessionPayload& target) const;
  tavrin::Error ParsePayload(StopSessionPayload& target) const;
  tavrin::Error ParsePayload(SessionAnswerPayload& target) const;
  tavrin::Error ParsePayload(ICECandidatePayload& target) const;
  tavrin::Error ParsePayload(ShutdownPayload& target) const;

  bool operator==(const IPCMessage&) const = default;
};

// A payload record, as NewIPCMessage takes it.
template <class T>
concept PayloadRecord =
    std::same_as<T, AuthPayload> || std::same_as<T, AuthOKPayload> || std::same_as<T, StatusPayload> ||
    std::same_as<T, HeartbeatPayload> || std::same_as<T, StartSessionPayload> ||
    std::same_as<T, StopSessionPayload> || std::same_as<T, SessionAnswerPayload> ||
    std::same_as<T, ICECandidatePayload> || std::same_as<T, ShutdownPayload>;

// Compact JSON of a payload record.
Result<std::string> EncodePayload(const AuthPayload& p);
Result<std::string> EncodePayload(const AuthOKPayload& p);
Result<std::string> EncodePayload(const StatusPayload& p);
Result<std::string> EncodePayload(const HeartbeatPayload& p);
Result<std::string> EncodePayload(const StartSessionPayload& p);
Result<std::string> EncodePayload(const StopSessionPayload& p);
Result<std::string> EncodePayload(const SessionAnswerPayload& p);
Result<std::string> EncodePayload(const ICECandidatePayload& p);
Result<std::string> EncodePayload(const ShutdownPayload& p);

// An envelope without payload.
Result<IPCMessage> NewIPCMessage(std::string msgType, std::string requestID);
template <PayloadRecord T>
Result<IPCMessage> NewIPCMessage(std::string msgType, std::string requestID, const T& payload) {
  Result<std::string> json = EncodePayload(payload);
  if (!json) return json.error();
  return IPCMessage{std::move(msgType), std::move(requestID), std::move(json.value()), {}};
}
IPCMessage NewErrorMessage(std::string requestID, std::string errorText);

// Compact JSON of the envelope, without the line feed.
Result<std::string> EncodeMessage(const IPCMessage& msg);
// Decodes exactly one JSON value (surrounding whitespace allowed) into an
// envelope. The error carries the decoder's message.
Result<IPCMessage> DecodeMessage(std::string_view line);

}  // namespace tavrin::ipc
