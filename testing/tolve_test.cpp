// tolve against the real Daemon and the fake remote service: the verified
// connection, the identity, credentialed requests through the Daemon's
// proxy, and the Human session that tolve writes and the Daemon reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "cli/login/credentialed.h"
#include "cli/login/session_store.h"
#include "cli/transport/daemon_client.h"
#include "local-ipc/session.h"
#include "testing/cache_seed.h"
#include "testing/daemon_with_remote.h"
#include "testing/eventually.h"
#include "testing/saved_session.h"

namespace brackwen::testing {
namespace tolve_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kAnn = hex_id("usr_", 1);
// The prefix comes from the build settings, so the token keeps the form this build uses for human
// tokens.
const std::string kAnnToken = std::string(build::kHumanTokenPrefix) + "ann_token_0123456789";

// Runs one coroutine to its end on a context of its own.
template <class T>
T run(std::function<asio::awaitable<T>()> work) {
  // The calling thread does all the work: context.run() returns once the coroutine has nothing
  // left to do, so the references captured by the lambda stay valid throughout. The optional lets
  // T be a type without a default constructor, such as a Result.
  asio::io_context context(1);
  std::optional<T> result;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto op = work();
        result.emplace(co_await std::move(op));
      },
      asio::detached);
  context.run();
  return std::move(*result);
}

// Reads in binary mode, which matters for the generation file with its zero bytes. A file that
// can't be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class TolveTest : public DaemonWithRemoteTest {
 protected:
  // Seeds the account but doesn't start the Daemon. Each test does that itself, because one needs
  // a session saved first and another needs no Daemon at all.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonWithRemoteTest::SetUp());
    ASSERT_TRUE(fake_
                    .seed({{"users", {{{"id", kAnn}}}},
                           {"tokens", {{{"token", kAnnToken}, {"principal", kAnn}}}}})
                    .ok());
  }

  // A credential tied to the session file on disk. The fingerprint records the state of that file
  // at the time of the call, so call this after the session is saved and before anything changes
  // it.
  cli::CliCredential saved_credential() const {
    cli::CliCredential credential;
    credential.api_origin = fake_.origin();
    credential.token = kAnnToken;
    credential.expected_actor = "human";
    auto fingerprint = cli::snapshot_human_session(config_, fake_.origin());
    EXPECT_TRUE(fingerprint.ok());
    // A failed snapshot has already been recorded as a test failure; the empty fingerprint only
    // lets the function return.
    credential.saved_session =
        cli::SavedSession{config_, fingerprint.ok() ? *fingerprint : ipc::SessionFingerprint{}};
    return credential;
  }

  // Sends plans as `credential` on one verified connection.
  std::vector<Result<cli::DaemonReply, cli::CliError>> send(std::vector<cli::RequestPlan> plans,
                                                            const cli::CliCredential& credential) {
    using Replies = std::vector<Result<cli::DaemonReply, cli::CliError>>;
    // If the connection can't be made, the result is a single error, however many plans were
    // given. Otherwise there is one reply per plan, in order, each sent after the last has been
    // answered. Callers check the size before they index.
    return run<Replies>([&]() -> asio::awaitable<Replies> {
      Replies replies;
      auto connecting = cli::connect_verified_daemon(state_);
      auto connection = co_await std::move(connecting);
      if (!connection) {
        replies.push_back(fail(std::move(connection).error()));
        co_return replies;
      }
      for (cli::RequestPlan& plan : plans) {
        auto sending = cli::send_with_credentials(*connection->sender, std::move(plan), credential);
        replies.push_back(co_await std::move(sending));
      }
      co_return replies;
    });
  }

  // Each logged header is a pair of name and value, so at(1) is the value. The name is not looked
  // at: the token counts wherever it was sent as a bearer value.
  bool remote_saw_token(const std::string& token) const {
    return !remote_log([&](const Json& item) {
              for (const Json& header : item.at("headers")) {
                if (header.at(1) == "Bearer " + token) return true;
              }
              return false;
            }).empty();
  }
};

