#include "tests/support/Files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace tavrin::testsupport {

std::string MakeTempDirectory(const std::string& leaf) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (leaf + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

std::optional<unsigned> FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

std::string MissingDirectoryText() { return "no such file or directory"; }

}  // namespace tavrin::testsupport
