// File-system facts that differ between the platforms, for tests that
// write files through the product.
#pragma once

#include <optional>
#include <string>

namespace tavrin::testsupport {

// A new, empty directory under the system's temporary directory (named
// after leaf and this process), or "" when it cannot be made.
std::string MakeTempDirectory(const std::string& leaf);

// The permission bits of a file where the platform has them (POSIX), or
// nothing (Windows, where our files keep their directory's default
// security).
std::optional<unsigned> FileMode(const std::string& path);

// The system's words for opening a file in a directory that does not exist.
std::string MissingDirectoryText();

}  // namespace tavrin::testsupport