TEST_F(TolveTest, RuntimeInfoPrintsTheIdentityTheDaemonGives) {
  start_daemon();
  const std::string state = state_.string();
  ProcessResult json =
      run_program({tolve_program(), "runtime", "info", "--json", "--state-dir", state});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.back(), '\n');
  // The first newline is also the last character, so the output is exactly one line.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);

  // Asks the Daemon directly over its socket, without tolve, to get an independent copy of the
  // identity to compare with.
  ProcessResult curl =
      run_program({"/usr/bin/curl", "-s", "--unix-socket", daemon_->socket().string(),
                   "http://" + std::string(build::kLocalHost) + "/local/v1/info"});
  ASSERT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_EQ(Json::parse(json.out), Json::parse(curl.out));
  EXPECT_EQ(Json::parse(json.out).at("pid"), daemon_->pid());

  // The option is given here in its joined form with an equals sign; the JSON run above passes the
  // value as a separate argument.
  ProcessResult plain = run_program({tolve_program(), "runtime", "info", "--state-dir=" + state});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const Json identity = Json::parse(json.out);
  // Builds the plain text from the JSON: strings are printed bare, and other values as JSON writes
  // them. nlohmann::json goes through its keys in sorted order, so the plain output is expected in
  // that order too.
  std::string expected;
  for (const auto& [key, value] : identity.items()) {
    expected += key + ": " + (value.is_string() ? value.get<std::string>() : value.dump()) + "\n";
  }
  EXPECT_EQ(plain.out, expected);
}

