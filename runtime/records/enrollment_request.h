// A request to enroll, adopt or change a managed Agent: read strictly from a
// local request body, and written again as the document that the worker's
// `manage` command reads on standard input. None of the values is checked
// here; the managed-Agent routes and the worker do that.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"
#include "local-ipc/json/timestamp.h"

namespace brackwen::records {

// Every field is defaulted; an empty text stands for a missing member.
struct EnrollmentOptions {
  std::string id;
  std::string name;
  std::string description;
  std::string repo;
  std::string baseline;
  std::string connection_id;
  std::string topic_id;
  std::string device_id;
  std::string credential_file;
  std::string claude_env_file;
  std::string claude;
  std::string harness;
  std::string codex_env_file;
  std::string codex;
  std::string jcode_env_file;
  std::string jcode;
  std::string context_file;
  bool workspace_read = false;
  bool workspace_full = false;  // given only as true

  bool operator==(const EnrollmentOptions&) const = default;
};

struct EnrollmentRequest {
  EnrollmentOptions options;
  std::vector<std::string> initial_files;
  bool initialize_repo = false;
  bool reuse = false;
  std::string mode;

  bool operator==(const EnrollmentRequest&) const = default;
};

inline constexpr std::string_view kWorkspaceFullFalseMessage = "omit workspaceFull unless true";

Result<EnrollmentRequest, Error> read_enrollment_request(std::string_view text);
Result<EnrollmentOptions, Error> read_enrollment_options(const json::Json& value);
// `true` only: `false` is refused with `kWorkspaceFullFalseMessage`, anything
// else as a value of the wrong kind.
Result<bool, Error> read_workspace_full_flag(const json::Json& value);

// Objects whose members encode in ascending byte order of their names. The
// options leave out "jcodeEnvFile" and "jcode" when empty and "workspaceFull"
// when false, since the worker's readers for some actions do not declare them.
nlohmann::json write_enrollment_options(const EnrollmentOptions& options);
nlohmann::json write_enrollment_request(const EnrollmentRequest& request);

// The whole standard input of `manage`: the request with the worker action
// and, when given, the deadline "publishBefore"; compact, no trailing newline.
// Fails only on text that is not UTF-8.
Result<std::string, Error> write_manage_request(const EnrollmentRequest& request,
                                                std::string_view action,
                                                std::optional<json::Timestamp> publish_before);

}  // namespace brackwen::records
