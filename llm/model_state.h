// The write side of llm-settings.json and the state view the local API
// shows: which provider is saved, which is in force, and how its last test
// went. The view never carries a key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "llm/endpoint.h"
#include "llm/provider.h"
#include "local-ipc/base/result.h"

namespace brackwen::llm {

// The body of a settings update: both members replace what is saved.
struct Update {
  std::optional<std::string> model;
  std::optional<ManualCredentials> manual;
};

// Readers of the request bodies: the object form or the array form of the
// values in declaration order; undeclared, repeated and missing required
// members are refused ("model" and "manual" of an update are required but
// may be null; "key" of a block may be absent or null). Errors have the code
// "invalid_json".
Result<Update, Error> read_update(std::string_view text);
Result<ManualCredentials, Error> read_manual(std::string_view text);

struct ProviderInfo {
  std::string base_url;
  std::optional<std::string> model;
  ProviderFormat format = ProviderFormat::kOpenai;
  ProviderSource source = ProviderSource::kEnvironment;

  bool operator==(const ProviderInfo&) const = default;
};

struct ModelStatus {
  std::filesystem::path env_file;
  std::optional<std::string> default_model;
  std::optional<ProviderInfo> manual;
  std::optional<ProviderInfo> provider;
  Status status = Status::kInvalid;

  bool operator==(const ModelStatus&) const = default;
};

struct ProviderState {
  ModelStatus view;
  // Present only when the provider in force resolved and its connection
  // could be built.
  std::optional<ProviderConnection> connection;
};

// Replaces llm-settings.json with the update, or leaves it untouched and
// fails: kModelMissing for a block without a model, kMissing when no key is
// given and none can be reused, kInvalid otherwise (a damaged current file
// included).
Result<void, Status> save_model_settings(const std::filesystem::path& config_dir,
                                         const Update& update);

// The block completed with the saved key where it reuses one.
Result<Credentials, Status> resolve_manual_credentials(const std::filesystem::path& config_dir,
                                                       const ManualCredentials& manual);

ProviderState load_provider_state(const std::filesystem::path& config_dir);
ModelStatus load_model_status(const std::filesystem::path& config_dir);

}  // namespace brackwen::llm
