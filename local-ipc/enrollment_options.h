// The options of a managed-Agent request, declared once for both programs:
// the Daemon reads them from a local request body and writes them into the
// request that the worker's `manage` command reads on standard input; the
// worker reads them there, add and prepare with every row, pause and resume
// with the rows that every action knows. Every option may be left out (a
// text is then empty, a flag false); none of the values is checked here, the
// managed-Agent routes and the worker do that.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/json/json_reader.h"

namespace brackwen::ipc {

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

enum class OptionKind {
  kText,
  kFlag,
  kTrueFlag,  // true or left out: false is refused with kWorkspaceFullFalseMessage
};

struct EnrollmentOption {
  std::string_view name;
  OptionKind kind;
  // Known to the pause and resume reader too. The Daemon leaves an option
  // that is not out of what it writes while the option holds its default,
  // so that those requests never carry it.
  bool every_action;
  std::string EnrollmentOptions::*text = nullptr;  // kText
  bool EnrollmentOptions::*flag = nullptr;         // kFlag, kTrueFlag
};

// In the order of the array form, which a local request may use.
inline constexpr EnrollmentOption kEnrollmentOptions[] = {
    {"id", OptionKind::kText, true, &EnrollmentOptions::id},
    {"name", OptionKind::kText, true, &EnrollmentOptions::name},
    {"description", OptionKind::kText, true, &EnrollmentOptions::description},
    {"repo", OptionKind::kText, true, &EnrollmentOptions::repo},
    {"baseline", OptionKind::kText, true, &EnrollmentOptions::baseline},
    {"connectionId", OptionKind::kText, true, &EnrollmentOptions::connection_id},
    {"topicId", OptionKind::kText, true, &EnrollmentOptions::topic_id},
    {"deviceId", OptionKind::kText, true, &EnrollmentOptions::device_id},
    {"credentialFile", OptionKind::kText, true, &EnrollmentOptions::credential_file},
    {"claudeEnvFile", OptionKind::kText, true, &EnrollmentOptions::claude_env_file},
    {"claude", OptionKind::kText, true, &EnrollmentOptions::claude},
    {"harness", OptionKind::kText, true, &EnrollmentOptions::harness},
    {"codexEnvFile", OptionKind::kText, true, &EnrollmentOptions::codex_env_file},
    {"codex", OptionKind::kText, true, &EnrollmentOptions::codex},
    {"jcodeEnvFile", OptionKind::kText, false, &EnrollmentOptions::jcode_env_file},
    {"jcode", OptionKind::kText, false, &EnrollmentOptions::jcode},
    {"contextFile", OptionKind::kText, true, &EnrollmentOptions::context_file},
    {"workspaceRead", OptionKind::kFlag, true, nullptr, &EnrollmentOptions::workspace_read},
    {"workspaceFull", OptionKind::kTrueFlag, false, nullptr, &EnrollmentOptions::workspace_full},
};

inline constexpr std::string_view kWorkspaceFullFalseMessage = "omit workspaceFull unless true";

enum class OptionRows {
  kAll,          // add and prepare, and the Daemon's local request
  kEveryAction,  // pause and resume
};

// The rows' fields bound to `options`, in table order, every one defaulted;
// values of the wrong kind fail in the standard wording (json/struct_reader.h).
// For `read_record` and `read_struct` alike.
std::vector<json::Field> enrollment_option_fields(EnrollmentOptions& options, OptionRows rows);

// Whether a writer leaves the row out of `options`.
bool left_out_when_written(const EnrollmentOption& row, const EnrollmentOptions& options);

}  // namespace brackwen::ipc
