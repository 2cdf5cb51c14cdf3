#include "ipc/detail/Json.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "common/GoFormat.h"
#include "common/Str.h"

namespace tavrin::ipc::detail {

namespace {

using Kind = JSONValue::Kind;

// Builds our tree from the library's parse events. Besides the tree it
// remembers why a parse stopped, so that the error text can say whether the
// input ended early or carried something after a complete value.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(JSONValue{}); }
  bool boolean(bool val) override {
    JSONValue v;
    v.kind = Kind::Bool;
    v.boolean = val;
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t val) override {
    JSONValue v;
    v.kind = Kind::Int;
    v.intValue = val;
    return scalar(std::move(v));
  }
  bool number_unsigned(number_unsigned_t val) override {
    JSONValue v;
    v.kind = Kind::Uint;
    v.uintValue = val;
    return scalar(std::move(v));
  }
  bool number_float(number_float_t val, const string_t& s) override {
    JSONValue v;
    v.kind = Kind::Float;
    v.floatValue = val;
    v.text = s;
    return scalar(std::move(v));
  }
  bool string(string_t& val) override {
    JSONValue v;
    v.kind = Kind::String;
    v.text = std::move(val);
    return scalar(std::move(v));
  }
  bool binary(binary_t&) override { return false; }  // not produced by JSON text
  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool key(string_t& val) override {
    pendingKey_ = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    errorPosition_ = position;
    errorText_ = ex.what();
    return false;
  }

  JSONValue TakeRoot() { return std::move(root_); }
  bool TooDeep() const { return tooDeep_; }
  // The first value was complete when the parse stopped: what follows it is
  // the fault.
  bool RootDone() const { return rootDone_; }
  size_t ErrorPosition() const { return errorPosition_; }
  const std::string& ErrorText() const { return errorText_; }

 private:
  // Where the next value goes. Pointers on the stack stay valid: a
  // container only grows while it is the innermost open one.
  JSONValue* slot() {
    if (stack_.empty()) return &root_;
    JSONValue* top = stack_.back();
    if (top->kind == Kind::Array) return &top->items.emplace_back();
    return &top->members.emplace_back(JSONMember{std::move(pendingKey_), {}}).value;
  }
  bool scalar(JSONValue v) {
    *slot() = std::move(v);
    rootDone_ = stack_.empty();
    return true;
  }
  bool open(Kind kind) {
    if (stack_.size() >= static_cast<size_t>(kMaxJSONDepth)) {
      tooDeep_ = true;
      return false;
    }
    JSONValue* v = slot();
    v->kind = kind;
    stack_.push_back(v);
    return true;
  }
  bool close() {
    stack_.pop_back();
    rootDone_ = stack_.empty();
    return true;
  }

