// Fixed names of the helper on this platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::platform {

std::string DataDirectory();   // log directory, also home of the offer copy
std::string LogFilePath();     // DataDirectory()/tavrin-desktop.log
std::string OfferCopyPath();   // DataDirectory()/last_sdp.txt
std::string PipeName(uint32_t sessionID);
// The single-instance guard's name ("mutex name"); takes the full parsed
// session ID, which may exceed 32 bits.
std::string MutexName(uint64_t sessionID);
// The agent's install directory (a place OpenH264 may be found).
std::string AgentInstallDirectory();
// The OpenH264 library file of this platform.
std::string OpenH264FileName();

// Lexical path handling with this platform's separators (Windows: "\\" and
// "/", drive letters and UNC shares kept), never touching the disk:
// CleanPath drops "." elements and doubled separators and resolves ".."
// where the path allows it ("." for an empty result); JoinPath puts one
// separator between dir and file and cleans the result, so "." joined with
// a name is the bare name; DirectoryOf is everything before the last
// separator, cleaned, or "." when there is none.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view file);
std::string DirectoryOf(std::string_view path);

}  // namespace tavrin::platform
