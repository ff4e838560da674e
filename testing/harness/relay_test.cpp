// The relay served on a real loopback listener, with a child process as the
// harness that owns it (curl, so that the client is an independent program),
// and the fake provider over HTTPS behind it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "llm/health.h"
#include "llm/provider_client.h"
#include "llm/provider_config.h"
#include "local-ipc/platform/child_process.h"
#include "local-ipc/platform/loopback_listener.h"
#include "testing/fake_provider/provider_fixture.h"
#include "testing/temp_dir.h"
#include "worker/harness/model_relay.h"
#include "worker/harness/prompt_reference.h"
#include "worker/harness/relay_server.h"

namespace brackwen::worker::harness {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using fake_provider::kFakeProviderKey;

constexpr char kModel[] = "model-a";
// The relay is given this text beforehand, while the client sends only a reference to it.
constexpr char kPrompt[] = "What is the answer?";
// Short, so that the test of slow heads waits little, yet far above the
// moment between curl's connect and its head, even on a loaded machine.
constexpr auto kTestHeadTimeout = std::chrono::milliseconds(2000);

// Reads until end of file or an error and returns what arrived by then, so a reset connection
// yields its partial answer and a descriptor of -1 yields an empty string. Interrupted reads are
// repeated.
std::string read_all(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// A raw exchange from this process, which never owns the relay.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  ipc::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ipc::kLoopbackAddress);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return "";
  // A failed connect or a short write gives an empty answer. After a full write the read lasts
  // until the peer closes, so a request has to be one that makes the server end the connection.
  if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    return "";
  }
  return read_all(fd.get());
}

// The relay's io_context runs on loop_ while the test body blocks on child processes in the main
// thread. A test goes through bind(), spawn_curl(), serve() and output_of() in that order: the
// child's pid must be known before a relay can be made for it, and the bound listener lets the
// child connect before anyone accepts.
class Relay : public fake_provider::FakeProviderTest {
 protected:
  void SetUp() override {
    FakeProviderTest::SetUp();
    if (stopped()) return;
    ASSERT_TRUE(fake_->configure(Json{{"reply_text", "Forty-two."}}).ok());
    ::setenv(llm::kTestTlsRootFileEnv, fake_->ca_file().c_str(), 1);
    // The provider in force, from a configuration directory, so that the
    // relay's health record lands there.
    std::ofstream(config_.path() / "jcode.env")
        << "OPENAI_API_KEY=" << kFakeProviderKey << "\nOPENAI_BASE_URL=" << fake_->base_url("/v1")
        << "\nOPENAI_MODEL=" << kModel << "\n";
    // The unnamed stream above has already closed, so the key is written before the mode is
    // narrowed to the owner.
    std::filesystem::permissions(
        config_.path() / "jcode.env",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto connection = llm::load_effective_provider(config_.path());
    ASSERT_TRUE(connection.ok());
    connection_ = *connection;
    // The entry is added before the loop thread starts. reference() uses the last entry, which is
    // this one.
    add_prompt_entry(prompts_, kPrompt);
    // The thread starts last, so an assertion that ends SetUp earlier leaves no thread behind;
    // TearDown checks joinable() for that case.
    loop_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    ::unsetenv(llm::kTestTlsRootFileEnv);
    // The guard keeps io_.run() from returning while no work is queued. It has to go before the
    // join, which would otherwise wait forever.
    work_.reset();
    if (loop_.joinable()) loop_.join();
  }

  std::string reference() const { return prompt_reference(prompts_.back().id); }

  // The message content is the reference alone, so a prompt text found at the provider can only
  // have been put there by the relay.
  std::string chat_body() const {
    return Json{{"model", kModel},
                {"stream", true},
                {"messages", Json::array({{{"role", "user"}, {"content", reference()}}})}}
        .dump();
  }

  // One turn's relay, set up in a turn's order: the listener, then the
  // owner child (whose connection waits in the listen queue), then the relay
  // for that child's pid.
  struct Turn {
    ipc::LoopbackListener listener;
    RelayRoutes routes;
    // Shared with the relay's configuration, so the test can still ask whether the exchange
    // completed after the relay has taken its part.
    std::shared_ptr<RelayProgress> progress = std::make_shared<RelayProgress>();
    std::unique_ptr<RelayServer> server;
    std::string url(const std::string& path) const { return "http://" + routes.authority + path; }
  };

  // Checks with EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  Turn bind() {
    Turn turn;
    auto listener = ipc::bind_loopback_listener();
    EXPECT_TRUE(listener.ok());
    turn.listener = std::move(*listener);
    turn.routes = relay_routes(kSecret, turn.listener.address);
    // Arming belongs to the common setup, so every relay in these tests is served with its
    // exchange already past kIdle.
    turn.progress->advance(ExchangeState::kIdle, ExchangeState::kArmed);
    return turn;
  }

