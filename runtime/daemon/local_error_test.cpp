/*
 * Pins down how errors leave the local API: the message chosen for a code, the status, headers and
 * body bytes of the answer, and the conversion of store and Agent management errors into
 * LocalError. Two tables written out by hand hold the expectations, one giving messages by code
 * and one giving statuses by code. The helpers join them, so a code with a status but no message
 * of its own is expected to carry the default message. The conversion tests usually run in two
 * steps, first comparing the LocalError and then the answer built from it. A change to a code,
 * message or status therefore has to be made here as well.
 */
#include "runtime/daemon/local_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "local-ipc/credential_shape.h"

namespace brackwen::daemon {
namespace {

// Returns the value of the first header with this name, as a copy. When there is none, the result
// is a marker text that equals no value expected here, so the comparison fails and prints the
// reason. An empty header value stays distinct from an absent one.
std::string header(const LocalResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    // The comparison is exact and case-sensitive, so callers must pass the name in lower case, as
    // the answers write it.
    if (key == name) return value;
  }
  return "<missing>";
}

// Accepts lower-case letters in groups joined by single underscores. "cache_error" passes;
// "_error", "cache__error", "Cache" and "v2" do not, since digits are outside the accepted set
// too.
bool is_snake_case(std::string_view code) {
  // The emptiness check has to come first: front() and back() on an empty string_view are
  // undefined, and && stops before reaching them.
  return !code.empty() && code.front() != '_' && code.back() != '_' &&
         code.find("__") == std::string_view::npos &&
         code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos;
}

using ErrorHeaders = std::vector<std::pair<std::string, std::string>>;

// Every code with a fixed message, sorted by code, each with its message for
// an error without a connection identifier: the bytes the answers carry. The
// Daemon's own table is reached only through local_error_message and
// error_response; a code given a message there belongs here too.
constexpr std::pair<std::string_view, std::string_view> kFixedMessages[] = {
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

// Gives the message a code must carry when its error names no connection. The search is a plain
// walk with exact comparison, so it does not depend on the order of the table and stays
// independent of the lookup under test.
std::string_view expected_message(std::string_view code) {
  for (const auto& [listed, message] : kFixedMessages) {
    if (listed == code) return message;
  }
  // Codes without a row are legitimate here: "actor_mismatch", for example, has a status in
  // kAgentsCodeStatuses but no fixed message, so its answer is expected to hold the default.
  return kDefaultErrorMessage;
}

// Every code Agent management answers, the store's among them, with the
// status it leaves the Daemon with.
constexpr std::pair<std::string_view, std::uint16_t> kAgentsCodeStatuses[] = {
    {"actor_mismatch", 403},
    {"agent_access_mismatch", 409},
    {"agent_authorization_denied", 403},
    {"agent_baseline_invalid", 400},
    {"agent_baseline_mismatch", 409},
    {"agent_baseline_no_commit", 400},
    {"agent_connection_limit", 409},
    {"agent_creation_conflict", 409},
    {"agent_credential_unavailable", 409},
    {"agent_description_mismatch", 409},
    {"agent_grant_expired", 403},
    {"agent_grant_mismatch", 403},
    {"agent_grant_revoked", 403},
    {"agent_harness_mismatch", 409},
    {"agent_harness_unsupported", 400},
    {"agent_id_conflict", 409},
    {"agent_limit_reached", 409},
    {"agent_management_rejected", 400},
    {"agent_management_unconfirmed", 502},
    {"agent_name_mismatch", 409},
    {"agent_not_managed", 404},
    {"agent_not_mentionable", 403},
    {"agent_not_revoked", 409},
    {"agent_project_mismatch", 409},
    {"agent_removal_incomplete", 500},
    {"agent_repo_not_primary", 400},
    {"agent_repo_unsupported", 400},
    {"agent_revocation_incomplete", 500},
    {"agent_runtime_location_unsafe", 409},
    {"agent_settings_unavailable", 500},
    {"agent_settings_unconfirmed", 500},
    {"agent_topic_mismatch", 409},
    {"agent_workspace_conflict", 409},
    {"agent_workspace_invalid", 400},
    {"agent_worktree_unavailable", 409},
    {"cache_error", 500},
    {"cache_miss", 404},
    {"connection_not_found", 404},
    {"device_id_storage_error", 503},
    {"idempotency_conflict", 409},
    {"insufficient_scope", 403},
    {"invalid_agent_adoption", 400},
    {"invalid_agent_description", 400},
    {"invalid_agent_harness", 400},
    {"invalid_agent_name", 400},
    {"invalid_agent_settings", 400},
    {"invalid_codex_env_file", 400},
    {"invalid_cursor", 400},
    {"invalid_jcode_env_file", 400},
    {"invalid_response", 502},
    {"invalid_room", 400},
    {"invalid_topic_id", 400},
    {"jcode_model_settings_required", 400},
    {"mobile_sync_expired", 410},
    {"network_error", 502},
    {"not_found", 404},
    {"runtime_already_online", 409},
    {"runtime_device_conflict", 409},
    {"runtime_unavailable", 503},
    {"session_changed", 409},
    {"settings_changed", 409},
    {"subscription_conflict", 409},
    {"topic_membership_required", 403},
    {"topic_not_open_for_agent", 403},
    {"unauthorized", 401},
    {"workspace_full_unsupported", 400},
    {"workspace_read_unsupported", 400},
};

// Turns a code's name back into an error by its position in kAgentsErrorCodeNames. This relies on
// the names standing in the same order as the enumerators, counted from zero, so a reordering of
// one without the other makes the tests build the wrong error.
agents::AgentsError agents_error_named(std::string_view code) {
  const auto& names = agents::kAgentsErrorCodeNames;
  const auto* found = std::ranges::find(names, code);
  if (found == names.end()) {
    // ADD_FAILURE marks the test as failed but lets it run on. GoogleTest's fatal assertions
    // return without a value, so they cannot be used in a function that returns one, and some
    // error still has to be handed back.
    ADD_FAILURE() << "no such code: " << code;
    return agents::cache_error();
  }
  // The distance from the start is the enumerator's value: a name found in third place gives 2,
  // which is cast to the enumerator numbered 2.
  return agents::AgentsError(static_cast<agents::AgentsErrorCode>(found - names.begin()));
}

// The whole answer of an error without a connection identifier.
void expect_json_error(const LocalResponse& response, std::uint16_t status, std::string_view code) {
  // These checks are non-fatal, so one call reports a wrong status, wrong headers and a wrong body
  // together. The code is added to each message because callers run this in loops.
  EXPECT_EQ(response.status, status) << code;
  // The whole list is compared, so an additional header, a repeated one or a different order fails
  // just as a wrong value does.
  EXPECT_EQ(response.headers, (ErrorHeaders{{"content-type", "application/json"},
                                            {"x-brackwen-error-code", std::string(code)}}));
  // The body is compared as bytes, which also fixes the order of the fields and the absence of
  // spaces. The code and message are pasted in without JSON escaping; that works because no
  // message in the table holds a quote, backslash or control character. A new message with one of
  // these would need escaping here.
  EXPECT_EQ(response.body, R"({"error":{"code":")" + std::string(code) + R"(","message":")" +
                               std::string(expected_message(code)) + R"("}})");
}

