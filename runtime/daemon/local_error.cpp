/*
 * Turns an error code into its fixed message and an error into a complete response, and converts
 * store and Agent management errors into the local error type. Messages sit in one constant table
 * whose order is checked at compile time, because the lookup is a binary search. The converters
 * set the code and the status but no text; the message is looked up only when the response is
 * built. An error thus carries its code, status and optional connection identifier until then.
 */
#include "runtime/daemon/local_error.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "local-ipc/json/json_writer.h"
#include "runtime/daemon/error_status.h"

namespace brackwen::daemon {
namespace {

// Both views point at string literals, so the table can be constexpr and a message stays valid
// after the lookup returns. Rows are filled by position, code first.
struct CodeMessage {
  // The sort and search key, compared byte by byte, so case matters and an underscore sorts before
  // lower-case letters.
  std::string_view code;
  // Sent to the client as it stands; no part of the error is filled in.
  std::string_view message;
};

// Every code with a fixed message, each with its message for an error
// without a connection identifier. Sorted by code (byte order) for the
// binary search below.
constexpr CodeMessage kMessages[] = {
    {"agent_access_mismatch",
     "The requested file access differs from the existing Agent's access. Registration cannot "
     "change permissions. Use agent access only with the owner's authorization."},
    {"agent_authorization_denied",
     "The API denied Agent access. Check the Agent credential, grant permissions and Topic "
     "membership."},
    {"agent_baseline_invalid",
     "The Git baseline is not a valid local branch. Check out a committed branch or specify its "
     "exact local name with --baseline."},
    {"agent_baseline_mismatch",
     "This Agent already uses another branch. Use the original --baseline or omit it to keep the "
     "existing branch."},
    {"agent_baseline_no_commit",
     "The current Git branch has no commit. Make an initial commit or select a committed local "
     "branch with --baseline."},
    {"agent_connection_limit",
     "This account has reached its active Agent connection limit. Wait for a connection to expire "
     "or ask the owner to revoke an unused one."},
    {"agent_creation_conflict",
     "The API reported a conflict creating the Agent grant. Check existing connections before "
     "retrying with the original settings."},
    {"agent_credential_unavailable",
     "The Agent credential is unavailable or invalid. Check the private token file and its grant "
     "outside the project and Runtime."},
    {"agent_description_mismatch",
     "This Agent already has a different role. Retry with the original --description."},
    {"agent_grant_expired", "The Agent grant expired. Request a new grant from its owner."},
    {"agent_grant_mismatch",
     "The grant does not match this Agent. Check the connection, Topic, device and required "
     "permissions."},
    {"agent_grant_revoked", "The Agent grant was revoked. Ask its owner for a new grant."},
    {"agent_harness_mismatch",
     "This Agent already uses a different runner or provider file. Retry with the original "
     "--harness, executable and provider settings."},
    {"agent_harness_unsupported",
     "This Runtime does not support the selected harness. Use --harness jcode on Linux or choose "
     "jcode or codex on macOS."},
    {"agent_id_conflict",
     "The Agent ID or connection is reserved. Check existing registrations and choose an unused ID "
     "for a different Agent."},
    {"agent_limit_reached",
     "The local Agent limit has been reached. Review existing registrations before adding another "
     "Agent."},
    {"agent_management_rejected",
     "The Runtime rejected the Agent request without a specific reason. Check existing "
     "registrations and verify that the CLI, Daemon and Worker versions match."},
    {"agent_management_unconfirmed",
     "The Agent operation could not be confirmed. Check its state before retrying."},
    {"agent_management_unsupported",
     "Local Agent management is not supported in the Linux Daemon preview."},
    {"agent_name_mismatch",
     "The Agent name differs from the existing registration. Retry with the original --name, or "
     "choose a new --id for a different Agent."},
    {"agent_not_mentionable",
     "The Agent cannot be mentioned in this Topic. Check Topic access and the Agent connection "
     "before retrying."},
    {"agent_project_mismatch",
     "This Agent ID already uses a different workspace. Retry with the original --repo, or omit it "
     "if the Agent started separately."},
    {"agent_repo_not_primary",
     "The project is not a primary Git checkout. Select the original repository root, not a "
     "subdirectory or linked worktree."},
    {"agent_repo_unsupported",
     "This Git configuration or baseline is unsupported. Choose a full checkout without filters, "
     "submodules or custom merge options."},
    {"agent_runtime_location_unsafe",
     "TOLVE could not verify that the Runtime folder is outside Git projects. Check the folder and "
     "its parents, including the home folder, before retrying."},
    {"agent_topic_mismatch",
     "This Agent ID is already registered for a different Topic. Check the original --topic-id."},
    {"agent_workspace_conflict",
     "The workspace conflicts with Runtime data or the managed checkout. Check the project "
     "location and existing Agent ID before retrying."},
    {"agent_workspace_invalid",
     "The project directory cannot be used. Check the canonical --repo path and directory "
     "permissions."},
    {"agent_worktree_unavailable",
     "TOLVE could not verify the existing workspace's link to its original project. Keep the "
     "workspace and check the original Git worktree registration before retrying."},
    {"connection_not_found",
     "No matching Agent connection was found. Check the signed-in account and connection ID."},
    {"device_id_storage_error",
     "The local device ID could not be read or saved. Check private configuration storage "
     "permissions and free space."},
    {"idempotency_conflict",
     "This registration key was already used for a different grant. Check existing connections and "
     "retry with the original name, description and Topic."},
    {"invalid_agent_adoption",
     "Invalid grant selection. Supply --connection-id and its private --token-file together, or "
     "omit both for a new grant."},
    {"invalid_agent_description",
     "Invalid Agent description. Use up to 500 printable characters including a letter, without "
     "credentials."},
    {"invalid_agent_harness",
     "The Agent harness is unavailable or misconfigured. Check the executable and use only flags "
     "for the selected --harness."},
    {"invalid_agent_id",
     "Invalid Agent ID. Start --id with a lowercase letter and use up to 40 lowercase letters, "
     "digits, hyphens or underscores."},
    {"invalid_agent_name",
     "Invalid Agent name. Use a printable --name of at most 80 UTF-8 bytes without credentials, or "
     "omit it to use the Agent ID."},
    {"invalid_codex_env_file",
     "Codex provider settings are invalid. Check --codex-env-file and keep it private and outside "
     "the project and Runtime."},
    {"invalid_jcode_env_file",
     "Jcode could not use --jcode-env-file. Check the provider settings and HTTPS URL, and use an "
     "absolute path to a private file outside the project and Runtime."},
    {"invalid_model_connection", "Check the model protocol, HTTPS service URL and API key."},
    {"invalid_model_settings", "The local model settings are invalid or could not be saved."},
    {"invalid_topic_id", "Invalid Topic ID. Supply the full Topic ID with --topic-id."},
    {"jcode_model_settings_required",
     "Configure and test the Jcode provider and default model in TOLVE Desktop: Overview → Model "
     "configuration."},
    {"model_catalog_key_required",
     "Enter an API key, or reuse a saved key for the same protocol and service URL."},
    {"model_catalog_limit",
     "The complete model catalog exceeds the supported size or page limit. Use a smaller service "
     "catalog."},
    {"model_catalog_malformed",
     "The service returned an invalid or incomplete model catalog. Check its models endpoint."},
    {"model_catalog_rejected",
     "The model service rejected the API key or its model-list permission."},
    {"model_catalog_timeout",
     "The complete model catalog did not arrive in time. Check the service and retry."},
    {"model_catalog_unavailable",
     "Could not fetch the complete model catalog. Check the service URL and connection, then "
     "retry."},
    {"model_catalog_unsupported",
     "The service does not expose a supported model catalog. Check its base URL and models "
     "endpoint."},
    {"model_config_unavailable", "The local model configuration directory is unavailable."},
    {"model_settings_changed",
     "The provider or model changed during the connection test. Refresh and test again."},
    {"network_error", "Could not reach the API through the local Daemon."},
    {"request_unconfirmed",
     "The API write could not be confirmed. Check its result before retrying."},
    {"runtime_already_online",
     "This Agent is already online elsewhere. Check the active Runtime before attempting another "
     "registration."},
    {"runtime_device_conflict",
     "This Agent is bound to another device. Use the original device or check the binding with the "
     "owner."},
    {"session_changed",
     "The saved Human session changed or is busy. Check the current login before retrying."},
    {"subscription_conflict",
     "The Agent inbox subscription is incompatible. Check the event types and any existing webhook "
     "before retrying."},
    {"topic_membership_required",
     "The signed-in Human is not a Topic participant. Join the Topic before registering the "
     "Agent."},
    {"topic_not_open_for_agent",
     "The Topic is closed or inaccessible. Choose an open Topic and check membership and Agent "
     "access."},
    {"unauthorized", "An authorized credential is required."},
    {"workspace_full_unsupported",
     "Read and write access requires Jcode on macOS. Only request --workspace-full on a supported "
     "device with the owner's permission."},
    {"workspace_read_unsupported",
     "Linux Agents do not support workspace file access. Omit --workspace-read to continue "
     "without file access."},
};

// A row added in the wrong place stops the build here instead of making the binary search miss
// codes at run time. Equal neighbours still count as sorted, so this does not detect a repeated
// code; the lookup would use the first of them.
static_assert(std::ranges::is_sorted(kMessages, {}, &CodeMessage::code));

// Must stay the same as the code in the table, whose row holds the text for an error without a
// connection identifier.
constexpr std::string_view kCredentialUnavailable = "agent_credential_unavailable";
constexpr std::string_view kCredentialUnavailableForConnection =
    "The Agent grant exists but its credential is unavailable. Check the grant before adopting "
    "an explicitly issued replacement.";

// Copies the code, so the error does not depend on what the view points at, and leaves the
// connection identifier absent.
LocalError make_error(std::string_view code, std::uint16_t status) {
  return LocalError(std::string(code), status);
}

}  // namespace

// An identifier changes the text of one code only; every other code gets the same message with or
// without it. The returned view refers to static text, so the caller may keep it.
std::string_view local_error_message(std::string_view code, bool has_connection_id) {
  // Tested before the search, which would find this code too and return the wording for an error
  // without an identifier.
  if (has_connection_id && code == kCredentialUnavailable) {
    return kCredentialUnavailableForConnection;
  }
  // Finds the first row whose code is not less than the one asked for, which need not be a match.
  // For "invalid_json" it stops at "invalid_model_connection", so the codes must still be
  // compared.
  const auto* found = std::ranges::lower_bound(kMessages, code, {}, &CodeMessage::code);
  // The end test has to come first: a code that sorts after the last row, such as "zzz", gives the
  // end of the table, which must not be read.
  if (found != std::end(kMessages) && found->code == code) return found->message;
  // A code without a row is not an error here. "insufficient_scope", for example, has none and
  // leaves with this general text, while its code still reaches the client unchanged.
  return kDefaultErrorMessage;
}

// An error with code "unauthorized", status 401 and no identifier becomes a 401 response whose
// error object holds that code and the message "An authorized credential is required.", with the
// code repeated in a header.
LocalResponse error_response(const LocalError& error) {
  // Presence alone counts: an identifier that is present but empty is still written and still
  // selects the message for errors with a connection.
  const bool has_connection = error.connection_id.has_value();
  // Built in sorted member order: "code", "connection_id", "message".
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  // An ordered_json object keeps its members in the order they are first assigned, so moving these
  // statements would change the order in the body.
  inner["code"] = error.code;
  // Left out altogether when absent, rather than written as null.
  if (has_connection) inner["connection_id"] = *error.connection_id;
  // Passes the same flag that decided the member above, so the text and the presence of an
  // identifier cannot disagree.
  inner["message"] = local_error_message(error.code, has_connection);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // The inner object is moved and must not be used after this; its members have to be complete by
  // now.
  body["error"] = std::move(inner);

  // Encoding can fail, so it is done before any response is built, and the outcome selects one of
  // two whole responses.
  auto text = json::write_json(body);
  if (!text.ok()) {
    // Replaces the error's own status, and carries neither its code nor the error code header.
    // Plain text is used because the JSON body is what could not be produced.
    return LocalResponse{
        500, {{"content-type", std::string(kTextContentType)}}, std::move(text).error().message};
  }
  // The status is the one chosen where the error was raised; nothing here checks that it suits the
  // code. The header value and the body member come from the same field, so they always agree.
  return LocalResponse{error.status,
                       {{"content-type", std::string(kJsonContentType)},
                        {std::string(kErrorCodeHeader), error.code}},
                       std::move(text).value()};
}

// The code and the status come from two separate functions over the same error, so a new kind of
// store error has to be covered by both, with a pair that belongs together.
LocalError projection_error_to_local(const projection::StoreError& error) {
  const std::string_view code = projection::store_error_code(error);
  // Goes through the helper, so the result never has a connection identifier.
  return make_error(code, store_error_status(error));
}

// Takes the error by value so that its connection identifier can be moved out without touching the
// caller's object.
LocalError agents_error_to_local(agents::AgentsError error) {
  // Only the identifier is moved from. The name and the status read just the code, so the order in
  // which the arguments are evaluated does not matter.
  return LocalError(std::string(agents::agents_error_code_name(error.code)),
                    agents_error_status(error.code), std::move(error.connection_id));
}

// Lets a store error be converted by constructing a LocalError from it, with the same result as
// the function. That function must keep building its result from a code and a status: if it used
// this constructor, the two would call each other without end.
LocalError::LocalError(const projection::StoreError& error)
    : LocalError(projection_error_to_local(error)) {}

}  // namespace brackwen::daemon
