// Test support for the stand-ins: the file-creation mask a program was
// started with, as the kernel reports it, read without changing it (umask()
// can only be read by setting it).
#pragma once

#include <fstream>
#include <string>

namespace brackwen::testing {

// Four octal digits ("0022"); empty when the kernel does not say.
inline std::string inherited_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) {
      const auto start = line.find_first_not_of(" \t", 6);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

}  // namespace brackwen::testing