TEST(LocalErrorMessage, EveryCodeOfTheTableHasOneMessageOfItsOwn) {
  // Collects the codes seen so far, both to notice a repeated row and to count the distinct ones
  // after the loop.
  std::set<std::string_view> codes;
  for (const auto& [code, message] : kFixedMessages) {
    SCOPED_TRACE(code);
    // insert reports false in its second member when the code is already in the set. A repeat
    // matters because expected_message stops at the first match and would silently ignore the
    // later row.
    EXPECT_TRUE(codes.insert(code).second) << "listed twice";
    EXPECT_TRUE(is_snake_case(code));
    EXPECT_TRUE(message.ends_with(".")) << message;
    // A row that merely repeated the default would prove nothing, since a code unknown to the
    // Daemon gets that same text.
    EXPECT_NE(message, kDefaultErrorMessage);
    EXPECT_EQ(local_error_message(code, false), message);
    // Only one code has a second message, for an error naming its
    // connection.
    if (code == "agent_credential_unavailable") {
      // It is enough here that the two texts differ; the wording of the second one is checked in
      // CredentialUnavailableHasTwoMessages.
      EXPECT_NE(local_error_message(code, true), message);
    } else {
      EXPECT_EQ(local_error_message(code, true), message);
    }
  }
  // The loop cannot notice a row that was taken out, so the number of distinct codes is fixed as
  // well. Adding or removing a code means changing this number.
  EXPECT_EQ(codes.size(), 63u);
}

