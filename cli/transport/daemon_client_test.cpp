#include "cli/transport/daemon_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "build_config.h"
#include "local-ipc/platform/daemon_socket.h"
#include "testing/stand_in_daemon.h"
#include "testing/temp_dir.h"

namespace brackwen::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The connection is dropped inside the context that drives it; the identity
// comes out.
Result<Json, CliError> connect(const std::filesystem::path& dir, ConnectTimings timings = {}) {
  // The coroutine reads its captured references through the lambda object, a temporary that lives
  // until the end of this return statement. The coroutine must therefore be finished when run()
  // returns.
  return run([&]() -> asio::awaitable<Result<Json, CliError>> {
    auto connecting = connect_verified_daemon(dir, timings);
    auto connection = co_await std::move(connecting);
    if (!connection) co_return fail(std::move(connection).error());
    co_return std::move(connection->identity);
  }());
}

// Spliced into JSON bodies without quotes, so it reads as a number there; the "pid as a string"
// row adds its own quotes.
const std::string& kPid = kStandInPid;

TEST(ConnectVerifiedDaemon, AcceptsItsOwnDaemonAndKeepsTheIdentityAsReceived) {
  // The space after the body is legal JSON whitespace, so the identity still has to parse.
  StandInDaemon daemon(
      [](std::size_t, const std::string&) { return identity_reply(identity_body(kPid) + " "); });
  auto connection = connect(daemon.state_dir());
  ASSERT_TRUE(connection.ok()) << connection.error().code;
  EXPECT_EQ((*connection)["instance"], "inst-1");
  EXPECT_EQ((*connection)["managed_enrollment"], true);
  // Verification costs one request; a second head would mean that connecting sent something
  // besides the identity request.
  ASSERT_EQ(daemon.heads().size(), 1u);
  // Comparing the whole head pins the header order too, and shows that no credential header goes
  // out with the identity request.
  EXPECT_EQ(daemon.heads()[0],
            "GET /local/v1/info HTTP/1.1\r\nHost: " + std::string(build::kLocalHost) +
                "\r\nAccept: application/json\r\n\r\n");
}

// Rows spoil one thing in the answer, so the error shows which rule caught it. A pid fault gives
// "untrusted_daemon_peer" with exit status 4; a fault in the protocol, the instance or the version
// gives "daemon_incompatible" with 1.
TEST(ConnectVerifiedDaemon, IdentityRules) {
  struct Case {
    const char* name;
    StandInReply reply;
    const char* code;
    int exit_status;
    const char* message;
  };
  const char* kPeer = "The Daemon PID does not match the local IPC peer.";
  const char* kProtocol = "The local Daemon did not confirm IPC protocol 1.";
  StandInReply no_protocol = identity_reply(identity_body(kPid));
  // Relies on identity_reply() putting the protocol header first; with another order this row, and
  // the non-ASCII row that edits headers[0], would spoil the wrong header.
  no_protocol.headers.erase(no_protocol.headers.begin());
  StandInReply doubled = identity_reply(identity_body(kPid));
  // Both copies say 1, so the refusal comes from the repetition and not from the value.
  doubled.headers.emplace_back("x-brackwen-daemon-protocol", "1");
  StandInReply non_ascii = identity_reply(identity_body(kPid));
  // The value begins with the right 1 but goes on with two bytes outside ASCII, so a check that
  // looked at the first character alone would let it through.
  non_ascii.headers[0].second = "1\xc3\xa9";
  auto with = [&](const std::string& body) { return identity_reply(body); };
  const std::vector<Case> cases = {
      {.name = "another pid",
       .reply = with(identity_body(std::to_string(::getpid() + 1))),
       .code = "untrusted_daemon_peer",
       .exit_status = 4,
       .message = kPeer},
      {.name = "pid as a string",
       .reply = with(identity_body("\"" + kPid + "\"")),
       .code = "untrusted_daemon_peer",
       .exit_status = 4,
       .message = kPeer},
      {.name = "pid missing",
       .reply = with(R"({"protocol":1,"instance":"i","version":"1.2.3"})"),
       .code = "untrusted_daemon_peer",
       .exit_status = 4,
       .message = kPeer},
      {.name = "protocol 2",
       .reply = with(R"({"pid":)" + kPid + R"(,"protocol":2,"instance":"i","version":"1.2.3"})"),
       .code = "daemon_incompatible",
       .exit_status = 1,
       .message = kProtocol},
      {.name = "protocol missing",
       .reply = with(R"({"pid":)" + kPid + R"(,"instance":"i","version":"1.2.3"})"),
       .code = "daemon_incompatible",
       .exit_status = 1,
       .message = kProtocol},
      {.name = "blank instance",
       .reply = with(R"({"pid":)" + kPid + R"(,"protocol":1,"instance":" \t","version":"1.2.3"})"),
       .code = "daemon_incompatible",
       .exit_status = 1,
       .message = kProtocol},
      {.name = "two-part version",
       .reply = with(R"({"pid":)" + kPid + R"(,"protocol":1,"instance":"i","version":"1.2"})"),
       .code = "daemon_incompatible",
       .exit_status = 1,
       .message = kProtocol},
      {.name = "four-part version",
       .reply = with(R"({"pid":)" + kPid + R"(,"protocol":1,"instance":"i","version":"1.2.3.4"})"),
       .code = "daemon_incompatible",
       .exit_status = 1,
       .message = kProtocol},
      {.name = "protocol header missing",
       .reply = no_protocol,
       .code = "daemon_incompatible",
       .exit_status = 1,
       .message = kProtocol},
      {.name = "protocol header doubled",
       .reply = doubled,
       .code = "daemon_incompatible",
       .exit_status = 1,
       .message = kProtocol},
      {.name = "protocol header not ASCII",
       .reply = non_ascii,
       .code = "daemon_incompatible",
       .exit_status = 1,
       .message = kProtocol},
      {.name = "not JSON",
       .reply = with("<html>"),
       .code = "invalid_response",
       .exit_status = 1,
       .message = "The Daemon returned an invalid response."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDaemon daemon([&](std::size_t, const std::string&) { return c.reply; });
    auto connection = connect(daemon.state_dir());
    // ASSERT leaves the whole test, not just this row, because the lines below read error(), which
    // has a meaning only after a failure.
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().code, c.code);
    EXPECT_EQ(connection.error().exit_status, c.exit_status);
    EXPECT_EQ(connection.error().message, c.message);
  }
}

