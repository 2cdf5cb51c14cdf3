// The helper process from command line to exit code.
#pragma once

namespace tavrin::helper {

extern const char* const kVersion;
extern const char* const kBuildTime;

// Runs the whole process; returns its exit code.
int RunHelperProcess(int argc, char** argv);

}  // namespace tavrin::helper
