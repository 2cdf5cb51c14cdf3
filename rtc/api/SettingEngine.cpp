#include "rtc/api/SettingEngine.h"

#include "common/Str.h"

namespace tavrin::rtc {

std::string_view MulticastDNSModeName(MulticastDNSMode mode) {
  switch (mode) {
    case MulticastDNSMode::Disabled: return "disabled";
    case MulticastDNSMode::QueryOnly: return "query-only";
    case MulticastDNSMode::QueryAndGather: return "query-and-gather";
  }
  return "unknown";
}

void SettingEngine::SetICETimeouts(Nanoseconds disconnected, Nanoseconds failed, Nanoseconds keepAlive) {
  disconnected_ = disconnected > Nanoseconds::zero() ? disconnected : kDefaultICEDisconnectedTimeout;
  failed_ = failed > Nanoseconds::zero() ? failed : kDefaultICEFailedTimeout;
  keepAlive_ = keepAlive > Nanoseconds::zero() ? keepAlive : kDefaultICEKeepAliveInterval;
}

Error SettingEngine::SetEphemeralUDPPortRange(uint16_t min, uint16_t max) {
  if ((min == 0) != (max == 0) || min > max) {
    return Error::New(Cat("invalid UDP port range ", min, "-", max));
  }
  portMin_ = min;
  portMax_ = max;
  return Error();
}

}  // namespace tavrin::rtc