TEST(ConnectVerifiedDaemon, UnsafeOrMissingEndpoints) {
  // Answers correctly, so a refusal in the blocks that use it comes from the state of the files
  // and not from the reply.
  auto ok = [](std::size_t, const std::string&) { return identity_reply(identity_body(kPid)); };
  {
    // 0755 gives other users no write access, yet it is refused.
    SCOPED_TRACE("directory 0755");
    StandInDaemon daemon(ok);
    ::chmod(daemon.state_dir().c_str(), 0755);
    auto connection = connect(daemon.state_dir());
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().code, "untrusted_daemon_peer");
    EXPECT_EQ(connection.error().exit_status, 4);
  }
  {
    // Connecting to a Unix socket needs write permission on Linux, so 0666 would open this one to
    // other users who can reach it.
    SCOPED_TRACE("socket 0666");
    StandInDaemon daemon(ok);
    ::chmod(daemon.socket_path().c_str(), 0666);
    auto connection = connect(daemon.state_dir());
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().code, "untrusted_daemon_peer");
  }
  {
    SCOPED_TRACE("a file in its place");
    StandInDaemon daemon(ok);
    const auto path = daemon.socket_path();
    // The regular file that replaces the socket gets mode 0600, so the file's type is left as the
    // fault and not its mode.
    std::filesystem::remove(path);
    std::ofstream(path) << "x";
    ::chmod(path.c_str(), 0600);
    auto connection = connect(daemon.state_dir());
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().code, "untrusted_daemon_peer");
  }
  {
    SCOPED_TRACE("no listener");
    testing::TempDir empty;
    // No socket is no Daemon: the answer comes at once, not after the
    // retries a busy socket gets. With a window far longer than the bound,
    // waiting it out cannot pass for an answer on a slow machine.
    ConnectTimings timings;
    timings.connect_window = 60s;
    const auto started = std::chrono::steady_clock::now();
    auto connection = connect(empty.path(), timings);
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().code, "daemon_unavailable");
    EXPECT_EQ(connection.error().exit_status, 7);
    EXPECT_EQ(connection.error().message,
              "Could not connect to the private local Daemon. This command does not start the "
              "Daemon.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  {
    SCOPED_TRACE("missing state directory");
    // With no directory there is no owner or mode to distrust, so this counts as an absent Daemon.
    auto connection = connect("/nonexistent-brackwen-state");
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().code, "daemon_unavailable");
  }
}

