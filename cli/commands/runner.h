// The command runner: one verified connection to the Daemon per command, the
// command's requests on it one after another, and the checks and shaping of
// the replies. It never starts the Daemon and opens no other connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/arguments.h"
#include "cli/commands/command_table.h"
#include "cli/commands/device_sign_in.h"
#include "cli/commands/parser.h"
#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "cli/transport/request_plan.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

struct AgentRegistration;

// What the dispatcher hands to the runner beside the plan.
struct CommandRun {
  RequestPlan plan;
  // None exactly for "runtime info" and "model status".
  std::optional<CliCredential> credential;
  std::filesystem::path state_dir;
  const CommandRow* row = nullptr;
  OptionMap options;
  std::vector<std::string> positional;
  // The --limit of a read (its default when not given).
  std::uint64_t limit = kDefaultLimit;
  bool model_status = false;
  OutputFlags flags;
  SignInSeams sign_in;
  // "agent create" only: what its local checks prepared.
  std::shared_ptr<const AgentRegistration> registration;
};

boost::asio::awaitable<Result<DaemonReply, CliError>> run_command_async(CommandRun run);

// Runs the command on a one-thread event loop on the calling thread; a loop
// that cannot be set up is "runtime_error".
Result<DaemonReply, CliError> run_request_plan(CommandRun run);

CliError runtime_start_error();

// The Daemon's identity shows "managed_enrollment" true; otherwise
// cannot_manage_agents_error.
bool enrolls_agents(const Json& identity);
CliError cannot_manage_agents_error();

}  // namespace brackwen::cli
