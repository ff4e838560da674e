// The Daemon's pause and resume requests, the access target of an access
// request, and the settings update of `set`: strict readers of the Daemon's
// documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/enrollment_options.h"
#include "local-ipc/json/json_value.h"
#include "worker/types/manage_setup.h"
#include "worker/types/managed_entry.h"

namespace brackwen::worker::management {

enum class ManageAction { kPause, kResume };

struct Request : ManageSetup {
  ManageAction action = ManageAction::kPause;
  std::string options;  // the member's source text

  bool operator==(const Request&) const = default;
};

// The options of the Daemon's one list that every action knows
// (local-ipc/enrollment_options.h); the others keep their defaults.
using Options = ipc::EnrollmentOptions;

struct AccessTarget {
  std::string id;
  std::string connection_id;
  std::uint64_t expected_revision = 0;

  bool operator==(const AccessTarget&) const = default;
};

// The six settings as given, untrimmed.
struct Update : managed::Settings {
  // The six expected settings as a JSON object, keys in ascending order,
  // `name` and `introduction` trimmed of white space.
  std::optional<json::JsonValue> expected;

  bool operator==(const Update&) const = default;
};

Result<Request, Error> parse_manage_request(std::string_view text);
Result<Options, Error> parse_manage_options(std::string_view text);
Result<AccessTarget, Error> parse_access_target(std::string_view text);
Result<Update, Error> parse_settings_update(std::string_view text);

}  // namespace brackwen::worker::management
