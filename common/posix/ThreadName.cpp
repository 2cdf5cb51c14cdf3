#include "common/ThreadName.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

namespace tavrin {

void NameThisThread(std::string_view name) {
  char text[16] = {};
  std::memcpy(text, name.data(), std::min(name.size(), sizeof text - 1));
  (void)prctl(PR_SET_NAME, text, 0, 0, 0);
}

}  // namespace tavrin
