#include "rtc/media/Processor.h"

namespace tavrin::rtc::media {

std::optional<ProcessorOutput> Processor::PollOutput() {
  // One named result returned on every path: GCC 12 at -O2 reports a false
  // -Wmaybe-uninitialized when an optional<variant> is built in a return
  // statement here.
  std::optional<ProcessorOutput> out;
  if (outputs_.empty()) return out;
  out.emplace(std::move(outputs_.front()));
  outputs_.pop_front();
  return out;
}

}  // namespace tavrin::rtc::media
