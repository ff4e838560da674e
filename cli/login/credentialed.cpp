/*
 * Sends requests to the Daemon under a credential, comparing the saved session with the command's
 * fingerprint before the send and again after the answer. Sign-out branches off after the first
 * comparison: it clears the local record once the send succeeds and skips the second. The actor
 * check is an ordinary GET through the same path, followed by checks on the body.
 */
#include "cli/login/credentialed.h"

#include <utility>

#include "cli/login/session_store.h"
#include "cli/output/redaction.h"
#include "cli/transport/daemon_client.h"
#include "local-ipc/identifiers.h"
#include "local-ipc/session.h"

namespace brackwen::cli {

namespace asio = boost::asio;

namespace {

// The view points into the credential's token and is good only as long as the credential is.
std::optional<std::string_view> secret_of(const CliCredential& credential) {
  if (!credential.token) return std::nullopt;
  return std::string_view(*credential.token);
}

}  // namespace

Result<void, CliError> recheck_saved_human_session(const CliCredential& credential,
                                                   const Clock& clock) {
  if (!credential.token || !credential.saved_session) return {};
  auto now = ipc::read_session_with_fingerprint(credential.saved_session->config_dir,
                                                credential.api_origin, clock);
  // Three things fail alike: a file that cannot be read, another fingerprint, and a matching
  // fingerprint with no session to use.
  if (!now || !(now->fingerprint == credential.saved_session->fingerprint) || !now->session) {
    return fail(session_changed_error());
  }
  return {};
}

asio::awaitable<Result<DaemonReply, CliError>> send_with_credentials(
    net::HttpConnection& sender, RequestPlan plan, const CliCredential& credential,
    const Clock& clock) {
  // An error here means the request was not sent.
  auto before = recheck_saved_human_session(credential, clock);
  if (!before) co_return fail(std::move(before).error());

  if (plan.method == "DELETE" && plan.path == "/v1/auth/session") {
    // The saved session is needed below, where its directory says which record to clear.
    if (!credential.token || credential.expected_actor != "human" || !credential.saved_session) {
      co_return fail(new_cli_error(
          kExitForbidden, "local_operator_required",
          "Use a local operator shell without an Agent-only mode or an explicit bearer token."));
    }
    auto sending = send_plan_request(sender, std::move(plan), &credential);
    auto reply = co_await std::move(sending);
    if (!reply) {
      CliError error = std::move(reply).error();
      redact_cli_error(error, secret_of(credential));
      co_return fail(std::move(error));
    }
    // A failed send has returned above with the record untouched, so sign-out can be tried again.
    auto cleared = clear_human_session(credential.saved_session->config_dir, credential.api_origin,
                                       *credential.token);
    if (!cleared) {
      co_return fail(new_cli_error(
          kExitFailure, "session_storage_error",
          "The API session is no longer valid, but its local record could not be cleared."));
    }
    co_return std::move(reply).value();
  }

  // Read now, because the plan is moved away on the next line.
  const bool write = is_write_request(plan.method, plan.path);
  auto sending = send_plan_request(sender, std::move(plan), &credential);
  auto reply = co_await std::move(sending);
  // Runs even when the send failed, and its error wins over the reply and the send's error. After
  // a PUT the change may have taken effect, so the answer is "request_unconfirmed"; after a GET it
  // is "session_changed".
  auto after = recheck_saved_human_session(credential, clock);
  if (!after) co_return fail(write ? request_unconfirmed_error() : std::move(after).error());
  if (!reply) {
    // The Daemon's message or request id may echo the token.
    CliError error = std::move(reply).error();
    redact_cli_error(error, secret_of(credential));
    co_return fail(std::move(error));
  }
  co_return std::move(reply).value();
}

asio::awaitable<Result<Actor, CliError>> confirm_reply_actor(net::HttpConnection& sender,
                                                             const CliCredential& credential) {
  auto sending =
      send_with_credentials(sender, new_request_plan("GET", "/v1/me", ReadMode::kJson), credential);
  auto reply = co_await std::move(sending);
  if (!reply) co_return fail(std::move(reply).error());
  Json body;
  CliError error;
  if (!expect_valid_reply(std::move(reply).value(), body, error)) co_return fail(std::move(error));
  auto actor = read_reply_actor(body, credential);
  if (!actor) co_return fail(std::move(actor).error());
  // read_reply_actor compares only the kind: a "human" whose id starts with "agtc_" gets past it
  // and is refused here.
  if (!ipc::is_prefixed_hex_id(actor->id, ipc::kUserPrefix)) co_return fail(actor_mismatch_error());
  co_return std::move(actor).value();
}

}  // namespace brackwen::cli
