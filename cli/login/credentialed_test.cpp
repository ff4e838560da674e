#include "cli/login/credentialed.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "cli/login/session_store.h"
#include "cli/transport/daemon_client.h"
#include "testing/stand_in_daemon.h"

namespace brackwen::cli {
namespace {

constexpr std::string_view kCredentialedOrigin = "https://api.example";

// Another fill character gives another token of the same shape: 'a' for the session first saved,
// 'z' for the one that replaces it.
std::string credentialed_human_token(char fill) {
  return std::string(build::kHumanTokenPrefix) + std::string(43, fill);
}

// An hour ahead, so the session does not expire during a test. The cast is there because the
// system clock's own unit depends on the platform.
ipc::Session live(const std::string& token) {
  return {token, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now() + std::chrono::hours(1))};
}

StandInReply reply(int status, std::vector<std::pair<std::string, std::string>> headers,
                   std::string body) {
  StandInReply r;
  r.status = status;
  // Added after the headers a new StandInReply already has, not in place of them.
  r.headers.insert(r.headers.end(), headers.begin(), headers.end());
  r.body = std::move(body);
  return r;
}

class CredentialedTest : public ::testing::Test {
 protected:
  // Saving comes before the snapshot, since the credential must carry the fingerprint of the file
  // as saved. The sign-out table calls this again for each row.
  void SetUp() override {
    auto saved =
        save_human_session(config(), kCredentialedOrigin, live(token_), ipc::SessionFingerprint{});
    // The save can fail, or succeed with a false value; either one stops the test.
    ASSERT_TRUE(saved.ok() && *saved);
    credential_.api_origin = std::string(kCredentialedOrigin);
    credential_.token = token_;
    credential_.expected_actor = "human";
    auto fingerprint = snapshot_human_session(config(), kCredentialedOrigin);
    ASSERT_TRUE(fingerprint.ok());
    credential_.saved_session = SavedSession{config(), *fingerprint};
  }

  // The path follows `round_`, but the copy in `credential_` changes only when SetUp runs again.
  std::filesystem::path config() const {
    return root_.path() / ("config" + std::to_string(round_));
  }

  // Replaces the saved session, as a sign-in in another shell would.
  void replace_session() {
    // A failed assertion returns from this helper only, not from the test that called it.
    auto now = snapshot_human_session(config(), kCredentialedOrigin);
    ASSERT_TRUE(now.ok());
    ASSERT_TRUE(*save_human_session(config(), kCredentialedOrigin,
                                    live(credentialed_human_token('z')), *now));
  }

  // Connects to `daemon` (its first answer is the identity) and sends the
  // plans as `credential`.
  std::vector<Result<DaemonReply, CliError>> send(StandInDaemon& daemon,
                                                  std::vector<RequestPlan> plans,
                                                  const CliCredential& credential) {
    using Replies = std::vector<Result<DaemonReply, CliError>>;
    // The coroutine refers to the locals and to the lambda itself. Both outlive it, because `run`
    // hands back the finished replies within this one statement.
    return run([&]() -> asio::awaitable<Replies> {
      Replies replies;
      auto connecting = connect_verified_daemon(daemon.state_dir());
      auto connection = co_await std::move(connecting);
      if (!connection) {
        // A failed connection gives a single error in place of the replies.
        replies.push_back(fail(std::move(connection).error()));
        co_return replies;
      }
      for (RequestPlan& plan : plans) {
        auto sending = send_with_credentials(*connection->sender, std::move(plan), credential);
        replies.push_back(co_await std::move(sending));
      }
      co_return replies;
    }());
  }

  // Index 0 is the identity request made while connecting, so `later` first sees index 1. `later`
  // is copied into the answer, but what it captured by reference must outlive the Daemon.
  static StandInDaemon::Answer then(std::function<StandInReply(const std::string&)> later) {
    return [later](std::size_t index, const std::string& head) {
      if (index == 0) return identity_reply(identity_body(kStandInPid));
      return later(head);
    };
  }

