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
#include "local-ipc/enrollment_options.h"
#include "local-ipc/json/json_reader.h"
#include "local-ipc/json/timestamp.h"

namespace brackwen::records {

// Declared in local-ipc with their one field list, by which the worker reads
// them too.
using ipc::EnrollmentOptions;

struct EnrollmentRequest {
  EnrollmentOptions options;
  std::vector<std::string> initial_files;
  bool initialize_repo = false;
  bool reuse = false;
  std::string mode;

  bool operator==(const EnrollmentRequest&) const = default;
};

Result<EnrollmentRequest, Error> read_enrollment_request(std::string_view text);
Result<EnrollmentOptions, Error> read_enrollment_options(const json::Json& value);

// Objects whose members encode in ascending byte order of their names. The
// options leave out those that not every worker reader declares ("jcode",
// "jcodeEnvFile", "workspaceFull") while they hold their defaults.
nlohmann::json write_enrollment_options(const EnrollmentOptions& options);
nlohmann::json write_enrollment_request(const EnrollmentRequest& request);

// The whole standard input of `manage`: the request with the worker action
// and, when given, the deadline "publishBefore"; compact, no trailing newline.
// Fails only on text that is not UTF-8.
Result<std::string, Error> write_manage_request(const EnrollmentRequest& request,
                                                std::string_view action,
                                                std::optional<json::Timestamp> publish_before);

}  // namespace brackwen::records
