// Which provider is in force: the saved manual block, else the provider-key
// variables of the environment, else jcode.env; a saved model overrides the
// model of every source. Nothing is cached: each call reads afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "llm/endpoint.h"
#include "llm/provider.h"
#include "llm/settings.h"
#include "local-ipc/base/result.h"

namespace brackwen::llm {

// The model every OpenAI-style provider from jcode.env falls back to.
inline constexpr char kFileOpenaiFallbackModel[] = "gpt-6.2-sol";

// Holds a key: never print it.
struct ResolvedProvider {
  std::string base_url;
  std::string key;
  ProviderFormat format = ProviderFormat::kOpenai;
  ProviderSource source = ProviderSource::kEnvironment;
  std::optional<std::string> model;
};

// JCODE_MODEL, else the format's own model variable; unset, empty or
// non-UTF-8 values count as absent.
std::optional<std::string> resolve_model_from_env(ProviderFormat format);

// `settings` as read_llm_settings_file gave it (none: nothing saved).
Result<ResolvedProvider, Status> resolve_provider_from_env(const std::filesystem::path& config_dir,
                                                           const std::optional<Settings>& settings);

// The connection of the provider in force, its location set to
// `config_dir`.
Result<ProviderConnection, Status> load_effective_provider(const std::filesystem::path& config_dir);

// The same from already read settings (the state view reads them once).
Result<ProviderConnection, Status> connection_of(const std::filesystem::path& config_dir,
                                                 const ResolvedProvider& provider);

}  // namespace brackwen::llm
