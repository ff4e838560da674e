/*
 * Runs one command as a coroutine on a private event loop and gives its result back to a blocking
 * caller. run_request_plan starts the loop, and run_command_async connects, picks the path for the
 * command and sends its requests in sequence on that connection. Ordinary replies go through
 * shape_reply and then through redaction before they are returned. Failures travel as CliError
 * values, and an exception that escapes becomes the runtime start error.
 */
#include "cli/commands/runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

#include "cli/commands/agent_create.h"
#include "cli/commands/agent_manage.h"
#include "cli/commands/status_output.h"
#include "cli/commands/sync_report.h"
#include "cli/commands/topic_commands.h"
#include "cli/login/credentialed.h"
#include "cli/login/records.h"
#include "cli/output/redaction.h"
#include "cli/transport/daemon_client.h"
#include "local-ipc/local_api.h"

namespace brackwen::cli {

namespace asio = boost::asio;

namespace {

// The reply of an ordinary send, shaped by the command's kind and route.
Result<DaemonReply, CliError> shape_reply(const CommandRun& run, DaemonReply reply) {
  // Needs run.credential to be set, which the caller ensures by returning earlier without one. The
  // plan has been moved out by now, so only the other fields of `run` may be read.
  const CommandRow& row = *run.row;
  const CliCredential& credential = *run.credential;
  Json value;
  CliError error;
  switch (row.kind) {
    case CommandKind::kLocalStatus:
      if (row.route == ipc::kRuntimePath && !run.flags.json) {
        if (!expect_valid_reply(std::move(reply), value, error)) return fail(std::move(error));
        describe_read_only_access(value);
        return DaemonReply(std::move(value));
      }
      return reply;
    case CommandKind::kApiGet:
      if ((row.route == "/v1/me" || row.route == "/v1/agent/status") && !run.flags.prompt) {
        // The reply is passed without a move because it is returned unchanged below; the parsed
        // value serves just the actor check.
        if (!expect_valid_reply(reply, value, error)) return fail(std::move(error));
        auto actor = read_reply_actor(value, credential);
        if (!actor) return fail(std::move(actor).error());
      }
      return reply;
    case CommandKind::kManagedAgentAction:
      if (row.route == kAccessRoute) return check_access_reply(std::move(reply), run.options);
      return reply;
    case CommandKind::kAgentSettingsSet:
      return check_settings_reply(std::move(reply));
    case CommandKind::kSync:
      if (!expect_valid_reply(std::move(reply), value, error)) return fail(std::move(error));
      return render_sync_report(value, credential, run.flags.prompt);
    default:
      return reply;
  }
}

}  // namespace

CliError cannot_manage_agents_error() {
  return new_cli_error(
      kExitFailure, "daemon_incompatible",
      "This Runtime cannot register or manage Agents. Update the TOLVE Agent Kit on this device.");
}

bool enrolls_agents(const Json& identity) {
  const auto found = identity.find("managed_enrollment");
  // A missing key, false and a non-boolean such as the string "true" all count as no; the type is
  // tested before the value is read.
  return found != identity.end() && found->is_boolean() && found->get<bool>();
}

CliError runtime_start_error() {
  return new_cli_error(kExitFailure, "runtime_error",
                       "Could not initialize the local Daemon client.");
}

asio::awaitable<Result<DaemonReply, CliError>> run_command_async(CommandRun run) {
  // Registration takes over the whole run, so this branch comes before the connection is made.
  if (run.registration) {
    auto registering = run_agent_registration(std::move(run));
    co_return co_await std::move(registering);
  }
  ConnectTimings timings;
  timings.deadline = std::chrono::steady_clock::now() + kConnectLimit;
  auto connecting = connect_verified_daemon(run.state_dir, timings);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return fail(std::move(connected).error());
  // Refers into `connected`, which must stay alive until the last request is done.
  net::HttpConnection& sender = *connected->sender;

  if (run.model_status) {
    auto sending = send_plan_request(sender, std::move(run.plan), nullptr);
    auto reply = co_await std::move(sending);
    if (!reply) co_return fail(std::move(reply).error());
    co_return shape_model_status(std::move(reply).value());
  }
  // Without a credential there is nothing more to ask: the identity received while connecting is
  // the output. Code below may rely on the credential.
  if (!run.credential) co_return DaemonReply(std::move(connected->identity));
  const CliCredential& credential = *run.credential;
  const CommandKind kind = run.row->kind;

  // Decided from the identity already at hand, so an unsuitable Daemon is refused before the actor
  // check or the action is sent.
  if (kind == CommandKind::kManagedAgentAction && !enrolls_agents(connected->identity)) {
    co_return fail(cannot_manage_agents_error());
  }
  if (kind == CommandKind::kAuthLogin) {
    auto signing_in =
        run_device_sign_in(std::move(run.plan), sender, credential, run.flags, run.sign_in);
    co_return co_await std::move(signing_in);
  }
  if (kind == CommandKind::kManagedAgentAction) {
    // The action goes out only if this check succeeds, and on the same connection, so a mismatch
    // stops the command before it changes anything.
    auto confirming = confirm_reply_actor(sender, credential);
    auto confirmed = co_await std::move(confirming);
    if (!confirmed) co_return fail(std::move(confirmed).error());
  }

  // A starting value, since the result must hold something; both branches replace it or return.
  Result<DaemonReply, CliError> shaped = fail(runtime_start_error());
  if (runs_topic_branch(run)) {
    // The run is passed whole, with its plan still in place, unlike the ordinary send below, which
    // moves the plan out.
    auto branching = run_topic_branch(sender, run);
    shaped = co_await std::move(branching);
  } else {
    auto sending = send_with_credentials(sender, std::move(run.plan), credential);
    auto reply = co_await std::move(sending);
    if (!reply) co_return fail(std::move(reply).error());
    shaped = shape_reply(run, std::move(reply).value());
  }
  if (!shaped) co_return fail(std::move(shaped).error());
  DaemonReply output = std::move(shaped).value();
  // Comes after shaping, so it covers the text that is actually output. The view points into the
  // credential held by `run`.
  redact_reply_body(
      output, credential.token ? std::optional<std::string_view>(*credential.token) : std::nullopt);
  co_return output;
}

Result<DaemonReply, CliError> run_request_plan(CommandRun run) {
  // Declared before the loop because the coroutine and its completion handler write to it by
  // reference.
  std::optional<Result<DaemonReply, CliError>> outcome;
  try {
    // One thread: the command runs on the main thread, inside this loop.
    asio::io_context context(1);
    asio::co_spawn(
        context,
        [run = std::move(run), &outcome]() mutable -> asio::awaitable<void> {
          auto running = run_command_async(std::move(run));
          outcome.emplace(co_await std::move(running));
        },
        [&outcome](std::exception_ptr failure) {
          // A result that is already stored is kept; an exception before that becomes an ordinary
          // error.
          if (failure && !outcome) outcome.emplace(fail(runtime_start_error()));
        });
    context.run();
  } catch (const std::exception&) {
    return fail(runtime_start_error());
  }
  // Covers a loop that ran out of work before the command stored a result.
  if (!outcome) return fail(runtime_start_error());
  return std::move(*outcome);
}

}  // namespace brackwen::cli
