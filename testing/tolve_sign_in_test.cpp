// Device sign-in and sign-out through the real Daemon and the fake remote
// service: the approved sign-in saves a private session, refused grants and
// polls end it with their own statuses, and a sign-out in another shell
// wins over a sign-in under way.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/commands/dispatcher.h"
#include "local-ipc/rfc3339.h"
#include "local-ipc/session.h"
#include "testing/daemon_with_remote.h"
#include "testing/eventually.h"
#include "testing/token_fixtures.h"

namespace brackwen::testing {
namespace tolve_sign_in_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kAnn = "usr_00000000000000000000000000000001";
const std::string kAnnToken = ipc::fixtures::human_token("ann_token_0123456789");

// Gives the whole file as raw bytes. A file that can't be opened gives an empty string rather than
// an error, so a missing session file shows up later, when Json::parse throws on the empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A Daemon with a saved session starts syncing it as the sign-in begins, and
// on a loaded machine the sanitized programs take many seconds over the
// first pass before the first poll gets through; the bound only keeps a
// hung sign-in from holding the suite.
constexpr std::chrono::seconds kSignInLimit{90};

class TolveSignInTest : public DaemonWithRemoteTest {
 protected:
  // The config folder must not exist when a test begins: save_session_file asserts that it creates
  // the folder itself, and the first test checks the mode of the folder that the sign-in made.
  TolveSignInTest() : DaemonWithRemoteTest(ConfigDir::kLeftToMake) {}

  // The fake remote service is seeded before the Daemon starts, so Ann and her token are known by
  // the time anything asks for them. An ASSERT leaves only the function it stands in, hence the
  // ASSERT_NO_FATAL_FAILURE around each helper that can fail.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonWithRemoteTest::SetUp());
    // kAnn is the account that approve_device signs in, and kAnnToken belongs to the same account,
    // so a session file holding that token stands for an earlier sign-in of hers.
    ASSERT_TRUE(fake_
                    .seed({{"users", {{{"id", kAnn}, {"name", "Ann"}, {"email", "ann@x.test"}}}},
                           {"tokens", {{{"token", kAnnToken}, {"principal", kAnn}}}}})
                    .ok());
    ASSERT_NO_FATAL_FAILURE(start_daemon());
  }

  // Runs tolve as a separate process and blocks until it is done. Callers pass only the arguments;
  // the program path is put in front here.
  ProcessResult tolve(std::vector<std::string> args) const {
    args.insert(args.begin(), tolve_program().string());
    return run_program(args, tolve_env(), kSignInLimit);
  }

  // Runs tolve on a thread of its own, so the test can approve or sign out while the login waits.
  // std::launch::async matters: a deferred call would not start until get(), and no poll would
  // ever come. The arguments are captured by value because the parameter is gone once this
  // returns. The future's destructor waits for the thread, so a test that stops early still waits
  // for the login to end before the fixture goes away.
  std::future<ProcessResult> tolve_later(std::vector<std::string> args) const {
    return std::async(std::launch::async, [this, args] { return tolve(args); });
  }

  // The device-token polls the remote service has seen.
  std::vector<Json> polls() const {
    // Filters the request log afresh at each call, so the count covers everything since the log
    // was last cleared. A test that signs in more than once must clear the log in between, as
    // RefusedGrantsAndPolls does.
    return remote_log(
        [](const Json& item) { return item.at("target") == "/v1/auth/device/token"; });
  }

  // The plain form of polled, for a thread that has no future to watch and should not assert.
  bool wait_for_poll() const {
    return eventually([&] { return !polls().empty(); }, kSignInLimit, 50ms);
  }

