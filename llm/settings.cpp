/*
 * Converts the saved provider settings between JSON text and the Settings record, and loads them
 * from the private configuration directory. Loading runs from directory to file to parse_settings,
 * which reads the manual block through read_credentials and that in turn its format through
 * read_provider_format. Errors carry detail up to the file reader, which reduces them to either no
 * settings or kInvalid.
 */
#include "llm/settings.h"

#include <nlohmann/json.hpp>

#include "llm/config_dir.h"
#include "llm/white_space.h"
#include "local-ipc/json/json_reader.h"
#include "local-ipc/platform/private_dir.h"

namespace brackwen::llm {

namespace {

using Json = nlohmann::ordered_json;

// A word given as a string or as a one-member object whose value is null.
Result<std::string, Error> read_word(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // {"connected": null} yields "connected"; a second member or a value other than null is refused.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return value.begin().key();
  }
  return fail(json::read_error("expected a word"));
}

}  // namespace

Result<ProviderFormat, Error> read_provider_format(const Json& value) {
  auto word = read_word(value);
  if (!word) return fail(std::move(word).error());
  const auto format = format_from_name(*word);
  if (!format) return fail(json::read_error("unknown provider format"));
  return *format;
}

Result<Status, Error> read_status(const Json& value) {
  auto word = read_word(value);
  if (!word) return fail(std::move(word).error());
  const auto status = status_from_name(*word);
  if (!status) return fail(json::read_error("unknown status"));
  return *status;
}

Result<Credentials, Error> read_credentials(const Json& value) {
  Credentials credentials;
  // The table binds each name to a member of the local record, so read_record has to run before
  // the return; if it fails, the partly filled record is dropped.
  const json::Field fields[] = {
      {"format", json::Presence::kRequired, json::into(credentials.format, read_provider_format)},
      {"base_url", json::Presence::kRequired, json::into(credentials.base_url, json::read_text)},
      {"key", json::Presence::kRequired, json::into(credentials.key, json::read_text)},
  };
  BRACKWEN_TRY(json::read_record(value, json::kStrictRecord, fields));
  return credentials;
}

Result<Settings, Error> parse_settings(std::string_view text) {
  return json::read_json_text(text, [](const Json& value) -> Result<Settings, Error> {
    Settings settings;
    const json::Field fields[] = {
        {"model", json::Presence::kOptionalDefaulted, json::into(settings.model, json::read_text)},
        {"manual", json::Presence::kOptionalDefaulted,
         json::into(settings.manual, read_credentials)},
    };
    BRACKWEN_TRY(json::read_record(value, json::kStrictRecord, fields));
    return settings;
  });
}

std::string write_settings(const Settings& settings) {
  Json json = Json::object();
  // Both arms are spelled as Json because the conditional needs one common type.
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
  // An indent of -1 keeps the output on one line. The replace handler puts U+FFFD in place of
  // invalid UTF-8 where the default would throw, so such text does not read back unchanged.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::optional<Settings>, Status> read_llm_settings_file(
    const std::filesystem::path& config_dir) {
  auto dir = ipc::open_existing_private_dir(config_dir);
  if (!dir) {
    // Only a missing directory means nothing was saved. Any other failure is reported, so that
    // unreadable settings are not mistaken for absent ones.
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
  // The trimmed text serves only for the test: "  " becomes no model, but " gpt-4o " keeps its
  // blanks. The manual block is left as it was read.
  if (settings->model && trim_white_space(*settings->model).empty()) settings->model.reset();
  return std::optional<Settings>(std::move(*settings));
}

}  // namespace brackwen::llm
