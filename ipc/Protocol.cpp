#include "ipc/Protocol.h"

#include <cmath>
#include <limits>
#include <variant>

#include "common/Str.h"
#include "ipc/JSONRecord.h"
#include "ipc/detail/Json.h"

namespace tavrin::ipc {

namespace {

using detail::JSONObjectWriter;
using detail::JSONValue;
using Kind = JSONValue::Kind;

Error parsePayload(const std::optional<std::string>& payload, std::string_view record,
                   std::initializer_list<Field> fields) {
  if (!payload || payload->empty()) return {};
  Result<JSONValue> value = detail::ParseJSON(*payload);
  if (!value) return value.error();
  return DecodeJSONRecord(value.value(), record, fields);
}

}  // namespace

Error IPCMessage::ParsePayload(AuthPayload& t) const {
  return parsePayload(Payload, "AuthPayload", {{"token", &t.Token}, {"sessionId", &t.SessionID}, {"pid", &t.PID}});
}

Error IPCMessage::ParsePayload(AuthOKPayload& t) const {
  return parsePayload(Payload, "AuthOKPayload", {{"capabilities", &t.Capabilities}, {"expiresAt", &t.ExpiresAt}});
}

Error IPCMessage::ParsePayload(StatusPayload& t) const {
  return parsePayload(Payload, "StatusPayload",
                      {{"state", &t.State}, {"message", &t.Message}, {"connectionId", &t.ConnectionID}});
}

Error IPCMessage::ParsePayload(HeartbeatPayload& t) const {
  return parsePayload(Payload, "HeartbeatPayload",
                      {{"timestamp", &t.Timestamp},
                       {"cpuPercent", &t.CPUPercent},
                       {"memoryMB", &t.MemoryMB},
                       {"sessionId", &t.SessionID},
                       {"webrtcState", &t.WebRTCState}});
}

Error IPCMessage::ParsePayload(StartSessionPayload& t) const {
  return parsePayload(Payload, "StartSessionPayload",
                      {{"sdpType", &t.SDPType}, {"sdp", &t.SDP}, {"connectionId", &t.ConnectionID}});
}

Error IPCMessage::ParsePayload(StopSessionPayload& t) const {
  return parsePayload(Payload, "StopSessionPayload", {{"connectionId", &t.ConnectionID}, {"reason", &t.Reason}});
}

Error IPCMessage::ParsePayload(SessionAnswerPayload& t) const {
  return parsePayload(Payload, "SessionAnswerPayload",
                      {{"sdpType", &t.SDPType}, {"sdp", &t.SDP}, {"connectionId", &t.ConnectionID}});
}

Error IPCMessage::ParsePayload(ICECandidatePayload& t) const {
  return parsePayload(Payload, "ICECandidatePayload",
                      {{"candidate", &t.Candidate},
                       {"sdpMid", &t.SDPMid},
                       {"sdpMLineIndex", &t.SDPMLineIndex},
                       {"connectionId", &t.ConnectionID}});
}

Error IPCMessage::ParsePayload(ShutdownPayload& t) const {
  return parsePayload(Payload, "ShutdownPayload", {{"reason", &t.Reason}, {"timeout", &t.Timeout}});
}

Result<std::string> EncodePayload(const AuthPayload& p) {
  JSONObjectWriter w;
  w.String("token", p.Token);
  w.Uint("sessionId", p.SessionID);
  w.Int("pid", p.PID);
  return std::move(w).Finish();
}

Result<std::string> EncodePayload(const AuthOKPayload& p) {
  JSONObjectWriter w;
  w.StringList("capabilities", p.Capabilities);
  w.Time("expiresAt", p.ExpiresAt);
  return std::move(w).Finish();
}

Result<std::string> EncodePayload(const StatusPayload& p) {
  JSONObjectWriter w;
  w.String("state", p.State);
  if (!p.Message.empty()) w.String("message", p.Message);
  if (!p.ConnectionID.empty()) w.String("connectionId", p.ConnectionID);
  return std::move(w).Finish();
}

Result<std::string> EncodePayload(const HeartbeatPayload& p) {
  JSONObjectWriter w;
  w.Time("timestamp", p.Timestamp);
  // NaN is not "empty": it is written, and so fails.
  if (p.CPUPercent != 0 || std::isnan(p.CPUPercent)) w.Float("cpuPercent", p.CPUPercent);
  if (p.MemoryMB != 0 || std::isnan(p.MemoryMB)) w.Float("memoryMB", p.MemoryMB);
  w.Uint("sessionId", p.SessionID);
  if (!p.WebRTCState.empty()) w.String("webrtcState", p.WebRTCState);
  return std::move(w).Finish();
}

Result<std::string> EncodePayload(const StartSessionPayload& p) {
  JSONObjectWriter w;
  w.String("sdpType", p.SDPType);
  w.String("sdp", p.SDP);
  w.String("connectionId", p.ConnectionID);
  return std::move(w).Finish();
}

Result<std::string> EncodePayload(const StopSessionPayload& p) {
  JSONObjectWriter w;
  w.String("connectionId", p.ConnectionID);
  if (!p.Reason.empty()) w.String("reason", p.Reason);
  return std::move(w).Finish();
}

Result<std::string> EncodePayload(const SessionAnswerPayload& p) {
  JSONObjectWriter w;
  w.String("sdpType", p.SDPType);
  w.String("sdp", p.SDP);
  w.String("connectionId", p.ConnectionID);
  return std::move(w).Finish();
}

Result<std::string> EncodePayload(const ICECandidatePayload& p) {
  JSONObjectWriter w;
  w.String("candidate", p.Candidate);
  if (!p.SDPMid.empty()) w.String("sdpMid", p.SDPMid);
  if (p.SDPMLineIndex) w.Int("sdpMLineIndex", *p.SDPMLineIndex);
  w.String("connectionId", p.ConnectionID);
  return std::move(w).Finish();
}

Result<std::string> EncodePayload(const ShutdownPayload& p) {
  JSONObjectWriter w;
  w.String("reason", p.Reason);
  w.Int("timeout", p.Timeout.count());
  return std::move(w).Finish();
}

Result<IPCMessage> NewIPCMessage(std::string msgType, std::string requestID) {
  return IPCMessage{std::move(msgType), std::move(requestID), std::nullopt, {}};
}

IPCMessage NewErrorMessage(std::string requestID, std::string errorText) {
  return IPCMessage{std::string(MsgError), std::move(requestID), std::nullopt, std::move(errorText)};
}

Result<std::string> EncodeMessage(const IPCMessage& msg) {
  JSONObjectWriter w;
  w.String("type", msg.Type);
  if (!msg.RequestID.empty()) w.String("requestId", msg.RequestID);
  // An empty payload text counts as none, as it would be written as nothing.
  if (msg.Payload && !msg.Payload->empty()) {
    Result<JSONValue> checked = detail::ParseJSON(*msg.Payload);
    if (checked) {
      w.Raw("payload", detail::CompactJSON(*msg.Payload));
    } else {
      w.Fail(Error::Wrap("json: invalid payload: ", checked.error()));
    }
  }
  if (!msg.Error.empty()) w.String("error", msg.Error);
  return std::move(w).Finish();
}

Result<IPCMessage> DecodeMessage(std::string_view line) {
  Result<JSONValue> root = detail::ParseJSON(line);
  if (!root) return root.error();
  // Unlike a field, the envelope itself must be there.
  if (root->kind != Kind::Object) {
    return Error::New(Cat("json: cannot unmarshal ", root->KindName(), " into value of type IPCMessage"));
  }
  IPCMessage msg;
  const std::vector<std::string_view> texts = detail::MemberValueTexts(line);
  Error err = DecodeJSONRecord(root.value(), "IPCMessage",
                               {{"type", &msg.Type},
                                {"requestId", &msg.RequestID},
                                {"payload", RawJSONText{&msg.Payload}},
                                {"error", &msg.Error}},
                               &texts);
  if (err) return err;
  return msg;
}

}  // namespace tavrin::ipc