TEST(ConnectVerifiedDaemon, FullBacklogIsRetriedForTheWindow) {
  testing::TempDir dir;
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  // The name depends on the user and on the directory's device and inode, so the directory has to
  // exist and be read by stat() first. A wrong name here would look like a missing socket, which
  // gives the same error code but at once; the lower bound on the elapsed time would catch that.
  const std::string name = ipc::daemon_socket_name(ipc::current_user(), st.st_dev, st.st_ino);
  const std::string path = (dir.path() / name).string();
  ipc::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less leaves room for the terminating zero. memcpy() does not write one, but addr was
  // zeroed above, so the path stays terminated.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // bind() creates the socket file with a mode that depends on the umask, so 0600 is set
  // explicitly. A looser mode could end in "untrusted_daemon_peer" and never reach the retries.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // Fill the queue: nobody accepts.
  std::vector<ipc::UniqueFd> fillers;
  // On Linux a backlog of 0 still lets one connection wait, so a single attempt by connect() could
  // get in. The first filler takes that place and the others are spare.
  for (int i = 0; i < 4; ++i) {
    // Nonblocking, so a filler that finds the queue full fails at once instead of hanging the
    // test. That failure is expected, which is why the result of connect() is not checked.
    ipc::UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Keeps the descriptor open until the test ends, so the queued connection stays alive while
    // the retries run.
    fillers.push_back(std::move(filler));
  }
  const auto started = std::chrono::steady_clock::now();
  auto connection = connect(dir.path());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().code, "daemon_unavailable");
  // Retried for the whole window, and then no longer: the floor is exact on a
  // steady clock, the ceiling leaves a loaded machine seconds for the last
  // try.
  EXPECT_GE(elapsed, kConnectWindow);
  EXPECT_LT(elapsed, kConnectWindow + 5s);
}

TEST(ConnectVerifiedDaemon, NoAnswerWithinTheBoundIsUnavailable) {
  StandInDaemon daemon([](std::size_t, const std::string&) {
    StandInReply reply = identity_reply(identity_body(kPid));
    reply.delay = 3s;
    return reply;
  });
  ConnectTimings timings;
  timings.deadline = std::chrono::steady_clock::now() + 200ms;
  auto connection = connect(daemon.state_dir(), timings);
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error().code, "daemon_unavailable");
}

// Sends plans on one verified connection to a stand-in whose later answers
// come from `answer`.
std::vector<Result<DaemonReply, CliError>> exchange(
    StandInDaemon& daemon, std::vector<RequestPlan> plans, const CliCredential* credential,
    std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  // Returns one result per plan, in plan order, or a lone error when verification fails. Callers
  // should check the size before indexing: three plans and a failed connection give size 1.
  return run([&]() -> asio::awaitable<std::vector<Result<DaemonReply, CliError>>> {
    std::vector<Result<DaemonReply, CliError>> results;
    auto connecting = connect_verified_daemon(daemon.state_dir());
    auto connection = co_await std::move(connecting);
    if (!connection) {
      results.push_back(fail(std::move(connection).error()));
      co_return results;
    }
    for (RequestPlan& plan : plans) {
      auto sending = send_plan_request(*connection->sender, std::move(plan), credential, limit);
      results.push_back(co_await std::move(sending));
    }
    co_return results;
  }());
}

StandInDaemon::Answer identity_then(std::function<StandInReply(const std::string&)> later) {
  return [later](std::size_t index, const std::string& head) {
    if (index == 0) return identity_reply(identity_body(kPid));
    return later(head);
  };
}

