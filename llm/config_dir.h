// The model configuration directory: where llm-settings.json, jcode.env and
// llm-health.json live.
#pragma once

#include <filesystem>
#include <optional>

namespace brackwen::llm {

inline constexpr char kSettingsFileName[] = "llm-settings.json";
inline constexpr char kJcodeEnvFileName[] = "jcode.env";
inline constexpr char kHealthFileName[] = "llm-health.json";

// Each of the three files is read with at most this many bytes.
inline constexpr std::size_t kModelFileLimit = 16384;

// BRACKWEN_CONFIG_DIR when set and not empty, else the default base
// directory; none unless that candidate is absolute and free of "..". A set
// variable that fails never falls back to the default.
std::optional<std::filesystem::path> resolve_llm_config_dir();

}  // namespace brackwen::llm