  testing::TempDir root_;
  int round_ = 0;  // each round of a table starts from a fresh directory
  std::string token_ = credentialed_human_token('a');
  CliCredential credential_;
};

const std::vector<std::pair<std::string, std::string>> kHuman = {{"x-brackwen-actor", "human"}};

TEST_F(CredentialedTest, ASessionReplacedBetweenRequestsStopsTheNextOne) {
  // The session is replaced before the answer goes back: the first request passed its check before
  // sending and fails the one after.
  StandInDaemon daemon(then([&](const std::string&) {
    replace_session();
    return reply(200, kHuman, "{}");
  }));
  auto replies = send(daemon,
                      {new_request_plan("GET", "/v1/a", ReadMode::kJson),
                       new_request_plan("GET", "/v1/b", ReadMode::kJson)},
                      credential_);
  ASSERT_EQ(replies.size(), 2u);
  // The first request saw the change while it was in flight.
  EXPECT_EQ(replies[0].error().code, "session_changed");
  // The second request fails its check before sending, so it does not reach the Daemon.
  EXPECT_EQ(replies[1].error().code, "session_changed");
  EXPECT_EQ(replies[1].error().exit_status, 3);
  EXPECT_EQ(daemon.heads().size(), 2u);  // the identity and the first request only
}

TEST_F(CredentialedTest, ASessionReplacedDuringAWriteLeavesItUnconfirmed) {
  StandInDaemon daemon(then([&](const std::string&) {
    replace_session();
    return reply(200, kHuman, "{}");
  }));
  // The Daemon answered 200, yet a write is reported as unconfirmed where a GET would say
  // "session_changed".
  auto replies = send(daemon, {new_request_plan("PUT", "/v1/a", ReadMode::kJson)}, credential_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error().code, "request_unconfirmed");
}

TEST_F(CredentialedTest, SignOut) {
  struct Case {
    const char* name;
    StandInReply answer;
    const char* code;  // "" for success
    bool session_left;
  };
  // A 204 and a 401 "unauthorized" both mean the session is over, so both count as success and
  // remove the file. A 503 settles nothing, so the file must stay.
  const Case cases[] = {
      {.name = "confirmed", .answer = reply(204, kHuman, ""), .code = "", .session_left = false},
      {.name = "already ended",
       .answer = reply(
           401, {{"x-brackwen-actor", "human"}, {"x-brackwen-error-code", "unauthorized"}}, "{}"),
       .code = "",
       .session_left = false},
      {.name = "unavailable",
       .answer = reply(503, {}, ""),
       .code = "request_unconfirmed",
       .session_left = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new round moves config() to a fresh directory, and SetUp then saves a session there and
    // points the credential at it. Without both, a row would start from what the row before left
    // behind.
    ++round_;
    SetUp();
    StandInDaemon daemon(then([&](const std::string&) { return c.answer; }));
    auto replies = send(daemon, {new_request_plan("DELETE", "/v1/auth/session", ReadMode::kJson)},
                        credential_);
    ASSERT_EQ(replies.size(), 1u);
    if (*c.code == '\0') {
      ASSERT_TRUE(replies[0].ok()) << replies[0].error().code;
      // Null in both successful rows: the "{}" body of the 401 is not passed on.
      EXPECT_EQ(std::get<Json>(*replies[0]), Json());
    } else {
      EXPECT_EQ(replies[0].error().code, c.code);
    }
    EXPECT_EQ(std::filesystem::exists(ipc::session_file_path(config(), kCredentialedOrigin)),
              c.session_left);
  }
}

TEST_F(CredentialedTest, SignOutNeedsTheSavedHumanSession) {
  StandInDaemon daemon(then([](const std::string&) { return reply(204, kHuman, ""); }));
  // There is no saved session here, so the check before sending has nothing to compare and passes.
  // The refusal comes from the sign-out branch itself.
  CliCredential agent;
  agent.api_origin = std::string(kCredentialedOrigin);
  agent.token = std::string(build::kAgentTokenPrefix) + std::string(43, 'a');
  agent.expected_actor = "agent";
  auto replies =
      send(daemon, {new_request_plan("DELETE", "/v1/auth/session", ReadMode::kJson)}, agent);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error().code, "local_operator_required");
  EXPECT_EQ(replies[0].error().exit_status, 4);
  // Only the identity request arrived; the sign-out was refused locally.
  EXPECT_EQ(daemon.heads().size(), 1u);
}

TEST_F(CredentialedTest, ErrorsNeverCarryTheToken) {
  StandInDaemon daemon(then([&](const std::string&) {
    // The token is planted in a header and in the message, two places an error takes text from.
    return reply(403, {{"x-request-id", "id-" + token_}, {"x-brackwen-error-code", "forbidden"}},
                 R"({"error":{"code":"forbidden","message":"Token )" + token_ + R"( refused."}})");
  }));
  auto replies = send(daemon, {new_request_plan("GET", "/v1/a", ReadMode::kJson)}, credential_);
  ASSERT_EQ(replies.size(), 1u);
  const CliError& error = replies[0].error();
  // Only the token is replaced; the words around it stay.
  EXPECT_EQ(error.message, "Token [redacted] refused.");
  EXPECT_EQ(error.details->request_id, "id-[redacted]");
}

TEST_F(CredentialedTest, ConfirmReplyActor) {
  struct Case {
    const char* body;
    const char* code;
  };
  // The two mismatches come from different checks: the second row has the right type but the wrong
  // id prefix, the third the wrong type. The last row has no actor to read.
  const Case cases[] = {
      {R"({"actor":{"type":"human","id":"usr_0123456789abcdef0123456789abcdef"}})", ""},
      {R"({"actor":{"type":"human","id":"agtc_0123456789abcdef0123456789abcdef"}})",
       "actor_mismatch"},
      {R"({"actor":{"type":"agent","id":"usr_0123456789abcdef0123456789abcdef"}})",
       "actor_mismatch"},
      {R"({})", "invalid_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The header says "human" in each row, so the outcome depends on the body alone.
    StandInDaemon daemon(then([&](const std::string&) { return reply(200, kHuman, c.body); }));
    auto actor = run([&]() -> asio::awaitable<Result<Actor, CliError>> {
      auto connecting = connect_verified_daemon(daemon.state_dir());
      auto connection = co_await std::move(connecting);
      if (!connection) co_return fail(std::move(connection).error());
      auto confirming = confirm_reply_actor(*connection->sender, credential_);
      co_return co_await std::move(confirming);
    }());
    if (*c.code == '\0') {
      EXPECT_TRUE(actor.ok());
    } else {
      ASSERT_FALSE(actor.ok());
      EXPECT_EQ(actor.error().code, c.code);
    }
    // One request follows the identity even in the refused rows, as the refusal comes after the
    // reply.
    ASSERT_EQ(daemon.heads().size(), 2u);
    EXPECT_TRUE(daemon.heads()[1].starts_with("GET /v1/me HTTP/1.1\r\n"));
  }
}

}  // namespace
}  // namespace brackwen::cli
