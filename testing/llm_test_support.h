// Test support for the model-provider tests: a clean provider environment
// and private files in a temporary configuration directory.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.h"
#include "local-ipc/dirs.h"
#include "testing/temp_dir.h"

namespace brackwen::llm::test {

// Clears the provider variables (and the configuration directory variable)
// for the test and puts the old values back afterwards.
class ProviderEnv {
 public:
  ProviderEnv() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  ~ProviderEnv() {
    for (const char* name : kNames) {
      const auto it = saved_.find(name);
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }
  ProviderEnv(const ProviderEnv&) = delete;
  ProviderEnv& operator=(const ProviderEnv&) = delete;

  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  static constexpr std::array<const char*, 10> kNames = {
      kOpenaiApiKeyEnv,    kOpenaiTokenEnv,      kOpenaiBaseUrlEnv,  kOpenaiModelEnv,
      kAnthropicApiKeyEnv, kAnthropicBaseUrlEnv, kAnthropicModelEnv, kJcodeModelEnv,
      ipc::kConfigDirEnv,  "LOCALAPPDATA"};
  std::map<std::string, std::string> saved_;
};

// Writes `bytes` to `path` with `mode` (0600: a private file).
inline void write_file(const std::filesystem::path& path, std::string_view bytes,
                       mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ::chmod(path.c_str(), mode);
}

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace brackwen::llm::test
