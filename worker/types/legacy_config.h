// The legacy single-Agent configuration ("config.json") as an earlier worker
// left it: a strict reader of the whole text. The forms its texts must keep
// are the registry's checks; this reader takes any text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"

namespace brackwen::worker::legacy {

// One workspace of the configuration (three fields, all required).
struct ConfigWorkspace {
  std::string path;
  std::string id;
  std::string name;

  bool operator==(const ConfigWorkspace&) const = default;
};

struct LegacyConfig {
  std::string api_origin;
  std::string credential_file;
  std::string connection_id;
  std::string name;
  std::string device_id;
  std::optional<std::vector<ConfigWorkspace>> workspaces;

  bool operator==(const LegacyConfig&) const = default;
};

// The whole of `text`; blanks may surround the value, nothing else.
Result<LegacyConfig, Error> parse_legacy_config(std::string_view text);
Result<ConfigWorkspace, Error> legacy_workspace_entry_from_value(const json::Json& value);

}  // namespace brackwen::worker::legacy
