#include "helper/CommandLine.h"

#include <array>

#include "common/Str.h"

namespace tavrin::helper {

namespace {

enum class Kind { Uint, String, Bool };

struct OptionDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// Alphabetical, because the usage text lists them in this order.
constexpr std::array<OptionDef, 3> kOptions{{
    {"session-id", Kind::Uint, "Windows session ID"},
    {"token", Kind::String, "Authorization token from service"},
    {"version", Kind::Bool, "Show version and exit"},
}};

const OptionDef* findOption(std::string_view name) {
  for (const auto& def : kOptions) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

enum class NumStatus { OK, Syntax, Range };

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits, or follow a base prefix.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned 64-bit with the base taken from the prefix. Digit validity and
// overflow are checked character by character and underscore placement only
// at the end, so a value that is both too large and badly separated reports
// "out of range": the order decides which error the service sees.
NumStatus parseUint(std::string_view s0, uint64_t& out) {
  if (s0.empty()) return NumStatus::Syntax;
  std::string_view s = s0;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = UINT64_MAX;
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return NumStatus::Syntax;
    }
    if (d >= base) return NumStatus::Syntax;
    if (n >= cutoff) return NumStatus::Range;
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) return NumStatus::Range;
    n = n1;
  }
  if (underscores && !underscoresOK(s0)) return NumStatus::Syntax;
  out = n;
  return NumStatus::OK;
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

ParseOutcome failure(std::string_view programPath, std::string line) {
  ParseOutcome outcome;
  outcome.exitCode = 2;
  outcome.stderrText = Cat(line, '\n', UsageText(programPath));
  return outcome;
}

}  // namespace

std::string UsageText(std::string_view programPath) {
  std::string text = Cat("Usage of ", programPath, ":\n");
  for (const auto& def : kOptions) {
    text += Cat("  -", def.name);
    if (def.kind == Kind::Uint) text += " uint";
    if (def.kind == Kind::String) text += " string";
    text += Cat("\n    \t", def.help, '\n');
  }
  return text;
}

ParseOutcome ParseCommandLine(std::string_view programPath, const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is itself consumed
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(programPath, Cat("bad flag syntax: ", arg));
    }
    ++i;

    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        ParseOutcome outcome;
        outcome.exitCode = 0;
        outcome.stderrText = UsageText(programPath);
        return outcome;
      }
      return failure(programPath, Cat("flag provided but not defined: -", name));
    }

    if (def->kind == Kind::Bool) {
      // A boolean never takes the next argument: "-version false" leaves
      // "false" as the first non-option.
      if (!value) {
        options.version = true;
        continue;
      }
      const auto parsed = parseBool(*value);
      if (!parsed) {
        return failure(programPath, Cat("invalid boolean value ", Quote(*value), " for -", name, ": parse error"));
      }
      options.version = *parsed;
      continue;
    }

    if (!value) {
      if (i == args.size()) return failure(programPath, Cat("flag needs an argument: -", name));
      value = args[i++];
    }
    if (def->kind == Kind::String) {
      options.token = std::string(*value);
      continue;
    }
    uint64_t n = 0;
    switch (parseUint(*value, n)) {
      case NumStatus::OK:
        options.sessionID = n;
        break;
      case NumStatus::Syntax:
        return failure(programPath, Cat("invalid value ", Quote(*value), " for flag -", name, ": parse error"));
      case NumStatus::Range:
        return failure(programPath, Cat("invalid value ", Quote(*value), " for flag -", name, ": value out of range"));
    }
  }
  ParseOutcome outcome;
  outcome.options = std::move(options);
  return outcome;
}

}  // namespace tavrin::helper
