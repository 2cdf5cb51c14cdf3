// Decoding JSON objects into records with the service link's rules: keys
// matched without regard to ASCII letter case, members applied in document
// order (the later duplicate wins), unknown keys ignored, null or missing
// values leave a field as it was, and a value of the wrong kind or out of
// range for its field is an error (the first one is reported, in the usual
// "json: cannot unmarshal ..." wording). Used for the envelope and payloads
// here and for the records the sessions exchange with the viewer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/Error.h"
#include "common/Time.h"

namespace tavrin::ipc {

namespace detail {
struct JSONValue;
}

// A field that takes the member's source text, whitespace removed, whatever
// its kind (the envelope's payload).
struct RawJSONText {
  std::optional<std::string>* out;
};

// Where a member's value is stored. std::optional targets are nullable: a
// value sets them, null leaves them as they were.
using Target = std::variant<std::string*, std::optional<std::string>*, uint32_t*, std::optional<uint16_t>*,
                            int64_t*, std::optional<int64_t>*, double*, WallTime*, Nanoseconds*,
                            std::vector<std::string>*, RawJSONText>;

struct Field {
  std::string_view key;
  Target target;
};

// record names the type in error texts ("ICECandidateInit"). A JSON null
// decodes to nothing; anything but an object or null is an error.
Error DecodeJSONRecord(std::string_view text, std::string_view record, std::initializer_list<Field> fields);

// The same for an already parsed value; memberTexts holds the source text of
// each member value (needed only for RawJSONText fields).
Error DecodeJSONRecord(const detail::JSONValue& value, std::string_view record, std::initializer_list<Field> fields,
                       const std::vector<std::string_view>* memberTexts = nullptr);

}  // namespace tavrin::ipc
