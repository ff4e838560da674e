/*
 * Saves the model settings and builds the state view from settings, environment and the stored
 * test outcome. A save goes through fixed stages: read the current file, normalize the update,
 * refuse values that contain a key, and only then touch the disk, so a refused update changes
 * nothing. Loading goes the other way, filling the view step by step and returning early with what
 * is known so far. Both sides read the files afresh on each call; no state is kept in memory
 * between calls.
 */
#include "llm/model_state.h"

#include <nlohmann/json.hpp>

#include "llm/config_dir.h"
#include "llm/health.h"
#include "llm/jcode_env.h"
#include "llm/provider_config.h"
#include "llm/settings.h"
#include "llm/white_space.h"
#include "local-ipc/json/json_reader.h"
#include "local-ipc/platform/private_dir.h"

namespace brackwen::llm {

namespace {

using Json = nlohmann::ordered_json;

// Also serves as the field reader for "manual" inside an update, so a block follows the same rules
// alone and nested.
Result<ManualCredentials, Error> manual_from(const Json& value) {
  ManualCredentials manual;
  const json::Field fields[] = {
      {"format", json::Presence::kRequired, json::into(manual.format, read_provider_format)},
      {"base_url", json::Presence::kRequired, json::into(manual.base_url, json::read_text)},
      {"key", json::Presence::kOptionalDefaulted, json::into(manual.key, json::read_text)},
  };
  BRACKWEN_TRY(json::read_record(value, json::kStrictRecord, fields));
  return manual;
}

// A member that must be given but may be null: a required field whose
// reader takes null as none.
template <class Reader>
auto nullable(Reader reader) {
  using Item = std::remove_cvref_t<
      decltype(std::declval<std::invoke_result_t<Reader&, const Json&>>().value())>;
  // The lambda holds its own copy of `reader`, because it is used after nullable has returned.
  // Null gives an empty optional; anything else goes to `reader`, whose error is passed on
  // unchanged. `Item` is deduced from the value type of the reader's result.
  return [reader](const Json& value) -> Result<std::optional<Item>, Error> {
    if (value.is_null()) return std::optional<Item>();
    auto read = reader(value);
    if (!read) return fail(std::move(read).error());
    return std::optional<Item>(std::move(read).value());
  };
}

// The keys whose appearance inside a saved value would leak them.
std::vector<std::string> keys_in_play(const std::optional<Credentials>& fresh,
                                      const std::optional<Settings>& saved,
                                      const Result<EnvFileProvider, Status>& env_file) {
  // Covers the key about to be saved, the key being replaced and the one in the environment file.
  // An environment file that failed to load adds no key and does not block the save.
  std::vector<std::string> keys;
  if (fresh) keys.push_back(fresh->key);
  if (saved && saved->manual) keys.push_back(saved->manual->key);
  if (env_file) keys.push_back(env_file->key);
  return keys;
}

bool leaks_credentials(std::string_view value, const std::vector<std::string>& keys) {
  // This check needs no known key; the loop below then looks for each known key anywhere inside
  // the value, not just for equality.
  if (value_has_embedded_credentials(value)) return true;
  for (const auto& key : keys) {
    // An empty key is contained in every value.
    if (value.find(key) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Result<Update, Error> read_update(std::string_view text) {
  return json::read_json_text(text, [](const Json& value) -> Result<Update, Error> {
    Update update;
    const json::Field fields[] = {
        {"model", json::Presence::kRequired, json::into(update.model, nullable(json::read_text))},
        {"manual", json::Presence::kRequired, json::into(update.manual, nullable(manual_from))},
    };
    BRACKWEN_TRY(json::read_record(value, json::kStrictRecord, fields));
    return update;
  });
}

Result<ManualCredentials, Error> read_manual(std::string_view text) {
  return json::read_json_text(text, manual_from);
}

Result<void, Status> save_model_settings(const std::filesystem::path& config_dir,
                                         const Update& update) {
  // A settings file that cannot be read ends the save here, before anything is derived from it. A
  // file that does not exist is no error: the result then holds an empty optional.
  auto saved = read_llm_settings_file(config_dir);
  if (!saved) return fail(saved.error());

  // Starts empty instead of from the saved settings, so a null member of the update clears what
  // was saved.
  Settings next;
  if (update.model) {
    const std::string_view trimmed = trim_white_space(*update.model);
    // A model of white space only is treated like null.
    if (!trimmed.empty()) {
      if (!is_valid_model_id(trimmed)) return fail(Status::kInvalid);
      next.model = std::string(trimmed);
    }
  }
  if (update.manual) {
    // Handed over so that an update without a key can reuse the saved one.
    const std::optional<Credentials> previous =
        *saved && (*saved)->manual ? (*saved)->manual : std::nullopt;
    auto manual = normalize_manual_credentials(*update.manual, previous);
    if (!manual) return fail(manual.error());
    next.manual = std::move(*manual);
  }

  const auto env_file = read_jcode_env_file(config_dir);
  // Uses the normalized block, whose key is filled in even when the update gave none.
  const auto keys = keys_in_play(next.manual, *saved, env_file);
  if (next.model && leaks_credentials(*next.model, keys)) return fail(Status::kInvalid);
  if (next.manual && leaks_credentials(next.manual->base_url, keys)) return fail(Status::kInvalid);
  // Comes after the leak checks, so a block that has no model and also carries a key in its base
  // URL reports kInvalid, not kModelMissing.
  if (next.manual && !next.model) return fail(Status::kModelMissing);

  auto dir = ipc::open_existing_private_dir(config_dir);
  // Only a missing directory is created. One that exists but fails the check is left alone and
  // fails the save.
  if (!dir && dir.error().kind == ipc::IoKind::kNotFound) {
    if (!ipc::create_private_dir(config_dir)) return fail(Status::kInvalid);
    dir = ipc::open_existing_private_dir(config_dir);
  }
  if (!dir) return fail(Status::kInvalid);
  // Only the outcome matters: whatever stands at this path must be absent or readable under the
  // file rules before it may be replaced.
  auto existing = ipc::read_file_limited(*dir, config_dir / kSettingsFileName, kModelFileLimit);
  if (!existing && existing.error().kind != ipc::IoKind::kNotFound) return fail(Status::kInvalid);

  const std::string text = write_settings(next);
  // A larger file could be written, but the limited read above would then refuse it on the next
  // save.
  if (text.size() > kModelFileLimit) return fail(Status::kInvalid);
  if (!ipc::write_private_file_atomic(*dir, kSettingsFileName, text)) {
    return fail(Status::kInvalid);
  }
  return {};
}

Result<Credentials, Status> resolve_manual_credentials(const std::filesystem::path& config_dir,
                                                       const ManualCredentials& manual) {
  auto saved = read_llm_settings_file(config_dir);
  if (!saved) return fail(saved.error());
  // Without a saved block this is empty, and a request that gives no key then has none to reuse.
  const std::optional<Credentials> previous =
      *saved && (*saved)->manual ? (*saved)->manual : std::nullopt;
  auto credentials = normalize_manual_credentials(manual, previous);
  if (!credentials) return fail(credentials.error());
  if (value_has_embedded_credentials(credentials->base_url)) return fail(Status::kInvalid);
  return std::move(*credentials);
}

ProviderState load_provider_state(const std::filesystem::path& config_dir) {
  ProviderState state;
  ModelStatus& view = state.view;
  view.env_file = config_dir / kJcodeEnvFileName;
  // Holds until a later step proves better, so an early return reports the configuration as
  // invalid.
  view.status = Status::kInvalid;

  auto settings = read_llm_settings_file(config_dir);
  if (!settings) return state;

  if (*settings && (*settings)->manual) {
    const Credentials& manual = *(*settings)->manual;
    // A saved block that fails either check is left out of the view, without ending the load.
    if (validate_provider_endpoint(manual, FixtureException::kOff) &&
        !value_has_embedded_credentials(manual.base_url)) {
      view.manual =
          ProviderInfo{manual.base_url, std::nullopt, manual.format, ProviderSource::kDesktop};
    }
  }
  const std::optional<std::string> saved_model =
      *settings ? (*settings)->model : std::optional<std::string>();

  auto provider = resolve_provider_from_env(config_dir, *settings);
  if (!provider) {
    view.status = provider.error();
    // With no provider at all, the saved model is still shown, provided it passes the same checks
    // that saving applies to its form. For other errors it stays empty.
    if (provider.error() == Status::kMissing && saved_model && is_valid_model_id(*saved_model) &&
        !value_has_embedded_credentials(*saved_model)) {
      view.default_model = saved_model;
    }
    return state;
  }
  view.default_model = saved_model;
  view.provider =
      ProviderInfo{provider->base_url, provider->model, provider->format, provider->source};

  auto connection = connection_of(config_dir, *provider);
  // The provider is already in the view at this point, so a failure here still shows which one was
  // chosen, for example a key from the environment with no model anywhere.
  if (!connection) {
    view.status = connection.error();
    return state;
  }
  // The base case for a usable connection. A missing directory, an unreadable or malformed record
  // and a foreign fingerprint all leave it in place.
  view.status = Status::kUnverified;
  if (auto dir = ipc::open_existing_private_dir(config_dir)) {
    auto bytes = ipc::read_file_limited(*dir, config_dir / kHealthFileName, kModelFileLimit);
    if (bytes) {
      auto health = read_health(*bytes);
      if (health && health->fingerprint == provider_fingerprint(*connection)) {
        view.status = health->status;
      }
    }
  }
  // Moved only after the fingerprint comparison, which still needs the connection's contents.
  state.connection = std::move(*connection);
  return state;
}

ModelStatus load_model_status(const std::filesystem::path& config_dir) {
  // Drops the connection, and the key in it, for callers that only display the state.
  return load_provider_state(config_dir).view;
}

}  // namespace brackwen::llm
