#include "common/GoFormat.h"

#include <cstdio>

namespace tavrin {

namespace {

// Writes v / 10^prec with trailing fractional zeros dropped; returns v's
// integer part. Mirrors the classic duration printer: digits are produced
// from the right into buf ending at w.
int fmtFrac(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

void appendPadded(std::string& out, int64_t v, int width) {
  char tmp[24];
  std::snprintf(tmp, sizeof tmp, "%0*lld", width, static_cast<long long>(v));
  out += tmp;
}

std::string trimmedFraction(int32_t nanos) {
  if (nanos == 0) return {};
  char tmp[12];
  std::snprintf(tmp, sizeof tmp, ".%09d", nanos);
  std::string s(tmp);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string dateAndClock(const WallTime& t, char sep) {
  const CivilTime c = ToCivil(t.unixSeconds, t.offsetSeconds);
  std::string out;
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += sep;
  appendPadded(out, c.hour, 2);
  out += ':';
  appendPadded(out, c.minute, 2);
  out += ':';
  appendPadded(out, c.second, 2);
  out += trimmedFraction(t.nanos);
  return out;
}

}  // namespace

std::string FormatDuration(Nanoseconds d) {
  char buf[32];
  int w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (u < 1'000'000'000) {
    // Below one second: ns, µs or ms with a fraction.
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatTime(const WallTime& t) {
  std::string out = dateAndClock(t, ' ');
  const int32_t off = t.offsetSeconds;
  const int32_t mins = (off < 0 ? -off : off) / 60;
  out += off < 0 ? " -" : " +";
  appendPadded(out, mins / 60, 2);
  appendPadded(out, mins % 60, 2);
  out += ' ';
  if (!t.zoneName.empty()) {
    out += t.zoneName;
  } else {
    out += off < 0 ? '-' : '+';
    appendPadded(out, mins / 60, 2);
    appendPadded(out, mins % 60, 2);
  }
  return out;
}

std::string FormatRFC3339(const WallTime& t) {
  std::string out = dateAndClock(t, 'T');
  const int32_t off = t.offsetSeconds;
  if (off == 0) {
    out += 'Z';
    return out;
  }
  const int32_t mins = (off < 0 ? -off : off) / 60;
  out += off < 0 ? '-' : '+';
  appendPadded(out, mins / 60, 2);
  out += ':';
  appendPadded(out, mins % 60, 2);
  return out;
}

}  // namespace tavrin
