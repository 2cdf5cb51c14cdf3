// The search's path expectations with Windows's fixed names and separators.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/win/WinText.h"

namespace tavrin::video::testing {

// Every path is written out in full rather than built from the others, so a new library file name
// must be changed in fileName, in all six candidates, in the two single candidates below and in
// DirectoryCases.
struct SearchPaths {
  const char* dataDirectory = "C:\\ProgramData\\Tavrin";
  const char* agentInstallDirectory = "C:\\Program Files\\Tavrin Agent";
  const char* fileName = "openh264-2.4.1-win64.dll";
  const char* executable = "C:\\Program Files\\Tavrin Agent\\bin\\tavrin-desktop.exe";
  const char* executableDirectory = "C:\\Program Files\\Tavrin Agent\\bin";
  const char* program = "D:/tools/tavrin-desktop";
  // Order matters: the executable's directory, the data directory, the agent's install directory,
  // the bare name, the current directory, then the program's directory. The fifth keeps its
  // forward slash, unlike the sixth.
  std::vector<std::string> candidates = {"C:\\Program Files\\Tavrin Agent\\bin\\openh264-2.4.1-win64.dll",
                                         "C:\\ProgramData\\Tavrin\\openh264-2.4.1-win64.dll",
                                         "C:\\Program Files\\Tavrin Agent\\openh264-2.4.1-win64.dll",
                                         "openh264-2.4.1-win64.dll",
                                         "./openh264-2.4.1-win64.dll",
                                         "D:\\tools\\openh264-2.4.1-win64.dll"};
  const char* otherExecutable = "D:\\srv\\app\\tavrin-desktop.exe";
  const char* otherDirectory = "D:\\srv\\app";
  // Must equal the third entry of candidates, as dataCandidate must equal the second.
  const char* agentCandidate = "C:\\Program Files\\Tavrin Agent\\openh264-2.4.1-win64.dll";
  const char* dataCandidate = "C:\\ProgramData\\Tavrin\\openh264-2.4.1-win64.dll";
};

struct DirectoryCase {
  const char* path;
  const char* candidate;
};
inline std::vector<DirectoryCase> DirectoryCases() {
  return {
      {"tavrin-desktop.exe", "openh264-2.4.1-win64.dll"},  // no directory part: the bare name
      {"", "openh264-2.4.1-win64.dll"},
      {".\\tavrin-desktop.exe", "openh264-2.4.1-win64.dll"},
      {"bin\\tavrin-desktop.exe", "bin\\openh264-2.4.1-win64.dll"},
      {"bin/tavrin-desktop.exe", "bin\\openh264-2.4.1-win64.dll"},
      {"C:\\tavrin-desktop.exe", "C:\\openh264-2.4.1-win64.dll"},
      {"C:tavrin-desktop.exe", "C:openh264-2.4.1-win64.dll"},  // drive C's current directory
      {"C:\\\\Tavrin\\.\\bin\\..\\tavrin-desktop.exe", "C:\\Tavrin\\openh264-2.4.1-win64.dll"},
      {"\\\\host\\share\\tavrin-desktop.exe", "\\\\host\\share\\openh264-2.4.1-win64.dll"},
      {"..\\x\\tavrin-desktop.exe", "..\\x\\openh264-2.4.1-win64.dll"},
      {"C:\\..\\tavrin-desktop.exe", "C:\\openh264-2.4.1-win64.dll"},
  };
}

// The system loader's words (in this system's language) for a missing file
// and a missing export.
inline std::string MissingFileText(const std::string&) { return platform::win::SystemErrorText(ERROR_MOD_NOT_FOUND); }
// Looked up by error code at run time, so the text names no export, unlike the Linux one.
inline std::string MissingEntryText() { return platform::win::SystemErrorText(ERROR_PROC_NOT_FOUND); }

}  // namespace tavrin::video::testing