TEST(LocalErrorMessage, NoMessageHoldsACredential) {
  // Starts with the two texts that have no row in kFixedMessages: the default, and the variant for
  // an unavailable credential whose connection is named. The rows are appended next, so the check
  // covers both kinds.
  std::vector<std::string_view> messages = {
      kDefaultErrorMessage, local_error_message("agent_credential_unavailable", true)};
  for (const auto& [code, message] : kFixedMessages) messages.push_back(message);
  for (std::string_view message : messages) {
    EXPECT_FALSE(ipc::contains_credential_shaped_run(message)) << message;
  }
}

// The table gives each code its message, never its status: whatever status
// an error is raised with is the status it is answered with.
TEST(ErrorResponse, EveryCodeOfTheTableLeavesWithItsOwnStatusAndMessage) {
  for (const auto& [code, message] : kFixedMessages) {
    SCOPED_TRACE(code);
    // The statuses are crossed with each code, including pairs that make no sense together, such
    // as "unauthorized" with 503. With 63 codes and 7 statuses this builds 441 answers, and a
    // status tied to a code would show up in some of them.
    for (std::uint16_t status : {400, 401, 403, 409, 500, 502, 503}) {
      const LocalResponse response = error_response(LocalError{std::string(code), status});
      EXPECT_EQ(response.status, status);
      EXPECT_EQ(header(response, "content-type"), "application/json");
      EXPECT_EQ(header(response, "x-brackwen-error-code"), code);
      // With the last argument false, the parser returns a discarded value for bad input instead
      // of throwing. That value is not an object, so the next check catches it and prints the
      // body.
      const auto body = nlohmann::json::parse(response.body, nullptr, false);
      // This one is fatal, because comparing fields of something that did not parse would only add
      // noise. It ends the whole test, not just this round of the loop.
      ASSERT_TRUE(body.is_object()) << response.body;
      // Compares parsed values, so field order and escaping play no part here; expect_json_error
      // and the tests with literal bodies cover those. A field too many, such as a connection_id
      // that was never given, still fails.
      EXPECT_EQ(body, (nlohmann::json{{"error", {{"code", code}, {"message", message}}}}));
    }
  }
}

TEST(LocalErrorMessage, CredentialUnavailableHasTwoMessages) {
  EXPECT_TRUE(local_error_message("agent_credential_unavailable", false)
                  .starts_with("The Agent credential is unavailable"));
  // The text is spelled out in full because kFixedMessages lists messages for errors without a
  // connection and so does not hold this one.
  EXPECT_EQ(local_error_message("agent_credential_unavailable", true),
            "The Agent grant exists but its credential is unavailable. Check the grant before "
            "adopting an explicitly issued replacement.");
}

// Looks up codes that must not match a row, with and without a connection. The first four are well
// formed but have no message of their own, while the others are near misses of "unauthorized", the
// empty string, and names sorting outside the table: "aaa" comes before its first code and "zzz"
// after its last. The final entry is given its length, 13, because a string_view made from the
// literal alone would stop at the NUL after 12 characters and match the real code.
TEST(LocalErrorMessage, OtherCodesGetTheDefault) {
  for (std::string_view code : std::initializer_list<std::string_view>{
           "revocation_unconfirmed", "cache_error", "invalid_request", "daemon_stopping",
           "Unauthorized", "unauthorized ", "", "unauthorize", "zzz", "aaa",
           std::string_view("unauthorized\0", 13)}) {
    EXPECT_EQ(local_error_message(code, false), kDefaultErrorMessage) << code;
    EXPECT_EQ(local_error_message(code, true), kDefaultErrorMessage) << code;
  }
}

