/*
 * Turns parsed arguments into a reply, stopping at the first check that fails. Help and version
 * are answered before anything about the user or the machine is looked at; update, workspace
 * preview and agent creation branch off after the agent-only and local-operator checks. What
 * remains goes through a fixed sequence: build the plan, resolve the credential, check for a human
 * session, choose the state directory, then hand one filled CommandRun to the runner. Errors
 * travel back as values of Result, so each step tests the one before it.
 */
#include "cli/commands/dispatcher.h"

#include "build_config.h"
#include "cli/commands/agent_create.h"
#include "cli/commands/agent_manage.h"
#include "cli/commands/api_request.h"
#include "cli/commands/credentials.h"
#include "cli/commands/history_output.h"
#include "cli/commands/runner.h"
#include "cli/commands/status_output.h"
#include "cli/commands/topic_create.h"
#include "cli/commands/topic_invite.h"
#include "cli/commands/validators.h"
#include "cli/login/sign_in.h"
#include "cli/output/whitespace.h"
#include "cli/update/update_command.h"
#include "cli/workspace/workspace_selection.h"
#include "local-ipc/dirs.h"
#include "local-ipc/local_api.h"

namespace brackwen::cli {

namespace {

// Returns a copy of the value. An option given with an empty value is still present, which callers
// must tell apart from nullopt, the answer for an option that was not given.
std::optional<std::string> option(const OptionMap& options, std::string_view name) {
  auto found = options.find(std::string(name));
  if (found == options.end()) return std::nullopt;
  return found->second;
}

// The commands whose preparation belongs to builders this program does not
// have yet: they end once their own usage checks passed.
CliError not_built_yet() {
  return new_cli_error(kExitFailure, "command_unavailable",
                       "This command is not part of this build yet.");
}

CliError state_dir_error() {
  return new_cli_error(
      kExitUsage, "invalid_config",
      "Set BRACKWEN_DAEMON_STATE_DIR, or set HOME on Unix or LOCALAPPDATA on Windows.");
}

bool is_invalid_history_kind(std::string_view kind) { return kind != "task" && kind != "bug"; }

// The plan of a command this dispatcher prepares itself, or the error that
// ends it.
Result<RequestPlan, CliError> prepare_plan(const ParsedCommand& command, const OutputFlags& flags) {
  const CommandRow& row = *command.row;
  // Used by doctor, the plain API reads and live history. The other plans built directly in this
  // switch stay JSON even with --prompt.
  const ReadMode read_mode = flags.prompt ? ReadMode::kPrompt : ReadMode::kJson;
  switch (row.kind) {
    case CommandKind::kRuntimeInfo:
      return new_request_plan("GET", ipc::kInfoPath, ReadMode::kJson);
    case CommandKind::kLocalStatus:
      return new_request_plan("GET", *row.route, ReadMode::kJson);
    case CommandKind::kDoctor:
      return new_request_plan("GET", ipc::kReadinessPath, read_mode);
    case CommandKind::kAuthLogin:
      return new_request_plan("POST", "/v1/auth/device", ReadMode::kJson);
    case CommandKind::kAuthLogout:
      return new_request_plan("DELETE", "/v1/auth/session", ReadMode::kJson);
    case CommandKind::kTopicCreate:
      return run_topic_create(command.options);
    case CommandKind::kTopicInviteCreate:
      // Refused before the request is planned, so no invitation is created for a caller who did
      // not ask for JSON.
      if (!flags.json) {
        return fail(invalid_usage_error("Use --json and keep the invitation link private."));
      }
      return run_topic_invite_create(command.positional.front(), command.options);
    case CommandKind::kApiGet: {
      std::string path(*row.route);
      // One case serves both lists and single items: without a positional the route is used as it
      // stands, and with one the checked id becomes a further path segment. The check comes first
      // so that a refused id never enters the path.
      if (!command.positional.empty()) {
        auto id = validate_resource_id(command.positional.front());
        if (!id) return fail(std::move(id).error());
        path += "/" + *id;
      }
      return new_request_plan("GET", append_page_query(path, command.options), read_mode);
    }
    case CommandKind::kHistory: {
      // front() does no check of its own, so the parser must already have made sure that a history
      // command has its id.
      auto id = validate_resource_id(command.positional.front());
      if (!id) return fail(std::move(id).error());
      const std::string path = std::string(*row.collection_route) + "/" + *id + "/messages";
      const OptionMap& options = command.options;
      // The cached branch returns before --kind is examined. A cached read with a wrong kind is
      // therefore told to omit --cached, not that the kind is invalid.
      if (options.contains("cached")) {
        if (options.contains("before") || options.contains("cursor") || options.contains("kind")) {
          return fail(invalid_usage_error("Omit --cached for --before, --cursor, or --kind."));
        }
        // A limit of 100 passes and 101 is refused. The bound applies to cached reads only; a live
        // read passes its limit on in the query.
        if (command.limit > kCachedLimit) {
          return fail(invalid_usage_error("--limit must be from 1 to 100 with --cached."));
        }
        // Uses row.route with the id and limit as separate values, while the live read below uses
        // the path built from collection_route.
        return cached_history_plan(row, {std::string(*row.route), *id, command.limit});
      }
      if (auto kind = option(options, "kind"); kind && is_invalid_history_kind(*kind)) {
        return fail(invalid_usage_error("--kind must be task or bug."));
      }
      return new_request_plan("GET", append_page_query(path, options), read_mode);
    }
    case CommandKind::kApiRequest:
      return build_api_request(command.positional.at(0), command.positional.at(1), flags.prompt,
                               command.options);
    case CommandKind::kSync:
      return new_request_plan("POST", ipc::kSyncPath, ReadMode::kJson);
    case CommandKind::kManagedAgentAction:
      return build_managed_agent_action(*row.route, command.options);
    case CommandKind::kAgentRevoke:
    case CommandKind::kAgentRemove:
    case CommandKind::kAgentSettingsSet:
      return build_agent_connection_request(row.kind, command.positional.at(0), command.options);
    // A new CommandKind without a case of its own ends here as command_unavailable and is not
    // caught at compile time.
    default:
      return fail(not_built_yet());
  }
}

Result<DaemonReply, CliError> dispatch(const ParsedCommand& command, OutputFlags& flags,
                                       const SignInSeams& seams) {
  const CommandRow& row = *command.row;
  const CommandKind kind = row.kind;
  // Answered before the agent-only mode is read, so a failure there cannot keep the version from
  // being shown.
  if (kind == CommandKind::kVersion) {
    Json version = Json::object();
    version["version"] = build::kVersion;
    return DaemonReply(std::move(version));
  }

  auto agent_only = read_agent_only_mode();
  if (!agent_only) return fail(std::move(agent_only).error());
  if (row.needs.local_operator) {
    auto local = require_local_operator(*agent_only);
    if (!local) return fail(std::move(local).error());
  }

  if (kind == CommandKind::kUpdate) {
    return run_update(command.options.contains("check"), flags.json);
  }
  if (kind == CommandKind::kAgentWorkspace) {
    auto preview = run_agent_workspace_command(command.options);
    if (!preview) return fail(std::move(preview).error());
    return DaemonReply(std::move(preview).value());
  }
  // Agent creation leaves here and gets none of the plan, credential or state directory steps
  // below.
  if (kind == CommandKind::kAgentCreate) return dispatch_agent_create(command, flags);

  auto plan = prepare_plan(command, flags);
  if (!plan) return fail(std::move(plan).error());

  CommandRun run;
  run.plan = std::move(plan).value();
  // Borrowed, not copied: the table row must outlive the run.
  run.row = &row;
  run.options = command.options;
  run.positional = command.positional;
  run.limit = command.limit;
  run.model_status = row.needs.model_status;
  run.flags = flags;
  run.sign_in = seams;

  const CredentialNeed need = row.needs.credential;
  if (need != CredentialNeed::kNone) {
    // The first argument is true only for kBearer; any other need that gets this far passes false.
    auto credential = resolve_cli_credentials(need == CredentialNeed::kBearer, *agent_only);
    if (!credential) return fail(std::move(credential).error());
    run.credential = std::move(credential).value();
  }
  // run.credential is filled only in the block above, so a row that asks for a human session must
  // also name a credential need. A token alone is not enough: the expected actor has to be "human"
  // too.
  if (row.needs.human_session) {
    if (!run.credential->token || run.credential->expected_actor != "human") {
      return fail(
          new_cli_error(kExitForbidden, "human_required", "Use a human session for Agent grants."));
    }
  }

  // "model status" tells every failure of the check itself as "unchecked";
  // a blank --state-dir is a refusal of the command line and stays.
  const std::optional<std::string> state_dir_option = option(command.options, "state-dir");
  auto state_dir = choose_state_dir(state_dir_option);
  if (!state_dir) {
    if (run.model_status && !state_dir_option) {
      return fail(model_status_unchecked_error(std::move(state_dir).error()));
    }
    return fail(std::move(state_dir).error());
  }
  run.state_dir = std::move(state_dir).value();
  // Copied out because run is moved into the runner on the next line and is needed no more after
  // that, while the flag still decides how a failure is told.
  const bool model_status = run.model_status;
  auto result = run_request_plan(std::move(run));
  if (!result && model_status) return fail(model_status_unchecked_error(std::move(result).error()));
  return result;
}

}  // namespace

// With the path /v1/topics and the query limit=5 this gives /v1/topics?limit=5. Without a query
// the path comes back unchanged, with no trailing question mark.
std::string append_page_query(std::string_view path, const OptionMap& options) {
  const std::string query = serialize_query_pairs(options);
  if (query.empty()) return std::string(path);
  return std::string(path) + "?" + query;
}

// A blank --state-dir is an error and does not fall back to the environment, so a script with an
// unset variable does not silently reach another Daemon.
Result<std::filesystem::path, CliError> choose_state_dir(const std::optional<std::string>& option) {
  if (option) {
    if (trim_whitespace(*option).empty()) {
      return fail(invalid_usage_error("--state-dir must not be empty."));
    }
    // Trimming serves only the blank test above; the path keeps the value as typed, including
    // outer blanks.
    return std::filesystem::path(*option);
  }
  if (auto dir = ipc::daemon_state_dir()) return *dir;
  return fail(state_dir_error());
}

Result<DaemonReply, CliError> parse_and_dispatch_command(const std::vector<std::string>& args,
                                                         OutputFlags& flags,
                                                         const SignInSeams& seams) {
  // Parsing also fills flags, which dispatch reads, so it has to come first.
  auto parsed = parse_command_line(args, flags);
  if (!parsed) return fail(std::move(parsed).error());
  // Help skips dispatch entirely and thus works without a credential, a state directory or a valid
  // agent-only setting.
  if (parsed->help) return DaemonReply(ReplyText{std::move(*parsed->help)});
  return dispatch(parsed->command, flags, seams);
}

}  // namespace brackwen::cli
