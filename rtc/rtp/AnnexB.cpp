#include "rtc/rtp/AnnexB.h"

namespace tavrin::rtc::rtp {

namespace {

// Index of the first byte of the next 00 00 01 at or after `from`, or size.
size_t findStartCode(ByteView s, size_t from) {
  for (size_t i = from; i + 2 < s.size();) {
    if (s[i + 2] > 1) {
      i += 3;  // none of the three bytes can end a start code here
    } else if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      return i;
    } else {
      ++i;
    }
  }
  return s.size();
}

void addUnit(ByteView stream, size_t begin, size_t end, std::vector<ByteView>& out) {
  while (end > begin && stream[end - 1] == 0) --end;
  if (end > begin) out.push_back(stream.subspan(begin, end - begin));
}

}  // namespace

std::vector<ByteView> SplitAnnexB(ByteView stream) {
  std::vector<ByteView> units;
  size_t begin = 0;
  for (;;) {
    const size_t code = findStartCode(stream, begin);
    addUnit(stream, begin, code, units);
    if (code == stream.size()) break;
    begin = code + 3;
  }
  return units;
}

}  // namespace tavrin::rtc::rtp