TEST(ErrorResponse, Unauthorized) {
  // Leaving out the third member means the error names no connection, and the body then has no
  // connection_id field at all, rather than an empty or null one.
  const LocalResponse response = error_response(LocalError{"unauthorized", 401});
  EXPECT_EQ(response.status, 401);
  // The expected text is written out instead of being taken from kFixedMessages, so a mistake made
  // alike in the table and in the Daemon would still show here.
  EXPECT_EQ(
      response.body,
      R"({"error":{"code":"unauthorized","message":"An authorized credential is required."}})");
  EXPECT_EQ(response.headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"content-type", "application/json"}, {"x-brackwen-error-code", "unauthorized"}}));
}

TEST(ErrorResponse, ConnectionIdSitsBetweenCodeAndMessage) {
  const std::string id = "agtc_0123456789abcdef0123456789abcdef";
  const LocalResponse response = error_response(LocalError{"unauthorized", 401, id});
  // Comparing the whole string fixes the order code, connection_id, message, which a comparison of
  // parsed objects would not see.
  EXPECT_EQ(response.body, R"({"error":{"code":"unauthorized","connection_id":")" + id +
                               R"(","message":"An authorized credential is required."}})");

  // The same code and status are answered twice, with and without an identifier. The presence of
  // the identifier alone has to select the message, which shows that error_response passes this on
  // to the lookup.
  const LocalResponse credential =
      error_response(LocalError{"agent_credential_unavailable", 409, id});
  EXPECT_NE(credential.body.find("The Agent grant exists"), std::string::npos);
  const LocalResponse credential_alone =
      error_response(LocalError{"agent_credential_unavailable", 409});
  EXPECT_NE(credential_alone.body.find("The Agent credential is unavailable"), std::string::npos);
}

TEST(ErrorResponse, StatusTravelsWithTheError) {
  // One code is raised with two statuses, and both must come through unchanged.
  for (std::uint16_t status : {502, 503}) {
    const LocalResponse response = error_response(LocalError{"request_unconfirmed", status});
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(header(response, "x-brackwen-error-code"), "request_unconfirmed");
  }
  // A code without a message of its own still keeps its name and status in the answer; just the
  // text falls back to the default.
  const LocalResponse unknown = error_response(LocalError{"revocation_unconfirmed", 503});
  EXPECT_EQ(unknown.status, 503);
  EXPECT_EQ(header(unknown, "x-brackwen-error-code"), "revocation_unconfirmed");
  // This is where the wording of the default message is fixed. Elsewhere it is compared through
  // kDefaultErrorMessage and would follow any change to that constant.
  EXPECT_EQ(unknown.body,
            R"({"error":{"code":"revocation_unconfirmed","message":"The local Daemon could not )"
            R"(complete this request."}})");
}

TEST(ErrorResponse, MessagesAreWrittenAsUtf8) {
  const LocalResponse response = error_response(LocalError{"jcode_model_settings_required", 400});
  EXPECT_NE(response.body.find("Overview \xe2\x86\x92 Model configuration"), std::string::npos);
}