  // Waits for the sign-in started as `login` to poll; when it ends or never
  // polls, says what it printed, what the Daemon said and what the remote
  // service saw.
  ::testing::AssertionResult polled(std::future<ProcessResult>& login) const {
    const auto until = std::chrono::steady_clock::now() + kSignInLimit;
    while (polls().empty()) {
      // Waiting on the future doubles as the pause between looks at the log: up to 50 ms each
      // round, but at once if the login has ended.
      const bool ended = login.wait_for(50ms) == std::future_status::ready;
      if (ended || std::chrono::steady_clock::now() > until) {
        auto failure = ::testing::AssertionFailure() << "the sign-in never polled; ";
        if (ended) {
          // This uses up the future, and a second get() would be invalid. Callers therefore wrap
          // polled in ASSERT_TRUE, which leaves the test before its own login.get().
          const ProcessResult early = login.get();
          failure << "it ended with " << early.exit_code << ": " << early.err;
        } else {
          failure << "it was still running";
        }
        auto log = fake_.request_log();
        return failure << "\n"
                       << daemon_->stderr_so_far() << "\n"
                       << (log.ok() ? log->dump() : std::string("(no request log)"));
      }
    }
    return ::testing::AssertionSuccess();
  }

  // The path depends on the remote origin as well as the config folder, so it can be worked out
  // only once the fake service has its address.
  fs::path session_path() const { return ipc::session_file_path(config_, fake_.origin()); }

  // Puts a session file in place without a sign-in, with any bytes, valid or not. It works once
  // per test, because create_directory returns false for a folder that already exists and the
  // assertion then fails.
  void save_session_file(const std::string& bytes) const {
    ASSERT_TRUE(fs::create_directory(config_));
    // The mode given at creation is subject to the umask, so it is set outright: 0700 for the
    // folder here and 0600 for the file below, the same modes the first test expects of a real
    // sign-in.
    fs::permissions(config_, fs::perms::owner_all);
    std::ofstream(session_path(), std::ios::binary) << bytes;
    fs::permissions(session_path(), fs::perms::owner_read | fs::perms::owner_write);
  }
};

