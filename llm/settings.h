// llm-settings.json: the default model and the manual provider block saved
// through the local API. The file holds a key, so it is private to the user.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.h"
#include "local-ipc/base/result.h"

namespace brackwen::llm {

struct Settings {
  std::optional<std::string> model;
  std::optional<Credentials> manual;

  bool operator==(const Settings&) const = default;
};

// JSON readers shared by the provider records: each takes the object form
// and the array form of its values in declaration order, and refuses
// undeclared and repeated members. Errors have the code "invalid_json" and
// never quote the input.
Result<ProviderFormat, Error> read_provider_format(const nlohmann::ordered_json& value);
Result<Status, Error> read_status(const nlohmann::ordered_json& value);
Result<Credentials, Error> read_credentials(const nlohmann::ordered_json& value);

Result<Settings, Error> parse_settings(std::string_view text);
// {"model":…,"manual":{"format":…,"base_url":…,"key":…}} without blanks,
// null for what is absent.
std::string write_settings(const Settings& settings);

// None when the directory or the file does not exist; kInvalid when either
// is not private, the file is over 16384 bytes or does not parse. A model
// that is blank is read as none.
Result<std::optional<Settings>, Status> read_llm_settings_file(
    const std::filesystem::path& config_dir);

}  // namespace brackwen::llm
