// The screening every DTLS datagram passes before OpenSSL sees it. The
// first byte picks the shortest protected body, as the cipher suites do.
#include "fuzz/FuzzInput.h"
#include "rtc/dtls/detail/RecordFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr size_t kBodies[] = {16, 24, 0, 255};
  const size_t minBody = kBodies[data[0] % 4];
  (void)tavrin::rtc::dtls::detail::HasShortProtectedRecord(tavrin::fuzz::AsBytes(data + 1, size - 1), minBody);
  return 0;
}