TEST_F(TolveTest, WithoutADaemonOrWithBadArguments) {
  // The state folder exists and is private but has no Daemon behind it, so the first two rows fail
  // on the connection and not on a missing folder.
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::string state = state_.string();
  // The byte ff can't occur in UTF-8, and c3 opens a two-byte character that never gets its second
  // byte. The c3 row also shows that --json is honoured for an error about the arguments
  // themselves. A state folder of one space counts as empty.
  const Case cases[] = {
      {{"runtime", "info", "--state-dir", state},
       7,
       "daemon_unavailable: Could not connect to the private local Daemon. This command does not "
       "start the Daemon.\n"},
      {{"runtime", "info", "--json", "--state-dir", state},
       7,
       R"({"error":{"code":"daemon_unavailable","message":"Could not connect to the private local Daemon. This command does not start the Daemon."}})"
       "\n"},
      {{"runtime", "info", "\xff"}, 2, "invalid_usage: Arguments must be UTF-8.\n"},
      {{"--json", "\xc3"},
       2,
       R"({"error":{"code":"invalid_usage","message":"Arguments must be UTF-8."}})"
       "\n"},
      {{"runtime", "nothing"}, 2, "invalid_usage: Unknown command. See 'tolve --help'.\n"},
      {{"runtime", "info", "--state-dir", " "},
       2,
       "invalid_usage: --state-dir must not be empty.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {tolve_program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult result = run_program(argv);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(TolveTest, AnEndpointOthersCouldReachIsNotTrusted) {
  start_daemon();
  // The Daemon is running and would answer; only the mode of its socket has changed. With read and
  // write open to everyone, tolve must refuse with exit 4 before it prints any identity.
  ASSERT_EQ(::chmod(daemon_->socket().c_str(), 0666), 0);
  ProcessResult result =
      run_program({tolve_program(), "runtime", "info", "--state-dir", state_.string()});
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.err,
            "untrusted_daemon_peer: The local Daemon endpoint could not be verified as private to "
            "the current user.\n");
}

TEST_F(TolveTest, CredentialedRequestsThroughTheDaemon) {
  start_daemon();
  // No saved session is attached, so these requests rest on the token alone and no session file is
  // involved.
  cli::CliCredential credential;
  credential.api_origin = fake_.origin();
  credential.token = kAnnToken;
  credential.expected_actor = "human";

  // Connecting and confirming share one coroutine because the sender belongs to the connection,
  // which has to stay alive until the reply is in. A failed connection is passed on as the error.
  auto actor = run<Result<cli::Actor, cli::CliError>>(
      [&]() -> asio::awaitable<Result<cli::Actor, cli::CliError>> {
        auto connecting = cli::connect_verified_daemon(state_);
        auto connection = co_await std::move(connecting);
        if (!connection) co_return fail(std::move(connection).error());
        auto confirming = cli::confirm_reply_actor(*connection->sender, credential);
        co_return co_await std::move(confirming);
      });
  ASSERT_TRUE(actor.ok()) << actor.error().code;
  EXPECT_EQ(actor->id, kAnn);

  // A write the remote service drops once it has it cannot be called done
  // or failed.
  ASSERT_TRUE(
      fake_.set_fault({{"path", "/v1/topics"}, {"method", "POST"}, {"action", "drop"}}).ok());
  cli::RequestPlan create = cli::new_request_plan("POST", "/v1/topics", cli::ReadMode::kJson);
  create.body = R"({"title":"t"})";
  auto replies = send({create}, credential);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_FALSE(replies[0].ok());
  // The service may have acted on the write before the connection was dropped, so the error has to
  // say that the outcome is unknown, with exit 7. The message must not carry the token either.
  EXPECT_EQ(replies[0].error().code, "request_unconfirmed");
  EXPECT_EQ(replies[0].error().exit_status, 7);
  EXPECT_EQ(replies[0].error().message.find(kAnnToken), std::string::npos);
}

TEST_F(TolveTest, TheDaemonUsesASavedSessionAndDropsItAfterSignOut) {
  // Saved before the Daemon starts, so that the session is there for its background sync to find.
  ASSERT_TRUE(save_live_session(config_, fake_.origin(), kAnnToken));
  // The Daemon reads the file exactly as written.
  auto loaded = ipc::read_session_with_fingerprint(config_, fake_.origin());
  ASSERT_TRUE(loaded.ok() && loaded->session.has_value());
  EXPECT_EQ(loaded->session->token, kAnnToken);

  start_daemon();
  // Its background sync acts for the saved session on its own.
  ASSERT_TRUE(eventually([&] { return remote_saw_token(kAnnToken); }, 15s, 100ms));

  // The snapshot is taken while the file is still in place. The sign-out below carries it along,
  // which ties the request to this very session.
  const cli::CliCredential credential = saved_credential();
  // Besides ending the session at the remote service, this successful request clears the local
  // file, as the checks below show. Nothing in the test deletes it.
  auto replies =
      send({cli::new_request_plan("DELETE", "/v1/auth/session", cli::ReadMode::kJson)}, credential);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0].ok()) << replies[0].error().code << " " << replies[0].error().message;
  // A default Json is null: the sign-out succeeds without any content.
  EXPECT_EQ(std::get<cli::Json>(*replies[0]), cli::Json());
  const fs::path session_path = ipc::session_file_path(config_, fake_.origin());
  EXPECT_FALSE(fs::exists(session_path));
  // The sign-out leaves a counter next to the removed file: eight bytes, lowest byte first,
  // holding 1. The length is passed to std::string because the literal contains zero bytes and
  // would otherwise end after the first one.
  EXPECT_EQ(read_file(fs::path(session_path).replace_extension("generation")),
            std::string("\x01\0\0\0\0\0\0\0", 8));
  auto signed_out = ipc::read_session_with_fingerprint(config_, fake_.origin());
  ASSERT_TRUE(signed_out.ok());
  EXPECT_FALSE(signed_out->session.has_value());
  // The fingerprint of the signed-out state has the same 1 as the generation file and no value for
  // a session.
  EXPECT_EQ(signed_out->fingerprint, (ipc::SessionFingerprint{1, std::nullopt}));

  // The cleared profile is forgotten by the Daemon's next cycle: its cache
  // no longer answers for the token.
  HttpCall wake;
  wake.method = "POST";
  wake.target = "/local/v1/wake";
  wake.body = "";
  wake.headers = {{"x-brackwen-api-base", fake_.origin()},
                  {"authorization", "Bearer " + kAnnToken}};
  ASSERT_EQ(daemon_->call(wake).value_or(HttpAnswer{}).status, 204);
  HttpCall cached;
  // The snapshot header asks for an answer from the Daemon's local cache, so the status shows
  // whether the cache still accepts the token.
  cached.target = "/v1/topics?limit=100";
  cached.headers = {{"x-brackwen-api-base", fake_.origin()},
                    {"authorization", "Bearer " + kAnnToken},
                    {"x-brackwen-local-read", "snapshot"}};
  const auto status = [&] { return daemon_->call(cached).value_or(HttpAnswer{}).status; };
  // The wake call returns before the clearing is certain to be done, so the status is polled for
  // up to 10 seconds. The result is not checked here: the EXPECT_EQ that follows asks once more
  // and prints the actual status if it is wrong.
  eventually([&] { return status() == 401; }, 10s, 20ms);
  EXPECT_EQ(status(), 401);
}

}  // namespace tolve_test
}  // namespace brackwen::testing