TEST_F(TolveSignInTest, SignsInOnceApprovedAndSignsOut) {
  // The login can't finish until someone approves it, so it runs in the background while this
  // thread plays the user.
  auto login = tolve_later({"auth", "login", "--json"});
  // A poll proves that the device grant has been made. Approving earlier could find nothing to
  // approve.
  ASSERT_TRUE(polled(login));
  ASSERT_TRUE(fake_.approve_device(kAnn).ok());
  const ProcessResult result = login.get();
  ASSERT_EQ(result.exit_code, 0) << result.err;

  // One challenge line on standard error, the result alone on standard output.
  ASSERT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  const Json challenge = Json::parse(result.err);
  ASSERT_EQ(challenge.size(), 1u);
  EXPECT_EQ(challenge.at("challenge").at("verification_uri"), fake_.origin() + "/device");
  // Nine characters fit two groups of four joined by a hyphen, the shape of the ABC1-DEFG used
  // below.
  EXPECT_EQ(challenge.at("challenge").at("user_code").get<std::string>().size(), 9u);
  ASSERT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
  const Json signed_in = Json::parse(result.out);
  EXPECT_EQ(signed_in.at("user").at("id"), kAnn);
  EXPECT_EQ(signed_in.at("user").at("email"), "ann@x.test");
  EXPECT_TRUE(signed_in.at("expires_at").get<std::string>().ends_with("Z"));

  // A private session file in a private folder; neither secret was shown.
  struct stat dir_info {};
  struct stat file_info {};
  ASSERT_EQ(::stat(config_.c_str(), &dir_info), 0);
  ASSERT_EQ(::stat(session_path().c_str(), &file_info), 0);
  // The mask drops the file type bits from st_mode and leaves the permission bits to compare.
  EXPECT_EQ(dir_info.st_mode & 0777, 0700u);
  EXPECT_EQ(file_info.st_mode & 0777, 0600u);
  const std::string token = Json::parse(read_file(session_path())).at("token");
  // The log keeps each request body as a string, so the body is parsed a second time to reach the
  // device code. The first poll is enough to get it.
  const std::string device_code =
      Json::parse(polls().front().at("body").get<std::string>()).at("device_code");
  // The session token comes from the saved file and the device code from the poll. Neither may
  // appear in either output stream, even though the user code is printed.
  for (const std::string& secret : {token, device_code}) {
    EXPECT_EQ(result.out.find(secret), std::string::npos);
    EXPECT_EQ(result.err.find(secret), std::string::npos);
  }

  ProcessResult status = tolve({"auth", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(Json::parse(status.out).at("actor").at("id"), kAnn);

  ProcessResult logout = tolve({"auth", "logout"});
  EXPECT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_EQ(logout.out, "OK\n");
  // Signing out must remove the file itself; the status call after it then reports exit 3 as for a
  // user who never signed in.
  EXPECT_FALSE(fs::exists(session_path()));
  ProcessResult after = tolve({"auth", "status"});
  EXPECT_EQ(after.exit_code, 3);
  EXPECT_TRUE(after.err.starts_with("unauthenticated: ")) << after.err;
}

TEST_F(TolveSignInTest, RefusedGrantsAndPolls) {
  // One row is one complete login that must fail. The exit status, the error code, whether a
  // challenge was printed and the number of polls together show at which stage it stopped.
  struct Case {
    const char* name;
    Json grant;  // members of the next grant
    Json fault;  // a fault to set, or null
    int status;
    std::string code;
    bool shown;  // the challenge came before the error
    std::size_t polls;
  };
  // A 429 with no retry-after header. The three slow-down rows share this fault and differ only in
  // the header: none or 0 ends as request_unconfirmed, and 120 ends as device_code_expired.
  const Json slow_down = {{"path", "/v1/auth/device/token"},
                          {"action", "status"},
                          {"status", 429},
                          {"code", "slow_down"}};
  Json slow_down_long = slow_down;
  slow_down_long["headers"] = {{"retry-after", "120"}};
  Json slow_down_zero = slow_down;
  slow_down_zero["headers"] = {{"retry-after", "0"}};
  // The code says the approval is still pending, but under status 400 it must not be taken as a
  // reason to go on polling: the login ends after this one poll with exit 7.
  const Json pending_400 = {{"path", "/v1/auth/device/token"},
                            {"action", "status"},
                            {"status", 400},
                            {"code", "authorization_pending"}};
  // Same path and status as pending_400, so only the code tells them apart: this one means exit 8
  // and device_code_expired.
  const Json lapsed = {{"path", "/v1/auth/device/token"},
                       {"action", "status"},
                       {"status", 400},
                       {"code", "invalid_device_code"}};
  // This fault hits the request that starts the sign-in, not the poll, so no challenge is printed
  // and no poll is sent.
  const Json start_down = {
      {"path", "/v1/auth/device"}, {"action", "status"}, {"status", 503}, {"code", "down"}};
  const std::string bad = "invalid_response";
  const std::string unconfirmed = "request_unconfirmed";
  const std::string expired = "device_code_expired";
  // The first six rows spoil one member of the grant each and must be refused before the challenge
  // is shown, with exit 1 and no poll. The other rows leave the grant well formed and fail at the
  // start request, at the first poll, or by running out of time. In the last row the first wait of
  // 1 second uses up the whole 1-second grant, so the challenge is shown but no poll follows.
  const Case cases[] = {
      {.name = "lasts too long",
       .grant = {{"expires_in", 481}},
       .fault = nullptr,
       .status = 1,
       .code = bad,
       .shown = false,
       .polls = 0},
      {.name = "no wait",
       .grant = {{"interval", 0}},
       .fault = nullptr,
       .status = 1,
       .code = bad,
       .shown = false,
       .polls = 0},
      {.name = "wait longer than the grant",
       .grant = {{"interval", 121}},
       .fault = nullptr,
       .status = 1,
       .code = bad,
       .shown = false,
       .polls = 0},
      {.name = "user code with a 1",
       .grant = {{"user_code", "ABC1-DEFG"}},
       .fault = nullptr,
       .status = 1,
       .code = bad,
       .shown = false,
       .polls = 0},
      {.name = "page with a query",
       .grant = {{"verification_uri", fake_.origin() + "/device?c=1"}},
       .fault = nullptr,
       .status = 1,
       .code = bad,
       .shown = false,
       .polls = 0},
      {.name = "page on plain http elsewhere",
       .grant = {{"verification_uri", "http://example.test/device"}},
       .fault = nullptr,
       .status = 1,
       .code = bad,
       .shown = false,
       .polls = 0},
      {.name = "start refused",
       .grant = Json::object(),
       .fault = start_down,
       .status = 7,
       .code = unconfirmed,
       .shown = false,
       .polls = 0},
      {.name = "slow down without a time",
       .grant = Json::object(),
       .fault = slow_down,
       .status = 7,
       .code = unconfirmed,
       .shown = true,
       .polls = 1},
      {.name = "slow down of no time",
       .grant = Json::object(),
       .fault = slow_down_zero,
       .status = 7,
       .code = unconfirmed,
       .shown = true,
       .polls = 1},
      {.name = "slow down past the grant",
       .grant = Json::object(),
       .fault = slow_down_long,
       .status = 8,
       .code = expired,
       .shown = true,
       .polls = 1},
      {.name = "pending under another status",
       .grant = Json::object(),
       .fault = pending_400,
       .status = 7,
       .code = unconfirmed,
       .shown = true,
       .polls = 1},
      {.name = "lapsed code",
       .grant = Json::object(),
       .fault = lapsed,
       .status = 8,
       .code = expired,
       .shown = true,
       .polls = 1},
      {.name = "one wait as long as the grant",
       .grant = {{"expires_in", 1}, {"interval", 1}},
       .fault = nullptr,
       .status = 8,
       .code = expired,
       .shown = true,
       .polls = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three calls reach the same fake service, which lives across the rows. Without clearing,
    // polls() would count earlier rows, and a fault from one row could still answer the next.
    ASSERT_TRUE(fake_.clear_log().ok());
    ASSERT_TRUE(fake_.clear_faults().ok());
    ASSERT_TRUE(fake_.set_next_grant(c.grant).ok());
    // Rows without a fault hold nullptr, which becomes a JSON null.
    if (!c.fault.is_null()) {
      ASSERT_TRUE(fake_.set_fault(c.fault).ok());
    }
    ProcessResult result = tolve({"auth", "login", "--json"});
    EXPECT_EQ(result.exit_code, c.status) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.starts_with(R"({"challenge":)"), c.shown) << result.err;
    // Finds the last line of standard error. The text ends with a newline, so the search starts
    // one character before it: in "a\nb\n" of size 4 it starts at index 2, finds the newline at 1,
    // and the last line begins at 2. With no earlier newline the whole text is the error line, as
    // when no challenge was printed.
    const std::size_t last = result.err.rfind('\n', result.err.size() - 2);
    const std::string error_line =
        last == std::string::npos ? result.err : result.err.substr(last + 1);
    EXPECT_EQ(Json::parse(error_line).at("error").at("code"), c.code) << result.err;
    EXPECT_EQ(polls().size(), c.polls);
    // A failed login leaves nothing behind, and the next row relies on starting signed out.
    EXPECT_FALSE(fs::exists(session_path()));
  }
}

TEST_F(TolveSignInTest, ASignOutElsewhereWinsOverASignInUnderWay) {
  // An hour ahead, so the saved session can't expire while the test runs.
  const std::string expires_at =
      ipc::format_rfc3339_nanos(std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now() + std::chrono::hours(1)));
  save_session_file(Json{{"token", kAnnToken}, {"expires_at", expires_at}}.dump());
  auto login = tolve_later({"auth", "login", "--json"});
  // The order is the point of this test: the login must be polling before the sign-out, and the
  // approval must come after it. The login then gets a valid approval but finds that the saved
  // session is no longer the one it started with.
  ASSERT_TRUE(polled(login));
  ProcessResult logout = tolve({"auth", "logout"});
  ASSERT_EQ(logout.exit_code, 0) << logout.err;
  ASSERT_TRUE(fake_.approve_device(kAnn).ok());
  ProcessResult result = login.get();
  EXPECT_EQ(result.exit_code, 3) << daemon_->stderr_so_far() << "\n" << fake_.request_log()->dump();
  // Only the end is compared, because the challenge line comes first on the same stream.
  EXPECT_TRUE(result.err.ends_with(
      R"({"error":{"code":"session_changed","message":"The saved human session changed during login. It was not replaced."}})"
      "\n"))
      << result.err;
  // Neither the old session nor the newly approved one may be on disk: the sign-out stands.
  EXPECT_FALSE(fs::exists(session_path()));
}

TEST_F(TolveSignInTest, ADamagedSessionFileIsReplacedBySignIn) {
  save_session_file("{not json");
  // Shows that the damage is reported as a storage error with exit 1, and not as being signed out,
  // which would be exit 3.
  ProcessResult status = tolve({"auth", "status"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_TRUE(status.err.starts_with("session_storage_error: ")) << status.err;

  // The unreadable file must not block a new login. The status call at the end succeeds only if
  // the file was replaced with one that can be read.
  auto login = tolve_later({"auth", "login", "--json"});
  ASSERT_TRUE(polled(login));
  ASSERT_TRUE(fake_.approve_device(kAnn).ok());
  ProcessResult result = login.get();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  ProcessResult now = tolve({"auth", "status", "--json"});
  EXPECT_EQ(now.exit_code, 0) << now.err;
}

TEST_F(TolveSignInTest, TheTextFormOpensTheBrowserPage) {
  // The command runs inside this test process instead of a child, so the settings that tolve
  // normally gets through run_program have to be placed in this process's own environment.
  for (const auto& [name, value] : tolve_env()) ::setenv(name.c_str(), value.c_str(), 1);
  std::FILE* challenge = std::tmpfile();
  ASSERT_NE(challenge, nullptr);
  std::vector<std::string> opened;
  // The seams stand in for the terminal and the browser: the challenge goes to a temporary file
  // and each page that would be opened is recorded.
  cli::SignInSeams seams;
  seams.challenge_out = challenge;
  seams.open_browser = [&](std::string_view url) {
    opened.emplace_back(url);
    return true;
  };
  // The dispatch call blocks until the login is over, so the approval has to come from another
  // thread.
  std::thread approver([&] {
    if (wait_for_poll()) (void)fake_.approve_device(kAnn);
  });
  cli::OutputFlags flags;
  auto result = cli::parse_and_dispatch_command({"auth", "login"}, flags, seams);
  // Joined before the first assertion that can leave the test, since destroying a thread that is
  // still joinable ends the whole program.
  approver.join();
  ASSERT_TRUE(result.ok()) << result.error().code;
  EXPECT_EQ(std::get<cli::Json>(*result).at("user").at("id"), kAnn);

  // The stream was just written to, and C requires a repositioning call before it is read. The
  // string is then cut to the bytes actually read; a text longer than 512 bytes would lose its end
  // and fail the check on the final full stop.
  std::rewind(challenge);
  std::string shown(512, '\0');
  shown.resize(std::fread(shown.data(), 1, shown.size(), challenge));
  std::fclose(challenge);
  const std::string page = fake_.origin() + "/device";
  ASSERT_TRUE(shown.starts_with("Open " + page + " in your browser and enter code ")) << shown;
  EXPECT_TRUE(shown.ends_with(".\n"));
  // The browser is opened once, at the bare page. The user code is in the printed text and is not
  // added to the address.
  EXPECT_EQ(opened, std::vector<std::string>{page});
}

}  // namespace tolve_sign_in_test
}  // namespace brackwen::testing
