#include "tests/support/Wine.h"

namespace tavrin::testsupport {

std::string WineVersion() { return ""; }

}  // namespace tavrin::testsupport
