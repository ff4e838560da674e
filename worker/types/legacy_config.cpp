/*
 * Turns the text of an old worker configuration into a LegacyConfig or an error.
 * parse_legacy_config passes the text and config_from_value to the JSON layer. That reader fills a
 * default struct through a field table and uses legacy_workspace_entry_from_value for the
 * workspaces elements.
 */
#include "worker/types/legacy_config.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker::legacy {
namespace {

using json::Field;
using json::Json;
using json::Presence;

// The flag makes an unknown member an error, so {"token":"t"} is refused instead of skipped.
constexpr json::StructShape kConfigShape{"LegacyConfig", true};
constexpr json::StructShape kWorkspaceShape{"LegacyWorkspace", true};

Result<LegacyConfig, Error> config_from_value(const Json& value) {
  LegacyConfig c;
  constexpr Presence kText = Presence::kDefaulted;
  // Row order is also the order of the array form: ["o","","agtc_1"] sets api_origin and
  // connection_id, so moving a row changes what such arrays mean.
  const Field fields[] = {
      {"apiOrigin", kText, json::into(c.api_origin, json::string_value)},
      {"credentialFile", kText, json::into(c.credential_file, json::string_value)},
      {"connectionId", kText, json::into(c.connection_id, json::string_value)},
      {"name", kText, json::into(c.name, json::string_value)},
      {"deviceId", kText, json::into(c.device_id, json::string_value)},
      {"workspaces", Presence::kOptionalDefaulted,
       json::into(c.workspaces, json::sequence_of(legacy_workspace_entry_from_value))},
  };
  BRACKWEN_TRY(json::read_struct(value, kConfigShape, fields));
  return c;
}

}  // namespace

Result<ConfigWorkspace, Error> legacy_workspace_entry_from_value(const Json& value) {
  ConfigWorkspace w;
  const Field fields[] = {
      {"path", Presence::kRequired, json::into(w.path, json::string_value)},
      {"id", Presence::kRequired, json::into(w.id, json::string_value)},
      {"name", Presence::kRequired, json::into(w.name, json::string_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, kWorkspaceShape, fields));
  return w;
}

Result<LegacyConfig, Error> parse_legacy_config(std::string_view text) {
  return json::read_text_document(text, config_from_value);
}

}  // namespace brackwen::worker::legacy
