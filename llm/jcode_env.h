// The harness's own environment file, jcode.env: read, never written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.h"
#include "local-ipc/base/result.h"

namespace brackwen::llm {

// The provider that jcode.env names. Holds a key: never print it.
struct EnvFileProvider {
  std::string base_url;
  std::string key;
  ProviderFormat format = ProviderFormat::kOpenai;
  std::optional<std::string> model;
};

// Fails with kMissing when the file names no key, kInvalid when it breaks the
// grammar or names a provider ambiguously or incompletely.
Result<EnvFileProvider, Status> parse_jcode_env(std::string_view text);

// Reads jcode.env in `config_dir` (at most 16384 bytes, a private file):
// kMissing when the directory or the file does not exist, kInvalid for any
// other failure of the read.
Result<EnvFileProvider, Status> read_jcode_env_file(const std::filesystem::path& config_dir);

}  // namespace brackwen::llm