  JSONValue root_;
  std::vector<JSONValue*> stack_;
  std::string pendingKey_;
  bool rootDone_ = false;
  bool tooDeep_ = false;
  size_t errorPosition_ = 0;
  std::string errorText_;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// s[i] is the opening quote; returns the index after the closing one.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

size_t skipNumber(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone: "0123" is 0 followed by "123".
  i = i < s.size() && s[i] == '0' ? i + 1 : skipDigits(s, i);
  if (i + 1 < s.size() && s[i] == '.' && isDigit(s[i + 1])) i = skipDigits(s, i + 1);
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    i = skipDigits(s, i);
  }
  return i;
}

// Returns the index just after the JSON value that starts at or after i.
// The text is known to be valid JSON up to that point, so only the token
// boundaries matter.
size_t skipValue(std::string_view s, size_t i) {
  int depth = 0;
  for (;;) {
    i = skipSpace(s, i);
    if (i >= s.size()) return i;
    const char c = s[i];
    if (c == '{' || c == '[') {
      ++depth;
      ++i;
      continue;
    }
    if (c == ',' || c == ':') {
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (c == '"') {
      i = skipString(s, i);
    } else if (c == 't' || c == 'n') {
      i = std::min(i + 4, s.size());
    } else if (c == 'f') {
      i = std::min(i + 5, s.size());
    } else {
      const size_t end = skipNumber(s, i);
      if (end == i) return i;  // not a token: stop rather than spin
      i = end;
    }
    if (depth <= 0) return i;
  }
}

// A byte as error texts show it: 'x', '\'', '"', or escaped when not
// printable; bytes from 0x80 up stand for the code point of the same number.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  if (c < 0x80) {
    utf8.push_back(static_cast<char>(c));
  } else {
    utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
    utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  const std::string q = Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error syntaxError(const TreeBuilder& b, std::string_view text) {
  if (b.TooDeep()) return Error::New("exceeded max depth");
  if (b.RootDone()) {
    const size_t at = skipSpace(text, skipValue(text, 0));
    if (at < text.size()) {
      return Error::New(
          Cat("invalid character ", quoteChar(static_cast<unsigned char>(text[at])), " after top-level value"));
    }
  }
  // The library reads one position past the end when the input stops in
  // the middle of a value.
  if (b.ErrorPosition() > text.size()) return Error::New("unexpected end of JSON input");
  std::string_view msg = b.ErrorText();
  if (const size_t p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string_view::npos) {
    msg.remove_prefix(p + 2);
  }
  return Error::New(std::string(msg));
}

void appendEscape(std::string& out, uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

// Parses a fixed-width run of digits; false when any is not a digit.
bool digitsAt(std::string_view s, size_t pos, size_t n, int& value) {
  value = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[pos + k];
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool isLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::string_view JSONValue::KindName() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Float:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

std::string JSONValue::NumberText() const {
  switch (kind) {
    case Kind::Int:
      return std::to_string(intValue);
    case Kind::Uint:
      return std::to_string(uintValue);
    case Kind::Float:
      return text;
    default:
      return {};
  }
}

JSONValue::~JSONValue() {
  if (items.empty() && members.empty()) return;
  std::vector<JSONValue> work;
  const auto adoptChildren = [&work](JSONValue& v) {
    for (JSONValue& item : v.items) work.push_back(std::move(item));
    for (JSONMember& m : v.members) work.push_back(std::move(m.value));
    v.items.clear();
    v.members.clear();
  };
  adoptChildren(*this);
  while (!work.empty()) {
    JSONValue v = std::move(work.back());
    work.pop_back();
    adoptChildren(v);
  }  // each v dies childless, so its own destructor returns at once
}

Result<JSONValue> ParseJSON(std::string_view text) {
  // The library would skip a byte order mark; the wire form has none.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    return Error::New(Cat("invalid character ", quoteChar(0xEF), " looking for beginning of value"));
  }
  TreeBuilder builder;
  const char* begin = text.empty() ? "" : text.data();
  try {
    if (nlohmann::json::sax_parse(begin, begin + text.size(), &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false)) {
      return builder.TakeRoot();
    }
  } catch (const std::exception& e) {
    return Error::New(Cat("invalid JSON: ", e.what()));
  }
  return syntaxError(builder, text);
}

std::vector<std::string_view> MemberValueTexts(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return out;
  ++i;
  for (;;) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] == '}') break;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    i = skipSpace(text, skipString(text, i));
    if (i < text.size() && text[i] == ':') ++i;
    const size_t start = skipSpace(text, i);
    i = skipValue(text, start);
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string CompactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      const size_t end = skipString(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      if (!isSpace(text[i])) out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // Escaped so that the text can be embedded in HTML unharmed.
        case '<':
        case '>':
        case '&':
          appendEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = DecodeUTF8(s, i, cp);
    if (len == 0) {
      appendEscape(out, 0xFFFD);
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Line separators end a line in JavaScript source.
      appendEscape(out, cp);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

Error AppendJSONFloat(std::string& out, double v) {
  if (std::isnan(v)) return Error::New("json: unsupported value: NaN");
  if (std::isinf(v)) return Error::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The shortest round-tripping digits come from the exponent form; the
  // plain form is laid out from them by hand, since a fixed-format
  // conversion prints large values with all their exact binary digits.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Two-digit negative exponents lose their leading zero: 1e-7, not 1e-07.
    const size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    out += sci;
    return {};
  }
  std::string_view m = sci;
  if (m.front() == '-') {
    out.push_back('-');
    m.remove_prefix(1);
  }
  const size_t e = m.find('e');
  std::string digits(1, m[0]);
  if (e > 2) digits.append(m.substr(2, e - 2));
  int exp = 0;
  std::string_view expText = m.substr(e + 1);
  const bool negExp = expText.front() == '-';
  expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (negExp) exp = -exp;
  const int pointAt = exp + 1;  // digits before the decimal point
  if (pointAt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-pointAt), '0');
    out += digits;
  } else if (static_cast<size_t>(pointAt) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(pointAt) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(pointAt));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(pointAt));
  }
  return {};
}