TEST(ErrorResponse, ConnectionIdIsEscaped) {
  // The identifier has four characters: a letter, a quote, a backslash and a line feed. In the
  // body the last three become two characters each, so seven stand between the quotes. Unescaped,
  // the quote would end the string early and break the JSON.
  const LocalResponse response = error_response(LocalError{"network_error", 502, "a\"\\\n"});
  EXPECT_NE(response.body.find(R"("connection_id":"a\"\\\n")"), std::string::npos) << response.body;
}

TEST(ErrorResponse, UnencodableBodyBecomesPlainText500) {
  // The byte 0xff occurs in no valid UTF-8 text, so this identifier cannot be written as a JSON
  // string.
  const LocalResponse response = error_response(LocalError{"network_error", 502, "\xff"});
  // The status the error was raised with, 502, is given up: the answer now reports the failure to
  // write the body.
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(header(response, "content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(response.body.empty());
  // No brace may appear, which rules out a partly written JSON body under the plain text content
  // type.
  EXPECT_EQ(response.body.find('{'), std::string::npos);
}

TEST(ProjectionErrorToLocal, Table) {
  struct Case {
    projection::StoreError error;
    std::string_view code;
    std::uint16_t status;
  };
  using K = projection::StoreErrorKind;
  // The rows built with of() go by kind, and two of those kinds, kTransportFailure and
  // kSuperseded, share network_error. The rows built with remote() keep their code for two exact
  // pairs, 401 with "unauthorized" and 403 with "insufficient_scope". Swapped pairs, an absent
  // code, different capitals or another status all become network_error with 502, so a remote 404
  // "not_found" does not leave as a local 404.
  const Case cases[] = {
      {projection::StoreError::of(K::kCacheError), "cache_error", 500},
      {projection::StoreError::of(K::kCacheMiss), "cache_miss", 404},
      {projection::StoreError::of(K::kUnauthorized), "unauthorized", 401},
      {projection::StoreError::of(K::kInsufficientScope), "insufficient_scope", 403},
      {projection::StoreError::of(K::kInvalidCursor), "invalid_cursor", 400},
      {projection::StoreError::of(K::kMobileSyncExpired), "mobile_sync_expired", 410},
      {projection::StoreError::of(K::kInvalidRoom), "invalid_room", 400},
      {projection::StoreError::of(K::kInvalidResponse), "invalid_response", 502},
      {projection::StoreError::of(K::kTransportFailure), "network_error", 502},
      {projection::StoreError::of(K::kSuperseded), "network_error", 502},
      {projection::StoreError::remote(401, "unauthorized"), "unauthorized", 401},
      {projection::StoreError::remote(403, "insufficient_scope"), "insufficient_scope", 403},
      {projection::StoreError::remote(401, "insufficient_scope"), "network_error", 502},
      {projection::StoreError::remote(403, "unauthorized"), "network_error", 502},
      {projection::StoreError::remote(401, std::nullopt), "network_error", 502},
      {projection::StoreError::remote(401, "Unauthorized"), "network_error", 502},
      {projection::StoreError::remote(401, "token_expired"), "network_error", 502},
      {projection::StoreError::remote(404, "not_found"), "network_error", 502},
      {projection::StoreError::remote(500, std::nullopt), "network_error", 502},
  };
  // Gathers the codes the rows expect, to be compared with the store's own list at the end.
  std::set<std::string_view> answered;
  for (const Case& c : cases) {
    answered.insert(c.code);
    const LocalError local = projection_error_to_local(c.error);
    EXPECT_EQ(local.code, c.code);
    EXPECT_EQ(local.status, c.status) << c.code;
    // A store error names no connection, which is also why expect_json_error, whose body has no
    // connection_id, can check the answer.
    EXPECT_FALSE(local.connection_id.has_value());
    expect_json_error(error_response(local), c.status, c.code);
    // Agent management passes a store error on with the same answer.
    EXPECT_EQ(agents_error_to_local(agents::AgentsError(c.error)), local) << c.code;
  }
  // The sets must be equal, so this fails in both directions: when the store gains a code that no
  // row here produces, and when a row expects a code the store does not list.
  EXPECT_EQ(answered, std::set<std::string_view>(projection::kStoreCodeNames.begin(),
                                                 projection::kStoreCodeNames.end()));
}

// Agent management answers codes; the status each leaves with is the
// Daemon's, and the connection a code names goes with it.
TEST(AgentsErrorToLocal, Table) {
  // A selection of errors by the different ways of making them: from a code, from a store error,
  // from the helper functions and with a connection. The complete list of statuses is covered by
  // the next test.
  const std::pair<agents::AgentsError, std::uint16_t> cases[] = {
      {agents::AgentsError(agents::AgentsErrorCode::kAgentWorkspaceInvalid), 400},
      {agents::AgentsError(agents::AgentsErrorCode::kAgentManagementRejected), 400},
      {agents::AgentsError(agents::AgentsErrorCode::kJcodeModelSettingsRequired), 400},
      {agents::AgentsError(agents::AgentsErrorCode::kUnauthorized), 401},
      {agents::AgentsError(agents::AgentsErrorCode::kTopicNotOpenForAgent), 403},
      {agents::AgentsError(agents::AgentsErrorCode::kConnectionNotFound), 404},
      {agents::AgentsError(agents::AgentsErrorCode::kSessionChanged), 409},
      {agents::AgentsError(agents::AgentsErrorCode::kSettingsChanged), 409},
      {agents::AgentsError(agents::AgentsErrorCode::kAgentRevocationIncomplete), 500},
      {agents::AgentsError(projection::StoreError::cache_miss()), 404},
      {agents::AgentsError(projection::StoreError::cache_error()), 500},
      {agents::management_unconfirmed(), 502},
      {agents::runtime_unavailable(), 503},
      {agents::AgentsError(agents::AgentsErrorCode::kDeviceIdStorageError), 503},
      {agents::AgentsError(agents::AgentsErrorCode::kAgentCredentialUnavailable,
                           "agtc_0123456789abcdef0123456789abcdef"),
       409},
  };
  for (const auto& [error, status] : cases) {
    const LocalError local = agents_error_to_local(error);
    // The expected name is derived from the error itself, so this table needs to state the status
    // alone.
    const std::string code(agents::agents_error_code_name(error.code));
    // Whole LocalErrors are compared, so the connection identifier counts too: it has to arrive
    // unchanged in the last row and stay absent where the error has none.
    EXPECT_EQ(local, LocalError(code, status, error.connection_id)) << code;
  }
}

TEST(AgentsErrorToLocal, EveryCodeLeavesWithItsStatusMessageAndHeaders) {
  for (const auto& [code, status] : kAgentsCodeStatuses) {
    const LocalError local = agents_error_to_local(agents_error_named(code));
    // The expected error is built without a connection, so the conversion must not add one.
    EXPECT_EQ(local, LocalError(std::string(code), status));
    // Goes on from the converted error to the finished answer. This ties the two tables together:
    // the status comes from this row and the message from expected_message.
    expect_json_error(error_response(local), status, code);
  }
  EXPECT_EQ(std::size(kAgentsCodeStatuses), 67u);
  // A name unknown to Agent management already fails in agents_error_named, so equal sizes mean
  // that each of its codes has a row here. That conclusion holds as long as no row is repeated,
  // since a duplicate could hide a code left out. A new code needs a row and a higher number in
  // the check above.
  EXPECT_EQ(std::size(kAgentsCodeStatuses), agents::kAgentsErrorCodeNames.size());
}

TEST(AgentsErrorToLocal, TheNamedConnectionTravelsWithItsOwnMessage) {
  const std::string id = "agtc_0123456789abcdef0123456789abcdef";
  // The lookup by name supplies just the code; a new error is then made from it together with the
  // identifier, because agents_error_named has no way to attach one.
  const LocalResponse response = error_response(agents_error_to_local(
      agents::AgentsError(agents_error_named("agent_credential_unavailable").code, id)));
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(response.headers,
            (ErrorHeaders{{"content-type", "application/json"},
                          {"x-brackwen-error-code", "agent_credential_unavailable"}}));
  // Follows the identifier through both steps, conversion and answer. It must appear in the body
  // and also bring the second message with it, which would fall back to the ordinary text if the
  // conversion dropped the connection.
  EXPECT_EQ(response.body,
            R"({"error":{"code":"agent_credential_unavailable","connection_id":")" + id +
                R"(","message":"The Agent grant exists but its credential is unavailable. Check )"
                R"(the grant before adopting an explicitly issued replacement."}})");
}

}  // namespace
}  // namespace brackwen::daemon
