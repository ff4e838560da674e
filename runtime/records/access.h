// The body of a request to change a managed Agent's workspace access
// (`AccessRequest`, naming the Agent through an `AccessTarget`), the
// worker's request that carries it out, and the worker's answer to "prepare"
// (`Prepared`). The request is strict; the worker's answer is tolerant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"

namespace brackwen::records {

// The Agent by its identifier alone (`Current`), or together with the Agent
// connection and the revision the client last saw (`Expected`). The JSON
// carries no tag: the members present choose the form.
struct AccessTarget {
  struct Current {
    std::string id;

    bool operator==(const Current&) const = default;
  };
  struct Expected {
    std::string id;
    std::string connection_id;
    std::uint64_t expected_revision = 0;

    bool operator==(const Expected&) const = default;
  };

  std::variant<Current, Expected> form;

  bool operator==(const AccessTarget&) const = default;
};

struct AccessRequest {
  AccessTarget options;
  std::string mode;

  bool operator==(const AccessRequest&) const = default;
};

struct Prepared {
  std::string id;
  std::filesystem::path repo;       // any string, kept unchanged
  std::filesystem::path state_dir;  // any string, kept unchanged
  std::string baseline;
  std::string connection_id;
  std::string device_id;
  bool enrollment_pending = false;

  bool operator==(const Prepared&) const = default;
};

// The one reading error of an `AccessTarget` that matches neither form.
inline constexpr std::string_view kNoAccessTargetMessage =
    "data did not match any variant of untagged enum AccessTarget";

Result<AccessRequest, Error> read_access_request(std::string_view text);
// An object only. `Current` is tried first, then `Expected`; the reasons of
// the two attempts are not reported.
Result<AccessTarget, Error> read_access_target(const json::Json& value);
Result<Prepared, Error> prepared_from_json_value(const json::Json& value);

// The whole standard input of `manage` for the action "access": the Agent in
// its Expected form as "options", the mode and the deadline "publishBefore";
// compact, members in ascending byte order of their names, no trailing
// newline. Fails only on text that is not UTF-8.
Result<std::string, Error> write_manage_access(const AccessTarget::Expected& target,
                                               std::string_view mode,
                                               json::Timestamp publish_before);

}  // namespace brackwen::records