Error AppendJSONTime(std::string& out, const WallTime& t) {
  // RFC 3339 has room for four-digit years and offsets below a day only.
  const CivilTime c = ToCivil(t.unixSeconds, t.offsetSeconds);
  if (c.year < 0 || c.year > 9999) return Error::New("json: cannot encode time: year outside of range [0,9999]");
  if ((t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds) / 3600 >= 24) {
    return Error::New("json: cannot encode time: timezone hour outside of range [0,23]");
  }
  out.push_back('"');
  out += FormatRFC3339(t);
  out.push_back('"');
  return {};
}

Result<WallTime> ParseRFC3339(std::string_view s) {
  const auto fail = [&](std::string_view why) { return Error::New(Cat("parsing time ", Quote(s), ": ", why)); };
  const std::string_view kForm = "not in RFC 3339 form";
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return fail(kForm);
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digitsAt(s, 0, 4, year) || !digitsAt(s, 5, 2, month) || !digitsAt(s, 8, 2, day) || !digitsAt(s, 11, 2, hour) ||
      !digitsAt(s, 14, 2, minute) || !digitsAt(s, 17, 2, second)) {
    return fail(kForm);
  }
  size_t i = 19;
  int32_t nanos = 0;
  if (s[i] == '.') {
    const size_t start = ++i;
    i = skipDigits(s, i);
    if (i == start) return fail(kForm);
    // Digits beyond the ninth are below a nanosecond and dropped.
    int64_t scale = 100'000'000;
    for (size_t k = start; k < i && scale > 0; ++k, scale /= 10) nanos += static_cast<int32_t>((s[k] - '0') * scale);
  }
  int32_t offset = 0;
  bool utc = false;
  const std::string_view zone = s.substr(i);
  if (zone == "Z") {
    utc = true;
  } else {
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !digitsAt(zone, 1, 2, oh) ||
        !digitsAt(zone, 4, 2, om)) {
      return fail(kForm);
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > daysIn(month, year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  WallTime t;
  t.unixSeconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  if (utc) {
    t.zoneName = "UTC";
  } else if (ZoneInfo local = LocalZoneAt(t.unixSeconds); local.offsetSeconds == offset) {
    t.zoneName = std::move(local.name);
  }
  return t;
}

void JSONObjectWriter::key(std::string_view key) {
  if (!empty_) out_.push_back(',');
  empty_ = false;
  AppendJSONString(out_, key);
  out_.push_back(':');
}

void JSONObjectWriter::String(std::string_view key, std::string_view value) {
  this->key(key);
  AppendJSONString(out_, value);
}

void JSONObjectWriter::Int(std::string_view key, int64_t value) {
  this->key(key);
  out_ += std::to_string(value);
}

void JSONObjectWriter::Uint(std::string_view key, uint64_t value) {
  this->key(key);
  out_ += std::to_string(value);
}

void JSONObjectWriter::Float(std::string_view key, double value) {
  this->key(key);
  if (Error err = AppendJSONFloat(out_, value)) Fail(err);
}

void JSONObjectWriter::Time(std::string_view key, const WallTime& value) {
  this->key(key);
  if (Error err = AppendJSONTime(out_, value)) Fail(err);
}

void JSONObjectWriter::StringList(std::string_view key, const std::vector<std::string>& values) {
  this->key(key);
  if (values.empty()) {
    out_ += "null";
    return;
  }
  out_.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out_.push_back(',');
    AppendJSONString(out_, values[i]);
  }
  out_.push_back(']');
}

void JSONObjectWriter::Raw(std::string_view key, std::string_view value) {
  this->key(key);
  out_ += value;
}

void JSONObjectWriter::Fail(Error error) {
  if (!error_) error_ = std::move(error);
}

Result<std::string> JSONObjectWriter::Finish() && {
  if (error_) return error_;
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace tavrin::ipc::detail
