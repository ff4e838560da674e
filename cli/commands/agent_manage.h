// The commands that manage this device's Agents after creation: the
// managed-agent actions (pause, resume, file access), revoking a grant,
// removing an Agent and changing its settings. Each is one request; the
// access and settings replies are accepted only when they confirm exactly
// what was asked.
#pragma once

#include <string>
#include <string_view>

#include "cli/commands/command_table.h"
#include "cli/commands/parser.h"
#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "cli/transport/request_plan.h"
#include "local-ipc/base/result.h"
#include "local-ipc/local_api.h"

namespace brackwen::cli {

inline constexpr std::string_view kAccessRoute = ipc::kManagedAccessPath;
// Largest settings document.
inline constexpr std::size_t kSettingsFileLimit = 16384;

// POST `route` with {"options":{"id":slug}} (and "mode" for access).
Result<RequestPlan, CliError> build_managed_agent_action(std::string_view route,
                                                         const OptionMap& options);

// "read-only" for --revoke; the file-access modes are refused here.
Result<std::string, CliError> parse_access_mode(const OptionMap& options);

// "agent revoke", "agent remove" and "agent settings set" for the connection
// `connection_id`.
Result<RequestPlan, CliError> build_agent_connection_request(CommandKind kind,
                                                             std::string_view connection_id,
                                                             const OptionMap& options);

// The value is an object of exactly `members` members holding the six
// settings with their types.
bool agent_settings_fields(const Json& value, std::size_t members);

Result<DaemonReply, CliError> check_access_reply(DaemonReply reply, const OptionMap& options);
Result<DaemonReply, CliError> check_settings_reply(DaemonReply reply);

}  // namespace brackwen::cli
