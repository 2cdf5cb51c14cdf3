/*
 * Checks the pipe protocol's text form in both directions: records become envelope lines, lines
 * become envelopes, and payload texts become records, with the wording of the errors on the way.
 * Many tests are tables of an input and its expected result. The encoding tables go through
 * line(), which folds an envelope or its error into one string; payload tests use parse(), which
 * resets the record before decoding into it, and expectRoundTrip joins the two directions. Time
 * tests install fixed local zone rules first, because decoded times take their zone names from
 * them and would otherwise depend on the machine.
 */
#include "ipc/Protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "common/GoFormat.h"
#include "ipc/detail/Json.h"

namespace tavrin::ipc {
namespace {

// 2026-01-01T00:00:00Z and 2026-07-01T00:00:00Z.
constexpr int64_t kJan2026 = 1767225600;
constexpr int64_t kJul2026 = 1782864000;

// Central European time with the EU's daylight-saving rule (last Sunday of
// March to last Sunday of October, 01:00 UTC), the same on every platform:
// zone names and a daylight-saving change to check.
ZoneInfo centralEuropeanTime(int64_t t) {
  // The year is taken in UTC, as the switch instants are. Around New Year it can differ from the
  // local year, but either year gives winter time there, so the answer is the same.
  const int64_t year = ToCivil(t, 0).year;
  auto lastSundayAt1UTC = [year](int month) {
    // Going back from the 31st by the weekday number lands on the last Sunday. For March 2026, day
    // 20543 since 1970 is a Tuesday (2), so the Sunday is day 20541, the 29th, and the result is
    // 20541 * 86400 + 3600 = 1774746000.
    const int64_t days = DaysFromCivil(year, month, 31);  // March and October have 31 days
    // In C++ the remainder takes the sign of the left operand, so a day before 1970 could give a
    // negative weekday; adding 7 and reducing again brings it into 0 to 6.
    const int64_t weekday = ((days + 4) % 7 + 7) % 7;    // 1970-01-01 was a Thursday; 0 = Sunday
    return (days - weekday) * 86400 + 3600;
  };
  // The range is half-open: the March instant itself is already summer time, the October instant
  // is already winter time again. kJul2026 falls inside and gives 7200, kJan2026 outside and gives
  // 3600.
  if (t >= lastSundayAt1UTC(3) && t < lastSundayAt1UTC(10)) return ZoneInfo{7200, "CEST"};
  return ZoneInfo{3600, "CET"};
}

// Gives a test known local zone rules. They are set through a free function and outlive the test
// object, so TearDown has to withdraw them or later tests in the process would run under them too.
class CentralEuropeanZone : public ::testing::Test {
 protected:
  void SetUp() override { SetLocalZoneRules(centralEuropeanTime); }
  void TearDown() override { SetLocalZoneRules(nullptr); }
};

// Offset and zone name are stored as given, with no check that they agree or are in range. The
// encoding tests need that to build times such as one with an offset of a whole day.
WallTime at(int64_t unixSeconds, int32_t nanos, int32_t offsetSeconds, std::string zone = "") {
  return WallTime{unixSeconds, nanos, offsetSeconds, std::move(zone)};
}

// The envelope's line, or "error: <text>".
std::string line(const Result<IPCMessage>& msg) {
  // Building the envelope and encoding it can both fail. Both errors get the same prefix, so a
  // table row states the expected text without saying which of the two steps refused the value.
  if (!msg) return "error: " + msg.error().Message();
  Result<std::string> text = EncodeMessage(msg.value());
  return text ? text.value() : "error: " + text.error().Message();
}

// Shorthand for a record that still has to be wrapped. The request ID comes last here so that it
// can be left out, while NewIPCMessage takes it second; mind the order when moving calls from one
// to the other.
template <PayloadRecord T>
std::string line(std::string type, const T& payload, std::string requestID = "") {
  return line(NewIPCMessage(std::move(type), std::move(requestID), payload));
}

// One row of an encoding table: what to encode and the exact line, or the "error: " text, that
// line() must return.
struct EncodeCase {
  const char* name;
  // A Result rather than a plain envelope, so a row can hold a hand-built IPCMessage as well as
  // what NewIPCMessage returns, failures included.
  Result<IPCMessage> msg;
  std::string want;
};

void expectLines(const std::vector<EncodeCase>& cases) {
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the name tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(line(c.msg), c.want) << c.name;
}

// Whole lines are compared, so key order and spacing count as well as values. Omission is decided
// per field: an empty token is written as "", an empty status message is left out, and a line
// index of 0 stays because absence is a separate state (nullopt). Times are written in their own
// offset: midnight UTC with -(3 * 3600 + 1800) seconds, that is -03:30, becomes 20:30 of the day
// before.
TEST(ProtocolEncode, WritesEveryRecordInFieldOrderWithOmissions) {
  expectLines({
      {"auth", NewIPCMessage("auth", "auth-1", AuthPayload{"tok", 3, 4242}),
       R"({"type":"auth","requestId":"auth-1","payload":{"token":"tok","sessionId":3,"pid":4242}})"},
      {"auth with extreme numbers",
       NewIPCMessage("auth", "", AuthPayload{"", 4294967295u, std::numeric_limits<int64_t>::min()}),
       R"({"type":"auth","payload":{"token":"","sessionId":4294967295,"pid":-9223372036854775808}})"},
      {"auth_ok", NewIPCMessage("auth_ok", "", AuthOKPayload{{"a", "b"}, at(kJan2026, 0, 0, "UTC")}),
       R"({"type":"auth_ok","payload":{"capabilities":["a","b"],"expiresAt":"2026-01-01T00:00:00Z"}})"},
      {"auth_ok without capabilities or expiry", NewIPCMessage("auth_ok", "", AuthOKPayload{}),
       R"({"type":"auth_ok","payload":{"capabilities":null,"expiresAt":"0001-01-01T00:00:00Z"}})"},
      {"status ready without message or connection", NewIPCMessage("status", "", StatusPayload{"ready", "", ""}),
       R"({"type":"status","payload":{"state":"ready"}})"},
      {"status with everything",
       NewIPCMessage("status", "", StatusPayload{"connecting", "Creating WebRTC session", "c-1"}),
       R"({"type":"status","payload":{"state":"connecting","message":"Creating WebRTC session","connectionId":"c-1"}})"},
      {"status with connection only", NewIPCMessage("status", "", StatusPayload{"disconnected", "", "c-1"}),
       R"({"type":"status","payload":{"state":"disconnected","connectionId":"c-1"}})"},
      {"heartbeat at a whole second in a +01:00 zone",
       NewIPCMessage("heartbeat", "", HeartbeatPayload{at(kJan2026, 0, 3600, "CET"), 0, 0, 3, ""}),
       R"({"type":"heartbeat","payload":{"timestamp":"2026-01-01T01:00:00+01:00","sessionId":3}})"},
      {"heartbeat in UTC ends in Z, fraction trimmed",
       NewIPCMessage("heartbeat", "", HeartbeatPayload{at(kJan2026, 120'000'000, 0, "UTC"), 0, 0, 3, ""}),
       R"({"type":"heartbeat","payload":{"timestamp":"2026-01-01T00:00:00.12Z","sessionId":3}})"},
      {"heartbeat with nanoseconds and a negative half-hour offset",
       NewIPCMessage("heartbeat", "", HeartbeatPayload{at(kJan2026, 123'456'789, -(3 * 3600 + 1800)), 0, 0, 1, ""}),
       R"({"type":"heartbeat","payload":{"timestamp":"2025-12-31T20:30:00.123456789-03:30","sessionId":1}})"},
      {"heartbeat with the fields the helper never fills",
       NewIPCMessage("heartbeat", "", HeartbeatPayload{at(kJan2026, 0, 0, "UTC"), 12.5, 1e21, 2, "connected"}),
       R"({"type":"heartbeat","payload":{"timestamp":"2026-01-01T00:00:00Z","cpuPercent":12.5,)"
       R"("memoryMB":1e+21,"sessionId":2,"webrtcState":"connected"}})"},
      {"start_session", NewIPCMessage("start_session", "", StartSessionPayload{"offer", "v=0\r\n", "c-1"}),
       R"({"type":"start_session","payload":{"sdpType":"offer","sdp":"v=0\r\n","connectionId":"c-1"}})"},
      {"stop_session with reason", NewIPCMessage("stop_session", "", StopSessionPayload{"c-1", "bye"}),
       R"({"type":"stop_session","payload":{"connectionId":"c-1","reason":"bye"}})"},
      {"stop_session without reason", NewIPCMessage("stop_session", "", StopSessionPayload{"c-1", ""}),
       R"({"type":"stop_session","payload":{"connectionId":"c-1"}})"},
      {"session_answer", NewIPCMessage("session_answer", "", SessionAnswerPayload{"answer", "v=0", "c-1"}),
       R"({"type":"session_answer","payload":{"sdpType":"answer","sdp":"v=0","connectionId":"c-1"}})"},
      {"candidate with line index 0", NewIPCMessage("ice_candidate", "", ICECandidatePayload{"cand", "0", 0, "c-1"}),
       R"({"type":"ice_candidate","payload":{"candidate":"cand","sdpMid":"0","sdpMLineIndex":0,"connectionId":"c-1"}})"},
      {"candidate without index or mid",
       NewIPCMessage("ice_candidate", "", ICECandidatePayload{"cand", "", std::nullopt, "c-1"}),
       R"({"type":"ice_candidate","payload":{"candidate":"cand","connectionId":"c-1"}})"},
      {"shutdown timeout in nanoseconds",
       NewIPCMessage("shutdown", "", ShutdownPayload{"update", std::chrono::seconds(30)}),
       R"({"type":"shutdown","payload":{"reason":"update","timeout":30000000000}})"},
      {"envelope without payload", NewIPCMessage("heartbeat_ack", ""), R"({"type":"heartbeat_ack"})"},
      {"empty type is still written", NewIPCMessage("", ""), R"({"type":""})"},
      {"error reply without request id", NewErrorMessage("", "boom"), R"({"type":"error","error":"boom"})"},
      {"error reply echoes the request id", NewErrorMessage("auth-1", "boom"),
       R"({"type":"error","requestId":"auth-1","error":"boom"})"},
      {"raw payload loses whitespace between tokens only",
       IPCMessage{"x", "", " {\n \"a b\" : [ 1 ,\t\"c  d\" ] }\r\n", ""},
       R"({"type":"x","payload":{"a b":[1,"c  d"]}})"},
      {"empty payload text counts as none", IPCMessage{"x", "", "", ""}, R"({"type":"x"})"},
      {"keys and type are escaped too", IPCMessage{"<t>", "", std::nullopt, ""}, R"({"type":"\u003ct\u003e"})"},
  });
}

TEST(ProtocolEncode, EscapesStringsSafely) {
  // Two inputs need care when edited. The control characters are passed with their length, 5,
  // because the first is a NUL that would end a C string. The invalid UTF-8 is split into adjacent
  // literals because b and c are hex digits, and the escape before them would otherwise swallow
  // them.
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // as it stands between the quotes
  } const cases[] = {
      {"html characters", "<a & b>", R"(\u003ca \u0026 b\u003e)"},
      {"line and paragraph separators", "x\u2028y\u2029z", R"(x\u2028y\u2029z)"},
      {"quotes and backslashes", R"(say "hi" \o/)", R"(say \"hi\" \\o/)"},
      {"short escapes", "a\nb\rc\td", R"(a\nb\rc\td)"},
      {"other control characters", std::string("\x00\x01\b\f\x1f", 5), R"(\u0000\u0001\u0008\u000c\u001f)"},
      {"DEL and non-ASCII pass through", "\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"each invalid UTF-8 byte becomes U+FFFD",
       "a\xff"
       "b\xe2\x82"
       "c\xed\xa0\x80",
       R"(a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffd)"},
  };
  for (const auto& c : cases) {
    // The message field of a status record carries the text, so the escaping is checked in a
    // complete line as the pipe would see it.
    const std::string got = line("status", StatusPayload{"error", c.text, ""});
    EXPECT_EQ(got, R"({"type":"status","payload":{"state":"error","message":")" + c.want + "\"}}") << c.name;
    // A line feed ends a message on the pipe, so a raw one inside a string would cut the message
    // in two.
    EXPECT_EQ(got.find('\n'), std::string::npos) << c.name;
  }
}