  // The relay gets its own constant copy of the prompts, so the loop thread does not read the
  // fixture's vector. The listener's descriptor moves into the server, so a Turn can be served
  // once; its address stays readable.
  void serve(Turn& turn, pid_t owner) {
    RelayConfig config{connection_,   kSecret,
                       turn.progress, std::make_shared<const PromptEntries>(prompts_),
                       owner,         turn.listener.address};
    auto handler = start_model_relay(io_.get_executor(), std::move(config));
    ASSERT_TRUE(handler.ok());
    turn.server = std::make_unique<RelayServer>(io_.get_executor(), std::move(turn.listener.fd),
                                                std::move(*handler), kTestHeadTimeout);
    asio::co_spawn(io_, turn.server->run(), [](std::exception_ptr) {});
  }

  // curl as the harness, an independent client; its output is each body
  // followed by a line with the status.
  static ipc::ChildInJob spawn_curl(std::vector<std::string> args, bool other_user = false) {
    ipc::ChildCommand command;
    command.program = "/usr/bin/curl";
    // The -w format puts a newline before the status, so an empty 403 reads as "\n403\n" and a
    // body is followed directly by that newline and its status.
    command.args = {"-s", "--noproxy", "*", "-w", "\n%{http_code}\n"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    // The curl path goes in front of curl's arguments as the command for setpriv to run. setpriv
    // replaces itself with that command, so the child's pid is still the pid of the process that
    // connects.
    if (other_user) {
      command.args.insert(command.args.begin(),
                          {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/curl"});
      command.program = "/usr/bin/setpriv";
    }
    command.env = {"PATH=/usr/bin:/bin"};
    command.stdout_mode = ipc::ChildCommand::Stdio::kPipe;
    auto child = spawn_child_in_job(command);
    EXPECT_TRUE(child.ok());
    return std::move(*child);
  }

  // --data-binary makes the request a POST and sends the body byte for byte.
  std::vector<std::string> chat_args(const Turn& turn) const {
    return {"-H", "content-type: application/json", "--data-binary", chat_body(),
            turn.url(turn.routes.chat_path)};
  }

  static std::string output_of(ipc::ChildInJob& child) {
    // The pipe is drained before the wait. The other way round, a child whose output fills the
    // pipe would block on writing while this process waited for it to exit.
    std::string out = read_all(child.stdout_pipe().get());
    (void)child.wait();
    return out;
  }

  static constexpr char kSecret[] = "00112233445566778899aabbccddeeff";
  testing::TempDir config_;
  llm::ProviderConnection connection_;
  PromptEntries prompts_;
  asio::io_context io_;
  // Declared after io_, so the guard is built on an existing context and destroyed before it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread loop_;
};

TEST_F(Relay, OwnerGetsTheModelListAndOthersAnEmpty403) {
  Turn turn = bind();
  ipc::ChildInJob owner = spawn_curl({turn.url(turn.routes.models_path)});
  serve(turn, owner.pid());
  EXPECT_EQ(output_of(owner), R"({"data":[{"id":"model-a","object":"model"}],"object":"list"})"
                              "\n200\n");
  // This process has the right path, Host and secret, but is not the owner.
  const std::string answer = raw_exchange(
      static_cast<std::uint16_t>(std::stoi(turn.routes.authority.substr(10))),
      "GET " + turn.routes.models_path + " HTTP/1.1\r\nHost: " + turn.routes.authority +
          "\r\nConnection: close\r\n\r\n");
  // A declared length of zero and an answer that ends with the blank line after the head show
  // together that the refusal has no body.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
  // Changing the user needs root, so this part is left out in an ordinary run. The relay is given
  // the stranger's own pid as owner and still answers 403, so a matching pid is not enough.
  if (::geteuid() == 0) {
    // An owner of another user: its connection is not ours to serve.
    Turn other = bind();
    ipc::ChildInJob stranger = spawn_curl({other.url(other.routes.models_path)}, true);
    serve(other, stranger.pid());
    EXPECT_EQ(output_of(stranger), "\n403\n");
  }
}

TEST_F(Relay, ChatExchangeReachesTheProviderWithThePromptAndTheKeyOnlyThere) {
  Turn turn = bind();
  ipc::ChildInJob owner = spawn_curl(chat_args(turn));
  serve(turn, owner.pid());
  const std::string out = output_of(owner);
  EXPECT_NE(out.find("Forty-two."), std::string::npos) << out;
  // The last event ends in two newlines; the third comes from curl's -w format, ahead of the
  // status.
  EXPECT_TRUE(out.ends_with("data: [DONE]\n\n\n200\n")) << out;
  EXPECT_EQ(out.find(kFakeProviderKey), std::string::npos);
  EXPECT_TRUE(turn.progress->complete());

  auto log = fake_->log();
  ASSERT_TRUE(log.ok());
  // A single request reached the provider.
  ASSERT_EQ((*log)["items"].size(), 1u);
  const auto& item = (*log)["items"][0];
  const Json sent = Json::parse(item["body"].get<std::string>());
  EXPECT_EQ(sent["messages"][0]["content"], kPrompt);
  EXPECT_EQ(item["body"].get<std::string>().find("tolve-prompt-ref-"), std::string::npos);
  // Starts false, so a request without the header fails just as one with the wrong key does.
  bool authorized = false;
  for (const auto& header : item["headers"]) {
    if (header[0] == "authorization")
      authorized = header[1] == std::string("Bearer ") + kFakeProviderKey;
  }
  EXPECT_TRUE(authorized);
  // The health file is read as soon as curl has ended, so the relay must have written it by the
  // time the client has its full answer.
  auto health = llm::read_health(
      read_all(::open((config_.path() / "llm-health.json").c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, llm::Status::kConnected);
}

TEST_F(Relay, OfTwoRacingChatRequestsOneIsRefused) {
  Turn turn = bind();
  // Without --parallel-immediate curl may wait to see whether the second transfer can share the
  // first connection, and the two would not race.
  std::vector<std::string> args = {"--parallel", "--parallel-immediate"};
  const auto chat = chat_args(turn);
  args.insert(args.end(), chat.begin(), chat.end());
  // --next starts a fresh set of options, so the quiet, proxy and status settings that spawn_curl
  // gave the first request are repeated for the second.
  args.push_back("--next");
  args.insert(args.end(), {"-s", "--noproxy", "*", "-w", "\n%{http_code}\n"});
  args.insert(args.end(), chat.begin(), chat.end());
  ipc::ChildInJob owner = spawn_curl(args);
  serve(turn, owner.pid());
  const std::string out = output_of(owner);
  // Either request may win and the outputs come in no fixed order, so the statuses are searched
  // for and the whole text is not compared.
  EXPECT_NE(out.find("\n200\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n403\n"), std::string::npos) << out;
  auto log = fake_->log();
  ASSERT_TRUE(log.ok());
  // The refused request was stopped at the relay and did not reach the provider.
  EXPECT_EQ((*log)["items"].size(), 1u);
}

TEST_F(Relay, ProviderFaultsBecomeAnEmpty502) {
  struct Case {
    const char* name;
    Json script;
    llm::Status health;
  };
  // Only the 401 counts as a rejected key; the other faults mean an unavailable provider. The
  // "encoded" case shows that a content encoding is refused even when it is identity. In "finish
  // length" the stream is well formed and delivers "x" before its finish reason, yet the client
  // gets an empty 502, so the relay must hold a reply back until it has judged it.
  const Case cases[] = {
      {"401", Json{{"status", 401}}, llm::Status::kRejected},
      {"500", Json{{"status", 500}}, llm::Status::kUnavailable},
      {"301", Json{{"status", 301}}, llm::Status::kUnavailable},
      {"a JSON answer", Json{{"content_type", "application/json"}}, llm::Status::kUnavailable},
      {"encoded", Json{{"content_encoding", "identity"}}, llm::Status::kUnavailable},
      {"finish length",
       Json{{"body",
             "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"},"
             "\"finish_reason\":\"length\"}]}\n\ndata: [DONE]\n\n"}},
       llm::Status::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset().ok());
    // The case is constant, so the path is added to a copy. It limits the fault to the chat route.
    Json script = c.script;
    script["path"] = "/v1/chat/completions";
    ASSERT_TRUE(fake_->script(script).ok());
    Turn turn = bind();
    ipc::ChildInJob owner = spawn_curl(chat_args(turn));
    serve(turn, owner.pid());
    EXPECT_EQ(output_of(owner), "\n502\n");
    EXPECT_FALSE(turn.progress->complete());
    auto health = llm::read_health(
        read_all(::open((config_.path() / "llm-health.json").c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(health.ok());
    EXPECT_EQ(health->status, c.health);
  }
}

TEST_F(Relay, StopDuringASlowReplyAnswers503) {
  ASSERT_TRUE(fake_->script(Json{{"path", "/v1/chat/completions"}, {"hold", true}}).ok());
  Turn turn = bind();
  ipc::ChildInJob owner = spawn_curl(chat_args(turn));
  serve(turn, owner.pid());
  // Waits until the provider really holds the request. Stopping earlier could hit the relay before
  // the exchange had begun, which is a different path.
  ASSERT_TRUE(fake_->wait_held(1));
  turn.server->stop();
  // The answer comes before the release below, so the relay does not wait for the provider once it
  // is stopped.
  EXPECT_EQ(output_of(owner), "\n503\n");
  ASSERT_TRUE(fake_->release().ok());
}

// A chat body is read up to its limit and refused above it with an empty
// 400, whether its length is declared (refused before the body is read) or
// it comes in chunks that grow past the limit. curl sends the whole body at
// once (no "Expect"), so the answer meets a client still writing, and curl
// must still read it. A body at the limit is read and refused later, by the
// request check.
TEST_F(Relay, AChatBodyOverItsLimitGetsAnEmpty400) {
  struct Case {
    const char* name;
    bool chunked;
    std::size_t size;
    const char* status;
  };
  // The body is a run of 'x' and no JSON, so at the limit it passes the size check and gets 403
  // from the later one. One byte more gets 400, which makes the limit inclusive for both ways of
  // sending.
  const Case cases[] = {
      {"declared, at the limit", false, kMaxChatRequest, "403"},
      {"declared, one byte over", false, kMaxChatRequest + 1, "400"},
      {"declared, far over", false, 3 * kMaxChatRequest, "400"},
      {"chunked, at the limit", true, kMaxChatRequest, "403"},
      {"chunked, one byte over", true, kMaxChatRequest + 1, "400"},
      {"chunked, far over", true, 3 * kMaxChatRequest, "400"},
  };
  testing::TempDir bodies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path body = bodies.path() / "body";
    std::ofstream(body, std::ios::binary | std::ios::trunc) << std::string(c.size, 'x');
    Turn turn = bind();
    std::vector<std::string> args = {"-H", "content-type: application/json", "-H", "Expect:"};
    // With this header curl sends chunks and declares no length, so the relay can find the excess
    // only by counting while it reads.
    if (c.chunked) args.insert(args.end(), {"-H", "transfer-encoding: chunked"});
    // The "@" makes curl take the body from the file, which keeps these large bodies off its
    // command line.
    args.insert(args.end(),
                {"--data-binary", "@" + body.string(), turn.url(turn.routes.chat_path)});
    ipc::ChildInJob owner = spawn_curl(args);
    serve(turn, owner.pid());
    EXPECT_EQ(output_of(owner), std::string("\n") + c.status + "\n");
    EXPECT_FALSE(turn.progress->complete());
  }
  // None of these requests led to a verdict on the provider, so no health record was made.
  EXPECT_FALSE(fs::exists(config_.path() / "llm-health.json"));
}

// Node from PATH (absolute entries only), for the client-library test.
std::optional<std::string> find_node() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    const std::string_view entry = rest.substr(0, rest.find(':'));
    // For "/a:/b" the first entry "/a" has two characters and three are removed, which leaves
    // "/b". The last entry has no colon after it, so min() cuts the count from three to two;
    // removing more than is left would be undefined.
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    // This drops empty entries too, which a shell would take for the current directory.
    if (!entry.starts_with('/')) continue;
    const std::string candidate = std::string(entry) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

TEST_F(Relay, TheOpenaiClientLibraryStreamsThroughTheRelay) {
  const char* bin = std::getenv("BRACKWEN_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string script = std::string(bin) + "/relay_client.mjs";
  const std::string sdk = std::string(bin) + "/../sdk-node";
  // A missing script skips the test, but once the script is there, a missing Node fails it.
  if (::access(script.c_str(), R_OK) != 0) GTEST_SKIP() << "only the test tree installs the SDK";
  const std::optional<std::string> node = find_node();
  ASSERT_TRUE(node.has_value());
  // Seven pieces make the library join several stream events into the one text checked below.
  ASSERT_TRUE(
      fake_->configure(Json{{"reply_text", "Forty-two, in many pieces."}, {"reply_chunks", 7}})
          .ok());
  Turn turn = bind();
  ipc::ChildCommand command;
  command.program = *node;
  // The library gets a base URL that ends in /v1 and appends its own routes. The secret is
  // therefore part of the path, and the client needs no header for it.
  command.args = {script, turn.url("/") + kSecret + "/v1", kModel, reference()};
  command.env = {"PATH=/usr/bin:/bin", "BRACKWEN_SDK_DIR=" + sdk};
  command.stdout_mode = ipc::ChildCommand::Stdio::kPipe;
  auto owner = spawn_child_in_job(command);
  ASSERT_TRUE(owner.ok());
  serve(turn, owner->pid());
  const std::string out = output_of(*owner);
  // Parsed without exceptions, so that output which is not JSON, such as an error printed by Node,
  // appears in the failure message.
  const Json result = Json::parse(out, nullptr, false);
  ASSERT_FALSE(result.is_discarded()) << out;
  EXPECT_EQ(result["models"], Json::array({kModel}));
  EXPECT_EQ(result["text"], "Forty-two, in many pieces.");
  EXPECT_EQ(result["finish"], "stop");
  EXPECT_TRUE(turn.progress->complete());
}

TEST_F(Relay, SlowHeadsAndOversizedHeadsLoseTheirConnection) {
  Turn turn = bind();
  const std::uint16_t port = turn.listener.address.port;
  // Sixteen connections that never send a head fill every slot; the owner's
  // request is served once the head deadline has freed them.
  std::vector<ipc::UniqueFd> idle;
  // These connections are made before the relay accepts anything and before curl starts, so they
  // stand ahead of the owner's in the listen queue and take the slots first.
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    ipc::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ipc::kLoopbackAddress);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    idle.push_back(std::move(fd));
  }
  ipc::ChildInJob owner = spawn_curl({turn.url(turn.routes.models_path)});
  serve(turn, owner.pid());
  // The owner's request is delayed by about the head timeout of two seconds but not refused.
  EXPECT_TRUE(output_of(owner).ends_with("\n200\n"));
  for (const ipc::UniqueFd& fd : idle) {
    pollfd p{fd.get(), POLLIN, 0};
    // A closed connection counts as readable, so the poll returns as soon as the relay drops it.
    // The limit of five seconds keeps a connection that stays open from blocking the read below
    // for good.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(read_all(fd.get()), "");  // closed without an answer
  }
  // The filler value alone is as long as the limit, so with the request line and the Host header
  // the head is certainly over it.
  const std::string big_head = "GET " + turn.routes.models_path +
                               " HTTP/1.1\r\nHost: " + turn.routes.authority +
                               "\r\nX-Fill: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n";
  // raw_exchange gives an empty string if the connection goes away during the write, so a drop
  // without an answer passes as well as a refusal.
  EXPECT_FALSE(raw_exchange(port, big_head).starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace brackwen::worker::harness
