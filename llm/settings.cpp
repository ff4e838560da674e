#include "llm/settings.h"

#include <nlohmann/json.hpp>

#include "llm/config_dir.h"
#include "llm/record_json.h"
#include "llm/white_space.h"
#include "local-ipc/json_strict.h"
#include "local-ipc/platform/private_dir.h"

namespace brackwen::llm {

namespace {

using Json = nlohmann::ordered_json;

// A word given as a string or as a one-member object whose value is null.
Result<std::string, Error> read_word(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return value.begin().key();
  }
  return fail(record_error("expected a word"));
}

}  // namespace

Result<ProviderFormat, Error> read_provider_format(const Json& value) {
  auto word = read_word(value);
  if (!word) return fail(std::move(word).error());
  const auto format = format_from_name(*word);
  if (!format) return fail(record_error("unknown provider format"));
  return *format;
}

Result<Status, Error> read_status(const Json& value) {
  auto word = read_word(value);
  if (!word) return fail(std::move(word).error());
  const auto status = status_from_name(*word);
  if (!status) return fail(record_error("unknown status"));
  return *status;
}

Result<Credentials, Error> read_credentials(const Json& value) {
  auto members = record_members(value, {"format", "base_url", "key"}, 3);
  if (!members) return fail(std::move(members).error());
  const auto& m = *members;
  auto format = read_provider_format(*m[0]);
  if (!format) return fail(std::move(format).error());
  if (!m[1]->is_string() || !m[2]->is_string()) return fail(record_error("expected a string"));
  return Credentials{*format, m[1]->get<std::string>(), m[2]->get<std::string>()};
}

Result<Settings, Error> parse_settings(std::string_view text) {
  auto json = ipc::parse_json_strict(text);
  if (!json) return fail(std::move(json).error());
  auto members = record_members(*json, {"model", "manual"}, 0);
  if (!members) return fail(std::move(members).error());
  const auto& m = *members;
  Settings settings;
  if (m[0] != nullptr && !m[0]->is_null()) {
    if (!m[0]->is_string()) return fail(record_error("expected a string"));
    settings.model = m[0]->get<std::string>();
  }
  if (m[1] != nullptr && !m[1]->is_null()) {
    auto manual = read_credentials(*m[1]);
    if (!manual) return fail(std::move(manual).error());
    settings.manual = std::move(*manual);
  }
  return settings;
}

std::string write_settings(const Settings& settings) {
  Json json = Json::object();
  json["model"] = settings.model ? Json(*settings.model) : Json(nullptr);
  if (settings.manual) {
    Json manual = Json::object();
    manual["format"] = format_name(settings.manual->format);
    manual["base_url"] = settings.manual->base_url;
    manual["key"] = settings.manual->key;
    json["manual"] = std::move(manual);
  } else {
    json["manual"] = nullptr;
  }
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::optional<Settings>, Status> read_llm_settings_file(
    const std::filesystem::path& config_dir) {
  auto dir = ipc::open_existing_private_dir(config_dir);
  if (!dir) {
    if (dir.error().kind == ipc::IoKind::kNotFound) return std::optional<Settings>();
    return fail(Status::kInvalid);
  }
  auto text = ipc::read_file_limited(*dir, config_dir / kSettingsFileName, kModelFileLimit);
  if (!text) {
    if (text.error().kind == ipc::IoKind::kNotFound) return std::optional<Settings>();
    return fail(Status::kInvalid);
  }
  auto settings = parse_settings(*text);
  if (!settings) return fail(Status::kInvalid);
  if (settings->model && trim_white_space(*settings->model).empty()) settings->model.reset();
  return std::optional<Settings>(std::move(*settings));
}

}  // namespace brackwen::llm
