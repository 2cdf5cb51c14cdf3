// Facts about the running process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Result.h"

namespace tavrin::platform {

int64_t CurrentProcessID();
Result<std::string> ExecutablePath();

// The command line as UTF-8 strings, argument zero first (on Windows read
// from the wide command line, not from the ANSI argv).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Makes standard output and error carry bytes unchanged (no "\r\n").
void PrepareStandardStreams();

// Sets the C library's allocator up for a long-lived, mostly idle process
// whose few large blocks (an encoder's pictures) come and go. Call first in
// main, before any thread starts.
void TuneAllocator();

}  // namespace tavrin::platform

namespace tavrin::platform {

// The program name the process was started with (argument zero); set once
// by main before anything reads it.
void SetProgramName(std::string name);
const std::string& ProgramName();

}  // namespace tavrin::platform
