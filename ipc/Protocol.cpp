#include "ipc/Protocol.h"

#include <cmath>
#include <limits>
#include <variant>

#include "common/Str.h"
#include "ipc/detail/Json.h"

namespace tavrin::ipc {

namespace {

using detail::JSONObjectWriter;
using detail::JSONValue;
using Kind = JSONValue::Kind;

// Where a member's value is stored. The raw-text target receives the
// member's source text, whitespace removed, whatever its kind (the
// envelope's payload).
using Target = std::variant<std::string*, uint32_t*, int64_t*, std::optional<int64_t>*, double*, WallTime*,
                            Nanoseconds*, std::vector<std::string>*, std::optional<std::string>*>;

struct Field {
  std::string_view key;
  Target target;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Fills a record from a JSON object. Members are applied in document order,
// so the later of two duplicates wins; like a lenient decoder it carries on
// past a bad member and reports the first failure.
class RecordDecoder {
 public:
  explicit RecordDecoder(std::string_view record) : record_(record) {}

  // memberTexts holds the source text of each member value; needed only
  // when a field takes raw text.
  Error Decode(const JSONValue& v, std::initializer_list<Field> fields,
               const std::vector<std::string_view>* memberTexts = nullptr) {
    if (v.kind == Kind::Null) return {};
    if (v.kind != Kind::Object) {
      return Error::New(Cat("json: cannot unmarshal ", v.KindName(), " into value of type ", record_));
    }
    for (size_t i = 0; i < v.members.size(); ++i) {
      const detail::JSONMember& m = v.members[i];
      for (const Field& f : fields) {
        if (!EqualFoldASCII(m.key, f.key)) continue;
        std::string_view raw;
        if (memberTexts != nullptr && i < memberTexts->size()) raw = (*memberTexts)[i];
        store(f, m.value, raw);
        break;
      }
    }
    return first_;
  }

 private:
  void fail(Error err) {
    if (!first_) first_ = std::move(err);
  }
  void mismatch(const Field& f, std::string_view value, std::string_view type) {
    fail(Error::New(Cat("json: cannot unmarshal ", value, " into field ", record_, ".", f.key, " of type ", type)));
  }

  // An integer within [lo, hi]; a fraction, an exponent or a value out of
  // range does not fit.
  bool integer(const Field& f, const JSONValue& v, std::string_view type, int64_t lo, int64_t hi, int64_t& out) {
    if (!v.IsNumber()) {
      mismatch(f, v.KindName(), type);
      return false;
    }
    bool fits = false;
    if (v.kind == Kind::Int) {
      fits = v.intValue >= lo && v.intValue <= hi;
      out = v.intValue;
    } else if (v.kind == Kind::Uint) {
      fits = hi >= 0 && v.uintValue <= static_cast<uint64_t>(hi);
      out = static_cast<int64_t>(v.uintValue);
    }
    if (!fits) mismatch(f, Cat("number ", v.NumberText()), type);
    return fits;
  }

  void store(const Field& f, const JSONValue& v, std::string_view raw) {
    if (auto* rawTarget = std::get_if<std::optional<std::string>*>(&f.target)) {
      **rawTarget = detail::CompactJSON(raw);
      return;
    }
    if (v.kind == Kind::Null) return;  // null leaves the field as it was
    constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
    constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
    std::visit(Overloaded{
                   [&](std::string* t) {
                     if (v.kind == Kind::String) {
                       *t = v.text;
                     } else {
                       mismatch(f, v.KindName(), "string");
                     }
                   },
                   [&](uint32_t* t) {
                     int64_t n = 0;
                     if (integer(f, v, "uint32", 0, std::numeric_limits<uint32_t>::max(), n)) {
                       *t = static_cast<uint32_t>(n);
                     }
                   },
                   [&](int64_t* t) {
                     int64_t n = 0;
                     if (integer(f, v, "int64", kInt64Min, kInt64Max, n)) *t = n;
                   },
                   [&](std::optional<int64_t>* t) {
                     int64_t n = 0;
                     if (integer(f, v, "int64", kInt64Min, kInt64Max, n)) *t = n;
                   },
                   [&](Nanoseconds* t) {
                     int64_t n = 0;
                     if (integer(f, v, "int64", kInt64Min, kInt64Max, n)) *t = Nanoseconds(n);
                   },
                   [&](double* t) {
                     if (v.kind == Kind::Int) {
                       *t = static_cast<double>(v.intValue);
                     } else if (v.kind == Kind::Uint) {
                       *t = static_cast<double>(v.uintValue);
                     } else if (v.kind == Kind::Float) {
                       *t = v.floatValue;
                     } else {
                       mismatch(f, v.KindName(), "float64");
                     }
                   },
                   [&](WallTime* t) {
                     if (v.kind != Kind::String) {
                       mismatch(f, v.KindName(), "time");
                       return;
                     }
                     Result<WallTime> parsed = detail::ParseRFC3339(v.text);
                     if (parsed) {
                       *t = std::move(parsed.value());
                     } else {
                       fail(parsed.error());
                     }
                   },
                   [&](std::vector<std::string>* t) {
                     if (v.kind != Kind::Array) {
                       mismatch(f, v.KindName(), "[]string");
                       return;
                     }
                     t->assign(v.items.size(), std::string());
                     for (size_t i = 0; i < v.items.size(); ++i) {
                       const JSONValue& item = v.items[i];
                       if (item.kind == Kind::String) {
                         (*t)[i] = item.text;
                       } else if (item.kind != Kind::Null) {
                         mismatch(f, item.KindName(), "string");
                       }
                     }
                   },
                   [&](std::optional<std::string>*) {},  // handled above
               },
               f.target);
  }

  std::string_view record_;
  Error first_;
};

Error parsePayload(const std::optional<std::string>& payload, std::string_view record,
                   std::initializer_list<Field> fields) {
  if (!payload || payload->empty()) return {};
  Result<JSONValue> value = detail::ParseJSON(*payload);
  if (!value) return value.error();
  return RecordDecoder(record).Decode(value.value(), fields);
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
  Error err =
      RecordDecoder("IPCMessage")
          .Decode(
              root.value(),
              {{"type", &msg.Type}, {"requestId", &msg.RequestID}, {"payload", &msg.Payload}, {"error", &msg.Error}},
              &texts);
  if (err) return err;
  return msg;
}

}  // namespace tavrin::ipc