TEST(SendPlanRequest, ExactRequestBytesPerReadMode) {
  // One reply serves all three plans: the actor matches the credential's, text/plain is what the
  // prompt read needs, and {} parses as JSON for the other two.
  StandInDaemon daemon(identity_then([](const std::string&) {
    StandInReply reply;
    reply.headers.emplace_back("x-brackwen-actor", "human");
    reply.headers.emplace_back("content-type", "text/plain");
    reply.body = "{}";
    return reply;
  }));
  CliCredential credential;
  credential.api_origin = "https://api.example";
  credential.token = std::string(build::kHumanTokenPrefix) + "secret-token";
  // Set by hand to agree with the token: build_ipc_request() copies this field as it stands and
  // does not derive it from the token's prefix.
  credential.expected_actor = "human";
  RequestPlan cached =
      new_request_plan("GET", "/v1/topics/t/messages?latest=true", ReadMode::kCached);
  RequestPlan prompt = new_request_plan("GET", "/v1/topics?limit=5", ReadMode::kPrompt);
  RequestPlan write = new_request_plan("POST", "/v1/topics", ReadMode::kJson);
  write.body = R"({"title":"t"})";
  write.idempotency_key = "key-1";
  // The quotes are part of an entity tag and must reach the wire unchanged.
  write.if_match = "\"v1\"";
  auto results = exchange(daemon, {cached, prompt, write}, &credential);
  ASSERT_EQ(results.size(), 3u);
  const std::string host = "Host: " + std::string(build::kLocalHost) + "\r\n";
  const std::string auth = "x-brackwen-api-base: https://api.example\r\nAuthorization: Bearer " +
                           *credential.token + "\r\nx-brackwen-expect-actor: human\r\n";
  const auto heads = daemon.heads();
  // Index 0 is the identity request, and the three plans follow at 1 to 3.
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_EQ(heads[1], "GET /v1/topics/t/messages?latest=true HTTP/1.1\r\n" + host +
                          "Accept: application/json\r\n" + auth +
                          "x-brackwen-local-read: snapshot\r\n\r\n");
  // The path already has a query, so the format is joined with "&". The snapshot header is missing
  // because it goes with cached reads alone.
  EXPECT_EQ(heads[2], "GET /v1/topics?limit=5&format=prompt HTTP/1.1\r\n" + host +
                          "Accept: text/plain\r\n" + auth + "\r\n");
  // The body {"title":"t"} is 13 bytes long. build_ipc_request() sets no Content-Length, so this
  // also checks the header that the connection adds.
  EXPECT_EQ(heads[3], "POST /v1/topics HTTP/1.1\r\n" + host + "Accept: application/json\r\n" +
                          auth +
                          "idempotency-key: key-1\r\nIf-Match: \"v1\"\r\nContent-Type: "
                          "application/json\r\nContent-Length: 13\r\n\r\n{\"title\":\"t\"}");
  EXPECT_TRUE(results[1].ok());
}

// Sends the same two faults, a drop and a late answer, once as a write and once as a read. A write
// that was sent may have taken effect, so its loss must not look like a plain network error.
TEST(SendPlanRequest, DroppedOrLateAnswers) {
  struct Case {
    const char* name;
    const char* method;
    StandInReply reply;
    const char* code;
  };
  StandInReply drop;
  drop.drop = true;
  StandInReply late;
  late.delay = 2s;
  const Case cases[] = {
      {.name = "write dropped after sending",
       .method = "POST",
       .reply = drop,
       .code = "request_unconfirmed"},
      {.name = "read dropped after sending",
       .method = "GET",
       .reply = drop,
       .code = "network_error"},
      {.name = "write past its limit",
       .method = "POST",
       .reply = late,
       .code = "request_unconfirmed"},
      {.name = "read past its limit", .method = "GET", .reply = late, .code = "network_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDaemon daemon(identity_then([&](const std::string&) { return c.reply; }));
    // The 150 ms limit replaces the plan's own, which for this path is 125 s and would let the
    // answer that is 2 s late arrive.
    auto results = exchange(daemon, {new_request_plan(c.method, "/v1/topics", ReadMode::kJson)},
                            nullptr, 150ms);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].ok());
    EXPECT_EQ(results[0].error().code, c.code);
    // Both codes share exit status 7, so only the code tells a lost write from a lost read.
    EXPECT_EQ(results[0].error().exit_status, 7);
  }
}

TEST(SendPlanRequest, ABrokenConnectionIsUnavailableForTheNextRequest) {
  StandInDaemon daemon(identity_then([](const std::string&) {
    StandInReply reply;
    reply.drop = true;
    return reply;
  }));
  auto results = exchange(daemon,
                          {new_request_plan("GET", "/v1/a", ReadMode::kJson),
                           new_request_plan("GET", "/v1/b", ReadMode::kJson)},
                          nullptr);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].error().code, "network_error");
  EXPECT_EQ(results[1].error().code, "daemon_unavailable");
}

}  // namespace
}  // namespace brackwen::cli
