/*
 * Settles the identity a command uses from the environment and the session store, keeping no state
 * of its own. The mode found by read_agent_only_mode is passed in to the operator check and to the
 * resolver. Every way of lacking a usable token ends in the same "unauthenticated" error, while a
 * bad origin and an unreadable store have codes of their own.
 */
#include "cli/commands/credentials.h"

#include <cstdlib>
#include <string_view>

#include "local-ipc/credential_shape.h"
#include "local-ipc/dirs.h"
#include "local-ipc/session.h"
#include "local-ipc/token.h"
#include "local-ipc/utf8.h"

namespace brackwen::cli {

namespace {

constexpr std::string_view kAgentOnlyMessage =
    "Set BRACKWEN_TOKEN to the intended AgentConnection token in Agent-only mode.";
constexpr std::string_view kSignInMessage =
    "Sign in with TOLVE or 'tolve auth login', or set BRACKWEN_TOKEN for an AgentConnection.";

// The view points into the environment's own storage, so a value that must last has to be copied,
// as the resolver does.
std::optional<std::string_view> environment_view(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// An empty variable counts as unset, which lets the saved session be used.
std::optional<std::string_view> explicit_token() {
  auto value = environment_view(kTokenEnv);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

CliError unauthenticated(bool agent_only) {
  return new_cli_error(kExitUnauthorized, "unauthenticated",
                       agent_only ? kAgentOnlyMessage : kSignInMessage);
}

}  // namespace

Result<bool, CliError> read_agent_only_mode() {
  auto value = environment_view(kAgentOnlyEnv);
  if (!value) return false;
  // An empty value is set but is not "1", so it is an error here, unlike an empty BRACKWEN_TOKEN.
  if (*value == "1") return true;
  return fail(new_cli_error(kExitUsage, "invalid_config",
                            "Set BRACKWEN_AGENT_ONLY to 1 or leave it unset."));
}

Result<void, CliError> require_local_operator(bool agent_only) {
  // The token's presence is enough; even a malformed one is refused.
  if (agent_only || explicit_token()) {
    return fail(new_cli_error(
        kExitForbidden, "local_operator_required",
        "Use a local operator shell without an Agent-only mode or an explicit bearer token."));
  }
  return {};
}

Result<CliCredential, CliError> resolve_cli_credentials(bool required, bool agent_only,
                                                        const Clock& clock) {
  auto origin = ipc::configured_api_origin();
  if (!origin) {
    return fail(new_cli_error(
        kExitUsage, "invalid_config",
        "Set BRACKWEN_API_URL to a canonical HTTPS API base (HTTP is allowed only on loopback)."));
  }
  CliCredential credential;
  credential.api_origin = std::move(*origin);
  credential.expected_actor.clear();
  // The origin has been checked by now, so a bad BRACKWEN_API_URL fails even a command that needs
  // no token.
  if (!required) return credential;

  // Once a token is set explicitly, a bad one is an error. Falling back to the saved session would
  // run the command as someone else.
  if (auto token = explicit_token()) {
    if (!ipc::is_valid_utf8(*token)) return fail(unauthenticated(agent_only));
    auto kind = ipc::classify_token_kind(*token);
    if (!kind) return fail(unauthenticated(agent_only));
    if (agent_only && !ipc::is_agent_credential_token(*token)) {
      return fail(unauthenticated(agent_only));
    }
    credential.token = std::string(*token);
    credential.expected_actor = std::string(ipc::token_kind_name(*kind));
    return credential;
  }
  // Keeps Agent-only mode from ever reaching the Human session below.
  if (agent_only) return fail(unauthenticated(agent_only));

  auto config = ipc::config_dir();
  if (!config) return fail(unauthenticated(agent_only));
  auto saved = ipc::read_session_with_fingerprint(*config, credential.api_origin, clock);
  if (!saved) {
    return fail(
        new_cli_error(kExitFailure, "session_storage_error",
                      "Could not read the human-session store. Check that its directory and file "
                      "are private."));
  }
  // The store was readable but holds no usable session, so the answer is to sign in.
  if (!saved->session) return fail(unauthenticated(agent_only));
  credential.token = std::move(saved->session->token);
  credential.expected_actor = "human";
  credential.saved_session = SavedSession{*config, saved->fingerprint};
  return credential;
}

CliError session_store_error() {
  return new_cli_error(kExitFailure, "session_storage_error",
                       "Could not use the private human-session store.");
}

// Only the error is replaced. The bool passes through, and sign-in reads false as "not replaced".
Result<bool, CliError> session_store_result(const ipc::IoResult<bool>& outcome) {
  if (!outcome) return fail(session_store_error());
  return *outcome;
}

}  // namespace brackwen::cli
