// Where the fake OpenH264 builds sit relative to the test executable, and
// access to the loaded fake's script. The fakes carry this platform's
// OpenH264 file name, as the real library would.
#pragma once

#include <string>

#include "FakeOpenH264.h"

namespace tavrin::video::testing {

std::string ExecutableDirectory();

// The whole fake, copied next to the executable under the real file name.
std::string FakeLibraryPath();
// The fake without WelsGetCodecVersionEx, under the real file name too.
std::string IncompleteLibraryDirectory();
std::string IncompleteLibraryPath();
// A path the system loader cannot open, in a directory that does not exist.
std::string MissingLibraryPath();

// Whether the file at path is mapped into this process.
bool IsMapped(const std::string& path);

// The script of the fake as loaded in this process, or null when it cannot
// be reached.
FakeOpenH264Control* LoadedFake();

}  // namespace tavrin::video::testing