// The rows pin where the notation changes: 0.000001 and 1e20 are written out, 1e-7 and 1e21 take
// an exponent. Digits stop as soon as they identify the double, so 123456789012345678901.0 becomes
// 12345678901234568 padded with zeros. The smallest and largest doubles and the sign of -0.0 must
// survive too.
TEST(ProtocolEncode, FloatsUseTheShortestRoundTrippingForm) {
  struct Case {
    double value;
    const char* want;
  } const cases[] = {
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {3, "3"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1e23, "1e+23"},
      {-1.25e-300, "-1.25e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "-0"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Called directly and not through a heartbeat, because that record leaves out a zero
    // cpuPercent or memoryMB and the zero row could not be seen. The function appends, hence the
    // fresh string for each row.
    EXPECT_TRUE(detail::AppendJSONFloat(out, c.value).IsNil());
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// One value that cannot be written fails the whole message; no partial line comes back. The limits
// are met from just outside: 253402300800 is the first second of the year 10000, and 86400 seconds
// is an offset of 24 hours where 23 is the highest hour. Raw payload text is checked as well, so a
// broken payload cannot spoil the envelope around it.
TEST(ProtocolEncode, ValuesJSONCannotHoldFailTheMessage) {
  expectLines({
      {"NaN", NewIPCMessage("heartbeat", "", HeartbeatPayload{at(kJan2026, 0, 0), NAN, 0, 1, ""}),
       "error: json: unsupported value: NaN"},
      {"infinity", NewIPCMessage("heartbeat", "", HeartbeatPayload{at(kJan2026, 0, 0), 0, -INFINITY, 1, ""}),
       "error: json: unsupported value: -Inf"},
      {"five-digit year", NewIPCMessage("heartbeat", "", HeartbeatPayload{at(253402300800, 0, 0), 0, 0, 1, ""}),
       "error: json: cannot encode time: year outside of range [0,9999]"},
      {"offset of a day", NewIPCMessage("heartbeat", "", HeartbeatPayload{at(kJan2026, 0, 86400), 0, 0, 1, ""}),
       "error: json: cannot encode time: timezone hour outside of range [0,23]"},
      {"payload that is not JSON", IPCMessage{"x", "", "{\"a\":", ""},
       "error: json: invalid payload: unexpected end of JSON input"},
      {"payload with two values", IPCMessage{"x", "", "{} {}", ""},
       "error: json: invalid payload: invalid character '{' after top-level value"},
  });
}

// One row of the envelope table. When wantError is set, want is not looked at and the rows leave
// it as {}.
struct DecodeCase {
  const char* name;
  std::string_view line;
  // The fields are type, request ID, payload and error. In the payload place {} means nullopt, no
  // payload at all, which is different from the text "null".
  IPCMessage want;
  std::string wantError;  // empty: success
};

// The rows fix how keys are matched: letter case is ignored, the last duplicate wins, and a null
// for a string field keeps the value read before it. The payload is the exception, as its null is
// kept as text. Overridden values are still checked, so {"type":1,"type":"a"} fails although the
// last type is valid. For the byte order mark, the error shows its first byte, ef, as the
// character U+00EF, which is c3 af in UTF-8.
TEST(ProtocolDecode, Envelopes) {
  const DecodeCase cases[] = {
      {"plain",
       R"({"type":"start_session","payload":{"sdpType":"offer"}})",
       {"start_session", "", R"({"sdpType":"offer"})", ""},
       ""},
      {"all fields",
       R"({"type":"auth_ok","requestId":"auth-1","payload":{},"error":"no"})",
       {"auth_ok", "auth-1", "{}", "no"},
       ""},
      {"keys in any letter case", R"({"TYPE":"a","RequestID":"r","Payload":1,"eRRor":"e"})", {"a", "r", "1", "e"}, ""},
      {"later duplicate wins across letter cases", R"({"type":"a","Type":"b","type":"c"})", {"c", "", {}, ""}, ""},
      {"null leaves the earlier value", R"({"type":"a","type":null,"requestId":null})", {"a", "", {}, ""}, ""},
      {"unknown keys ignored",
       R"({"x":{"type":"no"},"type":"a","types":[1,{"b":null}],"n":-1.5e3})",
       {"a", "", {}, ""},
       ""},
      {"payload absent", R"({"type":"a"})", {"a", "", std::nullopt, ""}, ""},
      {"payload null is kept as null", R"({"type":"a","payload":null})", {"a", "", "null", ""}, ""},
      {"payload string kept as JSON text", R"({"type":"a","payload":"x\u0041"})", {"a", "", R"("x\u0041")", ""}, ""},
      {"payload text is compacted but otherwise verbatim",
       "{\"type\":\"a\", \"payload\" : { \"k\" : [ 1.50 , -0, \"a b\\n\" ] , \"e\":1E+2 } }",
       {"a", "", R"({"k":[1.50,-0,"a b\n"],"e":1E+2})", ""},
       ""},
      {"later payload wins", R"({"payload":{"a":1},"type":"a","PAYLOAD":[2]})", {"a", "", "[2]", ""}, ""},
      {"trailing CR LF and surrounding whitespace", " \t{\"type\":\"a\"}\r\n", {"a", "", {}, ""}, ""},
      {"escapes in strings",
       R"({"type":"\u003c\u00e9\ud83d\ude00\n"})",
       {"<\xc3\xa9\xf0\x9f\x98\x80\n", "", {}, ""},
       ""},

      {"empty line", "", {}, "unexpected end of JSON input"},
      {"whitespace only", " \r\n", {}, "unexpected end of JSON input"},
      {"truncated object", R"({"type":"a")", {}, "unexpected end of JSON input"},
      {"truncated string", R"({"type":"a)", {}, "unexpected end of JSON input"},
      {"two values on one line",
       "{\"type\":\"a\"}{\"type\":\"b\"}\n",
       {},
       "invalid character '{' after top-level value"},
      {"garbage after the value", "{\"type\":\"a\"} x\n", {}, "invalid character 'x' after top-level value"},
      {"byte order mark",
       "\xef\xbb\xbf{\"type\":\"a\"}",
       {},
       "invalid character '\xc3\xaf' looking for beginning of value"},
      {"array envelope", "[1]", {}, "json: cannot unmarshal array into value of type IPCMessage"},
      {"null envelope", "null", {}, "json: cannot unmarshal null into value of type IPCMessage"},
      {"string envelope", R"("x")", {}, "json: cannot unmarshal string into value of type IPCMessage"},
      {"number type", R"({"type":1})", {}, "json: cannot unmarshal number into field IPCMessage.type of type string"},
      {"bool requestId",
       R"({"requestId":true})",
       {},
       "json: cannot unmarshal bool into field IPCMessage.requestId of type string"},
      {"object error",
       R"({"error":{}})",
       {},
       "json: cannot unmarshal object into field IPCMessage.error of type string"},
      {"wrong kind in an overridden duplicate still fails",
       R"({"type":1,"type":"a"})",
       {},
       "json: cannot unmarshal number into field IPCMessage.type of type string"},
  };
  for (const auto& c : cases) {
    Result<IPCMessage> got = DecodeMessage(c.line);
    if (c.wantError.empty()) {
      // ASSERT, because the lines below reach into the result, which holds no message after a
      // failure. It ends the whole test, so the remaining rows are not run.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Type, c.want.Type) << c.name;
      EXPECT_EQ(got->RequestID, c.want.RequestID) << c.name;
      // Compares optionals, so an absent payload and one with the text "null" do not count as
      // equal.
      EXPECT_EQ(got->Payload, c.want.Payload) << c.name;
      EXPECT_EQ(got->Error, c.want.Error) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.wantError) << c.name;
    }
  }
}

// For these inputs the exact wording is left open. It only has to exist and to come without the
// "[json.exception..." tag that nlohmann/json puts in front of its messages.
TEST(ProtocolDecode, OtherSyntaxErrorsCarryTheParserMessage) {
  for (std::string_view bad :
       {R"({"type":"a",})", R"({"type" "a"})", "{\"type\":\"a\x01\"}", "[1 2]", "tru!", "{\"a\":\"\xff\"}"}) {
    Result<IPCMessage> got = DecodeMessage(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_FALSE(got.error().Message().empty()) << bad;
    EXPECT_FALSE(got.error().Message().starts_with("[json.exception")) << got.error().Message();
  }
}

TEST(ProtocolDecode, NestingIsBounded) {
  // nested(3) is "[[[]]]": the depth is the number of arrays open at once, and the text is
  // otherwise valid, so depth is the only reason left to refuse it.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is still accepted and one level more is refused, so an off-by-one change in
  // the parser shows up in one of the two checks.
  EXPECT_TRUE(detail::ParseJSON(nested(detail::kMaxJSONDepth)).ok());
  Result<detail::JSONValue> tooDeep = detail::ParseJSON(nested(detail::kMaxJSONDepth + 1));
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().Message(), "exceeded max depth");
  // The same through the envelope, inside a payload.
  const std::string line = R"({"type":"x","payload":)" + nested(detail::kMaxJSONDepth) + "}";
  // The payload alone is at the limit and would parse, as checked above. The envelope's own object
  // adds one level and takes the line over it.
  EXPECT_EQ(DecodeMessage(line).error().Message(), "exceeded max depth");
}

// A tree far deeper than the parser admits (built by hand) is freed without
// recursion: a recursive destructor would exhaust the stack here.
TEST(ProtocolDecode, DeepTreeIsFreedWithoutRecursion) {
  // Held by pointer so that the tree can be destroyed at a chosen point, the reset below, rather
  // than on leaving the test.
  auto root = std::make_unique<detail::JSONValue>();
  detail::JSONValue* v = root.get();
  // Each turn adds one child and steps into it, alternating between object members and array items
  // so that freeing has to handle both kinds of link. Every container gets a single element and so
  // never reallocates, which keeps v valid.
  for (int i = 0; i < 1'000'000; ++i) {
    v->kind = i % 2 ? detail::JSONValue::Kind::Array : detail::JSONValue::Kind::Object;
    v = i % 2 ? &v->items.emplace_back() : &v->members.emplace_back().value;
  }
  root.reset();
  // Nothing is left to compare: getting here without a stack overflow is the result.
  SUCCEED();
}

// The payload text goes in unchecked and uncompacted, so ParsePayload has to cope with text that
// DecodeMessage would have refused or tidied. nullopt stands for an envelope without a payload.
IPCMessage withPayload(std::optional<std::string> payload) { return IPCMessage{"x", "", std::move(payload), ""}; }

// Decodes payload into a fresh T; returns the error text ("" on success).
template <class T>
std::string parse(std::string payload, T& out) {
  // Absent and null fields leave a record's old values alone, so without this reset a test that
  // reuses its record would see what an earlier call stored.
  out = T{};
  Error err = withPayload(std::move(payload)).ParsePayload(out);
  return err ? err.Message() : "";
}

TEST(ProtocolDecode, MissingOrNullPayloadLeavesTheRecordAlone) {
  const StartSessionPayload filled{"offer", "v=0", "c-1"};
  for (const auto& payload : std::vector<std::optional<std::string>>{std::nullopt, "", "null", " null "}) {
    // Starts from a filled record and calls ParsePayload itself; parse() would clear the record
    // first and hide whether the values were kept.
    StartSessionPayload p = filled;
    EXPECT_TRUE(withPayload(payload).ParsePayload(p).IsNil()) << payload.value_or("(absent)");
    EXPECT_EQ(p, filled) << payload.value_or("(absent)");
  }
}

// An error about the payload as a whole names the record type, not a field. Broken JSON is
// reported before any kind is compared, with the same text as for a broken envelope.
TEST(ProtocolDecode, PayloadOfTheWrongKindFails) {
  StartSessionPayload p;
  EXPECT_EQ(parse(R"("offer")", p), "json: cannot unmarshal string into value of type StartSessionPayload");
  EXPECT_EQ(parse("[]", p), "json: cannot unmarshal array into value of type StartSessionPayload");
  EXPECT_EQ(parse("{\"sdp\":", p), "unexpected end of JSON input");
}

TEST(ProtocolDecode, PayloadStringsAndKeys) {
  StartSessionPayload p;
  // "Sdp" and "sdp" count as the same key, so the later v=1 replaces v=0, and the unknown "x" is
  // skipped.
  EXPECT_EQ(parse(R"({"SDPTYPE":"offer","Sdp":"v=0","connectionid":"c","sdp":"v=1","x":1})", p), "");
  EXPECT_EQ(p, (StartSessionPayload{"offer", "v=1", "c"}));

  EXPECT_EQ(parse(R"({"sdp":5})", p),
            "json: cannot unmarshal number into field StartSessionPayload.sdp of type string");
  EXPECT_EQ(parse(R"({"sdpType":["offer"]})", p),
            "json: cannot unmarshal array into field StartSessionPayload.sdpType of type string");
  StopSessionPayload stop;
  // A null reason is not an error; the field keeps the empty string of the fresh record.
  EXPECT_EQ(parse(R"({"connectionId":"c","reason":null})", stop), "");
  EXPECT_EQ(stop, (StopSessionPayload{"c", ""}));
}

// Both ends of each integer range are accepted and the next value outside is refused. Wrapping
// would be hard to notice, since 4294967296 cut to 32 bits is 0, a session ID that is valid here.
// The notation counts as well: 3.0 and 1e2 are whole numbers but are refused, and the error
// repeats them as they were written.
TEST(ProtocolDecode, IntegersMustFitTheirField) {
  struct Case {
    const char* payload;
    uint32_t sessionID;
    int64_t pid;
    std::string wantError;
  } const cases[] = {
      {R"({"sessionId":4294967295,"pid":-9223372036854775808})", 4294967295u, std::numeric_limits<int64_t>::min(), ""},
      {R"({"sessionId":0,"pid":9223372036854775807})", 0, std::numeric_limits<int64_t>::max(), ""},
      {R"({"sessionId":null,"pid":null})", 0, 0, ""},
      {R"({"sessionId":4294967296})", 0, 0,
       "json: cannot unmarshal number 4294967296 into field AuthPayload.sessionId of type uint32"},
      {R"({"sessionId":-1})", 0, 0, "json: cannot unmarshal number -1 into field AuthPayload.sessionId of type uint32"},
      {R"({"sessionId":18446744073709551616})", 0, 0,
       "json: cannot unmarshal number 18446744073709551616 into field AuthPayload.sessionId of type uint32"},
      {R"({"sessionId":3.0})", 0, 0,
       "json: cannot unmarshal number 3.0 into field AuthPayload.sessionId of type uint32"},
      {R"({"sessionId":1e2})", 0, 0,
       "json: cannot unmarshal number 1e2 into field AuthPayload.sessionId of type uint32"},
      {R"({"sessionId":"3"})", 0, 0, "json: cannot unmarshal string into field AuthPayload.sessionId of type uint32"},
      {R"({"pid":9223372036854775808})", 0, 0,
       "json: cannot unmarshal number 9223372036854775808 into field AuthPayload.pid of type int64"},
      {R"({"pid":true})", 0, 0, "json: cannot unmarshal bool into field AuthPayload.pid of type int64"},
  };
  for (const auto& c : cases) {
    AuthPayload p;
    EXPECT_EQ(parse(c.payload, p), c.wantError) << c.payload;
    // After an error only the text is checked; what the record then holds is not promised.
    if (c.wantError.empty()) {
      EXPECT_EQ(p.SessionID, c.sessionID) << c.payload;
      EXPECT_EQ(p.PID, c.pid) << c.payload;
    }
  }
}

// The timeout follows the integer rules of the test above: 30000000000 is 30 seconds, while 3e10,
// the same amount, is refused for its exponent. Negative values pass, so code that uses the
// timeout cannot assume it is zero or more.
TEST(ProtocolDecode, DurationIsWholeNanoseconds) {
  struct Case {
    const char* payload;
    Nanoseconds want;
    std::string wantError;
  } const cases[] = {
      {R"({"reason":"update","timeout":30000000000})", std::chrono::seconds(30), ""},
      {R"({"timeout":-1})", Nanoseconds(-1), ""},
      {R"({"timeout":null})", Nanoseconds(0), ""},
      {R"({"timeout":3e10})",
       {},
       "json: cannot unmarshal number 3e10 into field ShutdownPayload.timeout of type int64"},
      {R"({"timeout":30000000000.0})",
       {},
       "json: cannot unmarshal number 30000000000.0 into field ShutdownPayload.timeout of type int64"},
      {R"({"timeout":1.5})", {}, "json: cannot unmarshal number 1.5 into field ShutdownPayload.timeout of type int64"},
      {R"({"timeout":"30s"})", {}, "json: cannot unmarshal string into field ShutdownPayload.timeout of type int64"},
  };
  for (const auto& c : cases) {
    ShutdownPayload p;
    EXPECT_EQ(parse(c.payload, p), c.wantError) << c.payload;
    if (c.wantError.empty()) {
      EXPECT_EQ(p.Timeout, c.want) << c.payload;
    }
  }
}

// Index 0 names the first media line, so reading an absent index as 0 would tie the candidate to
// that line by mistake. Null counts as absent.
TEST(ProtocolDecode, CandidateLineIndexKeepsZeroApartFromAbsent) {
  ICECandidatePayload p;
  EXPECT_EQ(parse(R"({"candidate":"c","sdpMLineIndex":0})", p), "");
  EXPECT_EQ(p.SDPMLineIndex, std::optional<int64_t>(0));
  EXPECT_EQ(parse(R"({"candidate":"c"})", p), "");
  EXPECT_EQ(p.SDPMLineIndex, std::nullopt);
  EXPECT_EQ(parse(R"({"sdpMLineIndex":null})", p), "");
  EXPECT_EQ(p.SDPMLineIndex, std::nullopt);
  // The key came in lower case, but the error uses the field's own spelling.
  EXPECT_EQ(parse(R"({"sdpmlineindex":"0"})", p),
            "json: cannot unmarshal string into field ICECandidatePayload.sdpMLineIndex of type int64");
}

TEST(ProtocolDecode, FloatsAndStringLists) {
  HeartbeatPayload hb;
  // Floats take the forms that integer fields refuse: a whole number such as 12 and an exponent,
  // with 1.5e2 read as 150.
  EXPECT_EQ(parse(R"({"cpuPercent":12,"memoryMB":1.5e2})", hb), "");
  EXPECT_EQ(hb.CPUPercent, 12.0);
  EXPECT_EQ(hb.MemoryMB, 150.0);
  EXPECT_EQ(parse(R"({"cpuPercent":"12"})", hb),
            "json: cannot unmarshal string into field HeartbeatPayload.cpuPercent of type float64");

  AuthOKPayload ok;
  // A null inside the list becomes an empty string and keeps its place, so the items after it do
  // not move up.
  EXPECT_EQ(parse(R"({"capabilities":["a",null,"b"]})", ok), "");
  EXPECT_EQ(ok.Capabilities, (std::vector<std::string>{"a", "", "b"}));
  // A repeated list replaces the earlier one and is not appended to it: ["x"] followed by []
  // leaves nothing.
  EXPECT_EQ(parse(R"({"capabilities":["x"],"capabilities":[]})", ok), "");
  EXPECT_TRUE(ok.Capabilities.empty());
  // A wrong item is reported with the item type, string; a value that is no list at all, as in the
  // next check, with the list type, []string.
  EXPECT_EQ(parse(R"({"capabilities":["a",1]})", ok),
            "json: cannot unmarshal number into field AuthOKPayload.capabilities of type string");
  EXPECT_EQ(parse(R"({"capabilities":"a"})", ok),
            "json: cannot unmarshal string into field AuthOKPayload.capabilities of type []string");
}

// Adds nothing to the fixture; it gives the time tests a suite name of their own.
class ProtocolTime : public CentralEuropeanZone {};

// A zone gets its name only if the offset is the local one at that very instant: +02:00 is CEST in
// July, but in January, when local time is +01:00, it stays "+0200". Z means UTC, while +00:00 is
// treated as a plain offset without a name. Digits after the ninth are cut off, not rounded.
TEST_F(ProtocolTime, DecodesRFC3339WithAnyOffset) {
  struct Case {
    const char* text;
    int64_t unixSeconds;
    const char* wantFormatted;  // FormatTime of the result
  } const cases[] = {
      {"2026-01-01T00:00:00Z", kJan2026, "2026-01-01 00:00:00 +0000 UTC"},
      {"2026-01-01T01:00:00.5+01:00", kJan2026, "2026-01-01 01:00:00.5 +0100 CET"},
      {"2026-07-01T02:00:00.123456789+02:00", kJul2026, "2026-07-01 02:00:00.123456789 +0200 CEST"},
      // Not the local offset at that instant: the zone stays unnamed.
      {"2026-01-01T02:00:00+02:00", kJan2026, "2026-01-01 02:00:00 +0200 +0200"},
      {"2025-12-31T20:30:00-03:30", kJan2026, "2025-12-31 20:30:00 -0330 -0330"},
      {"2026-01-01T00:00:00+00:00", kJan2026, "2026-01-01 00:00:00 +0000 +0000"},
      {"2026-01-01T00:00:00.1234567891Z", kJan2026, "2026-01-01 00:00:00.123456789 +0000 UTC"},
      {"2024-02-29T23:59:59Z", 1709251199, "2024-02-29 23:59:59 +0000 UTC"},
      {"0001-01-01T00:00:00Z", WallTime::kZeroUnix, "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    HeartbeatPayload p;
    ASSERT_EQ(parse(std::string(R"({"timestamp":")") + c.text + "\"}", p), "") << c.text;
    EXPECT_EQ(p.Timestamp.unixSeconds, c.unixSeconds) << c.text;
    // The formatted text also covers nanoseconds, offset and zone name, which the comparison of
    // seconds above does not.
    EXPECT_EQ(FormatTime(p.Timestamp), c.wantFormatted) << c.text;
  }
}

// Two groups of refusals: text that is not in the RFC 3339 form, including a missing offset, a
// lower-case z or an offset without its colon, and text in that form with a field out of range. 29
// February fails because 2026 is not a leap year, and second 60 is refused even though leap
// seconds exist.
TEST_F(ProtocolTime, RejectsOtherTimeForms) {
  struct Case {
    // The JSON value with its own quotes, so that a row can also pass a bare number.
    const char* json;
    const char* wantError;
  } const cases[] = {
      {R"("2026-01-01 00:00:00Z")", R"(parsing time "2026-01-01 00:00:00Z": not in RFC 3339 form)"},
      {R"("2026-01-01T00:00:00")", R"(parsing time "2026-01-01T00:00:00": not in RFC 3339 form)"},
      {R"("2026-01-01T00:00:00.Z")", R"(parsing time "2026-01-01T00:00:00.Z": not in RFC 3339 form)"},
      {R"("2026-01-01T00:00:00+0100")", R"(parsing time "2026-01-01T00:00:00+0100": not in RFC 3339 form)"},
      {R"("2026-01-01T00:00:00z")", R"(parsing time "2026-01-01T00:00:00z": not in RFC 3339 form)"},
      {R"("2026-13-01T00:00:00Z")", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {R"("2026-02-29T00:00:00Z")", R"(parsing time "2026-02-29T00:00:00Z": day out of range)"},
      {R"("2026-01-01T24:00:00Z")", R"(parsing time "2026-01-01T24:00:00Z": hour out of range)"},
      {R"("2026-01-01T00:00:60Z")", R"(parsing time "2026-01-01T00:00:60Z": second out of range)"},
      {R"("2026-01-01T00:00:00+24:00")", R"(parsing time "2026-01-01T00:00:00+24:00": time zone offset out of range)"},
      {"1767225600", "json: cannot unmarshal number into field HeartbeatPayload.timestamp of type time"},
  };
  for (const auto& c : cases) {
    HeartbeatPayload p;
    EXPECT_EQ(parse(std::string(R"({"timestamp":)") + c.json + "}", p), c.wantError) << c.json;
  }
  // A null timestamp is accepted and leaves the fresh record's time, the zero time of year 1.
  HeartbeatPayload p;
  EXPECT_EQ(parse(R"({"timestamp":null})", p), "");
  EXPECT_EQ(p.Timestamp, WallTime::Zero());
}

// Encodes a record into an envelope line, decodes the line and the payload.
template <PayloadRecord T>
void expectRoundTrip(const T& original, std::string_view name) {
  // If encoding fails, text is "error: ..." and not JSON, so the decoding check below stops on it
  // and prints the reason. The line feed is added because lines on the pipe end with one.
  const std::string text = line("x", original, "r-1");
  Result<IPCMessage> msg = DecodeMessage(text + "\n");
  ASSERT_TRUE(msg.ok()) << name << ": " << text << ": " << msg.error().Message();
  EXPECT_EQ(msg->RequestID, "r-1") << name;
  T decoded;
  // A failed ASSERT returns from this helper only, so the caller still goes on to its other
  // records.
  ASSERT_TRUE(msg->ParsePayload(decoded).IsNil()) << name << ": " << text;
  EXPECT_TRUE(decoded == original) << name << ": " << text;
}

// Times travel with an offset but no zone name, so this test needs the fixed zone rules to get CET
// or CEST back. The awkward text gathers what the encoder must escape (line breaks, HTML
// characters, quotes, a control character, U+2028) plus a non-ASCII letter that passes through.
TEST_F(ProtocolTime, EveryRecordRoundTrips) {
  const std::string awkward = "v=0\r\na=<&>\t\"\\\x01\u2028 \xc3\xa9";
  expectRoundTrip(AuthPayload{"tok" + awkward, 4294967295u, -7}, "auth");
  expectRoundTrip(AuthOKPayload{{"a", "", awkward}, ToLocal(kJul2026, 5)}, "auth_ok");
  // An empty list is written as null and a null leaves the fresh list empty, so the two forms meet
  // again.
  expectRoundTrip(AuthOKPayload{{}, WallTime::Zero()}, "auth_ok empty");
  expectRoundTrip(StatusPayload{"error", awkward, "c-1"}, "status");
  expectRoundTrip(HeartbeatPayload{ToLocal(kJan2026 + 1, 999'999'999), 0.1, 1e300, 9, "connected"}, "heartbeat");
  expectRoundTrip(HeartbeatPayload{at(kJan2026, 0, 0, "UTC"), 0, 0, 0, ""}, "heartbeat in UTC");
  expectRoundTrip(StartSessionPayload{"offer", awkward, "c-1"}, "start_session");
  expectRoundTrip(StopSessionPayload{"c-1", "bye"}, "stop_session");
  expectRoundTrip(SessionAnswerPayload{"answer", awkward, "c-1"}, "session_answer");
  // The candidate is itself JSON text, so its quotes are escaped once more inside the payload and
  // must come back exactly.
  expectRoundTrip(
      ICECandidatePayload{R"({"candidate":"candidate:1 1 udp 2 ::1 5 typ host","sdpMid":"0"})", "0", 0, "c-1"},
      "ice_candidate");
  expectRoundTrip(ICECandidatePayload{"c", "", std::nullopt, "c-1"}, "ice_candidate without index");
  // The largest 64-bit count shows that the number is not passed through a double, which has 53
  // bits of precision and would change the last digits.
  expectRoundTrip(ShutdownPayload{"update", Nanoseconds(std::numeric_limits<int64_t>::max())}, "shutdown");
}

}  // namespace
}  // namespace tavrin::ipc
