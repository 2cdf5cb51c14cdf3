#include "ipc/JSONRecord.h"

#include <limits>

#include "common/Str.h"
#include "ipc/detail/Json.h"

namespace tavrin::ipc {

namespace {

using detail::JSONValue;
using Kind = JSONValue::Kind;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// C++20 deduces this for aggregates; clang 14 does not implement that yet.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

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
    if (auto* rawTarget = std::get_if<RawJSONText>(&f.target)) {
      *rawTarget->out = detail::CompactJSON(raw);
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
                   [&](std::optional<std::string>* t) {
                     if (v.kind == Kind::String) {
                       *t = v.text;
                     } else {
                       mismatch(f, v.KindName(), "string");
                     }
                   },
                   [&](std::optional<uint16_t>* t) {
                     int64_t n = 0;
                     if (integer(f, v, "uint16", 0, std::numeric_limits<uint16_t>::max(), n)) {
                       *t = static_cast<uint16_t>(n);
                     }
                   },
                   [](RawJSONText) {},  // handled above
               },
               f.target);
  }

  std::string_view record_;
  Error first_;
};

}  // namespace

Error DecodeJSONRecord(const JSONValue& value, std::string_view record, std::initializer_list<Field> fields,
                       const std::vector<std::string_view>* memberTexts) {
  return RecordDecoder(record).Decode(value, fields, memberTexts);
}

Error DecodeJSONRecord(std::string_view text, std::string_view record, std::initializer_list<Field> fields) {
  Result<JSONValue> value = detail::ParseJSON(text);
  if (!value) return value.error();
  return RecordDecoder(record).Decode(value.value(), fields);
}

}  // namespace tavrin::ipc
