#include "runtime/daemon/local_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "local-ipc/credential_shape.h"

namespace brackwen::daemon {
namespace {

std::string header(const LocalResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<missing>";
}

bool is_snake_case(std::string_view code) {
  return !code.empty() && code.front() != '_' && code.back() != '_' &&
         code.find("__") == std::string_view::npos &&
         code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos;
}

TEST(LocalErrorMessage, EveryCodeOfTheTableHasOneMessageOfItsOwn) {
  std::set<std::string_view> codes;
  for (const auto& [code, message] : local_error_messages()) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(codes.insert(code).second) << "listed twice";
    EXPECT_TRUE(is_snake_case(code));
    EXPECT_TRUE(message.ends_with(".")) << message;
    EXPECT_NE(message, kDefaultErrorMessage);
    EXPECT_EQ(local_error_message(code, false), message);
    // Only one code has a second message, for an error naming its
    // connection.
    if (code == "agent_credential_unavailable") {
      EXPECT_NE(local_error_message(code, true), message);
    } else {
      EXPECT_EQ(local_error_message(code, true), message);
    }
  }
  EXPECT_EQ(codes.size(), 63u);
}

TEST(LocalErrorMessage, NoMessageHoldsACredential) {
  std::vector<std::string_view> messages = {
      kDefaultErrorMessage, local_error_message("agent_credential_unavailable", true)};
  for (const auto& entry : local_error_messages()) messages.push_back(entry.message);
  for (std::string_view message : messages) {
    EXPECT_FALSE(ipc::contains_credential_shaped_run(message)) << message;
  }
}

// The table gives each code its message, never its status: whatever status
// an error is raised with is the status it is answered with.
TEST(ErrorResponse, EveryCodeOfTheTableLeavesWithItsOwnStatusAndMessage) {
  for (const auto& [code, message] : local_error_messages()) {
    SCOPED_TRACE(code);
    for (std::uint16_t status : {400, 401, 403, 409, 500, 502, 503}) {
      const LocalResponse response = error_response(LocalError{std::string(code), status});
      EXPECT_EQ(response.status, status);
      EXPECT_EQ(header(response, "content-type"), "application/json");
      EXPECT_EQ(header(response, "x-brackwen-error-code"), code);
      const auto body = nlohmann::json::parse(response.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << response.body;
      EXPECT_EQ(body, (nlohmann::json{{"error", {{"code", code}, {"message", message}}}}));
    }
  }
}

TEST(LocalErrorMessage, CredentialUnavailableHasTwoMessages) {
  EXPECT_TRUE(local_error_message("agent_credential_unavailable", false)
                  .starts_with("The Agent credential is unavailable"));
  EXPECT_EQ(local_error_message("agent_credential_unavailable", true),
            "The Agent grant exists but its credential is unavailable. Check the grant before "
            "adopting an explicitly issued replacement.");
}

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
  const LocalResponse response = error_response(LocalError{"unauthorized", 401});
  EXPECT_EQ(response.status, 401);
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
  EXPECT_EQ(response.body, R"({"error":{"code":"unauthorized","connection_id":")" + id +
                               R"(","message":"An authorized credential is required."}})");

  const LocalResponse credential =
      error_response(LocalError{"agent_credential_unavailable", 409, id});
  EXPECT_NE(credential.body.find("The Agent grant exists"), std::string::npos);
  const LocalResponse credential_alone =
      error_response(LocalError{"agent_credential_unavailable", 409});
  EXPECT_NE(credential_alone.body.find("The Agent credential is unavailable"), std::string::npos);
}

TEST(ErrorResponse, StatusTravelsWithTheError) {
  for (std::uint16_t status : {502, 503}) {
    const LocalResponse response = error_response(LocalError{"request_unconfirmed", status});
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(header(response, "x-brackwen-error-code"), "request_unconfirmed");
  }
  const LocalResponse unknown = error_response(LocalError{"revocation_unconfirmed", 503});
  EXPECT_EQ(unknown.status, 503);
  EXPECT_EQ(header(unknown, "x-brackwen-error-code"), "revocation_unconfirmed");
  EXPECT_EQ(unknown.body,
            R"({"error":{"code":"revocation_unconfirmed","message":"The local Daemon could not )"
            R"(complete this request."}})");
}

TEST(ErrorResponse, MessagesAreWrittenAsUtf8) {
  const LocalResponse response = error_response(LocalError{"jcode_model_settings_required", 400});
  EXPECT_NE(response.body.find("Overview \xe2\x86\x92 Model configuration"), std::string::npos);
}

TEST(ErrorResponse, ConnectionIdIsEscaped) {
  const LocalResponse response = error_response(LocalError{"network_error", 502, "a\"\\\n"});
  EXPECT_NE(response.body.find(R"("connection_id":"a\"\\\n")"), std::string::npos) << response.body;
}

TEST(ErrorResponse, UnencodableBodyBecomesPlainText500) {
  const LocalResponse response = error_response(LocalError{"network_error", 502, "\xff"});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(header(response, "content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(response.body.empty());
  EXPECT_EQ(response.body.find('{'), std::string::npos);
}

TEST(ProjectionErrorToLocal, Table) {
  struct Case {
    projection::StoreError error;
    std::string_view code;
    std::uint16_t status;
  };
  using K = projection::StoreErrorKind;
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
  for (const Case& c : cases) {
    const LocalError local = projection_error_to_local(c.error);
    EXPECT_EQ(local.code, c.code);
    EXPECT_EQ(local.status, c.status) << c.code;
    EXPECT_FALSE(local.connection_id.has_value());
  }
}

// Agent management answers codes; the status each leaves with is the
// Daemon's, and the connection a code names goes with it.
TEST(AgentsErrorToLocal, Table) {
  const std::pair<agents::AgentsError, std::uint16_t> cases[] = {
      {agents::AgentsError("agent_workspace_invalid"), 400},
      {agents::AgentsError("agent_management_rejected"), 400},
      {agents::AgentsError("jcode_model_settings_required"), 400},
      {agents::AgentsError("unauthorized"), 401},
      {agents::AgentsError("topic_not_open_for_agent"), 403},
      {agents::AgentsError("connection_not_found"), 404},
      {agents::AgentsError("session_changed"), 409},
      {agents::AgentsError("settings_changed"), 409},
      {agents::AgentsError("agent_revocation_incomplete"), 500},
      {agents::AgentsError(projection::StoreError::cache_miss()), 404},
      {agents::AgentsError(projection::StoreError::cache_error()), 500},
      {agents::management_unconfirmed(), 502},
      {agents::runtime_unavailable(), 503},
      {agents::AgentsError("device_id_storage_error"), 503},
      {agents::AgentsError("agent_credential_unavailable", "agtc_0123456789abcdef0123456789abcdef"),
       409},
  };
  for (const auto& [error, status] : cases) {
    const LocalError local = agents_error_to_local(error);
    EXPECT_EQ(local, LocalError(error.code, status, error.connection_id)) << error.code;
  }
}

}  // namespace
}  // namespace brackwen::daemon
