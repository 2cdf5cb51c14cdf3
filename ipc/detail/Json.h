// The JSON layer under the protocol: a parsed value tree that keeps object
// members in document order (duplicates included), and the hand-written
// encoding primitives whose output is fixed byte for byte.
//
// The tree is ours rather than a library's DOM because decoding depends on
// document order ("the later duplicate wins", keys matched case-insensitively)
// and because the envelope keeps its payload as raw source text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Error.h"
#include "common/Result.h"
#include "common/Time.h"

namespace tavrin::ipc::detail {

struct JSONMember;

struct JSONValue {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t intValue = 0;             // Int: negative integers
  uint64_t uintValue = 0;           // Uint: non-negative integers
  double floatValue = 0;            // Float: fraction, exponent, or too large for 64 bits
  std::string text;                 // String: the value; Float: the number as written
  std::vector<JSONValue> items;     // Array
  std::vector<JSONMember> members;  // Object, in document order

  JSONValue() = default;
  JSONValue(const JSONValue&) = default;
  JSONValue(JSONValue&&) noexcept = default;
  JSONValue& operator=(const JSONValue&) = default;
  JSONValue& operator=(JSONValue&&) noexcept = default;
  // Frees nested containers with a work list instead of recursion, so the
  // depth of a tree never decides the stack it takes to destroy it.
  ~JSONValue();

  bool IsNumber() const { return kind == Kind::Int || kind == Kind::Uint || kind == Kind::Float; }
  // "null", "bool", "number", "string", "array" or "object", as decoding
  // errors name the kind they met.
  std::string_view KindName() const;
  // The number as written (integers in decimal).
  std::string NumberText() const;
};

struct JSONMember {
  std::string key;
  JSONValue value;
};

// Nesting deeper than this is rejected. The protocol's messages nest four
// levels at most; decoding walks the tree recursively, so the bound also
// bounds the stack a hostile line can take.
inline constexpr int kMaxJSONDepth = 64;

// Parses exactly one JSON value; whitespace around it is allowed, anything
// else is an error. Error texts follow the usual "unexpected end of JSON
// input" / "invalid character 'x' after top-level value" forms.
Result<JSONValue> ParseJSON(std::string_view text);

// The source text of each member value of the object that text holds, in
// document order (so index i belongs to members[i] of its parsed tree).
// text must have been accepted by ParseJSON and hold an object.
std::vector<std::string_view> MemberValueTexts(std::string_view text);

// text without the whitespace between its tokens; text must have been
// accepted by ParseJSON.
std::string CompactJSON(std::string_view text);

// Appends s as a JSON string: \" \\ \n \r \t, other control characters and
// "<", ">", "&" as \u00xx, U+2028/U+2029 escaped, each invalid UTF-8 byte
// replaced by \ufffd.
void AppendJSONString(std::string& out, std::string_view s);
// Shortest text that reads back as v; exponent form only below 1e-6 or from
// 1e21 up. NaN and infinities cannot be written.
Error AppendJSONFloat(std::string& out, double v);
// RFC 3339 in the time's own offset, fraction trimmed, as a JSON string.
Error AppendJSONTime(std::string& out, const WallTime& t);
// An RFC 3339 time with any offset. A zero offset written as Z is named
// "UTC"; an offset that the local zone has at that instant takes the local
// zone's name; any other offset stays unnamed.
Result<WallTime> ParseRFC3339(std::string_view s);

// Writes one JSON object member by member; the first failure sticks and is
// returned by Finish.
class JSONObjectWriter {
 public:
  JSONObjectWriter() : out_("{") {}

  void String(std::string_view key, std::string_view value);
  void Int(std::string_view key, int64_t value);
  void Uint(std::string_view key, uint64_t value);
  void Float(std::string_view key, double value);
  void Time(std::string_view key, const WallTime& value);
  // An empty list is written as null: the same as an unset list on the
  // other side.
  void StringList(std::string_view key, const std::vector<std::string>& values);
  // value is already-encoded, compact JSON.
  void Raw(std::string_view key, std::string_view value);
  void Fail(Error error);

  Result<std::string> Finish() &&;

 private:
  void key(std::string_view key);

  std::string out_;
  Error error_;
  bool empty_ = true;
};

}  // namespace tavrin::ipc::detail
